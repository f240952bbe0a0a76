/*
 * Opens, uses and closes the datagram socket on which rtnetlink messages are exchanged with the
 * kernel. Open creates and binds the socket and reads back its port id; Send then writes one
 * request, and Receive fetches one whole reply with its sender's port id for the caller to check.
 * The adopted flag matters only to Send, which addresses the kernel explicitly unless the
 * descriptor was adopted.
 */
#include "net/netlink_socket.h"

#include "net/exceptions.h"
#include "net/netlink_address.h"

#include <cerrno>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

namespace QXNetwork {

namespace {

constexpr int socket_buffer_size = 32768;

// errno is read here, so nothing that could change it may run between the failed call and this
// one.
[[noreturn]] void api_failure(const char *text) { throw QXNetworkAPIException(text, static_cast<uint32_t>(errno)); }

} // namespace

QXNetlinkSocket::QXNetlinkSocket(int raw, uint32_t port) : descriptor(raw), port_id(port), adopted(true) {}

QXNetlinkSocket::QXNetlinkSocket(QXNetlinkSocket &&other) noexcept
    : QXMemoryAllocator::QXObject(), descriptor(other.descriptor), port_id(other.port_id), adopted(other.adopted)
{
    // Keeps the moved-from object's destructor from closing a descriptor it no longer owns.
    other.descriptor = -1;
}

QXNetlinkSocket::~QXNetlinkSocket() noexcept(false)
{
    if (descriptor >= 0)
        close(descriptor);
}

// The socket owns the descriptor from the start, so every failure below
// closes it.
QXNetlinkSocket QXNetlinkSocket::Open()
{
    const int raw = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (raw < 0)
        api_failure("Unable to create netlink socket.");
    QXNetlinkSocket made(raw, 0);
    // The constructor marks the socket as adopted. This one has no connected peer, so Send must
    // take the sendto path.
    made.adopted = false;
    for (int option : {SO_SNDBUF, SO_RCVBUF})
        if (setsockopt(raw, SOL_SOCKET, option, &socket_buffer_size, sizeof socket_buffer_size) != 0)
            api_failure("Setsockopt error.");
    const QXNetlinkAddress local(0, 0);
    if (bind(raw, local.GetBinaryAddress(), local.GetBinaryAddressLength()) != 0) {
        if (errno == EADDRINUSE)
            throw QXAddressInUseException("Bind error.");
        api_failure("Bind error.");
    }
    sockaddr_nl bound{};
    socklen_t length = sizeof bound;
    if (getsockname(raw, reinterpret_cast<sockaddr *>(&bound), &length) != 0)
        api_failure("Getsockname error.");
    made.port_id = bound.nl_pid;
    return made;
}

void QXNetlinkSocket::Send(const void *bytes, size_t length)
{
    const QXNetlinkAddress kernel(0, 0);
    const ssize_t sent = adopted ? send(descriptor, bytes, length, 0)
                                 : sendto(descriptor, bytes, length, 0, kernel.GetBinaryAddress(),
                                          kernel.GetBinaryAddressLength());
    if (sent != static_cast<ssize_t>(length)) {
        // A short count is not an error to the system and sets no errno, so one is supplied for
        // the exception to carry.
        if (sent >= 0)
            errno = EMSGSIZE;
        api_failure("Sendto error.");
    }
}

size_t QXNetlinkSocket::Receive(std::vector<unsigned char> &buffer, uint32_t *sender)
{
    sockaddr_nl source{};
    iovec piece{buffer.data(), buffer.size()};
    msghdr message{};
    message.msg_name = &source;
    message.msg_namelen = sizeof source;
    message.msg_iov = &piece;
    message.msg_iovlen = 1;

    // MSG_PEEK leaves the datagram queued, and MSG_TRUNC returns its full length even when the
    // buffer is smaller: a 5000-byte reply peeked with a 4096-byte buffer gives 5000.
    const ssize_t size = recvmsg(descriptor, &message, MSG_PEEK | MSG_TRUNC);
    if (size < 0)
        api_failure("Recvmsg error.");
    // The buffer never shrinks, so the returned length, not buffer.size(), tells how many bytes
    // belong to this datagram.
    if (static_cast<size_t>(size) > buffer.size())
        buffer.resize(static_cast<size_t>(size));

    source = sockaddr_nl{};
    // resize may have moved the bytes, so the old pointer cannot be reused. The first recvmsg also
    // overwrote the name length and the flags.
    piece = iovec{buffer.data(), buffer.size()};
    message.msg_namelen = sizeof source;
    message.msg_flags = 0;
    const ssize_t received = recvmsg(descriptor, &message, 0);
    if (received < 0)
        api_failure("Recvmsg error.");
    if (received == 0)
        throw QXExceptions::QXEndOfFileException("Read EOF while getting Kernel response.");
    *sender = source.nl_pid;
    return static_cast<size_t>(received);
}

} // namespace QXNetwork
