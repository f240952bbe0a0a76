#include "base/sync_operation.h"

#include "base/condition_backends.h"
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
        // Condition backend 21: FIFO in the shared directory.
        {21, 21, op(fifo_condition_create)},        // create: makes the FIFO (NULL when it exists), holds its read end; no wait
        {21, 22, op(fifo_condition_create)},        // create if not existing: the same as create; no wait
        {21, 23, op(fifo_condition_from_raw)},      // from raw: borrows the descriptor at the address; no wait
        {21, 24, op(fifo_condition_open)},          // open: holds the write end; waits up to 1 s for a reader
        {21, 25, op(fifo_condition_destroy)},       // destroy: closes, removes a FIFO it made; no wait
        {21, 26, op(fifo_condition_wait)},          // wait: 1 signalled, -1 time-out, -2 error; blocks up to the time-out
        {21, 27, op(fifo_condition_multiple_wait)}, // multiple wait: index, -1, -2 from one poll; blocks up to the time-out
        {21, 28, op(fifo_condition_signal)},        // signal: 1 written or full, 0 undeliverable; no wait
        {21, 29, op(fifo_condition_reset)},         // reset: reads pending bytes; no wait
        {21, 30, op(fifo_condition_raw_object)},    // raw object: the descriptor's address; no wait
        {21, 31, op(fifo_condition_check)},         // check: the descriptor is present; no wait
        // Condition backend 22: anonymous pipe of this process.
        {22, 21, op(pipe_condition_create)},        // create: a new non-blocking pipe; no wait
        {22, 22, op(pipe_condition_create)},        // create if not existing: the same as create; no wait
        {22, 23, op(pipe_condition_from_raw)},      // from raw: borrows the two descriptors at the address; no wait
        {22, 24, op(pipe_condition_open)},          // open: own copies of another pipe condition's ends; no wait
        {22, 25, op(pipe_condition_destroy)},       // destroy: closes both ends unless borrowed; no wait
        {22, 26, op(pipe_condition_wait)},          // wait: 1 signalled, -1 time-out, -2 error; blocks up to the time-out
        {22, 27, op(pipe_condition_multiple_wait)}, // multiple wait: index, -1, -2 from one poll; blocks up to the time-out
        {22, 28, op(pipe_condition_signal)},        // signal: 1 written or full, 0 undeliverable; no wait
        {22, 29, op(pipe_condition_reset)},         // reset: reads pending bytes; no wait
        {22, 30, op(pipe_condition_raw_object)},    // raw object: the address of {read end, write end}; no wait
        {22, 31, op(pipe_condition_check)},         // check: both ends present; no wait
        // Condition backend 23: POSIX condition variable with its own mutex.
        {23, 21, op(thread_condition_create)},    // create: a new condition and mutex; no wait
        {23, 22, op(thread_condition_create)},    // create if not existing: the same as create; no wait
        {23, 23, op(thread_condition_from_raw)},  // from raw: uses the objects of a raw pair; no wait
        {23, 24, op(thread_condition_create)},    // open: the same as create; no wait
        {23, 25, op(thread_condition_destroy)},   // destroy: destroys and frees what it made; no wait
        {23, 26, op(thread_condition_wait)},      // wait: 1 woken, 0 time-out or failure; blocks up to the time-out
        {23, 27, op(qxcondition_wait_any)},       // multiple wait: index or -1 by waiter threads, -2; blocks up to the time-out
        {23, 28, op(thread_condition_signal)},    // signal: broadcast, 1 or 0; waits for the mutex only
        {23, 29, op(condition_reset_nothing)},    // reset: nothing is pending; no wait
        {23, 30, op(thread_condition_raw_object)}, // raw object: the address of the raw pair; no wait
        {23, 31, op(thread_condition_check)},     // check: condition and mutex present; no wait
        // Condition backend 24: POSIX semaphore, named or in caller memory.
        {24, 21, op(semaphore_condition_create)},    // create: makes at 0 or attaches keeping the count; no wait
        {24, 22, op(semaphore_condition_create)},    // create if not existing: the same as create; no wait
        {24, 23, op(semaphore_condition_from_raw)},  // from raw: borrows the semaphore at the address; no wait
        {24, 24, op(semaphore_condition_open)},      // open: attaches raw memory (kind 1) or as create (kind 2); no wait
        {24, 25, op(semaphore_condition_destroy)},   // destroy: closes, removes what it made; no wait
        {24, 26, op(semaphore_condition_wait)},      // wait: takes a count, 1, 0 time-out, -2; blocks up to the time-out
        {24, 27, op(qxcondition_wait_any)},          // multiple wait: index or -1 by waiter threads, -2; blocks up to the time-out
        {24, 28, op(semaphore_condition_signal)},    // signal: posts, 1 or 0; no wait
        {24, 29, op(condition_reset_nothing)},       // reset: nothing (counts stay); no wait
        {24, 30, op(semaphore_condition_raw_object)}, // raw object: the semaphore's address; no wait
        {24, 31, op(semaphore_condition_check)},     // check: the semaphore is present; no wait
        // Condition backend 29: refuses everything.
        {29, 21, op(null_condition_create)},        // create: NULL; no wait
        {29, 22, op(null_condition_create)},        // create if not existing: NULL; no wait
        {29, 23, op(null_condition_from_raw)},      // from raw: NULL; no wait
        {29, 24, op(null_condition_create)},        // open: NULL; no wait
        {29, 25, op(null_condition_destroy)},       // destroy: nothing; no wait
        {29, 26, op(null_condition_wait)},          // wait: -2; no wait
        {29, 27, op(null_condition_multiple_wait)}, // multiple wait: -2; no wait
        {29, 28, op(null_condition_signal)},        // signal: 0; no wait
        {29, 29, op(condition_reset_nothing)},      // reset: nothing; no wait
        {29, 30, op(null_condition_raw_object)},    // raw object: NULL; no wait
        {29, 31, op(null_condition_check)},         // check: 0; no wait
    };
    for (const auto &entry : kOperations)
        if (entry.backend == backend && entry.operation == operation)
            return entry.function;
    return nullptr;
}

} // extern "C"
