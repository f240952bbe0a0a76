// Link core, values (numbers, text, heads, symbols, arrays, lists, transfer).
//
// Putting lists (one-level arrays): long lists through the array path, so
// that a peer with arrays gets the array form, short ones as a function
// token "List" whose leaves go out in one data call.
#include "link/values/array_put.h"

#include "link/tokens/call_gate.h"
#include "link/tokens/token_writer.h"
#include "link/values/heads.h"
#include "link/values/number_types.h"
#include "link/velotrix.h"

namespace {

constexpr const char *kListHead = "List";

int put_list(link_record *link, const void *data, int64_t count, int64_t code)
{
    if (count >= QXLIST_ARRAY_THRESHOLD)
        return QXPutBinaryNumberArray(link, data, &count, nullptr, 1, static_cast<int>(code));
    write_stream *stream = qxtoken::begin_put(link);
    if (!stream)
        return 0;
    const int64_t size = array_leaf_size(stream->features.dispatch, code);
    int64_t result = count < 0 || size == 0 || (count > 0 && !data) ? QXERR_PUT_SEQUENCE : 0;
    if (result == 0)
        result = QXPutFunction_(stream, link->device, link->queues.bottom, kListHead, count, nullptr);
    if (result == 0)
        result = QXPutBinaryNumberArrayData_(stream, link->device, link->queues.bottom, nullptr, data, code, count);
    return qxtoken::finish(link, result);
}

} // namespace

extern "C" {

int QXPutBinaryNumberList(link_record *link, const void *data, int64_t count, int code)
{
    return put_list(link, data, count, code);
}
#define QXNT_LIST_PUT(stem, type, code, dims_type, count_type, in_number, in_data, in_list, ...)                       \
    QXNT_WHEN(in_list, int QXPut##stem##List(link_record *link, const type *data, dims_type count) {                   \
        return put_list(link, data, count, code);                                                                      \
    })
QX_NUMBER_TYPES(QXNT_LIST_PUT)
#undef QXNT_LIST_PUT

} // extern "C"
