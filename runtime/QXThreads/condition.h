// Conditions: event objects that one thread or process signals and another
// waits for, with a time-out in microseconds (-1: no limit). Four kinds
// share this door (fifo_condition.h, pipe_condition.h,
// pthread_condition.h, semaphore_condition.h); each condition points at a
// reference-counted helper that owns the operating-system object, as mutex
// handles do.
//
// The door:
//   operator=    does nothing here; the kinds share the source's helper
//   Signal()     delivers one signal; does not block (a full FIFO or pipe
//                drops it)
//   Wait(t)      true when signalled, false when t ran out; blocks up to t
//   Reset()      discards pending signals; does not block
//   GetRawObject the operating-system object, untyped; does not block
//   GetType()    the _qxcondition kind
//   GetReset()   the _qxcondreset mode (0 for kinds that keep none)
//   OkQ()        whether there is a usable object
//   PendingQ()   whether a signal is pending; does not block
// The versions of this class do nothing and answer false, null or 0.
#ifndef VELOTRIX_RUNTIME_QXTHREADS_CONDITION_H
#define VELOTRIX_RUNTIME_QXTHREADS_CONDITION_H

#include "base/qxobject.h"
#include "runtime/QXThreads/sync_kinds.h"

#include <string>

namespace QXThreads {

class QXCondition : public QXMemoryAllocator::QXObject {
public:
    ~QXCondition() noexcept(false) override {}

    virtual QXCondition &operator=(QXCondition const &other);
    virtual void Signal();
    virtual bool Wait(long timeout);
    virtual void Reset();
    virtual void *GetRawObject();
    virtual _qxcondition GetType();
    virtual _qxcondreset GetReset();
    virtual bool OkQ();
    virtual bool PendingQ();
};

class QXUnixCondition : public QXCondition {
public:
    ~QXUnixCondition() noexcept(false) override {}

    void Signal() override;
    bool Wait(long timeout) override;
    void Reset() override;
    void *GetRawObject() override;
    bool OkQ() override;
    bool PendingQ() override;
    // Both copy `ipcname` only.
    virtual QXUnixCondition &operator=(QXUnixCondition &other);
    virtual QXUnixCondition &operator=(QXUnixCondition const &other);

    std::string GetIPCName();
    // Sets an empty `ipcname` to "/" + name first.
    std::string GetIPCName(std::string const &name);
    std::string GetIPCName(char const *name);

    std::string ipcname; // empty: no constructor sets it

protected:
    // PendingQ of the kinds that keep no bytes: a Wait(0) that succeeds is
    // followed by a Signal that gives the signal back. Failures of the wait
    // answer false.
    bool TakeAndGiveBackQ();
};

} // namespace QXThreads

#endif
