// Converters from bytes: a byte-string caller's text frozen into each wire
// encoding, and "B" tokens cooked into each caller encoding. Every byte is
// one character with the code 0-255, which every encoding can hold; the
// only failure is a lack of memory.
#include "text/bytes_converters.h"

#include "text/coder.h"
#include "text/escaped.h"
#include "text/oldstring.h"
#include "text/unit_steps.h"

#include <algorithm>
#include <cstring>

using namespace qxcoder;
using namespace qxcoder::units;

namespace {

int64_t old_size(const uchar *bytes, int64_t n)
{
    int64_t size = 0;
    QXOldConvertByteString(bytes, n, &size, nullptr);
    return size;
}

int64_t old_write(const uchar *bytes, int64_t n, uchar **cursor, uchar *end)
{
    return QXOldConvertByteString(bytes, n, cursor, end);
}

int64_t escaped_write(const uchar *bytes, int64_t n, uchar **cursor, uchar *end)
{
    char *out = reinterpret_cast<char *>(*cursor);
    const int64_t rest = _put_8bit_codes(bytes, n, &out, reinterpret_cast<const char *>(end));
    *cursor = reinterpret_cast<uchar *>(out);
    return rest;
}

} // namespace

extern "C" {

int64_t bytes_escaped_size(const unsigned char *bytes, int64_t n)
{
    if (!bytes || n <= 0)
        return 0;
    int64_t size = 0;
    QXConvertByteString(bytes, n, &size, nullptr);
    return size;
}

// ---- Freeze ----------------------------------------------------------------------------

// "B": the bytes as they are; count byte 0x40 + n below 64, else a blank;
// L = n + 3.
QX_CONVERTER(freeze_bytes_into_bytes, freeze_fixed<QX_TE_BYTES>, 1)

// "A" from a text whole in the piece in hand: the header (L from the
// escaped size of the whole text) first, then the escaped form written
// into each window, whole escapes only. Chosen only for a whole text; a
// piece that holds less goes the piecewise way.
QX_CONVERTER(freeze_all_bytes_into_ascii, freeze_whole_into_ascii, 1, freeze_some_bytes_into_ascii,
             bytes_escaped_size, escaped_write)

// "A" from a text in pieces: each piece's escaped form in a block of its
// own behind the header room; the header once the last piece has come.
QX_CONVERTER(freeze_some_bytes_into_ascii, freeze_into_blocks, 1, full_ascii_header, bytes_escaped_size,
             escaped_write)

// "C": each byte as the unit 0x00, b; L = 2n + 3.
QX_CONVERTER(freeze_bytes_into_ucs2, freeze_fixed<QX_TE_UCS2>, 1)

// "D": a byte below 128 as itself, else its two-byte form. The whole text
// in the piece in hand is sized at once and its header goes first; a text
// in pieces is staged until the last piece.
QX_CONVERTER(freeze_bytes_into_utf8, freeze_utf8, 1, CS_FLAG_MEMORY)

// "E": each byte as one 16-bit unit in the machine's order; compact count,
// L = 2n + count field + 2.
QX_CONVERTER(freeze_bytes_into_utf16, freeze_fixed<QX_TE_UTF16>, 1)

// "F": each byte as one 32-bit unit in the machine's order; L = 4n + 3.
// The units go straight into the window: with the header out first, a
// step that had to allocate could only fail in the middle of the token.
QX_CONVERTER(freeze_bytes_into_utf32, freeze_fixed<QX_TE_UTF32>, 1)

// The old form: each piece's old-string form in a block of its own behind
// the header room; old_header once the last piece has come.
QX_CONVERTER(freeze_bytes_into_oldstring, freeze_into_blocks, 1, old_header, old_size, old_write)

QX_CONVERTER(freeze_all_bytes_into_oldstring, continue_in, freeze_bytes_into_oldstring)

// ---- Cook ("B" tokens) --------------------------------------------------------------------

// The marker and the one-byte count (a blank: the payload's length), then
// the first of bytes, UCS-2, UTF-8, UTF-16, UTF-32 and escaped text that
// the caller accepts.
QX_CONVERTER(cook_bytes, cook_header, QX_TE_BYTES, count_field::one_byte, 1)

QX_CONVERTER(cook_bytes_into_bytes, cook_direct_into<QX_CALLER_BYTES>, 1)

// Whole escapes only: one that does not fit waits for the next buffer.
QX_CONVERTER(cook_bytes_into_ascii, cook_direct_into<QX_CALLER_ESCAPED>, 1)

QX_CONVERTER(cook_bytes_into_ucs2, cook_direct_into<QX_CALLER_UCS2>, 1)

QX_CONVERTER(cook_bytes_into_utf32, cook_direct_into<QX_CALLER_UTF32>, 1)

// The whole payload is staged as UTF-8 first; the byte size is its total
// before anything is delivered, then whole characters go out.
QX_CONVERTER(cook_bytes_into_utf8, cook_staged, 1, utf_caller::utf8, CS_FLAG_MEMORY)

// Staged as 16-bit units; the byte size is twice the characters.
QX_CONVERTER(cook_bytes_into_utf16, cook_staged, 1, utf_caller::ucs2, CS_FLAG_MEMORY)

} // extern "C"
