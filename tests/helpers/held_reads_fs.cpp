// A file system whose reads the kernel holds: a read-only pass-through of one folder whose reads
// go unanswered while a flag file exists. A reading thread then waits in the kernel, in
// uninterruptible sleep, as on a dead disk or a hard NFS mount: no signal ends the wait, and
// its process cannot go until the read is answered (or this file system goes away). Files are
// opened for direct I/O, so that every read comes here and none is answered from the page cache.
// Usage: held_reads_fs SOURCE FLAG MOUNTPOINT [FUSE-OPTION...]   (runs in the foreground)
#define FUSE_USE_VERSION 35
#include <fuse.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

namespace {

std::string source;
std::string flag;

std::string real(const char *path)
{
    return source + path;
}

int get_attributes(const char *path, struct stat *attributes, fuse_file_info * /*file*/)
{
    return lstat(real(path).c_str(), attributes) == 0 ? 0 : -errno;
}

int read_folder(const char *path, void *buffer, fuse_fill_dir_t fill, off_t /*offset*/,
                fuse_file_info * /*file*/, fuse_readdir_flags /*flags*/)
{
    DIR *folder = opendir(real(path).c_str());
    if (folder == nullptr) {
        return -errno;
    }
    while (const dirent *entry = readdir(folder)) {
        fill(buffer, entry->d_name, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    }
    closedir(folder);
    return 0;
}

int open_file(const char *path, fuse_file_info *file)
{
    if ((file->flags & O_ACCMODE) != O_RDONLY) {
        return -EROFS;
    }
    const int fd = open(real(path).c_str(), O_RDONLY);
    if (fd < 0) {
        return -errno;
    }
    file->fh = static_cast<uint64_t>(fd);
    file->direct_io = 1;
    return 0;
}

int read_file(const char * /*path*/, char *buffer, size_t size, off_t offset, fuse_file_info *file)
{
    while (access(flag.c_str(), F_OK) == 0) {
        usleep(100 * 1000);
    }
    const ssize_t got = pread(static_cast<int>(file->fh), buffer, size, offset);
    return got >= 0 ? static_cast<int>(got) : -errno;
}

int release_file(const char * /*path*/, fuse_file_info *file)
{
    close(static_cast<int>(file->fh));
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: held_reads_fs SOURCE FLAG MOUNTPOINT [FUSE-OPTION...]\n");
        return 2;
    }
    source = argv[1];
    flag = argv[2];
    fuse_operations operations{};
    operations.getattr = get_attributes;
    operations.readdir = read_folder;
    operations.open = open_file;
    operations.read = read_file;
    operations.release = release_file;
    std::vector<char *> args = {argv[0], const_cast<char *>("-f")};
    for (int i = 3; i < argc; ++i) {
        args.push_back(argv[i]);
    }
    return fuse_main(static_cast<int>(args.size()), args.data(), &operations, nullptr);
}
