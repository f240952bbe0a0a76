// Converters for UCS-2: a UCS-2 caller's text frozen into each wire
// encoding, and "C" tokens cooked into each caller encoding. A unit is a
// character whatever its value: a surrogate unit passes unchanged into
// UCS-2, UTF-16 and UTF-32, is its own hex escape in escaped text, and
// fails only where UTF-8 has no form for it. On the wire a "C" unit is two
// bytes, the most significant first; on the caller's side units are in the
// machine's order.
#include "text/ucs2_converters.h"

#include "text/escaped.h"
#include "text/oldstring.h"
#include "text/unit_steps.h"

#include <algorithm>
#include <cstring>

using namespace qxcoder;
using namespace qxcoder::units;

namespace {

const uint16_t *as_units(const uchar *p) { return reinterpret_cast<const uint16_t *>(p); }

int64_t escaped_size(const uchar *units, int64_t n) { return ucs2_escaped_size(as_units(units), n); }

int64_t escaped_write(const uchar *units, int64_t n, uchar **cursor, uchar *end)
{
    char *out = reinterpret_cast<char *>(*cursor);
    const int64_t rest = QXConvertUCS2String(as_units(units), n, &out, reinterpret_cast<const char *>(end));
    *cursor = reinterpret_cast<uchar *>(out);
    return rest;
}

int64_t old_size(const uchar *units, int64_t n)
{
    int64_t size = 0;
    QXOldConvertUCS2String(as_units(units), n, &size, nullptr);
    return size;
}

int64_t old_write(const uchar *units, int64_t n, uchar **cursor, uchar *end)
{
    return QXOldConvertUCS2String(as_units(units), n, cursor, end);
}

// Starts the block list with the header room and hands every piece to
// piece, which stays the state's step until the last one has come.
int64_t start_pieces(cs_state *s, uchar **caller, uchar *caller_end, uchar **wire, uchar *wire_end,
                     cs_step_fn piece)
{
    if (s->state == CS_AT_FAILED)
        return CS_STEP_FAILED;
    if (!start_blocks(s))
        return freeze_fail(s, CS_FLAG_MEMORY);
    s->state = CS_AT_BLOCKS;
    return continue_in(s, caller, caller_end, wire, wire_end, piece);
}

} // namespace

extern "C" {

int64_t ucs2_escaped_size(const uint16_t *units, int64_t n)
{
    if (!units || n <= 0)
        return 0;
    int64_t size = 0;
    QXConvertUCS2String(units, n, &size, nullptr);
    return size;
}

// ---- Freeze ----------------------------------------------------------------------------

// "C": the units, most significant byte first; L = 2n + 3.
QX_CONVERTER(freeze_ucs2_into_ucs2, freeze_fixed<QX_TE_UCS2>, 2)

// "D": the UTF-8 form of each unit. A text whole in the piece in hand is
// sized, and looked through for surrogate units, in one pass before its
// header; a text in pieces is staged until the last piece. Either way a
// surrogate unit fails the token before any of it is written.
QX_CONVERTER(freeze_ucs2_into_utf8, freeze_utf8, 2, CS_FLAG_NONE)

// "E": the units unchanged, in the machine's order; compact count,
// L = 2n + count field + 2.
QX_CONVERTER(freeze_ucs2_into_utf16, freeze_fixed<QX_TE_UTF16>, 2)

// "F": each unit zero-extended to 32 bits, in the machine's order;
// L = 4n + 3. The units go straight into the window: with the header out
// first, a step that had to allocate could only fail in the middle of the
// token.
QX_CONVERTER(freeze_ucs2_into_utf32, freeze_fixed<QX_TE_UTF32>, 2)

// "A" from a text whole in the piece in hand: the header (L from the
// escaped size of all the units) first, then the escapes written into each
// window, whole escapes only. A piece that holds less goes the piecewise
// way.
QX_CONVERTER(freeze_all_ucs2_into_ascii, freeze_whole_into_ascii, 2, freeze_some_ucs2_into_ascii,
             escaped_size, escaped_write)

// "A" from a text in pieces: the block list begins with the header room,
// then _r1_f takes every piece.
QX_CONVERTER(freeze_some_ucs2_into_ascii, start_pieces, _r1_f)

QX_CONVERTER(_r1_f, freeze_into_blocks, 2, full_ascii_header, escaped_size, escaped_write)

// The old form: the block list begins with the header room, then _s1_f
// takes every piece.
QX_CONVERTER(freeze_ucs2_into_oldstring, start_pieces, _s1_f)

QX_CONVERTER(_s1_f, freeze_into_blocks, 2, old_header, old_size, old_write)

QX_CONVERTER(freeze_all_ucs2_into_oldstring, continue_in, freeze_ucs2_into_oldstring)

// ---- Cook ("C" tokens) --------------------------------------------------------------------

// The marker and the one-byte count (a blank: half the payload's length),
// then the first of UCS-2, UTF-8, UTF-16, UTF-32, escaped text and bytes
// that the caller accepts.
QX_CONVERTER(cook_ucs2, cook_header, QX_TE_UCS2, count_field::one_byte, 2)

// Straight from the window, a byte that a window cut from its unit kept for
// the next one.
QX_CONVERTER(cook_ucs2_into_ucs2, cook_direct_into<QX_CALLER_UCS2>, 2)

// Straight from the window, whole escapes only; characters left counts
// units, not escape bytes.
QX_CONVERTER(cook_ucs2_into_ascii, cook_direct_into<QX_CALLER_ESCAPED>, 2)

// Straight from the window: the low byte of a unit below 256, else the
// replacement byte.
QX_CONVERTER(cook_ucs2_into_bytes, cook_direct_into<QX_CALLER_BYTES>, 2)

// Staged as UTF-8 (a surrogate unit fails the token); the byte size is the
// whole UTF-8 size before anything is delivered; whole characters go out.
QX_CONVERTER(cook_ucs2_into_utf8, cook_staged, 2, utf_caller::utf8, CS_FLAG_NONE)

// Staged as units in the machine's order; the byte size is twice the units.
QX_CONVERTER(cook_ucs2_into_utf16, cook_staged, 2, utf_caller::ucs2, CS_FLAG_NONE)

// Staged as zero-extended 32-bit units; the byte size rises as they go out.
QX_CONVERTER(cook_ucs2_into_utf32, cook_staged, 2, utf_caller::utf32, CS_FLAG_NONE)

} // extern "C"
