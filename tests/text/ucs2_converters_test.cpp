// Converters for UCS-2: a UCS-2 caller's text into every wire encoding,
// "C" tokens into every caller encoding, surrogate units, pieces, windows,
// odd bytes, duplicates, allocation failures and damaged tokens. The peers
// are single encoding sets given to the coder's put state, as a link's
// write stream gives it the set its peer accepts.
#include "tests/text/bit_flips.h"
#include "tests/text/unit_converter_helpers.h"

#include "text/ucs2_converters.h"

#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <vector>

using namespace convtest;

namespace {

using units = std::vector<uint16_t>;

// Expected escaped text, built without the converters. The backslash is tested first because it is
// printable too and must be doubled. 0x00E9 is 233, or 351 in octal, and gives \351; 0x20AC gives
// \:20AC. A unit therefore takes one, two, four or six bytes.
bytes escaped_form(const units &text)
{
    static const char digits[] = "0123456789ABCDEF";
    bytes out;
    for (uint16_t u : text) {
        if (u == '\\') {
            out.push_back('\\');
            out.push_back('\\');
        } else if (u >= 32 && u <= 126) {
            out.push_back(static_cast<uint8_t>(u));
        } else if (u < 256) {
            out.push_back('\\');
            out.push_back(static_cast<uint8_t>('0' + (u >> 6)));
            out.push_back(static_cast<uint8_t>('0' + ((u >> 3) & 7)));
            out.push_back(static_cast<uint8_t>('0' + (u & 7)));
        } else {
            out.push_back('\\');
            out.push_back(':');
            for (int shift = 12; shift >= 0; shift -= 4)
                out.push_back(static_cast<uint8_t>(digits[(u >> shift) & 15]));
        }
    }
    return out;
}

// Surrogate units have no UTF-8 form; the text must hold none.
bytes utf8_form(const units &text)
{
    bytes out;
    for (uint16_t u : text) {
        if (u < 0x80) {
            out.push_back(static_cast<uint8_t>(u));
        } else if (u < 0x800) {
            out.push_back(static_cast<uint8_t>(0xC0 | (u >> 6)));
            out.push_back(static_cast<uint8_t>(0x80 | (u & 0x3F)));
        } else {
            // A 16-bit unit needs three bytes at most, so there is no four-byte form here. 0x20AC
            // gives E2 82 AC.
            out.push_back(static_cast<uint8_t>(0xE0 | (u >> 12)));
            out.push_back(static_cast<uint8_t>(0x80 | ((u >> 6) & 0x3F)));
            out.push_back(static_cast<uint8_t>(0x80 | (u & 0x3F)));
        }
    }
    return out;
}

// Expected old form of the text. Zero has to be tested before the range below 248, since a plain
// zero byte would end an old string. 0x00F9 gives F8 F9, 0x0100 gives FA 01 and 0x012C gives FB 01
// 2C; a surrogate unit is treated like any other unit.
bytes old_form(const units &text)
{
    bytes out;
    for (uint16_t u : text) {
        if (u == 0) {
            out.push_back(0xFF);
        } else if (u < 248) {
            out.push_back(static_cast<uint8_t>(u));
        } else if (u < 256) {
            out.push_back(0xF8);
            out.push_back(static_cast<uint8_t>(u));
        } else if ((u & 0xFF) == 0) {
            out.push_back(0xFA);
            out.push_back(static_cast<uint8_t>(u >> 8));
        } else {
            out.push_back(0xFB);
            out.push_back(static_cast<uint8_t>(u >> 8));
            out.push_back(static_cast<uint8_t>(u));
        }
    }
    return out;
}

// The text a caller should receive for one encoding bit. Units are never paired: UCS-2 and UTF-16
// share one form, and UTF-32 widens each unit by itself, so D83D DE00 stays two codes. Only the
// byte form loses information, with repl standing for every unit above 255.
bytes caller_form(unsigned bit, const units &text, uint8_t repl = '?')
{
    switch (bit) {
    case kEsc: return escaped_form(text);
    case kBytes: {
        bytes out;
        for (uint16_t u : text)
            out.push_back(u < 256 ? static_cast<uint8_t>(u) : repl);
        return out;
    }
    case kUcs2:
    case kUtf16: return u16(text);
    case kUtf8: return utf8_form(text);
    case kUtf32: return u32(std::vector<uint32_t>(text.begin(), text.end()));
    default: return {};
    }
}

// The complete token expected on wire k. The count n is in units whatever the payload's size, so a
// count of 2 goes with five bytes of escaped text for 0041 00E9. The old form has no unit count:
// its decimal number is the length of the payload in bytes, which is why the payload is built
// before the number can be written.
bytes expected_token(int k, const units &text)
{
    const size_t n = text.size();
    switch (k) {
    case kA: return token('A', compact(n), escaped_form(text));
    case kC: return token('C', {one_byte(n)}, be16(text));
    case kD: return token('D', compact(n), utf8_form(text));
    case kE: return token('E', compact(n), u16(text));
    case kF: return token('F', {one_byte(n)}, u32(std::vector<uint32_t>(text.begin(), text.end())));
    default: return cat({{'S'}, B(std::to_string(old_form(text).size()) + " "), old_form(text), {'\n'}});
    }
}

// A set with one encoding leaves the coder no other choice of wire; the empty set is what leads to
// the old form.
Set peer_of(int k) { return k == kG ? Set{} : Set{k}; }

// A UCS-2 peer never gets bytes: a bytes-only peer gets the old form.
const int kWires[] = {kC, kD, kE, kF, kA, kG, kB};

// Units of every width and escape form, longer than 64 units.
units bmp_text()
{
    // The first 20 units sit at the edges of the encodings: 007F and 0080, 07FF and 0800 change
    // the UTF-8 length, D7FF and E000 lie on both sides of the surrogates, and 0100, E000, F800
    // and 1200 have a zero low byte for the short old form. With the 50 letters the text has 70
    // units. It holds no surrogate, so it can go through every encoding.
    units t = {0x0000, 0x0041, 0x005C, 0x007F, 0x0080, 0x00E9, 0x00F8, 0x00FF, 0x0100, 0x012C,
               0x07FF, 0x0800, 0x20AC, 0xD7FF, 0xE000, 0xF800, 0xFFFD, 0xFFFF, 0x1200, 0x0001};
    for (uint16_t i = 0; i < 50; ++i)
        t.push_back(static_cast<uint16_t>('a' + i % 26));
    return t;
}

// Three well-formed pairs stand between a letter on each side, and the last two units are a low
// and a high surrogate in the wrong order. The wires that carry units must pass them all alike,
// paired or not.
const units kSurrogates = {'x', 0xD800, 0xDC00, 0xD83D, 0xDE00, 0xDBFF, 0xDFFF, 'y', 0xDC00, 0xD800};

Put put_units(const Set &peer, const std::vector<Piece> &pieces, Script windows = {}, bool substitute = true)
{
    return put(peer, kUcs2, pieces, std::move(windows), substitute);
}

Put put_text(const Set &peer, const units &text, Script windows = {}, bool substitute = true)
{
    return put_whole(peer, kUcs2, u16(text), 2, std::move(windows), substitute);
}

} // namespace

TEST(Ucs2Put, TokensOnEveryPeer)
{
    const units ae = {0x0041, 0x00E9};
    // Too many units for the one-byte count, which becomes a blank. The length no longer fits one
    // byte either: letter, marker and count are 3 bytes, and 3 + 64 * 2 = 131 is written as
    // decimal digits.
    const units t64(64, 0x0101);
    struct Case {
        const char *name;
        Set peer;
        std::vector<Piece> pieces;
        int code;
        bytes wire;
    };
    const auto whole = [](const units &t) {
        return std::vector<Piece>{text_piece(u16(t), static_cast<int64_t>(t.size()))};
    };
    // In the first row 0x47 is 0x40 plus a length of 7: letter, marker, count byte and four
    // payload bytes, without the newline. 0x42 is 0x40 plus two units. "C" carries the high byte
    // first, "E" and "F" the low byte first. In the old form row the five units take 1 + 2 + 2 + 1
    // + 3 bytes, hence S9. The rows with several encodings in the peer's set fix the order of
    // preference: UCS-2, UTF-8, UTF-16, UTF-32, escaped text.
    const Case cases[] = {
        {"0041 00E9 to a UCS-2 peer", {kC}, whole(ae), 0, {0x22, 0x47, 'C', '~', 0x42, 0x00, 0x41, 0x00, 0xE9, '\n'}},
        {"to a UTF-8 peer", {kD}, whole(ae), 0, {0x22, 0x46, 'D', '~', 0x42, 0x41, 0xC3, 0xA9, '\n'}},
        {"to a UTF-8 peer in pieces", {kD}, cut(u16(ae), 2, {1}), 0,
         {0x22, 0x46, 'D', '~', 0x42, 0x41, 0xC3, 0xA9, '\n'}},
        {"to a UTF-16 peer", {kE}, whole(ae), 0, {0x22, 0x47, 'E', '~', 0x42, 0x41, 0x00, 0xE9, 0x00, '\n'}},
        {"to a UTF-32 peer", {kF}, whole(ae), 0,
         {0x22, 0x4B, 'F', '~', 0x42, 0x41, 0, 0, 0, 0xE9, 0, 0, 0, '\n'}},
        {"to an escaped-only peer", {kA}, whole(ae), 0, cat({{0x22, 0x48, 'A', '~', 0x42}, B("A\\351"), {'\n'}})},
        {"to an escaped-only peer in pieces", {kA}, cut(u16(ae), 2, {1}), 0,
         cat({{0x22, 0x48, 'A', '~', 0x42}, B("A\\351"), {'\n'}})},
        {"old form", {}, whole({0x0041, 0x00F9, 0x0100, 0x0000, 0x012C}), 0,
         cat({B("S9 "), {0x41, 0xF8, 0xF9, 0xFA, 0x01, 0xFF, 0xFB, 0x01, 0x2C}, {'\n'}})},
        {"a bytes-only peer gets the old form", {kB}, whole(ae), 0, cat({B("S2 "), {0x41, 0xE9}, {'\n'}})},
        {"D800 to a UTF-8 peer", {kD}, whole({0x0041, 0xD800}), -1, {}},
        {"D800 to a UTF-8 peer in a later piece", {kD}, cut(u16({0x0041, 0x0042, 0xD800}), 2, {1}), -1, {}},
        {"DC00 to UTF-16 passes", {kE}, whole({0xDC00}), 0, {0x22, 0x45, 'E', '~', 0x41, 0x00, 0xDC, '\n'}},
        {"DC00 to UTF-32 passes", {kF}, whole({0xDC00}), 0, {0x22, 0x47, 'F', '~', 0x41, 0x00, 0xDC, 0, 0, '\n'}},
        {"DC00 to UCS-2 passes", {kC}, whole({0xDC00}), 0, {0x22, 0x45, 'C', '~', 0x41, 0xDC, 0x00, '\n'}},
        {"DC00 as escaped text", {kA}, whole({0xDC00}), 0, cat({{0x22, 0x49, 'A', '~', 0x41}, B("\\:DC00"), {'\n'}})},
        {"64 units: blank count, L = 131", {kC}, whole(t64), 0, cat({{0x22}, B("131 C~ "), be16(t64), {'\n'}})},
        {"empty", {kC}, whole({}), 0, {0x22, 0x43, 'C', '~', 0x40, '\n'}},
        {"empty to UTF-8", {kD}, whole({}), 0, {0x22, 0x43, 'D', '~', 0x40, '\n'}},
        {"empty announced to UTF-8", {kD}, {announce(0)}, 0, {0x22, 0x43, 'D', '~', 0x40, '\n'}},
        {"empty as escaped text", {kA}, whole({}), 0, {0x22, 0x43, 'A', '~', 0x40, '\n'}},
        {"UCS-2 first in the row", {kA, kC, kD}, whole(ae), 0, expected_token(kC, ae)},
        {"UTF-8 before UTF-16", {kD, kE, kF}, whole(ae), 0, expected_token(kD, ae)},
        {"UTF-16 before UTF-32", {kE, kF, kA}, whole(ae), 0, expected_token(kE, ae)},
        {"UTF-32 before escaped text", {kF, kA}, whole(ae), 0, expected_token(kF, ae)},
        {"units beyond the count are not read", {kC}, {text_piece(u16({'a', 'b', 'c'}), 2)}, 0,
         {0x22, 0x47, 'C', '~', 0x42, 0, 'a', 0, 'b', '\n'}},
    };
    for (const Case &c : cases) {
        const Put p = put_units(c.peer, c.pieces);
        EXPECT_EQ(p.code, c.code) << c.name;
        EXPECT_TRUE(same(p.wire, c.wire)) << c.name;
    }
    // Three and two units, announced as five, to a UTF-16 peer.
    const units five = {'a', 0xE9, 0x20AC, 'b', 0xDC00};
    EXPECT_TRUE(same(put_units({kE}, cut(u16(five), 2, {3})).wire, expected_token(kE, five)));

    // A count below zero has no meaning for units: refused before anything
    // is written, whatever the wire.
    for (int k : kWires) {
        const Put p = put_units(peer_of(k), {text_piece(u16(ae), -1)});
        EXPECT_EQ(p.code, 5) << "wire " << k;
        EXPECT_TRUE(p.wire.empty()) << "wire " << k;
    }

    const units sizes = {0x00E9, 0x0100, 0xD800};
    // \351 takes 4 bytes and \:0100 and \:D800 take 6 each, 16 in all. Without a text the size is
    // 0 even though the count is 3.
    EXPECT_EQ(ucs2_escaped_size(sizes.data(), 3), 16);
    EXPECT_EQ(ucs2_escaped_size(nullptr, 3), 0);
}

// Whole and in pieces, on every peer, through every window: the same token;
// surrogate units reach every peer but UTF-8, where the token fails before
// a byte of it is written.
TEST(Ucs2Put, PiecesAndWindowsDoNotChangeTheToken)
{
    const std::pair<units, bool> texts[] = {{bmp_text(), false}, {kSurrogates, true}};
    for (const auto &[text, has_surrogates] : texts) {
        const bytes raw = u16(text);
        for (int k : kWires) {
            const Set peer = peer_of(k);
            // Only UTF-8 has no form for a surrogate unit. The expected wire is then empty, so a
            // header or a prefix left behind by the failed token would show up in the comparison.
            const bool fails = k == kD && has_surrogates;
            const bytes expected = fails ? bytes{} : expected_token(k == kB ? kG : k, text);
            EXPECT_TRUE(same(put_text(peer, text).wire, expected)) << "wire " << k;
            EXPECT_EQ(put_text(peer, text).code, fails ? -1 : 0);
            for (size_t w = 1; w <= 80; ++w) {
                EXPECT_TRUE(same(put_text(peer, text, Script{{w}}).wire, expected)) << "wire " << k << " window " << w;
                // Without substitution a window has to hold the largest piece that cannot be
                // split, the six bytes of an escape such as \:20AC, so smaller windows are tried
                // only with it.
                if (w >= 6) {
                    EXPECT_TRUE(same(put_text(peer, text, Script{{w}}, false).wire, expected))
                        << "wire " << k << " raw window " << w;
                }
            }
            for (size_t i = 0; i <= text.size(); ++i) {
                // Starting j at i makes the middle piece empty, and i at either end of the text
                // makes an outer piece empty as well; none of these may change or end the token
                // early. The window sizes vary with i, so that cuts and window ends meet in
                // different places.
                for (size_t j = i; j <= text.size(); j += 3) {
                    const Put p = put_units(peer, cut(raw, 2, {i, j}), Script{{1 + i % 9, 7}});
                    EXPECT_EQ(p.code, fails ? -1 : 0);
                    EXPECT_TRUE(same(p.wire, expected)) << "wire " << k << " cut at " << i << " and " << j;
                }
                const Put a = put_units(peer, cut(raw, 2, {i}, true));
                EXPECT_TRUE(same(a.wire, expected)) << "wire " << k << " announced, cut at " << i;
            }
        }
    }
}

TEST(Ucs2Put, AnAnnouncementWritesOnlyAHeaderThatTheCountFixes)
{
    const units text = {'x', 0x20AC, 'y'};
    const bytes raw = u16(text);
    // Units of a fixed size let the count alone settle the length: 3 + 3 * 2 = 9 gives 0x49 and 3
    // + 3 * 4 = 15 gives 0x4F. In UTF-8, escaped text and the old form the length depends on the
    // units themselves, so no header can be written yet.
    const std::vector<std::pair<int, bytes>> cases = {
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
        // 34 is 0x22, the byte that opens the counted tokens; a token in the old form opens with S
        // although it is begun in the same way.
        ASSERT_EQ(w.begin(34), 0);
        // A piece without text announces three units. The two pieces after it bring 2 and 1 units,
        // and the token is complete once the announced number is reached.
        ASSERT_EQ(w.piece(3, nullptr, 0, 0, kUcs2), 0);
        EXPECT_TRUE(same(q.contents(), header)) << "wire " << k;
        ASSERT_EQ(w.piece(0, raw.data(), 4, 2, kUcs2), 0);
        // After two of three units the length is still open, because the last unit may take a
        // different number of bytes, so the queue must stay empty until the final piece.
        if (header.empty()) {
            EXPECT_TRUE(q.contents().empty()) << "wire " << k;
        }
        ASSERT_EQ(w.piece(0, raw.data() + 4, 2, 1, kUcs2), 0);
        EXPECT_TRUE(same(q.contents(), expected_token(k, text))) << "wire " << k;
    }
}

// "C" tokens into every caller encoding: surrogate units, the replacement
// byte, the count forms, odd payloads and counts the payload does not hold.
TEST(Ucs2Get, IntoEveryCallerEncoding)
{
    // The surrogate pair makes this text unreadable as UTF-8, so the successful UTF-8 row uses the
    // second text. The count bytes 0x47 and 0x45 below stand for 7 and 5 units.
    const units mixed = {0x0041, 0x00E9, 0x20AC, 0xD83D, 0xDE00, 0x0000, 0x005C};
    const units plain = {0x0041, 0x00E9, 0x20AC, 0x0000, 0xFFFF};
    const bytes tm = token('C', {0x47}, be16(mixed));
    const bytes tp = token('C', {0x45}, be16(plain));
    const units t64(64, 0x0800);
    // With a blank count the number of units comes from the payload: 128 bytes hold 64 units.
    const bytes blank64 = token('C', {' '}, be16(t64));
    const bytes odd = token('C', {' '}, cat({be16({'a', 'b'}), {0x01}})); // five bytes: two units
    // Where a mask offers two encodings, the last encoding named in the row is the one that must
    // be chosen. A count below the units in the payload ends the text early and the rest is
    // dropped; a count above them fails, and half a unit does not help: five bytes with a count of
    // 3 hold only two units. Failing rows expect no text and no encoding.
    const GetCase cases[] = {
        {"UCS-2", tm, kUcs2 | kUtf8, 0, u16(mixed), kUcs2},
        {"UTF-16", tm, kUtf16 | kUtf32, 0, u16(mixed), kUtf16},
        {"UTF-32: units zero-extended", tm, kUtf32 | kEsc, 0, caller_form(kUtf32, mixed), kUtf32},
        {"escaped", tm, kEsc | kBytes, 0, B("A\\351\\:20AC\\:D83D\\:DE00\\000\\\\"), kEsc},
        {"bytes", tm, kBytes, 0, {0x41, 0xE9, '?', '?', '?', 0x00, 0x5C}, kBytes},
        {"UTF-8 of a surrogate unit", tm, kUtf8 | kUtf16, -1, {}, 0},
        {"UTF-8", tp, kUtf8 | kUtf16, 0, {0x41, 0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0x00, 0xEF, 0xBF, 0xBF}, kUtf8},
        {"0041 20AC into bytes with 3F", token('C', {0x42}, be16({0x0041, 0x20AC})), kBytes, 0, {0x41, 0x3F}, kBytes,
         0x3F},
        {"blank count: half the payload", blank64, kUtf8, 0, utf8_form(t64), kUtf8},
        {"blank count into UCS-2", blank64, kUcs2, 0, u16(t64), kUcs2},
        {"odd payload: the last byte is no unit", odd, kUcs2, 0, u16({'a', 'b'}), kUcs2},
        {"odd payload, staged", odd, kUtf16, 0, u16({'a', 'b'}), kUtf16},
        {"odd payload, count above the units", token('C', {0x43}, cat({be16({'a', 'b'}), {0x01}})), kUcs2, -1, {}, 0},
        {"odd payload, count above the units, staged", token('C', {0x43}, cat({be16({'a', 'b'}), {0x01}})), kUtf32, -1,
         {}, 0},
        {"count below the payload", token('C', {0x42}, be16(plain)), kUtf8, 0, {0x41, 0xC3, 0xA9}, kUtf8},
        {"count below the payload, direct", token('C', {0x42}, be16(plain)), kEsc, 0, B("A\\351"), kEsc},
        {"count 0", token('C', {0x40}, be16(plain)), kUtf32, 0, {}, kUtf32},
        {"a count byte of another form leaves no count", token('C', {'#'}, be16(plain)), kUcs2, 0, {}, kUcs2},
        {"count above the payload", token('C', {0x46}, be16(plain)), kBytes, -1, {}, 0},
        {"count above the payload, staged", token('C', {0x46}, be16(plain)), kUtf16, -1, {}, 0},
        {"no acceptable caller encoding", tp, 0x80, -1, {}, 0},
        {"count cut by the payload", {0x22, 0x42, 'C', '~', '\n'}, kUcs2, 2, {}, 0},
    };
    for (const GetCase &c : cases)
        sweep(c);
}

TEST(Ucs2Get, AWindowThatEndsAfterAnOddByte)
{
    const units text = {0x0041, 0x20AC, 0xD800};
    // The payload starts at the letter, because after_length strips the type byte and the length.
    // It is 3 bytes of header and 6 bytes of units.
    const bytes payload = after_length(token('C', {0x43}, be16(text)));
    for (unsigned bit : {kUcs2, kEsc, kBytes, kUtf16, kUtf32}) {
        // A step answers 1 when the token is complete, 2 when it needs another window and 3 when
        // the caller's buffer has no room for the next item.
        GetStep g(payload, bit);
        bytes out, all;
        // Letter, marker, count and three bytes: the first unit and the high
        // byte of the second.
        EXPECT_EQ(g.step(6, out, 64), 2) << bit;
        all = out;
        // These fields are checked only for encodings that are expected to deliver the first unit
        // at once, leaving two of three. For UTF-16 and UTF-32 the joined text and the final count
        // are what matters.
        if (bit == kUcs2 || bit == kEsc || bit == kBytes) {
            EXPECT_EQ(g.st.s.partial_count, 1) << bit; // the pending byte
            EXPECT_EQ(g.st.s.chars_left, 2) << bit;
        }
        EXPECT_EQ(g.step(64, out, 64), 1) << bit;
        all = cat({all, out});
        EXPECT_TRUE(same(all, caller_form(bit, text))) << bit;
        EXPECT_EQ(g.st.s.chars_left, 0);
    }
    // The pending unit waits while the caller's buffer has no room for it.
    GetStep g(payload, kUcs2);
    // The first step delivers 0041 and keeps the high byte of 20AC. With no room the next step
    // must not lose that byte; with two bytes of room 20AC comes out whole and D800 has to wait
    // for one more step.
    bytes out;
    EXPECT_EQ(g.step(6, out, 2), 2);
    EXPECT_EQ(g.step(64, out, 0), 3);
    EXPECT_EQ(g.step(64, out, 2), 3);
    EXPECT_TRUE(same(out, u16({0x20AC})));
    EXPECT_EQ(g.step(64, out, 2), 1);
    EXPECT_TRUE(same(out, u16({0xD800})));
}

TEST(Ucs2Get, CallerBuffersThatFill)
{
    // GetStep::step replaces the buffer on each call, so out holds what the latest step delivered
    // and not the text so far.
    bytes out;
    // UTF-8: the byte size is the whole text's before the first byte; with
    // 2 bytes of room left the three-byte form of 20AC waits.
    GetStep u8(after_length(token('C', {0x43}, be16({0x00E9, 0x20AC, 'z'}))), kUtf8);
    EXPECT_EQ(u8.step(64, out, 0), 3);
    // 2 + 3 + 1 bytes. The total is already set although the empty buffer has taken nothing, so
    // this field does not tell how much the caller has received.
    EXPECT_EQ(u8.st.s.bytes_delivered, 6);
    EXPECT_EQ(u8.step(64, out, 4), 3);
    EXPECT_TRUE(same(out, bytes{0xC3, 0xA9}));
    EXPECT_EQ(u8.st.s.chars_left, 2);
    EXPECT_EQ(u8.step(64, out, 3), 3);
    EXPECT_TRUE(same(out, bytes{0xE2, 0x82, 0xAC}));
    EXPECT_EQ(u8.step(64, out, 3), 1);
    EXPECT_TRUE(same(out, bytes{'z'}));

    // UTF-16: twice the units, set before delivery; whole units only.
    GetStep u16s(after_length(token('C', {0x43}, be16({'a', 'b', 'c'}))), kUtf16);
    // Three bytes of room take one unit of two bytes; the odd byte stays unused, and two units are
    // left.
    EXPECT_EQ(u16s.step(64, out, 3), 3);
    EXPECT_TRUE(same(out, u16({'a'})));
    EXPECT_EQ(u16s.st.s.bytes_delivered, 6);
    EXPECT_EQ(u16s.st.s.chars_left, 2);

    // Escaped text: characters left counts units, not escape bytes; an
    // escape that does not fit waits.
    GetStep e(after_length(token('C', {0x43}, be16({0x0100, 'A', 0x0101}))), kEsc);
    // The first escape takes six of the ten bytes and the letter one. The three that remain are
    // too few for \:0101, which waits as a whole, so five bytes of room later deliver nothing at
    // all.
    EXPECT_EQ(e.step(64, out, 10), 3);
    EXPECT_TRUE(same(out, B("\\:0100A")));
    EXPECT_EQ(e.st.s.chars_left, 1);
    EXPECT_EQ(e.step(64, out, 5), 3);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(e.step(64, out, 6), 1);
    EXPECT_TRUE(same(out, B("\\:0101")));

    // Five units into a UCS-2 buffer of three: 3 with 2 left.
    GetStep u(after_length(token('C', {0x45}, be16({1, 2, 3, 4, 5}))), kUcs2);
    EXPECT_EQ(u.step(64, out, 6), 3);
    EXPECT_EQ(u.st.s.chars_left, 2);
    EXPECT_EQ(u.step(64, out, 6), 1);
    EXPECT_TRUE(same(out, u16({4, 5})));
}

// UCS-2 text through every wire and back into every caller encoding, where
// the wire's cook converters are in this build; surrogate units through the
// wires that carry them as units.
TEST(Ucs2RoundTrip, ThroughEveryWireIntoEveryCallerEncoding)
{
    const units text = bmp_text();
    for (int k : kWires) {
        Module m;
        Queue q;
        // The writing state lives in the inner block and is gone before the reading state is made,
        // so the queue is all that passes between them.
        const Set peer = peer_of(k);
        {
            State st(m.env, &peer);
            Writer w(&st.s, q.q, Script{{11, 40}});
            const bytes raw = u16(text);
            // One token for each caller encoding read back below; the check for an empty queue at
            // the end depends on the two numbers agreeing. The cuts move from 0 and 20 to 35 and
            // 55, inside the 70 units of the text.
            for (size_t i = 0; i < 6; ++i) {
                ASSERT_EQ(w.begin(34), 0);
                for (const Piece &p : cut(raw, 2, {i * 7, i * 7 + 20}))
                    ASSERT_EQ(w.piece(p.still, p.text.data(), static_cast<int64_t>(p.text.size()), p.chars, kUcs2), 0);
            }
        }
        bytes six;
        for (int i = 0; i < 6; ++i)
            six = cat({six, expected_token(k == kB ? kG : k, text)});
        // The wire is compared before anything is read, so an error that writing and reading share
        // cannot hide behind a correct round trip.
        ASSERT_TRUE(same(q.contents(), six)) << "wire " << k;
        if (!wire_readable(k == kB ? kG : k)) {
            std::cout << "wire " << k << ": no cook converter in this build; token checked byte for byte only\n";
            continue;
        }
        State st(m.env, nullptr);
        Reader r(&st.s, q.q, Script{{7, 64}});
        for (unsigned bit : kCallers) {
            const GetResult g = r.token(bit, Script{{min_buffer(bit), 33}});
            EXPECT_EQ(g.code, 0) << "wire " << k << " caller " << bit;
            EXPECT_TRUE(same(g.text, caller_form(bit, text))) << "wire " << k << " caller " << bit;
        }
        EXPECT_EQ(qxqueue_isempty(q.q), 1);
    }

    // Surrogate units come back unchanged as UCS-2 through "C", "A" and the
    // old form, and through "C" into the other caller encodings but UTF-8.
    for (int k : {kC, kA, kG}) {
        Module m;
        Queue q;
        const Set peer = peer_of(k);
        {
            State st(m.env, &peer);
            Writer w(&st.s, q.q);
            const bytes raw = u16(kSurrogates);
            // Seven tokens serve the "C" wire: one read as UCS-2, four in the other encodings that
            // can hold the units, one that fails as UTF-8 and one read after it. On the other two
            // wires only the first is read.
            for (int i = 0; i < 7; ++i) {
                ASSERT_EQ(w.begin(34), 0);
                ASSERT_EQ(w.piece(0, raw.data(), static_cast<int64_t>(raw.size()),
                                  static_cast<int64_t>(kSurrogates.size()), kUcs2),
                          0);
            }
        }
        State st(m.env, nullptr);
        Reader r(&st.s, q.q, Script{{5, 64}});
        const GetResult g = r.token(kUcs2, Script{{2, 7}});
        EXPECT_EQ(g.code, 0) << "wire " << k;
        EXPECT_TRUE(same(g.text, u16(kSurrogates))) << "wire " << k;
        if (k != kC)
            continue;
        for (unsigned bit : {kUtf16, kUtf32, kEsc, kBytes}) {
            const GetResult h = r.token(bit, Script{{min_buffer(bit)}});
            EXPECT_EQ(h.code, 0) << bit;
            EXPECT_TRUE(same(h.text, caller_form(bit, kSurrogates))) << bit;
        }
        EXPECT_EQ(r.token(kUtf8).code, -1);
        // The failed read leaves the reader inside the token, so its rest has to be skipped before
        // the next token can be read.
        EXPECT_EQ(r.skip(), 0);
        EXPECT_EQ(r.token(kUcs2).code, 0); // the next token reads
    }
}

TEST(Ucs2Duplicates, ContinueIdentically)
{
    const units text = bmp_text();
    const bytes raw = u16(text);
    // False copies the state through a raw copy, true assigns it onto a state that the factory has
    // just set up; both must leave a duplicate that shares nothing the original still changes.
    for (bool assign : {false, true}) {
        for (int k : kWires) {
            for (size_t w : {6u, 37u}) { // a raw window takes the largest unit or escape
                put_duplicates_continue(peer_of(k), kUcs2, cut(raw, 2, {3, 40}), w, assign);
                put_duplicates_continue(peer_of(k), kUcs2, {text_piece(raw, static_cast<int64_t>(text.size()))}, w,
                                        assign);
            }
        }
        // A blank count is right here because 70 units are too many for the one-byte form.
        const bytes payload = after_length(token('C', {' '}, be16(text)));
        // Windows of 1 and 5 bytes end in the middle of units, so duplicates are also taken while
        // half a unit is pending. The extra byte of buffer leaves a rest too small for a two-byte
        // unit.
        for (unsigned bit : kCallers) {
            for (size_t w : {1u, 5u})
                get_duplicates_continue(0x22, payload, bit, w, min_buffer(bit) + 1, assign);
        }
    }
}

TEST(Ucs2Allocation, FailuresLeaveNothing)
{
    units text; // staged past one queue block in every caller encoding
    // 40 copies of 70 units make 2800 units, which is 2800 bytes even in the shortest caller
    // encoding, one byte for each unit.
    for (int i = 0; i < 40; ++i) {
        const units b = bmp_text();
        text.insert(text.end(), b.begin(), b.end());
    }
    const bytes raw = u16(text);
    for (int k : kWires) {
        // A queue that cannot take more bytes fails without a flag.
        put_survives_allocation_failures(peer_of(k), kUcs2, cut(raw, 2, {3, 900}), {-1});
        put_survives_allocation_failures(peer_of(k), kUcs2, {text_piece(raw, static_cast<int64_t>(text.size()))}, {-1});
    }
    const bytes wire = token('C', {' '}, be16(text));
    for (unsigned bit : kCallers)
        get_survives_allocation_failures(wire, bit, {-1});
}

TEST(Ucs2BitFlip, EveryFlippedBitReadsOrFails)
{
    bytes clean;
    {
        Module m;
        Queue q;
        // The texts cover the different shapes of a token: a short one with a one-byte count, 65
        // units with a blank count and a decimal length of 133, a surrogate unit that cannot be
        // read as UTF-8, and an empty text.
        const std::vector<units> texts = {{0x0041, 0x00E9}, units(65, 0x20AC), {0xD800, 'x'}, {}};
        const Set peer{kC};
        State st(m.env, &peer);
        Writer w(&st.s, q.q);
        for (const units &t : texts) {
            const bytes raw = u16(t);
            ASSERT_EQ(w.begin(34), 0);
            ASSERT_EQ(w.piece(0, raw.data(), static_cast<int64_t>(raw.size()), static_cast<int64_t>(t.size()), kUcs2),
                      0);
        }
        clean = q.contents();
    }
    // An odd payload with a blank count.
    clean = cat({clean, token('C', {' '}, {0x00, 0x41, 0x20})});
    // The count of live allocations starts after the writing module and queue are gone, so the
    // final check for zero covers the damaged reads alone.
    testsupport::reset_alloc();
    int64_t read = 0;
    const FlipReading how{{std::begin(kCallers), std::end(kCallers)}, 11, 20, Script{{3, 7}}};
    read_every_flipped_bit(clean, how, &read);
    // Without this check the test would also pass if every damaged token failed and none was read.
    EXPECT_GT(read, 0);
    EXPECT_EQ(testsupport::alloc_stats().live, 0);
}
