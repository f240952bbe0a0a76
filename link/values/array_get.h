/* Link core, values (numbers, text, heads, symbols, arrays, lists, transfer).
 *
 * Getting numeric arrays and lists from a link.
 *
 * Three families over the array engine (link/values/array_engine.h):
 *   all-in-one  QXGetBinaryNumberArray0 and its typed members read a whole
 *               array (heads, dimensions, leaves) into memory lent by
 *               the link's own queue (the head atoms from the link layer's
 *               mempool); the Release and Disown functions give every part
 *               back;
 *   lists       QXGetBinaryNumberList and its typed members read a vector
 *               (an array one level deep) the same way;
 *   steps       QXGetArrayType0 reads an array's heads onto a second link
 *               (the heads link) and answers a state; the leaves then come
 *               in portions with QXGetBinaryNumberArrayData0, and
 *               QXReleaseGetArrayState0 ends the state. QXGetArrayType,
 *               QXGetArrayDimensions and QXGetBinaryNumberArrayData work on
 *               a state the caller prepared (heads queue, dimension, odometer
 *               and level-mark storage), as the list family prepares one.
 *
 * Every get refuses a NULL link and, with a nonzero error word, goes on
 * only when read_auto_correct lets it (11, or 10 once connected). A failure
 * stores its code in the error word and answers 0; a failed all-in-one or
 * list get hands nothing back (NULL pointers, depth and count 0). Codes: 2
 * bad data from the peer, 3 data that is not an array of the expected form
 * (a list that is not one level deep, leaves that are no machine numbers
 * when their own code is asked for), 7 a leaf that does not fit the code
 * asked for, or a dimension, depth or count above the largest int for a
 * member with int dimensions or counts, 8 no memory, -1 a code asked for
 * that has no leaf size, and the codes of the engine and the number gets.
 *
 * Dimensions and depths are 64-bit in the members without a width in their
 * name (and in QXGetBinaryNumberArray), int in those with one. The public
 * forms are declared in link/velotrix.h (section "Arrays and lists").
 *
 * Plain C. */
#ifndef VELOTRIX_LINK_VALUES_ARRAY_GET_H
#define VELOTRIX_LINK_VALUES_ARRAY_GET_H

#include "link/values/array_engine.h"
#include "link/session/link_record.h"
#include "link/tokens/streams.h"
#include "link/velotrix.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Odometer and dimension words kept inside a state, per level two. */
#define QXARRAY_GET_INLINE_DEPTH (QXARRAY_INLINE_WORDS / 2)

/* The leaf code given to a data get that moves no leaf: any code with a
 * size will do. */
#define QXARRAY_NO_LEAF_CODE QXMN_DOUBLE

/* ---- Shared by the get families ----------------------------------------------- */

/* The link's read stream when a get may go on, else NULL (nothing set). */
read_stream *qxarray_get_begin(link_record *link);
/* Stores code in the link's error word; answers 0. */
int qxarray_get_fail(link_record *link, int64_t code);
/* Leaves a block holds at first, in bytes; the count is the peer's word. */
#define QXARRAY_FIRST_LEAF_BYTES 65536
/* Gets count leaves of size bytes each as code into a block lent by the
 * link's own queue (qxqueue_lend on the stack's bottom queue) that grows as
 * they come: at first room for what the link holds unread (for all of
 * them once it holds half), or QXARRAY_FIRST_LEAF_BYTES when it holds
 * less, and each growth at most doubles it, so that what is allocated stays within twice what the peer
 * has sent. *data receives the block, given back with
 * qxarray_give_back; 0, or the code (3 for leaves that end early),
 * nothing then staying lent. */
int64_t qxarray_get_leaves(read_stream *stream, device_record *device, queue_stack *stack, array_state *state,
                           int64_t code, int64_t count, int64_t size, void **data);
/* Gives memory an array or list get handed out (its leaves, dimensions or
 * head array, all lent by the link's own queue) back to that queue, whose
 * spares serve the next gets; nothing for NULL. */
void qxarray_give_back(link_record *link, void *memory);
/* Points the state's odometer, dimensions and level marks at storage for
 * its depth: inside the state when they fit, else allocated from pool
 * (the level-mark flag set for allocated marks). 0 or 8 (nothing then
 * allocated). */
int64_t qxarray_get_arrange(mempool *pool, array_state *state);
/* Gives back what qxarray_get_arrange allocated. */
void qxarray_get_unarrange(mempool *pool, array_state *state);

/* Gives data, the heads (heads[depth-1] down to heads[0] with
 * QXDisownSymbol, then the head array) and dims back to the link layer;
 * NULL parts are passed over, nothing for a NULL link. */
void release_array_parts(link_record *link, void *data, void *dims, char **heads, int64_t depth);
void disown_array_parts(link_record *link, void *data, void *dims, char **heads, int64_t depth);

/* Reads a one-level array of at most largest leaves as code into new
 * memory: 0 with *data_out (NULL for an empty list) and *count_out set, or
 * a code with nothing handed out. count_out may be NULL. */
int64_t QXGetBinaryNumberList_(link_record *link, read_stream *stream, void **data_out, int64_t *count_out,
                               int64_t code, int64_t largest);

#ifdef __cplusplus
}
#endif

#endif
