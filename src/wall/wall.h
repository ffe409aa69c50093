// A video wall: screens that loop one file and show each frame at the same moment, on one clock
// that the leader serves and each follower slaves its own to. Each play starts at a multiple of
// the hold's length on that clock, so every screen knows when the next one starts.
#pragma once

#include <gst/gst.h>

#include <string>

// The port the leader serves its clock on when WALL_PORT does not say.
constexpr guint16 WALL_DEFAULT_PORT = 5637;

// Reads the wall's settings from the environment (WALL_LEADER, WALL_FOLLOWERS, WALL_PORT) and,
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

// True once the wall's clock has reached the end of this play's hold: the next start is due,
// less the time a restart takes to be ready. Always false outside a wall.
bool wall_hold_over();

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
