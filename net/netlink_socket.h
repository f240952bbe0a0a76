// The route socket one interface load talks to the kernel on, and the seam
// through which tests stand in for the kernel.
//
// A socket made by Open is bound with port id 0, so that the kernel assigns
// it a port id of its own: any number of loads (the TCP/IP world's change
// test, the address-list functions, other threads) can run in one process
// at once. Replies addressed to another port id are someone else's.
//
// The socket owns its descriptor and closes it when it ends; it is used by
// one load, on one thread.
#ifndef VELOTRIX_NET_NETLINK_SOCKET_H
#define VELOTRIX_NET_NETLINK_SOCKET_H

#include "base/qxobject.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace QXNetwork {

class QXNetlinkSocket : public QXMemoryAllocator::QXObject {
public:
    // A raw AF_NETLINK route socket with 32768-byte send and receive
    // buffers, bound with port id 0; the assigned port id is read back.
    // Failures: QXNetworkAPIException "Unable to create netlink socket.",
    // "Setsockopt error.", "Getsockname error.", "Bind error." (in use:
    // QXAddressInUseException "Bind error.").
    static QXNetlinkSocket Open();
    // Adopts a connected datagram descriptor that stands in for the kernel:
    // requests go to its peer, and replies count as the kernel's when they
    // carry `port_id`.
    QXNetlinkSocket(int descriptor, uint32_t port_id);
    QXNetlinkSocket(QXNetlinkSocket &&other) noexcept;
    QXNetlinkSocket(const QXNetlinkSocket &) = delete;
    QXNetlinkSocket &operator=(const QXNetlinkSocket &) = delete;
    ~QXNetlinkSocket() noexcept(false) override;

    int GetRawSocket() const { return descriptor; }
    uint32_t GetPortId() const { return port_id; }

    // One datagram to the kernel (port id 0, groups 0), or to the adopted
    // peer. A datagram not sent whole throws QXNetworkAPIException
    // "Sendto error." (a load would otherwise wait for a reply that never
    // comes).
    void Send(const void *bytes, size_t length);
    // The next datagram, whole: its size is peeked first and `buffer` grown
    // to it. Answers the length; `sender` gets the source's port id (0 for
    // the kernel and for an adopted peer). A failed receive throws
    // QXNetworkAPIException "Recvmsg error.", an empty datagram
    // QXEndOfFileException "Read EOF while getting Kernel response.".
    size_t Receive(std::vector<unsigned char> &buffer, uint32_t *sender);

private:
    int descriptor;
    uint32_t port_id;
    bool adopted;
};

} // namespace QXNetwork

#endif
