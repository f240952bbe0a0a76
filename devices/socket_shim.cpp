// Thin wrappers over the socket calls, and the devices' descriptor poll.
#include "devices/socket_shim.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

extern "C" {

// Forwards socket calls to the system and leaves the cause of a failed send or receive in errno,
// where qxsock__getlasterror finds it. Signed sizes are checked before they are converted, because
// a negative one would turn into a huge unsigned length. The descriptor poll takes its timeout
// from qxsock__poll_timeout_ms, which is also open to devices that call poll themselves.
int qxsock__startup(void) { return 0; }
int qxsock__cleanup(void) { return 0; }

int qxsock__gethostname(char *buffer, int64_t size)
{
    if (!buffer || size < 0) {
        errno = EINVAL;
        return -1;
    }
    return gethostname(buffer, static_cast<size_t>(size));
}

struct hostent *qxsock__gethostbyname(const char *name) { return name ? gethostbyname(name) : nullptr; }

struct hostent *qxsock__gethostbyaddr(const void *address, int32_t length, int32_t family)
{
    // Bad arguments are answered here without a lookup, so h_errno is not set for them.
    if (!address || length < 0)
        return nullptr;
    return gethostbyaddr(address, static_cast<socklen_t>(length), family);
}

// The descriptor stays open across exec until qxsock___closeonexec is called on it.
int qxsock__socket(void) { return socket(AF_INET, SOCK_STREAM, 0); }
int qxsock__bind(int s, const struct sockaddr *address, socklen_t length) { return bind(s, address, length); }
int qxsock__listen(int s, int backlog) { return listen(s, backlog); }
int qxsock__accept(int s, struct sockaddr *address, socklen_t *length) { return accept(s, address, length); }
int qxsock__connect(int s, const struct sockaddr *address, socklen_t length) { return connect(s, address, length); }
int qxsock__getsockname(int s, struct sockaddr *address, socklen_t *length) { return getsockname(s, address, length); }
int qxsock__closesocket(int s) { return close(s); }

int qxsock__setsockopt(int s, int level, int option, const void *value, socklen_t length)
{
    return setsockopt(s, level, option, value, length);
}

int qxsock__poll_timeout_ms(int64_t timeout_us)
{
    if (timeout_us == 0)
        return 0;
    // Whole milliseconds are kept and the rest is dropped: 1999 becomes 1 and 2000 becomes 2.
    if (timeout_us > 999) {
        int64_t ms = timeout_us / 1000;
        return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
    }
    // A wait of 1 to 999 microseconds is rounded up, since 0 would make poll return at once and a
    // waiting loop spin. Negative values land here too, so -1 waits 1 millisecond and not forever,
    // as it would in poll itself.
    return 1;
}

int qxsock__select(int read_fd, int write_fd, int third_fd, int64_t timeout_us)
{
    pollfd entries[3] = {{read_fd, POLLIN, 0}, {write_fd, POLLOUT, 0}, {third_fd, 0, 0}};
    return poll(entries, 3, qxsock__poll_timeout_ms(timeout_us));
}

int qxsock__recv(int s, void *buffer, int32_t size, int flags)
{
    if (size < 0) {
        errno = EINVAL;
        return -1;
    }
    // The result cannot exceed size, which is 32 bits wide, so the narrowing loses nothing.
    return static_cast<int>(recv(s, buffer, static_cast<size_t>(size), flags));
}

int qxsock__send(int s, const void *bytes, int32_t count, int flags)
{
    if (count < 0) {
        errno = EINVAL;
        return -1;
    }
    return static_cast<int>(send(s, bytes, static_cast<size_t>(count), flags));
}

uint16_t qxsock__htons(uint16_t value) { return htons(value); }
uint16_t qxsock__ntohs(uint16_t value) { return ntohs(value); }
uint32_t qxsock__htonl(uint32_t value) { return htonl(value); }
uint32_t qxsock__ntohl(uint32_t value) { return ntohl(value); }

// Read this right after the failed call, as later library calls may change errno.
int qxsock__getlasterror(void) { return errno; }
void qxsock__setlasterror(int value) { errno = value; }

int qxsock___keepalive(int s)
{
    int on = 1;
    return setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
}

int qxsock___reuseaddr(int s)
{
    int on = 1;
    if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0)
        return 0;
    return errno ? errno : -1;
}

// F_SETFD replaces the descriptor's flags instead of adding to them.
int qxsock___closeonexec(int fd) { return fcntl(fd, F_SETFD, FD_CLOEXEC); }

} // extern "C"
