/*
 * Gives a test its own control file, at a path in a new directory that holds no file until the
 * first write.
 */
#include "control_file.h"

#include "control.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

std::string use_private_control_file()
{
    // mkdtemp fills in the X's in place, so this must be a writable array.
    char dir[] = "/tmp/headless-player-test.XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    const std::string path = std::string(dir) + "/go";
    setenv("HEADLESS_PLAYER_CONTROL_FILE", path.c_str(), 1);
    return path;
}

void write_control_file(const std::string &path, const std::string &content)
{
    const std::string aside = path + ".new";
    {
        // The inner block closes and so flushes the stream before the rename; otherwise a reader
        // could find the content cut short.
        std::ofstream out(aside, std::ios::binary | std::ios::trunc);
        out << content;
    }
    if (std::rename(aside.c_str(), path.c_str()) != 0) {
        throw std::runtime_error("rename failed");
    }
}

void reset_control_string()
{
    std::strcpy(control_string, "0");
}
