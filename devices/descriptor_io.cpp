// Polls, reads and writes over plain descriptors.
#include "devices/descriptor_io.h"

#include "devices/socket_shim.h"
#include "link/session/yield.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

constexpr int kSelectTries = 10;

// Largest count one read call is given, so that a size never turns
// into a negative 32-bit count.
size_t clamped_count(int64_t count) { return static_cast<size_t>(count > INT32_MAX ? INT32_MAX : count); }

int64_t wait_interval_us(yield_function yielder, int force_yield)
{
    if (!yielder)
        return UNIX_READ_NO_YIELD_US;
    return force_yield ? UNIX_READ_FORCE_YIELD_US : UNIX_READ_YIELD_US;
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
        int r = qxsock__select(fd, -1, -1, wait_interval_us(yielder, force_yield));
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

int unix_wait_writable(int fd, yield_function yielder, void *cookie, int force_yield, yield_data *data)
{
    int64_t timeout_us = 0;
    for (;;) {
        pollfd entry{fd, POLLOUT, 0};
        const int r = poll(&entry, 1, qxsock__poll_timeout_ms(timeout_us));
        if (r < 0 && errno != EINTR)
            return -1;
        if (r > 0) {
            if (entry.revents & (POLLERR | POLLHUP | POLLNVAL))
                return -1;
            if (entry.revents & POLLOUT)
                return 1;
        }
        if (timeout_us != 0 && yielder && QXCallYieldFunction(yielder, cookie, data) != 0)
            return 0;
        timeout_us = wait_interval_us(yielder, force_yield);
    }
}

int64_t unix_write(int fd, const void *bytes, int64_t count, yield_function yielder, void *cookie,
                   int force_yield, yield_data *data)
{
    if (count == 0)
        return 0;
    if (fd < 0 || count < 0 || !bytes)
        return UNIX_IO_ERROR;
    const char *at = static_cast<const char *>(bytes);
    int64_t left = count;
    for (;;) {
        const int ready = unix_wait_writable(fd, yielder, cookie, force_yield, data);
        if (ready <= 0)
            return ready == 0 && left == count ? UNIX_IO_STOPPED : UNIX_IO_ERROR;
        errno = 0;
        ssize_t n = write(fd, at, static_cast<size_t>(std::min<int64_t>(left, UNIX_WRITE_CHUNK)));
        if (n > 0) {
            at += n;
            left -= n;
            if (left == 0)
                return count;
            continue;
        }
        if (n == 0)
            return UNIX_IO_ERROR;
        // Room that another writer took first: wait again.
        if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)
            return UNIX_IO_ERROR;
    }
}

int64_t unix_write_gathered(int fd, const struct iovec *pieces, int count, yield_function yielder, void *cookie,
                            int force_yield, yield_data *data)
{
    if (fd < 0 || count < 0 || (count > 0 && !pieces) || count > UNIX_GATHER_PIECES)
        return UNIX_IO_ERROR;
    int64_t total = 0;
    for (int i = 0; i < count; ++i) {
        if (pieces[i].iov_len > static_cast<size_t>(INT64_MAX - total))
            return UNIX_IO_ERROR;
        total += static_cast<int64_t>(pieces[i].iov_len);
    }
    if (total == 0)
        return 0;
    // The pieces left, and how much of the first of them is already out.
    const iovec *at = pieces;
    int left = count;
    size_t partial = 0;
    bool started = false;
    while (at->iov_len == 0) { // the total says a piece with bytes follows
        ++at;
        --left;
    }
    for (;;) {
        // Waits as unix_write does, and hands each write no more than a
        // pipe with room takes at once.
        const int ready = unix_wait_writable(fd, yielder, cookie, force_yield, data);
        if (ready <= 0)
            return ready == 0 && !started ? UNIX_IO_STOPPED : UNIX_IO_ERROR;
        const size_t first = at->iov_len - partial;
        ssize_t written;
        if (partial > 0 || first >= UNIX_WRITE_CHUNK) {
            // The rest of a piece a write cut short, or a piece too big for one write.
            written = write(fd, static_cast<const char *>(at->iov_base) + partial,
                            std::min<size_t>(first, UNIX_WRITE_CHUNK));
        } else {
            int whole = 0;
            size_t bytes = 0;
            while (whole < left && bytes + at[whole].iov_len <= UNIX_WRITE_CHUNK)
                bytes += at[whole++].iov_len;
            written = writev(fd, at, whole);
        }
        if (written < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
                continue;
            return UNIX_IO_ERROR;
        }
        if (written == 0)
            return UNIX_IO_ERROR;
        started = true;
        auto done = static_cast<size_t>(written) + partial;
        partial = 0;
        while (left > 0 && done >= at->iov_len) {
            done -= at->iov_len;
            ++at;
            --left;
        }
        if (left == 0)
            return total;
        partial = done;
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
