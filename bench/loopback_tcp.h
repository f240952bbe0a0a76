// Raw TCP on 127.0.0.1 for the benchmarks whose peer is this same program
// started again (the socket and TCP/IP benchmarks): the listener this side
// makes, the peer's connect and this side's accept, both with small writes
// sent at once, and the start of the peer.
#ifndef VELOTRIX_BENCH_LOOPBACK_TCP_H
#define VELOTRIX_BENCH_LOOPBACK_TCP_H

#include <arpa/inet.h>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

namespace benchtcp {

inline void no_delay(int fd)
{
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// A listening socket on 127.0.0.1 at a port the system chooses, the port in
// *port; -1 when none could be made.
inline int listen_on_loopback(uint16_t *port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0)
        return -1;
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || listen(fd, 1) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(address.sin_port);
    return fd;
}

// The peer's side: a connection to the port on 127.0.0.1, -1 on failure.
inline int connect_to_loopback(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0)
        return -1;
    if (connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
        close(fd);
        return -1;
    }
    no_delay(fd);
    return fd;
}

// This side's: the peer's connection within 30 seconds, -1 when it did not
// come.
inline int accept_in_time(int listener)
{
    pollfd entry{listener, POLLIN, 0};
    if (poll(&entry, 1, 30000) != 1)
        return -1;
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0)
        no_delay(fd);
    return fd;
}

// Starts this program again with variable=value in its environment: the
// child's id, -1 when it could not be started.
inline pid_t start_self(const char *variable, const std::string &value)
{
    char self[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return -1;
    self[n] = '\0';
    setenv(variable, value.c_str(), 1);
    const pid_t child = fork();
    if (child == 0) {
        execl(self, self, static_cast<char *>(nullptr));
        _exit(127);
    }
    unsetenv(variable);
    return child;
}

} // namespace benchtcp

#endif
