// Link core, values (numbers, text, heads, symbols, arrays, lists, transfer).
//
// Getting a list: a one-level array of numbers into memory handed to the
// caller, the typed members, and the Release and Disown functions.
#include "link/values/array_get.h"

#include <climits>
#include <cstring>

namespace {

int get_list(link_record *link, void **data, int64_t *count, int64_t code, int64_t largest)
{
    void *local_data = nullptr;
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
    if (!data && local_data)
        GeneralDealloc(&link->core->pool, local_data);
    return 1;
}

// The members with an int count.
int get_int_list(link_record *link, void **data, int *count, int64_t code)
{
    int64_t wide = 0;
    const int got = get_list(link, data, &wide, code, INT_MAX);
    if (count)
        *count = got ? static_cast<int>(wide) : 0;
    return got;
}

void release_list(link_record *link, void *data)
{
    if (link && data)
        GeneralDealloc(&link->core->pool, data);
}

} // namespace

extern "C" {

int64_t QXGetBinaryNumberList_(link_record *link, read_stream *stream, void **data_out, int64_t *count_out,
                               int64_t code, int64_t largest)
{
    *data_out = nullptr;
    if (count_out)
        *count_out = 0;
    mempool *pool = &link->core->pool;
    // The state lives here; its one dimension is a local slot, copied out
    // only when the whole list has been read.
    array_state state;
    std::memset(&state, 0, sizeof state);
    int64_t count = 0;
    state.depth = 1;
    state.dims = &count;
    state.odometer = state.inline_storage;
    state.level_marks = state.inline_marks;
    qxqueue heads;
    if (qxqueue_construct(qxqueue_get_memstruct(link->queues.bottom), &heads, nullptr, 0, nullptr) != -3)
        return QXERR_NO_MEMORY;
    state.heads_queue = &heads;

    int64_t type = 0;
    int64_t result = QXGetArrayType_(nullptr, nullptr, &heads, stream, link->device, &link->queues, &state, &type);
    if (result == 0 && state.depth != 1)
        result = QXERR_GET_SEQUENCE;
    if (result == 0)
        result = QXGetArrayDimensions_(stream, &state);
    void *data = nullptr;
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
            result = qxarray_get_leaves(stream, link->device, &link->queues, &state, pool, code, count, size, &data);
    } else if (result == 0) {
        int64_t left = count;
        result = QXGetBinaryNumberArrayData_(stream, link->device, &link->queues, &state, data,
                                             0xF6 /* no leaf moves */, &left);
        if (result == 0 && left != 0)
            result = QXERR_GET_SEQUENCE;
    }
    QXReleaseArrayState0_(&state);
    qxqueue_destroy(&heads);
    if (result != 0) {
        if (data)
            GeneralDealloc(pool, data);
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
int QXGetIntegerList(link_record *link, int **data, int64_t *count)
{
    return get_list(link, reinterpret_cast<void **>(data), count, 0xE4, INT64_MAX);
}
int QXGetRealList(link_record *link, double **data, int64_t *count)
{
    return get_list(link, reinterpret_cast<void **>(data), count, 0xF6, INT64_MAX);
}
int QXGetInteger16List(link_record *link, short **data, int *count)
{
    return get_int_list(link, reinterpret_cast<void **>(data), count, 0xE2);
}
int QXGetInteger32List(link_record *link, int **data, int *count)
{
    return get_int_list(link, reinterpret_cast<void **>(data), count, 0xE4);
}
int QXGetInteger64List(link_record *link, int64_t **data, int *count)
{
    return get_int_list(link, reinterpret_cast<void **>(data), count, 0xE6);
}
int QXGetReal32List(link_record *link, float **data, int *count)
{
    return get_int_list(link, reinterpret_cast<void **>(data), count, 0xF4);
}
int QXGetReal64List(link_record *link, double **data, int *count)
{
    return get_int_list(link, reinterpret_cast<void **>(data), count, 0xF6);
}
int QXGetReal128List(link_record *link, long double **data, int *count)
{
    return get_int_list(link, reinterpret_cast<void **>(data), count, 0xF8);
}

void QXReleaseBinaryNumberList(link_record *link, void *data, int64_t) { release_list(link, data); }
void QXDisownBinaryNumberList(link_record *link, void *data, int64_t) { release_list(link, data); }
void QXDisownIntegerList(link_record *link, int *data, int64_t) { release_list(link, data); }
void QXDisownRealList(link_record *link, double *data, int64_t) { release_list(link, data); }
void QXReleaseInteger16List(link_record *link, short *data, int) { release_list(link, data); }
void QXReleaseInteger32List(link_record *link, int *data, int) { release_list(link, data); }
void QXReleaseInteger64List(link_record *link, int64_t *data, int) { release_list(link, data); }
void QXReleaseReal32List(link_record *link, float *data, int) { release_list(link, data); }
void QXReleaseReal64List(link_record *link, double *data, int) { release_list(link, data); }
void QXReleaseReal128List(link_record *link, long double *data, int) { release_list(link, data); }

} // extern "C"
