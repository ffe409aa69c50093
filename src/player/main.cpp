#include "control.h"
#include "player.h"
#include "service.h"
#include "wall.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Every media path is absolute, so these two words can never name a file.
bool answered_option(const char *arg)
{
    if (std::strcmp(arg, "--version") == 0) {
        g_print("headless-player %s\n", HEADLESS_PLAYER_VERSION);
        return true;
    }
    if (std::strcmp(arg, "--help") == 0) {
        g_print("Usage: headless-player [GSTREAMER-OPTION...] ABSOLUTE_PATH\n"
                "Plays one local media file with no window and no keyboard. While it holds after\n"
                "the start of playback it reads the first line of %s:\n"
                "  0  once: exit shortly after the end (the default)\n"
                "  1  loop: start again from the beginning after each end\n"
                "  2  stop: exit at once\n"
                "  --help     show this help and exit\n"
                "  --version  show the version and exit\n"
                "GStreamer's own options, such as --gst-debug-level=2, may come before the path.\n",
                control_file_path());
        return true;
    }
    return false;
}

// True when a GST_PLUGIN_FEATURE_RANK list ("name:rank,name:rank") names the feature.
bool ranked_by_user(const char *ranks, const char *feature)
{
    gchar **entries = g_strsplit(ranks, ",", -1);
    bool named = false;
    for (gchar **entry = entries; *entry != nullptr && !named; ++entry) {
        gchar *name = g_strstrip(*entry);
        gchar *colon = std::strchr(name, ':');
        if (colon != nullptr) {
            *colon = '\0';
        }
        named = std::strcmp(g_strstrip(name), feature) == 0;
    }
    g_strfreev(entries);
    return named;
}

// Takes a plug-in feature out of the framework's automatic choice.
void rank_out(const char *name)
{
    GstPluginFeature *feature = gst_registry_lookup_feature(gst_registry_get(), name);
    if (feature != nullptr) {
        gst_plugin_feature_set_rank(feature, GST_RANK_NONE);
        g_object_set_data(G_OBJECT(feature), RANKED_OUT_BY_PLAYER, GINT_TO_POINTER(1));
        gst_object_unref(feature);
    }
}

// Where no display server answers, the framework's automatic choice of a video sink ends at
// the DirectFB sink, which crashes the whole process inside DirectFB. It is never chosen
// automatically here; a rank the user gives it through GST_PLUGIN_FEATURE_RANK still holds.
void keep_directfb_out()
{
    constexpr const char *directfb = "dfbvideosink";
    const char *ranks = g_getenv("GST_PLUGIN_FEATURE_RANK");
    if (ranks != nullptr && ranked_by_user(ranks, directfb)) {
        return;
    }
    rank_out(directfb);
}

// A launcher may start the player with its standard descriptors closed; the framework's first
// socket pair would then take them, and the player's lines would be written into it. Each one
// that is closed is opened on /dev/null (the lowest free descriptor is the one closed).
void keep_standard_descriptors()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        }
    }
}

// The framework says nothing where it was given no file to open: no path, a relative one (which
// converts to no URI), or a URI where a path is wanted.
void say_why_no_file(int argc, char *argv[])
{
    if (argc < 2) {
        g_printerr("No media file was named: give the absolute path of one.\n");
    } else if (std::strstr(argv[1], "://") != nullptr) {
        g_printerr("A URI, not a path: %s\n", argv[1]);
    } else if (argv[1][0] == '\0') {
        g_printerr("The media path is empty: name the file to play (the service takes it from MEDIA= in "
                   "/etc/default/headless-player).\n");
    } else if (argv[1][0] != '/') {
        g_printerr("Not an absolute path: %s\n", argv[1]);
    }
}

// With no display server, playbin's own choice is a GL sink on GBM or a Wayland one, which on a
// bare KMS driver never show a picture: the connected screen is filled through kmssink instead.
void choose_video_output(PlayerState &state)
{
    if (!find_kms_screen(state.screen)) {
        // No screen for KMS: the framework's own choice would try kmssink anyway, twice, each
        // time about a second before it fails, and the first frame would wait for it.
        if (video_output_is_ours()) {
            rank_out("kmssink");
        }
        return;
    }
    GstElement *sink = kms_video_sink(state.screen);
    if (sink != nullptr) {
        play_into_kms_output(state.playbin, sink);
    }
}

// What every run ends with, once playbin is in NULL: the element, the screen, the wall's clock and
// the guard go, and the process leaves as the run ended.
int finish(PlayerState &state)
{
    gst_object_unref(state.playbin);
    release_kms_screen(state.screen);
    wall_close();
    stop_stop_guard();
    leave_as_ended();
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    // The C library gives threads arenas of their own, up to eight a core. A switch starts the
    // decoders' threads anew, and each new file's frames then land in other arenas than the old
    // ones' freed memory: at 1080p the process held an eighth more than a plain loop's by each
    // play's last frame. Two arenas keep it level; the decoders' threads allocate from caches
    // of their own first.
    mallopt(M_ARENA_MAX, 2);
    keep_standard_descriptors();
    // Before the framework starts a thread: the keeper is a plain copy of this process.
    keep_the_player();
    catch_stop_signals();
    // Takes the framework's own options out of argv; ends the process itself when it cannot start.
    gst_init(&argc, &argv);
    if (argc == 2 && answered_option(argv[1])) {
        return 0;
    }

    keep_directfb_out();
    start_stop_guard();
    PlayerState state;
    state.playbin = gst_element_factory_make("playbin", "playbin");
    if (state.playbin == nullptr) {
        g_printerr("Not all elements could be created.\n");
        end_run(state, "no playbin: GStreamer's base plug-ins are missing");
        tell_status(state, true);
        stop_stop_guard();
        leave_as_ended();
        return 0;
    }

    // Only absolute paths convert; a relative or missing one leaves playbin without a URI, which
    // the state change below reports. argc is 0 when started with an empty argument vector.
    gchar *uri = argc > 1 ? g_filename_to_uri(argv[1], nullptr, nullptr) : nullptr;
    g_object_set(state.playbin, "uri", uri, nullptr);
    g_free(uri);
    choose_video_output(state);
    trace_frames(state.playbin);
    wall_open();
    state.media.path = argc > 1 ? argv[1] : nullptr;
    if (!await_missing_file(state)) {
        if (end_on_signal(state)) {
            tell_status(state, true);
        }
        return finish(state);
    }
    media_at_start(state.media);

    // Not guarded: before playback has started the control file is not read (a pipe being
    // opened waits here for its writer); a start that hangs is the service manager's to end.
    if (wall_start_playing(state.playbin) == GST_STATE_CHANGE_FAILURE) {
        g_printerr("Unable to set the pipeline to the playing state.\n");
        say_why_no_file(argc, argv);
        // The framework has said why on the bus: a missing file, an unreadable one and a path
        // that is no file are told apart only there. It posts the same error again as it
        // retries the start; once is enough.
        GstBus *bus = gst_element_get_bus(state.playbin);
        report_posted_errors(state, bus, true);
        gst_object_unref(bus);
        end_run(state, "could not start");
        tell_status(state, true);
        shut_down_guarded(state.playbin);
        return finish(state);
    }

    GstBus *bus = gst_element_get_bus(state.playbin);
    run_bus_loop(state, bus);
    count_frames(state);
    say_frames(state);
    tell_status(state, true);
    // A run that played, or that a stop signal ended before it played, has ended by the
    // player's own decision: the manager is told before the pipeline is taken down, which a
    // source held by the kernel may keep from ever finishing.
    if (state.plays > 0 || caught_signal() != 0) {
        service_stopping(status_line(state));
    }

    gst_object_unref(bus);
    shut_down_guarded(state.playbin);
    return finish(state);
}
