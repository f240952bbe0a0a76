// Making and destroying socket devices: the protocol text, the mode, the
// data socket's binding and the link name.
#include "devices/socket/socket_internal.h"

#include "devices/device.h"
#include "devices/message_handlers.h"
#include "devices/socket_shim.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <strings.h>
#include <unistd.h>

namespace {

using namespace velotrix::socket;

// Builds a socket device in stages: protocol text, mode, memory, then a bound data socket and a
// link name, made differently for a listener and a connector. Both go through bind_data_socket,
// which also resets the connection fields, so anything specific to one side is stored after it. A
// stage that fails closes the socket it opened, and make_socket_device then frees the memory and
// reports the error. No peer is contacted here; that is left to socket_connect. Destruction runs
// the other way, and an adopted descriptor is never closed.
constexpr size_t kProtocolLength = sizeof SOCKET_PROTOCOL_NAME - 1;
constexpr char kNameSeparators[] = "@";

// The descriptor of a protocol text into *fd (-1 without one): QXERR_OK, or
// QXERR_PROTOCOL_UNAVAILABLE for a text that is not "TCP", "TCP:" and a
// decimal number, each optionally followed by a colon and anything.
int64_t read_protocol(const char *protocol, int32_t *fd)
{
    *fd = -1;
    if (!protocol || !*protocol)
        return QXERR_OK;
    // Compares the first three characters only; the character after them decides, so "tcp" passes
    // and "TCPX" is refused below.
    if (strncasecmp(protocol, SOCKET_PROTOCOL_NAME, kProtocolLength) != 0)
        return QXERR_PROTOCOL_UNAVAILABLE;
    const char *at = protocol + kProtocolLength;
    if (*at == '\0')
        return QXERR_OK;
    if (*at != ':')
        return QXERR_PROTOCOL_UNAVAILABLE;
    ++at;
    int64_t value = 0;
    const char *digits = at;
    for (; *at >= '0' && *at <= '9'; ++at) {
        value = value * 10 + (*at - '0');
        // Checking after each digit keeps the 64-bit value from overflowing however long the text
        // is: 2147483647 passes, 2147483648 is refused.
        if (value > INT32_MAX)
            return QXERR_PROTOCOL_UNAVAILABLE;
    }
    // At least one digit is needed: "TCP:" and "TCP:7x" are refused, while "TCP:7:rest" gives 7.
    if (at == digits || (*at != '\0' && *at != ':'))
        return QXERR_PROTOCOL_UNAVAILABLE;
    *fd = static_cast<int32_t>(value);
    return QXERR_OK;
}

// True for an empty text as well, which bind_data_socket relies on to accept "no port given".
bool all_digits(const char *text)
{
    for (; *text; ++text)
        if (*text < '0' || *text > '9')
            return false;
    return true;
}

// Binds the device's data socket to the port text (empty: a port the system
// chooses) on any local address, or takes the adopted descriptor as it is,
// and reads the port it is bound to. QXERR_OK, or the error.
int64_t bind_data_socket(socket_device *device, const char *port_text, int32_t any_host)
{
    // Runs before a socket exists, so this failure has nothing to close.
    if (!all_digits(port_text))
        return QXERR_NAME_MALFORMED;
    device->message_fd = -1;
    device->name[0] = '\0';
    device->state = SOCKET_STATE_NEW;
    bool made_here = device->inherited_fd < 0;
    if (made_here) {
        int s = qxsock__socket();
        if (s < 0)
            return QXERR_UNKNOWN;
        if (qxsock___reuseaddr(s) != 0) {
            qxsock__closesocket(s);
            return QXERR_UNKNOWN;
        }
        qxsock___closeonexec(s);
        // An empty text gives 0, which lets the system choose the port; a number too long for a
        // long saturates and fails the range test below.
        long port = std::strtol(port_text, nullptr, 10);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = qxsock__htonl(INADDR_ANY);
        address.sin_port = qxsock__htons(static_cast<uint16_t>(port));
        // The range is tested first because the cast above would turn 65536 into port 0 and bind
        // to an arbitrary port.
        if (port > 65535 ||
            qxsock__bind(s, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
            // Saved before the close, which may change errno.
            int reason = errno;
            qxsock__closesocket(s);
            return port <= 65535 && reason == EADDRINUSE ? int64_t{QXERR_NAME_IN_USE} : int64_t{QXERR_NAME_MALFORMED};
        }
        device->data_fd = s;
    } else {
        device->data_fd = device->inherited_fd;
    }
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    // Asks for the real port, which is not known yet when port 0 was bound or the descriptor was
    // adopted. On failure only a socket made here is closed.
    if (qxsock__getsockname(device->data_fd, reinterpret_cast<sockaddr *>(&bound), &length) != 0) {
        if (made_here)
            qxsock__closesocket(device->data_fd);
        device->data_fd = -1;
        return QXERR_UNKNOWN;
    }
    device->port = qxsock__ntohs(bound.sin_port);
    device->peer_port = 0;
    device->peer_address = 0;
    device->host[0] = '\0';
    device->yielder = nullptr;
    device->yield_cookie = nullptr;
    device->handler = nullptr;
    device->message_cookie = nullptr;
    device->any_host = any_host;
    return QXERR_OK;
}

int64_t make_listener(socket_device *device, const char *name, int64_t options)
{
    const int32_t any_host = (options & DEVICE_OPTION_VISIBILITY_MASK) != 1;
    // The whole name is taken as the port text, so "5000" works but "5000@host1" is malformed for
    // a listener.
    if (int64_t r = bind_data_socket(device, name, any_host); r != QXERR_OK)
        return r;
    device->listener = 1;
    // Written after the bind so that the name shows the port really bound, even when the system
    // chose it.
    std::snprintf(device->name, sizeof device->name, "%u@%s", unsigned{device->port}, device->world->host_name);
    // An adopted descriptor is already the data connection, so it is not put into the listening
    // state.
    if (device->inherited_fd < 0 && qxsock__listen(device->data_fd, 1) != 0) {
        close_data_socket(device);
        return QXERR_UNKNOWN;
    }
    return QXERR_OK;
}

int64_t make_connector(socket_device *device, const char *name, const char *host)
{
    char joined[SOCKET_NAME_FIELD];
    char *port_text = nullptr, *host_text = nullptr, *third = nullptr;
    // The three parts point into joined, which ends with this function, so whatever is kept must
    // be copied.
    if (qxu_parse_name(name, host, joined, sizeof joined, &port_text, &host_text, &third, kNameSeparators) < 0)
        return QXERR_NAME_MALFORMED;
    // Refused before a socket is opened; it also means the copy below never cuts the host short.
    if (std::strlen(host_text) >= SOCKET_HOST_FIELD)
        return QXERR_UNREACHABLE;
    // Must come before the peer port, host and name are stored, because it clears them. The empty
    // text leaves the connector's own port to the system.
    if (int64_t r = bind_data_socket(device, "", 1); r != QXERR_OK)
        return r;
    device->listener = 0;
    device->peer_port = static_cast<uint16_t>(std::strtol(port_text, nullptr, 10));
    if (*host_text) {
        copy_bounded(device->host, sizeof device->host, host_text);
    } else {
        // Zero-filled and offered one byte less than its size, so the text ends in a NUL even if
        // the host name is cut off without one.
        char own[SOCKET_HOST_FIELD] = {};
        qxsock__gethostname(own, sizeof own - 1);
        copy_bounded(device->host, sizeof device->host, own);
    }
    // The link name carries the port to connect to, not the connector's own bound port.
    std::snprintf(device->name, sizeof device->name, "%u@%s", unsigned{device->peer_port}, device->host);
    return QXERR_OK;
}

socket_device *make_socket_device(socket_world *world, const char *protocol, int64_t mode, const char *name,
                                  const char *host, int64_t options, int64_t *error)
{
    if (!world || !ensure_host_lookup(world)) {
        *error = QXERR_NO_ENVIRONMENT;
        return nullptr;
    }
    int32_t inherited = -1;
    if (int64_t r = read_protocol(protocol, &inherited); r != QXERR_OK) {
        *error = r;
        return nullptr;
    }
    if (!name)
        name = "";
    if (!host)
        host = "";
    if (mode == 0)
        mode = *name ? DEVICE_MODE_CONNECT : DEVICE_MODE_LISTEN;
    if (!(mode & (DEVICE_MODE_LISTEN | DEVICE_MODE_CONNECT))) {
        *error = QXERR_MODE_UNAVAILABLE;
        return nullptr;
    }
    auto *device = static_cast<socket_device *>(world->allocate(sizeof(socket_device)));
    if (!device) {
        *error = QXERR_NO_MEMORY;
        return nullptr;
    }
    std::memset(static_cast<void *>(device), 0, sizeof *device);
    // Zero is a valid descriptor, so after the clearing both must be set to -1 to mean "none".
    device->data_fd = device->message_fd = -1;
    device->inherited_fd = inherited;
    device->world = world;
    device->user_data = nullptr;
    device->force_yield = (options & DEVICE_OPTION_FORCE_YIELD) ? 1 : 0;
    // Listen wins when both mode bits are set.
    int64_t r = (mode & DEVICE_MODE_LISTEN) ? make_listener(device, name, options) : make_connector(device, name, host);
    if (r != QXERR_OK) {
        // The memory alone is left to free here: the two makers close their own socket before they
        // fail.
        world->release(device);
        *error = r;
        return nullptr;
    }
    device->connecting = 0;
    return device;
}

} // namespace

namespace velotrix::socket {

// The field size must be at least 1, since one byte is kept for the NUL.
void copy_bounded(char *field, size_t field_size, const char *text)
{
    size_t length = strnlen(text, field_size - 1);
    std::memcpy(field, text, length);
    field[length] = '\0';
}

// Setting the descriptor to -1 makes a second call harmless; an adopted descriptor is forgotten
// but stays open.
void close_data_socket(socket_device *device)
{
    if (device->data_fd >= 0 && device->data_fd != device->inherited_fd)
        qxsock__closesocket(device->data_fd);
    device->data_fd = -1;
}

} // namespace velotrix::socket

extern "C" {

socket_device *socket_make(socket_world *world, const char *protocol, int64_t mode, const char *name,
                           const char *host, int64_t options, int64_t *error)
{
    int64_t ignored = 0;
    // Keeps a C++ exception from crossing the C interface.
    try {
        return make_socket_device(world, protocol, mode, name, host, options, error ? error : &ignored);
    } catch (...) {
        if (error)
            *error = QXERR_UNKNOWN;
        return nullptr;
    }
}

void socket_destroy(socket_device *device)
{
    if (!device)
        return;
    // The record goes first, so that a signal arriving later does not reach a device whose
    // descriptors are closed or whose memory is freed.
    socket_rmvmsghandler(device);
    close_data_socket(device);
    if (device->message_fd >= 0)
        qxsock__closesocket(device->message_fd);
    device->message_fd = -1;
    device->world->release(device);
}

int qxu_parse_name(const char *name, const char *host, char *buffer, int64_t size, char **name_part,
                   char **host_part, char **third_part, const char *separators)
{
    char *ignored = nullptr;
    if (!name_part)
        name_part = &ignored;
    if (!host_part)
        host_part = &ignored;
    if (!third_part)
        third_part = &ignored;
    *name_part = *host_part = *third_part = nullptr;
    if (!name)
        name = "";
    if (!host)
        host = "";
    // For "5000" and "host1" the size needed is 4 + 1 + 6 = 11 bytes; without a host it is 4 + 1 +
    // 1 = 6.
    const size_t name_length = std::strlen(name), host_length = std::strlen(host);
    // The name, then the separator and the host, or the empty host part's
    // own NUL, then the NUL that ends the text.
    const size_t needed = name_length + 1 + (host_length ? host_length + 1 : 1);
    if (!buffer || !separators || !*separators || size < 0 || needed > static_cast<uint64_t>(size))
        return -1;
    const char first = separators[0], second = separators[1];
    std::memcpy(buffer, name, name_length);
    size_t length = name_length;
    char *host_at;
    if (host_length) {
        buffer[length++] = first;
        std::memcpy(buffer + length, host, host_length);
        length += host_length;
        buffer[length] = '\0';
        host_at = buffer + length; // replaced below: the joined text holds a separator
    } else {
        // Two NULs: one ends the name, the other is an empty host part of its own, used when the
        // name holds no separator.
        buffer[length] = '\0';
        buffer[length + 1] = '\0';
        host_at = buffer + length + 1;
    }
    // Each separator moves the host start forward, so the last one wins: "5000@a" with host "b"
    // yields name "5000" and host "b", and "a" is dropped.
    for (size_t i = 0; i < length; ++i) {
        if (buffer[i] == first) {
            buffer[i] = '\0';
            host_at = buffer + i + 1;
        }
    }
    *name_part = buffer;
    *host_part = host_at;
    // With a single separator such as "@", second is the NUL and must not be searched for, as
    // strchr would find the terminator. The third part is then the empty text at the host's end.
    char *cut = second ? std::strchr(host_at, second) : nullptr;
    if (!cut) {
        *third_part = host_at + std::strlen(host_at);
        return 0;
    }
    *cut = '\0';
    *third_part = cut + 1;
    // The unsigned cast keeps a separator above 127 from coming out negative and looking like the
    // -1 of a failure.
    return static_cast<unsigned char>(second);
}

// A failed attempt counts too, since its state is -1 rather than SOCKET_STATE_NEW.
int socket_has_connection(socket_device *device)
{
    return device && (device->state != SOCKET_STATE_NEW || device->connecting) ? 1 : 0;
}

void *socket_userdata(socket_device *device) { return device ? device->user_data : nullptr; }

void socket_setuserdata(socket_device *device, void *value)
{
    if (device)
        device->user_data = value;
}

} // extern "C"
