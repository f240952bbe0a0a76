// Link core, environment (start-up and end, parameters, options, dialogs, signals).
//
// Environment start-up and end, and the environment's small queries.
#include "link/env/environment.h"

#include "base/signals.h"
#include "base/sync_records.h"
#include "base/sync_watch.h"
#include "devices/device.h"
#include "link/session/close.h"
#include "link/env/dialogs.h"
#include "link/session/error_dictionary.h"
#include "link/session/link_record.h"
#include "link/session/link_select.h"
#include "link/tokens/marks.h"
#include "link/env/parameters.h"
#include "link/env/process_signals.h"
#include "net/network_module.h"
#include "text/coder.h"

#include <pthread.h>

#include <cstring>

namespace {

// The coder factory's operation that frees its module record.
constexpr int64_t kFreeCoderModule = -1;

// Process-wide state of the environments. The mutex is made by static
// initialisation and never destroyed, so that no start-up, end or signal
// function can take it while another thread destroys it.
pthread_mutex_t environment_mutex = PTHREAD_MUTEX_INITIALIZER;
int64_t live_environment_count = 0;              // guarded by environment_mutex
qxsighandlerenv *process_sighandlerenv = nullptr; // guarded by environment_mutex

// What a start-up has made so far, so that a failure undoes exactly that, in
// reverse order.
struct StartupProgress {
    bool locked = false;
    bool made_signals = false;
};

// Ends the process signal-handler environment: the actions in place before
// the library are put back (for every signal the library took, also those
// that only QXHandleSignal0 gave it) and the environment freed. Holds the
// mutex.
void end_process_signals()
{
    if (!process_sighandlerenv)
        return;
    qxps__release_signals(process_sighandlerenv);
    qxsighandlerenv_destroy(process_sighandlerenv);
    process_sighandlerenv = nullptr;
}

// Frees the coder's module record through the template's factory.
void release_coder(environment_record *env)
{
    features_record *features = &env->features;
    if (features->char_env && features->char_state)
        features->char_state(features->char_env, kFreeCoderModule, nullptr, nullptr, nullptr);
    features->char_env = nullptr;
    features->char_state = nullptr;
}

// Starts the coder: its module record, factory and encoding set go into the
// features template, its text id into the environment. With an encoding
// request the start-up's own copy of the request is renumbered and used in
// place of the coder's set. QXERR_OK, or the code start-up fails with.
int32_t start_coder(environment_record *env, parameters_record *record)
{
    features_record *features = &env->features;
    char text_id[QXENV_LOCAL_ID_SIZE] = {};
    int64_t length = QXENV_LOCAL_ID_SIZE;
    features->char_env = cs__begin(env->allocate, env->release, &features->char_state, features->encodings,
                                   text_id, &length);
    if (!features->char_env) {
        features->char_state = nullptr;
        return QXERR_NO_MEMORY;
    }
    if (record->encoding_flag == 1) {
        if (!cs__encoder(record->encodings))
            return QXERR_RESOURCE_MISSING;
        features->encodings[0] = record->encodings[0];
        features->encodings[1] = record->encodings[1];
    }
    if (length < 0)
        length = 0;
    std::memcpy(env->text_id, text_id, static_cast<size_t>(length));
    env->text_id[length] = '\0';
    return QXERR_OK;
}

// Undoes a start-up that failed after the environment record was made.
void unwind(environment_record *env, StartupProgress &progress)
{
    if (env->numeric_table) {
        qxne__destroy_descriptions(env->numeric_table);
        env->numeric_table = nullptr;
    }
    if (env->started_watch_thread) {
        qxsync_watch_end_started(env->watch);
        env->watch = nullptr;
        env->started_watch_thread = 0;
    }
    QXDestroyLinkSelectEnv(env->link_select);
    QXDestroyReadyParallelEnv(env->ready_parallel);
    env->link_select = env->ready_parallel = nullptr;
    option_tables_end(&env->options);
    release_dict(env->packet_dictionary);
    release_dict(env->error_dictionary);
    env->packet_dictionary = env->error_dictionary = nullptr;
    release_coder(env);
    if (env->worlds) {
        remove_worlds(env->worlds);
        env->worlds = nullptr;
    }
    if (progress.locked) {
        // A signal-handler environment this start-up made serves no other
        // environment yet; one that was there stays with its owners.
        if (progress.made_signals || live_environment_count == 0)
            end_process_signals();
        pthread_mutex_unlock(&environment_mutex);
        progress.locked = false;
    }
    QXDestroyThreadEnv(env->threads);
    env->threads = nullptr;
    QXDeinit(env->core);
    env->core = nullptr;
    qxrelease_fn release = env->release;
    release(env);
}

// Undoes the start-up and answers NULL; a code other than QXERR_OK becomes the
// record's error (with QXERR_OK the record's error stays as it is).
environment_record *fail(parameters_record *record, environment_record *env, StartupProgress &progress,
                         int32_t code)
{
    if (code != QXERR_OK)
        record->error = code;
    unwind(env, progress);
    return nullptr;
}

environment_record *begin(parameters_record *record)
{
    // 2. The environment record.
    auto *env = static_cast<environment_record *>(record->allocate(sizeof(environment_record)));
    if (!env) {
        record->error = QXERR_NO_MEMORY;
        return nullptr;
    }
    std::memset(env, 0, sizeof *env);
    env->allocate = record->allocate;
    env->release = record->release;
    env->interface_revision = static_cast<int64_t>(record->interface_revision);
    env->library_revision = QXENV_LIBRARY_REVISION;
    env->interface_number = QXENV_INTERFACE_NUMBER;
    int64_t resource_cookie = 0;
    int64_t resources = make_my_resources_visible(env, &resource_cookie);
    StartupProgress progress;

    // 3. The link layer.
    env->core = QXInit(env->allocate, env->release, env);
    if (!env->core)
        return fail(record, env, progress, QXERR_NO_MEMORY);

    // 4, 5. The thread environment and the shared directory. A directory
    // that cannot be made or is refused (another user's, a symlink) does not
    // stop start-up: what needs it opens it itself and fails on its own.
    env->threads = QXNewThreadEnv(env->allocate, env->release);
    if (!env->threads)
        return fail(record, env, progress, QXERR_OK);
    QXCreateSyncDir(env->threads);

    // 6. The environment mutex, held until the environment is counted.
    pthread_mutex_lock(&environment_mutex);
    progress.locked = true;

    // 7 - 9. Devices: the process signal-handler environment (made whenever
    // there is none, also while environments without devices live), the
    // device worlds with their signal handlers, and their installation.
    if (!(record->device_flags & QXPARAMETERS_DEVICES_OFF)) {
        if (!process_sighandlerenv) {
            process_sighandlerenv = qxsighandlerenv_new(env->allocate, env->release);
            if (!process_sighandlerenv)
                return fail(record, env, progress, QXERR_UNKNOWN);
            progress.made_signals = true;
        }
        env->worlds = add_worlds(env->allocate, env->release, process_sighandlerenv);
        if (qxsighandlerenv_initialize(process_sighandlerenv) != 0)
            return fail(record, env, progress, QXERR_OK);
        qxsighandlerenv_set_handling_dispositions_or_leave_default(process_sighandlerenv, &record->dispositions);
    }

    // 10. This machine's numeric environment in the features template.
    features_record *features = &env->features;
    features->version[0] = features->version[1] = 4;
    features->feature_word = QXFEATURE_LOCAL_WORD;
    features->dispatch = qxne__dispatch;
    char id[QXENV_LOCAL_ID_SIZE + 1] = {};
    int64_t id_size = QXENV_LOCAL_ID_SIZE;
    qxne__dispatch(0, id, features->machine_types, &id_size);
    id[QXENV_LOCAL_ID_SIZE] = '\0';
    std::memcpy(env->local_numerics_id, id, sizeof id);
    std::memcpy(features->numerics_id, id, sizeof id);

    // 11. The coder: the template's char_env, state factory and encoding
    // set, and the text id.
    if (int32_t code = start_coder(env, record))
        return fail(record, env, progress, code);

    // 12. No environment id yet.
    env->environment_id[0] = '\0';

    // 13. The error and packet dictionaries.
    env->error_dictionary = get_dict(QXDICT_ERRORS, env->allocate, env->release);
    env->packet_dictionary = get_dict(QXDICT_PACKETS, env->allocate, env->release);
    if (!env->error_dictionary || !env->packet_dictionary)
        return fail(record, env, progress, QXERR_NO_MEMORY);

    // 14. The option tables.
    option_tables_begin(&env->options, env->allocate, env->release);
    env->default_yield = nullptr;

    // 15. The dialog functions.
    qxdialogs_install_defaults(env);
    env->mark_pool = nullptr;
    env->user_data = nullptr;

    // 16. The ready-parallel and link-select records.
    env->ready_parallel = QXNewReadyParallelEnv(env);
    if (!env->ready_parallel)
        return fail(record, env, progress, QXERR_OK);
    env->link_select = QXNewLinkSelectEnv(env);
    if (!env->link_select)
        return fail(record, env, progress, QXERR_OK);
    env->interface_container = nullptr;

    // 17. The sync-object watch thread, when none started here runs.
    env->watch = qxsync_watch_start_if_stopped(env->threads);
    env->started_watch_thread = env->watch ? 1 : 0;

    // 18, 19. The table of numeric environments and this machine's row.
    env->numeric_table = QXGenerateNumericEnvDescriptions(env->allocate, env->release);
    if (!env->numeric_table)
        return fail(record, env, progress, QXERR_OK);
    env->local_row = qxne__find_row(env->numeric_table, env->local_numerics_id);
    if (!env->local_row)
        return fail(record, env, progress, QXERR_OK);

    // 20, 21. Counted as alive; the network module starts inside the
    // serialised part, its answer not consulted.
    live_environment_count++;
    QXInitializeNetworkModule();
    pthread_mutex_unlock(&environment_mutex);
    restore_resource_chain(env, resources, resource_cookie);
    return env;
}

} // namespace

extern "C" {

int qxenv_lock(void) { return pthread_mutex_lock(&environment_mutex) == 0 ? 1 : 0; }

int qxenv_unlock(void) { return pthread_mutex_unlock(&environment_mutex) == 0 ? 1 : 0; }

struct qxsighandlerenv *qxenv_process_sighandlerenv(void) { return process_sighandlerenv; }

int64_t qxenv_live_count(void)
{
    pthread_mutex_lock(&environment_mutex);
    int64_t count = live_environment_count;
    pthread_mutex_unlock(&environment_mutex);
    return count;
}

struct qxipinterfacecontainer **qxenv_interface_container(environment_record *env, allocator_pair *allocator)
{
    allocator->allocate = env->allocate;
    allocator->release = env->release;
    return &env->interface_container;
}

void *internal_velotrix_allocator(uint64_t size) { return qxstd_clib_allocator(size); }

void internal_velotrix_deallocator(void *memory) { qxstd_clib_deallocator(memory); }

int64_t make_my_resources_visible(environment_record *, int64_t *) { return -1; }

void restore_resource_chain(environment_record *, int64_t, int64_t) {}

environment_record *QXBegin(void *parameters)
{
    try {
        QXParameters defaults;
        if (!parameters) {
            QXNewParameters(&defaults, QXPARAMETERS_LIBRARY_REVISION, QXPARAMETERS_HIGHEST_INTERFACE);
            parameters = &defaults;
        }
        // A buffer without a record is left untouched.
        parameters_record *record = qxparameters_record(parameters);
        if (!record || record->error != QXERR_OK)
            return nullptr;
        // The start-up reads the record through a copy: a request renumbered
        // for the coder stays as the caller made it, so one record can start
        // several environments.
        parameters_record request = *record;
        environment_record *env = begin(&request);
        record->error = request.error;
        return env;
    } catch (...) {
        return nullptr;
    }
}

environment_record *QXInitialize(void *parameters) { return QXBegin(parameters); }

void QXEnd(environment_record *env)
{
    if (!env || !env->core)
        return;
    // 1. Every link, the lowest link number first.
    while (link_record *link = QXFromLinkID(env, 0))
        QXClose(link);
    // 2. The link layer.
    QXDeinit(env->core);
    env->core = nullptr;
    // 3. The device worlds.
    remove_worlds(env->worlds);
    env->worlds = nullptr;
    // 4. The coder.
    release_coder(env);
    // 5, 6. The option tables, then the packet and error dictionaries.
    option_tables_end(&env->options);
    release_dict(env->packet_dictionary);
    release_dict(env->error_dictionary);
    env->packet_dictionary = env->error_dictionary = nullptr;
    // 7. No longer alive; the last environment lets the signals go.
    pthread_mutex_lock(&environment_mutex);
    if (--live_environment_count <= 0) {
        live_environment_count = 0;
        end_process_signals();
    }
    pthread_mutex_unlock(&environment_mutex);
    // 8. The mark pool.
    QXDestroyMarkPool_(env->mark_pool);
    env->mark_pool = nullptr;
    // 9. The ready-parallel and link-select records.
    QXDestroyReadyParallelEnv(env->ready_parallel);
    QXDestroyLinkSelectEnv(env->link_select);
    env->ready_parallel = env->link_select = nullptr;
    // 10. The interface container of the address-list functions.
    if (env->interface_container) {
        qxipinterfacecontainer_destroy(env->interface_container);
        env->interface_container = nullptr;
    }
    // 11. The watch thread this environment started, with the process's
    // record file, whether or not other environments remain.
    if (env->started_watch_thread) {
        qxsync_watch_end_started(env->watch);
        env->watch = nullptr;
        env->started_watch_thread = 0;
    }
    QXDestroyThreadEnv(env->threads);
    env->threads = nullptr;
    // 12. The table of numeric environments.
    qxne__destroy_descriptions(env->numeric_table);
    env->numeric_table = nullptr;
    env->local_row = nullptr;
    // 13. The record itself.
    qxrelease_fn release = env->release;
    release(env);
}

void QXDeinitialize(environment_record *env) { QXEnd(env); }

void QXVersionNumber0(environment_record *env, int64_t *interface_number, int64_t *revision)
{
    if (interface_number)
        *interface_number = env ? QXENV_INTERFACE_NUMBER : -1;
    if (revision)
        *revision = env ? QXENV_LIBRARY_REVISION : -1;
}

void QXVersionNumbers(environment_record *env, int32_t *interface_number, int32_t *revision, int32_t *build)
{
    if (interface_number)
        *interface_number = env ? QXENV_INTERFACE_NUMBER : -1;
    if (revision)
        *revision = env ? QXENV_LIBRARY_REVISION : -1;
    if (build)
        *build = env ? QXENV_BUILD_NUMBER : -1;
}

int64_t QXNumberControl0(environment_record *env, uint64_t selector, void *a, void *b, int64_t *out)
{
    if (!env || !env->features.dispatch)
        return -1;
    int64_t word = out ? *out : 0;
    int64_t result = env->features.dispatch(selector, a, b, &word);
    if (out)
        *out = word;
    return result;
}

int QXSetEnvIDString(environment_record *env, const char *id)
{
    if (!env || !id)
        return 0;
    size_t n = strnlen(id, QXENV_ID_SIZE);
    if (n >= QXENV_ID_SIZE)
        return 0;
    std::memcpy(env->environment_id, id, n + 1);
    return 1;
}

int QXSetEnvIDString0(environment_record *env, const char *id)
{
    QXSetEnvIDString(env, id);
    return 0;
}

int QXSetEnvironmentData(environment_record *env, void *data)
{
    if (!env)
        return 1;
    env->user_data = data;
    return 0;
}

void *QXEnvironmentData(environment_record *env) { return env ? env->user_data : nullptr; }

int QXSetDefaultYieldFunction(environment_record *env, yield_function function)
{
    if (env)
        env->default_yield = function;
    return 1;
}

yield_function QXDefaultYieldFunction(environment_record *env) { return env ? env->default_yield : nullptr; }

} // extern "C"
