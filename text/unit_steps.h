// Steps shared by the converters whose caller text is a run of fixed-width
// units (bytes, UCS-2) and by the cook converters of the "B" and "C" wires:
// header-first payloads written straight into the window by one unit
// writer per fixed-width wire, UTF-8 payloads sized from the whole text or
// staged until the last piece, block lists, deliveries straight from the
// window by one conversion per caller encoding, and staging for the UTF
// callers through the caller encodings' one-character writers.
//
// The steps here read the caller's units with memcpy and build wire units
// byte by byte. On the put side every allocation happens before the first
// byte of a token is written, so a failure never leaves a cut token on the
// wire. Nothing here keeps a pointer into the caller's text or the window
// between steps: what survives a step is in the cs_state (its counters,
// area, staging counter and block list). C++ only; nothing here is
// exported.
#ifndef VELOTRIX_TEXT_UNIT_STEPS_H
#define VELOTRIX_TEXT_UNIT_STEPS_H

#include "link/bytes/queue.h"
#include "text/coder_internal.h"
#include "text/escaped.h"
#include "text/staged_text.h"
#include "text/utf.h"
#include "text/utf_staging.h"
#include "text/utfcounter.h"

#include <algorithm>
#include <cstring>

namespace qxcoder::units {

// ---- The caller's piece ------------------------------------------------------------

// Whole units of the piece in hand: width 1 (bytes) or 2 (UCS-2).
inline int64_t piece_units(uchar *const *caller, const uchar *caller_end, int width)
{
    if (textless(caller) || caller_end <= *caller)
        return 0;
    return (caller_end - *caller) / width;
}

inline uint32_t unit_at(const uchar *p, int width)
{
    if (width == 1)
        return *p;
    uint16_t u;
    std::memcpy(&u, p, 2);
    return u;
}

// ---- Put: header first, fixed-width payload -------------------------------------------

// The bytes one character takes on a fixed-width wire: "B" one byte, "C"
// two, most significant first, "E" and "F" a 16-bit or 32-bit unit in the
// machine's order.
constexpr int fixed_width(int k) { return k == QX_TE_BYTES ? 1 : k == QX_TE_UTF32 ? 4 : 2; }

template <int K>
inline void put_fixed(uint32_t u, uchar *out)
{
    if constexpr (K == QX_TE_BYTES) {
        out[0] = static_cast<uchar>(u);
    } else if constexpr (K == QX_TE_UCS2) {
        out[0] = static_cast<uchar>(u >> 8);
        out[1] = static_cast<uchar>(u);
    } else if constexpr (K == QX_TE_UTF16) {
        const uint16_t v = static_cast<uint16_t>(u);
        std::memcpy(out, &v, 2);
    } else {
        std::memcpy(out, &u, 4);
    }
}

// Fixed-width wire K (L from the count alone) from caller units of
// in_width bytes, each unit one character. The header goes first, byte by
// byte as the windows allow; then each step converts what the window, the
// piece and the characters left allow, whole units only. The units go
// straight into the window: with the header out first, a step that had to
// allocate could only fail in the middle of the token.
template <int K>
int64_t freeze_fixed(cs_state *s, uchar **caller, uchar *caller_end, uchar **wire, uchar *wire_end, int in_width)
{
    if (s->state == CS_AT_FAILED)
        return CS_STEP_FAILED;
    if (s->state == CS_AT_ENTER) {
        if (s->chars_left < 0 || !stage_text_header(s, K, s->chars_left, fixed_width(K) * s->chars_left))
            return freeze_fail(s, CS_FLAG_SEQUENCE);
        s->state = CS_AT_HEADER;
    }
    if (!header_first(s, wire, wire_end))
        return CS_STEP_WIRE_USED_UP;
    for (;;) {
        if (s->chars_left <= 0) {
            s->chars_left = 0;
            return put_done(s);
        }
        const int64_t avail = piece_units(caller, caller_end, in_width);
        if (avail == 0)
            return CS_STEP_CALLER_USED_UP;
        constexpr int out_width = fixed_width(K);
        const int64_t fit = room(wire, wire_end) / out_width;
        if (fit == 0)
            return CS_STEP_WIRE_USED_UP;
        const int64_t n = std::min({avail, fit, s->chars_left});
        const uchar *in = *caller;
        uchar *out = *wire;
        for (int64_t i = 0; i < n; ++i)
            put_fixed<K>(unit_at(in + i * in_width, in_width), out + i * out_width);
        *caller += n * in_width;
        *wire += n * out_width;
        s->chars_left -= n;
        s->bytes_left -= n * out_width;
    }
}

// ---- Put: UTF-8 ------------------------------------------------------------------------

// The UTF-8 wire needs the payload's size in its header. When the piece in
// hand holds every announced character, the size is counted in one pass
// over them (a unit without a UTF-8 form fails there, before anything is
// written), the header goes first and the units are converted into the
// windows, a character only when it fits whole. When the text comes in
// several pieces, every piece is converted into the staging queue and the
// header follows the last piece, which gives the same bytes.
// A unit without a UTF-8 form (a surrogate unit) fails the token.
inline int64_t freeze_utf8(cs_state *s, uchar **caller, uchar *caller_end, uchar **wire, uchar *wire_end,
                           int in_width, int queue_flag)
{
    auto utf8_of = [](uint32_t unit, uchar *out) { return write_utf(utf_form::utf8, unit, out); };
    if (s->state == CS_AT_FAILED)
        return CS_STEP_FAILED;
    if (s->state == CS_AT_ENTER) {
        if (s->chars_left < 0)
            return freeze_fail(s, CS_FLAG_SEQUENCE);
        if (s->chars_left == 0 || piece_units(caller, caller_end, in_width) >= s->chars_left) {
            int64_t size = 0;
            uchar form[4];
            for (int64_t i = 0; i < s->chars_left; ++i) {
                const int n = utf8_of(unit_at(*caller + i * in_width, in_width), form);
                if (n == 0)
                    return freeze_fail(s, CS_FLAG_NONE);
                size += n;
            }
            if (!stage_text_header(s, QX_TE_UTF8, s->chars_left, size))
                return freeze_fail(s, CS_FLAG_SEQUENCE);
            s->state = CS_AT_HEADER;
        } else {
            if (!take_counter(s))
                return freeze_fail(s, CS_FLAG_MEMORY);
            s->counter->counters[1] = s->chars_left; // the count the header will carry
            s->state = CS_AT_STAGING;
        }
    }
    if (!header_first(s, wire, wire_end))
        return CS_STEP_WIRE_USED_UP;
    if (s->state == CS_AT_PAYLOAD) {
        for (;;) {
            if (s->chars_left <= 0) {
                s->chars_left = 0;
                return put_done(s);
            }
            if (piece_units(caller, caller_end, in_width) == 0)
                return CS_STEP_CALLER_USED_UP;
            uchar form[4];
            const int n = utf8_of(unit_at(*caller, in_width), form);
            if (n == 0)
                return freeze_fail(s, CS_FLAG_NONE);
            if (room(wire, wire_end) < n)
                return CS_STEP_WIRE_USED_UP;
            std::memcpy(*wire, form, static_cast<size_t>(n));
            *wire += n;
            *caller += in_width;
            --s->chars_left;
            s->bytes_left -= n;
        }
    }
    if (!s->counter)
        return freeze_fail(s, CS_FLAG_NONE);
    qxutfcounter *c = s->counter;
    if (s->state == CS_AT_STAGING) {
        while (s->chars_left > 0) {
            const int64_t avail = piece_units(caller, caller_end, in_width);
            if (avail == 0)
                return CS_STEP_CALLER_USED_UP;
            constexpr int64_t kChunk = 256;
            uchar buffer[4 * kChunk];
            const int64_t n = std::min({avail, s->chars_left, kChunk});
            int64_t length = 0;
            for (int64_t i = 0; i < n; ++i) {
                const int m = utf8_of(unit_at(*caller + i * in_width, in_width), buffer + length);
                if (m == 0)
                    return freeze_fail(s, CS_FLAG_NONE);
                length += m;
            }
            if (qxqueue_putn(c->queue, buffer, length) != length)
                return freeze_fail(s, queue_flag);
            c->counters[0] += length;
            *caller += n * in_width;
            s->chars_left -= n;
        }
        s->chars_left = 0;
        if (!stage_text_header(s, QX_TE_UTF8, c->counters[1], c->counters[0]))
            return freeze_fail(s, CS_FLAG_SEQUENCE);
        s->state = CS_AT_STAGED_HEADER;
    }
    return write_staged(s, wire, wire_end);
}

// ---- Put: block lists ------------------------------------------------------------------

// Starts the list with the 56-byte header room.
inline bool start_blocks(cs_state *s)
{
    s->pending.blocks = nullptr;
    s->tail = nullptr;
    if (!put_block(s->env, &s->pending.blocks, &s->tail, kHeaderRoom, 0))
        return false;
    s->pending_kind = CS_PENDING_BLOCKS;
    return true;
}

// "A" from a text whole in the piece in hand: the header (L from
// measure(units, count), the escaped size of the whole text) first, then
// write(units, n, cursor, end) puts whole escapes into each window and
// answers the units not written. A piece that holds less than the whole
// text hands over to piecewise, which then stays the state's step.
template <typename Measure, typename Write>
int64_t freeze_whole_into_ascii(cs_state *s, uchar **caller, uchar *caller_end, uchar **wire, uchar *wire_end,
                                int in_width, cs_step_fn piecewise, Measure measure, Write write)
{
    if (s->state == CS_AT_FAILED)
        return CS_STEP_FAILED;
    if (s->state == CS_AT_ENTER) {
        if (s->chars_left < 0)
            return freeze_fail(s, CS_FLAG_SEQUENCE);
        if (piece_units(caller, caller_end, in_width) < s->chars_left) {
            return continue_in(s, caller, caller_end, wire, wire_end, piecewise);
        }
        const int64_t size = s->chars_left > 0 ? measure(*caller, s->chars_left) : 0;
        if (!stage_text_header(s, QX_TE_ESCAPED, s->chars_left, size))
            return freeze_fail(s, CS_FLAG_SEQUENCE);
        s->state = CS_AT_HEADER;
    }
    if (!header_first(s, wire, wire_end))
        return CS_STEP_WIRE_USED_UP;
    if (s->chars_left > 0) {
        const int64_t n = std::min(piece_units(caller, caller_end, in_width), s->chars_left);
        if (n == 0)
            return CS_STEP_CALLER_USED_UP;
        uchar *out = *wire;
        const int64_t rest = write(*caller, n, &out, wire_end);
        const int64_t written = n - rest;
        s->bytes_left -= out - *wire;
        *wire = out;
        *caller += in_width * written;
        s->chars_left -= written;
        if (s->chars_left > 0)
            return rest > 0 ? CS_STEP_WIRE_USED_UP : CS_STEP_CALLER_USED_UP;
    }
    s->chars_left = 0;
    return put_done(s);
}

// Converts the piece in hand (at most the characters left) into a block of
// its own: measure(units, n) gives the converted size, write(units, n,
// cursor, end) writes it and answers the units not written. Answers
// CS_STEP_CALLER_USED_UP while characters are still due, CS_STEP_AGAIN once
// every character is in the list, CS_STEP_FAILED on failure (the state then
// failed).
template <typename Measure, typename Write>
int64_t piece_into_block(cs_state *s, uchar **caller, uchar *caller_end, int in_width, Measure measure, Write write)
{
    if (s->pending_kind != CS_PENDING_BLOCKS || !s->pending.blocks)
        return freeze_fail(s, CS_FLAG_NONE);
    if (s->chars_left < 0)
        return freeze_fail(s, CS_FLAG_SEQUENCE);
    const int64_t n = std::min(piece_units(caller, caller_end, in_width), s->chars_left);
    if (n > 0) {
        const uchar *units = *caller;
        const int64_t size = measure(units, n);
        auto *data = static_cast<uchar *>(put_block(s->env, &s->pending.blocks, &s->tail, size, n));
        if (!data)
            return freeze_fail(s, CS_FLAG_MEMORY);
        uchar *cursor = data;
        if (write(units, n, &cursor, data + size) != 0 || cursor != data + size)
            return freeze_fail(s, CS_FLAG_NONE);
        *caller += n * in_width;
        s->chars_left -= n;
    }
    if (s->chars_left > 0)
        return CS_STEP_CALLER_USED_UP;
    s->chars_left = 0;
    return CS_STEP_AGAIN;
}

// A text collected piece by piece, each piece into a block of its own
// behind the header room (measure and write as for piece_into_block); once
// the last piece has come, header writes the header in front of the list
// and copies it out, and stays the state's step until it has.
template <typename Measure, typename Write>
int64_t freeze_into_blocks(cs_state *s, uchar **caller, uchar *caller_end, uchar **wire, uchar *wire_end,
                           int in_width, cs_step_fn header, Measure measure, Write write)
{
    if (s->state == CS_AT_FAILED)
        return CS_STEP_FAILED;
    if (s->state == CS_AT_ENTER) {
        if (!start_blocks(s))
            return freeze_fail(s, CS_FLAG_MEMORY);
        s->state = CS_AT_BLOCKS;
    }
    if (s->state == CS_AT_BLOCKS) {
        const int64_t r = piece_into_block(s, caller, caller_end, in_width, measure, write);
        if (r != CS_STEP_AGAIN)
            return r;
    }
    return continue_in(s, caller, caller_end, wire, wire_end, header);
}

// ---- Get: deliveries ----------------------------------------------------------------------

// Payload bytes of this token in the window.
inline int64_t payload_in(const cs_state *s, uchar *const *wire, const uchar *wire_end)
{
    return std::min(room(wire, wire_end), std::max<int64_t>(s->bytes_left, 0));
}

// Wire units read straight from the window: wire_width 1 (a byte) or 2 (two
// bytes, most significant first). A unit that a window ends in the middle
// of keeps its first byte in the area and is completed from the next
// window. run(units, n, out, out_end) converts up to n wire units into the
// caller's buffer, whole caller forms only, and answers how many it
// converted. Characters left falls by one per unit; bytes delivered rises
// by what was written.
template <typename Run>
int64_t cook_direct(cs_state *s, uchar **caller, uchar *caller_end, uchar **wire, uchar *wire_end, int wire_width,
                    Run run)
{
    if (s->state == CS_AT_ENTER) {
        if (s->chars_left <= 0)
            return to_padding(s, caller, caller_end, wire, wire_end);
        s->partial_count = 0;
        s->state = CS_AT_PAYLOAD;
    }
    uchar *out = textless(caller) ? nullptr : *caller;
    uchar *const out_end = out ? caller_end : nullptr;
    auto finish = [&](int64_t result) {
        if (out) {
            s->bytes_delivered += out - *caller;
            *caller = out;
        }
        return result;
    };
    for (;;) {
        if (s->chars_left <= 0) {
            finish(CS_STEP_AGAIN);
            return to_padding(s, caller, caller_end, wire, wire_end);
        }
        if (s->partial_count == 1) {
            // The unit cut by the last window.
            if (payload_in(s, wire, wire_end) == 0)
                return finish(s->bytes_left <= 0 ? cook_fail(s, CS_FLAG_NONE) : int64_t{CS_STEP_WIRE_USED_UP});
            const uchar pair[2] = {s->partial[0], **wire};
            if (!out || run(pair, 1, &out, out_end) == 0)
                return finish(CS_STEP_CALLER_USED_UP);
            ++*wire;
            --s->bytes_left;
            s->partial_count = 0;
            --s->chars_left;
            continue;
        }
        const int64_t avail = payload_in(s, wire, wire_end);
        const int64_t units = std::min(avail / wire_width, s->chars_left);
        const int64_t done = (out && units > 0) ? run(*wire, units, &out, out_end) : 0;
        *wire += done * wire_width;
        s->bytes_left -= done * wire_width;
        s->chars_left -= done;
        if (s->chars_left <= 0)
            continue;
        if (done < units)
            return finish(CS_STEP_CALLER_USED_UP); // the caller's buffer cannot take the next unit
        if (avail - done * wire_width == 1 && wire_width == 2) {
            s->partial[0] = **wire;
            s->partial_count = 1;
            ++*wire;
            --s->bytes_left;
            return finish(CS_STEP_WIRE_USED_UP);
        }
        if (s->bytes_left <= 0)
            return finish(cook_fail(s, CS_FLAG_NONE)); // fewer units than the count
        return finish(CS_STEP_WIRE_USED_UP);
    }
}

// A unit of a fixed-width wire read straight from the window: a byte ("B")
// or a pair, most significant byte first ("C").
inline uint32_t wire_unit(const uchar *p, int width)
{
    return width == 1 ? p[0] : (uint32_t{p[0]} << 8) | p[1];
}

// Converts up to n units of a wire of wire_width bytes a unit at in into
// the caller's buffer in caller encoding Caller, whole caller forms only,
// and answers how many it converted: escaped text through the writers of
// escaped text, bytes (a unit above 255 as the replacement byte), UCS-2
// and UTF-32 units in the machine's order.
template <unsigned Caller>
int64_t units_into(const uchar *in, int64_t n, int wire_width, uchar **out, uchar *end, uchar replacement)
{
    if constexpr (Caller == QX_CALLER_ESCAPED) {
        char *o = reinterpret_cast<char *>(*out);
        const char *e = reinterpret_cast<const char *>(end);
        const int64_t rest = wire_width == 1 ? _put_8bit_codes(in, n, &o, e) : _put_2byte_codes(in, n, &o, e);
        *out = reinterpret_cast<uchar *>(o);
        return n - rest;
    } else {
        constexpr int width = Caller == QX_CALLER_BYTES ? 1 : Caller == QX_CALLER_UCS2 ? 2 : 4;
        const int64_t m = std::min(n, static_cast<int64_t>(end - *out) / width);
        uchar *o = *out;
        if (width == 1 && wire_width == 1) {
            std::memcpy(o, in, static_cast<size_t>(m));
        } else {
            for (int64_t i = 0; i < m; ++i) {
                const uint32_t u = wire_unit(in + wire_width * i, wire_width);
                if constexpr (width == 1) {
                    o[i] = u < 256 ? static_cast<uchar>(u) : replacement;
                } else if constexpr (width == 2) {
                    const uint16_t v = static_cast<uint16_t>(u);
                    std::memcpy(o + 2 * i, &v, 2);
                } else {
                    std::memcpy(o + 4 * i, &u, 4);
                }
            }
        }
        *out += width * m;
        return m;
    }
}

// The delivery straight from the window of a wire of wire_width bytes a
// unit into caller encoding Caller.
template <unsigned Caller>
int64_t cook_direct_into(cs_state *s, uchar **caller, uchar *caller_end, uchar **wire, uchar *wire_end,
                         int wire_width)
{
    const uchar replacement = s->replacement;
    return cook_direct(s, caller, caller_end, wire, wire_end, wire_width,
                       [replacement, wire_width](const uchar *in, int64_t n, uchar **out, uchar *end) {
                           return units_into<Caller>(in, n, wire_width, out, end, replacement);
                       });
}

// The whole payload is staged first: wire units (as for cook_direct) are
// written into the counter's queue in the form of caller encoding t as
// they arrive, up to the count; units beyond it are passed over. The first
// counter holds the queued bytes, the second the characters staged, aux a
// first byte that a window cut from its second. A UTF-16 caller takes the
// units as the UCS-2 form writes them (t ucs2): a unit of these wires is a
// character whatever its value. Then the queue is delivered, the UTF-8 and
// UTF-16 sizes settled before. queue_flag: the flag of a queue that cannot
// take more bytes.
inline int64_t cook_staged(cs_state *s, uchar **caller, uchar *caller_end, uchar **wire, uchar *wire_end,
                           int wire_width, utf_caller t, int queue_flag)
{
    if (s->state == CS_AT_ENTER) {
        if (s->chars_left <= 0)
            return to_padding(s, caller, caller_end, wire, wire_end);
        if (!take_counter(s))
            return cook_fail(s, CS_FLAG_MEMORY);
        s->aux = 0;
        s->partial_count = 0;
        s->state = CS_AT_STAGING;
    }
    if (!s->counter)
        return cook_fail(s, CS_FLAG_NONE);
    qxutfcounter *c = s->counter;
    if (s->state == CS_AT_STAGING) {
        const int64_t avail = payload_in(s, wire, wire_end);
        const uchar *p = *wire;
        int64_t used = 0;
        int64_t r = 0;
        bool queued = true;
        {
            // The sink commits before a failure releases the counter.
            stage_sink out(c);
            while (r == 0 && used < avail) {
                uint32_t unit;
                if (wire_width == 1) {
                    unit = p[used++];
                } else if (s->aux) {
                    unit = ((static_cast<uint32_t>(s->aux) & 0xFF) << 8) | p[used++];
                    s->aux = 0;
                } else if (avail - used >= 2) {
                    unit = (uint32_t{p[used]} << 8) | p[used + 1];
                    used += 2;
                } else {
                    s->aux = 0x100 | p[used++];
                    break;
                }
                if (c->counters[1] < s->chars_left) // else beyond the count
                    r = cook_code(s, t, unit, out);
            }
            queued = out.close();
        }
        *wire += used;
        s->bytes_left -= used;
        if (!queued)
            return cook_fail(s, queue_flag);
        if (r != 0)
            return cook_fail(s, CS_FLAG_NONE);
        if (s->bytes_left > 0)
            return CS_STEP_WIRE_USED_UP;
        if (c->counters[1] < s->chars_left)
            return cook_fail(s, CS_FLAG_NONE); // fewer units than the count
        s->bytes_left = 0;
        s->aux = 0;
        if (t != utf_caller::utf32)
            s->bytes_delivered = c->counters[0];
        s->state = CS_AT_STAGED_OUT;
    }
    const staged_delivery d = {t == utf_caller::utf8    ? staged_form::utf8
                               : t == utf_caller::utf32 ? staged_form::units32
                                                        : staged_form::units16,
                               staged_count::characters, t != utf_caller::utf32};
    return deliver_staged(s, caller, caller_end, d);
}

} // namespace qxcoder::units

#endif
