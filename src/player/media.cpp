#include "media.h"
#include "player.h"
#include "wall.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace {

bool same_time(const struct timespec &a, const struct timespec &b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool same_inode(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The same file, unchanged: a copy over it changes its size or times (the change time even
// where the modification time is copied along), a move puts another file (inode) at the path.
bool same_file(const struct stat &a, const struct stat &b)
{
    return same_inode(a, b) && a.st_size == b.st_size && same_time(a.st_mtim, b.st_mtim) &&
           same_time(a.st_ctim, b.st_ctim);
}

// What the path names now; all zero when it names nothing.
struct stat stat_of(const char *path)
{
    struct stat now {};
    if (path == nullptr || stat(path, &now) != 0) {
        now = {};
    }
    return now;
}

gint64 nanoseconds(clockid_t clock)
{
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<gint64>(now.tv_sec) * GST_SECOND + now.tv_nsec;
}

// Still for MEDIA_SETTLE: by its own change time (a file moved in whole long ago is ready at
// once), or since the player first saw it so (a clock behind the file system's puts the change
// time in the future).
bool held_still(const struct stat &now, gint64 seen_for)
{
    const gint64 changed = static_cast<gint64>(now.st_ctim.tv_sec) * GST_SECOND + now.st_ctim.tv_nsec;
    const gint64 age = nanoseconds(CLOCK_REALTIME) - changed;
    return age >= MEDIA_SETTLE || seen_for >= MEDIA_SETTLE;
}

// A regular file the player may read. Opened without blocking, so that a FIFO put at the path
// never holds the player; playbin only ever opens what passed this.
bool usable(const char *path, std::string &reason)
{
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        reason = std::strerror(errno);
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

} // namespace

void media_opened(MediaFile &media)
{
    media.opened = stat_of(media.path);
    media.lost = false;
    media.seen_since = -1;
    media.trouble.clear();
}

MediaLook look_at_media(MediaFile &media, std::string &reason)
{
    if (media.path == nullptr) {
        return MediaLook::Unchanged;
    }
    struct stat now {};
    if (stat(media.path, &now) != 0) {
        reason = std::strerror(errno);
        media.seen_since = -1;
        return MediaLook::Unusable;
    }
    if (!media.lost && same_file(now, media.opened)) {
        media.seen_since = -1;
        media.trouble.clear();
        return MediaLook::Unchanged;
    }
    if (same_inode(now, media.opened)) { // written over in place: the old bytes are gone
        media.lost = true;
    }
    if (!usable(media.path, reason)) {
        media.seen_since = -1;
        return MediaLook::Unusable;
    }
    if (same_file(now, media.refused)) {
        return MediaLook::Refused;
    }
    const gint64 at = nanoseconds(CLOCK_MONOTONIC);
    if (media.seen_since < 0 || !same_file(now, media.seen)) {
        media.seen = now;
        media.seen_since = at;
    }
    return held_still(now, at - media.seen_since) ? MediaLook::Settled : MediaLook::Settling;
}

bool media_rewritten(const MediaFile &media)
{
    const struct stat now = stat_of(media.path);
    return media.path != nullptr && same_inode(now, media.opened) && !same_file(now, media.opened);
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
    const GstStateChangeReturn started = gst_element_set_state(media.probe, GST_STATE_PAUSED);
    media.probe_ready = started == GST_STATE_CHANGE_SUCCESS || started == GST_STATE_CHANGE_NO_PREROLL;
}

ProbeAnswer poll_probe(MediaFile &media, GstClockTime wait, std::string &reason)
{
    ProbeAnswer answer = media.probe_ready ? ProbeAnswer::Playable : ProbeAnswer::Pending;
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
        } else if (nanoseconds(CLOCK_MONOTONIC) - media.probe_started >= PROBE_PATIENCE) {
            reason = "no answer within " + std::to_string(PROBE_PATIENCE / GST_SECOND) + " s";
            answer = ProbeAnswer::Unplayable;
        }
    }
    if (answer != ProbeAnswer::Pending) {
        stop_probe(media);
    }
    return answer;
}

void stop_probe(MediaFile &media)
{
    if (media.probe != nullptr) {
        guard_enter();
        gst_element_set_state(media.probe, GST_STATE_NULL);
        guard_leave();
        gst_object_unref(media.probe);
        media.probe = nullptr;
    }
}

void refuse_media(MediaFile &media, const std::string &reason)
{
    media.refused = media.seen;
    media.seen_since = -1; // nothing settles now until the file changes
    say_trouble(media, std::string("Cannot play ") + media.path + " yet: " + reason + "\n");
}

void say_trouble(MediaFile &media, const std::string &line)
{
    if (line != media.trouble) {
        g_printerr("%s", line.c_str());
        media.trouble = line;
    }
}

void switch_media(PlayerState &state)
{
    MediaFile &media = state.media;
    if (!same_file(stat_of(media.path), media.seen)) {
        return; // changed again since it was probed: the next look starts over
    }
    // READY closes the old file; back to PLAYING opens the path and finds the media in it anew.
    guard_enter();
    gst_element_set_state(state.playbin, GST_STATE_READY);
    media_opened(media);
    wall_before_restart(state.playbin, -1);
    const GstStateChangeReturn started = gst_element_set_state(state.playbin, GST_STATE_PLAYING);
    guard_leave();
    if (started == GST_STATE_CHANGE_FAILURE) {
        media.lost = true;
        refuse_media(media, first_error(state.playbin, "it does not start"));
        return;
    }
    media.switching = true;
    state.ended = false;
    state.restart_issued_at = monotonic_seconds();
    g_print("Playing new content from %s\n", media.path);
}
