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

// A descriptor whose file takes no RWF_NOWAIT (a terminal, an old kernel)
// is read and written after a poll instead.
bool refuses_nowait(int error) { return error == EOPNOTSUPP || error == ENOSYS || error == EINVAL; }

// The failures after which the transfer waits and tries again.
bool would_wait(int error) { return error == EINTR || error == EAGAIN || error == EWOULDBLOCK; }

// The gathered write of both forms. try_first: each write goes out with
// RWF_NOWAIT before any poll, and the descriptor is waited on only after one
// found no room (or when its file takes no RWF_NOWAIT).
int64_t write_pieces(int fd, const iovec *pieces, int count, yield_function yielder, void *cookie, int force_yield,
                     yield_data *data, bool try_first)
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
    bool now = try_first; // RWF_NOWAIT until the file refuses it
    bool wait = !now;
    while (at->iov_len == 0) { // the total says a piece with bytes follows
        ++at;
        --left;
    }
    for (;;) {
        // Waits as unix_write does, and hands each write no more than a
        // pipe with room takes at once (so that a blocking write never waits).
        if (wait) {
            const int ready = unix_wait_writable(fd, yielder, cookie, force_yield, data);
            if (ready <= 0)
                return ready == 0 && !started ? UNIX_IO_STOPPED : UNIX_IO_ERROR;
        }
        const size_t first = at->iov_len - partial;
        const iovec *run = at;
        int whole = 1;
        iovec rest{};
        if (partial > 0 || first >= UNIX_WRITE_CHUNK) {
            // The rest of a piece a write cut short, or a piece too big for one write.
            rest = iovec{static_cast<char *>(at->iov_base) + partial, std::min<size_t>(first, UNIX_WRITE_CHUNK)};
            run = &rest;
        } else {
            size_t bytes = at->iov_len;
            while (whole < left && bytes + at[whole].iov_len <= UNIX_WRITE_CHUNK)
                bytes += at[whole++].iov_len;
        }
        errno = 0;
        const ssize_t written = now ? pwritev2(fd, run, whole, -1, RWF_NOWAIT) : writev(fd, run, whole);
        wait = !now;
        if (written < 0) {
            if (now && refuses_nowait(errno)) {
                now = false;
                wait = true;
                continue;
            }
            wait = true;
            if (would_wait(errno))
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
    int guess = 0;
    return unix_read_guessing(fd, buffer, size, yielder, cookie, force_yield, data, &guess);
}

int64_t unix_read_guessing(int fd, void *buffer, int64_t size, yield_function yielder, void *cookie,
                           int force_yield, yield_data *data, int *guess)
{
    if (size == 0)
        return 0;
    if (fd < 0 || size < 0 || !buffer)
        return UNIX_IO_ERROR;
    const iovec piece{buffer, clamped_count(size)};
    const int state = *guess;
    const bool try_first = state < UNIX_READ_GUESS_POLL || state >= UNIX_READ_GUESS_PROBE;
    bool now = true; // RWF_NOWAIT until the file refuses it
    ssize_t n = -1;
    if (try_first) {
        errno = 0;
        n = preadv2(fd, &piece, 1, -1, RWF_NOWAIT);
        now = n >= 0 || !refuses_nowait(errno);
        if (n < 0 && now && !would_wait(errno))
            return UNIX_IO_ERROR;
    }
    int next;
    if (try_first)
        next = n >= 0 ? 0 : state >= UNIX_READ_GUESS_PROBE ? UNIX_READ_GUESS_POLL : state + 1;
    else
        next = state + 1;
    for (; n < 0;) {
        errno = 0;
        int r = qxsock__select(fd, -1, -1, wait_interval_us(yielder, force_yield));
        if (r > 0) {
            n = now ? preadv2(fd, &piece, 1, -1, RWF_NOWAIT) : read(fd, buffer, piece.iov_len);
            if (n >= 0)
                break;
            if (now && refuses_nowait(errno)) {
                now = false;
                continue;
            }
            // Readiness that a signal or another reader took away: wait again.
            if (!would_wait(errno))
                return UNIX_IO_ERROR;
        } else if (r < 0 && errno != EINTR) {
            return UNIX_IO_ERROR;
        }
        if (yielder && QXCallYieldFunction(yielder, cookie, data) != 0)
            return UNIX_IO_STOPPED;
    }
    // A poll-first read that filled the buffer: bytes are streaming in.
    if (!try_first && static_cast<size_t>(n) == piece.iov_len)
        next = 0;
    *guess = next;
    return n > 0 ? n : UNIX_IO_END;
}

int64_t unix_read_waiting(int fd, void *buffer, int64_t size)
{
    if (size == 0)
        return 0;
    if (fd < 0 || size < 0 || !buffer)
        return UNIX_IO_ERROR;
    for (;;) {
        errno = 0;
        const ssize_t n = read(fd, buffer, clamped_count(size));
        if (n > 0)
            return n;
        if (n == 0)
            return UNIX_IO_END;
        if (errno == EINTR)
            continue;
        if (!would_wait(errno))
            return UNIX_IO_ERROR;
        return unix_read(fd, buffer, size, nullptr, nullptr, 0, nullptr);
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
    return write_pieces(fd, pieces, count, yielder, cookie, force_yield, data, false);
}

int64_t unix_write_trying_first(int fd, const struct iovec *pieces, int count, yield_function yielder,
                                void *cookie, int force_yield, yield_data *data)
{
    return write_pieces(fd, pieces, count, yielder, cookie, force_yield, data, true);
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
