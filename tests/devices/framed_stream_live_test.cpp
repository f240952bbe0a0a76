// Two framed streams joined by a socketpair, each driven by its own thread.
#include "fd_transport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <random>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

struct SocketPair {
    int fds[2] = {-1, -1};
    SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0); }
    ~SocketPair()
    {
        for (int fd : fds)
            if (fd >= 0)
                close(fd);
    }
};

// Captures what one side puts on the wire by standing between the streams:
// bytes from `from` go to `to` and are recorded.
std::string relay_until_closed(int from, int to)
{
    std::string seen;
    char buffer[4096];
    for (;;) {
        ssize_t n = read(from, buffer, sizeof buffer);
        if (n <= 0)
            break;
        seen.append(buffer, static_cast<size_t>(n));
        if (write(to, buffer, static_cast<size_t>(n)) != n)
            break;
    }
    shutdown(to, SHUT_WR);
    return seen;
}

TEST(FramedLive, TwoNeuterSidesGreetAndAcknowledge)
{
    // a <-> relay <-> b, so that what a sends can be looked at.
    SocketPair left, right;
    fdtransport::endpoint b(right.fds[1], right.fds[1], 0);
    std::string a_sent;
    std::thread relay_ab([&] { a_sent = relay_until_closed(left.fds[1], right.fds[0]); });
    std::thread relay_ba([&] { relay_until_closed(right.fds[0], left.fds[1]); });
    std::string got;
    std::thread receiver([&] {
        ASSERT_EQ(b.call(QXDEVICE_CONNECT), 0);
        EXPECT_EQ(b.receive(got, 5), 0);
        b.close(); // sends its end pair
        shutdown(right.fds[1], SHUT_WR);
    });
    {
        fdtransport::endpoint a(left.fds[0], left.fds[0], 0);
        ASSERT_EQ(a.call(QXDEVICE_CONNECT), 0);
        const unsigned char payload[] = {'h', 'e', 'l', 'l', 'o'};
        ASSERT_EQ(a.send(payload, sizeof payload, 5), 0);
        // Wait for the acknowledgement of the frame, then the peer's end.
        int64_t r = 0;
        for (int i = 0; i < 100 && r == 0; ++i)
            r = a.drain_control(); // the answer and the end may come in separate reads
        EXPECT_EQ(r, QXERR_PEER_CLOSED);
        EXPECT_EQ(a.call(QXDEVICE_WRITE_ACKNOWLEDGED), 0);
        shutdown(left.fds[0], SHUT_WR);
    }
    receiver.join();
    relay_ab.join();
    relay_ba.join();
    EXPECT_EQ(got, "hello");
    // a sent its greeting, one frame and, after the peer ended, nothing more.
    EXPECT_EQ(a_sent, "Neuter hello\\N");
}

TEST(FramedLive, NeuterAcknowledgementOnTheWire)
{
    SocketPair s;
    // One stream against a hand-written peer.
    fdtransport::endpoint a(s.fds[0], s.fds[0], 0);
    ASSERT_EQ(write(s.fds[1], "Neuter ", 7), 7);
    ASSERT_EQ(a.call(QXDEVICE_CONNECT), 0);
    char greeting[8] = {};
    ASSERT_EQ(read(s.fds[1], greeting, 7), 7);
    EXPECT_STREQ(greeting, "Neuter ");
    ASSERT_EQ(write(s.fds[1], "ok\\N", 4), 4);
    std::string got;
    EXPECT_EQ(a.receive(got, 2), 0);
    EXPECT_EQ(got, "ok");
    char answer[2] = {};
    ASSERT_EQ(read(s.fds[1], answer, 2), 2);
    EXPECT_EQ(std::string(answer, 2), "\\n");
    a.close();
    char end[2] = {};
    ASSERT_EQ(read(s.fds[1], end, 2), 2);
    EXPECT_EQ(std::string(end, 2), std::string("\\\x04"));
}

TEST(FramedLive, RandomisedRoundTrip)
{
    // Payloads rich in backslashes, end-of-stream bytes and zeros, sent with
    // random window fills in both roles; the receiver must hand out exactly
    // what was sent, and then see the end.
    const unsigned seed = 0x5EED1u;
    std::mt19937 random(seed);
    const unsigned char alphabet[] = {0x5C, 0x5C, 0x5C, 0x04, 0x04, 0x00, 'C', 'c', 'P', 'p', 'N', 'n', 0xFF, 'a'};
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round));
        std::vector<unsigned char> payload(1 + random() % 60000);
        for (unsigned char &c : payload)
            c = alphabet[random() % sizeof alphabet];
        size_t fill = 1 + random() % 1100;
        int sender_mode = round % 2 ? DEVICE_MODE_LISTEN : DEVICE_MODE_PARENT_CONNECT;
        int receiver_mode = round % 2 ? DEVICE_MODE_CONNECT : DEVICE_MODE_LAUNCH;
        int64_t capacity = round % 3 == 0 ? 3896 : 4096;

        SocketPair s;
        std::string got;
        int64_t receive_result = -99, end_result = -99;
        std::thread receiver([&] {
            fdtransport::endpoint r(s.fds[1], s.fds[1], receiver_mode, capacity);
            if (r.call(QXDEVICE_CONNECT) != 0)
                return;
            receive_result = r.receive(got, payload.size());
            std::string after;
            end_result = r.receive(after, 1);
            EXPECT_TRUE(after.empty());
        });
        {
            fdtransport::endpoint w(s.fds[0], s.fds[0], sender_mode, capacity);
            ASSERT_EQ(w.call(QXDEVICE_CONNECT), 0);
            ASSERT_EQ(w.send(payload.data(), payload.size(), fill), 0);
        } // destroy sends the end pair
        receiver.join();
        EXPECT_EQ(receive_result, 0);
        EXPECT_EQ(end_result, QXERR_PEER_CLOSED);
        ASSERT_EQ(got.size(), payload.size());
        EXPECT_EQ(std::memcmp(got.data(), payload.data(), payload.size()), 0);
    }
}

} // namespace
