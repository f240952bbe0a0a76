// Socket handles: what a core is made of, the checks of the guarded
// operations, sharing a core between handles and threads, and the printed
// form.
#include "loopback.h"
#include "net/exceptions.h"
#include "net/socket.h"
#include "runtime/expect_thrown.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <typeinfo>
#include <unistd.h>
#include <vector>

using namespace QXNetwork;
using nettest::loopbacks;
using runtimetest::expect_thrown;

namespace {

const nettest::Loopback &v4 = loopbacks[0];

// The class and message of what an operation threw, "" for nothing.
struct Thrown {
    // The name typeid gives, which differs between compilers. It is only ever compared with
    // another name made the same way by expected().
    std::string type;
    std::string message;
    // Equal means the same class and the same message, so two exception classes that share a text
    // still count as different.
    bool operator==(const Thrown &) const = default;
};

// Used by gtest to show both sides of a failed comparison. An empty type is what thrown_by()
// returns when nothing was thrown, and it prints as the word nothing.
std::ostream &operator<<(std::ostream &stream, const Thrown &thrown)
{
    return stream << (thrown.type.empty() ? "nothing" : thrown.type) << " \"" << thrown.message << "\"";
}

// Runs the operation and turns its outcome into a value, so that one EXPECT_EQ can check class and
// message together. An exception that is not a QXException passes through to the caller.
Thrown thrown_by(const std::function<void()> &operation)
{
    try {
        operation();
    } catch (const QXExceptions::QXException &e) {
        // Caught by reference, so typeid names the class that was really thrown and not the base
        // in the catch clause.
        return {typeid(e).name(), e.message};
    }
    return {};
}

// The counterpart of thrown_by(): the value it returns when an operation throws exactly an E with
// this message.
template <class E>
Thrown expected(const char *message)
{
    return {typeid(E).name(), message};
}

// A handle whose core was moved to another.
QXSocket without_core()
{
    QXSocket socket(AF_INET, SOCK_STREAM, 0);
    // The taker now holds the only reference and drops it when the function returns. The
    // descriptor is closed then, and the returned handle owns nothing.
    QXSocket taker(std::move(socket));
    return socket;
}

// The parameter shares its core with whatever handle was copied into it, so Close takes effect on
// that core. The returned handle still has a core, unlike one from without_core(), but a closed
// one.
QXSocket closed(QXSocket socket)
{
    socket.Close();
    return socket;
}

QXSocket stream_socket() { return QXSocket(AF_INET, SOCK_STREAM, 0); }
QXSocket datagram_socket() { return QXSocket(AF_INET, SOCK_DGRAM, 0); }

// ---- what a core is made of

TEST(SocketCore, AdoptedDescriptorsTakeTheirCodesFromFamilyTypeAndProtocol)
{
    // Each row gives the constructor's arguments and the codes expected from them. Where the raw
    // protocol is neither 1 nor 2 the type decides the transport: protocol 6 with a stream socket
    // gives QXTCPTransport, and a raw socket gives QXOtherTransport.
    const struct {
        int raw_family;
        _qxsockettype type;
        int raw_protocol;
        _qxipprotocol protocol;
        _qxtranportportocol transport;
    } rows[] = {
        {AF_UNIX, QXStreamSocket, 0, QXUnixProtocol, QXTCPTransport},
        {AF_INET, QXDatagramSocket, 0, QXIPV4Protocol, QXUDPTransport},
        {AF_NETLINK, QXRawSocket, 0, QXNetlinkProtocol, QXOtherTransport},
        {AF_INET6, QXStreamSocket, 0, QXIPV6Protocol, QXTCPTransport},
        {0, QXRawSocket, 0, QXIPV6Protocol, QXOtherTransport}, // any other family counts as IPv6
        // raw protocols 1 and 2 name the transport whatever the type
        {AF_INET, QXRawSocket, 1, QXIPV4Protocol, QXTCPTransport},
        {AF_INET, QXStreamSocket, 2, QXIPV4Protocol, QXUDPTransport},
        {AF_INET, QXDatagramSocket, 1, QXIPV4Protocol, QXTCPTransport},
        {AF_INET, QXStreamSocket, 6, QXIPV4Protocol, QXTCPTransport},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(testing::Message() << row.raw_family << " " << row.type << " " << row.raw_protocol);
        // Any open file will do, since the expected codes come from the constructor's arguments
        // and not from the descriptor. The AF_UNIX and AF_NETLINK rows therefore need no real
        // socket.
        const int descriptor = open("/dev/null", O_RDONLY | O_CLOEXEC);
        QXSocket socket(descriptor, row.raw_family, row.type, row.raw_protocol);
        EXPECT_EQ(socket.GetRawSocket(), descriptor);
        EXPECT_EQ(socket.GetType(), row.type);
        EXPECT_EQ(socket.GetProtocolType(), row.protocol);
        EXPECT_EQ(socket.GetTransportProtocolType(), row.transport);
        // An adopted descriptor counts as open from the start, so the handle closes it at the end
        // of each round.
        EXPECT_FALSE(socket.core->closed);
        EXPECT_EQ(socket.core->raw_family, row.raw_family);
        EXPECT_EQ(socket.core->raw_protocol, row.raw_protocol);
    }
}

TEST(SocketCore, NewSocketsTakeTheirCodesFromFamilyTypeAndProtocol)
{
    const struct {
        // The raw type may carry flag bits. SOCK_DGRAM | SOCK_CLOEXEC must still be recognised as
        // a datagram socket, so the flags may not take part in the comparison.
        int raw_family, raw_type, raw_protocol;
        _qxsockettype type;
        _qxipprotocol protocol;
        _qxtranportportocol transport;
    } rows[] = {
        {AF_INET, SOCK_STREAM, 0, QXStreamSocket, QXIPV4Protocol, QXTCPTransport},
        {AF_INET, SOCK_STREAM, IPPROTO_TCP, QXStreamSocket, QXIPV4Protocol, QXTCPTransport},
        {AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0, QXDatagramSocket, QXIPV4Protocol, QXUDPTransport},
        {AF_INET6, SOCK_DGRAM, 0, QXDatagramSocket, QXIPV6Protocol, QXUDPTransport},
        {AF_UNIX, SOCK_STREAM, 0, QXStreamSocket, QXUnixProtocol, QXTCPTransport},
        {AF_UNIX, SOCK_DGRAM, 0, QXDatagramSocket, QXUnixProtocol, QXUDPTransport},
        {AF_UNIX, SOCK_SEQPACKET, 0, QXRawSocket, QXUnixProtocol, QXOtherTransport}, // other types: raw
        {AF_NETLINK, SOCK_RAW, 0, QXRawSocket, QXNetlinkProtocol, QXOtherTransport},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(testing::Message() << row.raw_family << " " << row.raw_type << " " << row.raw_protocol);
        QXSocket socket(row.raw_family, row.raw_type, row.raw_protocol);
        // The constructor does not throw when the system refuses a socket; it leaves a negative
        // descriptor. Only the IPv6 row may be skipped for that, and in any other row a negative
        // descriptor is a failure.
        if (row.raw_family == AF_INET6 && socket.GetRawSocket() < 0)
            continue; // no IPv6 here
        EXPECT_GE(socket.GetRawSocket(), 0);
        EXPECT_EQ(socket.GetType(), row.type);
        EXPECT_EQ(socket.GetProtocolType(), row.protocol);
        EXPECT_EQ(socket.GetTransportProtocolType(), row.transport);
        EXPECT_FALSE(socket.core->closed);
    }
}

TEST(SocketCore, DefaultCoresAndAssignedDescriptors)
{
    // A default handle does have a core, with descriptor -1 and already closed. That is why the
    // guarded call below says "Socket is closed." and not that the core does not exist.
    QXSocket empty;
    EXPECT_EQ(empty.GetRawSocket(), -1);
    EXPECT_EQ(empty.GetType(), QXRawSocket);
    EXPECT_EQ(empty.GetProtocolType(), QXIPV6Protocol);
    // Here a default core differs from an assigned descriptor. Both are raw sockets reported as
    // QXIPV6Protocol, yet the default core says QXTCPTransport and the assigned one below says
    // QXOtherTransport.
    EXPECT_EQ(empty.GetTransportProtocolType(), QXTCPTransport);
    EXPECT_TRUE(empty.core->closed);
    expect_thrown<QXExceptions::QXObjectNotReadyException>("Socket is closed.", [&] { empty.Listen(1); });

    // An assigned descriptor is a raw socket of family and protocol 0,
    // closed when its last handle goes.
    const int descriptor = socket(AF_INET, SOCK_STREAM, 0);
    {
        // Starts as an IPv4 stream socket so that the assignment has something to replace: the
        // type must go from stream to raw and the protocol from QXIPV4Protocol to QXIPV6Protocol.
        QXSocket assigned = stream_socket();
        assigned = descriptor;
        EXPECT_EQ(assigned.GetRawSocket(), descriptor);
        EXPECT_EQ(assigned.GetType(), QXRawSocket);
        EXPECT_EQ(assigned.GetProtocolType(), QXIPV6Protocol);
        EXPECT_EQ(assigned.GetTransportProtocolType(), QXOtherTransport);
    }
    // F_GETFD fails with -1 on a number that is not open, so the handle closed the descriptor when
    // the block ended. The test itself never closes it.
    EXPECT_EQ(fcntl(descriptor, F_GETFD), -1);
}

TEST(SocketCore, ASocketThatCouldNotBeMadeFailsItsFirstCallWithTheSystemsError)
{
    // Protocol 1 is no stream protocol of IPv4.
    QXSocket socket(AF_INET, SOCK_STREAM, 1);
    ASSERT_EQ(socket.GetRawSocket(), -1);
    // The core is not marked closed although there is no descriptor. The guards therefore let the
    // first call through, and the system's own error for descriptor -1 reaches the caller instead
    // of "Socket is closed.".
    EXPECT_FALSE(socket.core->closed);
    // None of these has a yield function that could back out, so a wait that ignored the bad
    // descriptor would hang the test.
    const std::function<void()> first_calls[] = {
        [&] { socket.Listen(1); },
        // the waits end at once instead of watching no descriptor for ever
        [&] { char byte; socket.ReadAndHandleBlock(&byte, 1, nullptr, nullptr); },
        [&] { socket.Accept(nullptr, nullptr, nullptr); },
    };
    for (const auto &call : first_calls) {
        try {
            call();
            ADD_FAILURE() << "nothing thrown";
        } catch (const QXExceptions::QXOSAPIException &e) {
            EXPECT_EQ(e.code, static_cast<uint32_t>(EBADF)) << e.message;
        }
    }
    // Unlike the calls above, this one throws nothing. It returns -1 and leaves the reason in
    // errno, which has to be read before another system call can change it.
    EXPECT_EQ(socket.WriteAndHandleBlock("x", 1, nullptr, nullptr), -1);
    EXPECT_EQ(errno, EBADF);
}

// ---- the checks of the guarded operations

enum class Rule { none, stream_only, not_stream };

// The four refusals are compared character for character, spacing included, so a changed text in
// the socket code must be changed here as well.
const char *const read_refusal = "Socket is not a stream socket, address required for Read().";
const char *const write_refusal = "Socket is not a stream socket, address required for Write().";
const char *const read_message_refusal = "Socket is a stream socket. Message writing not supported.";
const char *const write_message_refusal = "Socket is a stream socket.  Message writing not supported.";

struct GuardRow {
    const char *operation;
    // Decides which sockets the test builds: stream_only refuses datagram sockets, not_stream
    // refuses stream sockets, and none takes either.
    Rule rule;
    // Null exactly where the rule is none. The test leaves such a row before it reads this field,
    // so a new row with another rule must supply the text.
    const char *wrong_type; // the refusal of the wrong type
    // Takes the handle by reference, so one row can be run against a socket without a core, a
    // closed one and one of the wrong type.
    std::function<void(QXSocket &)> call;
};

// Builds one row for each guarded overload. The rows are only run against sockets that must refuse
// the call, so the buffer, the message and the address are never really used for a transfer.
std::vector<GuardRow> guarded_operations()
{
    // Static, because the lambdas capture nothing and run after this function has returned.
    // Ordinary locals could not be named in them and would be gone by then.
    static QXIPAddress address = nettest::at_port(v4, 9);
    static char buffer[8];
    static msghdr message{};
    static const int one = 1;
    return {
        {"Bind(QXAddress&)", Rule::none, nullptr, [](QXSocket &s) { s.Bind(address); }},
        {"Bind(QXAddress*)", Rule::none, nullptr, [](QXSocket &s) { s.Bind(&address); }},
        {"Listen", Rule::none, nullptr, [](QXSocket &s) { s.Listen(5); }},
        {"Connect", Rule::none, nullptr, [](QXSocket &s) { s.Connect(address); }},
        {"Accept", Rule::none, nullptr, [](QXSocket &s) { s.Accept(nullptr); }},
        {"Read", Rule::stream_only, read_refusal, [](QXSocket &s) { s.Read(buffer, sizeof buffer); }},
        {"Read with a sender", Rule::none, nullptr, [](QXSocket &s) { s.Read(nullptr, buffer, sizeof buffer, 0); }},
        {"Read(msghdr*)", Rule::not_stream, read_message_refusal, [](QXSocket &s) { s.Read(&message, 0); }},
        {"Write", Rule::stream_only, write_refusal, [](QXSocket &s) { s.Write("x", 1); }},
        {"Write(QXAddress&)", Rule::none, nullptr, [](QXSocket &s) { s.Write(address, "x", 1, 0); }},
        {"Write(QXAddress*)", Rule::none, nullptr, [](QXSocket &s) { s.Write(&address, "x", 1, 0); }},
        {"Write(msghdr*)", Rule::not_stream, write_message_refusal, [](QXSocket &s) { s.Write(&message, 0); }},
        {"Shutdown", Rule::none, nullptr, [](QXSocket &s) { s.Shutdown(QXShutdownBoth); }},
        {"SetOption", Rule::none, nullptr, [](QXSocket &s) { s.SetOption(SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one); }},
        {"GetOption", Rule::none, nullptr,
         [](QXSocket &s) {
             int value = 0;
             unsigned long length = sizeof value;
             s.GetOption(SOL_SOCKET, SO_KEEPALIVE, &value, &length);
         }},
        {"GetName", Rule::none, nullptr, [](QXSocket &s) { std::unique_ptr<QXIPAddress>(s.GetName()); }},
        {"Duplicate()", Rule::none, nullptr, [](QXSocket &s) { s.Duplicate(); }},
        {"Duplicate(other)", Rule::none, nullptr, [](QXSocket &s) { s.Duplicate(stream_socket()); }},
        {"SetCloseOnExec", Rule::none, nullptr, [](QXSocket &s) { s.SetCloseOnExec(); }},
        {"SetNonBlocking", Rule::none, nullptr, [](QXSocket &s) { s.SetNonBlocking(); }},
        {"ReceiveSignals", Rule::none, nullptr, [](QXSocket &s) { s.ReceiveSignals(); }},
        {"DontReceiveSignals", Rule::none, nullptr, [](QXSocket &s) { s.DontReceiveSignals(); }},
        // the blocking operations check before they wait
        {"ReadAndHandleBlock", Rule::stream_only, read_refusal,
         [](QXSocket &s) { s.ReadAndHandleBlock(buffer, sizeof buffer, nettest::give_up, nullptr); }},
        {"WriteAndHandleBlock", Rule::stream_only, write_refusal,
         [](QXSocket &s) { s.WriteAndHandleBlock("x", 1, nettest::give_up, nullptr); }},
        {"Read with a sender and a yield function", Rule::none, nullptr,
         [](QXSocket &s) { s.Read(nullptr, buffer, sizeof buffer, 0, nettest::give_up, nullptr); }},
        {"Connect with a yield function", Rule::none, nullptr,
         [](QXSocket &s) { s.Connect(address, nettest::give_up, nullptr); }},
        {"Accept with a yield function", Rule::none, nullptr,
         [](QXSocket &s) { s.Accept(nullptr, nettest::give_up, nullptr); }},
    };
}

// The order of the checks shows in which message wins when several apply. A closed datagram socket
// asked to Read answers that an address is required, not that it is closed, so the type is checked
// before the closed state.
TEST(SocketGuards, EachOperationChecksTheCoreThenTheTypeThenTheClosedState)
{
    const Thrown no_core = expected<QXExceptions::QXObjectNotReadyException>("Socket core does not exist.");
    const Thrown is_closed = expected<QXExceptions::QXObjectNotReadyException>("Socket is closed.");
    for (const GuardRow &row : guarded_operations()) {
        SCOPED_TRACE(row.operation);
        // A socket of the type the operation takes, and one of a type it refuses.
        const auto accepted = row.rule == Rule::not_stream ? datagram_socket : stream_socket;
        const auto refused = row.rule == Rule::not_stream ? stream_socket : datagram_socket;

        QXSocket socket = without_core();
        EXPECT_EQ(thrown_by([&] { row.call(socket); }), no_core) << "without a core";
        // Also assigns to a handle that has no core, so assignment must cope with having nothing
        // to release.
        socket = closed(accepted());
        EXPECT_EQ(thrown_by([&] { row.call(socket); }), is_closed) << "closed";
        if (row.rule == Rule::none)
            continue;
        const Thrown wrong_type = expected<QXSocketWrongTypeException>(row.wrong_type);
        // Open and of the wrong type, so only the type check can refuse it.
        socket = refused();
        EXPECT_EQ(thrown_by([&] { row.call(socket); }), wrong_type) << "of the wrong type";
        // Both the type and the closed state are wrong now. The expected message is still that of
        // the type, which fixes the order of these two checks.
        socket = closed(refused());
        EXPECT_EQ(thrown_by([&] { row.call(socket); }), wrong_type) << "closed, of the wrong type";
    }
}

TEST(SocketGuards, NullAddressesAreRefusedBeforeAnyOtherCheck)
{
    // The handle has no core, so any other check would answer "Socket core does not exist.".
    // Getting the argument's message shows that the pointer is tested first.
    QXSocket socket = without_core();
    expect_thrown<QXExceptions::QXBadArgumentException>("Argument QXAddress * cannot be NULL.",
                                                        [&] { socket.Bind(static_cast<QXAddress *>(nullptr)); });
    expect_thrown<QXExceptions::QXBadArgumentException>(
        "Argument 1 cannot be a NULL pointer.", [&] { socket.Write(static_cast<QXAddress *>(nullptr), "x", 1, 0); });
}

TEST(SocketGuards, WhatAnswersWithoutTheChecks)
{
    const Thrown no_core = expected<QXExceptions::QXObjectNotReadyException>("Socket core does not exist.");
    QXSocket socket = without_core();
    // The getters and readiness tests need a core.
    const std::function<void()> need_a_core[] = {
        [&] { socket.GetRawSocket(); },       [&] { socket.GetType(); },
        [&] { socket.GetProtocolType(); },    [&] { socket.GetTransportProtocolType(); },
        [&] { socket.HasDataToReadQ(); },     [&] { socket.HasDataToReadQ(1000); },
        [&] { socket.HasConnectionQ(); },     [&] { socket.HasConnectionQ(1000); },
        [&] { socket.CanWriteDataQ(); },      [&] { socket.CanWriteDataQ(1000); },
    };
    for (const auto &call : need_a_core)
        EXPECT_EQ(thrown_by(call), no_core);
    // Close, SetLinger and the printed form check nothing.
    EXPECT_EQ(thrown_by([&] { socket.Close(); }), Thrown{});
    EXPECT_EQ(thrown_by([&] { socket.SetLinger(); }), Thrown{});
    std::ostringstream text;
    // Without a core there is no family, type or descriptor to print, so not even an empty tag is
    // written.
    socket.WriteSocket(text);
    EXPECT_EQ(text.str(), "");

    // On a closed core the getters answer, the readiness tests say no, and
    // SetLinger still does nothing.
    QXSocket listening = nettest::Listener(v4).socket;
    const int descriptor = listening.GetRawSocket();
    listening.Close();
    // Close does not reset the number kept in the core. It stays readable, though it may soon
    // belong to another file.
    EXPECT_EQ(listening.GetRawSocket(), descriptor);
    EXPECT_EQ(listening.GetType(), QXStreamSocket);
    // Not even when the number went to a file that is always ready.
    const int reused = open("/dev/null", O_RDWR | O_CLOEXEC);
    // The checks below mean something only if the number really was reused. /dev/null polls as
    // readable and writable, so a readiness test that polled the old number would say yes; the no
    // must come from the closed state.
    ASSERT_EQ(reused, descriptor);
    EXPECT_FALSE(listening.HasConnectionQ(1000));
    EXPECT_FALSE(listening.HasDataToReadQ());
    EXPECT_FALSE(listening.CanWriteDataQ(1000));
    // The file belongs to the test. The closed core no longer owns this number and will not close
    // it.
    close(reused);
    EXPECT_EQ(thrown_by([&] { listening.SetLinger(); }), Thrown{});
}

// ---- sharing

TEST(SocketSharing, CloseOnOneCopyClosesTheSocketForEveryCopy)
{
    nettest::StreamPair pair(v4);
    QXSocket copy = pair.server;
    QXSocket assigned;
    // The assignment drops the default core that this handle was made with and takes a third
    // reference to the server's core.
    assigned = copy;
    EXPECT_EQ(pair.server.core->references, 3); // server, copy, assigned
    const int descriptor = copy.GetRawSocket();
    copy.Close();
    // The descriptor is gone although three handles still refer to the core: Close acts on the
    // shared core at once and does not wait for the last reference.
    EXPECT_EQ(fcntl(descriptor, F_GETFD), -1);
    char byte;
    for (QXSocket *handle : {&pair.server, &assigned})
        expect_thrown<QXExceptions::QXObjectNotReadyException>("Socket is closed.",
                                                               [&] { handle->Read(&byte, 1); });
    // The client sees the end of the stream.
    nettest::Patience patience;
    // A result of 0 marks the end of the stream. The client gets it only if the server's
    // descriptor was really closed and not merely marked as such.
    EXPECT_EQ(pair.client.ReadAndHandleBlock(&byte, 1, nettest::patient, &patience), 0);
}

TEST(SocketSharing, TheLastCopyAfterACloseLeavesTheReusedNumberAlone)
{
    // Declared outside the block, so that it can be checked after both handles have been
    // destroyed.
    int reused = -1;
    {
        QXSocket socket = stream_socket();
        QXSocket copy = socket;
        const int descriptor = socket.GetRawSocket();
        // Closes the descriptor while two references remain. When the block ends the last of them
        // goes, and it must not close the same number a second time.
        socket.Close();
        reused = open("/dev/null", O_RDONLY | O_CLOEXEC);
        // If the file got another number, a second close would miss it and the test would pass
        // without proving anything.
        ASSERT_EQ(reused, descriptor) << "the lowest free number is given again";
    }
    EXPECT_NE(fcntl(reused, F_GETFD), -1) << "the file opened after the close survives";
    close(reused);
}

TEST(SocketSharing, AssignmentDropsAndSharesCores)
{
    QXSocket first = stream_socket(), second = stream_socket();
    // Remembered as a plain number, because the core it is read from is released by the assignment
    // below.
    const int dropped = first.GetRawSocket();
    QXSocketCore *const core = second.core;
    // The first core goes from one reference to none and closes its descriptor, while the second
    // core goes from one reference to two.
    first = second;
    EXPECT_EQ(fcntl(dropped, F_GETFD), -1) << "the last reference to the first core went";
    EXPECT_EQ(first.core, core);
    EXPECT_EQ(core->references, 2);
    // Both handles already hold this core, so neither assignment may change the count. If each
    // added a reference without dropping one, the count would be 4 instead of 2.
    first = first;
    first = second;
    EXPECT_EQ(core->references, 2);
    EXPECT_NE(fcntl(core->descriptor, F_GETFD), -1);
}

TEST(SocketSharing, CopiesMadeAndDroppedOnManyThreadsCloseTheDescriptorOnce)
{
    // Eight threads of 20000 rounds make 160000 rounds. Each takes two references to the one
    // shared core and drops both again.
    const int threads = 8, rounds = 20000;
    QXSocket socket = stream_socket();
    const int descriptor = socket.GetRawSocket();
    {
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t)
            workers.emplace_back([&] {
                for (int i = 0; i < rounds; ++i) {
                    QXSocket copy(socket);
                    // Begins with a default core of its own, so the assignment that follows
                    // releases one core and shares another in the same step.
                    QXSocket another;
                    another = copy;
                }
            });
        for (auto &worker : workers)
            worker.join();
    }
    // Back to the one reference of the original handle. Updates lost between threads would leave
    // the count above or below 1.
    EXPECT_EQ(socket.core->references, 1);
    EXPECT_NE(fcntl(descriptor, F_GETFD), -1) << "no copy closed it early";

    // The last copies go on several threads at once, after a Close on each:
    // one of them closes, and the files the others open meanwhile, which may
    // take the number, survive.
    std::vector<QXSocket> copies(threads, socket);
    // The eight copies and this handle make nine references. Replacing this one leaves eight, one
    // for each thread, so the last release happens on one of the threads.
    socket = QXSocket();
    // Each thread writes only its own element, and the elements are read after the joins, so no
    // lock is needed.
    std::vector<int> opened(threads, -1);
    std::atomic<int> ready{0};
    {
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t)
            workers.emplace_back([&, t] {
                ready.fetch_add(1);
                // Holds every thread until all eight have started. Otherwise the first could
                // finish before the last begins, and the calls would not overlap.
                while (ready.load() < threads) {
                }
                // All eight calls act on the same core and only one may close the descriptor. The
                // others must return quietly, since an exception leaving a thread would end the
                // whole process.
                copies[t].Close();
                // Opened between this thread's Close and its release of the core, so that it may
                // receive the number just freed. A second close, by a later Close or by the last
                // release, would hit it.
                opened[t] = open("/dev/null", O_RDONLY | O_CLOEXEC);
                copies[t] = QXSocket();
            });
        for (auto &worker : workers)
            worker.join();
    }
    for (int file : opened) {
        // Looked at after all threads have finished, when every close that could go wrong has
        // already happened.
        EXPECT_NE(fcntl(file, F_GETFD), -1) << file;
        close(file);
    }
}

// ---- the printed form

TEST(SocketText, TheStartTagCarriesFamilyTypeAndProtocol)
{
    // The attributes carry the raw codes and not the derived ones. The second row prints AF_INET
    // as 2, QXStreamSocket as 0 and its raw protocol as 6, with the descriptor 7 as the text of
    // the element.
    const struct {
        QXSocket socket;
        std::string text;
    } rows[] = {
        {QXSocket(), "<QXSocket family=\"0\" sockettype=\"2\" protocol=\"0\">-1</QXSocket>"},
        {QXSocket(7, AF_INET, QXStreamSocket, 6),
         "<QXSocket family=\"2\" sockettype=\"0\" protocol=\"6\">7</QXSocket>"},
        {QXSocket(8, AF_INET6, QXDatagramSocket, 0),
         "<QXSocket family=\"10\" sockettype=\"1\" protocol=\"0\">8</QXSocket>"},
    };
    for (const auto &row : rows) {
        std::ostringstream text;
        text << row.socket;
        // EXPECT and not ASSERT: returning here would skip the marking below, and the destructors
        // would then close the numbers 7 and 8.
        EXPECT_EQ(text.str(), row.text);
        // The adopted numbers are not the test's to close.
        row.socket.core->closed = true;
    }
}

} // namespace
