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
            while (!stop) {
                pollfd ready{fd, POLLIN, 0};
                if (poll(&ready, 1, 20) > 0) {
                    const std::lock_guard<std::mutex> guard(lock);
                    take_waiting();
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
    // Everything sent so far, the last datagrams of a player that has just exited too.
    std::vector<Datagram> datagrams() const
    {
        const std::lock_guard<std::mutex> guard(lock);
        take_waiting();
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
    // Waits until a datagram that begins with `prefix` has come; false when `limit` seconds
    // pass first.
    bool wait_for(const std::string &prefix, double limit) const
    {
        const auto until = Clock::now() + std::chrono::duration<double>(limit);
        while (starting_with(prefix).empty()) {
            if (Clock::now() >= until) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }
    std::string path;
    int fd = -1;
    Clock::time_point origin = Clock::now();
    std::atomic<bool> stop{false};
    mutable std::mutex lock;
    mutable std::vector<Datagram> got_datagrams;

private:
    // What waits in the socket, taken in its order; with the lock held, so that no datagram is
    // between the socket and the list when the list is read.
    void take_waiting() const
    {
        char buffer[4096];
        ssize_t got = 0;
        while ((got = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
            got_datagrams.push_back(
                {seconds_between(origin, Clock::now()), std::string(buffer, static_cast<std::size_t>(got))});
        }
    }
    std::thread reader;
};
