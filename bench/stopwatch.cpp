// Times what the benchmark asks of the player, from outside, through its control file, and
// follows its memory from play to play.
// Usage: stopwatch startup|stop|hold|loop PLAYER MEDIA [MEDIA_SECONDS]
//        stopwatch memory PLAYER SWITCHES MEDIA [OTHER_MEDIA]
//        stopwatch memory-peer SWITCHES MEDIA OTHER_MEDIA PROGRAM [ARG...]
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
#include <sys/wait.h>
#include <unistd.h>

namespace {

void sleep_for(double seconds)
{
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// Read system calls made so far (one a pass while it holds) and processor seconds used.
struct Usage {
    long reads = 0;
    double cpu = 0;
    Clock::time_point at;
};

Usage usage_of(pid_t pid)
{
    Usage usage;
    usage.at = Clock::now();
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    for (std::string key; io >> key;) {
        long value = 0;
        io >> value;
        if (key == "syscr:") {
            usage.reads = value;
        }
    }
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long user = 0;
    long system = 0;
    for (int i = 3; fields >> field; ++i) { // field 3 is the state
        if (i == 14) {
            user = std::atol(field.c_str());
        } else if (i == 15) {
            system = std::atol(field.c_str());
            break;
        }
    }
    usage.cpu = static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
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

} // namespace

int main(int argc, char **argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: stopwatch startup|stop|hold|loop PLAYER MEDIA [MEDIA_SECONDS]\n"
                             "       stopwatch memory PLAYER SWITCHES MEDIA [OTHER_MEDIA]\n"
                             "       stopwatch memory-peer SWITCHES MEDIA OTHER_MEDIA PROGRAM [ARG...]\n");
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
        // Passes over the control file a second, and processor seconds a second, while it holds.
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
        std::printf("%.0f %.3f\n", static_cast<double>(last.reads - first.reads) / span,
                    (last.cpu - first.cpu) / span);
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
    if (command == "memory" && (argc == 5 || argc == 6)) {
        // Loop mode for SWITCHES + 1 plays, OTHER_MEDIA and MEDIA moved in by turns during each
        // hold but the last, so that each restart is a switch; with MEDIA alone, a plain loop of
        // as many plays. At the start of each hold (the end of a play, the switch before it
        // over) one line: "RSS PEAK" in KiB, PEAK the highest since the line before (the first
        // one's since the start). Then "switches N", as the player reported them.
        const int switches = std::atoi(argv[3]);
        const std::vector<std::string> clips =
            clips_in(scratch, argc == 6 ? std::vector<std::string>{argv[4], argv[5]}
                                        : std::vector<std::string>{argv[4]});
        const std::string path = scratch.path("media" + std::filesystem::path(argv[4]).extension().string());
        move_in(clips[0], path);
        launch.args = {path};
        launch.limit = 60 + 20.0 * switches;
        write_atomically(control, "1\n");
        std::vector<Memory> rows;
        launch.meanwhile = [&](pid_t pid, Clock::time_point) {
            for (int play = 1;
                 play <= switches + 1 && watch.wait_for_holds(static_cast<std::size_t>(play), 60); ++play) {
                rows.push_back(memory_of(pid));
                reset_peak(pid);
                if (clips.size() > 1 && play <= switches) {
                    move_in(clips[static_cast<std::size_t>(play % 2)], path);
                }
            }
            write_atomically(control, "2\n");
        };
        const Outcome outcome = run(launch);
        if (outcome.status != 0 || rows.size() != static_cast<std::size_t>(switches) + 1) {
            return fail("the player did not loop to the end");
        }
        for (const Memory &row : rows) {
            std::printf("%ld %ld\n", row.rss, row.peak);
        }
        std::printf("switches %zu\n", count_of(outcome.out, "Playing new content from"));
        return 0;
    }
    if (command == "memory-peer" && argc >= 6) {
        // Another player given a playlist of MEDIA and OTHER_MEDIA by turns, SWITCHES + 2 long:
        // at each "Now playing" after the first (the end of a play) the same line as above, then
        // it is stopped before its last play. Its standard output must say what it plays next.
        const int switches = std::atoi(argv[2]);
        Launch peer;
        peer.program = argv[5];
        peer.args.assign(argv + 6, argv + argc);
        for (int play = 0; play < switches + 2; ++play) {
            peer.args.emplace_back(argv[3 + play % 2]);
        }
        const std::string log = scratch.path("peer.log");
        const pid_t pid = start_beside(peer, log);
        std::vector<Memory> rows;
        const auto until = Clock::now() + std::chrono::duration<double>(60 + 20.0 * switches);
        bool ended = false;
        while (rows.size() < static_cast<std::size_t>(switches) + 1 && Clock::now() < until && !ended) {
            if (count_of(slurp(log), "Now playing") > rows.size() + 1) {
                rows.push_back(memory_of(pid));
                reset_peak(pid);
            }
            sleep_for(0.005);
            ended = waitpid(pid, nullptr, WNOHANG) == pid;
        }
        if (!ended) {
            stop_beside(pid, SIGTERM, 5);
        }
        if (rows.size() != static_cast<std::size_t>(switches) + 1) {
            return fail("the other player did not play its list");
        }
        for (const Memory &row : rows) {
            std::printf("%ld %ld\n", row.rss, row.peak);
        }
        std::printf("switches %d\n", switches);
        return 0;
    }
    return fail("unknown command");
}
