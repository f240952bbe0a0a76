/*
 * Passes Lock and Unlock to whatever mutex the helper's `locked` points at, so both work alike for
 * an own mutex and a caller's. A missing helper throws, while a pthread call that fails only makes
 * the answer false; QXMutex turns that into an exception when locking and ignores it when
 * unlocking. Copied handles share one helper and therefore one mutex.
 */
#include "runtime/QXThreads/pthread_mutex.h"

#include "runtime/QXExceptions/exceptions.h"
#include "runtime/QXThreads/os_failure.h"
#include "runtime/QXThreads/shared_helper.h"

namespace QXThreads {

// `locked` points into this same object, so a helper must not be copied by value: the copy would
// lock the first one's mutex.
QXPthreadMutexHelper::QXPthreadMutexHelper() : locked(&mutex)
{
    int result = pthread_mutex_init(&mutex, nullptr);
    if (result != 0)
        ThrowResult("Pthread_mutex_init error.", result);
}

QXPthreadMutexHelper::QXPthreadMutexHelper(pthread_mutex_t *raw) : locked(raw), borrowed(true) {}

QXPthreadMutexHelper::~QXPthreadMutexHelper() noexcept(false)
{
    if (!borrowed)
        pthread_mutex_destroy(&mutex);
}

QXPthreadMutexHandle::QXPthreadMutexHandle(char const *, _qxsyncmode)
    : helper(NewHelper<QXPthreadMutexHelper>("Unable to create pthread mutex helper."))
{
}

QXPthreadMutexHandle::QXPthreadMutexHandle(std::string const &, _qxsyncmode)
    : helper(NewHelper<QXPthreadMutexHelper>("Unable to create pthread mutex helper."))
{
}

QXPthreadMutexHandle::QXPthreadMutexHandle(void *raw)
    : helper(NewHelper<QXPthreadMutexHelper>("Unable to allocate new pthread mutex helper.",
                                             static_cast<pthread_mutex_t *>(raw)))
{
}

QXPthreadMutexHandle::QXPthreadMutexHandle(QXPthreadMutexHandle const &other)
    : QXUnixMutexHandle(), helper(ShareHelper(other.helper))
{
}

QXPthreadMutexHandle &QXPthreadMutexHandle::operator=(QXPthreadMutexHandle const &other)
{
    ReplaceHelper(helper, other.helper);
    return *this;
}

QXPthreadMutexHandle::~QXPthreadMutexHandle() noexcept(false) { ReleaseHelper(helper); }

bool QXPthreadMutexHandle::Lock()
{
    if (!helper)
        throw QXExceptions::QXObjectNotReadyException("Pthread mutex helper does not exist.");
    return helper->locked && pthread_mutex_lock(helper->locked) == 0;
}

bool QXPthreadMutexHandle::Unlock()
{
    if (!helper)
        throw QXExceptions::QXObjectNotReadyException("Pthread mutex helper does not exist.");
    return helper->locked && pthread_mutex_unlock(helper->locked) == 0;
}

// Tells only that a helper exists. A handle built from a null raw mutex answers true here, yet its
// Lock and Unlock answer false.
bool QXPthreadMutexHandle::OkQ() { return helper != nullptr; }

} // namespace QXThreads
