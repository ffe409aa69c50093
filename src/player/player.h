// The playback driver: one playbin, its bus loop and the hold after each start of playback.
#pragma once

#include <gst/gst.h>

struct PlayerState {
    GstElement *playbin = nullptr; // owned by main until shut-down
    bool terminate = false;        // once set, the bus loop ends after its current pass
    bool seek_enabled = false;     // the latest seeking query's answer
};

constexpr GstMessageType MESSAGE_FILTER = static_cast<GstMessageType>(
    GST_MESSAGE_EOS | GST_MESSAGE_ERROR | GST_MESSAGE_STATE_CHANGED | GST_MESSAGE_DURATION_CHANGED);
constexpr GstClockTime POLL_TIMEOUT = 100 * GST_MSECOND;
constexpr gint64 END_MARGIN = 2 * GST_SECOND;

// Takes messages off the bus until state.terminate is set; restarts the media on bus
// silence in loop mode.
void run_bus_loop(PlayerState &state, GstBus *bus);

// Dispatches one message the bus delivered; the caller releases it.
void handle_message(PlayerState &state, GstMessage *message);

// Flushing seek to the beginning of the media.
void restart_from_beginning(PlayerState &state);

// Called each time playbin itself reaches PLAYING: when the stream can seek, holds for the
// media's length plus END_MARGIN while polling the control file. May set state.terminate.
void wait_for_play_through(PlayerState &state);

// Whole seconds a hold lasts for a reported segment end (nanoseconds, -1 when unknown).
gint64 hold_seconds(gint64 segment_end);

// Whole seconds on a clock that never steps; the hold counts on it.
gint64 monotonic_seconds();
