/* Link core, tokens (format, reader, writer, stream records, marks, rewrites).
 *
 * The rewrite of an array token as nested function tokens: a reader that
 * asks an 'A' token for its argument count gets, in its place, the array in
 * the nested form: per level an 'F' with the level's dimension and the
 * level's head, repeated where each sub-array begins, and the leaves.
 *
 * missed_packed_array_opportunity pushes a level whose queue has a producer,
 * layered over a frozen copy of the stack below. The array is read from the
 * layer with a private read stream, its heads and then its leaves, and
 * written through a private write stream into the level's queue; the layer
 * is let go as soon as the last leaf is read, before the level can be
 * popped, since a stack whose frozen layer is still held when the link ends
 * in the middle of the array keeps a copy of it that nothing frees. The
 * producer is then only asked at the end. Copies of the stack (marks,
 * duplicates) fork the queue and share the context, which the last frame's
 * pop releases.
 *
 * Plain C. */
#ifndef VELOTRIX_LINK_TOKENS_REWRITE_ARRAY_H
#define VELOTRIX_LINK_TOKENS_REWRITE_ARRAY_H

#include "link/values/array_engine.h"
#include "link/session/link_record.h"
#include "link/bytes/queue.h"
#include "link/bytes/queue_stack.h"
#include "link/tokens/streams.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Bytes of the private read stream's memory area. */
#define QXREWRITE_ARRAY_AREA 512

/* One per rewritten array, allocated through the stack's memory functions
 * (qxqk__mempool) by missed_packed_array_opportunity and released by
 * array_rewrite_level_callback when the last frame holding it is popped. */
typedef struct opportunity_context {
    write_stream writer;        /* into the producer queue, no device record */
    read_stream reader;         /* reads the array from the layer */
    queue_stack *layer;         /* the frozen stack below the level; let go after the last leaf */
    device_record *device;
    int64_t error;              /* the first error of the leaves; 0 until then */
    int64_t refcount;           /* frames holding the context */
    array_state state;          /* nested-form level function; its dimensions allocated */
    qxqueue *heads;             /* the serialized heads */
    qxqueue *current;           /* the producer queue */
    mk_area bump;               /* the reader's memory stack over area */
    uint8_t *area;              /* QXREWRITE_ARRAY_AREA bytes */
    qxqk_alloc_fn allocate;
    qxqk_free_fn release;
    void *context;
    int64_t finished;           /* 1 once the last leaf and the heads after it are written */
} opportunity_context;

/* The reader has read an array token's type: pushes the rewriting level and
 * takes the rewritten stream's first byte. 0x46 when it is the function
 * type; 0 on failure (the code in the stream's error word; a setup that
 * fails releases what it built and leaves the stack as it was). */
int64_t missed_packed_array_opportunity(read_stream *stream, device_record *device, queue_stack *stack);

/* The producer queue's producer: while the layer is held, moves leaves (at
 * least one, more while the layer has input ready); the bytes now in the
 * queue, or -1 at the end and on failure (the first error kept in the
 * context). */
int64_t array_rewrite_producer(qxqueue *queue, uint8_t **data, void **context);

/* The leaf function: copies one expression from the private reader to the
 * private writer; the context, or NULL with the code in it. */
void *array_rewrite_leaf(array_state *state, void *context);

/* Copy: forks the queue, one holder more; popped, and destroyed while it
 * still holds them: the queue goes, one holder less, the last releases the
 * context. */
int array_rewrite_level_callback(int operation, dk_payload *payload, dk_stack *source);

#ifdef __cplusplus
}
#endif

#endif
