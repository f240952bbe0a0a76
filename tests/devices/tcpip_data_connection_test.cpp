// A connected TCP/IP device sends small writes on its data connection at
// once (TCP_NODELAY), on both sides and in both connections: the second
// write of a flush that leaves in two must not wait for the peer's delayed
// acknowledgement of the first. Each case runs in a forked child (the
// world's threads and signal handlers are process-wide), the server
// connecting in a thread of it; the child's time limit bounds the waits.
#include "support/child.h"
#include "tests/devices/tcpip_test_util.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <netinet/tcp.h>
#include <string>
#include <thread>

namespace {

// 1 when the socket sends small writes at once, 0 when not, -1 when the
// system does not say.
int no_delay_of(int fd)
{
    int value = -1;
    socklen_t length = sizeof value;
    if (getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &length) != 0)
        return -1;
    return value != 0 ? 1 : 0;
}

TEST(TcpipDataConnection, SendsSmallWritesAtOnceOnBothSidesInBothConnections)
{
    struct connection {
        const char *label;
        const char *options;
    };
    for (const connection c : {connection{"two ports", "0"}, connection{"one port", "1048576"}}) {
        EXPECT_CHILD_OK(testsupport::run_in_child_void([c] {
            // Nobody handles the message connections' signals here.
            signal(SIGIO, SIG_IGN);
            signal(SIGURG, SIG_IGN);
            tcpiptest::world world;
            void *server = nullptr;
            void *client = nullptr;
            ASSERT_EQ(world.make(tcpiptest::request("TCPIP", "2", "", "127.0.0.1", "", c.options), &server), 0);
            const std::string port = std::to_string(std::atoi(tcpiptest::name_of(server).c_str()));
            ASSERT_EQ(world.make(tcpiptest::request("TCPIP", "4", port.c_str(), "127.0.0.1", "", c.options), &client),
                      0);
            int64_t accepted = -1;
            std::thread listening([&] { accepted = tcpip_main(server, QXDEVICE_CONNECT, nullptr, nullptr); });
            const int64_t connected = tcpip_main(client, QXDEVICE_CONNECT, nullptr, nullptr);
            listening.join();
            ASSERT_EQ(accepted, 0) << c.label;
            ASSERT_EQ(connected, 0) << c.label;
            EXPECT_EQ(no_delay_of(tcpiptest::fd_of(server)), 1) << c.label << ", server";
            EXPECT_EQ(no_delay_of(tcpiptest::fd_of(client)), 1) << c.label << ", client";
            tcpiptest::destroy(client);
            tcpiptest::destroy(server);
        }));
    }
}

} // namespace
