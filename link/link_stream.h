/* Link stream: moves a link's bytes between the token layers and the device
 * through the link's device_record (its write window, device function and
 * has-data condition), or, on a link without a device, straight into the
 * link's own queue.
 *
 * Every function takes the device record first (NULL: there is no record at
 * all, which only the queue stack's upper levels pass) and the queue second.
 * Error codes are link_error_code values: 0, 1, 8, 11, 25, 999 or a device's
 * answer.
 *
 * These are the calls the queue stack's read paths make. The queue stack
 * reaches them through the qxqk_stream_ops table that the link layer installs
 * in its queue-stack kit (link/queue_stack.h), so each declaration here must
 * keep the type of its slot in that table. The rest of the module's functions
 * are declared here with it.
 *
 * Plain C. */
#ifndef VELOTRIX_LINK_LINK_STREAM_H
#define VELOTRIX_LINK_LINK_STREAM_H

#include "link/queue.h"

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

#ifdef __cplusplus
}
#endif

#endif
