/* Named-object records: the shared directory of named synchronisation
 * objects and, in it, one record file per process listing the names of the
 * objects that the process created, so that they can be removed once it has
 * died.
 *
 * Record file: "/tmp/VeloTrix/<pid>" (the process id in decimal, no sign, no
 * leading zeros), one line per object: the name and "\n". Lines are only
 * appended, each with one write on an O_APPEND descriptor, so lines from
 * several threads or processes never interleave. The file is made on the first
 * append with mode 0644 (the umask applies).
 *
 * QXCreateSyncDir, QXRecordSyncObjectName, QXRemoveSyncObjectRecord and
 * QXIPCCheckNameCollision are declared in link/velotrix.h (section "Time,
 * threads and synchronisation objects"). */
#ifndef VELOTRIX_BASE_SYNC_RECORDS_H
#define VELOTRIX_BASE_SYNC_RECORDS_H

#include "link/velotrix.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The process id that a shared-directory entry name stands for when it is a
 * record file name: decimal digits only, no leading zero, a value from 1 to
 * the largest int; 0 for any other name. */
int qxsync_record_file_pid(const char *entry_name);

/* Writes the record file name of pid into buffer (of size bytes); the length
 * written, or -1 when pid is not above 0 or the buffer is too small. */
int qxsync_record_file_name(int pid, char *buffer, size_t size);

/* The thread that clears up after dead processes joins this module: it reads
 * the record files that qxsync_record_file_pid accepts, owned by the
 * effective user, and removes what they list through base/shared_dir.h. */

#ifdef __cplusplus
}
#endif

#endif
