/* qxchild_table: the processes a device launched and what became of them,
 * kept in a typed hash table from process id to a small status record, so
 * that a device can tell whether its peer still runs, collect the exit of its
 * children without blocking and forget dead ones.
 *
 * Results: 2 success, 1 failure or nothing done.
 *
 * qxchild_wait_for_pid may be called from a SIGCHLD handler. It allocates
 * nothing and takes no lock. Every function keeps SIGCHLD blocked in the
 * calling thread while it works on the table, so a handler of that thread
 * never finds the table half changed; a change made by another thread is
 * fenced by a guard word, and a wait_for_pid that meets it records nothing
 * (answers 1) and leaves the change to the next call. */
#ifndef VELOTRIX_BASE_CHILD_TABLE_H
#define VELOTRIX_BASE_CHILD_TABLE_H

#include <stdint.h>
#include <sys/types.h>

#include "base/alloc.h"
#include "base/hashtable.h"

#ifdef __cplusplus
extern "C" {
#endif

/* What became of one child. Made with the table's allocate when its pid is
 * inserted and released by the table when the entry leaves. */
typedef struct child_status {
    int32_t raw_status; /* as waitpid reported it */
    int32_t state;      /* 0 running, 1 exited, 2 killed by a signal, 3 stopped */
    int32_t value;      /* exit code (1), signal number (2) or stop signal (3) */
} child_status;

enum {
    QXCHILD_RUNNING = 0,
    QXCHILD_EXITED = 1,
    QXCHILD_KILLED = 2,
    QXCHILD_STOPPED = 3
};

/* Made by qxchild_new (and released by qxchild_destroy) or laid into the
 * caller's storage by qxchild_initialize (the caller keeps the storage;
 * destroy releases only what the table holds). */
typedef struct qxchild_table {
    qxallocate_fn allocate;
    qxrelease_fn release;
    qxhashtable *pids;     /* 32-bit hash; key code 2 = pid, value code 18 = child_status * */
    int32_t caller_memory; /* 1 when the record lies in the caller's storage */
    int32_t guard;         /* 1 while a call works on the table (atomic) */
} qxchild_table;

/* NULL when either function is NULL, memory runs out or the pid table cannot
 * be made. */
qxchild_table *qxchild_new(qxallocate_fn allocate, qxrelease_fn release);
/* Makes the storage (sizeof(qxchild_table) bytes) into a table with the
 * caller-memory flag set; NULL when any argument is NULL or the pid table
 * cannot be made. */
qxchild_table *qxchild_initialize(void *storage, qxallocate_fn allocate, qxrelease_fn release);
/* Releases every status and the pid table, and the record unless it lies in
 * caller memory. NULL does nothing. */
void qxchild_destroy(qxchild_table *table);

/* 2 after entering the pid as running (an existing entry gets the fresh
 * status, its old one is released); 1 for a NULL table, a pid of 0 or below
 * (waitpid would read it as a process group) or no memory. */
int qxchild_insert_pid(qxchild_table *table, pid_t pid);
/* 2 after removing the pid's entry; 1 for a NULL table, an absent pid or a
 * failed removal. */
int qxchild_delete_pid(qxchild_table *table, pid_t pid);
/* 2 after removing every entry that exited or was killed; 1 for a NULL or
 * empty table, when the keys cannot be listed or a removal fails (entries
 * removed before stay removed). */
int qxchild_remove_dead_pids(qxchild_table *table);

/* Asks, without blocking, each child of the table in turn whether it changed
 * state (collecting an exited child) and records the first change found:
 * 2 when a change was recorded, 1 when none was. A running or stopped child
 * takes the new state; an entry that already exited or was killed is final,
 * and a report naming it ends the walk with 1. Moves the pid table's
 * iteration cursor. */
int qxchild_wait_for_pid(qxchild_table *table);

/* The state 0 to 3, or -1 for a NULL table or a pid not in the table. */
int qxchild_get_pid_status(qxchild_table *table, pid_t pid);
/* The value field, or -1 for a NULL table or a pid not in the table. */
int qxchild_get_stop_value(qxchild_table *table, pid_t pid);

#ifdef __cplusplus
}
#endif

#endif
