/* The process-wide message-handler table of the descriptor devices, and the
 * signal handler that drains it.
 *
 * A device registers, under its own address as key, a reader that takes one
 * message from its descriptor, the link's message handler and cookie, and the
 * descriptors to watch. When SIGIO or SIGURG arrives, unix_signal_handler
 * polls the registered descriptors without waiting and, for each ready
 * record, calls its reader and hands what it read to the handler. */
#ifndef VELOTRIX_DEVICES_MESSAGE_HANDLERS_H
#define VELOTRIX_DEVICES_MESSAGE_HANDLERS_H

#include "link/velotrix.h" /* message_handler */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Reads one message for the device `key`; nonzero when it read one. It is
 * called in signal context, so it must check its own descriptor and never
 * wait. */
typedef int (*unix_message_reader)(void *key, int64_t *code, int64_t *argument);

/* One registered key. Made by unix_setmsghandler through unix_alloc and freed
 * through unix_dealloc once it is retired (replaced or removed) and no signal
 * handler is walking the table. Never changed while linked. */
typedef struct unix_msghandler_record {
    struct unix_msghandler_record *next; /* following record (read atomically) */
    void *key;                            /* the device that registered the record */
    unix_message_reader reader;
    message_handler handler;
    void *cookie;                         /* passed to the handler */
    int32_t descriptor_a;                 /* readable when a message arrives, or -1 */
    int32_t descriptor_b;                 /* watched for urgent data when A is -1 */
    struct unix_msghandler_record *retired_next; /* writers' list of retired records */
} unix_msghandler_record;

/* Replaceable allocation and release of the records; malloc and free at
 * start. Replace them only while the table is empty. */
extern void *(*unix_alloc)(size_t size);
extern void (*unix_dealloc)(void *memory);

/* Registers (or replaces) the key's record; 1, or 0 when a record cannot be
 * allocated (the table is then unchanged). A null handler removes the key's
 * record and answers 1. Not for signal context. */
int unix_setmsghandler(void *key, unix_message_reader reader, message_handler handler, void *cookie,
                       int descriptor_a, int descriptor_b);

/* 1 with the key's handler and cookie (outputs may be null), else 0. */
int unix_getmsghandler(void *key, message_handler *handler, void **cookie);

/* 1 when the key's record was removed, 0 when it had none. */
int unix_rmvmsghandler(void *key);

/* The handler the socket and shared-memory worlds hand over for SIGIO and
 * SIGURG; ignores its argument, allocates nothing, takes no lock, keeps
 * errno. Safe on any thread at any moment. */
void unix_signal_handler(int signal);

#ifdef __cplusplus
}
#endif

#endif
