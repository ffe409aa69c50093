#include "player.h"
#include "service.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>

namespace {

// The first stop signal caught, or 0. Written by the handler only.
std::atomic<int> caught{0};
// A pipe the handler writes to, so that a hold waiting for the control file wakes at once
// whichever thread the signal came to. {-1, -1} where none could be made.
int wake[2] = {-1, -1};

extern "C" void note_signal(int number)
{
    int none = 0;
    caught.compare_exchange_strong(none, number);
    if (wake[1] >= 0) {
        const int saved = errno;
        const ssize_t ignored = write(wake[1], "s", 1); // full is as good: it is readable already
        static_cast<void>(ignored);
        errno = saved;
    }
}

} // namespace

void catch_stop_signals()
{
    if (pipe2(wake, O_NONBLOCK | O_CLOEXEC) != 0) {
        wake[0] = wake[1] = -1;
    }
    struct sigaction action {};
    action.sa_handler = note_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int number : {SIGTERM, SIGINT, SIGHUP}) {
        sigaction(number, &action, nullptr);
    }
}

int caught_signal()
{
    return caught;
}

int stop_signal_wake()
{
    return wake[0];
}

const char *signal_name(int number)
{
    switch (number) {
    case SIGTERM:
        return "SIGTERM";
    case SIGINT:
        return "SIGINT";
    case SIGHUP:
        return "SIGHUP";
    default:
        return "a signal";
    }
}

bool end_on_signal(PlayerState &state)
{
    const int number = caught;
    if (number == 0) {
        return false;
    }
    end_run(state, std::string("stopped by ") + signal_name(number));
    return true;
}

void leave_as_ended()
{
    const int number = caught;
    // SIGTERM becomes 0, so this function returns and no signal is raised.
    const int passed_on = number == SIGINT || number == SIGHUP ? number : 0;
    tell_keeper_ended(passed_on);
    if (passed_on != 0) {
        // Without the default action back, raise would only run note_signal again.
        std::signal(passed_on, SIG_DFL);
        raise(passed_on);
    }
}
