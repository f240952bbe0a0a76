// The readiness tests and the blocking operations of sockets: backing out
// through the yield function, the intervals it is asked at, and waits that
// end when their event comes.
#include "loopback.h"
#include "net/exceptions.h"
#include "net/socket.h"
#include "runtime/expect_thrown.h"
#include "support/child.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace QXNetwork;
using nettest::loopbacks;
using runtimetest::expect_thrown;

namespace {

const nettest::Loopback &v4 = loopbacks[0];

// A listener whose accept queue is full: the system drops the handshakes
// of further connects, which stay pending.
struct FullListener {
    // Starts one connect after another until one gets no answer within 200 ms. That one found the
    // queue full, so a later connect to the same address stays pending too. If all eight are
    // answered, the test is marked as failed.
    explicit FullListener(const nettest::Loopback &loopback) : listener(loopback, 0)
    {
        for (int i = 0; i < 8; ++i) {
            // Non-blocking, so that connect returns at once and the poll below can time the
            // answer.
            const int descriptor = socket(loopback.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            // Adopted before the connect, so the descriptor is closed with the others on every way
            // out, the early return included.
            queued.emplace_back(descriptor, loopback.family, QXStreamSocket, 0);
            connect(descriptor, listener.address.GetBinaryAddress(), listener.address.GetBinaryAddressLength());
            pollfd entry{descriptor, POLLOUT, 0};
            // Zero means that the time ran out with no event. A connect that succeeded or failed
            // would have made the descriptor ready.
            if (poll(&entry, 1, 200) == 0)
                return; // this one is left pending: the queue is full
        }
        ADD_FAILURE() << "the accept queue never filled";
    }
    nettest::Listener listener;
    // Owns the descriptors of all the connects, the pending one included. Members are destroyed in
    // reverse order, so these close before the listener does.
    std::vector<QXSocket> queued;
};

using Clock = std::chrono::steady_clock;

// Cuts off fractions of a millisecond, so a lower bound that holds for the result also holds for
// the real time. The steady clock is not moved by changes to the system time.
long elapsed_ms(Clock::time_point since)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

// ---- backing out

TEST(SocketWaits, AYieldFunctionThatGivesUpBacksOutAfterOneEmptyInterval)
{
    for (const nettest::Loopback &loopback : nettest::usable_loopbacks()) {
        SCOPED_TRACE(loopback.text);
        nettest::StreamPair idle(loopback);
        nettest::StreamPair full(loopback);
        nettest::fill_send_buffer(full.client);
        ASSERT_GT(full.server.Write("waiting", 7), 0); // readable, yet not writable
        // Waits until the bytes have arrived. Before that the client would be neither readable nor
        // writable, and the write wait would not show that it ignores readability.
        ASSERT_TRUE(full.client.HasDataToReadQ(1000000));
        nettest::Listener lonely(loopback);
        QXSocket datagram = nettest::bound_datagram(loopback);
        FullListener crowded(loopback);
        QXSocket connecting(loopback.family, SOCK_STREAM, 0);
        // Outlives the rows, whose lambdas capture it and the sockets by reference.
        char buffer[16];

        const struct {
            const char *message;
            std::function<void(void *)> wait;
        } rows[] = {
            {"Backing out of Read.", [&](void *d) { idle.client.ReadAndHandleBlock(buffer, sizeof buffer, nettest::give_up, d); }},
            {"Backing out of Write.", [&](void *d) { full.client.WriteAndHandleBlock("x", 1, nettest::give_up, d); }},
            {"Backing out of Accept", [&](void *d) { lonely.socket.Accept(nullptr, nettest::give_up, d); }},
            {"Backing out of Read.", [&](void *d) { datagram.Read(nullptr, buffer, sizeof buffer, 0, nettest::give_up, d); }},
            {"Backing out of Connect.", [&](void *d) { connecting.Connect(crowded.listener.address, nettest::give_up, d); }},
        };
        for (const auto &row : rows) {
            SCOPED_TRACE(row.message);
            // A fresh counter for each row, handed to the yield function as its argument. One call
            // means that the wait asked once and threw as soon as the answer was to give up.
            int calls = 0;
            expect_thrown<QXExceptions::QXBackoutException>(row.message, [&] { row.wait(&calls); });
            EXPECT_EQ(calls, 1);
        }
        // Nothing was taken: what comes after a backed-out read is read whole.
        ASSERT_EQ(idle.server.Write("after", 5), 5);
        nettest::Patience patience;
        EXPECT_EQ(idle.client.ReadAndHandleBlock(buffer, sizeof buffer, nettest::patient, &patience), 5);
        EXPECT_EQ(std::string(buffer, 5), "after");
    }
}

TEST(SocketWaits, TheYieldFunctionIsAskedAfterEachInterval)
{
    nettest::StreamPair idle(v4);
    nettest::StreamPair full(v4);
    nettest::fill_send_buffer(full.client);
    nettest::Listener lonely(v4);
    QXSocket datagram = nettest::bound_datagram(v4);
    FullListener crowded(v4);
    QXSocket connecting(AF_INET, SOCK_STREAM, 0);
    char buffer[16];

    // Lower bounds only: an interval lasts at least its time.
    const struct {
        const char *operation;
        // Both the limit at which the yield function gives up and the number of calls expected.
        int intervals;
        // The intervals times the length of one: two of 300 ms make 600 ms for the stream
        // operations, thirty of 1 ms make 30 ms for Accept and the read with a sender.
        long at_least_ms;
        std::function<void(nettest::Patience *)> wait;
    } rows[] = {
        {"ReadAndHandleBlock", 2, 2 * 300,
         [&](nettest::Patience *p) { idle.client.ReadAndHandleBlock(buffer, sizeof buffer, nettest::patient, p); }},
        {"WriteAndHandleBlock", 2, 2 * 300,
         [&](nettest::Patience *p) { full.client.WriteAndHandleBlock("x", 1, nettest::patient, p); }},
        {"Accept", 30, 30 * 1, [&](nettest::Patience *p) { lonely.socket.Accept(nullptr, nettest::patient, p); }},
        {"Read with a sender", 30, 30 * 1,
         [&](nettest::Patience *p) { datagram.Read(nullptr, buffer, sizeof buffer, 0, nettest::patient, p); }},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.operation);
        nettest::Patience patience;
        patience.limit = row.intervals;
        const Clock::time_point start = Clock::now();
        // The limit is reached on the last allowed call, and backing out is the only way for the
        // wait to end, since no event ever comes.
        EXPECT_THROW(row.wait(&patience), QXExceptions::QXBackoutException);
        EXPECT_EQ(patience.calls, row.intervals);
        EXPECT_GE(elapsed_ms(start), row.at_least_ms);
    }

    // With a yield function a connect polls without waiting: many questions
    // take far less than one interval of the connect without one each.
    nettest::Patience patience;
    // Forty questions, so that even a short wait before each of them would add up to a visible
    // delay.
    patience.limit = 40;
    const Clock::time_point start = Clock::now();
    EXPECT_THROW(connecting.Connect(crowded.listener.address, nettest::patient, &patience),
                 QXExceptions::QXBackoutException);
    EXPECT_EQ(patience.calls, 40);
    // Forty waits of 300 ms would take 12000 ms. Half of that, 6000 ms, leaves ample room for a
    // slow machine and still tells the two apart.
    EXPECT_LT(elapsed_ms(start), 40 * 300 / 2);
}

TEST(SocketWaits, WithoutAYieldFunctionTheWaitsEndWhenTheEventComes)
{
    // In a child, so that a wait that never ends is cut off.
    EXPECT_CHILD_OK(testsupport::run_in_child_void(
        [] {
            // A write to a peer that has gone then returns an error instead of killing the child,
            // which would hide the cause.
            signal(SIGPIPE, SIG_IGN);
            char buffer[16] = {};
            // Runs the event on another thread after 50 ms, by when the wait has normally begun.
            // The event is copied into the thread, because the argument is gone once this lambda
            // returns. Each thread must be joined before its sockets go.
            const auto later = [](std::function<void()> event) {
                return std::thread([event] {
                    usleep(50000);
                    event();
                });
            };

            nettest::StreamPair reading(v4);
            std::thread writer = later([&] { reading.server.Write("late", 4); });
            EXPECT_EQ(reading.client.ReadAndHandleBlock(buffer, sizeof buffer, nullptr, nullptr), 4);
            writer.join();

            nettest::StreamPair writing(v4);
            nettest::fill_send_buffer(writing.client);
            std::thread drainer = later([&] {
                static char sink[1 << 16];
                // Reads at most 64 times 64 KiB, or 4 MiB, and stops early when no more data
                // arrives in time. Emptying the receiving side is what lets the client's full
                // buffer move again.
                for (int i = 0; i < 64 && writing.server.HasDataToReadQ(100000); ++i)
                    writing.server.Read(sink, sizeof sink);
            });
            EXPECT_EQ(writing.client.WriteAndHandleBlock("x", 1, nullptr, nullptr), 1);
            drainer.join();

            nettest::Listener listener(v4);
            QXSocket client(AF_INET, SOCK_STREAM, 0);
            std::thread connector = later([&] { client.Connect(listener.address); });
            QXAddress *peer = nullptr;
            QXSocket accepted = listener.socket.Accept(&peer, nullptr, nullptr);
            // Joined before the client's port is read below, so that the two threads never use the
            // client at the same time.
            connector.join();
            EXPECT_EQ(static_cast<QXIPAddress &>(*peer).GetPort(), nettest::local_port(client));
            // The address handed out by Accept belongs to the caller. The same holds for the
            // sender's address further down.
            delete peer;

            QXSocket datagram = nettest::bound_datagram(v4);
            QXSocket sender(AF_INET, SOCK_DGRAM, 0);
            QXIPAddress to = nettest::at_port(v4, nettest::local_port(datagram));
            std::thread sending = later([&] { sender.Write(to, "dgram", 5, 0); });
            QXAddress *from = nullptr;
            EXPECT_EQ(datagram.Read(&from, buffer, sizeof buffer, 0, nullptr, nullptr), 5);
            // The sender is not bound, so it gets its port from its first write. The join makes
            // sure that this has happened before the port is compared.
            sending.join();
            EXPECT_EQ(static_cast<QXIPAddress &>(*from).GetPort(), nettest::local_port(sender));
            delete from;

            QXSocket connecting(AF_INET, SOCK_STREAM, 0);
            connecting.Connect(listener.address, nullptr, nullptr);
            // A connect that takes the waiting form switches the socket to non-blocking and leaves
            // it so, even when it succeeds.
            EXPECT_TRUE(nettest::status_flags(connecting) & O_NONBLOCK);
            // The earlier client has already been accepted, so the connection found waiting here
            // can only be the new one.
            EXPECT_TRUE(listener.socket.HasConnectionQ(1000000));
        },
        20000));
}

// ---- connects that fail

TEST(SocketWaits, AConnectToAClosedPortIsRefused)
{
    for (const nettest::Loopback &loopback : nettest::usable_loopbacks()) {
        SCOPED_TRACE(loopback.text);
        QXIPAddress nobody = nettest::at_port(loopback, nettest::closed_port(loopback));
        const struct {
            const char *form;
            std::function<void(QXSocket &)> connect;
            // Both waiting forms leave the socket non-blocking after the failure too, while the
            // plain form does not touch the flag.
            bool non_blocking_after;
        } rows[] = {
            {"plain", [&](QXSocket &s) { s.Connect(nobody); }, false},
            {"with a yield function", [&](QXSocket &s) { s.Connect(nobody, nettest::go_on, nullptr); }, true},
            {"waiting without one", [&](QXSocket &s) { s.Connect(nobody, nullptr, nullptr); }, true},
        };
        for (const auto &row : rows) {
            SCOPED_TRACE(row.form);
            // A new socket for each form, since the non-blocking flag set by one would carry over
            // into the check of the next.
            QXSocket socket(loopback.family, SOCK_STREAM, 0);
            try {
                row.connect(socket);
                ADD_FAILURE() << "connected to a closed port";
            } catch (const QXNetworkAPIException &e) {
                EXPECT_EQ(e.message, "Connect error.");
                // In the waiting forms the refusal can arrive after the connect was started, and
                // it must still be reported with the same code as in the plain form.
                EXPECT_EQ(e.code, static_cast<uint32_t>(ECONNREFUSED));
            }
            EXPECT_EQ((nettest::status_flags(socket) & O_NONBLOCK) != 0, row.non_blocking_after);
        }
    }
}

TEST(SocketWaits, AnErrorOrHangUpWithoutWritabilityEndsAWriteWait)
{
    // The read end of a pipe whose writer is gone polls as hung up and never
    // as writable.
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    // Closing the only writing end is what makes the reading end poll as hung up.
    close(ends[1]);
    // Adopted under the stream type so that the type check lets the write through to its wait. The
    // handle now owns this end, so the test closes only the other one.
    QXSocket hung_up(ends[0], AF_UNIX, QXStreamSocket, 0);
    // A wait that overlooked the hang-up would ask the yield function, which gives up, and a
    // QXBackoutException would appear instead of the expected class.
    expect_thrown<QXSocketException>("Socket is in exception condition.",
                                     [&] { hung_up.WriteAndHandleBlock("x", 1, nettest::give_up, nullptr); });
}

// ---- readiness

TEST(SocketReadiness, ReadabilityConnectionsAndRoomToWrite)
{
    for (const nettest::Loopback &loopback : nettest::usable_loopbacks()) {
        SCOPED_TRACE(loopback.text);
        nettest::Listener listener(loopback);
        EXPECT_FALSE(listener.socket.HasConnectionQ());
        EXPECT_FALSE(listener.socket.HasConnectionQ(1000));
        QXSocket client(loopback.family, SOCK_STREAM, 0);
        // The system completes the handshake before anything is accepted, so this blocking connect
        // needs no second thread.
        client.Connect(listener.address);
        EXPECT_TRUE(listener.socket.HasConnectionQ(2000000));
        QXSocket server = listener.socket.Accept(nullptr);

        EXPECT_FALSE(server.HasDataToReadQ());
        EXPECT_TRUE(server.CanWriteDataQ());
        ASSERT_EQ(client.Write("ab", 2), 2);
        EXPECT_TRUE(server.HasDataToReadQ(2000000));
        // The form without a wait is asked only after the waiting form has seen the data arrive,
        // so its answer does not depend on timing.
        EXPECT_TRUE(server.HasDataToReadQ());

        // A full send buffer: not writable, though data waits to be read.
        nettest::fill_send_buffer(server);
        // The two bytes from the client are still there, because the readiness tests consume
        // nothing.
        EXPECT_TRUE(server.HasDataToReadQ());
        EXPECT_FALSE(server.CanWriteDataQ());
        EXPECT_FALSE(server.CanWriteDataQ(1000));
    }
}

} // namespace
