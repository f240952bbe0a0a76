/* Mutexes with a backend chosen when they are made: an fcntl-locked file in
 * the shared directory (excludes other processes, not threads of this one), a
 * POSIX semaphore (named, or unnamed in the caller's memory; excludes threads
 * and processes), a POSIX thread mutex (threads of this process), or a
 * placeholder that refuses everything. Lock and unlock are one indirect call
 * through the operations the record took from sync_operation.
 *
 * Named objects that a create makes are entered in the process's record file
 * (base/sync_records.h) so that they can be removed after the process has
 * died, and destroying the record removes them. An object that a create
 * finds already there, or that an open finds or makes, belongs to whoever
 * made it: it is neither recorded nor removed. */
#ifndef VELOTRIX_BASE_MUTEX_H
#define VELOTRIX_BASE_MUTEX_H

#include "base/sync_operation.h"
#include "base/thread_env.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct sync_mutex sync_mutex;

/* Backend operations 1 and 2 take the creator's six arguments (backend is
 * the resolved code, never 0); 3 to 6 take the record. */
typedef sync_mutex *(*sync_mutex_create_fn)(thread_env *env, const char *name, int64_t length, void *raw,
                                            int32_t kind, int32_t backend);
typedef void (*sync_mutex_destroy_fn)(sync_mutex *mutex);
typedef int (*sync_mutex_call_fn)(sync_mutex *mutex);

/* Made by a backend's create or open (with the env's allocate) through
 * QXMutexCreate, QXMutexOpen or QXMutexCreateWithRandomName; freed by
 * QXMutexDestroy. */
struct sync_mutex {
    thread_env *env;
    char *name;           /* backend 1: the lock file's path; backend 2, kind 2:
                             "/" and the name; backend 2 opened with kind 1: a
                             copy of the given name; otherwise NULL */
    int32_t kind;         /* backend 2: 2 named, other unnamed in caller memory */
    int32_t backend;      /* the mutex_backend the record was made with */
    void *backend_data;   /* the backend's own record (base/mutex_backends.h) */
    int32_t locked;       /* 1 after a successful lock, 0 after an unlock */
    sync_mutex_destroy_fn destroy;
    sync_mutex_call_fn lock;
    sync_mutex_call_fn unlock;
    sync_mutex_call_fn check;
    int32_t owner;        /* 1 when this record made its object: destroying it
                             removes the object, and a named one is recorded */
};

/* name may be NULL; length is its byte count; raw is the caller's memory for
 * an unnamed semaphore; kind 2 names a semaphore; backend 0 is the env's
 * default. NULL for a NULL env or when the backend's create fails. */
sync_mutex *QXMutexCreate(thread_env *env, const char *name, int64_t length, void *raw, int32_t kind,
                          int32_t backend);
/* The same with the backend's open. */
sync_mutex *QXMutexOpen(thread_env *env, const char *name, int64_t length, void *raw, int32_t kind,
                        int32_t backend);
/* QXMutexCreate under random names from the env's generator: 16 names of
 * length 6, then 16 of length 7, up to length 11; NULL after 96 failures. */
sync_mutex *QXMutexCreateWithRandomName(thread_env *env, void *raw, int32_t kind, int32_t backend);
/* The backend's destroy; NULL does nothing. */
void QXMutexDestroy(sync_mutex *mutex);
/* 1 or 0 (also for NULL); a result of 1 sets or clears the locked flag. */
int QXMutexLock(sync_mutex *mutex);
int QXMutexUnlock(sync_mutex *mutex);
/* The locked flag: a hint, not part of the exclusion (0 for NULL). */
int QXMutexIsLocked(sync_mutex *mutex);
/* 0 for NULL, a bad env or operations other than the table's for the
 * record's backend; otherwise the backend's check. */
int QXMutexIsOk(sync_mutex *mutex);

/* A new string "/" and the whole NUL-terminated name (length is not used),
 * from the env's allocate; NULL for a NULL env or name or no memory. */
char *QXIPCName(thread_env *env, const char *name, int64_t length);

/* A POSIX thread mutex in the caller's memory: 1 or 0 (0 for NULL). */
int QXRawMutexInit(void *memory);
int QXRawMutexLock(void *memory);
int QXRawMutexUnlock(void *memory);
/* NULL does nothing. */
void QXRawMutexDeinit(void *memory);

#ifdef __cplusplus
}
#endif

#endif
