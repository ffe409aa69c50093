#include "control.h"

#include <fcntl.h>
#include <glib.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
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
std::string target_path;
// Every watched directory is on a disk of this machine, whose every change inotify tells of.
bool changes_heard = false;
// Where every change is heard of, a hold keeps the control file open and reads it again from
// its start; it opens it anew once a change of its name (a rename over it, a link retargeted,
// its mode) is heard. -1 while none is held.
int held = -1;
bool reopen_due = true;

// File systems that tell inotify of every change of their files, as all of them are made on
// this machine. A network share (NFS, SMB), FUSE, 9p or an overlay (whose lower layers can change
// beneath it) may change without an event.
bool tells_every_change(const std::string &directory)
{
    struct statfs about {};
    if (statfs(directory.c_str(), &about) != 0) {
        return false;
    }
    switch (static_cast<std::uint32_t>(about.f_type)) {
    case EXT4_SUPER_MAGIC: // ext2, ext3 too
    case TMPFS_MAGIC:
    case RAMFS_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case XFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case MSDOS_SUPER_MAGIC:
    case EXFAT_SUPER_MAGIC:
    case SQUASHFS_MAGIC:
        return true;
    default:
        return false;
    }
}

// Watches the directory of path for changes to its last name; true when the watch was set.
bool watch_directory_of(int watch, const std::string &path, std::string &name)
{
    const auto slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (inotify_add_watch(watch, directory.c_str(), CHANGES | IN_ONLYDIR) < 0) {
        changes_heard = false;
        return false;
    }
    changes_heard = changes_heard && tells_every_change(directory);
    return true;
}

// Where the file is a link, its target's directory too (a link retargeted into another
// directory is followed there). The file itself is not watched: a file written in place through
// another path (bind-mounted into a container) is read again on the timer, and a watch of its
// own made the exit after a '2' wait for the kernel to let go of its mark (16 ms, now and then).
void watch_file_as_it_stands(int watch)
{
    char target[PATH_MAX];
    if (realpath(control_file_path(), target) != nullptr && control_file_path() != std::string(target) &&
        target_path != target) {
        target_path = target;
        watch_directory_of(watch, target_path, target_name);
    }
}

// Takes every event waiting. One about the control file's name (or its link target's) has the
// file and its link watched again, and a held file opened anew.
void take_changes(int watch)
{
    alignas(inotify_event) char buffer[4096];
    bool renamed = false; // its name or its link's target's now names another file
    ssize_t got = 0;
    while ((got = read(watch, buffer, sizeof buffer)) > 0) {
        for (ssize_t at = 0; at < got;) {
            const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
            const bool named = event->len > 0 && (watched_name == event->name || target_name == event->name);
            renamed = renamed || named || (event->mask & IN_Q_OVERFLOW) != 0;
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    if (renamed) {
        watch_file_as_it_stands(watch);
        reopen_due = true;
    }
}

} // namespace

int watch_control_file()
{
    // One watch for the whole run, taken up again by every hold: a loop's holds neither make
    // nor close one each.
    static int watch = -1;
    if (watch >= 0) {
        take_changes(watch); // what changed since the last hold; the file is opened anew anyway
        reopen_due = true;
        return watch;
    }
    watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    changes_heard = watch >= 0;
    if (watch < 0) {
        return -1;
    }
    if (!watch_directory_of(watch, control_file_path(), watched_name)) {
        close(watch);
        watch = -1;
        return -1;
    }
    // A control file that links elsewhere (into /run, say) changes in its target's directory.
    target_name.clear();
    target_path.clear();
    watch_file_as_it_stands(watch);
    return watch;
}

int control_wait_ms(int watch)
{
    return watch >= 0 && changes_heard ? CONTROL_WAIT_HEARD_MS : CONTROL_WAIT_MS;
}

void wait_for_control_file(int watch, int wake, int at_most_ms)
{
    const int timeout_ms = std::max(0, std::min(control_wait_ms(watch), at_most_ms));
    // A descriptor of -1 is passed over by poll: with no watch it waits on the timer (and the
    // wake) alone. An event about another name in the same directory ends the wait too: the
    // pass then reads the file once more, which costs less on a small board than looking at
    // the clock on every pass to wait out the rest.
    pollfd ready[2] = {{watch, POLLIN, 0}, {wake, POLLIN, 0}};
    if (poll(ready, 2, timeout_ms) > 0 && (ready[0].revents & POLLIN) != 0) {
        take_changes(watch);
    }
}

void unwatch_control_file()
{
    if (held >= 0) {
        close(held);
        held = -1;
    }
}

namespace {

// What reading the control file's first line found.
enum class LineRead { MISSING, FAILED, EMPTY, GOT };

// The first line of an open control file into line (newline kept, at most 127 characters);
// from its start where `again` (a held file), else from where it stands. error is errno where
// it FAILED.
LineRead line_of(int file, bool again, char (&line)[CONTROL_LINE_SIZE], int &error)
{
    std::size_t length = 0;
    ssize_t got = 0;
    // Short reads (a pipe) are read on until the line ends, the file ends or the line is full.
    while (length < CONTROL_LINE_SIZE - 1 && std::memchr(line, '\n', length) == nullptr) {
        char *into = line + length;
        const std::size_t room = CONTROL_LINE_SIZE - 1 - length;
        got = again ? pread(file, into, room, static_cast<off_t>(length)) : read(file, into, room);
        if (got <= 0) {
            break;
        }
        length += static_cast<std::size_t>(got);
    }
    error = got < 0 ? errno : 0;
    if (error != 0) {
        return LineRead::FAILED;
    }
    if (length == 0) {
        return LineRead::EMPTY;
    }
    const auto *newline = static_cast<const char *>(std::memchr(line, '\n', length));
    line[newline == nullptr ? length : static_cast<std::size_t>(newline - line) + 1] = '\0';
    return LineRead::GOT;
}

int open_control_file(LineRead &failure, int &error)
{
    const int file = open(control_file_path(), O_RDONLY | O_CLOEXEC);
    if (file < 0) {
        error = errno;
        failure = errno == ENOENT ? LineRead::MISSING : LineRead::FAILED;
    }
    return file;
}

// The control file's first line, opened anew, as the writer may replace the file at any moment.
LineRead first_line(char (&line)[CONTROL_LINE_SIZE], int &error)
{
    LineRead failure = LineRead::FAILED;
    const int file = open_control_file(failure, error);
    if (file < 0) {
        return failure;
    }
    const LineRead found = line_of(file, false, line, error);
    close(file);
    return found;
}

// The same through the held file, opened anew where a change of name was heard. Only a regular
// file is held: a pipe or a device is opened anew on every read.
LineRead held_first_line(char (&line)[CONTROL_LINE_SIZE], int &error)
{
    if (held >= 0 && !reopen_due) {
        return line_of(held, true, line, error);
    }
    if (held >= 0) {
        close(held);
    }
    reopen_due = false; // a change heard from here on opens it again
    LineRead failure = LineRead::FAILED;
    held = open_control_file(failure, error);
    if (held < 0) {
        return failure;
    }
    struct stat about {};
    if (fstat(held, &about) != 0 || !S_ISREG(about.st_mode)) {
        const LineRead found = line_of(held, false, line, error);
        close(held);
        held = -1;
        return found;
    }
    return line_of(held, true, line, error);
}

// What a read found, taken into the control string or said.
void take_line(LineRead found, const char (&line)[CONTROL_LINE_SIZE], int error)
{
    switch (found) {
    case LineRead::MISSING: // no control file: once mode, or the mode last read
    case LineRead::EMPTY:
        unreadable_said.clear();
        break;
    case LineRead::FAILED:
        say_unreadable(error);
        break;
    case LineRead::GOT:
        unreadable_said.clear();
        std::strcpy(control_string, line);
        break;
    }
}

} // namespace

void read_control_file()
{
    read_once = true;
    char line[CONTROL_LINE_SIZE];
    int error = 0;
    const LineRead found = first_line(line, error);
    take_line(found, line, error);
}

void read_control_file_in_hold(int watch)
{
    if (watch < 0 || !changes_heard) {
        read_control_file();
        return;
    }
    read_once = true;
    char line[CONTROL_LINE_SIZE];
    int error = 0;
    const LineRead found = held_first_line(line, error);
    take_line(found, line, error);
}

bool control_file_line(char (&line)[CONTROL_LINE_SIZE])
{
    int error = 0;
    return first_line(line, error) == LineRead::GOT;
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
