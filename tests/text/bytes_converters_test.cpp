// Converters from bytes: a byte-string caller's text into every wire
// encoding, "B" tokens into every caller encoding, pieces, windows,
// duplicates, allocation failures and damaged tokens. The peers are single
// encoding sets given to the coder's put state, as a link's write stream
// gives it the set its peer accepts.
#include "tests/text/bit_flips.h"
#include "tests/text/unit_converter_helpers.h"

#include "text/bytes_converters.h"
#include "text/escaped.h"
#include "text/oldstring.h"

#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <vector>

using namespace convtest;

namespace {

bytes all_bytes()
{
    bytes b(256);
    for (int i = 0; i < 256; ++i)
        b[i] = static_cast<uint8_t>(i);
    return b;
}

// The escaped form of a byte string, written out by hand.
bytes escaped_form(const bytes &text)
{
    bytes out;
    for (uint8_t b : text) {
        if (b == '\\') {
            out.push_back('\\');
            out.push_back('\\');
        } else if (b >= 32 && b <= 126) {
            out.push_back(b);
        } else {
            out.push_back('\\');
            out.push_back(static_cast<uint8_t>('0' + (b >> 6)));
            out.push_back(static_cast<uint8_t>('0' + ((b >> 3) & 7)));
            out.push_back(static_cast<uint8_t>('0' + (b & 7)));
        }
    }
    return out;
}

bytes utf8_form(const bytes &text)
{
    bytes out;
    for (uint8_t b : text) {
        if (b < 0x80) {
            out.push_back(b);
        } else {
            out.push_back(static_cast<uint8_t>(0xC0 | (b >> 6)));
            out.push_back(static_cast<uint8_t>(0x80 | (b & 0x3F)));
        }
    }
    return out;
}

bytes old_form(const bytes &text)
{
    bytes out;
    for (uint8_t b : text) {
        if (b == 0) {
            out.push_back(0xFF);
        } else if (b >= 248) {
            out.push_back(0xF8);
            out.push_back(b);
        } else {
            out.push_back(b);
        }
    }
    return out;
}

// The text as a caller of each encoding receives it.
bytes caller_form(unsigned bit, const bytes &text)
{
    std::vector<uint16_t> units(text.begin(), text.end());
    switch (bit) {
    case kEsc: return escaped_form(text);
    case kBytes: return text;
    case kUcs2:
    case kUtf16: return u16(units);
    case kUtf8: return utf8_form(text);
    case kUtf32: return u32(std::vector<uint32_t>(text.begin(), text.end()));
    default: return {};
    }
}

// The token a whole text of bytes gives on each single-encoding peer.
bytes expected_token(int k, const bytes &text)
{
    const size_t n = text.size();
    std::vector<uint16_t> units(text.begin(), text.end());
    switch (k) {
    case kA: return token('A', compact(n), escaped_form(text));
    case kB: return token('B', {one_byte(n)}, text);
    case kC: return token('C', {one_byte(n)}, be16(units));
    case kD: return token('D', compact(n), utf8_form(text));
    case kE: return token('E', compact(n), u16(units));
    case kF: return token('F', {one_byte(n)}, u32(std::vector<uint32_t>(text.begin(), text.end())));
    default: return cat({{'S'}, B(std::to_string(old_form(text).size()) + " "), old_form(text), {'\n'}});
    }
}

Set peer_of(int k) { return k == kG ? Set{} : Set{k}; }

const int kWires[] = {kB, kA, kC, kD, kE, kF, kG};

} // namespace

// Exact tokens for the bytes 00 5C 41, E9 and a few lengths, on every
// single-encoding peer and on peers that allow several encodings (the
// first of the row bytes, escaped text when whole, UCS-2, UTF-8, UTF-16,
// UTF-32, escaped text in pieces, old string wins).
TEST(BytesPut, TokensOnEveryPeer)
{
    const bytes abc = {0x00, 0x5C, 0x41};
    struct Case {
        const char *name;
        Set peer;
        std::vector<Piece> pieces;
        bytes wire;
    };
    const std::vector<Piece> whole = {text_piece(abc, 3)};
    const std::vector<Piece> two = cut(abc, 1, {1});
    const bytes esc = {0x22, 0x4A, 'A', '~', 0x43, 0x5C, 0x30, 0x30, 0x30, 0x5C, 0x5C, 0x41, '\n'};
    const bytes ucs2 = {0x22, 0x49, 'C', '~', 0x43, 0, 0, 0, 0x5C, 0, 0x41, '\n'};
    const bytes b70(70, 'b');
    const Case cases[] = {
        {"00 5C 41 to an escaped-only peer", {kA}, whole, esc},
        {"the same in the pieces 00 and 5C 41", {kA}, two, esc},
        {"the same announced, then in pieces", {kA}, cut(abc, 1, {1, 2}, true), esc},
        {"bytes", {kB}, whole, {0x22, 0x46, 'B', '~', 0x43, 0x00, 0x5C, 0x41, '\n'}},
        {"UCS-2", {kC}, whole, ucs2},
        {"UTF-8", {kD}, whole, {0x22, 0x46, 'D', '~', 0x43, 0x00, 0x5C, 0x41, '\n'}},
        {"UTF-16", {kE}, whole, {0x22, 0x49, 'E', '~', 0x43, 0, 0, 0x5C, 0, 0x41, 0, '\n'}},
        {"UTF-32", {kF}, two,
         {0x22, 0x4F, 'F', '~', 0x43, 0, 0, 0, 0, 0x5C, 0, 0, 0, 0x41, 0, 0, 0, '\n'}},
        {"old form", {}, two, {'S', '3', ' ', 0xFF, 0x5C, 0x41, '\n'}},
        {"old form of 248 and 255", {}, {text_piece({0xF8, 0xFF, 0x01}, 3)},
         {'S', '5', ' ', 0xF8, 0xF8, 0xF8, 0xFF, 0x01, '\n'}},
        {"E9 to a UTF-8 peer", {kD}, {text_piece({0xE9}, 1)}, {0x22, 0x45, 'D', '~', 0x41, 0xC3, 0xA9, '\n'}},
        {"E9 in pieces to a UTF-8 peer", {kD}, cut({'x', 0xE9, 'y'}, 1, {1, 2}),
         {0x22, 0x47, 'D', '~', 0x43, 'x', 0xC3, 0xA9, 'y', '\n'}},
        {"70 bytes: blank count, L = 73", {kB}, {text_piece(b70, 70)}, cat({{0x22}, B("73 B~ "), b70, {'\n'}})},
        {"empty as bytes", {kB}, {text_piece({}, 0)}, {0x22, 0x43, 'B', '~', 0x40, '\n'}},
        {"empty as escaped", {kA}, {text_piece({}, 0)}, {0x22, 0x43, 'A', '~', 0x40, '\n'}},
        {"empty announced as escaped", {kA}, {announce(0)}, {0x22, 0x43, 'A', '~', 0x40, '\n'}},
        {"empty announced as UTF-8", {kD}, {announce(0)}, {0x22, 0x43, 'D', '~', 0x40, '\n'}},
        {"empty as old form", {}, {text_piece({}, 0)}, cat({B("S0 "), {'\n'}})},
        {"bytes first in the row", {kA, kB, kC}, whole, {0x22, 0x46, 'B', '~', 0x43, 0x00, 0x5C, 0x41, '\n'}},
        {"escaped text when whole comes before UCS-2", {kA, kC}, whole, esc},
        {"UCS-2 comes before escaped text in pieces", {kA, kC}, two, ucs2},
        {"UTF-8 before UTF-16", {kD, kE}, whole, {0x22, 0x46, 'D', '~', 0x43, 0x00, 0x5C, 0x41, '\n'}},
        {"UTF-32 before escaped text in pieces", {kA, kF}, two, expected_token(kF, abc)},
        {"a piece beyond the count is not read", {kB}, {text_piece({'a', 'b', 'c'}, 2)},
         {0x22, 0x45, 'B', '~', 0x42, 'a', 'b', '\n'}},
    };
    for (const Case &c : cases) {
        const Put p = put(c.peer, kBytes, c.pieces);
        EXPECT_EQ(p.code, 0) << c.name;
        EXPECT_TRUE(same(p.wire, c.wire)) << c.name;
    }
    // A symbol and a real; the old form cuts a real at its first blank.
    EXPECT_TRUE(same(put({kB}, kBytes, {text_piece(B("s"), 1)}, {}, true, 35).wire,
                     bytes{0x23, 0x44, 'B', '~', 0x41, 's', '\n'}));
    EXPECT_TRUE(same(put({}, kBytes, {text_piece(B("1.5 x"), 5)}, {}, true, 42).wire, cat({B("R3 1.5"), {'\n'}})));

    // A count below zero has no meaning for bytes: refused before anything
    // is written, whatever the wire.
    for (int k : kWires) {
        const Put p = put(peer_of(k), kBytes, {text_piece(abc, -1)});
        EXPECT_EQ(p.code, 5) << "wire " << k;
        EXPECT_TRUE(p.wire.empty()) << "wire " << k;
    }

    EXPECT_EQ(bytes_escaped_size(abc.data(), 3), 7);
    EXPECT_EQ(bytes_escaped_size(nullptr, 3), 0);
    EXPECT_EQ(bytes_escaped_size(abc.data(), 0), 0);
}

// Every byte value, whole and in pieces, on every peer: the token is the one
// the encoding's rules give, however the text is cut and however small the
// output windows are.
TEST(BytesPut, PiecesAndWindowsDoNotChangeTheToken)
{
    const bytes text = all_bytes();
    const bytes short_text = {'a', 0x00, 0x5C, 0xE9, 0xFF, 'z', 0x7F, 0x80};
    for (int k : kWires) {
        const Set peer = peer_of(k);
        const bytes expected = expected_token(k, text);
        EXPECT_TRUE(same(put_whole(peer, kBytes, text, 1).wire, expected)) << "wire " << k;
        for (size_t w = 1; w <= 80; ++w) {
            EXPECT_TRUE(same(put_whole(peer, kBytes, text, 1, Script{{w}}).wire, expected))
                << "wire " << k << " window " << w;
            if (w >= 4) { // a raw window takes at least a whole unit or escape
                EXPECT_TRUE(same(put_whole(peer, kBytes, text, 1, Script{{w}}, false).wire, expected))
                    << "wire " << k << " raw window " << w;
            }
            EXPECT_TRUE(same(put(peer, kBytes, cut(text, 1, {w, 2 * w}), Script{{w + 3}}).wire, expected))
                << "wire " << k << " pieces of " << w;
        }
        const bytes short_expected = expected_token(k, short_text);
        for (size_t i = 0; i <= short_text.size(); ++i) {
            for (size_t j = i; j <= short_text.size(); ++j) {
                EXPECT_TRUE(same(put(peer, kBytes, cut(short_text, 1, {i, j}), Script{{1, 5}}).wire, short_expected))
                    << "wire " << k << " cut at " << i << " and " << j;
                EXPECT_TRUE(same(put(peer, kBytes, cut(short_text, 1, {i, j}, true)).wire, short_expected))
                    << "wire " << k << " announced, cut at " << i << " and " << j;
            }
        }
    }
}

// A count announced without text: the wires whose header depends on the
// count alone write it at once; UTF-8, escaped text in pieces and the old
// form wait for the last piece, since their length depends on the text.
TEST(BytesPut, AnAnnouncementWritesOnlyAHeaderThatTheCountFixes)
{
    const bytes text = {'x', 0xE9, 'y'};
    const std::vector<std::pair<int, bytes>> cases = {
        {kB, {0x22, 0x46, 'B', '~', 0x43}},
        {kC, {0x22, 0x49, 'C', '~', 0x43}},
        {kE, {0x22, 0x49, 'E', '~', 0x43}},
        {kF, {0x22, 0x4F, 'F', '~', 0x43}},
        {kD, {}},
        {kA, {}},
        {kG, {}},
    };
    for (const auto &[k, header] : cases) {
        Module m;
        Queue q;
        const Set peer = peer_of(k);
        State st(m.env, &peer);
        Writer w(&st.s, q.q);
        ASSERT_EQ(w.begin(34), 0);
        ASSERT_EQ(w.piece(3, nullptr, 0, 0, kBytes), 0);
        EXPECT_TRUE(same(q.contents(), header)) << "wire " << k;
        ASSERT_EQ(w.piece(0, text.data(), 2, 2, kBytes), 0);
        if (header.empty()) {
            EXPECT_TRUE(q.contents().empty()) << "wire " << k;
        }
        ASSERT_EQ(w.piece(0, nullptr, 0, 0, kBytes), 0); // a piece without text changes nothing
        ASSERT_EQ(w.piece(0, text.data() + 2, 1, 1, kBytes), 0);
        EXPECT_TRUE(same(q.contents(), expected_token(k, text))) << "wire " << k;
    }
}

// "B" tokens into every caller encoding: the row order, the count forms,
// surplus payload, and counts that the payload does not hold.
TEST(BytesGet, IntoEveryCallerEncoding)
{
    const bytes text = {0x00, 0x5C, 0x41, 0xE9, 0xFF};
    const bytes t5 = token('B', {0x45}, text);
    const bytes b70(70, 'q');
    const bytes blank70 = token('B', {' '}, b70);
    const GetCase cases[] = {
        {"bytes", t5, kBytes | kUcs2, 0, text, kBytes},
        {"UCS-2", t5, kUcs2 | kUtf8, 0, caller_form(kUcs2, text), kUcs2},
        {"UTF-8", t5, kUtf8 | kUtf16 | kUtf32 | kEsc, 0, caller_form(kUtf8, text), kUtf8},
        {"UTF-16", t5, kUtf16 | kUtf32, 0, caller_form(kUtf16, text), kUtf16},
        {"UTF-32", t5, kUtf32 | kEsc, 0, caller_form(kUtf32, text), kUtf32},
        {"escaped", t5, kEsc, 0, B("\\000\\\\A\\351\\377"), kEsc},
        {"blank count: the payload's length", blank70, kUtf8, 0, b70, kUtf8},
        {"blank count into UCS-2", blank70, kUcs2, 0, caller_form(kUcs2, b70), kUcs2},
        {"count below the payload", token('B', {0x42}, text), kUtf16, 0, u16({0x00, 0x5C}), kUtf16},
        {"count below the payload, direct", token('B', {0x42}, text), kEsc, 0, B("\\000\\\\"), kEsc},
        {"count 0", token('B', {0x40}, text), kUtf8, 0, {}, kUtf8},
        {"a count byte of another form leaves no count", token('B', {'!'}, text), kUcs2, 0, {}, kUcs2},
        {"count above the payload", token('B', {0x47}, text), kBytes, -1, {}, 0},
        {"count above the payload, staged", token('B', {0x47}, text), kUtf8, -1, {}, 0},
        {"count above the payload, escaped", token('B', {0x47}, text), kEsc, -1, {}, 0},
        {"no acceptable caller encoding", t5, 0x80, -1, {}, 0},
        {"marker cut by the payload", {0x22, 0x41, 'B', '\n'}, kBytes, 2, {}, 0},
        {"count cut by the payload", {0x22, 0x42, 'B', '~', '\n'}, kUtf8, 2, {}, 0},
        {"symbol", token('B', {0x41}, B("s"), 0x23), kBytes, 0, B("s"), kBytes},
    };
    for (const GetCase &c : cases)
        sweep(c);
}

TEST(BytesGet, ACallerBufferThatFillsResumesWithTheRest)
{
    // Five payload bytes into a UCS-2 buffer of 3 units: 3, with 2 left.
    GetStep g(slice(token('B', {0x45}, B("abcde")), 2, 10), kUcs2);
    bytes out;
    EXPECT_EQ(g.step(100, out, 6), 3);
    EXPECT_TRUE(same(out, u16({'a', 'b', 'c'})));
    EXPECT_EQ(g.st.s.chars_left, 2);
    EXPECT_EQ(g.st.s.bytes_delivered, 6);
    EXPECT_EQ(g.step(100, out, 100), 1);
    EXPECT_TRUE(same(out, u16({'d', 'e'})));
    EXPECT_EQ(g.st.s.chars_left, 0);
    EXPECT_EQ(g.st.s.bytes_delivered, 10);

    // 0xFF as UTF-8 into one byte: 3 with nothing delivered, though the
    // size is known; then C3 BF into two.
    GetStep f(slice(token('B', {0x41}, {0xFF}), 2, 6), kUtf8);
    EXPECT_EQ(f.step(100, out, 1), 3);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(f.st.s.bytes_delivered, 2);
    EXPECT_EQ(f.st.s.chars_left, 1);
    EXPECT_EQ(f.step(100, out, 2), 1);
    EXPECT_TRUE(same(out, bytes{0xC3, 0xBF}));

    // UTF-8 whole characters only; UTF-16 twice the payload, whole units.
    GetStep u8(slice(token('B', {0x43}, {'a', 0xE9, 'b'}), 2, 8), kUtf8);
    EXPECT_EQ(u8.step(3, out, 0), 2); // staging needs every payload byte
    EXPECT_EQ(u8.step(100, out, 2), 3);
    EXPECT_TRUE(same(out, bytes{'a'}));
    EXPECT_EQ(u8.st.s.bytes_delivered, 4);
    EXPECT_EQ(u8.st.s.chars_left, 2);
    EXPECT_EQ(u8.step(100, out, 3), 1);
    EXPECT_TRUE(same(out, bytes{0xC3, 0xA9, 'b'}));
    GetStep u16s(slice(token('B', {0x43}, B("xyz")), 2, 8), kUtf16);
    EXPECT_EQ(u16s.step(100, out, 3), 3);
    EXPECT_TRUE(same(out, u16({'x'})));
    EXPECT_EQ(u16s.st.s.bytes_delivered, 6);
    EXPECT_EQ(u16s.st.s.chars_left, 2);

    // Escaped text: a whole escape or nothing; characters left counts bytes
    // of the payload, not escape bytes.
    GetStep e(slice(token('B', {0x42}, {'a', 0x01}), 2, 7), kEsc);
    EXPECT_EQ(e.step(100, out, 4), 3);
    EXPECT_TRUE(same(out, bytes{'a'}));
    EXPECT_EQ(e.st.s.chars_left, 1);
    EXPECT_EQ(e.step(100, out, 4), 1);
    EXPECT_TRUE(same(out, B("\\001")));
}

// Every byte value through every wire and back into every caller encoding:
// through the wires whose cook converters are in this build the text
// arrives as the caller's encoding gives it; every token is also checked
// byte for byte.
TEST(BytesRoundTrip, EveryByteValueThroughEveryWireIntoEveryCallerEncoding)
{
    const bytes text = all_bytes();
    for (int k : kWires) {
        Module m;
        Queue q;
        const Set peer = peer_of(k);
        {
            State st(m.env, &peer);
            Writer w(&st.s, q.q, Script{{9, 40}});
            for (size_t i = 0; i < 6; ++i) {
                ASSERT_EQ(w.begin(34), 0);
                const std::vector<Piece> pieces = cut(text, 1, {100, 101});
                for (const Piece &p : pieces)
                    ASSERT_EQ(w.piece(p.still, p.text.data(), static_cast<int64_t>(p.text.size()), p.chars, kBytes), 0);
            }
        }
        const bytes one = expected_token(k, text);
        bytes six;
        for (int i = 0; i < 6; ++i)
            six = cat({six, one});
        ASSERT_TRUE(same(q.contents(), six)) << "wire " << k;
        if (!wire_readable(k)) {
            std::cout << "wire " << k << ": no cook converter in this build; token checked byte for byte only\n";
            continue;
        }
        State st(m.env, nullptr);
        Reader r(&st.s, q.q, Script{{7, 64}});
        for (unsigned bit : kCallers) {
            const GetResult g = r.token(bit, Script{{min_buffer(bit), 33}});
            EXPECT_EQ(g.code, 0) << "wire " << k << " caller " << bit;
            EXPECT_EQ(g.chosen, bit);
            EXPECT_TRUE(same(g.text, caller_form(bit, text))) << "wire " << k << " caller " << bit;
        }
        EXPECT_EQ(qxqueue_isempty(q.q), 1);
    }
}

// A duplicate of the state taken at any step continues to the same bytes,
// whatever the state holds then (a staged header, a staging queue, a block
// list), and owns its own copy of it.
TEST(BytesDuplicates, ContinueIdentically)
{
    const bytes text = cat({all_bytes(), B("tail")});
    for (bool assign : {false, true}) {
        for (int k : kWires) {
            for (size_t w : {6u, 37u}) { // a raw window takes the largest unit or escape
                put_duplicates_continue(peer_of(k), kBytes, cut(text, 1, {5, 130}), w, assign);
                put_duplicates_continue(peer_of(k), kBytes, {text_piece(text, static_cast<int64_t>(text.size()))}, w,
                                        assign);
            }
        }
        const bytes t = token('B', {' '}, text);
        const size_t letter = 1 + compact(3 + text.size()).size();
        const bytes payload = slice(t, letter, t.size() - 1);
        ASSERT_EQ(payload[0], 'B');
        for (unsigned bit : kCallers) {
            for (size_t w : {1u, 5u})
                get_duplicates_continue(0x22, payload, bit, w, min_buffer(bit) + 1, assign);
        }
    }
}

TEST(BytesAllocation, FailuresGiveEightAndLeaveNothing)
{
    const bytes text = cat({all_bytes(), all_bytes(), all_bytes(), all_bytes(), all_bytes()}); // staged past one block
    for (int k : kWires) {
        put_survives_allocation_failures(peer_of(k), kBytes, cut(text, 1, {3, 900}));
        put_survives_allocation_failures(peer_of(k), kBytes, {text_piece(text, static_cast<int64_t>(text.size()))});
    }
    const bytes wire = token('B', {' '}, text);
    for (unsigned bit : kCallers)
        get_survives_allocation_failures(wire, bit);
}

// Damaged streams of "B" tokens: every bit flipped in turn, read into every
// caller encoding: each token reads or fails with a code; nothing crashes,
// hangs or leaks, and the allocator is quiet at the end.
TEST(BytesBitFlip, EveryFlippedBitReadsOrFails)
{
    bytes clean;
    {
        Module m;
        Queue q;
        const std::vector<bytes> texts = {{0x00, 0x5C, 0x41}, bytes(66, 0xE9), {'x'}, {}};
        for (int k : {kB}) {
            const Set peer = peer_of(k);
            State st(m.env, &peer);
            Writer w(&st.s, q.q);
            for (const bytes &t : texts) {
                ASSERT_EQ(w.begin(34), 0);
                const int64_t n = static_cast<int64_t>(t.size());
                ASSERT_EQ(w.piece(0, t.data(), n, n, kBytes), 0);
            }
        }
        clean = q.contents();
    }
    testsupport::reset_alloc();
    int64_t read = 0;
    const FlipReading how{{std::begin(kCallers), std::end(kCallers)}, 11, 20, Script{{3, 7}}};
    read_every_flipped_bit(clean, how, &read);
    EXPECT_GT(read, 0);
    EXPECT_EQ(testsupport::alloc_stats().live, 0);
}
