// The steps that the converters of the UTF callers and of the "D", "E" and
// "F" wires share: a freeze converts the whole text into the stream's
// staging counter and then writes the header and the payload; a cook
// converts the whole payload into the counter, settles the sizes that the
// reader asks for and then delivers.
#include "text/utf_staging.h"

#include "link/bytes/queue.h"
#include "text/escaped.h"
#include "text/oldstring.h"
#include "text/staged_text.h"
#include "text/utf.h"

#include <algorithm>
#include <cstring>

namespace qxcoder {

// ---- The staging sink ---------------------------------------------------------

uchar *stage_sink::window(int64_t *room)
{
    if (end_ - pos_ <= 0) {
        if (!close()) {
            *room = 0;
            return nullptr;
        }
        pos_ = qxqueue_putstart(c_->queue);
        end_ = pos_ ? qxqueue_putend(c_->queue) : nullptr;
        if (!pos_ || !end_ || end_ <= pos_) {
            pos_ = end_ = nullptr;
            ok_ = false;
            *room = 0;
            return nullptr;
        }
    }
    *room = end_ - pos_;
    return pos_;
}

bool stage_sink::put_slow(const uchar *bytes, int64_t n)
{
    if (n <= 0)
        return ok_;
    if (!close())
        return false;
    pos_ = qxqueue_putstart(c_->queue);
    end_ = pos_ ? qxqueue_putend(c_->queue) : nullptr;
    if (pos_ && end_ && end_ - pos_ >= n) {
        std::memcpy(pos_, bytes, static_cast<size_t>(n));
        pos_ += n;
        c_->counters[0] += n;
        return true;
    }
    // Across the end of the block: the queue splits it.
    if (!close())
        return false;
    if (qxqueue_putn(c_->queue, bytes, n) != n) {
        ok_ = false;
        return false;
    }
    c_->counters[0] += n;
    return true;
}

bool stage_sink::close()
{
    if (pos_ && !qxqueue_putstop(c_->queue, pos_))
        ok_ = false;
    pos_ = end_ = nullptr;
    return ok_;
}

// ---- Freeze ------------------------------------------------------------------

namespace {

int wire_k(utf_wire w)
{
    switch (w) {
    case utf_wire::utf8: return QX_TE_UTF8;
    case utf_wire::utf16: return QX_TE_UTF16;
    case utf_wire::utf32: return QX_TE_UTF32;
    case utf_wire::ucs2: return QX_TE_UCS2;
    case utf_wire::ascii: return QX_TE_ESCAPED;
    case utf_wire::old: return QX_TE_OLDSTRING;
    case utf_wire::bytes: return QX_TE_BYTES;
    }
    return QX_TE_NONE;
}

} // namespace

int64_t freeze_code(cs_state *s, utf_wire w, uint32_t code, stage_sink &out)
{
    uchar form[16];
    int n = 0;
    switch (w) {
    case utf_wire::utf8:
    case utf_wire::utf16:
    case utf_wire::utf32:
        n = write_utf(static_cast<utf_form>(w), code, form);
        if (n == 0)
            return flag_fail(s, CS_FLAG_NONE);
        break;
    case utf_wire::ucs2:
        if (is_surrogate(code) || code > 0x10FFFF)
            return flag_fail(s, CS_FLAG_NONE);
        if (code > 0xFFFF)
            return flag_fail(s, CS_FLAG_CHARACTER);
        form[0] = static_cast<uchar>(code >> 8);
        form[1] = static_cast<uchar>(code);
        n = 2;
        break;
    case utf_wire::ascii: {
        char *o = reinterpret_cast<char *>(form);
        n = static_cast<int>(QXConvertCharacter(code, &o));
        if (n <= 0)
            return flag_fail(s, CS_FLAG_NONE);
        break;
    }
    case utf_wire::old: {
        if (code > 0xFFFF)
            return flag_fail(s, CS_FLAG_CHARACTER);
        if (is_surrogate(code))
            return flag_fail(s, CS_FLAG_NONE);
        uchar *o = form;
        n = QXOldPutCharToString(code, &o);
        break;
    }
    case utf_wire::bytes:
        // A code of 255 or more has no place here (255 included).
        if (code >= 255)
            return flag_fail(s, CS_FLAG_CHARACTER);
        form[0] = static_cast<uchar>(code);
        n = 1;
        break;
    }
    if (!out.put_form(form, n))
        return flag_fail(s, CS_FLAG_NONE);
    s->counter->counters[1] += (w == utf_wire::ascii && code > 0xFFFF) ? 2 : 1;
    return 0;
}

bool stage_old_header(cs_state *s, int64_t payload)
{
    if (payload < 0 || payload >= 8 * kMaxAnnounced)
        return false;
    header_builder h(s);
    h.compact(static_cast<uint64_t>(payload));
    h.byte(old_type_letter(s->token_type));
    s->header_left = static_cast<uint8_t>(h.length());
    s->bytes_left = h.length() + payload;
    return true;
}

namespace {

// A whole text that goes out as it stands: its header staged and the mark
// passed over; false when the family does not take the piece so (or the
// header cannot be staged: the staging path then fails as it would).
bool begin_as_it_stands(cs_state *s, uchar **caller, uchar *caller_end, utf_wire w, const freeze_family &family)
{
    if (!family.as_it_stands || textless(caller) || *caller == caller_end)
        return false;
    int64_t mark = 0;
    int64_t characters = 0;
    if (!family.as_it_stands(s, *caller, caller_end, w, &mark, &characters) ||
        !stage_text_header(s, wire_k(w), characters, caller_end - *caller - mark))
        return false;
    *caller += mark;
    s->chars_left = 0;
    s->aux2 = reinterpret_cast<intptr_t>(caller_end); // the piece the text was checked in
    s->state = CS_AT_HEADER;
    return true;
}

// The header, then the caller's bytes into the windows until the token's
// bytes are out; CS_STEP_WIRE_USED_UP whenever a window is full. Only the
// piece that was checked is read: a step offered another (after a failed
// write left the token unfinished) fails the token.
int64_t write_as_it_stands(cs_state *s, uchar **caller, uchar *caller_end, uchar **wire, uchar *wire_end)
{
    if (s->aux2 != reinterpret_cast<intptr_t>(caller_end))
        return freeze_fail(s, CS_FLAG_SEQUENCE);
    if (!header_first(s, wire, wire_end))
        return CS_STEP_WIRE_USED_UP;
    while (s->bytes_left > 0) {
        const int64_t n = std::min({room(wire, wire_end), room(caller, caller_end), s->bytes_left});
        if (n <= 0) {
            if (room(wire, wire_end) == 0)
                return CS_STEP_WIRE_USED_UP;
            return freeze_fail(s, CS_FLAG_SEQUENCE);
        }
        std::memcpy(*wire, *caller, static_cast<size_t>(n));
        *wire += n;
        *caller += n;
        s->bytes_left -= n;
    }
    s->aux2 = 0; // the caller's piece is not held past the token
    return put_done(s);
}

} // namespace

int64_t freeze_utf(cs_state *s, uchar **caller, uchar *caller_end, uchar **wire, uchar *wire_end, utf_wire w,
                   const freeze_family &family)
{
    if (s->state == CS_AT_FAILED)
        return CS_STEP_FAILED;
    if (s->state == CS_AT_ENTER) {
        s->partial_count = 0;
        s->caller_order = 0;
        s->aux = 0;
        if (s->chars_left < 0) {
            // No count: the piece in hand is the whole text.
            if (textless(caller))
                return freeze_fail(s, CS_FLAG_SEQUENCE);
            s->aux |= kWholePiece;
            s->chars_left = INT64_MAX;
        }
        if (s->chars_left > 0)
            s->aux |= kMarkTest;
        if (!begin_as_it_stands(s, caller, caller_end, w, family)) {
            if (!take_counter(s))
                return freeze_fail(s, CS_FLAG_MEMORY);
            s->state = CS_AT_STAGING;
        }
    }
    if (s->state == CS_AT_HEADER || s->state == CS_AT_PAYLOAD)
        return write_as_it_stands(s, caller, caller_end, wire, wire_end);
    if (s->state == CS_AT_STAGING) {
        qxutfcounter *counter = s->counter;
        if (!counter)
            return freeze_fail(s, CS_FLAG_NONE);
        if (s->chars_left > 0) {
            const bool empty = textless(caller) || *caller == caller_end;
            int64_t r = CS_STEP_CALLER_USED_UP;
            if (!empty) {
                // Nothing of an empty piece is read, not even for the mark.
                stage_sink out(counter);
                const uchar *cursor = *caller;
                r = family.read(s, &cursor, caller_end, w, out);
                *caller = const_cast<uchar *>(cursor);
                if (!out.close() && r != CS_STEP_FAILED)
                    r = flag_fail(s, CS_FLAG_NONE);
            }
            if (r == CS_STEP_FAILED)
                return freeze_fail(s, s->error_flag);
            if (r == CS_STEP_CALLER_USED_UP) {
                if (!(s->aux & kWholePiece))
                    return CS_STEP_CALLER_USED_UP;
                if (counter->saved.count > 0 || s->partial_count > 0)
                    return freeze_fail(s, CS_FLAG_CHARACTER); // the text ends inside a character
                s->chars_left = 0;
            }
        }
        if (!textless(caller) && *caller != caller_end)
            return freeze_fail(s, family.tail_flag(s, *caller, caller_end));
        s->chars_left = 0;
        s->partial_count = 0;
        const bool staged = w == utf_wire::old
                                ? stage_old_header(s, counter->counters[0])
                                : stage_text_header(s, wire_k(w), counter->counters[1], counter->counters[0]);
        if (!staged)
            return freeze_fail(s, CS_FLAG_SEQUENCE);
        s->state = CS_AT_STAGED_HEADER;
    }
    return write_staged(s, wire, wire_end);
}

// ---- Cook --------------------------------------------------------------------

int64_t cook_code(cs_state *s, utf_caller t, uint32_t code, stage_sink &out)
{
    uchar form[16];
    int n = 0;
    switch (t) {
    case utf_caller::utf8:
    case utf_caller::utf16:
    case utf_caller::utf32:
        n = write_utf(static_cast<utf_form>(t), code, form);
        if (n == 0)
            return flag_fail(s, CS_FLAG_NONE);
        break;
    case utf_caller::ucs2: {
        if (code > 0xFFFF)
            return flag_fail(s, CS_FLAG_CHARACTER);
        const uint16_t unit = static_cast<uint16_t>(code);
        copy_unit_bytes(form, &unit, 2);
        n = 2;
        break;
    }
    case utf_caller::ascii:
        // The code waits in the queue; its escaped form is made as it is
        // delivered, so that a form is never split between two buffers.
        std::memcpy(form, &code, 4);
        n = 4;
        s->counter->counters[2] += QXConvertCharacter(code, nullptr);
        break;
    case utf_caller::bytes:
        form[0] = code <= 0xFF ? static_cast<uchar>(code) : s->replacement;
        n = 1;
        break;
    }
    if (!out.put_form(form, n))
        return flag_fail(s, CS_FLAG_NONE);
    s->counter->counters[1] += 1;
    return 0;
}

int64_t put_caller_code(cs_state *s, unsigned bit, int64_t code, uchar **caller, uchar *caller_end)
{
    const int64_t r = room(caller, caller_end);
    uchar form[4];
    int64_t n = 0;
    switch (bit) {
    case QX_CALLER_ESCAPED: {
        const int64_t size = QXConvertCharacter(static_cast<uint64_t>(code), nullptr);
        if (size > r)
            return 0;
        char *out = reinterpret_cast<char *>(*caller);
        n = QXConvertCharacter(static_cast<uint64_t>(code), &out);
        *caller += n;
        return n;
    }
    case QX_CALLER_BYTES:
        form[0] = (code >= 0 && code <= 255) ? static_cast<uchar>(code) : s->replacement;
        n = 1;
        break;
    case QX_CALLER_UCS2: {
        uint16_t units[2];
        n = 2;
        if (code == -2 || code > 0x10FFFF) {
            units[0] = 0xFFFD;
        } else if (code > 0xFFFF) {
            QXMakeSurrogatePairFromUTF32(static_cast<uint32_t>(code), &units[0], &units[1]);
            n = 4;
        } else {
            units[0] = static_cast<uint16_t>(code);
        }
        std::memcpy(form, units, static_cast<size_t>(n));
        break;
    }
    case QX_CALLER_UTF32: {
        const uint32_t unit = code == -2 ? 0xFFFD : static_cast<uint32_t>(code);
        std::memcpy(form, &unit, 4);
        n = 4;
        break;
    }
    default: return 0;
    }
    if (n > r)
        return 0;
    std::memcpy(*caller, form, static_cast<size_t>(n));
    *caller += n;
    return n;
}

namespace {

int unit_of(utf_caller t)
{
    switch (t) {
    case utf_caller::utf16:
    case utf_caller::ucs2: return 2;
    case utf_caller::utf32:
    case utf_caller::ascii: return 4;
    default: return 1;
    }
}

} // namespace

int64_t cook_utf(cs_state *s, uchar **caller, uchar *caller_end, uchar **wire, uchar *wire_end, utf_caller t,
                 const cook_family &family)
{
    if (s->state == CS_AT_ENTER) {
        s->partial_count = 0;
        if (s->chars_left <= 0) {
            // No character is announced: the payload is passed over.
            s->step = discard_padding;
            s->state = CS_AT_PADDING;
            return discard_padding(s, caller, caller_end, wire, wire_end);
        }
        if (!take_counter(s))
            return cook_fail(s, CS_FLAG_MEMORY);
        s->aux = std::max<int64_t>(s->bytes_left, 0); // the payload's size
        s->aux2 = 0;
        s->caller_order = 0;
        s->state = CS_AT_STAGING;
    }
    qxutfcounter *counter = s->counter;
    if (!counter)
        return cook_fail(s, CS_FLAG_NONE);
    if (s->state == CS_AT_STAGING) {
        if (counter->counters[1] < s->chars_left) {
            const uchar *cursor = *wire;
            const int64_t span = std::min(room(wire, wire_end), std::max<int64_t>(s->bytes_left, 0));
            stage_sink out(counter);
            int64_t r = family.read(s, &cursor, cursor + span, t, out);
            const int64_t taken = cursor - *wire;
            *wire += taken;
            s->bytes_left -= taken;
            if (!out.close() && r != CS_STEP_FAILED)
                r = flag_fail(s, CS_FLAG_NONE);
            if (r == CS_STEP_FAILED)
                return cook_fail(s, s->error_flag);
            if (r == CS_STEP_WIRE_USED_UP) {
                if (s->bytes_left > 0)
                    return CS_STEP_WIRE_USED_UP;
                // The payload ends before the count is converted.
                if (family.empty_is_none && s->aux == 0) {
                    keep_counter(s);
                    return get_done(s);
                }
                return cook_fail(s, CS_FLAG_NONE);
            }
        }
        if (s->bytes_left > 0 && !family.drop_surplus)
            return cook_fail(s, CS_FLAG_NONE); // payload after the last counted character
        s->partial_count = 0;
        s->state = CS_AT_STAGE_PADDING;
    }
    if (s->state == CS_AT_STAGE_PADDING) {
        if (!pass_staged_padding(s, wire, wire_end))
            return CS_STEP_WIRE_USED_UP;
        // The sizes the reader asks for before anything is delivered.
        switch (t) {
        case utf_caller::utf8:
        case utf_caller::utf16: s->bytes_delivered = counter->counters[0]; break;
        case utf_caller::ascii:
            s->chars_left = family.k == QX_TE_UTF32 ? counter->counters[0] / 4 : counter->counters[2];
            break;
        default: s->chars_left = counter->counters[0] / unit_of(t); break;
        }
        s->state = CS_AT_STAGED_OUT;
    }
    if (s->state != CS_AT_STAGED_OUT)
        return cook_fail(s, CS_FLAG_NONE);
    // How the staged text goes out: the UTF-8 and UTF-16 sizes are settled
    // before, and characters left keeps the token's count; every other
    // delivery counts what it delivers. Escaped text from the UTF-32 wire
    // counts characters, from the others bytes of escapes. One delivery per
    // case, so that each folds its constant form.
    switch (t) {
    case utf_caller::utf8:
        return deliver_staged(s, caller, caller_end, {staged_form::utf8, staged_count::keep, true});
    case utf_caller::utf16:
        return deliver_staged(s, caller, caller_end, {staged_form::units16, staged_count::keep, true});
    case utf_caller::utf32:
        return deliver_staged(s, caller, caller_end, {staged_form::units32, staged_count::characters, false});
    case utf_caller::ucs2:
        return deliver_staged(s, caller, caller_end, {staged_form::units16, staged_count::characters, false});
    case utf_caller::ascii:
        return deliver_codes(s, caller, caller_end,
                             {staged_form::escaped,
                              family.k == QX_TE_UTF32 ? staged_count::characters : staged_count::bytes, false});
    case utf_caller::bytes: break;
    }
    return deliver_staged(s, caller, caller_end, {staged_form::bytes, staged_count::characters, false});
}

int64_t cook_pass_through(cs_state *s, uchar **caller, uchar *caller_end, uchar **wire, uchar *wire_end, int unit)
{
    if (s->state == CS_AT_ENTER) {
        s->bytes_delivered = std::max<int64_t>(s->bytes_left, 0);
        s->state = CS_AT_PAYLOAD;
    }
    for (;;) {
        const int64_t left = std::max<int64_t>(s->bytes_left, 0);
        if (left == 0) {
            s->bytes_left = 0;
            return get_done(s);
        }
        int64_t limit = std::min(room(caller, caller_end), left);
        if (limit < left && unit > 1) {
            // Stop only after a whole unit.
            const int64_t delivered = s->bytes_delivered - left;
            limit -= (delivered + limit) % unit;
        }
        if (limit <= 0)
            return CS_STEP_CALLER_USED_UP;
        const int64_t avail = room(wire, wire_end);
        if (avail == 0)
            return CS_STEP_WIRE_USED_UP;
        const int64_t n = std::min(limit, avail);
        std::memcpy(*caller, *wire, static_cast<size_t>(n));
        *caller += n;
        *wire += n;
        s->bytes_left -= n;
    }
}

} // namespace qxcoder
