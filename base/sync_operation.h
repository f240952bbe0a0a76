/* The table of synchronisation backend operations: (backend, operation) ->
 * function or NULL. Records of sync_mutex and sync_condition take their
 * operations from it once, when they are made.
 *
 * Mutex backends (mutex_backend): 1 lock file, 2 POSIX semaphore, 3 thread
 * mutex, 9 none; operations 1 create, 2 open, 3 destroy, 4 lock, 5 unlock,
 * 6 check. Condition backends 21 to 24 and 29 answer the condition
 * operations 21 to 31. Every other pair gives NULL. */
#ifndef VELOTRIX_BASE_SYNC_OPERATION_H
#define VELOTRIX_BASE_SYNC_OPERATION_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* mutex_backend codes. */
enum {
    QXMUTEX_DEFAULT = 0,   /* the thread_env's default */
    QXMUTEX_LOCKFILE = 1,  /* fcntl-locked file in the shared directory */
    QXMUTEX_SEMAPHORE = 2, /* POSIX semaphore, named or in caller memory */
    QXMUTEX_THREAD = 3,    /* POSIX thread mutex of this process */
    QXMUTEX_NULL = 9       /* refuses everything */
};

/* Mutex operation numbers. */
enum {
    QXSYNC_MUTEX_CREATE = 1,
    QXSYNC_MUTEX_OPEN = 2,
    QXSYNC_MUTEX_DESTROY = 3,
    QXSYNC_MUTEX_LOCK = 4,
    QXSYNC_MUTEX_UNLOCK = 5,
    QXSYNC_MUTEX_CHECK = 6
};

/* condition_backend codes. */
enum {
    QXCONDITION_DEFAULT = 0,    /* the thread_env's default */
    QXCONDITION_FIFO = 21,      /* FIFO in the shared directory */
    QXCONDITION_PIPE = 22,      /* anonymous pipe of this process */
    QXCONDITION_THREAD = 23,    /* POSIX condition variable with its own mutex */
    QXCONDITION_SEMAPHORE = 24, /* POSIX semaphore, named or in caller memory */
    QXCONDITION_NULL = 29       /* refuses everything */
};

/* Condition operation numbers. */
enum {
    QXSYNC_CONDITION_CREATE = 21,
    QXSYNC_CONDITION_CREATE_IF_NOT_EXIST = 22,
    QXSYNC_CONDITION_FROM_RAW = 23,
    QXSYNC_CONDITION_OPEN = 24,
    QXSYNC_CONDITION_DESTROY = 25,
    QXSYNC_CONDITION_WAIT = 26,
    QXSYNC_CONDITION_MULTIPLE_WAIT = 27,
    QXSYNC_CONDITION_SIGNAL = 28,
    QXSYNC_CONDITION_RESET = 29,
    QXSYNC_CONDITION_RAW_OBJECT = 30,
    QXSYNC_CONDITION_CHECK = 31
};

/* The table answers untyped function pointers; each caller casts to the
 * operation's own type. */
typedef void (*sync_operation_fn)(void);

sync_operation_fn sync_operation(int32_t backend, int32_t operation);

#ifdef __cplusplus
}
#endif

#endif
