/*
 * Gives a test a private directory under /tmp and swaps file content by rename.
 */
#include "test_files.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

Scratch::Scratch()
{
    char name[] = "/tmp/headless-player-test.XXXXXX";
    if (mkdtemp(name) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    dir = name;
}

Scratch::~Scratch()
{
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

void write_atomically(const std::string &path, const std::string &content)
{
    const std::string aside = path + ".new";
    {
        // The stream closes, and so flushes, at the end of this block; renaming earlier could
        // expose an incomplete file.
        std::ofstream out(aside, std::ios::binary | std::ios::trunc);
        out << content;
    }
    if (std::rename(aside.c_str(), path.c_str()) != 0) {
        throw std::runtime_error("rename failed");
    }
}
