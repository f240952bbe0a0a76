// Condition backend 22: an anonymous pipe of this process. A signal is the
// byte "1" written to the write end; waiting polls the read end. Both ends of
// a pipe this backend makes are non-blocking, so a signal never waits (a full
// pipe is signalled already) and a consuming wait never hangs in read.
#include "base/condition_backends.h"

#include <fcntl.h>
#include <unistd.h>

namespace {

pipe_condition_data *data_of(sync_condition *condition)
{
    return static_cast<pipe_condition_data *>(condition->backend_data);
}

int descriptor_of(sync_condition *condition) { return data_of(condition)->descriptors[0]; }
int consume_of(sync_condition *condition) { return data_of(condition)->consume; }

sync_condition *wrap(thread_env *env, int32_t kind, int32_t backend, int read_end, int write_end, int32_t reset)
{
    sync_condition *condition = sync_condition_allocate(env, kind, backend);
    auto *data =
        condition ? static_cast<pipe_condition_data *>(env->allocate(sizeof(pipe_condition_data))) : nullptr;
    if (!data) {
        if (condition)
            env->release(condition);
        return nullptr;
    }
    data->descriptors[0] = read_end;
    data->descriptors[1] = write_end;
    data->consume = reset;
    condition->backend_data = data;
    return condition;
}

void close_both(int read_end, int write_end)
{
    if (read_end >= 0)
        close(read_end);
    if (write_end >= 0)
        close(write_end);
}

// A descriptor of the same pipe end that this record closes on its own; a
// missing end stays missing.
int duplicate(int descriptor) { return descriptor < 0 ? -1 : fcntl(descriptor, F_DUPFD_CLOEXEC, 0); }

} // namespace

extern "C" {

sync_condition *pipe_condition_create(thread_env *env, const char *, int64_t, void *, int32_t kind, int32_t reset,
                                      int32_t backend)
{
    int ends[2];
    if (pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0)
        return nullptr;
    sync_condition *condition = wrap(env, kind, backend, ends[0], ends[1], reset);
    if (!condition)
        close_both(ends[0], ends[1]);
    return condition;
}

sync_condition *pipe_condition_open(thread_env *env, const char *, int64_t, void *raw, int32_t kind, int32_t reset,
                                    int32_t backend)
{
    // raw is the pipe condition whose pipe the new record shares.
    auto *other = static_cast<sync_condition *>(raw);
    if (!other || other->backend != QXCONDITION_PIPE || other->destroy != pipe_condition_destroy ||
        !other->backend_data)
        return nullptr;
    pipe_condition_data *theirs = data_of(other);
    int read_end = duplicate(theirs->descriptors[0]);
    int write_end = duplicate(theirs->descriptors[1]);
    bool failed = (theirs->descriptors[0] >= 0 && read_end < 0) || (theirs->descriptors[1] >= 0 && write_end < 0);
    sync_condition *condition = failed ? nullptr : wrap(env, kind, backend, read_end, write_end, reset);
    if (!condition)
        close_both(read_end, write_end);
    return condition;
}

sync_condition *pipe_condition_from_raw(thread_env *env, const char *, int64_t, void *raw, int32_t reset,
                                        int32_t backend)
{
    if (!raw)
        return nullptr;
    const int32_t *ends = static_cast<const int32_t *>(raw);
    return wrap(env, 0, backend, ends[0], ends[1], reset);
}

void pipe_condition_destroy(sync_condition *condition)
{
    pipe_condition_data *data = data_of(condition);
    if (!condition->borrowed)
        close_both(data->descriptors[0], data->descriptors[1]);
    thread_env *env = condition->env;
    env->release(data);
    env->release(condition);
}

int pipe_condition_wait(sync_condition *condition, int64_t timeout)
{
    pipe_condition_data *data = data_of(condition);
    return qxcondition_descriptor_wait(data->descriptors[0], data->consume, timeout);
}

int pipe_condition_multiple_wait(sync_condition **conditions, int64_t count, int64_t timeout)
{
    return qxcondition_descriptors_wait(conditions, count, timeout, descriptor_of, consume_of);
}

int pipe_condition_signal(sync_condition *condition)
{
    // A pipe of this record's own keeps its read end open as long as the
    // record lives; a borrowed one may have lost its reader.
    return qxcondition_descriptor_signal(data_of(condition)->descriptors[1], condition->borrowed);
}

void pipe_condition_reset(sync_condition *condition)
{
    qxcondition_descriptor_reset(data_of(condition)->descriptors[0]);
}

void *pipe_condition_raw_object(sync_condition *condition) { return data_of(condition)->descriptors; }

int pipe_condition_check(sync_condition *condition)
{
    pipe_condition_data *data = data_of(condition);
    return data && data->descriptors[0] >= 0 && data->descriptors[1] >= 0 ? 1 : 0;
}

} // extern "C"
