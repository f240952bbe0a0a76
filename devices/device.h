/* The device interface: what every device kind (pipes, socket, shared
 * memory, TCP/IP) offers the link core, and the records of the device-world
 * registry.
 *
 * A device kind is one entry function of the device_main type; the link core
 * calls it with a selector and two untyped arguments. The selector and
 * information-selector table is the public one in link/velotrix.h (section
 * "Devices"), so that a caller can build a device of its own. */
#ifndef VELOTRIX_DEVICES_DEVICE_H
#define VELOTRIX_DEVICES_DEVICE_H

#include "link/velotrix.h" /* device_main, QXDEVICE_* selectors, callback types */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Devices answer 0, a link error code (link_error_code of link/velotrix.h:
 * the codes with a text, and the device-level codes QXERR_UNACKNOWLEDGED,
 * QXERR_NO_MESSAGE, QXERR_MESSAGE_NOT_SENT, QXERR_NOT_SET and
 * QXERR_MORE_INPUT without one), or QXERR_UNKNOWN (-1) for a selector they
 * do not know and for every failed information query. */

/* Link modes: the decimal mode field of a device_request. */
#define DEVICE_MODE_LOOPBACK 1
#define DEVICE_MODE_LISTEN 2
#define DEVICE_MODE_CONNECT 4
#define DEVICE_MODE_LAUNCH 8
#define DEVICE_MODE_PARENT_CONNECT 16
#define DEVICE_MODE_READ 32
#define DEVICE_MODE_WRITE 64
#define DEVICE_MODE_SERVER 128

/* Option bits devices read from the options field. */
#define DEVICE_OPTION_VISIBILITY_MASK 0x3     /* 0 network, 1 local, 2 internet; 3: launch without a shell */
#define DEVICE_OPTION_BROWSE 0x10
#define DEVICE_OPTION_NON_BLOCKING 0x20
#define DEVICE_OPTION_INTERACT 0x100
#define DEVICE_OPTION_FORCE_YIELD 0x200
#define DEVICE_OPTION_USE_IPV6 0x10000
#define DEVICE_OPTION_USE_IPV4 0x20000
#define DEVICE_OPTION_NEW_TCPIP_CONNECTION 0x100000

/* A device_request is the block an opening hands to every world with
 * QXDEVICE_WORLD_MAKE: six NUL-terminated texts back to back (protocol, mode
 * in decimal, name, host, authentication, options in decimal). The opening
 * owns the block; devices read it only while they answer world_make. This is
 * the split view of one block; its pointers point into the block. */
typedef struct device_request_fields {
    const char *protocol;       /* as given, suffixes such as ":0,1" included; may be empty */
    const char *mode;           /* decimal link mode, "0" when none was given */
    const char *name;
    const char *host;
    const char *authentication;
    const char *options;        /* decimal option word */
} device_request_fields;

/* Splits a request block into its six fields. */
void device_request_split(const char *request, device_request_fields *fields);

/* Writes a request block for the six fields (null fields count as empty)
 * into buffer when it holds it; answers the block's size in bytes either way. */
int64_t device_request_build(char *buffer, int64_t capacity, const device_request_fields *fields);

/* Reads a decimal field: each character adds its low four bits as the next
 * digit; the value saturates at INT64_MAX. A null text reads as 0. */
int64_t device_request_number(const char *text);

/* One registered world in the environment's list. Made and freed by the
 * registry: allocated with the allocation function given to it and freed
 * through release. */
typedef struct world_node {
    struct world_node *next;     /* following node, null at the end */
    void *world;                 /* the world object, written by selector 16 through its address */
    device_main main;            /* the kind's entry function */
    qxrelease_fn release;        /* frees this node */
    void *hook_argument;         /* passed to the hook */
    void (*hook)(void *hook_argument); /* called when the world is removed, or null */
    int64_t priority;            /* the list is in ascending priority order */
} world_node;

/* The entry functions of the four device kinds, in registry order. */
int64_t shm_main(void *object, device_selector selector, void *a, void *b);
int64_t pipe_main(void *object, device_selector selector, void *a, void *b);
int64_t tcpip_main(void *object, device_selector selector, void *a, void *b);
int64_t socket_main(void *object, device_selector selector, void *a, void *b);

/* The device-world registry (devices/registry.cpp). An environment keeps the
 * list head; the registry has no lock (start-up and end run under the
 * environment mutex, openings in the caller's thread). */
struct qxsighandlerenv;

/* Registers the shared-memory, pipe, TCP/IP and socket worlds in this order,
 * each with priority 0 and no hook; a world that fails to start or to hand
 * over its signal handlers is left out. Answers the list head (NULL when no
 * world registered). */
world_node *add_worlds(qxallocate_fn allocate, qxrelease_fn release, struct qxsighandlerenv *signals);

/* Registers one world: selector 16 makes it; with a signal environment, 29
 * hands over its signal handlers, which are registered there, and 30 takes
 * the list back. The node goes after every node of equal or lower priority.
 * A failing step drops the world (sent 17 when it was made). Answers the
 * (possibly new) list head. */
world_node *add_world(world_node *list, qxallocate_fn allocate, qxrelease_fn release, device_main main,
                      void (*hook)(void *hook_argument), void *hook_argument, int64_t priority,
                      struct qxsighandlerenv *signals);

/* For each node in list order: 17 to its world, its hook, then the node is
 * freed. */
void remove_worlds(world_node *list);

/* Asks each world in list order with selector 18 to make a device for the
 * request. 34 (not this world's protocol) and 35 (mode not offered) pass to
 * the next world; the first other answer is returned with the asking world's
 * entry function in *device_function (0: the device was made and its object
 * written to *device). When all decline: 35 if any world answered 35, else
 * 34 (also for an empty list, outputs untouched). */
int64_t make_device(world_node *list, device_main *device_function, void **device, const char *request);

#ifdef __cplusplus
}
#endif

#endif
