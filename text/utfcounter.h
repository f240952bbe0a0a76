/* The staging counter: the record in which a text converter holds converted
 * text (or wire payload) in a byte queue until it can write the token
 * header, with four counters and one saved partial character.
 *
 * Plain C, usable from C and C++. */
#ifndef VELOTRIX_TEXT_UTFCOUNTER_H
#define VELOTRIX_TEXT_UTFCOUNTER_H

#include "base/alloc.h"
#include "text/utf.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct qxqueue qxqueue;

/* Made by qxutfcounter_new and freed by qxutfcounter_destroy, both through
 * the allocator pair it was made with. A converter's state owns at most one,
 * as its staging counter, from the first step that needs it until the token
 * is complete, the state is destroyed or the conversion fails.
 *   counters: zero at creation; the converters give them their meaning (the
 *             first is the bytes held in the queue, the second the character
 *             count or byte size the header will carry, the third and fourth
 *             a converter's own);
 *   queue:    owned by the counter, made with the same pair, default blocks
 *             (header and data in one allocation), no producer; the blocks
 *             it has finished with wait among its spares (up to
 *             QXQUEUE_SPARE_BYTES) for its next ones, so that a counter
 *             that serves token after token takes no new blocks for them;
 *   saved:    a character one piece of input ended in the middle of; unset
 *             at creation, its users set it before reading it. */
typedef struct qxutfcounter {
    qxallocate_fn allocate;
    qxrelease_fn release;
    int64_t counters[4];
    qxqueue *queue;
    utfchar_record saved;
} qxutfcounter;

/* NULL when either function is NULL or memory is short (nothing is then
 * left allocated). */
qxutfcounter *qxutfcounter_new(qxallocate_fn allocate, qxrelease_fn release);
/* Destroys the queue and releases the record; NULL does nothing. */
void qxutfcounter_destroy(qxutfcounter *counter);

#ifdef __cplusplus
}
#endif

#endif
