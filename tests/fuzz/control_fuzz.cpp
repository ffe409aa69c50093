// Arbitrary bytes as the control file, through the real reader and the three tests.
#include "control.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

std::string control_dir;
std::string control_path;

void remove_control_dir()
{
    unlink(control_path.c_str());
    rmdir(control_dir.c_str());
}

// What the reader must make of the file: its first line, at most 127 bytes of it, up to the
// first NUL; nothing at all for an empty file.
std::string first_line(const uint8_t *data, size_t size)
{
    std::string line;
    for (size_t i = 0; i < size && line.size() < CONTROL_LINE_SIZE - 1; ++i) {
        line.push_back(static_cast<char>(data[i]));
        if (data[i] == '\n') {
            break;
        }
    }
    return line.substr(0, line.find('\0'));
}

void check(bool holds, const char *what)
{
    if (!holds) {
        std::fprintf(stderr, "control string broken: %s\n", what);
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int * /*argc*/, char *** /*argv*/)
{
    char dir[] = "/tmp/control-fuzz.XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        std::abort();
    }
    control_dir = dir;
    control_path = control_dir + "/go";
    setenv("HEADLESS_PLAYER_CONTROL_FILE", control_path.c_str(), 1);
    std::atexit(remove_control_dir);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string before = control_string;
    std::FILE *file = std::fopen(control_path.c_str(), "wb");
    if (file == nullptr || std::fwrite(data, 1, size, file) != size || std::fclose(file) != 0) {
        std::abort();
    }

    read_control_file();

    const std::string now = control_string;
    check(std::memchr(control_string, '\0', CONTROL_LINE_SIZE) != nullptr, "no terminating NUL");
    check(now.size() <= CONTROL_LINE_SIZE - 1, "longer than 127 characters");
    check(now == (size == 0 ? before : first_line(data, size)), "not the file's first line");
    for (const char mode : {'0', '1', '2'}) {
        check(control_has(mode) == (now.find(mode) != std::string::npos), "mode test disagrees");
    }
    return 0;
}
