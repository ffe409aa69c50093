#include "control.h"
#include "player.h"

#include <unistd.h>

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
std::atomic<gint64> exit_at{-1};      // the run is over: exit at this moment unless shut down by then
// Guarding is ended through the condition, so that the end of a run never waits out a nap.
std::mutex guarding_lock;
std::condition_variable guarding_ended;
bool guarding = false;
std::thread guard;

gint64 now_ns()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<gint64>(now.tv_sec) * GST_SECOND + now.tv_nsec;
}

[[noreturn]] void leave(const char *line)
{
    g_printerr("%s", line);
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(0);
}

// Wakes as often as the bus loop polls: a '2' while the main thread is held in the framework is
// obeyed within about as long as one the main thread reads itself.
void watch()
{
    std::unique_lock<std::mutex> lock(guarding_lock);
    while (!guarding_ended.wait_for(lock, std::chrono::nanoseconds(POLL_TIMEOUT), [] { return !guarding; })) {
        const gint64 now = now_ns();
        const gint64 deadline = exit_at;
        if (deadline >= 0 && now >= deadline) {
            leave("The pipeline did not stop within 1 s: the media file does not answer. Exiting without "
                  "it.\n");
        }
        const gint64 since = inside_since;
        if (since >= 0 && now - since >= static_cast<gint64>(POLL_TIMEOUT) && control_file_says('2')) {
            leave("Stopped by the control file while the media file did not answer.\n");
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

void guard_enter()
{
    inside_since = now_ns();
}

void guard_leave()
{
    inside_since = -1;
}

void shut_down_guarded(GstElement *element)
{
    exit_at = now_ns() + STOP_PATIENCE;
    gst_element_set_state(element, GST_STATE_NULL);
    exit_at = -1;
}
