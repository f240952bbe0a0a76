/*
 * Keeps the pending signals in the kernel's pipe buffer: Signal adds to it, Reset drains it,
 * PendingQ only looks, and a wait consumes from it when the reset mode asks for that. A signal
 * given before anyone waits therefore stays until it is read. Copies share one helper and so one
 * set of pending signals, but each condition holds its own reset mode.
 */
#include "runtime/QXThreads/pipe_condition.h"

#include "runtime/QXExceptions/exceptions.h"
#include "runtime/QXThreads/descriptor_signal.h"
#include "runtime/QXThreads/os_failure.h"
#include "runtime/QXThreads/shared_helper.h"

#include <cerrno>
#include <unistd.h>

namespace QXThreads {

namespace {

constexpr char const kNoHelper[] = "Unable to allocate space for a new pipe condition helper.";
constexpr char const kNoRawHelper[] = "Unable to allocate psace for a new pipe condition helper.";
constexpr char const kNotExisting[] = "Pipe condition helper does not exist.";
constexpr QXReadFailures kReadFailures = {"Pipe condition detected read of 0 during auto reset.",
                                          "Pipe condition detected unrecoverable error during auto reset."};

// Runs in the constructors' initialiser lists, so a refused mode throws before a pipe is opened.
QXPipeConditionHelper *NamedHelper(_qxsyncmode mode)
{
    if (mode == QXCREATEFROMRAW || mode == QXOPEN)
        throw QXExceptions::QXBadArgumentException("Mode argument cannot be QXCREATEFROMRAW or QXOPEN.");
    return NewHelper<QXPipeConditionHelper>(kNoHelper);
}

} // namespace

QXPipeConditionHelper::QXPipeConditionHelper()
{
    if (pipe(fds) != 0)
        ThrowErrno("Pipe error.");
}

QXPipeConditionHelper::QXPipeConditionHelper(int const *raw) : borrowed(true)
{
    // A null pointer leaves both descriptors at -1: the helper exists, yet OkQ answers false.
    if (raw) {
        fds[0] = raw[0];
        fds[1] = raw[1];
    }
}

QXPipeConditionHelper::~QXPipeConditionHelper() noexcept(false)
{
    if (borrowed)
        return;
    close(fds[0]);
    close(fds[1]);
}

QXPipeCondition::QXPipeCondition(char const *, _qxcondreset mode_of_reset, _qxsyncmode mode)
    : helper(NamedHelper(mode)), reset(mode_of_reset)
{
}

QXPipeCondition::QXPipeCondition(std::string const &, _qxcondreset mode_of_reset, _qxsyncmode mode)
    : helper(NamedHelper(mode)), reset(mode_of_reset)
{
}

QXPipeCondition::QXPipeCondition(void *raw, _qxcondreset mode_of_reset, _qxsyncmode)
    : helper(NewHelper<QXPipeConditionHelper>(kNoRawHelper, static_cast<int const *>(raw))), reset(mode_of_reset)
{
}

QXPipeCondition::QXPipeCondition(QXPipeCondition const &other)
    : QXUnixCondition(), helper(ShareHelper(other.helper)), reset(other.reset)
{
}

// Shares the pipe but not the mode, so two conditions over the same signals may differ in whether
// a wait consumes them.
QXPipeCondition::QXPipeCondition(QXPipeCondition const &other, _qxcondreset mode_of_reset, _qxsyncmode)
    : QXUnixCondition(), helper(ShareHelper(other.helper)), reset(mode_of_reset)
{
}

QXPipeCondition &QXPipeCondition::operator=(QXPipeCondition const &other)
{
    ReplaceHelper(helper, other.helper);
    reset = other.reset;
    return *this;
}

QXPipeCondition::~QXPipeCondition() noexcept(false) { ReleaseHelper(helper); }

void QXPipeCondition::Signal()
{
    if (!helper)
        throw QXExceptions::QXObjectNotReadyException(kNotExisting);
    SignalDescriptor(helper->fds[1]);
}

bool QXPipeCondition::Wait(long timeout)
{
    if (!helper)
        throw QXExceptions::QXObjectNotReadyException(kNotExisting);
    return WaitDescriptor(helper->fds[0], timeout, reset, kReadFailures);
}

void QXPipeCondition::Reset()
{
    if (!helper)
        throw QXExceptions::QXObjectNotReadyException(kNotExisting);
    // One read need not empty the pipe: with 300 signals pending and 256 taken at a time, the
    // first round leaves 44 for the second. The zero time-out ends the loop without blocking once
    // nothing is readable.
    while (ReadableWithin(helper->fds[0], 0)) {
        long got = ReadSignals(helper->fds[0]);
        // A read of 0 has to stop the loop, because a pipe whose write end is closed stays
        // readable and would keep it spinning. EAGAIN is no failure, so the readiness check
        // decides again.
        if (got == 0 || (got < 0 && errno != EAGAIN))
            break;
    }
}

void *QXPipeCondition::GetRawObject()
{
    if (!helper)
        throw QXExceptions::QXObjectNotReadyException(kNotExisting);
    // The array lives in the helper, so the pointer holds only while some condition still shares
    // it. A condition built from it copies the two numbers and does not keep this pipe open.
    return helper->fds;
}

_qxcondition QXPipeCondition::GetType() { return QXPIPECONDITION; }
_qxcondreset QXPipeCondition::GetReset() { return reset; }
bool QXPipeCondition::OkQ() { return helper && helper->fds[0] >= 0 && helper->fds[1] >= 0; }

bool QXPipeCondition::PendingQ()
{
    if (!helper)
        throw QXExceptions::QXObjectNotReadyException(kNotExisting);
    return ReadableWithin(helper->fds[0], 0);
}

} // namespace QXThreads
