// Mutex backend 2: a POSIX semaphore of initial value 1. Kind 2 is named
// "/" and the name and shared by every process that opens the name; other
// kinds live unnamed in the caller's memory, shared between processes.
#include "base/mutex_backends.h"

#include <cerrno>
#include <cstring>

namespace {

constexpr int32_t kNamed = 2;
// The kind semaphore_mutex_open takes for a semaphore already initialised in the caller's memory.
constexpr int32_t kAttach = 1;

semaphore_mutex_data *data_of(sync_mutex *mutex) { return static_cast<semaphore_mutex_data *>(mutex->backend_data); }

// Makes the record and its holder around a semaphore, or NULL (the caller
// then undoes the semaphore).
sync_mutex *wrap(thread_env *env, int32_t kind, int32_t backend, sem_t *semaphore, char *name, int owner)
{
    sync_mutex *mutex = sync_mutex_allocate(env, kind, backend);
    auto *data = mutex ? static_cast<semaphore_mutex_data *>(env->allocate(sizeof(semaphore_mutex_data))) : nullptr;
    if (!data) {
        if (mutex)
            env->release(mutex);
        return nullptr;
    }
    data->semaphore = semaphore;
    mutex->backend_data = data;
    // The record takes over the name only here; when wrap fails it stays with the caller, which
    // releases it.
    mutex->name = name;
    mutex->owner = owner;
    return mutex;
}

// Serves create and open alike. The exclusive create comes first, so that only the call that
// really made the semaphore gets owner 1 and later unlinks the name.
sync_mutex *open_named(thread_env *env, const char *name, int64_t length, int32_t kind, int32_t backend)
{
    char *ipc_name = QXIPCName(env, name, length);
    if (!ipc_name)
        return nullptr;
    int owner = 1;
    sem_t *semaphore = sem_open(ipc_name, O_CREAT | O_EXCL, 0644, 1);
    if (semaphore == SEM_FAILED && errno == EEXIST) {
        owner = 0;
        // An existing semaphore keeps its current count, so it may already be held. If its name
        // has gone since the first call, this fails too and the result is NULL.
        semaphore = sem_open(ipc_name, 0);
    }
    if (semaphore == SEM_FAILED) {
        env->release(ipc_name);
        return nullptr;
    }
    sync_mutex *mutex = wrap(env, kind, backend, semaphore, ipc_name, owner);
    if (!mutex) {
        sem_close(semaphore);
        // Unlink only a name this call made; removing an older one would cut later openers off
        // from its present users.
        if (owner)
            sem_unlink(ipc_name);
        env->release(ipc_name);
    }
    return mutex;
}

} // namespace

extern "C" {

sync_mutex *semaphore_mutex_create(thread_env *env, const char *name, int64_t length, void *raw, int32_t kind,
                                   int32_t backend)
{
    if (kind == kNamed)
        return name ? open_named(env, name, length, kind, backend) : nullptr;
    if (!raw)
        return nullptr;
    auto *semaphore = static_cast<sem_t *>(raw);
    // Shared between processes, with count 1: the first lock takes it to 0 and the next one waits.
    if (sem_init(semaphore, 1, 1) != 0)
        return nullptr;
    sync_mutex *mutex = wrap(env, kind, backend, semaphore, nullptr, 1);
    if (!mutex)
        sem_destroy(semaphore);
    return mutex;
}

sync_mutex *semaphore_mutex_open(thread_env *env, const char *name, int64_t length, void *raw, int32_t kind,
                                 int32_t backend)
{
    if (kind == kNamed)
        return name ? open_named(env, name, length, kind, backend) : nullptr;
    if (kind != kAttach || !raw || length < 0)
        return nullptr;
    char *copy = nullptr;
    if (name) {
        auto size = static_cast<size_t>(length);
        copy = static_cast<char *>(env->allocate(size + 1));
        if (!copy)
            return nullptr;
        // The copy stops at an early NUL: "ab" with length 10 fills 2 of the 11 bytes allocated
        // and is ended at index 2.
        std::memcpy(copy, name, strnlen(name, size));
        copy[strnlen(name, size)] = '\0';
    }
    // There is no sem_init here, since that would reset a count others may be using.
    sync_mutex *mutex = wrap(env, kind, backend, static_cast<sem_t *>(raw), copy, 0);
    if (!mutex && copy)
        env->release(copy);
    return mutex;
}

void semaphore_mutex_destroy(sync_mutex *mutex)
{
    semaphore_mutex_data *data = data_of(mutex);
    if (mutex->kind == kNamed) {
        sem_close(data->semaphore);
        // Unlinking removes only the name; processes that have the semaphore open go on using it.
        if (mutex->owner)
            sem_unlink(mutex->name);
    } else if (mutex->owner) {
        // The memory under an unnamed semaphore stays the caller's and is not released.
        sem_destroy(data->semaphore);
    }
    thread_env *env = mutex->env;
    env->release(data);
    if (mutex->name)
        env->release(mutex->name);
    env->release(mutex);
}

int semaphore_mutex_lock(sync_mutex *mutex)
{
    while (sem_wait(data_of(mutex)->semaphore) != 0) {
        if (errno != EINTR)
            return 0;
    }
    return 1;
}

// The count knows no holder: a thread that never locked may post, and a post at count 1 makes it
// 2, which lets two holders in at once.
int semaphore_mutex_unlock(sync_mutex *mutex) { return sem_post(data_of(mutex)->semaphore) == 0 ? 1 : 0; }

int semaphore_mutex_check(sync_mutex *mutex)
{
    semaphore_mutex_data *data = data_of(mutex);
    return data && data->semaphore ? 1 : 0;
}

} // extern "C"
