// The staging of text and the one-character writers, with the steps the
// converters of the UTF-8, UTF-16 and UTF-32 callers and of the "D", "E"
// and "F" wires share: appending converted text to the stream's staging
// counter (stage_sink, which every staging converter writes through), the
// per-character forms of every wire and caller encoding (freeze_code,
// cook_code and write_utf, which the other families' staging uses too), the
// common steps of a UTF freeze (convert the whole text, then the header,
// then the payload) and of a UTF cook (convert the whole payload, then
// deliver), and the old-form header with its compact length. C++ only;
// nothing here is exported.
#ifndef VELOTRIX_TEXT_UTF_STAGING_H
#define VELOTRIX_TEXT_UTF_STAGING_H

#include "text/ascii_scan.h"
#include "text/coder_internal.h"
#include "text/utf.h"
#include "text/utfcounter.h"

#include <cstdint>
#include <cstring>

namespace qxcoder {

// The three UTF forms, first in both lists below.
enum class utf_form : uint8_t { utf8, utf16, utf32 };

// The wire forms a caller's text is frozen into through the staging
// counter. bytes serves the escaped-text caller only: a UTF caller cannot
// put text as bytes.
enum class utf_wire : uint8_t { utf8, utf16, utf32, ucs2, ascii, old, bytes };

// The caller forms a UTF wire's text is cooked into.
enum class utf_caller : uint8_t { utf8, utf16, utf32, ucs2, ascii, bytes };

// One code point in a UTF form: UTF-8 bytes; one 16-bit unit or a
// surrogate pair; one 32-bit unit; units in the machine's order. Answers
// the bytes written into out (at most 4), 0 for a code the form has none
// for (a surrogate code, or one above 0x10FFFF; UTF-32 takes every code).
inline int write_utf(utf_form f, uint32_t code, uchar *out)
{
    switch (f) {
    case utf_form::utf8: {
        int n = 4;
        return QXMakeUTF8FromUTF32(code, out, &n) ? n : 0;
    }
    case utf_form::utf16: {
        uint16_t units[2];
        int size = 2;
        if (!QXMakeUTF16FromUTF32(code, units, &size))
            return 0;
        std::memcpy(out, units, static_cast<size_t>(2 * size));
        return 2 * size;
    }
    case utf_form::utf32: std::memcpy(out, &code, 4); return 4;
    }
    return 0;
}

// Flags of a freeze in the state's aux word (put_start clears it).
constexpr int64_t kMarkTest = 1;   // the text's first character may be a byte-order mark
constexpr int64_t kWholePiece = 2; // no count was given: the piece in hand is the whole text

// Records the flag of a failing character and answers CS_STEP_FAILED.
inline int64_t flag_fail(cs_state *s, int flag)
{
    s->error_flag = static_cast<uint8_t>(flag);
    return CS_STEP_FAILED;
}

inline bool is_surrogate(uint32_t c) { return c >= 0xD800 && c <= 0xDFFF; }
inline bool is_lead(uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
inline bool is_trail(uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }
inline uint16_t swap16(uint16_t u) { return static_cast<uint16_t>((u >> 8) | (u << 8)); }
inline uint32_t swap32(uint32_t u)
{
    return (u >> 24) | ((u >> 8) & 0xFF00u) | ((u << 8) & 0xFF0000u) | (u << 24);
}

// The length of the well-formed UTF-8 character at p, under the same table
// as qx_utf8_is_valid_next_byte: 1 to 4 with its code; 0 when [p, end)
// ends inside a character whose bytes so far are well formed; -1 when a
// byte is refused.
inline int utf8_whole(const uchar *p, const uchar *end, uint32_t *code)
{
    const uchar b0 = p[0];
    if (b0 < 0x80) {
        *code = b0;
        return 1;
    }
    int n;
    uchar lo = 0x80, hi = 0xBF; // the second byte's range
    uint32_t c;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        n = 2;
        c = b0 & 0x1Fu;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        n = 3;
        c = b0 & 0x0Fu;
        if (b0 == 0xE0)
            lo = 0xA0; // no overlong forms
        else if (b0 == 0xED)
            hi = 0x9F; // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        n = 4;
        c = b0 & 0x07u;
        if (b0 == 0xF0)
            lo = 0x90; // no overlong forms
        else if (b0 == 0xF4)
            hi = 0x8F; // nothing above 0x10FFFF
    } else {
        return -1;
    }
    const int64_t avail = end - p;
    for (int i = 1; i < n; ++i) {
        if (i >= avail)
            return 0;
        const uchar b = p[i];
        if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xBF))
            return -1;
        c = (c << 6) | (b & 0x3Fu);
    }
    *code = c;
    return n;
}

using qxutf::ascii_span;
using qxutf::plain_span;

// Copies n bytes, 1 to 16, in two overlapping copies of a fixed size,
// which the compiler makes moves.
inline void copy_small(uchar *to, const uchar *from, int64_t n)
{
    if (n >= 8) {
        std::memcpy(to, from, 8);
        std::memcpy(to + n - 8, from + n - 8, 8);
    } else if (n >= 4) {
        std::memcpy(to, from, 4);
        std::memcpy(to + n - 4, from + n - 4, 4);
    } else if (n > 0) {
        to[0] = from[0];
        to[n / 2] = from[n / 2];
        to[n - 1] = from[n - 1];
    }
}

// Appends to the staging counter's queue through the queue's put window and
// counts the bytes in the counter's first counter. Lives for one step: close
// commits what was written before the step returns.
class stage_sink {
public:
    explicit stage_sink(qxutfcounter *c) : c_(c) {}
    stage_sink(const stage_sink &) = delete;
    stage_sink &operator=(const stage_sink &) = delete;
    ~stage_sink() { close(); }

    bool put(const uchar *bytes, int64_t n)
    {
        if (end_ - pos_ >= n) {
            std::memcpy(pos_, bytes, static_cast<size_t>(n));
            pos_ += n;
            c_->counters[0] += n;
            return true;
        }
        return put_slow(bytes, n);
    }
    // The form of one character, n bytes (at most 16) of the 16 at form.
    bool put_form(const uchar (&form)[16], int64_t n)
    {
        if (end_ - pos_ >= n) {
            copy_small(pos_, form, n);
            pos_ += n;
            c_->counters[0] += n;
            return true;
        }
        return put_slow(form, n);
    }
    // Room for direct writes: at least one byte, opening a new block when
    // the current one is full; NULL when the queue cannot grow.
    uchar *window(int64_t *room);
    void wrote(int64_t n)
    {
        pos_ += n;
        c_->counters[0] += n;
    }
    // Commits; false when the queue refused anything on the way.
    bool close();

private:
    bool put_slow(const uchar *bytes, int64_t n);
    qxutfcounter *c_;
    uchar *pos_ = nullptr;
    uchar *end_ = nullptr;
    bool ok_ = true;
};

// ---- Freeze ------------------------------------------------------------------

// The caller side of a freeze: converts the characters of [*cursor, end)
// into the sink through freeze_code, lowering chars_left by each character
// and advancing the cursor past what it took; a character that the piece
// ends in the middle of is kept in the counter's saved character (and the
// bytes of a cut unit in the state's partial bytes). Answers CS_STEP_AGAIN
// once chars_left is 0, CS_STEP_CALLER_USED_UP when the piece is used up
// first, CS_STEP_FAILED on failure with the state's error flag set.
using freeze_reader = int64_t (*)(cs_state *s, const uchar **cursor, const uchar *end, utf_wire w,
                                  stage_sink &out);

struct freeze_family {
    freeze_reader read;
    // The flag for text left in the piece after the last announced
    // character: a continuation byte or trail unit is malformed text, any
    // other text is more than was announced.
    int (*tail_flag)(const cs_state *s, const uchar *p, const uchar *end);
    // Whether the piece [p, end) at the start of a text is the whole text
    // and already in wire form w, so that it goes out as it stands with no
    // staging: then *mark is the bytes of a leading byte-order mark (which
    // stay behind) and *characters the characters that go out. NULL for a
    // family whose text always converts.
    bool (*as_it_stands)(const cs_state *s, const uchar *p, const uchar *end, utf_wire w, int64_t *mark,
                         int64_t *characters) = nullptr;
};

// Appends the wire form of one character and counts it in the header count
// (the counter's second counter; into "A" a character above 0xFFFF, written
// as a pair escape, counts two). 0, or CS_STEP_FAILED with the flag set:
// CS_FLAG_CHARACTER for a code the wire cannot hold, CS_FLAG_NONE for a
// code that is no character there.
int64_t freeze_code(cs_state *s, utf_wire w, uint32_t code, stage_sink &out);

// The common steps of every freeze converter of the UTF callers: the
// stream's counter taken, the text converted piece by piece, the header
// (new form, or the old form with the compact length), the payload. A
// whole text that the family takes as it stands skips the counter: its
// header, then its bytes straight from the caller's piece.
int64_t freeze_utf(cs_state *s, uchar **caller, uchar *caller_end, uchar **wire, uchar *wire_end, utf_wire w,
                   const freeze_family &family);

// Stages the old-form header in front of an old-string payload of the given
// length: the type letter and the length in compact form. Sets header_left
// and bytes_left; false when it cannot be staged.
bool stage_old_header(cs_state *s, int64_t payload);

// ---- Cook --------------------------------------------------------------------

// The wire side of a cook: decodes the payload in [*wire, limit) (the
// window cut to the token's payload) into the sink through cook_code until
// the token's count of characters (chars_left) is converted (the counter's
// second counter), keeping a cut character in the counter's saved character
// and a cut unit in the state's partial bytes. Advances the cursor past
// what it took; the caller counts it off bytes_left. Answers CS_STEP_AGAIN
// once the count is converted, CS_STEP_WIRE_USED_UP when the span is used up
// first, CS_STEP_FAILED on failure with the flag set.
using cook_reader = int64_t (*)(cs_state *s, const uchar **wire, const uchar *limit, utf_caller t,
                                stage_sink &out);

struct cook_family {
    cook_reader read;
    int k;              // the wire encoding
    bool drop_surplus;  // payload after the last counted character is dropped (else it fails)
    bool empty_is_none; // an empty payload under a count completes with nothing delivered
};

// Appends the caller form of one character (a code point the wire has
// checked): 0, or CS_STEP_FAILED with CS_FLAG_CHARACTER when the caller's
// encoding cannot hold it.
// Into escaped text the code itself is staged and its escaped size added to
// the counter's third counter.
int64_t cook_code(cs_state *s, utf_caller t, uint32_t code, stage_sink &out);

// Writes one code straight into the caller's buffer in caller encoding bit
// (escaped text, bytes, UCS-2 or UTF-32, units in the machine's order) and
// answers the bytes written, 0 when its form does not fit (nothing is
// written then). A character without a code (-2) is U+FFFD, and so is a
// code above 0x10FFFF in UCS-2; into bytes a code outside 0-255 is the
// state's replacement byte; into UCS-2 a code above 0xFFFF is a surrogate
// pair; into escaped text its escaped form.
int64_t put_caller_code(cs_state *s, unsigned bit, int64_t code, uchar **caller, uchar *caller_end);

// The common steps of every cook converter of the UTF wires but the two
// that pass the payload through: the stream's counter taken, the whole
// payload converted, its size settled, then delivered.
int64_t cook_utf(cs_state *s, uchar **caller, uchar *caller_end, uchar **wire, uchar *wire_end, utf_caller t,
                 const cook_family &family);

// The payload delivered as it stands, in units of `unit` bytes wherever the
// caller's buffer stops it; bytes delivered is the payload's size from the
// start.
int64_t cook_pass_through(cs_state *s, uchar **caller, uchar *caller_end, uchar **wire, uchar *wire_end,
                          int unit);

// The freeze converter of a UTF caller into the bytes wire, which no UTF
// caller can put text into: fails at once with CS_FLAG_CHARACTER.
inline int64_t refuse_text(cs_state *s, uchar **, uchar *, uchar **, uchar *)
{
    return freeze_fail(s, CS_FLAG_CHARACTER);
}

// Copies length bytes and answers the destination (the UTF-32 wire places
// units and escaped forms with it).
void *copy_unit_bytes(void *destination, const void *source, int64_t length);

} // namespace qxcoder

#endif
