/* The sync-object watch thread: once per process it clears up after dead
 * processes in the shared directory "/tmp/VeloTrix". Each pass (the first at
 * once, then every 300 seconds or when woken) reads the record file of every
 * process that is no longer alive, removes the objects it lists and then the
 * record file itself.
 *
 * Only what a dead process of the same user left is touched: a record file
 * is read only when its name is a process id in decimal above 0 and it is a
 * regular file owned by the effective user (not a symlink); only complete
 * lines that end in a newline count, each naming one entry of the directory
 * (a single path component that is no record-file name); entries are removed
 * relative to the directory, only when the effective user owns them, and
 * never a directory.
 *
 * QXStartSyncObjectWatchThread and QXEndSyncObjectWatchThread are declared in
 * link/velotrix.h (section "Time, threads and synchronisation objects"). */
#ifndef VELOTRIX_BASE_SYNC_WATCH_H
#define VELOTRIX_BASE_SYNC_WATCH_H

#include "base/condition.h"
#include "base/thread_env.h"
#include "link/velotrix.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Made by QXStartSyncObjectWatchThread with the env's allocate, freed by
 * QXEndSyncObjectWatchThread with its release. */
struct sync_object_watch_record {
    thread_env *env;
    qxthread_id thread;
    int32_t stop;          /* 0 at start; set (atomically) to end the thread */
    sync_condition *wake;  /* pipe condition (backend 22, kind 2, consume 1)
                              that ends the wait between passes */
    int32_t process;       /* the process that started the thread */
};

/* The process's one watch thread, under the process-wide watch mutex (made
 * by static initialisation and never destroyed, so that it can be taken at
 * any time). A caller must not hold it already. */

/* Starts the watch thread when none started here is running in this
 * process: the new record, which the caller keeps and hands back to
 * qxsync_watch_end_started; NULL when one runs already or when it cannot
 * be started. */
sync_object_watch_record *qxsync_watch_start_if_stopped(thread_env *env);
/* Stops the thread that qxsync_watch_start_if_stopped started, removes this
 * process's record file and marks the thread stopped, so that a later call
 * starts a new one. Nothing for NULL or another record. */
void qxsync_watch_end_started(sync_object_watch_record *watch);
/* 1 while a thread that qxsync_watch_start_if_stopped started runs in this
 * process, else 0. */
int qxsync_watch_running(void);

/* Microseconds between passes (300000000 by default; tests shorten it),
 * read by every watch thread before each wait. 0 restores the default. */
void qxsync_watch_set_interval(uint64_t microseconds);
uint64_t qxsync_watch_interval(void);

#ifdef __cplusplus
}
#endif

#endif
