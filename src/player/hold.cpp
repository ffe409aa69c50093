#include "control.h"
#include "player.h"
#include "service.h"
#include "wall.h"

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

// The media still plays: its position moved in the last second and it has not reached the end
// it reported. Past that end too: the end reported at PLAYING is only an estimate when the
// file's header carries no duration (streamable WebM, raw MP3). Short of it, the machine fell
// behind (decoders on a busy core come late). After the real end the position stands still.
bool still_playing(const Progress &progress, gint64 segment_end)
{
    return progress.moved && (segment_end < 0 || progress.position != segment_end);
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

// What the steps of one hold share.
struct Hold {
    GstBus *bus;        // playbin's, looked at once a second; null when it has none
    int watch;          // tells of changes to the control file; -1 where there is none
    gint64 segment_end; // as reported at PLAYING, nanoseconds, -1 when unknown
    gint64 deadline;    // the monotonic second the hold ends in
    gint64 now;         // the latest reading of the clock
    Progress progress;  // where the media stood at the latest whole second
    gint64 ended_in;    // the second the media really ended in, once its end of stream is seen
    gint64 moved_in;    // the latest second the position moved in
    bool stopped;       // a '2' or an error ended the hold; nothing more is looked at
    bool followed;      // the media outlasted the deadline and the hold went on with it
    bool waited;        // a pass has waited for the control file
};

Hold begin_hold(const PlayerState &state, gint64 segment_end)
{
    Hold hold{};
    hold.bus = gst_element_get_bus(state.playbin);
    hold.watch = watch_control_file();
    hold.segment_end = segment_end;
    hold.now = monotonic_seconds();
    hold.deadline = hold.now + hold_seconds(segment_end);
    hold.now = monotonic_seconds();
    const gint64 position = query_position(state);
    hold.progress = Progress{hold.now, position, position >= 0};
    hold.ended_in = -1;
    hold.moved_in = hold.now;
    return hold;
}

// Every pass: a '2' ends the hold and the run at once.
void obey_control_file(PlayerState &state, Hold &hold)
{
    read_control_file_in_hold(hold.watch);
    if (control_has('2')) {
        end_run(state, "stopped by the control file");
    }
    if (control_has('2') || end_on_signal(state)) {
        hold.deadline = monotonic_seconds();
        hold.stopped = true;
    }
}

// The media has really ended. Short of the end it reported (a copy cut off, a broken header),
// the hold ends END_MARGIN after the real end, as after a right one. A right end comes within a
// second of its deadline (the bus is looked at once a second), and that deadline stands.
void end_at_real_end(Hold &hold)
{
    const gint64 after_end = hold.ended_in + END_MARGIN / GST_SECOND;
    if (hold.followed || after_end < hold.deadline - 1) {
        hold.deadline = after_end;
    }
}

// Once a second: a position that has not moved for STALL_AFTER seconds, short of the end and
// with no end of stream, is a source that stopped answering; said once. When it answers again
// the media plays on.
void notice_stall(PlayerState &state, Hold &hold)
{
    const bool at_end =
        hold.ended_in >= 0 || (hold.segment_end >= 0 && hold.progress.position >= hold.segment_end);
    if (hold.progress.moved || at_end || hold.progress.position < 0) {
        hold.moved_in = hold.now;
        state.stalled = false;
    } else if (!state.stalled && hold.now - hold.moved_in >= STALL_AFTER) {
        state.stalled = true;
        g_printerr("Playback stalled at %s: the media file does not answer.\n",
                   clock_text(hold.progress.position).c_str());
    }
}

// Once a second: where the media stands, and what the framework has said (an error ends the
// hold at once, an end of stream ends it shortly after the real end).
void look_once_a_second(PlayerState &state, Hold &hold)
{
    // A clip being made ready holds playbin's lock while its file opens, and a query would wait
    // for that open; the old clip has ended, there is nothing to sample.
    if (!preparing_ahead()) {
        sample(state, hold.progress, hold.now);
        state.position = hold.progress.position;
    }
    notice_stall(state, hold);
    tell_status(state);
    const gint64 ended_before = hold.ended_in;
    if (hold.bus != nullptr && look_at_bus(state, hold.bus, hold.now, hold.ended_in)) {
        hold.deadline = hold.now;
        hold.stopped = true;
    } else if (ended_before < 0 && hold.ended_in >= 0) {
        end_at_real_end(hold);
    }
}

// On a wall the hold ends on the wall's clock, in time for the next start on every screen.
void end_for_the_wall(const PlayerState &state, Hold &hold)
{
    if (!hold.stopped && wall_hold_over(state.media.switch_at)) {
        hold.deadline = hold.now;
        hold.stopped = true;
    }
}

// At the deadline: media still playing, past the end it reported or behind it, is given one
// more second, then looked at again; true when the hold goes on.
bool follow_the_media(Hold &hold)
{
    if (hold.stopped || hold.ended_in >= 0 || !still_playing(hold.progress, hold.segment_end)) {
        return false;
    }
    hold.deadline = std::max(hold.deadline, hold.now) + 1;
    hold.followed = true;
    return true;
}

// Nanoseconds to the hold's deadline from now (its whole second less the part of it gone).
gint64 time_left(const Hold &hold, gint64 into_second)
{
    const gint64 seconds = hold.deadline - hold.now;
    // An absurd reported length puts the deadline past what nanoseconds can count.
    if (seconds >= G_MAXINT64 / GST_SECOND) {
        return G_MAXINT64;
    }
    return seconds * GST_SECOND - into_second;
}

// How long a pass may wait for the control file at most: until the next whole second, when
// the bus, the position and the deadline are looked at, and, past the clip's end, until the
// next play is to be made ready. Nothing else is due between.
int pass_wait_ms(const Hold &hold)
{
    const gint64 into_second = monotonic_nanoseconds() % GST_SECOND;
    gint64 wait = GST_SECOND - into_second;
    if (hold.ended_in >= 0) {
        const gint64 before_ready = time_left(hold, into_second) - prepare_lead();
        if (before_ready > 0) {
            wait = std::min(wait, before_ready);
        }
    }
    return static_cast<int>(wait / GST_MSECOND) + 1;
}

// The life of a hold: obey the control file on every pass (each a read, then a wait for it to
// change or a stop signal, 100 ms at most where inotify hears every change, else 5 ms, and never
// past what is due next); once a second, look at the bus and the position; end at a real end;
// follow media that still plays. Then '0' ends the run.
void hold(PlayerState &state, gint64 segment_end)
{
    Hold hold = begin_hold(state, segment_end);
    do {
        // A '2' takes effect within one pass: the pass waits for the control file to change,
        // and never longer than a few milliseconds where a change may go unheard.
        while (hold.now < hold.deadline) {
            obey_control_file(state, hold);
            if (!state.stalled) { // playback standing still is no progress: the watchdog is not told
                service_alive();
            }
            // Waits rather than reads back to back: the processor is the framework's
            // threads' meanwhile, on a small board the picture's.
            if (!hold.stopped) {
                wait_for_control_file(hold.watch, stop_signal_wake(), pass_wait_ms(hold));
                hold.waited = true;
            }
            hold.now = monotonic_seconds();
            end_for_the_wall(state, hold);
            const bool looks = !hold.stopped && hold.now != hold.progress.sampled_at;
            if (looks) {
                look_once_a_second(state, hold);
            }
            // Past the media's end its last frame stays on the screen: a new file is tried then,
            // and made ready in the hold's last moments, so that its end only starts it. A wall's
            // screen tries it as soon as it settles, for the wall's start for it.
            if (!hold.stopped && (hold.ended_in >= 0 || wall_active())) {
                prepare_next_play(state, looks, time_left(hold, monotonic_nanoseconds() % GST_SECOND));
            }
        }
        // The last wait may have run a tenth of a second past the last read: the file is read
        // once more as the hold ends, so that what follows takes the control string as it
        // stands then. A hold of no pass reads nothing.
        if (!hold.stopped && hold.waited) {
            obey_control_file(state, hold);
        }
    } while (follow_the_media(hold));
    if (hold.bus != nullptr) {
        gst_object_unref(hold.bus);
    }
    unwatch_control_file();
    if (control_has('0')) {
        end_run(state, "played once");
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
        state.length = state.seek_enabled ? segment_end : -1;
        if (!state.seek_enabled) {
            g_print("Seeking is DISABLED for this stream.\n");
        } else {
            hold(state, segment_end);
        }
    }
    gst_mini_object_unref(GST_MINI_OBJECT_CAST(query));
}
