/* Link core, values (numbers, text, heads, symbols, arrays, lists, transfer).
 *
 * The array copy of expression transfer, and the bound on nested arrays.
 *
 * QXTransferArray_ copies the array whose 'A' or first 'F' type the reader
 * has just read: its heads are read into a temporary queue, written to the
 * writer in the form the writer's peer takes, and the leaves follow: one
 * expression per leaf where either side is in the nested form (the reader's
 * repeated heads checked, the writer's written), a packed run of the array
 * form copied raw in pieces when the writer's peer takes packed runs of its
 * code, otherwise one expression per leaf.
 *
 * Arrays nest: a leaf or a head may be an array again, and each level holds
 * two array states and the transfer's buffers on the stack. The levels one
 * thread has open at once are counted; beyond QXARRAY_NESTING_LIMIT the
 * operation fails with 2 (bad data), as a peer that nests arrays a few bytes
 * each would otherwise run the stack out.
 *
 * Plain C. */
#ifndef VELOTRIX_LINK_VALUES_TRANSFER_ARRAY_H
#define VELOTRIX_LINK_VALUES_TRANSFER_ARRAY_H

#include "link/session/link_record.h"
#include "link/bytes/queue.h"
#include "link/bytes/queue_stack.h"
#include "link/tokens/streams.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Arrays open at once on one thread, counting those inside leaves and
 * heads, in transfers and in the rewrite of arrays as function tokens. */
#define QXARRAY_NESTING_LIMIT 32
/* Bytes per level of the area that holds the shared dimensions, both
 * odometers and both states' level marks. */
#define QXTRANSFER_ARRAY_LEVEL_BYTES 40
/* Largest piece of a packed run moved at once. */
#define QXTRANSFER_RUN_PIECE 4096

/* Counts one more open array: 1, or 0 (nothing counted) beyond the limit. */
int qxarray_nesting_enter(void);
void qxarray_nesting_leave(void);
/* Arrays open now on this thread. */
int64_t qxarray_nesting_depth(void);

/* Copies the array at the reader (its type read) to the writer. 0, or the
 * code, kept on the stream it belongs to: the codes of the array engine, 2
 * for a packed run longer than the array's leaves and for nesting beyond
 * the limit, 8 when the temporary queue or the area cannot be had. */
int64_t QXTransferArray_(write_stream *writer, device_record *write_device, qxqueue *write_queue, read_stream *reader,
                         device_record *read_device, queue_stack *read_stack);

#ifdef __cplusplus
}
#endif

#endif
