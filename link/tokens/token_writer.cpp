// Link core, tokens (format, reader, writer, stream records, marks, rewrites).
//
// The token writer: types, sizes, argument counts, raw data, packet ends,
// flushes and the exported put functions over them.
#include "link/tokens/token_writer.h"

#include "link/session/greeting.h"
#include "link/bytes/link_stream.h"
#include "link/tokens/token_format.h"
#include "link/tokens/token_internal.h"

#include <cstring>

namespace {

using qxtoken::clamp_int;
using qxtoken::fail;
using qxtoken::begin_put;
using qxtoken::continue_put;
using qxtoken::plain_put;
using qxtoken::finish;

using qxtoken::put_bytes;
using qxtoken::put_newline;

// Header of a data token: the type byte and the longest length field.
constexpr int kHeaderRoom = 1 + QXTK_LENGTH_FIELD_MAX;

inline bool compact(const write_stream *stream) { return qxtoken::compact_lengths(stream); }

// Bytes a type byte may not be given as by callers: they mean something
// where the reader expects a type byte, and a token starting with one would
// be read as something else.
bool refused_type(int type)
{
    return static_cast<unsigned>(type) > 0xFF || qxtoken::class_of(static_cast<uint8_t>(type)).refused;
}

// ---- Whole tokens at the window ------------------------------------------------
// The common puts done without a step that can fail: each answers true when
// it did all its call does, false with nothing changed, for the general
// step to take the call (and meet what stops it).

// True between tokens: none begun, or the last one written whole.
inline bool between_tokens(const token_state *t)
{
    return t->state == TOKEN_STATE || (t->state == QXWSTATE_SIZED && t->bytes_left < 0);
}

inline void announce(token_state *t, int64_t type)
{
    t->state = QXWSTATE_ANNOUNCED;
    t->type = type;
    t->characters_left = -1;
    t->bytes_left = -1;
    t->count = -1;
}

// True when the data of a sized token is given whole and the window has
// room for all of the token. A token sized and not begun (its count still
// -1) was sized by QXPutRawSize_, which takes no function and no negative
// size.
inline bool whole_token_fits(const token_state *t, const device_record *device, const void *bytes, int64_t count)
{
    return t->state == QXWSTATE_SIZED && t->count == -1 && count == t->bytes_left && bytes && device &&
           device->cursor && device->room >= kHeaderRoom + count + 1;
}

inline void token_written(token_state *t, device_record *device, uint8_t *end, int64_t count)
{
    device->room -= end - device->cursor;
    device->cursor = end;
    t->count = count;
    t->bytes_left = -1;
}

// A short token given whole: at most 16 bytes of data after a header of
// one or two bytes (a machine number's type byte; a type byte and a compact
// length field), both written by one store.
inline bool put_short_token(write_stream *stream, device_record *device, const void *bytes, int64_t count)
{
    token_state *t = &stream->token;
    if (static_cast<uint64_t>(count) > 16 || !whole_token_fits(t, device, bytes, count))
        return false;
    const bool machine = qxtoken::machine_type(t->type);
    if (!machine && !(compact(stream) && count < QXTK_COMPACT_LIMIT))
        return false;
    const uint16_t header = static_cast<uint16_t>(t->type | ((QXTK_COMPACT_BIT | count) << 8));
    uint8_t *w = device->cursor;
    std::memcpy(w, &header, 2);
    w += machine ? 1 : 2;
    qxtoken::copy_short(w, static_cast<const uint8_t *>(bytes), count);
    w += count;
    *w++ = QXTK_NEWLINE;
    token_written(t, device, w, count);
    return true;
}

// Any other token given whole: header, data and newline straight into the
// window.
inline bool put_whole_token(write_stream *stream, device_record *device, const void *bytes, int64_t count)
{
    token_state *t = &stream->token;
    if (!whole_token_fits(t, device, bytes, count))
        return false;
    uint8_t *w = device->cursor;
    *w++ = static_cast<uint8_t>(t->type);
    if (!qxtoken::machine_type(t->type)) {
        uint8_t field[QXTK_LENGTH_FIELD_MAX];
        const uint8_t *first =
            qxtoken::length_field_before(static_cast<uint64_t>(count), compact(stream), field + sizeof field);
        const int64_t n = field + sizeof field - first;
        if (n == 1) {
            *w++ = *first;
        } else {
            std::memcpy(w, first, static_cast<size_t>(n));
            w += n;
        }
    }
    qxtoken::copy_bytes(w, static_cast<const uint8_t *>(bytes), count);
    w += count;
    *w++ = QXTK_NEWLINE;
    token_written(t, device, w, count);
    return true;
}

// ---- Exported wrappers ----------------------------------------------------------------
// Through the gate (link/tokens/call_gate.h): begin_put for a put that may
// begin something whole, continue_put for any other. The general paths of
// the calls with a whole-token fast path are kept out of line, so that the
// fast path costs no frame.

inline qxqueue *bottom_of(link_record *link) { return link->queues.bottom; }

[[gnu::noinline]] int put_type(link_record *link, int type)
{
    write_stream *stream = begin_put(link);
    if (!stream)
        return 0;
    if (refused_type(type))
        return finish(link, QXERR_BAD_TOKEN);
    return finish(link, QXPutType_(stream, type));
}

[[gnu::noinline]] int put_raw_size(link_record *link, int size)
{
    write_stream *stream = continue_put(link);
    if (!stream)
        return 0;
    int64_t code = QXPutRawSize_(stream, size);
    if (code == 0 && size == 0)
        code = QXPutRawData_(stream, link->device, bottom_of(link), nullptr, 0);
    return finish(link, code);
}

[[gnu::noinline]] int put_raw_data(link_record *link, const unsigned char *bytes, int count)
{
    write_stream *stream = continue_put(link);
    if (!stream)
        return 0;
    return finish(link, QXPutRawData_(stream, link->device, bottom_of(link), bytes, count));
}

} // namespace

extern "C" {

int write_auto_correct(link_record *link)
{
    if (!link || link->error != QXERR_UNCONNECTED)
        return 0;
    return QXConnect(link) ? 1 : 0;
}

// ---- Internal functions ------------------------------------------------------------

int64_t QXPutType_(write_stream *stream, int64_t type)
{
    if (!stream)
        return QXERR_INTERNAL;
    token_state *t = &stream->token;
    if (t->state == QXWSTATE_ANNOUNCED) {
        if (type == t->type)
            return 0;
        if (type == QXTK_STRING && qxtk_is_text_type(static_cast<int>(t->type)))
            return 0;
        return fail(stream, QXERR_PUT_SEQUENCE);
    }
    if (t->state == QXWSTATE_SIZED) {
        if (t->bytes_left >= 0)
            return fail(stream, QXERR_PUT_SEQUENCE);
    } else if (t->state >= QXSTATE_CODER_FIRST) {
        // A text token is still open: a new token would start inside it.
        return fail(stream, QXERR_PUT_SEQUENCE);
    }
    announce(t, type);
    return 0;
}

int64_t change_wstate_to_TOKEN_STATE(write_stream *stream)
{
    if (!stream)
        return QXERR_INTERNAL;
    token_state *t = &stream->token;
    switch (t->state) {
    case TOKEN_STATE:
        return 0;
    case QXWSTATE_SIZED:
        if (t->bytes_left >= 0)
            return fail(stream, QXERR_PUT_SEQUENCE);
        t->state = TOKEN_STATE;
        t->count = -1;
        return 0;
    case QXWSTATE_ANNOUNCED:
        return fail(stream, QXERR_PUT_SEQUENCE);
    default:
        return fail(stream, QXERR_INTERNAL);
    }
}

int64_t QXPutRawSize_(write_stream *stream, int64_t size)
{
    if (!stream)
        return QXERR_INTERNAL;
    token_state *t = &stream->token;
    if (t->state != QXWSTATE_ANNOUNCED || t->type == QXTK_FUNCTION || size < 0)
        return fail(stream, QXERR_PUT_SEQUENCE);
    t->bytes_left = size;
    t->state = QXWSTATE_SIZED;
    return 0;
}

int64_t QXPutCharCount_(write_stream *stream, int64_t characters, int64_t word)
{
    if (!stream)
        return QXERR_INTERNAL;
    token_state *t = &stream->token;
    if (t->state != QXWSTATE_ANNOUNCED)
        return QXERR_PUT_SEQUENCE;
    t->characters_left = characters;
    t->character_word = word;
    return 0;
}

int64_t QXPutArgCount_(write_stream *stream, device_record *device, qxqueue *queue, int64_t count)
{
    if (!stream)
        return QXERR_INTERNAL;
    token_state *t = &stream->token;
    if (t->state != QXWSTATE_ANNOUNCED || !qxtk_has_count_header(static_cast<int>(t->type)) || count < 0)
        return fail(stream, QXERR_PUT_SEQUENCE);
    uint8_t header[kHeaderRoom];
    uint8_t *first = qxtoken::length_field_before(static_cast<uint64_t>(count), compact(stream), header + sizeof header);
    *--first = static_cast<uint8_t>(t->type);
    const int64_t code = put_bytes(device, queue, first, header + sizeof header - first);
    if (code != 0)
        return fail(stream, code);
    t->bytes_left = -1;
    t->count = count;
    t->state = QXWSTATE_SIZED;
    return 0;
}

int64_t QXPutComposite_(write_stream *stream, device_record *device, qxqueue *queue, int64_t count)
{
    // A bad count is refused before the head is announced, so that nothing
    // waits for a count afterwards.
    if (stream && count < 0)
        return fail(stream, QXERR_PUT_SEQUENCE);
    const int64_t code = QXPutType_(stream, QXTK_FUNCTION);
    return code != 0 ? code : QXPutArgCount_(stream, device, queue, count);
}

int64_t QXPutRawData_(write_stream *stream, device_record *device, qxqueue *queue, const void *bytes,
                      int64_t count)
{
    if (!stream)
        return QXERR_INTERNAL;
    token_state *t = &stream->token;
    if (t->state != QXWSTATE_SIZED || t->type == QXTK_FUNCTION)
        return fail(stream, QXERR_PUT_SEQUENCE);
    if (count > 0 && count > t->bytes_left)
        return fail(stream, QXERR_PUT_OVERFLOW);
    if (count > 0 && !bytes)
        return fail(stream, QXERR_INTERNAL);
    if (count < 0)
        count = 0;
    if (put_whole_token(stream, device, bytes, count))
        return 0;
    if (t->count == -1) {
        // The first piece: the header goes out before it.
        t->count = t->bytes_left;
        uint8_t header[kHeaderRoom];
        uint8_t *first = header + sizeof header;
        if (!qxtoken::machine_type(t->type))
            first = qxtoken::length_field_before(static_cast<uint64_t>(t->bytes_left), compact(stream), first);
        *--first = static_cast<uint8_t>(t->type);
        const int64_t code = put_bytes(device, queue, first, header + sizeof header - first);
        if (code != 0)
            return fail(stream, code);
    }
    if (count > 0) {
        const int64_t code = put_bytes(device, queue, static_cast<const uint8_t *>(bytes), count);
        if (code != 0)
            return fail(stream, code);
        t->bytes_left -= count;
    }
    if (t->bytes_left == 0) {
        t->bytes_left = -1;
        if (put_newline(device, queue) != 0)
            return fail(stream, QXERR_LOST);
    }
    return 0;
}

int64_t QXBytesToPut_(write_stream *stream, int64_t *count)
{
    if (count)
        *count = 0;
    if (!stream)
        return QXERR_INTERNAL;
    const token_state *t = &stream->token;
    if (t->state != QXWSTATE_SIZED)
        return fail(stream, QXERR_PUT_SEQUENCE);
    if (count)
        *count = t->bytes_left < 0 ? 0 : t->bytes_left;
    return 0;
}

int64_t QXEndPacket_(write_stream *stream, device_record *device, qxqueue *queue)
{
    if (!stream)
        return QXERR_INTERNAL;
    if (change_wstate_to_TOKEN_STATE(stream) != 0)
        return fail(stream, QXERR_END_PACKET);
    const int64_t code = qxs__putc(device, queue, QXTK_PACKET_END);
    return code != 0 ? fail(stream, code) : 0;
}

int64_t QXFlush_(write_stream *stream, device_record *device, qxqueue *queue)
{
    if (!stream)
        return QXERR_INTERNAL;
    if (!device)
        return 0;
    const int64_t code = qxs__flush_(device, queue);
    return code != 0 ? fail(stream, code) : 0;
}

uint8_t *put_window(device_record *device, qxqueue *queue, uint8_t **start)
{
    uint8_t *first = nullptr;
    uint8_t *end = nullptr;
    if (device) {
        if (device->cursor && device->room > 0) {
            first = device->cursor;
            end = device->cursor + device->room;
        }
    } else if (queue) {
        first = qxqueue_putstart(queue);
        end = first ? qxqueue_putend(queue) : nullptr;
    }
    if (start)
        *start = first;
    return end;
}

int64_t put_complete(device_record *device, qxqueue *queue, uint8_t *cursor)
{
    if (!cursor)
        return 0;
    if (device) {
        if (!device->cursor || cursor < device->cursor || cursor > device->cursor + device->room)
            return 0;
        const int64_t n = cursor - device->cursor;
        device->cursor = cursor;
        device->room -= n;
        return n;
    }
    uint8_t *first = qxqueue_putstart(queue);
    if (!first || !qxqueue_putstop(queue, cursor))
        return 0;
    return cursor - first;
}

uint8_t *encode_len_(uint64_t value, int allow_compact, uint8_t *end)
{
    return qxtk_encode_length(value, allow_compact, end);
}

int encode_len(device_record *device, qxqueue *queue, uint64_t value, int allow_compact, int64_t *error)
{
    int64_t local = 0;
    if (!error)
        error = &local;
    uint8_t field[QXTK_LENGTH_FIELD_MAX];
    uint8_t *first = encode_len_(value, allow_compact, field + sizeof field);
    const int64_t n = field + sizeof field - first;
    if (n == 1) {
        if (device && device->cursor && device->room > 0) {
            *device->cursor++ = *first;
            device->room--;
            *error = 0;
            return 1;
        }
        if (!device) {
            *error = qxqueue_putc(queue, *first) < 0 ? QXERR_NO_MEMORY : 0;
            return *error == 0 ? 1 : 0;
        }
        *error = qxs__putc(device, queue, *first);
        return *error == 0 ? 1 : 0;
    }
    int e = 0;
    const int64_t written = qxs__putn(device, queue, first, n, &e);
    *error = written == n ? 0 : (e != 0 ? e : QXERR_LOST);
    return written == n ? 1 : 0;
}

// ---- Exported functions ----------------------------------------------------------------

int QXPutType(link_record *link, int type)
{
    if (write_stream *stream = plain_put(link); stream && !refused_type(type) && between_tokens(&stream->token)) {
        announce(&stream->token, type);
        return 1;
    }
    return put_type(link, type);
}

int QXPutNext(link_record *link, int type) { return QXPutType(link, type); }

int QXPutComposite(link_record *link, int count)
{
    write_stream *stream = begin_put(link);
    if (!stream)
        return 0;
    return finish(link, QXPutComposite_(stream, link->device, bottom_of(link), count));
}

int QXPutRawSize(link_record *link, int size)
{
    if (write_stream *stream = plain_put(link); stream && size > 0) {
        token_state *t = &stream->token;
        if (t->state == QXWSTATE_ANNOUNCED && t->type != QXTK_FUNCTION) {
            t->bytes_left = size;
            t->state = QXWSTATE_SIZED;
            return 1;
        }
    }
    return put_raw_size(link, size);
}

int QXPutRawData(link_record *link, const unsigned char *bytes, int count)
{
    if (write_stream *stream = plain_put(link); stream && put_short_token(stream, link->device, bytes, count))
        return 1;
    return put_raw_data(link, bytes, count);
}

int QXPutArgCount(link_record *link, int count)
{
    write_stream *stream = continue_put(link);
    if (!stream)
        return 0;
    return finish(link, QXPutArgCount_(stream, link->device, bottom_of(link), count));
}

int QXBytesToPut(link_record *link, int *count)
{
    if (count)
        *count = 0;
    write_stream *stream = continue_put(link);
    if (!stream)
        return 0;
    int64_t n = 0;
    const int64_t code = QXBytesToPut_(stream, &n);
    if (count)
        *count = n > INT32_MAX ? INT32_MAX : static_cast<int>(n);
    return finish(link, code);
}

int QXEndPacket(link_record *link)
{
    write_stream *stream = continue_put(link);
    if (!stream)
        return 0;
    return finish(link, QXEndPacket_(stream, link->device, bottom_of(link)));
}

int QXFlush(link_record *link)
{
    write_stream *stream = continue_put(link);
    if (!stream)
        return 0;
    return finish(link, QXFlush_(stream, link->device, bottom_of(link)));
}

} // extern "C"
