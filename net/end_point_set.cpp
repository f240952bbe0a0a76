/*
 * Forwards everything to an inner socket set, which is given the end points' sockets and never
 * their addresses.
 */
#include "net/end_point_set.h"

namespace QXNetwork {

QXEndPointSet::QXEndPointSet() {}

QXEndPointSet::~QXEndPointSet() noexcept(false) {}

void QXEndPointSet::Set(QXEndPoint &end_point) { sockets.Set(end_point.socket); }

bool QXEndPointSet::IsSetQ(QXEndPoint &end_point) { return sockets.IsSetQ(end_point.socket); }

void QXEndPointSet::Clear() { sockets.Clear(); }

QXEndPointSet &QXEndPointMultipleHasDataToReadQ(QXEndPointSet &set, unsigned long microseconds)
{
    // The results stay in the caller's set, which is answered for chaining.
    QXSocketMultipleHasDataToReadQ(set.sockets, microseconds);
    return set;
}

} // namespace QXNetwork
