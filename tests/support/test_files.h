// Files of a test's own: a private directory, and whole-file replacement.
#pragma once

#include <string>

// A private directory for one test; removed with everything in it when the test ends.
struct Scratch {
    std::string dir;
    Scratch();
    ~Scratch();
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;
    std::string path(const std::string &name) const { return dir + "/" + name; }
};

// Replaces the file's content whole: written aside, then renamed over it, as a careful
// controller does.
void write_atomically(const std::string &path, const std::string &content);
