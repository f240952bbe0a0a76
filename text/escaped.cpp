// Escaped-text writers, the single-character writers and the scanner.
//
// The 38 writer, size and dispatcher functions are generated from one
// template: a source kind says how to take one character off its run, and
// the template writes, measures or dispatches over it.
#include "text/escaped.h"

#include "link/velotrix.h"
#include "text/utf.h"
#include "text/utf_tables.h"

#include <cstring>
#include <type_traits>

namespace {

// Stands in for each malformed UTF-8 or UTF-16 character. It goes through form_length like other
// codes, so without an NL match it takes the six bytes \:FFFD and counts as one character.
constexpr uint64_t kReplacement = 0xFFFD;

// ---- Written form of one code point ------------------------------------------

// The NL code as the writers compare it; `on` is false for the plain forms.
struct NewLine {
    // The flag is needed because 0 is a possible NL code: comparing the code alone would make the
    // plain forms write character 0 as \n instead of \000.
    bool on;
    uint64_t code;
};

// The writer and the size function both take their lengths from here, and put_form picks the form
// by this length, so the three must change together. The order of the tests matters: the NL code
// comes first, so code 10 gives 4 bytes (\012) in the plain form and 2 (\n) when it is the NL
// code.
inline int form_length(uint64_t c, NewLine nl)
{
    if (nl.on && c == nl.code)
        return 2;
    if (c < 32 || (c >= 127 && c <= 255))
        return 4;
    if (c == 92)
        return 2;
    if (c < 127)
        return 1;
    // Surrogate values that arrive as plain units also land here, so D800 from a 16-bit or UTF-32
    // source is written as \:D800.
    if (c <= 0xFFFF)
        return 6;
    if (c <= 0x10FFFF)
        return 12;
    // No form exists. Zero makes put_codes stop before the character and makes encoded_size give
    // up its whole total.
    return 0;
}

// A byte written as itself: printable, not the backslash, not the NL code.
inline bool is_plain(unsigned char b, NewLine nl)
{
    // Must accept exactly the bytes for which form_length answers 1, because the loops that use it
    // copy or count the byte without asking form_length.
    return b >= 32 && b <= 126 && b != 92 && !(nl.on && b == nl.code);
}

constexpr char kHex[] = "0123456789ABCDEF";

// Writes the low 16 bits of v as six bytes and adds no NUL; the caller has already checked the
// room.
inline char *put_hex(uint32_t v, char *out)
{
    out[0] = '\\';
    out[1] = ':';
    out[2] = kHex[(v >> 12) & 0xF];
    out[3] = kHex[(v >> 8) & 0xF];
    out[4] = kHex[(v >> 4) & 0xF];
    out[5] = kHex[v & 0xF];
    return out + 6;
}

// Writes the form whose length form_length gave (len > 0).
inline char *put_form(uint64_t c, int len, NewLine nl, char *out)
{
    switch (len) {
    case 1:
        *out = static_cast<char>(c);
        return out + 1;
    case 2:
        out[0] = '\\';
        // Length 2 is shared by the NL code and the backslash. The NL test comes first, as in
        // form_length, so a backslash chosen as the NL code is written as \n.
        out[1] = (nl.on && c == nl.code) ? 'n' : '\\';
        return out + 2;
    case 4:
        out[0] = '\\';
        // Three bits per digit, highest first: 200 gives 3, 1, 0 and is written as \310. The
        // largest value here, 255, gives \377, so three digits are enough.
        out[1] = static_cast<char>('0' + ((c >> 6) & 7));
        out[2] = static_cast<char>('0' + ((c >> 3) & 7));
        out[3] = static_cast<char>('0' + (c & 7));
        return out + 4;
    case 6:
        return put_hex(static_cast<uint32_t>(c), out);
    default: {
        // Splits the code into a surrogate pair. For 1F600, v is F600; its upper bits 3D give D83D
        // and its lower ten bits 200 give DE00, so the text is \:D83D\:DE00.
        const uint32_t v = static_cast<uint32_t>(c) - 0x10000;
        out = put_hex(0xD800 + (v >> 10), out);
        return put_hex(0xDC00 + (v & 0x3FF), out);
    }
    }
}

// ---- Source kinds ----------------------------------------------------------------
// Each says: whether each byte below 0x80 is a character of its own (so that
// runs of printable bytes can be copied as they stand), the unit type (the
// one its row in escaped.h names), whether a run may start at its first
// unit, what the size function answers for a NULL source, and how to take
// one character (advancing the pointer).

struct Bytes {
    static constexpr bool ascii_bytes = true;
    using unit = unsigned char;
    static bool starts_run(const unit *) { return true; }
    static int64_t null_size(int64_t) { return 0; }
    static uint64_t take(const unit *&p) { return *p++; }
};

// Takes units as they stand, without looking at surrogates: the units D83D DE00 are two characters
// here but one in Utf16, though the escaped text is the same.
struct Units16 {
    static constexpr bool ascii_bytes = false;
    using unit = uint16_t;
    static bool starts_run(const unit *) { return true; }
    static int64_t null_size(int64_t) { return 0; }
    static uint64_t take(const unit *&p) { return *p++; }
};

// The count is in pairs, so take moves two bytes for each character. The first byte is the high
// one: 20 AC gives 20AC on a host of either byte order.
struct BytePairs {
    static constexpr bool ascii_bytes = false;
    using unit = unsigned char;
    static bool starts_run(const unit *) { return true; }
    static int64_t null_size(int64_t) { return 0; }
    static uint64_t take(const unit *&p)
    {
        const uint64_t c = (uint64_t{p[0]} << 8) | p[1];
        p += 2;
        return c;
    }
};

struct Utf8 {
    static constexpr bool ascii_bytes = true;
    using unit = unsigned char;
    // Asked only about the first unit of a run. A byte that cannot start a character makes the
    // whole call answer the count, while the same byte later in the run becomes the replacement
    // character.
    static bool starts_run(const unit *p) { return qxutf::pattern_length(*p) != 0; }
    static int64_t null_size(int64_t count) { return count; }
    // Decodes by bit pattern (as QXMakeUTF32FromUTF8); a sequence cut short
    // by a byte that does not continue it, or a byte that cannot start one,
    // is one malformed character.
    static uint64_t take(const unit *&p)
    {
        const int length = qxutf::pattern_length(*p);
        if (length <= 1) {
            // Length 0 marks a byte that cannot start a character. It is consumed alone, so the
            // walk always moves on.
            const uint64_t c = length == 1 ? *p : kReplacement;
            ++p;
            return c;
        }
        // Checks each byte before looking at the one after it, so reading stops at the first byte
        // that breaks the sequence. With E2 82 41 the pointer moves by two and 41 is left as the
        // next character.
        for (int i = 1; i < length; ++i)
            if (!qxutf::is_continuation(p[i])) {
                p += i;
                return kReplacement;
            }
        const uint32_t code = qxutf::decode_utf8(p, length);
        p += length;
        return code;
    }
};

struct Utf16 {
    static constexpr bool ascii_bytes = false;
    using unit = uint16_t;
    static bool starts_run(const unit *p) { return !qxutf::is_trail_surrogate(*p); }
    static int64_t null_size(int64_t count) { return count; }
    static uint64_t take(const unit *&p)
    {
        const uint16_t u = *p;
        if (u < 0xD800 || u > 0xDFFF) {
            ++p;
            return u;
        }
        // The next unit is read only after a lead surrogate, so a run that ends in one needs a
        // readable unit behind it. D83D DE00 gives 10000 + F400 + 200 = 1F600.
        if (u <= 0xDBFF && qxutf::is_trail_surrogate(p[1])) {
            const uint32_t code = 0x10000 + ((uint32_t{u} - 0xD800) << 10) + (p[1] - 0xDC00u);
            p += 2;
            return code;
        }
        // Consumes only the unpaired surrogate; the unit after it is read afresh as the next
        // character.
        ++p;
        return kReplacement;
    }
};

// Units are not checked here: a surrogate value is written as one hex escape, and a value above
// 10FFFF is turned away by form_length.
struct Utf32 {
    static constexpr bool ascii_bytes = false;
    using unit = uint32_t;
    static bool starts_run(const unit *) { return true; }
    static int64_t null_size(int64_t) { return 0; }
    static uint64_t take(const unit *&p) { return *p++; }
};

// A 32-bit NL code is widened with its sign, so a negative one matches no
// character.
inline NewLine new_line(uint64_t nl) { return {true, nl}; }
inline NewLine new_line(int32_t nl) { return {true, static_cast<uint64_t>(static_cast<int64_t>(nl))}; }
constexpr NewLine kNoNewLine{false, 0};

// ---- The template -------------------------------------------------------------------

template <class Source>
int64_t put_codes(const typename Source::unit *source, int64_t count, char **cursor,
                  const char *end, NewLine nl)
{
    // With nothing to do or a missing pointer the count goes back unchanged, even a negative one,
    // and the cursor is not touched.
    if (count <= 0 || !source || !cursor || !*cursor || !end)
        return count;
    if (!Source::starts_run(source))
        return count;
    char *out = *cursor;
    int64_t left = count;
    while (left > 0) {
        if constexpr (Source::ascii_bytes) {
            // Copies a run of plain bytes without measuring each one. It stops at the end of the
            // window, at the end of the count or at the first byte that needs an escape, which the
            // code below handles.
            while (left > 0 && out < end && is_plain(*source, nl)) {
                *out++ = static_cast<char>(*source++);
                --left;
            }
            if (left == 0)
                break;
        }
        const typename Source::unit *next = source;
        const uint64_t c = Source::take(next);
        const int len = form_length(c, nl);
        // An unwritable code and a lack of room stop the writer in the same way, before any byte
        // of the character is out. With bytes 61 01 and four bytes of room, "a" is written, three
        // bytes remain, \001 needs four, and the answer is 1 with the cursor moved by one.
        if (len == 0 || end - out < len)
            break;
        out = put_form(c, len, nl, out);
        source = next;
        --left;
    }
    *cursor = out;
    // The source position is not handed back; the caller has to work it out from the number of
    // characters written.
    return left;
}

template <class Source>
int64_t encoded_size(const typename Source::unit *source, int64_t count, NewLine nl)
{
    // Differs from the writer, which hands a negative count back. The NULL test must follow this
    // one and come before starts_run, which may read the first unit.
    if (count <= 0)
        return 0;
    if (!source)
        return Source::null_size(count);
    if (!Source::starts_run(source))
        return count;
    int64_t total = 0;
    for (int64_t i = 0; i < count; ++i) {
        if constexpr (Source::ascii_bytes) {
            // The same shortcut as in put_codes: a plain byte adds one. Both must use the same
            // test, or the size would not match what is written.
            if (is_plain(*source, nl)) {
                ++source;
                ++total;
                continue;
            }
        }
        const int len = form_length(Source::take(source), nl);
        // One unwritable code makes the whole answer 0, dropping what was added up so far, so 0
        // for a positive count does not mean an empty result.
        if (len == 0)
            return 0;
        total += len;
    }
    return total;
}

// The end pointer decides what the untyped cursor points to: an int64_t that receives the size
// when end is NULL, otherwise a char * that put_codes advances. Passing the wrong kind of pointer
// is not noticed by the compiler.
template <class Source>
int64_t dispatch(const typename Source::unit *source, int64_t count, void *cursor, const char *end,
                 NewLine nl)
{
    if (!end) {
        if (cursor)
            *static_cast<int64_t *>(cursor) = encoded_size<Source>(source, count, nl);
        return 0;
    }
    return put_codes<Source>(source, count, static_cast<char **>(cursor), end, nl);
}

} // namespace

// The six functions of one row of QX_ESCAPED_WRITER_ROWS: dispatcher,
// writer and size function, each plain and with the NL code.
#define QX_ESCAPED_WRITERS(Source, Dispatch, Put, Size, Unit, NlType)                          \
    static_assert(std::is_same_v<Source::unit, Unit>);                                          \
    extern "C" int64_t Dispatch(const Unit *s, int64_t n, void *c, const char *e)               \
    {                                                                                           \
        return dispatch<Source>(s, n, c, e, kNoNewLine);                                        \
    }                                                                                           \
    extern "C" int64_t Put(const Unit *s, int64_t n, char **c, const char *e)                   \
    {                                                                                           \
        return put_codes<Source>(s, n, c, e, kNoNewLine);                                       \
    }                                                                                           \
    extern "C" int64_t Size(const Unit *s, int64_t n)                                           \
    {                                                                                           \
        return encoded_size<Source>(s, n, kNoNewLine);                                          \
    }                                                                                           \
    extern "C" int64_t Dispatch##NL(const Unit *s, int64_t n, void *c, const char *e, NlType nl) \
    {                                                                                           \
        return dispatch<Source>(s, n, c, e, new_line(nl));                                      \
    }                                                                                           \
    extern "C" int64_t Put##_NL(const Unit *s, int64_t n, char **c, const char *e, NlType nl)  \
    {                                                                                           \
        return put_codes<Source>(s, n, c, e, new_line(nl));                                     \
    }                                                                                           \
    extern "C" int64_t Size##_NL(const Unit *s, int64_t n, NlType nl)                          \
    {                                                                                           \
        return encoded_size<Source>(s, n, new_line(nl));                                        \
    }

// Six rows of six functions give 36; the two QXConvertUCS2String functions below make 38. The
// static_assert stops the build if a row's unit type differs from its source kind's.
QX_ESCAPED_WRITER_ROWS(QX_ESCAPED_WRITERS)

#undef QX_ESCAPED_WRITERS

// ---- The second name of the 16-bit dispatcher ------------------------------------------

extern "C" int64_t QXConvertUCS2String(const uint16_t *source, int64_t count, void *cursor,
                                       const char *end)
{
    // Uses the same template instance as QXConvertUnicodeString, so both names give the same
    // result.
    return dispatch<Units16>(source, count, cursor, end, kNoNewLine);
}

extern "C" int64_t QXConvertUCS2StringNL(const uint16_t *source, int64_t count, void *cursor,
                                         const char *end, uint64_t nl)
{
    return dispatch<Units16>(source, count, cursor, end, new_line(nl));
}

// ---- Single characters ------------------------------------------------------------------

extern "C" int64_t QXConvertCharacter(uint64_t code, char **cursor)
{
    // Measured before anything is written, so a code without a form leaves the cursor where it
    // was.
    const int len = form_length(code, kNoNewLine);
    if (len == 0)
        return 0;
    if (cursor && *cursor)
        *cursor = put_form(code, len, kNoNewLine, *cursor);
    return len;
}

extern "C" int64_t QXConvertNewLine(char **cursor)
{
    if (cursor && *cursor) {
        (*cursor)[0] = '\\';
        (*cursor)[1] = 'n';
        *cursor += 2;
    }
    return 2;
}

// ---- Scanner ------------------------------------------------------------------------------

namespace {

// The callers treat these differently. QXNextChar answers -1 for both incomplete and invalid,
// while QXCharOffset stops and keeps its progress on incomplete but gives up on invalid. With
// no_code the characters were consumed but have no value.
enum class Scan { ok, incomplete, invalid, no_code };

struct Scanned {
    Scan status;
    int64_t code;     // for ok
    const char *next; // ok, no_code: after the character; incomplete: where it stopped
};

// A digit of the fixed-length forms, taken without validation.
inline uint32_t loose_hex(unsigned char b) { return (b & 0xFu) + (b > 0x40 ? 9u : 0u); }

// Letters of either case work because their low four bits start at 1 and 9 is added: "A" is 41,
// giving 1 + 9 = 10, and "f" is 66, giving 6 + 9 = 15. So "20AC" gives 20AC.
inline uint32_t loose_hex4(const char *p)
{
    return (loose_hex(p[0]) << 12) | (loose_hex(p[1]) << 8) | (loose_hex(p[2]) << 4) | loose_hex(p[3]);
}

// Strict, unlike loose_hex, because the \x form has no fixed length and the first byte that is not
// a digit has to end it.
inline int hex_digit(unsigned char b)
{
    if (b >= '0' && b <= '9')
        return b - '0';
    if (b >= 'a' && b <= 'f')
        return b - 'a' + 10;
    if (b >= 'A' && b <= 'F')
        return b - 'A' + 10;
    return -1;
}

// Reads one character in [p, limit). With `join` a lead-surrogate hex escape
// followed by a trail-surrogate one is read as one code point.
Scanned scan_char(const char *p, const char *limit, bool join, bool more)
{
    // Only a line continuation goes round again. It moves p past itself, so an incomplete
    // character after it is reported at its own start.
    for (;;) {
        if (p >= limit)
            return {Scan::incomplete, 0, p};
        // Read as unsigned so that bytes from 80 up give 128 to 255 and not negative codes, which
        // callers would take for -1 or -2.
        const auto b = static_cast<unsigned char>(*p);
        if (b != '\\')
            return {Scan::ok, b, p + 1};
        if (limit - p < 2)
            return {Scan::incomplete, 0, p};
        const auto e = static_cast<unsigned char>(p[1]);
        const char *q = p + 2;
        switch (e) {
        case '\n':
        case '\r':
            p = q; // line continuation
            continue;
        case 'a': return {Scan::ok, 7, q};
        case 'b': return {Scan::ok, 8, q};
        case 'f': return {Scan::ok, 12, q};
        case 'n': return {Scan::ok, 10, q};
        case 'r': return {Scan::ok, 13, q};
        case 't': return {Scan::ok, 9, q};
        case 'v': return {Scan::ok, 11, q};
        case '"':
        case '\'':
        case '?':
        case '\\':
            return {Scan::ok, e, q};
        case '.':
            // Too few digits are reported at the backslash, not at q, so the whole escape can be
            // read again once more input is there.
            if (limit - q < 2)
                return {Scan::incomplete, 0, p};
            return {Scan::ok, (loose_hex(q[0]) << 4) | loose_hex(q[1]), q + 2};
        case ':': {
            if (limit - q < 4)
                return {Scan::incomplete, 0, p};
            const uint32_t v = loose_hex4(q);
            q += 4;
            // Without join each hex escape stands alone. A trail surrogate that comes first is
            // also answered as it is.
            if (!join || v < 0xD800 || v > 0xDBFF)
                return {Scan::ok, v, q};
            if (q >= limit || *q != '\\')
                return {Scan::ok, v, q};
            // A backslash follows the lead, but there is no room for a full \:XXXX. If more input
            // may come, the lead is held back so that the pair can be read together later;
            // otherwise the lead alone is the character.
            if (limit - q < 6)
                return more ? Scanned{Scan::incomplete, 0, p} : Scanned{Scan::ok, v, q};
            if (q[1] != ':')
                return {Scan::ok, v, q};
            const uint32_t w = loose_hex4(q + 2);
            q += 6;
            // Both escapes have been passed by now, so the next read starts after the second one.
            if (w < 0xDC00 || w > 0xDFFF)
                return {Scan::no_code, 0, q};
            return {Scan::ok, 0x10000 + ((int64_t{v} - 0xD800) << 10) + (w - 0xDC00), q};
        }
        case 'x': {
            uint32_t v = 0;
            for (;;) {
                // Only a byte that is not a hex digit ends this form. "\x41" at the limit is
                // incomplete, while "\x41 " gives 41 hex and leaves the blank.
                if (q >= limit)
                    return {Scan::incomplete, 0, p};
                const int d = hex_digit(static_cast<unsigned char>(*q));
                if (d < 0)
                    return {Scan::ok, v, q};
                // Unsigned 32-bit arithmetic keeps the last eight digits: \x123456789 gives
                // 23456789.
                v = v * 16u + static_cast<uint32_t>(d);
                ++q;
            }
        }
        case '[': {
            const void *close = std::memchr(q, ']', static_cast<size_t>(limit - q));
            if (!close)
                return {Scan::incomplete, 0, p};
            const char *bracket = static_cast<const char *>(close);
            const int64_t code = QXLongNameToCharacterCode(q, bracket - q);
            // The scan goes on after the bracket whether or not the name has a code.
            return {code < 0 ? Scan::no_code : Scan::ok, code, bracket + 1};
        }
        default:
            if (e >= '0' && e <= '7') {
                uint32_t v = e - '0';
                // Takes up to three digits and stops early at another byte: "\7x" gives 7 and
                // leaves the x. Reaching the limit before the third digit is incomplete, since
                // another digit could follow. The largest value is \777, 511.
                for (int digits = 1; digits < 3; ++digits) {
                    if (q >= limit)
                        return {Scan::incomplete, 0, p};
                    if (*q < '0' || *q > '7')
                        break;
                    v = v * 8 + static_cast<uint32_t>(*q - '0');
                    ++q;
                }
                return {Scan::ok, v, q};
            }
            return {Scan::invalid, 0, p};
        }
    }
}

} // namespace

extern "C" int64_t QXNextChar(const char **cursor, const char *end, int more)
{
    if (!cursor || !*cursor)
        return -1;
    // The NUL lies outside the limit, so an empty text has no character to read and answers -1.
    const char *limit = end ? end : *cursor + strnlen(*cursor, 10);
    const Scanned s = scan_char(*cursor, limit, true, more != 0);
    switch (s.status) {
    case Scan::ok:
        *cursor = s.next;
        return s.code;
    case Scan::no_code:
        *cursor = s.next;
        return -2;
    default:
        // The cursor stays put even if scan_char had already gone past a line continuation, so a
        // retry reads that again too.
        return -1;
    }
}

extern "C" int64_t QXNextCharacter(const char **cursor, const char *end)
{
    return QXNextChar(cursor, end, 0);
}

extern "C" int64_t QXStringCharacter(const char *text, const char *end)
{
    // Works on a copy of the pointer, so the caller's text pointer is not moved.
    const char *p = text;
    return QXNextCharacter(&p, end);
}

// The offset must lie within the text (0 to length, or at least 0 for a
// NUL-terminated text); any other offset, or a length below -1, reads
// nothing and answers -1.
extern "C" int64_t QXNextCharacter0(const char *text, int64_t *offset, int64_t length)
{
    if (!text || !offset || length < -1 || *offset < 0 || (length >= 0 && *offset > length))
        return -1;
    const char *p = text + *offset;
    // When nothing is read p has not moved, so the offset is stored back with its old value; an
    // offset equal to the length answers -1 this way.
    const int64_t code = QXNextCharacter(&p, length == -1 ? nullptr : text + length);
    *offset = p - text;
    return code;
}

extern "C" int64_t QXCharOffset(const char **cursor, const char *end, int64_t count, int)
{
    if (!cursor || !*cursor || count <= 0)
        return count;
    const char *p = *cursor;
    const char *limit = end ? end : p + std::strlen(p);
    while (count > 0) {
        // Bytes other than a backslash are one character each and need no scan. The end of the
        // text falls through to scan_char, which reports it as incomplete.
        if (p < limit && *p != '\\') {
            ++p;
            --count;
            continue;
        }
        // Not joined, so \:D83D\:DE00 counts as two characters here, while QXNextChar reads it as
        // one.
        const Scanned s = scan_char(p, limit, false, false);
        // Returns before the cursor is stored, so the characters already skipped are given up as
        // well.
        if (s.status == Scan::invalid)
            return -1;
        // Also the normal way out at the end of the text: skipping 5 characters of "ab" leaves the
        // cursor at the end and answers 3.
        if (s.status == Scan::incomplete) {
            p = s.next;
            break;
        }
        // Reached for no_code too, so a long name without a code counts as one skipped character.
        p = s.next;
        --count;
    }
    *cursor = p;
    return count;
}

extern "C" int64_t QXCharacterOffset(const char **cursor, const char *end, int64_t count)
{
    return QXCharOffset(cursor, end, count, 0);
}

extern "C" const char *QXStringFirstPosFun(const char *text, string_pos *pos)
{
    if (pos) {
        pos->cursor = text;
        // A NULL text gives a record with both pointers NULL; strlen is not called on it.
        pos->end = text ? text + std::strlen(text) : nullptr;
    }
    return text;
}

// Any negative answer makes scan_char report no_code, which QXNextChar turns into -2 with the
// cursor after the closing bracket.
extern "C" int64_t QXLongNameToCharacterCode(const char *, int64_t) { return -2; }
