// Lifetime, accessors, the guarded operations and the printing of a socket
// handle.
#include "net/socket.h"

#include "net/socket_guard.h"
#include "runtime/QXMemoryAllocator/make_object.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace QXNetwork {

using namespace netsocket;
using QXMemoryAllocator::MakeObject;

namespace {

const char *const no_core_memory = "Unable to allocate space for new socket core.";

// Storage for the socket addresses the calls hand back, and the address
// object made of it for the caller.
struct Received {
    sockaddr_storage storage{};
    // Goes into a call as the room available and comes back as the length of the address.
    socklen_t length = sizeof storage;
    sockaddr *address() { return reinterpret_cast<sockaddr *>(&storage); }
    QXIPAddress *make(const char *failure) { return MakeObject<QXIPAddress>(failure, address()); }
};

// A descriptor that is closed unless a handle takes it over.
struct AdoptedDescriptor {
    int descriptor;
    ~AdoptedDescriptor()
    {
        if (descriptor >= 0)
            close(descriptor);
    }
    // A handle of the core's family, type and raw protocol.
    QXSocket take(const QXSocketCore &like)
    {
        QXSocket socket(descriptor, like.raw_family, like.type, like.raw_protocol);
        // Cleared only once the handle exists. If making its core throws, the destructor here
        // still closes the descriptor.
        descriptor = -1;
        return socket;
    }
};

} // namespace

// ---- lifetime and sharing

QXSocket::QXSocket() : core(MakeObject<QXSocketCore>(no_core_memory)) {}

QXSocket::QXSocket(int raw_family, int raw_type, int raw_protocol)
    : core(MakeObject<QXSocketCore>(no_core_memory, raw_family, raw_type, raw_protocol))
{
}

// The core takes the type before the family, the reverse of the order here.
QXSocket::QXSocket(int descriptor, int raw_family, _qxsockettype type, int raw_protocol)
    : core(MakeObject<QXSocketCore>(no_core_memory, descriptor, type, raw_family, raw_protocol))
{
}

// Both handles now share one core and so one descriptor; Duplicate is the way to a separate one.
// Relaxed order is enough for the increment because the other handle already holds a reference,
// which keeps the count above zero.
QXSocket::QXSocket(const QXSocket &other) : QXObject(other), core(other.core)
{
    if (core)
        core->references.fetch_add(1, std::memory_order_relaxed);
}

// The reference changes hands, so the count stays as it is.
QXSocket::QXSocket(QXSocket &&other) noexcept : core(other.core) { other.core = nullptr; }

QXSocket::~QXSocket() noexcept(false) { release(); }

void QXSocket::release()
{
    // fetch_sub returns the count before the subtraction, so 1 means this was the last handle: of
    // two handles the first sees 2 and leaves the core, the second sees 1 and deletes it. The
    // acquire-release order makes what other threads did to the core visible before the deletion.
    if (core && core->references.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete core;
    core = nullptr;
}

QXSocket &QXSocket::operator=(const QXSocket &other)
{
    // Covers self-assignment and two handles that already share a core; the count is right as it
    // stands.
    if (other.core == core)
        return *this;
    // The other's reference is taken first, so that dropping this one can
    // never delete the core being shared.
    if (other.core)
        other.core->references.fetch_add(1, std::memory_order_relaxed);
    QXSocketCore *const shared = other.core;
    release();
    core = shared;
    return *this;
}

QXSocket &QXSocket::operator=(int descriptor)
{
    // release leaves the core null, so a failed allocation below leaves a handle without a core. A
    // bare descriptor says nothing about its socket, so the new core is given the raw type with
    // family and protocol 0.
    release();
    core = MakeObject<QXSocketCore>("Unable to allocate new socket core.", descriptor, QXRawSocket, 0, 0);
    return *this;
}

// Acts on the shared core and so affects every handle that shares it. The reference count does not
// change, and the core lives on until its last handle lets go.
void QXSocket::Close()
{
    if (core)
        core->CloseOnce();
}

// ---- accessors

QXSocketCore &QXSocket::existing() const { return netsocket::existing(core); }

int QXSocket::GetRawSocket() const { return existing().descriptor; }
_qxsockettype QXSocket::GetType() const { return existing().type; }
_qxipprotocol QXSocket::GetProtocolType() const { return existing().protocol; }
_qxtranportportocol QXSocket::GetTransportProtocolType() const { return existing().transport; }

// ---- guarded operations

int QXSocket::Bind(QXAddress &address)
{
    const int descriptor = guarded(core);
    if (bind(descriptor, address.GetBinaryAddress(), address.GetBinaryAddressLength()) != 0) {
        // A taken address has its own exception type, so that callers can tell it from other bind
        // failures.
        if (errno == EADDRINUSE)
            throw QXAddressInUseException("Bind error.");
        ThrowNetworkErrno("Bind error.");
    }
    return 0;
}

int QXSocket::Bind(QXAddress *address)
{
    if (!address)
        throw QXExceptions::QXBadArgumentException("Argument QXAddress * cannot be NULL.");
    return Bind(*address);
}

int QXSocket::Listen(int backlog)
{
    if (listen(guarded(core), backlog) != 0)
        ThrowNetworkErrno("Listen error.");
    return 0;
}

int QXSocket::Connect(QXAddress &address)
{
    if (connect(guarded(core), address.GetBinaryAddress(), address.GetBinaryAddressLength()) != 0)
        ThrowNetworkErrno("Connect error.");
    return 0;
}

QXSocket QXSocket::Accept(QXAddress **peer)
{
    const int descriptor = guarded(core);
    Received received;
    AdoptedDescriptor accepted{accept(descriptor, received.address(), &received.length)};
    if (accepted.descriptor < 0)
        ThrowNetworkErrno("Accept error.");
    // accept reports only a descriptor and the peer's address, so family, type and protocol are
    // taken from the listening socket.
    QXSocket socket = accepted.take(*core);
    // The handle closes the accepted descriptor when the address cannot be made.
    if (peer)
        *peer = received.make("Unable to allocate new QXAddress.");
    return socket;
}

long QXSocket::Read(char *buffer, unsigned long size)
{
    // The count may be smaller than size, and for a nonzero size 0 means that the peer has ended
    // its side of the stream.
    const ssize_t count = read(guarded(core, read_needs_stream), buffer, size);
    if (count < 0)
        ThrowErrno("Read error.");
    return count;
}

long QXSocket::Read(QXAddress **sender, char *buffer, unsigned long size, int flags)
{
    const int descriptor = guarded(core);
    // On a stream socket this is a plain read: flags are ignored and *sender is not written, so
    // the caller must not rely on it afterwards.
    if (core->type == QXStreamSocket)
        return Read(buffer, size);
    Received received;
    // A datagram longer than size is cut to fit, and the rest of it is lost.
    const ssize_t count = recvfrom(descriptor, buffer, size, flags, received.address(), &received.length);
    if (count < 0)
        ThrowNetworkErrno("Recvfrom error.");
    if (sender)
        *sender = received.make("Unable to create new QXAddress.");
    return count;
}

long QXSocket::Read(msghdr *message, int flags)
{
    const ssize_t count = recvmsg(guarded(core, read_message_refuses_stream), message, flags);
    if (count < 0)
        ThrowNetworkErrno("Recvmsg error.");
    return count;
}

// Unlike Read, this does not turn a failed system call into an exception. The caller must check
// for -1, with the reason in errno, and for a count smaller than length.
long QXSocket::Write(const char *data, unsigned long length)
{
    return write(guarded(core, write_needs_stream), data, length);
}

long QXSocket::Write(QXAddress &address, const char *data, unsigned long length, int flags)
{
    const int descriptor = guarded(core);
    // A stream socket already has its peer, so address and flags are ignored here.
    if (core->type == QXStreamSocket)
        return Write(data, length);
    // The result is passed on unchecked, as in the stream form.
    return sendto(descriptor, data, length, flags, address.GetBinaryAddress(), address.GetBinaryAddressLength());
}

long QXSocket::Write(QXAddress *address, const char *data, unsigned long length, int flags)
{
    if (!address)
        throw QXExceptions::QXBadArgumentException("Argument 1 cannot be a NULL pointer.");
    return Write(*address, data, length, flags);
}

long QXSocket::Write(const msghdr *message, int flags)
{
    return sendmsg(guarded(core, write_message_refuses_stream), message, flags);
}

int QXSocket::Shutdown(_qxshutdown how)
{
    const int descriptor = guarded(core);
    static const int system_how[] = {SHUT_RD, SHUT_WR, SHUT_RDWR}; // by _qxshutdown
    // Keeps the index inside the table of three. A value outside the range gives 0 without any
    // shutdown being made. The table must stay in the order of the enumerators.
    if (how < QXShutdownReceive || how > QXShutdownBoth)
        return 0;
    if (shutdown(descriptor, system_how[how]) != 0)
        ThrowNetworkErrno("Shutdown error.");
    return 0;
}

int QXSocket::SetOption(int level, int name, const void *value, unsigned long length)
{
    if (setsockopt(guarded(core), level, name, value, static_cast<socklen_t>(length)) != 0)
        ThrowNetworkErrno("Setsockopt error.");
    return 0;
}

int QXSocket::GetOption(int level, int name, void *value, unsigned long *length)
{
    const int descriptor = guarded(core);
    // *length must hold the size of the value buffer on entry. It goes through a local because
    // getsockopt needs a socklen_t, and it is replaced by the size of the result only on success.
    socklen_t size = static_cast<socklen_t>(*length);
    if (getsockopt(descriptor, level, name, value, &size) != 0)
        ThrowNetworkErrno("Getsockopt error.");
    *length = size;
    return 0;
}

QXIPAddress *QXSocket::GetName()
{
    const int descriptor = guarded(core);
    Received received;
    if (getsockname(descriptor, received.address(), &received.length) != 0)
        ThrowNetworkErrno("Getsockname error.");
    // Each call makes a new address object; the socket keeps none.
    return received.make("Unable to allocate new address.");
}

QXSocket QXSocket::Duplicate()
{
    // The new descriptor gets a core of its own, so closing one handle leaves the other open. Both
    // still refer to the same open socket and share status flags such as O_NONBLOCK, while
    // FD_CLOEXEC is not carried over by dup.
    AdoptedDescriptor copy{dup(guarded(core))};
    if (copy.descriptor < 0)
        ThrowErrno("Dup error.");
    return copy.take(*core);
}

QXSocket &QXSocket::Duplicate(const QXSocket &other)
{
    const int descriptor = guarded(core);
    // dup2 closes what this descriptor referred to and points the same number at the other's
    // socket. Because the number stays, every handle sharing this core follows the change.
    if (dup2(live_descriptor(other.core), descriptor) != descriptor)
        ThrowErrno("Dup2 error.");
    return *this;
}

int QXSocket::SetCloseOnExec()
{
    const int descriptor = guarded(core);
    // The present descriptor flags are read first so that adding FD_CLOEXEC keeps them. A failure
    // to set them comes back as -1, where SetNonBlocking throws.
    return fcntl(descriptor, F_SETFD, fcntl(descriptor, F_GETFD) | FD_CLOEXEC);
}

int QXSocket::SetNonBlocking()
{
    const int descriptor = guarded(core);
    const int flags = fcntl(descriptor, F_GETFL);
    if (flags == -1)
        ThrowErrno("Fcntl get error.");
    // F_SETFL replaces the status flags together, so the new one is added to those just read.
    // Setting O_NONBLOCK alone would switch off the O_ASYNC that ReceiveSignals turns on.
    if (fcntl(descriptor, F_SETFL, flags | O_NONBLOCK) == -1)
        ThrowErrno("Fcntl set non-blocking error.");
    return 0;
}

int QXSocket::ReceiveSignals()
{
    const int descriptor = guarded(core);
    // The owner is set before O_ASYNC, so that SIGIO has a process to go to from the moment it is
    // enabled.
    if (fcntl(descriptor, F_SETOWN, getpid()) == -1)
        ThrowErrno("Fcntl F_SETOWN error.");
    const int flags = fcntl(descriptor, F_GETFL);
    if (flags == -1 || fcntl(descriptor, F_SETFL, flags | O_ASYNC) == -1)
        ThrowErrno("Fcntl F_SETFL error.");
    return 0;
}

int QXSocket::DontReceiveSignals()
{
    const int descriptor = guarded(core);
    const int flags = fcntl(descriptor, F_GETFL);
    // Clears O_ASYNC alone; the owner set by ReceiveSignals stays registered.
    if (flags == -1 || fcntl(descriptor, F_SETFL, flags & ~O_ASYNC) == -1)
        ThrowErrno("Fcntl F_SETFL error.");
    return 0;
}

void QXSocket::SetLinger() {}

// ---- printing

std::ostream &QXSocket::WriteSocket(std::ostream &stream) const
{
    // A handle without a core, such as one that was moved from, prints nothing.
    if (!core)
        return stream;
    return stream << "<QXSocket family=\"" << core->raw_family << "\" sockettype=\"" << core->type
                  << "\" protocol=\"" << core->raw_protocol << "\">" << core->descriptor << "</QXSocket>";
}

std::ostream &operator<<(std::ostream &stream, const QXSocket &socket) { return socket.WriteSocket(stream); }

} // namespace QXNetwork
