// The playback driver: one playbin, its bus loop and the hold after each start of playback.
#pragma once

#include <gst/gst.h>
#include <sys/stat.h>

#include <set>
#include <string>

// Element messages carry the framework's word that a plug-in is missing for a stream.
constexpr GstMessageType MESSAGE_FILTER =
    static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR | GST_MESSAGE_STATE_CHANGED |
                                GST_MESSAGE_DURATION_CHANGED | GST_MESSAGE_ELEMENT);
constexpr GstClockTime POLL_TIMEOUT = 100 * GST_MSECOND;
constexpr gint64 END_MARGIN = 2 * GST_SECOND;
// A restart that has not brought playbin back to PLAYING is tried again after this many whole
// seconds, twice as long each further time, up to RESTART_PATIENCE_MOST.
constexpr gint64 RESTART_PATIENCE_FIRST = 2;
constexpr gint64 RESTART_PATIENCE_MOST = 16;
// A media file that changed is opened anew once it has held still this many whole seconds (a
// copy still being written keeps changing), or at the latest MEDIA_SETTLE_MOST seconds after
// the change was first seen: meanwhile the control file is not read, so a '2' waits too.
constexpr gint64 MEDIA_SETTLE = 2;
constexpr gint64 MEDIA_SETTLE_MOST = 10;

// The media file as it was when playbin opened it, and as it was last seen.
// All zero where the path named nothing.
struct MediaFile {
    const char *path = nullptr; // the command line's, or null when none was given
    struct stat opened {};      // what the path named when playbin opened it
    struct stat seen {};        // a change not yet taken: what the path named when last changed
    gint64 seen_since = -1;     // monotonic second `seen` was first seen in, or -1: no change
    gint64 changed_at = -1;     // monotonic second the change was first seen in, or -1
};

struct PlayerState {
    GstElement *playbin = nullptr; // owned by main until shut-down
    bool terminate = false;        // once set, the bus loop ends after its current pass
    bool seek_enabled = false;     // the latest seeking query's answer
    // Messages a hold took off the bus (it looks for errors and the end while it holds), owned
    // here until the bus loop handles them, in their order, before any newer one.
    GQueue held_messages = G_QUEUE_INIT;
    gint64 restart_issued_at = -1; // monotonic second of a restart not yet back in PLAYING, or -1
    gint64 restart_patience = RESTART_PATIENCE_FIRST; // seconds before that restart is tried again
    MediaFile media;                                  // what a restart in loop mode looks at before it seeks
    std::set<std::string> missing_said;               // the missing plug-ins already reported in this run
};

// Takes messages off the bus until state.terminate is set; restarts the media on bus
// silence in loop mode. Before it returns, reports every error still queued.
void run_bus_loop(PlayerState &state, GstBus *bus);

// Dispatches one message the bus delivered; the caller releases it.
void handle_message(PlayerState &state, GstMessage *message);

// Prints every error waiting on the bus, in its order, and takes it off; with `once_each`, an
// error the same as one printed before (source, text and details) is not printed again.
void report_posted_errors(PlayerState &state, GstBus *bus, bool once_each);

// Flushing seek to the beginning of the media.
void restart_from_beginning(PlayerState &state);

// Notes what the media path names now, as playbin opens it.
void media_opened(MediaFile &media);

// What a restart finds at the media path.
enum class MediaLook { Unchanged, Settling, Replaced };
MediaLook look_at_media(MediaFile &media);

// Opens the media path anew (playbin to READY and back to PLAYING); sets state.terminate when
// it cannot start.
void reopen_media(PlayerState &state);

// Called each time playbin itself reaches PLAYING: when the stream can seek, holds for the
// media's length plus END_MARGIN while polling the control file. May set state.terminate.
void wait_for_play_through(PlayerState &state);

// Whole seconds a hold lasts for a reported segment end (nanoseconds, -1 when unknown).
gint64 hold_seconds(gint64 segment_end);

// Whole seconds on a clock that never steps; the hold counts on it.
gint64 monotonic_seconds();
