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
// In loop mode a new or rewritten media file is switched to once it has held still this long
// (nanoseconds), counted from its own last change: a copy still being written keeps changing.
constexpr gint64 MEDIA_SETTLE = 2 * GST_SECOND;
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
// Playback whose position has not moved for this many seconds short of its end is said to be
// stalled: longer than any pause of real media (a frame interval, a still with its sound).
constexpr gint64 STALL_AFTER = 10;
// How long a file about to be switched to is given to show that the framework can play it.
constexpr gint64 PROBE_PATIENCE = 10 * GST_SECOND;

// The media file as playbin opened it, and what stands at its path since. All zero where the
// path named nothing.
struct MediaFile {
    const char *path = nullptr;  // the command line's, or null when none was given
    struct stat opened {};       // what the path named when playbin opened it
    bool lost = false;           // the opened file's bytes are gone (rewritten under it): no restart
    bool switching = false;      // opened anew, not yet back in PLAYING
    struct stat seen {};         // a change not yet taken: what the path named when last changed
    gint64 seen_since = -1;      // monotonic nanoseconds `seen` was first seen at, or -1
    struct stat refused {};      // the last file that could not be played; not tried until it changes
    GstElement *probe = nullptr; // a pipeline of its own prerolling `seen` into fake sinks, or null
    gint64 probe_started = -1;   // monotonic nanoseconds
    bool probe_ready = false;    // the probe reached PAUSED without prerolling
    std::string trouble;         // the last trouble said, not said again until it changes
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
    bool ended = false;                 // the media reached its end in loop mode, with no restart since
    std::set<std::string> missing_said; // the missing plug-ins and outputs already reported in this run
    int plays = 0;                      // how often playbin has reported PLAYING
    gint64 position = -1;               // nanoseconds, as last sampled; -1 when unknown
    gint64 length = -1;                 // nanoseconds, as reported at PLAYING; -1 when unknown
    std::string ended_why;              // what ended the run, once it is over
    bool stalled = false;               // the position stands still short of the end (said once)
};

// The stop guard: a thread that watches the main thread while it waits inside the framework.
// Between guard_enter and guard_leave it obeys a '2' in the control file by exiting; in
// shut_down_guarded it exits once the pipeline has not reached NULL within STOP_PATIENCE of
// doing nothing (STOP_PATIENCE_WORKING in all).
void start_stop_guard();
void stop_stop_guard();
void guard_enter();
void guard_leave();
void shut_down_guarded(GstElement *element);

// M:SS, or H:MM:SS from an hour on, of a position in nanoseconds.
std::string clock_text(gint64 nanoseconds);

// Sets state.terminate; the first reason given is the one the status tells.
void end_run(PlayerState &state, const std::string &why);

// The line the service manager shows: the file, the mode, the plays, where it stands or what it
// waits for; once the run is over, why it ended.
std::string status_line(const PlayerState &state);

// Tells the service manager the status line, where one listens (at most once a second, unless
// `now`).
void tell_status(const PlayerState &state, bool now = false);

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

// What stands at the media path, at a restart in loop mode.
enum class MediaLook {
    Unchanged, // the file playbin opened, as it was
    Unusable,  // nothing, nothing readable or no regular file: `reason` says which
    Settling,  // a new or rewritten file that changed less than MEDIA_SETTLE ago
    Refused,   // the file that could not be played, unchanged since
    Settled,   // a new or rewritten file that has held still: ready to be probed
};
MediaLook look_at_media(MediaFile &media, std::string &reason);

// Starts prerolling the settled file in a pipeline of its own; the playing one is not touched.
void start_probe(MediaFile &media);

// What the probe has shown, waiting up to `wait` nanoseconds for it. The probe is released
// once it has an answer; `reason` is the framework's word when the file cannot be played.
enum class ProbeAnswer { Pending, Playable, Unplayable };
ProbeAnswer poll_probe(MediaFile &media, GstClockTime wait, std::string &reason);

// Releases a probe still under way.
void stop_probe(MediaFile &media);

// The file at the path cannot be played for now: said, and not tried again until it changes.
void refuse_media(MediaFile &media, const std::string &reason);

// Says one trouble at the media path on standard error, unless it was the last one said.
void say_trouble(MediaFile &media, const std::string &line);

// True when the opened file itself has been written since it was opened (the same file at
// the path, another size or time): its bytes are no longer the ones playing.
bool media_rewritten(const MediaFile &media);

// Opens the probed file at the media path anew (playbin to READY and back to PLAYING).
void switch_media(PlayerState &state);

// Called each time playbin itself reaches PLAYING: when the stream can seek, holds for the
// media's length plus END_MARGIN while polling the control file. May set state.terminate.
void wait_for_play_through(PlayerState &state);

// Whole seconds a hold lasts for a reported segment end (nanoseconds, -1 when unknown).
gint64 hold_seconds(gint64 segment_end);

// Whole seconds on a clock that never steps; the hold counts on it.
gint64 monotonic_seconds();
