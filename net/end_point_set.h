// End points gathered for one readability poll of their sockets: the TCP/IP
// signal thread polls the message end points of every device through one.
// The set belongs to one thread at a time; the marks of a poll stay until
// Clear (socket_set.h).
#ifndef VELOTRIX_NET_END_POINT_SET_H
#define VELOTRIX_NET_END_POINT_SET_H

#include "base/qxobject.h"
#include "net/end_point.h"
#include "net/socket_set.h"

namespace QXNetwork {

class QXEndPointSet : public QXMemoryAllocator::QXObject {
public:
    QXEndPointSet();
    ~QXEndPointSet() noexcept(false) override;

    // Adds the end point's socket.
    void Set(QXEndPoint &end_point);
    // A poll since the last Clear found the end point's socket readable.
    bool IsSetQ(QXEndPoint &end_point);
    void Clear();

    QXSocketSet sockets;
};

// One readability poll of every socket of the set within the timeout in
// microseconds; the answers are read with IsSetQ. Answers the set.
QXEndPointSet &QXEndPointMultipleHasDataToReadQ(QXEndPointSet &set, unsigned long microseconds);

} // namespace QXNetwork

#endif
