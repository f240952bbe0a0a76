// A socket handle: a small value that shares a QXSocketCore (socket_core.h)
// with its copies, so that an end point can be copied, returned and stored
// while the descriptor stays open until the last holder goes.
//
// Guarded operations. Each checks, in this order, and throws the first that
// fails:
//   no core         QXObjectNotReadyException "Socket core does not exist."
//   type rule       QXSocketWrongTypeException, where the operation has one
//   closed          QXObjectNotReadyException "Socket is closed."
// then makes one system call. Its failure leaves as QXNetworkAPIException
// (the socket calls) or QXOSAPIException (read, dup, fcntl) with errno as
// the code; the core and descriptor are left as they were. The plain writes
// never throw for a failed call: they answer -1 and leave errno.
//
// Blocking operations (socket_blocking.cpp) wait in intervals and ask the
// caller's yield function between them whether to give up; it answering
// true ends the operation with QXBackoutException, nothing transferred.
// Without a yield function they wait until the event comes. What they wait
// for:
//
//   operation              interval   an interval ends when     backs out with
//   ReadAndHandleBlock     300 ms     readable, error, hang-up  "Backing out of Read."
//   WriteAndHandleBlock    300 ms     writable, error, hang-up  "Backing out of Write."
//   Read with a sender     1 ms       readable                  "Backing out of Read."
//   Connect                300 ms     writable, error, hang-up  "Backing out of Connect."
//     with a yield function  0        (the yield function sets the pace)
//   Accept                 1 ms       readable                  "Backing out of Accept"
//
// Readability never ends a wait for writing. A closed core's descriptor
// number may belong to another file by now, so it is never used: the
// readiness tests answer false at once, a socket set passes over it, and
// Duplicate from it fails as from no descriptor. A core whose socket could
// not be made (descriptor -1) ends every wait at once, so the call after it
// reports the system's error.
//
// Addresses handed out (Accept, Read with a sender, GetName) are
// QXIPAddress objects made through the object hooks; the caller deletes them.
#ifndef VELOTRIX_NET_SOCKET_H
#define VELOTRIX_NET_SOCKET_H

#include "base/qxobject.h"
#include "net/address.h"
#include "net/ip_address.h"
#include "net/socket_core.h"

#include <ostream>
#include <sys/socket.h>

namespace QXNetwork {

// The argument of Shutdown.
enum _qxshutdown : int {
    QXShutdownReceive = 0, // SHUT_RD
    QXShutdownSend = 1,    // SHUT_WR
    QXShutdownBoth = 2     // SHUT_RDWR
};

// Asked between the intervals of a blocking operation with the caller's
// data and NULL; true gives the operation up.
using QXYieldFunction = bool (*)(void *data, void *unused);

class QXSocket : public QXMemoryAllocator::QXObject {
public:
    // ---- lifetime and sharing. A core that cannot be allocated:
    // QXOutOfMemoryException "Unable to allocate space for new socket core."
    // A default core: no descriptor, closed.
    QXSocket();
    // A new operating-system socket.
    QXSocket(int raw_family, int raw_type, int raw_protocol);
    // Adopts an open descriptor.
    QXSocket(int descriptor, int raw_family, _qxsockettype type, int raw_protocol);
    // Shares the other's core.
    QXSocket(const QXSocket &other);
    // Takes the other's core; the other is left without one, so that every
    // operation on it but assignment and destruction throws "Socket core
    // does not exist.".
    QXSocket(QXSocket &&other) noexcept;
    // Drops this handle's reference; the last one deletes the core.
    ~QXSocket() noexcept(false) override;
    // Shares the other's core; a handle assigned to itself stays as it is.
    QXSocket &operator=(const QXSocket &other);
    // A new core adopting the descriptor as a raw socket of family and
    // protocol 0. No memory: QXOutOfMemoryException "Unable to allocate new
    // socket core.".
    QXSocket &operator=(int descriptor);
    // Closes the descriptor for every handle sharing the core, once; nothing
    // without a core, a descriptor or when closed. Never throws.
    void Close();

    // ---- accessors: they throw without a core, and answer on a closed one
    int GetRawSocket() const;
    _qxsockettype GetType() const;
    _qxipprotocol GetProtocolType() const;
    _qxtranportportocol GetTransportProtocolType() const;

    // ---- guarded operations (type rules in brackets)
    // 0. EADDRINUSE: QXAddressInUseException "Bind error.".
    int Bind(QXAddress &address);
    // [a null address: QXBadArgumentException, before any other check]
    int Bind(QXAddress *address);
    int Listen(int backlog);
    int Connect(QXAddress &address);
    // A socket of this core's family, type and raw protocol on the accepted
    // descriptor; `peer`, when not null, receives the peer's address.
    QXSocket Accept(QXAddress **peer);
    // [stream only] The byte count, 0 at the end of the stream.
    long Read(char *buffer, unsigned long size);
    // Stream sockets: the plain Read, flags and sender untouched; others:
    // recvfrom, `sender` (when not null) receiving the sender's address.
    long Read(QXAddress **sender, char *buffer, unsigned long size, int flags);
    // [not stream] recvmsg.
    long Read(msghdr *message, int flags);
    // [stream only] write's answer.
    long Write(const char *data, unsigned long length);
    // Stream sockets: the plain Write, address and flags ignored; others:
    // sendto the address.
    long Write(QXAddress &address, const char *data, unsigned long length, int flags);
    // [a null address: QXBadArgumentException, before any other check]
    long Write(QXAddress *address, const char *data, unsigned long length, int flags);
    // [not stream] sendmsg's answer.
    long Write(const msghdr *message, int flags);
    // Any other value does nothing; 0.
    int Shutdown(_qxshutdown how);
    int SetOption(int level, int name, const void *value, unsigned long length);
    // `length` holds the buffer's size and receives the option's.
    int GetOption(int level, int name, void *value, unsigned long *length);
    // The local address.
    QXIPAddress *GetName();
    // A new descriptor for the same connection, with a core of its own.
    QXSocket Duplicate();
    // This descriptor number now refers to the other's connection (the
    // connection it had is closed); this core is kept. A closed other:
    // "Dup2 error." with EBADF.
    QXSocket &Duplicate(const QXSocket &other);
    // The answer of setting FD_CLOEXEC; never throws for a failed call.
    int SetCloseOnExec();
    int SetNonBlocking();
    // The descriptor's I/O signals go to this process (F_SETOWN, O_ASYNC).
    int ReceiveSignals();
    int DontReceiveSignals();
    // Does nothing, and checks nothing.
    void SetLinger();

    // ---- readiness within a timeout in microseconds (none: answer at once)
    bool HasDataToReadQ();
    bool HasDataToReadQ(unsigned long microseconds);
    // On a listening socket: a connection is waiting.
    bool HasConnectionQ();
    bool HasConnectionQ(unsigned long microseconds);
    bool CanWriteDataQ();
    bool CanWriteDataQ(unsigned long microseconds);

    // ---- blocking operations (see the table above)
    // [stream only] The byte count, 0 at the end of the stream.
    int ReadAndHandleBlock(char *buffer, unsigned long size, QXYieldFunction yield, void *data);
    // [stream only] One write's answer, possibly short, -1 on failure. An
    // error or hang-up: QXSocketException "Socket is in exception condition.".
    int WriteAndHandleBlock(const char *data, unsigned long length, QXYieldFunction yield, void *yield_data);
    long Read(QXAddress **sender, char *buffer, unsigned long size, int flags, QXYieldFunction yield, void *data);
    // Leaves the socket non-blocking. A refused connection:
    // QXNetworkAPIException "Connect error." with the pending error.
    void Connect(QXAddress &address, QXYieldFunction yield, void *data);
    QXSocket Accept(QXAddress **peer, QXYieldFunction yield, void *data);

    // <QXSocket family="F" sockettype="T" protocol="P">descriptor</QXSocket>,
    // the raw family, type code and raw protocol in decimal; nothing without
    // a core.
    std::ostream &WriteSocket(std::ostream &stream) const;

    QXSocketCore *core; // shared with the copies; null only when moved from

private:
    // Drops this handle's reference, deleting the core at the last one.
    void release();
    // The core, checked for existence alone.
    QXSocketCore &existing() const;
};

std::ostream &operator<<(std::ostream &stream, const QXSocket &socket);

} // namespace QXNetwork

#endif
