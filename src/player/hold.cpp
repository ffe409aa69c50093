#include "control.h"
#include "player.h"

#include <sched.h>

#include <algorithm>

namespace {

// Where the media stood at the latest whole second of a hold.
struct Progress {
    gint64 sampled_at; // the second of the latest sample
    gint64 position;   // nanoseconds, -1 when playbin could not say
    bool moved;        // the position changed since the sample before, or that one is unknown
};

gint64 query_position(const PlayerState &state)
{
    gint64 position = -1;
    if (!gst_element_query_position(state.playbin, GST_FORMAT_TIME, &position)) {
        return -1;
    }
    return position;
}

void sample(const PlayerState &state, Progress &progress, gint64 now)
{
    const gint64 position = query_position(state);
    progress.moved = position >= 0 && (progress.position < 0 || position != progress.position);
    progress.position = position;
    progress.sampled_at = now;
}

// The end reported at PLAYING is only an estimate when the file's header carries no duration
// (streamable WebM, raw MP3). Past that end the media plays on for as long as its position
// keeps moving; after the real end it stands still, wherever it stopped.
bool still_playing(const Progress &progress, gint64 segment_end)
{
    const bool past_reported_end = segment_end < 0 || progress.position > segment_end;
    return past_reported_end && progress.moved;
}

// Takes what the bus loop would take off the bus; true when an error was among it. An error is
// handled at once: it ends the run, and waiting for the hold to be over would hide it for as
// long as the media claims to last. Everything else waits in the state for the bus loop, in its
// order; the end of stream still has its effect there, after the hold, with the control string
// as the hold leaves it. `ended_in` gets the second the first end of stream was posted in.
bool look_at_bus(PlayerState &state, GstBus *bus, gint64 now, gint64 &ended_in)
{
    GstMessage *message = nullptr;
    while ((message = gst_bus_pop_filtered(bus, MESSAGE_FILTER)) != nullptr) {
        if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
            handle_message(state, message);
            gst_mini_object_unref(GST_MINI_OBJECT_CAST(message));
            return true;
        }
        if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ELEMENT) { // a missing plug-in is said now
            handle_message(state, message);
            gst_mini_object_unref(GST_MINI_OBJECT_CAST(message));
            continue;
        }
        if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS && ended_in < 0) {
            ended_in = now - 1; // the bus was looked at a second ago
        }
        g_queue_push_tail(&state.held_messages, message);
    }
    return false;
}

void hold(PlayerState &state, gint64 segment_end)
{
    GstBus *bus = gst_element_get_bus(state.playbin);
    const gint64 margin = END_MARGIN / GST_SECOND;
    gint64 now = monotonic_seconds();
    gint64 deadline = now + hold_seconds(segment_end);
    now = monotonic_seconds();
    const gint64 position = query_position(state);
    Progress progress{now, position, position >= 0};
    gint64 ended_in = -1; // the second the media really ended in, once its end of stream is seen
    bool stopped = false;
    bool followed = false; // the media outlasted its reported end and the hold went on with it
    for (;;) {
        // Back to back, no sleep: a '2' takes effect within one pass.
        while (now < deadline) {
            read_control_file();
            if (control_has('2')) {
                deadline = monotonic_seconds();
                state.terminate = true;
                stopped = true;
            }
            // Gives the rest of this time slice to the framework's threads: on a single core
            // the decoders would otherwise fall behind the clock and every frame come late.
            sched_yield();
            now = monotonic_seconds();
            if (stopped || now == progress.sampled_at) {
                continue;
            }
            sample(state, progress, now);
            const gint64 ended_before = ended_in;
            if (bus != nullptr && look_at_bus(state, bus, now, ended_in)) {
                deadline = now;
                stopped = true;
            } else if (ended_before < 0 && ended_in >= 0) {
                // The media has really ended. Short of the end it reported (a copy cut off, a
                // broken header), the hold ends END_MARGIN after the real end, as after a right
                // one. A right end comes within a second of its deadline (the bus is looked at
                // once a second), and that deadline stands.
                const gint64 after_end = ended_in + margin;
                if (followed || after_end < deadline - 1) {
                    deadline = after_end;
                }
            }
        }
        if (stopped || ended_in >= 0 || !still_playing(progress, segment_end)) {
            break;
        }
        deadline = std::max(deadline, now) + 1; // one more second, then look again
        followed = true;
    }
    if (bus != nullptr) {
        gst_object_unref(bus);
    }
    if (control_has('0')) {
        state.terminate = true;
    }
}

} // namespace

gint64 hold_seconds(gint64 segment_end)
{
    // END_MARGIN is whole seconds, so for an end of zero or more the quotient splits exactly,
    // and an end near the largest value cannot overflow the sum.
    if (segment_end >= 0) {
        return segment_end / GST_SECOND + END_MARGIN / GST_SECOND;
    }
    return (segment_end + END_MARGIN) / GST_SECOND;
}

void wait_for_play_through(PlayerState &state)
{
    GstQuery *query = gst_query_new_seeking(GST_FORMAT_TIME);
    if (!gst_element_query(state.playbin, query)) {
        g_printerr("Seeking query failed.");
    } else {
        gboolean seekable = FALSE;
        gint64 segment_start = 0;
        gint64 segment_end = 0;
        gst_query_parse_seeking(query, nullptr, &seekable, &segment_start, &segment_end);
        state.seek_enabled = seekable != FALSE;
        if (!state.seek_enabled) {
            g_print("Seeking is DISABLED for this stream.\n");
        } else {
            hold(state, segment_end);
        }
    }
    gst_mini_object_unref(GST_MINI_OBJECT_CAST(query));
}
