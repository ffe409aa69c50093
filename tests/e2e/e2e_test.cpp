// The real player, started as a process on media made at test time.
#include "notify_socket.h"
#include "player_process.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include <filesystem>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

namespace {

// Once mode: the run ends when the hold of the media's length plus 2 s is over. The hold
// counts whole seconds from the second it starts in, so it lasts between length + 1 and
// length + 2 seconds.
TEST_F(PlayerProcess, PlaysOnceAndEndsShortlyAfterTheEnd)
{
    struct {
        const char *name;
        double length;
    } const cases[] = {{"tone.ogg", 3.0}, {"clip.webm", 2.0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        control_with("0\n");
        Launch launch = launch_on(clip(c.name));
        const HoldWatch watch(control, Clock::now());
        const Outcome outcome = run(launch);
        expect_clean_exit(outcome);
        const auto holds = watch.holds();
        ASSERT_EQ(holds.size(), 1u);
        EXPECT_GT(holds[0].length(), c.length + 1 - 0.3);
        EXPECT_LT(holds[0].length(), c.length + 2 + slack(0.5));
        EXPECT_LT(outcome.seconds - holds[0].end, slack(2.0)) << "shut-down after the hold";
    }
}

// The video sink's own counts, said as the run ends where the picture goes to a sink (here the
// frame trace's): every frame of each play (a loop's restarts start the sink's counts again, and
// the run adds them up). Where the picture goes nowhere (the framework's fake sink) nothing is
// counted and nothing said.
TEST_F(PlayerProcess, SaysTheFramesTheVideoSinkShowedAndDropped)
{
    struct {
        const char *mode;
        bool sink; // a video sink of the player's own, not the framework's fake one
        unsigned least;
        unsigned most;
    } const cases[] = {{"0\n", true, 50, 50}, {"1\n", true, 100, 150}, {"0\n", false, 0, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("mode ") + c.mode[0] + (c.sink ? ", a sink" : ", no sink"));
        control_with(c.mode);
        Launch launch = launch_on(clip("clip.webm"));
        if (c.sink) {
            launch.env["HEADLESS_PLAYER_FRAME_TRACE"] = "/dev/null";
        }
        const HoldWatch watch(control, Clock::now());
        if (c.mode[0] == '1') {
            launch.meanwhile = [&](pid_t, Clock::time_point) {
                ASSERT_TRUE(watch.wait_for_holds(3, slack(60))) << "fewer than two restarts";
                control_with("2\n");
            };
        }
        const Outcome outcome = run(launch);
        std::smatch said;
        if (!c.sink) {
            expect_clean_exit(outcome);
            continue;
        }
        EXPECT_EQ(outcome.status, 0);
        EXPECT_EQ(outcome.err, "");
        ASSERT_TRUE(
            std::regex_match(outcome.out, said, std::regex("Frames shown: ([0-9]+), dropped: ([0-9]+)\\.\n")))
            << outcome.out;
        EXPECT_GE(std::stoul(said[1]), c.least);
        EXPECT_LE(std::stoul(said[1]), c.most);
        EXPECT_EQ(said[2], "0") << "a sink that is never late drops nothing";
    }
}

TEST_F(PlayerProcess, WithoutAControlFilePlaysOnce)
{
    const Outcome outcome = run(launch_on(clip("tone.ogg")));
    expect_clean_exit(outcome);
    EXPECT_GT(outcome.seconds, 3.0);
    EXPECT_LT(outcome.seconds, 3.0 + 2 + slack(4.0));
}

TEST_F(PlayerProcess, LoopsUntilToldToStop)
{
    expect_loops_until_stopped(clip("short.ogg"), 1.0, slack(30));
}

TEST_F(PlayerProcess, StopDuringAHoldEndsTheRunAtOnce)
{
    control_with("0\n");
    Launch launch = launch_on(clip("tone.ogg"));
    const HoldWatch watch(control, Clock::now());
    Clock::time_point stop_written;
    launch.meanwhile = [&](pid_t, Clock::time_point) {
        ASSERT_TRUE(watch.wait_for_holds(1, 30));
        std::this_thread::sleep_for(std::chrono::seconds(1));
        control_with("2\n");
        stop_written = Clock::now();
    };
    const Outcome outcome = run(launch);
    expect_clean_exit(outcome);
    EXPECT_LT(seconds_between(stop_written, outcome.ended), slack(2.0));
    ASSERT_EQ(watch.holds().size(), 1u);
    EXPECT_LT(watch.holds()[0].length(), 3.0) << "the hold ran on after the stop";
}

// The hold reads the control file all through, and waits between its reads: over seconds of
// a hold its thread takes a small share of one core (reading back to back, it took the whole
// core). A '2' still ends the run at once however it comes: the file replaced by a rename or
// written in place, a link into another directory (as "/.go" into /run), whose changes the
// link's own directory never tells of, and a link retargeted into a third directory during the
// hold, whose new target is then written in place.
TEST_F(PlayerProcess, HoldLeavesTheProcessorAndStillObeysAtOnce)
{
    enum class Change { RENAMED, IN_PLACE, RETARGETED };
    struct {
        const char *name;
        bool linked;   // the control file is a link to elsewhere/go
        Change change; // how the '2' comes
    } const cases[] = {
        {"a file replaced by a rename", false, Change::RENAMED},
        {"a file written in place", false, Change::IN_PLACE},
        {"a link into another directory, its target replaced", true, Change::RENAMED},
        {"a link into another directory, its target written in place", true, Change::IN_PLACE},
        {"a link retargeted into a third directory during the hold", true, Change::RETARGETED},
    };
    // A wrapped or emulated player spends its processor on the wrapping.
    const bool measured = emulator().empty() && player_wrapper().empty();
    const auto write_in_place = [](const std::string &path, const std::string &text) {
        std::ofstream(path, std::ios::trunc) << text;
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(control);
        std::string target = control;
        if (c.linked) {
            const std::string elsewhere = scratch.path("elsewhere");
            std::filesystem::create_directories(elsewhere);
            target = elsewhere + "/go";
            std::filesystem::create_symlink(target, control);
        }
        write_atomically(target, "0\n");
        Launch launch = launch_on(clip("five.ogg"));
        const HoldWatch watch(target, Clock::now());
        double share = -1;
        Clock::time_point stop_written;
        launch.meanwhile = [&](pid_t pid, Clock::time_point) {
            ASSERT_TRUE(watch.wait_for_holds(1, slack(30)));
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            const auto from = Clock::now();
            const double cpu_from = main_thread_cpu_seconds(pid);
            std::this_thread::sleep_for(std::chrono::seconds(3));
            share = (main_thread_cpu_seconds(pid) - cpu_from) / seconds_between(from, Clock::now());
            std::string written = target;
            if (c.change == Change::RETARGETED) {
                const std::string third = scratch.path("third");
                std::filesystem::create_directories(third);
                written = third + "/go";
                write_atomically(written, "0\n");
                const std::string link = control + ".new";
                std::filesystem::remove(link);
                std::filesystem::create_symlink(written, link);
                std::filesystem::rename(link, control);
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
            }
            if (c.change == Change::RENAMED) {
                write_atomically(written, "2\n");
            } else {
                write_in_place(written, "2\n");
            }
            stop_written = Clock::now();
        };
        const Outcome outcome = run(launch);
        expect_clean_exit(outcome);
        EXPECT_LT(seconds_between(stop_written, outcome.ended), slack(2.0));
        ASSERT_EQ(watch.holds().size(), 1u);
        EXPECT_LT(watch.holds()[0].length(), 5.0) << "the hold ran on after the stop";
        std::printf("%s: hold's thread %.1f %% of a core, '2' to exit %.0f ms\n", c.name, share * 100,
                    1000 * seconds_between(stop_written, outcome.ended));
        if (measured) {
            // A resource bound, far above the figure (about 1 %): a loaded machine cannot push
            // a waiting thread near it, and a hold that reads back to back is far past it.
            EXPECT_GE(share, 0.0);
            EXPECT_LT(share, 0.2) << "the hold keeps the processor busy";
        }
    }
}

TEST_F(PlayerProcess, StopAlreadyThereEndsTheRunAtTheStart)
{
    control_with("2\n");
    const auto origin = Clock::now();
    const HoldWatch watch(control, origin);
    const Outcome outcome = run(launch_on(clip("tone.ogg")));
    expect_clean_exit(outcome);
    ASSERT_EQ(watch.reads().size(), 1u); // a hold of one pass
    EXPECT_LT(watch.reads()[0].length(), slack(0.5));
    EXPECT_LT(seconds_between(origin, outcome.ended) - watch.reads()[0].begin, slack(1.5))
        << "a 3 s clip must not play to its end";
}

// A named pipe cannot seek: no hold, so the control file is never read, and the end of the
// stream ends the run.
TEST_F(PlayerProcess, StreamThatCannotSeekPlaysToItsEnd)
{
    const std::string fifo = scratch.path("stream.ogg");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    control_with("2\n"); // would end the run at once if it were read
    Launch launch = launch_on(fifo);
    const HoldWatch watch(control, Clock::now());
    Launch feeder;
    feeder.program = FIFO_FEEDER;
    feeder.args = {fifo, clip("tone.ogg")};
    Outcome fed;
    std::thread feeding([&] { fed = run(feeder); });
    const Outcome outcome = run(launch);
    feeding.join();
    EXPECT_EQ(fed.status, 0) << fed.err;
    EXPECT_FALSE(outcome.timed_out);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, "Seeking is DISABLED for this stream.\n");
    EXPECT_EQ(outcome.err, nowhere_lines("tone.ogg"));
    EXPECT_GT(outcome.seconds, 3.0 - 0.2) << "ended before the media's end";
    EXPECT_TRUE(watch.reads().empty()) << "the control file was read";
}

TEST_F(PlayerProcess, FrameworkErrorIsReportedAndEndsTheRun)
{
    const Outcome outcome = run(launch_on(clip("not-media.txt")));
    EXPECT_FALSE(outcome.timed_out);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, "");
    const std::regex report("Error received from element [^ ]+: [^\n]+\nDebugging information: (.|\n)+\n");
    EXPECT_TRUE(std::regex_match(outcome.err, report)) << outcome.err;
}

// Paths that yield no URI, a file that is not there, a directory, and no argument at all. The
// line comes first; then the framework's errors, each once, or the player's own reason where the
// framework had no file to give one for.
TEST_F(PlayerProcess, StartUpFailuresReportAndExitZero)
{
    const std::string cannot_start = "Unable to set the pipeline to the playing state.\n";
    const std::string directory = scratch.path("folder.ogg");
    std::filesystem::create_directories(directory);
    const std::string no_file = "No media file was named: give the absolute path of one.\n";
    const std::string uri = "file://" + fixtures + "/tone.ogg";
    const struct {
        const char *name;
        std::vector<std::string> args;
        bool empty_argv;
        const char *why;  // the framework's reason, or null where it has none to give
        std::string ours; // the player's own line where the framework has none
    } cases[] = {
        {"missing file",
         {fixtures + "/no-such-clip.ogg"},
         false,
         "Error received from element source: Resource not found.\n",
         ""},
        {"directory", {directory}, false, " is a directory.\n", ""},
        {"relative path", {"tone.ogg"}, false, nullptr, "Not an absolute path: tone.ogg\n"},
        {"a URI for a path", {uri}, false, nullptr, "A URI, not a path: " + uri + "\n"},
        {"no argument", {}, false, nullptr, no_file},
        {"empty argument vector", {}, true, nullptr, no_file},
        {"empty path",
         {""},
         false,
         nullptr,
         "The media path is empty: name the file to play (the service takes it from MEDIA= in "
         "/etc/default/headless-player).\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Launch launch = launch_on("");
        if (c.empty_argv && !(launch.wrapper.empty() && emulator().empty())) {
            continue; // a wrapper or an emulator cannot pass an empty vector on
        }
        launch.args = c.args;
        launch.empty_argv = c.empty_argv;
        launch.cwd = fixtures; // the relative path names a real clip
        const Outcome outcome = run(launch);
        if (c.why == nullptr) {
            expect_exit(outcome, "", cannot_start + c.ours);
            continue;
        }
        EXPECT_FALSE(outcome.timed_out);
        EXPECT_EQ(outcome.status, 0);
        EXPECT_EQ(outcome.out, "");
        const std::regex reasons(
            "Unable to set the pipeline to the playing state\\.\n"
            "(Error received from element [^ ]+: [^\n]+\nDebugging information: [^\n]+(\n[^E][^\n]*)*\n)+");
        EXPECT_TRUE(std::regex_match(outcome.err, reasons)) << outcome.err;
        EXPECT_NE(outcome.err.find(c.why), std::string::npos) << outcome.err;
        const auto first = outcome.err.find("Error received");
        EXPECT_EQ(
            outcome.err.find(outcome.err.substr(first, outcome.err.find('\n', first) - first), first + 1),
            std::string::npos)
            << "an error said twice: " << outcome.err;
    }
}

// Started by a launcher that closed its standard output and error: the player's descriptors 1
// and 2 are /dev/null, never one of the framework's sockets, and it plays as ever.
TEST_F(PlayerProcess, ClosedStandardOutputsAreNull)
{
    control_with("0\n");
    Launch launch = launch_on(clip("clip.webm"));
    launch.closed_outputs = true;
    const HoldWatch watch(control, Clock::now());
    std::string targets[3];
    launch.meanwhile = [&](pid_t pid, Clock::time_point) {
        ASSERT_TRUE(watch.wait_for_holds(1, slack(30)));
        for (int fd = 1; fd <= 2; ++fd) {
            const auto link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
            std::error_code failed;
            targets[fd] = std::filesystem::read_symlink(link, failed).string();
        }
    };
    const Outcome outcome = run(launch);
    EXPECT_FALSE(outcome.timed_out);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(watch.holds().size(), 1u);
    EXPECT_EQ(targets[1], "/dev/null");
    EXPECT_EQ(targets[2], "/dev/null");
}

// The two words that cannot be paths, answered even without the framework's plug-ins.
TEST_F(PlayerProcess, HelpAndVersion)
{
    for (const bool with_plugins : {true, false}) {
        Launch launch = launch_on("--help");
        if (!with_plugins) {
            without_plugins(launch);
        }
        Outcome outcome = run(launch);
        EXPECT_EQ(outcome.status, 0);
        EXPECT_EQ(outcome.err, "");
        EXPECT_EQ(outcome.out.rfind("Usage: headless-player [GSTREAMER-OPTION...] ABSOLUTE_PATH\n", 0), 0u)
            << outcome.out;
        EXPECT_NE(outcome.out.find("first line of " + control + ":\n"), std::string::npos) << outcome.out;

        launch.args = {"--version"};
        outcome = run(launch);
        EXPECT_EQ(outcome.status, 0);
        EXPECT_EQ(outcome.err, "");
        EXPECT_TRUE(std::regex_match(outcome.out, std::regex("headless-player [0-9]+\\.[0-9]+\\.[0-9]+\n")))
            << outcome.out;
    }
}

TEST_F(PlayerProcess, MissingPlaybackElementIsReported)
{
    Launch launch = launch_on(clip("tone.ogg"));
    without_plugins(launch);
    ::expect_exit(run(launch), "", "Not all elements could be created.\n"); // it never plays
}

// Files whose header carries no length report an end at PLAYING that falls short of the
// real one (a fraction of a second for streamable WebM, none at all for raw MP3). The hold
// must follow the media to its end, then end within 2 s of it.
TEST_F(PlayerProcess, HoldFollowsMediaWhoseLengthIsNotKnownAtTheStart)
{
    struct {
        const char *name;
        const char *mode;
    } const cases[] = {
        {"streamable.webm", "0\n"},
        {"raw.mp3", "0\n"},
        {"streamable.webm", "1\n"},
    };
    const double length = 3.0;
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " mode " + c.mode);
        control_with(c.mode);
        Launch launch = launch_on(clip(c.name));
        const HoldWatch watch(control, Clock::now());
        const bool looping = c.mode[0] == '1';
        launch.meanwhile = [&](pid_t, Clock::time_point) {
            if (looping) {
                ASSERT_TRUE(watch.wait_for_holds(2, 30));
                control_with("2\n");
            }
        };
        const Outcome outcome = run(launch);
        expect_clean_exit(outcome);
        const auto holds = watch.holds();
        ASSERT_EQ(holds.size(), looping ? 2u : 1u);
        EXPECT_GT(holds[0].length(), length - 0.2) << "cut before the media's end";
        EXPECT_LT(holds[0].length(), length + 2 + slack(0.5)) << "held past the margin";
    }
}

// With no display server, the framework's own choice of a video sink would end at the DirectFB
// sink, which crashes inside DirectFB (as users get it with gstreamer1.0-plugins-bad). The
// player never lets it be chosen on its own; a rank the user gives it still holds.
TEST_F(PlayerProcess, DirectFbSinkIsNeverChosenOnItsOwn)
{
    if (!emulator().empty() ||
        !std::filesystem::exists(std::string(DIRECTFB_PLUGIN_DIR) + "/libgstdirectfb.so")) {
        GTEST_SKIP() << "the DirectFB sink is fetched for the host's players only";
    }
    struct {
        const char *ranks;
        bool plays;
    } const cases[] = {
        {"", true},
        {"jackaudiosink:NONE", true},
        {"dfbvideosink:MARGINAL", false}, // the user's own choice, crash and all
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("GST_PLUGIN_FEATURE_RANK=") + c.ranks);
        control_with("0\n");
        Launch launch = launch_on(clip("clip.webm"));
        // The suite's plug-ins and the DirectFB sink, in a registry the other tests never see.
        launch.env["GST_PLUGIN_PATH_1_0"] = DIRECTFB_PLUGIN_DIR;
        launch.env["GST_REGISTRY_1_0"] = scratch.path("registry.bin");
        launch.env["GST_PLUGIN_FEATURE_RANK"] = c.ranks;
        launch.env["DISPLAY"] = "";
        launch.env["WAYLAND_DISPLAY"] = "";
        const HoldWatch watch(control, Clock::now());
        const Outcome outcome = run(launch);
        if (c.plays) {
            expect_clean_exit(outcome);
            EXPECT_EQ(watch.holds().size(), 1u);
        } else {
            EXPECT_FALSE(outcome.timed_out);
            EXPECT_NE(outcome.status, 0) << "the DirectFB sink did not crash: the test shows nothing";
        }
    }
}

// With no display server and no screen for KMS, kmssink is left out of the framework's choice
// of a video sink, which would try it twice, each time about a second before it fails, and the
// first frame with it. A rank the user gives any plug-in leaves the choice to the framework,
// kmssink and all. Where the machine has DRM devices, it may have a screen: skipped.
TEST_F(PlayerProcess, KmsSinkIsNotTriedWhereThereIsNoScreen)
{
    if (!emulator().empty() || !std::filesystem::exists(std::string(KMS_PLUGIN_DIR) + "/libgstkms.so")) {
        GTEST_SKIP() << "the KMS sink is fetched for the host's players only";
    }
    if (std::filesystem::exists("/dev/dri")) {
        GTEST_SKIP() << "this machine has DRM devices: a screen may be there";
    }
    struct {
        const char *ranks;
        bool tried;
    } const cases[] = {
        {"", false},
        {"jackaudiosink:NONE", true}, // the framework's choice, failures and all
        {"kmssink:NONE", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("GST_PLUGIN_FEATURE_RANK=") + c.ranks);
        control_with("0\n");
        Launch launch = launch_on(clip("clip.webm"));
        // The suite's plug-ins and the KMS sink, in a registry the other tests never see.
        launch.env["GST_PLUGIN_PATH_1_0"] = KMS_PLUGIN_DIR;
        launch.env["GST_REGISTRY_1_0"] = scratch.path("registry.bin");
        launch.env["GST_PLUGIN_FEATURE_RANK"] = c.ranks;
        launch.env["DISPLAY"] = "";
        launch.env["WAYLAND_DISPLAY"] = "";
        // A sink that fails to start says so at this level; the rest says nothing.
        launch.env["GST_DEBUG"] = "basesink:2";
        const HoldWatch watch(control, Clock::now());
        const Outcome outcome = run(launch);
        EXPECT_FALSE(outcome.timed_out);
        EXPECT_EQ(outcome.status, 0);
        EXPECT_EQ(watch.holds().size(), 1u);
        const bool tried = outcome.err.find("kms") != std::string::npos;
        EXPECT_EQ(tried, c.tried) << outcome.err;
        if (*c.ranks == '\0') {
            // Installed, though the player took it out of the choice: a screen is what is missing.
            EXPECT_NE(outcome.err.find("KMS found no screen."), std::string::npos) << outcome.err;
            EXPECT_EQ(outcome.err.find("gstreamer1.0-plugins-bad for KMS"), std::string::npos) << outcome.err;
        }
    }
}

// A device without a clock battery learns the time after boot and its wall clock jumps by
// years; the hold must last as long as ever.
TEST_F(PlayerProcess, WallClockStepDoesNotChangeTheHold)
{
    for (const char *step : {"315360000", "-315360000"}) {
        SCOPED_TRACE(step);
        control_with("0\n");
        Launch launch = launch_on(clip("tone.ogg"));
        launch.env["LD_PRELOAD"] = WALL_CLOCK_STEP_LIBRARY;
        launch.env["WALL_CLOCK_STEP"] = step;
        launch.limit = 30;
        const HoldWatch watch(control, Clock::now());
        const Outcome outcome = run(launch);
        expect_clean_exit(outcome);
        ASSERT_EQ(watch.holds().size(), 1u);
        EXPECT_GT(watch.holds()[0].length(), 4.0 - 0.3);
        EXPECT_LT(watch.holds()[0].length(), 5.0 + slack(0.5));
    }
}

// Under a service manager: ready once the first hold has begun, a watchdog ping at most once a
// second all through the run, and a status line that tells the file, the mode, the plays and
// where it stands, then why the run ended. Run by hand, the same run prints the same.
TEST_F(PlayerProcess, TellsAServiceManagerThatItPlaysAndHowItStands)
{
    const NotifySocket manager(scratch.path("notify"));
    control_with("1\n");
    Launch launch = launch_on(clip("tone.ogg"));
    launch.env["NOTIFY_SOCKET"] = manager.path;
    const HoldWatch watch(control, manager.origin);
    launch.meanwhile = stop_after_two_restarts(watch, true);
    const Outcome outcome = run(launch);
    expect_clean_exit(outcome);
    const auto holds = watch.holds();
    ASSERT_EQ(holds.size(), 3u);

    const auto ready = manager.starting_with("READY=1");
    ASSERT_EQ(ready.size(), 1u);
    EXPECT_LT(ready[0].at, holds[0].begin + 0.1) << "ready before playback had started";
    EXPECT_GT(ready[0].at, holds[0].begin - slack(1.0));

    const auto pings = manager.starting_with("WATCHDOG=1");
    const double ran = seconds_between(manager.origin, outcome.ended);
    std::printf("service manager: %zu watchdog pings in %.1f s\n", pings.size(), ran);
    EXPECT_LE(static_cast<double>(pings.size()), ran + 1) << "more than one a second";
    for (std::size_t i = 1; i < pings.size(); ++i) {
        EXPECT_LT(pings[i].at - pings[i - 1].at, slack(2.0)) << "a gap in the pings at " << pings[i].at;
    }

    std::vector<std::string> statuses;
    for (const auto &datagram : manager.starting_with("STATUS=")) {
        statuses.push_back(datagram.text.substr(7));
    }
    ASSERT_FALSE(statuses.empty());
    // Once a second at most, besides the line told at once at each start of playback and at the end.
    EXPECT_LE(static_cast<double>(statuses.size()), ran + static_cast<double>(holds.size()) + 2);
    const auto said = [&statuses](const std::string &pattern) {
        return std::any_of(statuses.begin(), statuses.end(), [&pattern](const std::string &line) {
            return std::regex_match(line, std::regex(pattern));
        });
    };
    EXPECT_TRUE(said("tone\\.ogg, loop, play 1, at 0:0[0-3] of 0:03" + no_sound_status)) << statuses.front();
    EXPECT_TRUE(said("tone\\.ogg, loop, play 3, at 0:0[0-3] of 0:03" + no_sound_status));
    EXPECT_EQ(statuses.back(), "Ended: stopped by the control file");

    Launch by_hand = launch_on(clip("short.ogg"));
    control_with("0\n");
    const Outcome alone = run(by_hand);
    expect_clean_exit(alone);
}

// With no output sink to play into (the suite's plug-ins hold none), every status from the first
// play on says what is neither seen nor heard, by the streams the file has, and the journal says
// it once, as ever.
TEST_F(PlayerProcess, StatusSaysWhatIsNeitherSeenNorHeard)
{
    const struct {
        const char *media;
        std::string after; // what every status of a play ends with
    } cases[] = {
        {"seen.webm", no_picture_status + no_sound_status},
        {"clip.webm", no_picture_status},
        {"tone.ogg", no_sound_status},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.media);
        const NotifySocket manager(scratch.path(std::string("notify-") + c.media));
        control_with("0\n");
        Launch launch = launch_on(clip(c.media));
        launch.env["NOTIFY_SOCKET"] = manager.path;
        const Outcome outcome = run(launch);
        expect_clean_exit(outcome); // the journal lines by the streams, as every run expects them
        std::vector<std::string> playing;
        for (const auto &datagram : manager.starting_with("STATUS=")) {
            const std::string line = datagram.text.substr(7);
            if (line.find(", play ") != std::string::npos) {
                playing.push_back(line);
            }
        }
        ASSERT_FALSE(playing.empty()) << "no status of a play";
        for (const auto &line : playing) {
            EXPECT_TRUE(
                std::regex_match(line, std::regex(std::string("[a-z.]+, once, play 1[^;]*") + c.after)))
                << line;
        }
    }
}

// The stop signal, an interrupt and a hang-up end the run as a '2' does. Under a service
// manager the last status says which, with the word that the service stops, and no ping comes
// after it. The stop signal's run exits with 0; the others end by their own signal, as a caller
// of any program expects (systemd starts the unit again after them). Run by hand, the same.
TEST_F(PlayerProcess, StopSignalsEndTheRunAndAreTold)
{
    for (const int number : {SIGTERM, SIGINT, SIGHUP}) {
        for (const bool managed : {true, false}) {
            SCOPED_TRACE(std::string(strsignal(number)) + (managed ? ", under a manager" : ", by hand"));
            const std::unique_ptr<NotifySocket> manager =
                managed ? std::make_unique<NotifySocket>(scratch.path("notify-" + std::to_string(number)))
                        : nullptr;
            control_with("1\n");
            Launch launch = launch_on(clip("tone.ogg"));
            if (manager) {
                launch.env["NOTIFY_SOCKET"] = manager->path;
            }
            const HoldWatch watch(control, Clock::now());
            launch.meanwhile = [&watch, number](pid_t pid, Clock::time_point) {
                ASSERT_TRUE(watch.wait_for_holds(1, slack(30))) << "never played";
                kill(pid, number);
            };
            const Outcome outcome = run(launch);
            EXPECT_FALSE(outcome.timed_out);
            if (number == SIGTERM) {
                EXPECT_EQ(outcome.status, 0) << outcome.err;
            } else {
                EXPECT_EQ(outcome.signal, number) << "exit status " << outcome.status << ": " << outcome.err;
            }
            if (!manager) {
                continue;
            }
            const auto datagrams = manager->datagrams();
            std::size_t stopping = datagrams.size();
            for (std::size_t i = 0; i < datagrams.size(); ++i) {
                if (datagrams[i].text.rfind("STOPPING=1", 0) == 0) {
                    stopping = i;
                    break;
                }
            }
            ASSERT_LT(stopping, datagrams.size()) << "not told that it stops";
            EXPECT_EQ(datagrams[stopping].text,
                      "STOPPING=1\nSTATUS=Ended: stopped by SIG" + std::string(sigabbrev_np(number)));
            for (std::size_t i = stopping + 1; i < datagrams.size(); ++i) {
                EXPECT_EQ(datagrams[i].text.rfind("WATCHDOG=1", 0), std::string::npos)
                    << "a ping after the stop";
            }
        }
    }
}

} // namespace
