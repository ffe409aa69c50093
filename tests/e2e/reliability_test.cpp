// The real player under a controller that never rests, on hostile media, and for a long run.
#include "notify_socket.h"
#include "player_process.h"

#include <climits>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>

namespace {

std::string made(const Scratch &scratch, const std::string &name, const std::string &content)
{
    write_atomically(scratch.path(name), content);
    return scratch.path(name);
}

#ifdef PLAYER_SANITIZED
constexpr bool player_sanitized = true;
#else
constexpr bool player_sanitized = false;
#endif

void sleep_for(double seconds)
{
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

TEST_F(PlayerProcess, SurvivesAControllerRewritingTheFileAllTheTime)
{
    control_with("0\n");
    Launch launch = launch_on(clip("tone.ogg")); // held 4 to 5 s: longer than the storm
    const HoldWatch watch(control, Clock::now());
    Outcome storm;
    launch.meanwhile = [&](pid_t, Clock::time_point) {
        ASSERT_TRUE(watch.wait_for_holds(1, slack(30)));
        Launch controller;
        controller.program = BUSY_CONTROLLER;
        controller.args = {control, "2.5"};
        storm = run(controller);
    };
    const Outcome outcome = run(launch);
    expect_clean_exit(outcome);
    EXPECT_EQ(storm.status, 0) << storm.err;
    const long writes = std::stol("0" + storm.out);
    std::printf("busy controller: %ld writes in 2.5 s\n", writes);
    EXPECT_GT(writes, 1000) << "the controller hardly wrote";
    EXPECT_LT(seconds_between(storm.ended, outcome.ended), slack(1.0)) << "slow to obey the 2";
}

// Whatever stands where the control file should be, the player reads on until a 2 comes; what
// is there but cannot be read is said, once.
TEST_F(PlayerProcess, SurvivesAControlPathThatIsNoFile)
{
    struct {
        const char *name;
        std::function<void(const std::string &)> make;
        std::function<void(const std::string &)> undo;
        std::string said;
        bool not_root;
    } const cases[] = {
        {"directory", [](const std::string &p) { mkdir(p.c_str(), 0700); },
         [](const std::string &p) { rmdir(p.c_str()); }, "Is a directory", false},
        {"empty file", [](const std::string &p) { write_atomically(p, ""); }, [](const std::string &) {}, "",
         false},
        {"dangling link", [](const std::string &p) { symlink("/nonexistent/go", p.c_str()); },
         [](const std::string &p) { unlink(p.c_str()); }, "", false},
        // Written the common way (mkstemp, then renamed): only its owner may read it.
        {"mode 0600, another owner",
         [](const std::string &p) {
             write_atomically(p, "1\n");
             chmod(p.c_str(), 0600);
         },
         [](const std::string &) {}, "Permission denied", true},
    };
    std::string not_run;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        c.make(control);
        Launch launch = launch_on(clip("tone.ogg"));
        if (c.not_root && !as_nobody(launch, clip("tone.ogg"))) {
            std::remove(control.c_str());
            not_run += not_run.empty() ? c.name : std::string(", ") + c.name;
            continue;
        }
        // The '2' comes once the player holds: where it says what it cannot read, once it has
        // said it; where it says nothing, once it has told its manager that it plays (a
        // player run as nobody has no manager: its case says a line).
        const std::string line =
            c.said.empty() ? "" : "Cannot read the control file " + control + ": " + c.said + "\n";
        const std::unique_ptr<NotifySocket> manager =
            line.empty() ? std::make_unique<NotifySocket>(scratch.path(std::string("notify, ") + c.name))
                         : nullptr;
        if (manager) {
            launch.env["NOTIFY_SOCKET"] = manager->path;
        }
        launch.err_file = scratch.path("player.err");
        Clock::time_point stop_written;
        launch.meanwhile = [&](pid_t, Clock::time_point) {
            if (manager) {
                ASSERT_TRUE(manager->wait_for("READY=1", slack(30))) << "never played";
            } else {
                ASSERT_TRUE(wait_for_text(launch.err_file, line, slack(30))) << "never said " << line;
            }
            c.undo(control);
            control_with("2\n");
            stop_written = Clock::now();
        };
        const Outcome outcome = run(launch);
        expect_exit(outcome, "", line);
        EXPECT_LT(seconds_between(stop_written, outcome.ended), slack(1.0));
        std::remove(control.c_str());
    }
    // The other cases ran; the summary still counts this test as not run here.
    if (!not_run.empty()) {
        GTEST_SKIP() << "nobody cannot reach the player and its media here: " << not_run << " not run";
    }
}

// Media that is not what it claims, or not there: the documented lines, exit 0, no hang.
TEST_F(PlayerProcess, BadMediaGivesTheDocumentedOutcome)
{
    const std::string error = "Error received from element [^ ]+: [^\n]+\nDebugging information: (.|\n)+\n";
    const std::string cannot_start = "Unable to set the pipeline to the playing state\\.\n" + error;
    struct {
        const char *name;
        std::function<std::string()> make; // returns the path to play
        std::string err;                   // a pattern
        double longest;                    // seconds the whole run may take, at most
    } const cases[] = {
        {"empty file", [&] { return made(scratch, "empty.ogg", ""); }, error, 5},
        {"random bytes", [&] { return made(scratch, "noise.ogg", noise(8192)); }, error, 5},
        {"clip cut in half",
         [&] {
             const std::string whole = slurp(clip("tone.ogg"));
             return made(scratch, "half.ogg", whole.substr(0, whole.size() / 2));
         },
         as_pattern(no_sound_output), 1.5 + 2 + 5},
        {"directory",
         [&] {
             mkdir(scratch.path("dir.ogg").c_str(), 0700);
             return scratch.path("dir.ogg");
         },
         cannot_start, 5},
        {"dangling link",
         [&] {
             symlink("/nonexistent/clip.ogg", scratch.path("gone.ogg").c_str());
             return scratch.path("gone.ogg");
         },
         cannot_start, 5},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome outcome = run(launch_on(c.make()));
        EXPECT_FALSE(outcome.timed_out);
        EXPECT_EQ(outcome.status, 0);
        EXPECT_EQ(outcome.out, "");
        EXPECT_TRUE(std::regex_match(outcome.err, std::regex(c.err))) << outcome.err;
        EXPECT_LT(outcome.seconds, slack(c.longest));
    }
}

// Paths that a URI must escape, and the longest path the system takes, play like any other.
TEST_F(PlayerProcess, AwkwardPathsPlay)
{
    std::string longest = scratch.dir + "/";
    while (PATH_MAX - 1 - longest.size() > NAME_MAX) {
        longest +=
            std::string(std::min<std::size_t>(NAME_MAX, PATH_MAX - 1 - longest.size() - 100), 'd') + "/";
    }
    std::filesystem::create_directories(longest);
    longest += std::string(PATH_MAX - 1 - longest.size() - 4, 'c') + ".ogg";
    ASSERT_EQ(longest.size(), static_cast<std::size_t>(PATH_MAX - 1));

    const std::string odd_dir = scratch.path("a b #?%");
    std::filesystem::create_directories(odd_dir);
    for (const std::string &path : {odd_dir + "/Grüße ñ 日本 #1?%20.ogg", longest}) {
        SCOPED_TRACE(path.size() > 200 ? "longest path" : path);
        std::filesystem::copy_file(clip("short.ogg"), path);
        control_with("0\n");
        const HoldWatch watch(control, Clock::now());
        const Outcome outcome = run(launch_on(path, "short.ogg"));
        expect_clean_exit(outcome);
        // A once run holds once; on a loaded machine its opens may stop for a moment and be
        // seen as two stretches: from the first open to the last it held the clip's length.
        const auto holds = watch.holds();
        ASSERT_FALSE(holds.empty()) << "not played";
        EXPECT_GT(holds.back().end - holds.front().begin, 2.0 - 0.3);
    }
}

std::string status_field(pid_t pid, const std::string &field)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(field + ":", 0) == 0) {
            return line.substr(field.size() + 1);
        }
    }
    return "";
}

// Not counting the control file, which a holding player has open most of the time.
long open_descriptors(pid_t pid, const std::string &control)
{
    std::error_code failed;
    long count = 0;
    for (const auto &fd :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", failed)) {
        std::error_code gone; // closed since the directory was read: the control file's poll
        const auto target = std::filesystem::read_symlink(fd.path(), gone);
        if (!gone && target != control) {
            ++count;
        }
    }
    return failed ? -1 : count;
}

// Months of looping in a few minutes: resident memory and open descriptors must level off.
TEST_F(PlayerProcess, LongLoopDoesNotGrow)
{
    constexpr std::size_t restarts = 40;
    constexpr std::size_t warm_up = 5;          // first plays fill the framework's caches
    constexpr long rss_growth_bound_kib = 1024; // over the restarts after the warm-up
    control_with("1\n");
    Launch launch = launch_on(clip("short.ogg"));
    launch.limit = slack(400);
    const HoldWatch watch(control, Clock::now());
    std::vector<long> rss_kib;
    std::vector<long> fds;
    launch.meanwhile = [&](pid_t pid, Clock::time_point) {
        for (std::size_t hold = 1; hold <= restarts + 1; ++hold) {
            ASSERT_TRUE(watch.wait_for_holds(hold, slack(30))) << "stopped looping after " << hold - 1;
            sleep_for(0.5);
            rss_kib.push_back(std::stol(status_field(pid, "VmRSS")));
            fds.push_back(open_descriptors(pid, control));
        }
        control_with("2\n");
    };
    const Outcome outcome = run(launch);
    expect_clean_exit(outcome);
    ASSERT_EQ(rss_kib.size(), restarts + 1);

    const long rss_growth = rss_kib.back() - rss_kib[warm_up];
    const auto fds_after_warm_up = std::minmax_element(fds.begin() + warm_up, fds.end());
    std::printf("long loop: %zu restarts in %.0f s; resident memory %ld KiB after the first play, "
                "%ld KiB after restart %zu, %ld KiB at the end: %+.1f KiB per restart after it; "
                "open descriptors %ld to %ld\n",
                restarts, outcome.seconds, rss_kib.front(), rss_kib[warm_up], warm_up, rss_kib.back(),
                static_cast<double>(rss_growth) / static_cast<double>(restarts - warm_up),
                *fds_after_warm_up.first, *fds_after_warm_up.second);
    if (player_sanitized) {
        std::printf(
            "long loop: memory bound not checked, the sanitizers' allocator holds on to freed memory\n");
    } else {
        EXPECT_LE(rss_growth, rss_growth_bound_kib);
    }
    EXPECT_EQ(*fds_after_warm_up.first, *fds_after_warm_up.second) << "descriptors leak";
}

// The process has the file `file` open.
bool holds_open(pid_t pid, const struct stat &file)
{
    std::error_code failed;
    for (const auto &fd :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", failed)) {
        struct stat opened {};
        if (stat(fd.path().c_str(), &opened) == 0 && opened.st_dev == file.st_dev &&
            opened.st_ino == file.st_ino) {
            return true;
        }
    }
    return false;
}

// Content switched again and again, as a controller that puts new content up every minute
// does for months: after the first switch, each leaves the process as it found it, whatever sinks
// the framework chose (here its fake ones, after the GL sink failed where there is no display).
void expect_switches_leave_nothing(Launch launch, const std::string &media, const std::string &control,
                                   int switches)
{
    const std::string aside = media + ".next";
    launch.env["DISPLAY"] = "";
    launch.env["WAYLAND_DISPLAY"] = "";
    launch.limit = slack(600);
    const HoldWatch watch(control, Clock::now());
    std::vector<long> threads;
    std::vector<long> fds;
    std::vector<long> rss_kib;
    launch.meanwhile = [&](pid_t pid, Clock::time_point) {
        ASSERT_TRUE(watch.wait_for_holds(1, slack(30)));
        for (int i = 1; i <= switches; ++i) {
            // Another file, written long ago, moved in whole.
            std::filesystem::copy_file(clip("brief.webm"), aside,
                                       std::filesystem::copy_options::overwrite_existing);
            const timespec long_ago[2] = {{0, UTIME_OMIT}, {time(nullptr) - 60, 0}};
            utimensat(AT_FDCWD, aside.c_str(), long_ago, 0);
            std::rename(aside.c_str(), media.c_str());
            struct stat moved {};
            ASSERT_EQ(stat(media.c_str(), &moved), 0);
            // It plays once the player has seen it hold still for 2 s: at the next restart or the
            // one after.
            bool switched = false;
            for (int hold = 0; hold < 4 && !switched; ++hold) {
                ASSERT_TRUE(watch.wait_for_holds(watch.holds().size() + 1, slack(30))) << "the loop stopped";
                switched = holds_open(pid, moved);
            }
            ASSERT_TRUE(switched) << "switch " << i << " never played";
            sleep_for(0.3);
            threads.push_back(std::stol(status_field(pid, "Threads")));
            fds.push_back(open_descriptors(pid, control));
            rss_kib.push_back(std::stol(status_field(pid, "VmRSS")));
        }
        write_atomically(control, "2\n");
    };
    const Outcome outcome = run(launch);
    EXPECT_FALSE(outcome.timed_out);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(std::count(outcome.out.begin(), outcome.out.end(), '\n'), switches) << outcome.out;
    ASSERT_EQ(fds.size(), static_cast<std::size_t>(switches));
    // The framework's thread pools keep an idle thread for a while: each end is taken over five
    // switches, the fewest at the end against the most at the start.
    const auto fewest_at_end = [](const std::vector<long> &counts) {
        return *std::min_element(counts.end() - 5, counts.end());
    };
    const auto most_at_start = [](const std::vector<long> &counts) {
        return *std::max_element(counts.begin(), counts.begin() + 5);
    };
    std::printf("switch soak: %d switches in %.0f s; threads %ld at the first, %ld at the last; descriptors "
                "%ld and %ld; resident memory %ld KiB and %ld KiB\n",
                switches, outcome.seconds, threads.front(), threads.back(), fds.front(), fds.back(),
                rss_kib.front(), rss_kib.back());
    EXPECT_LE(fewest_at_end(threads), most_at_start(threads)) << "threads left behind";
    EXPECT_LE(fewest_at_end(fds), most_at_start(fds)) << "descriptors left behind";
}

TEST_F(PlayerProcess, SwitchesLeaveNothingBehindOnTheSuitesSinks)
{
    const std::string media = scratch.path("shown.webm");
    std::filesystem::copy_file(clip("brief.webm"), media);
    control_with("1\n");
    // The suite's sinks keep nothing per switch: fewer switches show it.
    expect_switches_leave_nothing(launch_on(media), media, control, 10);
}

TEST_F(PlayerProcess, SwitchesLeaveNothingBehindWhereTheGlSinkFindsNoDisplay)
{
    if (!std::filesystem::exists(std::string(GL_PLUGIN_DIR) + "/libgstopengl.so")) {
        GTEST_SKIP() << "the GL plug-in (gstreamer1.0-gl) is not installed";
    }
    const std::string media = scratch.path("shown.webm");
    std::filesystem::copy_file(clip("brief.webm"), media);
    control_with("1\n");
    Launch launch = launch_on(media);
    launch.env["GST_PLUGIN_SYSTEM_PATH_1_0"] = GL_PLUGIN_DIR;
    launch.env["GST_REGISTRY_1_0"] = GL_REGISTRY;
    expect_switches_leave_nothing(launch, media, control, 50);
}

// A media file whose reads stop answering (a network share gone, a failing card), made by a
// preloaded library that holds every read of it while a flag file exists; or whose reads keep
// the processor busy, as an element does that is still at its work when the run must end (a big
// frame decoding on a slow or shared core, which real media gives only by chance of timing).
struct StalledSource {
    const char *name;
    const char *mode;
    const char *media;
    double flag_at;   // seconds into the first hold; the position stops once the queues have drained
    double stop_at;   // seconds into the first hold, a '2'; 0 for none
    double clear_at;  // seconds into the first hold the reads answer again; 0 for never
    std::string err;  // a pattern
    const char *work; // seconds a flagged read works instead of waiting, or null
    double held;      // seconds the stop may take beyond a poll's, for the work
};

const std::string stalled_line = "Playback stalled at 0:[0-9]{2}: the media file does not answer\\.\n";
const std::string no_null =
    "The pipeline did not stop within 1 s: the media file does not answer\\. Exiting without it\\.\n";
const std::string stopped_held = "Stopped by the control file while the media file did not answer\\.\n";
const std::string maybe_stalled = "(" + stalled_line + ")?";
const std::string still_at_work =
    "The pipeline did not stop within 5 s though it was still at work\\. Exiting without it\\.\n";

TEST_F(PlayerProcess, StalledSourceIsSaidAndNeverHoldsAStop)
{
    const StalledSource cases[] = {
        // A '2' during the hold: the hold ends, the pipeline cannot reach NULL, the run ends anyway.
        {"once, a 2 in a hold", "0\n", "thirty.flac", 4, 21, 0, stalled_line + no_null, nullptr, 0},
        {"loop, a 2 in a hold", "1\n", "thirty.flac", 4, 21, 0, stalled_line + no_null, nullptr, 0},
        // Stalled at a restart: the seek waits for the source, and the '2' is obeyed all the same.
        {"loop, a 2 at a restart", "1\n", "short.ogg", 0.2, 8, 0, stopped_held, nullptr, 0},
        // The reads answer again: playback goes on to its end, which ends the run as ever.
        {"once, the reads answer again", "0\n", "thirty.flac", 4, 0, 21, stalled_line, nullptr, 0},
        // A pipeline still at work when a '2' comes (by then the queues are drained and each read
        // works 3 s) is let to stop on its own: nothing is said of the stop.
        {"loop, a 2 while a read works 3 s", "1\n", "thirty.flac", 4, 12, 0, maybe_stalled, "3", 3},
        // One that works for ever is given up all the same, and that is said.
        {"loop, a 2 while reads work for ever", "1\n", "thirty.flac", 4, 12, 0, maybe_stalled + still_at_work,
         "1000", 5},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string media = scratch.path("stalling.media");
        std::filesystem::copy_file(clip(c.media), media, std::filesystem::copy_options::overwrite_existing);
        const std::string flag = scratch.path("stall");
        control_with(c.mode);
        Launch launch = launch_on(media);
        launch.env["LD_PRELOAD"] = STALL_READS_LIBRARY;
        launch.env["STALL_READS_FILE"] = media;
        launch.env["STALL_READS_FLAG"] = flag;
        if (c.work != nullptr) {
            launch.env["STALL_READS_WORK"] = c.work;
        }
        launch.limit = slack(120);
        const HoldWatch watch(control, Clock::now());
        Clock::time_point stop_written;
        launch.meanwhile = [&](pid_t, Clock::time_point) {
            ASSERT_TRUE(watch.wait_for_holds(1, slack(30)));
            const auto begun = Clock::now();
            const auto at = [begun](double seconds) {
                std::this_thread::sleep_until(begun + std::chrono::duration_cast<Clock::duration>(
                                                          std::chrono::duration<double>(seconds)));
            };
            at(c.flag_at);
            write_atomically(flag, "");
            if (c.clear_at > 0) {
                at(c.clear_at);
                std::remove(flag.c_str());
            }
            if (c.stop_at > 0) {
                at(c.stop_at);
                control_with("2\n");
                stop_written = Clock::now();
            }
        };
        const Outcome outcome = run(launch);
        std::remove(flag.c_str());
        EXPECT_FALSE(outcome.timed_out);
        EXPECT_EQ(outcome.status, 0);
        EXPECT_TRUE(std::regex_match(outcome.err, std::regex(as_pattern(no_sound_output) + c.err)))
            << outcome.err;
        if (c.stop_at > 0) {
            const double latency = seconds_between(stop_written, outcome.ended);
            std::printf("%s: ended %.2f s after the '2'\n", c.name, latency);
            EXPECT_LT(latency, c.held + slack(2.0)) << "the stop was held";
            if (c.work != nullptr) {
                // Longer than a pipeline doing nothing is given: the work was waited for.
                EXPECT_GT(latency, 1.5) << "no read was at work when the run had to end";
            }
        } else {
            const auto holds = watch.holds();
            ASSERT_EQ(holds.size(), 1u);
            EXPECT_GT(holds[0].length(), 30.0 + 1 - 0.3) << "not played to its end";
            EXPECT_LT(holds[0].length(), 30.0 + (c.clear_at - c.flag_at) + 2 + slack(1.0));
        }
    }
}

// A start whose reads of the media file do not return is said to wait for it, about as long
// after as a stall is said; one whose reads take as long but keep the processor at work (a small
// board decoding its first frames, a shared core) is not: its file answers, and it plays.
TEST_F(PlayerProcess, SlowStartIsSaidToWaitOnlyWhereTheFileHoldsIt)
{
    const std::string line = "The start waits for the media file: it does not answer.\n";
    struct {
        const char *name;
        const char *work; // seconds a flagged read works instead of waiting, or null
        bool said;
    } const cases[] = {
        {"reads held", nullptr, true},
        {"reads at work", "1000", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string media = scratch.path("slow-start.media");
        std::filesystem::copy_file(clip("short.ogg"), media,
                                   std::filesystem::copy_options::overwrite_existing);
        const std::string flag = scratch.path("slow-start");
        write_atomically(flag, "");
        control_with("1\n");
        Launch launch = launch_on(media);
        launch.env["LD_PRELOAD"] = STALL_READS_LIBRARY;
        launch.env["STALL_READS_FILE"] = media;
        launch.env["STALL_READS_FLAG"] = flag;
        if (c.work != nullptr) {
            launch.env["STALL_READS_WORK"] = c.work;
        }
        // A file of its own each case: the line the case before wrote is not this one's.
        launch.err_file = scratch.path(std::string("slow-start-") + (c.said ? "held" : "at-work") + ".err");
        launch.limit = slack(120);
        const HoldWatch watch(control, Clock::now());
        double said_after = -1;
        launch.meanwhile = [&](pid_t, Clock::time_point started) {
            // The reads answer once the line is said, or, where it is not to be, 14 s in: a start
            // longer than a stall takes to be said.
            if (wait_for_text(launch.err_file, line, c.said ? slack(40) : 14)) {
                said_after = seconds_between(started, Clock::now());
            }
            std::remove(flag.c_str());
            EXPECT_TRUE(watch.wait_for_holds(2, slack(30))) << "the start never played";
            control_with("2\n");
        };
        const Outcome outcome = run(launch);
        std::remove(flag.c_str());
        EXPECT_FALSE(outcome.timed_out);
        EXPECT_EQ(outcome.status, 0);
        const auto holds = watch.holds();
        ASSERT_FALSE(holds.empty());
        std::printf("%s: first play %.1f s in, said after %.1f s\n", c.name, holds[0].begin, said_after);
        // The first play comes once the reads answer: a start longer than a stall takes to be said.
        EXPECT_GT(holds[0].begin, c.said ? said_after : 14.0) << "played before its reads answered";
        if (c.said) {
            EXPECT_GE(said_after, 10.0) << "said before a stall is";
            EXPECT_LT(said_after, 10.0 + slack(3.0)) << "said late";
        }
        EXPECT_TRUE(std::regex_match(outcome.err, std::regex((c.said ? as_pattern(line) : std::string()) +
                                                             as_pattern(no_sound_output))))
            << outcome.err;
    }
}

// An error from the file source is the framework's word for a read that failed: it is said as
// ever, and in loop mode the file is looked at and played again once it can be read.
TEST_F(PlayerProcess, ReadErrorForAMomentIsWaitedOutInLoopMode)
{
    const std::string said = "Error received from element source: Could not read from resource\\.\n"
                             "Debugging information: (.|\n)+\n";
    struct {
        const char *name;
        const char *mode;
        const char *out; // a pattern; PATH is the media path
    } const cases[] = {
        {"loop: played again", "1\n", "Playing PATH again\n"},
        {"once: the run ends", "0\n", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string media = scratch.path("failing.flac");
        std::filesystem::copy_file(clip("thirty.flac"), media,
                                   std::filesystem::copy_options::overwrite_existing);
        const std::string flag = scratch.path("fail");
        control_with(c.mode);
        Launch launch = launch_on(media);
        launch.env["LD_PRELOAD"] = STALL_READS_LIBRARY;
        launch.env["STALL_READS_FILE"] = media;
        launch.env["STALL_READS_FLAG"] = flag;
        launch.env["STALL_READS_FAIL"] = "1";
        launch.limit = slack(120);
        const HoldWatch watch(control, Clock::now());
        Clock::time_point stop_written;
        launch.meanwhile = [&](pid_t, Clock::time_point) {
            ASSERT_TRUE(watch.wait_for_holds(1, slack(30)));
            sleep_for(1);
            write_atomically(flag, "");
            sleep_for(5); // reads fail for 5 s: the source reads a piece every few seconds
            std::remove(flag.c_str());
            if (c.mode[0] == '1') {
                EXPECT_TRUE(watch.wait_for_holds(2, slack(30))) << "not played again";
                control_with("2\n");
                stop_written = Clock::now();
            }
        };
        const Outcome outcome = run(launch);
        std::remove(flag.c_str());
        EXPECT_FALSE(outcome.timed_out);
        EXPECT_EQ(outcome.status, 0);
        const std::regex path("PATH");
        EXPECT_TRUE(std::regex_match(
            outcome.out, std::regex(std::regex_replace(std::string(c.out), path, as_pattern(media)))))
            << outcome.out;
        EXPECT_TRUE(std::regex_match(outcome.err, std::regex(as_pattern(no_sound_output) + said)))
            << outcome.err;
        if (stop_written != Clock::time_point{}) {
            // Once mode ends with every error the framework posted; the loop says its trouble once.
            EXPECT_EQ(outcome.err.find("Error received"), outcome.err.rfind("Error received"))
                << "said twice";
            EXPECT_LT(seconds_between(stop_written, outcome.ended), slack(1.0));
        } else {
            EXPECT_EQ(watch.holds().size(), 1u);
        }
    }
}

// A bad stretch of the card under the file: each play meets it. The file plays up to it, loop
// after loop, and its error and its coming back are said once.
TEST_F(PlayerProcess, BadStretchIsSaidOnceAndPlayedUpToLoopAfterLoop)
{
    constexpr std::size_t cycles = 5;
    const std::string media = scratch.path("stretch.flac");
    std::filesystem::copy_file(clip("thirty.flac"), media);
    const std::string flag = scratch.path("fail");
    control_with("1\n");
    Launch launch = launch_on(media);
    launch.env["LD_PRELOAD"] = STALL_READS_LIBRARY;
    launch.env["STALL_READS_FILE"] = media;
    launch.env["STALL_READS_FLAG"] = flag;
    launch.env["STALL_READS_FAIL"] = "120000-124000"; // 6 s in, met 2 s in by reading ahead
    launch.limit = slack(150);
    const HoldWatch watch(control, Clock::now());
    launch.meanwhile = [&](pid_t, Clock::time_point) {
        ASSERT_TRUE(watch.wait_for_holds(1, slack(30)));
        write_atomically(flag, "");
        EXPECT_TRUE(watch.wait_for_holds(1 + cycles, slack(90))) << "not played again";
        control_with("2\n");
    };
    const Outcome outcome = run(launch);
    std::remove(flag.c_str());
    EXPECT_FALSE(outcome.timed_out);
    EXPECT_EQ(outcome.status, 0);
    const auto count = [](const std::string &text, const std::string &line) {
        std::size_t found = 0;
        for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) {
            ++found;
        }
        return found;
    };
    std::printf("%zu plays: the error said %zu times, playing again %zu times\n", watch.holds().size(),
                count(outcome.err, "Error received"), count(outcome.out, "again"));
    EXPECT_TRUE(std::regex_match(outcome.out, std::regex("Playing " + as_pattern(media) + " again\n")))
        << outcome.out;
    EXPECT_TRUE(
        std::regex_match(outcome.err, std::regex(as_pattern(no_sound_output) +
                                                 "Error received from element source: Could not read from "
                                                 "resource\\.\nDebugging information: [^\n]+\n[^\n]*\n?")))
        << outcome.err;
    EXPECT_EQ(count(outcome.err, "Error received"), 1u);
}

#ifdef HANGING_SHARE
// A file system of the test's own standing for a share: while its flag exists the requests it
// names hang (all of them when it names none).
struct HangingShare {
    std::string backing;
    std::string flag;
    std::string mount;
    pid_t pid = -1;

    explicit HangingShare(const Scratch &scratch)
        : backing(scratch.path("share")), flag(scratch.path("share-hangs")), mount(scratch.path("mnt"))
    {
        std::filesystem::create_directories(backing);
        std::filesystem::create_directories(mount);
        Launch share;
        share.program = HANGING_SHARE;
        share.args = {backing, flag, mount};
        pid = start_beside(share, scratch.path("share.log"));
        for (int i = 0; i < 100 && !mounted(); ++i) {
            sleep_for(0.05);
        }
    }
    ~HangingShare()
    {
        std::remove(flag.c_str());
        if (pid > 0) {
            stop_beside(pid, SIGTERM, 10);
        }
        if (mounted()) { // the share ended without unmounting
            Launch unmount;
            unmount.program = "fusermount3";
            unmount.args = {"-u", "-z", mount};
            run(unmount);
        }
    }
    HangingShare(const HangingShare &) = delete;
    HangingShare &operator=(const HangingShare &) = delete;
    bool mounted() const
    {
        struct stat at {};
        struct stat above {};
        return stat(mount.c_str(), &at) == 0 && stat((mount + "/..").c_str(), &above) == 0 &&
               at.st_dev != above.st_dev;
    }
};

// Seconds on the test's clock, counted from `origin`, of the first request the share said it
// held; -1 while it has held none.
double first_held(const std::string &log_path, Clock::time_point origin)
{
    std::smatch held;
    const std::string log = slurp(log_path);
    if (!std::regex_search(log, held, std::regex("held [a-z]+ at ([0-9.]+)"))) {
        return -1;
    }
    const auto at =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::stod(held[1].str())));
    return seconds_between(origin, Clock::time_point(at));
}

// A control file on a share written from elsewhere: the machine's kernel hears of no change
// (here the share's own folder is written, past the mount), so the hold reads on its short
// timer there, and a '2' is obeyed within milliseconds all the same.
TEST_F(PlayerProcess, HoldOnAShareThatTellsNoChangeStillObeysAtOnce)
{
    const HangingShare share(scratch);
    if (!share.mounted()) {
        GTEST_SKIP() << "no FUSE mount here: " << slurp(scratch.path("share.log"));
    }
    write_atomically(share.backing + "/go", "0\n");
    Launch launch = launch_on(clip("five.ogg"));
    launch.env["HEADLESS_PLAYER_CONTROL_FILE"] = share.mount + "/go";
    const HoldWatch watch(share.mount + "/go", Clock::now());
    Clock::time_point stop_written;
    launch.meanwhile = [&](pid_t, Clock::time_point) {
        ASSERT_TRUE(watch.wait_for_holds(1, slack(30)));
        sleep_for(1);
        write_atomically(share.backing + "/go", "2\n");
        stop_written = Clock::now();
    };
    const Outcome outcome = run(launch);
    expect_clean_exit(outcome);
    EXPECT_LT(seconds_between(stop_written, outcome.ended), slack(2.0));
    ASSERT_EQ(watch.holds().size(), 1u);
    EXPECT_LT(watch.holds()[0].length(), 4.0) << "the hold ran on after the stop";
    std::printf("'2' written past the share's mount to exit: %.0f ms\n",
                1000 * seconds_between(stop_written, outcome.ended));
}

// Media on a share that stops answering: whatever the player waits for at the media path, a
// '2' is obeyed within about a second, the line names the wait, a wait longer than the stall
// time is said, and the watchdog hears nothing while the player waits.
TEST_F(PlayerProcess, ShareThatStopsAnsweringNeverHoldsAStop)
{
    struct {
        const char *name;
        const char *held;    // the requests the share holds
        bool new_content;    // another clip is moved in on the share as it begins to hold
        int starts_answered; // the opens of this many more pipeline starts pass, as the first's did
        double stop_at;      // seconds into the first hold, a '2'; 0 for none
        double clear_at;     // seconds into the first hold the share answers again; 0 for never
        std::string err;     // a pattern; PATH is the media path
    } const cases[] = {
        {"every request, at a restart, for longer than a stall", "", false, 0, 17, 0,
         "No answer from PATH for 10 s\\.\nStopped by the control file while PATH did not answer\\.\n"},
        {"opening only, at a restart", "open", false, 0, 7, 0,
         "Stopped by the control file while PATH did not answer\\.\n"},
        {"every request, for 4 s, then answering", "", false, 0, 0, 5, ""},
        // The trial opens the file first: only the switch's own opens are held.
        {"opening new content to switch to it", "", true, 1, 9, 0,
         "Stopped by the control file while new content from PATH was being opened\\.\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const HangingShare share(scratch);
        if (!share.mounted()) {
            GTEST_SKIP() << "no FUSE mount here: " << slurp(scratch.path("share.log"));
        }
        write_atomically(share.backing + "/media.ogg", slurp(clip("short.ogg")));
        const std::string media = share.mount + "/media.ogg";
        const NotifySocket manager(scratch.path("notify-" + std::to_string(&c - cases)));
        control_with("1\n");
        Launch launch = launch_on(media, "short.ogg");
        launch.env["NOTIFY_SOCKET"] = manager.path;
        launch.limit = slack(120);
        const HoldWatch watch(control, manager.origin);
        double stop_written = -1;
        double held_from = -1;
        launch.meanwhile = [&](pid_t, Clock::time_point) {
            ASSERT_TRUE(watch.wait_for_holds(1, slack(30)));
            const double begun = watch.holds()[0].begin;
            const auto at = [&](double seconds) {
                sleep_for(std::max(0.0, begun + seconds - seconds_between(manager.origin, Clock::now())));
            };
            at(0.2);
            std::string held = c.held;
            if (c.starts_answered > 0) {
                const std::string log = slurp(scratch.path("share.log"));
                int opens = 0;
                for (auto found = log.find("blocking open"); found != std::string::npos;
                     found = log.find("blocking open", found + 1)) {
                    ++opens;
                }
                held = "blocking-open-from-" + std::to_string(opens * (1 + c.starts_answered) + 1);
            }
            write_atomically(share.flag, held);
            held_from = seconds_between(manager.origin, Clock::now());
            if (c.new_content) {
                write_atomically(share.backing + "/media.ogg", slurp(clip("tone.ogg")));
            }
            if (c.clear_at > 0) {
                at(c.clear_at);
                std::remove(share.flag.c_str());
                EXPECT_TRUE(watch.wait_for_holds(watch.holds().size() + 2, slack(30))) << "the loop stopped";
            } else {
                at(c.stop_at);
            }
            control_with("2\n");
            stop_written = seconds_between(manager.origin, Clock::now());
        };
        const Outcome outcome = run(launch);
        EXPECT_FALSE(outcome.timed_out);
        EXPECT_EQ(outcome.status, 0);
        EXPECT_EQ(outcome.out, "");
        const std::string err = std::regex_replace(c.err, std::regex("PATH"), as_pattern(media));
        EXPECT_TRUE(std::regex_match(outcome.err, std::regex(as_pattern(no_sound_output) + err)))
            << outcome.err;
        ASSERT_GE(stop_written, 0);
        const double latency = seconds_between(manager.origin, outcome.ended) - stop_written;
        std::printf("%s: ended %.2f s after the '2'\n", c.name, latency);
        EXPECT_LT(latency, slack(1.5)) << "the stop was held";
        if (c.clear_at == 0) {
            // The first hold ends 3 s in at the latest; from a second after it, or after the share
            // first held a request, nothing moves.
            double quiet_from = held_from + 4;
            const double held = first_held(scratch.path("share.log"), manager.origin);
            if (held >= 0) {
                quiet_from = std::max(quiet_from, held + 1);
            }
            for (const auto &ping : manager.starting_with("WATCHDOG=1")) {
                EXPECT_FALSE(ping.at > quiet_from + slack(1.0) && ping.at < stop_written)
                    << "a watchdog ping at " << ping.at << " s while the player waited";
            }
        }
    }
}

// A new file whose reads do not answer for a while (a sync tool fetching it on first access, a
// slow share): the old clip plays on, restarted as ever, the watchdog hears the player all the
// while, and the new file plays once its reads answer.
TEST_F(PlayerProcess, NewFileSlowToAnswerIsTriedAgainWhileTheOldClipPlaysOn)
{
    struct {
        const char *name;
        const char *held; // what the share holds of every file opened from now on: the Nth open on
    } const cases[] = {
        {"its reads held", "read-from-open-"},
        {"its open held", "blocking-open-from-"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const HangingShare share(scratch);
        if (!share.mounted()) {
            GTEST_SKIP() << "no FUSE mount here: " << slurp(scratch.path("share.log"));
        }
        constexpr double held_for = 15;
        write_atomically(share.backing + "/media.ogg", slurp(clip("short.ogg")));
        const std::string media = share.mount + "/media.ogg";
        const NotifySocket manager(scratch.path("notify-" + std::to_string(&c - cases)));
        control_with("1\n");
        Launch launch = launch_on(media, "short.ogg");
        launch.env["NOTIFY_SOCKET"] = manager.path;
        launch.limit = slack(150);
        const HoldWatch watch(control, manager.origin);
        double held_from = -1;
        double stop_written = -1;
        launch.meanwhile = [&](pid_t, Clock::time_point) {
            ASSERT_TRUE(watch.wait_for_holds(1, slack(30)));
            // The old clip's own open is not held.
            const std::string log = slurp(scratch.path("share.log"));
            int opens = 0;
            for (auto found = log.find("blocking open"); found != std::string::npos;
                 found = log.find("blocking open", found + 1)) {
                ++opens;
            }
            write_atomically(share.flag, c.held + std::to_string(opens + 1));
            write_atomically(share.backing + "/media.ogg", slurp(clip("tone.ogg")));
            for (int i = 0; i < 400 && held_from < 0; ++i) {
                sleep_for(0.05);
                held_from = first_held(scratch.path("share.log"), manager.origin);
            }
            ASSERT_GE(held_from, 0) << "the new file was never read";
            sleep_for(std::max(0.0, held_from + held_for - seconds_between(manager.origin, Clock::now())));
            std::remove(share.flag.c_str());
            bool played = false;
            for (int i = 0; i < 8 && !played; ++i) {
                const std::size_t seen = watch.holds().size();
                ASSERT_TRUE(watch.wait_for_holds(seen + 1, slack(40))) << "the loop stopped";
                const auto holds = watch.holds();
                const auto &last = holds[holds.size() - 2];
                played = last.length() > 3.0 + 1 - 0.3 && last.length() < 3.0 + 2 + slack(0.5);
            }
            EXPECT_TRUE(played) << "the new file never played";
            control_with("2\n");
            stop_written = seconds_between(manager.origin, Clock::now());
        };
        const Outcome outcome = run(launch);
        EXPECT_FALSE(outcome.timed_out);
        EXPECT_EQ(outcome.status, 0);
        const auto path = [&](const std::string &pattern) {
            return std::regex(std::regex_replace(pattern, std::regex("PATH"), as_pattern(media)));
        };
        EXPECT_TRUE(std::regex_match(outcome.out, path("Playing new content from PATH\n"))) << outcome.out;
        EXPECT_TRUE(std::regex_match(
            outcome.err, path(as_pattern(no_sound_output) + "Cannot play PATH yet: no answer within 10 s\n")))
            << outcome.err;
        ASSERT_GE(held_from, 0) << slurp(scratch.path("share.log"));
        ASSERT_GE(stop_written, 0);
        std::vector<HoldWatch::Hold> meanwhile;
        for (const auto &hold : watch.holds()) {
            if (hold.begin > held_from && hold.begin < held_from + held_for) {
                meanwhile.push_back(hold);
            }
        }
        std::printf("%s: %zu plays of the old clip in the %.0f s the new file was held\n", c.name,
                    meanwhile.size(), held_for);
        EXPECT_GE(meanwhile.size(), static_cast<std::size_t>(held_for / slack(4.0)))
            << "the old clip stood still: " << slurp(scratch.path("share.log"));
        for (std::size_t i = 1; i < meanwhile.size(); ++i) {
            EXPECT_LT(meanwhile[i].begin - meanwhile[i - 1].end, slack(1.5))
                << "restart " << i << " came late";
        }
        double last_ping = held_from;
        for (const auto &ping : manager.starting_with("WATCHDOG=1")) {
            if (ping.at > held_from && ping.at < held_from + held_for) {
                EXPECT_LT(ping.at - last_ping, slack(3.0)) << "no watchdog ping before " << ping.at << " s";
                last_ping = ping.at;
            }
        }
        EXPECT_GT(last_ping, held_from + held_for - slack(3.0))
            << "no watchdog ping after " << last_ping << " s";
    }
}

// A start whose media file does not answer the player's own stat or open: said as a start held
// in a read is, and no freeze of the framework is said, however long it lasts; once the share
// answers the file plays.
TEST_F(PlayerProcess, StartHeldAtTheMediaFileIsSaid)
{
    struct {
        const char *held;
        double held_on; // seconds the share holds on once the line is said
    } const cases[] = {
        {"stat", 12}, // past the time a freeze inside the framework is said after
        {"open", 0},
        {"read", 0}, // the framework's reads, once it has opened the file
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.held);
        const HangingShare share(scratch);
        if (!share.mounted()) {
            GTEST_SKIP() << "no FUSE mount here: " << slurp(scratch.path("share.log"));
        }
        write_atomically(share.backing + "/media.ogg", slurp(clip("short.ogg")));
        write_atomically(share.flag, c.held);
        const std::string media = share.mount + "/media.ogg";
        control_with("1\n");
        Launch launch = launch_on(media, "short.ogg");
        launch.limit = slack(90);
        const HoldWatch watch(control, Clock::now());
        double said_after = -1;
        launch.meanwhile = [&](pid_t pid, Clock::time_point started) {
            const std::string err = "/proc/" + std::to_string(pid) + "/fd/2";
            for (int i = 0; i < 600 && said_after < 0; ++i) {
                sleep_for(0.05);
                if (slurp(err).find("The start waits") != std::string::npos) {
                    said_after = seconds_between(started, Clock::now());
                }
            }
            sleep_for(c.held_on);
            std::remove(share.flag.c_str());
            EXPECT_TRUE(watch.wait_for_holds(2, slack(30))) << "the start never played";
            control_with("2\n");
        };
        const Outcome outcome = run(launch);
        EXPECT_FALSE(outcome.timed_out);
        EXPECT_EQ(outcome.status, 0);
        std::printf("held %s at the start: said after %.1f s\n", c.held, said_after);
        EXPECT_GE(said_after, 0) << "never said";
        EXPECT_TRUE(std::regex_match(
            outcome.err, std::regex("The start waits for the media file: it does not answer\\.\n" +
                                    as_pattern(no_sound_output))))
            << outcome.err;
    }
}
#endif

} // namespace
