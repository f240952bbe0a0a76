// Link core, values (numbers, text, heads, symbols, arrays, lists, transfer).
//
// Expression transfer between links, raw transfer of a loopback link's
// bytes, and the alignment and reset of a link's reading position.
#include "link/values/transfer.h"

#include "link/tokens/marks.h"
#include "link/values/machine_numbers.h"
#include "link/values/numbers.h"
#include "link/tokens/token_internal.h"
#include "link/tokens/token_reader.h"
#include "link/tokens/token_writer.h"
#include "link/values/transfer_array.h"

#include "text/ascii_scan.h"
#include "text/coder.h"
#include "text/encoding.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <iterator>

using namespace qxtoken;

extern "C" {
/* Raised by one on every call of QXTransferToEndOfLoopbackLink; nothing in
 * the library reads it. */
uint64_t tecounter = 0;
}

namespace {

constexpr unsigned kCallerEncodings = QX_CALLER_ALL;
constexpr unsigned kEscapedText = QX_CALLER_ESCAPED;
// A get state's encoding mask once it has read the letter "A".
constexpr uint8_t kWireEscapedText = 0x02;
// The old-string bit of a put state's encoding mask.
constexpr uint8_t kOldStrings = 0x80;
// Room that an escape needs at most; a gathering buffer with less grows.
constexpr int64_t kEscapeRoom = 16;
// Bytes of the largest machine number.
constexpr int64_t kNumberRoom = 64;

// The two ends of a transfer.
struct Ends {
    write_stream *writer;
    device_record *write_device;
    qxqueue *write_queue;
    read_stream *reader;
    device_record *read_device;
    queue_stack *read_stack;
};

inline cs_state *coder_of(token_state *token) { return reinterpret_cast<cs_state *>(token); }

// A failed call on one side: its code is kept on that side's stream when
// the call did not keep one there itself. Answers the code.
inline int64_t on_writer(const Ends &e, int64_t code)
{
    if (code != 0 && ws__last_error(e.writer) == 0)
        ws__set_error(e.writer, code);
    return code;
}

inline int64_t on_reader(const Ends &e, int64_t code)
{
    if (code != 0 && rs__last_error(e.reader) == 0)
        rs__set_error(e.reader, code);
    return code;
}

// The result of a failed transfer: the writer's last error, else the
// reader's.
inline int64_t transfer_result(const Ends &e)
{
    const int64_t w = ws__last_error(e.writer);
    return w != 0 ? w : rs__last_error(e.reader);
}

// ---- Text -------------------------------------------------------------------------

// The rest of the reader's text into [buffer, end): the characters still
// left in *left. Fails when a call neither delivers nor consumes anything.
int64_t read_text_piece(const Ends &e, unsigned picked, unsigned char *buffer, unsigned char *end,
                        unsigned char **filled, int64_t *left)
{
    const int64_t before_left = *left;
    const int64_t before_bytes = e.reader->token.bytes_left;
    unsigned char *cursor = buffer;
    unsigned mask = picked;
    const int64_t code = QXGetCharacters_(e.reader, e.read_device, e.read_stack, left, &cursor, end, &mask,
                                          QXTRANSFER_REPLACEMENT);
    if (code != 0)
        return on_reader(e, code);
    if (cursor == buffer && *left == before_left && *left > 0 && e.reader->token.bytes_left == before_bytes)
        return on_reader(e, QXERR_UNKNOWN);
    *filled = cursor;
    return 0;
}

// The reader's token after its last character: its end and separator are
// read, so that the next token follows. More text than was counted fails.
int64_t finish_text(const Ends &e)
{
    while (!complete_data(&e.reader->token)) {
        unsigned char spare[16];
        unsigned char *filled = spare;
        int64_t left = 0;
        const token_state before = e.reader->token;
        if (int64_t code = read_text_piece(e, coder_of(&e.reader->token)->caller_encoding, spare,
                                           spare + sizeof spare, &filled, &left))
            return code;
        if (filled != spare || left != 0)
            return on_reader(e, QXERR_UNKNOWN);
        if (e.reader->token.state == before.state && e.reader->token.bytes_left == before.bytes_left)
            return on_reader(e, QXERR_UNKNOWN);
    }
    return 0;
}

// Characters of caller text as the writer counts them: bytes one each,
// UCS-2 and UTF-32 one per unit, UTF-8 and UTF-16 one per code point.
int64_t caller_characters(unsigned encoding, const unsigned char *text, int64_t bytes)
{
    int64_t n = 0;
    switch (encoding) {
    case QX_CALLER_UCS2: return bytes / 2;
    case QX_CALLER_UTF32: return bytes / 4;
    case QX_CALLER_UTF8:
        for (int64_t i = 0; i < bytes; ++i)
            n += (text[i] & 0xC0) != 0x80;
        return n;
    case QX_CALLER_UTF16:
        for (int64_t i = 0; i + 1 < bytes; i += 2) {
            uint16_t unit;
            std::memcpy(&unit, text + i, 2);
            uint16_t before = 0;
            if (i >= 2)
                std::memcpy(&before, text + i - 2, 2);
            n += !(unit >= 0xDC00 && unit <= 0xDFFF && before >= 0xD800 && before <= 0xDBFF);
        }
        return n;
    default: return bytes;
    }
}

// True when the encoding counts a character above 0xFFFF as two (escaped
// text, each hex escape; UCS-2 and old strings, each unit); the others count
// it as one. Wire bits and caller bits agree for the first six encodings.
inline bool counts_pairs_twice(unsigned bit) { return bit == 0x02 || bit == 0x08 || bit == 0x80; }

// The letter of a UTF-32 text token (wire encoding 6).
constexpr uint8_t kUTF32Letter = 0x46;

// The caller encodings offered to the reader for a text token. The reader
// takes the first one its wire encoding's row lists; a UTF-32 token would
// go to UCS-2 first, which loses every character above 0xFFFF, so for such
// a token UCS-2 is left out while a UTF encoding is offered. The token's
// size is read to see its letter; a letter that cannot be had keeps the
// whole offer (the reader then meets what stopped it).
int64_t offer_for_text(const Ends &e, unsigned *offered)
{
    constexpr unsigned kUTF = QX_CALLER_UTF8 | QX_CALLER_UTF16 | QX_CALLER_UTF32;
    if (!(*offered & QX_CALLER_UCS2) || !(*offered & kUTF))
        return 0;
    if (e.reader->token.state == QXRSTATE_TYPE)
        if (int64_t code = read_token_size(e.reader, e.read_device, e.read_stack))
            return on_reader(e, code);
    int error = 0;
    if (peek_byte(e.read_device, e.read_stack, &error) == kUTF32Letter)
        *offered &= ~QX_CALLER_UCS2;
    return 0;
}

// Text whose count the writer cannot take from the reader: escaped text
// read from a token of another wire encoding (its byte length is not known
// before it is read), and text in a caller encoding that counts characters
// above 0xFFFF otherwise than the token's wire encoding. It is gathered
// whole and put with its characters counted in the picked encoding
// (escaped text: counted by the writer).
int64_t copy_gathered(const Ends &e, int64_t characters, unsigned picked)
{
    unsigned char first[QXTRANSFER_TEXT_BUFFER] = {};
    unsigned char *buffer = first;
    int64_t capacity = sizeof first;
    int64_t used = 0;
    const stream_memory_stack memory = e.reader->memory;
    auto release = [&] {
        if (buffer != first)
            memory.release(memory.context, buffer);
    };
    int64_t left = characters;
    while (left > 0) {
        if (capacity - used < kEscapeRoom) {
            if (!memory.allocate || capacity > INT64_MAX / 2) {
                release();
                return on_reader(e, QXERR_NO_MEMORY);
            }
            auto *grown = static_cast<unsigned char *>(memory.allocate(memory.context, static_cast<uint64_t>(capacity) * 2, 0));
            if (!grown) {
                release();
                return on_reader(e, QXERR_NO_MEMORY);
            }
            std::memcpy(grown, buffer, static_cast<size_t>(used));
            release();
            buffer = grown;
            capacity *= 2;
        }
        unsigned char *filled = buffer + used;
        const int64_t code = read_text_piece(e, picked, buffer + used, buffer + capacity, &filled, &left);
        if (code != 0) {
            release();
            return code;
        }
        used = filled - buffer;
    }
    const int64_t count = picked == kEscapedText ? -1 : caller_characters(picked, buffer, used);
    const int64_t code =
        QXPutCharacters_(e.writer, e.write_device, e.write_queue, 0, buffer, buffer + used, count, picked);
    release();
    return code != 0 ? on_writer(e, code) : finish_text(e);
}

// A text token: the reader delivers it in a caller encoding that the
// writer's peer accepts, and the writer puts it in pieces.
int64_t copy_text(const Ends &e, int64_t type, bool new_form)
{
    if (int64_t code = QXPutType_(e.writer, type))
        return on_writer(e, code);
    // A peer that takes only old strings names no caller encoding: any of
    // them will do, the writer then writes the old form.
    unsigned offered = coder_of(&e.writer->token)->mask & kCallerEncodings;
    if (offered == 0)
        offered = kCallerEncodings;
    if (new_form)
        if (int64_t code = offer_for_text(e, &offered))
            return code;
    unsigned picked = offered;
    int64_t c = 0;
    if (int64_t code = QXGetCharacters_(e.reader, e.read_device, e.read_stack, &c, nullptr, nullptr, &picked,
                                        QXTRANSFER_REPLACEMENT))
        return on_reader(e, code);
    if (c == 0) {
        if (int64_t code = QXPutCharacters_(e.writer, e.write_device, e.write_queue, 0, nullptr, nullptr, 0, picked))
            return on_writer(e, code);
        return finish_text(e);
    }
    if (picked == kEscapedText) {
        // Only an escaped-text token's count and bytes are those of the
        // escaped text that the reader delivers.
        if (coder_of(&e.reader->token)->mask != kWireEscapedText)
            return copy_gathered(e, c, kEscapedText);
        QXPutCharacters_(e.writer, e.write_device, e.write_queue, c, nullptr,
                         CS_TEXTLESS_END(e.reader->token.bytes_left), 0, kEscapedText);
    }
    if (picked != kEscapedText && counts_pairs_twice(coder_of(&e.reader->token)->mask) != counts_pairs_twice(picked))
        return copy_gathered(e, c, picked);
    alignas(8) unsigned char buffer[QXTRANSFER_TEXT_BUFFER];
    while (c > 0) {
        unsigned char *filled = buffer;
        int64_t left = c;
        if (int64_t code = read_text_piece(e, picked, buffer, buffer + sizeof buffer, &filled, &left))
            return code;
        if (int64_t code = QXPutCharacters_(e.writer, e.write_device, e.write_queue, left, buffer, filled, c - left,
                                            picked))
            return on_writer(e, code);
        c = left;
    }
    return finish_text(e);
}

// ---- Raw data ----------------------------------------------------------------------

// A token copied as it is: its size, then its data in pieces.
int64_t copy_raw(const Ends &e, int64_t type)
{
    if (int64_t code = QXPutType_(e.writer, type))
        return on_writer(e, code);
    int64_t size = 0;
    if (int64_t code = QXRawBytesToGet_(e.reader, e.read_device, e.read_stack, &size))
        return on_reader(e, code);
    if (int64_t code = QXPutRawSize_(e.writer, size))
        return on_writer(e, code);
    unsigned char buffer[QXTRANSFER_RAW_BUFFER];
    if (size == 0) {
        // The empty token: its header and newline, and its separator read.
        int64_t got = 0;
        if (int64_t code = QXGetRawData_(e.reader, e.read_device, e.read_stack, buffer, 0, &got))
            return on_reader(e, code);
        return on_writer(e, QXPutRawData_(e.writer, e.write_device, e.write_queue, buffer, 0));
    }
    for (;;) {
        int64_t left = 0;
        if (int64_t code = QXBytesToGet_(e.reader, e.read_device, e.read_stack, &left))
            return on_reader(e, code);
        if (left <= 0)
            return 0;
        const int64_t want = left < QXTRANSFER_RAW_BUFFER ? left : QXTRANSFER_RAW_BUFFER;
        int64_t got = 0;
        if (int64_t code = QXGetRawData_(e.reader, e.read_device, e.read_stack, buffer, want, &got))
            return on_reader(e, code);
        if (int64_t code = QXPutRawData_(e.writer, e.write_device, e.write_queue, buffer, got))
            return on_writer(e, code);
        if (got <= 0)
            return on_reader(e, QXERR_ABORTED);
    }
}

// ---- Machine numbers --------------------------------------------------------------------

// A machine number: read in its own code, put in the same code, which the
// writer turns into what its peer accepts.
int64_t copy_number(const Ends &e, int64_t type)
{
    alignas(16) unsigned char value[kNumberRoom] = {};
    if (int64_t code = QXGetBinaryNumber_(e.reader, e.read_device, e.read_stack, value, type))
        return on_reader(e, code);
    return on_writer(e, QXPutBinaryNumber_(e.writer, e.write_device, e.write_queue, value, type));
}

// ---- Leaves moved whole -------------------------------------------------------------------
// A leaf whose bytes the writer would write again as they are is moved
// whole, from the reader's window into the writer's, with no step of the
// reader, the writer or the coder. Which leaves those are the general copy
// shows, per form and transfer: the first leaves of a form are copied the
// general way, and for each its output is compared with its bytes and the
// two streams with what moving it whole would have left them; once two
// leaves of a form agree so, every later leaf of it is moved whole. A form
// is a token's type byte (a text token's with its letter) in one of the
// plain shapes below; between leaves of one form only the data differs,
// and only within what the writer takes byte for byte (text: printable
// ASCII). A transfer of a few leaves learns nothing it could use.
//
// The plain shapes, after the type byte, the whole token in the window:
//   machine number   its bytes, a newline: a code the writer's peer
//                    accepts (put as it is), not a long double (whose slot
//                    the writer pads)
//   user type        a compact length L, L bytes, a newline
//   text, letter "A", "B" or "D"
//                    a compact length L, the letter, the marker "~", a
//                    one-byte count n = L - 3, n bytes of printable ASCII
//                    other than the backslash, a newline

constexpr int kTextForms = 12; // four text types, three letters
constexpr int kForms = 256 + kTextForms;
constexpr uint8_t kMarker = '~';
// Bytes of a plain text token's header: type byte, length, letter, marker,
// count.
constexpr int kTextHeader = 5;
// Leaves of a form that must agree before the rest move whole, and leaves
// that may disagree before the form is given up (the first text token of
// a stream makes the coder's staging counter).
constexpr int8_t kShown = 2;
constexpr uint8_t kFormTries = 3;
// Expressions still to copy for which showing forms is worth its cost: a
// transfer of fewer copies every leaf the general way.
constexpr int64_t kWorthShowing = 32;

enum class leaf_kind : uint8_t { none, machine, user, text };

// A leaf in a plain shape: its kind, form and bytes after the type byte.
struct plain_leaf {
    leaf_kind kind = leaf_kind::none;
    int form = 0;
    int64_t bytes = 0; // after the type byte, the newline included
    int64_t data = 0;  // the data's bytes (text: the characters)
};

// The words of the coder that the conversion of a text token leaves as it
// ends the token: its settings, counts and converter words (neither its
// pointers nor its staging area).
struct coder_words {
    uint8_t settings[8]; // caller_encoding to count_digits
    uint8_t partial_count;
    uint8_t pending_kind;
    int64_t aux;
    int64_t aux2;
};
static_assert(offsetof(cs_state, count_digits) - offsetof(cs_state, caller_encoding) == 7);

inline coder_words words_of(const token_state *t)
{
    const cs_state *cs = reinterpret_cast<const cs_state *>(t);
    coder_words w;
    std::memcpy(w.settings, &cs->caller_encoding, sizeof w.settings);
    w.partial_count = cs->partial_count;
    w.pending_kind = cs->pending_kind;
    w.aux = cs->aux;
    w.aux2 = cs->aux2;
    return w;
}

inline void give_words(token_state *t, const coder_words &w)
{
    cs_state *cs = coder_of(t);
    std::memcpy(&cs->caller_encoding, w.settings, sizeof w.settings);
    cs->partial_count = w.partial_count;
    cs->pending_kind = w.pending_kind;
    cs->aux = w.aux;
    cs->aux2 = w.aux2;
}

// Both streams' coder words after a text form's leaf.
struct text_words {
    coder_words reader, writer;
};

// What the general copy showed of a form.
struct leaf_form {
    int8_t shown; // leaves that agreed (kShown: moved whole); -1 copied the general way
    uint8_t tries;
};

// Cleared when the first leaf of a transfer with enough to copy comes; a
// text form's words are kept once one of its leaves has agreed.
struct leaf_forms {
    bool ready = false;
    leaf_form form[kForms];
    text_words text[kTextForms];
};

// True when the n bytes at p are all printable ASCII other than the
// backslash; readable bytes lie at p, n or more, so that a short text is
// looked at by one sixteen-byte scan.
inline bool printable_text(const uint8_t *p, int64_t n, int64_t readable)
{
    const int64_t look = n < 16 && readable >= 16 ? 16 : n;
    return qxutf::plain_span(p, look) >= n;
}

inline int text_form(int64_t type, int letter)
{
    const int t = (type & 1) | ((type >> 2) & 2); // 0x22, 0x23, 0x2A, 0x2B
    const int l = letter == 'A' ? 0 : (letter == 'B' ? 1 : 2);
    return 256 + t * 3 + l;
}

// The leaf whose type byte the reader has just read, of the kind its type
// says, when it stands in a plain shape in the reader's window and the
// writer is between tokens with a window.
inline plain_leaf plain_shape(const Ends &e, int64_t type, leaf_kind kind)
{
    plain_leaf leaf;
    const token_state *r = &e.reader->token;
    if (r->state != QXRSTATE_TYPE || e.reader->packed_count != 0 || e.reader->expressions_left < 0)
        return leaf;
    const token_state *w = &e.writer->token;
    if (!(w->state == TOKEN_STATE || (w->state == QXWSTATE_SIZED && w->bytes_left < 0)))
        return leaf;
    if (!e.write_device || !e.write_device->cursor)
        return leaf;
    const uint8_t *p = e.read_stack->window_cursor;
    const int64_t have = window_bytes(e.read_stack);
    if (kind == leaf_kind::machine) {
        const int64_t size = fixed_machine_size(type);
        if (size <= 0 || type == QXMN_LONGDOUBLE || !e.reader->dispatch || !accepted(&e.writer->features, type) ||
            have <= size || p[size] != QXTK_NEWLINE)
            return leaf;
        return {kind, static_cast<int>(type), size + 1, size};
    }
    if (have < 2 || (p[0] & 0xC0) != QXTK_COMPACT_BIT)
        return leaf;
    const int64_t length = p[0] & 0x3F;
    if (have < length + 2 || p[length + 1] != QXTK_NEWLINE)
        return leaf;
    if (kind == leaf_kind::user)
        return {kind, static_cast<int>(type), length + 2, length};
    const int64_t n = length - 3;
    if (n < 1 || (p[1] != 'A' && p[1] != 'B' && p[1] != 'D') || p[2] != kMarker || p[3] != (QXTK_COMPACT_BIT | n) ||
        !printable_text(p + 4, n, have - 4))
        return leaf;
    return {kind, text_form(type, p[1]), length + 2, n};
}

// True when the writer's window has room for the leaf, flushed first when
// it has too little.
inline bool room_for(const Ends &e, const plain_leaf &leaf)
{
    device_record *device = e.write_device;
    if (device->room >= 1 + leaf.bytes)
        return true;
    return qxs__flush_(device, e.write_queue) == 0 && device->cursor && device->room >= 1 + leaf.bytes;
}

// The two streams as the general copy leaves them after a leaf of this
// shape: a text leaf's coder words those of its form, and the header the
// writer's coder stages at the end of its area.
inline void settle(const Ends &e, int64_t type, const plain_leaf &leaf, const text_words &words, const uint8_t *header)
{
    token_state *r = &e.reader->token;
    token_state *w = &e.writer->token;
    e.reader->packed_count = 0;
    e.reader->expressions_left =
        count_token(e.reader->expressions_left, type, leaf.data + (leaf.kind == leaf_kind::text ? 3 : 0));
    r->type = type;
    r->bytes_left = -1;
    w->type = type;
    w->bytes_left = -1;
    switch (leaf.kind) {
    case leaf_kind::machine:
        // Read by its size and all its data; put by its code.
        r->state = 0;
        r->count = -1;
        r->characters_left = -1;
        w->state = TOKEN_STATE;
        w->count = -1;
        w->characters_left = -1;
        break;
    case leaf_kind::user:
        // Its data read by byte counts, which leave the text-bytes state.
        r->state = QXRSTATE_TEXT_BYTES;
        r->count = 0;
        w->state = QXWSTATE_SIZED;
        w->count = leaf.data;
        w->characters_left = -1;
        break;
    case leaf_kind::text:
        r->state = QXRSTATE_DATA;
        r->count = 0;
        r->characters_left = 0;
        r->bytes_delivered = leaf.data;
        give_words(r, words.reader);
        w->state = QXWSTATE_SIZED;
        w->count = -1;
        w->characters_left = 0;
        give_words(w, words.writer);
        std::memcpy(coder_of(w)->partial + CS_AREA_SIZE - kTextHeader, header, kTextHeader);
        break;
    case leaf_kind::none: break;
    }
}

inline void move_whole(const Ends &e, int64_t type, const plain_leaf &leaf, const text_words &words)
{
    device_record *device = e.write_device;
    uint8_t *to = device->cursor;
    to[0] = static_cast<uint8_t>(type);
    copy_bytes(to + 1, e.read_stack->window_cursor, leaf.bytes);
    device->cursor += 1 + leaf.bytes;
    device->room -= 1 + leaf.bytes;
    settle(e, type, leaf, words, to);
    e.read_stack->window_cursor += leaf.bytes;
}

// The general copy of a leaf.
int64_t copy_leaf(const Ends &e, int64_t type, leaf_kind kind)
{
    switch (kind) {
    case leaf_kind::machine: return copy_number(e, type);
    case leaf_kind::text: return copy_text(e, type, true);
    default: return copy_raw(e, type);
    }
}

// One of the first leaves of a form: copied the general way, then compared
// with what moving it whole would have done.
int64_t show_form(const Ends &e, int64_t type, const plain_leaf &leaf, leaf_form &form, text_words &words)
{
    uint8_t token[1 + 64 + 2];
    token[0] = static_cast<uint8_t>(type);
    std::memcpy(token + 1, e.read_stack->window_cursor, static_cast<size_t>(leaf.bytes));
    const uint8_t *read_end = e.read_stack->window_cursor + leaf.bytes;
    uint8_t *out = e.write_device->cursor;
    read_stream reader_before;
    token_state writer_before;
    std::memcpy(&reader_before, e.reader, sizeof reader_before);
    std::memcpy(&writer_before, &e.writer->token, sizeof writer_before);
    const int64_t writer_error = e.writer->error;

    if (int64_t code = copy_leaf(e, type, leaf.kind))
        return code;
    // Output that went through a flush, or a reader that left the window,
    // shows nothing.
    if (e.write_device->cursor != out + 1 + leaf.bytes || e.read_stack->window_cursor != read_end)
        return 0;
    if (std::memcmp(out, token, static_cast<size_t>(1 + leaf.bytes)) != 0 || e.writer->error != writer_error) {
        form.shown = -1;
        return 0;
    }
    // The streams as moving the leaf whole would have left them, beside
    // what the general copy did (which stays). The first leaf of a text
    // form gives the words that the next must agree with.
    const text_words seen{words_of(&e.reader->token), words_of(&e.writer->token)};
    const text_words &expected = form.shown == 0 ? seen : words;
    read_stream reader_after;
    token_state writer_after;
    std::memcpy(&reader_after, e.reader, sizeof reader_after);
    std::memcpy(&writer_after, &e.writer->token, sizeof writer_after);
    std::memcpy(e.reader, &reader_before, sizeof reader_before);
    std::memcpy(&e.writer->token, &writer_before, sizeof writer_before);
    settle(e, type, leaf, expected, token);
    const bool same = std::memcmp(e.reader, &reader_after, sizeof reader_after) == 0 &&
                      std::memcmp(&e.writer->token, &writer_after, sizeof writer_after) == 0;
    std::memcpy(e.reader, &reader_after, sizeof reader_after);
    std::memcpy(&e.writer->token, &writer_after, sizeof writer_after);
    if (same) {
        if (form.shown == 0)
            words = seen;
        form.shown++;
    } else {
        form.shown = ++form.tries >= kFormTries ? -1 : 0;
    }
    return 0;
}

// A leaf, remaining the expressions still to copy with it: moved whole
// when its form has shown that it may, else copied the general way (and
// shown when it stands in a plain shape).
int64_t copy_plain_leaf(const Ends &e, int64_t type, leaf_kind general, leaf_forms &forms, int64_t remaining)
{
    if (!forms.ready) {
        if (remaining < kWorthShowing)
            return copy_leaf(e, type, general);
        std::fill(std::begin(forms.form), std::end(forms.form), leaf_form{0, 0});
        forms.ready = true;
    }
    const plain_leaf leaf = plain_shape(e, type, general);
    if (leaf.kind == leaf_kind::none)
        return copy_leaf(e, type, general);
    leaf_form &form = forms.form[leaf.form];
    text_words &words = forms.text[leaf.kind == leaf_kind::text ? leaf.form - 256 : 0];
    if (form.shown == kShown && room_for(e, leaf)) {
        move_whole(e, type, leaf, words);
        return 0;
    }
    if (form.shown < 0 || form.shown == kShown || e.write_device->room < 1 + leaf.bytes)
        return copy_leaf(e, type, leaf.kind);
    return show_form(e, type, leaf, form, words);
}

// ---- The token table ------------------------------------------------------------------------

bool old_style(int64_t type) { return type == 'I' || type == 'R' || type == 'S' || type == 'Y'; }

int64_t transfer(const Ends &e, int64_t count)
{
    ws__set_error(e.writer, 0);
    rs__set_error(e.reader, 0);
    leaf_forms forms;
    int64_t remaining = count;
    while (remaining > 0) {
        int64_t type = 0;
        if (!quick_next_type(e.reader, e.read_stack, &type))
            if (int64_t code = on_reader(e, QXGetRawType_(e.reader, e.read_device, e.read_stack, &type)))
                return transfer_result(e) != 0 ? transfer_result(e) : code;
        int64_t code = 0;
        if (type == QXTK_FUNCTION) {
            int64_t n = 0;
            if ((code = on_writer(e, QXPutType_(e.writer, QXTK_FUNCTION))) == 0 &&
                (code = on_reader(e, QXGetArgCount_(e.reader, e.read_device, e.read_stack, &n))) == 0) {
                // The peer's count, saturated by the reader, cannot be
                // counted among the expressions still to copy: bad data.
                if (n > INT64_MAX - remaining)
                    code = on_reader(e, QXERR_BAD_DATA);
                else if ((code = on_writer(e, QXPutArgCount_(e.writer, e.write_device, e.write_queue, n))) == 0)
                    remaining += n; // the head and the arguments take the function's place
            }
        } else if (text_type(type)) {
            code = copy_plain_leaf(e, type, leaf_kind::text, forms, remaining);
            remaining--;
        } else if (old_style(type)) {
            if (coder_of(&e.writer->token)->mask & kOldStrings) {
                code = copy_raw(e, type);
            } else {
                int64_t seen = type;
                code = on_reader(e, filter_tok(e.reader, &seen));
                if (code == 0)
                    code = copy_text(e, seen, false);
            }
            remaining--;
        } else if (type == QXTK_ARRAY) {
            code = QXTransferArray_(e.writer, e.write_device, e.write_queue, e.reader, e.read_device, e.read_stack);
            remaining--;
        } else if (machine_type(type)) {
            code = copy_plain_leaf(e, type, leaf_kind::machine, forms, remaining);
            remaining--;
        } else if (user_type(type)) {
            code = copy_plain_leaf(e, type, leaf_kind::user, forms, remaining);
            remaining--;
        } else {
            code = on_reader(e, QXERR_INTERNAL); // no way to copy this token: type 0 among them
        }
        if (code != 0) {
            const int64_t result = transfer_result(e);
            return result != 0 ? result : code;
        }
    }
    return 0;
}

// ---- Raw transfer -------------------------------------------------------------------------

// A mark at the end of what the queue holds, the reader left where it was.
qxqueue_mark *end_mark_of(qxqueue *queue)
{
    qxqueue_mark here;
    if (!qxqueue_construct_and_savemark(queue, &here))
        return nullptr;
    qxqueue_seektoend(queue);
    qxqueue_mark *end = qxqueue_savemark(queue);
    qxqueue_seek(&here);
    qxqueue_discardmark(&here);
    return end;
}

int64_t raw_transfer(const writer_cursor &writing, const reader_cursor &reading, qxqueue_mark *end, read_stream *copy)
{
    const auto [writer, write_device, write_queue] = writing;
    const auto [reader, read_device, stack] = reading;
    token_state *w = &writer->token;
    token_state *r = &reader->token;
    // 1. The writer and the reader stand at the same place of the stream.
    if (w->state != r->state) {
        if (r->state == 0) {
            if (change_wstate_to_TOKEN_STATE(writer) != 0)
                return fail(writer, QXERR_PUT_SEQUENCE);
        } else if (w->state == 0 && r->state == QXRSTATE_DATA && r->bytes_left == -1) {
            if (skiptotok(reader, read_device, stack) != 0)
                return fail(writer, QXERR_PUT_SEQUENCE);
        } else {
            return fail(writer, QXERR_PUT_SEQUENCE);
        }
    }
    // 2. Inside a token: the same token.
    if (r->state != 0 && (r->type != w->type || (r->state == QXRSTATE_DATA && r->bytes_left != w->bytes_left)))
        return fail(writer, QXERR_PUT_SEQUENCE);
    // 3. What the pushed levels hold, top first. A level read to its end
    // is popped by a look at the next byte; one whose producer gives more
    // is moved again.
    while (!single_level(stack)) {
        qxqueue *top = qxqk__top(stack);
        qxqueue_mark *level_end = end_mark_of(top);
        if (!level_end)
            return fail(reader, QXERR_NO_MEMORY);
        const int moved = qxs__transfer(write_device, write_queue, nullptr, top, level_end);
        qxqueue_discardmark(level_end);
        if (moved != 1)
            return fail(writer, moved < 0 ? QXERR_NO_MEMORY : QXERR_LOST);
        const int64_t depth = dk__depth(&stack->stack);
        int error = 0;
        const int next = __qxqk__peekc(nullptr, stack, &error);
        if (!single_level(stack) && dk__depth(&stack->stack) == depth && next < 0)
            return fail(writer, QXERR_LOST); // a level that neither empties nor pops
    }
    // 4. The bottom queue up to the end mark.
    const int moved = qxs__transfer(write_device, write_queue, read_device, qxqk__top(stack), end);
    if (moved != 1)
        return fail(writer, moved < 0 ? QXERR_NO_MEMORY : QXERR_LOST);
    // 5. The reader goes on from there.
    if (copy) {
        const stream_memory_stack memory = reader->memory;
        if (int64_t code = rs__assign(reader, copy, &memory))
            return fail(reader, code);
    } else {
        rs__reset(reader);
    }
    // 6. And the writer with it.
    w->state = r->state;
    w->type = r->type;
    w->bytes_left = r->bytes_left;
    w->count = r->count;
    w->characters_left = r->characters_left;
    w->character_word = r->character_word;
    return 0;
}

// ---- Links ---------------------------------------------------------------------------

inline void place(link_record *link, int64_t code)
{
    if (link && code != 0)
        link->error = static_cast<int32_t>(code);
}

int transfer_to_end(link_record *destination, link_record *source)
{
    __atomic_fetch_add(&tecounter, 1, __ATOMIC_RELAXED);
    if (!source || !begin_get(source))
        return 0;
    if (!destination)
        return QXResetToEnd(source);
    // What was put on the source goes into its queue (or to its device).
    if (source->device)
        qxs__flush_(source->device, source->queues.bottom);
    qxqueue *bottom = source->queues.bottom;
    qxqk__top(&source->queues); // the reader's window goes back to its queue
    qxqueue_mark *first = qxqueue_savemark(bottom);
    if (!first)
        return 0;
    qxqueue_seektoend(bottom);
    qxqueue_mark *end = qxqueue_savemark(bottom);
    qxqueue_seek(first);
    if (!end) {
        qxqueue_discardmark(first);
        return 0;
    }
    int result = 0;
    read_stream *reader = begin_get(source);
    write_stream *writer = reader ? begin_put(destination) : nullptr;
    if (reader && writer) {
        const int64_t code =
            QXTransfer_(writer, destination->device, destination->queues.bottom, reader, source->device,
                        &source->queues, end, nullptr);
        result = code == 0 ? 1 : 0;
    }
    if (!result)
        transfer_errors(destination, source);
    qxqueue_discardmark(end);
    qxqueue_discardmark(first);
    return result;
}

} // namespace

extern "C" {

int64_t QXTransferExpression_(write_stream *writer, device_record *write_device, qxqueue *write_queue,
                              read_stream *reader, device_record *read_device, queue_stack *read_stack,
                              int64_t count)
{
    if (!stream_built(writer) || !stream_built(reader) || !read_stack || (!write_device && !write_queue))
        return QXERR_INTERNAL;
    try {
        return transfer({writer, write_device, write_queue, reader, read_device, read_stack}, count);
    } catch (...) {
        return QXERR_INTERNAL;
    }
}

int64_t QXTransfer_(write_stream *writer, device_record *write_device, qxqueue *write_queue, read_stream *reader,
                    device_record *read_device, queue_stack *read_stack, qxqueue_mark *end_mark,
                    read_stream *copy)
{
    if (!stream_built(writer) || !stream_built(reader) || !read_stack || !end_mark)
        return QXERR_INTERNAL;
    try {
        return raw_transfer({writer, write_device, write_queue}, {reader, read_device, read_stack}, end_mark, copy);
    } catch (...) {
        return QXERR_INTERNAL;
    }
}

void transfer_errors(link_record *destination, link_record *source)
{
    read_stream *reader = source ? qxlink_read_stream(source) : nullptr;
    write_stream *writer = destination ? destination->write_stream : nullptr;
    const int64_t read_code = stream_built(reader) ? rs__last_error(reader) : 0;
    const int64_t write_code = stream_built(writer) ? ws__last_error(writer) : 0;
    if (destination != source) {
        place(source, read_code);
        place(destination, write_code);
    } else {
        place(source, read_code != 0 ? read_code : write_code);
    }
}

int QXTransferExpression(link_record *destination, link_record *source)
{
    try {
        read_stream *reader = begin_get(source);
        if (!reader)
            return 0;
        if (!destination) {
            const int64_t code = QXNewExpression_(reader, source->device, &source->queues, 1);
            place(source, code);
            return code == 0 ? 1 : 0;
        }
        write_stream *writer = begin_put(destination);
        if (!writer)
            return 0;
        const int64_t code = QXTransferExpression_(writer, destination->device, destination->queues.bottom,
                                                   reader, source->device, &source->queues, 1);
        if (code == 0)
            return 1;
        transfer_errors(destination, source);
        return 0;
    } catch (...) {
        return 0;
    }
}

int QXTransferToEndOfLoopbackLink(link_record *destination, link_record *source)
{
    try {
        return transfer_to_end(destination, source);
    } catch (...) {
        return 0;
    }
}

int QXTransfer0(link_record *destination, link_record *source)
{
    return QXTransferToEndOfLoopbackLink(destination, source);
}

int QXAlign(link_record *link, link_record *other)
{
    if (!link || !other || link->error != 0 || other->error != 0)
        return 0;
    if (!link->write_stream || link->write_stream != other->write_stream)
        return 0;
    if (link == other)
        return 1;
    read_stream *stream = qxlink_read_stream(link);
    read_stream *source = qxlink_read_stream(other);
    if (!stream_built(stream) || !stream_built(source))
        return 0;
    if (qxqk__assign(&link->queues, &other->queues) != 0)
        return 0;
    const stream_memory_stack memory = stream->memory;
    if (rs__assign(stream, source, &memory) != 0)
        return 0;
    link->error = 0;
    return 1;
}

int QXResetToEnd(link_record *link)
{
    if (!link)
        return 0;
    read_stream *stream = qxlink_read_stream(link);
    if (!stream_built(stream))
        return 0;
    const int64_t code = QXSeekToEnd_(stream, link->device, &link->queues);
    // A lost link stays lost: its word is one that cannot be cleared.
    if (link->error != QXERR_LOST && link->error != QXERR_CANNOT_ACCEPT)
        link->error = static_cast<int32_t>(code);
    return code == 0 ? 1 : 0;
}

int QXForwardReset(link_record *link) { return QXResetToEnd(link); }

} // extern "C"
