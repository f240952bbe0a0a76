#include "base/sync_operation.h"

#include "base/mutex_backends.h"

namespace {

struct sync_operation_entry {
    int32_t backend;
    int32_t operation;
    sync_operation_fn function;
};

template <typename F> sync_operation_fn op(F function)
{
    return reinterpret_cast<sync_operation_fn>(function);
}

} // namespace

extern "C" {

sync_operation_fn sync_operation(int32_t backend, int32_t operation)
{
    // Every backend operation of the library, each saying what it answers
    // and whether it may wait for another thread or process. Made on first
    // use, so records made during static initialisation elsewhere find it.
    static const sync_operation_entry kOperations[] = {
        // Mutex backend 1: fcntl-locked file in the shared directory.
        {1, 1, op(lockfile_mutex_create)},  // create: opens or makes the lock file; no wait
        {1, 2, op(lockfile_mutex_create)},  // open: the same as create; no wait
        {1, 3, op(lockfile_mutex_destroy)}, // destroy: closes, removes a file it made; no wait
        {1, 4, op(lockfile_mutex_lock)},    // lock: 1 when the write lock is held; blocks on other processes
        {1, 5, op(lockfile_mutex_unlock)},  // unlock: 1 when released; no wait
        {1, 6, op(lockfile_mutex_check)},   // check: descriptor and lock descriptions intact; no wait
        // Mutex backend 2: POSIX semaphore, named or in caller memory.
        {2, 1, op(semaphore_mutex_create)},  // create: makes or attaches the semaphore; no wait
        {2, 2, op(semaphore_mutex_open)},    // open: attaches raw memory (kind 1) or as create (kind 2); no wait
        {2, 3, op(semaphore_mutex_destroy)}, // destroy: closes, removes a name it made; no wait
        {2, 4, op(semaphore_mutex_lock)},    // lock: takes the count; blocks
        {2, 5, op(semaphore_mutex_unlock)},  // unlock: posts; no wait
        {2, 6, op(semaphore_mutex_check)},   // check: holder and semaphore present; no wait
        // Mutex backend 3: POSIX thread mutex of this process.
        {3, 1, op(thread_mutex_create)},  // create: a new initialised mutex; no wait
        {3, 2, op(thread_mutex_create)},  // open: the same as create; no wait
        {3, 3, op(thread_mutex_destroy)}, // destroy: destroys and frees it; no wait
        {3, 4, op(thread_mutex_lock)},    // lock: 1 when locked; blocks on other threads
        {3, 5, op(thread_mutex_unlock)},  // unlock: 1 when unlocked; no wait
        {3, 6, op(thread_mutex_check)},   // check: the mutex is present; no wait
        // Mutex backend 9: refuses everything.
        {9, 1, op(null_mutex_create)},  // create: NULL; no wait
        {9, 2, op(null_mutex_create)},  // open: NULL; no wait
        {9, 3, op(null_mutex_destroy)}, // destroy: nothing; no wait
        {9, 4, op(null_mutex_call)},    // lock: 0; no wait
        {9, 5, op(null_mutex_call)},    // unlock: 0; no wait
        {9, 6, op(null_mutex_call)},    // check: 0; no wait
        // Condition backends 21 to 24 and 29 (operations 21 to 31) follow here.
    };
    for (const auto &entry : kOperations)
        if (entry.backend == backend && entry.operation == operation)
            return entry.function;
    return nullptr;
}

} // extern "C"
