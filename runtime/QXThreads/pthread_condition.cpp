/*
 * Builds a signal that reaches only those already waiting. Signal and Wait meet on the helper's
 * mutex: Signal raises the generation and broadcasts, while Wait notes the generation and sleeps
 * until it differs. Copies share the helper, so a signal given through one wakes the waiters of
 * another. Failures in Signal and Wait are thrown with the number the pthread call answered, since
 * these calls report by result and not through errno.
 */
#include "runtime/QXThreads/pthread_condition.h"

#include "base/condition_backends.h"
#include "runtime/QXExceptions/exceptions.h"
#include "runtime/QXThreads/os_failure.h"
#include "runtime/QXThreads/shared_helper.h"

#include <cerrno>
#include <ctime>

namespace QXThreads {

namespace {

constexpr char const kNoHelper[] = "Unable to create new pthread condition helper.";
constexpr char const kNotExisting[] = "Pthread condition helper does not exist.";

void Unlock(pthread_mutex_t *mutex)
{
    int result = pthread_mutex_unlock(mutex);
    if (result != 0)
        ThrowResult("Pthread_mutex_unlock error.", result);
}

} // namespace

QXPthreadConditionHelper::QXPthreadConditionHelper()
{
    int result = pthread_mutex_init(&mutex, nullptr);
    if (result != 0)
        ThrowResult("Pthread_mutex_init error.", result);
    result = pthread_cond_init(&cond, nullptr);
    if (result != 0) {
        // The destructor does not run for a constructor that throws, so the mutex made above has
        // to be destroyed here.
        pthread_mutex_destroy(&mutex);
        ThrowResult("Pthred_cond_init error.", result);
    }
}

QXPthreadConditionHelper::~QXPthreadConditionHelper() noexcept(false)
{
    pthread_cond_destroy(&cond);
    pthread_mutex_destroy(&mutex);
}

QXPthreadCondition::QXPthreadCondition(char const *, _qxcondreset, _qxsyncmode)
    : helper(NewHelper<QXPthreadConditionHelper>(kNoHelper))
{
}

QXPthreadCondition::QXPthreadCondition(std::string const &, _qxcondreset, _qxsyncmode)
    : helper(NewHelper<QXPthreadConditionHelper>(kNoHelper))
{
}

QXPthreadCondition::QXPthreadCondition(void *raw, _qxcondreset, _qxsyncmode)
{
    if (!raw)
        throw QXExceptions::QXBadArgumentException("Raw argument cannot be a NULL pointer.");
    // Joins the given helper instead of making one. The pointer must be to a live
    // QXPthreadConditionHelper; a plain pthread_cond_t would be misread.
    helper = ShareHelper(static_cast<QXPthreadConditionHelper *>(raw));
}

QXPthreadCondition::QXPthreadCondition(QXPthreadCondition const &other)
    : QXUnixCondition(), helper(ShareHelper(other.helper))
{
}

QXPthreadCondition::QXPthreadCondition(QXPthreadCondition const &other, _qxcondreset, _qxsyncmode)
    : QXUnixCondition(), helper(ShareHelper(other.helper))
{
}

QXPthreadCondition &QXPthreadCondition::operator=(QXPthreadCondition const &other)
{
    ReplaceHelper(helper, other.helper);
    return *this;
}

QXPthreadCondition::~QXPthreadCondition() noexcept(false) { ReleaseHelper(helper); }

void QXPthreadCondition::Signal()
{
    if (!helper)
        throw QXExceptions::QXObjectNotReadyException(kNotExisting);
    int result = pthread_mutex_lock(&helper->mutex);
    if (result != 0)
        ThrowResult("Pthread_mutex_lock error", result);
    // Raised under the mutex and before the broadcast: a woken waiter must retake the mutex before
    // it looks, and then finds the new value.
    helper->generation++;
    result = pthread_cond_broadcast(&helper->cond);
    if (result != 0) {
        // The result of this unlock is dropped so that the broadcast's own error is the one
        // thrown. The generation stays raised.
        pthread_mutex_unlock(&helper->mutex);
        ThrowResult("Pthread_cond_broadcast error.", result);
    }
    Unlock(&helper->mutex);
}

// Only a signal given after the wait began ends it: the generation it
// started with must have moved on. The deadline is on the monotonic clock,
// now plus the time-out.
bool QXPthreadCondition::Wait(long timeout)
{
    if (!helper)
        throw QXExceptions::QXObjectNotReadyException(kNotExisting);
    struct timespec deadline {};
    // Fixed once, before the loop, so that spurious wake-ups do not lengthen the wait. Time spent
    // getting the mutex counts too. Negative values other than -1 act as 0, so Wait(-5) is
    // Wait(0).
    if (timeout != -1)
        deadline = qxcondition_monotonic_deadline(timeout < 0 ? 0 : timeout);
    int result = pthread_mutex_lock(&helper->mutex);
    if (result != 0)
        ThrowResult("Pthread_mutex_lock error.", result);
    // With the generation at 7, every waiter that notes 7 sleeps until a Signal makes it 8. A
    // signal that made it 7 came earlier and does not count.
    uint64_t started = helper->generation;
    while (helper->generation == started) {
        result = timeout == -1 ? pthread_cond_wait(&helper->cond, &helper->mutex)
                               : pthread_cond_clockwait(&helper->cond, &helper->mutex, CLOCK_MONOTONIC, &deadline);
        if (result == ETIMEDOUT)
            break;
        if (result != 0) {
            pthread_mutex_unlock(&helper->mutex);
            ThrowResult("Pthread_cond_wait(timedwait) error.", result);
        }
    }
    // Compared while the mutex is still held, and not taken from the wait's result: a signal that
    // arrives just as the time runs out still answers true.
    bool signalled = helper->generation != started;
    Unlock(&helper->mutex);
    return signalled;
}

void QXPthreadCondition::Reset() {}

void *QXPthreadCondition::GetRawObject()
{
    if (!helper)
        throw QXExceptions::QXObjectNotReadyException(kNotExisting);
    return ShareHelper(helper);
}

_qxcondition QXPthreadCondition::GetType() { return QXPTHREADCONDITION; }
bool QXPthreadCondition::OkQ() { return helper != nullptr; }

bool QXPthreadCondition::PendingQ() { return TakeAndGiveBackQ(); }

} // namespace QXThreads
