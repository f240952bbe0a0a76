// Condition backend 23: a POSIX condition variable with its own mutex; a
// signal is a broadcast, which nobody keeps when nobody waits. Timed waits
// run against the monotonic clock, so a change of the time of day neither
// stretches nor cuts them. And backend 29, which refuses everything.
#include "base/condition_backends.h"

#include <cerrno>
#include <ctime>

namespace {

thread_condition_data *data_of(sync_condition *condition)
{
    return static_cast<thread_condition_data *>(condition->backend_data);
}

// On NULL nothing of the record is kept, and the mutex and the variable remain the caller's to
// undo.
sync_condition *wrap(thread_env *env, int32_t kind, int32_t backend, pthread_mutex_t *mutex,
                     pthread_cond_t *variable)
{
    sync_condition *condition = sync_condition_allocate(env, kind, backend);
    auto *data =
        condition ? static_cast<thread_condition_data *>(env->allocate(sizeof(thread_condition_data))) : nullptr;
    if (!data) {
        if (condition)
            env->release(condition);
        return nullptr;
    }
    data->mutex = mutex;
    data->condition = variable;
    // The same two pointers again, in the layout that thread_condition_from_raw reads, so the raw
    // object of one record can be the raw argument for another.
    data->raw.condition = variable;
    data->raw.mutex = mutex;
    condition->backend_data = data;
    return condition;
}

} // namespace

extern "C" {

sync_condition *thread_condition_create(thread_env *env, const char *, int64_t, void *, int32_t kind, int32_t,
                                        int32_t backend)
{
    auto *mutex = static_cast<pthread_mutex_t *>(env->allocate(sizeof(pthread_mutex_t)));
    auto *variable = mutex ? static_cast<pthread_cond_t *>(env->allocate(sizeof(pthread_cond_t))) : nullptr;
    // Each step runs only if the one before it succeeded, so the two flags and the two pointers
    // record how far the set-up came. If pthread_cond_init fails, for example, mutex_made is true
    // and variable_made false: the mutex is destroyed, the variable is not, and the memory of both
    // is released.
    bool mutex_made = variable && pthread_mutex_init(mutex, nullptr) == 0;
    bool variable_made = mutex_made && pthread_cond_init(variable, nullptr) == 0;
    sync_condition *condition = variable_made ? wrap(env, kind, backend, mutex, variable) : nullptr;
    if (!condition) {
        if (variable_made)
            pthread_cond_destroy(variable);
        if (mutex_made)
            pthread_mutex_destroy(mutex);
        if (variable)
            env->release(variable);
        if (mutex)
            env->release(mutex);
    }
    return condition;
}

sync_condition *thread_condition_from_raw(thread_env *env, const char *, int64_t, void *raw, int32_t,
                                          int32_t backend)
{
    // The record works with the objects behind the pair, which stay their
    // owner's.
    auto *pair = static_cast<thread_condition_raw *>(raw);
    // Only the two pointers are copied out of the pair, so the pair itself may go after this call;
    // the objects behind it must outlive the record.
    if (!pair || !pair->condition || !pair->mutex)
        return nullptr;
    return wrap(env, 0, backend, pair->mutex, pair->condition);
}

void thread_condition_destroy(sync_condition *condition)
{
    thread_condition_data *data = data_of(condition);
    thread_env *env = condition->env;
    if (!condition->borrowed) {
        // Both objects are destroyed before their memory is released. No thread may still be
        // waiting on the variable or holding the mutex here.
        pthread_cond_destroy(data->condition);
        pthread_mutex_destroy(data->mutex);
        env->release(data->condition);
        env->release(data->mutex);
    }
    env->release(data);
    env->release(condition);
}

// Gives 1 when woken and 0 for a time-out and a failure alike.
int thread_condition_wait(sync_condition *condition, int64_t timeout)
{
    thread_condition_data *data = data_of(condition);
    if (pthread_mutex_lock(data->mutex) != 0)
        return 0;
    int result;
    if (timeout < 0) {
        result = pthread_cond_wait(data->condition, data->mutex);
    } else {
        // The time-out is counted from here, after the mutex is held. With the clock at 10.7 s, a
        // time-out of 1500000 gives a deadline of 12.2 s.
        timespec at = qxcondition_monotonic_deadline(timeout);
        result = pthread_cond_clockwait(data->condition, data->mutex, CLOCK_MONOTONIC, &at);
    }
    // The wait gives the mutex up while asleep and holds it again on return, after a time-out too,
    // so this unlock serves both branches.
    pthread_mutex_unlock(data->mutex);
    return result == 0 ? 1 : 0;
}

int thread_condition_signal(sync_condition *condition)
{
    thread_condition_data *data = data_of(condition);
    if (pthread_mutex_lock(data->mutex) != 0)
        return 0;
    // Holding the mutex keeps the broadcast from falling between a waiter's lock and its sleep,
    // where it would be lost.
    int result = pthread_cond_broadcast(data->condition);
    pthread_mutex_unlock(data->mutex);
    return result == 0 ? 1 : 0;
}

// Points into the record's own data, so it is valid only until the record is destroyed.
void *thread_condition_raw_object(sync_condition *condition) { return &data_of(condition)->raw; }

int thread_condition_check(sync_condition *condition)
{
    thread_condition_data *data = data_of(condition);
    return data && data->mutex && data->condition ? 1 : 0;
}

void condition_reset_nothing(sync_condition *) {}

sync_condition *null_condition_create(thread_env *, const char *, int64_t, void *, int32_t, int32_t, int32_t)
{
    return nullptr;
}

sync_condition *null_condition_from_raw(thread_env *, const char *, int64_t, void *, int32_t, int32_t)
{
    return nullptr;
}

void null_condition_destroy(sync_condition *) {}

int null_condition_wait(sync_condition *, int64_t) { return -2; }

// Negative, because 0 and above would name the condition that was signalled.
int null_condition_multiple_wait(sync_condition **, int64_t, int64_t) { return -2; }

int null_condition_signal(sync_condition *) { return 0; }

void *null_condition_raw_object(sync_condition *) { return nullptr; }

int null_condition_check(sync_condition *) { return 0; }

} // extern "C"
