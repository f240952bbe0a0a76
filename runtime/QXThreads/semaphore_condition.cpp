/*
 * Lets a semaphore's count stand for pending signals: Signal adds one and a successful wait
 * removes one, so two signals release two waits, even when given before anyone waits. The helper
 * opens or borrows the semaphore, and copies of a condition draw on the same count. A failed
 * sem_open does not throw at construction; it shows in OkQ, and Signal and Wait then throw.
 */
#include "runtime/QXThreads/semaphore_condition.h"

#include "runtime/QXExceptions/exceptions.h"
#include "runtime/QXThreads/os_failure.h"
#include "runtime/QXThreads/shared_helper.h"
#include "runtime/QXThreads/sync_names.h"
#include "runtime/QXTimes/micro_sleep.h"

#include <cerrno>
#include <fcntl.h>

namespace QXThreads {

namespace {

constexpr char const kNoHelper[] = "Unable to allocate space for new semaphore condition helper.";
constexpr char const kNotExisting[] = "Semaphore condition helper does not exist.";

} // namespace

QXSemaphoreConditionHelper::QXSemaphoreConditionHelper(std::string const *name, _qxsyncmode how, void *raw,
                                                       bool exclusive)
    : mode(how)
{
    // Checked before the mode, so a null raw semaphore is refused here as well, with the message
    // about the name.
    if (!name && !raw)
        throw QXExceptions::QXBadArgumentException("Name argument cannot be a NULL pointer.");
    // The mode outranks the name: a named condition given QXCREATEFROMRAW opens and records
    // nothing, and keeps a null semaphore.
    if (mode == QXCREATEFROMRAW) {
        sem = static_cast<sem_t *>(raw);
        return;
    }
    if (!name)
        throw QXExceptions::QXBadArgumentException("Name argument cannot be a NULL pointer.");
    ipcname = makeSemaphoreIPCName(*name);
    // The permissions and the 1 apply only to a new semaphore; an existing one keeps its current
    // count. QXOPEN takes this path too and creates a semaphore that is not there.
    sem_t *opened = sem_open(ipcname.c_str(), exclusive ? O_CREAT | O_EXCL : O_CREAT, 0644, 1);
    sem = opened == SEM_FAILED ? nullptr : opened;
    // An exclusive creation that found the name taken made nothing to
    // record: the semaphore is someone else's.
    if (exclusive && !sem)
        return;
    recordname = MakeRecordName("sc", *name);
    RecordName(recordname);
}

QXSemaphoreConditionHelper::~QXSemaphoreConditionHelper() noexcept(false)
{
    if (!sem || mode == QXCREATEFROMRAW)
        return;
    if (sem_close(sem) != 0)
        ThrowErrno("Sem_close error.");
    // Removes the name for all processes, though those that have the semaphore open can go on
    // using it. A failure here or in sem_close throws before the record is deleted.
    if (sem_unlink(ipcname.c_str()) != 0)
        ThrowErrno("Sem_unlink error.");
    DeleteRecord(recordname);
}

QXSemaphoreCondition::QXSemaphoreCondition(char const *name, _qxcondreset, _qxsyncmode mode)
{
    std::string text = name ? name : "";
    // A null name has to arrive as null, or the helper would accept it as an empty one instead of
    // throwing.
    helper = NewHelper<QXSemaphoreConditionHelper>(kNoHelper, name ? &text : nullptr, mode, nullptr, false);
}

QXSemaphoreCondition::QXSemaphoreCondition(std::string const &name, _qxcondreset, _qxsyncmode mode)
    : helper(NewHelper<QXSemaphoreConditionHelper>(kNoHelper, &name, mode, nullptr, false))
{
}

// A name already taken does not throw here: the caller learns of it from OkQ.
QXSemaphoreCondition::QXSemaphoreCondition(std::string const &name, _qxcondreset, QXExclusiveCreation)
    : helper(NewHelper<QXSemaphoreConditionHelper>(kNoHelper, &name, QXCREATE, nullptr, true))
{
}

QXSemaphoreCondition::QXSemaphoreCondition(void *raw, _qxcondreset, _qxsyncmode)
    : helper(NewHelper<QXSemaphoreConditionHelper>(kNoHelper, nullptr, QXCREATEFROMRAW, raw, false))
{
}

QXSemaphoreCondition::QXSemaphoreCondition(QXSemaphoreCondition const &other)
    : QXUnixCondition(), helper(ShareHelper(other.helper))
{
}

QXSemaphoreCondition::QXSemaphoreCondition(QXSemaphoreCondition const &other, _qxcondreset, _qxsyncmode)
    : QXUnixCondition(), helper(ShareHelper(other.helper))
{
}

QXSemaphoreCondition &QXSemaphoreCondition::operator=(QXSemaphoreCondition const &other)
{
    ReplaceHelper(helper, other.helper);
    return *this;
}

QXSemaphoreCondition::~QXSemaphoreCondition() noexcept(false) { ReleaseHelper(helper); }

// A helper whose sem_open failed has no semaphore: Signal and Wait fail as
// sem_post and sem_trywait would on an invalid one.
void QXSemaphoreCondition::Signal()
{
    if (!helper)
        throw QXExceptions::QXObjectNotReadyException(kNotExisting);
    if (!helper->sem) {
        // Set by hand because no system call was made, and ThrowErrno reports whatever errno
        // holds.
        errno = EINVAL;
        ThrowErrno("Sem_post error.");
    }
    if (sem_post(helper->sem) != 0)
        ThrowErrno("Sem_post error.");
}

bool QXSemaphoreCondition::Wait(long timeout)
{
    if (!helper)
        throw QXExceptions::QXObjectNotReadyException(kNotExisting);
    if (!helper->sem) {
        errno = EINVAL;
        ThrowErrno("Sem_trywait error.");
    }
    if (timeout == -1) {
        // An interruption by a signal handler does not end the wait. Other failures answer false
        // here, while the timed path below throws them.
        while (sem_wait(helper->sem) != 0)
            if (errno != EINTR)
                return false;
        return true;
    }
    // The time-out bounds tries, not measured time: for 2, attempt runs through 0, 1 and 2, with a
    // sleep before the last two. For 0 there is a single try and no sleep.
    for (long attempt = 0; timeout < 0 || attempt <= timeout; attempt++) {
        if (attempt > 0)
            QXTimes::QXMicroSleep(1);
        if (sem_trywait(helper->sem) == 0)
            return true;
        if (errno != EAGAIN)
            ThrowErrno("Sem_trywait error.");
    }
    return false;
}

// Pending counts stay, so a signal given before Reset still releases a later wait.
void QXSemaphoreCondition::Reset() {}

void *QXSemaphoreCondition::GetRawObject()
{
    if (!helper)
        throw QXExceptions::QXObjectNotReadyException(kNotExisting);
    // No reference is counted for the caller: a named semaphore is closed when the last condition
    // sharing the helper goes.
    return helper->sem;
}

_qxcondition QXSemaphoreCondition::GetType() { return QXSEMAPHORECONDITION; }
bool QXSemaphoreCondition::OkQ() { return helper && helper->sem; }

bool QXSemaphoreCondition::PendingQ() { return TakeAndGiveBackQ(); }

} // namespace QXThreads
