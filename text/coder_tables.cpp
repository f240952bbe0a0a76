// The coder's doors: which converter a put chooses for the caller's
// encoding and the peer's set, which cook entry reads a wire letter, and
// which converter a cook entry chooses for the caller's mask. Every step
// named here converts what is in hand and never blocks.
#include "text/coder.h"

#include "text/coder_internal.h"

namespace {

using namespace qxcoder;

enum condition : uint8_t {
    ANY,   // always a candidate when its wire encoding is allowed
    WHOLE, // only when the piece in hand holds the whole text
    OLD    // the old form: needs no bit, ends every row
};

struct wire_choice {
    uint8_t wire; // text_encoding k of the wire
    condition when;
    cs_step_fn step;
};

constexpr int kRow = 8;

// Put: per caller encoding, the wire encodings tried in order; the first
// whose bit the peer allows wins.
const wire_choice put_rows[7][kRow] = {
    {}, // no caller encoding 0
    // escaped 7-bit text
    {{QX_TE_ESCAPED, ANY, freeze_ascii_into_ascii},      // copied as it stands
     {QX_TE_UCS2, ANY, freeze_ascii_into_ucs2},          // header first, 2 bytes a unit
     {QX_TE_UTF8, ANY, freeze_ascii_into_utf8},          // staged, then header
     {QX_TE_UTF16, ANY, freeze_ascii_into_utf16},        // staged, then header
     {QX_TE_UTF32, ANY, freeze_ascii_into_utf32},        // staged, then header
     {QX_TE_BYTES, ANY, freeze_ascii_into_bytes},        // staged; codes 0-254 only
     {QX_TE_OLDSTRING, OLD, freeze_all_ascii_into_oldstring}, // block list, old header
     {}},
    // bytes
    {{QX_TE_BYTES, ANY, freeze_bytes_into_bytes},        // bytes as they are
     {QX_TE_ESCAPED, WHOLE, freeze_all_bytes_into_ascii}, // whole text: header first
     {QX_TE_UCS2, ANY, freeze_bytes_into_ucs2},          // 0x00 and the byte
     {QX_TE_UTF8, ANY, freeze_bytes_into_utf8},          // sized from the first piece
     {QX_TE_UTF16, ANY, freeze_bytes_into_utf16},        // one unit a byte
     {QX_TE_UTF32, ANY, freeze_bytes_into_utf32},        // through the staging queue
     {QX_TE_ESCAPED, ANY, freeze_some_bytes_into_ascii}, // pieces into blocks
     {QX_TE_OLDSTRING, OLD, freeze_all_bytes_into_oldstring}}, // block list, old header
    // UCS-2
    {{QX_TE_UCS2, ANY, freeze_ucs2_into_ucs2},           // units, high byte first
     {QX_TE_UTF8, ANY, freeze_ucs2_into_utf8},           // sized from the first piece
     {QX_TE_UTF16, ANY, freeze_ucs2_into_utf16},         // units as they are
     {QX_TE_UTF32, ANY, freeze_ucs2_into_utf32},         // through the staging queue
     {QX_TE_ESCAPED, WHOLE, freeze_all_ucs2_into_ascii}, // whole text: header first
     {QX_TE_ESCAPED, ANY, freeze_some_ucs2_into_ascii},  // pieces into blocks
     {QX_TE_OLDSTRING, OLD, freeze_all_ucs2_into_oldstring}, // block list, old header
     {}},
    // UTF-8
    {{QX_TE_UTF8, ANY, freeze_utf8_into_utf8},           // validated, staged
     {QX_TE_UTF16, ANY, freeze_utf8_into_utf16},         // staged
     {QX_TE_UTF32, ANY, freeze_utf8_into_utf32},         // header first
     {QX_TE_UCS2, ANY, freeze_utf8_into_ucs2},           // staged; BMP only
     {QX_TE_BYTES, ANY, freeze_utf8_into_bytes},         // always fails with CS_FLAG_CHARACTER
     {QX_TE_ESCAPED, ANY, freeze_utf8_into_ascii},       // staged
     {QX_TE_OLDSTRING, OLD, freeze_utf8_into_oldstring}, // staged, compact length
     {}},
    // UTF-16
    {{QX_TE_UTF16, ANY, freeze_utf16_into_utf16},        // staged
     {QX_TE_UTF8, ANY, freeze_utf16_into_utf8},          // staged
     {QX_TE_UTF32, ANY, freeze_utf16_into_utf32},        // staged
     {QX_TE_UCS2, ANY, freeze_utf16_into_ucs2},          // staged; no pairs
     {QX_TE_BYTES, ANY, freeze_utf16_into_bytes},        // always fails with CS_FLAG_CHARACTER
     {QX_TE_ESCAPED, ANY, freeze_utf16_into_ascii},      // staged
     {QX_TE_OLDSTRING, OLD, freeze_utf16_into_oldstring}, // staged, compact length
     {}},
    // UTF-32
    {{QX_TE_UTF32, ANY, freeze_utf32_into_utf32},        // staged
     {QX_TE_UCS2, ANY, freeze_utf32_into_ucs2},          // staged; BMP only
     {QX_TE_UTF8, ANY, freeze_utf32_into_utf8},          // staged
     {QX_TE_UTF16, ANY, freeze_utf32_into_utf16},        // staged
     {QX_TE_BYTES, ANY, freeze_utf32_into_bytes},        // always fails with CS_FLAG_CHARACTER
     {QX_TE_ESCAPED, ANY, freeze_utf32_into_ascii},      // staged
     {QX_TE_OLDSTRING, OLD, freeze_utf32_into_oldstring}, // staged, compact length
     {}},
};

struct caller_choice {
    uint8_t caller_bit;
    cs_step_fn step;
};

// Get: per wire encoding, the caller encodings tried in order; the first in
// the caller's mask wins.
const caller_choice cook_rows[8][6] = {
    {},
    // "A" escaped text
    {{QX_CALLER_ESCAPED, cook_ascii_into_ascii}, // whole escapes, straight from the window
     {QX_CALLER_UCS2, cook_ascii_into_ucs2},     // straight; pair escapes as two units
     {QX_CALLER_UTF8, cook_ascii_into_utf8},     // staged, then whole characters
     {QX_CALLER_UTF16, cook_ascii_into_utf16},   // staged, then whole units
     {QX_CALLER_UTF32, cook_ascii_into_utf32},   // straight
     {QX_CALLER_BYTES, cook_ascii_into_bytes}},  // straight; above 255 the replacement
    // "B" bytes
    {{QX_CALLER_BYTES, cook_bytes_into_bytes},
     {QX_CALLER_UCS2, cook_bytes_into_ucs2},
     {QX_CALLER_UTF8, cook_bytes_into_utf8},
     {QX_CALLER_UTF16, cook_bytes_into_utf16},
     {QX_CALLER_UTF32, cook_bytes_into_utf32},
     {QX_CALLER_ESCAPED, cook_bytes_into_ascii}},
    // "C" UCS-2
    {{QX_CALLER_UCS2, cook_ucs2_into_ucs2},
     {QX_CALLER_UTF8, cook_ucs2_into_utf8},
     {QX_CALLER_UTF16, cook_ucs2_into_utf16},
     {QX_CALLER_UTF32, cook_ucs2_into_utf32},
     {QX_CALLER_ESCAPED, cook_ucs2_into_ascii},
     {QX_CALLER_BYTES, cook_ucs2_into_bytes}},
    // "D" UTF-8
    {{QX_CALLER_UTF8, cook_utf8_into_utf8},
     {QX_CALLER_UCS2, cook_utf8_into_ucs2},
     {QX_CALLER_UTF16, cook_utf8_into_utf16},
     {QX_CALLER_UTF32, cook_utf8_into_utf32},
     {QX_CALLER_ESCAPED, cook_utf8_into_ascii},
     {QX_CALLER_BYTES, cook_utf8_into_bytes}},
    // "E" UTF-16
    {{QX_CALLER_UTF16, cook_utf16_into_utf16},
     {QX_CALLER_UCS2, cook_utf16_into_ucs2},
     {QX_CALLER_UTF8, cook_utf16_into_utf8},
     {QX_CALLER_UTF32, cook_utf16_into_utf32},
     {QX_CALLER_ESCAPED, cook_utf16_into_ascii},
     {QX_CALLER_BYTES, cook_utf16_into_bytes}},
    // "F" UTF-32
    {{QX_CALLER_UCS2, cook_utf32_into_ucs2},
     {QX_CALLER_UTF8, cook_utf32_into_utf8},
     {QX_CALLER_UTF16, cook_utf32_into_utf16},
     {QX_CALLER_UTF32, cook_utf32_into_utf32},
     {QX_CALLER_ESCAPED, cook_utf32_into_ascii},
     {QX_CALLER_BYTES, cook_utf32_into_bytes}},
    // "G" and the old form: old strings
    {{QX_CALLER_UCS2, cook_oldstring_into_ucs2},
     {QX_CALLER_UTF8, cook_oldstring_into_utf8},
     {QX_CALLER_UTF16, cook_oldstring_into_utf16},
     {QX_CALLER_UTF32, cook_oldstring_into_utf32},
     {QX_CALLER_ESCAPED, cook_oldstring_into_ascii},
     {QX_CALLER_BYTES, cook_oldstring_into_bytes}},
};

// Get: the entry that reads the rest of a token's header, by wire letter.
const cs_step_fn cook_entries[8] = {
    nullptr,
    cook_ascii,     // "A": marker, compact or decimal count
    cook_bytes,     // "B": marker, one-byte count
    cook_ucs2,      // "C": marker, one-byte count
    cook_utf8,      // "D": marker, compact or decimal count
    cook_utf16,     // "E": marker, compact or decimal count
    cook_utf32,     // "F": marker, one-byte count
    cook_oldstring, // "G" and old-form tokens: no marker, no count
};

} // namespace

namespace qxcoder {

cs_step_fn choose_wire(const cs_state *s, bool whole)
{
    const int caller = qx_te_from_caller_bit(s->caller_encoding);
    if (!caller)
        return nullptr;
    for (const wire_choice &c : put_rows[caller]) {
        if (!c.step)
            break;
        if (c.when == OLD)
            return c.step;
        if (!(s->mask & (1u << c.wire)))
            continue;
        if (c.when == WHOLE && !whole)
            continue;
        return c.step;
    }
    return nullptr;
}

cs_step_fn choose_caller(cs_state *s, int wire_k)
{
    if (wire_k < QX_TE_FIRST || wire_k > QX_TE_LAST)
        return nullptr;
    for (const caller_choice &c : cook_rows[wire_k]) {
        if (s->caller_encoding & c.caller_bit) {
            s->caller_encoding = c.caller_bit;
            return c.step;
        }
    }
    return nullptr;
}

cs_step_fn cook_entry(int k) { return (k >= QX_TE_FIRST && k <= QX_TE_LAST) ? cook_entries[k] : nullptr; }

} // namespace qxcoder
