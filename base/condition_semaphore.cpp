// Condition backend 24: a POSIX semaphore that counts signals. Kind 2 is
// named "/" and the name and shared by every process that opens the name;
// kind 1 lives unnamed in the caller's raw memory, shared between
// processes. A new semaphore starts at 0, without a pending signal; one that
// a create finds already there keeps its count. Timed waits run against
// the monotonic clock.
#include "base/condition_backends.h"
#include "base/mutex.h"

#include <cerrno>
#include <ctime>
#include <fcntl.h>

namespace {

constexpr int32_t kNamed = 2;
constexpr int32_t kUnnamed = 1;

semaphore_condition_data *data_of(sync_condition *condition)
{
    return static_cast<semaphore_condition_data *>(condition->backend_data);
}

// Makes the record and its data around a semaphore, or NULL (the caller
// then undoes the semaphore).
sync_condition *wrap(thread_env *env, int32_t kind, int32_t backend, sem_t *semaphore, int32_t reset, char *name,
                     int owner)
{
    sync_condition *condition = sync_condition_allocate(env, kind, backend);
    auto *data = condition ? static_cast<semaphore_condition_data *>(env->allocate(sizeof(semaphore_condition_data)))
                           : nullptr;
    if (!data) {
        if (condition)
            env->release(condition);
        return nullptr;
    }
    data->semaphore = semaphore;
    data->consume = reset;
    condition->backend_data = data;
    condition->name = name;
    condition->owner = owner;
    return condition;
}

sync_condition *open_named(thread_env *env, const char *name, int64_t length, int32_t kind, int32_t reset,
                           int32_t backend)
{
    char *ipc_name = QXIPCName(env, name, length);
    if (!ipc_name)
        return nullptr;
    // Made here, it starts without a signal; attached to, it keeps the
    // signals that are pending for the others.
    int owner = 1;
    sem_t *semaphore = sem_open(ipc_name, O_CREAT | O_EXCL, 0644, 0);
    if (semaphore == SEM_FAILED && errno == EEXIST) {
        owner = 0;
        semaphore = sem_open(ipc_name, 0);
    }
    if (semaphore == SEM_FAILED) {
        env->release(ipc_name);
        return nullptr;
    }
    sync_condition *condition = wrap(env, kind, backend, semaphore, reset, ipc_name, owner);
    if (!condition) {
        sem_close(semaphore);
        if (owner)
            sem_unlink(ipc_name);
        env->release(ipc_name);
    }
    return condition;
}

} // namespace

extern "C" {

sync_condition *semaphore_condition_create(thread_env *env, const char *name, int64_t length, void *raw,
                                           int32_t kind, int32_t reset, int32_t backend)
{
    if (kind == kNamed)
        return name ? open_named(env, name, length, kind, reset, backend) : nullptr;
    if (kind != kUnnamed || !raw)
        return nullptr;
    auto *semaphore = static_cast<sem_t *>(raw);
    if (sem_init(semaphore, 1, 0) != 0)
        return nullptr;
    sync_condition *condition = wrap(env, kind, backend, semaphore, reset, nullptr, 1);
    if (!condition)
        sem_destroy(semaphore);
    return condition;
}

sync_condition *semaphore_condition_open(thread_env *env, const char *name, int64_t length, void *raw,
                                         int32_t kind, int32_t reset, int32_t backend)
{
    if (kind == kNamed)
        return name ? open_named(env, name, length, kind, reset, backend) : nullptr;
    if (kind != kUnnamed || !raw)
        return nullptr;
    return wrap(env, kind, backend, static_cast<sem_t *>(raw), reset, nullptr, 0);
}

sync_condition *semaphore_condition_from_raw(thread_env *env, const char *, int64_t, void *raw, int32_t reset,
                                             int32_t backend)
{
    if (!raw)
        return nullptr;
    return wrap(env, kNamed, backend, static_cast<sem_t *>(raw), reset, nullptr, 0);
}

void semaphore_condition_destroy(sync_condition *condition)
{
    semaphore_condition_data *data = data_of(condition);
    if (!condition->borrowed) {
        if (condition->kind == kNamed) {
            sem_close(data->semaphore);
            if (condition->owner)
                sem_unlink(condition->name);
        } else if (condition->owner) {
            sem_destroy(data->semaphore);
        }
    }
    thread_env *env = condition->env;
    env->release(data);
    if (condition->name)
        env->release(condition->name);
    env->release(condition);
}

int semaphore_condition_wait(sync_condition *condition, int64_t timeout)
{
    sem_t *semaphore = data_of(condition)->semaphore;
    int result;
    if (timeout < 0) {
        do
            result = sem_wait(semaphore);
        while (result != 0 && errno == EINTR);
    } else if (timeout == 0) {
        do
            result = sem_trywait(semaphore);
        while (result != 0 && errno == EINTR);
        if (result != 0 && errno == EAGAIN)
            return 0;
    } else {
        // One absolute deadline, so that interruptions do not stretch it.
        timespec at = qxcondition_monotonic_deadline(timeout);
        do
            result = sem_clockwait(semaphore, CLOCK_MONOTONIC, &at);
        while (result != 0 && errno == EINTR);
        if (result != 0 && errno == ETIMEDOUT)
            return 0;
    }
    return result == 0 ? 1 : -2;
}

int semaphore_condition_signal(sync_condition *condition)
{
    return sem_post(data_of(condition)->semaphore) == 0 ? 1 : 0;
}

void *semaphore_condition_raw_object(sync_condition *condition) { return data_of(condition)->semaphore; }

int semaphore_condition_check(sync_condition *condition)
{
    semaphore_condition_data *data = data_of(condition);
    return data && data->semaphore ? 1 : 0;
}

} // extern "C"
