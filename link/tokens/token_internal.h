// Link core, tokens (format, reader, writer, stream records, marks, rewrites).
//
// What the token writer, the token reader and their text drivers share: the
// byte paths they write and read through. The gate of the public calls and
// the keeping of a failure's code are in link/tokens/call_gate.h. C++ only;
// nothing here is exported.
#ifndef VELOTRIX_LINK_TOKENS_TOKEN_INTERNAL_H
#define VELOTRIX_LINK_TOKENS_TOKEN_INTERNAL_H

#include "link/session/link_record.h"
#include "link/bytes/link_stream.h"
#include "link/bytes/queue_stack.h"
#include "link/tokens/call_gate.h"
#include "link/tokens/streams.h"
#include "link/tokens/token_format.h"
#include "link/tokens/token_reader.h"

#include <cstdint>
#include <cstring>

namespace qxtoken {

// A step that answers 0 goes on at once; this many in a row means the coder
// is going round in circles.
constexpr int64_t kStepRounds = int64_t{1} << 24;

// ---- Type classes on the per-token path --------------------------------------------
// The classes of link/tokens/token_format.h, inline here so that a token costs no
// call for them.

inline bool machine_type(int64_t type) { return type >= QXTK_MACHINE_FIRST && type <= 0xFF; }
inline bool composite_type(int64_t type) { return type == QXTK_FUNCTION || type == QXTK_ARRAY; }
inline bool text_type(int64_t type) { return type >= 0 && type <= 0xFF && (type & 0xF6) == QXTK_STRING; }
inline bool user_type(int64_t type) { return type >= QXTK_USER_FIRST && type <= QXTK_USER_LAST; }
inline bool separator_byte(int byte) { return byte == QXTK_NEWLINE || byte == QXTK_CARRIAGE_RETURN || byte == QXTK_COMMA; }

// The bytes of a machine number whose code alone gives them; -1 for a code
// whose size the numeric dispatch knows.
constexpr int64_t fixed_machine_size(int64_t code)
{
    if ((code & 0x40) && !(code & 0x20))
        return -1;
    if (!(code & 0x08))
        return int64_t{1} << ((code >> 1) & 3);
    return (code & 0x10) ? 16 : 0;
}

// A token's type byte as it stands: nothing between tokens, no run and no
// old-form number text.
constexpr bool plain_type_byte(int b)
{
    return b != QXTK_NEWLINE && b != QXTK_PACKET_END && b != QXTK_CONTINUATION && b != QXTK_PACKED &&
           b != QXTK_OLD_INTEGER && b != QXTK_OLD_REAL;
}

// ---- What a byte is to the whole-token paths -------------------------------------------
// One row per byte value, made from the classes above, so that a path that
// takes a token whole asks what a byte is with one load.
struct byte_class {
    bool plain_type;   // plain_type_byte
    bool length_field; // a type whose size is a length field: no composite, no machine number
    bool refused;      // a type byte callers may not put: it means something between tokens
    int8_t fixed_size; // fixed_machine_size of a machine number; -1 for any other byte
};

// Each file that asks has its own copy, read where it lies, with no
// indirection through the library's symbol table.
static constexpr struct byte_classes {
    byte_class row[256] = {};
    constexpr byte_classes()
    {
        for (int b = 0; b < 256; ++b) {
            const bool machine = b >= QXTK_MACHINE_FIRST;
            row[b] = {plain_type_byte(b), !machine && b != QXTK_FUNCTION && b != QXTK_ARRAY,
                      b == QXTK_NEWLINE || b == QXTK_PACKET_END || b == QXTK_CONTINUATION,
                      static_cast<int8_t>(machine ? fixed_machine_size(b) : -1)};
        }
    }
} kByteClasses;

static inline const byte_class &class_of(uint8_t b) { return kByteClasses.row[b]; }

// The bytes of a machine number of this code; -1 when it cannot be read.
inline int64_t machine_size(int64_t code, numeric_dispatch_fn dispatch)
{
    if (!dispatch)
        return -1;
    const int64_t n = fixed_machine_size(code);
    return n >= 0 ? n : qxtk_machine_number_size(static_cast<int>(code), dispatch);
}

// The expressions-left count after a token's size is read.
inline int64_t count_token(int64_t left, int64_t type, int64_t size)
{
    if (!composite_type(type) && left >= 0)
        return left > 0 ? left - 1 : 0; // a whole expression of one atom

    return qxtk_count_token(left, static_cast<int>(type), size);
}

inline bool compact_lengths(const write_stream *stream) { return (stream->features.feature_word & QXFEATURE_COMPACT_LENGTHS) != 0; }

// The length field of value, ending just before end; its first byte.
inline uint8_t *length_field_before(uint64_t value, bool compact, uint8_t *end)
{
    if (compact && value < QXTK_COMPACT_LIMIT) {
        *--end = static_cast<uint8_t>(QXTK_COMPACT_BIT | value);
        return end;
    }
    return qxtk_encode_length(value, compact, end);
}

// ---- Short copies ------------------------------------------------------------------

// Copies n bytes, 0 <= n <= 16, by at most two fixed-size moves that may
// overlap: a machine number or a short header costs no loop and no call.
inline void copy_short(uint8_t *to, const uint8_t *from, int64_t n)
{
    if (n >= 8) {
        uint64_t head, tail;
        std::memcpy(&head, from, 8);
        std::memcpy(&tail, from + n - 8, 8);
        std::memcpy(to, &head, 8);
        std::memcpy(to + n - 8, &tail, 8);
    } else if (n >= 4) {
        uint32_t head, tail;
        std::memcpy(&head, from, 4);
        std::memcpy(&tail, from + n - 4, 4);
        std::memcpy(to, &head, 4);
        std::memcpy(to + n - 4, &tail, 4);
    } else if (n > 0) {
        // One to three bytes: the first, the middle and the last.
        const uint8_t first = from[0], middle = from[n >> 1], last = from[n - 1];
        to[0] = first;
        to[n >> 1] = middle;
        to[n - 1] = last;
    }
}

// Copies n bytes: short ones by copy_short, longer ones by memcpy.
inline void copy_bytes(uint8_t *to, const uint8_t *from, int64_t n)
{
    if (n <= 16)
        copy_short(to, from, n);
    else
        std::memcpy(to, from, static_cast<size_t>(n));
}

// ---- Writing ---------------------------------------------------------------------

// Writes n bytes: straight into the window when it has room, else through the
// link stream (which flushes as needed; without a device record into the
// queue). 0 or the code of the failed write.
inline int64_t put_bytes(device_record *device, qxqueue *queue, const uint8_t *bytes, int64_t n)
{
    if (n <= 0)
        return 0;
    if (device && device->cursor && device->room >= n) {
        copy_bytes(device->cursor, bytes, n);
        device->cursor += n;
        device->room -= n;
        return 0;
    }
    int error = 0;
    if (qxs__putn(device, queue, bytes, n, &error) != n)
        return error != 0 ? error : QXERR_LOST;
    return 0;
}

// The newline after a token: 0, or 1 when it could not be written.
inline int64_t put_newline(device_record *device, qxqueue *queue)
{
    if (device && device->cursor && device->room > 0) {
        *device->cursor++ = QXTK_NEWLINE;
        device->room--;
        return 0;
    }
    if (!device)
        return qxqueue_putc(queue, QXTK_NEWLINE) < 0 ? QXERR_LOST : 0;
    return qxs__putc(device, queue, QXTK_NEWLINE) != 0 ? QXERR_LOST : 0;
}

// ---- Reading ---------------------------------------------------------------------

// The next byte: from the borrowed window while it holds one, else through
// the stack's slow path. -1 with *error set when none can be had; a byte may
// come with an error as well (the peer closed, data still underway).
inline int next_byte(device_record *device, queue_stack *stack, int *error)
{
    if (stack->window_cursor != stack->window_end) {
        *error = 0;
        return *stack->window_cursor++;
    }
    return __qxqk__getc(device, stack, error);
}

// The next byte without taking it (nothing is waited for).
inline int peek_byte(device_record *device, queue_stack *stack, int *error)
{
    if (stack->window_cursor != stack->window_end) {
        *error = 0;
        return *stack->window_cursor;
    }
    return __qxqk__peekc(device, stack, error);
}

inline int64_t window_bytes(const queue_stack *stack) { return stack->window_end - stack->window_cursor; }

// True once the token's data and separator are read.
inline bool complete_data(const token_state *t)
{
    return (t->state == QXRSTATE_DATA || t->state == QXRSTATE_TEXT_BYTES) && t->bytes_left < 0;
}

// The common case of the next type: the last token read whole (or none
// begun), no run open, and a plain type byte at the window's cursor. Takes
// it as the general reader would and answers true; false leaves all as it
// was, for the general reader.
inline bool quick_next_type(read_stream *stream, queue_stack *stack, int64_t *type)
{
    token_state *t = &stream->token;
    if ((t->state != 0 && !complete_data(t)) || stream->packed_count >= 1 ||
        stack->window_cursor == stack->window_end || !class_of(*stack->window_cursor).plain_type)
        return false;
    const int b = *stack->window_cursor++;
    t->state = QXRSTATE_TYPE;
    t->count = 0;
    t->characters_left = -1;
    t->type = b;
    *type = b;
    return true;
}

// True while the stack reads from its bottom level only.
inline bool single_level(const queue_stack *stack) { return !stack->stack.pushed && !stack->stack.parent; }

} // namespace qxtoken

#endif
