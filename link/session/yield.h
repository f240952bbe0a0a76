/* Link core, session (link records, greeting, features, opening, select, yield, tables).
 *
 * Yield functions, their yield data and message handlers.
 *
 * A device that waits (to connect, read or write) keeps a yield_data record
 * and calls the link's yield function between its polling intervals through
 * QXCallYieldFunction; an out-of-band message reaches the link's message
 * handler through QXCallMessageHandler. The link core hands a link's yield
 * function and message handler to its device (selectors 22, 23, 27, 28) and
 * sends and polls messages through it (24 to 26); a link without device
 * keeps one pending message in its device record.
 *
 * The QX functions are declared in link/velotrix.h (section "Yield functions,
 * message handlers and messages"); this header adds the record behind
 * yield_data and the reason codes. */
#ifndef VELOTRIX_LINK_SESSION_YIELD_H
#define VELOTRIX_LINK_SESSION_YIELD_H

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

#ifdef __cplusplus
}
#endif

#endif
