// Sockets on the loopback addresses for the socket and end-point tests:
// ports chosen by the system, so that tests run in parallel, and every wait
// bounded.
#ifndef VELOTRIX_TESTS_NET_LOOPBACK_H
#define VELOTRIX_TESTS_NET_LOOPBACK_H

#include "addresses.h"
#include "net/socket.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace nettest {

// A loopback family of the tests, with its address text.
struct Loopback {
    int family;
    const char *text;
    QXNetwork::_qxipprotocol protocol;
};

inline const Loopback loopbacks[] = {
    {AF_INET, "127.0.0.1", QXNetwork::QXIPV4Protocol},
    {AF_INET6, "::1", QXNetwork::QXIPV6Protocol},
};

// The machine can bind ::1 (IPv4 loopback is always there).
inline bool has_loopback(const Loopback &loopback)
{
    if (loopback.family == AF_INET)
        return true;
    const int descriptor = socket(AF_INET6, SOCK_STREAM, 0);
    if (descriptor < 0)
        return false;
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    const bool bound = bind(descriptor, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    close(descriptor);
    return bound;
}

// The loopbacks of the families this machine has.
inline std::vector<Loopback> usable_loopbacks()
{
    std::vector<Loopback> usable;
    for (const Loopback &loopback : loopbacks)
        if (has_loopback(loopback))
            usable.push_back(loopback);
    return usable;
}

inline QXNetwork::QXIPAddress at_port(const Loopback &loopback, unsigned short port)
{
    QXNetwork::QXIPAddress address = from_bytes(loopback.text);
    address.AddPort(port);
    return address;
}

inline unsigned short local_port(QXNetwork::QXSocket &socket)
{
    const std::unique_ptr<QXNetwork::QXIPAddress> name(socket.GetName());
    return name->GetPort();
}

// A stream socket of the family bound to a port the system chose.
inline QXNetwork::QXSocket bound_stream(const Loopback &loopback)
{
    QXNetwork::QXSocket socket(loopback.family, SOCK_STREAM, 0);
    QXNetwork::QXIPAddress address = at_port(loopback, 0);
    socket.Bind(address);
    return socket;
}

// A datagram socket of the family bound to a port the system chose.
inline QXNetwork::QXSocket bound_datagram(const Loopback &loopback)
{
    QXNetwork::QXSocket socket(loopback.family, SOCK_DGRAM, 0);
    QXNetwork::QXIPAddress address = at_port(loopback, 0);
    socket.Bind(address);
    return socket;
}

// A listening socket and the address a client connects to.
struct Listener {
    explicit Listener(const Loopback &loopback, int backlog = 5)
        : socket(bound_stream(loopback)), address(at_port(loopback, 0))
    {
        socket.Listen(backlog);
        address.AddPort(local_port(socket));
    }
    QXNetwork::QXSocket socket;
    QXNetwork::QXIPAddress address;
};

// Both ends of one connection.
struct StreamPair {
    explicit StreamPair(const Loopback &loopback) : listener(loopback)
    {
        client = QXNetwork::QXSocket(loopback.family, SOCK_STREAM, 0);
        client.Connect(listener.address);
        server = listener.socket.Accept(nullptr);
    }
    Listener listener;
    QXNetwork::QXSocket client, server;
};

// A port on which nothing listens: bound once by the system's choice, then
// given back.
inline unsigned short closed_port(const Loopback &loopback)
{
    QXNetwork::QXSocket socket = bound_stream(loopback);
    return local_port(socket);
}

inline int status_flags(QXNetwork::QXSocket &socket) { return fcntl(socket.GetRawSocket(), F_GETFL); }

// Fills the socket's send buffer (and the peer's receive buffer) with
// non-blocking writes until the socket stays unwritable for 100 ms; the
// socket's flags are restored afterwards.
inline void fill_send_buffer(QXNetwork::QXSocket &socket)
{
    const int descriptor = socket.GetRawSocket();
    const int small = 4096;
    ASSERT_EQ(setsockopt(descriptor, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    const int flags = fcntl(descriptor, F_GETFL);
    ASSERT_EQ(fcntl(descriptor, F_SETFL, flags | O_NONBLOCK), 0);
    static const char block[65536] = {};
    pollfd entry{descriptor, POLLOUT, 0};
    int rounds = 0;
    do {
        while (send(descriptor, block, sizeof block, MSG_NOSIGNAL) > 0) {
        }
        EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << errno;
    } while (++rounds < 1000 && poll(&entry, 1, 100) > 0);
    EXPECT_LT(rounds, 1000);
    ASSERT_EQ(fcntl(descriptor, F_SETFL, flags), 0);
}

// The number the next descriptor gets: the lowest free one.
inline int next_descriptor()
{
    const int descriptor = open("/dev/null", O_RDONLY | O_CLOEXEC);
    close(descriptor);
    return descriptor;
}

// Yield functions: the data is an int counting the calls.
inline bool give_up(void *data, void *)
{
    if (data)
        ++*static_cast<int *>(data);
    return true;
}

inline bool go_on(void *data, void *)
{
    if (data)
        ++*static_cast<int *>(data);
    return false;
}

// A yield function that gives up after `limit` calls, so that a wait that
// should end by itself is bounded.
struct Patience {
    int calls = 0;
    int limit = 100;
};

inline bool patient(void *data, void *)
{
    Patience &patience = *static_cast<Patience *>(data);
    return ++patience.calls >= patience.limit;
}

} // namespace nettest

#endif
