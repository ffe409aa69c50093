#include "player.h"
#include "service.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

namespace {

// Where the service keeps what it has said of a missing file across its starts: the unit's
// runtime directory, kept from one start to the next while systemd starts it again (and
// removed at a stop).
std::string record_path()
{
    const char *folder = g_getenv("RUNTIME_DIRECTORY");
    return folder != nullptr && *folder != '\0' ? std::string(folder) + "/waiting-for-media" : std::string();
}

bool missing(const char *path)
{
    struct stat seen {};
    return stat(path, &seen) != 0 && errno == ENOENT;
}

// When the wait for `path` began and when it was last said, in seconds of the real clock; false
// where there is no record, or one of another path (the settings changed in between).
bool read_record(const std::string &record, const char *path, gint64 &since, gint64 &said)
{
    std::FILE *file = std::fopen(record.c_str(), "r");
    if (file == nullptr) {
        return false;
    }
    long long read_since = 0;
    long long read_said = 0;
    bool read = std::fscanf(file, "%lld %lld ", &read_since, &read_said) == 2;
    std::string named;
    for (int c = std::fgetc(file); read && c != EOF && c != '\n'; c = std::fgetc(file)) {
        named.push_back(static_cast<char>(c));
    }
    std::fclose(file);
    since = read_since;
    said = read_said;
    return read && named == path;
}

void write_record(const std::string &record, const char *path, gint64 since, gint64 said)
{
    std::FILE *file = std::fopen(record.c_str(), "w");
    if (file != nullptr) {
        std::fprintf(file, "%lld %lld %s\n", static_cast<long long>(since), static_cast<long long>(said),
                     path);
        std::fclose(file);
    }
}

gint64 wall_seconds()
{
    return static_cast<gint64>(std::time(nullptr));
}

} // namespace

bool await_missing_file(PlayerState &state)
{
    const char *path = state.media.path;
    const std::string record = record_path();
    if (record.empty() || path == nullptr || path[0] != '/') {
        return true;
    }
    if (!missing(path)) {
        unlink(record.c_str());
        return true;
    }
    gint64 since = 0;
    gint64 said = 0;
    if (!read_record(record, path, since, said)) {
        // The first start that misses it fails as ever, saying why in full.
        write_record(record, path, wall_seconds(), wall_seconds());
        const std::string reason = unusable_reason(path, ENOENT);
        if (reason != std::strerror(ENOENT)) {
            g_printerr("%s: %s.\n", path, reason.c_str());
        }
        return true;
    }
    if (wall_seconds() - said >= STILL_WAITING_SAID_EVERY) {
        said = wall_seconds();
        write_record(record, path, since, said);
        g_printerr("Still waiting for %s: %s, for %" G_GINT64_FORMAT " minutes now.\n", path,
                   unusable_reason(path, ENOENT).c_str(), (said - since) / 60);
    }
    service_extend_start(MISSING_FILE_WAIT + 30);
    const gint64 began = monotonic_seconds();
    std::string status = "waiting for " + std::string(path) + ": " + unusable_reason(path, ENOENT);
    service_status(status, true);
    while (monotonic_seconds() - began < MISSING_FILE_WAIT) {
        if (caught_signal() != 0) {
            return false;
        }
        if (!missing(path)) {
            unlink(record.c_str());
            return true;
        }
        usleep(200 * 1000);
    }
    return false;
}
