// End points on loopback: how they are made, servers and clients, datagram
// end points, duplicates and copies, options, sets and the printed form.
#include "fake_resolver.h"
#include "loopback.h"
#include "net/end_point.h"
#include "net/end_point_set.h"
#include "net/exceptions.h"
#include "runtime/expect_thrown.h"
#include "support/child.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <netdb.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace QXNetwork;
using nettest::FakeResolver;
using nettest::loopbacks;
using runtimetest::expect_thrown;

namespace {

const nettest::Loopback &v4 = loopbacks[0];

// Asks the kernel about the raw descriptor, so the answer does not depend on what the end point
// remembers about itself. If the call fails, the expectation reports it and -1 is returned.
int socket_option(QXEndPoint &end_point, int name)
{
    int value = -1;
    socklen_t length = sizeof value;
    EXPECT_EQ(getsockopt(end_point.GetSocket().GetRawSocket(), SOL_SOCKET, name, &value, &length), 0) << name;
    return value;
}

// A listening end point on a port the system chose, and the address of it.
QXEndPoint listening(const nettest::Loopback &loopback)
{
    // Port 0 lets the system pick a free port, so tests do not collide. After SetForListening,
    // GetPort gives the chosen number, which client_of needs.
    QXEndPoint server(loopback.protocol, QXTCPTransport, nettest::from_bytes(loopback.text), 0);
    EXPECT_EQ(server.SetForListening(), 0);
    return server;
}

// Connects and returns before the server accepts. The kernel completes the handshake from the
// listen queue, so one thread can play both sides, calling this first and GetIncomingConnection
// after it.
QXEndPoint client_of(QXEndPoint &server)
{
    QXEndPoint client(server.GetProtocol(), QXTCPTransport, server.GetAddress(), server.GetPort());
    EXPECT_EQ(client.Connect(), 0);
    return client;
}

// A datagram end point bound to a port the system chose.
QXEndPoint datagram_end_point(const nettest::Loopback &loopback)
{
    QXEndPoint end_point(loopback.protocol, QXUDPTransport, nettest::from_bytes(loopback.text), 0);
    // A datagram socket does not listen, so the port is obtained by binding directly. Without
    // this, a peer would have no port to send to.
    end_point.GetSocket().Bind(end_point.GetAddress());
    return end_point;
}

// Makes one read of at most size bytes and waits for data through the patient yield function. An
// empty result stands for the end of the stream, which is how the tests detect that the peer has
// closed.
std::string read_all(QXEndPoint &end_point, unsigned long size)
{
    std::string text(size, '\0');
    nettest::Patience patience;
    const int count = end_point.ReadAndHandleBlock(text.data(), size, nettest::patient, &patience);
    text.resize(count > 0 ? count : 0);
    return text;
}

// ---- how end points are made

TEST(EndPointMaking, TheAddressThenASocketOfTheProtocolsFamilyAndTheTransportsType)
{
    FakeResolver resolver(std::vector<nettest::FakeName>{{"four.test", {"127.0.0.1"}}, {"six.test", {"::1"}}});
    using Make = std::function<QXEndPoint(_qxipprotocol, _qxtranportportocol, const std::string &,
                                          const QXIPAddress &)>;
    // Four ways to name the same end point: the host as text or as an address, and the port as
    // text or as a number. Each lambda ignores the argument its form does not use.
    const struct {
        const char *form;
        Make make;
    } forms[] = {
        {"host and port texts", [](auto p, auto t, auto &host, auto &) { return QXEndPoint(p, t, host, std::string("4321")); }},
        {"host text and port", [](auto p, auto t, auto &host, auto &) { return QXEndPoint(p, t, host, 4321); }},
        {"address and port text", [](auto p, auto t, auto &, auto &base) { return QXEndPoint(p, t, base, std::string("4321")); }},
        {"address and port", [](auto p, auto t, auto &, auto &base) { return QXEndPoint(p, t, base, 4321); }},
    };
    // UDP is the one transport that asks for a datagram socket; QXOtherTransport and even the
    // unlisted code -1 give a stream. The last row shows that the family follows the protocol,
    // even when the address is an IPv4 one.
    const struct {
        _qxipprotocol protocol;
        _qxtranportportocol transport;
        int family, type;
    } rows[] = {
        {QXIPV4Protocol, QXOtherTransport, AF_INET, SOCK_STREAM},
        {QXIPV4Protocol, QXTCPTransport, AF_INET, SOCK_STREAM},
        {QXIPV4Protocol, QXUDPTransport, AF_INET, SOCK_DGRAM},
        {QXIPV4Protocol, static_cast<_qxtranportportocol>(-1), AF_INET, SOCK_STREAM},
        {QXIPV6Protocol, QXTCPTransport, AF_INET6, SOCK_STREAM},
        {QXIPV6Protocol, QXUDPTransport, AF_INET6, SOCK_DGRAM},
        {QXUnixProtocol, QXTCPTransport, AF_UNIX, SOCK_STREAM},
    };
    // Four forms times seven rows make 28 end points, and every form must give the same result for
    // the same row.
    for (const auto &form : forms)
        for (const auto &row : rows) {
            SCOPED_TRACE(testing::Message() << form.form << ", protocol " << row.protocol << ", transport "
                                            << row.transport);
            const bool six = row.protocol == QXIPV6Protocol;
            const QXIPAddress base = nettest::from_bytes(six ? "::1" : "127.0.0.1");
            QXEndPoint end_point = form.make(row.protocol, row.transport, six ? "six.test" : "four.test", base);
            EXPECT_EQ(end_point.GetAddress(), base);
            // The base address was never given this port, so matching it above does not settle the
            // port, which is checked separately.
            EXPECT_EQ(end_point.GetAddress().GetPort(), 4321);
            // On a machine without IPv6 the socket is missing while the address is still right, so
            // the address checks come first and only the kernel's answers are skipped.
            if (end_point.GetSocket().GetRawSocket() < 0 && six)
                continue; // no IPv6 here
            EXPECT_EQ(socket_option(end_point, SO_DOMAIN), row.family);
            EXPECT_EQ(socket_option(end_point, SO_TYPE), row.type);
        }
}

TEST(EndPointMaking, NoSocketIsMadeWhenTheAddressOrProtocolFails)
{
    FakeResolver resolver(
        std::vector<nettest::FakeName>{{"four.test", {"127.0.0.1"}}, {"missing.test", {}, EAI_NONAME}});
    const auto unknown = static_cast<_qxipprotocol>(4);
    // The system hands out the lowest free descriptor number. If a failed constructor kept a
    // socket, the number seen at the end of the test would be a different one.
    const int next = nettest::next_descriptor();
    // The address comes first: its failure passes through before the
    // protocol is looked at.
    for (const _qxipprotocol protocol : {QXIPV4Protocol, unknown}) {
        // The unknown protocol fails with the same resolver code as the valid one, which proves
        // that the host is looked up before the protocol is checked.
        try {
            QXEndPoint(protocol, QXTCPTransport, std::string("missing.test"), 80);
            ADD_FAILURE() << "made an end point for a missing host";
        } catch (const QXNetworkAPIException &e) {
            // The resolver's codes are negative on Linux while the exception stores an unsigned
            // value, so the expected code needs the same conversion.
            EXPECT_EQ(e.code, static_cast<uint32_t>(EAI_NONAME));
        }
    }
    // This host resolves, so the failure can come from the protocol alone. The next case reaches
    // the same check from an address, with no lookup at all.
    expect_thrown<QXExceptions::QXBadArgumentException>(
        "Ip protocol not recognized.", [&] { QXEndPoint(unknown, QXTCPTransport, std::string("four.test"), 80); });
    expect_thrown<QXExceptions::QXBadArgumentException>("Ip protocol not recognized.", [&] {
        QXEndPoint(static_cast<_qxipprotocol>(-1), QXTCPTransport, nettest::from_bytes("127.0.0.1"), "80");
    });
    EXPECT_EQ(nettest::next_descriptor(), next) << "no descriptor was left behind";
}

// ---- servers and clients

TEST(EndPointStreams, AServerAcceptsEachPeerAsANewEndPoint)
{
    for (const nettest::Loopback &loopback : nettest::usable_loopbacks()) {
        SCOPED_TRACE(loopback.text);
        QXEndPoint server = listening(loopback);
        EXPECT_NE(server.GetPort(), 0);
        EXPECT_EQ(server.GetProtocol(), loopback.protocol);
        EXPECT_EQ(server.GetTransport(), QXTCPTransport);
        QXEndPoint first = client_of(server);
        QXEndPoint second(loopback.protocol, QXTCPTransport, server.GetAddress(), server.GetPort());
        // The form with a yield function leaves the socket in non-blocking mode, which the next
        // line confirms. The second client thus differs from the first, which connected with the
        // plain call.
        second.Connect(nettest::go_on, nullptr);
        EXPECT_TRUE(nettest::status_flags(second.socket) & O_NONBLOCK);

        EXPECT_TRUE(server.HasConnectionQ(2000000));
        QXEndPoint one = server.GetIncomingConnection();
        nettest::Patience patience;
        QXEndPoint two = server.GetIncomingConnection(nettest::patient, &patience);
        // Connections are accepted in the order in which they were made, so one belongs to first
        // and two to second. The port comparison below would expose a mix-up.
        for (auto [accepted, client] : {std::pair{&one, &first}, std::pair{&two, &second}}) {
            EXPECT_NE(accepted->socket.core, server.socket.core);
            EXPECT_EQ(accepted->GetAddress(), nettest::from_bytes(loopback.text));
            EXPECT_EQ(accepted->GetAddress().GetPort(), client->GetPort()) << "the peer's address";
            // An accepted end point carries two ports: its address holds the peer's, while GetPort
            // gives the local one, which is the listener's.
            EXPECT_EQ(accepted->GetPort(), server.GetPort());
            // The second client is non-blocking, so wait until it can write before counting on all
            // four bytes being taken.
            EXPECT_TRUE(client->CanWriteDataQ(1000000));
            EXPECT_EQ(client->Write("ping", 4), 4);
            EXPECT_TRUE(accepted->HasDataToReadQ(2000000));
            // The buffer is a temporary that lives until the end of this statement. That is enough
            // here, because the number of bytes is checked and not the text.
            EXPECT_EQ(accepted->Read(std::string(8, '\0').data(), 8), 4);
            // Four bytes fit into the socket's buffer, so the write finishes without waiting and
            // give_up does not get to abort it.
            EXPECT_EQ(accepted->WriteAndHandleBlock("pong", 4, nettest::give_up, nullptr), 4);
            EXPECT_EQ(read_all(*client, 8), "pong");
            accepted->Close();
            EXPECT_EQ(read_all(*client, 8), "");
        }
        // Both queued connections have been taken, so a further accept has to wait, and the yield
        // function turns that wait into an exception.
        expect_thrown<QXExceptions::QXBackoutException>("Backing out of Accept",
                                                        [&] { server.GetIncomingConnection(nettest::give_up, nullptr); });
    }
}

TEST(EndPointStreams, IncomingAndDuplicateTurnsTheListenerIntoTheConnection)
{
    for (const bool with_yield : {false, true}) {
        SCOPED_TRACE(with_yield ? "with a yield function" : "plain");
        QXEndPoint server = listening(v4);
        const int number = server.GetSocket().GetRawSocket();
        const unsigned short port = server.GetPort();
        const QXIPAddress address = server.GetAddress();
        QXEndPoint client = client_of(server);
        // Taken after the client exists, so this is the number that the accepted connection will
        // receive. Finding it free again afterwards shows that the temporary descriptor was
        // closed.
        const int accepted_number = nettest::next_descriptor();
        nettest::Patience patience;
        QXEndPoint &same = with_yield ? server.GetIncomingAndDuplicate(nettest::patient, &patience)
                                      : server.GetIncomingAndDuplicate();
        EXPECT_EQ(&same, &server);
        // The connection moves onto the listener's old number, so code that kept that number now
        // reaches the connection.
        EXPECT_EQ(server.GetSocket().GetRawSocket(), number);
        EXPECT_EQ(server.GetAddress(), address);
        EXPECT_EQ(server.GetAddress().GetPort(), address.GetPort());
        EXPECT_EQ(server.GetPort(), port) << "the connection's local port";
        EXPECT_EQ(nettest::next_descriptor(), accepted_number) << "the accepted descriptor was let go";

        // The same query now asks about the connection. Nothing has been sent yet, so the answer
        // is no until the client writes.
        EXPECT_FALSE(server.HasConnectionQ());
        EXPECT_EQ(client.Write("data", 4), 4);
        EXPECT_TRUE(server.HasConnectionQ(2000000)) << "readability of the connection";
        EXPECT_EQ(read_all(server, 8), "data");
        // Nothing listens any more.
        QXEndPoint late(QXIPV4Protocol, QXTCPTransport, address, port);
        // Taking over the number closed the listening socket, so a new client is turned away
        // although the port is still in use by the connection.
        EXPECT_THROW(late.Connect(), QXNetworkAPIException);
    }
}

TEST(EndPointStreams, AReusedAddressBindsAPortInTimeWait)
{
    for (const bool reuse : {true, false}) {
        SCOPED_TRACE(reuse ? "reuse" : "no reuse");
        QXEndPoint server(QXIPV4Protocol, QXTCPTransport, nettest::from_bytes("127.0.0.1"), 0);
        // Linux asks for the option on the earlier socket as well as on the new one. It is
        // therefore set in both rounds here, and the rounds differ in the second server alone.
        server.SetOption(QXReuseAddressOption);
        server.SetForListening();
        const unsigned short port = server.GetPort();
        {
            QXEndPoint client = client_of(server);
            QXEndPoint accepted = server.GetIncomingConnection();
            // The server's side closes first and is left in TIME-WAIT.
            accepted.Close();
            // Reading the end of the stream proves that the server's close has arrived before the
            // client closes at the end of this block. That order is what puts TIME-WAIT on the
            // server's port.
            EXPECT_EQ(read_all(client, 8), "");
        }
        // The listener has to go too. Otherwise the port would be refused because of a live
        // socket, and not because of TIME-WAIT.
        server.Close();

        QXEndPoint again(QXIPV4Protocol, QXTCPTransport, nettest::from_bytes("127.0.0.1"), port);
        if (reuse) {
            again.SetOption(QXReuseAddressOption);
            EXPECT_EQ(again.SetForListening(), 0);
        } else {
            expect_thrown<QXAddressInUseException>("Bind error.", [&] { again.SetForListening(); });
        }
    }
}

// ---- datagram end points

TEST(EndPointDatagrams, IncomingConnectionsAreTheSendersOfDatagrams)
{
    for (const nettest::Loopback &loopback : nettest::usable_loopbacks()) {
        SCOPED_TRACE(loopback.text);
        QXEndPoint receiver = datagram_end_point(loopback);
        QXEndPoint sender = datagram_end_point(loopback);
        // A datagram end point writes to its own address.
        QXEndPoint towards(loopback.protocol, QXUDPTransport, sender.GetAddress(), receiver.GetPort());
        // Its own socket is replaced by the sender's. Datagrams written here go to the receiver's
        // port but leave from the sender's, so the receiver sees the sender as their origin.
        towards.socket = sender.socket;

        // Two datagrams are queued: the first is used up to learn who sent it, and the second
        // shows that what follows is still readable.
        EXPECT_EQ(towards.Write("lost", 4), 4);
        EXPECT_EQ(towards.Write("kept", 4), 4);
        ASSERT_TRUE(receiver.HasDataToReadQ(2000000));
        QXEndPoint incoming = receiver.GetIncomingConnection();
        // There is no connection to accept, so the new end point differs from the receiver in its
        // address only. Closing it would close the receiver as well.
        EXPECT_EQ(incoming.socket.core, receiver.socket.core) << "the receiver's socket, shared";
        EXPECT_EQ(incoming.GetAddress(), nettest::from_bytes(loopback.text));
        EXPECT_EQ(incoming.GetAddress().GetPort(), sender.GetPort());
        ASSERT_TRUE(receiver.HasDataToReadQ(2000000));
        std::string buffer(8, '\0');
        EXPECT_EQ(receiver.Read(buffer.data(), buffer.size()), 4);
        EXPECT_EQ(buffer.substr(0, 4), "kept") << "the first datagram was consumed whole";

        // Incoming and duplicate consumes one and keeps the address.
        const QXIPAddress own = receiver.GetAddress();
        EXPECT_EQ(towards.Write("gone", 4), 4);
        ASSERT_TRUE(receiver.HasDataToReadQ(2000000));
        nettest::Patience patience;
        EXPECT_EQ(&receiver.GetIncomingAndDuplicate(nettest::patient, &patience), &receiver);
        // Unlike GetIncomingConnection, this form does not take over the sender's address, and the
        // datagram's text is lost.
        EXPECT_EQ(receiver.GetAddress().GetPort(), own.GetPort());
        EXPECT_FALSE(receiver.HasDataToReadQ());

        // The blocking forms are refused; waiting for a datagram backs out.
        char byte;
        expect_thrown<QXExceptions::QXInvalidInternalStateException>(
            "Socket type does not support handling non-blocked read.",
            [&] { receiver.ReadAndHandleBlock(&byte, 1, nettest::give_up, nullptr); });
        expect_thrown<QXExceptions::QXInvalidInternalStateException>(
            "Socket type does not supported handling non-blocked write.",
            [&] { towards.WriteAndHandleBlock("x", 1, nettest::give_up, nullptr); });
        // Waiting for a sender does accept a yield function, in contrast to the two calls above.
        // The queue is empty, so give_up ends the wait with an exception.
        expect_thrown<QXExceptions::QXBackoutException>(
            "Backing out of Read.", [&] { receiver.GetIncomingConnection(nettest::give_up, nullptr); });
        expect_thrown<QXExceptions::QXBackoutException>(
            "Backing out of Read.", [&] { receiver.GetIncomingAndDuplicate(nettest::give_up, nullptr); });
    }
}

TEST(EndPointDatagrams, OtherTypeCodesTransferNothing)
{
    nettest::StreamPair pair(v4);
    // A duplicate has a core of its own, so changing the type below leaves the pair's client as it
    // was.
    QXSocket odd = pair.client.Duplicate();
    // The code 7 is neither the stream nor the datagram type, so reads and writes find no branch
    // for it and return 0 without throwing, even though the descriptor is connected.
    odd.core->type = static_cast<_qxsockettype>(7);
    QXEndPoint end_point(odd, nettest::from_bytes("127.0.0.1"));
    char buffer[4];
    EXPECT_EQ(end_point.Write("x", 1), 0);
    EXPECT_EQ(end_point.WriteAndHandleBlock("x", 1, nettest::give_up, nullptr), 0);
    EXPECT_EQ(end_point.Read(buffer, sizeof buffer), 0);
    EXPECT_EQ(end_point.ReadAndHandleBlock(buffer, sizeof buffer, nettest::give_up, nullptr), 0);
    EXPECT_FALSE(pair.server.HasDataToReadQ(100000)) << "nothing was sent";
}

// ---- copies and duplicates

TEST(EndPointCopies, CopiesShareTheSocketAndDuplicatesHaveTheirOwn)
{
    QXEndPoint server = listening(v4);
    QXEndPoint client = client_of(server);
    QXEndPoint accepted = server.GetIncomingConnection();

    QXEndPoint copy(client);
    // It starts with a listener of its own, so the assignment has to let go of one socket and
    // share another.
    QXEndPoint assigned = listening(v4);
    assigned = client;
    EXPECT_EQ(copy.socket.core, client.socket.core);
    EXPECT_EQ(assigned.socket.core, client.socket.core);
    EXPECT_EQ(client.GetSocket().core, client.socket.core);
    EXPECT_EQ(assigned.GetAddress(), client.GetAddress());
    const QXSocketCore *const core = assigned.socket.core;
    // Self-assignment must keep the core: releasing the old socket before taking the new one would
    // destroy the one being assigned. Duplicating onto itself, below, carries the same risk.
    assigned = assigned;
    EXPECT_EQ(assigned.socket.core, core);
    EXPECT_EQ(&assigned.Duplicate(assigned), &assigned);
    EXPECT_EQ(assigned.socket.core, core);

    QXEndPoint twin = client.Duplicate();
    EXPECT_NE(twin.socket.core, client.socket.core);
    EXPECT_NE(twin.GetSocket().GetRawSocket(), client.GetSocket().GetRawSocket());
    EXPECT_EQ(twin.GetAddress(), client.GetAddress());
    // The twin holds a second descriptor for the same connection. Closing it leaves the connection
    // open, because the system ends a connection when its last descriptor goes.
    twin.Close();
    EXPECT_EQ(client.Write("a", 1), 1);
    EXPECT_EQ(read_all(accepted, 4), "a");

    // Onto another end point's number: its address and the connection.
    QXEndPoint other = listening(v4);
    const int number = other.GetSocket().GetRawSocket();
    EXPECT_EQ(&other.Duplicate(client), &other);
    // The listener that had this number is replaced, and the number itself stays. Writing through
    // it now reaches the client's peer.
    EXPECT_EQ(other.GetSocket().GetRawSocket(), number);
    EXPECT_EQ(other.GetAddress().GetPort(), client.GetAddress().GetPort());
    EXPECT_EQ(other.Write("b", 1), 1);
    EXPECT_EQ(read_all(accepted, 4), "b");

    // Closing one copy closes them all; the duplicate on the other number
    // still holds the connection, until it is closed too.
    copy.Close();
    // The client shares its core with the closed copy and so sees the closing at once, as an
    // exception and not as a failed system call.
    expect_thrown<QXExceptions::QXObjectNotReadyException>("Socket is closed.", [&] { client.Write("c", 1); });
    // The end of the stream would make the peer readable, so the answer no shows that the
    // connection is still held by the other number.
    EXPECT_FALSE(accepted.HasDataToReadQ(100000));
    other.Close();
    EXPECT_EQ(read_all(accepted, 4), "");
}

// ---- options

// What the options can change on a descriptor.
struct DescriptorState {
    // These come from F_GETFD, F_GETFL and F_GETOWN in that order, which is also the order of the
    // initializer in state_of.
    int fd_flags, status_flags, owner;
    std::vector<int> flags; // the SOL_SOCKET options 0 to 5 set
    linger lingering;
    // The linger structure is a plain C type without an equality operator, so its two fields are
    // compared one by one.
    bool operator==(const DescriptorState &other) const
    {
        return fd_flags == other.fd_flags && status_flags == other.status_flags && owner == other.owner &&
               flags == other.flags && lingering.l_onoff == other.lingering.l_onoff &&
               lingering.l_linger == other.lingering.l_linger;
    }
};

// The order is a contract: state_of stores the values at these positions, and the table of option
// codes below changes flags[0] to flags[5] by the same positions.
const int flag_options[] = {SO_REUSEADDR, SO_KEEPALIVE, SO_BROADCAST, SO_DEBUG, SO_DONTROUTE, SO_OOBINLINE};

// Takes a snapshot of everything that a code might change. Comparing whole snapshots catches an
// option that is set correctly but alters something else as well.
DescriptorState state_of(QXEndPoint &end_point)
{
    const int descriptor = end_point.GetSocket().GetRawSocket();
    DescriptorState state{fcntl(descriptor, F_GETFD), fcntl(descriptor, F_GETFL), fcntl(descriptor, F_GETOWN), {}, {}};
    for (int name : flag_options)
        state.flags.push_back(socket_option(end_point, name));
    socklen_t length = sizeof state.lingering;
    EXPECT_EQ(getsockopt(descriptor, SOL_SOCKET, SO_LINGER, &state.lingering, &length), 0);
    return state;
}

TEST(EndPointOptions, EachCodeSetsItsOptionOnTheDescriptor)
{
    // In a child: code 10 sends the descriptor's I/O signals to the process.
    EXPECT_CHILD_OK(testsupport::run_in_child_void([] {
        // The default action of SIGIO ends the process, so it has to be ignored before a
        // descriptor is told to send it.
        signal(SIGIO, SIG_IGN);
        signal(SIGPIPE, SIG_IGN);
        // An empty change means that the code must leave the descriptor exactly as it was. This
        // holds for the unassigned codes, for linger, and for switching off signals that were not
        // on.
        const struct {
            int code;
            std::function<void(DescriptorState &)> change; // what the code changes
        } rows[] = {
            {QXReuseAddressOption, [](DescriptorState &s) { s.flags[0] = 1; }},
            {QXKeepAliveOption, [](DescriptorState &s) { s.flags[1] = 1; }},
            {QXBroadcastOption, [](DescriptorState &s) { s.flags[2] = 1; }},
            {QXDebugOption, [](DescriptorState &s) { s.flags[3] = 1; }},
            {QXDontRouteOption, [](DescriptorState &s) { s.flags[4] = 1; }},
            {QXOOBInlineOption, [](DescriptorState &s) { s.flags[5] = 1; }},
            {6, [](DescriptorState &) {}},
            {7, [](DescriptorState &) {}},
            {QXCloseOnExecOption, [](DescriptorState &s) { s.fd_flags |= FD_CLOEXEC; }},
            {QXLingerOption, [](DescriptorState &) {}},
            {QXReceiveSignalsOption, [](DescriptorState &s) { s.status_flags |= O_ASYNC; s.owner = getpid(); }},
            {QXDontReceiveSignalsOption, [](DescriptorState &) {}},
            {QXNonBlockingOption, [](DescriptorState &s) { s.status_flags |= O_NONBLOCK; }},
            {13, [](DescriptorState &) {}},
            {-1, [](DescriptorState &) {}},
        };
        for (const auto &row : rows) {
            SCOPED_TRACE(row.code);
            // A new end point for each row, so that an option set by one code cannot appear in the
            // snapshot of the next.
            QXEndPoint end_point(QXIPV4Protocol, QXTCPTransport, nettest::from_bytes("127.0.0.1"), 0);
            const int descriptor = end_point.GetSocket().GetRawSocket();
            // Start with close-on-exec off. If the socket were created with it, the row that sets
            // it could not show any effect.
            ASSERT_EQ(fcntl(descriptor, F_SETFD, 0), 0);
            // The wanted state is the state before the call with the row's change applied, so
            // system defaults need not be known here.
            DescriptorState wanted = state_of(end_point);
            row.change(wanted);
            end_point.SetOption(static_cast<_qxconnectionoption>(row.code));
            EXPECT_EQ(state_of(end_point), wanted);
        }
        // Code 11 takes back what 10 gave.
        QXEndPoint end_point(QXIPV4Protocol, QXTCPTransport, nettest::from_bytes("127.0.0.1"), 0);
        end_point.SetOption(QXReceiveSignalsOption);
        end_point.SetOption(QXDontReceiveSignalsOption);
        // The check covers the O_ASYNC flag; the owner that code 10 set is not compared.
        EXPECT_EQ(nettest::status_flags(end_point.socket) & O_ASYNC, 0);
    }));
}

// ---- sets

TEST(EndPointSets, OnePollOfManyEndPoints)
{
    // One listener serves all three pairs. Each client connects and is accepted before the next
    // one, so the two variables of a pair belong to the same connection.
    QXEndPoint server = listening(v4);
    QXEndPoint quiet_client = client_of(server);
    QXEndPoint quiet = server.GetIncomingConnection();
    QXEndPoint busy_client = client_of(server);
    QXEndPoint busy = server.GetIncomingConnection();
    QXEndPoint closed = client_of(server);
    QXEndPoint closed_peer = server.GetIncomingConnection();

    QXEndPointSet set;
    // An empty set answers -1, which is not a valid descriptor number.
    EXPECT_EQ(set.sockets.GetLargestSocket(), -1);
    for (QXEndPoint *end_point : {&quiet, &busy})
        set.Set(*end_point);
    EXPECT_EQ(set.sockets.GetLargestSocket(), std::max(quiet.socket.GetRawSocket(), busy.socket.GetRawSocket()));
    // Nothing readable: a timeout of 1 answers, all unmarked.
    EXPECT_EQ(&QXEndPointMultipleHasDataToReadQ(set, 1), &set);
    for (QXEndPoint *end_point : {&quiet, &busy, &server})
        EXPECT_FALSE(set.IsSetQ(*end_point));

    ASSERT_EQ(busy_client.Write("x", 1), 1);
    // The previous poll left both members unmarked, yet they are not added again. The set keeps
    // its members apart from its marks, so it can be polled repeatedly.
    QXEndPointMultipleHasDataToReadQ(set, 2000000);
    EXPECT_TRUE(set.IsSetQ(busy));
    EXPECT_FALSE(set.IsSetQ(quiet));
    EXPECT_FALSE(set.IsSetQ(server)) << "never added";

    // A closed end point is never polled, and never reported: its number may
    // belong to another file by now.
    set.Clear();
    EXPECT_EQ(set.sockets.GetLargestSocket(), -1);
    EXPECT_FALSE(set.IsSetQ(busy)) << "the marks go with Clear";
    // Data is waiting before the end point is closed, so it would be readable if it were still
    // polled. Being left out can then be due to its closing alone.
    ASSERT_EQ(closed_peer.Write("y", 1), 1);
    ASSERT_TRUE(closed.HasDataToReadQ(2000000));
    closed.Close();
    // Added after Close on purpose: the set has to accept a closed end point quietly and leave it
    // out of the poll.
    set.Set(closed);
    set.Set(busy);
    QXEndPointMultipleHasDataToReadQ(set, 2000000);
    EXPECT_TRUE(set.IsSetQ(busy));
    EXPECT_FALSE(set.IsSetQ(closed));
    // The closed end point does not count towards the largest number either, so busy alone decides
    // it.
    EXPECT_EQ(set.sockets.GetLargestSocket(), busy.socket.GetRawSocket());
}

// ---- the printed form

TEST(EndPointText, TheSocketAndTheAddressInTheirTags)
{
    // The number 9 is adopted without opening anything, which makes the printed descriptor
    // predictable.
    QXSocket adopted(9, AF_INET, QXStreamSocket, 0);
    adopted.core->closed = true; // the number is not the test's to close
    QXEndPoint end_point(adopted, nettest::from_bytes("192.0.2.7"));
    std::ostringstream text;
    text << end_point;
    // The family is printed as the system's number, and AF_INET is 2 on Linux. The socket's text
    // is the descriptor number, and the end point wraps both parts in tags of its own.
    EXPECT_EQ(text.str(), "<QXEndPoint><Socket><QXSocket family=\"2\" sockettype=\"0\" protocol=\"0\">9</QXSocket>"
                          "</Socket><Address><QXIPAddress><Pre>192.0.2.7</Pre></QXIPAddress></Address></QXEndPoint>");
    std::ostringstream direct;
    // The same stream is returned so that calls can be chained, and its text must match that of
    // the output operator.
    EXPECT_EQ(&end_point.WriteEndPoint(direct), &direct);
    EXPECT_EQ(direct.str(), text.str());
}

} // namespace
