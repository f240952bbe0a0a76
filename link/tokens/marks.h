/* Link core, tokens (format, reader, writer, stream records, marks, rewrites).
 *
 * Marks: saved reading positions of a link, so that a caller can read ahead
 * and come back.
 *
 * A mark holds the position in the link's queues (a queue mark on the top
 * queue when the link reads from a single level, else a copy of the whole
 * queue stack, whose queues are forks) and a copy of the read stream, so that
 * the reader resumes exactly where it stood, also in the middle of a token
 * or a text conversion. The bytes after a live mark stay in memory until the
 * mark is ended. A mark must be ended before its link is destroyed.
 *
 * Marks come from the environment's mark pool, shared by all its links and
 * guarded by the pool's mutex; a link gets the pointer to it on its first
 * mark.
 *
 * The exported QX functions are declared in link/velotrix.h (section "Raw
 * tokens, packets and marks").
 *
 * Plain C. */
#ifndef VELOTRIX_LINK_TOKENS_MARKS_H
#define VELOTRIX_LINK_TOKENS_MARKS_H

#include "base/mempool.h"
#include "base/mutex.h"
#include "base/thread_env.h"
#include "link/session/link_record.h"
#include "link/bytes/queue.h"
#include "link/bytes/queue_stack.h"
#include "link/tokens/streams.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Blocks the pool starts with. */
#define QXMARK_POOL_FIRST_COUNT 15

/* Kinds of a mark's position. */
#define QXMARK_QUEUE_MARK 0  /* a queue mark on the top (single) queue */
#define QXMARK_STACK_COPY 1  /* a copy of the whole queue stack */

/* One per environment: made by QXMakeMarkPool_ (through the thread_env's
 * allocate) on a link's first mark and freed by QXDestroyMarkPool_ at the
 * environment's end, through the release function it keeps. */
typedef struct mark_pool {
    qxrelease_fn release;
    sync_mutex *mutex;   /* a thread mutex with a random name */
    qxmempool *pool;     /* blocks of a read_mark's size */
} mark_pool;

/* A block of the pool (QXCreateMark, given back by QXDestroyMark) or caller
 * memory of the same size (QXConstructMark, ended by QXDeconstructMark).
 * What it holds (the queue mark or the stack copy, and the read-stream copy)
 * is released by QXDeconstructMark_. */
struct read_mark {
    int64_t kind;                /* QXMARK_QUEUE_MARK or QXMARK_STACK_COPY */
    qxqueue_mark queue_mark;     /* kind 0, built in place */
    qxqueue_mark *queue_mark_at; /* kind 0: the address of queue_mark */
    uint64_t index;              /* the block's index in the pool */
    queue_stack stack;           /* kind 1 */
    union {                      /* the copy of the read stream, in the link's area */
        struct read_stream read_stream;
        uint64_t read_stream_area[QXLINK_READ_STREAM_AREA / 8];
    };
};

/* ---- Pool -------------------------------------------------------------------- */

/* A new pool: the record, its mutex and its blocks; NULL when any part fails
 * (what was made is released). */
mark_pool *QXMakeMarkPool_(thread_env *env);
/* Destroys the blocks under the mutex, then the mutex, then the record. */
void QXDestroyMarkPool_(mark_pool *pool);
/* A free block (the pool grows when all are in use) with its index stored;
 * NULL for a NULL pool or when the pool cannot grow. */
read_mark *QXGetFreeMark_(mark_pool *pool);
/* Gives the block back to the pool. */
void QXReleaseMark_(mark_pool *pool, read_mark *mark);

/* ---- Marks ------------------------------------------------------------------- */

/* Fills the mark with the reader's position: 0, or -1 when it could not be
 * saved (nothing is then held). */
int64_t QXConstructMark_(read_mark *mark, read_stream *stream, queue_stack *stack);
/* Returns the reader to the mark and passes over n expressions: 0, -1 when
 * the queues could not be brought back (the read stream is then left as it
 * was), or the code of the expression skip. */
int64_t QXSeek_(read_stream *stream, device_record *device, queue_stack *stack, read_mark *mark, int64_t n);
/* Passes over everything the link has received; reading starts afresh at
 * the next byte to arrive. 0, or -1 when the queue could not be moved. */
int64_t QXSeekToEnd_(read_stream *stream, device_record *device, queue_stack *stack);
/* Releases what the mark holds. */
void QXDeconstructMark_(queue_stack *stack, read_mark *mark);

/* Public forms (also declared in link/velotrix.h). */
int QXMakeMarkPool(link_record *link);
read_mark *QXCreateMark(link_record *link);
read_mark *QXConstructMark(link_record *link, read_mark *memory);
read_mark *QXSeekMark(link_record *link, read_mark *mark, int n);
read_mark *QXSeekToMark(link_record *link, read_mark *mark, int n);
void QXDeconstructMark(link_record *link, read_mark *mark);
void QXDestroyMark(link_record *link, read_mark *mark);

#ifdef __cplusplus
}
#endif

#endif
