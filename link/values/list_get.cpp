// Link core, values (numbers, text, heads, symbols, arrays, lists, transfer).
//
// Getting a list: a one-level array of numbers into memory handed to the
// caller, the typed members, and the Release and Disown functions.
#include "link/values/array_get.h"

#include "link/values/number_types.h"

#include <climits>
#include <cstring>

namespace {

// Clears both outputs before the entry check, so a call refused at entry leaves a null pointer and
// a zero count. The typed members and QXGetBinaryNumberList all come through here and differ only
// in the code and the largest count they accept.
int get_list(link_record *link, void **data, int64_t *count, int64_t code, int64_t largest)
{
    void *local_data = nullptr;
    // A caller may pass no data pointer: the list is then still read from the stream, into
    // local_data, and given back below because nobody else holds it.
    void **data_out = data ? data : &local_data;
    *data_out = nullptr;
    if (count)
        *count = 0;
    read_stream *stream = qxarray_get_begin(link);
    if (!stream)
        return 0;
    const int64_t result = QXGetBinaryNumberList_(link, stream, data_out, count, code, largest);
    if (result != 0)
        return qxarray_get_fail(link, result);
    if (!data)
        qxarray_give_back(link, local_data);
    return 1;
}

// The members with an int count.
int get_int_list(link_record *link, void **data, int *count, int64_t code)
{
    int64_t wide = 0;
    // The INT_MAX limit is what makes the narrowing below lossless: a list of 2147483648 elements
    // fails with an overflow error instead of returning a wrapped count.
    const int got = get_list(link, data, &wide, code, INT_MAX);
    if (count)
        *count = got ? static_cast<int>(wide) : 0;
    return got;
}

// The typed members by the width of their count.
inline int get_typed_list(link_record *link, void **data, int64_t *count, int64_t code)
{
    return get_list(link, data, count, code, INT64_MAX);
}

// Overload resolution on the count pointer picks the limit, so the macro below can use one call
// for either width.
inline int get_typed_list(link_record *link, void **data, int *count, int64_t code)
{
    return get_int_list(link, data, count, code);
}

void release_list(link_record *link, void *data) { qxarray_give_back(link, data); }

} // namespace

extern "C" {

// Reads the array's type and depth, then its single dimension, then the leaves. Each step runs
// only while result is 0, and all paths after the queue is built meet at the one cleanup below.
int64_t QXGetBinaryNumberList_(link_record *link, read_stream *stream, void **data_out, int64_t *count_out,
                               int64_t code, int64_t largest)
{
    *data_out = nullptr;
    if (count_out)
        *count_out = 0;
    // The state lives here; its one dimension is a local slot, copied out
    // only when the whole list has been read.
    array_state state;
    std::memset(&state, 0, sizeof state);
    int64_t count = 0;
    state.depth = 1;
    // The dimension read lands directly in count, which is why count is tested below without being
    // assigned here.
    state.dims = &count;
    state.odometer = state.inline_storage;
    state.level_marks = state.inline_marks;
    qxqueue_local local_heads;
    // Here -3 is the answer that lets the read go on; any other returns before there is anything
    // to release.
    if (qxqueue_construct_local(qxqueue_get_memstruct(link->queues.bottom), &local_heads) != -3)
        return QXERR_NO_MEMORY;
    qxqueue *heads = &local_heads.queue;
    state.heads_queue = heads;

    int64_t type = 0;
    int64_t result = QXGetArrayType_(nullptr, nullptr, heads, stream, link->device, &link->queues, &state, &type);
    if (result == 0 && state.depth != 1)
        result = QXERR_GET_SEQUENCE;
    if (result == 0)
        result = QXGetArrayDimensions_(stream, &state);
    void *data = nullptr;
    // Tested before the leaves are fetched, so an oversized list costs no memory.
    if (result == 0 && count > largest)
        result = QXERR_NUMBER_OVERFLOW;
    if (result == 0 && count > 0) {
        const int64_t size = array_leaf_size(stream->dispatch, code);
        int64_t bytes = 0;
        if (size <= 0)
            result = QXERR_UNKNOWN;
        else if (!array_multiply(count, size, &bytes))
            result = QXERR_BAD_DATA;
        else
            result = qxarray_get_leaves(stream, link->device, &link->queues, &state, code, count, size, &data);
    } else if (result == 0) {
        // An empty list still makes the data call, with a null buffer and nothing left to read; on
        // success the caller gets a null pointer and count 0.
        int64_t left = count;
        result = QXGetBinaryNumberArrayData_(stream, link->device, &link->queues, &state, data,
                                             QXARRAY_NO_LEAF_CODE, &left);
        if (result == 0 && left != 0)
            result = QXERR_GET_SEQUENCE;
    }
    // The state points at the local heads queue, so it is released before that queue is destroyed.
    QXReleaseArrayState0_(&state);
    qxqueue_destroy(heads);
    if (result != 0) {
        qxarray_give_back(link, data);
        return result;
    }
    *data_out = data;
    if (count_out)
        *count_out = count;
    return 0;
}

int QXGetBinaryNumberList(link_record *link, void **data, int64_t *count, int code)
{
    return get_list(link, data, count, code, INT64_MAX);
}

void QXReleaseBinaryNumberList(link_record *link, void *data, int64_t) { release_list(link, data); }
void QXDisownBinaryNumberList(link_record *link, void *data, int64_t) { release_list(link, data); }

// The release and disown parts sit inside the in_list argument, so a type without a list getter
// gets neither.
#define QXNT_LIST_GET(stem, type, code, dims_type, count_type, in_number, in_data, in_list, in_release, in_disown)     \
    QXNT_WHEN(in_list, int QXGet##stem##List(link_record *link, type **data, dims_type *count) {                       \
        return get_typed_list(link, reinterpret_cast<void **>(data), count, code);                                     \
    } QXNT_WHEN(in_release, void QXRelease##stem##List(link_record *link, type *data, dims_type) {                     \
        release_list(link, data);                                                                                      \
    }) QXNT_WHEN(in_disown, void QXDisown##stem##List(link_record *link, type *data, dims_type) {                      \
        release_list(link, data);                                                                                      \
    }))
QX_NUMBER_TYPES(QXNT_LIST_GET)
#undef QXNT_LIST_GET

} // extern "C"
