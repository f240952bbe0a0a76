/* The shared-memory device ("SharedMemory"): a link between two processes
 * of one machine through one segment (devices/shm/shm_segment.h). The
 * creator (Listen, Launch) makes the segment, the connector (Connect) opens
 * it by name. Each side writes its own ring and reads the other's, wakes
 * the other side with one-byte FIFO writes and passes out-of-band messages
 * through the message slots of the direction records.
 *
 * Threads: per process, the watch-other-processes thread (marks devices
 * whose peer process died as closed, every 3 s) and the segment watcher
 * (the record purge, every 60 s), both started with the first world and
 * stopped with the last; per connected device, its event-watch thread.
 *
 * Signal context: shm_signal_handler allocates nothing, takes no lock and
 * reads only the copies the thread-context code publishes whenever a world
 * or a device comes or goes (the worlds' child tables, the devices' closed
 * flags and wake-up descriptors). */
#ifndef VELOTRIX_DEVICES_SHM_SHM_DEVICE_H
#define VELOTRIX_DEVICES_SHM_SHM_DEVICE_H

#include "base/child_table.h"
#include "base/hashtable.h"
#include "base/linklist.h"
#include "base/random.h"
#include "base/shm.h"
#include "devices/shm/shm_segment.h"
#include "link/velotrix.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The entry function. Type 14, modes 6 (Listen, Connect), protocol
 * "SharedMemory", stream capacity 100000. */
int64_t shm_main(void *object, device_selector selector, void *a, void *b);

#define SHM_PROTOCOL_NAME "SharedMemory"
#define SHM_BUILD_STAMP "Feb 23 2011, 18:22:30"
#define SHM_DEVICE_TYPE 14
#define SHM_DESCRIPTOR_LIMIT 4000 /* the soft RLIMIT_NOFILE the world raises to */

/* One shared-memory world per environment (eight words). Made by
 * shm_world_init and freed by shm_world_destroy, always with the C
 * library's allocator pair, whatever the registry passes: the world's
 * tables live in the process-wide tables, which outlive any environment. */
typedef struct shm_world {
    qxallocate_fn allocate; /* qxstd_clib_allocator */
    qxrelease_fn release;   /* qxstd_clib_deallocator */
    thread_env *threads;
    qxshmenv *segments;
    qxrandom *random;
    qxchild_table *children; /* the children this world launched */
    uint64_t number;         /* its key in shm_device_table and shm_child_table */
    int64_t devices;         /* the number of its devices */
} shm_world;

/* Roles of a device. */
#define SHM_ROLE_CREATOR 1
#define SHM_ROLE_CONNECTOR 2

/* One link end. Made by the world's make and freed by device destroy,
 * which owns everything below; the world's device table holds it from make
 * to destroy. The closed and connected flags are written and polled by
 * several threads and the signal handler: loaded and stored atomically. */
typedef struct shm_device {
    shm_world *world;
    yield_function yielder;
    void *yield_cookie;
    message_handler handler;
    void *message_cookie;
    char *name; /* the segment name */
    int64_t name_length;
    qxshmobject *segment;
    void *address; /* where the segment is mapped */
    shm_segment_map map;
    uint32_t segment_size;
    int32_t connected; /* set at the end of connect */
    shm_ring own;      /* creator: direction A; connector: B */
    shm_ring peer;
    sync_mutex *own_ring_lock;
    sync_mutex *peer_ring_lock;
    sync_mutex *own_message_lock;
    sync_mutex *peer_message_lock;
    char *lock_names[4]; /* in the order of the four locks */
    /* The lock files exclude other processes but not the threads of this
     * one: each lock is paired with the in-process lock of the same name
     * (shared by every device of the process), taken first. */
    void *local_locks[4];
    qxthread_id event_watch;
    int32_t role;   /* SHM_ROLE_* */
    int32_t closed; /* once 1, every data and information selector answers 11 (or 1) */
    sync_condition *event;
    char *event_name;
    int32_t liveness_socket; /* -1 when none */
    int32_t launched;
    int32_t child;
    char *command; /* copy of the launch command */
    int32_t own_data_read;
    int32_t peer_data_write;
    int32_t own_data_write;
    int32_t own_message_read;
    int32_t peer_message_write;
    int32_t own_space_read;
    int32_t peer_space_write;
    char *fifo_paths[6]; /* own data, peer data, own message, peer message, own space, peer space */
} shm_device;

/* Process-wide state. The tables are guarded by shm_device_table_mutex and
 * read in thread context only; the signal handler reads the published
 * copies. Made by the first world with the C library's pair and ended with
 * the last (shm_tenv too). */
extern qxhashtable *shm_device_table;           /* world number -> pointer-keyed table of its devices */
extern sync_mutex *shm_device_table_mutex;      /* in-process, random name */
extern uint64_t shm_device_table_number;        /* the next world number */
extern qxhashtable *shm_child_table;            /* world number -> its qxchild_table */
extern int64_t shm_active_device_environments;  /* live worlds */
extern thread_env *shm_tenv;                    /* for the process-wide objects */
extern qxthread_id shm_watch_other_processes_thread;         /* 0 while not running */
extern sync_condition *shm_watch_other_processes_condition; /* pipe, reset 1: wakes the thread */
extern int shm_watch_other_processes_done;                  /* 1 asks the thread to end (atomic) */

/* World init: the world stored through *slot; 0, QXERR_NO_MEMORY when the
 * world record cannot be allocated, -1 for a NULL slot or allocation
 * function (the pair itself is not used) and any other failure, which
 * leaves nothing behind. Starts the process-wide threads with the first
 * world. */
int64_t shm_world_init(void **slot, qxallocate_fn allocate);
/* World destroy, after its devices; stops the threads with the last world
 * without waiting for their period. NULL is ignored. */
void shm_world_destroy(shm_world *world);

/* Thread body "SharedMemory-WatchOtherProcesses": every 3 s marks each
 * connected device whose peer process is gone as closed, until
 * shm_watch_other_processes_done is set (and its condition signalled). The
 * argument is not used. */
void *shm_watch_other_processes(void *unused);

/* Signal handlers the world hands over: SIGIO and SIGURG to
 * unix_signal_handler; SIGCHLD, SIGSEGV, SIGBUS, SIGHUP and SIGPIPE to
 * shm_signal_handler; empty masks, no flags. 0, or QXERR_NOT_SET with
 * nothing left behind. */
int64_t shm_get_signal_handlers(qxlinklist **list, int64_t *count);
/* Frees the records, their environment and the list; 0. */
int64_t shm_release_signal_handlers(qxlinklist *list);

/* Signal context. SIGCHLD: records ended children of every world.
 * SIGSEGV, SIGBUS, SIGHUP: marks every device closed and wakes its waiters
 * (event condition, both data FIFOs) and closes its liveness socket; the
 * mappings stay until device destroy, since other threads may still be
 * using them. Others (SIGPIPE): nothing. Keeps errno. */
void shm_signal_handler(int signal);

/* World make: a device for the request, stored through *device; 0, or the
 * code that stopped it with *device NULL: 34 not this protocol, 35 no Listen,
 * Connect or Launch, 42 a bad name or an unusable segment, 40 the name in
 * use, 41 nothing to connect to, 44 no record, 46 or 50 the program, 19 the
 * child ended at once, 51 a lock or the condition, 8 memory, -1 a FIFO, the
 * socket, the map or fork. Mode 0 is Connect with a name, else Listen. */
int64_t shm_make(shm_world *world, void **device, const char *request);
/* Device destroy: stops its event-watch thread, tells the peer by its
 * attached flag and frees everything the device owns. NULL is ignored. */
void shm_destroy(shm_device *device);
/* Connect: 0 connected (also when already), 25 the yield function stopped
 * it, 41 no creator waiting or the creator left, 10 the connector left, -1 a
 * peer FIFO or the liveness connection failed. A call after 25 or 41 goes
 * on from the step that stopped. */
int64_t shm_connect(shm_device *device);
/* Thread body "SharedMemory<name>-EventWatch": hands each message the peer
 * writes to the device's handler until the device closes or its event
 * condition is signalled. The argument is the device. */
void *shm_event_watch(void *device);

#ifdef __cplusplus
}
#endif

#endif
