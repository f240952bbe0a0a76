// An end point: one IP address together with one socket made for it, the
// unit the TCP/IP device works with (a data and a message end point per
// link). It is made from a host text or an address plus a port, then either
// set for listening and asked for incoming connections, or connected.
//
//   server   construct (port 0: the system chooses), SetOption as needed,
//            SetForListening, GetPort, then GetIncomingConnection (a new end
//            point per peer) or GetIncomingAndDuplicate (the listening end
//            point itself becomes the connection)
//   client   construct with the server's host and port, SetOption, Connect
//
// Ownership. The end point holds its address and its socket handle by
// value. Copies, assignment, GetSocket and the incoming "connections" of a
// datagram socket share the socket's core: closing one closes all, and the
// last holder's end closes the descriptor (socket_core.h). Duplicate makes
// an independent descriptor. An end point is used by one thread at a time.
//
// The type dispatch of the socket type code: stream (0) and datagram or
// raw (1, 2) take their roads below; for Read, Write and the blocking forms
// any other code answers 0 without a call, and the incoming-connection
// operations take the stream road for it. Every failure is the socket's or
// the address's exception passed through.
#ifndef VELOTRIX_NET_END_POINT_H
#define VELOTRIX_NET_END_POINT_H

#include "base/qxobject.h"
#include "net/ip_address.h"
#include "net/socket.h"

#include <ostream>
#include <string>

namespace QXNetwork {

// The codes of SetOption. 0 to 5 set the socket option to the int 1 at
// SOL_SOCKET; 8 to 12 call the named QXSocket operation; 6, 7 and every
// other code do nothing.
enum _qxconnectionoption : int {
    QXReuseAddressOption = 0,        // SO_REUSEADDR
    QXKeepAliveOption = 1,           // SO_KEEPALIVE
    QXBroadcastOption = 2,           // SO_BROADCAST
    QXDebugOption = 3,               // SO_DEBUG
    QXDontRouteOption = 4,           // SO_DONTROUTE
    QXOOBInlineOption = 5,           // SO_OOBINLINE
    QXCloseOnExecOption = 8,         // SetCloseOnExec
    QXLingerOption = 9,              // SetLinger, which does nothing
    QXReceiveSignalsOption = 10,     // ReceiveSignals
    QXDontReceiveSignalsOption = 11, // DontReceiveSignals
    QXNonBlockingOption = 12         // SetNonBlocking
};

class QXEndPoint : public QXMemoryAllocator::QXObject {
public:
    // The address first (resolved with the protocol's choice rule of
    // QXIPAddress, or copied and given the port), then a new socket: the
    // protocol gives the family (IPv4 AF_INET, IPv6 AF_INET6, Unix AF_UNIX,
    // netlink AF_NETLINK; any other code: QXBadArgumentException "Ip
    // protocol not recognized.", after the address), QXUDPTransport a
    // datagram socket and every other transport a stream socket. A failed
    // resolution makes no socket.
    QXEndPoint(_qxipprotocol protocol, _qxtranportportocol transport, const std::string &host,
               const std::string &port);
    QXEndPoint(_qxipprotocol protocol, _qxtranportportocol transport, const std::string &host,
               unsigned short port);
    QXEndPoint(_qxipprotocol protocol, _qxtranportportocol transport, const QXIPAddress &address,
               const std::string &port);
    QXEndPoint(_qxipprotocol protocol, _qxtranportportocol transport, const QXIPAddress &address,
               unsigned short port);
    // A copy of the address; the socket shared.
    QXEndPoint(const QXEndPoint &other);
    QXEndPoint(const QXSocket &socket, const QXIPAddress &address);
    // The socket handle, then the address.
    ~QXEndPoint() noexcept(false) override;

    // A copy of the other's address and its socket shared; an end point
    // assigned to itself stays as it is.
    virtual QXEndPoint &operator=(const QXEndPoint &other);
    // Bind to the address, then listen with backlog 5; 0.
    virtual int SetForListening();
    // Stream: the accepted connection with the peer's address. Datagram and
    // raw: the next datagram consumed (its contents lost), and an end point
    // on this socket with the sender's address.
    virtual QXEndPoint GetIncomingConnection();
    // The same, waiting in 1 ms intervals that the yield function may end.
    virtual QXEndPoint GetIncomingConnection(QXYieldFunction yield, void *data);
    // Stream: the accepted connection moves onto this end point's descriptor
    // number (the listening socket is closed by that); the address stays.
    // Datagram and raw: the next datagram consumed, its sender dropped.
    // Answers this end point.
    virtual QXEndPoint &GetIncomingAndDuplicate();
    virtual QXEndPoint &GetIncomingAndDuplicate(QXYieldFunction yield, void *data);
    // A copy of the address with a new descriptor for the same connection.
    virtual QXEndPoint Duplicate();
    // The other's address, and its connection on this descriptor number;
    // nothing for this end point itself. Answers this end point.
    virtual QXEndPoint &Duplicate(const QXEndPoint &other);
    // A blocking connect to the address; 0.
    virtual int Connect();
    // A connect waiting in intervals that the yield function may end; the
    // socket is non-blocking afterwards.
    virtual void Connect(QXYieldFunction yield, void *data);
    // Stream: the plain write; datagram and raw: one datagram to this end
    // point's address. The call's answer, -1 on failure (errno left).
    virtual long Write(const char *data, unsigned long length);
    // Stream only; datagram and raw: QXInvalidInternalStateException.
    virtual int WriteAndHandleBlock(const char *data, unsigned long length, QXYieldFunction yield,
                                    void *yield_data);
    // Stream: the plain read; datagram and raw: one datagram, its sender
    // dropped. The byte count.
    virtual long Read(char *buffer, unsigned long size);
    // Stream only; datagram and raw: QXInvalidInternalStateException.
    virtual int ReadAndHandleBlock(char *buffer, unsigned long size, QXYieldFunction yield, void *data);
    virtual void SetOption(_qxconnectionoption option);
    // A handle sharing the socket's core.
    virtual QXSocket GetSocket();
    // The socket's local port in host order (after listening on port 0, the
    // one the system chose).
    virtual unsigned short GetPort();
    virtual QXIPAddress &GetAddress();
    virtual _qxipprotocol GetProtocol();
    virtual _qxtranportportocol GetTransport();
    virtual void Close();
    // The socket's readiness tests (socket.h); microseconds.
    virtual bool HasDataToReadQ();
    virtual bool HasDataToReadQ(unsigned long microseconds);
    virtual bool CanWriteDataQ();
    virtual bool CanWriteDataQ(unsigned long microseconds);
    virtual bool HasConnectionQ();
    virtual bool HasConnectionQ(unsigned long microseconds);
    // <QXEndPoint><Socket>socket</Socket><Address>address</Address></QXEndPoint>
    virtual std::ostream &WriteEndPoint(std::ostream &stream) const;

    QXIPAddress address; // to bind to, connect to, or send datagrams to
    QXSocket socket;     // shared with the copies
};

std::ostream &operator<<(std::ostream &stream, const QXEndPoint &end_point);

} // namespace QXNetwork

#endif
