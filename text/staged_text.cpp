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

} // namespace

int64_t deliver_codes(cs_state *s, uchar **caller, uchar *caller_end, staged_delivery d)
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
    keep_counter(s); // emptied, for the next token
    return get_done(s);
}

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

} // namespace qxcoder
