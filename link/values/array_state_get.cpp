// Link core, values (numbers, text, heads, symbols, arrays, lists, transfer).
//
// Getting an array step by step: the 0-variants, whose state keeps the heads
// on a second link, and the type, dimension and data gets on a state the
// caller prepared.
#include "link/values/array_get.h"

#include "link/values/number_types.h"

#include "link/tokens/call_gate.h"
#include "link/tokens/token_reader.h"
#include "link/tokens/token_writer.h"

#include <cstring>

namespace {

// The heads link must be able to take the heads and give them back.
bool heads_link_usable(link_record *heads_link)
{
    // The writing side is tested first, and the read stream is looked at only if a put can begin.
    return qxtoken::begin_put(heads_link) && qxtoken::stream_built(qxlink_read_stream(heads_link));
}

// Shared by the failed type call and the release call. The state's own holdings go before the
// block, since they are reached through its fields.
void free_get_state(mempool *pool, array_state *state)
{
    QXReleaseArrayState0_(state);
    // Also runs when the type call failed before qxarray_get_arrange was reached, so it has to
    // cope with a state that was never arranged.
    qxarray_get_unarrange(pool, state);
    state->magic = 0;
    GeneralDealloc(pool, state);
}

// Checks what can be checked without reading, then lets the engine move the leaves. The count is
// passed on by pointer, so it must not be NULL; both callers see to that.
int get_data(link_record *link, array_state *state, void *data, int64_t *count, int64_t code)
{
    read_stream *stream = qxarray_get_begin(link);
    if (!stream)
        return 0;
    // Only a state that is present is tested for its magic; NULL is passed on to the engine call.
    if (state && state->magic != QXARRAY_STATE_MAGIC)
        return qxarray_get_fail(link, QXERR_GET_SEQUENCE);
    if (*count < 0)
        return qxarray_get_fail(link, QXERR_GET_SEQUENCE);
    // A count of 0 needs no buffer.
    if (*count > 0 && !data)
        return qxarray_get_fail(link, QXERR_INTERNAL);
    const int64_t result =
        QXGetBinaryNumberArrayData_(stream, link->device, &link->queues, state, data, code, count);
    return result == 0 ? 1 : qxarray_get_fail(link, result);
}

int get_counted_data(link_record *link, array_state *state, void *data, int64_t count, int64_t code)
{
    // The engine works on a copy, so callers of the plain variants get only 1 or 0 and not the
    // count as the engine left it.
    int64_t left = count;
    return get_data(link, state, data, &left, code);
}

} // namespace

extern "C" {

int QXGetArrayType0(link_record *link, link_record *heads_link, array_state **state_out, int64_t *depth,
                    int *leaf_type)
{
    if (state_out)
        *state_out = nullptr;
    read_stream *stream = qxarray_get_begin(link);
    if (!stream)
        return 0;
    if (!state_out)
        return qxarray_get_fail(link, QXERR_INTERNAL);
    // Tested before anything is read from the main link, so an unusable heads link does not cost
    // the caller part of the array.
    if (!heads_link_usable(heads_link))
        return qxarray_get_fail(link, QXERR_INTERNAL);
    mempool *pool = &link->core->pool;
    auto *state = static_cast<array_state *>(GeneralAlloc(pool, QXARRAY_STATE_SIZE));
    if (!state)
        return qxarray_get_fail(link, QXERR_NO_MEMORY);
    std::memset(state, 0, QXARRAY_STATE_SIZE);
    // Zero would be a valid depth, so the cleared field is replaced by the marker for a depth not
    // yet known.
    state->depth = QXARRAY_DEPTH_UNKNOWN;
    state->heads_queue = qxqk__top(&heads_link->queues);

    int64_t type = 0;
    // Three steps in fixed order, each run only if the one before gave 0: read the type while the
    // heads are written to the heads link, arrange the state's levels, then read the dimensions
    // back from the heads link.
    int64_t result = QXGetRawArrayType_(heads_link->write_stream, heads_link->device, state->heads_queue, stream,
                                        link->device, &link->queues, state, &type);
    if (result == 0)
        result = qxarray_get_arrange(pool, state);
    if (result == 0)
        result = QXGetArrayDimensions0_(qxlink_read_stream(heads_link), heads_link->device, &heads_link->queues,
                                        state);
    if (result != 0) {
        // Everything is given back here, and *state_out is still NULL from the start of the call.
        free_get_state(pool, state);
        return qxarray_get_fail(link, result);
    }
    // Depth and type are written only on success, and either pointer may be NULL.
    if (depth)
        *depth = state->depth;
    if (leaf_type)
        *leaf_type = static_cast<int>(type);
    *state_out = state;
    return 1;
}

int QXGetBinaryNumberArrayData0(link_record *link, link_record *, array_state *state, void *data, int64_t *count,
                                int code)
{
    // Without a count there is nothing to get, so the stream is not touched and only the link
    // decides the answer.
    if (!count)
        return link ? 1 : 0;
    return get_data(link, state, data, count, code);
}

void QXReleaseGetArrayState0(link_record *link, link_record *, array_state *state)
{
    if (!link || !state)
        return;
    // The block goes back to this link's pool, so it must be the link that QXGetArrayType0 was
    // called with.
    free_get_state(&link->core->pool, state);
}

int QXGetArrayType(link_record *link, array_state *state)
{
    read_stream *stream = qxarray_get_begin(link);
    if (!stream)
        return 0;
    if (!state || !state->heads_queue)
        return qxarray_get_fail(link, QXERR_INTERNAL);
    int64_t type = 0;
    // No heads writer or device is given, as there is no second link here; the caller's
    // heads_queue is all the engine gets for the heads.
    const int64_t result =
        QXGetArrayType_(nullptr, nullptr, state->heads_queue, stream, link->device, &link->queues, state, &type);
    if (result != 0)
        return qxarray_get_fail(link, result);
    // The answer is the type itself rather than 1.
    return static_cast<int>(type);
}

int QXGetArrayDimensions(link_record *link, array_state *state)
{
    read_stream *stream = qxarray_get_begin(link);
    if (!stream)
        return 0;
    // Room for dimensions and counters is required only when there are levels; a state of depth 0
    // passes with both NULL.
    if (!state || !state->heads_queue || (state->depth > 0 && (!state->dims || !state->odometer)))
        return qxarray_get_fail(link, QXERR_INTERNAL);
    const int64_t result = QXGetArrayDimensions_(stream, state);
    return result == 0 ? 1 : qxarray_get_fail(link, result);
}

int QXGetBinaryNumberArrayData(link_record *link, array_state *state, void *data, int64_t count, int code)
{
    return get_counted_data(link, state, data, count, code);
}

// Generated only for the rows whose in_data column asks for it; the row's code tells the engine
// which type to deliver into data.
#define QXNT_DATA_GET(stem, type, code, dims_type, count_type, in_number, in_data, ...)                                \
    QXNT_WHEN(in_data, int QXGet##stem##ArrayData(link_record *link, array_state *state, type *data,                   \
                                                  count_type count) {                                                  \
        return get_counted_data(link, state, data, count, code);                                                       \
    })
QX_NUMBER_TYPES(QXNT_DATA_GET)
#undef QXNT_DATA_GET

} // extern "C"
