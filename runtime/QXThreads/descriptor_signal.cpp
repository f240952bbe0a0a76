/*
 * Carries signals as bytes through a file descriptor. SignalDescriptor writes one byte when there
 * is room; WaitDescriptor polls for input and, in auto-reset mode, reads the bytes away before it
 * reports success.
 */
#include "runtime/QXThreads/descriptor_signal.h"

#include "runtime/QXThreads/exceptions.h"
#include "runtime/QXThreads/os_failure.h"
#include "runtime/QXUtilities/poll_set.h"

#include <cerrno>
#include <poll.h>
#include <unistd.h>

namespace QXThreads {

namespace {

constexpr long kReadSize = 256;

bool Ready(int fd, short event, int milliseconds)
{
    struct pollfd entry = {fd, event, 0};
    // An error or hang-up reported without the requested event counts as not ready.
    return poll(&entry, 1, milliseconds) > 0 && (entry.revents & event) != 0;
}

} // namespace

bool ReadableWithin(int fd, long microseconds) { return Ready(fd, POLLIN, QXUtilities::QXPollSet::TimeoutInMilliseconds(microseconds)); }

void SignalDescriptor(int fd)
{
    if (Ready(fd, POLLOUT, 0) && write(fd, "1", 1) < 0)
        ThrowErrno("Write error.");
}

long ReadSignals(int fd)
{
    char bytes[kReadSize];
    return static_cast<long>(read(fd, bytes, sizeof bytes));
}

bool WaitDescriptor(int fd, long microseconds, _qxcondreset reset, QXReadFailures failures)
{
    if (!ReadableWithin(fd, microseconds))
        return false;
    // Without auto-reset the bytes stay unread, so later waits succeed too until something reads
    // them.
    if (reset != QXAUTORESET)
        return true;
    for (;;) {
        // One read takes up to 256 bytes, so three pending signals satisfy a single wait.
        long got = ReadSignals(fd);
        if (got > 0)
            return true;
        if (got == 0)
            throw QXConditionWaitException(failures.zero);
        if (errno != EAGAIN)
            throw QXConditionWaitException(failures.error);
    }
}

} // namespace QXThreads
