// Times what the benchmark asks of the player, from outside, through its control file, and
// follows its memory from play to play.
// Usage: stopwatch startup|stop|hold|loop PLAYER MEDIA [MEDIA_SECONDS]
//        stopwatch memory PLAYER SWITCHES SECONDS MEDIA [OTHER_MEDIA]
//        stopwatch memory-peer SWITCHES MEDIA OTHER_MEDIA PROGRAM [ARG...]
//        stopwatch first-frame PROGRAM [ARG...]
// Prints lines of figures; see the comment of each command.
#include "e2e_support.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

void sleep_for(double seconds)
{
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// Read system calls made so far (one a pass while it holds), processor seconds used by the
// whole process and by its main thread (the one that holds).
struct Usage {
    long reads = 0;
    double cpu = 0;
    double main_cpu = 0;
    Clock::time_point at;
};

Usage usage_of(pid_t pid)
{
    Usage usage;
    usage.at = Clock::now();
    const std::string proc = "/proc/" + std::to_string(pid);
    std::ifstream io(proc + "/io");
    for (std::string key; io >> key;) {
        long value = 0;
        io >> value;
        if (key == "syscr:") {
            usage.reads = value;
        }
    }
    usage.cpu = cpu_seconds_in(proc + "/stat");
    usage.main_cpu = main_thread_cpu_seconds(pid);
    return usage;
}

// Resident memory now and its peak since the last reset, in KiB, from /proc/PID/status.
struct Memory {
    long rss = 0;
    long peak = 0;
};

Memory memory_of(pid_t pid)
{
    Memory memory;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) {
            memory.rss = std::atol(line.c_str() + 6);
        } else if (line.rfind("VmHWM:", 0) == 0) {
            memory.peak = std::atol(line.c_str() + 6);
        }
    }
    return memory;
}

// Starts the peak afresh from what is resident now, so that each play's peak is its own.
void reset_peak(pid_t pid)
{
    std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5\n";
}

// Copies of the two clips in the scratch directory, with their modification times: content
// that has long held still, which an owner moves to the media path by a rename.
std::vector<std::string> clips_in(const Scratch &scratch, const std::vector<std::string> &media)
{
    std::vector<std::string> copies;
    for (const auto &clip : media) {
        const std::filesystem::path from(clip);
        copies.push_back(scratch.path("clip" + std::to_string(copies.size()) + from.extension().string()));
        std::filesystem::copy_file(from, copies.back());
        std::filesystem::last_write_time(copies.back(), std::filesystem::last_write_time(from));
    }
    return copies;
}

// Puts a clip at the media path whole: a link made aside, renamed over the path.
void move_in(const std::string &clip, const std::string &path)
{
    const std::string aside = path + ".new";
    std::filesystem::remove(aside);
    std::filesystem::create_hard_link(clip, aside);
    std::filesystem::rename(aside, path);
}

std::size_t count_of(const std::string &text, const std::string &word)
{
    std::size_t count = 0;
    for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + word.size())) {
        ++count;
    }
    return count;
}

double ms(double seconds)
{
    return seconds * 1000.0;
}

int fail(const char *what)
{
    std::fprintf(stderr, "stopwatch: %s\n", what);
    return 1;
}

// A line of the framework's debug output (basesink at level 5) that tells of a video sink's
// first frame: the frame it prerolls on, which a video sink shows at once.
bool first_frame_line(const std::string &line)
{
    const auto at = line.find("gst_base_sink_do_preroll:<");
    if (at == std::string::npos || line.find("prerolling object", at) == std::string::npos) {
        return false;
    }
    const auto name = at + std::strlen("gst_base_sink_do_preroll:<");
    const std::string element = line.substr(name, line.find('>', name) - name);
    return element.find("video") != std::string::npos || element.find("kms") != std::string::npos;
}

// Milliseconds from the start of PROGRAM (given GST_DEBUG=basesink:5) to its video sink's first
// frame; the program is then interrupted. Negative where no frame came within `limit` seconds.
double first_frame(char **program, double limit)
{
    int out[2];
    if (pipe(out) != 0) {
        return -1;
    }
    setenv("GST_DEBUG", "basesink:5", 1);
    setenv("GST_DEBUG_NO_COLOR", "1", 1);
    const auto started = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 2);
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        execvp(program[0], program);
        _exit(127);
    }
    close(out[1]);
    double seen = -1;
    std::string pending;
    char buffer[65536];
    while (seen < 0 && seconds_between(started, Clock::now()) < limit) {
        pollfd ready{out[0], POLLIN, 0};
        if (poll(&ready, 1, 100) <= 0) {
            continue;
        }
        const ssize_t got = read(out[0], buffer, sizeof buffer);
        if (got <= 0) {
            break;
        }
        const auto now = Clock::now();
        pending.append(buffer, static_cast<std::size_t>(got));
        for (auto end = pending.find('\n'); end != std::string::npos && seen < 0; end = pending.find('\n')) {
            if (first_frame_line(pending.substr(0, end))) {
                seen = ms(seconds_between(started, now));
            }
            pending.erase(0, end + 1);
        }
    }
    kill(pid, SIGINT);
    // What it still says is read away, so that it never blocks on a full pipe before it ends.
    const auto stopping = Clock::now();
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (seconds_between(stopping, Clock::now()) > 10) {
            kill(pid, SIGKILL);
        }
        pollfd ready{out[0], POLLIN, 0};
        if (poll(&ready, 1, 20) > 0 && read(out[0], buffer, sizeof buffer) <= 0) {
            waitpid(pid, &status, 0);
            break;
        }
    }
    close(out[0]);
    return seen;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc >= 3 && std::string(argv[1]) == "first-frame") {
        const double seen = first_frame(argv + 2, 60);
        if (seen < 0) {
            return fail("no first frame");
        }
        std::printf("%.1f\n", seen);
        return 0;
    }
    if (argc < 4) {
        std::fprintf(stderr, "usage: stopwatch startup|stop|hold|loop PLAYER MEDIA [MEDIA_SECONDS]\n"
                             "       stopwatch memory PLAYER SWITCHES SECONDS MEDIA [OTHER_MEDIA]\n"
                             "       stopwatch memory-peer SWITCHES MEDIA OTHER_MEDIA PROGRAM [ARG...]\n"
                             "       stopwatch first-frame PROGRAM [ARG...]\n");
        return 2;
    }
    const std::string command = argv[1];
    const Scratch scratch;
    const std::string control = scratch.path("go");
    Launch launch;
    launch.program = argv[2];
    launch.args = {argv[3]};
    launch.env["HEADLESS_PLAYER_CONTROL_FILE"] = control;
    launch.limit = 120;
    const auto origin = Clock::now();
    const HoldWatch watch(control, origin);

    if (command == "startup") {
        // Milliseconds from process start to the first report of PLAYING, and to exit, with
        // a 2 already in the control file.
        write_atomically(control, "2\n");
        const Outcome outcome = run(launch);
        // Its hold is of one pass: a read, not a run of them.
        if (outcome.status != 0 || watch.reads().empty()) {
            return fail("the player did not start and stop");
        }
        std::printf("%.1f %.1f\n", ms(watch.reads()[0].begin - seconds_between(origin, outcome.started)),
                    ms(outcome.seconds));
        return 0;
    }
    if (command == "stop") {
        // Milliseconds from the 2 written half a second into a hold to the player's exit.
        write_atomically(control, "0\n");
        Clock::time_point written;
        launch.meanwhile = [&](pid_t, Clock::time_point) {
            if (watch.wait_for_holds(1, 30)) {
                sleep_for(0.5);
                write_atomically(control, "2\n");
                written = Clock::now();
            }
        };
        const Outcome outcome = run(launch);
        if (outcome.status != 0 || watch.holds().empty()) {
            return fail("the player did not hold and stop");
        }
        std::printf("%.1f\n", ms(seconds_between(written, outcome.ended)));
        return 0;
    }
    if (command == "hold") {
        // Passes over the control file a second, and processor seconds a second of the process
        // and of its main thread, while it holds.
        write_atomically(control, "0\n");
        Usage first;
        Usage last;
        launch.meanwhile = [&](pid_t pid, Clock::time_point) {
            if (watch.wait_for_holds(1, 30)) {
                sleep_for(0.5);
                first = usage_of(pid);
                sleep_for(2.0);
                last = usage_of(pid);
                write_atomically(control, "2\n");
            }
        };
        const Outcome outcome = run(launch);
        const double span = seconds_between(first.at, last.at);
        if (outcome.status != 0 || span <= 0) {
            return fail("the player did not hold");
        }
        std::printf("%.0f %.3f %.4f\n", static_cast<double>(last.reads - first.reads) / span,
                    (last.cpu - first.cpu) / span, (last.main_cpu - first.main_cpu) / span);
        return 0;
    }
    if (command == "loop" && argc == 5) {
        // For each of three restarts in loop mode, milliseconds from the media's end to the
        // next start of playback, and from the end of the hold to that start.
        const double length = std::atof(argv[4]);
        write_atomically(control, "1\n");
        launch.meanwhile = [&](pid_t, Clock::time_point) {
            watch.wait_for_holds(4, 60);
            write_atomically(control, "2\n");
        };
        const Outcome outcome = run(launch);
        const auto holds = watch.holds();
        if (outcome.status != 0 || holds.size() < 4) {
            return fail("the player did not loop");
        }
        for (std::size_t i = 0; i + 1 < holds.size(); ++i) {
            std::printf("%.1f %.1f\n", ms(holds[i + 1].begin - (holds[i].begin + length)),
                        ms(holds[i + 1].begin - holds[i].end));
        }
        return 0;
    }
    if (command == "memory" && (argc == 6 || argc == 7)) {
        // Loop mode for SWITCHES + 1 plays of clips SECONDS long, OTHER_MEDIA and MEDIA moved in
        // by turns during each hold but the last, so that each restart is a switch; with MEDIA
        // alone, a plain loop of as many plays. One line a play: "FIRST PEAK LAST GAP": resident
        // memory in KiB at the start of its hold (its first frame, the switch before it over),
        // the peak since the line before's first reading (the first one's since the start), and
        // at its last frame (SECONDS after the hold began, less a tenth); GAP, milliseconds from
        // the end of the hold before to the start of this one ("-" for the first). Then
        // "switches N", as the player reported them.
        const int switches = std::atoi(argv[3]);
        const double length = std::atof(argv[4]);
        const std::vector<std::string> clips =
            clips_in(scratch, argc == 7 ? std::vector<std::string>{argv[5], argv[6]}
                                        : std::vector<std::string>{argv[5]});
        const std::string path = scratch.path("media" + std::filesystem::path(argv[5]).extension().string());
        move_in(clips[0], path);
        launch.args = {path};
        launch.limit = 60 + (length + 5) * switches;
        write_atomically(control, "1\n");
        std::vector<Memory> firsts;
        std::vector<long> lasts;
        launch.meanwhile = [&](pid_t pid, Clock::time_point) {
            for (int play = 1;
                 play <= switches + 1 && watch.wait_for_holds(static_cast<std::size_t>(play), 60); ++play) {
                firsts.push_back(memory_of(pid));
                reset_peak(pid);
                const double begun = watch.holds().back().begin;
                if (clips.size() > 1 && play <= switches) {
                    move_in(clips[static_cast<std::size_t>(play % 2)], path);
                }
                sleep_for(std::max(0.0, begun + length - 0.1 - seconds_between(origin, Clock::now())));
                lasts.push_back(memory_of(pid).rss);
            }
            write_atomically(control, "2\n");
        };
        const Outcome outcome = run(launch);
        const auto holds = watch.holds();
        if (outcome.status != 0 || firsts.size() != static_cast<std::size_t>(switches) + 1 ||
            holds.size() < firsts.size()) {
            return fail("the player did not loop to the end");
        }
        for (std::size_t i = 0; i < firsts.size(); ++i) {
            std::printf("%ld %ld %ld ", firsts[i].rss, firsts[i].peak, lasts[i]);
            if (i == 0) {
                std::printf("-\n");
            } else {
                std::printf("%.1f\n", ms(holds[i].begin - holds[i - 1].end));
            }
        }
        std::printf("switches %zu\n", count_of(outcome.out, "Playing new content from"));
        return 0;
    }
    if (command == "memory-peer" && argc >= 6) {
        // Another player given a playlist of MEDIA and OTHER_MEDIA by turns, SWITCHES + 2 long,
        // with the framework's video sink telling of its frames (GST_DEBUG=basesink:5): at each
        // play's first frame after the first play's, and at each play's last, the same readings
        // as above; GAP, from the last frame of the play before (its sink's end of stream) to
        // this one's first, on the framework's own debug clock. It is stopped before its last
        // play.
        const int switches = std::atoi(argv[2]);
        Launch peer;
        peer.program = argv[5];
        peer.args.assign(argv + 6, argv + argc);
        for (int play = 0; play < switches + 2; ++play) {
            peer.args.emplace_back(argv[3 + play % 2]);
        }
        peer.env["GST_DEBUG"] = "basesink:5";
        peer.env["GST_DEBUG_NO_COLOR"] = "1";
        const std::string log = scratch.path("peer.log");
        const pid_t pid = start_beside(peer, log);
        std::vector<Memory> firsts;
        std::vector<long> lasts;
        std::vector<double> gaps;
        double ended_at = -1;
        const auto until = Clock::now() + std::chrono::duration<double>(60 + 20.0 * switches);
        bool ended = false;
        std::ifstream in(log);
        std::string pending;
        // The debug line's own time: "H:MM:SS.NNNNNNNNN" at its start.
        const auto stamp = [](const std::string &line) {
            int h = 0;
            int m = 0;
            double sec = 0;
            return std::sscanf(line.c_str(), "%d:%d:%lf", &h, &m, &sec) == 3 ? h * 3600.0 + m * 60.0 + sec
                                                                             : -1.0;
        };
        bool first_seen = false;
        const std::size_t plays = static_cast<std::size_t>(switches) + 1;
        while (lasts.size() < plays && Clock::now() < until && !ended) {
            char buffer[65536];
            in.clear();
            in.read(buffer, sizeof buffer);
            pending.append(buffer, static_cast<std::size_t>(in.gcount()));
            for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
                const std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                const bool video = line.find("video") != std::string::npos;
                if (video && first_frame_line(line)) {
                    if (first_seen && firsts.size() < plays) {
                        firsts.push_back(memory_of(pid));
                        reset_peak(pid);
                        gaps.push_back(ended_at >= 0 ? ms(stamp(line) - ended_at) : -1);
                    }
                    first_seen = true;
                } else if (video && line.find("Now posting EOS") != std::string::npos) {
                    ended_at = stamp(line);
                    if (!firsts.empty() && lasts.size() < firsts.size()) {
                        lasts.push_back(memory_of(pid).rss);
                    }
                }
            }
            if (in.gcount() == 0) {
                sleep_for(0.002);
            }
            ended = waitpid(pid, nullptr, WNOHANG) == pid;
        }
        if (!ended) {
            stop_beside(pid, SIGTERM, 5);
        }
        if (lasts.size() != plays) {
            return fail("the other player did not play its list");
        }
        for (std::size_t i = 0; i < firsts.size(); ++i) {
            std::printf("%ld %ld %ld %.1f\n", firsts[i].rss, firsts[i].peak, lasts[i], gaps[i]);
        }
        std::printf("switches %d\n", switches);
        return 0;
    }
    return fail("unknown command");
}
