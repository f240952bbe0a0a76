// The registry's dispatcher. It runs in signal context: it reads only the
// registry's published copies (through the Call operations), allocates
// nothing, takes no lock, and keeps errno as it found it.
#include "runtime/QXSignalHandlers/signal_handler_environment.h"

#include "base/signal_dispatch.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace {

bool InPlaceQ(int signal)
{
    struct sigaction now;
    std::memset(&now, 0, sizeof now);
    return sigaction(signal, nullptr, &now) == 0 &&
           reinterpret_cast<void *>(now.sa_sigaction) == reinterpret_cast<void *>(qxactual_signal_handler);
}

// Puts in place the action of a record made for the signal (empty mask,
// flags 0 or SA_SIGINFO by its form).
template <class Function>
void Install(int signal, Function function)
{
    const QXSignalHandlers::QXSignalHandler record(signal, function, false, false);
    sigaction(signal, record.GetSigactionStruct(), nullptr);
}

} // namespace

extern "C" void qxactual_signal_handler(int signal, siginfo_t *info, void *context)
{
    using QXSignalHandlers::QXSignalHandlerEnvironment;
    if (signal < 1 || signal > QXSignalHandlerEnvironment::SignalCount)
        return;
    const int saved_errno = errno;
    // Another dispatcher that chained this one decides what follows.
    const bool in_place = InPlaceQ(signal);
    QXSignalHandlerEnvironment environment{QXSignalHandlerEnvironment::SignalContext{}};

    if (signal != SIGSEGV && signal != SIGBUS && signal != SIGHUP) {
        environment.CallHandlers(signal, info, context);
    } else if (environment.HasPreexistingOrExternalHandlerQ(signal)) {
        environment.CallOnlyPreexistingOrExternalHandlers(signal, info, context);
    } else {
        environment.CallHandlers(signal, info, context);
        if (signal == SIGHUP)
            _exit(0);
        // A crash stays a crash.
        qxsignals::end_by_default(signal);
        errno = saved_errno;
        return;
    }

    if (in_place) {
        if (qxsignals::fault_signal(signal)) {
            // The handlers have returned from a fault. An action one of them
            // put in place stands; otherwise a fault from an instruction
            // would come back at once and call them for ever.
            if (!InPlaceQ(signal)) {
                errno = saved_errno;
                return;
            }
            if (qxsignals::from_fault(info))
                qxsignals::end_by_default(signal);
        }
        Install(signal, qxactual_signal_handler);
    }
    errno = saved_errno;
}
