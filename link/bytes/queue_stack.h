/* Link core, byte transport (queues, the queue stack, the link stream).
 *
 * Queue stack.
 *
 * queue_stack: a link's stack of byte queues over a copy-on-write stack
 * (link/bytes/cow_stack.h). Its bottom
 * level is the link's own queue; rewriting levels are pushed over it and the
 * token reader always reads from the top, through a read window borrowed from
 * the top queue. A pushed level that runs dry is popped by the read paths.
 *
 * Plain C. */
#ifndef VELOTRIX_LINK_BYTES_QUEUE_STACK_H
#define VELOTRIX_LINK_BYTES_QUEUE_STACK_H

#include "link/bytes/cow_stack.h"
#include "link/bytes/queue.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QUEUE_STACK_MAGIC 0xFEEDB0Bu
/* ---- Queue stack --------------------------------------------------------- */

struct device_record;

/* The link-stream calls the read paths make (link/bytes/link_stream.h names
 * them: qxs__getc, qxs__peekc, qxs__getn, qxs__isempty,
 * qxdk__reset_has_data). The link layer installs them in its kit with
 * qxqk__set_stream_ops; until then the read paths answer -1 with error 999. */
typedef struct qxqk_stream_ops {
    int (*get_byte)(struct device_record *device, qxqueue *queue, int *error);
    int (*peek_byte)(struct device_record *device, qxqueue *queue, int *error);
    int64_t (*get_bytes)(struct device_record *device, qxqueue *queue, void *buffer,
                         int64_t count, int *error);
    int (*is_empty)(struct device_record *device, qxqueue *queue);
    void (*reset_has_data)(struct device_record *device);
} qxqk_stream_ops;

typedef void *(*qxqk_alloc_fn)(void *context, uint64_t size);
typedef void (*qxqk_free_fn)(void *context, void *memory);

/* What qxqk__begin takes and qxqk__mempool hands out. */
typedef struct qxqk_template {
    qxqk_alloc_fn allocate;
    qxqk_free_fn release;
    void *context;
} qxqk_template;

/* Made by qxqk__begin and released by qxqk__end; one per core_link_env,
 * shared by all its links' stacks. */
typedef struct queue_stack_kit {
    qxqk_alloc_fn allocate;
    qxqk_free_fn release;
    void *context;
    dk_kit *dk;
    const qxqk_stream_ops *stream; /* not owned */
} queue_stack_kit;

/* Embedded in every link_record (built by qxqk__construct, ended by
 * qxqk__deconstruct) and in marks; layer records are whole queue_stacks
 * allocated through the kit. */
typedef struct queue_stack {
    qxqueue *bottom;
    dk_stack stack;
    qxqueue *top;
    uint8_t *window_cursor; /* the read window borrowed from the top queue */
    uint8_t *window_end;
    queue_stack_kit *kit;
    uint32_t magic;
} queue_stack;

queue_stack_kit *qxqk__begin(const qxqk_template *kit_template);
void qxqk__end(queue_stack_kit *kit);
void qxqk__set_stream_ops(queue_stack_kit *kit, const qxqk_stream_ops *ops);
qxqk_template *qxqk__mempool(queue_stack *stack, qxqk_template *record);
queue_stack *qxqk__cast_(queue_stack *stack);

/* Results 0 on success, else the error code. */
int qxqk__construct(queue_stack_kit *kit, queue_stack *memory, const dk_payload *bottom);
int qxqk__copy_construct(queue_stack *memory, queue_stack *source);
int qxqk__assign(queue_stack *stack, queue_stack *source);
void qxqk__deconstruct(queue_stack *stack, dk_payload *bottom);
qxqueue *qxqk__top(queue_stack *stack);
int qxqk__push(queue_stack *stack);
int qxqk__pushstack(queue_stack *stack, queue_stack **layer);
int qxqk__pop(queue_stack *stack);
int64_t qxqk__outstanding_marks(queue_stack *stack);
int qxqk__dispatch(int operation, dk_payload *payload, dk_stack *source);

/* Read slow paths: the byte (or count read), -1 with *error on failure. */
int __qxqk__getc(struct device_record *device, queue_stack *stack, int *error);
int __qxqk__peekc(struct device_record *device, queue_stack *stack, int *error);
int64_t __qxqk__getn(struct device_record *device, queue_stack *stack, void *buffer,
                     int64_t count, int *error);
int _qxqk__getc(struct device_record *device, queue_stack *stack, int *error);
int _qxqk__peekc(struct device_record *device, queue_stack *stack, int *error);
int64_t _qxqk__getn(struct device_record *device, queue_stack *stack, void *buffer,
                    int64_t count, int *error);
int _qxqk__isempty(struct device_record *device, queue_stack *stack);

#ifdef __cplusplus
}
#endif

#endif
