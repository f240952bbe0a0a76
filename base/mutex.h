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
 * made it: it is neither recorded nor removed.
 *
 * sync_mutex and the QX mutex functions are declared in link/velotrix.h
 * (section "Time, threads and synchronisation objects"). */
#ifndef VELOTRIX_BASE_MUTEX_H
#define VELOTRIX_BASE_MUTEX_H

#include "base/sync_operation.h"
#include "base/thread_env.h"
#include "link/velotrix.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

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

/* QXMutexLock with a bound on the wait for other processes: a lock-file
 * mutex is tried about once a millisecond until the bound (microseconds)
 * has passed; other backends lock as QXMutexLock. 1 held (the locked flag
 * set), 0 not: the bound passed, an error, or NULL. */
int qxmutex_lock_within(sync_mutex *mutex, int64_t microseconds);

#ifdef __cplusplus
}
#endif

#endif
