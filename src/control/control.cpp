#include "control.h"

#include <cstdio>
#include <cstring>

char control_string[CONTROL_LINE_SIZE] = "0";

void read_control_file()
{
    // Opened anew on every poll: the writer may replace the file at any moment.
    std::FILE *file = std::fopen(control_file_path(), "r");
    if (file == nullptr) {
        return;
    }
    char line[CONTROL_LINE_SIZE];
    const char *got = std::fgets(line, sizeof line, file);
    std::fclose(file);
    if (got != nullptr) {
        std::strcpy(control_string, line);
    }
}

bool control_has(char ch)
{
    return std::strchr(control_string, ch) != nullptr;
}
