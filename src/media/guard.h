// The stop guard: what ends a run whose main thread is held inside the framework.
#pragma once

#include <gst/gst.h>

#include <string>

// A source that stops answering (a network share gone, a failing card) holds the framework: a
// run that must end exits without the pipeline once it has not reached NULL and the process has
// done no work for this long (nanoseconds). A healthy pipeline gets there in milliseconds, a slow
// board's in a few hundred; one still at work (a big frame decoding on a slow or shared core) is
// given up to STOP_PATIENCE_WORKING.
constexpr gint64 STOP_PATIENCE = 1 * GST_SECOND;
constexpr gint64 STOP_PATIENCE_WORKING = 5 * GST_SECOND;
// The process is at work while it uses at least this many percent of one core; one held by its
// source uses next to none (the guard's own wakes).
constexpr gint64 WORKING_SHARE = 5;

// The process's own view of its work: when it last looked (monotonic nanoseconds) and the
// processor time it had used by then.
struct WorkSeen {
    gint64 looked_at = -1;
    gint64 cpu = 0;
};

// Whether the process used at least WORKING_SHARE of a core since `seen` was last looked at
// (false at the first look); `seen` is moved on to now.
bool worked_since(WorkSeen &seen);

// Monotonic nanoseconds.
gint64 monotonic_nanoseconds();

// A main thread held inside one framework call this long is frozen there (a sink that no longer
// lets go of a seek or a state change): said, in the log and the status, before the service
// manager's watchdog (30 s) ends the process.
constexpr gint64 FROZEN_AFTER = 20 * GST_SECOND;

// A wait of the main thread longer than this (nanoseconds) is said, once: as long as playback
// standing still is given before it is said to be stalled.
constexpr gint64 WAIT_SAID_AFTER = 10 * GST_SECOND;

// The stop guard: a thread that watches the main thread while it waits inside the framework or
// at the media path. Between guard_enter and guard_leave, once playback has first started, it
// obeys a '2' in the control file by exiting with "Stopped by the control file while
// `waiting`.", and says `long_wait` (a whole line, or nothing when empty) once the wait has
// lasted WAIT_SAID_AFTER. A wait inside the framework (`framework`) held FROZEN_AFTER is said to
// be a freeze; one in the player's own call at the media path (a stat, an open) is not. Nested
// waits keep the outermost's words. In shut_down_guarded it
// exits once the pipeline has not reached NULL within STOP_PATIENCE of doing nothing
// (STOP_PATIENCE_WORKING in all).
void start_stop_guard();
void stop_stop_guard();
void guard_playback_started();
void guard_enter(const std::string &waiting, const std::string &long_wait = "", bool framework = true);
void guard_leave();
void shut_down_guarded(GstElement *element);
