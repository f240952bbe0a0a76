/*
 * Gathers sockets into one poll set, waits for reading on them together, then answers socket by
 * socket.
 */
#include "net/socket_set.h"

#include "net/socket_guard.h"

namespace QXNetwork {

using netsocket::live_descriptor;

QXSocketSet::QXSocketSet() : largest(-1) {}

QXSocketSet::~QXSocketSet() noexcept(false) {}

void QXSocketSet::Set(QXSocket &socket)
{
    const int descriptor = live_descriptor(socket.core);
    poll_set.Add(descriptor, QXUtilities::QXREADEVENT);
    // A closed core gives -1, which never raises the maximum: 5, -1, 3 leaves 5.
    if (descriptor > largest)
        largest = descriptor;
}

bool QXSocketSet::IsSetQ(QXSocket &socket)
{
    const int descriptor = live_descriptor(socket.core);
    // A socket closed since Set answers false, whatever the poll found.
    return descriptor >= 0 && poll_set.SetQ(descriptor);
}

void QXSocketSet::Clear()
{
    poll_set.Clear();
    largest = -1;
}

int QXSocketSet::GetLargestSocket() const { return largest; }

QXSocketSet &QXSocketMultipleHasDataToReadQ(QXSocketSet &set, unsigned long microseconds)
{
    // The poll's own answer is dropped; IsSetQ on the same set tells the sockets apart.
    set.poll_set.ReadyQ(static_cast<long>(microseconds));
    return set;
}

} // namespace QXNetwork
