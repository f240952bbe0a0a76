// The descriptor of a socket and what is known about it, shared by every
// QXSocket handle that refers to it (socket.h).
//
// Ownership. A core is made by a QXSocket constructor, by assigning a
// descriptor to a handle, or by Accept and Duplicate; it is allocated
// through the object hooks. Every handle holding it counts one reference;
// the handle that drops the last reference deletes the core, and the core's
// destructor closes the descriptor unless Close already did. Handles of one
// core may be copied, assigned and destroyed on several threads at once
// (the TCP/IP device copies an end point's socket into its caller, write
// and signal threads): the count and the closed flag are atomic, so the
// descriptor is closed exactly once, never again after its number may have
// been reused.
#ifndef VELOTRIX_NET_SOCKET_CORE_H
#define VELOTRIX_NET_SOCKET_CORE_H

#include "base/qxobject.h"
#include "net/ip_address.h"

#include <atomic>

namespace QXNetwork {

// The socket types of the network layer. These codes, the transports and
// the codes of socket.h and end_point.h are ints, so that any other number
// a caller passes is a value the operations can refuse or pass over.
enum _qxsockettype : int {
    QXStreamSocket = 0,   // SOCK_STREAM
    QXDatagramSocket = 1, // SOCK_DGRAM
    QXRawSocket = 2       // SOCK_RAW
};

// The transport codes of sockets and end points.
enum _qxtranportportocol : int {
    QXOtherTransport = 0,
    QXTCPTransport = 1,
    QXUDPTransport = 2
};

class QXSocketCore : public QXMemoryAllocator::QXObject {
public:
    // No descriptor and closed: type raw, protocol IPv6, transport TCP, raw
    // family and raw protocol 0.
    QXSocketCore();
    // Adopts an open descriptor. Protocol from the raw family: AF_UNIX
    // Unix, AF_INET IPv4, AF_NETLINK netlink, any other IPv6. Transport:
    // raw protocol 1 TCP, 2 UDP; otherwise stream TCP, datagram UDP, any
    // other type other.
    QXSocketCore(int descriptor, _qxsockettype type, int raw_family, int raw_protocol);
    // Makes a new socket. A failed call leaves the descriptor -1, and the
    // first call on it fails with the system's error. Type from the raw type
    // (its SOCK_NONBLOCK and SOCK_CLOEXEC flags aside): SOCK_STREAM stream,
    // SOCK_DGRAM datagram, any other raw. Protocol and transport as above.
    QXSocketCore(int raw_family, int raw_type, int raw_protocol);
    QXSocketCore(const QXSocketCore &) = delete;
    QXSocketCore &operator=(const QXSocketCore &) = delete;
    // Closes the descriptor unless it is closed already.
    ~QXSocketCore() noexcept(false) override;

    // Closes the descriptor and marks the core closed, once: true for the
    // one call that closed it.
    bool CloseOnce();

    int descriptor;                 // -1: none
    _qxsockettype type;
    _qxipprotocol protocol;
    _qxtranportportocol transport;
    int raw_family;                 // the family the socket was made with
    int raw_protocol;               // the protocol number it was made with
    std::atomic<bool> closed;
    std::atomic<long> references;   // the handles sharing the core; starts at 1
};

} // namespace QXNetwork

#endif
