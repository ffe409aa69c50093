// Runs the real player as a process and watches how it uses its control file.
#pragma once

#include "test_files.h"

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

using Clock = std::chrono::steady_clock;

double seconds_between(Clock::time_point from, Clock::time_point to);

// Every stretch of time in which the player kept opening its control file every few
// milliseconds, or reading it again while it held it open: one per hold. A gap in the reads of
// a file held open ends a hold only where the file was closed in it. Watches the file's
// directory, so the file may be replaced by rename while it runs.
struct HoldWatch {
    struct Hold {
        double begin; // seconds since the watch started
        double end;
        double length() const { return end - begin; }
    };
    HoldWatch(const std::string &control_path, Clock::time_point origin);
    ~HoldWatch();
    HoldWatch(const HoldWatch &) = delete;
    HoldWatch &operator=(const HoldWatch &) = delete;
    std::vector<Hold> holds() const;
    // Every stretch of opens, a hold of one pass and each read between plays included.
    std::vector<Hold> reads() const;
    // Waits until `count` holds have begun; false when `limit` seconds pass first.
    bool wait_for_holds(std::size_t count, double limit) const;

    struct Impl;
    std::unique_ptr<Impl> impl;
};

struct Outcome {
    int status = -1;        // exit status; -1 when killed or crashed
    bool timed_out = false; // the player had to be killed
    int signal = 0;         // the signal that ended it, when not killed for a time-out
    std::string out;
    std::string err;
    double seconds = 0; // from start to exit
    Clock::time_point started;
    Clock::time_point ended;
};

struct Launch {
    std::string program;
    std::vector<std::string> args;          // after argv[0]
    bool empty_argv = false;                // start with no argument vector at all
    bool closed_outputs = false;            // start with descriptors 1 and 2 closed
    std::vector<std::string> wrapper;       // runs the program, as valgrind does
    std::map<std::string, std::string> env; // added to or replacing the test's own
    std::string cwd;
    double limit = 60; // seconds before the player is killed
    // Where its standard error goes while it runs, for a test that waits for a line
    // (wait_for_text); a scratch file of the run's own when empty. Outcome::err holds it after.
    std::string err_file;
    // Runs on the test's thread while the player runs; gets its pid and start time.
    std::function<void(pid_t, Clock::time_point)> meanwhile;
};

Outcome run(const Launch &launch);

// Waits until the file holds `text` (a line a running player wrote); false when `limit` seconds
// pass first.
bool wait_for_text(const std::string &path, const std::string &text, double limit);

// Starts a program that runs beside the test (a server, a recorder) and leaves it running; its
// standard output and error go to `log`, and `fd3`, unless -1, becomes its descriptor 3.
// Launch's limit and meanwhile are not used.
pid_t start_beside(const Launch &launch, const std::string &log, int fd3 = -1);

// Sends it `signal`, waits up to `limit` seconds for it to end, kills it after that; gives its
// wait status.
int stop_beside(pid_t pid, int signal, double limit);

// What runs the programs the tests start when they are built for another processor (a cross
// build's emulator); empty on the host.
std::vector<std::string> emulator();

// A whole file's bytes.
std::string slurp(const std::string &path);

// Processor seconds (user and system) a stat file of /proc tells: /proc/PID/stat for a
// process, /proc/PID/task/TID/stat for one of its threads; 0 when it cannot be read.
double cpu_seconds_in(const std::string &stat_path);

// Processor seconds of a process's main thread, the one that holds (to the nanosecond where
// the kernel keeps them so).
double main_thread_cpu_seconds(pid_t pid);

// Bytes that are no media, the same on every run, so that they never happen to look like media.
std::string noise(std::size_t size);

// The wrapper the players of this run go under (E2E_PLAYER_WRAPPER, split at spaces), and how
// much slower than usual they are taken to be (E2E_TIME_SCALE, else the build's own): a time
// limit on something the player does is multiplied by it. Lower bounds are never scaled.
std::vector<std::string> player_wrapper();
double slack(double seconds);
