#include "base/condition.h"

#include "base/condition_backends.h"
#include "base/sync_records.h"

#include <cstring>

namespace {

template <typename F> F operation(int32_t backend, int32_t number)
{
    return reinterpret_cast<F>(sync_operation(backend, number));
}

// Fills the record's operations 25 to 31 from the table.
void take_operations(sync_condition *condition)
{
    int32_t backend = condition->backend;
    condition->destroy = operation<sync_condition_destroy_fn>(backend, QXSYNC_CONDITION_DESTROY);
    condition->wait = operation<sync_condition_wait_fn>(backend, QXSYNC_CONDITION_WAIT);
    condition->multiple_wait = operation<sync_condition_multiple_wait_fn>(backend, QXSYNC_CONDITION_MULTIPLE_WAIT);
    condition->signal = operation<sync_condition_signal_fn>(backend, QXSYNC_CONDITION_SIGNAL);
    condition->reset = operation<sync_condition_reset_fn>(backend, QXSYNC_CONDITION_RESET);
    condition->raw_object = operation<sync_condition_raw_fn>(backend, QXSYNC_CONDITION_RAW_OBJECT);
    condition->check = operation<sync_condition_check_fn>(backend, QXSYNC_CONDITION_CHECK);
}

// The name of the named object the record made, as the record file lists
// it: the FIFO's entry in the shared directory, the semaphore's name
// without its "/".
void record_name(sync_condition *condition)
{
    if (!condition->owner || !condition->name)
        return;
    const char *slash = std::strrchr(condition->name, '/');
    QXRecordSyncObjectName(slash ? slash + 1 : condition->name);
}

sync_condition *make_condition(thread_env *env, const char *name, int64_t length, void *raw, int32_t kind,
                               int32_t reset, int32_t backend, int32_t how)
{
    if (!env)
        return nullptr;
    if (backend == QXCONDITION_DEFAULT)
        backend = env->default_condition_backend;
    sync_condition *condition = nullptr;
    if (how == QXSYNC_CONDITION_FROM_RAW) {
        auto make = operation<sync_condition_from_raw_fn>(backend, how);
        if (!make)
            return nullptr;
        condition = make(env, name, length, raw, reset, backend);
        if (!condition)
            return nullptr;
        condition->borrowed = 1;
        condition->owner = 0;
    } else {
        auto make = operation<sync_condition_create_fn>(backend, how);
        if (!make)
            return nullptr;
        condition = make(env, name, length, raw, kind, reset, backend);
        if (!condition)
            return nullptr;
        // What an open attaches to or makes is shared with whoever made it:
        // it stays when this record goes, and this process does not list it.
        if (how == QXSYNC_CONDITION_OPEN)
            condition->owner = 0;
    }
    take_operations(condition);
    if (name)
        record_name(condition);
    return condition;
}

} // namespace

extern "C" {

sync_condition *sync_condition_allocate(thread_env *env, int32_t kind, int32_t backend)
{
    auto *condition = static_cast<sync_condition *>(env->allocate(sizeof(sync_condition)));
    if (!condition)
        return nullptr;
    std::memset(condition, 0, sizeof *condition);
    condition->env = env;
    condition->kind = kind;
    condition->backend = backend;
    return condition;
}

/* Creation. env is required; name may be NULL (FIFO and named semaphores
 * need one), length is its byte count; raw is the caller's object; kind 2
 * names a semaphore, kind 1 puts it in raw; reset is the consume flag: 1
 * makes a successful wait take the pending signal (FIFO and pipe: up to 256
 * pending bytes), any other value leaves it until QXConditionReset;
 * backend 0 is the env's default. NULL when the backend cannot make it. */
sync_condition *QXConditionCreate(thread_env *env, const char *name, int64_t length, void *raw, int32_t kind,
                                  int32_t reset, int32_t backend)
{
    return make_condition(env, name, length, raw, kind, reset, backend, QXSYNC_CONDITION_CREATE);
}

/* Answers exactly as QXConditionCreate (a FIFO that exists already gives
 * NULL). */
sync_condition *QXConditionCreateIfNotExist(thread_env *env, const char *name, int64_t length, void *raw,
                                            int32_t kind, int32_t reset, int32_t backend)
{
    return make_condition(env, name, length, raw, kind, reset, backend, QXSYNC_CONDITION_CREATE_IF_NOT_EXIST);
}

/* FIFO: opens the named FIFO for signalling, waiting until it has a reader
 * (NULL after about a second without one: its maker has died).
 * Pipe: raw is another pipe condition, whose pipe the new record shares
 * through descriptors of its own. Thread condition: as create. Semaphore:
 * kind 1 attaches to the semaphore in raw, kind 2 to the named one (made
 * when missing). */
sync_condition *QXConditionOpen(thread_env *env, const char *name, int64_t length, void *raw, int32_t kind,
                                int32_t reset, int32_t backend)
{
    return make_condition(env, name, length, raw, kind, reset, backend, QXSYNC_CONDITION_OPEN);
}

/* A borrowed record over a raw object as QXConditionGetRawObject answers
 * it: FIFO the address of a descriptor; pipe the address of two descriptors
 * {read end, write end} (a write end of -1 gives a condition that can only
 * be waited on); thread condition the address of a thread_condition_raw
 * pair, whose objects the record then uses; semaphore its address. */
sync_condition *QXConditionCreateFromRawObject(thread_env *env, const char *name, int64_t length, void *raw,
                                               int32_t reset, int32_t backend)
{
    return make_condition(env, name, length, raw, 0, reset, backend, QXSYNC_CONDITION_FROM_RAW);
}

/* QXConditionCreate under random names from the env's generator: 16 names
 * of length 6, then 16 of length 7, up to length 11; NULL after 96
 * failures or when a name cannot be made. */
sync_condition *QXConditionCreateWithRandomName(thread_env *env, void *raw, int32_t kind, int32_t reset,
                                                int32_t backend)
{
    if (!env)
        return nullptr;
    for (int64_t length = 6; length <= 11; length++) {
        for (int attempt = 0; attempt < 16; attempt++) {
            char *name = qxrandom_ascii_string(env->random, length);
            if (!name)
                return nullptr;
            sync_condition *condition = QXConditionCreate(env, name, length, raw, kind, reset, backend);
            qxrandom_destroy_ascii_string(env->random, name);
            if (condition)
                return condition;
        }
    }
    return nullptr;
}

/* Use. Each answers 0 (or does nothing) for a NULL record. */
int QXConditionWait(sync_condition *condition, int64_t timeout)
{
    return condition ? condition->wait(condition, timeout) : 0;
}

/* The index of a signalled condition (the consume rule of that condition
 * applied), -1 when the time ran out, -2 on an error: also for a NULL array,
 * a count below 1, a NULL entry or entries of different backends. FIFO and
 * pipe conditions are waited for with one poll; thread and semaphore
 * conditions with one waiter thread each and a timer thread, and a
 * semaphore count taken by a waiter that came second is given back. */
int QXMultipleConditionWait(sync_condition **conditions, int64_t count, int64_t timeout)
{
    if (!conditions || count < 1 || !conditions[0])
        return -2;
    // One backend serves the whole call, so every entry must be its own.
    sync_condition *first = conditions[0];
    for (int64_t i = 1; i < count; i++)
        if (!conditions[i] || conditions[i]->backend != first->backend ||
            conditions[i]->multiple_wait != first->multiple_wait)
            return -2;
    return first->multiple_wait(conditions, count, timeout);
}

/* 1 when the signal went out (FIFO and pipe: also when the descriptor is
 * full, which means it is signalled already); 0 when it cannot be delivered
 * (such as through a FIFO record that holds the read end). */
int QXConditionSignal(sync_condition *condition) { return condition ? condition->signal(condition) : 0; }

/* Takes up to 256 pending bytes (FIFO and pipe); nothing for the others. */
void QXConditionReset(sync_condition *condition)
{
    if (condition)
        condition->reset(condition);
}

void *QXConditionGetRawObject(sync_condition *condition)
{
    return condition ? condition->raw_object(condition) : nullptr;
}

void QXConditionDestroy(sync_condition *condition)
{
    if (condition)
        condition->destroy(condition);
}

/* 0 for NULL, a bad env or operations other than the table's for the
 * record's backend; otherwise the backend's check. */
int QXConditionIsOk(sync_condition *condition)
{
    if (!condition || !QXThreadEnvIsOk(condition->env))
        return 0;
    int32_t backend = condition->backend;
    if (condition->destroy != operation<sync_condition_destroy_fn>(backend, QXSYNC_CONDITION_DESTROY) ||
        condition->wait != operation<sync_condition_wait_fn>(backend, QXSYNC_CONDITION_WAIT) ||
        condition->multiple_wait !=
            operation<sync_condition_multiple_wait_fn>(backend, QXSYNC_CONDITION_MULTIPLE_WAIT) ||
        condition->signal != operation<sync_condition_signal_fn>(backend, QXSYNC_CONDITION_SIGNAL) ||
        condition->reset != operation<sync_condition_reset_fn>(backend, QXSYNC_CONDITION_RESET) ||
        condition->raw_object != operation<sync_condition_raw_fn>(backend, QXSYNC_CONDITION_RAW_OBJECT) ||
        condition->check != operation<sync_condition_check_fn>(backend, QXSYNC_CONDITION_CHECK) ||
        !condition->check)
        return 0;
    return condition->check(condition);
}

} // extern "C"
