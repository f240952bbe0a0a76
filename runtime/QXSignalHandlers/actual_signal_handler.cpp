// The registry's dispatcher. It runs in signal context: it reads only the
// registry's published copies (through the Call operations), allocates
// nothing, takes no lock, and keeps errno as it found it.
#include "runtime/QXSignalHandlers/signal_handler_environment.h"

#include <cerrno>
#include <cstring>
#include <pthread.h>
#include <unistd.h>

namespace {

bool InPlaceQ(int signal)
{
    struct sigaction now;
    std::memset(&now, 0, sizeof now);
    return sigaction(signal, nullptr, &now) == 0 &&
           reinterpret_cast<void *>(now.sa_sigaction) == reinterpret_cast<void *>(qxactual_signal_handler);
}

void Install(int signal, void (*handler)(int, siginfo_t *, void *), int flags)
{
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_sigaction = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = flags;
    sigaction(signal, &action, nullptr);
}

// The signals of a faulting instruction: returning from their handler runs
// the instruction again.
bool FaultSignalQ(int signal) { return signal == SIGSEGV || signal == SIGBUS || signal == SIGILL || signal == SIGFPE; }

// Sent by the kernel for an instruction, rather than by kill or raise.
bool FromFaultQ(const siginfo_t *info) { return info && info->si_code > 0; }

// Puts the default action back, raises the signal and lets it through while
// still in the handler, so that the process ends as that action says.
void EndByDefault(int signal)
{
    struct sigaction fallback;
    std::memset(&fallback, 0, sizeof fallback);
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal, &fallback, nullptr);
    raise(signal);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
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
        EndByDefault(signal);
        errno = saved_errno;
        return;
    }

    if (in_place) {
        if (FaultSignalQ(signal)) {
            // The handlers have returned from a fault. An action one of them
            // put in place stands; otherwise a fault from an instruction
            // would come back at once and call them for ever.
            if (!InPlaceQ(signal)) {
                errno = saved_errno;
                return;
            }
            if (FromFaultQ(info))
                EndByDefault(signal);
        }
        Install(signal, qxactual_signal_handler, SA_SIGINFO);
    }
    errno = saved_errno;
}
