/*
 * Uses a semaphore created at 1 as a lock: Lock takes the count to 0, the next Lock blocks, and
 * Unlock puts the 1 back. A semaphore has no owner, so another thread or process may unlock it, a
 * holder that locks again blocks, and an Unlock without a Lock raises the count to 2 and admits
 * two holders. Lock and Unlock answer true or throw, never false.
 */
#include "runtime/QXThreads/semaphore_mutex.h"

#include "runtime/QXExceptions/exceptions.h"
#include "runtime/QXThreads/os_failure.h"
#include "runtime/QXThreads/shared_helper.h"
#include "runtime/QXThreads/sync_names.h"

#include <cerrno>
#include <fcntl.h>

namespace QXThreads {

namespace {

constexpr char const kNoHelper[] = "Unable to create semaphore mutex helper.";

} // namespace

QXSemaphoreMutexHelper::QXSemaphoreMutexHelper(std::string const *name, bool exclusive)
{
    if (!name)
        throw QXExceptions::QXBadArgumentException("Name argument cannot be a NULL pointer.");
    ipcname = makeSemaphoreIPCName(*name);
    // Handles opened on one name share one lock. The 1 counts only at creation: opening a
    // semaphore that is held finds it at 0 and leaves it so.
    sem_t *opened = sem_open(ipcname.c_str(), exclusive ? O_CREAT | O_EXCL : O_CREAT, 0644, 1);
    sem = opened == SEM_FAILED ? nullptr : opened;
    // An exclusive creation that found the name taken made nothing to
    // record: the semaphore is someone else's.
    if (exclusive && !sem)
        return;
    recordname = MakeRecordName("sm", *name);
    RecordName(recordname);
}

// A null pointer is accepted: OkQ then answers false, and Lock and Unlock throw.
QXSemaphoreMutexHelper::QXSemaphoreMutexHelper(sem_t *raw) : sem(raw), borrowed(true) {}

QXSemaphoreMutexHelper::~QXSemaphoreMutexHelper() noexcept(false)
{
    if (borrowed || !sem)
        return;
    if (sem_close(sem) != 0)
        ThrowErrno("Sem_close error.");
    // Only the name goes at once. Processes that still have the semaphore open keep it, while a
    // later sem_open with this name makes a separate one that does not exclude them.
    if (sem_unlink(ipcname.c_str()) != 0)
        ThrowErrno("Sem_unlink error.");
    DeleteRecord(recordname);
}

QXSemaphoreMutexHandle::QXSemaphoreMutexHandle(char const *name, _qxsyncmode)
{
    std::string text = name ? name : "";
    // Passes null on as null so that the helper refuses it; an empty text would be taken as a
    // name.
    helper = NewHelper<QXSemaphoreMutexHelper>(kNoHelper, name ? &text : nullptr, false);
}

QXSemaphoreMutexHandle::QXSemaphoreMutexHandle(std::string const &name, _qxsyncmode)
    : helper(NewHelper<QXSemaphoreMutexHelper>(kNoHelper, &name, false))
{
}

QXSemaphoreMutexHandle::QXSemaphoreMutexHandle(std::string const &name, QXExclusiveCreation)
    : helper(NewHelper<QXSemaphoreMutexHelper>(kNoHelper, &name, true))
{
}

QXSemaphoreMutexHandle::QXSemaphoreMutexHandle(void *raw)
    : helper(NewHelper<QXSemaphoreMutexHelper>(kNoHelper, static_cast<sem_t *>(raw)))
{
}

QXSemaphoreMutexHandle::QXSemaphoreMutexHandle(QXSemaphoreMutexHandle const &other)
    : QXUnixMutexHandle(), helper(ShareHelper(other.helper))
{
}

QXSemaphoreMutexHandle &QXSemaphoreMutexHandle::operator=(QXSemaphoreMutexHandle const &other)
{
    ReplaceHelper(helper, other.helper);
    return *this;
}

QXSemaphoreMutexHandle::~QXSemaphoreMutexHandle() noexcept(false) { ReleaseHelper(helper); }

// A helper whose sem_open failed has no semaphore: its calls fail as
// sem_wait and sem_post would on an invalid one.
bool QXSemaphoreMutexHandle::Lock()
{
    if (!helper)
        throw QXExceptions::QXObjectNotReadyException("Semaphore helper does not exist.");
    if (!helper->sem) {
        // ThrowErrno reads errno, and no call has set it on this path.
        errno = EINVAL;
        ThrowErrno("Sem_wait error.");
    }
    // A signal handler can interrupt the wait before the count is taken. Trying again after EINTR
    // keeps the caller from going on without the lock.
    while (sem_wait(helper->sem) != 0)
        if (errno != EINTR)
            ThrowErrno("Sem_wait error.");
    return true;
}

bool QXSemaphoreMutexHandle::Unlock()
{
    if (!helper)
        throw QXExceptions::QXObjectNotReadyException("Semaphore helper does not exist.");
    if (!helper->sem) {
        errno = EINVAL;
        ThrowErrno("Sem_post error.");
    }
    if (sem_post(helper->sem) != 0)
        ThrowErrno("Sem_post error.");
    return true;
}

bool QXSemaphoreMutexHandle::OkQ() { return helper && helper->sem; }

} // namespace QXThreads
