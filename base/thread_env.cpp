#include "base/thread_env.h"

#include <pthread.h>

static_assert(sizeof(pthread_t) == sizeof(qxthread_id), "thread ids are 64-bit");

extern "C" {

int unix_global_thread_initializer(thread_env *) { return 1; }
void unix_global_thread_deinitializer(void) {}

/* NULL when either function is NULL or memory runs out. Seeds the C library
 * generator (through its random generator). */
thread_env *QXNewThreadEnv(qxallocate_fn allocate, qxrelease_fn release)
{
    if (!allocate || !release)
        return nullptr;
    auto *env = static_cast<thread_env *>(allocate(sizeof(thread_env)));
    if (!env)
        return nullptr;
    env->random = qxrandom_new(allocate, release);
    if (!env->random) {
        release(env);
        return nullptr;
    }
    env->names = qxhashtable_new(allocate, release, qxhashtable_string_hashfunc, nullptr);
    if (!env->names) {
        qxrandom_destroy(env->random);
        release(env);
        return nullptr;
    }
    env->allocate = allocate;
    env->release = release;
    env->default_mutex_backend = 1;
    env->default_condition_backend = 21;
    if (!unix_global_thread_initializer(env)) {
        qxhashtable_destroy(env->names);
        qxrandom_destroy(env->random);
        release(env);
        return nullptr;
    }
    return env;
}

/* NULL does nothing. */
void QXDestroyThreadEnv(thread_env *env)
{
    if (!env)
        return;
    unix_global_thread_deinitializer();
    qxrandom_destroy(env->random);
    qxhashtable_destroy(env->names);
    env->release(env);
}

/* 1 when env, both allocator functions, the generator and the name table
 * are all present; else 0. */
int QXThreadEnvIsOk(thread_env *env)
{
    return env && env->allocate && env->release && env->random && env->names ? 1 : 0;
}

/* The env that a sync_mutex or sync_condition was made from (its first
 * field); NULL for NULL. */
thread_env *QXGetThreadEnv(void *object) { return object ? *static_cast<thread_env **>(object) : nullptr; }

/* Starts body(argument) with default attributes and writes the new thread's
 * id. argument_address is the address of the argument pointer, which is read
 * at the call (NULL passes NULL). 1, or 0 when thread or body is NULL or the
 * start fails. */
int QXThreadCreate(qxthread_id *thread, qxthread_body body, void *argument_address)
{
    if (!thread || !body)
        return 0;
    void *argument = argument_address ? *static_cast<void **>(argument_address) : nullptr;
    pthread_t id;
    if (pthread_create(&id, nullptr, body, argument) != 0)
        return 0;
    *thread = static_cast<qxthread_id>(id);
    return 1;
}

qxthread_id QXThreadSelf(void) { return static_cast<qxthread_id>(pthread_self()); }

/* Waits for the thread and writes its result: 1, or 0 at once when result is
 * NULL, or when the join fails. */
int QXThreadJoin(qxthread_id thread, void **result)
{
    if (!result)
        return 0;
    return pthread_join(static_cast<pthread_t>(thread), result) == 0 ? 1 : 0;
}

/* Nothing. */
void QXThreadExit(void) {}

/* Nothing: threads carry no names on this platform. */
void QXThreadSetName(qxthread_id, const char *) {}

} // extern "C"
