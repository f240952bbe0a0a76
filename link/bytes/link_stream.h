/* Link core, byte transport (queues, the queue stack, the link stream).
 *
 * Link stream: moves a link's bytes between the token layers and the device
 * through the link's device_record (its write window, device function and
 * has-data condition), or, on a link without a device, straight into the
 * link's own queue.
 *
 * Every function takes the device record first (NULL: there is no record at
 * all, which only the queue stack's upper levels pass) and the queue second.
 * Error codes are link_error_code values: 0, 1, 8, 11, 25, 999 or a device's
 * answer.
 *
 * The first five are the calls the queue stack's read paths make. The queue
 * stack reaches them through the qxqk_stream_ops table that the link layer
 * installs in its queue-stack kit (link/bytes/queue_stack.h), so each declaration
 * must keep the type of its slot in that table. The rest of the module's
 * functions follow them.
 *
 * The window of a link without device is its own buffer (set up when the
 * link is activated); its written bytes land in its own queue on each flush.
 *
 * Plain C. */
#ifndef VELOTRIX_LINK_BYTES_LINK_STREAM_H
#define VELOTRIX_LINK_BYTES_LINK_STREAM_H

#include "link/bytes/queue.h"
#include "link/bytes/queue_stack.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct device_record;

/* The next byte of the queue, flushing pending output and filling from the
 * device as needed; -1 with *error set when none can be had (25 when the
 * queue is empty and there is no device record). */
int qxs__getc(struct device_record *device, qxqueue *queue, int *error);
/* The next byte without taking it; fills only while the device says it has
 * data; -1 with *error 0 when nothing is there now. */
int qxs__peekc(struct device_record *device, qxqueue *queue, int *error);
/* Reads count bytes, filling as needed; answers the number read. */
int64_t qxs__getn(struct device_record *device, qxqueue *queue, void *buffer, int64_t count,
                  int *error);
/* 1 when the queue has no unread byte once pending output has been flushed. */
int qxs__isempty(struct device_record *device, qxqueue *queue);
/* Resets the record's has-data condition when it has one. */
void qxdk__reset_has_data(struct device_record *device);

/* ---- The rest of the link stream ------------------------------------------ */

/* The five calls above as the queue stack takes them (qxqk__set_stream_ops);
 * a static table that lives as long as the process. */
const qxqk_stream_ops *qxs__stream_ops(void);

/* Writes one byte into the window, flushing first when the window is full;
 * 0 or the flush's code. Without a device record the byte is appended to the
 * queue (8 when that fails). */
int qxs__putc(struct device_record *device, qxqueue *queue, int byte);
/* Writes count bytes into the window, flushing as needed; answers the number
 * written, fewer when a flush failed (*error then holds its code). Without a
 * device record the bytes are appended to the queue: count, or 0 with error 8
 * when they could not be. A NULL source with a positive count, or a negative
 * count, is refused with error 999. */
int64_t qxs__putn(struct device_record *device, qxqueue *queue, const void *bytes, int64_t count,
                  int *error);
/* qxs__putn of size * count bytes; answers the number of whole elements
 * written (count when the size is 0). A product that overflows is refused
 * with error 999. */
int64_t qxs__putv(struct device_record *device, qxqueue *queue, const void *elements,
                  int64_t element_size, int64_t element_count, int *error);
/* Hands the bytes in the window on: to the device (write), or, on a link
 * without device, into its own queue (signalling its has-data condition).
 * A device that hands back no next window is read from (so that a peer
 * waiting for this link to read can go on) and asked for a window until it
 * gives one. 0 or a code. */
int qxs__flush_(struct device_record *device, qxqueue *queue);
/* Brings bytes from the device into the queue; on a link without device,
 * flushes its pending window bytes into its own queue (25 when there are
 * none). 0, 1 (device failure), 8 (the queue could not take the bytes: they
 * are not acknowledged to the device), 11 (peer closed) or 25. */
int qxs__fill(struct device_record *device, qxqueue *queue);
/* Moves the queue's reader to the mark, reading (and filling) byte by byte
 * while the reader still stands before it; 1 when it is at the mark. */
int qxs__seek(struct device_record *device, qxqueue *queue, qxqueue_mark *mark);
/* qxqueue_seektoend's answer. */
int qxs__seektoend(struct device_record *device, qxqueue *queue);
/* Moves the source's unread bytes up to the mark (a mark on the source
 * queue) to the destination, flushing and filling the source until the mark
 * lies within what its queue holds; 1 done, 0 failed. */
int qxs__transfer(struct device_record *destination, qxqueue *destination_queue,
                  struct device_record *source, qxqueue *source_queue, qxqueue_mark *mark);
/* Bytes written through the record so far: those handed on plus those still
 * in the window; 0 for NULL. */
int64_t qxs__size(struct device_record *device);
/* Answers the code (the link stream keeps no error of its own). */
int qxs__set_error(struct device_record *device, qxqueue *queue, int code);
/* Signals the record's has-data condition when it has one. */
void qxdk__signal_has_data(struct device_record *device);

#ifdef __cplusplus
}
#endif

#endif
