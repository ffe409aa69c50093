// The hold and the message dispatch against a fake playbin and a fake clock: the answers here
// (a refused query, no end, a clock that jumps) are ones no real file gives on demand.
#include "control.h"
#include "fake_playbin.h"
#include "player.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

// How far the wall clock has stepped; the hold must never notice.
time_t wall_clock_offset = 0;

class Player : public ::testing::Test {
protected:
    void SetUp() override
    {
        path = scratch.path("go");
        setenv("HEADLESS_PLAYER_CONTROL_FILE", path.c_str(), 1);
        std::strcpy(control_string, "0");
        fake_answers = FakeAnswers{};
        fake_clock = FakeClock{};
        state.playbin = fake_playbin_new("playbin");
        // The hold waits for a change in the control file's folder between its passes, up to a
        // tenth of a second, while the fake clock counts passes: another name changing there
        // every few milliseconds keeps the passes as quick as the tests' clock wants them.
        ticking = true;
        ticker = std::thread([this] {
            const std::string tick = scratch.path("tick");
            while (ticking) {
                std::FILE *file = std::fopen(tick.c_str(), "w");
                if (file != nullptr) {
                    std::fclose(file);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    }
    void TearDown() override
    {
        ticking = false;
        ticker.join();
        gst_object_unref(state.playbin);
        fake_clock.on_call = nullptr;
        wall_clock_offset = 0;
    }
    // Runs one hold and returns how many fake seconds it lasted.
    gint64 held()
    {
        const gint64 before = fake_clock.seconds;
        wait_for_play_through(state);
        return fake_clock.seconds - before;
    }
    Scratch scratch;
    std::string path;
    PlayerState state;
    std::atomic<bool> ticking{false};
    std::thread ticker;
};

// The margin of two seconds is added before the division truncates: 10.5 s gives 12.5 and so 12,
// and -1 ns gives just under 2 s and so 1. The largest value would overflow if the margin were
// simply added, so its expected result adds the 2 after dividing. The smallest value can take the
// margin directly, and negative results are passed on rather than raised to zero.
TEST(HoldSeconds, MediaLengthPlusTwoTruncated)
{
    struct {
        gint64 segment_end;
        gint64 seconds;
    } const cases[] = {
        {-1, 1},
        {0, 2},
        {3 * GST_SECOND, 5},
        {10 * GST_SECOND + 500 * GST_MSECOND, 12},
        {GST_SECOND - 1, 2},
        {G_MAXINT64, G_MAXINT64 / GST_SECOND + 2},
        {-3 * GST_SECOND, -1},
        {G_MININT64, (G_MININT64 + END_MARGIN) / GST_SECOND},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(hold_seconds(c.segment_end), c.seconds) << c.segment_end;
    }
}

// The default fake position stays at 0, so nothing extends the hold and the reported end alone
// sets its length. No control file exists, which leaves the string at "0".
TEST_F(Player, HoldLastsTheReportedLengthPlusTwoSeconds)
{
    struct {
        gint64 segment_end;
        gint64 seconds;
    } const cases[] = {
        {-1, 1},
        {0, 2},
        {3 * GST_SECOND, 5},
        {10 * GST_SECOND + 500 * GST_MSECOND, 12},
    };
    for (const auto &c : cases) {
        fake_answers.segment_end = c.segment_end;
        EXPECT_EQ(held(), c.seconds) << c.segment_end;
        EXPECT_TRUE(state.seek_enabled);
        EXPECT_TRUE(state.terminate) << "once mode ends the run after the hold";
        state.terminate = false;
    }
}

TEST_F(Player, HoldReadsTheControlFileOnEveryPass)
{
    write_atomically(path, "1\n");
    EXPECT_EQ(held(), 5);
    EXPECT_STREQ(control_string, "1\n");
    EXPECT_FALSE(state.terminate);
    EXPECT_LE(fake_answers.position_queries, 6) << "at most one position query a second";
}

// After a hold a '0' anywhere in the string ends the run, even beside a '1'. A line with neither
// leaves the run going, unlike at the end of a stream, where a missing '1' ends it.
TEST_F(Player, WhatTheControlStringSaysAfterTheHold)
{
    struct {
        const char *line;
        bool terminate;
    } const cases[] = {
        {"0\n", true}, {"1\n", false}, {"10\n", true}, {"x\n", false}, {"\n", false},
    };
    for (const auto &c : cases) {
        write_atomically(path, c.line);
        state.terminate = false;
        EXPECT_EQ(held(), 5) << c.line;
        EXPECT_EQ(state.terminate, c.terminate) << c.line;
    }
}

TEST_F(Player, StopEndsTheHoldAtOnceWhicheverModeIsBesideIt)
{
    for (const char *line : {"2", "12\n", "02\n"}) {
        // The round before left a '2' in the string and the file, which would stop this hold too
        // early.
        std::strcpy(control_string, "0");
        write_atomically(path, "0\n");
        state.terminate = false;
        fake_clock.on_call = [&](long call) {
            // Readings 100 to 149 fall in the third second, so reading 120 leaves two full seconds
            // behind it. Both counters restart at 0 below to keep that true in each round.
            if (call == 120) { // inside the hold's third second
                write_atomically(path, line);
            }
        };
        fake_clock.total_calls = 0;
        fake_clock.calls = 0;
        EXPECT_EQ(held(), 2) << line;
        EXPECT_TRUE(state.terminate) << line;
        EXPECT_LE(fake_clock.total_calls - 120, 3) << "the stop takes effect within one pass";
    }
}

// An end of -1 gives a hold of one second. If the clock moves on during the start, that second is
// over before the first pass, and the '2' in the file goes unread.
TEST_F(Player, NoPassWhenTheClockTicksBetweenTheTwoStartReadings)
{
    fake_answers.segment_end = -1;
    fake_answers.position = [](gint64) { return gint64{-1}; };
    write_atomically(path, "2\n");
    // 48 readings are already counted: the next is the 49th and stays in second 1000, the one
    // after is the 50th and moves on to 1001.
    fake_clock.calls = fake_clock.calls_per_second - 2; // the second reading starts a new second
    EXPECT_EQ(held(), 1);
    EXPECT_STREQ(control_string, "0") << "the control file must not have been read";
    EXPECT_TRUE(state.terminate) << "the '0' test still applies to the control string";
}

// Without an answer there is no length to hold for. The return also skips the test for '0', so
// once mode does not end the run here, and the '2' in the file stays unread.
TEST_F(Player, RefusedSeekingQueryPrintsWithoutLineEndAndHoldsNot)
{
    fake_answers.refuse_seeking_query = true;
    write_atomically(path, "2\n");
    CapturedOutput output;
    EXPECT_EQ(held(), 0);
    EXPECT_EQ(output.err, "Seeking query failed.");
    EXPECT_EQ(output.out, "");
    EXPECT_FALSE(state.terminate);
    EXPECT_STREQ(control_string, "0");
}

// Here the query succeeds but says the stream is not seekable. The report goes to standard output,
// where a refused query goes to standard error; in both cases the control string is neither read
// anew nor acted on.
TEST_F(Player, StreamThatCannotSeekIsReportedAndNotHeld)
{
    fake_answers.seekable = false;
    write_atomically(path, "2\n");
    CapturedOutput output;
    EXPECT_EQ(held(), 0);
    EXPECT_EQ(output.out, "Seeking is DISABLED for this stream.\n");
    EXPECT_EQ(output.err, "");
    EXPECT_FALSE(state.seek_enabled);
    EXPECT_FALSE(state.terminate);
    EXPECT_STREQ(control_string, "0");
}

// The end a streamable WebM reports at PLAYING is far short of its real length.
TEST_F(Player, HoldFollowsMediaThatOutlastsItsReportedEnd)
{
    // Both ends put the deadline too early for 3 s of media: 0.4 s plus the margin truncates to 2
    // s, and -1 gives 1 s. The moving position has to carry the hold further.
    struct {
        const char *name;
        gint64 segment_end;
    } const cases[] = {{"estimated end", 400 * GST_MSECOND}, {"no end", -1}};
    for (const auto &c : cases) {
        fake_answers.segment_end = c.segment_end;
        const gint64 entry = fake_clock.seconds;
        // Three seconds of media from the start of the hold, then it stands a hair short of 3 s.
        fake_answers.position = [entry](gint64 now) {
            // At the start this is -1 ms, which the fake turns into a refused query, so a refusal
            // at that point must not cut the hold short. From the third second on it stays at
            // 2.999 s.
            return std::min(now - entry, gint64{3}) * GST_SECOND - GST_MSECOND;
        };
        const gint64 seconds = held();
        EXPECT_GE(seconds, 3) << c.name << ": cut before the media's end";
        EXPECT_LE(seconds, 3 + 2) << c.name << ": held past the margin";
        EXPECT_TRUE(state.terminate);
        state.terminate = false;
    }
}

// The position is already past the reported end, yet it does not move. Movement is what extends a
// hold, so this one stops after its single second.
TEST_F(Player, HoldEndsAtItsDeadlineWhenThePositionStandsStill)
{
    fake_answers.segment_end = -1;
    fake_answers.position = [](gint64) { return 700 * GST_MSECOND; };
    EXPECT_EQ(held(), 1);
}

TEST_F(Player, KnownEndKeepsItsTimingThoughThePositionStillMoves)
{
    // The position creeps up to the reported end and no further.
    const gint64 entry = fake_clock.seconds;
    // After 4 s the position is 2.4 s, after 5 s it is 3 s. The media is at its reported end just
    // as the deadline of 5 s falls, so nothing is left to follow.
    fake_answers.position = [entry](gint64 now) {
        return std::min((now - entry) * 600 * GST_MSECOND, 3 * GST_SECOND);
    };
    EXPECT_EQ(held(), 5);
}

// A machine that falls behind plays 3 s of media in 6: the hold follows it to its end instead
// of cutting its last second off at the reported end plus 2 s.
TEST_F(Player, HoldFollowsMediaThatFellBehindToItsEnd)
{
    const gint64 entry = fake_clock.seconds;
    // At the deadline of 5 s the position is 2.5 s of 3 s, and it takes a sixth second to arrive.
    fake_answers.position = [entry](gint64 now) {
        return std::min((now - entry) * 500 * GST_MSECOND, 3 * GST_SECOND);
    };
    const gint64 seconds = held();
    EXPECT_GE(seconds, 6) << "cut before the media's end";
    EXPECT_LE(seconds, 6 + 2);
    EXPECT_TRUE(state.terminate);
}

TEST_F(Player, StopStillEndsAHoldThatFollowsTheMedia)
{
    fake_answers.segment_end = -1;
    const gint64 entry = fake_clock.seconds;
    fake_answers.position = [entry](gint64 now) { return (now - entry) * GST_SECOND; };
    fake_clock.on_call = [&](long call) {
        // The position grows without limit, so the '2' is what ends this hold. Reading 300 starts
        // the seventh second, so at reading 310 six seconds have passed.
        if (call == 50 * 6 + 10) {
            write_atomically(path, "2\n");
        }
    };
    EXPECT_EQ(held(), 6);
    EXPECT_TRUE(state.terminate);
}

// The offset changes at reading 60, in the second second of the hold, by 3650 days forwards and
// then backwards. A hold timed by time() would end at once on the first step and not reach its
// deadline on the second.
TEST_F(Player, HoldIgnoresAWallClockThatSteps)
{
    for (const time_t step : {time_t{10} * 365 * 24 * 3600, -time_t{10} * 365 * 24 * 3600}) {
        fake_clock.on_call = [step](long call) {
            if (call == 60) {
                wall_clock_offset = step;
            }
        };
        fake_clock.total_calls = 0;
        EXPECT_EQ(held(), 5) << step;
        wall_clock_offset = 0;
    }
}

// The file is gone before the second hold, so its "1\n" can come only from the first. The count of
// two shows that the reported end is asked for anew.
TEST_F(Player, SecondReportOfPlayingHoldsAgainWithTheControlStringAsLeft)
{
    write_atomically(path, "1\n");
    EXPECT_EQ(held(), 5);
    std::remove(path.c_str());
    EXPECT_EQ(held(), 5);
    EXPECT_EQ(fake_answers.seeking_queries, 2);
    EXPECT_STREQ(control_string, "1\n");
    EXPECT_FALSE(state.terminate);
}

// Dispatch of single messages.

TEST_F(Player, ErrorMessagePrintsBothLinesAndEndsTheRun)
{
    struct {
        const char *debug;
        const char *second_line;
    } const cases[] = {
        {"decoder.c(12): it broke", "Debugging information: decoder.c(12): it broke\n"},
        {nullptr, "Debugging information: none\n"},
    };
    for (const auto &c : cases) {
        GstElement *source = fake_playbin_new("demuxer7");
        GError *error = g_error_new_literal(GST_STREAM_ERROR, GST_STREAM_ERROR_DECODE, "Bad data.");
        GstMessage *message = gst_message_new_error(GST_OBJECT(source), error, c.debug);
        state.terminate = false;
        {
            CapturedOutput output;
            handle_message(state, message);
            EXPECT_EQ(output.err,
                      std::string("Error received from element demuxer7: Bad data.\n") + c.second_line);
            EXPECT_EQ(output.out, "");
        }
        EXPECT_TRUE(state.terminate);
        gst_message_unref(message);
        g_error_free(error);
        gst_object_unref(source);
    }
}

// The test is for a '1', not for a '0': "x" ends the run and "01" does not. After a hold the '0'
// decides instead.
TEST_F(Player, EndOfStreamEndsTheRunUnlessLooping)
{
    struct {
        const char *control;
        bool terminate;
    } const cases[] = {{"0", true}, {"1\n", false}, {"x", true}, {"01", false}};
    for (const auto &c : cases) {
        std::strcpy(control_string, c.control);
        state.terminate = false;
        GstMessage *message = gst_message_new_eos(GST_OBJECT(state.playbin));
        CapturedOutput output;
        handle_message(state, message);
        gst_message_unref(message);
        EXPECT_EQ(state.terminate, c.terminate) << c.control;
        EXPECT_EQ(output.out + output.err, "");
    }
}

// A seeking query is the trace a hold leaves, so the count tells whether one began. Both the
// source and the new state must match, since a pipeline's bus also carries the state changes of
// inner elements.
TEST_F(Player, OnlyPlaybinItselfReachingPlayingStartsAHold)
{
    GstElement *inner = fake_playbin_new("inner");
    struct {
        GstElement *source;
        GstState new_state;
        int queries;
    } const cases[] = {
        {inner, GST_STATE_PLAYING, 0},
        {state.playbin, GST_STATE_PAUSED, 0},
        {state.playbin, GST_STATE_READY, 0},
        {state.playbin, GST_STATE_PLAYING, 1},
    };
    fake_answers.segment_end = 0;
    for (const auto &c : cases) {
        fake_answers.seeking_queries = 0;
        GstMessage *message = gst_message_new_state_changed(GST_OBJECT(c.source), GST_STATE_PAUSED,
                                                            c.new_state, GST_STATE_VOID_PENDING);
        CapturedOutput output;
        handle_message(state, message);
        gst_message_unref(message);
        EXPECT_EQ(fake_answers.seeking_queries, c.queries) << GST_OBJECT_NAME(c.source) << " " << c.new_state;
        EXPECT_EQ(output.out + output.err, "");
    }
    gst_object_unref(inner);
}

TEST_F(Player, QuietAndUnexpectedMessages)
{
    GstMessage *duration = gst_message_new_duration_changed(GST_OBJECT(state.playbin));
    GstMessage *info = gst_message_new_info(GST_OBJECT(state.playbin), nullptr, "just so");
    {
        CapturedOutput output;
        handle_message(state, duration);
        EXPECT_EQ(output.out + output.err, "");
    }
    {
        CapturedOutput output;
        handle_message(state, info);
        EXPECT_EQ(output.err, "Unexpected message received.\n");
        EXPECT_EQ(output.out, "");
    }
    EXPECT_FALSE(state.terminate);
    gst_message_unref(duration);
    gst_message_unref(info);
}

TEST_F(Player, RestartSeeksAndReportsARefusedSeek)
{
    {
        CapturedOutput output;
        restart_from_beginning(state);
        EXPECT_EQ(output.out + output.err, "");
    }
    fake_answers.refuse_seek = true;
    {
        CapturedOutput output;
        restart_from_beginning(state);
        EXPECT_EQ(output.out, "Seek failed!\n");
        EXPECT_EQ(output.err, "");
    }
    EXPECT_EQ(fake_answers.seeks, 2);
}

// The bus takes over the message, and the message keeps its own copy of the error, so just the
// error is freed here.
void post_error(GstBus *bus, GstElement *source)
{
    GError *error = g_error_new_literal(GST_CORE_ERROR, GST_CORE_ERROR_FAILED, "done");
    gst_bus_post(bus, gst_message_new_error(GST_OBJECT(source), error, nullptr));
    g_error_free(error);
}

void post_state_change(GstBus *bus, GstElement *source, GstState new_state)
{
    gst_bus_post(bus, gst_message_new_state_changed(GST_OBJECT(source), GST_STATE_PAUSED, new_state,
                                                    GST_STATE_VOID_PENDING));
}

// The bus loop: bus silence restarts the media in loop mode only, once playbin is back.
TEST_F(Player, BusSilenceRestartsOnlyInLoopMode)
{
    struct {
        const char *control;
        bool refuse_seek;
        bool restarts;
    } const cases[] = {{"1\n", false, true}, {"1\n", true, true}, {"0", false, false}};
    fake_answers.segment_end = -1; // one-second holds between the restarts
    fake_answers.position = [](gint64) { return gint64{-1}; };
    for (const auto &c : cases) {
        std::strcpy(control_string, c.control);
        fake_answers.seeks = 0;
        fake_answers.refuse_seek = c.refuse_seek;
        state.terminate = false;
        GstBus *bus = gst_bus_new();
        // Each restart brings playbin back to PLAYING; the loop ends after the third restart,
        // or after about half a second of silence.
        GstElement *source = state.playbin;
        fake_answers.on_seek = [&]() {
            post_state_change(bus, source, GST_STATE_PLAYING);
            if (fake_answers.seeks == 3) {
                post_error(bus, source);
            }
        };
        std::thread stopper;
        // Once mode makes no seek, so on_seek cannot end the loop; another thread has to post the
        // error.
        if (!c.restarts) {
            stopper = std::thread([bus, source]() {
                std::this_thread::sleep_for(std::chrono::milliseconds(550));
                post_error(bus, source);
            });
        }
        CapturedOutput output;
        run_bus_loop(state, bus);
        // A std::thread destroyed while joinable ends the program; the join also keeps the bus
        // alive until the post is done.
        if (stopper.joinable()) {
            stopper.join();
        }
        EXPECT_TRUE(state.terminate);
        EXPECT_EQ(fake_answers.seeks, c.restarts ? 3 : 0) << c.control;
        EXPECT_EQ(output.out, c.refuse_seek ? "Seek failed!\nSeek failed!\nSeek failed!\n" : "");
        // The callback refers to this round's bus and has to go before the bus does.
        fake_answers.on_seek = nullptr;
        gst_object_unref(bus);
    }
}

// Media slow to preroll (huge frames, a busy core) stays silent for longer than a poll after
// a restart. Each further restart would flush the one under way and it would never play.
TEST_F(Player, RestartThatDoesNotComeBackIsRetriedSlowly)
{
    std::strcpy(control_string, "1\n");
    fake_clock.calls_per_second = 1; // every reading is one more second
    GstBus *bus = gst_bus_new();
    GstElement *source = state.playbin;
    std::vector<gint64> seeks_at;
    // Posts no PLAYING, so the restart stays unanswered and the loop has to decide by time alone
    // when to seek again. The fifth seek ends the run.
    fake_answers.on_seek = [&]() {
        seeks_at.push_back(fake_clock.seconds);
        if (seeks_at.size() == 5) {
            post_error(bus, source);
        }
    };
    CapturedOutput output;
    run_bus_loop(state, bus);
    ASSERT_EQ(seeks_at.size(), 5u);
    for (std::size_t i = 1; i < seeks_at.size(); ++i) {
        const gint64 gap = seeks_at[i] - seeks_at[i - 1];
        // The least gap doubles from one restart to the next: RESTART_PATIENCE_FIRST, then twice,
        // four and eight times that, until RESTART_PATIENCE_MOST caps it.
        EXPECT_GE(gap, std::min(RESTART_PATIENCE_FIRST << (i - 1), RESTART_PATIENCE_MOST)) << i;
        EXPECT_LE(gap, RESTART_PATIENCE_MOST + 2) << i;
    }
    EXPECT_EQ(output.out, "");
    fake_answers.on_seek = nullptr;
    gst_object_unref(bus);
}

// An end of stream or an error settles a restart too: the next silence may restart at once.
TEST_F(Player, EndOfStreamAfterARestartAllowsTheNextOne)
{
    std::strcpy(control_string, "1\n");
    // With time frozen, patience cannot run out; the second and third seeks can come only from the
    // end of stream having settled the restart before.
    fake_clock.calls_per_second = 1000000; // the clock stands still
    GstBus *bus = gst_bus_new();
    GstElement *source = state.playbin;
    fake_answers.on_seek = [&]() {
        if (fake_answers.seeks < 3) {
            gst_bus_post(bus, gst_message_new_eos(GST_OBJECT(source)));
        } else {
            post_error(bus, source);
        }
    };
    CapturedOutput output;
    run_bus_loop(state, bus);
    EXPECT_EQ(fake_answers.seeks, 3);
    fake_answers.on_seek = nullptr;
    gst_object_unref(bus);
}

// What a hold finds on the bus while it holds.
class PlayerWithBus : public Player {
protected:
    // The bus is attached to the playbin, which is where a hold looks for messages. The element
    // takes its own reference, and the fixture keeps one for posting.
    void SetUp() override
    {
        Player::SetUp();
        bus = gst_bus_new();
        gst_element_set_bus(state.playbin, bus);
    }
    void TearDown() override
    {
        GstMessage *message = nullptr;
        // Held messages are owned by the state's queue and refer to the playbin, so they go before
        // it. An empty queue yields null and ends the loop.
        while ((message = GST_MESSAGE_CAST(g_queue_pop_head(&state.held_messages))) != nullptr) {
            gst_message_unref(message);
        }
        gst_element_set_bus(state.playbin, nullptr);
        gst_object_unref(bus);
        Player::TearDown();
    }
    // Posts the message `second` seconds after the hold's start, once the hold has looked at
    // the bus in that second.
    void post_at(gint64 second, const std::function<GstMessage *()> &make)
    {
        // The time is fixed relative to now, so call this right before the hold. It takes the
        // clock's single callback slot and replaces an earlier one.
        const gint64 at = fake_clock.seconds + second;
        fake_clock.on_call = [this, at, make, posted = false](long) mutable {
            // The reading that opens a second leaves calls at 0, so the post waits for the next
            // one. The posted flag, kept in the mutable lambda, limits it to a single message.
            if (!posted && fake_clock.seconds >= at && fake_clock.calls > 0) {
                posted = true;
                gst_bus_post(bus, make());
            }
        };
    }
    GstMessage *eos() const { return gst_message_new_eos(GST_OBJECT(state.playbin)); }
    GstMessage *error() const
    {
        GError *failure =
            g_error_new_literal(GST_STREAM_ERROR, GST_STREAM_ERROR_DECODE, "Could not decode stream.");
        GstMessage *message = gst_message_new_error(GST_OBJECT(state.playbin), failure, nullptr);
        g_error_free(failure);
        return message;
    }
    GstBus *bus = nullptr;
};

// The reported end puts the deadline at 32 s; the error after 10 s has to cut that short, in loop
// mode as well.
TEST_F(PlayerWithBus, ErrorDuringAHoldIsReportedAtOnceAndEndsTheRun)
{
    for (const char *line : {"0\n", "1\n"}) {
        write_atomically(path, line);
        state.terminate = false;
        fake_answers.segment_end = 30 * GST_SECOND;
        const gint64 entry = fake_clock.seconds;
        fake_answers.position = [entry](gint64 now) { return (now - entry) * GST_SECOND; };
        post_at(10, [this] { return error(); });
        CapturedOutput output;
        const gint64 seconds = held();
        EXPECT_GE(seconds, 10) << line;
        EXPECT_LE(seconds, 11) << line << ": the error must not wait for the hold's end";
        EXPECT_EQ(output.err, "Error received from element playbin: Could not decode stream.\n"
                              "Debugging information: none\n");
        EXPECT_TRUE(state.terminate) << line;
    }
}

// A source that stops answering for 12 s, 3 s in: the stall is said once, with where it stands,
// and the media plays on when the source answers again.
TEST_F(PlayerWithBus, StallIsSaidOnceAndPlaybackGoesOn)
{
    fake_answers.segment_end = 20 * GST_SECOND;
    const gint64 entry = fake_clock.seconds;
    // Three seconds play, then the position stays at 3 s until second 15 and runs 12 s late from
    // there: second 16 gives 4 s, second 32 gives 20 s.
    fake_answers.position = [entry](gint64 now) {
        const gint64 played = now - entry;
        return (played < 3 ? played : played < 15 ? 3 : played - 12) * GST_SECOND;
    };
    CapturedOutput output;
    held();
    EXPECT_EQ(output.err, "Playback stalled at 0:03: the media file does not answer.\n");
    EXPECT_FALSE(state.stalled) << "it moved again";
}

// A copy cut short: the header promises 30 s, the data ends after 10.
TEST_F(PlayerWithBus, MediaThatEndsBeforeItsReportedEndIsHeldTwoSecondsPastItsRealEnd)
{
    // The third row separates the two decisions: "x" has no '0', so the hold leaves the run going,
    // and no '1', so the end of stream then ends it.
    struct {
        const char *line;
        bool terminate_after_hold;
        bool terminate_after_end_of_stream;
    } const cases[] = {{"0\n", true, true}, {"1\n", false, false}, {"x\n", false, true}};
    for (const auto &c : cases) {
        write_atomically(path, c.line);
        state.terminate = false;
        fake_answers.segment_end = 30 * GST_SECOND;
        post_at(10, [this] { return eos(); });
        const gint64 seconds = held();
        EXPECT_GE(seconds, 10 + 1) << c.line;
        EXPECT_LE(seconds, 10 + 2) << c.line;
        EXPECT_EQ(state.terminate, c.terminate_after_hold) << c.line;
        // The end of stream waits for the bus loop, and has its usual effect there.
        ASSERT_EQ(g_queue_get_length(&state.held_messages), 1u) << c.line;
        GstMessage *message = GST_MESSAGE_CAST(g_queue_pop_head(&state.held_messages));
        EXPECT_EQ(GST_MESSAGE_TYPE(message), GST_MESSAGE_EOS);
        handle_message(state, message);
        gst_message_unref(message);
        EXPECT_EQ(state.terminate, c.terminate_after_end_of_stream) << c.line;
    }
}

TEST_F(PlayerWithBus, EndAsReportedKeepsItsTiming)
{
    struct {
        gint64 segment_end;
        gint64 eos_at;
        gint64 seconds;
    } const cases[] = {{3 * GST_SECOND, 2, 5},
                       {3 * GST_SECOND, 3, 5},
                       {3 * GST_SECOND, 4, 5},
                       {10 * GST_SECOND + 500 * GST_MSECOND, 10, 12}};
    for (const auto &c : cases) {
        state.terminate = false;
        fake_answers.segment_end = c.segment_end;
        const gint64 entry = fake_clock.seconds;
        const gint64 end = c.segment_end;
        fake_answers.position = [entry, end](gint64 now) {
            return std::min((now - entry) * GST_SECOND, end);
        };
        post_at(c.eos_at, [this] { return eos(); });
        EXPECT_EQ(held(), c.seconds) << c.segment_end << " ended at " << c.eos_at;
        EXPECT_TRUE(state.terminate);
        // Releases the end of stream the hold set aside and leaves the queue empty for the next
        // round.
        gst_message_unref(GST_MESSAGE_CAST(g_queue_pop_head(&state.held_messages)));
    }
}

// A broken header can claim any length at all; none may overflow the hold's arithmetic.
TEST_F(PlayerWithBus, AbsurdReportedEndsHoldToTheRealEnd)
{
    // The second value is the smallest to which the margin cannot be added without overflow. The
    // two negative ends put the deadline before the start, so there the moving position and then
    // the end of stream carry the hold.
    struct {
        const char *name;
        gint64 segment_end;
    } const cases[] = {
        {"largest", G_MAXINT64},
        {"largest less the margin", G_MAXINT64 - END_MARGIN + 1},
        {"smallest", G_MININT64},
        {"minus an hour", -3600 * GST_SECOND},
    };
    for (const auto &c : cases) {
        state.terminate = false;
        fake_answers.segment_end = c.segment_end;
        const gint64 entry = fake_clock.seconds;
        fake_answers.position = [entry](gint64 now) { return std::min(now - entry, gint64{5}) * GST_SECOND; };
        post_at(5, [this] { return eos(); });
        fake_clock.total_calls = 0;
        const gint64 seconds = held();
        EXPECT_GE(seconds, 5 + 1) << c.name;
        EXPECT_LE(seconds, 5 + 2) << c.name;
        EXPECT_LT(fake_clock.total_calls, 50 * 10) << c.name << ": passes without reading the clock";
        EXPECT_TRUE(state.terminate) << c.name;
        gst_message_unref(GST_MESSAGE_CAST(g_queue_pop_head(&state.held_messages)));
    }
}

// Messages a hold took off the bus come out of the bus loop in their order, before newer ones.
TEST_F(PlayerWithBus, HeldMessagesAreHandledFirstAndErrorsAreNeverLost)
{
    write_atomically(path, "1\n");
    fake_answers.segment_end = 30 * GST_SECOND;
    post_at(3, [this] { return eos(); });
    EXPECT_EQ(held(), 3 + 2);
    ASSERT_EQ(g_queue_get_length(&state.held_messages), 1u);
    // A '2' then: the run ends, and the two errors queued meanwhile are both reported.
    std::strcpy(control_string, "0");
    // The loop starts with the run already ended. It still has to empty the held queue and then
    // the bus, or the errors would go unreported; the end of stream between them prints nothing.
    state.terminate = true;
    gst_bus_post(bus, error());
    gst_bus_post(bus, gst_message_new_eos(GST_OBJECT(state.playbin)));
    gst_bus_post(bus, error());
    CapturedOutput output;
    run_bus_loop(state, bus);
    EXPECT_TRUE(g_queue_is_empty(&state.held_messages));
    const std::string report = "Error received from element playbin: Could not decode stream.\n"
                               "Debugging information: none\n";
    EXPECT_EQ(output.err, report + report);
}

} // namespace

// A wall clock that steps by years when the test says so; the hold must not notice.
// NOLINTBEGIN(readability-inconsistent-declaration-parameter-name): libc's own names
extern "C" time_t time(time_t *out) noexcept
{
    // clock_gettime() is called because this function replaces time() for the whole test program
    // and would otherwise call itself.
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const time_t value = now.tv_sec + wall_clock_offset;
    if (out != nullptr) {
        *out = value;
    }
    return value;
}
// NOLINTEND(readability-inconsistent-declaration-parameter-name)
