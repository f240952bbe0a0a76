/* Conditions: events that one party signals and another waits for, with a
 * time-out in microseconds, on a backend chosen when they are made:
 * - 21 FIFO: a FIFO in the shared directory; a signal is the byte "1". The
 *   record made by create holds the read end (the waiting side), one made by
 *   open the write end (the signalling side, normally another process). An
 *   open waits about a second for a reader and then fails: the maker holds
 *   the read end while the FIFO exists, so a FIFO with no reader has lost
 *   its maker;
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
 * removed. A record made from a raw object borrows it and leaves it alone.
 *
 * sync_condition and the QX condition functions are declared in
 * link/velotrix.h (section "Time, threads and synchronisation objects"). */
#ifndef VELOTRIX_BASE_CONDITION_H
#define VELOTRIX_BASE_CONDITION_H

#include "base/sync_operation.h"
#include "base/thread_env.h"
#include "link/velotrix.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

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

#ifdef __cplusplus
}
#endif

#endif
