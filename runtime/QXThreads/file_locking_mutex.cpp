/*
 * Implements a mutex between processes with fcntl record locks on a shared file. Handles pass
 * lifetime matters to a reference-counted helper, which opens or creates the file and prepares two
 * lock records that Lock and Unlock hand to fcntl unchanged. Whether the helper made the file
 * decides the rest of its life: a creator fills, records and finally removes it, while an opener
 * just closes. Errno is saved around clean-up calls so that the exception reports the first
 * failure.
 */
#include "runtime/QXThreads/file_locking_mutex.h"

#include "base/shared_dir.h"
#include "runtime/QXExceptions/exceptions.h"
#include "runtime/QXThreads/os_failure.h"
#include "runtime/QXThreads/shared_helper.h"
#include "runtime/QXThreads/sync_names.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace QXThreads {

namespace {

constexpr char const kNoHelper[] = "Unable to allocate new file locking mutex helper.";
// Written without its terminating zero: 12 bytes, which is why the constructor uses sizeof minus
// 1.
constexpr char const kFiller[] = "FillerBytes\n";

// A record over the whole file; a raw helper leaves the process id unset
// (the lock calls do not read it).
struct flock WholeFile(short type, pid_t owner)
{
    struct flock record {};
    record.l_type = type;
    record.l_whence = SEEK_SET;
    record.l_start = 0;
    // To fcntl a length of 0 means up to the end of the file however far it grows, so from offset
    // 0 the whole file is covered.
    record.l_len = 0;
    record.l_pid = owner;
    return record;
}

// Removes the file name that fd has open, only while the name is still
// that file; -1 with errno when it cannot.
int RemoveOwnFile(std::string const &name, int fd)
{
    struct stat status;
    // Taken from the descriptor, not the name, so the removal below can compare what the name now
    // refers to with the file that is open here.
    if (fstat(fd, &status) != 0)
        return -1;
    int dir = qxshared_dir_open(0);
    if (dir < 0)
        return -1;
    int removed = qxshared_dir_remove(dir, name.c_str(), &status);
    int saved = errno;
    close(dir);
    errno = saved;
    return removed;
}

} // namespace

QXFileLockingMutexHelper::QXFileLockingMutexHelper(std::string const *name, bool exclusive)
{
    if (!name)
        throw QXExceptions::QXBadArgumentException("Name argument cannot be a NULL pointer.");
    ipcname = makeFileLockingIPCName(*name);
    int dir = qxshared_dir_open(1);
    int made = 0;
    if (dir >= 0) {
        // Shared with other users' processes: mode 0666 whatever the umask.
        int flags = O_RDWR | O_CREAT | (exclusive ? O_EXCL : 0);
        // The bare name is passed, being looked up relative to dir; ipcname holds the full path.
        // The call reports through made whether this open created the file.
        fd = qxshared_dir_open_object(dir, name->c_str(), flags, 0666, S_IFREG, QXSHARED_EXACT_MODE, &made);
        int saved = errno;
        close(dir);
        errno = saved;
    }
    // Also reached when the directory could not be opened, since fd then still has its initial -1.
    if (fd < 0)
        ThrowErrno("Open error.");
    created = made != 0;
    // A short write counts as failure too. The destructor will not run after the throw, so the new
    // file and its descriptor are given up here.
    if (created && write(fd, kFiller, sizeof kFiller - 1) != static_cast<ssize_t>(sizeof kFiller - 1)) {
        int saved = errno;
        RemoveOwnFile(*name, fd);
        close(fd);
        errno = saved;
        ThrowErrno("Write error.");
    }
    lockrecord = WholeFile(F_WRLCK, getpid());
    unlockrecord = WholeFile(F_UNLCK, getpid());
    if (created) {
        recordname = MakeRecordName("fm", *name);
        RecordName(recordname);
    }
}

// Leaves created false and both names empty, so nothing is recorded or removed for a borrowed
// descriptor.
QXFileLockingMutexHelper::QXFileLockingMutexHelper(int raw)
    : fd(raw), lockrecord(WholeFile(F_WRLCK, 0)), unlockrecord(WholeFile(F_UNLCK, 0)), borrowed(true)
{
}

QXFileLockingMutexHelper::~QXFileLockingMutexHelper() noexcept(false)
{
    if (borrowed)
        return;
    // The creator removes its file while the descriptor still holds the
    // inode, so that no file made since under the name can go instead.
    int removed = 0;
    int remove_error = 0;
    if (created) {
        removed = RemoveOwnFile(qxshared_dir_object_name(ipcname.c_str()), fd);
        remove_error = errno;
    }
    // The descriptor is closed before a failed removal is reported, so that failure does not leak
    // it. If both fail, the close error is the one thrown.
    if (close(fd) != 0)
        ThrowErrno("Close error.");
    if (removed != 0) {
        errno = remove_error;
        ThrowErrno("Unlink error.");
    }
    // Comes last: a file that could not be closed or removed has already thrown, and keeps its
    // record.
    if (created)
        DeleteRecord(recordname);
}

QXFileLockingMutexHandle::QXFileLockingMutexHandle(char const *name, _qxsyncmode)
{
    std::string text = name ? name : "";
    helper = NewHelper<QXFileLockingMutexHelper>(kNoHelper, name ? &text : nullptr, false);
}

QXFileLockingMutexHandle::QXFileLockingMutexHandle(std::string const &name, _qxsyncmode)
    : helper(NewHelper<QXFileLockingMutexHelper>(kNoHelper, &name, false))
{
}

QXFileLockingMutexHandle::QXFileLockingMutexHandle(std::string const &name, QXExclusiveCreation)
    : helper(NewHelper<QXFileLockingMutexHelper>(kNoHelper, &name, true))
{
}

// A null pointer is not refused but becomes descriptor -1, which OkQ answers with false and on
// which Lock and Unlock throw.
QXFileLockingMutexHandle::QXFileLockingMutexHandle(void *raw)
    : helper(NewHelper<QXFileLockingMutexHelper>(kNoHelper, raw ? *static_cast<int *>(raw) : -1))
{
}

QXFileLockingMutexHandle::QXFileLockingMutexHandle(QXFileLockingMutexHandle const &other)
    : QXUnixMutexHandle(), helper(ShareHelper(other.helper))
{
}

QXFileLockingMutexHandle &QXFileLockingMutexHandle::operator=(QXFileLockingMutexHandle const &other)
{
    ReplaceHelper(helper, other.helper);
    return *this;
}

QXFileLockingMutexHandle::~QXFileLockingMutexHandle() noexcept(false) { ReleaseHelper(helper); }

bool QXFileLockingMutexHandle::Lock()
{
    if (!helper)
        throw QXExceptions::QXObjectNotReadyException("File Locking helper does not exist.");
    // Waits while another process holds a conflicting lock. A caught signal can end the wait with
    // EINTR, which is thrown like other failures, so a normal return means the lock is held.
    if (fcntl(helper->fd, F_SETLKW, &helper->lockrecord) != 0)
        ThrowErrno("Fcntl error during lock.");
    return true;
}

bool QXFileLockingMutexHandle::Unlock()
{
    if (!helper)
        throw QXExceptions::QXObjectNotReadyException("File Locking helper does not exist.");
    // Releasing never has to wait, despite F_SETLKW, and succeeds even when this process holds no
    // lock.
    if (fcntl(helper->fd, F_SETLKW, &helper->unlockrecord) != 0)
        ThrowErrno("Fcntl error during unlock.");
    return true;
}

bool QXFileLockingMutexHandle::OkQ() { return helper && helper->fd >= 0; }

} // namespace QXThreads
