/* File services: whole-file fcntl locks, the search for a program along
 * "PATH", the first word of a launch command, quote removal and the loading
 * of a directory's entry names into a typed hash table. */
#ifndef VELOTRIX_BASE_FILES_H
#define VELOTRIX_BASE_FILES_H

#include "base/alloc.h"
#include "base/hashtable.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Whole-file locks (start 0, length 0, from the start of the file). fcntl
 * locks belong to the process: they exclude other processes, never threads of
 * this one, and closing any descriptor of the file drops them. */

/* 1 when a write lock was obtained, waiting while another process holds a
 * conflicting one (a wait interrupted by a signal goes on waiting); 0 on
 * failure, for example a descriptor not open for writing. */
int qxfile_lock(int descriptor);
/* 1 when the lock was released, else 0. */
int qxfile_unlock(int descriptor);
/* 0 when no other process holds a lock that conflicts with a write lock;
 * otherwise the process id of a holder; -1 when the query fails. */
int qxfile_is_locked(int descriptor);

/* Program search. The name itself is examined first, then the name placed in
 * each directory of "PATH" (split at every ":", an empty field giving "/" and
 * the name). Temporary strings come from allocate and go back to release. */

/* 1 when a candidate exists with the owner's or the group's execute bit; 0
 * when none qualifies; -1 when memory runs out. */
int qxfile_executable_q(const char *name, qxallocate_fn allocate, qxrelease_fn release);
/* 1 when a candidate is a regular file; 0 when none is; -1 when memory runs
 * out. */
int qxfile_exists_q(const char *name, qxallocate_fn allocate, qxrelease_fn release);

/* The program path at the start of a launch command, as a new string from
 * allocate: quotes of either kind group text with spaces, a backslash makes
 * the next space a plain space (before any other character it stays), and
 * the first space outside quotes ends the word. NULL for a NULL command or
 * when memory runs out. release is not used. */
char *qxfile_get_exe_name_from_command(const char *command, qxallocate_fn allocate, qxrelease_fn release);
/* A new NUL-terminated copy of the first length bytes of text, without one
 * pair of enclosing quotes (the same single or double quote first and at
 * length - 1, length at least 2). NULL for a NULL text, a negative length or
 * no memory. release is not used. */
char *qxfile_clear_quotes(const char *text, int64_t length, qxallocate_fn allocate, qxrelease_fn release);

/* Clears the table (keyed by C strings) and, when the directory can be
 * opened, sets every entry name ("." and ".." included) as a code-17 key with
 * the 32-bit value 1. An entry that cannot be stored (a name the string hash
 * refuses, no memory) is skipped. 0, or -1 for a NULL path or table or when
 * the clear fails; a directory that cannot be opened gives 0 and an empty
 * table. */
int qxfile_load_dir_names(const char *path, qxhashtable *table);
/* The same for a directory descriptor, which stays the caller's; a negative
 * descriptor counts as a directory that cannot be opened. */
int qxfile_load_dir_names_at(int directory, qxhashtable *table);

#ifdef __cplusplus
}
#endif

#endif
