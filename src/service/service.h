// What the player tells the service manager that runs it: that playback has started, that it
// still turns, and a line of status. Nothing is told where no manager asked for it (run by hand,
// or by another supervisor).
#pragma once

#include <string>

// A manager asked to be told (systemd's NOTIFY_SOCKET is set).
bool service_listening();

// Playback has started: the service is up.
void service_ready();

// The player still turns. Reaches the manager at most once a second, however often it is called.
void service_alive();

// The status line the manager shows. Reaches it at most once a second, unless `now` (a last
// word before the end).
void service_status(const std::string &line, bool now = false);

// A status line from a thread other than the main one, told at once, unless no manager listens.
void service_status_now(const std::string &line);
