// The media path: what stands there, and the trial of a new file before a switch to it.
#pragma once

#include <gst/gst.h>
#include <sys/stat.h>

#include <string>

// In loop mode a new or rewritten media file is switched to once the player has seen its size
// and modification time unchanged this long (nanoseconds) on its own monotonic clock: a copy
// still being written keeps changing.
constexpr gint64 MEDIA_SETTLE = 2 * GST_SECOND;
// A file that has kept changing (never held still for MEDIA_SETTLE) this long is said.
constexpr gint64 MEDIA_CHANGING_SAID = 60 * GST_SECOND;
// How long a file about to be switched to is given to show that the framework can play it. One
// that did not answer in that time (a share or a sync tool slow to fetch it) is tried again at
// each restart, once the trial before has let go of it, until it plays or changes.
constexpr gint64 PROBE_PATIENCE = 10 * GST_SECOND;
// The restart at which a trial begins waits this long for it (a healthy file answers in a
// fraction of it); after that the old clip is restarted and the trial asked at each restart.
constexpr gint64 PROBE_FIRST_WAIT = 1 * GST_SECOND;
// A switch is made ready (the new file opened and prerolled, its first frame kept back) this
// long before the hold's end at first, and then as long as the switches before it needed,
// within these bounds (nanoseconds). The old clip's last frame stays on the screen until then.
constexpr gint64 PREPARE_LEAD_LEAST = 300 * GST_MSECOND;
constexpr gint64 PREPARE_LEAD_MOST = 2 * GST_SECOND;
// The same read error of the same file (a bad stretch met at each play) is said again at most
// once in this long (nanoseconds).
constexpr gint64 READ_ERROR_SAID_EVERY = 3600 * GST_SECOND;

// The media file as playbin opened it, and what stands at its path since. All zero where the
// path named nothing.
struct MediaFile {
    const char *path = nullptr;  // the command line's, or null when none was given
    struct stat opened {};       // what the path named when playbin opened it
    bool lost = false;           // the opened file's bytes are gone (rewritten under it): no restart
    bool switching = false;      // opened anew, not yet back in PLAYING
    bool prepared = false;       // opened anew in a hold's last stretch, PAUSED until the hold ends
    struct stat seen {};         // a change not yet taken: what the path named when last changed
    gint64 seen_since = -1;      // monotonic nanoseconds `seen` was first seen at, or -1
    struct stat refused {};      // the last file that could not be played; not tried until it changes
    struct stat unanswered {};   // the last file whose trial did not answer: tried again at each restart
    GstElement *probe = nullptr; // a pipeline of its own prerolling `seen` into fake sinks, or null
    gint64 probe_started = -1;   // monotonic nanoseconds
    bool probe_waited = false;   // the restart that began the probe has waited for it: the old clip plays on
    std::string trouble;         // the last trouble said, not said again until it changes
    gint64 changing_since = -1;  // monotonic nanoseconds the path began to change without settling, or -1
    bool read_failed = false;    // the opened file, unchanged, could not be read: tried again as it stands
    gint64 retry_at = -1;        // monotonic nanoseconds a file that could not be read is next tried at
    struct stat unreadable {};   // the file whose read error was said last, kept through switches
    std::string unreadable_why;  // that error's words
    gint64 unreadable_said = -1; // monotonic nanoseconds it was said at
    bool again_said = true;      // the play after it said, once, that the file plays again
    std::string ends;            // the opened file's bytes at both ends, kept once it plays
    gint64 probed_length = -1;   // the length the latest trial that played found, or -1
    // On a wall: the file its trial showed to play, waiting for the start the wall takes it at.
    struct stat ready {};
    GstClockTime switch_at = GST_CLOCK_TIME_NONE;
};

// Notes what the media path names now, as playbin opens it.
void media_opened(MediaFile &media);

// media_opened at the start, with an open of the file: a start held there is said as a start
// that waits for the media file.
void media_at_start(MediaFile &media);

// The opened file plays: the bytes at both ends of it are kept where it still stands as playbin
// opened it, to tell an append (they stay) from a file written over (they go).
void media_playing(MediaFile &media);

// Why the file at `path` cannot be opened: the system's word for `error`. A file missing in a
// folder the unit keeps private (HEADLESS_PLAYER_PRIVATE_DIRS names them: its own /tmp, /var/tmp
// and /dev/shm) may well be there for everyone else: that is said too.
std::string unusable_reason(const char *path, int error);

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

// Nanoseconds since the probe under way began.
gint64 probe_age(const MediaFile &media);

// Whether the trial has prerolled and knows the clip's length; asks it nothing that waits.
bool trial_knows_its_length(const MediaFile &media);

// What the probe has shown, waiting up to `wait` nanoseconds for it. The probe is released
// once it has an answer; `reason` is the framework's word when the file cannot be played, or
// says that it did not answer within PROBE_PATIENCE.
enum class ProbeAnswer { Pending, Playable, Unplayable, Unanswered };
ProbeAnswer poll_probe(MediaFile &media, GstClockTime wait, std::string &reason);

// Releases a probe still under way. It is set to NULL and released on a thread of its own: a
// source held in a read keeps that from returning, and the main thread never waits for it.
void stop_probe(MediaFile &media);

// The file at the path cannot be played for now: said, and not tried again until it changes.
void refuse_media(MediaFile &media, const std::string &reason);

// The file's trial did not answer in time: said once, and tried again at each restart until it
// plays or changes.
void media_unanswered(MediaFile &media, const std::string &reason);

// The framework could not read the opened file, unchanged at its path (a bad moment of a card,
// a share gone, a bad stretch): said as the framework's error `said` once per file and error
// `why` (again at most once in READ_ERROR_SAID_EVERY), and tried again until it plays.
void media_unreadable(MediaFile &media, const std::string &why, const std::string &said);

// On a wall: the file the trial showed to play waits for the wall's start for it; true while
// it still stands unchanged at the path (until it is switched to).
bool wait_for_the_wall(MediaFile &media);

// Nanoseconds of the time of day of a file's last change.
gint64 modified_at(const struct stat &file);

// Says one trouble at the media path on standard error, unless it was the last one said.
void say_trouble(MediaFile &media, const std::string &line);

// The path's watcher has seen another file there than the one opened (no call of the player's
// own that a share could hold).
bool media_path_moved(const MediaFile &media);

// Whether the video sink shows the frame it prerolls on at once (the framework's default), or
// only at its time once playback starts.
void show_first_frame_at_once(GstElement *playbin, bool show);

// What became of the opened file itself since playbin opened it (the same file at the path):
// nothing, only appended to (its bytes all there, with more after them), or written otherwise
// (another size or time: its bytes are no longer the ones playing).
enum class MediaChange { None, Appended, Rewritten };
MediaChange media_change(const MediaFile &media);
