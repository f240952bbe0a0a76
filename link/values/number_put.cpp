// Link core, values (numbers, text, heads, symbols, arrays, lists, transfer).
//
// Putting a number: in its own code when the peer accepts it, else in the
// peer's code for the same C type, else as number text; and the exported
// puts.
#include "link/values/numbers.h"

#include "link/values/number_types.h"

#include "link/values/numeric_env.h"
#include "link/tokens/token_format.h"
#include "link/tokens/token_internal.h"
#include "link/tokens/token_writer.h"
#include "text/encoding.h"

#include <cstring>

using namespace qxtoken;

namespace {

// Bytes of the x87 value in a long double's 16-byte slot; the rest is
// padding, which goes out as zeros.
constexpr int64_t kLongDoubleValueBytes = 10;

inline bool real_code(int64_t code) { return (code & 0x10) != 0; }

// The text token a caller may have announced for a value of this code.
inline int64_t text_type_of(int64_t code) { return real_code(code) ? QXTK_REAL : QXTK_INTEGER; }

// Refused by QXPutType_ because the caller announced the number text token
// of this code with the put-next function: the value goes into it.
inline bool announced_text(const write_stream *stream, int64_t code, int64_t refusal)
{
    return refusal == QXERR_PUT_SEQUENCE && stream->token.state == QXWSTATE_ANNOUNCED &&
           stream->token.type == text_type_of(code);
}

// The outcomes of writing a machine-number token.
constexpr int64_t kWriteAsText = INT64_MIN;

// The token: the code byte, the value's bytes and the newline. Every leaf
// of a nested array comes this way, so the parts come one by one in
// registers rather than as a cursor in memory.
int64_t put_machine(write_stream *stream, device_record *device, qxqueue *queue, int64_t code, const uint8_t *value,
                    int64_t size, int64_t original)
{
    const int64_t refusal = QXPutType_(stream, code);
    if (refusal != 0)
        return announced_text(stream, original, refusal) ? kWriteAsText : refusal;
    token_state *t = &stream->token;
    t->state = TOKEN_STATE;
    if (device && device->cursor && device->room >= size + 2) {
        // Straight into the window.
        uint8_t *w = device->cursor;
        *w++ = static_cast<uint8_t>(code);
        for (int64_t i = 0; i < size; ++i)
            w[i] = value[i];
        w += size;
        *w++ = QXTK_NEWLINE;
        device->room -= w - device->cursor;
        device->cursor = w;
        t->bytes_left = -1;
        return 0;
    }
    uint8_t token[1 + 16];
    token[0] = static_cast<uint8_t>(code);
    std::memcpy(token + 1, value, static_cast<size_t>(size));
    const int64_t written = put_bytes(device, queue, token, 1 + size);
    if (written != 0)
        return fail(stream, written);
    t->bytes_left = -1;
    return put_newline(device, queue) != 0 ? fail(stream, QXERR_LOST) : 0;
}

// The value as text: the dispatch writes it into a buffer from the offset
// held in its first byte; the text goes out as a text token from UTF-8.
int64_t put_text(const writer_cursor &writing, int64_t code, const uint8_t *value)
{
    const auto [stream, device, queue] = writing;
    numeric_dispatch_fn dispatch = stream->features.dispatch;
    if (!dispatch)
        return fail(stream, QXERR_UNKNOWN);
    char buffer[QXNUM_TEXT_ROOM];
    int64_t length = sizeof buffer;
    const int64_t kind = text_type_of(code);
    const int64_t converted = dispatch((static_cast<uint64_t>(kind) << 8) | static_cast<uint64_t>(code), buffer,
                                       const_cast<uint8_t *>(value), &length);
    if (converted != 0)
        return fail(stream, converted);
    const auto offset = static_cast<uint8_t>(buffer[0]);
    if (length < 0 || offset + length > QXNUM_TEXT_ROOM)
        return fail(stream, QXERR_UNKNOWN);
    const int64_t refusal = QXPutType_(stream, kind);
    if (refusal != 0)
        return refusal;
    const char *text = buffer + offset;
    const int64_t code_put = QXPutCharacters_(stream, device, queue, 0, text, text + length, length, QX_CALLER_UTF8);
    if (code_put != 0)
        return code_put;
    return change_wstate_to_TOKEN_STATE(stream);
}

// ---- Exported wrappers ---------------------------------------------------------------

int put_number(link_record *link, const void *value, int64_t code)
{
    write_stream *stream = begin_put(link);
    if (!stream)
        return 0;
    return finish(link, QXPutBinaryNumber_(stream, link->device, link->queues.bottom, value, code));
}

} // namespace

extern "C" {

int64_t QXPutBinaryNumber_(write_stream *stream, device_record *device, qxqueue *queue, const void *source,
                           int64_t code)
{
    if (!stream)
        return QXERR_INTERNAL;
    if (!source)
        return fail(stream, QXERR_INTERNAL);
    if (code < QXTK_MACHINE_FIRST || code > 0xFF)
        return fail(stream, QXERR_UNKNOWN);
    const features_record *features = &stream->features;
    numeric_dispatch_fn dispatch = features->dispatch;

    // The value, its long double padding cleared: no byte of the caller's
    // slot beyond the value reaches the wire.
    const int64_t size = machine_size(code, dispatch);
    if (size > 16)
        return fail(stream, QXERR_UNKNOWN);
    uint8_t value[16] = {};
    if (size > 0)
        std::memcpy(value, source, static_cast<size_t>(code == QXMN_LONGDOUBLE ? kLongDoubleValueBytes : size));

    // Local form.
    if (size >= 0 && accepted(features, code)) {
        const int64_t r = put_machine(stream, device, queue, code, value, size, code);
        if (r != kWriteAsText)
            return r;
        ws__set_error(stream, 0);
        return put_text({stream, device, queue}, code, value);
    }

    // Peer form: the peer's code for the same C type, converted.
    const int64_t index = QXGetNumericDesc(code, stream->local, 2);
    const int64_t peer = index == QXNE_NO_C_TYPE ? 0 : QXGetNumericType(index, stream->remote, 2);
    if (peer != 0 && dispatch) {
        uint8_t converted[16] = {};
        int64_t count = 1;
        const int64_t peer_size = machine_size(peer, dispatch);
        if (peer_size >= 0 && peer_size <= 16 &&
            dispatch((static_cast<uint64_t>(peer) << 8) | static_cast<uint64_t>(code), converted, value, &count) == 0) {
            // A value the conversion refuses (a long double beyond the range
            // of the peer's) goes out as text below.
            const int64_t r = put_machine(stream, device, queue, peer, converted, peer_size, code);
            if (r != kWriteAsText)
                return r;
            ws__set_error(stream, 0);
        }
    }

    // Text form.
    return put_text({stream, device, queue}, code, value);
}

// The value as the caller passes it, in the code of that type.
#define QXNT_NUMBER_PUT(stem, type, code, dims_type, count_type, in_number, ...)                                       \
    QXNT_WHEN(in_number, int QXPut##stem(link_record *link, qxnumber::promoted_t<type> value) {                        \
        return put_number(link, &value, qxnumber::code_of<qxnumber::promoted_t<type>>());                              \
    })
QX_NUMBER_TYPES(QXNT_NUMBER_PUT)
#undef QXNT_NUMBER_PUT

int QXPutBinaryNumber(link_record *link, const void *value, int code) { return put_number(link, value, code); }

} // extern "C"
