/* The thread environment from which every sync_mutex and sync_condition is
 * made, and the thin thread functions that the library's threads are
 * started, identified and joined with. */
#ifndef VELOTRIX_BASE_THREAD_ENV_H
#define VELOTRIX_BASE_THREAD_ENV_H

#include "base/alloc.h"
#include "base/hashtable.h"
#include "base/random.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Made by QXNewThreadEnv, freed by QXDestroyThreadEnv; every object made
 * from it must be destroyed first. */
typedef struct thread_env {
    qxallocate_fn allocate;
    qxrelease_fn release;
    int32_t default_mutex_backend;     /* 1 (lock file) */
    int32_t default_condition_backend; /* 21 (FIFO) */
    qxrandom *random;                  /* random object names */
    qxhashtable *names;                /* entry names of the shared directory, as
                                          last loaded by QXIPCCheckNameCollision */
} thread_env;

/* A thread is identified by the platform's thread id; a body takes its
 * argument pointer and answers a result pointer. */
typedef uint64_t qxthread_id;
typedef void *(*qxthread_body)(void *argument);

/* NULL when either function is NULL or memory runs out. Seeds the C library
 * generator (through its random generator). */
thread_env *QXNewThreadEnv(qxallocate_fn allocate, qxrelease_fn release);
/* NULL does nothing. */
void QXDestroyThreadEnv(thread_env *env);
/* 1 when env, both allocator functions, the generator and the name table
 * are all present; else 0. */
int QXThreadEnvIsOk(thread_env *env);
/* The env that a sync_mutex or sync_condition was made from (its first
 * field); NULL for NULL. */
thread_env *QXGetThreadEnv(void *object);

/* Hooks for process-wide thread set-up, empty on this platform. */
int unix_global_thread_initializer(thread_env *env);
void unix_global_thread_deinitializer(void);

/* Starts body(argument) with default attributes and writes the new thread's
 * id. argument_address is the address of the argument pointer, which is read
 * at the call (NULL passes NULL). 1, or 0 when thread or body is NULL or the
 * start fails. */
int QXThreadCreate(qxthread_id *thread, qxthread_body body, void *argument_address);
qxthread_id QXThreadSelf(void);
/* Waits for the thread and writes its result: 1, or 0 at once when result is
 * NULL, or when the join fails. */
int QXThreadJoin(qxthread_id thread, void **result);
/* Nothing. */
void QXThreadExit(void);
/* Nothing: threads carry no names on this platform. */
void QXThreadSetName(qxthread_id thread, const char *name);

#ifdef __cplusplus
}
#endif

#endif
