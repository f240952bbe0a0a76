#include "net/socket_set.h"

namespace QXNetwork {

namespace {

// The descriptor a set watches for the socket.
int watched(const QXSocket &socket)
{
    const int descriptor = socket.GetRawSocket();
    return socket.core->closed.load() ? -1 : descriptor;
}

} // namespace

QXSocketSet::QXSocketSet() : largest(-1) {}

QXSocketSet::~QXSocketSet() noexcept(false) {}

void QXSocketSet::Set(QXSocket &socket)
{
    const int descriptor = watched(socket);
    poll_set.Add(descriptor, QXUtilities::QXREADEVENT);
    if (descriptor > largest)
        largest = descriptor;
}

bool QXSocketSet::IsSetQ(QXSocket &socket)
{
    const int descriptor = watched(socket);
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
    set.poll_set.ReadyQ(static_cast<long>(microseconds));
    return set;
}

} // namespace QXNetwork
