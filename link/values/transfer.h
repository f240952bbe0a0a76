/* Link core, values (numbers, text, heads, symbols, arrays, lists, transfer).
 *
 * Expression transfer and alignment.
 *
 * QXTransferExpression copies the next expression of a source link to a
 * destination link token by token, turning text and numbers into what the
 * destination's peer accepts; QXTransferToEndOfLoopbackLink moves everything
 * a loopback link holds to another link as raw bytes. QXAlign makes a
 * duplicate read where its other copy reads; QXResetToEnd passes over
 * everything a link has received.
 *
 * During a transfer the codes stay on the two streams; transfer_errors then
 * places them on the links, so that each link shows what went wrong on its
 * side. A transfer that fails in the middle leaves the expression partly
 * written on the destination and partly read on the source.
 *
 * Codes: 999 a token with no way to copy it (type 0, a type no row covers);
 * 5 writer and reader
 * states that do not agree; 8 a mark or an allocation that fails; 1 raw
 * bytes that could not be moved; the codes of the reader, writer, coder
 * and devices pass through.
 *
 * The QX functions are also declared in link/velotrix.h (section
 * "Transfer, alignment, link select and test points"); tecounter here.
 *
 * Plain C. */
#ifndef VELOTRIX_LINK_VALUES_TRANSFER_H
#define VELOTRIX_LINK_VALUES_TRANSFER_H

#include "link/session/link_record.h"
#include "link/bytes/queue.h"
#include "link/bytes/queue_stack.h"
#include "link/tokens/streams.h"
#include "link/velotrix.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Calls of QXTransferToEndOfLoopbackLink so far. */
extern uint64_t tecounter;

/* The engine's buffers for text and raw data. */
#define QXTRANSFER_TEXT_BUFFER 1024
#define QXTRANSFER_RAW_BUFFER 1024
/* Replaces a character above 255 when text is read as bytes. */
#define QXTRANSFER_REPLACEMENT '?'

/* Copies count expressions from the reader to the writer. 0, or the
 * writer's last error when it has one, else the reader's. Both streams'
 * last errors are cleared first. Function tokens raise the count of what is
 * to copy, so nesting costs no recursion. */
int64_t QXTransferExpression_(write_stream *writer, device_record *write_device, qxqueue *write_queue,
                              read_stream *reader, device_record *read_device, queue_stack *read_stack,
                              int64_t count);

/* Moves the reader's unread bytes up to end_mark (a mark on the reader's
 * bottom queue) to the writer, the reader's pushed levels first. The reader
 * then takes copy (when given) or is reset, and the writer takes the
 * reader's token state. 0; 5 when the writer's and reader's states do not
 * agree (kept as the writer's error); 8 when a mark cannot be made (kept as
 * the reader's); 1 when the bytes could not be moved (kept as the
 * writer's). */
int64_t QXTransfer_(write_stream *writer, device_record *write_device, qxqueue *write_queue, read_stream *reader,
                    device_record *read_device, queue_stack *read_stack, qxqueue_mark *end_mark,
                    read_stream *copy);

/* Places the codes of a failed transfer: with two links, the source's error
 * word takes the reader's last error and the destination's the writer's;
 * with one link, the reader's when it is not 0, else the writer's. A code
 * of 0 leaves a word as it was. */
void transfer_errors(link_record *destination, link_record *source);

/* Public forms (also declared in link/velotrix.h). */
int QXTransferExpression(link_record *destination, link_record *source);
int QXTransferToEndOfLoopbackLink(link_record *destination, link_record *source);
int QXTransfer0(link_record *destination, link_record *source);
int QXAlign(link_record *link, link_record *other);
int QXResetToEnd(link_record *link);
int QXForwardReset(link_record *link);

#ifdef __cplusplus
}
#endif

#endif
