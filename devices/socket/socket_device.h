/* The socket device ("TCP"): a link over one IPv4 TCP data connection
 * between a listening side (mode Listen) and a connecting side (mode
 * Connect), with a second connection for out-of-band messages when the
 * connecting side asks for one.
 *
 * socket_main is the framed stream (devices/framed_stream.h) over the
 * transport operations declared here. Link names are the port in decimal,
 * an at sign and the host ("5000@host1").
 *
 * Protocol text: "TCP" in any case, or empty; optionally a colon and the
 * decimal number of a descriptor to adopt ("TCP:7"), which is then the data
 * connection (Listen) or the socket to connect (Connect), followed by
 * nothing or another colon.
 *
 * Wire, on the data connection, before the framed stream's greeting:
 *
 *   connecting side                  listening side
 *   "need_msg_port" "Y"   ------>
 *                         <------    "msg_port=" port "Y"   (it asked)
 *                         <------    "Y"                    (it did not)
 *   connects to the message port,
 *   from the same address
 *
 * Each side reads the other's preamble as words: bytes up to a "Y" or a
 * comma; a comma is followed by another word, the word ended by "Y" is the
 * last. At most SOCKET_PREAMBLE_WORD bytes a word and SOCKET_PREAMBLE_WORDS
 * words are read; a longer preamble fails the connect. A message port
 * outside 1 to 65535 counts as none.
 *
 * Messages: with a message connection, message words (devices/message_word.h)
 * on it; without one, the code alone as one urgent byte (MSG_OOB) on the data
 * connection, so only argument 0 and codes 1 to 255 can be sent. Either
 * descriptor raises SIGIO or SIGURG; unix_signal_handler
 * (devices/message_handlers.h) then calls socket_readmsg for the device,
 * which polls before it reads and so never waits for a message that is not
 * there.
 *
 * Who may connect: a listener with QXLocallyVisible accepts a data
 * connection only from a loopback address or an address of one of this
 * machine's interfaces; the message connection it offers is taken only from
 * the data connection's peer address, within SOCKET_MESSAGE_WAIT_US. */
#ifndef VELOTRIX_DEVICES_SOCKET_SOCKET_DEVICE_H
#define VELOTRIX_DEVICES_SOCKET_SOCKET_DEVICE_H

#include "base/linklist.h"
#include "link/session/yield.h"
#include "link/velotrix.h"

#include <stdint.h>
#include <sys/uio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The socket device's entry function: the framed stream over the socket
 * transport. Socket answers: type 2, name size 500, modes 6 (Listen,
 * Connect), protocol "TCP", stream capacity 3896, window 972 bytes. */
int64_t socket_main(void *object, device_selector selector, void *a, void *b);

/* The build stamp answered for get_device_id and world_get_world_id. */
#define SOCKET_BUILD_STAMP "Feb 23 2011, 18:22:29"
#define SOCKET_PROTOCOL_NAME "TCP"
#define SOCKET_STREAM_CAPACITY 3896
#define SOCKET_DEVICE_TYPE 2
#define SOCKET_NAME_SIZE_ANSWER 500

/* Field sizes, terminating NUL included: a host text holds at most 100
 * characters; the link name (and the joined name and host a connector's
 * name is read from) at most 199. */
#define SOCKET_HOST_FIELD 101
#define SOCKET_NAME_FIELD 200

/* The preamble's bounds and its longest wait for the message connection. */
#define SOCKET_PREAMBLE_WORD 64
#define SOCKET_PREAMBLE_WORDS 16
#define SOCKET_MESSAGE_WAIT_US 5000000

/* The socket world, one per environment. Made by socket_init with the C
 * library's allocator pair (whatever pair the environment gave) and freed
 * by socket_deinit; its devices are allocated with the same pair. */
typedef struct socket_world {
    char host_name[SOCKET_HOST_FIELD]; /* this machine's name, found at world start */
    uint64_t address;                  /* this machine's IPv4 address, host order; 0 when not found */
    qxallocate_fn allocate;
    qxrelease_fn release;
    int32_t initialised;               /* the host lookup ran */
} socket_world;

/* Connect states of a socket device. */
#define SOCKET_STATE_NEW 0        /* not connected (also after a failed message read) */
#define SOCKET_STATE_ATTEMPTED (-1) /* a connect attempt started; stays when it failed */
#define SOCKET_STATE_CONNECTED 1

/* One socket device (the framed stream's transport device). Made by
 * socket_make with its world's allocation function and freed by
 * socket_destroy, which closes its descriptors (an adopted one excepted). */
typedef struct socket_device {
    int32_t data_fd;             /* the data connection (a listening socket until a listener accepts), or -1 */
    int32_t message_fd;          /* the message connection, or -1 */
    char name[SOCKET_NAME_FIELD]; /* the link name: port, an at sign, host */
    int32_t connecting;          /* set while a connect runs */
    int32_t state;               /* SOCKET_STATE_* */
    uint16_t port;               /* listener: the bound port, then the message port; connector: its own port */
    uint16_t peer_port;
    uint64_t peer_address;       /* the other side's IPv4 address, host order */
    char host[SOCKET_HOST_FIELD]; /* connector: the host to connect to; listener: the peer's host name */
    yield_function yielder;
    void *yield_cookie;
    message_handler handler;
    void *message_cookie;
    socket_world *world;
    int32_t any_host;            /* listener: accept connections from any host (0: this machine only) */
    int32_t listener;            /* 1 Listen, 0 Connect */
    int32_t force_yield;         /* the QXForceYield option bit */
    int32_t inherited_fd;        /* a descriptor given in the protocol, or -1 */
    void *user_data;
    yield_data yield;            /* used while a connect waits */
} socket_device;

/* World. */
/* The world, or NULL when either function is missing or memory runs out;
 * runs the host lookup. */
socket_world *socket_init(qxallocate_fn allocate, qxrelease_fn release);
/* Frees the world; NULL is ignored. */
void socket_deinit(socket_world *world);
/* The interface scan: the dotted address of the first up "eth0" interface,
 * or "127.0.0.1" when the loopback is the only one up, as a text allocated
 * through allocate (17 bytes); NULL when neither is found. Prints "Error
 * running ioctl" on standard output when the interface list cannot be read. */
char *socket_desparately_find_ip(qxallocate_fn allocate, qxrelease_fn release);

/* Devices. */
/* A device for the request's fields, or NULL with *error: 32 no world, 34
 * not this protocol, 35 neither Listen nor Connect, 40 port in use, 42 a
 * port with a non-digit, a failed bind, or a name and host that do not fit
 * the name field, 43 a host text longer than 100 characters, 8 no memory, -1
 * socket, SO_REUSEADDR or getsockname failed. Mode 0 means Connect with a
 * name, else Listen. */
socket_device *socket_make(socket_world *world, const char *protocol, int64_t mode, const char *name,
                           const char *host, int64_t options, int64_t *error);
/* Removes the device's message-handler record, closes its descriptors (an
 * adopted one excepted) and frees it. NULL is ignored. */
void socket_destroy(socket_device *device);
/* Accepts (listener) or connects (connector) and runs the preamble: 1
 * connected (also when it already was), 0 failed (also for every call after
 * a failed attempt), -2 a listener's wait stopped by the yield function (it
 * may connect again), -4 the host cannot be resolved, -5 the connection was
 * refused. */
int socket_connect(socket_device *device);
/* unix_read and unix_write on the data connection; -2 before any connect
 * and after a failed message read. */
int64_t socket_read(socket_device *device, void *buffer, int64_t size);
int64_t socket_write(socket_device *device, const void *bytes, int64_t count);
/* The frame's pieces in few writev calls (unix_write_gathered): the total,
 * 0 stopped by the yield function, or -1 (-2 as socket_write). */
int64_t socket_write_gathered(socket_device *device, const struct iovec *pieces, int count);
/* 1 ready, 0 not, negative error; 1 for a connector before its connect. */
int socket_hasdata(socket_device *device);

/* Messages. */
/* 1 a message (or a failed connection) waits, 0 none, negative error; -2
 * before any connect. Never waits longer than one millisecond. */
int socket_hasmsg(socket_device *device);
/* 1 with the message; 0 none, or a failed read (which sets the state back to
 * SOCKET_STATE_NEW); -2 before any connect. Outputs may be null. Safe in
 * signal context: it reads only what a poll found. */
int socket_readmsg(socket_device *device, int64_t *code, int64_t *argument);
/* 1 sent; 0 not (without a message connection only codes 1 to 255 with
 * argument 0 go, as an urgent byte); -2 before any connect. */
int socket_writemsg(socket_device *device, int64_t code, int64_t argument);
/* Stores the handler and cookie; once connected also registers them in the
 * message-handler table. 1, or 0 when the table cannot take the record. A
 * handler set before connecting is registered when the connect completes. */
int socket_setmsghandler(socket_device *device, message_handler handler, void *cookie);
int socket_getmsghandler(socket_device *device, message_handler *handler, void **cookie);
/* Removes the device's record from the table and clears its handler; 1. */
int socket_rmvmsghandler(socket_device *device);
/* 1. The getter stores a cookie only through a non-null address. */
int socket_setyieldfunction(socket_device *device, yield_function function, void *cookie);
int socket_getyieldfunction(socket_device *device, yield_function *function, void **cookie);

/* Signal handlers the world hands over: SIGIO and SIGURG with
 * unix_signal_handler, SIGBUS, SIGSEGV and SIGHUP with
 * socket_signal_handler, each with an empty mask and no flags, in a new
 * list. 0, or QXERR_NOT_SET (19), with nothing left behind. */
int64_t socket_get_signal_handlers(qxallocate_fn allocate, qxrelease_fn release, qxlinklist **list,
                                   int64_t *count);
/* Frees the records, their environment and the list; 0. */
int64_t socket_release_signal_handlers(qxallocate_fn allocate, qxrelease_fn release, qxlinklist *list);
/* Handed over for SIGBUS, SIGSEGV and SIGHUP; does no work of its own. */
void socket_signal_handler(int signal);

/* Information answers: 1 answered, 0 not. */
int socket_worldinfo(socket_world *world, device_info_selector selector, void *buffer, int64_t *size);
int socket_devinfo(socket_device *device, device_info_selector selector, void *buffer, int64_t *size);

/* Splits a link name: copies the name into the buffer, then, when the host
 * is not empty, the first separator and the host; every first separator
 * becomes a NUL, the name part is the text before the first, the host part
 * the text after the last (so a given host wins over a host in the name).
 * In the host part, a second separator (when separators has one) cuts off
 * the third part. Answers the second separator when found, else 0; -1 with
 * all three parts NULL when the joined text does not fit the buffer. */
int qxu_parse_name(const char *name, const char *host, char *buffer, int64_t size, char **name_part,
                   char **host_part, char **third_part, const char *separators);

/* 1 when a connect attempt was made or runs, 0 for a listener that has not
 * connected (and for a connector before its connect). */
int socket_has_connection(socket_device *device);
void *socket_userdata(socket_device *device);
void socket_setuserdata(socket_device *device, void *value);

#ifdef __cplusplus
}
#endif

#endif
