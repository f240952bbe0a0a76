// Signal dispositions and handler records.
#include "base/signal_dispatch.h"

#include <cstring>

using qxsignals::in_range;

namespace {

// Common end of the three makers, which check the arguments first. caller_owned decides whether
// qxsighandler_destroy frees the record.
qxsighandler *fill(qxsighandler *record, qxsighandlerenv *env, int signal, const struct sigaction *action,
                   int chain_mark, int previous_mark, int caller_owned)
{
    // Clears the record before action is copied in, so action must not point into this same
    // record.
    std::memset(record, 0, sizeof *record);
    record->environment = env;
    record->signal = signal;
    std::memcpy(&record->action, action, sizeof record->action);
    record->caller_owned = caller_owned;
    record->previous_mark = previous_mark;
    record->chain_mark = chain_mark;
    record->active = 1;
    return record;
}

} // namespace

extern "C" {

// Sets every byte to 1, so each signal starts as handled.
void qxsignaldisposition_initialize(signal_dispositions *dispositions)
{
    if (dispositions)
        std::memset(dispositions->handled, 1, sizeof dispositions->handled);
}

int qxsignaldisposition_get(const signal_dispositions *dispositions, int n)
{
    if (!dispositions || !in_range(n))
        return -1;
    // Signals count from 1 and the array from 0: signal 2 is read from handled[1].
    return dispositions->handled[n - 1];
}

void qxsignaldisposition_set(signal_dispositions *dispositions, int n, int value)
{
    // The cast keeps the low eight bits, so 256 is stored as 0.
    if (dispositions && in_range(n))
        dispositions->handled[n - 1] = static_cast<unsigned char>(value);
}

// A null env or a signal out of range gives 0, the same answer as a signal switched off;
// qxsignaldisposition_get gives -1 instead.
int qxsighandlerenv_get_disposition(qxsighandlerenv *env, int n)
{
    if (!env || !in_range(n))
        return 0;
    return env->dispositions.handled[n - 1];
}

// Changes the flag alone and calls no sigaction. Returns 1 when stored, 0 when refused.
int qxsighandlerenv_set_disposition(qxsighandlerenv *env, int n, int value)
{
    if (!env || !in_range(n))
        return 0;
    env->dispositions.handled[n - 1] = static_cast<unsigned char>(value);
    return 1;
}

qxsighandler *qxsighandler_new(qxsighandlerenv *env, int signal, const struct sigaction *action, int chain_mark,
                               int previous_mark)
{
    if (!env || !action || !in_range(signal))
        return nullptr;
    auto *record = static_cast<qxsighandler *>(env->allocate(sizeof(qxsighandler)));
    if (!record)
        return nullptr;
    return fill(record, env, signal, action, chain_mark, previous_mark, 0);
}

qxsighandler *qxsighandler_initialize(qxsighandlerenv *env, qxsighandler *record, int signal,
                                      const struct sigaction *action, int chain_mark, int previous_mark)
{
    if (!env || !record || !action || !in_range(signal))
        return nullptr;
    return fill(record, env, signal, action, chain_mark, previous_mark, 1);
}

// Needs no allocator, so it suits a record on the stack, as in qxsetsignalhandler, where
// qxsighandlerenv_sethandler then stores a copy.
qxsighandler *qxsighandler_initialize_without_senv(qxsighandler *record, int signal, const struct sigaction *action,
                                                   int chain_mark, int previous_mark)
{
    if (!record || !action || !in_range(signal))
        return nullptr;
    return fill(record, nullptr, signal, action, chain_mark, previous_mark, 1);
}

// Does not take the record out of a handler table; the caller has to drop the table's entry as
// well.
void qxsighandler_destroy(qxsighandler *record)
{
    if (!record || record->caller_owned || !record->environment)
        return;
    record->environment->release(record);
}

void *qxsighandler_get_handler(const qxsighandler *record)
{
    return record ? qxsignals::handler_of(record->action) : nullptr;
}

qxsighandlerenv *qxsighandler_get_senv(const qxsighandler *record) { return record ? record->environment : nullptr; }

int qxsighandler_set_senv(qxsighandler *record, qxsighandler **slot)
{
    if (!record || !slot)
        return 1;
    *slot = record;
    return 0;
}

// Installs the record's own action directly, not the dispatcher, and hands back the action it
// replaced as a record with both marks set.
qxsighandler *qxwatchsignal(const qxsighandler *record, qxsighandler *out)
{
    if (!record || !in_range(record->signal))
        return QXWATCHSIGNAL_FAILED;
    struct sigaction before;
    std::memset(&before, 0, sizeof before);
    if (sigaction(record->signal, &record->action, &before) != 0)
        return QXWATCHSIGNAL_FAILED;
    // The new action is already in place here, so nullptr, as for a record without environment,
    // does not mean the signal was left unchanged.
    if (!out)
        return qxsighandler_new(record->environment, record->signal, &before, 1, 1);
    // Both values are read before out is written, so out may be record itself. Its active and
    // caller_owned fields keep their values.
    qxsighandlerenv *env = record->environment;
    const int signal = record->signal;
    out->environment = env;
    out->signal = signal;
    std::memcpy(&out->action, &before, sizeof out->action);
    out->previous_mark = 1;
    out->chain_mark = 1;
    return out;
}

void qxaddsignal_toset(qxsighandlerenv *, int) {}

void qxremovesignal_fromset(qxsighandlerenv *, int) {}

} // extern "C"
