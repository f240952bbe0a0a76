/* The thread environment from which every sync_mutex and sync_condition is
 * made, and the thin thread functions that the library's threads are
 * started, identified and joined with. A thread is identified by the
 * platform's thread id (qxthread_id); a body (qxthread_body) takes its
 * argument pointer and answers a result pointer. Both types and the QX
 * functions are declared in link/velotrix.h (section "Time, threads and
 * synchronisation objects"). */
#ifndef VELOTRIX_BASE_THREAD_ENV_H
#define VELOTRIX_BASE_THREAD_ENV_H

#include "base/alloc.h"
#include "base/hashtable.h"
#include "base/random.h"
#include "link/velotrix.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Made by QXNewThreadEnv, freed by QXDestroyThreadEnv; every object made
 * from it must be destroyed first. */
struct thread_env {
    qxallocate_fn allocate;
    qxrelease_fn release;
    int32_t default_mutex_backend;     /* 1 (lock file) */
    int32_t default_condition_backend; /* 21 (FIFO) */
    qxrandom *random;                  /* random object names */
    qxhashtable *names;                /* entry names of the shared directory, as
                                          last loaded by QXIPCCheckNameCollision */
};

/* Hooks for process-wide thread set-up, empty on this platform. */
int unix_global_thread_initializer(thread_env *env);
void unix_global_thread_deinitializer(void);

#ifdef __cplusplus
}
#endif

#endif
