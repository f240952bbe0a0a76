// Freezing escaped 7-bit text: the caller's escaped text into each wire
// encoding, and the escaped text whose character count nobody gave.
#include "text/coder.h"

#include "link/bytes/queue.h"
#include "text/coder_internal.h"
#include "text/escaped.h"
#include "text/oldstring.h"
#include "text/staged_text.h"
#include "text/utf_staging.h"
#include "text/utf.h"
#include "text/utfcounter.h"

#include <algorithm>
#include <cstring>

using namespace qxcoder;

namespace {

esc_source piece_source(cs_state *s, uchar **caller, uchar *caller_end, bool join)
{
    return esc_source{s, const_cast<const uchar **>(caller), caller_end, true, join, false, false};
}

// The staged converters: every character through the wire's one-character
// writer into the staging counter's queue (its first counter the bytes,
// its second the characters written), then the header, then the queue
// out. A character without a code is U+FFFD, except on the bytes wire,
// which cannot hold it.
int64_t freeze_staged(cs_state *s, uchar **caller, uchar *caller_end, uchar **wire, uchar *wire_end, utf_wire w,
                      int k)
{
    if (s->state == CS_AT_FAILED)
        return CS_STEP_FAILED;
    if (s->state == CS_AT_ENTER) {
        take_counter(s); // the stream's counter, emptied
        if (!s->counter)
            return freeze_fail(s, CS_FLAG_MEMORY);
        s->partial_count = 0;
        s->state = CS_AT_STAGING;
    }
    if (s->state == CS_AT_STAGING) {
        if (!s->counter)
            return freeze_fail(s, CS_FLAG_NONE);
        qxutfcounter *counter = s->counter;
        esc_source src = piece_source(s, caller, caller_end, true);
        int64_t r = 0;
        {
            // The sink commits before a failure releases the counter.
            stage_sink out(counter);
            while (r == 0 && s->chars_left > 0) {
                esc_char c;
                const read_result rr = textless(caller) ? read_result::more : esc_peek(src, c);
                if (rr == read_result::fail) {
                    r = flag_fail(s, s->error_flag);
                } else if (rr == read_result::more) {
                    r = CS_STEP_CALLER_USED_UP;
                } else if (w == utf_wire::bytes && (c.code == -2 || c.code >= 255)) {
                    r = flag_fail(s, CS_FLAG_CHARACTER);
                } else if (c.code > 0xFFFFFFFF && w != utf_wire::utf32) {
                    r = flag_fail(s, CS_FLAG_NONE); // UTF-32 takes the unit's 32 bits of any code
                } else if (freeze_code(s, w, c.code == -2 ? 0xFFFD : static_cast<uint32_t>(c.code), out) == 0) {
                    esc_commit(src, c);
                    s->chars_left -= c.units;
                } else {
                    r = CS_STEP_FAILED;
                }
            }
            if (!out.close() && r != CS_STEP_FAILED)
                r = flag_fail(s, CS_FLAG_NONE);
        }
        if (r == CS_STEP_FAILED)
            return freeze_fail(s, s->error_flag);
        if (r == CS_STEP_CALLER_USED_UP)
            return CS_STEP_CALLER_USED_UP;
        s->chars_left = 0;
        s->partial_count = 0;
        if (!stage_text_header(s, k, counter->counters[1], counter->counters[0]))
            return freeze_fail(s, CS_FLAG_SEQUENCE);
        s->state = CS_AT_STAGED_HEADER;
    }
    return write_staged(s, wire, wire_end);
}

} // namespace

extern "C" {

// The escaped text as it stands: the header (count, marker, "A", L, type)
// staged whole at the first step, then the payload copied from the pieces
// byte for byte, whatever the windows cut. L fixes the payload: it is the
// byte length announced by a piece without text, else the first piece's
// length; a piece that would go past it is refused. The characters are
// counted as they pass, so the token ends once both the payload and the
// announced characters are out.
int64_t freeze_ascii_into_ascii(cs_state *s, unsigned char **caller, unsigned char *caller_end,
                                unsigned char **wire, unsigned char *wire_end)
{
    if (s->state == CS_AT_FAILED)
        return CS_STEP_FAILED;
    if (s->state == CS_AT_ENTER) {
        const int64_t payload = textless(caller) ? textless_length(caller_end) : caller_end - *caller;
        if (!stage_text_header(s, QX_TE_ESCAPED, s->chars_left, payload))
            return freeze_fail(s, CS_FLAG_SEQUENCE);
        s->aux2 = 0;
        s->state = CS_AT_HEADER;
    }
    if (!header_first(s, wire, wire_end))
        return CS_STEP_WIRE_USED_UP;
    // From here bytes_left is the payload still to write.
    if (!textless(caller)) {
        const int64_t piece = caller_end - *caller;
        if (piece > s->bytes_left)
            return freeze_fail(s, CS_FLAG_OVERRUN);
        const int64_t n = std::min(piece, room(wire, wire_end));
        if (n > 0) {
            if (s->aux != kWholeCounted && !count_escaped(s, *caller, n))
                return freeze_fail(s, CS_FLAG_CHARACTER);
            std::memcpy(*wire, *caller, static_cast<size_t>(n));
            *wire += n;
            *caller += n;
            s->bytes_left -= n;
        }
    }
    if (s->bytes_left == 0) {
        if (s->aux == kWholeCounted)
            s->chars_left = 0; // the whole text was counted: all its characters are out
        if (s->chars_left > 0 && s->aux2 != 0)
            return freeze_fail(s, CS_FLAG_CHARACTER); // the payload ends inside an escape
        if (s->chars_left <= 0) {
            s->chars_left = 0;
            return put_done(s);
        }
        return CS_STEP_CALLER_USED_UP; // characters are still announced: nothing more fits
    }
    return (textless(caller) || *caller == caller_end) ? CS_STEP_CALLER_USED_UP : CS_STEP_WIRE_USED_UP;
}

// Two bytes a unit, high byte first; the header (L = 2n + 3) goes first.
// Every escape is one unit, so a pair escape gives its lead and its trail;
// a code above 0xFFFF from a single escape has no place in the fixed L.
int64_t freeze_ascii_into_ucs2(cs_state *s, unsigned char **caller, unsigned char *caller_end,
                               unsigned char **wire, unsigned char *wire_end)
{
    if (s->state == CS_AT_FAILED)
        return CS_STEP_FAILED;
    if (s->state == CS_AT_ENTER) {
        if (!stage_text_header(s, QX_TE_UCS2, s->chars_left, 2 * s->chars_left))
            return freeze_fail(s, CS_FLAG_SEQUENCE);
        s->partial_count = 0;
        s->state = CS_AT_HEADER;
    }
    if (!header_first(s, wire, wire_end))
        return CS_STEP_WIRE_USED_UP;
    esc_source src = piece_source(s, caller, caller_end, false);
    while (s->chars_left > 0) {
        if (textless(caller))
            return CS_STEP_CALLER_USED_UP;
        if (room(wire, wire_end) < 2)
            return CS_STEP_WIRE_USED_UP;
        esc_char c;
        const read_result r = esc_peek(src, c);
        if (r == read_result::fail)
            return freeze_fail(s, s->error_flag);
        if (r == read_result::more)
            return CS_STEP_CALLER_USED_UP;
        int64_t code = c.code == -2 ? 0xFFFD : c.code;
        if (code > 0xFFFF)
            return freeze_fail(s, CS_FLAG_CHARACTER);
        (*wire)[0] = static_cast<uchar>(code >> 8);
        (*wire)[1] = static_cast<uchar>(code);
        *wire += 2;
        s->bytes_left -= 2;
        esc_commit(src, c);
        s->chars_left -= c.units;
    }
    s->chars_left = 0;
    return put_done(s);
}

QX_CONVERTER(freeze_ascii_into_utf8, freeze_staged, utf_wire::utf8, QX_TE_UTF8)

QX_CONVERTER(freeze_ascii_into_utf16, freeze_staged, utf_wire::utf16, QX_TE_UTF16)

QX_CONVERTER(freeze_ascii_into_utf32, freeze_staged, utf_wire::utf32, QX_TE_UTF32)

QX_CONVERTER(freeze_ascii_into_bytes, freeze_staged, utf_wire::bytes, QX_TE_BYTES)

// The old form: each piece's characters into a block of their own behind
// the 56-byte header room, then old_header.
int64_t freeze_ascii_into_oldstring(cs_state *s, unsigned char **caller, unsigned char *caller_end,
                                    unsigned char **wire, unsigned char *wire_end)
{
    if (s->state == CS_AT_FAILED)
        return CS_STEP_FAILED;
    if (s->state == CS_AT_ENTER) {
        s->pending.blocks = nullptr;
        s->tail = nullptr;
        if (!put_block(s->env, &s->pending.blocks, &s->tail, kHeaderRoom, 0))
            return freeze_fail(s, CS_FLAG_MEMORY);
        s->pending_kind = CS_PENDING_BLOCKS;
        s->partial_count = 0;
        s->state = CS_AT_BLOCKS;
    }
    if (s->state == CS_AT_BLOCKS) {
        if (s->pending_kind != CS_PENDING_BLOCKS || !s->pending.blocks)
            return freeze_fail(s, CS_FLAG_NONE);
        if (s->chars_left > 0) {
            if (textless(caller))
                return CS_STEP_CALLER_USED_UP;
            // Every character takes at most 3 bytes and at least one byte of
            // the piece or of the area.
            const int64_t sources = (caller_end - *caller) + s->partial_count + 1;
            uchar *data = static_cast<uchar *>(put_block(s->env, &s->pending.blocks, &s->tail, 3 * sources, 0));
            if (!data)
                return freeze_fail(s, CS_FLAG_MEMORY);
            cs_block *block = s->tail;
            uchar *out = data;
            esc_source src = piece_source(s, caller, caller_end, true);
            read_result r = read_result::ok;
            while (s->chars_left > 0) {
                esc_char c;
                r = esc_peek(src, c);
                if (r == read_result::fail)
                    return freeze_fail(s, s->error_flag);
                if (r == read_result::more)
                    break;
                const int64_t code = c.code == -2 ? 0xFFFD : c.code;
                if (code > 0xFFFF)
                    return freeze_fail(s, CS_FLAG_CHARACTER);
                QXOldPutCharToString(static_cast<uint64_t>(code), &out);
                block->count += 1;
                esc_commit(src, c);
                s->chars_left -= c.units;
            }
            block->length = out - data;
            if (s->chars_left > 0)
                return CS_STEP_CALLER_USED_UP;
        }
        s->chars_left = 0;
        s->partial_count = 0;
        return continue_in(s, caller, caller_end, wire, wire_end, old_header);
    }
    return old_header(s, caller, caller_end, wire, wire_end);
}

QX_CONVERTER(freeze_all_ascii_into_oldstring, continue_in, freeze_ascii_into_oldstring)

// Escaped text announced by its byte length only: the pieces are gathered
// whole, counted, and then put by a nested state as a text of known count.
int64_t freeze_ascii_of_unknown_count(cs_state *s, unsigned char **caller, unsigned char *caller_end,
                                      unsigned char **wire, unsigned char *wire_end)
{
    if (s->state == CS_AT_FAILED)
        return CS_STEP_FAILED;
    if (s->state == CS_AT_ENTER) {
        if (!textless(caller))
            return freeze_fail(s, CS_FLAG_NONE);
        const int64_t announced = textless_length(caller_end);
        if (announced < 0 || announced > INT64_MAX - kTextRecordExtra)
            return freeze_fail(s, CS_FLAG_SEQUENCE);
        const int64_t size = announced + kTextRecordExtra;
        auto *rec = s->env ? static_cast<text_record *>(s->env->allocate(static_cast<uint64_t>(size)))
                           : nullptr;
        if (!rec)
            return freeze_fail(s, CS_FLAG_MEMORY);
        std::memset(&rec->nested, 0, sizeof rec->nested); // owns nothing until it runs
        rec->gathered = 0;
        rec->cursor = rec->text;
        rec->text[0] = 0;
        s->pending.record = rec;
        s->pending_kind = CS_PENDING_TEXT_RECORD;
        s->aux = size;
        s->bytes_left = announced;
        s->state = CS_AT_GATHERING;
        if (announced > 0)
            return CS_STEP_CALLER_USED_UP;
    }
    auto *rec = s->pending_kind == CS_PENDING_TEXT_RECORD ? static_cast<text_record *>(s->pending.record)
                                                          : nullptr;
    if (!rec)
        return freeze_fail(s, CS_FLAG_NONE);
    if (s->state == CS_AT_GATHERING) {
        if (!textless(caller)) {
            const int64_t piece = caller_end - *caller;
            if (piece > s->bytes_left)
                return freeze_fail(s, CS_FLAG_OVERRUN);
            std::memcpy(rec->text + rec->gathered, *caller, static_cast<size_t>(piece));
            rec->gathered += piece;
            rec->text[rec->gathered] = 0;
            *caller = caller_end;
            s->bytes_left -= piece;
        }
        if (s->bytes_left > 0)
            return CS_STEP_CALLER_USED_UP;
        // The nested put counts the gathered text (and fails on an escape
        // that cannot be read) as it does for any whole text.
        cs_state *n = &rec->nested;
        std::memcpy(n, s, sizeof(cs_state));
        n->counter = nullptr;
        n->pending.record = nullptr;
        n->pending_kind = CS_PENDING_NONE;
        n->tail = nullptr;
        n->partial_count = 0;
        n->header_left = 0;
        n->aux = n->aux2 = 0;
        n->state = 1;
        n->bytes_left = -1;
        n->chars_left = -1;
        n->caller_encoding = QX_CALLER_ESCAPED;
        n->step = put_start;
        rec->cursor = rec->text;
        s->state = CS_AT_NESTED;
    }
    cs_state *n = &rec->nested;
    for (;;) {
        const int64_t r = n->step(n, &rec->cursor, rec->text + rec->gathered, wire, wire_end);
        s->chars_left = n->chars_left;
        s->bytes_left = n->bytes_left;
        if (r == CS_STEP_AGAIN)
            continue;
        if (r == CS_STEP_DONE) {
            release_owned(s);
            return put_done(s);
        }
        if (r == CS_STEP_WIRE_USED_UP)
            return CS_STEP_WIRE_USED_UP;
        // CS_STEP_CALLER_USED_UP means the text ended inside an escape: no flag then.
        return freeze_fail(s, r == CS_STEP_FAILED ? static_cast<int>(n->error_flag) : static_cast<int>(CS_FLAG_NONE));
    }
}

// For a payload of escaped text gathered in the block list: the "A"
// header in front of it, then the list out.
int64_t full_ascii_header(cs_state *s, unsigned char **, unsigned char *, unsigned char **wire,
                          unsigned char *wire_end)
{
    return blocks_behind_header(s, wire, wire_end, [s](cs_block *head, uchar *p) -> uchar * {
        const int64_t payload = blocks_size(head) - kHeaderRoom;
        const int64_t count = blocks_count(head);
        if (count < 0 || count >= kMaxAnnounced || payload >= 8 * kMaxAnnounced)
            return nullptr;
        const int64_t L = payload + 2 + compact_length(static_cast<uint64_t>(count));
        p = ul_to_f(static_cast<uint64_t>(count), p);
        *--p = s->marker ? s->marker : '~';
        *--p = 'A';
        p = ul_to_f(static_cast<uint64_t>(L), p);
        *--p = static_cast<uchar>(s->token_type & 0xFF);
        return p;
    });
}

} // extern "C"
