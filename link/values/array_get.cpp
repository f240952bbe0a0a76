// Link core, values (numbers, text, heads, symbols, arrays, lists, transfer).
//
// Getting a whole array: heads, dimensions and leaves into memory handed to
// the caller, the typed members, and the Release and Disown functions.
#include "link/values/array_get.h"

#include "link/tokens/call_gate.h"
#include "link/tokens/token_internal.h"
#include "link/tokens/token_reader.h"
#include "link/values/heads.h"
#include "link/values/number_types.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace {

// The temporary record of one all-in-one get: the state and its heads
// queue, on get_array's stack.
struct array_get_block {
    // Must stay where it was built: its heads_queue points at the queue beside it, and for shallow
    // arrays its odometer, dims and level_marks point into its own inline storage.
    array_state state;
    qxqueue_local heads;
};

// What the get hands out, kept until it succeeds.
struct array_parts {
    void *data = nullptr;
    int64_t *dims = nullptr;
    char **heads = nullptr;
    // Tells release_array_parts how many heads to disown, so it has to be set before the first
    // head is read.
    int64_t depth = 0;
};

// Ends the temporary record: the state's marks and storage and the heads
// queue.
void end_block(mempool *pool, array_get_block *block)
{
    // The order matters: the marks are found through the level-mark array, which the next call may
    // free, and they lie on the heads queue, which therefore goes last.
    QXReleaseArrayState0_(&block->state);
    qxarray_get_unarrange(pool, &block->state);
    qxqueue_destroy(&block->heads.queue);
}

// Memory handed out with an array, lent by the link's own queue.
void *lend(link_record *link, uint64_t bytes)
{
    return bytes <= INT64_MAX ? qxqueue_lend(link->queues.bottom, static_cast<int64_t>(bytes)) : nullptr;
}

// Runs in a fixed order: heads, storage for their depth, dimensions, leaf type, leaves. On a
// failure it ends its own record but leaves whatever parts already holds to the caller, who must
// release it. A code of 0 asks for the leaves in the type the peer sent.
int64_t get_array(link_record *link, read_stream *stream, array_parts *parts, bool want_heads, int64_t code,
                  int64_t *leaf_type)
{
    mempool *pool = &link->core->pool;
    array_get_block local;
    array_get_block *block = &local;
    // Lets end_block run after a failure at any later step: marks and storage not yet made are
    // null and passed over.
    std::memset(block, 0, sizeof *block);
    array_state *state = &block->state;
    // The head reader takes this as its limit on levels, so here it stands for as many as the
    // array has.
    state->depth = QXARRAY_DEPTH_UNKNOWN;
    if (qxqueue_construct_local(qxqueue_get_memstruct(link->queues.bottom), &block->heads) != -3)
        return QXERR_NO_MEMORY;
    state->heads_queue = &block->heads.queue;

    int64_t type = 0;
    // Without a writer the callee makes a temporary one over the state's heads queue. It leaves
    // that queue back at its start for the dimension pass, with the depth and leaf count in the
    // state; on a failure it seeks the link's stream back.
    int64_t result =
        QXGetRawArrayType_(nullptr, nullptr, state->heads_queue, stream, link->device, &link->queues, state, &type);
    // Has to follow the head reading, since the depth found there decides how much storage is
    // needed.
    if (result == 0)
        result = qxarray_get_arrange(pool, state);
    // The dimensions, and the heads as names when they are wanted, in one
    // pass over the heads.
    if (result == 0 && want_heads) {
        parts->depth = state->depth;
        parts->heads = static_cast<char **>(lend(link, static_cast<uint64_t>(state->depth) * sizeof(char *)));
        if (!parts->heads)
            result = QXERR_NO_MEMORY;
        else {
            // If the name at level 2 of 3 fails, entry 2 is still null and the release passes over
            // it.
            std::memset(parts->heads, 0, static_cast<size_t>(state->depth) * sizeof(char *));
            result = QXGetArrayDimensionsAndHeads_(stream, state, pool, link, link->symbols, parts->heads);
        }
    } else if (result == 0) {
        // The heads are only passed over here, so no symbols are made that would need disowning.
        result = QXGetArrayDimensions_(stream, state);
    }
    if (result != 0) {
        end_block(pool, block);
        return result;
    }
    const int64_t depth = state->depth;
    // Cannot overflow: qxarray_get_arrange has already refused a depth whose storage, twice this
    // size, does not fit.
    const uint64_t dims_bytes = static_cast<uint64_t>(depth) * sizeof(int64_t);
    parts->depth = depth;
    if (result == 0) {
        // The caller needs a copy, because the state's own dimensions go away with end_block.
        parts->dims = static_cast<int64_t *>(lend(link, dims_bytes));
        if (!parts->dims)
            result = QXERR_NO_MEMORY;
        else if (depth > 0)
            std::memcpy(parts->dims, state->dims, dims_bytes);
    }
    // The product of the dimensions, 6 for a 2 by 3 array. It starts from 1, so a bare number
    // reads as depth 0 with one leaf.
    const int64_t leaves = state->leaves_left;
    // The heads of the array form end with '.': the first leaf comes next.
    if (result == 0 && leaves > 0 && type == QXARRAY_HEADS_END)
        result = QXGetRawType_(stream, link->device, &link->queues, &type);
    *leaf_type = type;
    const int64_t wanted = code != 0 ? code : type;
    int64_t leaf_code = wanted;
    if (result == 0 && leaves > 0) {
        const int64_t size = array_leaf_size(stream->dispatch, wanted);
        // Only proves that leaves times size fits in 64 bits; qxarray_get_leaves multiplies room
        // by size without checking again.
        int64_t bytes = 0;
        // A list of symbols read with code 0 stops here with 3. A missing leaf size is blamed on
        // the peer when the type is its own, and on the caller when the code was asked for.
        if (code == 0 && !qxtoken::machine_type(type))
            result = QXERR_GET_SEQUENCE;
        else if (size <= 0)
            result = code == 0 ? QXERR_BAD_DATA : QXERR_UNKNOWN;
        else if (!array_multiply(leaves, size, &bytes))
            result = QXERR_BAD_DATA;
        else
            result = qxarray_get_leaves(stream, link->device, &link->queues, state, wanted, leaves, size,
                                        &parts->data);
    } else if (!qxtoken::machine_type(leaf_code) || array_leaf_size(stream->dispatch, leaf_code) <= 0) {
        // No leaf moves; any code with a size will do.
        leaf_code = QXARRAY_NO_LEAF_CODE;
    }
    // Also without leaves: in the nested form the data get reads the heads
    // of the empty sub-arrays that follow the first.
    if (result == 0 && leaves == 0) {
        // For {{}, {}} the heads read are 2 and 0, so no leaf is due, yet the second {} is still
        // on the link and has to be consumed and checked against the dimensions. The count comes
        // back as the leaves still missing.
        int64_t count = leaves;
        result = QXGetBinaryNumberArrayData_(stream, link->device, &link->queues, state, parts->data, leaf_code,
                                             &count);
        if (result == 0 && count != 0)
            result = QXERR_GET_SEQUENCE;
    }
    end_block(pool, block);
    return result;
}

// The int members: the array with 64-bit dimensions, then an int copy of
// them. A depth or dimension above the largest int is refused with 7.
int get_int_array(link_record *link, void **data, int **dims, char ***heads, int *depth, int64_t code)
{
    if (dims)
        *dims = nullptr;
    if (depth)
        *depth = 0;
    void *wide_data = nullptr;
    int64_t *wide_dims = nullptr;
    char **wide_heads = nullptr;
    int64_t wide_depth = 0;
    // Names are asked for only when the caller takes them. On a failure the error word is already
    // set by this call.
    if (!QXGetBinaryNumberArray(link, &wide_data, &wide_dims, heads ? &wide_heads : nullptr, &wide_depth,
                                static_cast<int>(code))) {
        if (data)
            *data = nullptr;
        return 0;
    }
    // The whole array has been taken off the link by now, so a refusal does not leave it there to
    // be read again. A dimension of 3000000000 fits the wide form but exceeds 2147483647 and is
    // refused.
    int64_t failure = wide_depth > INT_MAX ? QXERR_NUMBER_OVERFLOW : 0;
    for (int64_t i = 0; i < wide_depth && failure == 0; ++i)
        if (wide_dims[i] < 0 || wide_dims[i] > INT_MAX)
            failure = QXERR_NUMBER_OVERFLOW;
    int *narrow = nullptr;
    if (failure == 0 && dims) {
        narrow = static_cast<int *>(lend(link, static_cast<uint64_t>(wide_depth) * sizeof(int)));
        if (!narrow)
            failure = QXERR_NO_MEMORY;
        else
            for (int64_t i = 0; i < wide_depth; ++i)
                narrow[i] = static_cast<int>(wide_dims[i]);
    }
    // The int copy needs no release here: lending it is the last step that can fail, so it is null
    // whenever failure is set.
    if (failure != 0) {
        release_array_parts(link, wide_data, wide_dims, wide_heads, wide_depth);
        if (data)
            *data = nullptr;
        if (heads)
            *heads = nullptr;
        return qxarray_get_fail(link, failure);
    }
    // The wide dimensions never reach the caller, whether or not an int copy was made.
    qxarray_give_back(link, wide_dims);
    if (data)
        *data = wide_data;
    else
        qxarray_give_back(link, wide_data);
    if (dims)
        *dims = narrow;
    if (heads)
        *heads = wide_heads;
    if (depth)
        *depth = static_cast<int>(wide_depth);
    return 1;
}

// The typed members by the width of their dimensions and depth.
inline int get_typed_array(link_record *link, void **data, int64_t **dims, char ***heads, int64_t *depth,
                           int64_t code)
{
    return QXGetBinaryNumberArray(link, data, dims, heads, depth, static_cast<int>(code));
}

// The macro below calls one name; the pointer types of dims and depth pick this overload for the
// int members.
inline int get_typed_array(link_record *link, void **data, int **dims, char ***heads, int *depth, int64_t code)
{
    return get_int_array(link, data, dims, heads, depth, code);
}

} // namespace

extern "C" {

read_stream *qxarray_get_begin(link_record *link)
{
    // A null stream can also mean the gate refused because of an earlier error; that error is then
    // kept, not replaced.
    read_stream *stream = qxtoken::begin_get(link);
    // A link the gate lets go on (its word 0 or 11) without a reader is lost.
    if (!stream && link && (link->error == 0 || link->error == QXERR_PEER_CLOSED))
        link->error = QXERR_LOST;
    return stream;
}

int qxarray_get_fail(link_record *link, int64_t code)
{
    if (link)
        link->error = static_cast<int32_t>(code);
    return 0;
}

// Needs count and size above 0 and a product that fits in 64 bits. The state carries the position
// in the array from one portion to the next, so the portions must be read in order, without
// another get in between.
int64_t qxarray_get_leaves(read_stream *stream, device_record *device, queue_stack *stack, array_state *state,
                           int64_t code, int64_t count, int64_t size, void **data)
{
    *data = nullptr;
    // The bytes the link holds unread already came from the peer: room for
    // them at once, and for all the leaves once they hold half of them (the
    // last of them may still wait in the writer's window), so that an array
    // that has arrived is read into a block of its size, with no growth and
    // no copy.
    const int64_t all_bytes = count <= INT64_MAX / size ? count * size : INT64_MAX;
    const int64_t held =
        std::max<int64_t>(QXARRAY_FIRST_LEAF_BYTES, qxqueue_amount_left_up_to(stack->top, all_bytes));
    // With 1000000 leaves of 8 bytes and 100000 bytes held, this is 12500, short of half, so the
    // first block has room for 12500. With 4000000 bytes held it is 500000 and the block takes
    // all. Ten such leaves always get their full size at once, through the 65536 byte minimum.
    const int64_t held_leaves = held / size;
    // At least 1, as a leaf may be larger than the bytes held; a room of 0 would stay 0 when
    // doubled and the loop would never end.
    int64_t room = std::max<int64_t>(1, held_leaves >= count - held_leaves ? count : held_leaves);
    // The same queue that qxarray_give_back returns memory to.
    qxqueue *lender = stack->bottom;
    auto *block = static_cast<unsigned char *>(qxqueue_lend(lender, room * size));
    if (!block)
        return QXERR_NO_MEMORY;
    int64_t got = 0;
    for (;;) {
        // Goes in as the leaves wanted and comes back as those still missing; anything but 0 means
        // the array ended early.
        int64_t left = room - got;
        const int64_t result = QXGetBinaryNumberArrayData_(stream, device, stack, state, block + got * size, code,
                                                           &left);
        if (result != 0 || left != 0) {
            qxqueue_take_back(lender, block);
            return result != 0 ? result : int64_t{QXERR_GET_SEQUENCE};
        }
        got = room;
        if (got == count)
            break;
        // Every leaf so far has come: room for at most as many again.
        const int64_t next = count - got < got ? count : 2 * got;
        // Doubling happens only while at least as many leaves are missing as have come, so 2 * got
        // never passes count or overflows. From 800000 of 1000000 the next size is 1000000. The
        // old block is kept until its leaves are copied.
        auto *grown = static_cast<unsigned char *>(qxqueue_lend(lender, next * size));
        if (!grown) {
            qxqueue_take_back(lender, block);
            return QXERR_NO_MEMORY;
        }
        std::memcpy(grown, block, static_cast<size_t>(got * size));
        qxqueue_take_back(lender, block);
        block = grown;
        room = next;
    }
    *data = block;
    return 0;
}

void qxarray_give_back(link_record *link, void *memory)
{
    if (link && memory)
        qxqueue_take_back(link->queues.bottom, memory);
}

// The state's pointers are set only once all storage is there, so a failure leaves them as they
// were. Inline marks are not cleared here, so the state must come in zeroed.
int64_t qxarray_get_arrange(mempool *pool, array_state *state)
{
    const int64_t depth = state->depth;
    if (depth < 0 || depth == QXARRAY_DEPTH_UNKNOWN)
        return QXERR_BAD_DATA;
    // One block serves both arrays: at depth 3, words 0 to 2 are the odometer and words 3 to 5 the
    // dimensions.
    int64_t *words = state->inline_storage;
    if (depth > QXARRAY_GET_INLINE_DEPTH) {
        int64_t bytes = 0;
        if (!array_multiply(depth, 2 * static_cast<int64_t>(sizeof(int64_t)), &bytes))
            return QXERR_BAD_DATA;
        words = static_cast<int64_t *>(GeneralAlloc(pool, static_cast<uint64_t>(bytes)));
        if (!words)
            return QXERR_NO_MEMORY;
    }
    // Marks have their own inline limit, so either storage may be allocated while the other stays
    // inside the state.
    qxqueue_mark **marks = state->inline_marks;
    if (depth > QXARRAY_INLINE_MARKS) {
        marks = static_cast<qxqueue_mark **>(GeneralAlloc(pool, static_cast<uint64_t>(depth) * sizeof *marks));
        if (!marks) {
            if (words != state->inline_storage)
                GeneralDealloc(pool, words);
            return QXERR_NO_MEMORY;
        }
        // The dimension pass can fail before it clears the marks itself, and the cleanup then
        // discards every mark that is not null.
        std::memset(marks, 0, static_cast<size_t>(depth) * sizeof *marks);
    }
    state->odometer = words;
    state->dims = words + depth;
    state->level_marks = marks;
    state->marks_allocated = marks != state->inline_marks;
    return 0;
}

void qxarray_get_unarrange(mempool *pool, array_state *state)
{
    // Frees the dimensions too, as they share the odometer's block. The marks must have been
    // discarded before, since the array that leads to them goes next.
    if (state->odometer && state->odometer != state->inline_storage)
        GeneralDealloc(pool, state->odometer);
    if (state->marks_allocated && state->level_marks)
        GeneralDealloc(pool, state->level_marks);
    state->odometer = state->dims = nullptr;
    state->level_marks = nullptr;
    state->marks_allocated = 0;
}

void release_array_parts(link_record *link, void *data, void *dims, char **heads, int64_t depth)
{
    if (!link)
        return;
    qxarray_give_back(link, data);
    if (heads) {
        // Null entries occur when a get failed partway through its names.
        for (int64_t i = depth - 1; i >= 0; --i)
            if (heads[i])
                QXDisownSymbol(link, heads[i]);
        qxarray_give_back(link, heads);
    }
    qxarray_give_back(link, dims);
}

void disown_array_parts(link_record *link, void *data, void *dims, char **heads, int64_t depth)
{
    release_array_parts(link, data, dims, heads, depth);
}

int QXGetBinaryNumberArray0(link_record *link, void **data, int64_t **dims, char ***heads, int64_t *depth,
                            int code, int *leaf_type)
{
    // Cleared before the link is looked at, so even a null link leaves the caller with nulls and
    // zeros.
    if (data)
        *data = nullptr;
    if (dims)
        *dims = nullptr;
    if (heads)
        *heads = nullptr;
    if (depth)
        *depth = 0;
    if (leaf_type)
        *leaf_type = 0;
    read_stream *stream = qxarray_get_begin(link);
    if (!stream)
        return 0;
    array_parts parts;
    int64_t type = 0;
    const int64_t result = get_array(link, stream, &parts, heads != nullptr, code, &type);
    if (result != 0) {
        release_array_parts(link, parts.data, parts.dims, parts.heads, parts.depth);
        return qxarray_get_fail(link, result);
    }
    // A part the caller has no pointer for goes straight back, as nobody could release it later.
    // Heads need no such branch: they are not made unless asked for.
    if (data)
        *data = parts.data;
    else
        qxarray_give_back(link, parts.data);
    if (dims)
        *dims = parts.dims;
    else
        qxarray_give_back(link, parts.dims);
    if (heads)
        *heads = parts.heads;
    if (depth)
        *depth = parts.depth;
    // The type on the wire, not the code asked for. For an array without leaves it is the '.' that
    // ends the heads.
    if (leaf_type)
        *leaf_type = static_cast<int>(type);
    return 1;
}

int QXGetBinaryNumberArray(link_record *link, void **data, int64_t **dims, char ***heads, int64_t *depth, int code)
{
    return QXGetBinaryNumberArray0(link, data, dims, heads, depth, code, nullptr);
}

// The row's code fixes the leaf type, and its dims_type fixes both the signature and the overload
// called; the row's remaining columns are swallowed by the dots.
#define QXNT_ARRAY_GET(stem, type, code, dims_type, ...)                                                               \
    int QXGet##stem##Array(link_record *link, type **data, dims_type **dims, char ***heads, dims_type *depth)          \
    {                                                                                                                  \
        return get_typed_array(link, reinterpret_cast<void **>(data), dims, heads, depth, code);                       \
    }
QX_NUMBER_TYPES(QXNT_ARRAY_GET)
#undef QXNT_ARRAY_GET

void QXReleaseBinaryNumberArray(link_record *link, void *data, int64_t *dims, char **heads, int depth)
{
    release_array_parts(link, data, dims, heads, depth);
}

void QXDisownBinaryNumberArray(link_record *link, void *data, int64_t *dims, char **heads, int64_t depth)
{
    disown_array_parts(link, data, dims, heads, depth);
}

// Here the in_release and in_disown columns matter, each handed to QXNT_WHEN with its member. The
// dimensions pass as void *, so int and 64-bit ones take the same path; depth is int for Release
// and 64-bit for Disown.
#define QXNT_ARRAY_RELEASE(stem, type, code, dims_type, count_type, in_number, in_data, in_list, in_release,           \
                           in_disown)                                                                                  \
    QXNT_WHEN(in_release, void QXRelease##stem##Array(link_record *link, type *data, dims_type *dims,                  \
                                                      char **heads, int depth) {                                       \
        release_array_parts(link, data, dims, heads, depth);                                                           \
    })                                                                                                                 \
    QXNT_WHEN(in_disown, void QXDisown##stem##Array(link_record *link, type *data, dims_type *dims,                    \
                                                    char **heads, int64_t depth) {                                     \
        disown_array_parts(link, data, dims, heads, depth);                                                            \
    })
QX_NUMBER_TYPES(QXNT_ARRAY_RELEASE)
#undef QXNT_ARRAY_RELEASE

} // extern "C"
