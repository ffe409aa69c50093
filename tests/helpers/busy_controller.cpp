// A controller gone wild: rewrites the control file as fast as it can for a while, in every
// way a writer may (truncate and write in place, rename over it, delete and re-create),
// never with a '2' in it; then writes "2" and exits. Prints how many writes it made.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void put(const std::string &path, const char *text, int flags)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | flags, 0644);
    if (fd < 0) {
        std::perror(path.c_str());
        std::exit(1);
    }
    const auto length = std::strlen(text);
    if (write(fd, text, length) != static_cast<ssize_t>(length)) {
        std::perror(path.c_str());
        std::exit(1);
    }
    close(fd);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: busy_controller CONTROL_FILE SECONDS\n");
        return 2;
    }
    const std::string path = argv[1];
    const std::string aside = path + ".new";
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(std::atof(argv[2]));
    const char *const lines[] = {"0\n", "1\n", "noise\n", "", "01\n", "1", "\n", "x0x\r\n"};
    long writes = 0;
    while (std::chrono::steady_clock::now() < until) {
        const char *line = lines[writes % 8];
        switch ((writes / 8) % 3) {
        case 0: // in place
            put(path, line, O_TRUNC);
            break;
        case 1: // aside, then renamed over it
            put(aside, line, O_TRUNC);
            std::rename(aside.c_str(), path.c_str());
            break;
        default: // gone for a moment, then back
            unlink(path.c_str());
            put(path, line, O_EXCL);
            break;
        }
        ++writes;
    }
    put(aside, "2\n", O_TRUNC);
    std::rename(aside.c_str(), path.c_str());
    std::printf("%ld\n", writes);
    return 0;
}
