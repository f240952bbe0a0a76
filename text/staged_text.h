// Staged text going out of the stream's staging counter. The freeze
// converters that convert a whole text before its header is known all
// write the staged header and the counter's queue into the windows here;
// the cook converters that convert a whole payload (or a gathered old
// string) first all hand the queue to the caller's buffers here. What
// differs between the cook converters is the form the queue holds and what
// the reader is told as the text goes out; both are a staged_delivery.
// C++ only; nothing here is exported.
#ifndef VELOTRIX_TEXT_STAGED_TEXT_H
#define VELOTRIX_TEXT_STAGED_TEXT_H

#include "link/bytes/queue.h"
#include "text/ascii_scan.h"
#include "text/coder_internal.h"
#include "text/utfcounter.h"

#include <algorithm>
#include <cstdint>

namespace qxcoder {

// What the queue holds and how much of it one buffer takes.
enum class staged_form : uint8_t {
    bytes,   // bytes, as many as the buffer holds
    utf8,    // UTF-8: whole characters, one the buffer would cut waits
    units16, // 16-bit units: whole units
    units32, // 32-bit units: whole units
    escaped  // 32-bit codes, each delivered as its whole escaped form
};

// What characters left does while the text goes out (0 once it is done).
enum class staged_count : uint8_t {
    keep,       // keeps the value the staging left
    characters, // falls by each character (a UTF-8 character, a unit, a code)
    bytes       // falls by each byte delivered
};

struct staged_delivery {
    staged_form form;
    staged_count count;
    // Bytes delivered was settled before the delivery (the reader sizes a
    // buffer from it); otherwise it rises by the bytes that go out.
    bool sized;
};

// The escaped form of deliver_staged: the staged 32-bit codes, each
// delivered as its whole escaped form.
int64_t deliver_codes(cs_state *s, uchar **caller, uchar *caller_end, staged_delivery d);

// Copies the counter's queue into the caller's buffer as far as it takes
// it: CS_STEP_CALLER_USED_UP while text remains. Once the queue is empty
// the counter is kept emptied for the next token and the token completes
// (state 2, get_start). A queue that cannot be read fails the token.
// Always inline, so that a converter's constant delivery folds into it.
[[gnu::always_inline]] inline int64_t deliver_staged(cs_state *s, uchar **caller, uchar *caller_end, staged_delivery d)
{
    qxutfcounter *counter = s->counter;
    if (!counter)
        return cook_fail(s, CS_FLAG_NONE);
    if (d.form == staged_form::escaped)
        return deliver_codes(s, caller, caller_end, d);
    const int width = d.form == staged_form::units16 ? 2 : d.form == staged_form::units32 ? 4 : 1;
    while (counter->counters[0] > 0) {
        const int64_t left = counter->counters[0];
        int64_t n = std::min(room(caller, caller_end), left);
        if (n < left && d.form == staged_form::utf8) {
            // Back to the start of the character the buffer would cut.
            while (n > 0) {
                const uint8_t *next = qxqueue_get_byte_from_offset(counter->queue, n);
                if (!next || (*next & 0xC0) != 0x80)
                    break;
                --n;
            }
        } else if (n < left) {
            n -= n % width;
        }
        if (n <= 0)
            return CS_STEP_CALLER_USED_UP;
        if (qxqueue_getn(counter->queue, *caller, n) != n)
            return cook_fail(s, CS_FLAG_NONE);
        if (d.count == staged_count::characters && d.form == staged_form::utf8) {
            s->chars_left -= qxutf::count_utf8_leads(*caller, n);
        } else if (d.count == staged_count::characters) {
            s->chars_left -= n / width;
        } else if (d.count == staged_count::bytes) {
            s->chars_left -= n;
        }
        *caller += n;
        counter->counters[0] -= n;
        if (!d.sized)
            s->bytes_delivered += n;
    }
    keep_counter(s); // emptied, for the next token
    return get_done(s);
}

// Put: from CS_AT_STAGED_HEADER, the header staged in the area, then from
// CS_AT_STAGED_OUT the counter's queue, into the windows:
// CS_STEP_WIRE_USED_UP whenever a window is full. Once the queue is empty
// the counter is kept emptied for the next token and the token completes
// (state 2, put_start).
int64_t write_staged(cs_state *s, uchar **wire, uchar *wire_end);

} // namespace qxcoder

#endif
