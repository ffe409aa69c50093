#include "service.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <ctime>

namespace {

// The player's end of the word to its keeper; -1 where there is no keeper.
int word_to_keeper = -1;
pid_t the_keeper = -1;

// How long the keeper waits for the player to be gone after its word: a player that has
// decided to end is gone in milliseconds (its stop guard has already seen to a pipeline that
// does not stop); one still there after this is held by the kernel.
constexpr int GONE_WITHIN_MS = 1000;

sigset_t keeper_signals()
{
    sigset_t set;
    sigemptyset(&set);
    for (int number : {SIGTERM, SIGINT, SIGHUP, SIGCHLD}) {
        sigaddset(&set, number);
    }
    return set;
}

long long now_ms()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Ends the keeper the way the player ended: with its exit status, or by the signal that ended
// it. A signal passed on makes no core of the keeper's own: the player's is the one that tells.
[[noreturn]] void end_as(int status)
{
    if (WIFSIGNALED(status)) {
        const int number = WTERMSIG(status);
        prctl(PR_SET_DUMPABLE, 0);
        std::signal(number, SIG_DFL);
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, number);
        sigprocmask(SIG_UNBLOCK, &set, nullptr);
        raise(number);
    }
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

// A player ended by a signal it did not decide on (a crash, a kill -9) said no last word: the
// status would tell a play under way while systemd waits to start it again. Said here, and
// waited for until the manager has taken it, since a message from a process already gone may
// not be matched to the unit.
void say_killed(int number)
{
    const char *name = sigabbrev_np(number);
    if (name != nullptr) {
        sd_notifyf(0, "STATUS=Ended: killed by SIG%s", name);
    } else {
        sd_notifyf(0, "STATUS=Ended: killed by signal %d", number);
    }
    sd_notify_barrier(0, 2 * 1000000ULL);
}

// The keeper: passes the stop signals on to the player, and ends as the player ends, or, once
// the player has said it decided to end, within GONE_WITHIN_MS whatever holds the player.
[[noreturn]] void keep(pid_t player, int word, int signals)
{
    int decided = -1;         // the signal the player ends by (0: it exits with 0), once told
    long long give_up_at = 0; // when the keeper ends without the player, once told
    pollfd watched[2] = {{signals, POLLIN, 0}, {word, POLLIN, 0}};
    nfds_t count = 2;
    for (;;) {
        const int timeout = decided < 0 ? -1 : static_cast<int>(std::max(0LL, give_up_at - now_ms()));
        const int ready = poll(watched, count, timeout);
        if (ready == 0) {
            end_as(decided); // a signal number alone reads as an end by that signal
        }
        if (ready < 0) {
            continue; // interrupted
        }
        if (count == 2 && (watched[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            unsigned char told = 0;
            if (read(word, &told, 1) == 1) {
                decided = told;
                give_up_at = now_ms() + GONE_WITHIN_MS;
            } else {
                count = 1; // the player is gone or going: its end comes as SIGCHLD
            }
        }
        if ((watched[0].revents & POLLIN) != 0) {
            signalfd_siginfo caught{};
            if (read(signals, &caught, sizeof caught) != static_cast<ssize_t>(sizeof caught)) {
                continue;
            }
            if (caught.ssi_signo != SIGCHLD) {
                kill(player, static_cast<int>(caught.ssi_signo));
                continue;
            }
            int status = 0;
            if (waitpid(player, &status, WNOHANG) == player) {
                if (decided < 0 && WIFSIGNALED(status)) {
                    say_killed(WTERMSIG(status));
                }
                end_as(status);
            }
        }
    }
}

} // namespace

void keep_the_player()
{
    if (!service_listening()) {
        return;
    }
    const sigset_t set = keeper_signals();
    sigset_t before;
    int word[2] = {-1, -1};
    if (pipe2(word, O_CLOEXEC) != 0) {
        return;
    }
    sigprocmask(SIG_BLOCK, &set, &before);
    const int signals = signalfd(-1, &set, SFD_CLOEXEC);
    const pid_t keeper = getpid();
    const pid_t player = signals >= 0 ? fork() : -1;
    if (player > 0) {
        close(word[1]);
        keep(player, word[0], signals);
    }
    // The player, or the one process where the split failed.
    if (signals >= 0) {
        close(signals);
    }
    sigprocmask(SIG_SETMASK, &before, nullptr);
    close(word[0]);
    if (player < 0) {
        close(word[1]);
        return;
    }
    // Never left behind by a keeper that was killed (the watchdog's SIGABRT goes to it).
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != keeper) {
        _exit(1);
    }
    word_to_keeper = word[1];
    the_keeper = keeper;
}

void tell_keeper_ended(int signal)
{
    if (word_to_keeper >= 0) {
        const auto told = static_cast<unsigned char>(signal);
        (void)!write(word_to_keeper, &told, 1);
        // A keeper that was stopped (SIGSTOP) would keep the unit up past the decided end,
        // until systemd's stop time-out took it for a failure and started it again.
        kill(the_keeper, SIGCONT);
    }
}
