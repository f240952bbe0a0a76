// Moving bytes over a pipe device: the "Y" exchange, reads, writes and the
// readiness poll.
#include "devices/pipe/pipe_internal.h"

#include "base/times.h"
#include "devices/descriptor_io.h"
#include "devices/framed_stream.h"
#include "link/session/yield.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr unsigned char kReady = 'Y';
constexpr int64_t kTransferSleepUs = 12;

// How long a read that met the end of a launched child's output waits for
// the child's end to be reported, in rounds of kEndPollUs.
constexpr int kEndPolls = 50;
constexpr uint64_t kEndPollUs = 1000;

// A fresh yield data record for one wait, on the caller's stack.
struct transfer_yield {
    yield_data data;
    explicit transfer_yield(int64_t reason)
    {
        QXNewYieldData(&data);
        QXSetSleepYP(QXResetYieldData(&data, reason), kTransferSleepUs);
    }
};

int64_t read_bytes(pipe_device *device, void *buffer, int64_t size, int64_t reason)
{
    transfer_yield yd(reason);
    return unix_read(device->read_fd, buffer, size, device->yielder, device->yield_cookie, device->force_yield,
                     &yd.data);
}

// Whether the launched child, whose output just ended, was killed by a
// signal. Looks without collecting: waitid with WNOWAIT, which sees the end
// whether or not SIGCHLD was handled yet; the child table answers for a
// child that was already collected.
bool child_was_killed(pipe_device *device)
{
    const pid_t child = device->child;
    if (child <= 0)
        return false;
    for (int round = 0; round < kEndPolls; ++round) {
        int state = qxchild_get_pid_status(device->world->children, child);
        if (state == QXCHILD_KILLED)
            return true;
        if (state == QXCHILD_EXITED)
            return false;
        siginfo_t info{};
        int r = waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT);
        if (r == 0 && info.si_pid == child)
            return info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED;
        if (r != 0 && errno != EINTR) {
            // Collected meanwhile: the table has the answer by now.
            return qxchild_get_pid_status(device->world->children, child) == QXCHILD_KILLED;
        }
        QXMicroSleep(kEndPollUs);
    }
    return false; // the child closed its output and lives on
}

} // namespace

namespace velotrix::pipe {

int64_t pipe_write_gathered(pipe_device *device, const struct iovec *pieces, int count)
{
    if (!device || count < 0 || (count > 0 && !pieces) || count > FRAMED_GATHER_PIECES)
        return -1;
    const int fd = device->write_fd;
    if (fd < 0)
        return -1;
    int64_t total = 0;
    for (int i = 0; i < count; ++i) {
        if (pieces[i].iov_len > static_cast<size_t>(INT64_MAX - total))
            return -1;
        total += static_cast<int64_t>(pieces[i].iov_len);
    }
    if (total == 0)
        return 0;
    transfer_yield yd(QXYIELD_REASON_WRITE);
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
        const int ready = unix_wait_writable(fd, device->yielder, device->yield_cookie, device->force_yield, &yd.data);
        if (ready <= 0)
            return ready == 0 && !started ? 0 : -1;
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
            return -1;
        }
        if (written == 0)
            return -1;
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

} // namespace velotrix::pipe

using namespace velotrix::pipe;

extern "C" {

int pipe_connect(pipe_device *device)
{
    if (!device)
        return 0;
    switch (device->connect_state) {
    case PIPE_CONNECT_DONE: return 1;
    case PIPE_CONNECT_FAILED: return 0;
    case PIPE_CONNECT_NEW: {
        transfer_yield yd(QXYIELD_REASON_CONNECT);
        const int64_t n = unix_write(device->write_fd, &kReady, 1, device->yielder, device->yield_cookie,
                                     device->force_yield, &yd.data);
        if (n == UNIX_IO_STOPPED)
            return -2; // nothing went out; the next connect writes the "Y"
        if (n != 1) {
            device->connect_state = PIPE_CONNECT_FAILED;
            return 0;
        }
        device->connect_state = PIPE_CONNECT_Y_SENT;
        break;
    }
    default: break; // our "Y" is out: go on waiting for the peer's
    }
    for (;;) {
        unsigned char byte = 0;
        int64_t n = read_bytes(device, &byte, 1, QXYIELD_REASON_CONNECT);
        if (n == 0)
            return -2; // stopped; the next connect resumes here
        if (n < 0) {
            device->connect_state = PIPE_CONNECT_FAILED;
            return 0;
        }
        if (byte == kReady) {
            device->connect_state = PIPE_CONNECT_DONE;
            return 1;
        }
    }
}

int64_t pipe_read(pipe_device *device, void *buffer, int64_t size)
{
    if (!device)
        return -1;
    int64_t n = read_bytes(device, buffer, size, QXYIELD_REASON_READ);
    if (n == -2 && device->launched && child_was_killed(device))
        return -1;
    return n;
}

int64_t pipe_write(pipe_device *device, const void *bytes, int64_t count)
{
    if (!device)
        return -1;
    transfer_yield yd(QXYIELD_REASON_WRITE);
    return unix_write(device->write_fd, bytes, count, device->yielder, device->yield_cookie, device->force_yield,
                      &yd.data);
}

int pipe_hasdata(pipe_device *device)
{
    if (!device)
        return -1;
    if (!device->launched && device->connect_state == PIPE_CONNECT_NEW)
        return 1;
    return unix_select(device->read_fd, -1, -1, 0);
}

int pipe_setyieldfunction(pipe_device *device, yield_function function, void *cookie)
{
    if (!device)
        return 0;
    device->yielder = function;
    device->yield_cookie = cookie;
    return 1;
}

int pipe_getyieldfunction(pipe_device *device, yield_function *function, void **cookie)
{
    if (!device)
        return 0;
    if (function)
        *function = device->yielder;
    if (cookie)
        *cookie = device->yield_cookie;
    return 1;
}

int pipe_defaultyielder(void *, yield_data *data)
{
    int64_t sleep = QXSleepYP(data);
    if (sleep > 0)
        QXMicroSleep(static_cast<uint64_t>(sleep));
    return 0;
}

} // extern "C"
