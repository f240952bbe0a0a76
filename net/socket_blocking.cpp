// The readiness tests and the blocking operations of a socket handle: the
// waits in intervals, with the caller's yield function asked between them.
#include "net/socket.h"

#include "net/socket_guard.h"
#include "runtime/QXUtilities/poll_set.h"

#include <cerrno>
#include <poll.h>
#include <unistd.h>

namespace QXNetwork {

using namespace netsocket;

namespace {

// What ends an interval. The waits for reading poll a QXPollSet; the waits
// for writing poll for POLLOUT alone (poll reports errors and hang-ups
// unasked), so that a readable socket never ends them.
enum class Watch { readable, readable_or_error, writable_or_error };

// One wait of a blocking operation.
struct Wait {
    long interval;       // microseconds of one interval
    Watch watch;         // what ends an interval
    const char *backout; // the QXBackoutException message
};

// The waits, by operation; each may block for as long as the yield function
// lets it (for ever without one).
// ReadAndHandleBlock, before it reads
constexpr Wait read_wait{300000, Watch::readable_or_error, "Backing out of Read."};
// ReadAndHandleBlock, after a read that answered EAGAIN
constexpr Wait read_again_wait{300000, Watch::readable, "Backing out of Read."};
// WriteAndHandleBlock
constexpr Wait write_wait{300000, Watch::writable_or_error, "Backing out of Write."};
// Read with a sender
constexpr Wait datagram_wait{1000, Watch::readable, "Backing out of Read."};
// Accept
constexpr Wait accept_wait{1000, Watch::readable, "Backing out of Accept"};
// Connect without a yield function
constexpr Wait connect_wait{300000, Watch::writable_or_error, "Backing out of Connect."};
// Connect with one, which sets the pace: the polls do not wait
constexpr Wait connect_paced_wait{0, Watch::writable_or_error, "Backing out of Connect."};

// How an interval ended.
enum class Outcome { nothing, ready, exception };

// The poll of one descriptor for writability within the timeout: ready,
// an error or hang-up without writability, or nothing.
Outcome poll_writable(int descriptor, long microseconds)
{
    pollfd entry{descriptor, POLLOUT, 0};
    if (poll(&entry, 1, QXUtilities::QXPollSet::TimeoutInMilliseconds(microseconds)) <= 0)
        return Outcome::nothing;
    if (entry.revents & POLLOUT)
        return Outcome::ready;
    if (entry.revents & (POLLERR | POLLHUP | POLLNVAL))
        return Outcome::exception;
    return Outcome::nothing;
}

// The waits of one operation on one descriptor, with the one poll set they
// share. A descriptor of -1 (a socket that could not be made) ends every
// wait at once: the call that follows reports the system's error.
class Waiter {
public:
    explicit Waiter(int descriptor) : descriptor(descriptor) {}

    // Intervals until one ends; between them the yield function, when
    // given, may back out.
    Outcome until(const Wait &wait, QXYieldFunction yield, void *data)
    {
        if (descriptor < 0)
            return Outcome::ready;
        if (wait.watch != Watch::writable_or_error) {
            // A poll never removes a mark, and an empty interval leaves none:
            // the set is built afresh for each wait, not for each interval.
            readable.Clear();
            readable.Add(descriptor, wait.watch == Watch::readable_or_error ? QXUtilities::QXERROREVENT
                                                                            : QXUtilities::QXREADEVENT);
        }
        for (;;) {
            const Outcome outcome = interval(wait);
            if (outcome != Outcome::nothing)
                return outcome;
            if (yield && yield(data, nullptr))
                throw QXExceptions::QXBackoutException(wait.backout);
        }
    }

private:
    Outcome interval(const Wait &wait)
    {
        if (wait.watch == Watch::writable_or_error)
            return poll_writable(descriptor, wait.interval);
        return readable.ReadyQ(wait.interval) ? Outcome::ready : Outcome::nothing;
    }

    int descriptor;
    QXUtilities::QXPollSet readable;
};

// The readiness tests: a closed core is never polled, and neither it nor a
// socket that could not be made is ever ready.
bool readable_within(QXSocketCore *core, unsigned long microseconds)
{
    const int descriptor = live_descriptor(core);
    if (descriptor < 0)
        return false;
    QXUtilities::QXPollSet set(descriptor, QXUtilities::QXREADEVENT);
    return set.ReadyQ(static_cast<long>(microseconds));
}

bool writable_within(QXSocketCore *core, unsigned long microseconds)
{
    const int descriptor = live_descriptor(core);
    if (descriptor < 0)
        return false;
    return poll_writable(descriptor, static_cast<long>(microseconds)) == Outcome::ready;
}

} // namespace

// ---- readiness

bool QXSocket::HasDataToReadQ() { return readable_within(core, 0); }
bool QXSocket::HasDataToReadQ(unsigned long microseconds) { return readable_within(core, microseconds); }
bool QXSocket::HasConnectionQ() { return readable_within(core, 0); }
bool QXSocket::HasConnectionQ(unsigned long microseconds) { return readable_within(core, microseconds); }
bool QXSocket::CanWriteDataQ() { return writable_within(core, 0); }
bool QXSocket::CanWriteDataQ(unsigned long microseconds) { return writable_within(core, microseconds); }

// ---- blocking operations

int QXSocket::ReadAndHandleBlock(char *buffer, unsigned long size, QXYieldFunction yield, void *data)
{
    const int descriptor = guarded(core, read_needs_stream);
    Waiter waiter(descriptor);
    waiter.until(read_wait, yield, data);
    for (;;) {
        const ssize_t count = read(descriptor, buffer, size);
        if (count >= 0)
            return static_cast<int>(count);
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            waiter.until(read_again_wait, yield, data);
        else if (errno != EINTR)
            ThrowErrno("Read error.");
    }
}

int QXSocket::WriteAndHandleBlock(const char *data, unsigned long length, QXYieldFunction yield, void *yield_data)
{
    const int descriptor = guarded(core, write_needs_stream);
    if (Waiter(descriptor).until(write_wait, yield, yield_data) == Outcome::exception)
        throw QXSocketException("Socket is in exception condition.");
    return static_cast<int>(write(descriptor, data, length));
}

long QXSocket::Read(QXAddress **sender, char *buffer, unsigned long size, int flags, QXYieldFunction yield,
                    void *data)
{
    Waiter(guarded(core)).until(datagram_wait, yield, data);
    return Read(sender, buffer, size, flags);
}

void QXSocket::Connect(QXAddress &address, QXYieldFunction yield, void *data)
{
    const int descriptor = existing().descriptor;
    SetNonBlocking();
    if (connect(descriptor, address.GetBinaryAddress(), address.GetBinaryAddressLength()) == 0)
        return;
    if (errno != EINPROGRESS)
        ThrowNetworkErrno("Connect error.");
    Waiter(descriptor).until(yield ? connect_paced_wait : connect_wait, yield, data);
    int pending = 0;
    socklen_t length = sizeof pending;
    if (getsockopt(descriptor, SOL_SOCKET, SO_ERROR, &pending, &length) != 0)
        ThrowNetworkErrno("Getsockopt error.");
    if (pending != 0)
        throw QXNetworkAPIException("Connect error.", static_cast<uint32_t>(pending));
}

QXSocket QXSocket::Accept(QXAddress **peer, QXYieldFunction yield, void *data)
{
    // A closed core is refused before the wait, which would otherwise watch
    // a descriptor that is gone, for ever without a yield function.
    Waiter(guarded(core)).until(accept_wait, yield, data);
    return Accept(peer);
}

} // namespace QXNetwork
