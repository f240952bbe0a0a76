/* Link core, tokens (format, reader, writer, stream records, marks, rewrites).
 *
 * Read-side token conversions: a token that arrives in another form than
 * the caller asks for is rewritten in place. The rewriter pushes a level
 * onto the link's queue_stack whose queue holds the token in the wanted
 * form, or its beginning, and the ordinary reading code goes on; when the
 * level is read to its end it is popped, and the bytes of the underlying
 * stream that follow may complete the rewritten token.
 *
 *   convert_old_number_text           an old-form number text (0x49, 0x52)
 *                                     becomes a text token in the bytes
 *                                     encoding: a header on the level, the
 *                                     payload from the stream below
 *   missed_binary_number_opportunity  a machine number (and the atoms of its
 *                                     packed run already at hand) asked for
 *                                     as characters becomes number text
 *   cook_atom_to_ascii_string         any text-bearing atom asked for by
 *                                     byte count becomes escaped 7-bit text,
 *                                     read as raw data
 *   convert_old_string                an old-form string becomes escaped
 *                                     text (exported; the reader leaves old
 *                                     strings to the coder)
 *
 * Each answers the token type the reader then reports, and 0 on failure
 * with the code in the read stream's error word (8 when no queue can be
 * made). The reader calls them with the type byte read and the size not yet
 * read (state 1).
 *
 * A level's payload is {queue, context, frame callback}. The queues are
 * made with the allocators of the top queue; a spare frame left by a pop
 * that carries the rewriter's own callback gives its queue back for the
 * next rewrite of the same kind.
 *
 * Plain C. */
#ifndef VELOTRIX_LINK_TOKENS_REWRITE_H
#define VELOTRIX_LINK_TOKENS_REWRITE_H

#include "link/session/link_record.h"
#include "link/bytes/queue.h"
#include "link/bytes/queue_stack.h"
#include "link/tokens/streams.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Reads the old token's length field L and pushes the header of a bytes
 * text token of L characters: 0x40 + (L + 3), "B", "~", 0x40 + L when L + 3
 * is below 64, else the digits of L + 3, a blank, "B", "~" and a blank.
 * 0x2B for 0x49, 0x2A for 0x52. A length field that cannot be read fails
 * with the reader's code for it (2, or 1 when the device failed). The
 * stream is used for the error word only. */
int64_t convert_old_number_text(read_stream *stream, device_record *device, queue_stack *stack, int64_t old_type);

/* Converts the current machine number, and the following atoms of its
 * packed run whose bytes are already in the top queue, into text tokens of
 * the bytes encoding on a pushed level, without separators between atoms.
 * A run cut short gets a newline and a new packed-run header for the rest
 * (0x50, the count, the type byte) and the stream's packed-run count
 * becomes the number converted. 0x2A for a real code, 0x2B otherwise. A
 * code whose size is 0 fails with 2, one that the dispatch cannot write as
 * text with the dispatch's code; then nothing is read or pushed and the
 * token can still be passed over. */
int64_t missed_binary_number_opportunity(read_stream *stream, device_record *device, queue_stack *stack,
                                         int64_t type);

/* Reads the current atom's characters as escaped 7-bit text (through a
 * copy of the stream, from a frozen layer of the stack) onto a pushed text
 * level, followed by its newline, and pushes over it a level holding the
 * length field of the text: the reader then reads the length and the text
 * as raw data. Answers the atom's filtered type. Function, array and user
 * types and the end of heads carry no text and are answered without a
 * rewrite. A failure while the characters are read leaves the stream where
 * the copy stopped (a later read passes over the rest). */
int64_t cook_atom_to_ascii_string(read_stream *stream, device_record *device, queue_stack *stack, int64_t type);

/* Layers the stack under a level whose queue's producer reads the old
 * token's length and payload and writes the payload as escaped text after a
 * length field (no letter, marker or count). The old token is taken at
 * once. 0x22 for 0x53, 0x23 for any other old type. */
int64_t convert_old_string(read_stream *stream, device_record *device, queue_stack *stack, int64_t old_type);

/* The producer of convert_old_string's queue (asked once). */
int64_t old_string_producer(qxqueue *queue, uint8_t **data, void **context);

/* Frame callbacks of the levels (operation 0 copy, 1 popped, 2 destroy).
 * The first three keep a popped frame with its queue as a spare; the length
 * level's queue goes when it is popped; the old-string level shares its
 * context by reference count. */
int old_number_level_callback(int operation, dk_payload *payload, dk_stack *source);
int number_text_level_callback(int operation, dk_payload *payload, dk_stack *source);
int escaped_text_level_callback(int operation, dk_payload *payload, dk_stack *source);
int escaped_length_level_callback(int operation, dk_payload *payload, dk_stack *source);
int old_string_level_callback(int operation, dk_payload *payload, dk_stack *source);

/* One per convert_old_string, allocated through the stack's memory
 * functions (qxqk__mempool) and released by the level's callback when its
 * last frame is popped. */
typedef struct old_string_context {
    queue_stack *layer;      /* the frozen stack below the level; held until the old token is read */
    device_record *device;
    int64_t old_type;
    int64_t refcount;        /* frames holding the context */
    qxqk_alloc_fn allocate;
    qxqk_free_fn release;
    void *context;
    int64_t done;            /* 1 once the producer was asked */
} old_string_context;

#ifdef __cplusplus
}
#endif

#endif
