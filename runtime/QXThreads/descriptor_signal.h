// Signals as bytes on a descriptor, shared by the FIFO and pipe
// conditions: a signal is the byte "1", pending signals are the bytes not
// yet read. Time-outs are the poll set's (QXPollSet::TimeoutInMilliseconds),
// but each poll here is of one descriptor on the stack: a signal or a wait
// allocates nothing, where a poll set makes a node per member.
#ifndef VELOTRIX_RUNTIME_QXTHREADS_DESCRIPTOR_SIGNAL_H
#define VELOTRIX_RUNTIME_QXTHREADS_DESCRIPTOR_SIGNAL_H

#include "runtime/QXThreads/sync_kinds.h"

namespace QXThreads {

// Whether fd is readable within the time-out; an interrupted or failed poll
// answers false.
bool ReadableWithin(int fd, long microseconds);

// Writes "1" when fd can be written at once (a full buffer drops the
// signal); QXOSAPIException "Write error." when the write fails.
void SignalDescriptor(int fd);

// What a wait reports when an auto-reset read fails.
struct QXReadFailures {
    char const *zero;  // the read answered 0
    char const *error; // the read failed other than with EAGAIN
};

// Waits for fd to be readable within the time-out: false when it is not;
// with QXMANUALRESET true and nothing read; otherwise true once one read
// of up to 256 bytes took some (EAGAIN is read again), and
// QXConditionWaitException with the failure's message when it did not.
bool WaitDescriptor(int fd, long microseconds, _qxcondreset reset, QXReadFailures failures);

// One read of up to 256 bytes, any failure ignored.
long ReadSignals(int fd);

} // namespace QXThreads

#endif
