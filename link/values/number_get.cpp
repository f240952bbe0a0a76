// Link core, values (numbers, text, heads, symbols, arrays, lists, transfer).
//
// Getting a number: the wanted machine code as it is, another machine
// number converted by the numeric dispatch, or number text parsed; a value
// that does not fit is put back for another get. The exported gets.
#include "link/values/numbers.h"

#include "link/values/number_types.h"

#include "link/tokens/token_format.h"
#include "link/tokens/token_internal.h"
#include "link/tokens/token_reader.h"
#include "text/encoding.h"

#include <algorithm>
#include <cstring>

using namespace qxtoken;

namespace {

bool number_text_type(int64_t type)
{
    return type == QXTK_REAL || type == QXTK_INTEGER || type == QXTK_OLD_INTEGER || type == QXTK_OLD_REAL;
}

inline uint64_t conversion(int64_t wanted, int64_t from)
{
    return (static_cast<uint64_t>(wanted) << 8) | static_cast<uint64_t>(from);
}

// A machine number of another code: its bytes, converted.
int64_t get_converted(const reader_cursor &reading, void *destination, int64_t wanted, int64_t type)
{
    const auto [stream, device, stack] = reading;
    const int64_t size = machine_size(type, stream->dispatch);
    const token_state *t = &stream->token;
    if (size < 0 || size > 16)
        return fail(stream, QXERR_BAD_DATA);
    // A token whose bytes were partly taken by a raw get holds no value now.
    if (t->state != QXRSTATE_TYPE && t->bytes_left != size)
        return fail(stream, QXERR_GET_SEQUENCE);
    uint8_t scratch[16] = {};
    int64_t count = 0;
    const int64_t read = QXNoteSizeGetAllTheData_(stream, device, stack, scratch, &count);
    if (read != 0)
        return read;
    int64_t n = 1;
    const int64_t code = stream->dispatch(conversion(wanted, type), destination, scratch, &n);
    if (code == QXERR_NUMBER_OVERFLOW) {
        const int64_t back = binary_number_overflow(stream, device, stack, type, scratch, size);
        if (back == 0)
            return fail(stream, QXERR_NO_MEMORY);
        stream->token.type = back;
    }
    return code != 0 ? fail(stream, code) : 0;
}

// Number text: its characters in UTF-8, then the dispatch.
int64_t get_text(const reader_cursor &reading, void *destination, int64_t wanted, int64_t type)
{
    const auto [stream, device, stack] = reading;
    int64_t length = 0;
    if (QXRawBytesToGet_(stream, device, stack, &length) != 0)
        return stream->error;
    // The length comes from the peer: the room for the text (and its NUL)
    // starts on the stack and at most doubles while the text comes, up to
    // the length.
    if (length < 0 || length > INT64_MAX / 2)
        return fail(stream, QXERR_NO_MEMORY);
    char small[QXNUM_TEXT_ON_STACK];
    char *text = small;
    int64_t room = std::min<int64_t>(length, QXNUM_TEXT_ON_STACK - 1);
    unsigned char *cursor = reinterpret_cast<unsigned char *>(text);
    int64_t left = 0; // characters still to come when the room is full
    unsigned mask = QX_CALLER_UTF8;
    int64_t code = 0;
    for (;;) {
        code = QXGetCharacters_(stream, device, stack, &left, &cursor, reinterpret_cast<unsigned char *>(text) + room,
                                &mask, '?');
        const token_state *t = &stream->token;
        if (code != 0 || (t->state == QXRSTATE_DATA && t->bytes_left < 0) || room >= length)
            break;
        const int64_t next = std::min(length, 2 * room);
        char *grown = stream->memory.allocate && stream->memory.release
                          ? static_cast<char *>(stream->memory.allocate(stream->memory.context,
                                                                        static_cast<uint64_t>(next + 1), 0))
                          : nullptr;
        if (!grown) {
            code = fail(stream, QXERR_NO_MEMORY);
            break;
        }
        const int64_t used = cursor - reinterpret_cast<unsigned char *>(text);
        std::memcpy(grown, text, static_cast<size_t>(used));
        if (text != small)
            stream->memory.release(stream->memory.context, text);
        text = grown;
        cursor = reinterpret_cast<unsigned char *>(text) + used;
        room = next;
    }
    const token_state *t = &stream->token;
    if (code == 0 && !(t->state == QXRSTATE_DATA && t->bytes_left < 0)) {
        // Characters beyond the room are no part of a number (each of its
        // characters takes one byte): the rest of the token is passed over.
        code = skiptotok(stream, device, stack);
    }
    if (code == 0) {
        int64_t n = cursor - reinterpret_cast<unsigned char *>(text);
        text[n] = '\0';
        code = stream->dispatch(conversion(wanted, type), destination, text, &n);
        if (code == QXERR_NUMBER_OVERFLOW) {
            const int64_t kept = cursor - reinterpret_cast<unsigned char *>(text);
            const int64_t back = character_number_overflow(stream, device, stack, type, text, kept);
            if (back == 0)
                code = QXERR_NO_MEMORY;
            else
                stream->token.type = back;
        }
        if (code != 0)
            rs__set_error(stream, code);
    }
    if (text != small)
        stream->memory.release(stream->memory.context, text);
    return code;
}

// ---- Exported wrappers ---------------------------------------------------------------

int get_number(link_record *link, void *value, int64_t wanted)
{
    read_stream *stream = begin_get(link);
    if (!stream)
        return 0;
    return finish(link, QXGetBinaryNumber_(stream, link->device, &link->queues, value, wanted));
}

} // namespace

extern "C" {

int64_t QXGetBinaryNumber_(read_stream *stream, device_record *device, queue_stack *stack, void *destination,
                           int64_t wanted)
{
    if (!stream || !stack || !destination)
        return stream ? fail(stream, QXERR_INTERNAL) : int64_t{QXERR_INTERNAL};
    if (wanted < QXTK_MACHINE_FIRST || wanted > 0xFF)
        return fail(stream, QXERR_UNKNOWN);
    int64_t type = 0;
    const int64_t found = QXGetRawType_(stream, device, stack, &type);
    if (found != 0)
        return found;
    if (machine_type(type)) {
        if (type == wanted) {
            // The wanted code: its bytes as they are.
            const int64_t size = machine_size(type, stream->dispatch);
            if (size < 0)
                return fail(stream, QXERR_BAD_DATA);
            if (stream->token.state != QXRSTATE_TYPE && stream->token.bytes_left != size)
                return fail(stream, QXERR_GET_SEQUENCE);
            int64_t count = 0;
            return QXNoteSizeGetAllTheData_(stream, device, stack, destination, &count);
        }
        if (!stream->dispatch)
            return fail(stream, QXERR_BAD_DATA);
        return get_converted({stream, device, stack}, destination, wanted, type);
    }
    if (number_text_type(type)) {
        if (!stream->dispatch)
            return fail(stream, QXERR_UNKNOWN);
        return get_text({stream, device, stack}, destination, wanted, type);
    }
    return fail(stream, QXERR_GET_SEQUENCE);
}

#define QXNT_NUMBER_GET(stem, type, code, dims_type, count_type, in_number, ...)                                       \
    QXNT_WHEN(in_number, int QXGet##stem(link_record *link, type *value) { return get_number(link, value, code); })
QX_NUMBER_TYPES(QXNT_NUMBER_GET)
#undef QXNT_NUMBER_GET

int QXGetBinaryNumber(link_record *link, void *value, int code) { return get_number(link, value, code); }

} // extern "C"
