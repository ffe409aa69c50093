#include "control.h"
#include "player.h"
#include "service.h"
#include "wall.h"

#include <algorithm>

namespace {

// What a hold took off the bus comes first, in its order.
GstMessage *next_message(PlayerState &state, GstBus *bus)
{
    if (!g_queue_is_empty(&state.held_messages)) {
        return GST_MESSAGE_CAST(g_queue_pop_head(&state.held_messages));
    }
    return gst_bus_timed_pop_filtered(bus, POLL_TIMEOUT, MESSAGE_FILTER);
}

// A restart still prerolling must not be flushed by the next one: media that takes longer
// than a poll to come back would otherwise be restarted for ever and never play.
bool restart_due(const PlayerState &state)
{
    return state.restart_issued_at < 0 ||
           monotonic_seconds() - state.restart_issued_at >= state.restart_patience;
}

void restart_settled(PlayerState &state)
{
    state.restart_issued_at = -1;
    state.restart_patience = RESTART_PATIENCE_FIRST;
}

// On a wall new content is taken at the wall's start for it, the same on every screen with the
// file, whenever each saw it; false where there is none (no wall, a clip of unknown length).
bool take_at_the_walls_start(MediaFile &media)
{
    media.switch_at = wall_switch_start(modified_at(media.seen), media.probed_length);
    if (media.switch_at == GST_CLOCK_TIME_NONE) {
        return false;
    }
    media.ready = media.seen;
    g_print("New content from %s is taken at the wall's start for it, in %.1f s\n", media.path,
            static_cast<double>(wall_time_to(media.switch_at)) / GST_SECOND);
    return true;
}

// In loop mode each play is of the file as it is now. What goes wrong at the path never ends
// the loop: it is said, the opened file plays on where its bytes are still there, and a new
// file is switched to only once it has held still and a probe has shown that it plays. The
// restart at which a probe begins waits PROBE_FIRST_WAIT for it; a probe slower than that is
// asked again at each later restart while the old clip plays on.
void restart_or_reopen(PlayerState &state)
{
    MediaFile &media = state.media;
    std::string reason;
    if (media.prepared) {
        play_prepared(state);
        return;
    }
    if (media.probe == nullptr && wait_for_the_wall(media)) {
        // On a wall new content waits for its start; the old clip plays on while a play of it
        // is over by then, else its last frame stays, as on every screen with the file.
        if (wall_switch_due(media.switch_at)) {
            state.position = -1;
            count_frames(state);
            switch_media(state);
            if (!media.lost) {
                return;
            }
        } else if (!media.lost && wall_play_fits_before(state.length, media.switch_at)) {
            restart_from_beginning(state);
        }
        return;
    }
    if (media.probe != nullptr) {
        const bool waiting = media.lost || !media.probe_waited;
        switch (poll_probe(media, waiting ? POLL_TIMEOUT : 0, reason)) {
        case ProbeAnswer::Pending:
            // On a wall the old clip's restart is not let slip past the wall's next start.
            if (waiting && (media.lost || (probe_age(media) < PROBE_FIRST_WAIT && !wall_restart_due()))) {
                return;
            }
            media.probe_waited = true;
            break;
        case ProbeAnswer::Playable:
            if (take_at_the_walls_start(media)) {
                restart_or_reopen(state);
                return;
            }
            state.position = -1; // the old play's position is no longer where it stands
            count_frames(state);
            switch_media(state);
            if (!media.lost) {
                return;
            }
            break;
        case ProbeAnswer::Unplayable:
            refuse_media(media, reason);
            break;
        case ProbeAnswer::Unanswered:
            media_unanswered(media, reason);
            break;
        }
    } else {
        switch (look_at_media(media, reason)) {
        case MediaLook::Unusable:
            say_trouble(media, std::string("Cannot use ") + media.path + ": " + reason + "\n");
            break;
        case MediaLook::Settled:
            start_probe(media);
            if (media.probe != nullptr) {
                media.probe_waited = false;
                return; // answered at the next silences
            }
            break;
        case MediaLook::Unchanged:
        case MediaLook::Settling:
        case MediaLook::Refused:
            break;
        }
    }
    if (!media.lost) {
        restart_from_beginning(state);
    }
}

// In loop mode the control file is read between plays too, so that a '2' is obeyed while a
// restart prerolls or new content is awaited. Leaving loop mode there ends the run where
// nothing is playing, as an end of stream would have.
void obey_control_file_between_plays(PlayerState &state)
{
    read_control_file();
    if (control_has('2')) {
        end_run(state, "stopped by the control file");
    } else if (!control_has('1') && (loop_state(state) == LoopState::Ended || state.media.lost)) {
        end_run(state, "played to its end");
    }
}

// The file source could not read the file (a card's bad moment, a share gone): the file may be
// read again later. A sink's or a decoder's error is no trouble of the file's.
bool read_error(GstMessage *error_message, const GError *error)
{
    GstObject *source = GST_MESSAGE_SRC(error_message);
    if (error->domain != GST_RESOURCE_ERROR || source == nullptr || !GST_IS_URI_HANDLER(source) ||
        gst_uri_handler_get_uri_type(GST_URI_HANDLER(source)) != GST_URI_SRC) {
        return false;
    }
    return error->code == GST_RESOURCE_ERROR_READ || error->code == GST_RESOURCE_ERROR_OPEN_READ ||
           error->code == GST_RESOURCE_ERROR_SEEK || error->code == GST_RESOURCE_ERROR_NOT_FOUND;
}

// The framework's lines for an error, as the run's end says them.
std::string error_lines(GstMessage *message)
{
    GError *error = nullptr;
    gchar *debug = nullptr;
    gst_message_parse_error(message, &error, &debug);
    std::string lines = std::string("Error received from element ") +
                        GST_OBJECT_NAME(GST_MESSAGE_SRC(message)) + ": " + error->message +
                        "\nDebugging information: " + (debug != nullptr ? debug : "none") + "\n";
    g_clear_error(&error);
    g_free(debug);
    return lines;
}

// An error from a file whose bytes changed under it or that grew, from one just switched to, or
// from the source that reads an unchanged one, is content trouble in loop mode: it is said, and
// the loop waits for a file that plays.
bool content_trouble(PlayerState &state, GstMessage *error_message)
{
    MediaFile &media = state.media;
    if (!control_has('1') || media.path == nullptr) {
        return false;
    }
    if (media.lost) {
        return true; // already said
    }
    media.prepared = false; // a file opened ahead that fails is not started
    GError *error = nullptr;
    gst_message_parse_error(error_message, &error, nullptr);
    const std::string reason = error->message;
    const bool unreadable = read_error(error_message, error);
    g_clear_error(&error);
    const MediaChange change = media_change(media);
    const bool rewritten = change == MediaChange::Rewritten;
    const bool grown = change == MediaChange::Appended;
    if (!rewritten && !grown && !media.switching && !unreadable) {
        return false;
    }
    if (rewritten) {
        say_trouble(media, std::string(media.path) + " was written over while it played: " + reason + "\n");
    } else if (grown) {
        say_trouble(media, std::string(media.path) + " grew while it played: " + reason + "\n");
    } else if (unreadable) {
        media_unreadable(media, reason, error_lines(error_message));
    } else {
        media.seen = media.opened;
        refuse_media(media, reason);
    }
    media.lost = true;
    media.switching = false;
    return true;
}

// A stream the framework has no plug-in for is left out of playback without an error; the
// person in front of a screen that shows nothing needs the reason in the log, once. The
// framework's missing-plug-in message carries its own description of what is missing ("name");
// without one, its kind and detail say it.
void report_missing_plugin(PlayerState &state, GstMessage *message)
{
    const GstStructure *missing = gst_message_get_structure(message);
    if (missing == nullptr || !gst_structure_has_name(missing, "missing-plugin")) {
        return;
    }
    const gchar *name = gst_structure_get_string(missing, "name");
    gchar *description = nullptr;
    if (name != nullptr) {
        description = g_strdup(name);
    } else {
        const gchar *type = gst_structure_get_string(missing, "type");
        const GValue *detail = gst_structure_get_value(missing, "detail");
        gchar *detail_text = detail != nullptr ? gst_value_serialize(detail) : nullptr;
        description = g_strjoin(" ", type != nullptr ? type : "plug-in",
                                detail_text != nullptr ? detail_text : "", nullptr);
        g_free(detail_text);
        g_strstrip(description);
    }
    if (state.missing_said.insert(description).second) {
        g_printerr("Missing plug-in: %s\n", description);
    }
    g_free(description);
}

// A sink the framework's automatic choice would try: its factory is in the registry with a
// rank it picks from. One that is not is what the person has to install.
bool sink_installed(const char *factory)
{
    GstPluginFeature *feature =
        gst_registry_find_feature(gst_registry_get(), factory, GST_TYPE_ELEMENT_FACTORY);
    if (feature == nullptr) {
        return false;
    }
    const bool ranked = gst_plugin_feature_get_rank(feature) >= GST_RANK_MARGINAL ||
                        g_object_get_data(G_OBJECT(feature), RANKED_OUT_BY_PLAYER) != nullptr;
    gst_object_unref(feature);
    return ranked;
}

// What one way to the screen or the speakers lacks here: its package, or, installed, what it
// found missing.
struct OutputWay {
    const char *factories[2];
    const char *name; // the way in a word, for the status
    const char *package;
    std::string lack;
};

// Why an output goes nowhere: the journal's line and the status's few words.
struct Nowhere {
    std::string line;
    std::string reason;
};

// A lack as the status says it, inside a line: no closing stop, "No" in lower case.
std::string reason_words(std::string lack)
{
    if (!lack.empty() && lack.back() == '.') {
        lack.pop_back();
    }
    if (lack.rfind("No ", 0) == 0) {
        lack[0] = 'n';
    }
    return lack;
}

// The line for an output that goes nowhere: what the installed sinks found missing, then the
// packages of the sinks that are not installed; the reason says the same in a few words.
Nowhere nowhere_said(const char *first_words, const char *install, const OutputWay (&ways)[2])
{
    Nowhere said{first_words, ""};
    std::string packages;
    std::string not_installed;
    for (const auto &way : ways) {
        if (sink_installed(way.factories[0]) ||
            (way.factories[1] != nullptr && sink_installed(way.factories[1]))) {
            said.line += " " + way.lack;
            said.reason += (said.reason.empty() ? "" : ", ") + reason_words(way.lack);
        } else {
            packages += (packages.empty() ? "" : ", ") + std::string(way.package);
            not_installed += (not_installed.empty() ? "" : " or ") + std::string(way.name);
        }
    }
    if (!packages.empty()) {
        said.line += std::string(" ") + install + " (" + packages + ").";
        said.reason += (said.reason.empty() ? "" : ", ") + ("no sink installed for " + not_installed);
    }
    said.line += "\n";
    return said;
}

Nowhere no_video()
{
    const char *display = g_getenv("DISPLAY");
    const std::string x_lack = display == nullptr || *display == '\0'
                                   ? "DISPLAY is unset."
                                   : std::string("No display found at DISPLAY=") + display + ".";
    const OutputWay ways[2] = {
        {{"kmssink", nullptr}, "KMS", "gstreamer1.0-plugins-bad for KMS", "KMS found no screen."},
        {{"ximagesink", "xvimagesink"}, "X", "gstreamer1.0-x for X", x_lack}};
    return nowhere_said("No video output: the picture goes nowhere.", "Install a video sink for this screen",
                        ways);
}

Nowhere no_sound()
{
    const OutputWay ways[2] = {
        {{"alsasink", nullptr}, "ALSA", "gstreamer1.0-alsa", "No sound card could be opened."},
        {{"pulsesink", nullptr}, "PulseAudio", "gstreamer1.0-pulseaudio", "No PulseAudio server found."}};
    return nowhere_said("No sound output: the sound goes nowhere.", "Install an audio sink", ways);
}

// Where no sink of the framework's automatic choice can play (no display, no sound card, the
// plug-in not installed), it plays into a fake sink it names "fake-video-sink" or
// "fake-audio-sink": the screen stays dark or silent without an error. Said once per run, with
// what is missing here, and in the status at each start of playback (a new file may have other
// streams). A sink the user chose is never one of these.
void say_outputs_that_go_nowhere(PlayerState &state)
{
    const struct {
        const char *sink;
        Nowhere (*said)();
        std::string PlayerState::*reason;
    } nowhere[] = {
        {"fake-video-sink", no_video, &PlayerState::no_picture},
        {"fake-audio-sink", no_sound, &PlayerState::no_sound},
    };
    GstIterator *elements = gst_bin_iterate_recurse(GST_BIN(state.playbin));
    std::set<std::string> found;
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(elements, &item) == GST_ITERATOR_OK) {
        found.insert(GST_OBJECT_NAME(g_value_get_object(&item)));
        g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(elements);
    for (const auto &output : nowhere) {
        if (found.count(output.sink) == 0) {
            (state.*output.reason).clear();
            continue;
        }
        const Nowhere said = output.said();
        state.*output.reason = said.reason;
        if (state.missing_said.insert(output.sink).second) {
            g_printerr("%s", said.line.c_str());
        }
    }
}

// A start whose file does not answer (a disk or share that holds its reads) never reaches
// PLAYING and posts nothing: said once, after as long as a stall of playback takes to be said,
// where the process has meanwhile done next to no work. A slow start still at its work (a small
// board's first frames, a shared core) is not said to wait.
void notice_start_waiting(PlayerState &state, gint64 began)
{
    if (loop_state(state) != LoopState::Starting || state.stalled) {
        return;
    }
    const gint64 now = monotonic_nanoseconds();
    if (worked_since(state.start_work) || state.start_worked_at < 0) {
        state.start_worked_at = now;
    }
    if (now - began >= STALL_AFTER * GST_SECOND && now - state.start_worked_at >= HELD_START_IDLE) {
        state.stalled = true;
        g_printerr("The start waits for the media file: it does not answer.\n");
    }
}

} // namespace

void run_bus_loop(PlayerState &state, GstBus *bus)
{
    const gint64 began = monotonic_nanoseconds();
    do {
        // A restart that has not come back for as long as a stall is said after is no progress:
        // the watchdog hears nothing more until it does.
        if (state.restart_issued_at < 0 || monotonic_seconds() - state.restart_issued_at < STALL_AFTER) {
            service_alive();
        }
        GstMessage *message = next_message(state, bus);
        if (message != nullptr) {
            handle_message(state, message);
            gst_mini_object_unref(GST_MINI_OBJECT_CAST(message));
        } else {
            if (control_has('1')) {
                obey_control_file_between_plays(state);
                if (!state.terminate && restart_due(state)) {
                    restart_or_reopen(state);
                }
            }
            notice_start_waiting(state, began);
            tell_status(state);
        }
        end_on_signal(state);
    } while (!state.terminate);
    stop_probe(state.media);
    finish_preparing(state.media);
    // Once the run is over nothing else on the bus matters, but an error must not go unsaid.
    // The messages a hold kept hold none: it handles an error when it finds one.
    g_queue_clear_full(&state.held_messages, reinterpret_cast<GDestroyNotify>(gst_mini_object_unref));
    report_posted_errors(state, bus, false);
}

void report_posted_errors(PlayerState &state, GstBus *bus, bool once_each)
{
    std::set<std::string> said;
    GstMessage *message = nullptr;
    while ((message = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) != nullptr) {
        GError *error = nullptr;
        gchar *debug = nullptr;
        gst_message_parse_error(message, &error, &debug);
        std::string text = GST_OBJECT_NAME(GST_MESSAGE_SRC(message));
        text.append("\n").append(error->message).append("\n").append(debug != nullptr ? debug : "");
        g_clear_error(&error);
        g_free(debug);
        if (said.insert(text).second || !once_each) {
            handle_message(state, message);
        }
        gst_mini_object_unref(GST_MINI_OBJECT_CAST(message));
    }
}

void handle_message(PlayerState &state, GstMessage *message)
{
    switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_ERROR: {
        if (content_trouble(state, message)) {
            restart_settled(state);
            break;
        }
        say_video_sink_error(message);
        GError *error = nullptr;
        gchar *debug = nullptr;
        gst_message_parse_error(message, &error, &debug);
        g_printerr("Error received from element %s: %s\n", GST_OBJECT_NAME(GST_MESSAGE_SRC(message)),
                   error->message);
        g_printerr("Debugging information: %s\n", debug != nullptr ? debug : "none");
        end_run(state, std::string("error: ") + error->message);
        g_clear_error(&error);
        g_free(debug);
        restart_settled(state);
        break;
    }
    case GST_MESSAGE_EOS:
        restart_settled(state);
        // In loop mode the restart comes with the next bus silence.
        if (!control_has('1')) {
            end_run(state, "played to its end");
        } else {
            state.ended = true;
        }
        break;
    case GST_MESSAGE_STATE_CHANGED: {
        GstState old_state = GST_STATE_VOID_PENDING;
        GstState new_state = GST_STATE_VOID_PENDING;
        GstState pending_state = GST_STATE_VOID_PENDING;
        gst_message_parse_state_changed(message, &old_state, &new_state, &pending_state);
        if (GST_MESSAGE_SRC(message) == GST_OBJECT(state.playbin) && new_state == GST_STATE_PLAYING) {
            restart_settled(state);
            state.media.switching = false;
            state.stalled = false;
            media_playing(state.media);
            gint64 position = -1;
            state.position =
                gst_element_query_position(state.playbin, GST_FORMAT_TIME, &position) ? position : -1;
            if (++state.plays == 1) {
                guard_playback_started();
                service_ready();
            }
            say_outputs_that_go_nowhere(state);
            tell_status(state, true);
            wait_for_play_through(state);
        }
        break;
    }
    case GST_MESSAGE_DURATION_CHANGED:
        break;
    case GST_MESSAGE_ELEMENT:
        report_missing_plugin(state, message);
        break;
    default:
        g_printerr("Unexpected message received.\n");
        break;
    }
}

void prepare_next_play(PlayerState &state, bool may_look, gint64 left)
{
    MediaFile &media = state.media;
    if (!control_has('1') || media.path == nullptr || media.lost || media.prepared || media.read_failed ||
        media.switch_at != GST_CLOCK_TIME_NONE) {
        return;
    }
    std::string reason;
    if (media.probe == nullptr) {
        // The path is looked at only where its watcher saw it change: an unchanged file costs
        // the hold nothing.
        if (may_look && media_path_moved(media) && look_at_media(media, reason) == MediaLook::Settled) {
            start_probe(media);
            media.probe_waited = false;
        }
        return;
    }
    if (wall_active()) {
        // The wall's start for it is a margin after the file's time: a screen that knew its trial's
        // answer only at a play's start could be a play late. One of unknown length has no start
        // of its own; the restart takes it.
        if (!trial_knows_its_length(media)) {
            return;
        }
    } else if (left > prepare_lead()) {
        // The trial runs on meanwhile; from READY the screen shows no frame: the old clip's last
        // one stays until as late as the switch allows.
        return;
    }
    switch (poll_probe(media, 0, reason)) {
    case ProbeAnswer::Pending:
        break;
    case ProbeAnswer::Playable:
        if (take_at_the_walls_start(media)) {
            break;
        }
        state.position = -1;
        count_frames(state);
        switch_media(state, true);
        break;
    case ProbeAnswer::Unplayable:
        refuse_media(media, reason);
        break;
    case ProbeAnswer::Unanswered:
        media_unanswered(media, reason);
        break;
    }
}

void restart_from_beginning(PlayerState &state)
{
    // A start of GST_CLOCK_TIME_NONE with GST_SEEK_TYPE_SET means the beginning of the stream.
    // A flushing seek waits for the streaming thread, which waits for its source.
    finish_preparing(state.media);
    wall_before_restart(state.playbin, state.length);
    guard_enter("the media file did not answer",
                state.stalled ? std::string()
                              : "Playback stalled at " + clock_text(std::max<gint64>(state.position, 0)) +
                                    ": the media file does not answer.\n");
    count_frames(state);
    const gboolean sought = gst_element_seek(state.playbin, 1.0, GST_FORMAT_TIME, GST_SEEK_FLAG_FLUSH,
                                             GST_SEEK_TYPE_SET, static_cast<gint64>(GST_CLOCK_TIME_NONE),
                                             GST_SEEK_TYPE_NONE, static_cast<gint64>(GST_CLOCK_TIME_NONE));
    guard_leave();
    if (!sought) {
        // Nothing is under way: the next bus silence tries again.
        g_print("Seek failed!\n");
        return;
    }
    state.ended = false;
    state.position = -1;                // until the new play says where it stands
    if (state.restart_issued_at >= 0) { // the one before never came back: wait longer this time
        state.restart_patience = std::min(state.restart_patience * 2, RESTART_PATIENCE_MOST);
    }
    state.restart_issued_at = monotonic_seconds();
}

void count_frames(PlayerState &state)
{
    if (add_video_sink_counts(state.playbin, state.frames_shown, state.frames_dropped)) {
        state.frames_counted = true;
    }
}

void say_frames(const PlayerState &state)
{
    if (state.frames_counted) {
        g_print("Frames shown: %" G_GUINT64_FORMAT ", dropped: %" G_GUINT64_FORMAT ".\n", state.frames_shown,
                state.frames_dropped);
    }
}
