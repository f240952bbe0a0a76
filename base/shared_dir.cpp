/*
 * Opens the shared directory and creates, opens, inspects and removes entries in it. A caller
 * first gets a directory descriptor, then passes it with a bare name to the object functions, so
 * later lookups start from that directory and not from its path. These functions check the name
 * before any system call uses it. Opening an object checks what was really opened before handing
 * it over, and undoes its own creation through the removal function when a check fails. The two
 * path functions at the end only work on strings.
 */
#include "base/shared_dir.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// sizeof counts the terminating NUL, hence the minus 1: "/tmp/VeloTrix/" gives 15 - 1 = 14.
constexpr size_t kPrefixLength = sizeof(QXSHARED_DIR_PATH "/") - 1;

// Keeps errno across the clean-up calls of a failure path.
void close_keeping_errno(int fd)
{
    int saved = errno;
    close(fd);
    errno = saved;
}

// The first length bytes of name form one path component.
bool component_ok(const char *name, size_t length)
{
    if (length == 0 || length > QXSHARED_DIR_NAME_MAX || std::memchr(name, '/', length))
        return false;
    // Only the exact names "." and ".." are refused; ".a" or "..." pass.
    if (name[0] == '.' && (length == 1 || (length == 2 && name[1] == '.')))
        return false;
    return true;
}

bool acceptable_directory(const struct stat &status)
{
    return S_ISDIR(status.st_mode) && (status.st_uid == 0 || status.st_uid == geteuid());
}

// Opens path as a directory without following a final symlink and checks
// that lstat and fstat agree on a real directory of root or of this user.
int open_checked_directory(const char *path)
{
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat opened, named;
    if (fstat(fd, &opened) != 0 || lstat(path, &named) != 0) {
        close_keeping_errno(fd);
        return -1;
    }
    // If the path was replaced between open and lstat, the device or inode differs and the
    // descriptor is given up. errno is set after close, which could overwrite it.
    if (!acceptable_directory(opened) || opened.st_dev != named.st_dev || opened.st_ino != named.st_ino) {
        close(fd);
        errno = EPERM;
        return -1;
    }
    return fd;
}

} // namespace

extern "C" {

int qxshared_dir_name_ok(const char *name)
{
    if (!name)
        return 0;
    // The scan stops after 256 bytes, so an overlong name yields 256 and fails the 255 limit
    // without being read further.
    return component_ok(name, strnlen(name, QXSHARED_DIR_NAME_MAX + 1)) ? 1 : 0;
}

int qxshared_dir_open_path(const char *path, int create)
{
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    // A few rounds cover a directory that another process makes or removes
    // while this one looks.
    for (int round = 0; round < 4; round++) {
        int fd = open_checked_directory(path);
        if (fd >= 0 || errno != ENOENT || !create)
            return fd;
        // Mode 0700 keeps other users out until fchmod, which the umask does not affect, sets the
        // final mode.
        if (mkdir(path, 0700) != 0) {
            // Another process made it first: the next round opens and checks that directory,
            // leaving its mode alone.
            if (errno == EEXIST)
                continue;
            return -1;
        }
        fd = open_checked_directory(path);
        if (fd < 0)
            return -1;
        if (fchmod(fd, 01777) != 0) {
            close_keeping_errno(fd);
            return -1;
        }
        return fd;
    }
    errno = EAGAIN;
    return -1;
}

int qxshared_dir_open(int create) { return qxshared_dir_open_path(QXSHARED_DIR_PATH, create); }

int qxshared_dir_open_object(int dir, const char *name, int flags, unsigned mode, unsigned type,
                             unsigned options, int *created)
{
    if (created)
        *created = 0;
    if (!qxshared_dir_name_ok(name) || (type != S_IFREG && type != S_IFIFO)) {
        errno = EINVAL;
        return -1;
    }
    // Truncation is held back from open and done last, so a file that fails the checks keeps its
    // contents.
    const bool truncate = (flags & O_TRUNC) != 0;
    const bool caller_nonblocking = (flags & O_NONBLOCK) != 0;
    int open_flags = (flags & ~O_TRUNC) | O_NOFOLLOW | O_CLOEXEC;
    if (type == S_IFREG)
        open_flags |= O_NONBLOCK;

    int fd = -1;
    bool made = false;
    if (flags & O_CREAT) {
        for (int round = 0; round < 4 && fd < 0; round++) {
            // O_EXCL makes success proof that this call created the object, which decides below
            // whether a failure may remove it.
            fd = openat(dir, name, open_flags | O_EXCL, static_cast<mode_t>(mode));
            if (fd >= 0) {
                made = true;
                break;
            }
            if (errno != EEXIST || (flags & O_EXCL))
                return -1;
            // It exists: open it, unless it vanished meanwhile (then retry).
            fd = openat(dir, name, open_flags & ~(O_CREAT | O_EXCL));
            if (fd < 0 && errno != ENOENT)
                return -1;
        }
        if (fd < 0)
            return -1;
    } else {
        fd = openat(dir, name, open_flags);
        if (fd < 0)
            return -1;
    }

    struct stat status;
    int problem = 0;
    bool known = fstat(fd, &status) == 0;
    // The chain stops at the first problem. Type and ownership come before the steps that change
    // anything, and O_NONBLOCK is cleared again unless the caller asked for it.
    if (!known)
        problem = errno;
    else if ((status.st_mode & S_IFMT) != type)
        problem = EINVAL;
    else if (!made && (options & QXSHARED_OWNED) && (status.st_uid != geteuid() || status.st_nlink != 1))
        problem = EPERM;
    else if (made && (options & QXSHARED_EXACT_MODE) && fchmod(fd, static_cast<mode_t>(mode)) != 0)
        problem = errno;
    else if (type == S_IFREG && !caller_nonblocking && fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
        problem = errno;
    else if (truncate && ftruncate(fd, 0) != 0)
        problem = errno;
    if (problem) {
        // Removed while still open, so no other file can take its inode.
        if (made)
            qxshared_dir_remove(dir, name, known ? &status : nullptr);
        close(fd);
        // The cause was kept in problem because the removal and close may change errno.
        errno = problem;
        return -1;
    }
    if (created)
        *created = made ? 1 : 0;
    return fd;
}

int qxshared_dir_make_fifo(int dir, const char *name, unsigned mode)
{
    if (!qxshared_dir_name_ok(name)) {
        errno = EINVAL;
        return -1;
    }
    return mkfifoat(dir, name, static_cast<mode_t>(mode));
}

int qxshared_dir_stat(int dir, const char *name, struct stat *status)
{
    if (!qxshared_dir_name_ok(name) || !status) {
        errno = EINVAL;
        return -1;
    }
    return fstatat(dir, name, status, AT_SYMLINK_NOFOLLOW);
}

int qxshared_dir_remove(int dir, const char *name, const struct stat *same)
{
    struct stat status;
    if (qxshared_dir_stat(dir, name, &status) != 0)
        return -1;
    if (S_ISDIR(status.st_mode)) {
        errno = EISDIR;
        return -1;
    }
    if (status.st_uid != geteuid()) {
        errno = EPERM;
        return -1;
    }
    // ESTALE means that the name now belongs to a different file, which is left in place.
    if (same && (same->st_dev != status.st_dev || same->st_ino != status.st_ino)) {
        errno = ESTALE;
        return -1;
    }
    return unlinkat(dir, name, 0);
}

char *qxshared_dir_object_path(const char *name, size_t length, qxallocate_fn allocate)
{
    if (!name || !allocate)
        return nullptr;
    // With name "abc" and length 10, length becomes 3 and 14 + 3 + 1 = 18 bytes are allocated.
    length = strnlen(name, length);
    if (!component_ok(name, length))
        return nullptr;
    auto *path = static_cast<char *>(allocate(kPrefixLength + length + 1));
    if (!path)
        return nullptr;
    std::memcpy(path, QXSHARED_DIR_PATH "/", kPrefixLength);
    std::memcpy(path + kPrefixLength, name, length);
    path[kPrefixLength + length] = '\0';
    return path;
}

// Points into path, so it lives only as long as path does; the prefix is skipped unchecked.
const char *qxshared_dir_object_name(const char *path) { return path ? path + kPrefixLength : nullptr; }

} // extern "C"
