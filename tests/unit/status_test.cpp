// What the service manager is told: the status line's wording, and when the player is ready.
#include "control.h"
#include "fake_playbin.h"
#include "player.h"
#include "service_double.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// The mode comes from the global control_string and the rest from PlayerState, so each case sets
// both. A position of -1 leaves out the "at" part, and a length of -1 only the "of" part. For
// example, 3725 s and 999 ms is 1 h, 2 min and 5 s, shown as 1:02:05 with the milliseconds cut
// off. "10" gives once and "12\n" gives stop, so a leading 1 does not settle the mode.
TEST(StatusLine, SaysTheFileTheModeThePlaysAndWhereItStands)
{
    struct {
        const char *control;
        int plays;
        gint64 position;
        gint64 length;
        const char *line;
    } const cases[] = {
        {"0", 0, -1, -1, "media.webm, once, starting"},
        {"1\n", 3, 12 * GST_SECOND, 30 * GST_SECOND, "media.webm, loop, play 3, at 0:12 of 0:30"},
        {"1\n", 1, 3725 * GST_SECOND + 999 * GST_MSECOND, 7200 * GST_SECOND,
         "media.webm, loop, play 1, at 1:02:05 of 2:00:00"},
        {"10", 2, 0, -1, "media.webm, once, play 2, at 0:00"},
        {"12\n", 2, -1, -1, "media.webm, stop, play 2"},
        {"x\n", 1, 5 * GST_SECOND, 5 * GST_SECOND, "media.webm, no mode, play 1, at 0:05 of 0:05"},
    };
    for (const auto &c : cases) {
        std::strcpy(control_string, c.control);
        PlayerState state;
        state.media.path = "/srv/headless-player/media.webm";
        state.plays = c.plays;
        state.position = c.position;
        state.length = c.length;
        EXPECT_EQ(status_line(state), c.line) << c.control;
    }
}

TEST(StatusLine, SaysWhatALoopWaitsForAndWhyTheRunEnded)
{
    std::strcpy(control_string, "1\n");
    PlayerState state;
    state.media.path = "/srv/headless-player/media.webm";
    state.plays = 4;
    state.position = GST_SECOND;
    // The message ends in a newline, which the status line must drop; the waiting text also
    // replaces the position set above.
    state.media.trouble = "Cannot use /srv/headless-player/media.webm: No such file or directory\n";
    EXPECT_EQ(status_line(state), "media.webm, loop, play 4, waiting: Cannot use "
                                  "/srv/headless-player/media.webm: No such file or directory");
    // A nonzero seen_since outranks the trouble text, which is still set.
    state.media.seen_since = 1;
    EXPECT_EQ(status_line(state), "media.webm, loop, play 4, waiting for the new file to settle");
    end_run(state, "stopped by the control file");
    end_run(state, "played once"); // the first reason stands
    EXPECT_EQ(status_line(state), "Ended: stopped by the control file");
}

// A picture or a sound that goes nowhere is said after where the run stands, in every line from
// the start on, so that a dark or silent screen is seen from afar; the line that ends the run
// says why it ended.
TEST(StatusLine, SaysWhatGoesNowhere)
{
    struct {
        const char *name;
        int plays;
        const char *no_picture;
        const char *no_sound;
        const char *line;
    } const cases[] = {
        {"neither", 1, "KMS found no screen, DISPLAY is unset", "no sound card could be opened",
         "media.webm, loop, play 1, at 0:01 of 0:04; no picture: KMS found no screen, DISPLAY is unset; "
         "no sound: no sound card could be opened"},
        {"no picture", 2, "no sink installed for KMS or X", "",
         "media.webm, loop, play 2, at 0:01 of 0:04; no picture: no sink installed for KMS or X"},
        {"no sound", 1, "", "no sound card could be opened, no PulseAudio server found",
         "media.webm, loop, play 1, at 0:01 of 0:04; no sound: no sound card could be opened, no "
         "PulseAudio server found"},
        {"both seen and heard", 1, "", "", "media.webm, loop, play 1, at 0:01 of 0:04"},
        {"not known before the first play", 0, "", "", "media.webm, loop, starting"},
    };
    std::strcpy(control_string, "1\n");
    for (const auto &c : cases) {
        PlayerState state;
        state.media.path = "/srv/headless-player/media.webm";
        state.plays = c.plays;
        state.position = GST_SECOND;
        state.length = 4 * GST_SECOND;
        state.no_picture = c.no_picture;
        state.no_sound = c.no_sound;
        EXPECT_EQ(status_line(state), c.line) << c.name;
    }
    PlayerState waiting;
    waiting.media.path = "/srv/headless-player/media.webm";
    waiting.plays = 3;
    waiting.media.seen_since = 1;
    waiting.no_picture = "KMS found no screen, DISPLAY is unset";
    EXPECT_EQ(status_line(waiting), "media.webm, loop, play 3, waiting for the new file to settle; no "
                                    "picture: KMS found no screen, DISPLAY is unset");
    end_run(waiting, "stopped by the control file");
    EXPECT_EQ(status_line(waiting), "Ended: stopped by the control file");
}

// Ready once, at the first report of PLAYING; each report counts a play and tells the status.
TEST(Service, IsToldReadyOnceAtTheFirstPlaying)
{
    std::strcpy(control_string, "0");
    fake_answers = FakeAnswers{};
    fake_answers.seekable = false; // no hold
    // The double is shared by all tests in the program, so old counts must go first.
    service_double = ServiceDouble{};
    PlayerState state;
    state.playbin = fake_playbin_new("playbin");
    CapturedOutput output;
    // Two of the four reports are PLAYING, hence two plays but a single ready.
    for (GstState reached : {GST_STATE_PAUSED, GST_STATE_PLAYING, GST_STATE_PAUSED, GST_STATE_PLAYING}) {
        GstMessage *message = gst_message_new_state_changed(GST_OBJECT(state.playbin), GST_STATE_READY,
                                                            reached, GST_STATE_VOID_PENDING);
        handle_message(state, message);
        // The test still owns its reference after handle_message, so it releases the message
        // itself.
        gst_message_unref(message);
    }
    EXPECT_EQ(service_double.ready, 1);
    EXPECT_EQ(state.plays, 2);
    // Must stop the test when empty, since back() on an empty vector is undefined. The line says
    // "no file" because this state never gets a media path.
    ASSERT_FALSE(service_double.statuses.empty());
    // The new play's position at once, not the last one's.
    EXPECT_EQ(service_double.statuses.back(), "no file, once, play 2, at 0:00");
    gst_object_unref(state.playbin);
}

} // namespace
