// Converters whose one side is UTF-32: the caller's UTF-32 frozen into
// every wire encoding, and "F" tokens cooked into every caller encoding.
//
// Freeze: a first unit FF FE 00 00 or 00 00 FE FF is a byte-order mark
// that says in which order the caller's units are (00 00 FE FF: every unit
// is swapped); it is dropped and counted off the characters. Each unit is
// one character; what a wire cannot hold fails as its form says (a code of
// the supplementary planes into UCS-2 or old strings with CS_FLAG_CHARACTER, a
// surrogate code or one above 0x10FFFF without a flag); "F" takes every
// unit unchecked. A unit cut in two by the end of a piece waits in the
// state's partial bytes. The whole text is converted into the staging
// counter before the header goes out.
//
// Cook: the count units of the payload are checked and converted as they
// arrive, units after them dropped, then delivered.
#include "text/coder.h"

#include "text/utf.h"
#include "text/utf_staging.h"

#include <algorithm>
#include <cstring>

using namespace qxcoder;

namespace {

// The next 32-bit unit of [p, end), completing a unit that the previous
// span cut. False when the span ends first (its last bytes are kept).
bool next_unit(cs_state *s, const uchar *&p, const uchar *end, uint32_t &unit)
{
    if (s->partial_count == 0 && end - p >= 4) {
        std::memcpy(&unit, p, 4);
        p += 4;
        return true;
    }
    while (s->partial_count < 4 && p < end)
        s->partial[s->partial_count++] = *p++;
    if (s->partial_count < 4)
        return false;
    std::memcpy(&unit, s->partial, 4);
    s->partial_count = 0;
    return true;
}

// ---- Freeze ------------------------------------------------------------------

int64_t read_caller(cs_state *s, const uchar **cursor, const uchar *end, utf_wire w, stage_sink &out)
{
    qxutfcounter *c = s->counter;
    const uchar *p = *cursor;
    while (s->chars_left > 0) {
        if (w == utf_wire::utf32 && s->caller_order == 0 && s->partial_count == 0 && !(s->aux & kMarkTest)) {
            // Units in this machine's order go as they stand.
            const int64_t n = std::min<int64_t>((end - p) / 4, s->chars_left);
            if (n > 0) {
                if (!out.put(p, 4 * n))
                    return flag_fail(s, CS_FLAG_NONE);
                p += 4 * n;
                c->counters[1] += n;
                s->chars_left -= n;
                continue;
            }
        }
        uint32_t unit;
        if (!next_unit(s, p, end, unit)) {
            *cursor = p;
            return CS_STEP_CALLER_USED_UP;
        }
        if (s->aux & kMarkTest) {
            s->aux &= ~kMarkTest;
            if (unit == 0x0000FEFFu || unit == 0xFFFE0000u) {
                uchar bytes[4];
                std::memcpy(bytes, &unit, 4);
                s->caller_order = static_cast<uint8_t>(QXGetUTF32EndianType(bytes));
                --s->chars_left;
                continue;
            }
        }
        if (s->caller_order == 1)
            unit = swap32(unit);
        if (freeze_code(s, w, unit, out) < 0)
            return CS_STEP_FAILED;
        --s->chars_left;
    }
    *cursor = p;
    return CS_STEP_AGAIN;
}

int tail_flag(const cs_state *, const uchar *, const uchar *) { return CS_FLAG_OVERRUN; }

const freeze_family kCaller{read_caller, tail_flag};

// ---- Cook --------------------------------------------------------------------

int64_t read_wire(cs_state *s, const uchar **wire, const uchar *limit, utf_caller t, stage_sink &out)
{
    qxutfcounter *c = s->counter;
    const uchar *p = *wire;
    const int64_t count = s->chars_left;
    while (c->counters[1] < count) {
        uint32_t unit;
        if (!next_unit(s, p, limit, unit)) {
            *wire = p;
            return CS_STEP_WIRE_USED_UP;
        }
        // UTF-32 takes every unit and escaped text every code point,
        // surrogate codes included (they have an escaped form); the others
        // no surrogate code. Nothing but UTF-32 takes a unit above 0x10FFFF,
        // which is no character at all.
        const bool refused = unit > 0x10FFFF || (t != utf_caller::ascii && is_surrogate(unit));
        if (t != utf_caller::utf32 && refused) {
            *wire = p;
            return flag_fail(s, CS_FLAG_NONE);
        }
        if (cook_code(s, t, unit, out) < 0) {
            *wire = p;
            return CS_STEP_FAILED;
        }
    }
    *wire = p;
    return CS_STEP_AGAIN;
}

// Units after the count are dropped; an empty payload under a count
// delivers nothing.
const cook_family kWire{read_wire, QX_TE_UTF32, true, true};

} // namespace

namespace qxcoder {

void *copy_unit_bytes(void *destination, const void *source, int64_t length)
{
    if (length > 0)
        std::memcpy(destination, source, static_cast<size_t>(length));
    return destination;
}

} // namespace qxcoder

extern "C" {

// The UTF-32 caller's freeze converters, in the order put_start tries
// them, with the wire form each writes.
// The units unchecked: surrogate codes and codes above 0x10FFFF pass.
QX_CONVERTER(freeze_utf32_into_utf32, freeze_utf, utf_wire::utf32, kCaller)
QX_CONVERTER(freeze_utf32_into_ucs2, freeze_utf, utf_wire::ucs2, kCaller)
QX_CONVERTER(freeze_utf32_into_utf8, freeze_utf, utf_wire::utf8, kCaller)
QX_CONVERTER(freeze_utf32_into_utf16, freeze_utf, utf_wire::utf16, kCaller)
// A UTF caller cannot put text as bytes: the step fails at once.
QX_CONVERTER(freeze_utf32_into_bytes, refuse_text)
QX_CONVERTER(freeze_utf32_into_ascii, freeze_utf, utf_wire::ascii, kCaller)
QX_CONVERTER(freeze_utf32_into_oldstring, freeze_utf, utf_wire::old, kCaller)

// The marker, the count byte (compact, or a blank for payload / 4), then
// the first of UCS-2, UTF-8, UTF-16, UTF-32, escaped text, bytes the
// caller accepts.
QX_CONVERTER(cook_utf32, cook_header, QX_TE_UTF32, count_field::one_byte, 4)

// The UTF-32 wire's cook converters, in the order its entry tries them,
// with the caller form each delivers.
QX_CONVERTER(cook_utf32_into_ucs2, cook_utf, utf_caller::ucs2, kWire)
QX_CONVERTER(cook_utf32_into_utf8, cook_utf, utf_caller::utf8, kWire)
QX_CONVERTER(cook_utf32_into_utf16, cook_utf, utf_caller::utf16, kWire)
// The units unchecked.
QX_CONVERTER(cook_utf32_into_utf32, cook_utf, utf_caller::utf32, kWire)
QX_CONVERTER(cook_utf32_into_ascii, cook_utf, utf_caller::ascii, kWire)
QX_CONVERTER(cook_utf32_into_bytes, cook_utf, utf_caller::bytes, kWire)

} // extern "C"
