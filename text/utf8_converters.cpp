// Converters whose one side is UTF-8: the caller's UTF-8 frozen into every
// wire encoding, and "D" tokens cooked into every caller encoding.
//
// Freeze: the caller's bytes are validated one by one against the table of
// well-formed UTF-8; a character cut by the end of a piece waits in the
// staging counter's saved character for the next piece; a leading EF BB BF
// is a byte-order mark, dropped and counted off the characters. The whole
// text is converted into the staging counter before the header goes out,
// except a whole text that the wire takes as it stands (well-formed text
// into UTF-8, plain ASCII into escaped text), which is checked in place and
// then written from the caller's piece.
//
// Cook: the payload is validated and converted as it arrives, then
// delivered; a caller that wants UTF-8 gets the payload as it stands.
#include "text/coder.h"

#include "text/utf.h"
#include "text/utf8_check.h"
#include "text/utf_staging.h"

#include <algorithm>
#include <cstring>

using namespace qxcoder;

namespace {

// Continues the character assembled in the saved record with the byte at
// p: -1 (CS_FLAG_CHARACTER) when the table refuses the byte, 0 while the
// character is incomplete, 1 with its code once it is whole.
int64_t assemble(cs_state *s, utfchar_record &ch, uchar b, uint32_t *code)
{
    if (!qx_utf8_is_valid_next_byte(&ch, b))
        return flag_fail(s, CS_FLAG_CHARACTER);
    ch.kind = QX_UTFCHAR_UTF8;
    ch.units.bytes[ch.count++] = b;
    if (qx_utfchar_is_done(&ch) != 1)
        return 0;
    *code = 0;
    QXMakeUTF32FromUTF8(ch.units.bytes, ch.count, code);
    ch.count = 0;
    return 1;
}

// ---- Freeze ------------------------------------------------------------------

int64_t read_caller(cs_state *s, const uchar **cursor, const uchar *end, utf_wire w, stage_sink &out)
{
    qxutfcounter *c = s->counter;
    utfchar_record &ch = c->saved;
    const uchar *p = *cursor;
    bool checked = false;
    while (s->chars_left > 0) {
        if (p == end) {
            *cursor = p;
            return CS_STEP_CALLER_USED_UP;
        }
        if (ch.count == 0) {
            if (s->aux & kMarkTest) {
                if (end - p >= 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF) {
                    p += 3;
                    s->aux &= ~kMarkTest;
                    --s->chars_left;
                    continue;
                }
                // A mark cut by the end of the piece is decided once its
                // character is whole.
                if (end - p >= 3 || p[0] != 0xEF)
                    s->aux &= ~kMarkTest;
            }
            if (!(s->aux & kMarkTest)) {
                if (w == utf_wire::ascii && plain_span(p, 1) == 1) {
                    // Printable ASCII is its own escaped form.
                    const int64_t k = plain_span(p, std::min<int64_t>(end - p, s->chars_left));
                    if (!out.put(p, k))
                        return flag_fail(s, CS_FLAG_NONE);
                    p += k;
                    c->counters[1] += k;
                    s->chars_left -= k;
                    continue;
                }
                if (w == utf_wire::utf8 && !checked) {
                    // The rest of the piece at once when it is whole,
                    // well-formed characters, no more than announced (once
                    // per piece: after a no, character by character).
                    checked = true;
                    const int64_t n = end - p;
                    int64_t k = 0;
                    if ((n + 3) / 4 <= s->chars_left && qxutf::utf8_well_formed(p, n, &k) && k <= s->chars_left) {
                        if (!out.put(p, n))
                            return flag_fail(s, CS_FLAG_NONE);
                        p = end;
                        c->counters[1] += k;
                        s->chars_left -= k;
                        continue;
                    }
                }
                if (w == utf_wire::utf8) {
                    // Runs of whole well-formed characters go as they stand.
                    const uchar *run = p;
                    int64_t left = s->chars_left;
                    uint32_t code;
                    while (left > 0 && p < end) {
                        if (*p < 0x80) {
                            const int64_t k = ascii_span(p, std::min<int64_t>(end - p, left));
                            p += k;
                            left -= k;
                            continue;
                        }
                        const int n = utf8_whole(p, end, &code);
                        if (n <= 0)
                            break;
                        p += n;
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
                uint32_t code;
                const int n = utf8_whole(p, end, &code);
                if (n < 0)
                    return flag_fail(s, CS_FLAG_CHARACTER);
                if (n > 0) {
                    if (freeze_code(s, w, code, out) < 0)
                        return CS_STEP_FAILED;
                    p += n;
                    --s->chars_left;
                    continue;
                }
                // Cut by the end of the piece: byte by byte below.
            }
        }
        uint32_t code;
        const int64_t r = assemble(s, ch, *p++, &code);
        if (r < 0)
            return CS_STEP_FAILED;
        if (r == 0)
            continue;
        if (s->aux & kMarkTest) {
            s->aux &= ~kMarkTest;
            if (code == 0xFEFF) {
                --s->chars_left;
                continue;
            }
        }
        if (freeze_code(s, w, code, out) < 0)
            return CS_STEP_FAILED;
        --s->chars_left;
    }
    *cursor = p;
    return CS_STEP_AGAIN;
}

// Bytes after the last announced character: a byte that cannot begin a
// character is malformed text, anything else more text than announced.
int tail_flag(const cs_state *, const uchar *p, const uchar *end)
{
    uint32_t code;
    return utf8_whole(p, end, &code) < 0 ? CS_FLAG_CHARACTER : CS_FLAG_OVERRUN;
}

// A whole text goes as it stands into the UTF-8 wire once it is known to
// be whole, well-formed characters, as many as announced (a leading mark
// among them, which stays behind), and into escaped text when it is all
// printable ASCII but the backslash.
bool as_it_stands(const cs_state *s, const uchar *p, const uchar *end, utf_wire w, int64_t *mark,
                  int64_t *characters)
{
    const int64_t n = end - p;
    const bool counted = !(s->aux & kWholePiece);
    // More characters announced than the piece has bytes: more pieces come.
    if (counted && s->chars_left > n)
        return false;
    if (w == utf_wire::ascii) {
        if ((counted && s->chars_left != n) || plain_span(p, n) != n)
            return false;
        *mark = 0;
        *characters = n;
        return true;
    }
    if (w != utf_wire::utf8)
        return false;
    int64_t whole = 0;
    if (!qxutf::utf8_well_formed(p, n, &whole) || (counted && whole != s->chars_left))
        return false;
    const bool marked = (s->aux & kMarkTest) && n >= 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF;
    *mark = marked ? 3 : 0;
    *characters = whole - (marked ? 1 : 0);
    return true;
}

const freeze_family kCaller{read_caller, tail_flag, as_it_stands};

// ---- Cook --------------------------------------------------------------------

// One character into the caller's fixed-width units at o; false for a
// code that UCS-2 cannot hold.
template <utf_caller T>
inline bool put_unit(cs_state *s, uint32_t code, uchar *&o)
{
    if constexpr (T == utf_caller::utf16) {
        if (code < 0x10000) {
            const uint16_t u = static_cast<uint16_t>(code);
            std::memcpy(o, &u, 2);
            o += 2;
        } else {
            const uint16_t u[2] = {static_cast<uint16_t>(0xD800 + ((code - 0x10000) >> 10)),
                                   static_cast<uint16_t>(0xDC00 + (code & 0x3FF))};
            std::memcpy(o, u, 4);
            o += 4;
        }
    } else if constexpr (T == utf_caller::ucs2) {
        if (code > 0xFFFF)
            return false;
        const uint16_t u = static_cast<uint16_t>(code);
        std::memcpy(o, &u, 2);
        o += 2;
    } else if constexpr (T == utf_caller::utf32) {
        std::memcpy(o, &code, 4);
        o += 4;
    } else {
        *o++ = code <= 0xFF ? static_cast<uchar>(code) : s->replacement;
    }
    return true;
}

// ASCII bytes as units of `width` bytes (the payload and the staging
// queue never overlap).
template <int width>
inline void widen(uchar *__restrict out, const uchar *__restrict in, int64_t n)
{
    for (int64_t i = 0; i < n; ++i) {
        if constexpr (width == 1) {
            out[i] = in[i];
        } else if constexpr (width == 2) {
            const uint16_t u = in[i];
            std::memcpy(out + 2 * i, &u, 2);
        } else {
            const uint32_t u = in[i];
            std::memcpy(out + 4 * i, &u, 4);
        }
    }
}

constexpr int width_of(utf_caller t)
{
    return t == utf_caller::utf32 ? 4 : (t == utf_caller::utf16 || t == utf_caller::ucs2) ? 2 : 1;
}

// Whole characters of the span straight into the sink's window, for the
// callers of fixed-width units (UTF-16 also takes pairs). Stops before a
// character that the span cuts, that is malformed, that UCS-2 cannot hold
// or that the window has no room for; answers the bytes taken.
template <utf_caller T>
int64_t fast_run(cs_state *s, const uchar *p, const uchar *limit, int64_t most, stage_sink &out)
{
    constexpr int width = width_of(T);
    int64_t room = 0;
    uchar *const w = out.window(&room);
    if (!w)
        return 0;
    uchar *o = w;
    uchar *const oend = w + room;
    const uchar *const start = p;
    int64_t chars = 0;
    while (p < limit && chars < most && oend - o >= 4) {
        if (*p < 0x80) {
            // ASCII: as many as the span, the count and the window allow.
            int64_t k = std::min<int64_t>({limit - p, most - chars, (oend - o) / width});
            k = ascii_span(p, k);
            widen<width>(o, p, k);
            o += width * k;
            p += k;
            chars += k;
            continue;
        }
        uint32_t code;
        const int n = utf8_whole(p, limit, &code);
        if (n <= 0 || !put_unit<T>(s, code, o))
            break;
        p += n;
        ++chars;
    }
    out.wrote(o - w);
    s->counter->counters[1] += chars;
    return p - start;
}

int64_t fast_run(cs_state *s, utf_caller t, const uchar *p, const uchar *limit, int64_t most, stage_sink &out)
{
    switch (t) {
    case utf_caller::utf16: return fast_run<utf_caller::utf16>(s, p, limit, most, out);
    case utf_caller::ucs2: return fast_run<utf_caller::ucs2>(s, p, limit, most, out);
    case utf_caller::utf32: return fast_run<utf_caller::utf32>(s, p, limit, most, out);
    case utf_caller::bytes: return fast_run<utf_caller::bytes>(s, p, limit, most, out);
    default: return 0;
    }
}

int64_t read_wire(cs_state *s, const uchar **wire, const uchar *limit, utf_caller t, stage_sink &out)
{
    qxutfcounter *c = s->counter;
    utfchar_record &ch = c->saved;
    const uchar *p = *wire;
    const int64_t count = s->chars_left;
    const bool runs = t != utf_caller::ascii && t != utf_caller::utf8;
    while (c->counters[1] < count) {
        if (p == limit) {
            *wire = p;
            return CS_STEP_WIRE_USED_UP;
        }
        if (ch.count == 0) {
            if (runs) {
                const int64_t n = fast_run(s, t, p, limit, count - c->counters[1], out);
                if (n > 0) {
                    p += n;
                    continue;
                }
            }
            uint32_t code;
            const int n = utf8_whole(p, limit, &code);
            if (n < 0) {
                *wire = p;
                return flag_fail(s, CS_FLAG_CHARACTER);
            }
            if (n > 0) {
                if (cook_code(s, t, code, out) < 0) {
                    *wire = p;
                    return CS_STEP_FAILED;
                }
                p += n;
                continue;
            }
            // Cut by the end of the window: byte by byte below.
        }
        uint32_t code;
        const int64_t r = assemble(s, ch, *p, &code);
        if (r < 0) {
            *wire = p;
            return CS_STEP_FAILED;
        }
        ++p;
        if (r == 1 && cook_code(s, t, code, out) < 0) {
            *wire = p;
            return CS_STEP_FAILED;
        }
    }
    *wire = p;
    return CS_STEP_AGAIN;
}

const cook_family kWire{read_wire, QX_TE_UTF8, false, false};

} // namespace

extern "C" {

// The UTF-8 caller's freeze converters, in the order put_start tries
// them, with the wire form each writes.
QX_CONVERTER(freeze_utf8_into_utf8, freeze_utf, utf_wire::utf8, kCaller)
QX_CONVERTER(freeze_utf8_into_utf16, freeze_utf, utf_wire::utf16, kCaller)
// Staged like its sisters, so that a malformed byte fails the put before
// anything of the token is written.
QX_CONVERTER(freeze_utf8_into_utf32, freeze_utf, utf_wire::utf32, kCaller)
QX_CONVERTER(freeze_utf8_into_ucs2, freeze_utf, utf_wire::ucs2, kCaller)
// A UTF caller cannot put text as bytes: the step fails at once.
QX_CONVERTER(freeze_utf8_into_bytes, refuse_text)
QX_CONVERTER(freeze_utf8_into_ascii, freeze_utf, utf_wire::ascii, kCaller)
QX_CONVERTER(freeze_utf8_into_oldstring, freeze_utf, utf_wire::old, kCaller)

// The marker, the count (compact, or decimal up to a blank), then the
// first of UTF-8, UCS-2, UTF-16, UTF-32, escaped text, bytes the caller
// accepts.
QX_CONVERTER(cook_utf8, cook_header, QX_TE_UTF8, count_field::counted, 1)

// The UTF-8 wire's cook converters, in the order its entry tries them,
// with the caller form each delivers.
// The payload as it stands, neither validated nor counted.
QX_CONVERTER(cook_utf8_into_utf8, cook_pass_through, 1)
QX_CONVERTER(cook_utf8_into_ucs2, cook_utf, utf_caller::ucs2, kWire)
QX_CONVERTER(cook_utf8_into_utf16, cook_utf, utf_caller::utf16, kWire)
QX_CONVERTER(cook_utf8_into_utf32, cook_utf, utf_caller::utf32, kWire)
QX_CONVERTER(cook_utf8_into_ascii, cook_utf, utf_caller::ascii, kWire)
QX_CONVERTER(cook_utf8_into_bytes, cook_utf, utf_caller::bytes, kWire)

} // extern "C"
