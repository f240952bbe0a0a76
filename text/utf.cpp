// Byte and unit tests, byte order and the one-character makers.
#include "text/utf.h"

#include "link/velotrix.h"
#include "text/utf_tables.h"

extern "C" {

const unsigned char utf16_byte_order_mark[2] = {0xFF, 0xFE};
const unsigned char utf32_byte_order_mark[4] = {0x00, 0x00, 0xFE, 0xFF};

// ---- UTF-8 byte tests -------------------------------------------------------

int qx_get_sizeof_utf8_char(int byte) { return qxutf::pattern_length(static_cast<unsigned char>(byte)); }

int qx_byte_is_utf8_header_and_get_size(int byte) { return qx_get_sizeof_utf8_char(byte); }

int qx_byte_is_utf8_header(int byte) { return qxutf::pattern_length(static_cast<unsigned char>(byte)) != 0; }

int qx_byte_is_utf8_secondary(int byte) { return qxutf::is_continuation(static_cast<unsigned char>(byte)); }

int qx_utf8_character_length_from_header(int byte)
{
    return qxutf::wellformed_length(static_cast<unsigned char>(byte));
}

// ---- Record tests -------------------------------------------------------------

int qx_utfchar_is_done(const utfchar_record *record)
{
    if (!record)
        return -1;
    if (record->count == 0)
        return 0;
    switch (record->kind) {
    case QX_UTFCHAR_UTF8: {
        // A byte that cannot lead a well-formed character has length -1, which no count equals, so
        // such a record never becomes done. With E2 first the answer turns to 1 at the third byte.
        return record->count == qxutf::wellformed_length(record->units.bytes[0]);
    }
    case QX_UTFCHAR_UTF16: {
        const uint16_t first = record->units.u16[0];
        // A unit outside D800-DFFF is whole by itself; a surrogate needs a second unit, whose
        // value is not tested here.
        if (first < 0xD800 || first > 0xDFFF)
            return 1;
        return record->count == 2;
    }
    case QX_UTFCHAR_UTF32:
        return record->count == 4;
    default:
        return 0;
    }
}

// The table of well-formed UTF-8 byte sequences: the range of the second
// byte depends on the first, every later byte is 80-BF.
int qx_utf8_is_valid_next_byte(const utfchar_record *record, int byte)
{
    if (!record)
        return 0;
    const auto c = static_cast<unsigned char>(byte);
    // This entry matters only from count 1 on; for an empty record the stored byte means nothing
    // and case 0 looks up the new byte instead.
    const qxutf::ByteClass &first = qxutf::kByteClasses[record->units.bytes[0]];
    switch (record->count) {
    case 0:
        return qxutf::kByteClasses[c].wellformed_length > 0;
    case 1:
        return c >= first.second_low && c <= first.second_high;
    case 2:
        // The length test keeps a two-byte character from taking a third byte.
        return first.wellformed_length >= 3 && qxutf::is_continuation(c);
    case 3:
        return qxutf::is_continuation(c);
    default:
        return 0;
    }
}

// ---- UTF-16 unit tests ----------------------------------------------------------

int qx_short_is_utf16_header(uint16_t unit) { return unit < 0xDC00 || unit > 0xDFFF; }

int qx_short_is_utf16_secondary(uint16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// ---- Byte order ---------------------------------------------------------------------

void qx_switch_byte_order(void *unit, int width)
{
    if (!unit)
        return;
    auto *b = static_cast<unsigned char *>(unit);
    unsigned char t;
    if (width == 2) {
        t = b[0], b[0] = b[1], b[1] = t;
        return;
    }
    // The outer pair is swapped first, then the inner: 01 02 03 04 becomes 04 02 03 01, then 04 03
    // 02 01.
    t = b[0], b[0] = b[3], b[3] = t;
    t = b[1], b[1] = b[2], b[2] = t;
}

// The UTF-16 freeze reader stores this answer as its caller order, where 1 makes it swap every
// unit.
int QXGetUTF16EndianType(const unsigned char *bytes)
{
    if (bytes[0] == 0xFF)
        return bytes[1] == 0xFE ? 0 : 2;
    if (bytes[0] == 0xFE)
        return bytes[1] == 0xFF ? 1 : 2;
    return 2;
}

// FF FE 00 00 also answers 0 in the UTF-16 test, so only this one, reading up to four bytes, tells
// the two marks apart.
int QXGetUTF32EndianType(const unsigned char *bytes)
{
    if (bytes[0] == 0xFF)
        return bytes[1] == 0xFE && bytes[2] == 0x00 && bytes[3] == 0x00 ? 0 : 2;
    if (bytes[0] == 0x00)
        return bytes[1] == 0x00 && bytes[2] == 0xFE && bytes[3] == 0xFF ? 1 : 2;
    return 2;
}

void QXMakeUTF32ByteorderMark(unsigned char *buffer)
{
    buffer[0] = 0xFF;
    buffer[1] = 0xFE;
    buffer[2] = 0x00;
    buffer[3] = 0x00;
}

// ---- Character makers ---------------------------------------------------------------

int QXMakeUTF32FromUTF8(const unsigned char *bytes, int length, uint32_t *code)
{
    if (!bytes || !code || length < 1 || length > 4)
        return 0;
    *code = qxutf::decode_utf8(bytes, length);
    // Success says only that the arguments were usable; range and surrogate tests on the code are
    // left to the caller, as QXMakeUTF16FromUTF8 does.
    return 1;
}

int QXMakeUTF8FromUTF32(uint32_t code, unsigned char *bytes, int *size)
{
    // Four bytes of room are required even for a one-byte character, so no branch below has to
    // test the room again.
    if (!bytes || !size || *size < 4)
        return 0;
    // Refused before anything is written, so the buffer and size stay as they were.
    if ((code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF)
        return 0;
    if (code <= 0x7F) {
        bytes[0] = static_cast<unsigned char>(code);
        *size = 1;
    } else if (code <= 0x7FF) {
        // U+00E9 gives C3 A9: the top bits 3 go into the lead, the low six bits 29 into the
        // continuation byte.
        bytes[0] = static_cast<unsigned char>(0xC0 | (code >> 6));
        bytes[1] = static_cast<unsigned char>(0x80 | (code & 0x3F));
        *size = 2;
    } else if (code <= 0xFFFF) {
        bytes[0] = static_cast<unsigned char>(0xE0 | (code >> 12));
        bytes[1] = static_cast<unsigned char>(0x80 | ((code >> 6) & 0x3F));
        bytes[2] = static_cast<unsigned char>(0x80 | (code & 0x3F));
        *size = 3;
    } else {
        // U+1F600 gives F0 9F 98 80. The limit 0x10FFFF keeps the lead at F4 or below.
        bytes[0] = static_cast<unsigned char>(0xF0 | (code >> 18));
        bytes[1] = static_cast<unsigned char>(0x80 | ((code >> 12) & 0x3F));
        bytes[2] = static_cast<unsigned char>(0x80 | ((code >> 6) & 0x3F));
        bytes[3] = static_cast<unsigned char>(0x80 | (code & 0x3F));
        *size = 4;
    }
    return 1;
}

// A count below 1 names no unit at all and fails, so that the pair branch
// never reads units the caller did not give.
int QXMakeUTF8FromUTF16(const uint16_t *units, int count, unsigned char *bytes, int *size)
{
    if (!units || !bytes || !size || count < 1)
        return 0;
    uint32_t code;
    if (count == 1) {
        if (units[0] >= 0xD800 && units[0] <= 0xDFFF)
            return 0;
        code = units[0];
    } else {
        // Only the low ten bits of each unit are used, so the caller must pass a lead and then its
        // trail. D83D DE00 gives 10000 + F400 + 200 = 1F600, and the largest sum is 10FFFF.
        code = 0x10000 + ((static_cast<uint32_t>(units[0]) & 0x3FF) << 10) + (units[1] & 0x3FFu);
    }
    return QXMakeUTF8FromUTF32(code, bytes, size);
}

// A four-byte character becomes a surrogate pair and the size says 2, the
// number of units written, whatever room was given. A decoded surrogate code
// or a code above 0x10FFFF has no UTF-16 form and fails; an overlong
// four-byte form of a code below 0x10000 gives its one unit.
int QXMakeUTF16FromUTF8(const unsigned char *bytes, int length, uint16_t *units, int *size)
{
    if (!bytes || !units || !size || *size < 2 || length < 1 || length > 4)
        return 0;
    uint32_t code;
    // The result can be ignored because the tests above already cover every reason for failure, so
    // code is set.
    QXMakeUTF32FromUTF8(bytes, length, &code);
    if (code >= 0xD800 && code <= 0xDFFF)
        return 0;
    if (length < 4 || code <= 0xFFFF) {
        units[0] = static_cast<uint16_t>(code);
        *size = 1;
        return 1;
    }
    // The split below has no range test: 0x110000 would give DC00, a trail, in the lead's place.
    if (code > 0x10FFFF)
        return 0;
    QXMakeSurrogatePairFromUTF32(code, &units[0], &units[1]);
    *size = 2;
    return 1;
}

int QXMakeUTF16FromUTF32(uint32_t code, uint16_t *units, int *size)
{
    if (!units || !size || *size < 2)
        return 0;
    if ((code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF)
        return 0;
    if (code <= 0xFFFF) {
        units[0] = static_cast<uint16_t>(code);
        *size = 1;
        return 1;
    }
    QXMakeSurrogatePairFromUTF32(code, &units[0], &units[1]);
    *size = 2;
    return 1;
}

int QXMakeUTF32FromUTF16(const uint16_t *units, int count, uint32_t *code)
{
    if (!units || !code)
        return 0;
    // One unit becomes the code as it stands, without the surrogate test that QXMakeUTF8FromUTF16
    // makes.
    if (count == 1) {
        *code = units[0];
        return 1;
    }
    if (count == 2)
        return QXMakeUTF32FromSurrogatePair(units[0], units[1], code);
    return 0;
}

// D7C0 is D800 less 40, which takes off 0x10000 before the shift. 1F600 gives 7D + D7C0 = D83D and
// 200 + DC00 = DE00.
int QXMakeSurrogatePairFromUTF32(uint32_t code, uint16_t *lead, uint16_t *trail)
{
    *lead = static_cast<uint16_t>((code >> 10) + 0xD7C0);
    *trail = static_cast<uint16_t>((code & 0x3FF) + 0xDC00);
    return 1;
}

// The constant is (D800 << 10) + DC00 - 10000, removing both surrogate bases and restoring the
// offset in one step. D83D DE00 gives 360F400 + DE00 - 35FDC00 = 1F600. The units are not tested,
// so callers check them first, as the UTF-16 converters do.
int QXMakeUTF32FromSurrogatePair(uint16_t lead, uint16_t trail, uint32_t *code)
{
    *code = (static_cast<uint32_t>(lead) << 10) + trail - 0x35FDC00u;
    return 1;
}

} // extern "C"
