// Mutex handles over a lock file "/tmp/VeloTrix/" + name, locked whole
// with an fcntl write lock. The lock belongs to the process, so the handles
// exclude other processes but not the other threads of this one.
//
// The file is opened through the shared-directory module: the name must be
// one path component, a symlink is never followed and the object must be a
// regular file. The handle that creates it gives it mode 0666 (whatever
// the umask), writes "FillerBytes\n" into it, records it ("fm") with the
// name broker and removes it when its last copy goes; one that opens an
// existing file records nothing and never removes it. A helper from a raw
// descriptor borrows it.
#ifndef VELOTRIX_RUNTIME_QXTHREADS_FILE_LOCKING_MUTEX_H
#define VELOTRIX_RUNTIME_QXTHREADS_FILE_LOCKING_MUTEX_H

#include "runtime/QXThreads/mutex_handle.h"
#include "runtime/QXThreads/sync_kinds.h"
#include "runtime/QXThreads/unix_sync_object.h"

#include <cstdint>
#include <fcntl.h>
#include <string>

namespace QXThreads {

// Made by the handle that is built from a name or a raw descriptor; shared
// by its copies; deleted by the last of them.
class QXFileLockingMutexHelper : public QXUnixSyncObject {
public:
    // QXBadArgumentException for a null name; QXOSAPIException "Open
    // error." or "Write error." with errno. Exclusive: an existing file is
    // refused ("Open error.", EEXIST).
    QXFileLockingMutexHelper(std::string const *name, bool exclusive);
    // raw: the descriptor, which stays the caller's.
    explicit QXFileLockingMutexHelper(int raw);
    // The creator closes ("Close error."), removes the file it made while
    // it is still that file ("Unlink error.") and deletes its record; an
    // opener only closes.
    ~QXFileLockingMutexHelper() noexcept(false) override;

    int fd = -1;
    struct flock lockrecord {};   // F_WRLCK over the whole file
    struct flock unlockrecord {}; // F_UNLCK over the whole file
    std::string ipcname;          // "/tmp/VeloTrix/" + name
    std::string recordname;       // `pids` "-fm-" name; empty unless created here
    int64_t refcount = 1;
    bool borrowed = false;        // raw: the descriptor is the caller's
    bool created = false;         // this helper made the file
};

class QXFileLockingMutexHandle : public QXUnixMutexHandle {
public:
    QXFileLockingMutexHandle() = default;
    // The mode is accepted and ignored.
    explicit QXFileLockingMutexHandle(char const *name, _qxsyncmode mode = QXCREATE);
    explicit QXFileLockingMutexHandle(std::string const &name, _qxsyncmode mode = QXCREATE);
    QXFileLockingMutexHandle(std::string const &name, QXExclusiveCreation);
    // raw: a pointer to an int descriptor.
    explicit QXFileLockingMutexHandle(void *raw);
    QXFileLockingMutexHandle(QXFileLockingMutexHandle const &other);
    QXFileLockingMutexHandle &operator=(QXFileLockingMutexHandle const &other);
    ~QXFileLockingMutexHandle() noexcept(false) override;

    // fcntl F_SETLKW with the lock or unlock record ("Fcntl error during
    // lock." / "Fcntl error during unlock.").
    bool Lock() override;
    bool Unlock() override;
    bool OkQ() override;

    QXFileLockingMutexHelper *helper = nullptr;
};

} // namespace QXThreads

#endif
