#include "base/sync_records.h"

#include "base/files.h"
#include "base/shared_dir.h"
#include "base/thread_env.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr size_t kRecordNameSize = 16;

// Writes all of the bytes; a partial write goes on with the rest and an
// interrupted one is repeated.
bool write_all(int fd, const char *bytes, size_t size)
{
    while (size > 0) {
        ssize_t wrote = write(fd, bytes, size);
        if (wrote < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        bytes += wrote;
        size -= static_cast<size_t>(wrote);
    }
    return true;
}

bool own_record_name(char (&name)[kRecordNameSize])
{
    return qxsync_record_file_name(static_cast<int>(getpid()), name, sizeof name) > 0;
}

} // namespace

extern "C" {

int qxsync_record_file_pid(const char *entry_name)
{
    if (!entry_name || entry_name[0] < '1' || entry_name[0] > '9')
        return 0;
    long long value = 0;
    for (const char *p = entry_name; *p; p++) {
        if (*p < '0' || *p > '9')
            return 0;
        value = value * 10 + (*p - '0');
        if (value > INT_MAX)
            return 0;
    }
    return static_cast<int>(value);
}

int qxsync_record_file_name(int pid, char *buffer, size_t size)
{
    if (pid <= 0 || !buffer)
        return -1;
    int written = std::snprintf(buffer, size, "%d", pid);
    if (written < 0 || static_cast<size_t>(written) >= size)
        return -1;
    return written;
}

/* 1 when the shared directory exists as it should or has been made (sticky,
 * mode 01777); 0 for a NULL env or when it cannot be made or is unsafe (a
 * symlink, another user's directory). */
int QXCreateSyncDir(thread_env *env)
{
    if (!env)
        return 0;
    int dir = qxshared_dir_open(1);
    if (dir < 0)
        return 0;
    close(dir);
    return 1;
}

/* Appends the name and "\n" to this process's record file under a whole-file
 * lock; 1, or 0 for a NULL name, a name that is no single path component or
 * holds a newline, or when the file cannot be opened or written. */
int QXRecordSyncObjectName(const char *name)
{
    if (!qxshared_dir_name_ok(name) || std::strchr(name, '\n'))
        return 0;
    char record[kRecordNameSize];
    if (!own_record_name(record))
        return 0;
    // The name and its newline go out in one write.
    char line[QXSHARED_DIR_NAME_MAX + 2];
    size_t length = std::strlen(name);
    std::memcpy(line, name, length);
    line[length++] = '\n';

    int dir = qxshared_dir_open(1);
    if (dir < 0)
        return 0;
    int fd = qxshared_dir_open_object(dir, record, O_WRONLY | O_APPEND | O_CREAT, 0644, S_IFREG, QXSHARED_OWNED,
                                      nullptr);
    close(dir);
    if (fd < 0)
        return 0;
    int ok = 0;
    if (qxfile_lock(fd)) {
        ok = write_all(fd, line, length) ? 1 : 0;
        qxfile_unlock(fd);
    }
    close(fd);
    return ok;
}

/* Reloads the env's name table with the entry names of the shared directory
 * and looks the first length bytes of name up in it: 1 present, 0 absent
 * (also when the directory cannot be opened), -1 for a NULL env or name, a
 * negative length or when the table cannot be reloaded. Callers that check
 * names from several threads with one env serialise those calls. */
int QXIPCCheckNameCollision(thread_env *env, const char *name, int64_t length)
{
    if (!env || !name || length < 0)
        return -1;
    int dir = qxshared_dir_open(0);
    int loaded = qxfile_load_dir_names_at(dir, env->names);
    if (dir >= 0)
        close(dir);
    if (loaded != 0)
        return -1;
    return qxhashtable_get(env->names, name, QX_TV_CSTRING, static_cast<uint64_t>(length)) ? 1 : 0;
}

/* Removes this process's record file; 1 also when there is none, 0 when the
 * directory cannot be opened or the file cannot be removed. */
int QXRemoveSyncObjectRecord(void)
{
    char record[kRecordNameSize];
    if (!own_record_name(record))
        return 0;
    int dir = qxshared_dir_open(0);
    if (dir < 0)
        return 0;
    int result = qxshared_dir_remove(dir, record, nullptr) == 0 || errno == ENOENT ? 1 : 0;
    close(dir);
    return result;
}

} // extern "C"
