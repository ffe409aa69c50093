#include "guard.h"
#include "control.h"
#include "player.h"
#include "service.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>

namespace {

// What the guard watches, written by the main thread.
std::atomic<gint64> inside_since{-1};      // monotonic nanoseconds a guarded wait began, or -1
std::atomic<bool> inside_framework{false}; // that wait is a framework call, not the player's own
std::atomic<gint64> stop_began{-1};        // the run is over: when the pipeline was told to reach NULL, or -1
std::atomic<bool> stop_begun{false};       // the pipeline has been told to reach NULL at least once
std::atomic<bool> obeying{false};          // playback has started: the control file is read
int depth = 0;                             // guard_enter calls not yet left, main thread only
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
    return monotonic_nanoseconds();
}

// `last_status`: the end the main thread could not tell, told here (null where it has).
[[noreturn]] void leave(const char *line, const char *last_status = nullptr)
{
    g_printerr("%s", line);
    std::fflush(stdout);
    std::fflush(stderr);
    if (last_status != nullptr) {
        service_stopping(last_status);
    }
    leave_as_ended();
    _exit(0);
}

// A stop signal is obeyed by the main thread within a pass of its loop; where it is held in
// the framework, or has not begun to stop within STOP_PATIENCE, the guard obeys it.
void obey_stop_signal(gint64 &signalled_at, gint64 now, gint64 inside)
{
    const int number = caught_signal();
    if (number == 0 || stop_begun) {
        return;
    }
    if (signalled_at < 0) {
        signalled_at = now;
    }
    if ((inside >= 0 && now - inside >= static_cast<gint64>(POLL_TIMEOUT)) ||
        now - signalled_at >= STOP_PATIENCE) {
        gchar *line =
            g_strdup_printf("Stopped by %s while the media file did not answer.\n", signal_name(number));
        gchar *status = g_strdup_printf("Ended: stopped by %s", signal_name(number));
        leave(line, status);
    }
}

// The guard's own view between its wakes: whether the process used the processor meanwhile.
struct Watch {
    WorkSeen work;
    gint64 worked_at = -1;    // monotonic nanoseconds the process was last seen at work in a stop
    gint64 signalled_at = -1; // monotonic nanoseconds the guard first saw a stop signal caught
};

// Said once for each call the main thread is held in.
void say_frozen(gint64 since, gint64 now, gint64 &said_for)
{
    if (since < 0 || since == said_for || now - since < FROZEN_AFTER || !inside_framework) {
        return;
    }
    said_for = since;
    const std::string line = "frozen inside GStreamer for " + std::to_string(FROZEN_AFTER / GST_SECOND) +
                             " s (a seek or a state change that a sink or source does not let go of)";
    g_printerr("The player is %s: the watchdog will end it.\n", line.c_str());
    service_status_now(line);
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
    worked_since(seen.work);
    gint64 frozen_said_for = -1;
    std::unique_lock<std::mutex> lock(guarding_lock);
    while (!guarding_ended.wait_for(lock, std::chrono::nanoseconds(POLL_TIMEOUT), [] { return !guarding; })) {
        const gint64 now = now_ns();
        const bool worked = worked_since(seen.work);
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
            leave(line.c_str(), "Ended: stopped by the control file");
        }
        say_frozen(since, now, frozen_said_for);
        obey_stop_signal(seen.signalled_at, now, since);
    }
}

} // namespace

gint64 monotonic_nanoseconds()
{
    return nanoseconds_of(CLOCK_MONOTONIC);
}

// A pipeline still at work (a big frame decoding on a slow or shared core) uses the processor;
// one held by a source that does not answer waits and uses next to none.
bool worked_since(WorkSeen &seen)
{
    const gint64 now = now_ns();
    const gint64 cpu = nanoseconds_of(CLOCK_PROCESS_CPUTIME_ID);
    const bool worked =
        seen.looked_at >= 0 && (cpu - seen.cpu) * 100 >= WORKING_SHARE * (now - seen.looked_at);
    seen.looked_at = now;
    seen.cpu = cpu;
    return worked;
}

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

void guard_enter(const std::string &waiting, const std::string &long_wait, bool framework)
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
    inside_framework = framework;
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
    stop_begun = true;
    gst_element_set_state(element, GST_STATE_NULL);
    stop_began = -1;
}
