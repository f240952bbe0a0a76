/* The shared directory "/tmp/VeloTrix" and the objects in it.
 *
 * Every file operation in the shared directory goes through these functions,
 * so that no symlink, hard link or entry planted by another user can redirect
 * them:
 * - the directory is made with mode 01777 (sticky, like /tmp) by fchmod on the
 *   new directory, never by changing the umask; an existing path is taken
 *   only when it is a real directory (not a symlink) owned by root or by the
 *   effective user;
 * - object names are single path components: not "", "." or "..", no "/",
 *   at most 255 bytes;
 * - objects are opened relative to the directory's descriptor with
 *   O_NOFOLLOW and O_CLOEXEC, and fstat confirms their type before use;
 * - entries are removed with unlinkat relative to the directory, only when
 *   the effective user owns them, and never a directory.
 * Functions answer a descriptor or 0 on success and -1 with errno set on
 * failure, like the calls they wrap. */
#ifndef VELOTRIX_BASE_SHARED_DIR_H
#define VELOTRIX_BASE_SHARED_DIR_H

#include "base/alloc.h"

#include <stddef.h>
#include <sys/stat.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QXSHARED_DIR_PATH "/tmp/VeloTrix"
#define QXSHARED_DIR_NAME_MAX 255

/* Options of qxshared_dir_open_object. */
enum {
    /* A file that this call creates gets exactly the given mode (fchmod),
     * whatever the umask. Without it the umask applies. */
    QXSHARED_EXACT_MODE = 1,
    /* An existing object is taken only when the effective user owns it and it
     * has a single link. */
    QXSHARED_OWNED = 2
};

/* 1 when the name is a single path component, else 0. */
int qxshared_dir_name_ok(const char *name);

/* A descriptor (O_DIRECTORY, O_CLOEXEC) of the shared directory, made first
 * when it is missing and create is 1; -1 when it is missing, is no real
 * directory or belongs to another user (EPERM). The caller closes it. */
int qxshared_dir_open(int create);
/* The same for another path (tests, other shared directories). */
int qxshared_dir_open_path(const char *path, int create);

/* Opens the object name in the directory dir with flags (O_RDONLY, O_WRONLY
 * or O_RDWR, and O_CREAT, O_EXCL, O_APPEND, O_NONBLOCK, O_TRUNC). With
 * O_CREAT the object is created exclusively first; when it exists and
 * O_EXCL was not asked, the existing one is opened. type is S_IFREG or
 * S_IFIFO: an object of another type is refused (EINVAL), and
 * an object this call created is removed again. A regular file is opened
 * without waiting, so a FIFO planted in its place cannot block the caller.
 * created, when not NULL, gets 1 when this call made the object. */
int qxshared_dir_open_object(int dir, const char *name, int flags, unsigned mode, unsigned type,
                             unsigned options, int *created);

/* mkfifo of name in dir with mode (the umask applies); fails when it
 * exists. */
int qxshared_dir_make_fifo(int dir, const char *name, unsigned mode);

/* Removes the entry name of dir when the effective user owns it and it is no
 * directory; with same given, only when it is still that file (device and
 * inode). */
int qxshared_dir_remove(int dir, const char *name, const struct stat *same);

/* fstatat of name in dir without following a symlink. */
int qxshared_dir_stat(int dir, const char *name, struct stat *status);

/* A new string "/tmp/VeloTrix/" and the first length bytes of name (fewer
 * when a NUL comes first), from allocate; NULL when those bytes are no single
 * path component or memory runs out. */
char *qxshared_dir_object_path(const char *name, size_t length, qxallocate_fn allocate);
/* The object name inside a path made by qxshared_dir_object_path. */
const char *qxshared_dir_object_name(const char *path);

#ifdef __cplusplus
}
#endif

#endif
