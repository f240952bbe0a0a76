#include "base/mutex.h"

#include "base/mutex_backends.h"
#include "base/sync_records.h"

#include <cstring>
#include <pthread.h>
#include <time.h>

namespace {

template <typename F> F operation(int32_t backend, int32_t number)
{
    return reinterpret_cast<F>(sync_operation(backend, number));
}

sync_mutex *make_mutex(thread_env *env, const char *name, int64_t length, void *raw, int32_t kind, int32_t backend,
                       int32_t how)
{
    if (!env)
        return nullptr;
    if (backend == QXMUTEX_DEFAULT)
        backend = env->default_mutex_backend;
    auto make = operation<sync_mutex_create_fn>(backend, how);
    if (!make)
        return nullptr;
    sync_mutex *mutex = make(env, name, length, raw, kind, backend);
    if (!mutex)
        return nullptr;
    mutex->destroy = operation<sync_mutex_destroy_fn>(backend, QXSYNC_MUTEX_DESTROY);
    mutex->lock = operation<sync_mutex_call_fn>(backend, QXSYNC_MUTEX_LOCK);
    mutex->unlock = operation<sync_mutex_call_fn>(backend, QXSYNC_MUTEX_UNLOCK);
    mutex->check = operation<sync_mutex_call_fn>(backend, QXSYNC_MUTEX_CHECK);
    mutex->locked = 0;
    // What an open finds or makes is shared with whoever made it: it stays
    // when this record goes, and this process does not list it.
    if (how == QXSYNC_MUTEX_OPEN)
        mutex->owner = 0;
    if (name && mutex->owner && mutex->name) {
        const char *slash = std::strrchr(mutex->name, '/');
        QXRecordSyncObjectName(slash ? slash + 1 : mutex->name);
    }
    return mutex;
}

} // namespace

extern "C" {

sync_mutex *sync_mutex_allocate(thread_env *env, int32_t kind, int32_t backend)
{
    auto *mutex = static_cast<sync_mutex *>(env->allocate(sizeof(sync_mutex)));
    if (!mutex)
        return nullptr;
    std::memset(mutex, 0, sizeof *mutex);
    mutex->env = env;
    mutex->kind = kind;
    mutex->backend = backend;
    return mutex;
}

/* name may be NULL; length is its byte count; raw is the caller's memory for
 * an unnamed semaphore; kind 2 names a semaphore; backend 0 is the env's
 * default. NULL for a NULL env or when the backend's create fails. */
sync_mutex *QXMutexCreate(thread_env *env, const char *name, int64_t length, void *raw, int32_t kind,
                          int32_t backend)
{
    return make_mutex(env, name, length, raw, kind, backend, QXSYNC_MUTEX_CREATE);
}

/* The same with the backend's open. */
sync_mutex *QXMutexOpen(thread_env *env, const char *name, int64_t length, void *raw, int32_t kind,
                        int32_t backend)
{
    return make_mutex(env, name, length, raw, kind, backend, QXSYNC_MUTEX_OPEN);
}

/* QXMutexCreate under random names from the env's generator: 16 names of
 * length 6, then 16 of length 7, up to length 11; NULL after 96 failures. */
sync_mutex *QXMutexCreateWithRandomName(thread_env *env, void *raw, int32_t kind, int32_t backend)
{
    if (!env)
        return nullptr;
    for (int64_t length = 6; length <= 11; length++) {
        for (int attempt = 0; attempt < 16; attempt++) {
            char *name = qxrandom_ascii_string(env->random, length);
            if (!name)
                return nullptr;
            sync_mutex *mutex = QXMutexCreate(env, name, length, raw, kind, backend);
            qxrandom_destroy_ascii_string(env->random, name);
            if (mutex)
                return mutex;
        }
    }
    return nullptr;
}

/* The backend's destroy; NULL does nothing. */
void QXMutexDestroy(sync_mutex *mutex)
{
    if (mutex)
        mutex->destroy(mutex);
}

/* 1 or 0 (also for NULL); a result of 1 sets or clears the locked flag. */
int QXMutexLock(sync_mutex *mutex)
{
    if (!mutex)
        return 0;
    int result = mutex->lock(mutex);
    if (result == 1)
        mutex->locked = 1;
    return result;
}

int qxmutex_lock_within(sync_mutex *mutex, int64_t microseconds)
{
    if (!mutex)
        return 0;
    if (mutex->lock != lockfile_mutex_lock)
        return QXMutexLock(mutex);
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const int64_t deadline = now.tv_sec * 1000000 + now.tv_nsec / 1000 + microseconds;
    for (;;) {
        const int result = lockfile_mutex_try_lock(mutex);
        if (result == 1) {
            mutex->locked = 1;
            return 1;
        }
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (result < 0 || now.tv_sec * 1000000 + now.tv_nsec / 1000 >= deadline)
            return 0;
        const timespec pause = {0, 1000000};
        nanosleep(&pause, nullptr);
    }
}

int QXMutexUnlock(sync_mutex *mutex)
{
    if (!mutex)
        return 0;
    int result = mutex->unlock(mutex);
    if (result == 1)
        mutex->locked = 0;
    return result;
}

/* The locked flag: a hint, not part of the exclusion (0 for NULL). */
int QXMutexIsLocked(sync_mutex *mutex) { return mutex ? mutex->locked : 0; }

/* 0 for NULL, a bad env or operations other than the table's for the
 * record's backend; otherwise the backend's check. */
int QXMutexIsOk(sync_mutex *mutex)
{
    if (!mutex || !QXThreadEnvIsOk(mutex->env))
        return 0;
    int32_t backend = mutex->backend;
    if (mutex->destroy != operation<sync_mutex_destroy_fn>(backend, QXSYNC_MUTEX_DESTROY) ||
        mutex->lock != operation<sync_mutex_call_fn>(backend, QXSYNC_MUTEX_LOCK) ||
        mutex->unlock != operation<sync_mutex_call_fn>(backend, QXSYNC_MUTEX_UNLOCK) ||
        mutex->check != operation<sync_mutex_call_fn>(backend, QXSYNC_MUTEX_CHECK) || !mutex->check)
        return 0;
    return mutex->check(mutex);
}

/* A new string "/" and the whole NUL-terminated name (length is not used),
 * from the env's allocate; NULL for a NULL env or name or no memory. */
char *QXIPCName(thread_env *env, const char *name, int64_t)
{
    if (!env || !name)
        return nullptr;
    size_t length = std::strlen(name);
    auto *ipc_name = static_cast<char *>(env->allocate(length + 2));
    if (!ipc_name)
        return nullptr;
    ipc_name[0] = '/';
    std::memcpy(ipc_name + 1, name, length + 1);
    return ipc_name;
}

/* A POSIX thread mutex in the caller's memory: 1 or 0 (0 for NULL). */
int QXRawMutexInit(void *memory)
{
    return memory && pthread_mutex_init(static_cast<pthread_mutex_t *>(memory), nullptr) == 0 ? 1 : 0;
}

int QXRawMutexLock(void *memory)
{
    return memory && pthread_mutex_lock(static_cast<pthread_mutex_t *>(memory)) == 0 ? 1 : 0;
}

int QXRawMutexUnlock(void *memory)
{
    return memory && pthread_mutex_unlock(static_cast<pthread_mutex_t *>(memory)) == 0 ? 1 : 0;
}

/* NULL does nothing. */
void QXRawMutexDeinit(void *memory)
{
    if (memory)
        pthread_mutex_destroy(static_cast<pthread_mutex_t *>(memory));
}

} // extern "C"
