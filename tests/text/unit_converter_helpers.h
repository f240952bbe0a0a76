// Helpers of the bytes and UCS-2 converter tests: byte builders, a put of
// pieces through the driver's writer, token builders and reads through its
// reader, duplicates taken at every resume point, and allocation-failure
// sweeps.
#ifndef VELOTRIX_TESTS_TEXT_UNIT_CONVERTER_HELPERS_H
#define VELOTRIX_TESTS_TEXT_UNIT_CONVERTER_HELPERS_H

#include "tests/text/coder_driver.h"
#include "tests/text/step_driver.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace convtest {

using namespace coderdrv;

using testsupport::cat;
using testsupport::compact;
using testsupport::hex;
using testsupport::token;

// Equal byte strings; otherwise the sizes and the first place they differ,
// with a few bytes of each from there.
inline testing::AssertionResult same(const bytes &got, const bytes &want)
{
    if (got == want)
        return testing::AssertionSuccess();
    size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i])
        ++i;
    auto around = [i](const bytes &b) {
        return hex(bytes(b.begin() + static_cast<long>(std::min(i, b.size())),
                         b.begin() + static_cast<long>(std::min(i + 12, b.size()))));
    };
    return testing::AssertionFailure() << "sizes " << got.size() << " and " << want.size() << ", first difference at "
                                       << i << ": got " << around(got) << "| wanted " << around(want);
}

inline bytes slice(const bytes &b, size_t from, size_t to)
{
    return bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(to));
}

// Units in the machine's order, and UCS-2 wire pairs (high byte first).
inline bytes u16(const std::vector<uint16_t> &units)
{
    bytes out(units.size() * 2);
    if (!units.empty())
        std::memcpy(out.data(), units.data(), out.size());
    return out;
}
inline bytes be16(const std::vector<uint16_t> &units)
{
    bytes out;
    for (uint16_t u : units) {
        out.push_back(static_cast<uint8_t>(u >> 8));
        out.push_back(static_cast<uint8_t>(u));
    }
    return out;
}
inline bytes u32(const std::vector<uint32_t> &units)
{
    bytes out(units.size() * 4);
    if (!units.empty())
        std::memcpy(out.data(), units.data(), out.size());
    return out;
}

inline uint8_t one_byte(size_t n) { return n < 64 ? static_cast<uint8_t>(0x40 + n) : ' '; }

const int kA = QX_TE_ESCAPED, kB = QX_TE_BYTES, kC = QX_TE_UCS2, kD = QX_TE_UTF8, kE = QX_TE_UTF16,
          kF = QX_TE_UTF32, kG = QX_TE_OLDSTRING;
const unsigned kEsc = QX_CALLER_ESCAPED, kBytes = QX_CALLER_BYTES, kUcs2 = QX_CALLER_UCS2, kUtf8 = QX_CALLER_UTF8,
               kUtf16 = QX_CALLER_UTF16, kUtf32 = QX_CALLER_UTF32;
const unsigned kCallers[] = {kEsc, kBytes, kUcs2, kUtf8, kUtf16, kUtf32};

// ---- Puts ----------------------------------------------------------------------------

struct Piece {
    int64_t still = 0;   // characters still to come after this piece
    bool has_text = true;
    bytes text;          // the piece's bytes
    int64_t length = 0;  // without text: the announced byte length
    int64_t chars = 0;   // characters in the piece
};

inline Piece text_piece(bytes t, int64_t chars, int64_t still = 0)
{
    Piece p;
    p.still = still;
    p.text = std::move(t);
    p.chars = chars;
    return p;
}

inline Piece announce(int64_t chars)
{
    Piece p;
    p.still = chars;
    p.has_text = false;
    return p;
}

struct Put {
    int code = 0;
    bytes wire;
};

// Puts one token of the caller encoding `bit` in the pieces given.
inline Put put(const Set &peer, unsigned bit, const std::vector<Piece> &pieces, Script windows = {},
               bool substitute = true, int type = 34)
{
    Module m;
    Queue q;
    Put out;
    {
        State st(m.env, &peer);
        Writer w(&st.s, q.q, std::move(windows), substitute);
        out.code = w.begin(type);
        for (const Piece &p : pieces) {
            if (out.code)
                break;
            out.code = p.has_text ? w.piece(p.still, p.text.data(), static_cast<int64_t>(p.text.size()), p.chars, bit)
                                  : w.piece(p.still, nullptr, p.length, 0, bit);
        }
    }
    out.wire = q.contents();
    return out;
}

// The text whole in one piece; unit is the caller's unit width.
inline Put put_whole(const Set &peer, unsigned bit, const bytes &text, int unit, Script windows = {},
                     bool substitute = true, int type = 34)
{
    return put(peer, bit, {text_piece(text, static_cast<int64_t>(text.size()) / unit)}, std::move(windows),
               substitute, type);
}

// The text cut at the given unit offsets, the total announced with the first piece.
inline std::vector<Piece> cut(const bytes &text, int unit, std::vector<size_t> at, bool announce_first = false)
{
    std::vector<Piece> pieces;
    const int64_t total = static_cast<int64_t>(text.size()) / unit;
    if (announce_first)
        pieces.push_back(announce(total));
    at.push_back(static_cast<size_t>(total));
    size_t from = 0;
    for (size_t to : at) {
        const int64_t n = static_cast<int64_t>(to - from);
        // Only the first piece of a token announces what is still to come.
        const int64_t still = pieces.empty() ? total - n : 0;
        pieces.push_back(text_piece(slice(text, from * unit, to * unit), n, still));
        from = to;
    }
    return pieces;
}

// ---- Gets ----------------------------------------------------------------------------

struct Read {
    GetResult first;
    GetResult second; // the token after it
};

// Reads a token and the next one (read as escaped text or the first one's
// encoding); a failed first token is passed over first.
inline Read read_two(const bytes &wire, unsigned mask, Script windows = {}, Script buffers = {}, uint8_t repl = '?')
{
    Module m;
    Queue q;
    q.put(wire);
    Read out;
    {
        State st(m.env, nullptr);
        Reader r(&st.s, q.q, std::move(windows));
        out.first = r.token(mask, std::move(buffers), repl);
        if (out.first.code) {
            EXPECT_EQ(r.skip(), 0) << "skipping the failed token";
        }
        out.second = r.token(mask | kEsc, Script{{16, 4096}}, repl);
    }
    return out;
}

inline const bytes &next_token()
{
    static const bytes t = token('A', {0x42}, B("ok"));
    return t;
}

inline GetResult read_one(const bytes &wire, unsigned mask, Script windows = {}, Script buffers = {},
                          uint8_t repl = '?')
{
    return read_two(cat({wire, next_token()}), mask, std::move(windows), std::move(buffers), repl).first;
}

// The smallest caller buffer that takes any one character, by encoding.
inline size_t min_buffer(unsigned bit)
{
    return bit == kEsc ? 6 : bit == kUtf8 ? 3 : bit == kUtf32 ? 4 : bit == kBytes ? 1 : 2;
}

struct GetCase {
    const char *name;
    bytes wire;
    unsigned mask;
    int code;
    bytes text;
    unsigned chosen;
    uint8_t repl = '?';
};

// The token through input windows of every size from 1 to 80 and caller
// buffers of the smallest size and a little more: the same result and text
// every time, and the token after it intact.
inline void sweep(const GetCase &c)
{
    const Read one = read_two(cat({c.wire, next_token()}), c.mask, {}, {}, c.repl);
    EXPECT_EQ(one.first.code, c.code) << c.name;
    if (c.code == 0) {
        EXPECT_TRUE(same(one.first.text, c.text)) << c.name;
        EXPECT_EQ(one.first.chosen, c.chosen) << c.name;
    }
    EXPECT_TRUE(same(one.second.text, B("ok"))) << c.name;
    const size_t unit = c.chosen ? min_buffer(c.chosen) : 16;
    for (size_t w = 1; w <= 80; ++w) {
        const Script buffers{{unit, unit + 1, unit + 5, 4096}};
        const Read r = read_two(cat({c.wire, next_token()}), c.mask, Script{{w}}, buffers, c.repl);
        EXPECT_EQ(r.first.code, c.code) << c.name << " window " << w;
        if (c.code == 0) {
            EXPECT_TRUE(same(r.first.text, one.first.text)) << c.name << " window " << w;
        }
        EXPECT_TRUE(same(r.second.text, B("ok"))) << c.name << " window " << w;
    }
}

// Whether tokens of wire k can be read here at all: an empty one is read
// into every caller encoding. The cook converters of some wires belong to
// other families, which may not be in this build yet.
inline bool wire_readable(int k)
{
    const bytes empty = k == kG ? cat({B("S0 "), {'\n'}}) : token(static_cast<char>(0x40 + k), {0x40}, {});
    return read_one(empty, QX_CALLER_ALL).code == 0;
}

// ---- Duplicates ---------------------------------------------------------------------------

// Every duplicate taken during a put continues to the same token as the
// original, and nothing leaks.
inline void put_duplicates_continue(const Set &peer, unsigned bit, const std::vector<Piece> &pieces, size_t w,
                                    bool assign)
{
    testsupport::reset_alloc();
    {
        Module m;
        State st(m.env, &peer);
        st.s.state = 1;
        st.s.token_type = 34;
        st.s.chars_left = pieces.front().still + pieces.front().chars;
        st.s.marker = '~';
        st.s.caller_encoding = static_cast<uint8_t>(bit);
        struct Snap {
            std::unique_ptr<cs_state> state;
            size_t piece, offset, produced;
        };
        std::vector<Snap> snaps;
        bytes full;
        const int code = drive_put(&st.s, pieces, 0, 0, w, full, [&](size_t i, size_t off) {
            snaps.push_back({std::unique_ptr<cs_state>(duplicate(&st.s, assign)), i, off, full.size()});
        });
        ASSERT_EQ(code, 0) << "peer set " << peer.words[0] << ", " << pieces.size() << " pieces, window " << w;
        ASSERT_FALSE(snaps.empty());
        for (Snap &sn : snaps) {
            bytes out = slice(full, 0, sn.produced);
            EXPECT_EQ(drive_put(sn.state.get(), pieces, sn.piece, sn.offset, w, out, nullptr), 0);
            EXPECT_TRUE(same(out, full)) << "from piece " << sn.piece << " at " << sn.offset;
            cs__factory(m.env, 4, sn.state.get(), nullptr, nullptr);
        }
    }
    EXPECT_EQ(testsupport::alloc_stats().live, 0);
}



// ---- Allocation failures ---------------------------------------------------------------------

// A queue outside the counting allocator, so that a failure injected for
// the coder never hits the stream under it.
struct PlainQueue : testsupport::ByteQueue {
    PlainQueue() : ByteQueue(qxstd_clib_allocator, qxstd_clib_deallocator) {}
};

// Fails the k-th allocation after the module, queue and state are made, for
// k = 1, 2, ... until the put succeeds: every attempt fails with 8 (or one
// of `also`) having written nothing, or succeeds with the clean token; the
// state then puts the token again; nothing leaks.
inline void put_survives_allocation_failures(const Set &peer, unsigned bit, const std::vector<Piece> &pieces,
                                             std::initializer_list<int> also = {})
{
    const Put clean = put(peer, bit, pieces);
    ASSERT_EQ(clean.code, 0);
    for (int64_t k = 1; k < 1000; ++k) {
        testsupport::reset_alloc();
        int code = 0;
        bytes first, again;
        {
            Module m;
            PlainQueue q;
            State st(m.env, &peer);
            testsupport::alloc_stats().fail_at = testsupport::alloc_stats().calls + k;
            Writer w(&st.s, q.q);
            code = w.begin(34);
            for (const Piece &p : pieces) {
                if (code)
                    break;
                code = p.has_text ? w.piece(p.still, p.text.data(), static_cast<int64_t>(p.text.size()), p.chars, bit)
                                  : w.piece(p.still, nullptr, p.length, 0, bit);
            }
            testsupport::alloc_stats().fail_at = 0;
            first = q.contents();
            qxqueue_seektoend(q.q);
            if (code) {
                EXPECT_TRUE(code == 8 || std::find(also.begin(), also.end(), code) != also.end())
                    << "attempt " << k << " code " << code;
                EXPECT_TRUE(first.empty()) << "attempt " << k;
                int again_code = w.begin(34);
                for (const Piece &p : pieces) {
                    if (again_code)
                        break;
                    again_code = p.has_text ? w.piece(p.still, p.text.data(), static_cast<int64_t>(p.text.size()),
                                                      p.chars, bit)
                                            : w.piece(p.still, nullptr, p.length, 0, bit);
                }
                EXPECT_EQ(again_code, 0) << "attempt " << k;
                again = q.contents();
                EXPECT_TRUE(same(again, clean.wire)) << "attempt " << k;
            } else {
                EXPECT_TRUE(same(first, clean.wire));
            }
        }
        EXPECT_EQ(testsupport::alloc_stats().live, 0) << "attempt " << k;
        if (code == 0)
            return;
    }
    ADD_FAILURE() << "never succeeded";
}

// The same for a get: every attempt fails with 8 (or one of `also`), the
// token is then passed over and the next one reads; or it reads clean.
inline void get_survives_allocation_failures(const bytes &wire, unsigned mask, std::initializer_list<int> also = {})
{
    const GetResult clean = read_one(wire, mask);
    ASSERT_EQ(clean.code, 0);
    for (int64_t k = 1; k < 1000; ++k) {
        testsupport::reset_alloc();
        int code = 0;
        {
            Module m;
            PlainQueue q;
            const bytes all = cat({wire, next_token()});
            qxqueue_putn(q.q, all.data(), static_cast<int64_t>(all.size()));
            State st(m.env, nullptr);
            Reader r(&st.s, q.q, Script{{7}});
            testsupport::alloc_stats().fail_at = testsupport::alloc_stats().calls + k;
            const GetResult g = r.token(mask, Script{{5}});
            testsupport::alloc_stats().fail_at = 0;
            code = g.code;
            if (code) {
                EXPECT_TRUE(code == 8 || std::find(also.begin(), also.end(), code) != also.end())
                    << "attempt " << k << " code " << code;
                EXPECT_EQ(r.skip(), 0);
            } else {
                EXPECT_TRUE(same(g.text, clean.text));
            }
            const GetResult next = r.token(kEsc);
            EXPECT_TRUE(same(next.text, B("ok"))) << "attempt " << k;
        }
        EXPECT_EQ(testsupport::alloc_stats().live, 0) << "attempt " << k;
        if (code == 0)
            return;
    }
    ADD_FAILURE() << "never succeeded";
}

} // namespace convtest

#endif
