/* Link core, values (numbers, text, heads, symbols, arrays, lists, transfer).
 *
 * Putting numeric arrays and lists: the helpers under the put calls.
 *
 * A put state is an array_state (link/values/array_engine.h) in one block from the
 * link's allocator, followed by room for the odometer and, when the caller
 * gives none, the dimensions. The exported put calls are declared in
 * link/velotrix.h (section "Arrays and lists", "Putting arrays and
 * lists"); they answer 1 or 0, the work's code going into the link's error
 * word. Codes: 5 a negative depth or dimension, dimensions whose product
 * times the leaf size overflows, a code without a size, or missing data,
 * all refused before anything is written; 8 memory; the codes of the array
 * engine, the function heads and the number puts.
 *
 * Plain C. */
#ifndef VELOTRIX_LINK_VALUES_ARRAY_PUT_H
#define VELOTRIX_LINK_VALUES_ARRAY_PUT_H

#include "link/values/array_engine.h"
#include "link/session/link_record.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Bytes of the state's fields before its room for the levels. */
#define QXARRAY_PUT_STATE_FIELDS 240
/* Lists of at least this many leaves go out as arrays. */
#define QXLIST_ARRAY_THRESHOLD 128

/* A put state of depth levels over the heads queue, from the link's
 * allocator: 240 + 16 bytes per level with the caller's dims (which the
 * state then points to), else 240 + 24 bytes per level holding the
 * dimensions; at least 336 bytes, the first 336 cleared. The level marks
 * are inline up to 12 levels, else allocated and freed with the state.
 * NULL when the memory cannot be had or depth is negative. Freed by
 * free_array_state (after QXReleaseArrayState0_). */
array_state *new_put_array_state(link_record *link, int64_t depth, qxqueue *heads_queue, int64_t *dims);
void free_array_state(link_record *link, array_state *state);

/* The dimensions as 64-bit values in a new array from the link's
 * allocator, freed by free_widened_dims. NULL for a depth of 0 or less or
 * NULL dims (nothing to widen), and NULL with the error word 8 when the
 * memory cannot be had. */
int64_t *widen_dims(link_record *link, const int *dims, int depth);
void free_widened_dims(link_record *link, int64_t *dims);

#ifdef __cplusplus
}
#endif

#endif
