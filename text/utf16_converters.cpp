// Converters whose one side is UTF-16: the caller's UTF-16 frozen into
// every wire encoding, and "E" tokens cooked into every caller encoding.
//
// Freeze: a first unit FF FE or FE FF is a byte-order mark that says in
// which order the caller's units are (FE FF: every unit is swapped); it is
// dropped and counted off the characters. A lead surrogate must be
// followed by a trail and a trail must follow a lead (else
// CS_FLAG_CHARACTER, as for malformed UTF-8). A pair cut by the end of a
// piece waits for its trail in the staging counter's saved character, a
// unit cut in two in the state's partial bytes. The whole text is converted
// into the staging counter before the header goes out.
//
// Cook: the payload's units (in the sender's order, which is this
// machine's) are checked and converted as they arrive, then delivered; a
// caller that wants UTF-16 gets the payload as it stands.
#include "text/coder.h"

#include "text/utf.h"
#include "text/utf_staging.h"

#include <algorithm>
#include <cstring>

using namespace qxcoder;

namespace {

// The next 16-bit unit of [p, end), completing a unit whose first byte the
// previous span ended with. False when the span ends first (a lone last
// byte is kept in the partial bytes).
bool next_unit(cs_state *s, const uchar *&p, const uchar *end, uint16_t &unit)
{
    if (s->partial_count > 0) {
        if (p == end)
            return false;
        const uchar b[2] = {s->partial[0], *p++};
        s->partial_count = 0;
        std::memcpy(&unit, b, 2);
        return true;
    }
    if (end - p >= 2) {
        std::memcpy(&unit, p, 2);
        p += 2;
        return true;
    }
    if (end - p == 1) {
        s->partial[0] = *p++;
        s->partial_count = 1;
    }
    return false;
}

// Joins a unit to a lead surrogate waiting in the saved character. 1 with
// the character's code, 0 when the unit is a lead that now waits itself,
// -1 with the given flag for a lead without its trail or a trail alone.
int64_t character(cs_state *s, utfchar_record &ch, uint16_t unit, uint32_t *code, int malformed)
{
    if (ch.count == 1) {
        if (!is_trail(unit))
            return flag_fail(s, malformed);
        QXMakeUTF32FromSurrogatePair(ch.units.u16[0], unit, code);
        ch.count = 0;
        return 1;
    }
    if (is_lead(unit)) {
        ch.kind = QX_UTFCHAR_UTF16;
        ch.units.u16[0] = unit;
        ch.count = 1;
        return 0;
    }
    if (is_trail(unit))
        return flag_fail(s, malformed);
    *code = unit;
    return 1;
}

// ---- Freeze ------------------------------------------------------------------

int64_t read_caller(cs_state *s, const uchar **cursor, const uchar *end, utf_wire w, stage_sink &out)
{
    qxutfcounter *c = s->counter;
    utfchar_record &ch = c->saved;
    const uchar *p = *cursor;
    while (s->chars_left > 0) {
        if (w == utf_wire::utf16 && s->caller_order == 0 && s->partial_count == 0 && ch.count == 0 &&
            !(s->aux & kMarkTest)) {
            // Runs of whole characters in this machine's order go as they stand.
            const uchar *run = p;
            int64_t left = s->chars_left;
            while (left > 0 && end - p >= 2) {
                uint16_t u;
                std::memcpy(&u, p, 2);
                if (is_surrogate(u)) {
                    uint16_t trail = 0;
                    if (is_lead(u) && end - p >= 4)
                        std::memcpy(&trail, p + 2, 2);
                    if (!is_trail(trail))
                        break;
                    p += 4;
                } else {
                    p += 2;
                }
                --left;
            }
            if (p > run) {
                if (!out.put(run, p - run))
                    return flag_fail(s, CS_FLAG_NONE);
                c->counters[1] += s->chars_left - left;
                s->chars_left = left;
                continue;
            }
        }
        uint16_t unit;
        if (!next_unit(s, p, end, unit)) {
            *cursor = p;
            return CS_STEP_CALLER_USED_UP;
        }
        if (s->aux & kMarkTest) {
            s->aux &= ~kMarkTest;
            if (unit == 0xFEFF || unit == 0xFFFE) {
                uchar bytes[2];
                std::memcpy(bytes, &unit, 2);
                s->caller_order = static_cast<uint8_t>(QXGetUTF16EndianType(bytes));
                --s->chars_left;
                continue;
            }
        }
        if (s->caller_order == 1)
            unit = swap16(unit);
        uint32_t code;
        const int64_t r = character(s, ch, unit, &code, CS_FLAG_CHARACTER);
        if (r < 0)
            return CS_STEP_FAILED;
        if (r == 0)
            continue;
        if (freeze_code(s, w, code, out) < 0)
            return CS_STEP_FAILED;
        --s->chars_left;
    }
    *cursor = p;
    return CS_STEP_AGAIN;
}

// Units after the last announced character: a trail surrogate is a trail
// alone, anything else more text than announced.
int tail_flag(const cs_state *s, const uchar *p, const uchar *end)
{
    if (end - p >= 2) {
        uint16_t u;
        std::memcpy(&u, p, 2);
        if (s->caller_order == 1)
            u = swap16(u);
        if (is_trail(u))
            return CS_FLAG_CHARACTER;
    }
    return CS_FLAG_OVERRUN;
}

const freeze_family kCaller{read_caller, tail_flag};

// ---- Cook --------------------------------------------------------------------

int64_t read_wire(cs_state *s, const uchar **wire, const uchar *limit, utf_caller t, stage_sink &out)
{
    qxutfcounter *c = s->counter;
    utfchar_record &ch = c->saved;
    const uchar *p = *wire;
    const int64_t count = s->chars_left;
    while (c->counters[1] < count) {
        uint16_t unit;
        if (!next_unit(s, p, limit, unit)) {
            *wire = p;
            return CS_STEP_WIRE_USED_UP;
        }
        uint32_t code;
        const int64_t r = character(s, ch, unit, &code, CS_FLAG_NONE);
        if (r < 0 || (r == 1 && cook_code(s, t, code, out) < 0)) {
            *wire = p;
            return CS_STEP_FAILED;
        }
    }
    *wire = p;
    return CS_STEP_AGAIN;
}

const cook_family kWire{read_wire, QX_TE_UTF16, false, false};

} // namespace

extern "C" {

// The UTF-16 caller's freeze converters, in the order put_start tries
// them, with the wire form each writes.
QX_CONVERTER(freeze_utf16_into_utf16, freeze_utf, utf_wire::utf16, kCaller)
QX_CONVERTER(freeze_utf16_into_utf8, freeze_utf, utf_wire::utf8, kCaller)
QX_CONVERTER(freeze_utf16_into_utf32, freeze_utf, utf_wire::utf32, kCaller)
QX_CONVERTER(freeze_utf16_into_ucs2, freeze_utf, utf_wire::ucs2, kCaller)
// A UTF caller cannot put text as bytes: the step fails at once.
QX_CONVERTER(freeze_utf16_into_bytes, refuse_text)
QX_CONVERTER(freeze_utf16_into_ascii, freeze_utf, utf_wire::ascii, kCaller)
QX_CONVERTER(freeze_utf16_into_oldstring, freeze_utf, utf_wire::old, kCaller)

// The marker, the count (compact, or decimal up to a blank), then the
// first of UTF-16, UCS-2, UTF-8, UTF-32, escaped text, bytes the caller
// accepts.
QX_CONVERTER(cook_utf16, cook_header, QX_TE_UTF16, count_field::counted, 1)

// The UTF-16 wire's cook converters, in the order its entry tries them,
// with the caller form each delivers.
// The payload as it stands: no test of surrogates, no count of characters.
QX_CONVERTER(cook_utf16_into_utf16, cook_pass_through, 2)
QX_CONVERTER(cook_utf16_into_ucs2, cook_utf, utf_caller::ucs2, kWire)
QX_CONVERTER(cook_utf16_into_utf8, cook_utf, utf_caller::utf8, kWire)
QX_CONVERTER(cook_utf16_into_utf32, cook_utf, utf_caller::utf32, kWire)
QX_CONVERTER(cook_utf16_into_ascii, cook_utf, utf_caller::ascii, kWire)
QX_CONVERTER(cook_utf16_into_bytes, cook_utf, utf_caller::bytes, kWire)

} // extern "C"
