/* Yield functions, their yield data and message handlers.
 *
 * A device that waits (to connect, read or write) keeps a yield_data record
 * and calls the link's yield function between its polling intervals through
 * QXCallYieldFunction; an out-of-band message reaches the link's message
 * handler through QXCallMessageHandler. The functions here need no link; the
 * link-bound ones (installing a yield function or handler on a link, putting
 * and getting messages) join this module with the link records. */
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

/* Link-bound functions (QXSetYieldFunction, QXGetMessage, ...) follow here. */

#ifdef __cplusplus
}
#endif

#endif
