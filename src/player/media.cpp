#include "player.h"

namespace {

// The same file, unchanged: a copy over it changes its size or modification time, a move
// puts another file (another inode) at the path.
bool same_file(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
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

} // namespace

void media_opened(MediaFile &media)
{
    media.opened = stat_of(media.path);
    media.seen_since = -1;
    media.changed_at = -1;
}

MediaLook look_at_media(MediaFile &media)
{
    const struct stat now = stat_of(media.path);
    if (same_file(now, media.opened)) {
        media.seen_since = -1;
        media.changed_at = -1;
        return MediaLook::Unchanged;
    }
    const gint64 second = monotonic_seconds();
    if (media.changed_at < 0) {
        media.changed_at = second;
    }
    if (media.seen_since < 0 || !same_file(now, media.seen)) {
        media.seen = now;
        media.seen_since = second;
    }
    const bool settled = second - media.seen_since >= MEDIA_SETTLE;
    return settled || second - media.changed_at >= MEDIA_SETTLE_MOST ? MediaLook::Replaced
                                                                     : MediaLook::Settling;
}

void reopen_media(PlayerState &state)
{
    // READY closes the old file; back to PLAYING opens the path and finds the media in it anew.
    gst_element_set_state(state.playbin, GST_STATE_READY);
    media_opened(state.media);
    if (gst_element_set_state(state.playbin, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        g_printerr("Unable to set the pipeline to the playing state.\n");
        state.terminate = true;
        return;
    }
    state.restart_issued_at = monotonic_seconds();
}
