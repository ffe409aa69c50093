#include "guard.h"
#include "control.h"
#include "player.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <thread>

namespace {

// What the guard watches, written by the main thread.
std::atomic<gint64> inside_since{-1}; // monotonic nanoseconds a framework call began, or -1
std::atomic<gint64> stop_began{-1};   // the run is over: when the pipeline was told to reach NULL, or -1
std::atomic<bool> obeying{false};     // playback has started: the control file is read
int depth = 0;                        // guard_enter calls not yet left, main thread only
// What the main thread waits for, in words; the guard reads them under the lock.
std::mutex words_lock;
std::string waiting_for;
std::string long_wait_line;
bool long_wait_said = false;
// Guarding is ended through the condition, so that the end of a run never waits out a nap.
std::mutex guarding_lock;
std::condition_variable guarding_ended;
bool guarding = false;
std::thread guard;

gint64 nanoseconds_of(clockid_t clock)
{
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<gint64>(now.tv_sec) * GST_SECOND + now.tv_nsec;
}

gint64 now_ns()
{
    return nanoseconds_of(CLOCK_MONOTONIC);
}

[[noreturn]] void leave(const char *line)
{
    g_printerr("%s", line);
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(0);
}

// The guard's own view between its wakes: whether the process used the processor meanwhile.
struct Watch {
    gint64 woke = now_ns();
    gint64 cpu = nanoseconds_of(CLOCK_PROCESS_CPUTIME_ID);
    gint64 worked_at = -1; // monotonic nanoseconds the process was last seen at work in a stop
};

// A pipeline still at work (a big frame decoding on a slow or shared core) uses the processor;
// one held by a source that does not answer waits and uses next to none.
bool worked_since(Watch &watch, gint64 now)
{
    const gint64 cpu = nanoseconds_of(CLOCK_PROCESS_CPUTIME_ID);
    const bool worked = (cpu - watch.cpu) * 100 >= WORKING_SHARE * (now - watch.woke);
    watch.woke = now;
    watch.cpu = cpu;
    return worked;
}

// Once per wait, and only while the main thread is still in the same one.
void say_long_wait(gint64 since)
{
    const std::lock_guard<std::mutex> words(words_lock);
    if (!long_wait_said && inside_since == since && !long_wait_line.empty()) {
        g_printerr("%s", long_wait_line.c_str());
        long_wait_said = true;
    }
}

// Wakes as often as the bus loop polls: a '2' while the main thread is held in the framework is
// obeyed within about as long as one the main thread reads itself.
void watch()
{
    Watch seen;
    std::unique_lock<std::mutex> lock(guarding_lock);
    while (!guarding_ended.wait_for(lock, std::chrono::nanoseconds(POLL_TIMEOUT), [] { return !guarding; })) {
        const gint64 now = now_ns();
        const bool worked = worked_since(seen, now);
        const gint64 began = stop_began;
        if (began >= 0) {
            seen.worked_at = worked ? now : std::max(seen.worked_at, began);
            if (now - seen.worked_at >= STOP_PATIENCE) {
                leave("The pipeline did not stop within 1 s: the media file does not answer. Exiting "
                      "without it.\n");
            }
            if (now - began >= STOP_PATIENCE_WORKING) {
                leave("The pipeline did not stop within 5 s though it was still at work. Exiting "
                      "without it.\n");
            }
        }
        const gint64 since = inside_since;
        if (since >= 0 && now - since >= WAIT_SAID_AFTER) {
            say_long_wait(since);
        }
        if (since >= 0 && obeying && now - since >= static_cast<gint64>(POLL_TIMEOUT) &&
            control_file_says('2')) {
            std::string line;
            {
                const std::lock_guard<std::mutex> words(words_lock);
                line = "Stopped by the control file while " + waiting_for + ".\n";
            }
            leave(line.c_str());
        }
    }
}

} // namespace

void start_stop_guard()
{
    guarding = true;
    guard = std::thread(watch);
}

void stop_stop_guard()
{
    {
        const std::lock_guard<std::mutex> lock(guarding_lock);
        guarding = false;
    }
    guarding_ended.notify_one();
    if (guard.joinable()) {
        guard.join();
    }
}

void guard_playback_started()
{
    obeying = true;
}

void guard_enter(const std::string &waiting, const std::string &long_wait)
{
    if (depth++ > 0) {
        return;
    }
    {
        const std::lock_guard<std::mutex> words(words_lock);
        waiting_for = waiting;
        long_wait_line = long_wait;
        long_wait_said = false;
    }
    inside_since = now_ns();
}

void guard_leave()
{
    if (--depth == 0) {
        inside_since = -1;
    }
}

void shut_down_guarded(GstElement *element)
{
    stop_began = now_ns();
    gst_element_set_state(element, GST_STATE_NULL);
    stop_began = -1;
}
