// The TCP/IP device's connections. See tcpip_device.h.
//
// Two-port connection (the default), on the data connection:
//   client -> server   "need_msg_port", then "Y" (send me the message port)
//                      or "N" (I know it)
//   server -> client   "msg_port=" and the port in decimal after "Y", "OK"
//                      after "N"; then "Y"
// then the client connects to the server's message port.
//
// One-port connection (QXUseNewTCPIPConnection): the client makes two
// connections to the one port, the first for data and the second for
// messages; then each side writes its header (device_header.h) on the data
// connection and reads the peer's. A peer of any version is accepted.
//
// A server takes its message connection only from the data connection's
// peer address; another caller is closed and the accept goes on. After the
// first connection every wait is bounded (a stalled peer fails the connect
// with QXDeadException rather than holding the link's thread).
#include "devices/tcpip/tcpip_device.h"

#include "devices/tcpip/handshake_clock.h"
#include "devices/tcpip/tcpip_world.h"
#include "net/exceptions.h"
#include "runtime/QXExceptions/exceptions.h"
#include "runtime/QXLibExceptions/exceptions.h"
#include "runtime/QXSignalHandlers/signal_handler_environment.h"
#include "runtime/QXTimes/micro_sleep.h"

#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>

namespace QXDevices {

std::atomic<long> QXTCPIPDevice::handshake_bound_microseconds{20000000};

namespace {

using QXNetwork::QXEndPoint;

using velotrix::tcpip::HandshakeClock;
constexpr unsigned long kReplyLimit = 255; // the old client's reply, "Y" included

// The peer's address bytes, without the port: what a message connection
// must share with the data connection.
std::string peer_host(QXEndPoint &end_point)
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getpeername(end_point.GetSocket().GetRawSocket(), reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return std::string();
    if (address.ss_family == AF_INET) {
        const auto *in = reinterpret_cast<const sockaddr_in *>(&address);
        return std::string(reinterpret_cast<const char *>(&in->sin_addr), sizeof in->sin_addr);
    }
    if (address.ss_family == AF_INET6) {
        const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(&address);
        return std::string(reinterpret_cast<const char *>(&in6->sin6_addr), sizeof in6->sin6_addr);
    }
    return std::string();
}

void set_options(QXEndPoint &end_point, std::initializer_list<QXNetwork::_qxconnectionoption> options)
{
    for (QXNetwork::_qxconnectionoption option : options)
        end_point.SetOption(option);
}

// Small writes leave at once on the data connection. The write thread sends
// what the stream holds when it wakes, so one flush can leave in two
// writes; held back until the peer acknowledges the first, which it delays
// while it waits for the rest, the second would stall the link for tens of
// milliseconds. The bytes on the wire are the same. A socket that refuses
// the option still works.
void send_small_writes_at_once(QXEndPoint &e)
{
    int on = 1;
    (void)setsockopt(e.GetSocket().GetRawSocket(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// The options of each connection: only message connections raise signals,
// only clients reuse addresses, only data connections send small writes at
// once.
void data_server_options(QXEndPoint &e)
{
    set_options(e, {QXNetwork::QXCloseOnExecOption, QXNetwork::QXKeepAliveOption, QXNetwork::QXLingerOption,
                    QXNetwork::QXNonBlockingOption});
    send_small_writes_at_once(e);
}
void message_server_options(QXEndPoint &e)
{
    set_options(e, {QXNetwork::QXCloseOnExecOption, QXNetwork::QXKeepAliveOption, QXNetwork::QXLingerOption,
                    QXNetwork::QXReceiveSignalsOption, QXNetwork::QXNonBlockingOption});
}
void data_client_options(QXEndPoint &e)
{
    set_options(e, {QXNetwork::QXCloseOnExecOption, QXNetwork::QXKeepAliveOption, QXNetwork::QXReuseAddressOption,
                    QXNetwork::QXLingerOption, QXNetwork::QXNonBlockingOption});
    send_small_writes_at_once(e);
}
void message_client_options(QXEndPoint &e)
{
    set_options(e, {QXNetwork::QXCloseOnExecOption, QXNetwork::QXKeepAliveOption, QXNetwork::QXReuseAddressOption,
                    QXNetwork::QXLingerOption, QXNetwork::QXReceiveSignalsOption, QXNetwork::QXNonBlockingOption});
}

// Accepts on the listening end point until a caller from `host` comes;
// others are closed.
QXEndPoint accept_from(QXEndPoint &listener, const std::string &host, HandshakeClock &clock)
{
    for (;;) {
        QXEndPoint incoming = clock.Bounded([&] { return listener.GetIncomingConnection(HandshakeClock::Tick, &clock); });
        if (peer_host(incoming) == host)
            return incoming;
        incoming.Close();
    }
}

// A write to a peer that has gone fails instead of ending the process.
void ignore_broken_pipes()
{
    QXSignalHandlers::QXSignalHandlerEnvironment environment;
    environment.SetIgnoreSignal(SIGPIPE);
}

// Writes this side's header on the data connection, then reads the peer's;
// a peer that leaves midway (the end, or a reset) fails with
// QXDeadException.
void exchange_headers(QXEndPoint &data, QXTCPIPDeviceHeader &peer, HandshakeClock &clock)
{
    auto tick = [](void *clock, void *) { return HandshakeClock::Tick(clock, nullptr) ? 1 : 0; };
    QXTCPIPDeviceHeader header(QXTCPIPWorld::version, &clock, tick);
    // The clock lives only as long as this exchange.
    struct lent_yield {
        QXTCPIPDeviceHeader &peer;
        ~lent_yield()
        {
            peer.YieldFunction = nullptr;
            peer.YieldCookie = nullptr;
        }
    } lent{peer};
    peer.YieldFunction = tick;
    peer.YieldCookie = &clock;
    constexpr const char *kLeft = "The peer closed while the TCPIP header was exchanged.";
    try {
        clock.Bounded([&] {
            header.WriteHeader(data);
            peer.ReadHeader(data);
            return 0;
        });
    } catch (QXNetwork::QXSocketException &) {
        throw QXLibExceptions::QXDeadException(kLeft);
    } catch (QXExceptions::QXOSAPIException &) {
        throw QXLibExceptions::QXDeadException(kLeft);
    }
}

} // namespace

bool QXTCPIPDevice::WriteAll(QXEndPoint &end_point, const char *bytes, unsigned long count,
                             QXNetwork::QXYieldFunction yield, void *data)
{
    while (count > 0) {
        const int written = end_point.WriteAndHandleBlock(bytes, count, yield, data);
        if (written < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        if (written <= 0)
            return false;
        bytes += written;
        count -= static_cast<unsigned long>(written);
    }
    return true;
}

// SIGPIPE is ignored before the handshake's first write: a peer that
// leaves midway must fail the connect, not end the process.
void QXTCPIPDevice::Connect()
{
    ignore_broken_pipes();
    if (useoldconnection)
        Side == 1 ? OldConnectServer() : OldConnectClient();
    else
        Side == 1 ? ConnectServer() : ConnectClient();
    StartWriteThread();
}

void QXTCPIPDevice::OldConnectServer()
{
    SndMsgPort = false;
    QXEndPoint incoming = Data.GetIncomingConnection(LinkYielder(), this);
    Data.Duplicate(incoming);
    incoming.Close();
    data_server_options(Data);
    HandshakeClock clock(this);
    char preamble[14];
    unsigned long got = 0;
    while (got < sizeof preamble) {
        const int count = clock.Bounded(
            [&] { return Data.ReadAndHandleBlock(preamble + got, sizeof preamble - got, HandshakeClock::Tick, &clock); });
        if (count == 0)
            throw QXLibExceptions::QXDeadException("Read 0 bytes while attempting to read TCPIP preamble.");
        if (count > 0)
            got += static_cast<unsigned long>(count);
    }
    const std::string text(preamble, sizeof preamble);
    if (text.find("need_msg_port") == std::string::npos)
        throw QXLibExceptions::QXUnknownException("TCPIP Preamble does not contain valid value.");
    SndMsgPort = text.find('Y') != std::string::npos;
    const std::string reply = SndMsgPort ? "msg_port=" + std::to_string(Mesg.GetPort()) : std::string("OK");
    if (!clock.Bounded([&] { return WriteAll(Data, reply.data(), reply.size(), HandshakeClock::Tick, &clock); }))
        throw QXLibExceptions::QXUnknownException("Could not write OK.");
    if (!clock.Bounded([&] { return WriteAll(Data, "Y", 1, HandshakeClock::Tick, &clock); }))
        throw QXLibExceptions::QXUnknownException("Could not write Y.");
    QXEndPoint message = accept_from(Mesg, peer_host(Data), clock);
    Mesg.Duplicate(message);
    message.Close();
    message_server_options(Mesg);
    Connected = true;
    Closed = false;
}

void QXTCPIPDevice::OldConnectClient()
{
    Data.Connect(LinkYielder(), this);
    data_client_options(Data);
    HandshakeClock clock(this);
    const bool ask = NAP.MesgPort.empty();
    if (!clock.Bounded([&] { return WriteAll(Data, "need_msg_port", 13, HandshakeClock::Tick, &clock); }) ||
        !clock.Bounded([&] { return WriteAll(Data, ask ? "Y" : "N", 1, HandshakeClock::Tick, &clock); }))
        throw QXLibExceptions::QXOperationFailedException(ask ? "Unable to write Y character."
                                                              : "Unable to write N character.");
    constexpr const char *kNoReply = "Unable to read response character.";
    std::string reply;
    for (;;) {
        char byte = 0;
        const int count = clock.Bounded([&] { return Data.ReadAndHandleBlock(&byte, 1, HandshakeClock::Tick, &clock); });
        if (count != 1)
            throw QXLibExceptions::QXOperationFailedException(kNoReply);
        if (byte == 'Y')
            break;
        reply += byte;
        if (reply.size() >= kReplyLimit)
            throw QXLibExceptions::QXOperationFailedException(kNoReply);
    }
    if (ask) {
        const size_t equals = reply.find('=');
        const std::string port = equals == std::string::npos ? std::string() : reply.substr(equals + 1);
        // Up to five digits, read only while they are digits: a long port
        // text from the peer cannot overflow the value.
        long value = 0;
        bool digits = !port.empty() && port.size() <= 5;
        for (size_t i = 0; digits && i < port.size(); ++i) {
            digits = port[i] >= '0' && port[i] <= '9';
            value = value * 10 + (port[i] - '0');
        }
        if (!digits || value < 1 || value > 65535)
            throw QXLibExceptions::QXOperationFailedException(kNoReply);
        NAP.MesgPort = port;
    }
    Mesg = QXEndPoint(Data.GetProtocol(), Data.GetTransport(), Data.GetAddress(), NAP.MesgPort);
    clock.Bounded([&] {
        Mesg.Connect(HandshakeClock::Tick, &clock);
        return 0;
    });
    message_client_options(Mesg);
    Connected = true;
    Closed = false;
}

void QXTCPIPDevice::ConnectServer()
{
    QXEndPoint data = Data.GetIncomingConnection(LinkYielder(), this);
    data_server_options(data);
    HandshakeClock clock(this);
    Mesg = accept_from(Data, peer_host(data), clock);
    message_server_options(Mesg);
    Data.Duplicate(data);
    data.Close();
    exchange_headers(Data, peerheader, clock);
    Connected = true;
    Closed = false;
}

void QXTCPIPDevice::ConnectClient()
{
    Data.Connect(LinkYielder(), this);
    data_client_options(Data);
    HandshakeClock clock(this);
    clock.Bounded([&] {
        Mesg.Connect(HandshakeClock::Tick, &clock);
        return 0;
    });
    message_client_options(Mesg);
    exchange_headers(Data, peerheader, clock);
    Connected = true;
    Closed = false;
}

} // namespace QXDevices
