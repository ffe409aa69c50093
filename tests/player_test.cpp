// The hold and the message dispatch against a fake playbin and a fake clock: the answers here
// (a refused query, no end, a clock that jumps) are ones no real file gives on demand.
#include "control.h"
#include "fake_playbin.h"
#include "player.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

namespace {

// How far the wall clock has stepped; the hold must never notice.
time_t wall_clock_offset = 0;

// Fixture for the tests that need a player state. The control string, the fake answers, the fake
// clock and the wall clock offset are globals that outlive a test, so SetUp and TearDown put them
// back; the scratch directory and the PlayerState are new for each test.
class Player : public ::testing::Test {
protected:
    void SetUp() override
    {
        path = scratch.path("go");
        setenv("HEADLESS_PLAYER_CONTROL_FILE", path.c_str(), 1);
        // With no control file written, a hold leaves this "0" in place, which is once mode: the
        // run ends after the hold.
        std::strcpy(control_string, "0");
        fake_answers = FakeAnswers{};
        fake_clock = FakeClock{};
        state.playbin = fake_playbin_new("playbin");
    }
    void TearDown() override
    {
        gst_object_unref(state.playbin);
        // Some hooks capture a test's locals by reference, so the hook must be gone before
        // anything reads the clock after that test.
        fake_clock.on_call = nullptr;
        wall_clock_offset = 0;
    }
    // Runs one hold and returns how many fake seconds it lasted.
    gint64 held()
    {
        // Measured on the fake clock, so the result counts the ticks to a new second during the
        // hold, however long the test really takes.
        const gint64 before = fake_clock.seconds;
        wait_for_play_through(state);
        return fake_clock.seconds - before;
    }
    Scratch scratch;
    std::string path;
    PlayerState state;
};

// The two seconds are added before the division to whole seconds: 10.5 s gives 12.5 and so 12, and
// an unknown end of -1 ns gives one nanosecond short of 2 s and so 1.
TEST(HoldSeconds, MediaLengthPlusTwoTruncated)
{
    struct {
        gint64 segment_end;
        gint64 seconds;
    } const cases[] = {
        {-1, 1}, {0, 2}, {3 * GST_SECOND, 5}, {10 * GST_SECOND + 500 * GST_MSECOND, 12}, {GST_SECOND - 1, 2},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(hold_seconds(c.segment_end), c.seconds) << c.segment_end;
    }
}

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
        // The state is shared by all cases; left true, it would let the next case pass without the
        // hold setting it.
        state.terminate = false;
    }
}

TEST_F(Player, HoldReadsTheControlFileOnEveryPass)
{
    write_atomically(path, "1\n");
    EXPECT_EQ(held(), 5);
    // The line end is kept in the control string, so code that tests the string has to look for a
    // character and not compare the whole.
    EXPECT_STREQ(control_string, "1\n");
    EXPECT_FALSE(state.terminate);
    // A five-second hold sees at most six different values of the clock's seconds, 0 to 5, hence
    // the limit of six.
    EXPECT_LE(fake_answers.position_queries, 6) << "at most one position query a second";
}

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
    // A '2' anywhere in the line stops the hold, also next to a '1' or '0' and without a line end.
    for (const char *line : {"2", "12\n", "02\n"}) {
        std::strcpy(control_string, "0");
        write_atomically(path, "0\n");
        state.terminate = false;
        fake_clock.on_call = [&](long call) {
            if (call == 120) { // inside the hold's third second
                write_atomically(path, line);
            }
        };
        // Both counters restart for each line: total_calls so that call 120 is counted from this
        // hold, calls so that the seconds tick in step with it. At 50 calls a second, call 120
        // comes after two ticks, which gives the 2 expected below.
        fake_clock.total_calls = 0;
        fake_clock.calls = 0;
        EXPECT_EQ(held(), 2) << line;
        EXPECT_TRUE(state.terminate) << line;
        EXPECT_LE(fake_clock.total_calls - 120, 3) << "the stop takes effect within one pass";
    }
}

TEST_F(Player, NoPassWhenTheClockTicksBetweenTheTwoStartReadings)
{
    fake_answers.segment_end = -1;
    fake_answers.position = [](gint64) { return gint64{-1}; };
    // A stop in the file makes a stray read visible: it would replace the "0" in the control
    // string.
    write_atomically(path, "2\n");
    // An end of -1 allows a hold of one second. The tick between the two readings uses up that
    // second, so the hold is over before its first pass, yet held() still counts 1.
    fake_clock.calls = fake_clock.calls_per_second - 2; // the second reading starts a new second
    EXPECT_EQ(held(), 1);
    EXPECT_STREQ(control_string, "0") << "the control file must not have been read";
    EXPECT_TRUE(state.terminate) << "the '0' test still applies to the control string";
}

TEST_F(Player, RefusedSeekingQueryPrintsWithoutLineEndAndHoldsNot)
{
    fake_answers.refuse_seeking_query = true;
    write_atomically(path, "2\n");
    CapturedOutput output;
    EXPECT_EQ(held(), 0);
    EXPECT_EQ(output.err, "Seeking query failed.");
    EXPECT_EQ(output.out, "");
    // The control string is "0", which would end the run after a completed hold; a refused query
    // returns before that test is made.
    EXPECT_FALSE(state.terminate);
    EXPECT_STREQ(control_string, "0");
}

TEST_F(Player, StreamThatCannotSeekIsReportedAndNotHeld)
{
    fake_answers.seekable = false;
    write_atomically(path, "2\n");
    CapturedOutput output;
    EXPECT_EQ(held(), 0);
    EXPECT_EQ(output.out, "Seeking is DISABLED for this stream.\n");
    EXPECT_EQ(output.err, "");
    // The answer is stored in the state even when there is no hold, and this report goes to
    // standard output, while the failed query goes to standard error.
    EXPECT_FALSE(state.seek_enabled);
    EXPECT_FALSE(state.terminate);
    EXPECT_STREQ(control_string, "0");
}

// The end a streamable WebM reports at PLAYING is far short of its real length.
TEST_F(Player, HoldFollowsMediaThatOutlastsItsReportedEnd)
{
    // By the reported end alone these holds would last 2 s (2.4 truncated) and 1 s, both shorter
    // than the three seconds of media, so reaching 3 shows that the position was followed.
    struct {
        const char *name;
        gint64 segment_end;
    } const cases[] = {{"estimated end", 400 * GST_MSECOND}, {"no end", -1}};
    for (const auto &c : cases) {
        fake_answers.segment_end = c.segment_end;
        // The fake clock runs on from case to case, so the position has to be counted from this
        // case's own start.
        const gint64 entry = fake_clock.seconds;
        // Three seconds of media from the start of the hold, then it stands a hair short of 3 s.
        fake_answers.position = [entry](gint64 now) {
            // Gives -1 ms at the start, 999 ms after one second, and 2999 ms from the third second
            // on, so the position never quite reaches a whole 3 s.
            return std::min(now - entry, gint64{3}) * GST_SECOND - GST_MSECOND;
        };
        const gint64 seconds = held();
        EXPECT_GE(seconds, 3) << c.name << ": cut before the media's end";
        EXPECT_LE(seconds, 3 + 2) << c.name << ": held past the margin";
        EXPECT_TRUE(state.terminate);
        state.terminate = false;
    }
}

TEST_F(Player, HoldEndsAtItsDeadlineWhenThePositionStandsStill)
{
    fake_answers.segment_end = -1;
    // A position above zero is not enough to prolong the hold; it has to advance. Standing at 700
    // ms, it leaves the one second allowed for an unknown end.
    fake_answers.position = [](gint64) { return 700 * GST_MSECOND; };
    EXPECT_EQ(held(), 1);
}

TEST_F(Player, KnownEndKeepsItsTimingThoughThePositionStillMoves)
{
    // The position creeps up to the reported end and no further.
    const gint64 entry = fake_clock.seconds;
    // At 600 ms a second the position is at 2.4 s after four seconds and reaches 3 s just at the
    // fifth. It is thus still moving near the deadline, and the hold must not be prolonged for it.
    fake_answers.position = [entry](gint64 now) {
        return std::min((now - entry) * 600 * GST_MSECOND, 3 * GST_SECOND);
    };
    EXPECT_EQ(held(), 5);
}

TEST_F(Player, StopStillEndsAHoldThatFollowsTheMedia)
{
    fake_answers.segment_end = -1;
    const gint64 entry = fake_clock.seconds;
    // This position gains a second each second without end, so the stop below is what finishes the
    // hold.
    fake_answers.position = [entry](gint64 now) { return (now - entry) * GST_SECOND; };
    fake_clock.on_call = [&](long call) {
        // At 50 calls a second this is the tenth call after the sixth tick, well past the one
        // second that an unknown end allows by itself.
        if (call == 50 * 6 + 10) {
            write_atomically(path, "2\n");
        }
    };
    EXPECT_EQ(held(), 6);
    EXPECT_TRUE(state.terminate);
}

TEST_F(Player, HoldIgnoresAWallClockThatSteps)
{
    // Ten years forward, then ten years back: a deadline taken from time() would end the hold
    // early in the first case and stretch it in the second.
    for (const time_t step : {time_t{10} * 365 * 24 * 3600, -time_t{10} * 365 * 24 * 3600}) {
        fake_clock.on_call = [step](long call) {
            if (call == 60) {
                wall_clock_offset = step;
            }
        };
        // Without this the count would already be past 60 in the second round, and the step would
        // not happen.
        fake_clock.total_calls = 0;
        EXPECT_EQ(held(), 5) << step;
        wall_clock_offset = 0;
    }
}

TEST_F(Player, SecondReportOfPlayingHoldsAgainWithTheControlStringAsLeft)
{
    write_atomically(path, "1\n");
    EXPECT_EQ(held(), 5);
    // A missing control file leaves the control string as it was, so the second hold still sees
    // "1\n" and the run goes on.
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
        // A source other than playbin, so that the printed name is shown to come from the message
        // and not from the state.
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
        // The message has its own copy of the error and its own reference to the source, so the
        // test releases all three.
        gst_message_unref(message);
        g_error_free(error);
        gst_object_unref(source);
    }
}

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

TEST_F(Player, OnlyPlaybinItselfReachingPlayingStartsAHold)
{
    // A second element with another name stands for the parts inside playbin, which report their
    // own state changes on the same bus.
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
    // An end of 0 keeps the one hold that does start to two fake seconds.
    fake_answers.segment_end = 0;
    for (const auto &c : cases) {
        // The number of seeking queries tells whether a hold began, since a hold starts by asking
        // one; it is counted afresh for each case.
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
    // A change of duration is expected and passed over in silence; an info message has no handling
    // of its own and is reported. Neither ends the run.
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
    // A refused seek is reported and nothing more; the attempt still counts, which makes two seeks
    // in all.
    fake_answers.refuse_seek = true;
    {
        CapturedOutput output;
        restart_from_beginning(state);
        EXPECT_EQ(output.out, "Seek failed!\n");
        EXPECT_EQ(output.err, "");
    }
    EXPECT_EQ(fake_answers.seeks, 2);
}

void post_error(GstBus *bus, GstElement *source)
{
    GError *error = g_error_new_literal(GST_CORE_ERROR, GST_CORE_ERROR_FAILED, "done");
    // The bus takes over the message, so it is not released here; the error was copied into the
    // message and is still ours to free.
    gst_bus_post(bus, gst_message_new_error(GST_OBJECT(source), error, nullptr));
    g_error_free(error);
}

// The bus loop: bus silence restarts the media in loop mode only.
TEST_F(Player, BusSilenceRestartsOnlyInLoopMode)
{
    struct {
        const char *control;
        bool refuse_seek;
        bool restarts;
    } const cases[] = {{"1\n", false, true}, {"1\n", true, true}, {"0", false, false}};
    for (const auto &c : cases) {
        std::strcpy(control_string, c.control);
        fake_answers.seeks = 0;
        fake_answers.refuse_seek = c.refuse_seek;
        state.terminate = false;
        // A bus of its own for each case, so that no message left from the one before can end this
        // loop.
        GstBus *bus = gst_bus_new();
        // Ends the loop after about half a second of silence, or after the third restart.
        GstElement *source = state.playbin;
        // Runs inside the seek, on the loop's own thread. The count already includes the current
        // seek, so the error is posted during the third restart and the loop finds it before
        // another silence passes.
        fake_answers.on_seek = [&]() {
            if (fake_answers.seeks == 3) {
                post_error(bus, source);
            }
        };
        std::thread stopper;
        // Without restarts the hook above never runs, so a second thread has to end the loop. Its
        // 550 ms leave room for several silent waits in which a wrong restart would show up as a
        // seek.
        if (!c.restarts) {
            stopper = std::thread([bus, source]() {
                std::this_thread::sleep_for(std::chrono::milliseconds(550));
                post_error(bus, source);
            });
        }
        CapturedOutput output;
        run_bus_loop(state, bus);
        // The thread uses the bus, so it must be finished before the bus is released; destroying a
        // thread that was not joined would also end the whole test program.
        if (stopper.joinable()) {
            stopper.join();
        }
        EXPECT_TRUE(state.terminate);
        EXPECT_EQ(fake_answers.seeks, c.restarts ? 3 : 0) << c.control;
        EXPECT_EQ(output.out, c.refuse_seek ? "Seek failed!\nSeek failed!\nSeek failed!\n" : "");
        // The hook refers to this round's bus, which goes away on the next line.
        fake_answers.on_seek = nullptr;
        gst_object_unref(bus);
    }
}

} // namespace

// A wall clock that steps by years when the test says so; the hold must not notice.
// NOLINTBEGIN(readability-inconsistent-declaration-parameter-name): libc's own names
extern "C" time_t time(time_t *out) noexcept
{
    timespec now{};
    // Read through clock_gettime, because a call to time() here would call this same function
    // again.
    clock_gettime(CLOCK_REALTIME, &now);
    // With the offset at 0 this is the real time, so other callers in the test program notice
    // nothing until a test sets a step.
    const time_t value = now.tv_sec + wall_clock_offset;
    if (out != nullptr) {
        *out = value;
    }
    return value;
}
// NOLINTEND(readability-inconsistent-declaration-parameter-name)
