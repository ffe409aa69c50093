#include "e2e_support.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

// How much slower than usual this build's players run, unless E2E_TIME_SCALE says otherwise.
#ifndef E2E_DEFAULT_TIME_SCALE
#define E2E_DEFAULT_TIME_SCALE 1.0
#endif

double seconds_between(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

namespace {

// Opens closer together than this belong to one stretch: between two holds the bus loop waits
// at least 100 ms for silence before it restarts the media.
constexpr double HOLD_GAP = 0.09;
// A hold reads the file many times a second: every few milliseconds where it opens it each time
// (a share), at most CONTROL_WAIT_HEARD_MS apart where it reads a file it holds open again; both
// are seen, the opens and the reads. In loop mode the bus loop also reads it once in each 100 ms
// of silence, opening and closing it. Seen through a watcher that wakes late now and then, such
// a read may fall within HOLD_GAP of a hold or of the next read: a stretch is a hold only where
// its reads come closer than this or with no close between, and lone reads at its ends are not
// part of it.
constexpr double BACK_TO_BACK = 0.06;
// An open and the read that follows it, seen apart, come closer than this.
constexpr double OPEN_AND_READ = 0.015;

// A read seen, and whether the file was closed since the read before it. A hold that holds the
// file open closes it only at its end: a gap in its reads with no close between (its main thread
// or this watcher woken late on a loaded machine) is no end of a hold.
struct Read {
    double at;
    bool after_close;
};

// Groups the times of the opens into stretches; with `holds_only`, trims each to its back-to-back
// part and keeps the stretches that have one.
std::vector<HoldWatch::Hold> stretches(const std::vector<Read> &reads, bool holds_only)
{
    std::vector<double> opens;
    opens.reserve(reads.size());
    for (const Read &read : reads) {
        opens.push_back(read.at);
    }
    std::vector<HoldWatch::Hold> found;
    std::size_t first = 0;
    while (first < opens.size()) {
        std::size_t last = first;
        while (last + 1 < opens.size() &&
               (opens[last + 1] - opens[last] <= HOLD_GAP || !reads[last + 1].after_close)) {
            ++last;
        }
        std::size_t begin = first;
        std::size_t end = last;
        if (holds_only) {
            while (begin < end && opens[begin + 1] - opens[begin] > BACK_TO_BACK &&
                   reads[begin + 1].after_close) {
                ++begin;
            }
            while (end > begin && opens[end] - opens[end - 1] > BACK_TO_BACK && reads[end].after_close) {
                --end;
            }
        }
        // Two reads seen together (a watcher woken late takes both at once) are no hold: a hold
        // reads the file many times a second.
        if (!holds_only || end - begin >= 2) {
            found.push_back(HoldWatch::Hold{opens[begin], opens[end]});
        }
        first = last + 1;
    }
    return found;
}

} // namespace

struct HoldWatch::Impl {
    int fd = -1;
    std::string name;
    Clock::time_point origin;
    std::atomic<bool> stop{false};
    mutable std::mutex lock;
    std::vector<Read> opens;
    double opened_at = -1; // the latest open seen
    bool closed = false;   // the file was closed since the latest read noted
    std::thread reader;

    void note_open(double at, bool after_close)
    {
        const std::lock_guard<std::mutex> guard(lock);
        opens.push_back(Read{at, after_close});
    }

    void read_events()
    {
        alignas(inotify_event) char buffer[16 * 1024];
        while (!stop) {
            pollfd ready{fd, POLLIN, 0};
            if (poll(&ready, 1, 20) <= 0) {
                continue;
            }
            const ssize_t got = read(fd, buffer, sizeof buffer);
            const double at = seconds_between(origin, Clock::now());
            bool opened = false;
            bool read_from = false;
            // In the order of the events: a close before this batch's first read is between it
            // and the read before; one after it is before the next.
            bool after_close = closed;
            bool closed_after = false;
            bool closed_first = false; // a close in this batch before its first open or read
            for (ssize_t at_byte = 0; at_byte < got;) {
                const auto *event = reinterpret_cast<const inotify_event *>(buffer + at_byte);
                if (event->len > 0 && name == event->name) {
                    if ((event->mask & IN_CLOSE_NOWRITE) != 0) {
                        (opened || read_from ? closed_after : closed_first) = true;
                    }
                    opened = opened || (event->mask & IN_OPEN) != 0;
                    read_from = read_from || (event->mask & IN_ACCESS) != 0;
                }
                at_byte += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
            // A close seen together with the open after it is a hold opening its file anew
            // (the file renamed over): the hold goes on.
            after_close = after_close || (closed_first && !opened);
            // A read of a file held open is a read of its own; one just after an open (seen
            // apart from it when this thread woke between the two) is that open's.
            if (opened || (read_from && at - opened_at > OPEN_AND_READ)) {
                note_open(at, after_close);
                closed = closed_after;
            } else {
                closed = after_close || closed_after;
            }
            if (opened) {
                opened_at = at;
            }
            // A hold opens the file every few milliseconds; identical unread events merge, so a
            // short nap keeps this thread cheap without losing a hold.
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
    }
};

HoldWatch::HoldWatch(const std::string &control_path, Clock::time_point origin) : impl(new Impl)
{
    const std::filesystem::path path(control_path);
    impl->name = path.filename().string();
    impl->origin = origin;
    impl->fd = inotify_init1(IN_CLOEXEC);
    if (impl->fd < 0 ||
        inotify_add_watch(impl->fd, path.parent_path().c_str(), IN_OPEN | IN_ACCESS | IN_CLOSE_NOWRITE) < 0) {
        throw std::runtime_error("inotify failed");
    }
    impl->reader = std::thread([this] { impl->read_events(); });
    // The times of the opens are the measure: on a loaded machine a watcher that wakes late
    // sees a hold's opens stop for a moment and takes one hold for two. Where the suite may
    // (as root), the watcher runs before the players; it sleeps between its looks, so it
    // takes next to nothing from them.
    const sched_param first{1};
    pthread_setschedparam(impl->reader.native_handle(), SCHED_FIFO, &first);
}

HoldWatch::~HoldWatch()
{
    impl->stop = true;
    impl->reader.join();
    close(impl->fd);
}

std::vector<HoldWatch::Hold> HoldWatch::holds() const
{
    const std::lock_guard<std::mutex> guard(impl->lock);
    return stretches(impl->opens, true);
}

std::vector<HoldWatch::Hold> HoldWatch::reads() const
{
    const std::lock_guard<std::mutex> guard(impl->lock);
    return stretches(impl->opens, false);
}

bool HoldWatch::wait_for_holds(std::size_t count, double limit) const
{
    const auto until = Clock::now() + std::chrono::duration<double>(limit);
    while (Clock::now() < until) {
        if (holds().size() >= count) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

std::vector<std::string> emulator()
{
#ifdef E2E_EMULATOR
    std::istringstream in(E2E_EMULATOR);
    std::vector<std::string> words;
    for (std::string word; in >> word;) {
        words.push_back(word);
    }
    return words;
#else
    return {};
#endif
}

std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

double cpu_seconds_in(const std::string &stat_path)
{
    const std::string text = slurp(stat_path);
    const auto closing = text.rfind(')'); // the name before it may hold spaces
    if (closing == std::string::npos) {
        return 0;
    }
    std::istringstream fields(text.substr(closing + 2));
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
    return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double main_thread_cpu_seconds(pid_t pid)
{
    const std::string id = std::to_string(pid);
    const std::string task = "/proc/" + id + "/task/" + id;
    // In nanoseconds where the kernel keeps it: the stat file counts whole clock ticks, coarse
    // for a thread that runs for a few microseconds at a time.
    std::ifstream schedstat(task + "/schedstat");
    unsigned long long ran = 0;
    if (schedstat >> ran) {
        return static_cast<double>(ran) / 1e9;
    }
    return cpu_seconds_in(task + "/stat");
}

std::string noise(std::size_t size)
{
    std::mt19937 bits(7);
    std::string bytes;
    for (std::size_t i = 0; i < size; ++i) {
        bytes.push_back(static_cast<char>(bits() & 0xff));
    }
    return bytes;
}

namespace {

// What the suite decides for every program it starts, whatever the machine's own environment
// says: the framework's plug-ins, its registry, and a runtime directory. The framework reads
// the names ending in _1_0 first; the others are dropped so that they cannot mislead a reader.
std::map<std::string, std::string> suite_environment()
{
    return {{"GST_PLUGIN_SYSTEM_PATH_1_0", SUITE_PLUGIN_DIR},
            {"GST_PLUGIN_PATH_1_0", ""},
            {"GST_REGISTRY_1_0", SUITE_REGISTRY},
            {"XDG_RUNTIME_DIR", SUITE_RUNTIME_DIR}};
}

std::vector<std::string> environment_with(const std::map<std::string, std::string> &extra)
{
    std::map<std::string, std::string> chosen = suite_environment();
    for (const auto &[key, value] : extra) {
        chosen[key] = value;
    }
    std::vector<std::string> env;
    for (char **entry = environ; *entry != nullptr; ++entry) {
        const std::string text(*entry);
        const std::string key = text.substr(0, text.find('='));
        const bool unversioned =
            key == "GST_PLUGIN_SYSTEM_PATH" || key == "GST_PLUGIN_PATH" || key == "GST_REGISTRY";
        if (chosen.count(key) == 0 && !unversioned) {
            env.push_back(text);
        }
    }
    for (const auto &[key, value] : chosen) {
        env.push_back(key);
        env.back().append("=").append(value);
    }
    return env;
}

std::vector<char *> pointers(std::vector<std::string> &texts)
{
    std::vector<char *> result;
    result.reserve(texts.size() + 1);
    for (auto &text : texts) {
        result.push_back(text.data());
    }
    result.push_back(nullptr);
    return result;
}

// Blocks until the process has ended (and leaves it to be reaped), or until `until`; false
// then. Through a pidfd the exit is seen the moment it happens; where the system has none,
// by looking every 2 ms.
bool wait_for_exit(pid_t pid, Clock::time_point until)
{
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) {
            break;
        }
        if (pidfd >= 0) {
            pollfd ended{pidfd, POLLIN, 0};
            if (poll(&ended, 1, static_cast<int>(std::min<long long>(left, 1000))) > 0) {
                close(pidfd);
                return true;
            }
            continue;
        }
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == pid) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (pidfd >= 0) {
        close(pidfd);
    }
    return false;
}

} // namespace

Outcome run(const Launch &launch)
{
    const Scratch output;
    const std::string out_path = output.path("stdout");
    const std::string err_path = launch.err_file.empty() ? output.path("stderr") : launch.err_file;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (launch.closed_outputs) {
        posix_spawn_file_actions_addclose(&actions, 1);
        posix_spawn_file_actions_addclose(&actions, 2);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    if (!launch.cwd.empty()) {
        posix_spawn_file_actions_addchdir_np(&actions, launch.cwd.c_str());
    }

    std::vector<std::string> argv_text = launch.wrapper;
    std::map<std::string, std::string> env = launch.env;
    if (launch.wrapper.empty() && !launch.empty_argv && !emulator().empty()) {
        argv_text = emulator();
        // A library to preload is the target's: the emulator must not load it itself.
        const auto preload = env.find("LD_PRELOAD");
        if (preload != env.end()) {
            argv_text.insert(argv_text.end(), {"-E", "LD_PRELOAD=" + preload->second});
            env.erase(preload);
        }
    }
    if (!launch.empty_argv) {
        argv_text.push_back(launch.program);
        argv_text.insert(argv_text.end(), launch.args.begin(), launch.args.end());
    }
    std::vector<std::string> env_text = environment_with(env);
    std::vector<char *> argv = pointers(argv_text);
    std::vector<char *> envp = pointers(env_text);

    Outcome outcome;
    pid_t pid = -1;
    outcome.started = Clock::now();
    const std::string &program = argv_text.empty() ? launch.program : argv_text.front();
    const int spawned = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        throw std::runtime_error("cannot start " + program);
    }
    if (launch.meanwhile) {
        try {
            launch.meanwhile(pid, outcome.started);
        } catch (...) { // leave no player behind, holding a core
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            throw;
        }
    }

    const auto until = outcome.started + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(launch.limit));
    int status = 0;
    outcome.timed_out = !wait_for_exit(pid, until);
    if (outcome.timed_out) {
        kill(pid, SIGKILL);
    }
    outcome.ended = Clock::now();
    waitpid(pid, &status, 0);
    outcome.seconds = seconds_between(outcome.started, outcome.ended);
    outcome.status = WIFEXITED(status) && !outcome.timed_out ? WEXITSTATUS(status) : -1;
    outcome.signal = WIFSIGNALED(status) && !outcome.timed_out ? WTERMSIG(status) : 0;
    outcome.out = slurp(out_path);
    outcome.err = slurp(err_path);
    return outcome;
}

bool wait_for_text(const std::string &path, const std::string &text, double limit)
{
    const auto until = Clock::now() + std::chrono::duration<double>(limit);
    while (Clock::now() < until) {
        if (slurp(path).find(text) != std::string::npos) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

pid_t start_beside(const Launch &launch, const std::string &log, int fd3)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (fd3 >= 0) {
        posix_spawn_file_actions_adddup2(&actions, fd3, 3);
    }
    std::vector<std::string> argv_text{launch.program};
    argv_text.insert(argv_text.end(), launch.args.begin(), launch.args.end());
    std::vector<std::string> env_text = environment_with(launch.env);
    std::vector<char *> argv = pointers(argv_text);
    std::vector<char *> envp = pointers(env_text);
    pid_t pid = -1;
    const int spawned =
        posix_spawnp(&pid, launch.program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        throw std::runtime_error("cannot start " + launch.program);
    }
    return pid;
}

int stop_beside(pid_t pid, int signal, double limit)
{
    kill(pid, signal);
    if (!wait_for_exit(pid, Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                               std::chrono::duration<double>(limit)))) {
        kill(pid, SIGKILL);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

std::vector<std::string> player_wrapper()
{
    std::vector<std::string> words;
    const char *text = std::getenv("E2E_PLAYER_WRAPPER");
    std::istringstream in(text != nullptr ? text : "");
    for (std::string word; in >> word;) {
        words.push_back(word);
    }
    return words;
}

double slack(double seconds)
{
    const char *text = std::getenv("E2E_TIME_SCALE");
    const double scale = text != nullptr ? std::atof(text) : E2E_DEFAULT_TIME_SCALE;
    return seconds * (scale > 1.0 ? scale : 1.0);
}
