// The coder's start and recovery steps: put_start chooses the wire
// encoding, get_start reads the letter and chooses the cook entry,
// get_recover_from_error passes over the payload of a failed token.
#include "text/coder.h"

#include "text/coder_internal.h"
#include "text/escaped.h"

#include <algorithm>
#include <cstdint>

using namespace qxcoder;

extern "C" {

int64_t put_start(cs_state *s, unsigned char **caller, unsigned char *caller_end, unsigned char **wire,
                  unsigned char *wire_end)
{
    if (!s)
        return CS_STEP_FAILED;
    if (s->state == CS_AT_FAILED)
        return CS_STEP_FAILED;
    const int caller_k = qx_te_from_caller_bit(s->caller_encoding);
    release_leftovers(s); // what a given-up token left
    s->error_flag = CS_FLAG_NONE;
    if (!caller_k)
        return freeze_fail(s, CS_FLAG_NONE);

    // The piece's length, in bytes, and the announced count: both must fit
    // the header that staging builds, so anything from 10^16 up is refused
    // before a byte is written.
    const bool no_text = textless(caller);
    const int64_t length = no_text ? textless_length(caller_end) : caller_end - *caller;
    if (length < 0 || length >= kMaxAnnounced || s->chars_left >= kMaxAnnounced)
        return freeze_fail(s, CS_FLAG_SEQUENCE);

    s->aux = 0;
    if (caller_k == QX_TE_ESCAPED && s->chars_left < 0) {
        if (no_text) {
            // Only the byte length is announced: the text comes in pieces
            // that nobody has counted.
            return enter_converter(s, caller, caller_end, wire, wire_end, freeze_ascii_of_unknown_count);
        }
        // The piece is the whole text: count it, every escape read to its end.
        const char *q = reinterpret_cast<const char *>(*caller);
        const char *end = reinterpret_cast<const char *>(caller_end);
        const int64_t rest = QXCharOffset(&q, end, INT64_MAX, 0);
        if (rest < 0 || q != end)
            return freeze_fail(s, CS_FLAG_CHARACTER);
        s->chars_left = INT64_MAX - rest;
        s->aux = kWholeCounted;
    }

    bool whole = false;
    if (!no_text) {
        const int64_t unit = caller_k == QX_TE_UCS2 ? 2 : 1;
        whole = length % unit == 0 && s->chars_left == length / unit;
    }
    const cs_step_fn step = choose_wire(s, whole);
    if (!step)
        return freeze_fail(s, CS_FLAG_NONE);
    return enter_converter(s, caller, caller_end, wire, wire_end, step);
}

int64_t get_start(cs_state *s, unsigned char **caller, unsigned char *caller_end, unsigned char **wire,
                  unsigned char *wire_end)
{
    if (!s || s->state != 2)
        return CS_STEP_FAILED;
    s->error_flag = CS_FLAG_NONE;
    int k;
    if ((s->token_type & 0xF6) == 0x22) {
        // A text token: its letter is the first payload byte.
        if (s->bytes_left <= 0)
            return cook_fail(s, CS_FLAG_MALFORMED);
        if (room(wire, wire_end) == 0)
            return CS_STEP_WIRE_USED_UP;
        const int letter = **wire;
        ++*wire;
        --s->bytes_left;
        k = qx_te_from_letter(letter);
        if (!k)
            return cook_fail(s, CS_FLAG_MALFORMED);
        s->mask = static_cast<uint8_t>(1u << k);
    } else {
        // An old-form token: the whole payload is an old string.
        k = QX_TE_OLDSTRING;
        s->mask = 0x80;
    }
    release_leftovers(s); // what a given-up token left
    s->bytes_delivered = 0;
    s->partial_count = 0;
    s->header_left = 0;
    s->state = CS_AT_MARKER;
    s->step = cook_entry(k);
    return s->step(s, caller, caller_end, wire, wire_end);
}

int64_t get_recover_from_error(cs_state *s, unsigned char **, unsigned char *, unsigned char **wire,
                               unsigned char *wire_end)
{
    if (!s)
        return CS_STEP_FAILED;
    if (s->bytes_left > 0) {
        const int64_t n = std::min(s->bytes_left, room(wire, wire_end));
        *wire += n;
        s->bytes_left -= n;
        if (s->bytes_left > 0)
            return CS_STEP_WIRE_USED_UP;
    }
    s->bytes_left = 0;
    return get_done(s);
}

} // extern "C"
