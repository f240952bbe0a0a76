// Condition backend 21: a FIFO in the shared directory, whose path is
// "/tmp/VeloTrix/" and the name. A signal is the byte "1". The record that
// creates the FIFO holds its read end and waits; records that open it hold
// the write end and signal, normally from other processes.
#include "base/condition_backends.h"
#include "base/shared_dir.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

fifo_condition_data *data_of(sync_condition *condition)
{
    return static_cast<fifo_condition_data *>(condition->backend_data);
}

int descriptor_of(sync_condition *condition) { return data_of(condition)->descriptor; }
int consume_of(sync_condition *condition) { return data_of(condition)->consume; }

// Makes the record and its data around a descriptor, or NULL with nothing
// kept (the caller undoes the descriptor and the path).
sync_condition *wrap(thread_env *env, int32_t kind, int32_t backend, int descriptor, int32_t reset, char *path)
{
    sync_condition *condition = sync_condition_allocate(env, kind, backend);
    auto *data =
        condition ? static_cast<fifo_condition_data *>(env->allocate(sizeof(fifo_condition_data))) : nullptr;
    if (!data) {
        if (condition)
            env->release(condition);
        return nullptr;
    }
    data->descriptor = descriptor;
    data->unused = 0;
    data->consume = reset;
    condition->backend_data = data;
    condition->name = path;
    return condition;
}

// Opens the FIFO of the shared directory, repeating an open that a signal
// interrupted.
int open_fifo(int dir, const char *name, int flags)
{
    int fd;
    do
        fd = qxshared_dir_open_object(dir, name, flags, 0, S_IFIFO, 0, nullptr);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// Opens the write end once the FIFO has a reader. Its maker holds the read
// end from the moment it is made until it removes it, so a FIFO without a
// reader for long is one whose maker died: after a short wait the open
// fails instead of waiting for good.
int open_writer(int dir, const char *name)
{
    constexpr int kTries = 1000; // about a second
    for (int attempt = 0;; attempt++) {
        int fd = open_fifo(dir, name, O_WRONLY | O_NONBLOCK);
        if (fd >= 0 || errno != ENXIO || attempt >= kTries)
            return fd;
        usleep(1000);
    }
}

} // namespace

extern "C" {

sync_condition *fifo_condition_create(thread_env *env, const char *name, int64_t length, void *, int32_t kind,
                                      int32_t reset, int32_t backend)
{
    if (!name || length < 0)
        return nullptr;
    char *path = qxshared_dir_object_path(name, static_cast<size_t>(length), env->allocate);
    if (!path)
        return nullptr;
    const char *entry = qxshared_dir_object_name(path);
    int dir = qxshared_dir_open(1);
    // mkfifo fails when the name exists: one FIFO per name.
    struct stat made;
    if (dir < 0 || qxshared_dir_make_fifo(dir, entry, 0644) != 0) {
        if (dir >= 0)
            close(dir);
        env->release(path);
        return nullptr;
    }
    bool known = qxshared_dir_stat(dir, entry, &made) == 0;
    int fd = open_fifo(dir, entry, O_RDONLY | O_NONBLOCK);
    struct stat opened;
    if (fd >= 0 && known && (fstat(fd, &opened) != 0 || opened.st_ino != made.st_ino || opened.st_dev != made.st_dev)) {
        close(fd);
        fd = -1;
    }
    sync_condition *condition = fd >= 0 ? wrap(env, kind, backend, fd, reset, path) : nullptr;
    if (!condition) {
        if (fd >= 0)
            close(fd);
        qxshared_dir_remove(dir, entry, known ? &made : nullptr);
        close(dir);
        env->release(path);
        return nullptr;
    }
    close(dir);
    condition->owner = 1;
    return condition;
}

sync_condition *fifo_condition_open(thread_env *env, const char *name, int64_t length, void *, int32_t kind,
                                    int32_t reset, int32_t backend)
{
    if (!name || length < 0)
        return nullptr;
    char *path = qxshared_dir_object_path(name, static_cast<size_t>(length), env->allocate);
    if (!path)
        return nullptr;
    int dir = qxshared_dir_open(0);
    // Non-blocking, so that signals never wait: a full FIFO is signalled
    // already.
    int fd = dir >= 0 ? open_writer(dir, qxshared_dir_object_name(path)) : -1;
    if (dir >= 0)
        close(dir);
    sync_condition *condition = fd >= 0 ? wrap(env, kind, backend, fd, reset, path) : nullptr;
    if (!condition) {
        if (fd >= 0)
            close(fd);
        env->release(path);
    }
    return condition;
}

sync_condition *fifo_condition_from_raw(thread_env *env, const char *, int64_t, void *raw, int32_t reset,
                                        int32_t backend)
{
    if (!raw)
        return nullptr;
    return wrap(env, 2, backend, *static_cast<int32_t *>(raw), reset, nullptr);
}

void fifo_condition_destroy(sync_condition *condition)
{
    fifo_condition_data *data = data_of(condition);
    if (!condition->borrowed) {
        // Only the FIFO this record made, and only while it is still that
        // one; the descriptor stays open until then.
        struct stat status;
        if (condition->owner && condition->name && fstat(data->descriptor, &status) == 0) {
            int dir = qxshared_dir_open(0);
            if (dir >= 0) {
                qxshared_dir_remove(dir, qxshared_dir_object_name(condition->name), &status);
                close(dir);
            }
        }
        close(data->descriptor);
    }
    thread_env *env = condition->env;
    env->release(data);
    if (condition->name)
        env->release(condition->name);
    env->release(condition);
}

int fifo_condition_wait(sync_condition *condition, int64_t timeout)
{
    fifo_condition_data *data = data_of(condition);
    return qxcondition_descriptor_wait(data->descriptor, data->consume, timeout);
}

int fifo_condition_multiple_wait(sync_condition **conditions, int64_t count, int64_t timeout)
{
    return qxcondition_descriptors_wait(conditions, count, timeout, descriptor_of, consume_of);
}

int fifo_condition_signal(sync_condition *condition)
{
    // The reader may be another process that has gone.
    return qxcondition_descriptor_signal(data_of(condition)->descriptor, 1);
}

void fifo_condition_reset(sync_condition *condition) { qxcondition_descriptor_reset(data_of(condition)->descriptor); }

void *fifo_condition_raw_object(sync_condition *condition) { return &data_of(condition)->descriptor; }

int fifo_condition_check(sync_condition *condition)
{
    fifo_condition_data *data = data_of(condition);
    return data && data->descriptor >= 0 ? 1 : 0;
}

} // extern "C"
