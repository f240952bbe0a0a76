// The two ways a failed system call leaves the threads module: with errno
// as it was right after the call, or with the error number that a pthread
// call answered itself.
#ifndef VELOTRIX_RUNTIME_QXTHREADS_OS_FAILURE_H
#define VELOTRIX_RUNTIME_QXTHREADS_OS_FAILURE_H

#include "runtime/QXExceptions/exceptions.h"

#include <cerrno>
#include <cstdint>

namespace QXThreads {

[[noreturn]] inline void ThrowErrno(char const *message)
{
    throw QXExceptions::QXOSAPIException(message, static_cast<uint32_t>(errno));
}

[[noreturn]] inline void ThrowResult(char const *message, int result)
{
    throw QXExceptions::QXOSAPIException(message, static_cast<uint32_t>(result));
}

} // namespace QXThreads

#endif
