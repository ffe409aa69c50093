// A service manager's notify socket for the tests that run the player as systemd would.
#pragma once

#include "e2e_support.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// A service manager's notify socket, as systemd gives one: what the player sends on it, each
// datagram with the second it came in.
struct NotifySocket {
    struct Datagram {
        double at;
        std::string text;
    };
    explicit NotifySocket(std::string socket_path) : path(std::move(socket_path))
    {
        fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
            throw std::runtime_error("cannot bind " + path);
        }
        reader = std::thread([this] {
            char buffer[4096];
            while (!stop) {
                pollfd ready{fd, POLLIN, 0};
                if (poll(&ready, 1, 20) <= 0) {
                    continue;
                }
                const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
                if (got > 0) {
                    const std::lock_guard<std::mutex> guard(lock);
                    got_datagrams.push_back({seconds_between(origin, Clock::now()),
                                             std::string(buffer, static_cast<std::size_t>(got))});
                }
            }
        });
    }
    ~NotifySocket()
    {
        stop = true;
        reader.join();
        close(fd);
    }
    NotifySocket(const NotifySocket &) = delete;
    NotifySocket &operator=(const NotifySocket &) = delete;
    std::vector<Datagram> datagrams() const
    {
        const std::lock_guard<std::mutex> guard(lock);
        return got_datagrams;
    }
    std::vector<Datagram> starting_with(const std::string &prefix) const
    {
        std::vector<Datagram> found;
        for (const auto &datagram : datagrams()) {
            if (datagram.text.rfind(prefix, 0) == 0) {
                found.push_back(datagram);
            }
        }
        return found;
    }
    std::string path;
    int fd = -1;
    Clock::time_point origin = Clock::now();
    std::atomic<bool> stop{false};
    mutable std::mutex lock;
    std::vector<Datagram> got_datagrams;
    std::thread reader;
};
