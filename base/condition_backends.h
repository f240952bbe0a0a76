/* The five condition backends' operations, their own records and the two
 * waiting schemes they share: descriptor waits (FIFO and pipe) and the
 * waiter-thread wait for several conditions (thread condition and
 * semaphore). The operations are reached through sync_operation
 * (base/sync_operation.h); nothing else calls them. */
#ifndef VELOTRIX_BASE_CONDITION_BACKENDS_H
#define VELOTRIX_BASE_CONDITION_BACKENDS_H

#include "base/condition.h"

#include <pthread.h>
#include <semaphore.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* FIFO backend's record, made and freed with its sync_condition. */
typedef struct fifo_condition_data {
    int32_t descriptor; /* read end (create) or write end (open) */
    int32_t unused;
    int32_t consume;    /* the consume flag */
} fifo_condition_data;

/* Pipe backend's record, made and freed with its sync_condition. */
typedef struct pipe_condition_data {
    int32_t descriptors[2]; /* read end, write end: the raw object */
    int32_t consume;
} pipe_condition_data;

/* The raw object of a thread condition: the two objects it works with. */
typedef struct thread_condition_raw {
    pthread_cond_t *condition;
    pthread_mutex_t *mutex;
} thread_condition_raw;

/* Thread-condition backend's record, made and freed with its
 * sync_condition, which also frees the mutex and condition it made (not
 * those of a raw pair it borrowed). */
typedef struct thread_condition_data {
    pthread_mutex_t *mutex;
    pthread_cond_t *condition;
    thread_condition_raw raw;
} thread_condition_data;

/* Semaphore backend's record, made and freed with its sync_condition. */
typedef struct semaphore_condition_data {
    sem_t *semaphore;
    int32_t consume;
} semaphore_condition_data;

/* Zero-filled record with env, kind and backend set; NULL without memory. */
sync_condition *sync_condition_allocate(thread_env *env, int32_t kind, int32_t backend);

/* Descriptor waits (base/condition_wait.cpp). A time-out becomes poll's
 * milliseconds as 0 for 0, 1 for 1 to 999, else truncated thousandths;
 * negative means no limit. An interrupted poll goes on for the rest of the
 * time. With consume 1 the pending bytes (up to 256) are read; when another
 * reader took them first the wait goes on. */
int qxcondition_descriptor_wait(int descriptor, int32_t consume, int64_t timeout);
/* One poll over the descriptors of count conditions (at least 1), which
 * descriptor_of answers, with the poll entries from the first condition's
 * env; consume_of gives the consume flag of the one found. */
typedef int (*qxcondition_descriptor_fn)(sync_condition *condition);
int qxcondition_descriptors_wait(sync_condition **conditions, int64_t count, int64_t timeout,
                                 qxcondition_descriptor_fn descriptor_of, qxcondition_descriptor_fn consume_of);
/* Reads up to 256 bytes when the descriptor is readable now. */
void qxcondition_descriptor_reset(int descriptor);
/* Writes the byte "1": 1 when written or when the descriptor is full
 * (signalled already), 0 when it cannot be delivered. guarded: the reader
 * may be gone (a FIFO, a borrowed pipe), so SIGPIPE is held off, and a
 * descriptor in blocking mode is written only when it is empty. */
int qxcondition_descriptor_signal(int descriptor, int guarded);
/* The monotonic time timeout (not negative) microseconds from now, as the
 * absolute deadline of a timed wait. */
struct timespec qxcondition_monotonic_deadline(int64_t timeout);
/* Waiter threads: one per condition, calling its wait with a one-microsecond
 * time-out until one is signalled or the timer thread ends the wait. */
int qxcondition_wait_any(sync_condition **conditions, int64_t count, int64_t timeout);

sync_condition *fifo_condition_create(thread_env *env, const char *name, int64_t length, void *raw, int32_t kind,
                                      int32_t reset, int32_t backend);
sync_condition *fifo_condition_from_raw(thread_env *env, const char *name, int64_t length, void *raw,
                                        int32_t reset, int32_t backend);
sync_condition *fifo_condition_open(thread_env *env, const char *name, int64_t length, void *raw, int32_t kind,
                                    int32_t reset, int32_t backend);
void fifo_condition_destroy(sync_condition *condition);
int fifo_condition_wait(sync_condition *condition, int64_t timeout);
int fifo_condition_multiple_wait(sync_condition **conditions, int64_t count, int64_t timeout);
int fifo_condition_signal(sync_condition *condition);
void fifo_condition_reset(sync_condition *condition);
void *fifo_condition_raw_object(sync_condition *condition);
int fifo_condition_check(sync_condition *condition);

sync_condition *pipe_condition_create(thread_env *env, const char *name, int64_t length, void *raw, int32_t kind,
                                      int32_t reset, int32_t backend);
sync_condition *pipe_condition_from_raw(thread_env *env, const char *name, int64_t length, void *raw,
                                        int32_t reset, int32_t backend);
sync_condition *pipe_condition_open(thread_env *env, const char *name, int64_t length, void *raw, int32_t kind,
                                    int32_t reset, int32_t backend);
void pipe_condition_destroy(sync_condition *condition);
int pipe_condition_wait(sync_condition *condition, int64_t timeout);
int pipe_condition_multiple_wait(sync_condition **conditions, int64_t count, int64_t timeout);
int pipe_condition_signal(sync_condition *condition);
void pipe_condition_reset(sync_condition *condition);
void *pipe_condition_raw_object(sync_condition *condition);
int pipe_condition_check(sync_condition *condition);

sync_condition *thread_condition_create(thread_env *env, const char *name, int64_t length, void *raw,
                                        int32_t kind, int32_t reset, int32_t backend);
sync_condition *thread_condition_from_raw(thread_env *env, const char *name, int64_t length, void *raw,
                                          int32_t reset, int32_t backend);
void thread_condition_destroy(sync_condition *condition);
int thread_condition_wait(sync_condition *condition, int64_t timeout);
int thread_condition_signal(sync_condition *condition);
void *thread_condition_raw_object(sync_condition *condition);
int thread_condition_check(sync_condition *condition);

sync_condition *semaphore_condition_create(thread_env *env, const char *name, int64_t length, void *raw,
                                           int32_t kind, int32_t reset, int32_t backend);
sync_condition *semaphore_condition_from_raw(thread_env *env, const char *name, int64_t length, void *raw,
                                             int32_t reset, int32_t backend);
sync_condition *semaphore_condition_open(thread_env *env, const char *name, int64_t length, void *raw,
                                         int32_t kind, int32_t reset, int32_t backend);
void semaphore_condition_destroy(sync_condition *condition);
int semaphore_condition_wait(sync_condition *condition, int64_t timeout);
int semaphore_condition_signal(sync_condition *condition);
void *semaphore_condition_raw_object(sync_condition *condition);
int semaphore_condition_check(sync_condition *condition);

/* Shared by the backends without pending state or without a raw object. */
void condition_reset_nothing(sync_condition *condition);

sync_condition *null_condition_create(thread_env *env, const char *name, int64_t length, void *raw, int32_t kind,
                                      int32_t reset, int32_t backend);
sync_condition *null_condition_from_raw(thread_env *env, const char *name, int64_t length, void *raw,
                                        int32_t reset, int32_t backend);
void null_condition_destroy(sync_condition *condition);
int null_condition_wait(sync_condition *condition, int64_t timeout);
int null_condition_multiple_wait(sync_condition **conditions, int64_t count, int64_t timeout);
int null_condition_signal(sync_condition *condition);
void *null_condition_raw_object(sync_condition *condition);
int null_condition_check(sync_condition *condition);

#ifdef __cplusplus
}
#endif

#endif
