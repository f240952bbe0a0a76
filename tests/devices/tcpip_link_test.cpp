// Two processes linked by the TCP/IP device through the public calls, in
// both connections (two ports, and one port with the header): expressions
// both ways, link select, messages both ways reaching the handler on the
// signal thread (terminate and an argument of 9 among them, two back to
// back), and a close right after a large put that loses nothing. Each test
// runs in a forked child; the listener is a process of its own, which
// passes its link name over a pipe.
#include "support/child.h"
#include "tests/devices/link_calls.h"
#include "tests/devices/socket_test_util.h"
#include "tests/xfluor/xfluor_peer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <ostream>
#include <thread>
#include <utility>
#include <vector>

namespace {

struct connection_kind {
    const char *label;
    const char *options; // the -linkoptions words, or empty
};

// How ctest lists a case: by its label.
void PrintTo(const connection_kind &kind, std::ostream *out) { *out << kind.label; }

const connection_kind kKinds[] = {
    {"TwoPorts", ""},
    {"OnePort", " -linkoptions QXUseNewTCPIPConnection"},
};

std::string listen_options(const connection_kind &kind)
{
    return std::string("-linkprotocol TCPIP -linkmode Listen -linkhost 127.0.0.1") + kind.options;
}

std::string connect_options(const connection_kind &kind, const std::string &listener_name)
{
    return "-linkprotocol TCPIP -linkmode Connect -linkname " + listener_name + kind.options;
}

// The messages the handler saw, in order.
std::mutex messages_mutex;
std::vector<std::pair<int32_t, int32_t>> messages;
void record_message(void *, int32_t code, int32_t argument)
{
    std::lock_guard<std::mutex> lock(messages_mutex);
    messages.emplace_back(code, argument);
}

// Waits (bounded) until n messages arrived; what arrived.
std::vector<std::pair<int32_t, int32_t>> await_messages(size_t n)
{
    for (int tries = 0; tries < 10000; ++tries) {
        {
            std::lock_guard<std::mutex> lock(messages_mutex);
            if (messages.size() >= n)
                return messages;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::lock_guard<std::mutex> lock(messages_mutex);
    return messages;
}

constexpr int kBulkReals = 100000;

// The listening process: answers one expression with another, exchanges
// messages, then puts a large array and closes at once.
int listening_side(const connection_kind &kind, sockettest::channel &name_out)
{
    qxlink::environment environment;
    if (!environment.start())
        return 10;
    qxlink::link link;
    if (!link.open(environment.env, listen_options(kind)))
        return 11;
    QXSetMessageHandler(link.handle, record_message);
    if (!name_out.put(QXLinkName(link.handle)))
        return 12;
    xfluortest::arm();
    QXSetYieldFunction(link.handle, xfluortest::give_up_late);
    if (!link.connect())
        return 13;
    if (xfluortest::read_expression(link.handle) != "f[1,\"two\",3.5]" || !QXNewPacket(link.handle))
        return 14;
    if (!QXPutFunction(link.handle, "List", 2) || !QXPutSymbol(link.handle, "ok") || !QXPutInteger(link.handle, 42) ||
        !QXEndPacket(link.handle) || !QXFlush(link.handle))
        return 15;
    const auto got = await_messages(3);
    if (got != std::vector<std::pair<int32_t, int32_t>>{{7, 1234}, {1, 0}, {2, 9}})
        return 16;
    if (!QXPutMessageWithArg(link.handle, 3, 99) || !QXPutMessageWithArg(link.handle, 4, 9))
        return 17;
    if (xfluortest::read_expression(link.handle) != "done")
        return 18;
    std::vector<double> reals(kBulkReals);
    for (int i = 0; i < kBulkReals; ++i)
        reals[static_cast<size_t>(i)] = i * 0.5;
    if (!QXPutReal64List(link.handle, reals.data(), kBulkReals) || !QXEndPacket(link.handle) ||
        !QXFlush(link.handle))
        return 19;
    link.close();
    return 0;
}

class TcpipLink : public ::testing::TestWithParam<connection_kind> {};

TEST_P(TcpipLink, CarriesExpressionsMessagesAndAClosingArrayWhole)
{
    const connection_kind kind = GetParam();
    EXPECT_CHILD_OK(testsupport::run_in_child_void([kind] {
        sockettest::channel name;
        sockettest::process listener([&] { return listening_side(kind, name); });
        const std::string listener_name = name.take();
        ASSERT_FALSE(listener_name.empty());

        qxlink::environment environment;
        ASSERT_TRUE(environment.start());
        qxlink::link link;
        ASSERT_TRUE(link.open(environment.env, connect_options(kind, listener_name))) << link.open_error;
        QXSetMessageHandler(link.handle, record_message);
        xfluortest::arm();
        QXSetYieldFunction(link.handle, xfluortest::give_up_late);
        ASSERT_TRUE(link.connect()) << link.error();
        EXPECT_EQ(link.info<int64_t>(QXDEVICE_INFO_GET_TYPE), 12);
        ASSERT_TRUE(QXPutFunction(link.handle, "f", 3) && QXPutInteger(link.handle, 1) &&
                    QXPutString(link.handle, "two") && QXPutReal(link.handle, 3.5) && QXEndPacket(link.handle) &&
                    QXFlush(link.handle));

        link_record *set[] = {link.handle};
        EXPECT_EQ(QXLinkSelect(environment.env, set, 1, qxselect_timeout{10, 0}), 0);
        EXPECT_EQ(xfluortest::read_expression(link.handle), "List[ok,42]");
        ASSERT_TRUE(QXNewPacket(link.handle));

        // Terminate and an argument of 9 reach the handler like any other.
        ASSERT_TRUE(QXPutMessageWithArg(link.handle, 7, 1234));
        ASSERT_TRUE(QXPutMessageWithArg(link.handle, 1, 0));
        ASSERT_TRUE(QXPutMessageWithArg(link.handle, 2, 9));
        const auto got = await_messages(2);
        EXPECT_EQ(got, (std::vector<std::pair<int32_t, int32_t>>{{3, 99}, {4, 9}}));
        ASSERT_TRUE(QXPutSymbol(link.handle, "done") && QXEndPacket(link.handle) && QXFlush(link.handle));

        // The peer closes right after its put: every real arrives, then 11.
        double *reals = nullptr;
        int count = 0;
        ASSERT_TRUE(QXGetReal64List(link.handle, &reals, &count)) << link.error();
        ASSERT_EQ(count, kBulkReals);
        for (int i = 0; i < kBulkReals; ++i)
            ASSERT_EQ(reals[i], i * 0.5) << i;
        QXReleaseReal64List(link.handle, reals, count);
        ASSERT_TRUE(QXNewPacket(link.handle));
        EXPECT_EQ(QXNextPacket(link.handle), 0);
        EXPECT_EQ(link.error(), QXERR_PEER_CLOSED);
        EXPECT_EQ(listener.wait(), 0);
    }, 120000));
}

INSTANTIATE_TEST_SUITE_P(BothConnections, TcpipLink, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<connection_kind> &info) { return info.param.label; });

} // namespace
