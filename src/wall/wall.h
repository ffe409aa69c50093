// A video wall: screens that loop one file and show each frame at the same moment, on one clock
// that the leader serves and each follower slaves its own to. Each play starts at a multiple of
// the hold's length on that clock, so every screen knows when the next one starts.
#pragma once

#include <gst/gst.h>

#include <string>

// The port the leader serves its clock on when WALL_PORT does not say.
constexpr guint16 WALL_DEFAULT_PORT = 5637;

// New content is taken this long after its modification time at the earliest (WALL_SWITCH_MARGIN,
// whole seconds, when it does not say): the player's settling (two seconds still, seen twice a
// second), its trial of the file, and a few seconds' leeway for the copies to the screens.
constexpr gint64 WALL_DEFAULT_SWITCH_MARGIN = 6 * GST_SECOND;
// A file time further ahead of the screen's time of day than this is no plan but a wrong clock:
// the file is taken at the next start it can make.
constexpr gint64 WALL_SWITCH_AHEAD_MOST = 600 * GST_SECOND;

// Reads the wall's settings from the environment (WALL_LEADER, WALL_FOLLOWERS, WALL_PORT,
// WALL_SWITCH_MARGIN) and,
// in a wall, makes its clock: served on the port by a leader, asked for by a follower. Says what
// is wrong with a setting; a screen whose settings make no wall plays on its own as always.
void wall_open();

// Releases the clock and the socket behind it.
void wall_close();

// True when this screen is a leader or a follower.
bool wall_active();

// Starts playbin. In a wall: on the wall's clock, joining the play in progress at the frame the
// other screens show, or waiting for the next start when the wall is between plays.
GstStateChangeReturn wall_start_playing(GstElement *playbin);

// In a wall, before playbin is sent back to the beginning or opens new media of `length`
// nanoseconds (-1 when not yet known): the play then starts at the wall's next start.
void wall_before_restart(GstElement *playbin, gint64 length);

// The start on the wall's clock at which new content is taken. Every screen restarts its plays
// at the same moments, and looks at its media path there: the wall switches at the first of
// those at least the margin after the file's modification time `file_time` (time of day,
// nanoseconds) on the wall's clock, and the new content's first play is its first start from
// then, on the grid of its plays of `length` nanoseconds. Where that restart has passed (the copy
// came late, or its time was kept from an old file) or lies too far ahead, the next one this
// screen can make. GST_CLOCK_TIME_NONE outside a wall or where the new length is unknown.
GstClockTime wall_switch_start(gint64 file_time, gint64 length);

// The rule itself, at the wall's time `now`: `file_age` is the screen's time of day less the
// file's time (negative for a time ahead); the current plays last `period` (-1 when unknown),
// the new ones `new_period`.
GstClockTime wall_switch_start_at(GstClockTime now, gint64 file_age, gint64 margin, gint64 period,
                                  gint64 new_period);

// Nanoseconds from now to `start` on the wall's clock (0 once it has passed, or outside a wall).
gint64 wall_time_to(GstClockTime start);

// True once new content due at `start` is to be opened: as long before it as a restart.
bool wall_switch_due(GstClockTime start);

// True when a play of the current media of `length`, begun at the next start, is over (its hold
// too) before new content due at `start` is opened. Where it would not be, the screen waits on
// the old clip's last frame: every screen with the file waits the same.
bool wall_play_fits_before(gint64 length, GstClockTime start);

// Before playbin opens new content of `length` taken at the wall's `start`.
void wall_before_switch(GstElement *playbin, GstClockTime start, gint64 length);

// True in a wall once a restart must be under way to make the next start (a wait for anything
// else, a new file's trial, would make this screen miss it).
bool wall_restart_due();

// True once the wall's clock has reached the end of this play's hold: the next start is due,
// or new content's wall start `switch_at` (GST_CLOCK_TIME_NONE for none) that comes first, less
// the time a restart takes to be ready. Always false outside a wall.
bool wall_hold_over(GstClockTime switch_at = GST_CLOCK_TIME_NONE);

// ", leader of a wall on port P" or ", follower of ADDRESS, in sync, its clock +0.4 ms off";
// empty outside a wall.
std::string wall_status_text();

// The hold's length for media of `length` nanoseconds (-1 when unknown), as the hold counts it:
// whole seconds of the media plus two.
gint64 wall_period(gint64 length);

// The start, at or after `after`, of a play on a wall whose plays last `period` nanoseconds.
GstClockTime wall_next_start(GstClockTime after, gint64 period);

// The test build's record of the frames shown (HEADLESS_PLAYER_FRAME_TRACE names the file): the
// video goes to a fake sink that renders on the clock, and each frame's time is written there.
// Does nothing in the shipped program.
void trace_frames(GstElement *playbin);
