// Helpers of the socket device tests: a socket device driven through its
// entry function (pipelink's driver over socket_main), plain loopback
// sockets for a test that plays the peer, bounded reads, and a forked peer
// process. Every wait here is bounded in time.
#ifndef VELOTRIX_TESTS_DEVICES_SOCKET_TEST_UTIL_H
#define VELOTRIX_TESTS_DEVICES_SOCKET_TEST_UTIL_H

#include "devices/message_handlers.h"
#include "devices/socket/socket_device.h"
#include "tests/devices/pipe_link.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace sockettest {

using world = pipelink::basic_world<socket_main>;
using link = pipelink::basic_link<socket_main, socket_device>;

constexpr int kWaitMs = 10000;

inline std::chrono::steady_clock::time_point after_ms(int ms)
{
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
}

inline int ms_left(std::chrono::steady_clock::time_point until)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Whether fd becomes readable (or reports an end) within the time.
inline bool readable(int fd, int timeout_ms)
{
    auto until = after_ms(timeout_ms);
    for (;;) {
        pollfd entry{fd, POLLIN, 0};
        int r = poll(&entry, 1, ms_left(until));
        if (r < 0 && errno == EINTR)
            continue;
        return r > 0;
    }
}

inline sockaddr_in loopback(uint16_t port, const char *address = "127.0.0.1")
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, address, &a.sin_addr);
    return a;
}

// A listening socket on 127.0.0.1, on a port the system chose.
struct raw_listener {
    int fd = -1;
    uint16_t port = 0;
    raw_listener()
    {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = loopback(0);
        socklen_t length = sizeof a;
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 4) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr *>(&a), &length) != 0)
            return;
        port = ntohs(a.sin_port);
    }
    // The next connection within the time, or -1.
    int accept_one(int timeout_ms = kWaitMs) const
    {
        return readable(fd, timeout_ms) ? accept4(fd, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    }
    ~raw_listener()
    {
        if (fd >= 0)
            close(fd);
    }
};

// A connection to 127.0.0.1:port made from the given local address; -1
// when it fails.
inline int raw_connect(uint16_t port, const char *from = "127.0.0.1")
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local = loopback(0, from);
    sockaddr_in to = loopback(port);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0 ||
        connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

// A port that nothing listens on now (found by binding and letting go).
inline uint16_t free_port()
{
    raw_listener l;
    return l.port;
}

inline bool write_all(int fd, const std::string &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Reads exactly n bytes within the time; false on the end, an error or the
// time running out (out holds what came).
inline bool read_exact(int fd, size_t n, std::string &out, int timeout_ms = kWaitMs)
{
    out.clear();
    auto until = after_ms(timeout_ms);
    char buffer[4096];
    while (out.size() < n) {
        if (!readable(fd, ms_left(until)))
            return false;
        size_t want = std::min(n - out.size(), sizeof buffer);
        ssize_t got = recv(fd, buffer, want, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        out.append(buffer, static_cast<size_t>(got));
    }
    return true;
}

// Reads byte by byte until the text ends with end (at most limit bytes).
inline bool read_until(int fd, const std::string &end, std::string &out, size_t limit = 256,
                       int timeout_ms = kWaitMs)
{
    out.clear();
    std::string byte;
    while (out.size() < limit) {
        if (!read_exact(fd, 1, byte, timeout_ms))
            return false;
        out += byte;
        if (out.size() >= end.size() && out.compare(out.size() - end.size(), end.size(), end) == 0)
            return true;
    }
    return false;
}

// The peer closed: the next read finds the end (or a reset) within the time.
inline bool closed_by_peer(int fd, int timeout_ms = kWaitMs)
{
    if (!readable(fd, timeout_ms))
        return false;
    char c;
    return recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

// The port of a link name "port@host".
inline uint16_t port_of(const std::string &name) { return static_cast<uint16_t>(std::atoi(name.c_str())); }

// SIGIO and SIGURG to unix_signal_handler, as a devices-on environment sets
// them up; only in a forked child.
inline void handle_message_signals()
{
    struct sigaction action {};
    action.sa_handler = unix_signal_handler;
    sigemptyset(&action.sa_mask);
    sigaction(SIGIO, &action, nullptr);
    sigaction(SIGURG, &action, nullptr);
}

// A process forked to run body, whose answer is its exit status. wait()
// collects it within the time, killing it when the time runs out.
struct process {
    pid_t pid = -1;
    explicit process(const std::function<int()> &body)
    {
        pid = fork();
        if (pid == 0)
            _exit(body());
    }
    process(const process &) = delete;
    process &operator=(const process &) = delete;
    // The exit code, -1 when it did not end in time, or 128 + the signal
    // that ended it.
    int wait(int timeout_ms = 20000)
    {
        if (pid <= 0)
            return -1;
        auto until = after_ms(timeout_ms);
        for (;;) {
            int status = 0;
            pid_t got = waitpid(pid, &status, WNOHANG);
            if (got == pid) {
                pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            if (got < 0 && errno != EINTR)
                return -1;
            if (ms_left(until) == 0) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                pid = -1;
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    ~process()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

// A pipe to pass a short text (a link name) from one process to another.
struct channel {
    int fd[2] = {-1, -1};
    channel()
    {
        if (pipe(fd) != 0)
            fd[0] = fd[1] = -1;
    }
    bool put(const std::string &text) { return write(fd[1], text.c_str(), text.size() + 1) == ssize_t(text.size() + 1); }
    // The text within the time, "" when none came.
    std::string take(int timeout_ms = kWaitMs)
    {
        std::string text;
        auto until = after_ms(timeout_ms);
        char c;
        while (readable(fd[0], ms_left(until)) && read(fd[0], &c, 1) == 1) {
            if (c == '\0')
                return text;
            text += c;
        }
        return "";
    }
    ~channel()
    {
        for (int f : fd)
            if (f >= 0)
                close(f);
    }
};

} // namespace sockettest

#endif
