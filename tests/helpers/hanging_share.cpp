// A file system that stands for a network share: it shows the files of one directory, and while
// a flag file exists every request it is asked (stat, open, read) does not answer, as a dead NFS
// or SMB server holds its clients in the kernel. Once the flag is gone the requests go on. A
// request whose caller is killed is given up, as a hard NFS mount gives up to a fatal signal.
// A flag that holds words holds only those requests: "stat", "open" (any), "blocking-open" (an
// open without O_NONBLOCK), "read", "blocking-open-from-N" (the Nth blocking open since the
// share came up and every one after it), "read-from-open-N" (the reads of the files opened by
// the Nth blocking open and every one after it). Each blocking open and each request held is said on
// standard error, a hold with the monotonic time it began, in seconds.
// Usage: hanging_share DIRECTORY FLAG MOUNTPOINT; it unmounts on SIGTERM or SIGINT.
#define FUSE_USE_VERSION 35
#include <fuse.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string directory;
std::string flag;
std::atomic<int> blocking_opens{0};
constexpr const char *FROM_OPEN = "blocking-open-from-";
constexpr const char *READ_FROM_OPEN = "read-from-open-";
// The blocking open each descriptor of the backing directory came from, 0 for another open.
constexpr int DESCRIPTORS = 4096;
std::atomic<int> opened_by[DESCRIPTORS];

// The flag exists and holds `request`: it names it, or it names none. `opens` is the count of a
// blocking open, 0 for any other request; `read_of` that of the open a read is of.
bool flagged(const char *request, const char *also = nullptr, int opens = 0, int read_of = 0)
{
    std::ifstream in(flag);
    if (!in) {
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    std::istringstream words(text.str());
    bool any = false;
    for (std::string word; words >> word;) {
        any = true;
        if (word == request || (also != nullptr && word == also)) {
            return true;
        }
        if (opens > 0 && word.rfind(FROM_OPEN, 0) == 0 &&
            opens >= std::atoi(word.c_str() + std::strlen(FROM_OPEN))) {
            return true;
        }
        if (read_of > 0 && word.rfind(READ_FROM_OPEN, 0) == 0 &&
            read_of >= std::atoi(word.c_str() + std::strlen(READ_FROM_OPEN))) {
            return true;
        }
    }
    return !any;
}

// False when the caller gave up waiting.
bool wait_while_flagged(const char *request, const char *also = nullptr, int opens = 0, int read_of = 0)
{
    const timespec nap{0, 10L * 1000 * 1000};
    if (flagged(request, also, opens, read_of)) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        std::fprintf(stderr, "held %s at %ld.%09ld\n", request, static_cast<long>(now.tv_sec), now.tv_nsec);
    }
    while (flagged(request, also, opens, read_of)) {
        if (fuse_interrupted() != 0) {
            return false;
        }
        nanosleep(&nap, nullptr);
    }
    return true;
}

std::string under(const char *path)
{
    return directory + path;
}

int share_getattr(const char *path, struct stat *st, fuse_file_info * /*fi*/)
{
    if (!wait_while_flagged("stat")) {
        return -EINTR;
    }
    return lstat(under(path).c_str(), st) == 0 ? 0 : -errno;
}

int share_open(const char *path, fuse_file_info *fi)
{
    const bool blocking = (fi->flags & O_NONBLOCK) == 0;
    const int opens = blocking ? ++blocking_opens : 0;
    if (blocking) {
        std::fprintf(stderr, "blocking open %d\n", opens);
    }
    if (!wait_while_flagged("open", blocking ? "blocking-open" : nullptr, opens)) {
        return -EINTR;
    }
    const int fd = open(under(path).c_str(), fi->flags & ~O_NONBLOCK);
    if (fd < 0) {
        return -errno;
    }
    if (fd < DESCRIPTORS) {
        opened_by[fd] = opens;
    }
    fi->fh = static_cast<uint64_t>(fd);
    return 0;
}

int share_read(const char * /*path*/, char *buffer, size_t size, off_t offset, fuse_file_info *fi)
{
    const int read_of = fi->fh < DESCRIPTORS ? opened_by[fi->fh].load() : 0;
    if (!wait_while_flagged("read", nullptr, 0, read_of)) {
        return -EINTR;
    }
    const ssize_t got = pread(static_cast<int>(fi->fh), buffer, size, offset);
    return got >= 0 ? static_cast<int>(got) : -errno;
}

int share_release(const char * /*path*/, fuse_file_info *fi)
{
    close(static_cast<int>(fi->fh));
    return 0;
}

int share_readdir(const char *path, void *buffer, fuse_fill_dir_t fill, off_t /*offset*/,
                  fuse_file_info * /*fi*/, fuse_readdir_flags /*flags*/)
{
    if (!wait_while_flagged("stat")) {
        return -EINTR;
    }
    DIR *dir = opendir(under(path).c_str());
    if (dir == nullptr) {
        return -errno;
    }
    while (const dirent *entry = readdir(dir)) {
        fill(buffer, entry->d_name, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    }
    closedir(dir);
    return 0;
}

void *share_init(fuse_conn_info * /*conn*/, fuse_config *config)
{
    // Nothing kept in the kernel: every stat reaches the share.
    config->attr_timeout = 0;
    config->entry_timeout = 0;
    config->negative_timeout = 0;
    config->direct_io = 1;
    config->use_ino = 1; // a file moved in is another file, as on the share itself
    return nullptr;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s DIRECTORY FLAG MOUNTPOINT\n", argv[0]);
        return 2;
    }
    directory = argv[1];
    flag = argv[2];
    fuse_operations operations{};
    operations.getattr = share_getattr;
    operations.open = share_open;
    operations.read = share_read;
    operations.release = share_release;
    operations.readdir = share_readdir;
    operations.init = share_init;
    // Foreground; a thread per request, so that the word of a caller killed meanwhile is heard.
    char *args[] = {argv[0], const_cast<char *>("-f"), argv[3], nullptr};
    return fuse_main(3, args, &operations, nullptr);
}
