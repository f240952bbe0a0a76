/* The four mutex backends' operations and their own records. The operations
 * are reached through sync_operation (base/sync_operation.h); nothing else
 * calls them. */
#ifndef VELOTRIX_BASE_MUTEX_BACKENDS_H
#define VELOTRIX_BASE_MUTEX_BACKENDS_H

#include "base/mutex.h"

#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Backend 1's record, made and freed with its sync_mutex. */
typedef struct lockfile_mutex_data {
    int32_t descriptor;
    struct flock write_lock; /* write lock over the whole file */
    struct flock unlock;     /* unlock of the whole file */
} lockfile_mutex_data;

/* Backend 2's holder, made and freed with its sync_mutex. */
typedef struct semaphore_mutex_data {
    sem_t *semaphore;
} semaphore_mutex_data;

/* Backend 3's holder, made and freed with its sync_mutex, which also frees
 * the thread mutex it points to. */
typedef struct thread_mutex_data {
    pthread_mutex_t *mutex;
} thread_mutex_data;

/* Zero-filled record with env, kind and backend set; NULL without memory. */
sync_mutex *sync_mutex_allocate(thread_env *env, int32_t kind, int32_t backend);

sync_mutex *lockfile_mutex_create(thread_env *env, const char *name, int64_t length, void *raw, int32_t kind,
                                  int32_t backend);
void lockfile_mutex_destroy(sync_mutex *mutex);
int lockfile_mutex_lock(sync_mutex *mutex);
/* One attempt without waiting: 1 held, 0 another process holds it, -1 an
 * error. */
int lockfile_mutex_try_lock(sync_mutex *mutex);
int lockfile_mutex_unlock(sync_mutex *mutex);
int lockfile_mutex_check(sync_mutex *mutex);

sync_mutex *semaphore_mutex_create(thread_env *env, const char *name, int64_t length, void *raw, int32_t kind,
                                   int32_t backend);
sync_mutex *semaphore_mutex_open(thread_env *env, const char *name, int64_t length, void *raw, int32_t kind,
                                 int32_t backend);
void semaphore_mutex_destroy(sync_mutex *mutex);
int semaphore_mutex_lock(sync_mutex *mutex);
int semaphore_mutex_unlock(sync_mutex *mutex);
int semaphore_mutex_check(sync_mutex *mutex);

sync_mutex *thread_mutex_create(thread_env *env, const char *name, int64_t length, void *raw, int32_t kind,
                                int32_t backend);
void thread_mutex_destroy(sync_mutex *mutex);
int thread_mutex_lock(sync_mutex *mutex);
int thread_mutex_unlock(sync_mutex *mutex);
int thread_mutex_check(sync_mutex *mutex);

sync_mutex *null_mutex_create(thread_env *env, const char *name, int64_t length, void *raw, int32_t kind,
                              int32_t backend);
void null_mutex_destroy(sync_mutex *mutex);
int null_mutex_call(sync_mutex *mutex);

#ifdef __cplusplus
}
#endif

#endif
