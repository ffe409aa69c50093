// Preloaded into the player: a read of the file STALL_READS_FILE names does not return while the
// file STALL_READS_FLAG names exists, as a read from a network share that went away or a failing
// card hangs in the kernel. Once the flag is gone the read goes on.
// With STALL_READS_WORK=SECONDS a flagged read instead works the processor for at most that long,
// as an element still at its work through a stop (a big frame decoding on a slow or shared core).
// With STALL_READS_FAIL set a flagged read fails at once with EIO, as a card or a share has a bad
// moment; with STALL_READS_FAIL=FROM-TO only a read of a byte in [FROM, TO) does, as a bad
// stretch of a card fails each time it is read.
// NOLINTBEGIN(readability-inconsistent-declaration-parameter-name): libc's own names
#include <dlfcn.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

using read_fn = ssize_t (*)(int, void *, size_t);

read_fn real_read()
{
    static auto real = reinterpret_cast<read_fn>(dlsym(RTLD_NEXT, "read"));
    return real;
}

bool reads_the_file(int fd)
{
    const char *file = std::getenv("STALL_READS_FILE");
    if (file == nullptr) {
        return false;
    }
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[PATH_MAX];
    const ssize_t length = readlink(link, target, sizeof target - 1);
    if (length <= 0) {
        return false;
    }
    target[length] = '\0';
    return std::strcmp(target, file) == 0;
}

double seconds_now()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

void wait_while_flagged()
{
    const char *flag = std::getenv("STALL_READS_FLAG");
    const char *work = std::getenv("STALL_READS_WORK");
    const double until = work != nullptr ? seconds_now() + std::atof(work) : 0;
    const timespec nap{0, 10L * 1000 * 1000};
    while (flag != nullptr && access(flag, F_OK) == 0) {
        if (work == nullptr) {
            nanosleep(&nap, nullptr);
        } else if (seconds_now() >= until) {
            return;
        }
    }
}

// The read of `count` bytes at the descriptor's offset meets the failing range, or there is none.
bool in_failing_range(const char *range, int fd, size_t count)
{
    long long from = 0;
    long long to = 0;
    if (std::sscanf(range, "%lld-%lld", &from, &to) != 2) {
        return true;
    }
    const off_t at = lseek(fd, 0, SEEK_CUR);
    return at >= 0 && at < to && at + static_cast<off_t>(count) > from;
}

} // namespace

extern "C" ssize_t read(int fd, void *buffer, size_t count)
{
    if (reads_the_file(fd)) {
        if (const char *range = std::getenv("STALL_READS_FAIL")) {
            const char *flag = std::getenv("STALL_READS_FLAG");
            if (flag != nullptr && access(flag, F_OK) == 0 && in_failing_range(range, fd, count)) {
                errno = EIO;
                return -1;
            }
        } else {
            wait_while_flagged();
        }
    }
    return real_read()(fd, buffer, count);
}
// NOLINTEND(readability-inconsistent-declaration-parameter-name)
