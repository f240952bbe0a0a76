// Sockets gathered for one readability poll. The set belongs to one thread
// at a time; the TCP/IP signal thread polls the message sockets of every
// device through one (by way of end_point_set.h).
//
// A poll marks the sockets that are readable, and the marks stay until
// Clear: a caller that polls again clears the set and adds its sockets
// again first. A closed socket is added as descriptor -1, which poll passes
// over, so that its number, perhaps reused by now, is never watched; it is
// never reported ready.
#ifndef VELOTRIX_NET_SOCKET_SET_H
#define VELOTRIX_NET_SOCKET_SET_H

#include "base/qxobject.h"
#include "net/socket.h"
#include "runtime/QXUtilities/poll_set.h"

namespace QXNetwork {

class QXSocketSet : public QXMemoryAllocator::QXObject {
public:
    // Empty, largest descriptor -1.
    QXSocketSet();
    ~QXSocketSet() noexcept(false) override;

    // Adds the socket's descriptor, watching readability. Without a core:
    // QXObjectNotReadyException "Socket core does not exist.".
    void Set(QXSocket &socket);
    // A poll since the last Clear found the socket readable.
    bool IsSetQ(QXSocket &socket);
    // Empty, largest descriptor -1.
    void Clear();
    int GetLargestSocket() const;

    QXUtilities::QXPollSet poll_set;
    int largest; // the largest descriptor added, -1 when none
};

// One poll of every socket of the set within the timeout in microseconds;
// the answers are read with IsSetQ. Answers the set.
QXSocketSet &QXSocketMultipleHasDataToReadQ(QXSocketSet &set, unsigned long microseconds);

} // namespace QXNetwork

#endif
