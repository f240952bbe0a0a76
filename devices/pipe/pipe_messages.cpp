// Out-of-band messages of pipe devices: message words on the message pipes,
// or signals for a parent link without them; the signal handler the pipe
// world hands over, and its list of handler records.
#include "devices/pipe/pipe_internal.h"

#include "base/signals.h"
#include "devices/descriptor_io.h"
#include "devices/message_word.h"
#include "devices/signal_list.h"
#include "link/session/yield.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <unistd.h>

namespace {

using namespace velotrix::pipe;

// Distinct handler functions handle_message remembers on its stack; beyond
// that many a handler may be called once per device that has it.
constexpr int kDistinctHandlers = 32;
constexpr int kCollectRounds = 256;

int signal_for_message(int64_t code)
{
    switch (code) {
    case 1: return SIGTERM;
    case 2: return SIGINT;
    case 3: return SIGABRT;
    default: return 0;
    }
}

bool is_signaled(const pipe_device *device) { return signaled_device().load() == device; }

// Signal context. Whether a link of this process takes interrupt and
// terminate messages that arrive as signals: the signaled device (through
// its handler, or as its pending message), or a launched device whose
// handler takes what its child sends that way.
bool message_taken()
{
    if (signaled_device().load())
        return true;
    launched_list::walk walk(launched_handlers);
    for (launched_record *r = walk.first(); r; r = launched_list::walk::next(r))
        if (r->handler)
            return true;
    return false;
}

// Signal context: SIGINT and SIGTERM become messages when a link takes them;
// otherwise they go where the program would have had them go.
void interrupt_or_terminate(int signal, int64_t code)
{
    if (message_taken())
        handle_message(code);
    else
        qxsignal_pass_to_program(signal);
}

// The process a message signal may go to: the child while the child table
// shows it not yet ended (its id cannot name another process before it is
// collected), the parent while it is still our parent; else 0.
pid_t signal_target(const pipe_device *device)
{
    if (device->launched) {
        if (device->child <= 0)
            return 0;
        int state = qxchild_get_pid_status(device->world->children, device->child);
        return state == QXCHILD_RUNNING || state == QXCHILD_STOPPED ? device->child : 0;
    }
    if (device->parent <= 1 || getppid() != device->parent)
        return 0;
    return device->parent;
}

} // namespace

extern "C" {

int pipe_writemsg(pipe_device *device, int64_t code, int64_t argument)
{
    if (!device)
        return 0;
    if (device->message_write_fd >= 0)
        return unix_writemsg(device->message_write_fd, code, argument);
    int signal = signal_for_message(code);
    if (argument != 0 || signal == 0)
        return 0;
    pid_t target = signal_target(device);
    if (target <= 0)
        return 0;
    return kill(target, signal) == 0 ? 1 : 0;
}

int pipe_hasmsg(pipe_device *device)
{
    if (!device)
        return -1;
    if (is_signaled(device))
        return pending_code().load() != 0 ? 1 : 0;
    if (device->message_read_fd < 0)
        return 0;
    return unix_select(device->message_read_fd, -1, -1, 0);
}

int pipe_readmsg(pipe_device *device, int64_t *code, int64_t *argument)
{
    int64_t ignored_code = 0, ignored_argument = 0;
    if (!code)
        code = &ignored_code;
    if (!argument)
        argument = &ignored_argument;
    *code = 0;
    *argument = 0;
    if (pipe_hasmsg(device) != 1)
        return 0;
    if (is_signaled(device)) {
        int32_t taken_argument = pending_argument().load();
        int32_t taken = pending_code().exchange(0);
        if (taken == 0)
            return 0;
        *code = taken;
        *argument = taken_argument;
        return 1;
    }
    return unix_readmsg(device->message_read_fd, code, argument);
}

int pipe_setmsghandler(pipe_device *device, message_handler handler, void *cookie)
{
    if (!device)
        return 0;
    if (is_signaled(device)) {
        if (!publish_signaled(handler, cookie))
            return 0;
        signaled_device_handler = handler;
        signaled_device_msgcookie = cookie;
        return 1;
    }
    if (device->launched && !publish_launched(device, handler, cookie))
        return 0;
    device->handler = handler;
    device->message_cookie = cookie;
    return 1;
}

int pipe_getmsghandler(pipe_device *device, message_handler *handler, void **cookie)
{
    if (!device)
        return 0;
    bool signaled = is_signaled(device);
    if (handler)
        *handler = signaled ? signaled_device_handler : device->handler;
    if (cookie)
        *cookie = signaled ? signaled_device_msgcookie : device->message_cookie;
    return 1;
}

void pipe_signal_handler(int signal)
{
    const int saved_errno = errno;
    switch (signal) {
    case SIGINT: interrupt_or_terminate(signal, 2); break;
    case SIGABRT: handle_message(3); break;
    case SIGTERM: interrupt_or_terminate(signal, 1); break;
    case SIGCHLD: watch_pids(); break;
    default: break;
    }
    errno = saved_errno;
}

void handle_message(int64_t code)
{
    const auto message = static_cast<int32_t>(code);
    {
        signaled_list::walk walk(signaled_handler);
        for (signaled_record *r = walk.first(); r; r = signaled_list::walk::next(r)) {
            if (!r->handler)
                continue;
            pending_code().store(0);
            QXCallMessageHandler(r->handler, r->cookie, message, 0);
            return;
        }
    }
    pending_argument().store(0);
    pending_code().store(message);

    message_handler called[kDistinctHandlers];
    int called_count = 0;
    launched_list::walk walk(launched_handlers);
    for (launched_record *r = walk.first(); r; r = launched_list::walk::next(r)) {
        if (!r->handler)
            continue;
        bool seen = false;
        for (int i = 0; i < called_count && !seen; ++i)
            seen = called[i] == r->handler;
        if (seen)
            continue;
        if (called_count < kDistinctHandlers)
            called[called_count++] = r->handler;
        QXCallMessageHandler(r->handler, r->cookie, message, 0);
    }
}

void watch_pids(void)
{
    children_list::walk walk(world_children);
    for (children_record *r = walk.first(); r; r = children_list::walk::next(r)) {
        // One SIGCHLD may stand for several ended children.
        for (int i = 0; i < kCollectRounds && qxchild_wait_for_pid(r->children) == 2; ++i) {
        }
    }
}

int64_t pipe_get_signal_handlers(qxallocate_fn allocate, qxrelease_fn release, qxlinklist **list, int64_t *count)
{
    // The signals the pipe world handles, all with pipe_signal_handler.
    // SIGIO is among them because message descriptors are set to raise it
    // (O_ASYNC) and its default action ends the process: a message word, or the
    // peer closing its message pipe, would kill a process whose other worlds
    // hand over no SIGIO handler. Message words wait until they are polled, so
    // pipe_signal_handler does nothing with it.
    static const device_signal_entry handed[] = {
        {SIGCHLD, pipe_signal_handler}, {SIGTERM, pipe_signal_handler}, {SIGINT, pipe_signal_handler},
        {SIGABRT, pipe_signal_handler}, {SIGIO, pipe_signal_handler},
    };
    return device_signal_list_make(allocate, release, handed, sizeof handed / sizeof handed[0], list, count);
}

int64_t pipe_release_signal_handlers(qxallocate_fn, qxrelease_fn, qxlinklist *list)
{
    return device_signal_list_release(list);
}

} // extern "C"
