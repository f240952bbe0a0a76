#include "runtime/QXThreads/mutex.h"

#include "runtime/QXExceptions/exceptions.h"

#include <exception>

namespace QXThreads {

QXMutex::QXMutex(QXMutexHandle *locked) : handle(locked)
{
    if (!handle)
        throw QXExceptions::QXBadArgumentException("Argument cannot be NULL.");
    if (!handle->Lock())
        throw QXExceptions::QXObjectNotReadyException("Unable to lock mutex handle.");
}

QXMutex::~QXMutex() noexcept(false)
{
    try {
        handle->Unlock();
    } catch (...) {
        // Leaving a scope by an exception must not end the process.
        if (std::uncaught_exceptions() == 0)
            throw;
    }
}

} // namespace QXThreads
