// Times what the benchmark asks of the player, from outside, through its control file.
// Usage: stopwatch startup|stop|hold|loop PLAYER MEDIA [MEDIA_SECONDS]
// Prints one line of figures; see the comment of each command.
#include "e2e_support.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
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
        std::fprintf(stderr, "usage: stopwatch startup|stop|hold|loop PLAYER MEDIA [MEDIA_SECONDS]\n");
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
    return fail("unknown command");
}
