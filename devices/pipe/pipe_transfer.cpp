// Moving bytes over a pipe device: the "Y" exchange, reads, writes and the
// readiness poll.
#include "devices/pipe/pipe_internal.h"

#include "base/times.h"
#include "devices/descriptor_io.h"
#include "devices/framed_stream.h"
#include "link/session/yield.h"

#include <cerrno>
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
    // Without a yield function nothing can stop the wait: one blocking read.
    if (!device->yielder)
        return unix_read_waiting(device->read_fd, buffer, size);
    transfer_yield yd(reason);
    return unix_read_guessing(device->read_fd, buffer, size, device->yielder, device->yield_cookie,
                              device->force_yield, &yd.data, &device->read_guess);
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
    if (!device || count > FRAMED_GATHER_PIECES)
        return -1;
    // Making or joining the device set SIGPIPE to be ignored: a write may go
    // out before any poll.
    transfer_yield yd(QXYIELD_REASON_WRITE);
    return unix_write_trying_first(device->write_fd, pieces, count, device->yielder, device->yield_cookie,
                                   device->force_yield, &yd.data);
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
    if (count < 0 || (count > 0 && !bytes))
        return -1;
    const iovec piece{const_cast<void *>(bytes), static_cast<size_t>(count)};
    return pipe_write_gathered(device, &piece, 1);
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
