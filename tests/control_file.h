// A control file of the test's own, named through HEADLESS_PLAYER_CONTROL_FILE.
#pragma once

#include <string>

// Points the test build's reader at a fresh file in a private directory; returns its path.
std::string use_private_control_file();

// Replaces the control file's content whole (written aside, then renamed over it).
void write_control_file(const std::string &path, const std::string &content);

// Puts the control string back to its start value, "0".
void reset_control_string();
