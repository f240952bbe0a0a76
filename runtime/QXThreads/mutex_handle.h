// Mutex handles: lockable objects over a semaphore, a lock file or a
// thread mutex (the three kinds are in semaphore_mutex.h,
// file_locking_mutex.h and pthread_mutex.h). A handle is thin: it points at
// a reference-counted helper that owns the operating-system object, copies
// share it, and the last handle to go releases it.
//
// The door of every kind:
//   Lock()   true once the caller holds the object; may block without limit
//   Unlock() true once it is released; does not block
//   OkQ()    whether the handle has a usable object; does not block
// Lock and Unlock on a handle without a helper throw
// QXObjectNotReadyException; OkQ answers false.
#ifndef VELOTRIX_RUNTIME_QXTHREADS_MUTEX_HANDLE_H
#define VELOTRIX_RUNTIME_QXTHREADS_MUTEX_HANDLE_H

#include "base/qxobject.h"

#include <string>

namespace QXThreads {

class QXMutexHandle : public QXMemoryAllocator::QXObject {
public:
    ~QXMutexHandle() noexcept(false) override {}

    // Does nothing.
    virtual QXMutexHandle &operator=(QXMutexHandle const &other);
    virtual bool Lock();   // false here
    virtual bool Unlock(); // false here
    virtual bool OkQ();    // false here
};

class QXUnixMutexHandle : public QXMutexHandle {
public:
    ~QXUnixMutexHandle() noexcept(false) override {}

    bool OkQ() override;
    // Copies `ipcname` only.
    virtual QXUnixMutexHandle &operator=(QXUnixMutexHandle const &other);

    std::string GetIPCName();
    // Sets an empty `ipcname` to "/" + name first.
    std::string GetIPCName(std::string const &name);
    std::string GetIPCName(char const *name);

    std::string ipcname; // empty: no constructor sets it
};

} // namespace QXThreads

#endif
