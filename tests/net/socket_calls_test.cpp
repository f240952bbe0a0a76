// The calls of sockets on loopback: a stream pair, datagrams, duplicates,
// shutdown and options, and the exceptions of failed calls.
#include "loopback.h"
#include "net/exceptions.h"
#include "net/socket.h"
#include "runtime/expect_thrown.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

using namespace QXNetwork;
using nettest::loopbacks;
using runtimetest::expect_thrown;

namespace {

// Used together with AF_INET sockets, so the first entry has to remain the IPv4 one.
const nettest::Loopback &v4 = loopbacks[0];

// Takes over an address that Accept or Read allocated for the caller. The static_cast is
// unchecked, so the object must really be a QXIPAddress, as it is for the loopback sockets here.
std::unique_ptr<QXIPAddress> owned(QXAddress *address) { return std::unique_ptr<QXIPAddress>(static_cast<QXIPAddress *>(address)); }

// One thread can play both ends because the system completes the connection for a listening socket
// before Accept is called; Connect returns and the connection waits in the queue.
TEST(SocketCalls, AStreamPairCarriesBytesBothWaysToTheEndOfTheStream)
{
    for (const nettest::Loopback &loopback : nettest::usable_loopbacks()) {
        SCOPED_TRACE(loopback.text);
        nettest::Listener listener(loopback);
        // The client connects to this address, so it must hold the port that the system assigned
        // and not the 0 that asks for one.
        EXPECT_NE(listener.address.GetPort(), 0);
        QXSocket client(loopback.family, SOCK_STREAM, 0);
        EXPECT_EQ(client.Connect(listener.address), 0);
        QXAddress *peer = nullptr;
        QXSocket server = listener.socket.Accept(&peer);
        const auto peer_address = owned(peer);

        // The peer is the client's end; the accepted socket is of the
        // listener's family, type and protocol.
        EXPECT_EQ(peer_address->GetFamily(), loopback.family);
        EXPECT_EQ(peer_address->GetPort(), nettest::local_port(client));
        // The right-hand side is made from the text alone, without the client's port, so the
        // comparison is about the address; the port is checked separately above.
        EXPECT_EQ(*peer_address, nettest::from_bytes(loopback.text));
        EXPECT_NE(server.core, listener.socket.core);
        EXPECT_EQ(server.core->raw_family, loopback.family);
        EXPECT_EQ(server.GetType(), QXStreamSocket);
        EXPECT_EQ(server.GetProtocolType(), loopback.protocol);

        char buffer[32] = {};
        EXPECT_EQ(client.Write("hello", 5), 5);
        // A stream read returns what has arrived, here 5 bytes, and does not wait to fill the 32
        // of the buffer.
        EXPECT_EQ(server.Read(buffer, sizeof buffer), 5);
        EXPECT_EQ(std::string(buffer, 5), "hello");
        // The forms with an address take the stream road on a stream socket:
        // the address and flags play no part, the sender is left as it is.
        QXIPAddress elsewhere = nettest::at_port(loopback, 9);
        EXPECT_EQ(server.Write(elsewhere, "back", 4, MSG_OOB), 4);
        // Starts at a known object, so that a sender written by Read would show as a changed
        // pointer.
        QXAddress *untouched = &elsewhere;
        EXPECT_EQ(client.Read(&untouched, buffer, sizeof buffer, MSG_PEEK), 4);
        EXPECT_EQ(untouched, &elsewhere);
        EXPECT_EQ(std::string(buffer, 4), "back");
        EXPECT_FALSE(client.HasDataToReadQ()) << "the flags were not used: nothing left to peek at";

        server.Close();
        nettest::Patience patience;
        // Waits for the close to arrive if it has not yet. The end of the stream is a result of 0
        // and no exception, and the plain read after it gets 0 again.
        EXPECT_EQ(client.ReadAndHandleBlock(buffer, sizeof buffer, nettest::patient, &patience), 0);
        EXPECT_EQ(client.Read(buffer, sizeof buffer), 0);
    }
}

TEST(SocketCalls, BindingAPortInUse)
{
    for (const nettest::Loopback &loopback : nettest::usable_loopbacks()) {
        SCOPED_TRACE(loopback.text);
        nettest::Listener listener(loopback);
        QXSocket second(loopback.family, SOCK_STREAM, 0);
        // The port belongs to the listener, so this fails with the more specific exception type.
        // The failed call leaves the socket unbound, which lets the pointer form be tried on the
        // same socket.
        expect_thrown<QXAddressInUseException>("Bind error.", [&] { second.Bind(listener.address); });
        expect_thrown<QXAddressInUseException>("Bind error.", [&] { second.Bind(&listener.address); });
    }
}

TEST(SocketCalls, FailedCallsCarryTheSystemsErrorNumber)
{
    // Protocol 1 does not fit a stream socket, so no descriptor is made. The constructor does not
    // throw, and the object serves to provoke EBADF in later calls.
    QXSocket failed(AF_INET, SOCK_STREAM, 1); // descriptor -1
    // The datagram socket does not block, so reading while nothing is queued fails at once with
    // EAGAIN instead of hanging the test.
    QXSocket stream(AF_INET, SOCK_STREAM, 0), udp(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    QXIPAddress nobody = nettest::at_port(v4, nettest::closed_port(v4));
    QXIPAddress not_here = nettest::from_bytes("192.0.2.1"); // not an address of this machine
    char buffer[8];
    msghdr message{};
    const int one = 1;
    int value = 0;
    unsigned long length = sizeof value;

    enum Kind { network, os };
    // Rows run in order and some share a socket. The failed bind leaves "stream" without an
    // address, so the connect row still starts from a fresh state. Rows that need a socket neither
    // connected nor listening make a temporary one: Accept then gives EINVAL, Read and Shutdown
    // give ENOTCONN.
    const struct {
        const char *call;
        Kind kind;
        const char *message;
        int code;
        std::function<void()> operation;
    } rows[] = {
        {"bind", network, "Bind error.", EADDRNOTAVAIL, [&] { stream.Bind(not_here); }},
        {"listen", network, "Listen error.", EOPNOTSUPP, [&] { udp.Listen(5); }},
        {"connect", network, "Connect error.", ECONNREFUSED, [&] { stream.Connect(nobody); }},
        {"accept", network, "Accept error.", EINVAL, [&] { QXSocket(AF_INET, SOCK_STREAM, 0).Accept(nullptr); }},
        {"read", os, "Read error.", ENOTCONN, [&] { QXSocket(AF_INET, SOCK_STREAM, 0).Read(buffer, sizeof buffer); }},
        {"recvfrom", network, "Recvfrom error.", EAGAIN, [&] { udp.Read(nullptr, buffer, sizeof buffer, 0); }},
        {"recvmsg", network, "Recvmsg error.", EAGAIN, [&] { udp.Read(&message, 0); }},
        {"shutdown", network, "Shutdown error.", ENOTCONN, [&] { QXSocket(AF_INET, SOCK_STREAM, 0).Shutdown(QXShutdownBoth); }},
        {"setsockopt", network, "Setsockopt error.", ENOPROTOOPT, [&] { udp.SetOption(SOL_SOCKET, 12345, &one, sizeof one); }},
        {"getsockopt", network, "Getsockopt error.", ENOPROTOOPT, [&] { udp.GetOption(SOL_SOCKET, 12345, &value, &length); }},
        {"getsockname", network, "Getsockname error.", EBADF, [&] { failed.GetName(); }},
        {"dup", os, "Dup error.", EBADF, [&] { failed.Duplicate(); }},
        {"dup2", os, "Dup2 error.", EBADF, [&] { stream.Duplicate(failed); }},
        {"fcntl get", os, "Fcntl get error.", EBADF, [&] { failed.SetNonBlocking(); }},
        {"fcntl F_SETOWN", os, "Fcntl F_SETOWN error.", EBADF, [&] { failed.ReceiveSignals(); }},
        {"fcntl F_SETFL", os, "Fcntl F_SETFL error.", EBADF, [&] { failed.DontReceiveSignals(); }},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.call);
        try {
            row.operation();
            ADD_FAILURE() << "nothing thrown";
        } catch (const QXNetworkAPIException &e) {
            // The type of the exception decides which handler runs, so this comparison checks the
            // type along with the message and code.
            EXPECT_EQ(row.kind, network);
            EXPECT_EQ(e.message, row.message);
            EXPECT_EQ(e.code, static_cast<uint32_t>(row.code));
        } catch (const QXExceptions::QXOSAPIException &e) {
            EXPECT_EQ(row.kind, os);
            EXPECT_EQ(e.message, row.message);
            EXPECT_EQ(e.code, static_cast<uint32_t>(row.code));
        }
    }
    // The setting of FD_CLOEXEC answers its failure.
    EXPECT_EQ(failed.SetCloseOnExec(), -1);
}

// These forms report failure through their result and do not throw, so a caller has to check for
// -1 and read errno. An address of length 0 is refused with EINVAL; a message without a
// destination on an unconnected socket gives EDESTADDRREQ.
TEST(SocketCalls, ThePlainWritesAnswerMinusOneAndLeaveErrno)
{
    QXSocket udp(AF_INET, SOCK_DGRAM, 0);
    QXIPAddress empty; // no family, length 0
    msghdr message{};  // no destination
    const struct {
        const char *form;
        int error;
        std::function<long()> write;
    } rows[] = {
        {"to an address", EINVAL, [&] { return udp.Write(empty, "x", 1, 0); }},
        {"to an address pointer", EINVAL, [&] { return udp.Write(&empty, "x", 1, 0); }},
        {"a message", EDESTADDRREQ, [&] { return udp.Write(&message, 0); }},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.form);
        // Cleared for each row, because the first two expect the same EINVAL and a value left by
        // the first would hide a second call that set nothing.
        errno = 0;
        EXPECT_EQ(row.write(), -1);
        EXPECT_EQ(errno, row.error);
    }
}

TEST(SocketCalls, DatagramsGoToTheAddressAndComeWithTheirSender)
{
    for (const nettest::Loopback &loopback : nettest::usable_loopbacks()) {
        SCOPED_TRACE(loopback.text);
        // The sender is bound too, so it has a port that the receiver can report and the test can
        // compare.
        QXSocket receiver = nettest::bound_datagram(loopback), sender = nettest::bound_datagram(loopback);
        QXIPAddress to = nettest::at_port(loopback, nettest::local_port(receiver));
        EXPECT_EQ(sender.Write(to, "one", 3, 0), 3);
        EXPECT_EQ(sender.Write(&to, "two", 3, 0), 3);
        // An array and not a literal, because iov_base points to non-const data. The length 5
        // leaves out the terminating null.
        char second[] = "three";
        iovec piece{second, 5};
        msghdr outgoing{};
        // msg_name is a non-const pointer since receiving writes to it; sending only reads the
        // address, so the cast changes nothing.
        outgoing.msg_name = const_cast<sockaddr *>(to.GetBinaryAddress());
        outgoing.msg_namelen = to.GetBinaryAddressLength();
        outgoing.msg_iov = &piece;
        outgoing.msg_iovlen = 1;
        EXPECT_EQ(sender.Write(&outgoing, 0), 5);

        char buffer[16] = {};
        QXAddress *from = nullptr;
        nettest::Patience patience;
        // Three datagrams are sent and the buffer has room for 16 bytes, yet one read returns 3:
        // datagrams keep their boundaries and are not joined as stream bytes would be.
        EXPECT_EQ(receiver.Read(&from, buffer, sizeof buffer, 0, nettest::patient, &patience), 3);
        EXPECT_EQ(owned(from)->GetPort(), nettest::local_port(sender));
        EXPECT_EQ(std::string(buffer, 3), "one");
        // ASSERT leaves the test here if nothing arrives, before a read that would have nothing to
        // take.
        ASSERT_TRUE(receiver.HasDataToReadQ(2000000));
        // A null first argument means that the sender is not wanted, so there is no address to
        // take over and delete.
        EXPECT_EQ(receiver.Read(nullptr, buffer, sizeof buffer, 0), 3);
        EXPECT_EQ(std::string(buffer, 3), "two");
        iovec into{buffer, sizeof buffer};
        // Without msg_name the sender is not reported; the 5 bytes go into the same buffer through
        // the one iovec.
        msghdr incoming{};
        incoming.msg_iov = &into;
        incoming.msg_iovlen = 1;
        ASSERT_TRUE(receiver.HasDataToReadQ(2000000));
        EXPECT_EQ(receiver.Read(&incoming, 0), 5);
        EXPECT_EQ(std::string(buffer, 5), "three");
    }
}

TEST(SocketCalls, DuplicatesOfAConnection)
{
    nettest::StreamPair pair(v4);
    char buffer[8] = {};

    // A new descriptor with a core of its own: closing it leaves the original.
    QXSocket copy = pair.client.Duplicate();
    EXPECT_NE(copy.core, pair.client.core);
    EXPECT_NE(copy.GetRawSocket(), pair.client.GetRawSocket());
    EXPECT_EQ(copy.GetType(), pair.client.GetType());
    EXPECT_EQ(copy.core->raw_family, pair.client.core->raw_family);
    EXPECT_EQ(copy.Write("d", 1), 1);
    copy.Close();
    // Both descriptors refer to one connection, so closing the copy does not end it.
    EXPECT_EQ(pair.client.Write("o", 1), 1);
    ASSERT_TRUE(pair.server.HasDataToReadQ(2000000));
    nettest::Patience patience;
    // Takes just the "d" written through the copy; the "o" that follows stays unread.
    EXPECT_EQ(pair.server.ReadAndHandleBlock(buffer, 1, nettest::patient, &patience), 1);

    // Onto another socket's number: the number and core stay, the connection
    // is the client's.
    QXSocket other(AF_INET, SOCK_STREAM, 0);
    // Noted before Duplicate, to show that the connection changes under a number and core that
    // other handles may already hold.
    const int number = other.GetRawSocket();
    QXSocketCore *const core = other.core;
    EXPECT_EQ(&other.Duplicate(pair.client), &other);
    EXPECT_EQ(other.GetRawSocket(), number);
    EXPECT_EQ(other.core, core);
    // The socket was never bound or connected itself, so sharing the client's local port proves
    // that it now refers to the client's connection.
    EXPECT_EQ(nettest::local_port(other), nettest::local_port(pair.client));
    EXPECT_EQ(other.Write("t", 1), 1);

    // From a closed socket whose number went to another file: refused, as
    // from no descriptor at all.
    QXSocket gone(AF_INET, SOCK_STREAM, 0);
    // Has to be read before Close, as the number is needed afterwards to recognise its reuse.
    const int gone_number = gone.GetRawSocket();
    gone.Close();
    // The system gives out the lowest free descriptor, so this open gets the number just released,
    // provided that nothing else opens or closes descriptors in between. The ASSERT checks this,
    // since the case below means nothing otherwise.
    const int reused = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(reused, gone_number);
    try {
        // The raw number is valid again but names /dev/null, so the system would accept it. The
        // call must fail because the socket was closed; otherwise "other" would lose its
        // connection to an unrelated file.
        other.Duplicate(gone);
        ADD_FAILURE() << "duplicated a closed socket";
    } catch (const QXExceptions::QXOSAPIException &e) {
        EXPECT_EQ(e.message, "Dup2 error.");
        EXPECT_EQ(e.code, static_cast<uint32_t>(EBADF));
    }
    EXPECT_EQ(other.Write("u", 1), 1) << "the connection stays";
    // A plain descriptor without an owner, so it has to be closed by hand.
    close(reused);
}

TEST(SocketCalls, ShutdownStopsADirection)
{
    nettest::StreamPair pair(v4);
    char buffer[8];
    nettest::Patience patience;
    // Any other value does nothing.
    EXPECT_EQ(pair.client.Shutdown(static_cast<_qxshutdown>(3)), 0);
    EXPECT_EQ(pair.client.Shutdown(static_cast<_qxshutdown>(-1)), 0);
    EXPECT_EQ(pair.client.Write("x", 1), 1);
    // Takes the "x" out of the stream, or the read after the shutdown would return 1 and not the 0
    // that marks the end.
    EXPECT_EQ(pair.server.ReadAndHandleBlock(buffer, sizeof buffer, nettest::patient, &patience), 1);

    EXPECT_EQ(pair.client.Shutdown(QXShutdownSend), 0);
    // Ending the client's sending side reaches the server as the end of the stream, although
    // neither socket is closed.
    EXPECT_EQ(pair.server.ReadAndHandleBlock(buffer, sizeof buffer, nettest::patient, &patience), 0);
    // The other direction still carries.
    EXPECT_EQ(pair.server.Write("y", 1), 1);
    EXPECT_EQ(pair.client.ReadAndHandleBlock(buffer, sizeof buffer, nettest::patient, &patience), 1);
}

TEST(SocketCalls, OptionsAndDescriptorFlags)
{
    QXSocket socket(AF_INET, SOCK_STREAM, 0);
    const int descriptor = socket.GetRawSocket();
    const int one = 1;
    EXPECT_EQ(socket.SetOption(SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one), 0);
    int value = 0;
    // The length goes in as the room available and comes out as the size of the option, so it must
    // be set before each call.
    unsigned long length = sizeof value;
    EXPECT_EQ(socket.GetOption(SOL_SOCKET, SO_KEEPALIVE, &value, &length), 0);
    EXPECT_EQ(value, 1);
    EXPECT_EQ(length, sizeof value);
    // The option's own length comes back through the length argument.
    char roomy[64] = {};
    // 64 bytes are offered for an option of sizeof(linger), so a length left as it was would be
    // noticed.
    length = sizeof roomy;
    EXPECT_EQ(socket.GetOption(SOL_SOCKET, SO_LINGER, roomy, &length), 0);
    EXPECT_EQ(length, sizeof(linger));

    // Clears the flag first, so that finding it set afterwards is the work of SetCloseOnExec and
    // not of the way the socket was created.
    ASSERT_EQ(fcntl(descriptor, F_SETFD, 0), 0);
    EXPECT_NE(socket.SetCloseOnExec(), -1);
    EXPECT_EQ(fcntl(descriptor, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    EXPECT_EQ(socket.SetNonBlocking(), 0);
    EXPECT_TRUE(nettest::status_flags(socket) & O_NONBLOCK);
    // Every handle of the core shares the descriptor's flags.
    QXSocket copy = socket;
    // Copying the object shares its core and descriptor, unlike Duplicate, which makes a new
    // descriptor with its own core.
    EXPECT_TRUE(nettest::status_flags(copy) & O_NONBLOCK);
}

} // namespace
