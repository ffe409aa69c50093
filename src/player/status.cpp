#include "control.h"
#include "player.h"
#include "service.h"
#include "wall.h"

#include <cstring>

std::string clock_text(gint64 nanoseconds)
{
    const gint64 seconds = nanoseconds / GST_SECOND;
    gchar *text =
        seconds >= 3600
            ? g_strdup_printf("%" G_GINT64_FORMAT ":%02d:%02d", seconds / 3600,
                              static_cast<int>(seconds / 60 % 60), static_cast<int>(seconds % 60))
            : g_strdup_printf("%d:%02d", static_cast<int>(seconds / 60), static_cast<int>(seconds % 60));
    std::string result = text;
    g_free(text);
    return result;
}

namespace {

// What the control string makes of the run, as the player obeys it. Until the first hold the
// player has not read the control file (a start must not act on it): the mode the file names is
// the one told, its line looked at once a status so that a status costs one open.
const char *mode_text()
{
    char peeked[CONTROL_LINE_SIZE];
    const char *line = !control_file_read() && control_file_line(peeked) ? peeked : control_string;
    const auto has = [line](char ch) { return std::strchr(line, ch) != nullptr; };
    if (has('2')) {
        return "stop";
    }
    if (has('0')) {
        return "once";
    }
    return has('1') ? "loop" : "no mode";
}

// What a looping player waits for at its media path, or null.
const char *waiting_for(const MediaFile &media)
{
    if (media.probe != nullptr) {
        return "trying the new file";
    }
    if (media.seen_since >= 0) {
        return "waiting for the new file to settle";
    }
    return nullptr;
}

// Where the run stands, without what it plays to.
std::string progress_line(const PlayerState &state)
{
    const char *path = state.media.path;
    const char *slash = path != nullptr ? std::strrchr(path, '/') : nullptr;
    std::string line = slash != nullptr ? slash + 1 : (path != nullptr ? path : "no file");
    line.append(", ").append(mode_text()).append(wall_status_text());
    if (loop_state(state) == LoopState::Starting) {
        return line + (state.stalled ? ", starting, the media file does not answer" : ", starting");
    }
    line.append(", play ").append(std::to_string(state.plays));
    const char *waiting = waiting_for(state.media);
    if (waiting != nullptr) {
        return line.append(", ").append(waiting);
    }
    if (!state.media.trouble.empty()) {
        return line.append(", waiting: ").append(state.media.trouble, 0, state.media.trouble.find('\n'));
    }
    if (state.position >= 0) {
        line.append(state.stalled ? ", stalled at " : ", at ").append(clock_text(state.position));
        if (state.length >= 0) {
            line.append(" of ").append(clock_text(state.length));
        }
    }
    return line;
}

} // namespace

LoopState loop_state(const PlayerState &state)
{
    if (state.terminate) {
        return LoopState::Over;
    }
    if (state.ended) { // also where the end came before PLAYING was said: a '0' then ends the run
        return LoopState::Ended;
    }
    if (state.plays == 0) {
        return LoopState::Starting;
    }
    return state.restart_issued_at >= 0 ? LoopState::Restarting : LoopState::Playing;
}

void end_run(PlayerState &state, const std::string &why)
{
    state.terminate = true;
    if (state.ended_why.empty()) {
        state.ended_why = why;
    }
}

std::string status_line(const PlayerState &state)
{
    if (loop_state(state) == LoopState::Over) {
        return "Ended: " + (state.ended_why.empty() ? std::string("stopped") : state.ended_why);
    }
    // A dark or silent screen that reports playing is the worst a fleet can hide: said in every
    // line, after where it stands, so that the line still begins with the file and the mode.
    std::string line = progress_line(state);
    if (!state.no_picture.empty()) {
        line.append("; no picture: ").append(state.no_picture);
    }
    if (!state.no_sound.empty()) {
        line.append("; no sound: ").append(state.no_sound);
    }
    return line;
}

void tell_status(const PlayerState &state, bool now)
{
    if (service_listening()) {
        service_status(status_line(state), now);
    }
}
