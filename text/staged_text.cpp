// Staged text out of the staging counter's queue: into the windows after
// its header (put), into the caller's buffers (get), whatever the converter
// that staged it.
#include "text/staged_text.h"

#include "link/bytes/queue.h"
#include "text/escaped.h"
#include "text/utf_staging.h"
#include "text/utfcounter.h"

#include <algorithm>

namespace qxcoder {

namespace {

// A code the escaped delivery holds back because the caller's buffer could
// not take its form; kept in the state's aux2 word (0 when none is held).
constexpr int64_t kHeldCode = int64_t{1} << 32;

int width_of(staged_form form)
{
    switch (form) {
    case staged_form::units16: return 2;
    case staged_form::units32:
    case staged_form::escaped: return 4;
    default: return 1;
    }
}

// The bytes of whole characters among the first n of the queue: n lowered
// until the byte after them is no continuation byte.
int64_t utf8_boundary(qxqueue *queue, int64_t n)
{
    while (n > 0) {
        const uint8_t *next = qxqueue_get_byte_from_offset(queue, n);
        if (!next || (*next & 0xC0) != 0x80)
            break;
        --n;
    }
    return n;
}

int64_t utf8_characters(const uchar *p, int64_t n)
{
    int64_t characters = 0;
    for (int64_t i = 0; i < n; ++i)
        characters += (p[i] & 0xC0) != 0x80;
    return characters;
}

int64_t finish(cs_state *s)
{
    keep_counter(s); // emptied, for the next token
    return get_done(s);
}

// The staged codes, each delivered as its whole escaped form.
int64_t deliver_codes(cs_state *s, uchar **caller, uchar *caller_end, const staged_delivery &d)
{
    qxutfcounter *counter = s->counter;
    for (;;) {
        uint32_t code;
        if (s->aux2 & kHeldCode) {
            code = static_cast<uint32_t>(s->aux2);
        } else {
            if (counter->counters[0] < 4)
                break;
            if (qxqueue_getn(counter->queue, &code, 4) != 4)
                return cook_fail(s, CS_FLAG_NONE);
            counter->counters[0] -= 4;
            s->aux2 = kHeldCode | code;
        }
        const int64_t size = QXConvertCharacter(code, nullptr);
        if (size > room(caller, caller_end))
            return CS_STEP_CALLER_USED_UP;
        if (size > 0) {
            char form[12];
            char *o = form;
            QXConvertCharacter(code, &o);
            copy_unit_bytes(*caller, form, size);
            *caller += size;
        }
        s->aux2 = 0;
        if (d.count != staged_count::keep)
            s->chars_left -= d.count == staged_count::characters ? 1 : size;
        if (!d.sized)
            s->bytes_delivered += size;
    }
    return finish(s);
}

} // namespace

int64_t write_staged(cs_state *s, uchar **wire, uchar *wire_end)
{
    if (s->state == CS_AT_STAGED_HEADER) {
        if (!copy_header(s, wire, wire_end))
            return CS_STEP_WIRE_USED_UP;
        s->state = CS_AT_STAGED_OUT;
    }
    qxutfcounter *counter = s->counter;
    if (s->state != CS_AT_STAGED_OUT || !counter)
        return freeze_fail(s, CS_FLAG_NONE);
    while (counter->counters[0] > 0) {
        const int64_t n = std::min(room(wire, wire_end), counter->counters[0]);
        if (n == 0)
            return CS_STEP_WIRE_USED_UP;
        if (qxqueue_getn(counter->queue, *wire, n) != n)
            return freeze_fail(s, CS_FLAG_NONE);
        *wire += n;
        counter->counters[0] -= n;
        s->bytes_left -= n;
    }
    keep_counter(s); // emptied, for the next token
    return put_done(s);
}

int64_t deliver_staged(cs_state *s, uchar **caller, uchar *caller_end, const staged_delivery &d)
{
    qxutfcounter *counter = s->counter;
    if (!counter)
        return cook_fail(s, CS_FLAG_NONE);
    if (d.form == staged_form::escaped)
        return deliver_codes(s, caller, caller_end, d);
    const int width = width_of(d.form);
    while (counter->counters[0] > 0) {
        const int64_t left = counter->counters[0];
        int64_t n = std::min(room(caller, caller_end), left);
        if (n < left)
            n = d.form == staged_form::utf8 ? utf8_boundary(counter->queue, n) : n - n % width;
        if (n <= 0)
            return CS_STEP_CALLER_USED_UP;
        if (qxqueue_getn(counter->queue, *caller, n) != n)
            return cook_fail(s, CS_FLAG_NONE);
        switch (d.count) {
        case staged_count::keep: break;
        case staged_count::characters:
            s->chars_left -= d.form == staged_form::utf8 ? utf8_characters(*caller, n) : n / width;
            break;
        case staged_count::bytes: s->chars_left -= n; break;
        }
        *caller += n;
        counter->counters[0] -= n;
        if (!d.sized)
            s->bytes_delivered += n;
    }
    return finish(s);
}

} // namespace qxcoder
