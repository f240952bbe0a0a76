// The scoped lock: holds a handle's lock from construction to destruction,
// also when an exception leaves the scope. The handle stays its owner's.
#ifndef VELOTRIX_RUNTIME_QXTHREADS_MUTEX_H
#define VELOTRIX_RUNTIME_QXTHREADS_MUTEX_H

#include "base/qxobject.h"
#include "runtime/QXThreads/mutex_handle.h"

namespace QXThreads {

class QXMutex : public QXMemoryAllocator::QXObject {
public:
    // QXBadArgumentException "Argument cannot be NULL." for null;
    // QXObjectNotReadyException "Unable to lock mutex handle." when Lock
    // answers false (an exception of Lock passes unchanged). May block.
    explicit QXMutex(QXMutexHandle *handle);
    QXMutex(QXMutex const &) = delete;
    QXMutex &operator=(QXMutex const &) = delete;
    // Unlocks; the answer is ignored.
    ~QXMutex() noexcept(false) override;

    QXMutexHandle *handle;
};

} // namespace QXThreads

#endif
