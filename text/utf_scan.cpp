// Steppers, counters, and the comparison and search of UTF texts. None of
// them validates: malformed text still gives characters and numbers.
#include "text/utf.h"

#include "link/velotrix.h"
#include "text/ascii_scan.h"
#include "text/utf_tables.h"

#include <cstring>

namespace {

inline uint16_t swap16(uint16_t u) { return static_cast<uint16_t>((u >> 8) | (u << 8)); }

inline uint32_t swap32(uint32_t u)
{
    return (u >> 24) | ((u >> 8) & 0xFF00u) | ((u << 8) & 0xFF0000u) | (u << 24);
}

// Loads that do not assume the text is aligned (the comparison takes its
// texts as untyped bytes).
inline uint16_t load16(const unsigned char *p)
{
    uint16_t u;
    std::memcpy(&u, p, 2);
    return u;
}

inline uint32_t load32(const unsigned char *p)
{
    uint32_t u;
    std::memcpy(&u, p, 4);
    return u;
}

// Assembles one UTF-8 character without validating it. A lead byte (by bit
// pattern) starts the character afresh, dropping a partial one before it; a
// continuation byte is appended while the record has room and skipped once
// it holds four bytes; F8-FF is skipped. Every byte looked at is consumed.
// Answers true when the record holds a whole character before `end`.
bool assemble_utf8(const unsigned char *&p, const unsigned char *end, utfchar_record &record)
{
    record.kind = QX_UTFCHAR_UTF8;
    record.count = 0;
    while (p < end) {
        const unsigned char b = *p++;
        if (qxutf::pattern_length(b) != 0) {
            record.units.bytes[0] = b;
            record.count = 1;
        } else if (qxutf::is_continuation(b)) {
            if (record.count < 4)
                record.units.bytes[record.count++] = b;
        }
        if (record.count != 0 && record.count == qxutf::wellformed_length(record.units.bytes[0]))
            return true;
    }
    return false;
}

// The same over 16-bit units read by `load` (which swaps when asked). A unit
// that is not a trail surrogate starts the character afresh; a trail
// surrogate after a lead completes the pair; a trail surrogate with nothing
// before it is a character of one unit on its own.
template <class Load>
bool assemble_utf16(const unsigned char *&p, const unsigned char *end, utfchar_record &record,
                    Load load)
{
    record.kind = QX_UTFCHAR_UTF16;
    record.count = 0;
    while (end - p >= 2) {
        const uint16_t u = load(p);
        p += 2;
        if (!qxutf::is_trail_surrogate(u)) {
            record.units.u16[0] = u;
            record.count = 1;
            if (!qxutf::is_surrogate(u))
                return true;
        } else if (record.count == 0) {
            record.units.u16[0] = u;
            record.count = 1;
            return true;
        } else {
            record.units.u16[1] = u;
            record.count = 2;
            return true;
        }
    }
    return false;
}

} // namespace

extern "C" {

// ---- Steppers -------------------------------------------------------------------

int QXNextUTF8FromUTF8String(const unsigned char **cursor, int64_t *remaining,
                             unsigned char *buffer, int *size)
{
    if (!cursor || !*cursor || !remaining || !buffer || !size || *size != 4 || *remaining < 0)
        return 0;
    if (*remaining == 0)
        return -1;
    const unsigned char *p = *cursor;
    utfchar_record record;
    if (!assemble_utf8(p, *cursor + *remaining, record))
        return 0;
    std::memcpy(buffer, record.units.bytes, static_cast<size_t>(record.count));
    *size = record.count;
    *remaining -= p - *cursor;
    *cursor = p;
    return 1;
}

int QXNextUTF16FromUTF16String(const uint16_t **cursor, int64_t *remaining, uint16_t *units,
                               int *size, int order)
{
    if (!cursor || !*cursor || !remaining || !units || !size || *size != 2 || *remaining < 0)
        return 0;
    if (*remaining == 0)
        return -1;
    const auto *start = reinterpret_cast<const unsigned char *>(*cursor);
    const unsigned char *p = start;
    utfchar_record record;
    bool complete;
    if (order == 1)
        complete = assemble_utf16(p, start + 2 * *remaining, record,
                                  [](const unsigned char *q) { return swap16(load16(q)); });
    else
        complete = assemble_utf16(p, start + 2 * *remaining, record, load16);
    if (!complete)
        return 0;
    units[0] = record.units.u16[0];
    if (record.count == 2)
        units[1] = record.units.u16[1];
    *size = record.count;
    *remaining -= (p - start) / 2;
    *cursor = reinterpret_cast<const uint16_t *>(p);
    return 1;
}

int QXNextUTF32FromUTF8String(const unsigned char **cursor, int64_t *remaining, uint32_t *code)
{
    if (!cursor || !*cursor || !remaining || !code || *remaining < 0)
        return 0;
    if (*remaining == 0)
        return -1;
    int length = qxutf::pattern_length(**cursor);
    if (length == 0)
        length = 1;
    if (*remaining < length)
        return 0;
    *code = qxutf::decode_utf8(*cursor, length);
    *cursor += length;
    *remaining -= length;
    return 1;
}

// ---- Counters ---------------------------------------------------------------------
// A negative length is refused like a NULL text.

int QXCountUnicodePointsInUTF8String(const unsigned char *bytes, int64_t length, int64_t *points)
{
    if (!bytes || !points || length < 0)
        return 0;
    *points = qxutf::count_utf8_leads(bytes, length);
    return 1;
}

int QXCountUnicodePointsInUTF16String(const uint16_t *units, int64_t length, int64_t *points,
                                      int order)
{
    if (!units || !points || length < 0)
        return 0;
    int64_t n = 0;
    for (int64_t i = 0; i < length; ++i) {
        const uint16_t u = order == 1 ? swap16(units[i]) : units[i];
        n += !qxutf::is_trail_surrogate(u);
    }
    *points = n;
    return 1;
}

int QXCountUTF8SizeOfUTF16String(const uint16_t *units, int64_t length, int64_t *size, int order)
{
    if (!units || !size || length < 0)
        return 0;
    int64_t n = 0;
    for (int64_t i = 0; i < length; ++i) {
        const uint16_t u = order == 1 ? swap16(units[i]) : units[i];
        if (u >= 0xD800 && u <= 0xDBFF)
            n += 4;
        else if (u >= 0xDC00 && u <= 0xDFFF)
            n += 0;
        else if (u <= 0x7F)
            n += 1;
        else if (u <= 0x7FF)
            n += 2;
        else
            n += 3;
    }
    *size = n;
    return 1;
}

// A surrogate code counts 0 in the first position and 3 in any later one.
int QXCountUTF8SizeOfUTF32String(const uint32_t *codes, int64_t length, int64_t *size, int order)
{
    if (!codes || !size || length < 0)
        return 0;
    int64_t n = 0;
    for (int64_t i = 0; i < length; ++i) {
        const uint32_t c = order == 1 ? swap32(codes[i]) : codes[i];
        if (c <= 0x7F)
            n += 1;
        else if (c <= 0x7FF)
            n += 2;
        else if (c <= 0xFFFF)
            n += (i == 0 && c >= 0xD800 && c <= 0xDFFF) ? 0 : 3;
        else if (c <= 0x10FFFF)
            n += 4;
    }
    *size = n;
    return 1;
}

int QXCountUTF16SizeOfUTF8String(const unsigned char *bytes, int64_t length, int64_t *units)
{
    if (!bytes || !units || length < 0)
        return 0;
    int64_t n = 0;
    for (int64_t i = 0; i < length; ++i) {
        const unsigned char b = bytes[i];
        if (b >= 0xF8)
            return 0;
        if (b >= 0xF0)
            n += 2;
        else if (b < 0x80 || b >= 0xC0)
            n += 1;
    }
    *units = n;
    return 1;
}

int QXCountUTF16SizeOfUTF32String(const uint32_t *codes, int64_t length, int64_t *units, int order)
{
    if (!codes || !units || length < 0)
        return 0;
    int64_t n = 0;
    for (int64_t i = 0; i < length; ++i) {
        const uint32_t c = order == 1 ? swap32(codes[i]) : codes[i];
        if (c >= 0xD800 && c <= 0xDFFF)
            return 0;
        n += (c >= 0x10000 && c <= 0x10FFFF) ? 2 : 1;
    }
    *units = n;
    return 1;
}

int QXCountUTF8SizeOfByteString(const unsigned char *bytes, int64_t length, int64_t *size)
{
    if (!bytes || !size || length < 0)
        return 0;
    int64_t n = length;
    for (int64_t i = 0; i < length; ++i)
        n += bytes[i] >= 0x80;
    *size = n;
    return 1;
}

int QXCountUTF8SizeOfAsciiString(const unsigned char *, int64_t, int64_t *) { return 1; }

// ---- Comparison and search ------------------------------------------------------------

// Kinds 1 and 2 assemble and decode one character of each text at a time;
// kind 3 compares 32-bit units. Every kind answers -2 when either text ends
// before n characters have been compared, so that a text never reads past
// the length it was given and a shorter text never matches a longer one.
int qxutf__strncmp(const void *text1, int64_t length1, const void *text2, int64_t length2,
                   int64_t n, int kind)
{
    if (!text1 || !text2 || kind < 1 || kind > 3)
        return -2;
    if (n < 1)
        return 0;
    if (length1 < 0)
        length1 = 0;
    if (length2 < 0)
        length2 = 0;
    const auto *p1 = static_cast<const unsigned char *>(text1);
    const auto *p2 = static_cast<const unsigned char *>(text2);

    if (kind == 3) {
        const int64_t units1 = length1 / 4, units2 = length2 / 4;
        for (int64_t i = 0; i < n; ++i) {
            if (i >= units1 || i >= units2)
                return -2;
            const uint32_t a = load32(p1 + 4 * i), b = load32(p2 + 4 * i);
            if (a != b)
                return a < b ? -1 : 1;
        }
        return 0;
    }

    const unsigned char *end1, *end2;
    if (kind == 2) {
        end1 = p1 + (length1 & ~int64_t{1});
        end2 = p2 + (length2 & ~int64_t{1});
    } else {
        end1 = p1 + length1;
        end2 = p2 + length2;
    }
    uint32_t c1 = 0, c2 = 0;
    while (n > 0) {
        utfchar_record r1, r2;
        if (kind == 1) {
            if (!assemble_utf8(p1, end1, r1) || !assemble_utf8(p2, end2, r2))
                return -2;
            if (!QXMakeUTF32FromUTF8(r1.units.bytes, r1.count, &c1) ||
                !QXMakeUTF32FromUTF8(r2.units.bytes, r2.count, &c2))
                return -2;
        } else {
            if (!assemble_utf16(p1, end1, r1, load16) || !assemble_utf16(p2, end2, r2, load16))
                return -2;
            if (!QXMakeUTF32FromUTF16(r1.units.u16, r1.count, &c1) ||
                !QXMakeUTF32FromUTF16(r2.units.u16, r2.count, &c2))
                return -2;
        }
        --n;
        if (c1 != c2)
            break;
    }
    if (c1 == c2)
        return 0;
    return c1 < c2 ? -1 : 1;
}

// Kind 2 takes the haystack's length in bytes and steps it in units; kind 3
// gives the comparison only the units left after each position.
const void *qxutf__strstr(const void *haystack, int64_t length, int64_t units, const void *needle,
                          int64_t needle_length, int64_t n, int order, int kind)
{
    if (!haystack || !needle || kind < 1 || kind > 3)
        return nullptr;
    const auto *hay = static_cast<const unsigned char *>(haystack);
    if (kind == 3) {
        for (int64_t i = 0; i < units; ++i) {
            const unsigned char *position = hay + 4 * i;
            if (qxutf__strncmp(position, 4 * (units - i), needle, needle_length, n, 3) == 0)
                return position;
        }
        return nullptr;
    }
    if (length < 0)
        length = 0;
    if (kind == 1) {
        const unsigned char *position = hay;
        int64_t remaining = length;
        for (;;) {
            if (qxutf__strncmp(position, remaining, needle, needle_length, n, 1) == 0)
                return position;
            unsigned char buffer[4];
            int size = 4;
            if (QXNextUTF8FromUTF8String(&position, &remaining, buffer, &size) != 1)
                return nullptr;
        }
    }
    const auto *position = static_cast<const uint16_t *>(haystack);
    int64_t remaining_units = length / 2;
    for (;;) {
        if (qxutf__strncmp(position, 2 * remaining_units, needle, needle_length, n, 2) == 0)
            return position;
        uint16_t buffer[2];
        int size = 2;
        if (QXNextUTF16FromUTF16String(&position, &remaining_units, buffer, &size, order) != 1)
            return nullptr;
    }
}

} // extern "C"
