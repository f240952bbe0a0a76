/* Named-object records: the shared directory of named synchronisation
 * objects and, in it, one record file per process listing the names of the
 * objects that the process created, so that they can be removed once it has
 * died.
 *
 * Record file: "/tmp/VeloTrix/<pid>" (the process id in decimal, no sign, no
 * leading zeros), one line per object: the name and "\n". Lines are only
 * appended, each with one write on an O_APPEND descriptor, so lines from
 * several threads or processes never interleave. The file is made on the first
 * append with mode 0644 (the umask applies). */
#ifndef VELOTRIX_BASE_SYNC_RECORDS_H
#define VELOTRIX_BASE_SYNC_RECORDS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct thread_env thread_env;

/* 1 when the shared directory exists as it should or has been made (sticky,
 * mode 01777); 0 for a NULL env or when it cannot be made or is unsafe (a
 * symlink, another user's directory). */
int QXCreateSyncDir(thread_env *env);

/* Appends the name and "\n" to this process's record file under a whole-file
 * lock; 1, or 0 for a NULL name, a name that is no single path component or
 * holds a newline, or when the file cannot be opened or written. */
int QXRecordSyncObjectName(const char *name);

/* Removes this process's record file; 1 also when there is none, 0 when the
 * directory cannot be opened or the file cannot be removed. */
int QXRemoveSyncObjectRecord(void);

/* Reloads the env's name table with the entry names of the shared directory
 * and looks the first length bytes of name up in it: 1 present, 0 absent
 * (also when the directory cannot be opened), -1 for a NULL env or name, a
 * negative length or when the table cannot be reloaded. Callers that check
 * names from several threads with one env serialise those calls. */
int QXIPCCheckNameCollision(thread_env *env, const char *name, int64_t length);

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
