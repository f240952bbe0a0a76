// Cooking "A" tokens: the entry that reads the marker and the count and
// chooses the caller encoding, the six deliveries, and passing over the
// payload that follows the last character.
#include "text/coder.h"

#include "link/bytes/queue.h"
#include "text/coder_internal.h"
#include "text/escaped.h"
#include "text/staged_text.h"
#include "text/utf_staging.h"
#include "text/utf.h"
#include "text/utfcounter.h"

#include <algorithm>
#include <cstring>

using namespace qxcoder;

namespace {

// The window cut to the token's payload: a step never reads past it.
esc_source window_source(cs_state *s, uchar **wire, uchar *wire_end, bool join, bool keep_bytes = false)
{
    const uchar *cur = *wire;
    const int64_t avail = room(wire, wire_end);
    const int64_t left = s->bytes_left > 0 ? s->bytes_left : 0;
    const bool beyond = left > avail;
    return esc_source{s, const_cast<const uchar **>(wire), cur + (beyond ? avail : left), beyond, join, true,
                      keep_bytes};
}

// The window has no further character: wait for the next one, unless the
// payload is used up while characters are still due. Such a payload is
// malformed text, however its bytes arrived (a cut escape held in the area
// fails the same way).
int64_t need_more(cs_state *s)
{
    if (s->bytes_left <= 0 && s->partial_count == 0)
        return cook_fail(s, CS_FLAG_CHARACTER);
    return CS_STEP_WIRE_USED_UP;
}

// The words of escaped text into escaped text (aux): the current character
// passes in pieces, and the reader's request that it may.
constexpr int64_t kInPieces = 1;   // its bytes go out as they come; its scan state in aux2
constexpr int64_t kPiecesAsked = 2; // the caller's buffer, empty, cannot hold it whole

// Passes the current character's bytes to the caller as they come and the
// buffer allows, from the area first, then the window; the character ends
// where QXCharOffset ends it. 0 when it has ended, else the step's answer.
int64_t pass_in_pieces(cs_state *s, uchar **caller, uchar *caller_end, esc_source &src)
{
    int64_t st = s->aux2;
    for (;;) {
        const bool from_area = s->partial_count > 0;
        if (!from_area && *src.cursor >= src.limit) {
            s->aux2 = st;
            return need_more(s);
        }
        const uchar b = from_area ? s->partial[0] : **src.cursor;
        int64_t next = st;
        const escaped_scan step = escaped_scan_byte(&next, b);
        if (step == escaped_scan::invalid)
            return cook_fail(s, CS_FLAG_CHARACTER);
        if (step != escaped_scan::ended_before) {
            if (room(caller, caller_end) == 0) {
                s->aux2 = st;
                return CS_STEP_CALLER_USED_UP;
            }
            st = next;
            **caller = b;
            *caller += 1;
            s->bytes_delivered += 1;
            if (from_area) {
                std::memmove(s->partial, s->partial + 1, --s->partial_count);
            } else {
                *src.cursor += 1;
                s->bytes_left -= 1;
            }
        }
        if (step == escaped_scan::last || step == escaped_scan::ended_before) {
            --s->chars_left;
            s->aux = 0;
            s->aux2 = 0;
            return 0;
        }
    }
}

// The four hex digits at p (either case); -1 when one is no hex digit.
inline int64_t hex4(const uchar *p)
{
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
        const uchar b = p[i];
        const int d = b >= '0' && b <= '9' ? b - '0' : b >= 'a' && b <= 'f' ? b - 'a' + 10
                    : b >= 'A' && b <= 'F' ? b - 'A' + 10 : -1;
        if (d < 0)
            return -1;
        v = v * 16 + static_cast<uint32_t>(d);
    }
    return v;
}

// The escapes escaped text writes, read at once when every byte of one
// lies at p: four hex digits after "\\:" (a code that is no surrogate), two
// such escapes of a surrogate pair when a join is allowed, and three octal
// digits after "\\" (up to 377). Answers the escape's length with its code
// and the characters it counts for, 0 for any other character (esc_peek
// reads those, and gives these the same code).
inline int64_t quick_escape(const uchar *p, const uchar *limit, bool join, uint32_t *code, int64_t *units)
{
    const int64_t n = limit - p;
    if (n < 4 || p[0] != '\\')
        return 0;
    *units = 1;
    if (p[1] == ':') {
        const int64_t v = n >= 6 ? hex4(p + 2) : -1;
        if (v < 0 || (v >= 0xDC00 && v <= 0xDFFF))
            return 0;
        if (v < 0xD800 || v > 0xDBFF) {
            *code = static_cast<uint32_t>(v);
            return 6;
        }
        const int64_t w = join && n >= 12 && p[6] == '\\' && p[7] == ':' ? hex4(p + 8) : -1;
        if (w < 0xDC00 || w > 0xDFFF)
            return 0;
        *code = static_cast<uint32_t>(0x10000 + ((v - 0xD800) << 10) + (w - 0xDC00));
        *units = 2;
        return 12;
    }
    if (p[1] < '0' || p[1] > '3' || p[2] < '0' || p[2] > '7' || p[3] < '0' || p[3] > '7')
        return 0;
    *code = static_cast<uint32_t>((p[1] - '0') * 64 + (p[2] - '0') * 8 + (p[3] - '0'));
    return 4;
}

// The deliveries straight from the window into bytes, UCS-2 and UTF-32.
int64_t cook_units(cs_state *s, uchar **caller, uchar *caller_end, uchar **wire, uchar *wire_end, unsigned bit)
{
    if (s->state == CS_AT_ENTER) {
        if (s->chars_left <= 0)
            return to_padding(s, caller, caller_end, wire, wire_end);
        s->partial_count = 0;
        s->state = CS_AT_PAYLOAD;
    }
    const int width = bit == QX_CALLER_BYTES ? 1 : bit == QX_CALLER_UCS2 ? 2 : 4;
    esc_source src = window_source(s, wire, wire_end, bit != QX_CALLER_UCS2);
    for (;;) {
        if (s->chars_left <= 0)
            return to_padding(s, caller, caller_end, wire, wire_end);
        if (room(caller, caller_end) < width)
            return CS_STEP_CALLER_USED_UP;
        if (s->partial_count == 0) {
            // A run of plain bytes: each is its own code.
            const int64_t n = std::min({static_cast<int64_t>(src.limit - *src.cursor),
                                        room(caller, caller_end) / width, s->chars_left});
            const uchar *start = *src.cursor;
            const uchar *stop = inline_memchr2(start, '\\', n, nullptr);
            const int64_t run = stop - start;
            if (run > 0) {
                uchar *out = *caller;
                for (int64_t i = 0; i < run; ++i) {
                    const uint32_t b = start[i];
                    if (width == 1)
                        out[i] = static_cast<uchar>(b);
                    else if (width == 2) {
                        const uint16_t u = static_cast<uint16_t>(b);
                        std::memcpy(out + 2 * i, &u, 2);
                    } else
                        std::memcpy(out + 4 * i, &b, 4);
                }
                *caller += run * width;
                *wire += run;
                s->bytes_left -= run;
                s->chars_left -= run;
                s->bytes_delivered += run * width;
                continue;
            }
            uint32_t code = 0;
            int64_t units = 0;
            if (const int64_t k = quick_escape(start, src.limit, src.join && s->chars_left >= 2, &code, &units)) {
                const int64_t n = put_caller_code(s, bit, code, caller, caller_end);
                if (n == 0)
                    return CS_STEP_CALLER_USED_UP;
                s->bytes_delivered += n;
                *wire += k;
                s->bytes_left -= k;
                s->chars_left -= units;
                continue;
            }
        }
        esc_char c;
        const read_result r = esc_peek(src, c);
        if (r == read_result::fail)
            return cook_fail(s, s->error_flag);
        if (r == read_result::more)
            return need_more(s);
        const int64_t n = put_caller_code(s, bit, c.code, caller, caller_end);
        if (n == 0)
            return CS_STEP_CALLER_USED_UP;
        s->bytes_delivered += n;
        esc_commit(src, c);
        s->chars_left -= c.units;
    }
}

// Stages n plain bytes as characters of the caller form t (UTF-8 as they
// stand, UTF-16 widened): what cook_code does for each, run at once.
bool stage_plain(stage_sink &out, utf_caller t, const uchar *p, int64_t n)
{
    if (t == utf_caller::utf8)
        return out.put(p, n);
    while (n > 0) {
        int64_t room = 0;
        uchar *w = out.window(&room);
        if (!w)
            return false;
        const int64_t k = std::min(n, room / 2);
        if (k == 0) {
            const uint16_t u = *p;
            if (!out.put(reinterpret_cast<const uchar *>(&u), 2))
                return false;
            ++p;
            --n;
            continue;
        }
        for (int64_t i = 0; i < k; ++i) {
            const uint16_t u = p[i];
            std::memcpy(w + 2 * i, &u, 2);
        }
        out.wrote(2 * k);
        p += k;
        n -= k;
    }
    return true;
}

// The staged deliveries: every character into the staging counter's queue
// (first counter the bytes, second the code points), the rest of the
// payload passed over, then delivered.
int64_t cook_staged(cs_state *s, uchar **caller, uchar *caller_end, uchar **wire, uchar *wire_end, utf_caller t)
{
    if (s->state == CS_AT_ENTER) {
        if (s->chars_left <= 0) {
            s->bytes_delivered = 0;
            return to_padding(s, caller, caller_end, wire, wire_end);
        }
        take_counter(s); // the stream's counter, emptied
        if (!s->counter)
            return cook_fail(s, CS_FLAG_MEMORY);
        s->partial_count = 0;
        s->state = CS_AT_STAGING;
    }
    if (!s->counter)
        return cook_fail(s, CS_FLAG_NONE);
    qxutfcounter *counter = s->counter;
    if (s->state == CS_AT_STAGING) {
        esc_source src = window_source(s, wire, wire_end, true);
        int64_t r = 0;
        {
            // The sink commits before a failure releases the counter.
            stage_sink out(counter);
            while (r == 0 && s->chars_left > 0) {
                if (s->partial_count == 0) {
                    // Printable ASCII stands for itself: a run at once.
                    const uchar *start = *src.cursor;
                    const int64_t k = plain_span(start, std::min<int64_t>(src.limit - start, s->chars_left));
                    if (k > 0) {
                        if (!stage_plain(out, t, start, k)) {
                            r = flag_fail(s, CS_FLAG_NONE);
                            break;
                        }
                        counter->counters[1] += k;
                        *wire += k;
                        s->bytes_left -= k;
                        s->chars_left -= k;
                        continue;
                    }
                    uint32_t code = 0;
                    int64_t units = 0;
                    if (const int64_t e = quick_escape(start, src.limit, s->chars_left >= 2, &code, &units)) {
                        if (cook_code(s, t, code, out) != 0) {
                            r = flag_fail(s, CS_FLAG_NONE);
                            break;
                        }
                        *wire += e;
                        s->bytes_left -= e;
                        s->chars_left -= units;
                        continue;
                    }
                }
                esc_char c;
                const read_result rr = esc_peek(src, c);
                if (rr == read_result::fail) {
                    r = flag_fail(s, s->error_flag);
                } else if (rr == read_result::more) {
                    r = CS_STEP_WIRE_USED_UP;
                } else if (c.code > 0xFFFFFFFF ||
                           cook_code(s, t, c.code == -2 ? 0xFFFD : static_cast<uint32_t>(c.code), out) != 0) {
                    r = flag_fail(s, CS_FLAG_NONE);
                } else {
                    esc_commit(src, c);
                    s->chars_left -= c.units;
                }
            }
            if (!out.close() && r != CS_STEP_FAILED)
                r = flag_fail(s, CS_FLAG_NONE);
        }
        if (r == CS_STEP_FAILED)
            return cook_fail(s, s->error_flag);
        if (r == CS_STEP_WIRE_USED_UP)
            return need_more(s);
        s->partial_count = 0;
        s->state = CS_AT_STAGE_PADDING;
    }
    if (s->state == CS_AT_STAGE_PADDING) {
        if (!pass_staged_padding(s, wire, wire_end))
            return CS_STEP_WIRE_USED_UP;
        s->bytes_delivered = counter->counters[0];
        s->chars_left = counter->counters[1];
        s->state = CS_AT_STAGED_OUT;
    }
    // UTF-8 counts the characters delivered off; UTF-16 keeps the count.
    const staged_delivery d = t == utf_caller::utf8
                                  ? staged_delivery{staged_form::utf8, staged_count::characters, true}
                                  : staged_delivery{staged_form::units16, staged_count::keep, true};
    return deliver_staged(s, caller, caller_end, d);
}

} // namespace

extern "C" {

// The marker, then the count: one compact byte, or digits up to a blank
// (every byte before the blank counts as a digit, value byte - 0x30 mod
// 256; the value saturates). A blank alone fails the token.
QX_CONVERTER(cook_ascii, cook_header, QX_TE_ESCAPED, count_field::escaped, 1)

// The wire bytes unchanged, whole characters only; runs of plain bytes are
// copied at once.
int64_t cook_ascii_into_ascii(cs_state *s, unsigned char **caller, unsigned char *caller_end,
                              unsigned char **wire, unsigned char *wire_end)
{
    if (s->state == CS_AT_ENTER) {
        if (s->chars_left <= 0)
            return to_padding(s, caller, caller_end, wire, wire_end);
        s->partial_count = 0;
        s->state = CS_AT_PAYLOAD;
    }
    esc_source src = window_source(s, wire, wire_end, false, true);
    for (;;) {
        if (s->chars_left <= 0)
            return to_padding(s, caller, caller_end, wire, wire_end);
        if (s->aux & kInPieces) {
            if (const int64_t r = pass_in_pieces(s, caller, caller_end, src))
                return r;
            continue;
        }
        const int64_t r = room(caller, caller_end);
        if (r == 0)
            return CS_STEP_CALLER_USED_UP;
        if (s->partial_count == 0) {
            // The whole characters that the window and the caller's buffer
            // hold go in one copy. When an escape that cannot be read lies
            // among them, the characters before it are found run by run
            // (inline_memchr2) and escape by escape.
            const uchar *start = *src.cursor;
            const uchar *stop = start + std::min(static_cast<int64_t>(src.limit - start), r);
            const uchar *p = start;
            int64_t due = s->chars_left;
            const char *walk = reinterpret_cast<const char *>(p);
            const int64_t rest = QXCharOffset(&walk, reinterpret_cast<const char *>(stop), due, 0);
            if (rest >= 0) {
                // Every character up to the first one cut by the window or the buffer.
                p = reinterpret_cast<const uchar *>(walk);
                due = rest;
            }
            while (rest < 0 && due > 0 && p < stop) {
                const uchar *q = inline_memchr2(p, '\\', std::min<int64_t>(stop - p, due), nullptr);
                due -= q - p;
                p = q;
                if (due == 0 || p == stop || *p != '\\')
                    break;
                const char *e = reinterpret_cast<const char *>(p);
                if (QXCharOffset(&e, reinterpret_cast<const char *>(stop), 1, 0) != 0)
                    break; // cut by the window or the buffer, or not an escape: one at a time below
                p = reinterpret_cast<const uchar *>(e);
                --due;
            }
            const int64_t run = p - start;
            if (run > 0) {
                std::memcpy(*caller, start, static_cast<size_t>(run));
                *caller += run;
                *wire += run;
                s->bytes_left -= run;
                s->chars_left = due;
                s->bytes_delivered += run;
                continue;
            }
        }
        esc_char c;
        const read_result rr = esc_peek(src, c);
        if (rr == read_result::fail)
            return cook_fail(s, s->error_flag);
        if (rr == read_result::more)
            return need_more(s);
        // A character longer than the area passes in pieces, however the
        // window cut it, and so does one that the caller's whole buffer
        // cannot hold; any other that does not fit waits for the next call.
        if (rr == read_result::too_long || (c.length > r && (c.length > CS_AREA_SIZE || (s->aux & kPiecesAsked)))) {
            s->aux = kInPieces;
            s->aux2 = 0;
            continue;
        }
        if (c.length > r)
            return CS_STEP_CALLER_USED_UP;
        std::memcpy(*caller, c.bytes, static_cast<size_t>(c.length));
        *caller += c.length;
        s->bytes_delivered += c.length;
        esc_commit(src, c);
        s->chars_left -= c.units;
    }
}

QX_CONVERTER(cook_ascii_into_bytes, cook_units, QX_CALLER_BYTES)

QX_CONVERTER(cook_ascii_into_ucs2, cook_units, QX_CALLER_UCS2)

QX_CONVERTER(cook_ascii_into_utf32, cook_units, QX_CALLER_UTF32)

QX_CONVERTER(cook_ascii_into_utf8, cook_staged, utf_caller::utf8)

QX_CONVERTER(cook_ascii_into_utf16, cook_staged, utf_caller::utf16)

int cs__pass_in_pieces(cs_state *s)
{
    if (!s || s->step != cook_ascii_into_ascii)
        return 0;
    s->aux |= kPiecesAsked;
    return 1;
}

int64_t discard_padding(cs_state *s, unsigned char **, unsigned char *, unsigned char **wire,
                        unsigned char *wire_end)
{
    const int64_t left = s->bytes_left > 0 ? s->bytes_left : 0;
    const int64_t avail = room(wire, wire_end);
    if (avail < left) {
        *wire += avail;
        s->bytes_left -= avail;
        return CS_STEP_WIRE_USED_UP;
    }
    *wire += left;
    s->bytes_left = 0;
    return get_done(s);
}

} // extern "C"
