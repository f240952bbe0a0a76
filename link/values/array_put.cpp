// Link core, values (numbers, text, heads, symbols, arrays, lists, transfer).
//
// Putting numeric arrays: the whole-array calls over a scratch queue of
// heads, the calls on a put state, the step-by-step 0-variants, and the put
// state itself.
#include "link/values/array_put.h"

#include "link/tokens/call_gate.h"
#include "link/tokens/token_reader.h"
#include "link/tokens/token_writer.h"
#include "link/values/heads.h"
#include "link/values/number_types.h"
#include "link/values/transfer.h"
#include "link/velotrix.h"

#include <cstring>

namespace {

// Stands in for a NULL heads array or a NULL entry in it; put_array passes no symbol table along
// with it.
constexpr const char *kDefaultHead = "List";
// Levels whose odometer and dimensions fit in a state's own storage.
constexpr int64_t kLocalStateDepth = QXARRAY_INLINE_WORDS / 2;
// Levels of int dimensions widened on the stack.
constexpr int kLocalWideDepth = 16;

using qxtoken::begin_put;
using qxtoken::finish;

// Follows link and core without a test, so both must exist before the call.
inline mempool *pool_of(link_record *link) { return &link->core->pool; }

// Depth, dimensions and data checked before anything is written.
int64_t check_shape(const void *data, const int64_t *dims, int64_t depth, int64_t size)
{
    // NULL dims pass only at depth 0. A size of 0 is what array_leaf_size answers for a code it
    // has no size for.
    if (depth < 0 || (depth > 0 && !dims) || size == 0)
        return QXERR_PUT_SEQUENCE;
    // Starting from 1 gives an array of depth 0 one leaf; dimensions {2, 3} give 6, and a zero
    // among them gives 0.
    int64_t leaves = 1;
    for (int64_t i = 0; i < depth; ++i) {
        // The product is checked level by level, so {2^62, 4, 0} is refused at the second level
        // although the zero after it would leave no leaves.
        if (dims[i] < 0 || !array_multiply(leaves, dims[i], &leaves))
            return QXERR_PUT_SEQUENCE;
    }
    // Only the overflow test matters here; the product in bytes is dropped.
    if (!array_multiply(leaves, size, nullptr))
        return QXERR_PUT_SEQUENCE;
    // NULL data is accepted when a zero dimension leaves nothing to send.
    if (leaves > 0 && !data)
        return QXERR_PUT_SEQUENCE;
    return 0;
}

// Writes the function heads into a scratch queue first, then sends them and the leaves to the real
// stream through a temporary state. Everything that can be refused by shape or code is refused
// before that stream is touched.
int64_t put_array(link_record *link, write_stream *stream, const void *data, const int64_t *dims,
                  const char **heads, int64_t depth, int64_t code)
{
    int64_t result = check_shape(data, dims, depth, array_leaf_size(stream->features.dispatch, code));
    if (result != 0)
        return result;
    qxqueue_local scratch_memory;
    // Here -3 is the answer that lets the work go on; any other value is taken as no memory.
    if (qxqueue_construct_local(link->core->queue_memory, &scratch_memory) != -3)
        return QXERR_NO_MEMORY;
    qxqueue *scratch = &scratch_memory.queue;
    write_stream writer;
    std::memset(&writer, 0, sizeof writer);
    // The scratch writer gets the real stream's features and its local and remote values, so the
    // heads are written under the same settings.
    if (ws__construct(&writer, &stream->features, stream->local, stream->remote) != 1) {
        qxqueue_destroy(scratch);
        return QXERR_NO_MEMORY;
    }
    // The heads that reach the peer end with the first zero dimension's.
    int64_t heads_bytes = -1;
    // Heads are written for all levels, but the byte count stops at the first zero dimension: with
    // {2, 0, 3} the queue holds three heads and heads_bytes covers the first two.
    for (int64_t i = 0; i < depth && result == 0; ++i) {
        const char *head = heads ? heads[i] : nullptr;
        result = QXPutFunction_(&writer, nullptr, scratch, head ? head : kDefaultHead, dims[i],
                                head ? link->symbols : nullptr);
        // A negative heads_bytes means no zero dimension has been met yet, so a second zero cannot
        // move the mark.
        if (result == 0 && dims[i] == 0 && heads_bytes < 0)
            heads_bytes = qxqueue_amount_left_in_queue(scratch);
    }
    if (heads_bytes < 0)
        heads_bytes = qxqueue_amount_left_in_queue(scratch);
    // The state holds a copy of the dimensions: on the stack while its
    // levels fit in its own storage, else a put state from the link.
    array_state local;
    // Stays NULL until a state exists, which is how the cleanup below knows whether there is one
    // to release.
    array_state *state = nullptr;
    if (result == 0) {
        if (depth <= kLocalStateDepth) {
            std::memset(&local, 0, sizeof local);
            local.depth = depth;
            local.heads_queue = scratch;
            // The inline words are shared out as depth counters followed by depth dimensions,
            // which is why the local depth limit is half their number.
            local.odometer = local.inline_storage;
            local.dims = local.inline_storage + depth;
            local.level_marks = local.inline_marks;
            local.magic = QXARRAY_STATE_MAGIC;
            state = &local;
        } else {
            // Passing no dimensions makes the state reserve its own room for them, filled by the
            // copy below.
            state = new_put_array_state(link, depth, scratch, nullptr);
        }
        if (!state)
            result = QXERR_NO_MEMORY;
        else if (depth > 0)
            std::memcpy(state->dims, dims, static_cast<size_t>(depth) * sizeof(int64_t));
    }
    if (result == 0) {
        // The heads must go first: leaves_left is still zero in the fresh state, and the data call
        // takes its count from it once the heads are out.
        result = QXPutArrayOwnHeads_(stream, link->device, link->queues.bottom, state, heads_bytes);
        if (result == 0)
            result = QXPutBinaryNumberArrayData_(stream, link->device, link->queues.bottom, state, data, code,
                                                 state->leaves_left);
    }
    // The state points at the scratch queue, so it is released before the queue is destroyed. Only
    // a state from the link's pool is freed; the local one lives on the stack.
    if (state) {
        QXReleaseArrayState0_(state);
        if (state != &local)
            free_array_state(link, state);
    }
    ws__deconstruct(&writer);
    qxqueue_destroy(scratch);
    return result;
}

// Widens int dimensions to 64 bits and hands over to the whole-array call, which does the checks
// and sets the error word. Small depths are widened on the stack, deeper ones in the link's pool.
int put_int_array(link_record *link, const void *data, const int *dims, const char **heads, int depth, int64_t code)
{
    if (!link)
        return 0;
    if (dims && depth > 0 && depth <= kLocalWideDepth) {
        int64_t wide[kLocalWideDepth];
        for (int i = 0; i < depth; ++i)
            wide[i] = dims[i];
        return QXPutBinaryNumberArray(link, data, wide, heads, depth, static_cast<int>(code));
    }
    // Also reached with depth 0, a negative depth or NULL dims. widen_dims then answers NULL
    // without an error, and the call goes on so that check_shape decides.
    int64_t *wide = widen_dims(link, dims, depth);
    // With dimensions to widen, NULL can only mean failed memory, and widen_dims has already set
    // the error word.
    if (!wide && depth > 0 && dims)
        return 0;
    const int result = QXPutBinaryNumberArray(link, data, wide, heads, depth, static_cast<int>(code));
    free_widened_dims(link, wide);
    return result;
}

// The typed members by the width of their dimensions and depth.
inline int put_typed_array(link_record *link, const void *data, const int64_t *dims, const char **heads,
                           int64_t depth, int64_t code)
{
    return QXPutBinaryNumberArray(link, data, dims, heads, depth, static_cast<int>(code));
}

// The overload is picked by the dimension pointer's type, so the generated calls below need no
// branch for int or 64-bit dimensions.
inline int put_typed_array(link_record *link, const void *data, const int *dims, const char **heads, int depth,
                           int64_t code)
{
    return put_int_array(link, data, dims, heads, depth, code);
}

// Sends leaves for a state whose heads are handled by another call. The count is the caller's, not
// the state's leaves_left.
int put_data(link_record *link, array_state *state, const void *data, int64_t count, int64_t code)
{
    write_stream *stream = begin_put(link);
    if (!stream)
        return 0;
    return finish(link, QXPutBinaryNumberArrayData_(stream, link->device, link->queues.bottom, state, data, code,
                                                    count));
}

} // namespace

extern "C" {

// ---- The put state ----------------------------------------------------------------------------

array_state *new_put_array_state(link_record *link, int64_t depth, qxqueue *heads_queue, int64_t *dims)
{
    if (!link || !link->core || depth < 0)
        return nullptr;
    // Each level takes 8 bytes for its counter and, when held here, 8 for its dimension; either
    // figure reserves 8 more. Depth 10 without dims makes 480 bytes: counters at 240, dimensions
    // at 320, ending at 400.
    const int64_t per_level = dims ? 16 : 24;
    // Dividing the limit keeps the test itself from overflowing, as multiplying depth first could.
    if (depth > (INT64_MAX - QXARRAY_PUT_STATE_FIELDS) / per_level)
        return nullptr;
    int64_t bytes = QXARRAY_PUT_STATE_FIELDS + per_level * depth;
    // The clear below covers the full state size, so a small state is raised to it: depth 2
    // without dims needs 288 bytes and gets 336.
    if (bytes < QXARRAY_STATE_SIZE)
        bytes = QXARRAY_STATE_SIZE;
    auto *state = static_cast<array_state *>(GeneralAlloc(pool_of(link), static_cast<uint64_t>(bytes)));
    if (!state)
        return nullptr;
    std::memset(state, 0, QXARRAY_STATE_SIZE);
    state->depth = depth;
    state->heads_queue = heads_queue;
    // The levels' room follows the fields: the odometer, then the dimensions.
    auto *room = reinterpret_cast<int64_t *>(reinterpret_cast<uint8_t *>(state) + QXARRAY_PUT_STATE_FIELDS);
    state->odometer = room;
    // The caller's dimensions are not copied, so they must outlive the state.
    state->dims = dims ? dims : room + depth;
    // Needed because the clear above stops at 336 bytes: at depth 7 the dimensions run from 296 to
    // 352.
    if (!dims)
        std::memset(state->dims, 0, static_cast<size_t>(depth) * sizeof(int64_t));
    if (depth > QXARRAY_INLINE_MARKS) {
        state->level_marks = static_cast<qxqueue_mark **>(
            GeneralAlloc(pool_of(link), static_cast<uint64_t>(depth) * sizeof(qxqueue_mark *)));
        if (!state->level_marks) {
            // Nothing else is held yet, so giving back the block undoes the whole construction.
            GeneralDealloc(pool_of(link), state);
            return nullptr;
        }
        std::memset(state->level_marks, 0, static_cast<size_t>(depth) * sizeof(qxqueue_mark *));
        // Tells free_array_state that the marks are a block of their own.
        state->marks_allocated = 1;
    } else {
        state->level_marks = state->inline_marks;
    }
    // Set last, so a state that was only half built never carries the magic.
    state->magic = QXARRAY_STATE_MAGIC;
    return state;
}

// Frees the block and any separate marks, but not dimensions the caller supplied. The link must be
// the one whose pool the state came from.
void free_array_state(link_record *link, array_state *state)
{
    if (!link || !state)
        return;
    // The pointer to the marks lies inside the state, so they go first.
    if (state->marks_allocated)
        GeneralDealloc(pool_of(link), state->level_marks);
    state->magic = 0;
    GeneralDealloc(pool_of(link), state);
}

int64_t *widen_dims(link_record *link, const int *dims, int depth)
{
    // NULL without an error means there was nothing to widen; callers tell this from failed memory
    // by their own depth and dims.
    if (!link || !dims || depth <= 0)
        return nullptr;
    auto *wide = static_cast<int64_t *>(GeneralAlloc(pool_of(link), static_cast<uint64_t>(depth) * sizeof(int64_t)));
    if (!wide) {
        QXSetError(link, QXERR_NO_MEMORY);
        return nullptr;
    }
    for (int i = 0; i < depth; ++i)
        wide[i] = dims[i];
    return wide;
}

void free_widened_dims(link_record *link, int64_t *dims)
{
    if (link && dims)
        GeneralDealloc(pool_of(link), dims);
}

// ---- Whole arrays -------------------------------------------------------------------------------

int QXPutBinaryNumberArray(link_record *link, const void *data, const int64_t *dims, const char **heads,
                           int64_t depth, int code)
{
    write_stream *stream = begin_put(link);
    if (!stream)
        return 0;
    return finish(link, put_array(link, stream, data, dims, heads, depth, code));
}

// Each row of the number type table becomes one typed call; its dims_type selects the
// put_typed_array overload.
#define QXNT_ARRAY_PUT(stem, type, code, dims_type, ...)                                                               \
    int QXPut##stem##Array(link_record *link, const type *data, const dims_type *dims, const char **heads,             \
                           dims_type depth)                                                                            \
    {                                                                                                                  \
        return put_typed_array(link, data, dims, heads, depth, code);                                                  \
    }
QX_NUMBER_TYPES(QXNT_ARRAY_PUT)
#undef QXNT_ARRAY_PUT

// ---- Calls on a put state -----------------------------------------------------------------------

int QXPutArray(link_record *link, array_state *state)
{
    // Takes no leaf data; the leaves follow through the data calls on the same state.
    write_stream *stream = begin_put(link);
    if (!stream || !state)
        return 0;
    return finish(link, QXPutArray_(stream, link->device, link->queues.bottom, state));
}

int QXPutBinaryNumberArrayData(link_record *link, array_state *state, const void *data, int64_t count, int code)
{
    return put_data(link, state, data, count, code);
}

// QXNT_WHEN emits the call only for rows whose in_data column asks for it.
#define QXNT_DATA_PUT(stem, type, code, dims_type, count_type, in_number, in_data, ...)                                \
    QXNT_WHEN(in_data, int QXPut##stem##ArrayData(link_record *link, array_state *state, const type *data,             \
                                                  count_type count) {                                                  \
        return put_data(link, state, data, count, code);                                                               \
    })
QX_NUMBER_TYPES(QXNT_DATA_PUT)
#undef QXNT_DATA_PUT

// ---- Step by step ---------------------------------------------------------------------------------

int QXPutArrayType0(link_record *link, link_record *heads, int64_t depth, array_state **state_out)
{
    // Cleared before the first failure can return, so the caller never keeps an old pointer.
    if (state_out)
        *state_out = nullptr;
    write_stream *stream = begin_put(link);
    if (!stream)
        return 0;
    if (!heads || !state_out)
        return finish(link, QXERR_INTERNAL);
    // Tested here because new_put_array_state also answers NULL for a negative depth, which would
    // be reported as no memory.
    if (depth < 0)
        return finish(link, QXERR_PUT_SEQUENCE);
    read_stream *heads_stream = qxlink_read_stream(heads);
    if (!heads_stream || heads_stream->magic != QXREAD_STREAM_MAGIC)
        return finish(link, QXERR_INTERNAL);
    // The heads come from the top queue of the heads link, which therefore has to outlive the
    // state.
    array_state *state = new_put_array_state(link, depth, qxqk__top(&heads->queues), nullptr);
    if (!state)
        return finish(link, QXERR_NO_MEMORY);
    const int64_t code =
        QXPutArray0_(stream, link->device, link->queues.bottom, heads_stream, heads->device, &heads->queues, state);
    if (code != 0) {
        QXReleaseArrayState0_(state);
        free_array_state(link, state);
        return finish(link, code);
    }
    *state_out = state;
    // The state now belongs to the caller, who gives it back with QXReleasePutArrayState0.
    return finish(link, 0);
}

int QXPutBinaryNumberArrayData0(link_record *link, link_record *, array_state *state, const void *data,
                                int64_t count, int code)
{
    return put_data(link, state, data, count, code);
}

int QXPutArrayLeaves0(link_record *link, link_record *, array_state *state, link_record *source, int64_t count)
{
    write_stream *stream = begin_put(link);
    if (!stream)
        return 0;
    if (!source)
        return finish(link, QXERR_INTERNAL);
    // An error pending on the source must be cleared before its stream is read; otherwise nothing
    // is sent.
    if (source->error != 0 && !read_auto_correct(source))
        return 0;
    read_stream *reader = qxlink_read_stream(source);
    if (!reader || reader->magic != QXREAD_STREAM_MAGIC)
        return finish(link, QXERR_INTERNAL);
    const int64_t code =
        QXPutArrayLeaves_(stream, link->device, link->queues.bottom, state, reader, source->device, &source->queues,
                          count);
    if (code == 0)
        return finish(link, 0);
    // The failure may lie on either link, so errors are passed between them first. The code is
    // stored on the target only if both words are still 0, so that it is not lost.
    transfer_errors(link, source);
    if (link->error == 0 && source->error == 0)
        link->error = static_cast<int32_t>(code);
    return 0;
}

int QXReleasePutArrayState0(link_record *link, link_record *, array_state *state)
{
    if (!link)
        return 0;
    // A NULL state counts as already released.
    if (!state)
        return 1;
    QXReleaseArrayState0_(state);
    free_array_state(link, state);
    return 1;
}

} // extern "C"
