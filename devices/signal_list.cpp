// The signal-handler list of a device world. See signal_list.h.
#include "devices/signal_list.h"

#include "base/signals.h"

#include <csignal>
#include <cstring>

extern "C" {

// Takes the shared handler environment from the first record, since the list itself does not hold
// it, then frees records, list and environment in that order.
int64_t device_signal_list_release(qxlinklist *list)
{
    if (!list)
        return QXERR_OK;
    qxsighandlerenv *env = nullptr;
    qxlinklist_iterate_reset(list);
    int err = 0;
    while (void *data = qxlinklist_iterate(list, nullptr, nullptr, &err)) {
        auto *record = static_cast<qxsighandler *>(data);
        // Must be read before the record is destroyed; later records share the same environment,
        // so one read is enough.
        if (!env)
            env = qxsighandler_get_senv(record);
        qxsighandler_destroy(record);
    }
    qxlinklist_destroy(list);
    qxsighandlerenv_destroy(env);
    return QXERR_OK;
}

int64_t device_signal_list_make(qxallocate_fn allocate, qxrelease_fn release, const device_signal_entry *table,
                                int64_t count, qxlinklist **list, int64_t *list_count)
{
    if (!allocate || !release || !table || count < 0 || !list || !list_count)
        return QXERR_NOT_SET;
    qxlinklist *records = qxlinklist_new(allocate, release);
    qxsighandlerenv *env = records ? qxsighandlerenv_new(allocate, release) : nullptr;
    // A failed list allocation also leaves env null, so this one test covers both failures.
    if (!env) {
        qxlinklist_destroy(records);
        return QXERR_NOT_SET;
    }
    bool env_held = false; // once a record holds env, freeing the records frees it
    for (int64_t i = 0; i < count; ++i) {
        struct sigaction action;
        std::memset(&action, 0, sizeof action);
        action.sa_handler = table[i].handler;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        qxsighandler *record = qxsighandler_new(env, table[i].signal, &action, 0, 0);
        // Stays -1 when no record was made, so a failed allocation and a failed insert take the
        // same path below.
        int err = -1;
        if (record)
            qxlinklist_insert(records, QX_TV_POINTER, record, 0, &err);
        if (err != 0) {
            // This record never got into the list, so freeing the list would miss it.
            qxsighandler_destroy(record);
            if (env_held)
                device_signal_list_release(records);
            else {
                // Failure on entry 0: the list is empty, so device_signal_list_release would find
                // no record to get env from.
                qxlinklist_destroy(records);
                qxsighandlerenv_destroy(env);
            }
            return QXERR_NOT_SET;
        }
        env_held = true;
    }
    *list = records;
    *list_count = static_cast<int64_t>(qxlinklist_length(records));
    return QXERR_OK;
}

} // extern "C"
