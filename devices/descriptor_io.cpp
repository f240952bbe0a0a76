// Polls, reads and writes over plain descriptors.
#include "devices/descriptor_io.h"

#include "devices/socket_shim.h"
#include "link/session/yield.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

constexpr int kSelectTries = 10;

// Largest count one read or write call is given, so that a size never turns
// into a negative 32-bit count.
size_t clamped_count(int64_t count) { return static_cast<size_t>(count > INT32_MAX ? INT32_MAX : count); }

int64_t read_timeout_us(yield_function yielder, int force_yield)
{
    if (!yielder)
        return UNIX_READ_NO_YIELD_US;
    return force_yield ? UNIX_READ_FORCE_YIELD_US : UNIX_READ_YIELD_US;
}

// Poll with no events and no wait: true when the descriptor reports an error
// or hang-up, or the poll fails other than by an interruption.
bool reports_failure(int fd)
{
    pollfd entry{fd, 0, 0};
    int r = poll(&entry, 1, 0);
    if (r < 0)
        return errno != EINTR;
    return r > 0;
}

// Waits until a non-blocking descriptor takes more bytes; false when it
// reports an error or hang-up instead.
bool wait_writable(int fd)
{
    for (;;) {
        pollfd entry{fd, POLLOUT, 0};
        int r = poll(&entry, 1, -1);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (entry.revents & (POLLERR | POLLHUP | POLLNVAL))
            return false;
        if (entry.revents & POLLOUT)
            return true;
    }
}

} // namespace

extern "C" {

int unix_select(int read_fd, int write_fd, int third_fd, int64_t timeout_us)
{
    if (read_fd < 0 && write_fd < 0 && third_fd < 0)
        return -1;
    int r = -1;
    for (int tries = 0; tries < kSelectTries; ++tries) {
        r = qxsock__select(read_fd, write_fd, third_fd, timeout_us);
        if (r >= 0 || errno != EINTR)
            break;
    }
    return r > 0 ? 1 : r;
}

int64_t unix_read(int fd, void *buffer, int64_t size, yield_function yielder, void *cookie,
                  int force_yield, yield_data *data)
{
    if (size == 0)
        return 0;
    if (fd < 0 || size < 0 || !buffer)
        return UNIX_IO_ERROR;
    for (;;) {
        errno = 0;
        int r = qxsock__select(fd, -1, -1, read_timeout_us(yielder, force_yield));
        if (r > 0) {
            ssize_t n = read(fd, buffer, clamped_count(size));
            if (n > 0)
                return n;
            if (n == 0)
                return UNIX_IO_END;
            // Readiness that a signal or another reader took away: wait again.
            if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)
                return UNIX_IO_ERROR;
        } else if (r < 0 && errno != EINTR) {
            return UNIX_IO_ERROR;
        }
        if (yielder && QXCallYieldFunction(yielder, cookie, data) != 0)
            return UNIX_IO_STOPPED;
    }
}

int64_t unix_write(int fd, const void *bytes, int64_t count, yield_function, void *, int, yield_data *)
{
    if (count == 0)
        return 0;
    if (fd < 0 || count < 0 || !bytes)
        return UNIX_IO_ERROR;
    const char *at = static_cast<const char *>(bytes);
    int64_t left = count;
    for (;;) {
        errno = 0;
        if (reports_failure(fd))
            return UNIX_IO_ERROR;
        ssize_t n = write(fd, at, clamped_count(left));
        if (n > 0) {
            at += n;
            left -= n;
            if (left == 0)
                return count;
            continue;
        }
        if (n == 0)
            return UNIX_IO_ERROR;
        if (errno == EINTR)
            continue;
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_writable(fd))
            continue;
        return UNIX_IO_ERROR;
    }
}

int unix_arrange_to_get_msgs(int fd, int fallback_fd)
{
    int target = fd >= 0 ? fd : fallback_fd;
    if (target < 0)
        return 0;
    if (fcntl(target, F_SETOWN, getpid()) < 0)
        return 0;
    int flags = fcntl(target, F_GETFL);
    if (flags < 0 || fcntl(target, F_SETFL, flags | O_ASYNC) < 0)
        return 0;
    return 1;
}

int unix_arrange_to_stop_msgs(int fd)
{
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_ASYNC) < 0)
        return 0;
    return 1;
}

unix_signal_function watchsignal(int signal, unix_signal_function handler)
{
    struct sigaction action = {};
    struct sigaction previous = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    if (sigaction(signal, &action, &previous) != 0)
        return WATCHSIGNAL_FAILED;
    return previous.sa_handler;
}

} // extern "C"
