// The rest of a text token's header on the get side, after the letter: the
// marker, the count field in the form of the wire encoding, then the
// caller encoding chosen from the wire's row. Every cook entry is this
// step with its wire's field.
#include "text/coder_internal.h"

namespace qxcoder {

namespace {

// Saturating value * 10 + digit.
int64_t add_digit(int64_t value, int64_t digit)
{
    return value > (INT64_MAX - digit) / 10 ? INT64_MAX : value * 10 + digit;
}

// Takes one byte of the count field: true while the field goes on, false
// once it has ended; *failed when the byte fails the token.
bool count_byte(cs_state *s, count_field field, int unit_bytes, int b, bool *failed)
{
    switch (field) {
    case count_field::one_byte:
        // A compact byte; a blank: the payload's bytes / unit_bytes; any
        // other byte leaves the count as it was.
        if (b & 0x40)
            s->chars_left = b & 0x3F;
        else if (b == ' ')
            s->chars_left = s->bytes_left / unit_bytes;
        return false;
    case count_field::counted:
        // A compact byte, or decimal digits up to a blank; a lone blank or
        // another first byte leaves the count as it was, another byte after
        // digits fails the token.
        if (s->count_digits == 0) {
            if (b & 0x40) {
                s->chars_left = b & 0x3F;
                return false;
            }
            if (b < '0' || b > '9')
                return false;
            s->chars_left = b - '0';
            s->count_digits = 1;
            return true;
        }
        if (b == ' ')
            return false;
        if (b < '0' || b > '9') {
            *failed = true;
            return false;
        }
        break;
    case count_field::escaped:
        // A compact byte, or digits up to a blank, every byte before the
        // blank a digit of value byte - 0x30 mod 256; a blank alone fails.
        if (s->count_digits == 0) {
            if (b & 0x40) {
                s->chars_left = b & 0x3F;
                return false;
            }
            if (b == ' ') {
                *failed = true;
                return false;
            }
        } else if (b == ' ') {
            return false;
        }
        s->chars_left = add_digit(s->chars_left < 0 ? 0 : s->chars_left, (b - 0x30) & 0xFF);
        if (s->count_digits < 255)
            ++s->count_digits;
        return true;
    }
    s->chars_left = add_digit(s->chars_left, b - '0');
    if (s->count_digits < 255)
        ++s->count_digits;
    return true;
}

} // namespace

int64_t cook_header(cs_state *s, uchar **caller, uchar *caller_end, uchar **wire, uchar *wire_end, int k,
                    count_field field, int unit_bytes)
{
    if (s->state == CS_AT_MARKER) {
        if (s->bytes_left <= 0)
            return cook_fail(s, CS_FLAG_MALFORMED);
        if (room(wire, wire_end) == 0)
            return CS_STEP_WIRE_USED_UP;
        s->marker = **wire;
        ++*wire;
        --s->bytes_left;
        s->count_digits = 0;
        if (field == count_field::escaped)
            s->chars_left = 0;
        s->state = CS_AT_COUNT;
    }
    if (s->state == CS_AT_COUNT) {
        for (;;) {
            if (s->bytes_left <= 0)
                return cook_fail(s, CS_FLAG_MALFORMED); // the payload ends inside the count
            if (room(wire, wire_end) == 0)
                return CS_STEP_WIRE_USED_UP;
            const int b = **wire;
            ++*wire;
            --s->bytes_left;
            bool failed = false;
            const bool more = count_byte(s, field, unit_bytes, b, &failed);
            if (failed)
                return cook_fail(s, CS_FLAG_MALFORMED);
            if (!more)
                break;
        }
    }
    const cs_step_fn step = choose_caller(s, k);
    if (!step)
        return cook_fail(s, CS_FLAG_NONE);
    s->aux = 0;
    s->aux2 = 0;
    return enter_converter(s, caller, caller_end, wire, wire_end, step);
}

} // namespace qxcoder
