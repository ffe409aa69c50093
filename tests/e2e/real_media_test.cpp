// The real player on media as people copy it: damaged, cut short, lying about its length, slow
// to decode, and on a core it shares with its own decoders.
#include "player_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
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
        EXPECT_TRUE(std::regex_match(outcome.err, std::regex(as_pattern(nowhere) + error_lines)))
            << outcome.err;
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

// A stream with no decoder (here its decoders ranked out, as on a box without the plug-in):
// the other stream plays, and what is missing is said once per run, in once and loop mode.
TEST_F(PlayerProcess, MissingDecoderIsSaidOnce)
{
    const std::string said = "Missing plug-in: [^\n]*VP8[^\n]*\n";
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
        // The picture has no decoder, so no sink: only the sound goes nowhere.
        EXPECT_TRUE(std::regex_match(outcome.err, std::regex(said + as_pattern(no_sound_output))))
            << outcome.err;
        const auto holds = watch.holds();
        ASSERT_EQ(holds.size(), looping ? 3u : 1u) << "the sound did not play";
        EXPECT_GT(holds[0].length(), 3.0 + 1 - 0.3);
    }
}

// Frames that take longer to decode than a poll: a restart must be let to finish, or it is
// flushed by the next one for ever, never plays, and never reads the control file again. On a
// busy core a frame may still be decoding at the '2': the stop waits for it, and says nothing.
TEST_F(PlayerProcess, MediaSlowToPrerollLoopsAndStops)
{
    expect_loops_until_stopped(clip("frames.avi"), 3.0, slack(60), 5.0);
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

// Of a sink's log, the video frames and how many came more than 20 ms late.
struct Lateness {
    std::size_t frames = 0;
    std::size_t late = 0;
    double median = 0; // ms
    double worst = 0;  // ms
    double share() const
    {
        return frames == 0 ? 1.0 : static_cast<double>(late) / static_cast<double>(frames);
    }
};

Lateness lateness(const std::string &log)
{
    std::vector<double> jitter = video_jitter_ms(log);
    Lateness found;
    found.frames = jitter.size();
    found.late = static_cast<std::size_t>(
        std::count_if(jitter.begin(), jitter.end(), [](double ms) { return ms > 20; }));
    std::sort(jitter.begin(), jitter.end());
    found.median = jitter.empty() ? 0.0 : jitter[jitter.size() / 2];
    found.worst = jitter.empty() ? 0.0 : jitter.back();
    return found;
}

// The hold reads the control file all through; on a single core it must still leave the
// decoders their time.
// 5 s of 1280x720 noise at 60 frames a second takes about half the core to decode. How late the
// frames come depends on what else the machine runs, so the figure is a benchmark's, set beside
// the framework's own player on the same core in the same run; what fails is the fault itself,
// a hold that starves the decoders: nearly every frame late where the peer's were not.
TEST_F(PlayerProcess, OneCoreFramesOnTime)
{
    if (!emulator().empty() || !player_wrapper().empty()) {
        GTEST_SKIP() << "an emulated or wrapped player cannot decode this in real time at all";
    }
    const std::string core = one_core();
    const auto logged = [&core](Launch &launch) {
        launch.wrapper = {"taskset", "-c", core};
        launch.env["GST_DEBUG"] = "basesink:5";
        launch.env["GST_DEBUG_NO_COLOR"] = "1";
        launch.limit = 90;
    };
    for (const char *mode : {"0\n", "1\n"}) {
        SCOPED_TRACE(mode);
        const bool looping = mode[0] == '1';
        control_with(mode);
        Launch launch = launch_on(clip("snow.webm"));
        logged(launch);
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
        const Lateness ours = lateness(outcome.err);

        Launch peer;
        peer.program = "gst-play-1.0";
        peer.args = {"--no-interactive", "-q", clip("snow.webm")};
        logged(peer);
        const Outcome peer_outcome = run(peer);
        EXPECT_EQ(peer_outcome.status, 0) << "gst-play-1.0 did not play";
        const Lateness theirs = lateness(peer_outcome.err);
        std::printf(
            "one core, mode %c: %zu frames, %zu more than 20 ms late, median %+.1f ms, worst %+.1f ms; "
            "gst-play-1.0 on the same core: %zu frames, %zu late, median %+.1f ms, worst %+.1f ms\n",
            mode[0], ours.frames, ours.late, ours.median, ours.worst, theirs.frames, theirs.late,
            theirs.median, theirs.worst);
        EXPECT_GE(ours.frames, looping ? 2 * 300u : 290u) << "frames missing from the sink's log";
        // Starved, nearly every frame comes late; sharing fairly, at most as many as a busy
        // machine makes the peer's late, give or take a tenth.
        EXPECT_TRUE(ours.share() <= 0.5 || ours.share() <= theirs.share() + 0.1)
            << ours.late << " of " << ours.frames << " frames late, gst-play-1.0's " << theirs.late << " of "
            << theirs.frames;
    }
}

// A machine that falls behind: the player's core shared with two busy processes, so that the
// decoder needs longer than the clip lasts. Once mode still plays every frame, late, as
// gst-play-1.0 does, instead of ending at the reported length plus 2 s.
TEST_F(PlayerProcess, OneCoreSharedWithBusyProcessesStillPlaysEveryFrame)
{
    if (!emulator().empty() || !player_wrapper().empty()) {
        GTEST_SKIP() << "an emulated or wrapped player falls behind anyway";
    }
    const std::string core = one_core();
    std::vector<pid_t> busy;
    for (int i = 0; i < 2; ++i) {
        Launch hog;
        hog.program = "taskset";
        hog.args = {"-c", core, "sh", "-c", "while :; do :; done"};
        busy.push_back(start_beside(hog, "/dev/null"));
    }
    control_with("0\n");
    Launch launch = launch_on(clip("snow.webm"));
    launch.wrapper = {"taskset", "-c", core};
    launch.env["GST_DEBUG"] = "basesink:5";
    launch.env["GST_DEBUG_NO_COLOR"] = "1";
    launch.limit = 120;
    const Outcome outcome = run(launch);
    for (const pid_t pid : busy) {
        stop_beside(pid, SIGKILL, 5);
    }
    EXPECT_FALSE(outcome.timed_out);
    EXPECT_EQ(outcome.status, 0);
    const std::size_t frames = video_jitter_ms(outcome.err).size();
    std::printf("one core shared with two busy processes: %zu of 300 frames reached the sink in %.1f s\n",
                frames, outcome.seconds);
    EXPECT_GE(frames, 299u) << "the end of the clip was cut off";
}

} // namespace

namespace {

void sleep_for(double seconds)
{
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// Written over in place, as cp does: the same file, truncated and filled again, in `chunks`
// pieces `pause` seconds apart (a slow copy, a stalled rsync).
void write_in_place(const std::string &path, const std::string &content, int chunks = 1, double pause = 0)
{
    const int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    const std::size_t piece = content.size() / static_cast<std::size_t>(chunks) + 1;
    for (std::size_t at = 0; at < content.size(); at += piece) {
        if (at > 0) {
            sleep_for(pause);
        }
        const std::size_t size = std::min(piece, content.size() - at);
        ASSERT_EQ(write(fd, content.data() + at, size), static_cast<ssize_t>(size));
    }
    close(fd);
}

// Appended to the file in pieces half a second apart, over about `seconds` (a recording still
// being written, a log that grows).
void append_over(const std::string &path, const std::string &bytes, double seconds)
{
    const auto pieces = static_cast<std::size_t>(seconds / 0.5);
    const std::size_t piece = bytes.size() / pieces + 1;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        sleep_for(0.5);
        const int fd = open(path.c_str(), O_WRONLY | O_APPEND);
        ASSERT_GE(fd, 0);
        const std::size_t size = std::min(piece, bytes.size() - at);
        ASSERT_EQ(write(fd, bytes.data() + at, size), static_cast<ssize_t>(size));
        close(fd);
    }
}

class ContentAtThePath;
struct ContentCase;
void PrintTo(const ContentCase &c, std::ostream *out);

// What is done at the media path while a clip loops, and what the player must say.
struct ContentCase {
    const char *name;
    const char *first;                           // the clip that loops at the start
    std::function<void(ContentAtThePath &)> act; // once the first hold has begun; ends with a '2'
    const char *err;                             // patterns; PATH is the media path
    const char *out;
    bool not_root = false; // the player must not run as root (root reads any file)
};

// In loop mode, trouble at the media path is said and waited out: the loop ends only on the
// '2' each case writes at its end, within a poll or a hold's pass of it.
class ContentAtThePath : public PlayerProcess, public ::testing::WithParamInterface<ContentCase> {
public:
    const std::string media = scratch.path("media.ogg");
    const std::string err_file = scratch.path("player.err"); // what the player says, as it runs
    std::unique_ptr<HoldWatch> watch;
    Clock::time_point watch_origin; // the holds' times count from it
    Clock::time_point stop_written;

    // The hold lasts as a clip of `length` seconds plays: its length plus 1 to 2 s.
    static bool plays(const HoldWatch::Hold &hold, double length)
    {
        return hold.length() > length + 1 - 0.3 && hold.length() < length + 2 + slack(0.5);
    }
    // Waits for `count` more holds to begin; gives the holds so far.
    std::vector<HoldWatch::Hold> after_holds(std::size_t count) const
    {
        const std::size_t now = watch->holds().size();
        EXPECT_TRUE(watch->wait_for_holds(now + count, slack(40))) << "the loop stopped";
        return watch->holds();
    }
    // Waits for a play of the clip of `length` seconds to be over; false when none comes.
    bool waits_for_a_play_of(double length) const
    {
        for (int i = 0; i < 8; ++i) {
            const auto holds = after_holds(1);
            if (holds.size() >= 2 && plays(holds[holds.size() - 2], length)) {
                return true;
            }
        }
        return false;
    }
    // The old clip plays on: the next two plays are of its length.
    void old_clip_plays_on(double length) const
    {
        after_holds(1);
        const auto holds = after_holds(2);
        ASSERT_GE(holds.size(), 3u);
        for (std::size_t i = holds.size() - 3; i + 1 < holds.size(); ++i) {
            EXPECT_TRUE(plays(holds[i], length)) << "hold " << i << " lasted " << holds[i].length() << " s";
        }
    }
    // Waits for the player to have said `text`.
    void said(const std::string &text) const
    {
        EXPECT_TRUE(wait_for_text(err_file, text, slack(40))) << "never said: " << text;
    }
    void stop()
    {
        control_with("2\n");
        stop_written = Clock::now();
    }
    // A change that leaves the bytes as they are: the clip plays on, restarted as ever.
    void changes_nothing(const std::function<void(const char *)> &change)
    {
        sleep_for(0.3);
        change(media.c_str());
        old_clip_plays_on(1.0);
        const auto holds = watch->holds();
        for (std::size_t i = 1; i < holds.size(); ++i) {
            EXPECT_LT(holds[i].begin - holds[i - 1].end, slack(0.5)) << "restart " << i << " came late";
        }
        stop();
    }
    // Something writes on after the clip every half second for `seconds`: the old clip plays on,
    // restarted as ever, and once the file holds still it is new content.
    void grows_for(double seconds)
    {
        const std::size_t before = watch->holds().size();
        append_over(media, noise(static_cast<std::size_t>(seconds) * 1000), seconds);
        const auto holds = watch->holds();
        std::printf("%zu restarts while the file grew for %.0f s\n", holds.size() - before, seconds);
        EXPECT_GE(holds.size() - before, static_cast<std::size_t>(seconds / slack(3.5)))
            << "the loop froze while the file grew";
        for (std::size_t i = before; i + 1 < holds.size(); ++i) {
            EXPECT_TRUE(plays(holds[i], 1.0)) << "hold " << i << " lasted " << holds[i].length() << " s";
            EXPECT_LT(holds[i + 1].begin - holds[i].end, slack(0.5)) << "restart " << i + 1 << " came late";
        }
        // Held still: tried and switched to within a play or two.
        after_holds(3);
        stop();
    }
    // Nothing playable put in its place: the old clip plays on until the '2'.
    void replaced_by(const std::function<void(const char *)> &make)
    {
        std::remove(media.c_str());
        make(media.c_str());
        old_clip_plays_on(1.0);
        stop();
    }
};

const std::string one_second = "short.ogg";
const std::string three_seconds = "tone.ogg";

const ContentCase content_cases[] = {
    {"SlowCopyOfAnMp4WithItsIndexAtTheEnd", "one.mp4",
     [](ContentAtThePath &t) {
         // Pauses longer than the settle time: each part is tried, none plays until the end.
         write_in_place(t.media, slurp(clip("four.mp4")), 4, 3.0);
         EXPECT_TRUE(t.waits_for_a_play_of(4.0)) << "the copied clip never played";
         t.stop();
     },
     "(Cannot play PATH yet: [^\n]+\n)+", "Playing new content from PATH\n"},
    {"RemovedAndPutBack", one_second.c_str(),
     [](ContentAtThePath &t) {
         std::remove(t.media.c_str());
         t.said("Cannot use " + t.media + ": No such file or directory\n");
         t.after_holds(1); // the old clip plays on meanwhile
         write_atomically(t.media, slurp(clip(three_seconds)));
         EXPECT_TRUE(t.waits_for_a_play_of(3.0)) << "the new clip never played";
         t.stop();
     },
     "Cannot use PATH: No such file or directory\n", "Playing new content from PATH\n"},
    {"RemovedForGood", one_second.c_str(), [](ContentAtThePath &t) { t.replaced_by([](const char *) {}); },
     "Cannot use PATH: No such file or directory\n", ""},
    {"TruncatedThenWrittenAgain", one_second.c_str(),
     [](ContentAtThePath &t) {
         ASSERT_EQ(truncate(t.media.c_str(), 0), 0);
         t.said("Cannot play " + t.media + " yet: ");
         write_in_place(t.media, slurp(clip(three_seconds)));
         EXPECT_TRUE(t.waits_for_a_play_of(3.0)) << "the new clip never played";
         t.stop();
     },
     "(PATH was written over while it played: [^\n]+\n)?Cannot play PATH yet: [^\n]+\n",
     "Playing new content from PATH\n"},
    {"ReplacedByAnUnreadableFile", one_second.c_str(),
     [](ContentAtThePath &t) {
         t.replaced_by([](const char *path) {
             write_atomically(path, slurp(clip(three_seconds)));
             chmod(path, 0);
         });
     },
     "Cannot use PATH: Permission denied\n", "", true},
    {"ReplacedByADirectory", one_second.c_str(),
     [](ContentAtThePath &t) { t.replaced_by([](const char *path) { mkdir(path, 0755); }); },
     "Cannot use PATH: not a regular file\n", ""},
    {"ReplacedByAFifo", one_second.c_str(),
     [](ContentAtThePath &t) { t.replaced_by([](const char *path) { mkfifo(path, 0644); }); },
     "Cannot use PATH: not a regular file\n", ""},
    {"GarbageMovedInThenAClip", one_second.c_str(),
     [](ContentAtThePath &t) {
         write_atomically(t.media, slurp(clip("not-media.txt")));
         t.old_clip_plays_on(1.0);
         write_atomically(t.media, slurp(clip(three_seconds)));
         EXPECT_TRUE(t.waits_for_a_play_of(3.0)) << "the new clip never played";
         t.stop();
     },
     "Cannot play PATH yet: Could not determine type of stream.\n", "Playing new content from PATH\n"},
    {"ClipMovedInWholeDuringAPlay", three_seconds.c_str(),
     [](ContentAtThePath &t) {
         sleep_for(1);
         write_atomically(t.media, slurp(clip(one_second)));
         const auto holds = t.after_holds(2);
         ASSERT_GE(holds.size(), 3u);
         const auto &switched = holds[holds.size() - 2];
         EXPECT_TRUE(t.plays(switched, 1.0)) << "the next play lasted " << switched.length() << " s";
         const double switch_gap = switched.begin - holds[holds.size() - 3].end;
         const double plain_gap = holds.back().begin - switched.end;
         std::printf(
             "moved in whole: %.2f s from the end of one hold to the next, at a plain restart %.2f s\n",
             switch_gap, plain_gap);
         EXPECT_LT(switch_gap, plain_gap + slack(0.7)) << "the switch took longer than a restart";
         t.stop();
     },
     "", "Playing new content from PATH\n"},
    // The new clip is tried and opened once the old one has ended, while its hold runs on: the
    // end of the hold only starts it.
    {"ClipMovedInWholeIsReadyBeforeTheHoldEnds", three_seconds.c_str(),
     [](ContentAtThePath &t) {
         // At once: settled before the old clip ends, whatever the load.
         write_atomically(t.media, slurp(clip(one_second)));
         const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
         ASSERT_GE(inotify_add_watch(watch, t.media.c_str(), IN_OPEN), 0);
         std::atomic<bool> done{false};
         std::vector<double> opens; // on the holds' clock
         std::thread reader([&] {
             alignas(inotify_event) char buffer[4096];
             while (!done) {
                 pollfd ready{watch, POLLIN, 0};
                 if (poll(&ready, 1, 20) <= 0) {
                     continue;
                 }
                 const double at = seconds_between(t.watch_origin, Clock::now());
                 for (ssize_t got = read(watch, buffer, sizeof buffer), i = 0; got > 0 && i < got;
                      i += static_cast<ssize_t>(sizeof(inotify_event) +
                                                reinterpret_cast<const inotify_event *>(buffer + i)->len)) {
                     opens.push_back(at);
                 }
             }
         });
         const auto holds = t.after_holds(2);
         done = true;
         reader.join();
         close(watch);
         ASSERT_GE(holds.size(), 3u);
         const double hold_end = holds[holds.size() - 3].end;
         const auto before =
             std::count_if(opens.begin(), opens.end(), [&](double at) { return at <= hold_end; });
         std::printf("the new clip opened %zu times, %zd of them before the old clip's hold ended\n",
                     opens.size(), static_cast<std::ptrdiff_t>(before));
         EXPECT_GE(before, 2) << "the new clip's trial and playbin's open came after the hold";
         t.stop();
     },
     "", "Playing new content from PATH\n"},
    // Only new bytes are new content: mode, owner, links, attributes and a move away and back
    // change the file's change time alone.
    {"ModeChanged", one_second.c_str(),
     [](ContentAtThePath &t) { t.changes_nothing([](const char *path) { chmod(path, 0640); }); }, "", ""},
    {"OwnerChanged", one_second.c_str(),
     [](ContentAtThePath &t) {
         t.changes_nothing([](const char *path) {
             if (geteuid() == 0) {
                 EXPECT_EQ(chown(path, 65534, 65534), 0);
             } else {
                 EXPECT_EQ(chown(path, geteuid(), getegid()), 0);
             }
         });
     },
     "", ""},
    {"LinkAdded", one_second.c_str(),
     [](ContentAtThePath &t) {
         t.changes_nothing(
             [](const char *path) { EXPECT_EQ(link(path, (std::string(path) + ".link").c_str()), 0); });
     },
     "", ""},
    {"AttributeSet", one_second.c_str(),
     [](ContentAtThePath &t) {
         t.changes_nothing([](const char *path) {
             // Where the file system takes no user attributes, a mode set again changes the same.
             if (setxattr(path, "user.shown", "yes", 3, 0) != 0) {
                 chmod(path, 0600);
             }
         });
     },
     "", ""},
    {"MovedAwayAndBack", one_second.c_str(),
     [](ContentAtThePath &t) {
         t.changes_nothing([](const char *path) {
             const std::string aside = std::string(path) + ".aside";
             EXPECT_EQ(rename(path, aside.c_str()), 0);
             sleep_for(0.05);
             EXPECT_EQ(rename(aside.c_str(), path), 0);
         });
     },
     "", ""},
    // What playbin holds open it plays on; the path's trouble is said once.
    {"PlayingFileMadeUnreadable", one_second.c_str(),
     [](ContentAtThePath &t) {
         chmod(t.media.c_str(), 0600);
         t.old_clip_plays_on(1.0);
         t.stop();
     },
     "Cannot use PATH: Permission denied\n", "", true},
    // A clip written long ago, moved in whole a second before a restart: the player takes it
    // once it has seen it hold still for the settle time itself, at the restart after.
    {"SettledClipMovedInJustBeforeARestart", three_seconds.c_str(),
     [](ContentAtThePath &t) {
         const std::string ready = t.media + ".ready";
         write_atomically(ready, slurp(clip(one_second)));
         const timespec long_ago[2] = {{0, UTIME_OMIT}, {time(nullptr) - 60, 0}};
         ASSERT_EQ(utimensat(AT_FDCWD, ready.c_str(), long_ago, 0), 0);
         const double begun = t.watch->holds()[0].begin;
         // The hold ends 2 s after the 3 s clip's end.
         sleep_for(std::max(0.0, begun + 4.0 - seconds_between(t.watch_origin, Clock::now())));
         ASSERT_EQ(rename(ready.c_str(), t.media.c_str()), 0);
         const auto holds = t.after_holds(3);
         ASSERT_GE(holds.size(), 4u);
         EXPECT_TRUE(t.plays(holds[1], 3.0)) << "the next play lasted " << holds[1].length() << " s";
         EXPECT_TRUE(t.plays(holds[2], 1.0)) << "the play after lasted " << holds[2].length() << " s";
         t.stop();
     },
     "", "Playing new content from PATH\n"},
    // Written in place in bursts by a writer whose times say nothing (a server's clock behind,
    // a time set long ago after each burst): no part of it is taken, the whole is, once.
    {"WrittenInBurstsWithItsTimeSetLongAgo", one_second.c_str(),
     [](ContentAtThePath &t) {
         const std::string whole = slurp(clip(three_seconds));
         const int fd = open(t.media.c_str(), O_WRONLY | O_TRUNC);
         ASSERT_GE(fd, 0);
         constexpr std::size_t bursts = 8;
         const std::size_t piece = whole.size() / bursts + 1;
         for (std::size_t at = 0; at < whole.size(); at += piece) {
             const std::size_t size = std::min(piece, whole.size() - at);
             ASSERT_EQ(write(fd, whole.data() + at, size), static_cast<ssize_t>(size));
             const timespec long_ago[2] = {{0, UTIME_OMIT}, {time(nullptr) - 3600, 0}};
             ASSERT_EQ(futimens(fd, long_ago), 0);
             sleep_for(1);
         }
         close(fd);
         EXPECT_TRUE(t.waits_for_a_play_of(3.0)) << "the written clip never played";
         t.stop();
     },
     "(PATH was written over while it played: [^\n]+\n)?", "Playing new content from PATH\n"},
    // Only appended to: the bytes playbin opened are all there, and it plays them on. A minute
    // of it is said.
    {"AppendedToForMoreThanAMinute", one_second.c_str(), [](ContentAtThePath &t) { t.grows_for(65); },
     "PATH keeps changing: waiting for it to hold still for 2 s\\.\n", "Playing new content from PATH\n"},
    {"AppendedToWithMoreThanTheOldClipCanPlay", three_seconds.c_str(),
     [](ContentAtThePath &t) {
         // Another clip chained after it: the old play errs on reaching it, and the whole file
         // plays once it holds still. The first chain is the longer: the framework's Ogg
         // demuxer can fail a chained file whose next chain begins while its first streams are
         // still being set up, as a short first chain on a loaded machine does.
         append_over(t.media, slurp(clip(one_second)), 4);
         t.after_holds(1);
         sleep_for(1);
         t.stop();
     },
     "PATH grew while it played: [^\n]+\n", "Playing new content from PATH\n"},
    {"StopWhileAFileIsStillBeingWritten", one_second.c_str(),
     [](ContentAtThePath &t) {
         // A writer that never rests: the file never settles, and nothing plays meanwhile.
         std::atomic<bool> writing{true};
         std::thread writer([&] {
             const int fd = open(t.media.c_str(), O_WRONLY | O_TRUNC);
             for (int i = 0; writing && i < 400; ++i) {
                 EXPECT_EQ(write(fd, "x", 1), 1);
                 sleep_for(0.05);
             }
             close(fd);
         });
         sleep_for(5);
         t.stop(); // the file would settle 2 s after the writer ends, the '2' is read long before
         writing = false;
         writer.join();
     },
     "(PATH was written over while it played: [^\n]+\n)?", ""},
};

void PrintTo(const ContentCase &c, std::ostream *out)
{
    *out << c.name;
}

TEST_P(ContentAtThePath, IsWaitedOutAndTheLoopGoesOn)
{
    const ContentCase &c = GetParam();
    write_atomically(media, slurp(clip(c.first)));
    control_with("1\n");
    Launch launch = launch_on(media);
    launch.limit = slack(150);
    launch.err_file = err_file;
    if (c.not_root) {
        if (!as_nobody(launch, clip(c.first))) {
            GTEST_SKIP() << "nobody cannot reach the player and its media here";
        }
        chmod(control.c_str(), 0644);
    }
    watch_origin = Clock::now();
    watch = std::make_unique<HoldWatch>(control, watch_origin);
    launch.meanwhile = [&](pid_t, Clock::time_point) {
        ASSERT_TRUE(watch->wait_for_holds(1, slack(30))) << "the first clip never played";
        c.act(*this);
    };
    const Outcome outcome = run(launch);
    EXPECT_FALSE(outcome.timed_out);
    EXPECT_EQ(outcome.status, 0);
    const auto expected = [this](const std::string &pattern) {
        return std::regex(std::regex_replace(pattern, std::regex("PATH"), as_pattern(media)));
    };
    EXPECT_TRUE(std::regex_match(outcome.out, expected(c.out))) << outcome.out;
    // Every clip here is sound alone.
    EXPECT_TRUE(std::regex_match(outcome.err, expected(as_pattern(no_sound_output) + c.err))) << outcome.err;
    ASSERT_NE(stop_written, Clock::time_point{}) << "the case never wrote its '2'";
    EXPECT_GT(seconds_between(stop_written, outcome.ended), 0.0) << "the loop ended before the '2'";
    EXPECT_LT(seconds_between(stop_written, outcome.ended), slack(1.0)) << "slow to obey the '2'";
}

INSTANTIATE_TEST_SUITE_P(Loop, ContentAtThePath, ::testing::ValuesIn(content_cases),
                         [](const ::testing::TestParamInfo<ContentCase> &param) { return param.param.name; });

} // namespace
