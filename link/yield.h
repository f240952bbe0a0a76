/* Yield functions, their yield data and message handlers.
 *
 * A device that waits (to connect, read or write) keeps a yield_data record
 * and calls the link's yield function between its polling intervals through
 * QXCallYieldFunction; an out-of-band message reaches the link's message
 * handler through QXCallMessageHandler. The link core hands a link's yield
 * function and message handler to its device (selectors 22, 23, 27, 28) and
 * sends and polls messages through it (24 to 26); a link without device
 * keeps one pending message in its device record. */
#ifndef VELOTRIX_LINK_YIELD_H
#define VELOTRIX_LINK_YIELD_H

#include "link/velotrix.h" /* yield_data, yield_function, message_handler */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Owned by the device that waits (usually a field of its device record, or a
 * local of the waiting function); nothing here allocates or frees one. */
struct yield_data {
    uint16_t marker; /* 1 after QXNewYieldData */
    int64_t sleep;   /* microseconds the device may sleep before its next call, 0..600 */
    int64_t reason;  /* 2 connect, 3 read, 4 write */
    int64_t count;   /* calls of the yield function during this wait */
};

/* Largest sleep parameter a record holds. */
#define QXYIELD_MAX_SLEEP 600

/* Reasons a device waits. */
#define QXYIELD_REASON_CONNECT 2
#define QXYIELD_REASON_READ 3
#define QXYIELD_REASON_WRITE 4

/* Records without a link. */
void QXNewYieldData(yield_data *data);
void QXFreeYieldData(yield_data *data);
yield_data *QXResetYieldData(yield_data *data, int64_t reason);
int QXYieldParameter(yield_data *data, int64_t kind, void *value, int64_t *size);
int QXSetYieldParameter(yield_data *data, int64_t kind, const void *value, int64_t *size);
int64_t QXSleepYP(yield_data *data);
int64_t QXSetSleepYP(yield_data *data, int64_t microseconds);
int64_t QXCountYP(yield_data *data);
int64_t QXSetCountYP(yield_data *data, int64_t count);

/* Calls. Both are safe in signal context. */
int QXCallYieldFunction(yield_function function, void *cookie, yield_data *data);
void QXCallMessageHandler(message_handler handler, void *cookie, int32_t code, int32_t argument);

/* Identity functions kept for callers written against older interfaces. */
yield_function QXCreateYieldFunction(environment_record *env, yield_function function, void *data);
yield_function QXCreateYieldFunction0(environment_record *env, yield_function function, void *data);
yield_function QXDestroyYieldFunction(yield_function function);
message_handler QXCreateMessageHandler(environment_record *env, message_handler handler, void *data);
message_handler QXCreateMessageHandler0(environment_record *env, message_handler handler, void *data);
message_handler QXDestroyMessageHandler(message_handler handler);
yield_function QXYielderCast(yield_function function);
message_handler QXHandlerCast(message_handler handler);
qxallocate_fn QXAllocatorCast(qxallocate_fn allocate);
qxrelease_fn QXDeallocatorCast(qxrelease_fn release);

/* ---- Installed on a link ----
 * Each answers 0 (or NULL) for a NULL link, a link without device record and
 * a link without device. The device keeps what is installed. */
/* 1 when the device stored the function (NULL removes it); the cookie is
 * handed to the function at each call (QXSetYieldFunction: the link). */
int QXSetYieldFunction0(link_record *link, yield_function function, void *cookie);
int QXSetYieldFunction(link_record *link, yield_function function);
/* The function the device holds; NULL when it answers a failure. */
yield_function QXGetYieldFunction(link_record *link);
yield_function QXYieldFunction(link_record *link);
/* 1 when the device stored the handler (QXSetMessageHandler: the cookie is
 * the link). */
int QXSetMessageHandler0(link_record *link, message_handler handler, void *cookie);
int QXSetMessageHandler(link_record *link, message_handler handler);
message_handler QXGetMessageHandler(link_record *link);
message_handler QXMessageHandler(link_record *link);

/* ---- Messages ----
 * Sent and polled through the device; a link without device holds one
 * pending message, replaced by each put and cleared by each get. */
/* 1 sent, 0 not (NULL link, no device record, negative code, or the device
 * refused). Codes 5 and 8 carry the number of bytes written so far on the
 * link as their argument; others 0 (QXPutMessage) or the caller's argument
 * (QXPutMessageWithArg, which refuses a negative one). */
int QXPutMessage(link_record *link, int64_t code);
int QXPutMessageWithArg(link_record *link, int64_t code, int64_t argument);
/* 1 with a message taken (code and argument written where given), 0 none
 * waiting, -1 the device failed (nothing written). */
int QXGetMessage(link_record *link, int32_t *code, int32_t *argument);
/* Nonzero when a message waits: the device's answer, or 1 for the pending
 * message of a link without device; 0 otherwise. */
int QXMessageReady(link_record *link);

#ifdef __cplusplus
}
#endif

#endif
