#include "media.h"
#include "player.h"
#include "wall.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

namespace {

// What the media path names, as a watcher of its own sees it twice a second, and since when it
// has named that unchanged. A file moved in during a long play has then held still by the
// restart after it, on the player's own clock; a stat held by a share holds only the watcher.
std::mutex watched_lock;
struct stat watched {};
gint64 watched_since = -1;
constexpr useconds_t WATCH_EVERY_US = 500 * 1000;

// What the state change that starts a trial returned, kept on the trial pipeline: its start and
// its end each run on a thread of their own.
constexpr const char *TRIAL_STARTED = "headless-player-trial-started";
constexpr int TRIAL_STARTING = -1;
constexpr useconds_t TRIAL_NAP_US = 10 * 1000;

std::atomic<int> &trial_start(GstElement *probe)
{
    return *static_cast<std::atomic<int> *>(g_object_get_data(G_OBJECT(probe), TRIAL_STARTED));
}

void forget_trial_start(gpointer started)
{
    delete static_cast<std::atomic<int> *>(started);
}

// Trials being ended on threads of their own. A new trial waits until none is left: a share that
// holds reads then holds one trial and its end, never one more at each restart.
std::atomic<int> trials_ending{0};

// A switch made ready in a hold: playbin taken to READY and prerolled on the new file on a thread
// of its own, so that the hold reads the control file on meanwhile; what PAUSED returned.
std::thread preparing;
std::atomic<int> prepare_started{TRIAL_STARTING};
// How long before the hold's end a switch is made ready (nanoseconds, main thread only): from
// READY the screen shows no frame, so no longer than the switch needs; longer after one that
// was not ready by the end, shorter after one that was.
gint64 lead_now = PREPARE_LEAD_LEAST;

bool same_time(const struct timespec &a, const struct timespec &b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool same_inode(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The same bytes: a write changes the size or the modification time, a move puts another file
// (inode) at the path. A change of mode, owner, links or attributes, or the file moved away and
// back, changes only the change time: nothing to show anew.
bool same_file(const struct stat &a, const struct stat &b)
{
    return same_inode(a, b) && a.st_size == b.st_size && same_time(a.st_mtim, b.st_mtim);
}

// A share that stops answering holds a stat or an open in the kernel: each is a wait the stop
// guard covers, named by the path.
void guard_path(const char *path)
{
    guard_enter(std::string(path) + " did not answer",
                std::string("No answer from ") + path + " for " +
                    std::to_string(WAIT_SAID_AFTER / GST_SECOND) + " s.\n",
                false);
}

int stat_guarded(const char *path, struct stat *now)
{
    guard_path(path);
    const int looked = stat(path, now);
    const int error = errno;
    guard_leave();
    errno = error;
    return looked;
}

// How many bytes at each end of the opened file stand for all of it: an append leaves them as
// playbin opened them, a copy written over the file does not.
constexpr off_t ENDS_KEPT = 4096;

// The first and the last ENDS_KEPT bytes of the first `size` of the file `at`, read at the path
// as the stop guard watches; empty where they cannot be read or the path names another file.
std::string ends_of(const char *path, const struct stat &at, off_t size)
{
    const off_t each = std::min(size, ENDS_KEPT);
    if (path == nullptr || each <= 0) {
        return {};
    }
    std::string ends(static_cast<std::size_t>(2 * each), '\0');
    guard_path(path);
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat opened {};
    const bool got = fd >= 0 && fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) &&
                     same_inode(opened, at) &&
                     pread(fd, ends.data(), static_cast<std::size_t>(each), 0) == each &&
                     pread(fd, ends.data() + each, static_cast<std::size_t>(each), size - each) == each;
    if (fd >= 0) {
        close(fd);
    }
    guard_leave();
    return got ? ends : std::string();
}

// What the path names now; all zero when it names nothing.
struct stat stat_of(const char *path)
{
    struct stat now {};
    if (path == nullptr || stat_guarded(path, &now) != 0) {
        now = {};
    }
    return now;
}

// Only appended to since playbin opened it (a recording still growing): the same file, longer,
// with the bytes playbin opened still at both ends of what it opened. The old clip plays on.
bool only_appended(const MediaFile &media, const struct stat &now)
{
    return same_inode(now, media.opened) && now.st_size > media.opened.st_size && !media.ends.empty() &&
           ends_of(media.path, media.opened, media.opened.st_size) == media.ends;
}

gint64 nanoseconds(clockid_t clock)
{
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<gint64>(now.tv_sec) * GST_SECOND + now.tv_nsec;
}

void watch_path(const char *path)
{
    for (;;) {
        struct stat now {};
        if (stat(path, &now) != 0) {
            now = {};
        }
        const gint64 at = nanoseconds(CLOCK_MONOTONIC);
        {
            const std::lock_guard<std::mutex> lock(watched_lock);
            if (watched_since < 0 || !same_file(now, watched)) {
                watched = now;
                watched_since = at;
            }
        }
        usleep(WATCH_EVERY_US);
    }
}

// From the first play on, for the rest of the run.
void watch_media_path(const char *path)
{
    static std::once_flag started;
    std::call_once(started, [path] { std::thread(watch_path, path).detach(); });
}

// Since when the path has named `now` unchanged: the earlier of the player's own first look at
// it and the watcher's.
gint64 unchanged_since(const struct stat &now, gint64 looked_since)
{
    const std::lock_guard<std::mutex> lock(watched_lock);
    return watched_since >= 0 && same_file(now, watched) ? std::min(looked_since, watched_since)
                                                         : looked_since;
}

std::string reason_for(const char *path, int error)
{
    std::string reason = std::strerror(error);
    const char *folders = g_getenv("HEADLESS_PLAYER_PRIVATE_DIRS");
    if (error != ENOENT || folders == nullptr || path == nullptr) {
        return reason;
    }
    gchar **words = g_strsplit(folders, " ", -1);
    for (gchar **word = words; *word != nullptr; ++word) {
        const std::size_t length = std::strlen(*word);
        if (length > 1 && std::strncmp(path, *word, length) == 0 && path[length] == '/') {
            reason.append(" in the unit's private ")
                .append(*word)
                .append(": the service cannot see the system's ");
            reason.append(*word);
            break;
        }
    }
    g_strfreev(words);
    return reason;
}

// A regular file the player may read. Opened without blocking, so that a FIFO put at the path
// never holds the player; playbin only ever opens what passed this.
bool usable(const char *path, std::string &reason)
{
    guard_path(path);
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    const int error = errno;
    guard_leave();
    if (fd < 0) {
        reason = reason_for(path, error);
        return false;
    }
    struct stat opened {};
    const bool regular = fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode);
    close(fd);
    if (!regular) {
        reason = "not a regular file";
    }
    return regular;
}

// The framework's own word for the first error a pipeline posted, or `otherwise`.
std::string first_error(GstElement *element, const char *otherwise)
{
    std::string reason = otherwise;
    GstBus *bus = gst_element_get_bus(element);
    GstMessage *message = nullptr;
    bool found = false;
    while ((message = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) != nullptr) {
        if (!found) {
            GError *error = nullptr;
            gst_message_parse_error(message, &error, nullptr);
            reason = error->message;
            g_clear_error(&error);
            found = true;
        }
        gst_mini_object_unref(GST_MINI_OBJECT_CAST(message));
    }
    gst_object_unref(bus);
    return reason;
}

// The framework's automatic choice of an output (what playbin plays into where it was given
// none): a bin that holds the sink it chose, or chooses anew each time it is made ready.
bool automatic_choice(GstElement *sink)
{
    GstElementFactory *factory = gst_element_get_factory(sink);
    const gchar *name =
        factory != nullptr ? gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)) : nullptr;
    return name != nullptr &&
           (std::strcmp(name, "autovideosink") == 0 || std::strcmp(name, "autoaudiosink") == 0);
}

// The element an automatic choice holds, or null.
GstElement *chosen_by(GstElement *choice)
{
    GstElement *chosen = nullptr;
    GstIterator *children = gst_bin_iterate_elements(GST_BIN(choice));
    GValue item = G_VALUE_INIT;
    if (gst_iterator_next(children, &item) == GST_ITERATOR_OK) {
        chosen = GST_ELEMENT(gst_object_ref(g_value_get_object(&item)));
    }
    g_value_unset(&item);
    gst_iterator_free(children);
    return chosen;
}

// What the automatic choice set on the element it chose (a fake sink keeps time, for one), set
// on another of its kind, fresh: every plain setting in which the two differ.
void copy_settings(GstElement *from, GstElement *to)
{
    guint count = 0;
    GParamSpec **properties = g_object_class_list_properties(G_OBJECT_GET_CLASS(from), &count);
    for (guint i = 0; i < count; ++i) {
        GParamSpec *property = properties[i];
        const GType type = G_TYPE_FUNDAMENTAL(property->value_type);
        const bool plain = type == G_TYPE_BOOLEAN || type == G_TYPE_INT || type == G_TYPE_UINT ||
                           type == G_TYPE_INT64 || type == G_TYPE_UINT64 || type == G_TYPE_FLOAT ||
                           type == G_TYPE_DOUBLE || type == G_TYPE_ENUM || type == G_TYPE_FLAGS ||
                           type == G_TYPE_STRING;
        if (!plain || (property->flags & G_PARAM_READWRITE) != G_PARAM_READWRITE ||
            (property->flags & G_PARAM_CONSTRUCT_ONLY) != 0 || std::strcmp(property->name, "name") == 0) {
            continue;
        }
        GValue value = G_VALUE_INIT;
        GValue fresh = G_VALUE_INIT;
        g_value_init(&value, property->value_type);
        g_value_init(&fresh, property->value_type);
        g_object_get_property(G_OBJECT(from), property->name, &value);
        g_object_get_property(G_OBJECT(to), property->name, &fresh);
        if (g_param_values_cmp(property, &value, &fresh) != 0) {
            g_object_set_property(G_OBJECT(to), property->name, &value);
        }
        g_value_unset(&fresh);
        g_value_unset(&value);
    }
    g_free(properties);
}

// The framework chooses outputs anew for every stream playbin opens, and a sink that fails to
// open a display can leave its connection behind (the GL sink leaks a thread and a descriptor
// each time). At a switch the outputs it chose are made playbin's own, one element of each, kept
// from switch to switch. Outputs given to playbin are left as they are.
void keep_chosen_outputs(GstElement *playbin)
{
    for (const char *property : {"video-sink", "audio-sink"}) {
        GstElement *sink = nullptr;
        g_object_get(playbin, property, &sink, nullptr);
        if (sink == nullptr) {
            continue;
        }
        GstElement *chosen = automatic_choice(sink) ? chosen_by(sink) : nullptr;
        gst_object_unref(sink);
        if (chosen == nullptr) {
            continue;
        }
        GstElementFactory *factory = gst_element_get_factory(chosen);
        GstElement *kept =
            factory != nullptr ? gst_element_factory_create(factory, GST_OBJECT_NAME(chosen)) : nullptr;
        if (kept != nullptr) {
            copy_settings(chosen, kept);
        }
        gst_object_unref(chosen);
        if (kept != nullptr) {
            g_object_set(playbin, property, kept, nullptr); // takes the floating reference
        }
    }
}

} // namespace

void media_opened(MediaFile &media)
{
    media.opened = stat_of(media.path);
    media.ends.clear();
    media.lost = false;
    media.seen_since = -1;
    media.trouble.clear();
}

void media_at_start(MediaFile &media)
{
    // The player's own stat and open, as the framework's will be: a share that holds either is
    // a start held by the media file, said as a held read is.
    guard_enter("the media file did not answer", "The start waits for the media file: it does not answer.\n",
                false);
    media_opened(media);
    std::string reason;
    if (media.path != nullptr && S_ISREG(media.opened.st_mode)) {
        usable(media.path, reason); // what it finds the framework says in its own words
    }
    guard_leave();
}

void media_playing(MediaFile &media)
{
    // Read once playback runs, not as the start opens the file: a share that does not answer
    // then holds the start, which the start's own wait tells.
    if (media.path != nullptr) {
        watch_media_path(media.path);
    }
    if (media.path != nullptr && media.ends.empty() && same_file(stat_of(media.path), media.opened)) {
        media.ends = ends_of(media.path, media.opened, media.opened.st_size);
    }
}

MediaLook look_at_media(MediaFile &media, std::string &reason)
{
    if (media.path == nullptr) {
        return MediaLook::Unchanged;
    }
    struct stat now {};
    if (stat_guarded(media.path, &now) != 0) {
        reason = reason_for(media.path, errno);
        media.seen_since = -1;
        return MediaLook::Unusable;
    }
    const gint64 at = nanoseconds(CLOCK_MONOTONIC);
    if (!media.lost && same_file(now, media.opened)) {
        media.seen_since = -1;
        media.changing_since = -1;
        // What playbin holds open it plays on; that the path can no longer be opened is said.
        if (!usable(media.path, reason)) {
            return MediaLook::Unusable;
        }
        media.trouble.clear();
        return MediaLook::Unchanged;
    }
    if (media.lost && media.read_failed && same_file(now, media.opened)) {
        if (!usable(media.path, reason)) {
            return MediaLook::Unusable;
        }
        if (at < media.retry_at) {
            return MediaLook::Settling;
        }
        media.seen = now; // the same bytes, tried again as they stand
        return MediaLook::Settled;
    }
    if (same_inode(now, media.opened) && (media.lost || !only_appended(media, now))) {
        // Written over in place: the old bytes are gone.
        media.lost = true;
        media.read_failed = false;
    }
    if (!usable(media.path, reason)) {
        media.seen_since = -1;
        return MediaLook::Unusable;
    }
    if (same_file(now, media.refused)) {
        media.changing_since = -1;
        return MediaLook::Refused;
    }
    if (same_file(now, media.unanswered)) {
        media.changing_since = -1;
        media.seen = now;
        return trials_ending > 0 ? MediaLook::Settling : MediaLook::Settled;
    }
    if (media.seen_since < 0 || !same_file(now, media.seen)) {
        media.seen = now;
        media.seen_since = at;
    }
    // Counted on the player's own clock alone: a file's times are the writer's (a server's clock
    // hours off, FAT's 2 s steps, a time set long ago), never a sign that the writing is over.
    if (at - unchanged_since(now, media.seen_since) >= MEDIA_SETTLE) {
        media.changing_since = -1;
        return MediaLook::Settled;
    }
    if (media.changing_since < 0) {
        media.changing_since = at;
    } else if (at - media.changing_since >= MEDIA_CHANGING_SAID) {
        say_trouble(media, std::string(media.path) + " keeps changing: waiting for it to hold still for " +
                               std::to_string(MEDIA_SETTLE / GST_SECOND) + " s.\n");
    }
    return MediaLook::Settling;
}

MediaChange media_change(const MediaFile &media)
{
    if (media.path == nullptr) {
        return MediaChange::None;
    }
    const struct stat now = stat_of(media.path);
    if (!same_inode(now, media.opened) || same_file(now, media.opened)) {
        return MediaChange::None;
    }
    return only_appended(media, now) ? MediaChange::Appended : MediaChange::Rewritten;
}

void start_probe(MediaFile &media)
{
    // The same elements as the player's, into fake sinks: what this one cannot preroll, playbin
    // could not play either.
    media.probe = gst_element_factory_make("playbin", "probe");
    if (media.probe == nullptr) {
        refuse_media(media, "no playbin to try it with");
        return;
    }
    gchar *uri = g_filename_to_uri(media.path, nullptr, nullptr);
    g_object_set(media.probe, "uri", uri, "video-sink", gst_element_factory_make("fakesink", nullptr),
                 "audio-sink", gst_element_factory_make("fakesink", nullptr), nullptr);
    g_free(uri);
    media.probe_started = nanoseconds(CLOCK_MONOTONIC);
    g_object_set_data_full(G_OBJECT(media.probe), TRIAL_STARTED, new std::atomic<int>(TRIAL_STARTING),
                           forget_trial_start);
    // PAUSED opens the file in the thread that asks for it, and a share may hold the open: the
    // playing clip, the watchdog and a stop never wait for it.
    std::thread([probe = GST_ELEMENT(gst_object_ref(media.probe))] {
        trial_start(probe) = gst_element_set_state(probe, GST_STATE_PAUSED);
        gst_object_unref(probe);
    }).detach();
}

ProbeAnswer poll_probe(MediaFile &media, GstClockTime wait, std::string &reason)
{
    const int started = trial_start(media.probe);
    ProbeAnswer answer = started == GST_STATE_CHANGE_SUCCESS || started == GST_STATE_CHANGE_NO_PREROLL
                             ? ProbeAnswer::Playable
                             : ProbeAnswer::Pending;
    if (answer == ProbeAnswer::Pending) {
        GstBus *bus = gst_element_get_bus(media.probe);
        GstMessage *message = gst_bus_timed_pop_filtered(
            bus, wait, static_cast<GstMessageType>(GST_MESSAGE_ERROR | GST_MESSAGE_ASYNC_DONE));
        gst_object_unref(bus);
        if (message != nullptr) {
            if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
                GError *error = nullptr;
                gst_message_parse_error(message, &error, nullptr);
                reason = error->message;
                g_clear_error(&error);
                answer = ProbeAnswer::Unplayable;
            } else {
                answer = ProbeAnswer::Playable;
            }
            gst_mini_object_unref(GST_MINI_OBJECT_CAST(message));
        } else if (probe_age(media) >= PROBE_PATIENCE) {
            reason = "no answer within " + std::to_string(PROBE_PATIENCE / GST_SECOND) + " s";
            answer = ProbeAnswer::Unanswered;
        }
    }
    media.probed_length = -1;
    if (answer == ProbeAnswer::Playable &&
        !gst_element_query_duration(media.probe, GST_FORMAT_TIME, &media.probed_length)) {
        media.probed_length = -1;
    }
    if (answer != ProbeAnswer::Pending) {
        stop_probe(media);
    }
    return answer;
}

bool trial_knows_its_length(const MediaFile &media)
{
    gint64 length = -1;
    return media.probe != nullptr &&
           gst_element_get_state(media.probe, nullptr, nullptr, 0) == GST_STATE_CHANGE_SUCCESS &&
           gst_element_query_duration(media.probe, GST_FORMAT_TIME, &length) && length > 0;
}

gint64 probe_age(const MediaFile &media)
{
    return nanoseconds(CLOCK_MONOTONIC) - media.probe_started;
}

void stop_probe(MediaFile &media)
{
    if (media.probe == nullptr) {
        return;
    }
    // NULL waits for the probe's streaming threads, and one held in a read by a share waits as
    // long as the read: the playing clip, the watchdog and a stop do not.
    ++trials_ending;
    std::thread([probe = media.probe] {
        // Not before the start has returned: NULL asked first would be undone by it.
        while (trial_start(probe) == TRIAL_STARTING) {
            usleep(TRIAL_NAP_US);
        }
        gst_element_set_state(probe, GST_STATE_NULL);
        gst_object_unref(probe);
        // The probe's threads freed their decoders' memory; the C library would keep it for them.
        malloc_trim(0);
        --trials_ending;
    }).detach();
    media.probe = nullptr;
}

void refuse_media(MediaFile &media, const std::string &reason)
{
    if (media.read_failed && same_file(media.seen, media.opened)) {
        // Still unreadable: already said, tried again a little later.
        media.retry_at = nanoseconds(CLOCK_MONOTONIC) + MEDIA_SETTLE;
        return;
    }
    media.refused = media.seen;
    media.seen_since = -1; // nothing settles now until the file changes
    say_trouble(media, std::string("Cannot play ") + media.path + " yet: " + reason + "\n");
}

void media_unanswered(MediaFile &media, const std::string &reason)
{
    if (media.read_failed && same_file(media.seen, media.opened)) {
        media.retry_at = nanoseconds(CLOCK_MONOTONIC) + MEDIA_SETTLE;
        return;
    }
    media.unanswered = media.seen;
    say_trouble(media, std::string("Cannot play ") + media.path + " yet: " + reason + "\n");
}

void media_unreadable(MediaFile &media, const std::string &why, const std::string &said)
{
    const gint64 at = nanoseconds(CLOCK_MONOTONIC);
    // Kept apart from the trouble last said, which each switch clears: a bad stretch is met at
    // every play, and each would say it anew.
    if (!same_file(media.opened, media.unreadable) || why != media.unreadable_why ||
        at - media.unreadable_said >= READ_ERROR_SAID_EVERY) {
        g_printerr("%s", said.c_str());
        media.unreadable = media.opened;
        media.unreadable_why = why;
        media.unreadable_said = at;
        media.again_said = false;
    }
    media.read_failed = true;
    media.retry_at = at + MEDIA_SETTLE;
}

gint64 modified_at(const struct stat &file)
{
    return static_cast<gint64>(file.st_mtim.tv_sec) * GST_SECOND + file.st_mtim.tv_nsec;
}

bool wait_for_the_wall(MediaFile &media)
{
    if (media.switch_at == GST_CLOCK_TIME_NONE) {
        return false;
    }
    if (!same_file(stat_of(media.path), media.ready)) {
        media.switch_at = GST_CLOCK_TIME_NONE; // changed again: it settles anew
        media.ready = {};
        return false;
    }
    return true;
}

void say_trouble(MediaFile &media, const std::string &line)
{
    if (line != media.trouble) {
        g_printerr("%s", line.c_str());
        media.trouble = line;
    }
}

bool media_path_moved(const MediaFile &media)
{
    const std::lock_guard<std::mutex> lock(watched_lock);
    return watched_since >= 0 && !same_file(watched, media.opened);
}

void show_first_frame_at_once(GstElement *playbin, bool show)
{
    GstElement *sink = nullptr;
    g_object_get(playbin, "video-sink", &sink, nullptr);
    if (sink == nullptr) {
        return;
    }
    const auto set = [show](GObject *element) {
        if (g_object_class_find_property(G_OBJECT_GET_CLASS(element), "show-preroll-frame") != nullptr) {
            g_object_set(element, "show-preroll-frame", show ? TRUE : FALSE, nullptr);
        }
    };
    set(G_OBJECT(sink));
    if (GST_IS_BIN(sink)) {
        GstIterator *elements = gst_bin_iterate_recurse(GST_BIN(sink));
        GValue item = G_VALUE_INIT;
        while (gst_iterator_next(elements, &item) == GST_ITERATOR_OK) {
            set(G_OBJECT(g_value_get_object(&item)));
            g_value_reset(&item);
        }
        g_value_unset(&item);
        gst_iterator_free(elements);
    }
    gst_object_unref(sink);
}

gint64 prepare_lead()
{
    return lead_now;
}

bool preparing_ahead()
{
    return preparing.joinable();
}

void finish_preparing(const MediaFile &media)
{
    if (preparing.joinable()) {
        guard_enter(std::string("new content from ") + media.path + " was being opened",
                    std::string("No answer from ") + media.path + " for " +
                        std::to_string(WAIT_SAID_AFTER / GST_SECOND) + " s while it was being opened.\n");
        preparing.join();
        guard_leave();
    }
}

void switch_media(PlayerState &state, bool ahead)
{
    MediaFile &media = state.media;
    finish_preparing(media);
    if (!same_file(stat_of(media.path), media.seen)) {
        return; // changed again since it was probed: the next look starts over
    }
    const bool again = media.read_failed && same_file(media.seen, media.opened);
    if (ahead) {
        // READY ends the old decoders' threads, which takes a while at 1080p: the hold goes on
        // reading the control file meanwhile. Its first frame waits for the start, as a
        // restart's would.
        keep_chosen_outputs(state.playbin);
        media_opened(media);
        prepare_started = TRIAL_STARTING;
        preparing = std::thread([&state] {
            gst_element_set_state(state.playbin, GST_STATE_READY);
            keep_kms_screen(state.playbin, state.screen);
            malloc_trim(0);
            show_first_frame_at_once(state.playbin, false);
            prepare_started = gst_element_set_state(state.playbin, GST_STATE_PAUSED);
        });
        media.switching = true;
        media.read_failed = false;
        media.unanswered = {};
        media.prepared = true;
        return;
    }
    // READY closes the old file; back to PLAYING opens the path and finds the media in it anew.
    guard_enter(std::string("new content from ") + media.path + " was being opened",
                std::string("No answer from ") + media.path + " for " +
                    std::to_string(WAIT_SAID_AFTER / GST_SECOND) + " s while it was being opened.\n");
    keep_chosen_outputs(state.playbin);
    gst_element_set_state(state.playbin, GST_STATE_READY);
    keep_kms_screen(state.playbin, state.screen);
    malloc_trim(0); // the old file's decoders are gone: their memory goes back too
    media_opened(media);
    show_first_frame_at_once(state.playbin, true);
    if (media.switch_at != GST_CLOCK_TIME_NONE) {
        wall_before_switch(state.playbin, media.switch_at, media.probed_length);
    } else {
        wall_before_restart(state.playbin, -1);
    }
    media.switch_at = GST_CLOCK_TIME_NONE;
    media.ready = {};
    const GstStateChangeReturn started = gst_element_set_state(state.playbin, GST_STATE_PLAYING);
    guard_leave();
    if (started == GST_STATE_CHANGE_FAILURE) {
        media.lost = true;
        refuse_media(media, first_error(state.playbin, "it does not start"));
        return;
    }
    media.switching = true;
    media.read_failed = false;
    media.unanswered = {};
    state.ended = false;
    state.restart_issued_at = monotonic_seconds();
    if (again) {
        if (!media.again_said) {
            g_print("Playing %s again\n", media.path);
            media.again_said = true;
        }
    } else {
        g_print("Playing new content from %s\n", media.path);
    }
}

void play_prepared(PlayerState &state)
{
    MediaFile &media = state.media;
    media.prepared = false;
    finish_preparing(media);
    if (prepare_started == GST_STATE_CHANGE_FAILURE) {
        media.lost = true;
        refuse_media(media, first_error(state.playbin, "it does not start"));
        return;
    }
    const bool ready = gst_element_get_state(state.playbin, nullptr, nullptr, 0) == GST_STATE_CHANGE_SUCCESS;
    lead_now =
        ready ? std::max(PREPARE_LEAD_LEAST, lead_now * 4 / 5) : std::min(PREPARE_LEAD_MOST, lead_now * 2);
    show_first_frame_at_once(state.playbin, true);
    wall_before_restart(state.playbin, -1);
    // From PAUSED: nothing more is opened, and the state change returns at once.
    if (gst_element_set_state(state.playbin, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        media.lost = true;
        refuse_media(media, first_error(state.playbin, "it does not start"));
        return;
    }
    state.ended = false;
    state.restart_issued_at = monotonic_seconds();
    g_print("Playing new content from %s\n", media.path);
}

std::string unusable_reason(const char *path, int error)
{
    return reason_for(path, error);
}
