// Link core, values (numbers, text, heads, symbols, arrays, lists, transfer).
//
// A number that does not fit the wanted code goes back on the link, on a
// pushed level, so that the reader can read it again another way.
#include "link/values/numbers.h"

#include "link/tokens/rewrite.h"
#include "link/tokens/rewrite_internal.h"
#include "link/tokens/token_format.h"
#include "link/tokens/token_reader.h"

using namespace qxrewrite;

namespace {

// The level's queue, filled by fill(queue), pushed with the reader put back
// to the type byte read.
template <typename Fill>
int64_t put_back(read_stream *stream, queue_stack *stack, int64_t type, Fill fill)
{
    if (!stream || !stack)
        return 0;
    settle_top(stack);
    dk_payload *level = prepare_level(stack, number_text_level_callback, nullptr, kSmallBlock);
    if (!level)
        return 0;
    auto *queue = static_cast<qxqueue *>(level->item);
    if (!fill(queue) || qxqueue_putc(queue, QXTK_NEWLINE) < 0)
        return 0;
    if (stream->packed_count > 0) {
        // The rest of the run, announced again behind the number.
        const uint8_t packed = QXTK_PACKED;
        const uint8_t element = static_cast<uint8_t>(stream->token.type);
        if (qxqueue_putn(queue, &packed, 1) != 1 || !put_length_field(queue, static_cast<uint64_t>(stream->packed_count)) ||
            qxqueue_putn(queue, &element, 1) != 1)
            return 0;
    }
    if (qxqk__push(stack) != 0)
        return 0;
    if (stream->expressions_left < INT64_MAX)
        stream->expressions_left++;
    stream->packed_count = 0;
    token_state *t = &stream->token;
    t->state = QXRSTATE_TYPE;
    t->count = 0;
    t->bytes_left = -1;
    t->characters_left = -1;
    return type;
}

} // namespace

extern "C" {

int64_t binary_number_overflow(read_stream *stream, device_record *, queue_stack *stack, int64_t code,
                               const void *bytes, int64_t length)
{
    if (length < 0 || (length > 0 && !bytes))
        return 0;
    return put_back(stream, stack, code, [&](qxqueue *queue) { return length == 0 || qxqueue_putn(queue, bytes, length) == length; });
}

int64_t character_number_overflow(read_stream *stream, device_record *, queue_stack *stack, int64_t type,
                                  const char *text, int64_t length)
{
    if (length < 0 || (length > 0 && !text))
        return 0;
    // The body is new-form text: the old letters come back as their types.
    int64_t as = type;
    if (type == QXTK_OLD_INTEGER)
        as = QXTK_INTEGER;
    else if (type == QXTK_OLD_REAL)
        as = QXTK_REAL;
    return put_back(stream, stack, as, [&](qxqueue *queue) { return put_bytes_text(queue, text, length); });
}

} // extern "C"
