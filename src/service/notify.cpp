/*
 * Sends the player's state to systemd through sd_notify, and nothing where NOTIFY_SOCKET is unset
 * or empty. Pings and status lines are spaced by separate timestamps. Once service_stopping has
 * set the shared flag, service_alive and service_status send nothing more.
 */
#include "service.h"

#include <systemd/sd-daemon.h>

#include <atomic>
#include <cstdlib>
#include <ctime>

namespace {

double monotonic()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// True once a second at most for each caller's `last`.
bool due(double &last)
{
    const double now = monotonic();
    if (last >= 0 && now - last < 1.0) {
        return false;
    }
    last = now;
    return true;
}

// Negative means none sent yet, so the first is due at once.
double last_ping = -1;
double last_status = -1;
std::string status_told;
std::atomic<bool> stopping{false};

} // namespace

bool service_listening()
{
    const char *socket = std::getenv("NOTIFY_SOCKET");
    return socket != nullptr && *socket != '\0';
}

void service_ready()
{
    if (service_listening()) {
        // The 0 keeps NOTIFY_SOCKET in the environment, which service_listening reads on each
        // call.
        sd_notify(0, "READY=1");
    }
}

void service_alive()
{
    if (service_listening() && !stopping && due(last_ping)) {
        sd_notify(0, "WATCHDOG=1");
    }
}

void service_status(const std::string &line, bool now)
{
    // due() comes last because it moves last_status: a repeated line must not use up the second.
    if (!service_listening() || stopping || line == status_told || (!now && !due(last_status))) {
        return;
    }
    status_told = line;
    last_status = monotonic();
    sd_notifyf(0, "STATUS=%s", line.c_str());
}

void service_status_now(const std::string &line)
{
    if (service_listening()) {
        sd_notifyf(0, "STATUS=%s", line.c_str());
    }
}

void service_stopping(const std::string &line)
{
    // The exchange lets one caller through when two threads stop at once.
    if (service_listening() && !stopping.exchange(true)) {
        sd_notifyf(0, "STOPPING=1\nSTATUS=%s", line.c_str());
    }
}

void service_extend_start(long long seconds)
{
    if (service_listening()) {
        sd_notifyf(0, "EXTEND_TIMEOUT_USEC=%lld", seconds * 1000000LL);
    }
}
