// Out-of-band messages of socket devices: message words on the message
// connection, or one urgent byte on the data connection without one; the
// device's record in the message-handler table.
#include "devices/socket/socket_internal.h"

#include "devices/message_handlers.h"
#include "devices/message_word.h"
#include "devices/socket_shim.h"

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>

namespace {

using namespace velotrix::socket;

constexpr int kPollTries = 10;
constexpr int64_t kMessagePollUs = 1;
constexpr int64_t kLargestUrgentCode = 255;

bool before_any_connect(const socket_device *device)
{
    return !device->connecting && device->state == SOCKET_STATE_NEW;
}

// What a poll of the device's message paths found: a message word (or the
// end) on the message connection, and, on the data connection, an urgent
// byte (looked for only without a message connection), an error or a
// hang-up.
struct message_poll {
    int result = 0; // 1 something was reported, 0 nothing, -1 the poll failed
    bool word = false;
};

message_poll poll_messages(const socket_device *device, int64_t timeout_us)
{
    const short data_events = device->message_fd < 0 ? POLLPRI : 0;
    pollfd entries[2] = {{device->message_fd, POLLIN, 0}, {device->data_fd, data_events, 0}};
    message_poll found;
    int r = -1;
    for (int tries = 0; tries < kPollTries; ++tries) {
        r = poll(entries, 2, qxsock__poll_timeout_ms(timeout_us));
        if (r >= 0 || errno != EINTR)
            break;
    }
    found.result = r > 0 ? 1 : r;
    found.word = device->message_fd >= 0 && (entries[0].revents & (POLLIN | POLLHUP | POLLERR));
    return found;
}

// The reader registered in the message-handler table.
int read_for_table(void *key, int64_t *code, int64_t *argument)
{
    return socket_readmsg(static_cast<socket_device *>(key), code, argument) == 1;
}

} // namespace

namespace velotrix::socket {

bool register_handler(socket_device *device)
{
    return unix_setmsghandler(device, read_for_table, device->handler, device->message_cookie, device->message_fd,
                              device->data_fd) == 1;
}

void ignore_message(void *, int32_t, int32_t) {}

} // namespace velotrix::socket

extern "C" {

int socket_hasmsg(socket_device *device)
{
    if (!device)
        return -1;
    if (before_any_connect(device))
        return -2;
    return poll_messages(device, kMessagePollUs).result;
}

int socket_readmsg(socket_device *device, int64_t *code, int64_t *argument)
{
    int64_t ignored_code = 0, ignored_argument = 0;
    if (!code)
        code = &ignored_code;
    if (!argument)
        argument = &ignored_argument;
    if (!device)
        return 0;
    if (before_any_connect(device))
        return -2;
    const message_poll found = poll_messages(device, kMessagePollUs);
    if (found.result != 1)
        return 0;
    *code = 0;
    *argument = 0;
    if (device->message_fd < 0) {
        unsigned char byte = 0;
        int n = qxsock__recv(device->data_fd, &byte, 1, MSG_OOB | MSG_DONTWAIT);
        if (n == 1) {
            *code = byte;
            return byte != 0 ? 1 : 0;
        }
        if (n == 0)
            device->state = SOCKET_STATE_NEW;
        return 0;
    }
    // Only the data connection reported (an error or hang-up): no word is
    // there to read, and reading would wait for one.
    if (!found.word)
        return 0;
    if (unix_readmsg(device->message_fd, code, argument) != 1) {
        device->state = SOCKET_STATE_NEW;
        return 0;
    }
    return 1;
}

int socket_writemsg(socket_device *device, int64_t code, int64_t argument)
{
    if (!device)
        return 0;
    if (before_any_connect(device))
        return -2;
    if (device->message_fd >= 0)
        return unix_writemsg(device->message_fd, code, argument);
    if (argument != 0 || code < 1 || code > kLargestUrgentCode)
        return 0;
    const auto byte = static_cast<unsigned char>(code);
    for (;;) {
        int n = qxsock__send(device->data_fd, &byte, 1, MSG_OOB | MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        return n == 1 ? 1 : 0;
    }
}

int socket_setmsghandler(socket_device *device, message_handler handler, void *cookie)
{
    if (!device)
        return 0;
    device->handler = handler;
    device->message_cookie = cookie;
    if (device->state != SOCKET_STATE_CONNECTED)
        return 1;
    return register_handler(device) ? 1 : 0;
}

int socket_getmsghandler(socket_device *device, message_handler *handler, void **cookie)
{
    if (!device)
        return 0;
    if (handler)
        *handler = device->handler;
    if (cookie)
        *cookie = device->message_cookie;
    return 1;
}

int socket_rmvmsghandler(socket_device *device)
{
    if (!device)
        return 0;
    unix_rmvmsghandler(device);
    device->handler = nullptr;
    device->message_cookie = nullptr;
    return 1;
}

} // extern "C"
