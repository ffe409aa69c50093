// Preloaded into the player: WALL_CLOCK_STEP_AFTER seconds after start (1 when unset) the time
// of day steps by WALL_CLOCK_STEP seconds, as when a device without a clock battery learns the
// time or NTP sets a clock that was far off.
// NOLINTBEGIN(readability-inconsistent-declaration-parameter-name): libc's own names
#include <dlfcn.h>
#include <sys/time.h>

#include <cstdlib>
#include <ctime>

namespace {

using clock_gettime_fn = int (*)(clockid_t, timespec *);

clock_gettime_fn real_clock_gettime()
{
    static auto real = reinterpret_cast<clock_gettime_fn>(dlsym(RTLD_NEXT, "clock_gettime"));
    return real;
}

time_t step_now()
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
    return t.tv_sec - loaded.tv_sec >= after ? step : 0;
}

} // namespace

extern "C" int clock_gettime(clockid_t id, timespec *out) noexcept
{
    const int result = real_clock_gettime()(id, out);
    if (result == 0 && (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE)) {
        out->tv_sec += step_now();
    }
    return result;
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
// NOLINTEND(readability-inconsistent-declaration-parameter-name)
