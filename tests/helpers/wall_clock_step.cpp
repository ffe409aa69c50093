// Preloaded into the player: a screen's clocks as a board's own crystal and its time keeping
// make them.
// - WALL_CLOCK_RATE (1 when unset): every clock a program reads through the C library (the
//   monotonic one, which the wall's clocks count on, and the time of day) runs at this rate from
//   the load on, or from the machine's monotonic time WALL_CLOCK_ORIGIN (nanoseconds), so that a
//   board whose player starts again keeps its clocks; the framework's waits until a time on them
//   (clock_nanosleep, futex, the C library's condition variables) wait until that time at that
//   rate. A raw clock_gettime system call reads the
//   machine's own clock.
// - WALL_CLOCK_STEP_AFTER seconds after start (1 when unset), the time of day steps by
//   WALL_CLOCK_STEP seconds, as when a device without a clock battery learns the time or NTP sets
//   a clock that was far off.
// libc's own names and variadic syscall:
// NOLINTBEGIN(readability-inconsistent-declaration-parameter-name,cppcoreguidelines-pro-type-vararg)
#include <dlfcn.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/time.h>

#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <ctime>

namespace {

using clock_gettime_fn = int (*)(clockid_t, timespec *);
using clock_nanosleep_fn = int (*)(clockid_t, int, const timespec *, timespec *);
using syscall_fn = long (*)(long, ...);

clock_gettime_fn real_clock_gettime()
{
    static auto real = reinterpret_cast<clock_gettime_fn>(dlsym(RTLD_NEXT, "clock_gettime"));
    return real;
}

clock_nanosleep_fn real_clock_nanosleep()
{
    static auto real = reinterpret_cast<clock_nanosleep_fn>(dlsym(RTLD_NEXT, "clock_nanosleep"));
    return real;
}

syscall_fn real_syscall()
{
    static auto real = reinterpret_cast<syscall_fn>(dlsym(RTLD_NEXT, "syscall"));
    return real;
}

std::int64_t ns_of(const timespec &t)
{
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

timespec timespec_of(std::int64_t ns)
{
    timespec t{};
    t.tv_sec = static_cast<time_t>(ns / 1000000000);
    t.tv_nsec = static_cast<long>(ns % 1000000000);
    return t;
}

double rate()
{
    static const double value = [] {
        const char *text = std::getenv("WALL_CLOCK_RATE");
        const double r = text != nullptr ? std::atof(text) : 1.0;
        return r > 0 ? r : 1.0;
    }();
    return value;
}

// The clocks that run at the rate, and each one's real time at the load, where the rate starts.
constexpr int CLOCKS = 16;
std::int64_t origin[CLOCKS];

bool at_rate(clockid_t id)
{
    return id == CLOCK_MONOTONIC || id == CLOCK_MONOTONIC_COARSE || id == CLOCK_BOOTTIME ||
           id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE;
}

__attribute__((constructor)) void note_origins()
{
    timespec monotonic{};
    real_clock_gettime()(CLOCK_MONOTONIC, &monotonic);
    const char *text = std::getenv("WALL_CLOCK_ORIGIN");
    const std::int64_t since = text != nullptr ? ns_of(monotonic) - std::atoll(text) : 0;
    for (clockid_t id = 0; id < CLOCKS; ++id) {
        timespec t{};
        if (at_rate(id) && real_clock_gettime()(id, &t) == 0) {
            origin[id] = ns_of(t) - since;
        }
    }
}

std::int64_t step_now()
{
    static const timespec loaded = [] {
        timespec t{};
        real_clock_gettime()(CLOCK_MONOTONIC, &t);
        return t;
    }();
    static const time_t step = [] {
        const char *text = std::getenv("WALL_CLOCK_STEP");
        return text != nullptr ? static_cast<time_t>(std::atoll(text)) : time_t{0};
    }();
    static const time_t after = [] {
        const char *text = std::getenv("WALL_CLOCK_STEP_AFTER");
        return text != nullptr ? static_cast<time_t>(std::atoll(text)) : time_t{1};
    }();
    timespec t{};
    real_clock_gettime()(CLOCK_MONOTONIC, &t);
    return t.tv_sec - loaded.tv_sec >= after ? static_cast<std::int64_t>(step) * 1000000000 : 0;
}

bool realtime(clockid_t id)
{
    return id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE;
}

// The clock's time, as the program is given it, at the machine's `real` time on it.
std::int64_t faked(clockid_t id, std::int64_t real)
{
    const std::int64_t o = origin[id];
    const auto at = o + static_cast<std::int64_t>(static_cast<double>(real - o) * rate());
    return realtime(id) ? at + step_now() : at;
}

// The machine's time on the clock when the program's reads give `fake`.
std::int64_t real_at(clockid_t id, std::int64_t fake)
{
    const std::int64_t o = origin[id];
    const std::int64_t unstepped = realtime(id) ? fake - step_now() : fake;
    return o + static_cast<std::int64_t>(static_cast<double>(unstepped - o) / rate());
}

} // namespace

extern "C" int clock_gettime(clockid_t id, timespec *out) noexcept
{
    const int result = real_clock_gettime()(id, out);
    if (result == 0 && id >= 0 && id < CLOCKS && at_rate(id)) {
        *out = timespec_of(faked(id, ns_of(*out)));
    }
    return result;
}

extern "C" int clock_nanosleep(clockid_t id, int flags, const timespec *request, timespec *remain)
{
    if (request == nullptr || id < 0 || id >= CLOCKS || !at_rate(id)) {
        return real_clock_nanosleep()(id, flags, request, remain);
    }
    const std::int64_t asked = ns_of(*request);
    const timespec real = timespec_of((flags & TIMER_ABSTIME) != 0
                                          ? real_at(id, asked)
                                          : static_cast<std::int64_t>(static_cast<double>(asked) / rate()));
    return real_clock_nanosleep()(id, flags, &real, remain);
}

// The framework waits until a time on the monotonic clock (or the time of day) with a futex.
extern "C" long syscall(long number, ...)
{
    va_list list;
    va_start(list, number);
    long a[6];
    for (long &arg : a) {
        arg = va_arg(list, long);
    }
    va_end(list);
    if (number == SYS_futex && a[3] != 0) {
        const int op = static_cast<int>(a[1]);
        const int command = op & FUTEX_CMD_MASK;
        // The call passes the timeout's address as a long.
        const auto *timeout = reinterpret_cast<const timespec *>(a[3]); // NOLINT(performance-no-int-to-ptr)
        timespec real{};
        if (command == FUTEX_WAIT_BITSET) {
            const clockid_t id = (op & FUTEX_CLOCK_REALTIME) != 0 ? CLOCK_REALTIME : CLOCK_MONOTONIC;
            real = timespec_of(real_at(id, ns_of(*timeout)));
            return real_syscall()(number, a[0], a[1], a[2], &real, a[4], a[5]);
        }
        if (command == FUTEX_WAIT) {
            real = timespec_of(static_cast<std::int64_t>(static_cast<double>(ns_of(*timeout)) / rate()));
            return real_syscall()(number, a[0], a[1], a[2], &real, a[4], a[5]);
        }
    }
    return real_syscall()(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

// The C library's condition variables wait with futexes of their own, not through syscall():
// a wait until a time on a slow clock would end at once, again and again, until it came.
extern "C" int pthread_cond_clockwait(pthread_cond_t *cond, pthread_mutex_t *mutex, clockid_t id,
                                      const timespec *until)
{
    using wait_fn = int (*)(pthread_cond_t *, pthread_mutex_t *, clockid_t, const timespec *);
    static auto real = reinterpret_cast<wait_fn>(dlsym(RTLD_NEXT, "pthread_cond_clockwait"));
    if (id < 0 || id >= CLOCKS || !at_rate(id)) {
        return real(cond, mutex, id, until);
    }
    const timespec at = timespec_of(real_at(id, ns_of(*until)));
    return real(cond, mutex, id, &at);
}

extern "C" int pthread_cond_timedwait(pthread_cond_t *cond, pthread_mutex_t *mutex, const timespec *until)
{
    using wait_fn = int (*)(pthread_cond_t *, pthread_mutex_t *, const timespec *);
    static auto real = reinterpret_cast<wait_fn>(dlsym(RTLD_NEXT, "pthread_cond_timedwait"));
    // The C library keeps the clock a condition variable was made for in bit 1 of __wrefs.
    const clockid_t id = (cond->__data.__wrefs & 2U) != 0 ? CLOCK_MONOTONIC : CLOCK_REALTIME;
    const timespec at = timespec_of(real_at(id, ns_of(*until)));
    return real(cond, mutex, &at);
}

extern "C" time_t time(time_t *out) noexcept
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    if (out != nullptr) {
        *out = now.tv_sec;
    }
    return now.tv_sec;
}

extern "C" int gettimeofday(timeval *out, void * /*zone*/) noexcept
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    out->tv_sec = now.tv_sec;
    out->tv_usec = now.tv_nsec / 1000;
    return 0;
}
// NOLINTEND(readability-inconsistent-declaration-parameter-name,cppcoreguidelines-pro-type-vararg)
