#include "control.h"

#include <glib.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

char control_string[CONTROL_LINE_SIZE] = "0";

namespace {

bool read_once = false;

// Why the control file could not be read last time; said once until it changes.
std::string unreadable_said;

// A control file that is there but cannot be read (its mode, a directory, a failing disk) would
// otherwise be ignored without a word, its '2' with it.
void say_unreadable(int error)
{
    const char *reason = std::strerror(error);
    if (unreadable_said != reason) {
        g_printerr("Cannot read the control file %s: %s\n", control_file_path(), reason);
        unreadable_said = reason;
    }
}

// A change that can give the control file a new line: written and closed, created, moved in or
// out, removed, its mode changed. The player's own reads (open, read, close) are not among them.
constexpr std::uint32_t CHANGES =
    IN_CLOSE_WRITE | IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_ATTRIB;

// The names watched for: the control file's, and where it is a link, its target's.
std::string watched_name;
std::string target_name;

// Watches the directory of path for changes to its last name; true when the watch was set.
bool watch_directory_of(int watch, const std::string &path, std::string &name)
{
    const auto slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    name = slash == std::string::npos ? path : path.substr(slash + 1);
    return inotify_add_watch(watch, directory.c_str(), CHANGES | IN_ONLYDIR) >= 0;
}

// Takes every event waiting; true when one was about a watched name.
bool take_changes(int watch)
{
    alignas(inotify_event) char buffer[4096];
    bool changed = false;
    ssize_t got = 0;
    while ((got = read(watch, buffer, sizeof buffer)) > 0) {
        for (ssize_t at = 0; at < got;) {
            const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
            const bool named = event->len > 0 && (watched_name == event->name || target_name == event->name);
            changed = changed || named || (event->mask & IN_Q_OVERFLOW) != 0;
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    return changed;
}

} // namespace

int watch_control_file()
{
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch < 0) {
        return -1;
    }
    if (!watch_directory_of(watch, control_file_path(), watched_name)) {
        close(watch);
        return -1;
    }
    // A control file that links elsewhere (into /run, say) changes in its target's directory.
    target_name.clear();
    char target[PATH_MAX];
    if (realpath(control_file_path(), target) != nullptr && control_file_path() != std::string(target)) {
        watch_directory_of(watch, target, target_name);
    }
    return watch;
}

void wait_for_control_file(int watch, int timeout_ms)
{
    const gint64 until = g_get_monotonic_time() + static_cast<gint64>(timeout_ms) * 1000;
    if (watch < 0) {
        poll(nullptr, 0, timeout_ms);
        return;
    }
    // Events about other names in the same directory do not end the wait.
    for (;;) {
        const gint64 left = until - g_get_monotonic_time();
        if (left <= 0) {
            return;
        }
        pollfd ready{watch, POLLIN, 0};
        const int count = poll(&ready, 1, static_cast<int>((left + 999) / 1000));
        if (count <= 0 || take_changes(watch)) {
            return; // the timer, a signal, or the file changed
        }
    }
}

void unwatch_control_file(int watch)
{
    if (watch >= 0) {
        close(watch);
    }
}

void read_control_file()
{
    read_once = true;
    // Opened anew on every poll: the writer may replace the file at any moment.
    std::FILE *file = std::fopen(control_file_path(), "r");
    if (file == nullptr) {
        if (errno == ENOENT) { // no control file: once mode, or the mode last read
            unreadable_said.clear();
        } else {
            say_unreadable(errno);
        }
        return;
    }
    char line[CONTROL_LINE_SIZE];
    const char *got = std::fgets(line, sizeof line, file);
    const int error = got == nullptr && std::ferror(file) != 0 ? errno : 0;
    std::fclose(file);
    if (error != 0) {
        say_unreadable(error);
        return;
    }
    unreadable_said.clear();
    if (got != nullptr) {
        std::strcpy(control_string, line);
    }
}

bool control_file_line(char (&line)[CONTROL_LINE_SIZE])
{
    std::FILE *file = std::fopen(control_file_path(), "r");
    if (file == nullptr) {
        return false;
    }
    const bool got = std::fgets(line, sizeof line, file) != nullptr;
    std::fclose(file);
    return got;
}

bool control_file_says(char ch)
{
    char line[CONTROL_LINE_SIZE];
    return control_file_line(line) && std::strchr(line, ch) != nullptr;
}

bool control_file_read()
{
    return read_once;
}

bool control_has(char ch)
{
    return std::strchr(control_string, ch) != nullptr;
}
