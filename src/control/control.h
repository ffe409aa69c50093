// The control file and the control string: how an outside process steers the player.
#pragma once

#include <cstddef>

// One line of the control file, terminating NUL included.
constexpr std::size_t CONTROL_LINE_SIZE = 128;

// The last first line read from the control file; "0" (once mode) until one is read.
extern char control_string[CONTROL_LINE_SIZE];

// Where the control file lives. The shipped player answers "/.go"; the test build lets
// HEADLESS_PLAYER_CONTROL_FILE name another file so that tests never touch the real one.
const char *control_file_path();

// Copies the control file's first line (at most 127 characters) over the control string.
// A file that is missing, cannot be read or holds no line leaves the control string as it was;
// one that is there but cannot be read is said on standard error, once until the reason changes.
void read_control_file();

// Copies the control file's first line as it stands now into line; false when there is none
// (line is then not to be used). Like control_file_says, it changes nothing and says nothing.
bool control_file_line(char (&line)[CONTROL_LINE_SIZE]);

// True when ch occurs in the control file's first line as it stands now; the control string is
// left alone and nothing is said, so that another thread than the main one may ask.
bool control_file_says(char ch);

// True once read_control_file has been called: until then the control string is its default.
bool control_file_read();

// True when ch occurs in the control string.
bool control_has(char ch);

// A hold waits between its reads at most this long where a change of the file may go unheard
// (no inotify, a network share, FUSE, an overlay): a '2' is still obeyed within it.
constexpr int CONTROL_WAIT_MS = 5;
// ...and this long where the file and its directories are on this machine's own disks, whose
// every change inotify tells of at once: fewer wakes leave a small board's processor to the
// picture. Only a change it cannot hear (the file written in place through a bind mount from
// outside a container) waits for this timer.
constexpr int CONTROL_WAIT_HEARD_MS = 100;

// What tells a hold that the control file may have changed: an inotify descriptor watching the
// directories of the control file (and of where it links to) for changes to its name, made at
// the first hold and the same for every later one; -1 where the system
// gives none, and the hold then reads on the timer alone.
int watch_control_file();

// How long a wait for the control file lasts at most with this watch: CONTROL_WAIT_HEARD_MS
// where every change is heard of, else CONTROL_WAIT_MS.
int control_wait_ms(int watch);

// Returns when the watched control file or its directory changed, `wake` became readable (-1:
// none), a signal came to this thread, or after control_wait_ms(watch) or `at_most_ms`,
// whichever is first; with no watch (-1), on the timer alone.
void wait_for_control_file(int watch, int wake, int at_most_ms);

// read_control_file for a hold with this watch: where every change is heard of, through the
// file held open from the hold's first read on (one read a pass), opened anew whenever a change
// of its name is heard; elsewhere opened anew on every pass.
void read_control_file_in_hold(int watch);

// Ends a hold's use of the watch: the file it held is closed. The watch itself lasts for the
// run, and the next hold takes it up again.
void unwatch_control_file();
