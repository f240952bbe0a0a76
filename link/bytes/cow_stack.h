/* Link core, byte transport (queues, the queue stack, the link stream).
 *
 * Copy-on-write stack.
 *
 * dk_stack: a stack of three-word payloads whose frames are shared between
 * copies and reference-counted, and which can be split into layers (a
 * pushed stack over a frozen parent). Every payload carries a frame
 * callback, told when the payload is copied, popped or destroyed. The queue
 * stack (link/bytes/queue_stack.h) is its one user.
 *
 * Plain C. */
#ifndef VELOTRIX_LINK_BYTES_COW_STACK_H
#define VELOTRIX_LINK_BYTES_COW_STACK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DK_STACK_MAGIC 0xDABF00Du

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

#ifdef __cplusplus
}
#endif

#endif
