/* The pipe device ("Pipes"): a link over pipes to a launched child (mode
 * Launch) or back to the process that launched this one (mode
 * ParentConnect).
 *
 * pipe_main is the framed stream (devices/framed_stream.h) over the
 * transport operations declared here. Out-of-band messages travel as
 * message words on a second pair of pipes, or, for a parent link without
 * such pipes (the "signaled device", at most one per process), as the
 * signals SIGTERM (1), SIGINT (2) and SIGABRT (3). The pipe world also
 * collects the children it launched when SIGCHLD arrives.
 *
 * Wire, before the framed stream's greeting: each side writes one "Y" and
 * drops every byte it reads up to and including the peer's "Y".
 *
 * Descriptor list: the protocol may carry a colon and up to four decimal
 * descriptor numbers a, b, c, d separated by commas, blanks or tabs
 * ("Pipes:0,1,5,6"). Launch: the descriptors of the child where it reads
 * data, writes data, reads message words and writes message words (defaults
 * 0, 1, none, none). ParentConnect: the same four descriptors of this
 * process. A list holding anything but digits is ignored as a whole; numbers
 * at or above the descriptor limit, and a list text of 64 bytes or more, are
 * refused with 34.
 *
 * Signal context: pipe_signal_handler, handle_message and watch_pids
 * allocate nothing, take no lock and read only immutable copies of what
 * they need (the launched devices' handlers, the signaled device's handler
 * and the worlds' child tables), which the thread-context functions publish
 * whenever a world, a device or a handler comes or goes. */
#ifndef VELOTRIX_DEVICES_PIPE_PIPE_DEVICE_H
#define VELOTRIX_DEVICES_PIPE_PIPE_DEVICE_H

#include "base/child_table.h"
#include "base/hashtable.h"
#include "base/linklist.h"
#include "base/mutex.h"
#include "base/thread_env.h"
#include "devices/launch.h"
#include "link/velotrix.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The pipe device's entry function: the framed stream over the pipe
 * transport. Pipe answers: type 1, modes 24 (Launch, ParentConnect),
 * protocol "Pipes", stream capacity 4096, window 1022 bytes. */
int64_t pipe_main(void *object, device_selector selector, void *a, void *b);

/* The build stamp answered for get_device_id and world_get_world_id. */
#define PIPE_BUILD_STAMP "Feb 23 2011, 18:22:29"
#define PIPE_PROTOCOL_NAME "Pipes"
#define PIPE_PARENT_LINK_NAME "ParentLink"
#define PIPE_STREAM_CAPACITY 4096
#define PIPE_DEVICE_TYPE 1

/* The pipe world, one per environment. Made by pipe_init with the
 * environment's allocator pair and freed by pipe_deinit. */
typedef struct pipe_world {
    qxallocate_fn allocate;
    qxrelease_fn release;
    qxchild_table *children; /* the processes this world launched */
    uint64_t id;             /* the key of the process-wide tables */
} pipe_world;

/* Connect states of a pipe device. */
#define PIPE_CONNECT_NEW 0      /* nothing exchanged yet */
#define PIPE_CONNECT_Y_SENT (-1) /* our "Y" is written; waiting for the peer's */
#define PIPE_CONNECT_DONE 1     /* the peer's "Y" arrived */
#define PIPE_CONNECT_FAILED (-2) /* the exchange failed for good */

/* One pipe device (the framed stream's transport device). Made by pipe_make
 * with its world's allocation function (the name too) and freed by
 * pipe_destroy, which closes its descriptors. */
typedef struct pipe_device {
    int32_t read_fd;          /* data from the peer, or -1 */
    int32_t write_fd;         /* data to the peer, or -1 */
    int32_t message_read_fd;  /* message words from the peer, or -1 */
    int32_t message_write_fd; /* message words to the peer, or -1 */
    char *name;               /* the link name */
    int32_t parent;           /* the parent's process id (ParentConnect), else 0 */
    int32_t child;            /* the launched child's process id (Launch), else 0 */
    yield_function yielder;
    void *yield_cookie;
    message_handler handler;  /* not used by the signaled device */
    void *message_cookie;
    int32_t connect_state;    /* PIPE_CONNECT_* */
    void *user_data;
    int32_t launched;         /* 1 Launch, 0 ParentConnect */
    pipe_world *world;
    int32_t force_yield;      /* the QXForceYield option bit */
    int32_t read_guess;       /* unix_read_guessing's guess for the read descriptor */
} pipe_device;

/* The pending message of the signaled device; code 0 means none. Written in
 * signal context and taken by pipe_readmsg, field by field atomically. */
typedef struct pipe_message {
    int32_t code;
    int32_t argument;
} pipe_message;

/* Process-wide state, one per process. The tables are guarded by
 * pipe_device_table_mutex and are read only in thread context; the signal
 * handlers read the published copies instead. The thread environment, the
 * mutex and the two tables outlive the world that makes them and are made
 * with the C library's allocator pair; each world's device list and child
 * table are made with the world's own pair. */
extern thread_env *pipe_tenv;                   /* made by the first world; kept for the process */
extern sync_mutex *pipe_device_table_mutex;     /* made by the first world, destroyed with the last */
extern qxhashtable *pipe_device_table;          /* world id -> qxlinklist of its launched devices */
extern qxhashtable *pipe_child_table;           /* world id -> its qxchild_table */
extern uint64_t pipe_device_table_number;       /* the next world id */
extern int64_t pipe_active_device_environments; /* live pipe worlds */
extern pipe_device *only_signaled_device;       /* the parent device without message pipes, or NULL */
extern message_handler signaled_device_handler;
extern void *signaled_device_msgcookie;
extern pipe_message signaled_device_message;

/* Worlds. */
/* The world or NULL (either function missing, no memory, a process-wide
 * object that cannot be made); a failure leaves nothing behind. */
pipe_world *pipe_init(qxallocate_fn allocate, qxrelease_fn release);
/* Ends the world after its devices; NULL is ignored. */
void pipe_deinit(pipe_world *world);

/* Devices. */
/* A device for the request's fields, or NULL with *error: 32 no world, 34
 * not this protocol (or a bad descriptor list, or a second signaled device),
 * 35 neither Launch nor ParentConnect, 42 Launch without a name, 46 program
 * not found (or the shell could not run it), 50 not executable, 19 the child
 * ended at once or could not be recorded, 8 no memory, -1 pipes, SIGPIPE or
 * fork failed. Mode 0 means Launch with a name, else ParentConnect. */
pipe_device *pipe_make(pipe_world *world, const char *protocol, int64_t mode, const char *name, const char *host,
                       int64_t options, int64_t *error);
/* Closes the descriptors and frees the device; the child is neither waited
 * for nor killed. NULL is ignored. */
void pipe_destroy(pipe_device *device);
/* The "Y" exchange: 1 done, 0 failed (for good), -2 stopped by the yield
 * function (a later call resumes the wait; the "Y" is never written twice). */
int pipe_connect(pipe_device *device);
/* Bytes read (1 or more), 0 stopped by the yield function, -1 error (also
 * the end of a launched child that a signal killed), -2 end of stream. */
int64_t pipe_read(pipe_device *device, void *buffer, int64_t size);
/* count, 0 when the yield function stopped the wait for room before any
 * byte went out, or -1. */
int64_t pipe_write(pipe_device *device, const void *bytes, int64_t count);
/* 1 ready, 0 not, negative error. A parent device answers 1 before its
 * connect has started. */
int pipe_hasdata(pipe_device *device);

/* Messages. */
/* 1 sent, 0 not. Without message pipes only argument 0 and codes 1 to 3 are
 * sent, as signals, and only to a process that is still ours. */
int pipe_writemsg(pipe_device *device, int64_t code, int64_t argument);
/* 1 a message waits, 0 none, negative error. */
int pipe_hasmsg(pipe_device *device);
/* 1 with the message, 0 none waiting or a failed read. */
int pipe_readmsg(pipe_device *device, int64_t *code, int64_t *argument);

/* Yield function and message handler: 1, or 0 when the copy the signal
 * handlers read cannot be made. The getters store a cookie only through a
 * non-null address. */
int pipe_setyieldfunction(pipe_device *device, yield_function function, void *cookie);
int pipe_getyieldfunction(pipe_device *device, yield_function *function, void **cookie);
int pipe_setmsghandler(pipe_device *device, message_handler handler, void *cookie);
int pipe_getmsghandler(pipe_device *device, message_handler *handler, void **cookie);

/* Signal handlers the world hands over: one qxsighandler record each for
 * SIGCHLD, SIGTERM, SIGINT, SIGABRT and SIGIO, with pipe_signal_handler, an
 * empty mask and no flags, in a new list (each record in a new
 * qxsighandlerenv made for the list). SIGIO is taken so that message
 * descriptors, which raise it, cannot end the process while the world
 * lives. 0, or QXERR_NOT_SET (19), with nothing left behind. */
int64_t pipe_get_signal_handlers(qxallocate_fn allocate, qxrelease_fn release, qxlinklist **list, int64_t *count);
/* Frees the records, their environment and the list; 0. */
int64_t pipe_release_signal_handlers(qxallocate_fn allocate, qxrelease_fn release, qxlinklist *list);

/* Information answers: 1 answered, 0 not. */
int pipe_worldinfo(pipe_world *world, device_info_selector selector, void *buffer, int64_t *size);
int pipe_devinfo(pipe_device *device, device_info_selector selector, void *buffer, int64_t *size);

/* Signal context. */
/* SIGTERM, SIGINT, SIGABRT: messages 1, 2, 3; SIGCHLD: watch_pids; others
 * (SIGIO among them) ignored. SIGTERM and SIGINT become messages only while
 * a link takes them (the signaled device, or a launched device with a
 * message handler); otherwise they go to the disposition the program had
 * (qxsignal_pass_to_program: by default the process ends). Keeps errno. */
void pipe_signal_handler(int signal);
/* Delivers a message: to the signaled device's handler when it has one
 * (clearing the pending message), else as the pending message and to each
 * distinct handler function of the launched devices once. */
void handle_message(int64_t code);
/* Collects the ended and stopped children of every world's child table. */
void watch_pids(void);

/* Helpers. */
/* 1 when each of the count words holds only the digits 0 to 9, 0 at the
 * first word holding another character, empty_answer at the first NULL or
 * empty word. */
int qxu_allnumeric(int64_t count, char **words, int empty_answer);
/* cmdfix and noshellcmdfix: devices/launch.h. */
/* Sleeps the yield data's sleep parameter in microseconds; answers 0. */
int pipe_defaultyielder(void *cookie, yield_data *data);
void *pipe_userdata(pipe_device *device);
void pipe_setuserdata(pipe_device *device, void *value);

#ifdef __cplusplus
}
#endif

#endif
