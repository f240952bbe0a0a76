// Mutex handles over a POSIX thread mutex: they exclude the threads of one
// process. A named helper holds its own mutex (the name is not used and
// nothing is recorded); a raw one locks the caller's mutex in place and
// never initialises or destroys it.
#ifndef VELOTRIX_RUNTIME_QXTHREADS_PTHREAD_MUTEX_H
#define VELOTRIX_RUNTIME_QXTHREADS_PTHREAD_MUTEX_H

#include "runtime/QXThreads/mutex_handle.h"
#include "runtime/QXThreads/sync_kinds.h"
#include "runtime/QXThreads/unix_sync_object.h"

#include <cstdint>
#include <pthread.h>
#include <string>

namespace QXThreads {

// Made by the handle that is built from a name or a raw mutex; shared by
// its copies; deleted by the last of them.
class QXPthreadMutexHelper : public QXUnixSyncObject {
public:
    // QXOSAPIException "Pthread_mutex_init error." with the call's result.
    QXPthreadMutexHelper();
    explicit QXPthreadMutexHelper(pthread_mutex_t *raw);
    // Destroys its own mutex (the result ignored).
    ~QXPthreadMutexHelper() noexcept(false) override;

    pthread_mutex_t mutex;     // the helper's own mutex (unused when raw)
    pthread_mutex_t *locked;   // the mutex that Lock takes: own or the caller's
    int64_t refcount = 1;
    bool borrowed = false;     // raw: the mutex is the caller's
};

class QXPthreadMutexHandle : public QXUnixMutexHandle {
public:
    QXPthreadMutexHandle() = default;
    // The name and the mode are not used.
    explicit QXPthreadMutexHandle(char const *name, _qxsyncmode mode = QXCREATE);
    explicit QXPthreadMutexHandle(std::string const &name, _qxsyncmode mode = QXCREATE);
    // raw: a pthread_mutex_t pointer.
    explicit QXPthreadMutexHandle(void *raw);
    QXPthreadMutexHandle(QXPthreadMutexHandle const &other);
    QXPthreadMutexHandle &operator=(QXPthreadMutexHandle const &other);
    ~QXPthreadMutexHandle() noexcept(false) override;

    // true when pthread_mutex_lock / _unlock answered 0; nothing thrown.
    bool Lock() override;
    bool Unlock() override;
    bool OkQ() override;

    QXPthreadMutexHelper *helper = nullptr;
};

} // namespace QXThreads

#endif
