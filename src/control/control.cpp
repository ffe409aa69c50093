#include "control.h"

#include <glib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

char control_string[CONTROL_LINE_SIZE] = "0";

namespace {

bool read_once = false;

// Why the control file could not be read last time; said once until it changes.
std::string unreadable_said;

// A control file that is there but cannot be read (its mode, a directory, a failing disk) would
// otherwise be ignored without a word, its '2' with it.
void say_unreadable(int error)
{
    const char *reason = std::strerror(error);
    if (unreadable_said != reason) {
        g_printerr("Cannot read the control file %s: %s\n", control_file_path(), reason);
        unreadable_said = reason;
    }
}

} // namespace

void read_control_file()
{
    read_once = true;
    // Opened anew on every poll: the writer may replace the file at any moment.
    std::FILE *file = std::fopen(control_file_path(), "r");
    if (file == nullptr) {
        if (errno == ENOENT) { // no control file: once mode, or the mode last read
            unreadable_said.clear();
        } else {
            say_unreadable(errno);
        }
        return;
    }
    char line[CONTROL_LINE_SIZE];
    const char *got = std::fgets(line, sizeof line, file);
    const int error = got == nullptr && std::ferror(file) != 0 ? errno : 0;
    std::fclose(file);
    if (error != 0) {
        say_unreadable(error);
        return;
    }
    unreadable_said.clear();
    if (got != nullptr) {
        std::strcpy(control_string, line);
    }
}

bool control_file_line(char (&line)[CONTROL_LINE_SIZE])
{
    std::FILE *file = std::fopen(control_file_path(), "r");
    if (file == nullptr) {
        return false;
    }
    const bool got = std::fgets(line, sizeof line, file) != nullptr;
    std::fclose(file);
    return got;
}

bool control_file_says(char ch)
{
    char line[CONTROL_LINE_SIZE];
    return control_file_line(line) && std::strchr(line, ch) != nullptr;
}

bool control_file_read()
{
    return read_once;
}

bool control_has(char ch)
{
    return std::strchr(control_string, ch) != nullptr;
}
