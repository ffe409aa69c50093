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

// The player has decided to end (a '2', the end of a once run, a stop signal): the manager is
// told it stops, with the last status, and no ping follows. A thread the kernel still holds
// (a disk that does not answer) may keep the process from going for a while: the manager waits
// for it as for a stop, and does not take it for a freeze. Told once; safe from any thread.
void service_stopping(const std::string &line);

// Under a service manager the player runs in a child of the process the manager started, its
// keeper. A thread the kernel holds (a read from a disk that does not answer) keeps a process
// from going however it ends, and the manager sees the unit end only once its main process is
// gone: the keeper is that process. It passes the stop signals on, ends as the player ends, and
// once the player has said it decided to end, ends at most a second later whatever holds the
// player. Returns in the player's process (the only one, where no manager listens).
void keep_the_player();

// The player has decided to end, by `signal` (0: it exits with 0): told to the keeper, if any.
// Safe from any thread.
void tell_keeper_ended(int signal);

// The start takes longer than the manager's start time-out, by intent (a wait for a missing
// file): it is told to wait this many seconds more.
void service_extend_start(long long seconds);
