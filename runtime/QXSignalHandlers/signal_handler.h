// One chained signal handler of the class library: a signal number and the
// action to run for it, with three marks.
//
//   preexists  the action was found installed rather than registered here
//   external   the action belongs to code outside the registry
//   valid      the record may be called; Invalidate clears it
//
// A record holds its action by value and is copied member by member; the
// registry (signal_handler_environment.h) keeps its own copies. Nothing here
// allocates, so a record may be built, copied and called in signal context.
#ifndef VELOTRIX_RUNTIME_QXSIGNALHANDLERS_SIGNAL_HANDLER_H
#define VELOTRIX_RUNTIME_QXSIGNALHANDLERS_SIGNAL_HANDLER_H

#include "base/qxobject.h"

#include <ostream>
#include <signal.h>

namespace QXSignalHandlers {

class QXSignalHandler : public QXMemoryAllocator::QXObject {
public:
    using Function = void (*)(int);
    using SiginfoFunction = void (*)(int, siginfo_t *, void *);

    // Signal 0, no handler, every mark false: the empty value that the
    // containers build their slots with.
    QXSignalHandler();
    // The action is copied; valid true, or as given.
    QXSignalHandler(int signal, const struct sigaction &action, bool preexists, bool external);
    QXSignalHandler(int signal, const struct sigaction &action, bool preexists, bool external, bool valid);
    // Empty mask and flags 0; SIG_DFL and SIG_IGN are passed as functions.
    QXSignalHandler(int signal, Function function, bool preexists, bool external);
    // Empty mask and flags SA_SIGINFO.
    QXSignalHandler(int signal, SiginfoFunction function, bool preexists, bool external);
    QXSignalHandler(const QXSignalHandler &other) = default;
    QXSignalHandler &operator=(const QXSignalHandler &other) = default;
    ~QXSignalHandler() noexcept(false) override;

    int GetNumber() const { return number; }
    struct sigaction *GetSigactionStruct() { return &sa; }
    const struct sigaction *GetSigactionStruct() const { return &sa; }
    // The handler word of the action, whichever form it has.
    void *GetHandlerFunction() const;
    bool PreexistsQ() const { return preexists; }
    bool ExternalQ() const { return external; }
    bool ValidQ() const { return valid; }
    bool IsSiginfoHandlerQ() const { return (sa.sa_flags & SA_SIGINFO) != 0; }
    void Invalidate() { valid = false; }

    // Calls the handler as (signal, info, context) in the three-argument
    // form, else as (signal). An action of SIG_DFL, SIG_IGN or no handler is
    // not a function and is never called. Safe in signal context.
    void CallHandler(void *info, void *context) const;

    // Same signal, same handler and same valid mark; the mask, the flags and
    // the other two marks play no part.
    bool operator==(const QXSignalHandler &other) const;
    bool operator!=(const QXSignalHandler &other) const;

    // "<QXSignalHandler><Number>13</Number><Sa><Handler>1</Handler>
    // <Flags>0</Flags></Sa><Preexists>0</Preexists><External>0</External>
    // <Valid>1</Valid></QXSignalHandler>" on one line, with <Sigaction> in
    // place of <Handler> for the three-argument form; the numbers in the
    // stream's integer formatting, the handler as 1 when it is not null.
    std::ostream &PrintSignalHandler(std::ostream &stream) const;

    int number;
    struct sigaction sa;
    bool preexists;
    bool external;
    bool valid;
};

std::ostream &operator<<(std::ostream &stream, const QXSignalHandler &handler);

} // namespace QXSignalHandlers

#endif
