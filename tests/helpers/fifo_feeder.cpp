// Feeds a file into a named pipe for a player that opens the pipe, closes it and opens it
// again before it reads: the write end stays open until everything has been read, so no
// byte is lost between the reader's opens, and the end of the stream comes when it should.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: fifo_feeder FIFO FILE\n");
        return 2;
    }
    alarm(60); // never outlive a test that forgot us
    const int in = open(argv[2], O_RDONLY);
    const int pipe = open(argv[1], O_RDWR); // does not wait for a reader
    if (in < 0 || pipe < 0) {
        std::perror("fifo_feeder");
        return 1;
    }
    char buffer[4096];
    for (;;) {
        const ssize_t got = read(in, buffer, sizeof buffer);
        if (got <= 0) {
            break;
        }
        for (ssize_t done = 0; done < got;) {
            const ssize_t put = write(pipe, buffer + done, static_cast<size_t>(got - done));
            if (put < 0 && errno != EINTR) {
                std::perror("fifo_feeder");
                return 1;
            }
            done += put > 0 ? put : 0;
        }
    }
    close(in);
    for (int unread = 1; unread > 0;) {
        if (ioctl(pipe, FIONREAD, &unread) != 0) {
            break;
        }
        const timespec pause{0, 5'000'000L};
        nanosleep(&pause, nullptr);
    }
    close(pipe);
    return 0;
}
