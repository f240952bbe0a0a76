// The class library's registry of chained signal handlers, and its
// dispatcher qxactual_signal_handler.
//
// All state is class-wide: every QXSignalHandlerEnvironment object is a
// handle on the same 60 tables, one per signal 1 to 60, each keyed by the
// address of its records' handler function (one record per function and
// signal). The tables and the class mutex live for the rest of the process;
// the mutex is made when the library is loaded.
//
// Who runs where:
//   SetHandler(s), ClearHandler(s),     ordinary threads; hold the class
//   ActivateSignalHandlers, printing    mutex, allocate, may throw
//   InstallHandlerInSystem,             ordinary threads; one sigaction
//   SetDefaultSignal, SetIgnoreSignal
//   CallHandlers, CallOnly...,          signal context: no lock, no
//   HasPreexistingOrExternalHandlerQ    allocation, nothing thrown for 1..60
//
// The Call operations never read the tables. Every change of a table
// publishes, with one atomic pointer swap, a flat copy of the records the
// dispatcher may call (valid ones whose handler is a function, in the
// table's iteration order); a replaced copy is freed by a later writer once
// no signal-context reader is inside any copy.
//
// Beside this registry the base services keep their own dispatcher,
// qxsignal_handler (base/signals.h), which chains an action it finds in
// place, qxactual_signal_handler included. So that neither calls the other
// in a loop, this registry never adopts, and never calls, either dispatcher;
// and qxactual_signal_handler puts itself back after a signal only when it
// was the action in place, not when another dispatcher called it.
//
// Signal numbers outside 1 to 60 throw QXExceptions::QXBadArgumentException
// "Signal number out of range." from every operation that takes one.
#ifndef VELOTRIX_RUNTIME_QXSIGNALHANDLERS_SIGNAL_HANDLER_ENVIRONMENT_H
#define VELOTRIX_RUNTIME_QXSIGNALHANDLERS_SIGNAL_HANDLER_ENVIRONMENT_H

#include "base/qxobject.h"
#include "runtime/QXHashTables/hashtable.h"
#include "runtime/QXLists/list.h"
#include "runtime/QXSignalHandlers/signal_handler.h"
#include "runtime/QXThreads/mutex_handle.h"

#include <ostream>
#include <signal.h>

extern "C" {
// The dispatcher, in the three-argument form. SIGHUP, SIGBUS and SIGSEGV:
// when a valid preexisting or external handler is registered, only those
// run; otherwise every handler runs and then SIGHUP ends the process with
// status 0, while SIGBUS and SIGSEGV restore the default action and raise
// the signal again, so that a crash stays a crash. Other signals: every
// valid handler, in table order. Then the dispatcher puts itself back when
// it was in place; after a fault that came from an instruction, which would
// fault again, the process ends by the signal's default action unless a
// handler put another action in place. Signals outside 1..60 do nothing.
void qxactual_signal_handler(int signal, siginfo_t *info, void *context);
}

namespace QXSignalHandlers {

class QXSignalHandlerEnvironment : public QXMemoryAllocator::QXObject {
public:
    using HandlerTable =
        QXHashTables::QXHashTable<void *, QXSignalHandler, QXHashTables::QXGenericHashFunction<void *>>;
    static constexpr int SignalCount = 60;

    // Makes the class mutex when it is missing (only when making it at load
    // failed); otherwise nothing.
    QXSignalHandlerEnvironment();
    // Nothing: the tables stay.
    ~QXSignalHandlerEnvironment() noexcept(false) override;

    // Registers a copy of the record under its handler function, replacing
    // the record of the same function. QXOutOfMemoryException "Unable to
    // allocate new signal handler table." when the table or its copy for
    // the dispatcher cannot be made; nothing is registered then.
    void SetHandler(const QXSignalHandler &handler);
    // SetHandler for each element in list order. A null list:
    // QXBadArgumentException "Argument cannot be NULL.".
    void SetHandlers(QXLists::QXList<QXSignalHandler> *handlers);
    // Removes the record of that handler function; no table, no record:
    // nothing.
    void ClearHandler(const QXSignalHandler &handler);
    // Empties every table (the tables stay).
    void ClearHandlers();

    // Installs the record's action for its signal and answers the action
    // that was in place, as a record with preexists, external and valid set.
    // A failed sigaction: QXOSAPIException "Sigaction returned an error."
    // with errno.
    QXSignalHandler InstallHandlerInSystem(const QXSignalHandler &handler);
    // SIG_DFL or SIG_IGN with an empty mask and flags 0; the previous action
    // is dropped.
    void SetDefaultSignal(int signal);
    void SetIgnoreSignal(int signal);

    // Under the class mutex, for every signal with a table: installs each
    // record in table order, then registers each action found in place that
    // is a function, not a dispatcher and not yet registered (preexists and
    // external set). A failed sigaction stops the walk with its exception;
    // what was installed stays installed.
    void ActivateSignalHandlers();

    // Signal context. Each registered record that the dispatcher may call
    // (valid, a function, not a dispatcher), in table order: all of them, or
    // only the preexisting or external ones; and whether there is such one.
    void CallHandlers(int signal, void *info, void *context);
    void CallOnlyPreexistingOrExternalHandlers(int signal, void *info, void *context);
    bool HasPreexistingOrExternalHandlerQ(int signal);

    // "<QXSignalHandlerEnviornment>", then per existing table in signal
    // order "<QXSignalHandlerTable id=\"N\">", the table's text form,
    // "</QXSignalHandlerTable>", and "</QXSignalHandlerEnvironment>".
    std::ostream &PrintSignalHandlerEnvironment(std::ostream &stream) const;

    // Slot s for signal s + 1; null until the first record of the signal.
    // Guarded by mutexhandle.
    static HandlerTable *handler_list[SignalCount];
    static QXThreads::QXMutexHandle *mutexhandle;

private:
    // The dispatcher's handle: makes nothing.
    struct SignalContext {};
    explicit QXSignalHandlerEnvironment(SignalContext) {}
    friend void ::qxactual_signal_handler(int, siginfo_t *, void *);
};

std::ostream &operator<<(std::ostream &stream, const QXSignalHandlerEnvironment &environment);

} // namespace QXSignalHandlers

#endif
