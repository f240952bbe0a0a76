// Link core, tokens (format, reader, writer, stream records, marks, rewrites).
//
// Numbers in another form than asked: old-form number text becomes a text
// token of the bytes encoding, and machine numbers asked for as characters
// become number text.
#include "link/tokens/rewrite.h"
#include "link/tokens/rewrite_internal.h"

#include "link/tokens/token_format.h"
#include "link/tokens/token_internal.h"
#include "link/tokens/token_reader.h"
#include "link/values/number_text.h"

#include <cstring>

using namespace qxrewrite;

namespace {

// Number text is written into this many bytes.
constexpr int64_t kNumberTextRoom = 64;

// The number text of one machine number of code `type` (its bytes at
// value): *text and *length, or the code of a code without text. A real's
// text reads back as exactly the value sent, in whatever code a getter
// asks for.
int64_t number_text(int64_t type, const uint8_t *value, char *buffer, const char **text, int64_t *length)
{
    int64_t count = kNumberTextRoom;
    const int64_t code = qxne__machine_to_exact_text(type, buffer, value, &count);
    if (code != 0)
        return code;
    const auto offset = static_cast<uint8_t>(buffer[0]);
    if (count < 0 || offset + count > kNumberTextRoom)
        return QXERR_BAD_DATA;
    *text = buffer + offset;
    *length = count;
    return 0;
}

// Reads one value of `size` bytes. At a single level a short read puts the
// reader back where it was, so that nothing of the token is lost; 0 or the
// read's code.
int64_t read_value(device_record *device, queue_stack *stack, uint8_t *value, int64_t size)
{
    if (size <= 0)
        return 0;
    qxqueue *top = qxqk__top(stack);
    const bool single = qxtoken::single_level(stack);
    qxqueue_mark before;
    if (single && !qxqueue_construct_and_savemark(top, &before))
        return QXERR_NO_MEMORY;
    int error = 0;
    const int64_t got = __qxqk__getn(device, stack, value, size, &error);
    if (single) {
        if (got < size) {
            qxqk__top(stack);
            qxqueue_seek(&before);
        }
        qxqueue_discardmark(&before);
    }
    if (got < size)
        return error != 0 ? error : QXERR_ABORTED;
    return 0;
}

} // namespace

extern "C" {

int64_t convert_old_number_text(read_stream *stream, device_record *device, queue_stack *stack, int64_t old_type)
{
    if (!stack)
        return failed(stream, QXERR_INTERNAL);
    settle_top(stack);
    int64_t error = 0;
    const int64_t length = decode_len(device, stack, &error);
    if (length < 0)
        return failed(stream, error != 0 ? error : int64_t{QXERR_BAD_DATA});
    if (length > INT64_MAX - 3)
        return failed(stream, QXERR_BAD_DATA);
    dk_payload *level = prepare_level(stack, old_number_level_callback, nullptr, kSmallBlock);
    if (!level)
        return failed(stream, QXERR_NO_MEMORY);
    uint8_t header[kBytesHeaderRoom];
    uint8_t *first = bytes_text_header(static_cast<uint64_t>(length), header + sizeof header);
    const int64_t n = header + sizeof header - first;
    if (qxqueue_putn(static_cast<qxqueue *>(level->item), first, n) != n)
        return failed(stream, QXERR_NO_MEMORY);
    const int code = qxqk__push(stack);
    if (code != 0)
        return failed(stream, code);
    return old_type == QXTK_OLD_REAL ? QXTK_REAL : QXTK_INTEGER;
}

int64_t missed_binary_number_opportunity(read_stream *stream, device_record *device, queue_stack *stack,
                                         int64_t type)
{
    if (!stream || !stack)
        return failed(stream, QXERR_INTERNAL);
    numeric_dispatch_fn dispatch = stream->dispatch;
    const int64_t size = qxtoken::machine_size(type, dispatch);
    if (size <= 0 || size > 16)
        return failed(stream, QXERR_BAD_DATA);
    // Whether this code has a text at all, before anything of the token is
    // taken.
    char buffer[kNumberTextRoom];
    const char *text = nullptr;
    int64_t length = 0;
    {
        const uint8_t zero[16] = {};
        const int64_t code = number_text(type, zero, buffer, &text, &length);
        if (code != 0)
            return failed(stream, code);
    }
    settle_top(stack);
    dk_payload *level = prepare_level(stack, number_text_level_callback, nullptr, 0);
    if (!level)
        return failed(stream, QXERR_NO_MEMORY);
    auto *queue = static_cast<qxqueue *>(level->item);

    // The current atom alone: the rest of its run stays machine numbers,
    // whatever of it has arrived, so that each later atom reads as the
    // same value (or the same refusal) however its bytes came.
    const int64_t after = stream->packed_count > 1 ? stream->packed_count - 1 : 0;
    uint8_t value[16];
    const int64_t read = read_value(device, stack, value, size);
    if (read != 0)
        return failed(stream, read);
    const int64_t code = number_text(type, value, buffer, &text, &length);
    if (code != 0)
        return failed(stream, code);
    if (!put_bytes_text(queue, text, length))
        return failed(stream, QXERR_NO_MEMORY);
    if (after > 0) {
        // The rest of the run follows from the stream below, announced anew.
        stream->packed_count = 1;
        const uint8_t packed = QXTK_PACKED;
        const uint8_t element = static_cast<uint8_t>(type);
        if (qxqueue_putc(queue, QXTK_NEWLINE) < 0 || qxqueue_putn(queue, &packed, 1) != 1 ||
            !put_length_field(queue, static_cast<uint64_t>(after)) || qxqueue_putn(queue, &element, 1) != 1)
            return failed(stream, QXERR_NO_MEMORY);
    }
    const int pushed = qxqk__push(stack);
    if (pushed != 0)
        return failed(stream, pushed);
    return (type & 0x10) ? QXTK_REAL : QXTK_INTEGER;
}

} // extern "C"
