// Kernel messages of link and address dumps, made byte by byte for the
// parsing tests, and a datagram socket pair that stands in for the kernel.
#ifndef VELOTRIX_TESTS_NET_NETLINK_FIXTURES_H
#define VELOTRIX_TESTS_NET_NETLINK_FIXTURES_H

#include "net/socket.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdint>
#include <cstring>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

namespace nettest {

using Bytes = std::vector<unsigned char>;

template <class T>
void put(Bytes &bytes, T value)
{
    const auto *raw = reinterpret_cast<const unsigned char *>(&value);
    bytes.insert(bytes.end(), raw, raw + sizeof value);
}

inline void pad(Bytes &bytes)
{
    while (bytes.size() % 4)
        bytes.push_back(0);
}

inline Bytes join(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes &part : parts) {
        all.insert(all.end(), part.begin(), part.end());
        pad(all);
    }
    return all;
}

// A route attribute: its 4-byte header and the payload, padded.
inline Bytes attribute(uint16_t type, const Bytes &payload)
{
    Bytes bytes;
    put<uint16_t>(bytes, static_cast<uint16_t>(4 + payload.size()));
    put<uint16_t>(bytes, type);
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    pad(bytes);
    return bytes;
}

inline Bytes text(const char *characters, bool with_nul = true)
{
    Bytes bytes(characters, characters + std::strlen(characters));
    if (with_nul)
        bytes.push_back(0);
    return bytes;
}

// The address bytes of a numeric text (4 for IPv4, 16 for IPv6).
inline Bytes ip(const char *numeric)
{
    unsigned char raw[16];
    if (inet_pton(AF_INET, numeric, raw) == 1)
        return Bytes(raw, raw + 4);
    EXPECT_EQ(inet_pton(AF_INET6, numeric, raw), 1) << numeric;
    return Bytes(raw, raw + 16);
}

// A netlink message: the 16-byte header with the length of header and
// body (no trailing padding counted), then the body.
inline Bytes message(uint16_t type, uint32_t sequence, uint32_t port_id, const Bytes &body, uint16_t flags = 2)
{
    Bytes bytes;
    put<uint32_t>(bytes, static_cast<uint32_t>(16 + body.size()));
    put<uint16_t>(bytes, type);
    put<uint16_t>(bytes, flags);
    put<uint32_t>(bytes, sequence);
    put<uint32_t>(bytes, port_id);
    bytes.insert(bytes.end(), body.begin(), body.end());
    return bytes;
}

// RTM_NEWLINK: ifinfomsg (family 0, type 1, index, flags, change) and the
// attributes.
inline Bytes link_message(uint32_t sequence, uint32_t port_id, int32_t index, const Bytes &attributes)
{
    Bytes body;
    put<uint8_t>(body, 0);
    put<uint8_t>(body, 0);
    put<uint16_t>(body, 1);
    put<int32_t>(body, index);
    put<uint32_t>(body, 0x10043);
    put<uint32_t>(body, 0);
    body.insert(body.end(), attributes.begin(), attributes.end());
    return message(RTM_NEWLINK, sequence, port_id, body);
}

inline Bytes named_link(uint32_t sequence, uint32_t port_id, int32_t index, const char *name)
{
    return link_message(sequence, port_id, index, join({attribute(IFLA_MTU, {0, 5, 0, 0}), attribute(IFLA_IFNAME, text(name))}));
}

// RTM_NEWADDR: ifaddrmsg (family, prefix length, flags, scope, index) and
// the attributes.
inline Bytes address_message(uint32_t sequence, uint32_t port_id, uint8_t family, int32_t index,
                             const Bytes &attributes)
{
    Bytes body;
    put<uint8_t>(body, family);
    put<uint8_t>(body, family == AF_INET ? 24 : 64);
    put<uint8_t>(body, 0x80);
    put<uint8_t>(body, 0);
    put<int32_t>(body, index);
    body.insert(body.end(), attributes.begin(), attributes.end());
    return message(RTM_NEWADDR, sequence, port_id, body);
}

// An address message as the kernel sends it: IFA_ADDRESS, IFA_LOCAL (IPv4
// only), the label.
inline Bytes kernel_address(uint32_t sequence, uint32_t port_id, int32_t index, const char *numeric)
{
    const Bytes bytes = ip(numeric);
    const uint8_t family = bytes.size() == 4 ? AF_INET : AF_INET6;
    Bytes attributes = attribute(IFA_ADDRESS, bytes);
    if (family == AF_INET) {
        const Bytes local = attribute(IFA_LOCAL, bytes);
        attributes.insert(attributes.end(), local.begin(), local.end());
    }
    const Bytes cache = attribute(IFA_CACHEINFO, Bytes(16, 0xff));
    attributes.insert(attributes.end(), cache.begin(), cache.end());
    return address_message(sequence, port_id, family, index, attributes);
}

inline Bytes done(uint32_t sequence, uint32_t port_id) { return message(NLMSG_DONE, sequence, port_id, Bytes(4, 0)); }

// NLMSG_ERROR: the error number and the request's header, cut to `length`.
inline Bytes error_reply(uint32_t sequence, uint32_t port_id, int32_t error, size_t length = 36)
{
    Bytes body;
    put<int32_t>(body, error);
    const Bytes request = message(RTM_GETLINK, sequence, 0, {}, 0x301);
    body.insert(body.end(), request.begin(), request.end());
    body.resize(length - 16);
    return message(NLMSG_ERROR, sequence, port_id, body);
}

// A connected datagram pair: the library's end as a datagram socket, and
// the kernel's end. The library's end is bound to no netlink port, so the
// replies addressed to it carry port id 0 (the port id of a socket of
// another family). It gives up a receive after 10 seconds, so a reply that
// never comes fails the test instead of hanging it.
struct FakeKernel {
    static constexpr uint32_t port_id = 0;
    int kernel = -1;
    QXNetwork::QXSocket socket;

    static int make(int *kernel_end)
    {
        int ends[2] = {-1, -1};
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, ends), 0);
        const timeval limit{10, 0};
        setsockopt(ends[0], SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        const int size = 1 << 20;
        setsockopt(ends[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        *kernel_end = ends[1];
        return ends[0];
    }

    FakeKernel() : socket(make(&kernel), AF_UNIX, QXNetwork::QXDatagramSocket, 0) {}
    FakeKernel(const FakeKernel &) = delete;
    ~FakeKernel() { close(kernel); }

    void reply(const Bytes &datagram) const
    {
        ASSERT_EQ(send(kernel, datagram.data(), datagram.size(), 0), static_cast<ssize_t>(datagram.size()));
    }

    // The next request the library sent, or nothing when none is waiting.
    Bytes request() const
    {
        Bytes bytes(256);
        const ssize_t got = recv(kernel, bytes.data(), bytes.size(), MSG_DONTWAIT);
        bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
        return bytes;
    }
};

} // namespace nettest

#endif
