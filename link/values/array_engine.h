/* Link core, values (numbers, text, heads, symbols, arrays, lists, transfer).
 *
 * The array engine: numeric arrays in transit over a link.
 *
 * An array crosses a link as its heads (per level a function token with the
 * level's dimension as argument count and the level's head expression) and
 * then its leaves in row-major order. Two wire forms:
 *   nested  the array is an ordinary nested expression: every sub-array
 *           begins with its level's 'F', dimension and head again;
 *   array   (feature bit 18) 'A' with the total leaf count, then 'D' whose
 *           raw bytes are the heads ('F', dimension, head per level, in the
 *           link's token format) and one '.', then the leaves, which may be
 *           packed runs; heads are not repeated.
 * Writers choose the form by the peer's features; readers take both.
 *
 * An array_state describes one array in transit: its heads (serialized in
 * a heads queue, with a mark after each level's head), its dimensions and
 * the meter, which counts the leaves still to come and calls a level
 * function where a sub-array begins (reading: check the repeated head;
 * writing: send it again). Leaves move as one block copy or one conversion
 * loop per packed run where the wire allows it, else one number per leaf.
 *
 * The internal functions answer 0 or a link error code, and keep a nonzero
 * code as the stream's error. Codes: 2 bad data from the peer (an array
 * token without its 'D', heads that do not end inside the 'D' bytes, a
 * leaf count that disagrees with the dimensions, an overflowing product, a
 * leaf code without a size); 3 a repeated head that does not match, or a
 * data get on a state whose heads go on beyond the last level read; 5 a
 * head that is no function token; 8 memory, also for the heads' '.'; -1
 * (QXERR_UNKNOWN) a scratch queue that cannot be made; the codes of the
 * number gets and puts and of the transfer pass through.
 *
 * Plain C. */
#ifndef VELOTRIX_LINK_VALUES_ARRAY_ENGINE_H
#define VELOTRIX_LINK_VALUES_ARRAY_ENGINE_H

#include "link/session/features.h"
#include "link/session/link_record.h"
#include "link/values/numeric_env.h"
#include "link/bytes/queue.h"
#include "link/bytes/queue_stack.h"
#include "link/tokens/streams.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QXARRAY_STATE_MAGIC UINT64_C(0xFABEA)
/* The depth of a state whose rank is not known yet. */
#define QXARRAY_DEPTH_UNKNOWN INT64_MAX
/* Level-mark pointers held inside the state. */
#define QXARRAY_INLINE_MARKS 12
/* Bytes of a state: the fields, then inline room for the odometer and,
 * when the state holds them, the dimensions. */
#define QXARRAY_STATE_SIZE 336
#define QXARRAY_INLINE_WORDS 12
/* Largest run of atoms converted at once, in bytes. */
#define QXARRAY_CONVERT_BLOCK 480
/* Bytes of 'D' data written per raw-data call. */
#define QXARRAY_HEADS_PIECE 128
/* The stack areas of the temporary heads reader. */
#define QXARRAY_KIT_AREA 192
#define QXARRAY_MEMORY_AREA 200
/* The type that ends the heads of the array form, and that a pass of the
 * heads reader answers after a zero dimension. */
#define QXARRAY_HEADS_END 46 /* '.' */

/* Token types the engine meets. */
#define QXARRAY_TOKEN 'A'
#define QXARRAY_DIMENSIONS_TOKEN 'D'
#define QXARRAY_FUNCTION_TOKEN 'F'
#define QXARRAY_PACKED_TOKEN 'P'

struct array_state;

/* Moves one leaf at position: answers the next position, or NULL after
 * storing an error in the state (error 0: stop without a failure). */
typedef void *(*array_leaf_fn)(struct array_state *state, void *position);
/* Called by the meter when a sub-array of level begins (1 for the first
 * level below the outermost); one is always 1; odometer is the state's.
 * Nonzero to go on; on failure the error is in the state. */
typedef int (*array_level_fn)(struct array_state *state, int64_t level, int64_t one, int64_t *odometer);

/* One array in transit. Made by the array calls (a put state by
 * new_put_array_state and freed by free_array_state; the list and
 * all-in-one gets keep one on the stack or in a block of their own; the
 * 0-variant gets in a block freed by QXReleaseGetArrayState0). The marks
 * are discarded by QXReleaseArrayState0_; an allocated level-mark array
 * and odometer belong to whoever allocated the state. */
typedef struct array_state {
    int64_t depth;               /* rank; QXARRAY_DEPTH_UNKNOWN until read */
    int64_t *dims;               /* depth dimensions */
    int64_t *odometer;           /* per level: what is still to come */
    int64_t leaves_left;         /* leaves still to move */
    array_level_fn level_function; /* NULL in the array form */
    void *context;               /* handed to leaf functions: the state */
    uint64_t magic;              /* QXARRAY_STATE_MAGIC, from am__construct */
    qxqueue *heads_queue;        /* the serialized heads */
    qxqueue_mark **level_marks;  /* mark i just after head i */
    qxqueue_mark *end_mark;      /* at the end of the heads queue, or NULL */
    uint8_t marks_allocated;     /* level_marks was allocated */
    uint8_t heads_beyond;        /* heads lie beyond the last level read */
    qxqueue_mark *inline_marks[QXARRAY_INLINE_MARKS];
    int64_t extra_count;         /* product of the heads beyond the last level read */
    void *stream;                /* read_stream or write_stream during a leaf transfer */
    void *queue;                 /* its queue_stack or qxqueue */
    device_record *device;       /* its device record */
    int64_t error;               /* what stopped a leaf function */
    int64_t leaf_code;           /* machine-number code of the leaves */
    int64_t leaf_size;           /* bytes of a leaf of the leaf code */
    int64_t inline_storage[QXARRAY_INLINE_WORDS]; /* odometer, dimensions */
} array_state;

#ifdef __cplusplus
static_assert(sizeof(array_state) == QXARRAY_STATE_SIZE, "the array state's size");
#else
_Static_assert(sizeof(array_state) == QXARRAY_STATE_SIZE, "the array state's size");
#endif

/* What put_leaf_expression takes at its position: the link the leaves are
 * copied from. */
typedef struct array_leaf_source {
    read_stream *stream;
    device_record *device;
    queue_stack *stack;
} array_leaf_source;

/* ---- Small bump area ------------------------------------------------------ */

/* {next free address, end} over a caller's buffer. */
typedef struct mk_area {
    uint8_t *next;
    uint8_t *end;
} mk_area;

void mk__init(mk_area *area, void *buffer, uint64_t size);
/* size bytes at the next free address rounded up to alignment (a power of
 * two), or NULL when they do not fit. */
void *mk__push(mk_area *area, uint64_t size, uint64_t alignment);
/* The next free address becomes address. */
void mk__pop(mk_area *area, void *address);
/* mk__push with alignment 8 (the kit's allocate shape; the context is the
 * area); little_dealloc does nothing. */
void *little_alloc(void *area, uint64_t size);
void little_dealloc(void *area, void *memory);
/* The area as a stream's memory stack (allocate with its flag, release;
 * the context is the area): mk__push with alignment 8, and mk__pop. */
static inline void *mk__stack_push(void *area, uint64_t size, int64_t flag)
{
    (void)flag;
    return mk__push((mk_area *)area, size, 8);
}
static inline void mk__stack_pop(void *area, void *memory) { mk__pop((mk_area *)area, memory); }

/* ---- The meter ------------------------------------------------------------- */

/* Copies dims into the odometer (stopping after a 0), leaves left = the
 * product of the dimensions (1 for depth 0), stores the level function and
 * writes the magic. */
void am__construct(array_state *state, array_level_fn level_function);
/* Moves up to n leaves with the leaf function from position, handling the
 * heads of sub-arrays as they begin; answers how many of the n were not
 * moved. */
int64_t am__movedata(array_state *state, void *position, int64_t n, array_leaf_fn leaf_function);
/* Counter k reached 0: 1 to go on, 0 at the end or when a level function
 * failed. */
int am_carry(array_state *state, int64_t k);
/* Moves the meter by n leaves without calling anything. */
void am__spindown(array_state *state, int64_t n);

/* ---- Reading heads --------------------------------------------------------- */

/* Reads an array's heads from the reader into the state's heads queue
 * (through the heads writer, or a temporary one over the heads queue when
 * it is NULL); sets depth, leaves left, extra count, level function and end
 * mark; *type receives the type of the first leaf ('.' after the heads of
 * the array form or a zero dimension). On an error the reader is set back
 * to where the array began. The state's heads queue is marked and read
 * directly: a link whose queue it is has its read window handed back
 * first (qxqk__top). */
int64_t QXGetRawArrayType_(write_stream *heads_writer, device_record *heads_device, qxqueue *heads_queue,
                           read_stream *stream, device_record *device, queue_stack *stack,
                           array_state *state, int64_t *type);
/* The same, the type passed through filter_tok. */
int64_t QXGetArrayType_(write_stream *heads_writer, device_record *heads_device, qxqueue *heads_queue,
                        read_stream *stream, device_record *device, queue_stack *stack, array_state *state,
                        int64_t *type);
/* One pass of the heads reader: while the next token is 'F' or 'A' and
 * fewer than *depth levels are read, copies its 'F', count and head to the
 * heads writer and multiplies *product by the count. A count of 0 ends the
 * pass with *type '.'; otherwise *type is the first token that is no head.
 * *depth becomes the levels read. */
int64_t read_array_heads(write_stream *heads_writer, device_record *heads_device, qxqueue *heads_queue,
                         read_stream *stream, device_record *device, queue_stack *stack, int64_t *depth,
                         int64_t *product, int64_t *type);
/* Fills dims and level marks from the heads queue (which is set back to
 * where it was) and starts the meter with the state's level function. */
int64_t QXGetArrayDimensions_(read_stream *stream, array_state *state);
/* The same, each head read as a symbol head into heads[0..depth) as
 * well (NULL past a failure; each given back with QXDisownSymbol), the
 * atoms and any memory the reader needs from pool. A head that is no
 * symbol head fails with its code and leaves the stream's error as it
 * was. */
int64_t QXGetArrayDimensionsAndHeads_(read_stream *stream, array_state *state, struct mempool *pool, void *context,
                                      struct symbol_variant_env *symbols, char **heads);
/* The same from heads that lie unread on a link; the link is set back. */
int64_t QXGetArrayDimensions0_(read_stream *stream, device_record *device, queue_stack *stack,
                               array_state *state);
/* Reads the heads in the state's heads queue with a temporary reader that
 * allocates nothing, filling dims and level marks; with a writer, writes
 * them to it as well. */
int64_t send_heads_and_init_meter(numeric_dispatch_fn dispatch, struct char_env *char_env,
                                  cs_factory_fn char_state, write_stream *writer, device_record *device,
                                  qxqueue *queue, array_state *state);
/* For each level: an 'F' (else 5) whose count becomes dims[i], copied with
 * its head to the writer when one is given (else the head is passed over),
 * then level mark i on the state's heads queue. A zero dimension ends it.
 * On an error the marks taken are discarded. */
int64_t transfer_heads_filling_mdimensions_and_head_marks(array_state *state, write_stream *writer,
                                                          device_record *device, qxqueue *queue,
                                                          read_stream *heads_stream, device_record *heads_device,
                                                          queue_stack *heads_stack);
int64_t fill_mdimensions_and_head_marks(array_state *state, read_stream *heads_stream,
                                        device_record *heads_device, queue_stack *heads_stack);

/* ---- Writing heads --------------------------------------------------------- */

/* Writes the heads held in the state's heads queue in the link's form and
 * starts the meter. */
int64_t QXPutArray_(write_stream *stream, device_record *device, qxqueue *queue, array_state *state);
/* The same for heads written with the stream's own features, the state's
 * dimensions already set: in the array form the first heads_bytes bytes of
 * the heads queue (its heads up to the first zero dimension) go into the
 * 'D' bytes as they are, without being read and written again. */
int64_t QXPutArrayOwnHeads_(write_stream *stream, device_record *device, qxqueue *queue, array_state *state,
                            int64_t heads_bytes);
/* The same with the heads unread on a heads link. */
int64_t QXPutArray0_(write_stream *stream, device_record *device, qxqueue *queue, read_stream *heads_stream,
                     device_record *heads_device, queue_stack *heads_stack, array_state *state);

/* ---- Moving leaves ----------------------------------------------------------- */

/* Gets up to *count leaves into destination as code (the state's leaf code
 * becomes it); *count becomes the number of requested leaves not gotten.
 * Without a state, single numbers and packed runs alone. */
int64_t QXGetBinaryNumberArrayData_(read_stream *stream, device_record *device, queue_stack *stack,
                                    array_state *state, void *destination, int64_t code, int64_t *count);
/* Moves up to *count leaves (no more than leaves left) with the meter and
 * the leaf function; *count becomes the number not moved. */
int64_t QXGetArrayData_(read_stream *stream, device_record *device, queue_stack *stack, array_state *state,
                        void *destination, int64_t *count, array_leaf_fn leaf_function);
/* Puts count leaves of code from source: one packed run when the peer has
 * runs and takes the code (a long double's padding sent as zeros), else one
 * number per leaf; with a nested state through the meter. With a state,
 * more leaves than it has left: those left go and the answer is 6. */
int64_t QXPutBinaryNumberArrayData_(write_stream *stream, device_record *device, qxqueue *queue,
                                    array_state *state, const void *source, int64_t code, int64_t count);
/* Moves up to *count leaves to the link with the meter; *count becomes the
 * number not moved. The code of a failed leaf or level function is the one
 * it left on its stream (a copied leaf's on the link it came from); more
 * leaves asked for than left: 6. */
int64_t QXPutArrayData_(write_stream *stream, device_record *device, qxqueue *queue, array_state *state,
                        const void *source, int64_t *count, array_leaf_fn leaf_function);
/* Copies count expressions from the source link as leaves. */
int64_t QXPutArrayLeaves_(write_stream *stream, device_record *device, qxqueue *queue, array_state *state,
                          read_stream *source_stream, device_record *source_device, queue_stack *source_stack,
                          int64_t count);

/* Leaf functions. */
void *get_leaf_number(array_state *state, void *position);
void *get_leaf_number_outside_run(array_state *state, void *position);
void *put_leaf_number(array_state *state, void *position);
void *put_leaf_expression(array_state *state, void *position);
/* Level functions. */
int check_next_head(array_state *state, int64_t level, int64_t one, int64_t *odometer);
int put_borrow_explicit(array_state *state, int64_t level, int64_t one, int64_t *odometer);

/* Discards the level marks and the end mark (NULL afterwards); frees
 * nothing else. */
void QXReleaseArrayState0_(array_state *state);

/* ---- Helpers shared with the array calls ----------------------------------- */

/* Bytes of a leaf of code on the caller's side: the dispatch's size query
 * for codes 0xC0..0xDF, else the size rule; 0 for a code without a size. */
int64_t array_leaf_size(numeric_dispatch_fn dispatch, int64_t code);
/* *product = a * b: 1, or 0 on overflow or a negative factor. */
int array_multiply(int64_t a, int64_t b, int64_t *product);

#ifdef __cplusplus
}
#endif

#endif
