// The playback driver: one playbin, its bus loop and the hold after each start of playback.
#pragma once

#include "guard.h"
#include "media.h"
#include "outputs.h"

#include <gst/gst.h>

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
// Playback whose position has not moved for this many seconds short of its end is said to be
// stalled: longer than any pause of real media (a frame interval, a still with its sound).
constexpr gint64 STALL_AFTER = 10;
// A start that has lasted STALL_AFTER is said to wait for its media file only once the process
// has done next to no work (under WORKING_SHARE of a core) for this long, in nanoseconds: one
// held by its file waits, a slow board decoding its first frames is at work.
constexpr gint64 HELD_START_IDLE = 5 * GST_SECOND;

// A service whose file is missing at a start after the first that missed it waits this many
// seconds for it inside the start (playing it at once if it comes), and says it still waits
// at most once in this many: a month of waiting keeps the journal small.
constexpr gint64 MISSING_FILE_WAIT = 1200;
constexpr gint64 STILL_WAITING_SAID_EVERY = 3600;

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
    WorkSeen start_work;                // the process's work as the start last looked at it
    gint64 start_worked_at = -1;        // monotonic nanoseconds the start was last seen at work
    KmsScreen screen;                   // the screen the picture goes to through KMS, where chosen
    // Why the picture (the sound) goes nowhere, in a few words for the status; empty while it
    // goes to a screen (a sound output) or is not known yet.
    std::string no_picture;
    std::string no_sound;
    // The video sink's own counts of the plays before the current one (a flush or a new file
    // starts them again), and whether a sink counted at all.
    guint64 frames_shown = 0;
    guint64 frames_dropped = 0;
    bool frames_counted = false;
};

// Where the run stands, named from what the bus loop and the hold keep in the state record.
enum class LoopState {
    Starting,   // playbin has not reported PLAYING yet
    Playing,    // a play is under way
    Restarting, // a restart or a switch was issued and has not come back to PLAYING yet
    Ended,      // loop mode: the media reached its end, with no restart since
    Over,       // the run is over: the bus loop ends after its current pass
};

LoopState loop_state(const PlayerState &state);

// M:SS, or H:MM:SS from an hour on, of a position in nanoseconds.
std::string clock_text(gint64 nanoseconds);

// Sets state.terminate; the first reason given is the one the status tells.
void end_run(PlayerState &state, const std::string &why);

// The line the service manager shows: the file, the mode, the plays, where it stands or what it
// waits for, then "; no picture: WHY" and "; no sound: WHY" where either goes nowhere; once the
// run is over, why it ended.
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

// Adds the video sink's counts of the current play to the run's, before a flush or a new file
// starts them again.
void count_frames(PlayerState &state);

// At the end of a run where a video sink counted its frames: "Frames shown: N, dropped: M."
void say_frames(const PlayerState &state);

// Flushing seek to the beginning of the media.
void restart_from_beginning(PlayerState &state);

// Opens the probed file at the media path anew (playbin to READY and back to PLAYING); `ahead`,
// to PAUSED only, its first frame kept back: the restart after the hold plays it (play_prepared).
void switch_media(PlayerState &state, bool ahead = false);

// Plays the file switch_media opened ahead, once that is done.
void play_prepared(PlayerState &state);

// Waits for a switch made ready ahead to be done with playbin: before any other state change of
// it.
void finish_preparing(const MediaFile &media);

// Whether a switch made ready ahead may still be at work on playbin: it holds playbin's lock
// meanwhile, and any query of playbin would wait for it.
bool preparing_ahead();

// How long before the hold's end the next switch is made ready (nanoseconds).
gint64 prepare_lead();

// In loop mode, after the media's end while the hold runs on: a new file that has settled is
// tried at once, and once it plays and the hold has `left` (nanoseconds) no more than
// prepare_lead(), opened and prerolled so that the restart only starts it. `may_look`: the path
// may be looked at (once a second); otherwise only a trial under way is asked. On a wall this
// runs through the whole hold, and a trial's answer sets the wall's start for the new content.
void prepare_next_play(PlayerState &state, bool may_look, gint64 left);

// Called each time playbin itself reaches PLAYING: when the stream can seek, holds for the
// media's length plus END_MARGIN while polling the control file. May set state.terminate.
void wait_for_play_through(PlayerState &state);

// Whole seconds a hold lasts for a reported segment end (nanoseconds, -1 when unknown).
gint64 hold_seconds(gint64 segment_end);

// Whole seconds on a clock that never steps; the hold counts on it.
gint64 monotonic_seconds();

// The stop signal (SIGTERM: `systemctl stop`), an interrupt (SIGINT) and a hang-up (SIGHUP) end
// the run as a '2' does, each said in the status. Caught from the start of main.
void catch_stop_signals();

// The first of them caught, or 0. Safe from any thread.
int caught_signal();

// A descriptor that becomes readable once one of them is caught and stays so; -1 where there
// is none (a wait on it then ends on its timer).
int stop_signal_wake();

// "SIGTERM", "SIGINT" or "SIGHUP".
const char *signal_name(int number);

// Ends the run where a stop signal was caught; true if one was.
bool end_on_signal(PlayerState &state);

// The process's last step, from any thread: the keeper is told the run has ended, and an
// interrupt or a hang-up then ends the process by that same signal, so that whoever sent it
// sees it obeyed (systemd starts the unit again after either). Returns after a SIGTERM or no
// signal: the process exits with 0.
void leave_as_ended();

// Under the service (its runtime directory set): where the media file is missing and an earlier
// start has said so already, waits up to MISSING_FILE_WAIT for it, saying at most once in
// STILL_WAITING_SAID_EVERY that it still waits. True when the start goes on (the file is there,
// or this start is the first to miss it and says why as ever); false when the wait ended
// without it or a stop signal came.
bool await_missing_file(PlayerState &state);
