// Mutex handles over a POSIX named semaphore "/" + name, made with the
// value 1 (or opened when it exists) and mode 0644. They exclude threads
// and processes alike. A named helper records its name ("sm") with the
// process's name broker, also when sem_open failed, which only OkQ
// reports; an exclusive one whose semaphore existed already records
// nothing. A helper from a raw semaphore borrows it and leaves it alone.
#ifndef VELOTRIX_RUNTIME_QXTHREADS_SEMAPHORE_MUTEX_H
#define VELOTRIX_RUNTIME_QXTHREADS_SEMAPHORE_MUTEX_H

#include "runtime/QXThreads/mutex_handle.h"
#include "runtime/QXThreads/sync_kinds.h"
#include "runtime/QXThreads/unix_sync_object.h"

#include <cstdint>
#include <semaphore.h>
#include <string>

namespace QXThreads {

// Made by the handle that is built from a name or a raw semaphore; shared
// by its copies; deleted by the last of them.
class QXSemaphoreMutexHelper : public QXUnixSyncObject {
public:
    // QXBadArgumentException "Name argument cannot be a NULL pointer." for
    // a null name. Exclusive: sem_open with O_EXCL, nothing recorded when
    // it fails.
    QXSemaphoreMutexHelper(std::string const *name, bool exclusive);
    explicit QXSemaphoreMutexHelper(sem_t *raw);
    // sem_close and sem_unlink of a named semaphore ("Sem_close error.",
    // "Sem_unlink error."), then the record goes.
    ~QXSemaphoreMutexHelper() noexcept(false) override;

    sem_t *sem = nullptr;    // null when opening failed
    std::string ipcname;     // "/" + name
    std::string recordname;  // `pids` "-sm-" name; empty when not recorded
    int64_t refcount = 1;
    bool borrowed = false;   // raw: the semaphore is the caller's
};

class QXSemaphoreMutexHandle : public QXUnixMutexHandle {
public:
    QXSemaphoreMutexHandle() = default;
    // The mode is accepted and ignored.
    explicit QXSemaphoreMutexHandle(char const *name, _qxsyncmode mode = QXCREATE);
    explicit QXSemaphoreMutexHandle(std::string const &name, _qxsyncmode mode = QXCREATE);
    QXSemaphoreMutexHandle(std::string const &name, QXExclusiveCreation);
    // raw: a sem_t pointer.
    explicit QXSemaphoreMutexHandle(void *raw);
    QXSemaphoreMutexHandle(QXSemaphoreMutexHandle const &other);
    QXSemaphoreMutexHandle &operator=(QXSemaphoreMutexHandle const &other);
    ~QXSemaphoreMutexHandle() noexcept(false) override;

    // sem_wait, repeated after EINTR ("Sem_wait error."); sem_post
    // ("Sem_post error.").
    bool Lock() override;
    bool Unlock() override;
    bool OkQ() override;

    QXSemaphoreMutexHelper *helper = nullptr;
};

} // namespace QXThreads

#endif
