// Mutex backend 3: a POSIX thread mutex of this process, allocated by the
// backend; and backend 9, which refuses everything.
#include "base/mutex_backends.h"

namespace {

thread_mutex_data *data_of(sync_mutex *mutex) { return static_cast<thread_mutex_data *>(mutex->backend_data); }

} // namespace

extern "C" {

sync_mutex *thread_mutex_create(thread_env *env, const char *, int64_t, void *, int32_t kind, int32_t backend)
{
    sync_mutex *mutex = sync_mutex_allocate(env, kind, backend);
    auto *data = mutex ? static_cast<thread_mutex_data *>(env->allocate(sizeof(thread_mutex_data))) : nullptr;
    auto *lock = data ? static_cast<pthread_mutex_t *>(env->allocate(sizeof(pthread_mutex_t))) : nullptr;
    // Each allocation above runs only if the one before it succeeded, so a non-NULL lock means
    // that all three exist. A failure releases whatever was made, last first.
    if (!lock || pthread_mutex_init(lock, nullptr) != 0) {
        if (lock)
            env->release(lock);
        if (data)
            env->release(data);
        if (mutex)
            env->release(mutex);
        return nullptr;
    }
    data->mutex = lock;
    mutex->backend_data = data;
    return mutex;
}

void thread_mutex_destroy(sync_mutex *mutex)
{
    thread_mutex_data *data = data_of(mutex);
    thread_env *env = mutex->env;
    // No thread may hold or wait for the mutex by now. Its memory goes only after
    // pthread_mutex_destroy has finished with it.
    pthread_mutex_destroy(data->mutex);
    env->release(data->mutex);
    env->release(data);
    env->release(mutex);
}

// The mutex has default attributes: its holder must not lock it again, and must be the thread that
// unlocks it.
int thread_mutex_lock(sync_mutex *mutex) { return pthread_mutex_lock(data_of(mutex)->mutex) == 0 ? 1 : 0; }

int thread_mutex_unlock(sync_mutex *mutex) { return pthread_mutex_unlock(data_of(mutex)->mutex) == 0 ? 1 : 0; }

int thread_mutex_check(sync_mutex *mutex)
{
    thread_mutex_data *data = data_of(mutex);
    return data && data->mutex ? 1 : 0;
}

// Backend 9 makes no record, so the destroy and call functions below never look at their argument.
sync_mutex *null_mutex_create(thread_env *, const char *, int64_t, void *, int32_t, int32_t) { return nullptr; }

void null_mutex_destroy(sync_mutex *) {}

int null_mutex_call(sync_mutex *) { return 0; }

} // extern "C"
