// Two processes linked by the socket device through the public calls:
// Listen and Connect with QXOpenString, expressions both ways, link select,
// messages both ways, and a peer killed in the middle of a transfer. Each
// test runs in a forked child; the listener is a process of its own, which
// passes its link name over a pipe.
#include "support/child.h"
#include "tests/devices/link_calls.h"
#include "tests/devices/socket_test_util.h"
#include "tests/xfluor/xfluor_peer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>

namespace {

const char kListen[] = "-linkprotocol TCP -linkmode Listen -linkoptions QXLocallyVisible";

std::string connect_options(const std::string &listener_name)
{
    return "-linkprotocol TCP -linkmode Connect -linkname " + std::to_string(sockettest::port_of(listener_name)) +
           " -linkhost 127.0.0.1";
}

std::atomic<int32_t> message_code{0}, message_argument{-1};
void record_message(void *, int32_t code, int32_t argument)
{
    message_argument = argument;
    message_code = code;
}

// Waits (bounded) for a message; its code, or 0.
int32_t await_message()
{
    for (int tries = 0; tries < 5000 && message_code == 0; ++tries)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return message_code.exchange(0);
}

bool put_call(link_record *link)
{
    return QXPutFunction(link, "f", 3) && QXPutInteger(link, 1) && QXPutString(link, "two\\three") &&
           QXPutReal(link, 3.5) && QXEndPacket(link) && QXFlush(link);
}

// The listening process: opens, hands its name over, connects with a
// handler set before, answers one expression with another, sends a message,
// and waits for the peer's message before it closes.
int listening_side(sockettest::channel &name_out)
{
    qxlink::environment environment;
    if (!environment.start())
        return 10;
    qxlink::link link;
    if (!link.open(environment.env, kListen))
        return 11;
    QXSetMessageHandler(link.handle, record_message);
    if (!name_out.put(QXLinkName(link.handle)))
        return 12;
    xfluortest::arm();
    QXSetYieldFunction(link.handle, xfluortest::give_up_late);
    if (!link.connect())
        return 13;
    if (xfluortest::read_expression(link.handle) != "f[1,\"two\\three\",3.5]" || !QXNewPacket(link.handle))
        return 14;
    if (!QXPutFunction(link.handle, "List", 2) || !QXPutSymbol(link.handle, "ok") || !QXPutInteger(link.handle, 42) ||
        !QXEndPacket(link.handle) || !QXFlush(link.handle))
        return 15;
    if (await_message() != 7 || message_argument != 1234)
        return 16;
    if (!QXPutMessageWithArg(link.handle, 3, 99))
        return 17;
    // The peer answers the message with a packet before both close.
    if (xfluortest::read_expression(link.handle) != "done")
        return 18;
    return 0;
}

TEST(SocketLink, ListenAndConnectCarryExpressionsAndMessagesBothWays)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void([] {
        sockettest::channel name;
        sockettest::process listener([&] { return listening_side(name); });
        const std::string listener_name = name.take();
        ASSERT_FALSE(listener_name.empty());
        EXPECT_NE(sockettest::port_of(listener_name), 0);

        qxlink::environment environment;
        ASSERT_TRUE(environment.start());
        qxlink::link link;
        ASSERT_TRUE(link.open(environment.env, connect_options(listener_name))) << link.open_error;
        EXPECT_EQ(std::string(QXLinkName(link.handle)), std::to_string(sockettest::port_of(listener_name)) +
                                                             "@127.0.0.1");
        QXSetMessageHandler(link.handle, record_message);
        xfluortest::arm();
        QXSetYieldFunction(link.handle, xfluortest::give_up_late);
        ASSERT_TRUE(link.connect()) << link.error();
        EXPECT_EQ(link.info<int64_t>(QXDEVICE_INFO_GET_TYPE), 2);
        EXPECT_EQ(link.info<int64_t>(QXDEVICE_INFO_GET_PEER_ADDRESS), 0x7F000001);
        ASSERT_TRUE(put_call(link.handle));

        // Link select wakes on the TCP link once the answer is there.
        link_record *set[] = {link.handle};
        EXPECT_EQ(QXLinkSelect(environment.env, set, 1, qxselect_timeout{10, 0}), 0);
        EXPECT_EQ(xfluortest::read_expression(link.handle), "List[ok,42]");
        ASSERT_TRUE(QXNewPacket(link.handle));

        ASSERT_TRUE(QXPutMessageWithArg(link.handle, 7, 1234));
        EXPECT_EQ(await_message(), 3);
        EXPECT_EQ(message_argument, 99);
        ASSERT_TRUE(QXPutSymbol(link.handle, "done") && QXEndPacket(link.handle) && QXFlush(link.handle));
        EXPECT_EQ(listener.wait(), 0);
    }));
}

// The listening process of the killed-peer test: sends a steady stream of
// packets until it is killed.
int streaming_side(sockettest::channel &name_out)
{
    qxlink::environment environment;
    qxlink::link link;
    if (!environment.start() || !link.open(environment.env, kListen) || !name_out.put(QXLinkName(link.handle)) ||
        !link.connect())
        return 10;
    const std::string block(4000, 'k');
    for (int i = 0; i < 1000000; ++i)
        if (!link.send(block))
            return 11;
    return 0;
}

// A peer killed in the middle of a transfer: the next get fails with the end
// of the stream (11) or a reset connection (1), and writing to it never
// ends this process by SIGPIPE.
TEST(SocketLink, AKilledPeerFailsTheNextGet)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void([] {
        sockettest::channel name;
        sockettest::process listener([&] { return streaming_side(name); });
        const std::string listener_name = name.take();
        ASSERT_FALSE(listener_name.empty());

        qxlink::environment environment;
        ASSERT_TRUE(environment.start());
        qxlink::link link;
        ASSERT_TRUE(link.open(environment.env, connect_options(listener_name)));
        xfluortest::arm();
        QXSetYieldFunction(link.handle, xfluortest::give_up_late);
        ASSERT_TRUE(link.connect()) << link.error();
        std::string got;
        ASSERT_EQ(link.get(got), qxlink::kBytesToken);
        ASSERT_EQ(got.size(), 4000u);
        kill(listener.pid, SIGKILL);
        EXPECT_EQ(listener.wait(), 128 + SIGKILL);
        // Whatever was in flight is read first; then the get fails.
        int gets = 0;
        while (gets < 1000000 && link.get(got) != 0)
            ++gets;
        EXPECT_TRUE(link.error() == QXERR_PEER_CLOSED || link.error() == QXERR_LOST) << link.error();
        // Puts to the dead peer fail instead of raising SIGPIPE.
        link.send("after");
        link.send("after");
        SUCCEED();
    }));
}

} // namespace
