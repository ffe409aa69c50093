// The real player on media as people copy it: damaged, cut short, lying about its length, slow
// to decode, and on a core it shares with its own decoders.
#include "player_process.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::string error_lines =
    "Error received from element [^ ]+: [^\n]+\nDebugging information: [^\n]+\n(.|\n)*";

// A file damaged in its middle: the decoder gives up about 11 s into 30 s. The error must be
// reported when it comes, not after a hold of the whole 30 s, in either mode.
TEST_F(PlayerProcess, ErrorDuringAHoldIsReportedAndEndsTheRun)
{
    for (const char *mode : {"0\n", "1\n"}) {
        SCOPED_TRACE(mode);
        control_with(mode);
        Launch launch = launch_on(clip("damaged.flac"));
        const HoldWatch watch(control, Clock::now());
        const Outcome outcome = run(launch);
        EXPECT_FALSE(outcome.timed_out);
        EXPECT_EQ(outcome.status, 0);
        EXPECT_EQ(outcome.out, "");
        EXPECT_TRUE(std::regex_match(outcome.err, std::regex(error_lines))) << outcome.err;
        EXPECT_NE(outcome.err.find(": Could not decode stream.\n"), std::string::npos) << outcome.err;
        const auto holds = watch.holds();
        ASSERT_EQ(holds.size(), 1u);
        EXPECT_GT(holds[0].length(), 5.0) << "the damage is well into the file";
        EXPECT_LT(holds[0].length(), 11 + slack(4.0)) << "the error waited for the hold to end";
        EXPECT_LT(outcome.seconds - holds[0].end, slack(1.0));
    }
}

// A copy interrupted after a third: its header says 30 s, its data ends after about 10. Like
// a right end, it is held 1 to 2 s past its end, counted in whole seconds.
TEST_F(PlayerProcess, MediaCutShortEndsShortlyAfterItsRealEnd)
{
    const double real_end_at_least = 9.0;
    const double real_end_at_most = 11.0;
    for (const char *mode : {"0\n", "1\n"}) {
        SCOPED_TRACE(mode);
        const bool looping = mode[0] == '1';
        control_with(mode);
        Launch launch = launch_on(clip("cut.mkv"));
        launch.limit = slack(90);
        const HoldWatch watch(control, Clock::now());
        launch.meanwhile = stop_after_two_restarts(watch, looping);
        const Outcome outcome = run(launch);
        expect_clean_exit(outcome);
        const auto holds = watch.holds();
        ASSERT_EQ(holds.size(), looping ? 3u : 1u);
        for (std::size_t i = 0; i + (looping ? 1 : 0) < holds.size(); ++i) {
            EXPECT_GT(holds[i].length(), real_end_at_least + 1 - 0.3) << i << ": cut before the end";
            EXPECT_LT(holds[i].length(), real_end_at_most + 2 + slack(0.5))
                << i << ": held for the header's 30 s";
        }
    }
}

// Five seconds whose last page claims a length of 292 years: it plays, and ends as it ends.
TEST_F(PlayerProcess, AbsurdReportedLengthPlaysToTheRealEnd)
{
    control_with("0\n");
    Launch launch = launch_on(clip("absurd.ogg"));
    const HoldWatch watch(control, Clock::now());
    const Outcome outcome = run(launch);
    expect_clean_exit(outcome);
    const auto holds = watch.holds();
    ASSERT_EQ(holds.size(), 1u) << "not played";
    EXPECT_GT(holds[0].length(), 5.0 + 1 - 0.3);
    EXPECT_LT(holds[0].length(), 5.0 + 2 + slack(0.5));
}

// New content for a looping screen, as people put it there: moved in (a new file at the path)
// or copied over the playing one (the same file, rewritten in place) during the first hold.
// A 1 s clip loops; a 3 s one takes its place, and from the next restart on it is what plays.
TEST_F(PlayerProcess, NewContentPlaysFromTheNextRestart)
{
    const double new_length = 3.0;
    for (const bool moved : {true, false}) {
        SCOPED_TRACE(moved ? "moved in" : "copied over");
        const std::string media = scratch.path(moved ? "moved.ogg" : "copied.ogg");
        write_atomically(media, slurp(clip("short.ogg")));
        control_with("1\n");
        Launch launch = launch_on(media);
        launch.limit = slack(120);
        const HoldWatch watch(control, Clock::now());
        launch.meanwhile = [&](pid_t, Clock::time_point) {
            ASSERT_TRUE(watch.wait_for_holds(1, slack(30)));
            if (moved) {
                write_atomically(media, slurp(clip("tone.ogg")));
            } else {
                std::ofstream(media, std::ios::binary | std::ios::trunc) << slurp(clip("tone.ogg"));
            }
            ASSERT_TRUE(watch.wait_for_holds(4, slack(60))) << "fewer than three restarts";
            control_with("2\n");
        };
        const Outcome outcome = run(launch);
        expect_clean_exit(outcome);
        const auto holds = watch.holds();
        ASSERT_EQ(holds.size(), 4u);
        for (std::size_t i = 1; i < 3; ++i) {
            EXPECT_GT(holds[i].length(), new_length + 1 - 0.3) << i << ": the old clip played";
            EXPECT_LT(holds[i].length(), new_length + 2 + slack(0.5)) << i;
        }
    }
}

// Bytes that are no media copied over a looping file: the framework's error is printed and the
// run ends, as at a start, instead of restarting for ever with nothing to play.
TEST_F(PlayerProcess, GarbageCopiedOverALoopEndsTheRun)
{
    const std::string media = scratch.path("media.ogg");
    write_atomically(media, slurp(clip("short.ogg")));
    control_with("1\n");
    Launch launch = launch_on(media);
    const HoldWatch watch(control, Clock::now());
    Clock::time_point written;
    launch.meanwhile = [&](pid_t, Clock::time_point) {
        ASSERT_TRUE(watch.wait_for_holds(1, slack(30)));
        std::ofstream(media, std::ios::binary | std::ios::trunc) << slurp(clip("not-media.txt"));
        written = Clock::now();
    };
    const Outcome outcome = run(launch);
    EXPECT_FALSE(outcome.timed_out);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, "");
    EXPECT_TRUE(std::regex_match(outcome.err, std::regex(error_lines))) << outcome.err;
    EXPECT_NE(outcome.err.find(": Could not determine type of stream.\n"), std::string::npos) << outcome.err;
    EXPECT_EQ(watch.holds().size(), 1u);
    EXPECT_LT(seconds_between(written, outcome.ended), slack(15.0));
}

// A stream with no decoder (here its decoders ranked out, as on a box without the plug-in):
// the other stream plays, and what is missing is said once per run, in once and loop mode.
TEST_F(PlayerProcess, MissingDecoderIsSaidOnce)
{
    const std::regex said("Missing plug-in: [^\n]*VP8[^\n]*\n");
    for (const bool looping : {false, true}) {
        SCOPED_TRACE(looping ? "loop" : "once");
        control_with(looping ? "1\n" : "0\n");
        Launch launch = launch_on(clip("seen.webm"));
        launch.env["GST_PLUGIN_FEATURE_RANK"] = "vp8dec:NONE,avdec_vp8:NONE";
        launch.limit = slack(90);
        const HoldWatch watch(control, Clock::now());
        launch.meanwhile = stop_after_two_restarts(watch, looping);
        const Outcome outcome = run(launch);
        EXPECT_FALSE(outcome.timed_out);
        EXPECT_EQ(outcome.status, 0);
        EXPECT_EQ(outcome.out, "");
        EXPECT_TRUE(std::regex_match(outcome.err, said)) << outcome.err;
        const auto holds = watch.holds();
        ASSERT_EQ(holds.size(), looping ? 3u : 1u) << "the sound did not play";
        EXPECT_GT(holds[0].length(), 3.0 + 1 - 0.3);
    }
}

// Frames that take longer to decode than a poll: a restart must be let to finish, or it is
// flushed by the next one for ever, never plays, and never reads the control file again.
TEST_F(PlayerProcess, MediaSlowToPrerollLoopsAndStops)
{
    expect_loops_until_stopped(clip("frames.avi"), 3.0, slack(60));
}

// How late each video frame reached its sink, in milliseconds, from the sink's own debug
// lines: "<...video...> clock returned N, jitter  H:MM:SS.NNNNNNNNN", the sign before it.
std::vector<double> video_jitter_ms(const std::string &log)
{
    std::vector<double> jitter;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        const auto returned = line.find("> clock returned ");
        const auto name = line.rfind('<', returned);
        const auto at = line.find("jitter ", returned);
        if (returned == std::string::npos || name == std::string::npos || at == std::string::npos ||
            line.substr(name, returned - name).find("video") == std::string::npos) {
            continue;
        }
        std::size_t i = line.find_first_not_of(' ', at + 7);
        double sign = 1;
        if (i != std::string::npos && (line[i] == '-' || line[i] == '+')) {
            sign = line[i] == '-' ? -1 : 1;
            ++i;
        }
        int hours = 0;
        int minutes = 0;
        double seconds = 0;
        if (i != std::string::npos &&
            std::sscanf(line.c_str() + i, "%d:%d:%lf", &hours, &minutes, &seconds) == 3) {
            jitter.push_back(sign * ((hours * 60 + minutes) * 60 + seconds) * 1000);
        }
    }
    return jitter;
}

// The last processor this test may run on: the player gets it to itself.
std::string one_core()
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    sched_getaffinity(0, sizeof allowed, &allowed);
    std::size_t last = 0;
    for (std::size_t cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) {
            last = cpu;
        }
    }
    return std::to_string(last);
}

// The hold polls back to back; on a single core it must still leave the decoders their time.
// 5 s of 1280x720 noise at 60 frames a second takes about half the core to decode.
TEST_F(PlayerProcess, OneCoreFramesOnTime)
{
    if (!emulator().empty() || !player_wrapper().empty()) {
        GTEST_SKIP() << "an emulated or wrapped player cannot decode this in real time at all";
    }
    for (const char *mode : {"0\n", "1\n"}) {
        SCOPED_TRACE(mode);
        const bool looping = mode[0] == '1';
        control_with(mode);
        Launch launch = launch_on(clip("snow.webm"));
        launch.wrapper = {"taskset", "-c", one_core()};
        launch.env["GST_DEBUG"] = "basesink:5";
        launch.env["GST_DEBUG_NO_COLOR"] = "1";
        launch.limit = 90;
        const HoldWatch watch(control, Clock::now());
        launch.meanwhile = [&](pid_t, Clock::time_point) {
            if (looping) {
                ASSERT_TRUE(watch.wait_for_holds(3, 60)) << "fewer than two restarts";
                control_with("2\n");
            }
        };
        const Outcome outcome = run(launch);
        EXPECT_FALSE(outcome.timed_out);
        EXPECT_EQ(outcome.status, 0);
        const std::vector<double> jitter = video_jitter_ms(outcome.err);
        const auto late = std::count_if(jitter.begin(), jitter.end(), [](double ms) { return ms > 20; });
        std::vector<double> sorted = jitter;
        std::sort(sorted.begin(), sorted.end());
        std::printf(
            "one core, mode %c: %zu frames, %ld more than 20 ms late, median %+.1f ms, worst %+.1f ms\n",
            mode[0], jitter.size(), static_cast<long>(late), sorted.empty() ? 0.0 : sorted[sorted.size() / 2],
            sorted.empty() ? 0.0 : sorted.back());
        EXPECT_GE(jitter.size(), looping ? 2 * 300u : 290u) << "frames missing from the sink's log";
        // Starved, nearly every frame comes late; sharing fairly, hardly any.
        EXPECT_LT(static_cast<double>(late), 0.1 * static_cast<double>(jitter.size()));
    }
}

} // namespace
