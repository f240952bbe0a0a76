// Mutex backend 1: a file in the shared directory, locked with a whole-file
// fcntl write lock. The lock belongs to the process, so it excludes other
// processes but not other threads of this one.
#include "base/mutex_backends.h"
#include "base/shared_dir.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct flock whole_file(short type)
{
    struct flock lock;
    std::memset(&lock, 0, sizeof lock);
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    return lock;
}

bool describes_whole_file(const struct flock &lock, short type)
{
    return lock.l_type == type && lock.l_whence == SEEK_SET && lock.l_start == 0 && lock.l_len == 0;
}

lockfile_mutex_data *data_of(sync_mutex *mutex) { return static_cast<lockfile_mutex_data *>(mutex->backend_data); }

} // namespace

extern "C" {

sync_mutex *lockfile_mutex_create(thread_env *env, const char *name, int64_t length, void *, int32_t kind,
                                  int32_t backend)
{
    if (!name || length < 0)
        return nullptr;
    sync_mutex *mutex = sync_mutex_allocate(env, kind, backend);
    if (!mutex)
        return nullptr;
    mutex->name = qxshared_dir_object_path(name, static_cast<size_t>(length), env->allocate);
    auto *data = static_cast<lockfile_mutex_data *>(env->allocate(sizeof(lockfile_mutex_data)));
    int dir = mutex->name && data ? qxshared_dir_open(1) : -1;
    int made = 0;
    int fd = -1;
    if (dir >= 0) {
        // Shared with other users' processes: mode 0666 whatever the umask.
        fd = qxshared_dir_open_object(dir, qxshared_dir_object_name(mutex->name), O_RDWR | O_CREAT, 0666, S_IFREG,
                                      QXSHARED_EXACT_MODE, &made);
        close(dir);
    }
    if (fd < 0) {
        if (data)
            env->release(data);
        if (mutex->name)
            env->release(mutex->name);
        env->release(mutex);
        return nullptr;
    }
    data->descriptor = fd;
    data->write_lock = whole_file(F_WRLCK);
    data->unlock = whole_file(F_UNLCK);
    mutex->backend_data = data;
    mutex->owner = made;
    return mutex;
}

void lockfile_mutex_destroy(sync_mutex *mutex)
{
    lockfile_mutex_data *data = data_of(mutex);
    // Only the file this record made, and only while it is still that file;
    // the descriptor stays open until then, so its inode cannot be reused.
    struct stat status;
    if (mutex->owner && fstat(data->descriptor, &status) == 0) {
        int dir = qxshared_dir_open(0);
        if (dir >= 0) {
            qxshared_dir_remove(dir, qxshared_dir_object_name(mutex->name), &status);
            close(dir);
        }
    }
    close(data->descriptor);
    thread_env *env = mutex->env;
    env->release(data);
    env->release(mutex->name);
    env->release(mutex);
}

int lockfile_mutex_lock(sync_mutex *mutex)
{
    lockfile_mutex_data *data = data_of(mutex);
    // A wait interrupted by a signal goes on waiting.
    while (fcntl(data->descriptor, F_SETLKW, &data->write_lock) != 0) {
        if (errno != EINTR)
            return 0;
    }
    return 1;
}

int lockfile_mutex_try_lock(sync_mutex *mutex)
{
    lockfile_mutex_data *data = data_of(mutex);
    while (fcntl(data->descriptor, F_SETLK, &data->write_lock) != 0) {
        if (errno == EACCES || errno == EAGAIN)
            return 0;
        if (errno != EINTR)
            return -1;
    }
    return 1;
}

int lockfile_mutex_unlock(sync_mutex *mutex)
{
    lockfile_mutex_data *data = data_of(mutex);
    return fcntl(data->descriptor, F_SETLK, &data->unlock) == 0 ? 1 : 0;
}

int lockfile_mutex_check(sync_mutex *mutex)
{
    lockfile_mutex_data *data = data_of(mutex);
    return data && data->descriptor >= 0 && describes_whole_file(data->write_lock, F_WRLCK) &&
                   describes_whole_file(data->unlock, F_UNLCK)
               ? 1
               : 0;
}

} // extern "C"
