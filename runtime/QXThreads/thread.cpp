/*
 * Runs a function on a POSIX thread and hands back its exit value once it ends. The constructors
 * go through Start, and Join or the destructor collects the thread. The flags `started` and
 * `joined` keep pthread_join from being called on an id that has no thread or was joined already.
 */
#include "runtime/QXThreads/thread.h"

#include "runtime/QXExceptions/exceptions.h"
#include "runtime/QXThreads/run_threadable_object.h"

#include <exception>

namespace QXThreads {

void *QXThread::Join() { return nullptr; }
bool QXThread::StartedQ() { return started; }
void QXThread::SetName(std::string const &) {}
void QXThread::SetName(char const *) {}

QXUnixThread::QXUnixThread() = default;

QXUnixThread::QXUnixThread(QXThreadableObject *object) { Start(RunThreadableObject, object); }

QXUnixThread::QXUnixThread(StartFunction function, void *argument)
{
    if (!function)
        throw QXExceptions::QXBadArgumentException("Thread function argument cannot be a NULL pointer.");
    Start(function, argument);
}

void QXUnixThread::Start(StartFunction function, void *argument)
{
    started = false;
    // pthread_create returns its error code rather than setting errno, so the result itself goes
    // into the exception.
    int failure = pthread_create(&threadid, nullptr, function, argument);
    if (failure != 0)
        throw QXExceptions::QXOSAPIException("Pthread_create error.", static_cast<uint32_t>(failure));
    joined = false;
    started = true;
}

QXUnixThread::~QXUnixThread() noexcept(false)
{
    // An object that never started a thread has nothing to join.
    if (started && !joined) {
        try {
            Join();
        } catch (...) {
            // During unwinding a second exception leaving the destructor would terminate the
            // process, so the join failure is dropped then.
            if (std::uncaught_exceptions() == 0)
                throw;
        }
    }
    started = false;
}

void *QXUnixThread::Join()
{
    if (joined || !started)
        return result;
    void *value = nullptr;
    int failure = pthread_join(threadid, &value);
    if (failure != 0)
        throw QXExceptions::QXOSAPIException("Pthread_join error.", static_cast<uint32_t>(failure));
    result = value;
    joined = true;
    // StartedQ therefore answers false after a join, even though a thread did run.
    started = false;
    return result;
}

bool QXUnixThread::StartedQ() { return started; }
void QXUnixThread::SetName(std::string const &) {}
void QXUnixThread::SetName(char const *) {}

} // namespace QXThreads
