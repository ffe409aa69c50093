#include "control.h"
#include "player.h"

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

void hold(PlayerState &state, gint64 segment_end)
{
    gint64 length = hold_seconds(segment_end); // grows while the media outlasts its reported end
    gint64 start = monotonic_seconds();
    gint64 now = monotonic_seconds();
    const gint64 position = query_position(state);
    Progress progress{now, position, position >= 0};
    bool stopped = false;
    for (;;) {
        // Back to back, no sleep: a '2' takes effect within one pass.
        while (now < start + length) {
            read_control_file();
            if (control_has('2')) {
                start = monotonic_seconds() - length;
                state.terminate = true;
                stopped = true;
            }
            now = monotonic_seconds();
            if (!stopped && now != progress.sampled_at) {
                sample(state, progress, now);
            }
        }
        if (stopped || !still_playing(progress, segment_end)) {
            break;
        }
        ++length; // one more second, then look again
    }
    if (control_has('0')) {
        state.terminate = true;
    }
}

} // namespace

gint64 hold_seconds(gint64 segment_end)
{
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
