// Signal-handler environments: the process-wide registry, registration of
// handler records, and installing and restoring signal actions.
//
// Locks, always taken in this order:
// - the install mutex (numberof_global_handlers_mutex): the install counts,
//   the saved actions and every sigaction that installs the dispatcher or
//   puts an action back;
// - the registry mutex (handler_table_mutex): the registry and its counters,
//   the handler tables of every environment and the dispatcher's copy of
//   them.
// Both mutexes, and the thread environment they are made from, are made by
// the first qxsighandlerenv_new and then live as long as the process, so no
// thread can lock one while another destroys it.
#include "base/signal_dispatch.h"

#include "base/mutex.h"
#include "base/thread_env.h"

#include <cstring>
#include <pthread.h>

using qxsignals::for_each_record;
using qxsignals::handler_of;
using qxsignals::in_range;
using qxsignals::republish;

namespace {

// Guards only the making of the three long-lived objects below.
pthread_mutex_t creation_lock = PTHREAD_MUTEX_INITIALIZER;
thread_env *sighandlertenv = nullptr;
sync_mutex *handler_table_mutex = nullptr;
sync_mutex *numberof_global_handlers_mutex = nullptr;

// Guarded by the registry mutex. The registry is made with the C library's
// pair (it outlives whichever environment made it) when the first
// environment registers and destroyed when the last one leaves.
qxhashtable *handler_table = nullptr; // environment number (code 20) -> qxsighandlerenv (code 18)
uint64_t handler_table_number = 0;
uint64_t active_handler_environments = 0;

// Guarded by the install mutex: per signal the action that the library's
// dispatcher displaced, kept whole (handler or SIG_IGN, mask, flags) until it
// is put back.
struct saved_action {
    struct sigaction action;
    bool saved;
};
saved_action displaced[QXSIGNAL_COUNT];

bool make_process_objects()
{
    pthread_mutex_lock(&creation_lock);
    if (!sighandlertenv)
        sighandlertenv = QXNewThreadEnv(qxstd_clib_allocator, qxstd_clib_deallocator);
    if (sighandlertenv && !handler_table_mutex)
        handler_table_mutex = QXMutexCreateWithRandomName(sighandlertenv, nullptr, 2, QXMUTEX_THREAD);
    if (handler_table_mutex && !numberof_global_handlers_mutex)
        numberof_global_handlers_mutex = QXMutexCreateWithRandomName(sighandlertenv, nullptr, 2, QXMUTEX_THREAD);
    const bool made = numberof_global_handlers_mutex != nullptr;
    pthread_mutex_unlock(&creation_lock);
    return made;
}

class Lock {
public:
    explicit Lock(sync_mutex *mutex) : mutex_(mutex) { QXMutexLock(mutex_); }
    ~Lock() { QXMutexUnlock(mutex_); }
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;

private:
    sync_mutex *mutex_;
};

struct RegistryLock : Lock {
    RegistryLock() : Lock(handler_table_mutex) {}
};

struct InstallLock : Lock {
    InstallLock() : Lock(numberof_global_handlers_mutex) {}
};

// Everything below that touches a table runs under the registry mutex.

bool table_has_records(qxsighandlerenv *env, int n)
{
    qxhashtable *table = env->tables[n - 1];
    return table && qxhashtable_size(table) > 0;
}

qxsighandler *registered(qxsighandlerenv *env, int n, void *handler)
{
    qxhashtable *table = env->tables[n - 1];
    return table ? static_cast<qxsighandler *>(qxhashtable_get(table, handler, QX_TV_POINTER, 0)) : nullptr;
}

// Stores an allocated record of env under its handler address; a record
// stored before under that address is freed. false when the table cannot be
// made or the store fails (the record is then not stored).
bool store_record(qxsighandlerenv *env, qxsighandler *record)
{
    const int n = record->signal;
    qxhashtable *&table = env->tables[n - 1];
    if (!table && !(table = qxhashtable_new(env->allocate, env->release, qxhashtable_pointer_hashfunc, nullptr)))
        return false;
    void *handler = handler_of(record->action);
    qxsighandler *before = registered(env, n, handler);
    int err = -1;
    qxhashtable_set(table, handler, QX_TV_POINTER, 0, record, QX_TV_POINTER, 0, &err);
    if (err != 0)
        return false;
    if (before && before != record)
        qxsighandler_destroy(before);
    return true;
}

void clear_tables(qxsighandlerenv *env)
{
    for (qxhashtable *table : env->tables) {
        if (!table)
            continue;
        for_each_record(table, [](qxsighandler *record) { qxsighandler_destroy(record); });
        qxhashtable_clear(table);
    }
}

// Deletes and frees every inactive record of every table.
void purge(qxsighandlerenv *env)
{
    for (qxhashtable *table : env->tables) {
        for_each_record(table, [table](qxsighandler *record) {
            if (record->active)
                return;
            int err = 0;
            qxhashtable_delete(table, handler_of(record->action), QX_TV_POINTER, 0, &err);
            if (err == 0)
                qxsighandler_destroy(record);
        });
    }
}

// The following run under the install mutex.

// Puts the dispatcher in place for n and writes the action it replaced. An
// action other than the dispatcher is saved whole, to be put back later.
bool install_dispatcher(int n, struct sigaction *before)
{
    struct sigaction action = qxsignals::dispatcher_action();
    std::memset(before, 0, sizeof *before);
    if (sigaction(n, &action, before) != 0)
        return false;
    if (!qxsignals::is_dispatcher(*before)) {
        displaced[n - 1].action = *before;
        displaced[n - 1].saved = true;
        qxsignals::set_displaced_default(n, before->sa_handler == SIG_DFL);
    }
    qxsignals::set_installed(n, true);
    return true;
}

// Chains an action found in place as a previous-action record (both marks),
// unless it is the default or ignore action, the dispatcher, or a handler
// already registered for n.
void chain_previous(qxsighandlerenv *env, int n, const struct sigaction &before)
{
    if (qxsignals::is_default_or_ignore(before) || qxsignals::is_dispatcher(before))
        return;
    qxsighandler *record = qxsighandler_new(env, n, &before, 1, 1);
    if (!record)
        return;
    RegistryLock lock;
    if (registered(env, n, handler_of(before)) || !store_record(env, record))
        qxsighandler_destroy(record);
    republish(handler_table);
}

// Puts back for n what the dispatcher displaced; without a saved action the
// first previous-action record of env's table, else the default action.
void restore(qxsighandlerenv *env, int n)
{
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    if (displaced[n - 1].saved) {
        action = displaced[n - 1].action;
    } else {
        RegistryLock lock;
        bool found = false;
        for_each_record(env->tables[n - 1], [&](qxsighandler *record) {
            if (!found && record->previous_mark) {
                action = record->action;
                found = true;
            }
        });
    }
    if (sigaction(n, &action, nullptr) != 0)
        return;
    displaced[n - 1].saved = false;
    qxsignals::set_displaced_default(n, false);
    qxsignals::set_installed(n, false);
}

} // namespace

extern "C" {

qxsighandlerenv *qxsighandlerenv_new(qxallocate_fn allocate, qxrelease_fn release)
{
    if (!allocate || !release || !make_process_objects())
        return nullptr;
    auto *env = static_cast<qxsighandlerenv *>(allocate(sizeof(qxsighandlerenv)));
    if (!env)
        return nullptr;
    std::memset(env, 0, sizeof *env);
    env->allocate = allocate;
    env->release = release;
    qxsignaldisposition_initialize(&env->dispositions);

    RegistryLock lock;
    if (!handler_table)
        handler_table = qxhashtable_new(qxstd_clib_allocator, qxstd_clib_deallocator, qxhashtable_biguint_hashfunc,
                                        nullptr);
    int err = -1;
    const uint64_t number = handler_table_number;
    if (handler_table)
        qxhashtable_set(handler_table, &number, QX_TV_ULONGLONG, 0, env, QX_TV_POINTER, 0, &err);
    if (err != 0) {
        if (active_handler_environments == 0) {
            qxhashtable_destroy(handler_table);
            handler_table = nullptr;
        }
        release(env);
        return nullptr;
    }
    env->number = number;
    handler_table_number++;
    active_handler_environments++;
    republish(handler_table);
    return env;
}

void qxsighandlerenv_destroy(qxsighandlerenv *env)
{
    if (!env)
        return;
    {
        RegistryLock lock;
        if (handler_table && qxhashtable_get(handler_table, &env->number, QX_TV_ULONGLONG, 0) == env) {
            int err = 0;
            qxhashtable_delete(handler_table, &env->number, QX_TV_ULONGLONG, 0, &err);
            if (active_handler_environments > 0)
                active_handler_environments--;
            if (active_handler_environments == 0) {
                qxhashtable_destroy(handler_table);
                handler_table = nullptr;
            }
        }
        republish(handler_table);
    }
    // No longer registered: the dispatcher's copy no longer names anything
    // of this environment.
    clear_tables(env);
    for (qxhashtable *&table : env->tables) {
        qxhashtable_destroy(table);
        table = nullptr;
    }
    env->release(env);
}

qxhashtable **qxsighandlerenv_get_sighandler_table(qxsighandlerenv *env) { return env ? env->tables : nullptr; }

void qxsighandlerenv_clearhandlers(qxsighandlerenv *env)
{
    if (!env)
        return;
    RegistryLock lock;
    clear_tables(env);
    republish(handler_table);
}

int qxsighandlerenv_sethandler(qxsighandlerenv *env, const qxsighandler *record)
{
    if (!env || !record || !in_range(record->signal))
        return -1;
    const int n = record->signal;
    void *handler = handler_of(record->action);
    if (!handler)
        return -1;
    qxsighandler *copy = qxsighandler_new(env, n, &record->action, record->chain_mark, record->previous_mark);
    if (!copy)
        return -1;

    InstallLock install;
    {
        RegistryLock lock;
        if (!store_record(env, copy)) {
            qxsighandler_destroy(copy);
            return -1;
        }
        republish(handler_table);
        if (!env->initialized)
            return 0;
    }
    struct sigaction before;
    if (!install_dispatcher(n, &before)) {
        RegistryLock lock;
        if (qxsighandler *stored = registered(env, n, handler))
            stored->active = 0;
        republish(handler_table);
        return -1;
    }
    chain_previous(env, n, before);
    RegistryLock lock;
    purge(env);
    republish(handler_table);
    return 0;
}

int qxsighandlerenv_sethandlers(qxsighandlerenv *env, qxlinklist *list)
{
    if (!env || !list)
        return -1;
    qxlinklist_iterate_reset(list);
    int16_t code = 0;
    uint64_t length = 0;
    int err = 0;
    for (;;) {
        void *data = qxlinklist_iterate(list, &code, &length, &err);
        if (err != 0)
            break;
        if (code != QX_TV_POINTER)
            continue;
        const auto *record = static_cast<const qxsighandler *>(data);
        if (!record || !in_range(record->signal))
            return -1;
        if (qxsighandlerenv_get_disposition(env, record->signal) != 1)
            continue;
        if (qxsighandlerenv_sethandler(env, record) != 0)
            return -1;
    }
    return 0;
}

void qxsighandlerenv_clearhandler(qxsighandlerenv *env, const qxsighandler *record)
{
    if (!env || !record || !in_range(record->signal))
        return;
    void *handler = handler_of(record->action);
    if (!handler)
        return;
    RegistryLock lock;
    if (qxsighandler *stored = registered(env, record->signal, handler)) {
        stored->active = 0;
        republish(handler_table);
    }
}

int qxsetsignalhandler(qxsighandlerenv *env, int signal, const struct sigaction *action)
{
    if (!env || !action || !in_range(signal))
        return QXERR_NOT_SET;
    if (qxsighandlerenv_get_disposition(env, signal) == 0)
        return QXERR_OK;
    qxsighandler record;
    qxsighandler_initialize_without_senv(&record, signal, action, 1, 0);
    return qxsighandlerenv_sethandler(env, &record) == 0 ? QXERR_OK : QXERR_NOT_SET;
}

int qxsetsignalhandler_from_function(qxsighandlerenv *env, int signal, void (*function)(int))
{
    if (!function)
        return QXERR_NOT_SET;
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = function;
    sigemptyset(&action.sa_mask);
    return qxsetsignalhandler(env, signal, &action);
}

int qxunsetsignalhandler(qxsighandlerenv *env, int signal, void (*function)(int))
{
    if (!env || !function || !in_range(signal))
        return QXERR_NOT_SET;
    qxsighandler record;
    std::memset(&record, 0, sizeof record);
    record.signal = signal;
    record.action.sa_handler = function;
    qxsighandlerenv_clearhandler(env, &record);
    return QXERR_OK;
}

int qxsighandlerenv_initialize(qxsighandlerenv *env)
{
    if (!env)
        return -1;
    InstallLock install;
    for (int n = 1; n <= QXSIGNAL_COUNT; ++n) {
        bool has_records;
        {
            RegistryLock lock;
            has_records = table_has_records(env, n);
        }
        if (!has_records || qxsignals::installed(n))
            continue;
        struct sigaction before;
        if (!install_dispatcher(n, &before))
            return -1;
        chain_previous(env, n, before);
    }
    env->initialized = 1;
    return 0;
}

void qxsighandlerenv_deinitialize(qxsighandlerenv *env)
{
    if (!env)
        return;
    InstallLock install;
    for (int n = 1; n <= QXSIGNAL_COUNT; ++n) {
        bool has_records;
        {
            RegistryLock lock;
            has_records = table_has_records(env, n);
        }
        if (has_records && qxsignals::installed(n))
            restore(env, n);
    }
}

void qxsighandlerenv_start_handling_signal(qxsighandlerenv *env, int n)
{
    if (!env || !in_range(n))
        return;
    env->dispositions.handled[n - 1] = 1;
    InstallLock install;
    struct sigaction before;
    if (install_dispatcher(n, &before))
        chain_previous(env, n, before);
}

void qxsighandlerenv_stop_handling_signal(qxsighandlerenv *env, int n)
{
    if (!env || !in_range(n))
        return;
    env->dispositions.handled[n - 1] = 0;
    InstallLock install;
    if (qxsignals::installed(n))
        restore(env, n);
}

void qxsighandlerenv_set_handling_dispositions(qxsighandlerenv *env, const signal_dispositions *dispositions)
{
    if (!env || !dispositions)
        return;
    for (int n = 1; n <= QXSIGNAL_COUNT; ++n) {
        if (dispositions->handled[n - 1])
            qxsighandlerenv_start_handling_signal(env, n);
        else
            qxsighandlerenv_stop_handling_signal(env, n);
    }
}

void qxsighandlerenv_set_handling_dispositions_or_leave_default(qxsighandlerenv *env,
                                                                const signal_dispositions *dispositions)
{
    if (!env || !dispositions)
        return;
    for (int n = 1; n <= QXSIGNAL_COUNT; ++n)
        if (!dispositions->handled[n - 1])
            qxsighandlerenv_stop_handling_signal(env, n);
}

uint64_t qxsighandlerenv_registered_count(void)
{
    if (!handler_table_mutex)
        return 0;
    RegistryLock lock;
    return active_handler_environments;
}

} // extern "C"
