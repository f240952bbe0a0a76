// Internal to the signal-handler environment: the flat copy of the handler
// tables that the dispatcher reads, the record of where the library's
// dispatcher is in place, and small helpers over actions and tables.
#ifndef VELOTRIX_BASE_SIGNAL_DISPATCH_H
#define VELOTRIX_BASE_SIGNAL_DISPATCH_H

#include "base/signals.h"

#include <signal.h>

namespace qxsignals {

inline bool in_range(int n) { return n >= 1 && n <= QXSIGNAL_COUNT; }

// The handler address of an action, whichever form it has.
inline void *handler_of(const struct sigaction &action) { return reinterpret_cast<void *>(action.sa_handler); }

// The dispatcher's own action: three-argument form, empty mask, SA_SIGINFO.
struct sigaction dispatcher_action();
bool is_dispatcher(const struct sigaction &action);
bool is_default_or_ignore(const struct sigaction &action);

// The signals of a faulting instruction (SIGSEGV, SIGBUS, SIGILL, SIGFPE):
// returning from their handler runs the instruction again.
bool fault_signal(int signal);
// Whether the signal was sent by the kernel for an instruction, rather than
// by kill or raise.
bool from_fault(const siginfo_t *information);
// Signal context: puts the default action back, raises the signal and lets
// it through while still in the handler, so that nothing can put a handler
// back first and the process ends as the default action says.
void end_by_default(int signal);

// Calls fn(record) for every record of a handler table (code-18 keys and
// values), in table order. Moves the table's cursor; the caller holds the
// registry mutex.
template <typename Fn> void for_each_record(qxhashtable *table, Fn fn)
{
    if (!table)
        return;
    qxhashtable_iterate_reset(table);
    int32_t code;
    uint64_t length;
    int err = 0;
    while (void *key = qxhashtable_iterate(table, &code, &length, &err)) {
        auto *record = static_cast<qxsighandler *>(qxhashtable_get(table, key, QX_TV_POINTER, 0));
        if (record)
            fn(record);
    }
}

// Builds the dispatcher's copy of every registered environment's tables
// (registry: environment number -> qxsighandlerenv, NULL when none is
// registered) and publishes it. Called with the registry mutex held, after
// every change of the registry or of a registered table. When memory runs
// out the previous copy stays in use and the next change tries again.
void republish(qxhashtable *registry);

// Whether the library's dispatcher is in place for n (the install count).
// Written under the install mutex; read by the dispatcher.
void set_installed(int n, bool installed);
bool installed(int n);

// Whether the action the dispatcher displaced for n is the default one, for
// qxsignal_pass_to_program. Written under the install mutex.
void set_displaced_default(int n, bool is_default);

} // namespace qxsignals

#endif
