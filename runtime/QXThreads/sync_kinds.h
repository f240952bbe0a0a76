// The kinds and modes by which the factory makes mutex handles and
// conditions. They number the objects of the class library only: the base
// services' mutex and condition backends (base/sync_operation.h) count
// differently, and neither is ever converted to the other by value.
#ifndef VELOTRIX_RUNTIME_QXTHREADS_SYNC_KINDS_H
#define VELOTRIX_RUNTIME_QXTHREADS_SYNC_KINDS_H

#include <cstdint>

namespace QXThreads {

// Mutex handle kinds; 0 asks for the factory's default.
enum _qxmutex : int32_t {
    QXSEMAPHOREMUTEX = 1,   // POSIX named semaphore
    QXFILELOCKINGMUTEX = 2, // lock file in "/tmp/VeloTrix" with an fcntl record lock
    QXPTHREADMUTEX = 3      // POSIX thread mutex of this process
};

// Condition kinds; 0 asks for the factory's default.
enum _qxcondition : int32_t {
    QXFIFOCONDITION = 1,     // named FIFO
    QXPIPECONDITION = 2,     // anonymous pipe of this process
    QXPTHREADCONDITION = 3,  // POSIX condition variable with its mutex
    QXSEMAPHORECONDITION = 4 // POSIX named semaphore
};

// What a successful wait does with the signal.
enum _qxcondreset : int32_t {
    QXAUTORESET = 0,  // consumes it
    QXMANUALRESET = 1 // leaves it until Reset
};

// How a condition or handle is made; the mutex kinds accept and ignore it.
enum _qxsyncmode : int32_t {
    QXCREATE = 0,
    QXCREATEIFNOTEXIST = 1,
    QXCREATEFROMRAW = 2, // wraps an object the caller already has
    QXOPEN = 3
};

// Asks a named semaphore or lock file to be made new: an existing object of
// the name is refused instead of shared. The factory's unnamed creations
// pass it, so that a drawn name that someone else uses is a failed try.
struct QXExclusiveCreation {};

} // namespace QXThreads

#endif
