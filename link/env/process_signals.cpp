// Link core, environment (start-up and end, parameters, options, dialogs, signals).
//
// Process-level signal functions over the process signal-handler environment.
#include "link/env/process_signals.h"

#include "base/signals.h"
#include "link/env/environment.h"

namespace {

// Runs one call on the process signal-handler environment under the
// environment mutex.
template <class Call> int locked(Call call)
{
    qxenv_lock();
    int result = call(qxenv_process_sighandlerenv());
    qxenv_unlock();
    return result;
}

} // namespace

extern "C" {

/* 0 registered (also when the library leaves the signal alone), or 19. */
int QXSetSignalHandler(void *, int signal, const struct sigaction *action)
{
    return locked([&](qxsighandlerenv *env) { return qxsetsignalhandler(env, signal, action); });
}

int QXSetSignalHandlerFromFunction(void *, int signal, qxsignal_function function)
{
    return locked([&](qxsighandlerenv *env) { return qxsetsignalhandler_from_function(env, signal, function); });
}

int QXSetSignalHandler0(void *owner, int signal, qxsignal_function function)
{
    return QXSetSignalHandlerFromFunction(owner, signal, function);
}

/* 0 removed (or never there), or 19. */
int QXUnsetSignalHandler(void *, int signal, qxsignal_function function)
{
    return locked([&](qxsighandlerenv *env) { return qxunsetsignalhandler(env, signal, function); });
}

int QXUnsetSignalHandler0(void *owner, int signal, qxsignal_function function)
{
    return QXUnsetSignalHandler(owner, signal, function);
}

/* The library stops handling the signal (the action it displaced is put
 * back) or starts handling it (its dispatcher goes in place). 1. */
int QXStopHandlingSignal0(void *, int signal)
{
    qxenv_lock();
    qxsighandlerenv_stop_handling_signal(qxenv_process_sighandlerenv(), signal);
    return qxenv_unlock();
}

int QXHandleSignal0(void *, int signal)
{
    qxenv_lock();
    qxsighandlerenv_start_handling_signal(qxenv_process_sighandlerenv(), signal);
    return qxenv_unlock();
}

void qxps__release_signals(struct qxsighandlerenv *env)
{
    if (!env)
        return;
    // Signals with handler records first, then those that only a handling
    // switch gave the dispatcher.
    qxsighandlerenv_deinitialize(env);
    for (int n = 1; n <= QXSIGNAL_COUNT; ++n)
        if (qxsighandlerenv_install_count(n) != 0)
            qxsighandlerenv_stop_handling_signal(env, n);
}

} // extern "C"
