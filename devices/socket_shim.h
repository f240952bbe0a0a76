/* The socket shim: one thin function per socket call the devices make, plus
 * the descriptor poll with the devices' timeout rule. Each returns the call's
 * own result unless its comment says otherwise. */
#ifndef VELOTRIX_DEVICES_SOCKET_SHIM_H
#define VELOTRIX_DEVICES_SOCKET_SHIM_H

#include <stdint.h>
#include <netdb.h>
#include <sys/socket.h>

#ifdef __cplusplus
extern "C" {
#endif

int qxsock__startup(void);  /* nothing to start; 0 */
int qxsock__cleanup(void);  /* nothing to clean; 0 */
int qxsock__gethostname(char *buffer, int64_t size);
struct hostent *qxsock__gethostbyname(const char *name);
struct hostent *qxsock__gethostbyaddr(const void *address, int32_t length, int32_t family);
int qxsock__socket(void);   /* a new IPv4 stream socket */
int qxsock__bind(int socket, const struct sockaddr *address, socklen_t length);
int qxsock__listen(int socket, int backlog);
int qxsock__accept(int socket, struct sockaddr *address, socklen_t *length);
int qxsock__connect(int socket, const struct sockaddr *address, socklen_t length);
int qxsock__getsockname(int socket, struct sockaddr *address, socklen_t *length);
int qxsock__closesocket(int socket);
int qxsock__setsockopt(int socket, int level, int option, const void *value, socklen_t length);

/* One poll of three entries: the read descriptor for input, the write
 * descriptor for output, the third only for error and hang-up reports; a
 * negative descriptor is ignored. The timeout in microseconds becomes
 * milliseconds: above 999 divided by 1000, 0 no wait, any other value
 * (negative ones included) 1 millisecond. Answers the count of ready
 * descriptors, 0 on timeout, -1 on error (an interruption included). */
int qxsock__select(int read_fd, int write_fd, int third_fd, int64_t timeout_us);

/* The poll timeout in milliseconds for a timeout in microseconds, as above
 * (very long timeouts are clamped to the largest poll timeout). */
int qxsock__poll_timeout_ms(int64_t timeout_us);

int qxsock__recv(int socket, void *buffer, int32_t size, int flags);
int qxsock__send(int socket, const void *bytes, int32_t count, int flags);
uint16_t qxsock__htons(uint16_t value);
uint16_t qxsock__ntohs(uint16_t value);
uint32_t qxsock__htonl(uint32_t value);
uint32_t qxsock__ntohl(uint32_t value);
int qxsock__getlasterror(void);          /* the current errno */
void qxsock__setlasterror(int value);    /* sets errno */
int qxsock___keepalive(int socket);      /* SO_KEEPALIVE on; setsockopt's result */
int qxsock___reuseaddr(int socket);      /* SO_REUSEADDR on; 0, else errno, or -1 when errno is 0 */
int qxsock___closeonexec(int fd);        /* sets FD_CLOEXEC; fcntl's result */

#ifdef __cplusplus
}
#endif

#endif
