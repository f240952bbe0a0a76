/* Copy-on-write stack and queue stack.
 *
 * dk_stack: a stack of three-word payloads whose frames are shared between
 * copies and reference-counted, and which can be split into layers (a
 * pushed stack over a frozen parent). Every payload carries a frame
 * callback, told when the payload is copied, popped or destroyed.
 *
 * queue_stack: a link's stack of byte queues over a dk_stack. Its bottom
 * level is the link's own queue; rewriting levels are pushed over it and the
 * token reader always reads from the top, through a read window borrowed from
 * the top queue. A pushed level that runs dry is popped by the read paths.
 *
 * Plain C. */
#ifndef VELOTRIX_LINK_QUEUE_STACK_H
#define VELOTRIX_LINK_QUEUE_STACK_H

#include "link/queue.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DK_STACK_MAGIC 0xDABF00Du
#define QUEUE_STACK_MAGIC 0xFEEDB0Bu

/* Frame callback operations. */
#define DK_OP_COPY 0    /* the payload was just copied: make the copy independent */
#define DK_OP_POPPED 1  /* the frame left the stack: 0 = resources released */
#define DK_OP_DESTROY 2 /* release the payload's resources */

typedef struct dk_stack dk_stack;
typedef struct dk_frame dk_frame;
typedef struct dk_payload dk_payload;

/* callback(operation, payload, source stack). The source stack is given
 * when a whole stack is copied, NULL otherwise. For DK_OP_COPY a nonzero
 * answer is an error code that cancels the copy; for DK_OP_POPPED a nonzero
 * answer leaves the resources to the stack (kept for reuse or destroyed). */
typedef int (*dk_frame_callback)(int operation, dk_payload *payload, dk_stack *source);

/* Three words; for a queue frame {queue handle, context word, callback}. */
struct dk_payload {
    void *item;
    void *context;
    dk_frame_callback callback;
};

typedef void *(*dk_alloc_fn)(void *context, uint64_t size);
typedef void (*dk_free_fn)(void *context, void *memory);

/* The allocation kit of a stack. Made by dk__begin from a caller's template
 * and released by dk__end; shared by a stack, its copies and its layers. */
typedef struct dk_kit {
    dk_alloc_fn frame_allocate;
    dk_free_fn frame_release;
    dk_alloc_fn layer_allocate;
    dk_free_fn layer_release;
    void *context;
} dk_kit;

/* Made and freed by the stack through its kit's frame functions. */
struct dk_frame {
    dk_frame *next;
    int64_t refcount;
    dk_payload payload;
};

/* Built in the caller's memory by dk__construct or dk__copy_construct and
 * ended by dk__deconstruct; layer records are allocated by dk__pushstack
 * through the kit's layer functions and released by their last holder. */
struct dk_stack {
    dk_frame *top;       /* working frame; its next is the chain of spares */
    dk_frame *pushed;    /* frames below the top in this layer, newest first */
    dk_kit *kit;
    int64_t share_count; /* holders besides the owner: children, references */
    dk_stack *parent;    /* the layer below, or NULL */
    int push_prepared;
    int error;           /* 8 memory, 999 broken count, or a copy callback's code */
    uint32_t magic;
};

dk_kit *dk__begin(const dk_kit *kit_template);
void dk__end(dk_kit *kit);
/* The kit's third word, the layer allocate function. */
dk_alloc_fn dk__context(const dk_kit *kit);
dk_kit *dk__mempool(const dk_kit *kit, dk_kit *record);
dk_payload *dk__construct(dk_kit *kit, dk_stack *memory);
dk_payload *dk__copy_construct(dk_stack *memory, dk_stack *source);
dk_payload *dk__assign(dk_stack *stack, dk_stack *source);
void dk__deconstruct(dk_stack *stack, dk_payload *bottom);
dk_payload *dk__push_preflight(dk_stack *stack);
dk_payload *dk__push(dk_stack *stack);
dk_payload *dk__pushstack(dk_stack *stack, dk_stack **layer);
dk_payload *dk__pop(dk_stack *stack);
dk_payload *dk__top(dk_stack *stack);
dk_payload *dk__bottom(dk_stack *stack);
int64_t dk__depth(const dk_stack *stack);

/* ---- Queue stack --------------------------------------------------------- */

struct device_record;

/* The link-stream calls the read paths make (link/link_stream.h names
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
