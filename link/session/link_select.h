/* Link core, session (link records, greeting, features, opening, select, yield, tables).
 *
 * Link select and ready-parallel: waiting on several links at once.
 *
 * QXLinkSelect (64-bit) and QXReadyParallel (32-bit) answer the index of the
 * first link that has something to read. Each link is first flushed, so that
 * a peer waiting for its output can answer; a link that QXReady finds ready
 * answers at once. For the others the link's device is asked for its type
 * and then for the descriptor that becomes readable when data arrives, and
 * one poll waits on all of them. Answers: the index, -2 when the time ran
 * out, -1 on failure (no environment or record, no memory, a device type
 * without a descriptor, a device refusing the type or descriptor question,
 * a poll failure other than an interruption). Nothing is written to the
 * links' error words.
 *
 * The time-out is seconds and microseconds; either of them negative means
 * no limit. It is taken in whole milliseconds (a wait of 1 to 999
 * microseconds is one millisecond, never a mere look), at most the largest
 * 32-bit count of milliseconds. A signal that interrupts the wait does not
 * end it: the poll goes on with the time that remains.
 *
 * Each environment holds two records, one per function, made at start-up
 * and destroyed at its end. A record is shared by every caller of the
 * environment: two threads must not select through one environment at the
 * same time.
 *
 * The QX functions are also declared in link/velotrix.h (section
 * "Transfer, alignment, link select and test points").
 *
 * Plain C. */
#ifndef VELOTRIX_LINK_SESSION_LINK_SELECT_H
#define VELOTRIX_LINK_SESSION_LINK_SELECT_H

#include "link/velotrix.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Descriptors a record holds when made. */
#define QXSELECT_FIRST_CAPACITY 20
/* Answers besides an index. */
#define QXSELECT_FAILED (-1)
#define QXSELECT_TIMED_OUT (-2)

/* Made by QXNewLinkSelectEnv or QXNewReadyParallelEnv (through the
 * environment's allocate) at the environment's start-up and freed by the
 * matching destroy function (through the release kept here) at its end. The
 * descriptor array is the record's own; it grows when a call has more links
 * than it holds and is kept for the next call. */
struct link_select_env {
    qxallocate_fn allocate;
    qxrelease_fn release;
    int64_t capacity;      /* descriptors the array holds */
    int32_t *descriptors;  /* capacity entries, one per link of a call */
};

/* The record helpers: a new record with an array of 20 descriptors (NULL for
 * a NULL environment or no memory), and its destruction (nothing for NULL). */
link_select_env *unix_new_lsenv(environment_record *env);
link_select_env *unix_new_env(environment_record *env);
void unix_destroy_lsenv(link_select_env *record);
void unix_destroy_env(link_select_env *record);

/* The selection over a record. */
int64_t unix_link_select(link_select_env *record, link_record **links, int64_t count, qxselect_timeout timeout);
int32_t unix_ready_parallel(link_select_env *record, link_record **links, int32_t count,
                            qxselect_timeout timeout);

/* The poll time-out in milliseconds: -1 (no limit) when either part is
 * negative; otherwise the whole milliseconds, clamped to the largest 32-bit
 * value, and 1 for a wait below one millisecond that is not zero. */
int32_t qxselect_timeout_ms(qxselect_timeout timeout);

#ifdef __cplusplus
}
#endif

#endif
