/* Conditions: events that one party signals and another waits for, with a
 * time-out in microseconds, on a backend chosen when they are made:
 * - 21 FIFO: a FIFO in the shared directory; a signal is the byte "1". The
 *   record made by create holds the read end (the waiting side), one made by
 *   open the write end (the signalling side, normally another process);
 * - 22 pipe: an anonymous pipe of this process; a signal is the byte "1";
 * - 23 thread condition: a POSIX condition variable with its own mutex; a
 *   signal is a broadcast, lost when nobody waits;
 * - 24 semaphore: a POSIX semaphore, kind 2 named "/" and the name, kind 1
 *   unnamed in the caller's raw memory; a signal is one post;
 * - 29 none: refuses everything.
 * FIFO and pipe conditions keep signals as bytes until a consuming wait or a
 * reset takes them, semaphores count them, thread conditions keep none. The
 * record carries its backend's operations, taken once from sync_operation.
 *
 * Time-outs are in microseconds; a negative time-out means no limit.
 * Waits answer 1 when signalled; FIFO and pipe -1 when the time ran out and
 * -2 on an error (also when the FIFO's writers have all gone); thread
 * conditions 0 on time-out or failure; semaphores 0 on time-out, -2 on an
 * error.
 *
 * Named objects (FIFOs, named semaphores) that a create makes are entered in
 * the process's record file (base/sync_records.h) so that the watch thread
 * of another process can remove them after this one has died, and
 * destroying the record removes them. What an open attaches to, or a create
 * finds already there, belongs to whoever made it: it is neither recorded nor
 * removed. A record made from a raw object borrows it and leaves it alone. */
#ifndef VELOTRIX_BASE_CONDITION_H
#define VELOTRIX_BASE_CONDITION_H

#include "base/sync_operation.h"
#include "base/thread_env.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct sync_condition sync_condition;

/* Backend operations. Create (21, 22) and open (24) take the creator's
 * arguments (backend is the resolved code, never 0); from raw object (23)
 * the same without a kind; the rest take the record. */
typedef sync_condition *(*sync_condition_create_fn)(thread_env *env, const char *name, int64_t length, void *raw,
                                                    int32_t kind, int32_t reset, int32_t backend);
typedef sync_condition *(*sync_condition_from_raw_fn)(thread_env *env, const char *name, int64_t length, void *raw,
                                                      int32_t reset, int32_t backend);
typedef void (*sync_condition_destroy_fn)(sync_condition *condition);
typedef int (*sync_condition_wait_fn)(sync_condition *condition, int64_t timeout);
/* conditions holds count (at least 1) records of the backend. */
typedef int (*sync_condition_multiple_wait_fn)(sync_condition **conditions, int64_t count, int64_t timeout);
typedef int (*sync_condition_signal_fn)(sync_condition *condition);
typedef void (*sync_condition_reset_fn)(sync_condition *condition);
typedef void *(*sync_condition_raw_fn)(sync_condition *condition);
typedef int (*sync_condition_check_fn)(sync_condition *condition);

/* Made by a backend's create, open or from-raw operation (with the env's
 * allocate) through the QXCondition creators; freed by QXConditionDestroy. */
struct sync_condition {
    thread_env *env;
    char *name;         /* FIFO: the FIFO's path; semaphore kind 2: "/" and
                           the name; otherwise NULL */
    int32_t kind;       /* as passed to the creator (2 for FIFO and semaphore
                           records made from a raw object) */
    int32_t backend;    /* the condition_backend the record was made with */
    int32_t borrowed;   /* 1 when made from a raw object: destroy leaves the
                           underlying object alone */
    void *backend_data; /* the backend's own record (base/condition_backends.h) */
    sync_condition_destroy_fn destroy;
    sync_condition_wait_fn wait;
    sync_condition_multiple_wait_fn multiple_wait;
    sync_condition_signal_fn signal;
    sync_condition_reset_fn reset;
    sync_condition_raw_fn raw_object;
    sync_condition_check_fn check;
    int32_t owner;      /* 1 when this record made its named object:
                           destroying it removes the object, and the name is
                           recorded */
};

/* Creation. env is required; name may be NULL (FIFO and named semaphores
 * need one), length is its byte count; raw is the caller's object; kind 2
 * names a semaphore, kind 1 puts it in raw; reset is the consume flag: 1
 * makes a successful wait take the pending signal (FIFO and pipe: up to 256
 * pending bytes), any other value leaves it until QXConditionReset;
 * backend 0 is the env's default. NULL when the backend cannot make it. */
sync_condition *QXConditionCreate(thread_env *env, const char *name, int64_t length, void *raw, int32_t kind,
                                  int32_t reset, int32_t backend);
/* Answers exactly as QXConditionCreate (a FIFO that exists already gives
 * NULL). */
sync_condition *QXConditionCreateIfNotExist(thread_env *env, const char *name, int64_t length, void *raw,
                                            int32_t kind, int32_t reset, int32_t backend);
/* FIFO: opens the named FIFO for signalling, waiting until it has a reader
 * (NULL after about a second without one: its maker has died).
 * Pipe: raw is another pipe condition, whose pipe the new record shares
 * through descriptors of its own. Thread condition: as create. Semaphore:
 * kind 1 attaches to the semaphore in raw, kind 2 to the named one (made
 * when missing). */
sync_condition *QXConditionOpen(thread_env *env, const char *name, int64_t length, void *raw, int32_t kind,
                                int32_t reset, int32_t backend);
/* A borrowed record over a raw object as QXConditionGetRawObject answers
 * it: FIFO the address of a descriptor; pipe the address of two descriptors
 * {read end, write end} (a write end of -1 gives a condition that can only
 * be waited on); thread condition the address of a thread_condition_raw
 * pair, whose objects the record then uses; semaphore its address. */
sync_condition *QXConditionCreateFromRawObject(thread_env *env, const char *name, int64_t length, void *raw,
                                               int32_t reset, int32_t backend);
/* QXConditionCreate under random names from the env's generator: 16 names
 * of length 6, then 16 of length 7, up to length 11; NULL after 96
 * failures or when a name cannot be made. */
sync_condition *QXConditionCreateWithRandomName(thread_env *env, void *raw, int32_t kind, int32_t reset,
                                                int32_t backend);

/* Use. Each answers 0 (or does nothing) for a NULL record. */
int QXConditionWait(sync_condition *condition, int64_t timeout);
/* The index of a signalled condition (the consume rule of that condition
 * applied), -1 when the time ran out, -2 on an error: also for a NULL array,
 * a count below 1, a NULL entry or entries of different backends. FIFO and
 * pipe conditions are waited for with one poll; thread and semaphore
 * conditions with one waiter thread each and a timer thread, and a
 * semaphore count taken by a waiter that came second is given back. */
int QXMultipleConditionWait(sync_condition **conditions, int64_t count, int64_t timeout);
/* 1 when the signal went out (FIFO and pipe: also when the descriptor is
 * full, which means it is signalled already); 0 when it cannot be delivered
 * (such as through a FIFO record that holds the read end). */
int QXConditionSignal(sync_condition *condition);
/* Takes up to 256 pending bytes (FIFO and pipe); nothing for the others. */
void QXConditionReset(sync_condition *condition);
void *QXConditionGetRawObject(sync_condition *condition);
void QXConditionDestroy(sync_condition *condition);
/* 0 for NULL, a bad env or operations other than the table's for the
 * record's backend; otherwise the backend's check. */
int QXConditionIsOk(sync_condition *condition);

#ifdef __cplusplus
}
#endif

#endif
