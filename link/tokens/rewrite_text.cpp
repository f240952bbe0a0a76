// Link core, tokens (format, reader, writer, stream records, marks, rewrites).
//
// Atoms in another form than asked, as text: any text-bearing atom as
// escaped 7-bit text for the byte-count query of the text layer, and an
// old-form string as escaped text.
#include "link/tokens/rewrite.h"
#include "link/tokens/cursors.h"
#include "link/tokens/rewrite_internal.h"

#include "link/tokens/token_format.h"
#include "link/tokens/token_internal.h"
#include "link/tokens/token_reader.h"
#include "link/tokens/token_writer.h"
#include "text/encoding.h"

#include <cstring>

using namespace qxrewrite;
using qxtoken::reader_cursor;

namespace {

// Atoms whose data is no text: they are read as they are.
bool carries_no_text(int64_t type)
{
    const int t = static_cast<int>(type);
    return qxtk_has_count_header(t) || qxtk_is_user_type(t) || t == QXTK_HEADS_END || t == QXTK_HEADER_DATA;
}

// Escaped characters are taken in pieces of this many bytes.
constexpr int64_t kPiece = 128;

// Whether the dispatch can write a machine number of this code as text;
// 0, or the code the get fails with.
int64_t machine_text_check(numeric_dispatch_fn dispatch, int64_t type)
{
    const int64_t size = qxtoken::machine_size(type, dispatch);
    if (size <= 0 || size > 16)
        return QXERR_BAD_DATA;
    const uint8_t zero[16] = {};
    char buffer[64];
    int64_t count = sizeof buffer;
    const int64_t kind = (type & 0x10) ? QXTK_REAL : QXTK_INTEGER;
    return dispatch((static_cast<uint64_t>(kind) << 8) | static_cast<uint64_t>(type), buffer,
                    const_cast<uint8_t *>(zero), &count);
}

// Reads the current atom's characters as escaped text from the layer into
// the queue; the bytes appended in *n. 0 or the code.
int64_t gather_escaped(const reader_cursor &reading, qxqueue *queue, int64_t *n)
{
    const auto [copy, device, layer] = reading;
    *n = 0;
    unsigned char piece[kPiece];
    for (;;) {
        unsigned char *cursor = piece;
        int64_t left = 0;
        unsigned mask = QX_CALLER_ESCAPED;
        const int64_t code = QXGetCharacters_(copy, device, layer, &left, &cursor, piece + sizeof piece, &mask, '?');
        if (code != 0)
            return code;
        const int64_t got = cursor - piece;
        if (got > 0 && qxqueue_putn(queue, piece, got) != got)
            return QXERR_NO_MEMORY;
        *n += got;
        const token_state *t = &copy->token;
        if (t->state == QXRSTATE_DATA && t->bytes_left < 0)
            return 0; // the token and its separator are read
        if (got == 0)
            return QXERR_UNKNOWN; // a piece that brings nothing would come for ever
    }
}

} // namespace

extern "C" {

int64_t cook_atom_to_ascii_string(read_stream *stream, device_record *device, queue_stack *stack, int64_t type)
{
    if (!stream || !stack)
        return failed(stream, QXERR_INTERNAL);
    int64_t filtered = type;
    if (filter_tok(stream, &filtered) != 0)
        return 0; // filter_tok keeps its code
    if (carries_no_text(type))
        return filtered;
    if (qxtoken::machine_type(type)) {
        // A number that cannot become text is left whole, to be passed over.
        const int64_t code = stream->dispatch ? machine_text_check(stream->dispatch, type) : int64_t{QXERR_BAD_DATA};
        if (code != 0)
            return failed(stream, code);
    }
    settle_top(stack);

    // The text level, over a frozen layer from which the atom is read.
    dk_payload *level = prepare_level(stack, escaped_text_level_callback, nullptr, 0);
    if (!level)
        return failed(stream, QXERR_NO_MEMORY);
    auto *text = static_cast<qxqueue *>(level->item);
    queue_stack *layer = nullptr;
    int code = qxqk__pushstack(stack, &layer);
    if (code != 0)
        return failed(stream, code);

    read_stream copy;
    std::memset(&copy, 0, sizeof copy);
    const stream_memory_stack memory = stream->memory;
    int64_t n = 0;
    int64_t result = rs__copy_construct(&copy, stream, &memory);
    if (result == 0) {
        result = gather_escaped({&copy, device, layer}, text, &n);
        if (result == 0) {
            // The atom's separator, and the rest of a packed run announced
            // anew: the reader reads the run's remaining atoms after it.
            bool ok = qxqueue_putc(text, QXTK_NEWLINE) >= 0;
            if (ok && copy.packed_count > 0) {
                const uint8_t packed = QXTK_PACKED;
                const uint8_t element = static_cast<uint8_t>(copy.token.type);
                ok = qxqueue_putn(text, &packed, 1) == 1 &&
                     put_length_field(text, static_cast<uint64_t>(copy.packed_count)) &&
                     qxqueue_putn(text, &element, 1) == 1;
            }
            if (!ok)
                result = QXERR_NO_MEMORY;
        }
        if (result != 0) {
            // The stream goes on where the copy stopped: what is left of the
            // atom is passed over by the next read.
            rs__assign(stream, &copy, &memory);
        }
        rs__deconstruct(&copy, nullptr);
    }
    qxqk__deconstruct(layer, nullptr); // the layer's hold is given back
    if (result != 0) {
        qxqk__pop(stack); // the text level goes; the layer below is the stack again
        return failed(stream, result);
    }

    // The length level over it.
    dk_payload *length = prepare_level(stack, escaped_length_level_callback, nullptr, 64);
    if (!length || !put_length_field(static_cast<qxqueue *>(length->item), static_cast<uint64_t>(n)))
        return failed(stream, QXERR_NO_MEMORY); // the prepared frame holds the queue
    code = qxqk__push(stack);
    if (code != 0)
        return failed(stream, code);
    stream->packed_count = 0; // the separator is the text level's
    return filtered;
}

// ---- Old strings ----------------------------------------------------------------------

int64_t old_string_producer(qxqueue *queue, uint8_t **data, void **context_out)
{
    if (data)
        *data = nullptr;
    if (context_out)
        *context_out = nullptr;
    auto *context = static_cast<old_string_context *>(qxqueue_userdata(queue));
    if (!context || context->done || !context->layer)
        return -1;
    context->done = 1;
    queue_stack *layer = context->layer;
    int64_t answer = -1;

    int64_t error = 0;
    const int64_t length = decode_len(context->device, layer, &error);
    constexpr int64_t kOnStack = 48;
    if (length >= 0 && length < INT64_MAX) {
        unsigned char small[kOnStack];
        unsigned char *payload = small;
        if (length >= kOnStack)
            payload = static_cast<unsigned char *>(context->allocate(context->context, static_cast<uint64_t>(length) + 1));
        if (payload) {
            int read_error = 0;
            const int64_t got = length > 0 ? __qxqk__getn(context->device, layer, payload, length, &read_error) : 0;
            if (got == length) {
                payload[length] = 0;
                if (put_old_data_new_way(nullptr, queue, context->old_type, payload, 1) == 0 &&
                    qxqueue_getc(queue) >= 0) // the type byte: the reader has it already
                    answer = qxqueue_amount_left_in_queue(queue);
            }
            if (payload != small)
                context->release(context->context, payload);
        }
    }
    // The layer is needed no more: its hold goes before the level can pop.
    qxqk__deconstruct(layer, nullptr);
    context->layer = nullptr;
    return answer > 0 ? answer : -1;
}

int64_t convert_old_string(read_stream *stream, device_record *device, queue_stack *stack, int64_t old_type)
{
    if (!stack)
        return failed(stream, QXERR_INTERNAL);
    settle_top(stack);
    qxqk_template memory;
    if (!qxqk__mempool(stack, &memory) || !memory.allocate || !memory.release)
        return failed(stream, QXERR_NO_MEMORY);
    auto *context = static_cast<old_string_context *>(memory.allocate(memory.context, sizeof(old_string_context)));
    if (!context)
        return failed(stream, QXERR_NO_MEMORY);
    *context = old_string_context{nullptr, device, old_type, 1, memory.allocate, memory.release, memory.context, 0};

    qxqueue *top = qxqk__top(stack);
    qxqueue_block_ops ops{};
    ops.producer = old_string_producer;
    int error = 0;
    qxqueue *queue = qxqueue_new(qxqueue_get_memstruct(top), &ops, 0, context, &error);
    dk_payload *level = queue ? dk__push_preflight(&stack->stack) : nullptr;
    if (!level) {
        if (queue)
            qxqueue_destroy(queue);
        memory.release(memory.context, context);
        return failed(stream, QXERR_NO_MEMORY);
    }
    if (level->callback)
        level->callback(DK_OP_DESTROY, level, nullptr);
    level->item = queue;
    level->context = context;
    level->callback = old_string_level_callback;
    const int code = qxqk__pushstack(stack, &context->layer);
    if (code != 0) {
        // The prepared frame keeps the level; its callback releases both.
        level->callback(DK_OP_POPPED, level, nullptr);
        level->callback = nullptr;
        return failed(stream, code);
    }
    // The old token is taken now, while the layer is held.
    if (qxqueue_peekc(queue) < 0) {
        qxqk__pop(stack);
        return failed(stream, QXERR_BAD_DATA);
    }
    return old_type == QXTK_OLD_STRING ? QXTK_STRING : QXTK_SYMBOL;
}

} // extern "C"
