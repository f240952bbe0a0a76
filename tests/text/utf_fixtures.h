// Helpers of the UTF converter tests: the forms of a text of code points in
// every caller encoding, expected tokens, and one put or get through the
// stand-in token writer and reader.
#ifndef VELOTRIX_TESTS_TEXT_UTF_FIXTURES_H
#define VELOTRIX_TESTS_TEXT_UTF_FIXTURES_H

#include "tests/text/coder_driver.h"
#include "text/escaped.h"

#include <cstdint>
#include <string>
#include <vector>

namespace utffix {

using coderdrv::bytes;
using cps = std::vector<uint32_t>;

const int kA = QX_TE_ESCAPED, kB = QX_TE_BYTES, kC = QX_TE_UCS2, kD = QX_TE_UTF8, kE = QX_TE_UTF16,
          kF = QX_TE_UTF32, kG = QX_TE_OLDSTRING;

using testsupport::cat;
using testsupport::compact;
using testsupport::hex;
using testsupport::token;

inline bytes repeat(const bytes &b, size_t n)
{
    bytes out;
    for (size_t i = 0; i < n; ++i)
        out.insert(out.end(), b.begin(), b.end());
    return out;
}

// ---- Forms of a text ----------------------------------------------------------

inline bytes utf8(const cps &text)
{
    bytes out;
    for (uint32_t c : text) {
        if (c < 0x80) {
            out.push_back(static_cast<uint8_t>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<uint8_t>(0xC0 | (c >> 6)));
            out.push_back(static_cast<uint8_t>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<uint8_t>(0xE0 | (c >> 12)));
            out.push_back(static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<uint8_t>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<uint8_t>(0xF0 | (c >> 18)));
            out.push_back(static_cast<uint8_t>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<uint8_t>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

// 16-bit units, least significant byte first (this machine's order) or most.
inline bytes units16(const std::vector<uint16_t> &units, bool big = false)
{
    bytes out;
    for (uint16_t u : units) {
        const uint8_t lo = static_cast<uint8_t>(u), hi = static_cast<uint8_t>(u >> 8);
        out.push_back(big ? hi : lo);
        out.push_back(big ? lo : hi);
    }
    return out;
}

inline bytes units32(const std::vector<uint32_t> &units, bool big = false)
{
    bytes out;
    for (uint32_t u : units) {
        for (int i = 0; i < 4; ++i)
            out.push_back(static_cast<uint8_t>(u >> (8 * (big ? 3 - i : i))));
    }
    return out;
}

inline std::vector<uint16_t> utf16_units(const cps &text)
{
    std::vector<uint16_t> out;
    for (uint32_t c : text) {
        if (c < 0x10000) {
            out.push_back(static_cast<uint16_t>(c));
        } else {
            out.push_back(static_cast<uint16_t>(0xD800 + ((c - 0x10000) >> 10)));
            out.push_back(static_cast<uint16_t>(0xDC00 + (c & 0x3FF)));
        }
    }
    return out;
}

inline bytes utf16(const cps &text, bool big = false) { return units16(utf16_units(text), big); }
inline bytes utf32(const cps &text, bool big = false) { return units32(text, big); }

inline bytes latin1(const cps &text, uint8_t replacement)
{
    bytes out;
    for (uint32_t c : text)
        out.push_back(c <= 0xFF ? static_cast<uint8_t>(c) : replacement);
    return out;
}

inline bytes escaped(const cps &text)
{
    bytes out;
    for (uint32_t c : text) {
        char form[12];
        char *p = form;
        const int64_t n = QXConvertCharacter(c, &p);
        out.insert(out.end(), form, form + n);
    }
    return out;
}

// What QXCharOffset counts for the escaped form: a pair escape counts two.
inline int64_t escaped_count(const cps &text)
{
    int64_t n = 0;
    for (uint32_t c : text)
        n += c > 0xFFFF ? 2 : 1;
    return n;
}

inline bool bmp(const cps &text)
{
    for (uint32_t c : text)
        if (c > 0xFFFF)
            return false;
    return true;
}

// The text in a caller encoding, as the caller hands it in (UTF-16 and
// UTF-32 in this machine's order, no mark).
inline bytes caller_form(const cps &text, unsigned bit, uint8_t replacement = '?')
{
    switch (bit) {
    case QX_CALLER_UTF8: return utf8(text);
    case QX_CALLER_UTF16: return utf16(text);
    case QX_CALLER_UTF32: return utf32(text);
    case QX_CALLER_UCS2: return utf16(text);
    case QX_CALLER_BYTES: return latin1(text, replacement);
    default: return escaped(text);
    }
}

// ---- Tokens ---------------------------------------------------------------

inline bytes one_byte(size_t n) { return {static_cast<uint8_t>(n < 64 ? 0x40 + n : ' ')}; }

// An old-form token with the compact length.
inline bytes old_token(const bytes &payload, char letter = 'S')
{
    return cat({{static_cast<uint8_t>(letter)}, compact(payload.size()), payload, {'\n'}});
}

// ---- Driving ----------------------------------------------------------------

struct Put {
    int code = 0;
    bytes wire;
};

// Puts one text token of `count` characters whose text is cut into pieces
// at the given offsets.
inline Put put(const coderdrv::Set &peer, unsigned bit, const bytes &text, int64_t count,
               const std::vector<size_t> &cuts = {}, coderdrv::Script windows = {}, int type = 34,
               bool substitute = true)
{
    coderdrv::Module m;
    coderdrv::Queue q;
    Put out;
    {
        coderdrv::State st(m.env, &peer);
        coderdrv::Writer w(&st.s, q.q, std::move(windows), substitute);
        out.code = w.begin(type);
        size_t from = 0;
        std::vector<size_t> ends = cuts;
        ends.push_back(text.size());
        for (size_t i = 0; i < ends.size() && !out.code; ++i) {
            const size_t to = std::max(from, std::min(ends[i], text.size()));
            out.code = w.piece(i == 0 ? count : 0, text.data() + from, static_cast<int64_t>(to - from), 0, bit);
            from = to;
        }
    }
    out.wire = q.contents();
    return out;
}

// Reads the first token of the wire bytes.
inline coderdrv::GetResult get(const bytes &wire, unsigned mask, coderdrv::Script windows = {},
                               coderdrv::Script buffers = {}, uint8_t replacement = '?')
{
    coderdrv::Module m;
    coderdrv::Queue q;
    q.put(wire);
    coderdrv::State st(m.env, nullptr);
    coderdrv::Reader r(&st.s, q.q, std::move(windows));
    return r.token(mask, std::move(buffers), replacement);
}

} // namespace utffix

#endif
