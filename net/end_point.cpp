/*
 * Pairs an IP address with a socket and turns each request into the socket call that fits the
 * socket's type. The type is asked of the socket at every call and mapped to a stream or a
 * datagram road, so the same method serves connected and connectionless traffic. A server binds
 * and listens before it takes connections, a client connects before it transfers. The waiting and
 * blocking variants share one implementation and differ just in the Incoming value passed down.
 * Copies share the socket, so what one holder does to it, the others see.
 */
#include "net/end_point.h"

#include "runtime/QXExceptions/exceptions.h"

#include <memory>
#include <sys/socket.h>

namespace QXNetwork {

namespace {

// The family of the socket an end point makes, by protocol code.
int family_of(_qxipprotocol protocol)
{
    static const int families[] = {AF_INET, AF_INET6, AF_UNIX, AF_NETLINK}; // by _qxipprotocol
    // The range test must precede the lookup, because the code is used directly as the index. A
    // further protocol needs both a new row, in code order, and a new upper bound here.
    if (protocol < QXIPV4Protocol || protocol > QXNetlinkProtocol)
        throw QXExceptions::QXBadArgumentException("Ip protocol not recognized.");
    return families[protocol];
}

int type_of(_qxtranportportocol transport) { return transport == QXUDPTransport ? SOCK_DGRAM : SOCK_STREAM; }

// Works on a copy, so the caller's address keeps its own port. Port is either a text or a number,
// and its type picks the AddPort overload.
template <class Port>
QXIPAddress with_port(const QXIPAddress &address, const Port &port)
{
    QXIPAddress copy(address);
    copy.AddPort(port);
    return copy;
}

// The road of the type dispatch.
enum class Road { stream, datagram, none };

// There is no default label: a code outside the three cases falls out of the switch to Road::none
// instead of being taken for a stream.
Road road_of(const QXSocket &socket)
{
    switch (socket.GetType()) {
    case QXStreamSocket:
        return Road::stream;
    case QXDatagramSocket:
    case QXRawSocket:
        return Road::datagram;
    }
    return Road::none;
}

// The transfers by road: any other type code answers 0 without a call.
template <class Answer, class Stream, class Datagram>
Answer by_road(const QXSocket &socket, Stream stream, Datagram datagram)
{
    switch (road_of(socket)) {
    case Road::stream:
        return stream();
    case Road::datagram:
        return datagram();
    case Road::none:
        break;
    }
    return 0;
}

// The incoming-connection operations know two roads only.
bool datagram_road(const QXSocket &socket) { return road_of(socket) == Road::datagram; }

// How an incoming connection is waited for: by the plain, blocking socket
// calls, or by the ones that wait in intervals and ask the yield function.
struct Incoming {
    bool in_intervals;
    QXYieldFunction yield;
    void *data;

    // The peer's address comes back through the pointer argument; a null argument says that the
    // caller does not want it.
    QXSocket accept(QXSocket &socket, QXAddress **peer) const
    {
        return in_intervals ? socket.Accept(peer, yield, data) : socket.Accept(peer);
    }
    // A zero-length read consumes the next datagram whole.
    void consume_datagram(QXSocket &socket, QXAddress **sender) const
    {
        // The length passed is 0, so nothing is stored here; the variable just supplies a valid
        // pointer.
        char none;
        if (in_intervals)
            socket.Read(sender, &none, 0, 0, yield, data);
        else
            socket.Read(sender, &none, 0, 0);
    }
};

// The null yield function is not reached, since both members test in_intervals before they use it.
constexpr Incoming blocking{false, nullptr, nullptr};

// The addresses the socket hands out are QXIPAddress objects; the owner
// deletes them through the object hooks.
using HandedOut = std::unique_ptr<QXAddress>;

// The cast is unchecked and the pointer is dereferenced, so this relies on the socket having
// stored an address of that class.
QXIPAddress &ip(const HandedOut &address) { return static_cast<QXIPAddress &>(*address); }

QXEndPoint incoming_connection(QXEndPoint &end_point, const Incoming &how)
{
    // Starts as null so that the owner made below has nothing to delete if the call leaves it
    // unset.
    QXAddress *peer = nullptr;
    if (datagram_road(end_point.socket)) {
        how.consume_datagram(end_point.socket, &peer);
        // Ownership is taken before the end point is built, so the sender is deleted even if that
        // construction throws. The end point keeps its own copy of the address.
        const HandedOut sender(peer);
        return QXEndPoint(end_point.socket, ip(sender));
    }
    // This handle ends with the function, but the returned end point shares its core, so the
    // accepted descriptor stays open.
    QXSocket accepted = how.accept(end_point.socket, &peer);
    const HandedOut owned(peer);
    return QXEndPoint(accepted, ip(owned));
}

QXEndPoint &incoming_and_duplicate(QXEndPoint &end_point, const Incoming &how)
{
    if (datagram_road(end_point.socket)) {
        how.consume_datagram(end_point.socket, nullptr);
        return end_point;
    }
    // The accepted handle goes at the end, closing its own descriptor.
    end_point.socket.Duplicate(how.accept(end_point.socket, nullptr));
    return end_point;
}

// Turns an option on; nothing here turns one off again. The value needs a named int because the
// option call takes it by pointer and size.
void set_flag(QXSocket &socket, int name)
{
    const int one = 1;
    socket.SetOption(SOL_SOCKET, name, &one, sizeof one);
}

// What each code of SetOption does to the socket, by code. None of them
// blocks; the failures are the socket operation's.
const struct {
    int flag;                  // a SOL_SOCKET option set to the int 1, or 0
    void (*call)(QXSocket &);  // a socket operation, or null
} option_rows[] = {
    {SO_REUSEADDR, nullptr},                                 // 0 QXReuseAddressOption
    {SO_KEEPALIVE, nullptr},                                 // 1 QXKeepAliveOption
    {SO_BROADCAST, nullptr},                                 // 2 QXBroadcastOption
    {SO_DEBUG, nullptr},                                     // 3 QXDebugOption
    {SO_DONTROUTE, nullptr},                                 // 4 QXDontRouteOption
    {SO_OOBINLINE, nullptr},                                 // 5 QXOOBInlineOption
    {0, nullptr},                                            // 6 nothing
    {0, nullptr},                                            // 7 nothing
    {0, [](QXSocket &s) { s.SetCloseOnExec(); }},            // 8 QXCloseOnExecOption
    {0, [](QXSocket &s) { s.SetLinger(); }},                 // 9 QXLingerOption (nothing)
    {0, [](QXSocket &s) { s.ReceiveSignals(); }},            // 10 QXReceiveSignalsOption
    {0, [](QXSocket &s) { s.DontReceiveSignals(); }},        // 11 QXDontReceiveSignalsOption
    {0, [](QXSocket &s) { s.SetNonBlocking(); }},            // 12 QXNonBlockingOption
    // every other code: nothing
};

// Both refusals are thrown from the datagram branch of by_road, before any byte is transferred.
const char *const datagram_write_refusal = "Socket type does not supported handling non-blocked write.";
const char *const datagram_read_refusal = "Socket type does not support handling non-blocked read.";

} // namespace

// ---- construction

QXEndPoint::QXEndPoint(_qxipprotocol protocol, _qxtranportportocol transport, const std::string &host,
                       const std::string &port)
    : address(host, port, protocol), socket(family_of(protocol), type_of(transport), 0)
{
}

// Members are built in the order the class declares them, address before socket, whatever this
// list says. Swapping the two declarations would open a socket before the host is resolved.
QXEndPoint::QXEndPoint(_qxipprotocol protocol, _qxtranportportocol transport, const std::string &host,
                       unsigned short port)
    : address(host, port, protocol), socket(family_of(protocol), type_of(transport), 0)
{
}

// The port is applied while the address member is being built, so a port text that AddPort rejects
// by throwing also leaves no socket behind.
QXEndPoint::QXEndPoint(_qxipprotocol protocol, _qxtranportportocol transport, const QXIPAddress &host,
                       const std::string &port)
    : address(with_port(host, port)), socket(family_of(protocol), type_of(transport), 0)
{
}

QXEndPoint::QXEndPoint(_qxipprotocol protocol, _qxtranportportocol transport, const QXIPAddress &host,
                       unsigned short port)
    : address(with_port(host, port)), socket(family_of(protocol), type_of(transport), 0)
{
}

QXEndPoint::QXEndPoint(const QXEndPoint &other) : QXObject(other), address(other.address), socket(other.socket) {}

// Inside the parentheses the names mean the parameters, outside them the members. The socket is
// shared as it is, with no check that it fits the address.
QXEndPoint::QXEndPoint(const QXSocket &socket, const QXIPAddress &address) : address(address), socket(socket) {}

QXEndPoint::~QXEndPoint() noexcept(false) {}

QXEndPoint &QXEndPoint::operator=(const QXEndPoint &other)
{
    // The address is copied first: if that throws, the socket is still the old one and the pair
    // still matches.
    if (&other != this) {
        address = other.address;
        socket = other.socket;
    }
    return *this;
}

// ---- listening and incoming connections

int QXEndPoint::SetForListening()
{
    // Binding must come first, since it fixes the address and port that Listen then opens. If Bind
    // throws, Listen is not reached.
    socket.Bind(address);
    return socket.Listen(5);
}

QXEndPoint QXEndPoint::GetIncomingConnection() { return incoming_connection(*this, blocking); }

QXEndPoint QXEndPoint::GetIncomingConnection(QXYieldFunction yield, void *data)
{
    return incoming_connection(*this, Incoming{true, yield, data});
}

QXEndPoint &QXEndPoint::GetIncomingAndDuplicate() { return incoming_and_duplicate(*this, blocking); }

QXEndPoint &QXEndPoint::GetIncomingAndDuplicate(QXYieldFunction yield, void *data)
{
    return incoming_and_duplicate(*this, Incoming{true, yield, data});
}

// Here socket.Duplicate() supplies a new descriptor, where the copy constructor would share the
// existing one; closing the result leaves this end point's connection open.
QXEndPoint QXEndPoint::Duplicate() { return QXEndPoint(socket.Duplicate(), address); }

QXEndPoint &QXEndPoint::Duplicate(const QXEndPoint &other)
{
    // Without this test an end point would duplicate its descriptor onto itself. The socket goes
    // first, so a failure there leaves the old address in place.
    if (&other != this) {
        socket.Duplicate(other.socket);
        address = other.address;
    }
    return *this;
}

int QXEndPoint::Connect()
{
    return socket.Connect(address);
}

void QXEndPoint::Connect(QXYieldFunction yield, void *data) { socket.Connect(address, yield, data); }

// ---- transfer

long QXEndPoint::Write(const char *data, unsigned long length)
{
    // The lambdas capture by reference, which holds because by_road runs at most one of them,
    // before it returns. The datagram form names the destination on each call, so it needs no
    // earlier Connect.
    return by_road<long>(
        socket, [&] { return socket.Write(data, length); }, [&] { return socket.Write(address, data, length, 0); });
}

int QXEndPoint::WriteAndHandleBlock(const char *data, unsigned long length, QXYieldFunction yield,
                                    void *yield_data)
{
    // The refusing lambda spells out its int result: a body that only throws would be deduced as
    // void, and by_road could not return that as its answer.
    return by_road<int>(
        socket, [&] { return socket.WriteAndHandleBlock(data, length, yield, yield_data); },
        []() -> int { throw QXExceptions::QXInvalidInternalStateException(datagram_write_refusal); });
}

long QXEndPoint::Read(char *buffer, unsigned long size)
{
    // The null first argument of the datagram form drops the sender; a caller who has to reply
    // needs GetIncomingConnection or the socket itself.
    return by_road<long>(
        socket, [&] { return socket.Read(buffer, size); }, [&] { return socket.Read(nullptr, buffer, size, 0); });
}

int QXEndPoint::ReadAndHandleBlock(char *buffer, unsigned long size, QXYieldFunction yield, void *data)
{
    return by_road<int>(
        socket, [&] { return socket.ReadAndHandleBlock(buffer, size, yield, data); },
        []() -> int { throw QXExceptions::QXInvalidInternalStateException(datagram_read_refusal); });
}

// ---- options and getters

void QXEndPoint::SetOption(_qxconnectionoption option)
{
    // The conversion to unsigned lets one comparison catch both ends: -1 becomes a huge value and
    // is turned away like 13, the first code past the 13 rows.
    const unsigned long code = static_cast<unsigned long>(option);
    if (code >= sizeof option_rows / sizeof option_rows[0])
        return;
    // Codes 6 and 7 pass the range test but hold 0 and null, so both tests below skip them. Code 0
    // sets SO_REUSEADDR here and has no call.
    if (option_rows[code].flag)
        set_flag(socket, option_rows[code].flag);
    if (option_rows[code].call)
        option_rows[code].call(socket);
}

QXSocket QXEndPoint::GetSocket() { return socket; }

unsigned short QXEndPoint::GetPort()
{
    // The name is asked of the socket because the address member may still hold port 0 after
    // binding. The returned object belongs to this function and is deleted on every way out.
    const std::unique_ptr<QXIPAddress> name(socket.GetName());
    return name->GetPort();
}

// A reference to the member itself: changing it redirects later Connect calls and datagram writes,
// but not a socket already bound or connected. It must not outlive the end point.
QXIPAddress &QXEndPoint::GetAddress() { return address; }
// The codes given at construction are not stored, so both getters follow whatever socket the end
// point holds now, also after an assignment.
_qxipprotocol QXEndPoint::GetProtocol() { return socket.GetProtocolType(); }
_qxtranportportocol QXEndPoint::GetTransport() { return socket.GetTransportProtocolType(); }
void QXEndPoint::Close() { socket.Close(); }

// ---- readiness

bool QXEndPoint::HasDataToReadQ() { return socket.HasDataToReadQ(); }
bool QXEndPoint::HasDataToReadQ(unsigned long microseconds) { return socket.HasDataToReadQ(microseconds); }
bool QXEndPoint::CanWriteDataQ() { return socket.CanWriteDataQ(); }
bool QXEndPoint::CanWriteDataQ(unsigned long microseconds) { return socket.CanWriteDataQ(microseconds); }
bool QXEndPoint::HasConnectionQ() { return socket.HasConnectionQ(); }
bool QXEndPoint::HasConnectionQ(unsigned long microseconds) { return socket.HasConnectionQ(microseconds); }

// ---- printing

std::ostream &QXEndPoint::WriteEndPoint(std::ostream &stream) const
{
    stream << "<QXEndPoint><Socket>";
    // WriteSocket answers the stream, which lets the closing tag be chained after it.
    socket.WriteSocket(stream) << "</Socket><Address>";
    return address.WriteAddress(stream) << "</Address></QXEndPoint>";
}

// Goes through the virtual method, so a derived end point prints in its own form.
std::ostream &operator<<(std::ostream &stream, const QXEndPoint &end_point) { return end_point.WriteEndPoint(stream); }

} // namespace QXNetwork
