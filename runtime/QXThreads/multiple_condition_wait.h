// Waiting for the first of several conditions of one kind, without a
// thread of its own.
#ifndef VELOTRIX_RUNTIME_QXTHREADS_MULTIPLE_CONDITION_WAIT_H
#define VELOTRIX_RUNTIME_QXTHREADS_MULTIPLE_CONDITION_WAIT_H

#include "runtime/QXLists/list.h"
#include "runtime/QXThreads/condition.h"

namespace QXThreads {

// The first signalled condition in list order, or null when the time-out
// (microseconds, -1 no limit) ran out. FIFO and pipe conditions: one poll
// over their read ends, nothing consumed. Thread and semaphore conditions:
// passes of Wait(0) over the list, measured on the monotonic clock, with
// no pause between them (a processor stays busy); a time-out of 0 answers
// null at once; the one found consumes its signal.
// QXListEmptyException for an empty list; QXBadArgumentException "All
// condition objects must be of the same type." or "Found unsupported
// condition.".
QXCondition *QXMultipleConditionWait(QXLists::QXList<QXCondition *> &conditions, long timeout);

} // namespace QXThreads

#endif
