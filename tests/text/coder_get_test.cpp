// Getting "A" and old-form tokens into every caller encoding, through
// windows and buffers of every size, and recovering from damaged tokens.
#include "tests/text/unit_converter_helpers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace coderdrv;

namespace {

using convtest::cat;
using convtest::compact;
using convtest::hex;
using convtest::kBytes;
using convtest::kEsc;
using convtest::kUcs2;
using convtest::kUtf16;
using convtest::kUtf32;
using convtest::kUtf8;
using convtest::Read;
using convtest::read_one;
using convtest::read_two;
using convtest::u16;
using convtest::u32;

// An "A" token of a string.
bytes a_token(const std::string &payload, const bytes &count, int type = 0x22)
{
    // The count travels apart from the payload, so a row can state one that does not match its
    // text: {0x45} in front of "abc" claims five characters where three exist. A small count is
    // one byte, 0x40 plus the number; a larger one is decimal digits closed by a blank, as in "70
    // ".
    return convtest::token('A', count, B(payload), type);
}

// Four payload bytes but three characters, since the backslash and the n together are one newline;
// the count byte 0x43 says 3.
bytes a_nb_token() { return a_token("a\\nb", {0x43}); }

// The smallest caller buffer that takes any one character, by encoding.
size_t min_buffer(unsigned bit) { return bit == QX_CALLER_ESCAPED ? 16 : bit == QX_CALLER_UTF16 ? 2 : 4; }

// One row of a sweep: the first token's exact wire bytes, the encodings its caller accepts, and
// what reading it must give.
struct Case {
    const char *name;
    bytes wire;
    unsigned mask;
    // 0 for success; otherwise the error expected, and then text is not compared.
    int code;
    bytes text;
    // The single bit that must be picked out of mask. Failing rows put 0 here, which makes sweep
    // fall back to its largest starting buffer.
    unsigned chosen;
};

// The same token through input windows of every size and caller buffers of
// several sizes: the same text, the same result, the next token intact.
void sweep(const Case &c)
{
    // This first read sets no window or buffer sizes. Its text is checked against the row, and the
    // cut reads below are then checked against it.
    const Read one = read_two(cat({c.wire, a_token("ok", {0x42})}), c.mask);
    EXPECT_EQ(one.first.code, c.code) << c.name;
    if (c.code == 0) {
        EXPECT_EQ(hex(one.first.text), hex(c.text)) << c.name;
        EXPECT_EQ(one.first.chosen, c.chosen) << c.name;
    }
    // This must hold for failing rows too: an error may cost its own token but not the one behind
    // it. The row's mask does not govern this second read, since rows with mask 0 still expect it
    // to succeed.
    EXPECT_EQ(one.second.code, 0) << c.name;
    EXPECT_FALSE(one.second.text.empty()) << c.name;
    // The first buffer size is the smallest that can take any one character; anything less could
    // stall on a character that never fits.
    const size_t unit = c.chosen ? min_buffer(c.chosen) : 16;
    // The range runs from one byte at a time, which cuts inside the header and inside escapes, to
    // more than the longest payload of the rows, 70 bytes.
    for (size_t w = 1; w <= 80; ++w) {
        // With a unit of 4 the sizes are 4, 7 and 4096, so the middle one is no multiple of a
        // UCS-2 or UTF-32 unit. UTF-16 gets 2, 4 and 4096, and a surrogate pair has to go out in
        // halves through the 2.
        const Script buffers{{unit, unit + (unit == 2 ? 2 : 3), 4096}};
        const Read r = read_two(cat({c.wire, a_token("ok", {0x42})}), c.mask, Script{{w}}, buffers);
        EXPECT_EQ(r.first.code, c.code) << c.name << " window " << w;
        if (c.code == 0) {
            EXPECT_EQ(r.first.text, one.first.text) << c.name << " window " << w;
        }
        EXPECT_EQ(r.second.text, one.second.text) << c.name << " window " << w;
    }
}

} // namespace

// Reads "A" tokens, whose payload is escaped text, into each of the six caller encodings. The
// count in the header decides where the text ends, not the payload length.
TEST(CoderGet, EscapedTokensIntoEveryCallerEncoding)
{
    const std::string mixed = "a\\:00E9\\[Alpha]\\:D83D\\:DE00"; // 5 characters by QXCharOffset
    const bytes a_nb = a_token("a\\nb", {0x43});
    // The five are a, 00E9, the named character and the two halves of the pair. The count stays 5
    // even where the result has fewer units: UTF-32 joins the halves into 0x1F600 and gives four.
    const bytes m5 = a_token(mixed, {0x45});
    bytes d70;
    // Seventy UTF-32 units, 280 bytes, for the row whose count is too large for the one-byte form.
    for (int i = 0; i < 70; ++i)
        d70 = cat({d70, u32({'d'})});
    // Rows with several mask bits pin the order of choice for "A" tokens: escaped, UCS-2, UTF-8,
    // UTF-16, UTF-32, bytes. In the surplus rows the payload goes on after the counted characters;
    // the rest is passed over without being interpreted, so even the invalid \q there causes no
    // error. A named character becomes 0xFFFD, or a question mark in bytes.
    const Case cases[] = {
        {"escaped", a_nb, kEsc | kUcs2, 0, B("a\\nb"), kEsc},
        {"UCS-2", a_nb, kUcs2 | kUtf8, 0, u16({'a', '\n', 'b'}), kUcs2},
        {"UTF-8", a_nb, kUtf8 | kUtf16 | kBytes, 0, B("a\nb"), kUtf8},
        {"UTF-16", a_nb, kUtf16 | kUtf32, 0, u16({'a', '\n', 'b'}), kUtf16},
        {"UTF-32", a_nb, kUtf32 | kBytes, 0, u32({'a', '\n', 'b'}), kUtf32},
        {"bytes", a_nb, kBytes, 0, B("a\nb"), kBytes},
        {"mixed as escaped", m5, kEsc, 0, B(mixed), kEsc},
        {"mixed as UCS-2", m5, kUcs2, 0, u16({'a', 0xE9, 0xFFFD, 0xD83D, 0xDE00}), kUcs2},
        {"mixed as UTF-8", m5, kUtf8, 0, {'a', 0xC3, 0xA9, 0xEF, 0xBF, 0xBD, 0xF0, 0x9F, 0x98, 0x80}, kUtf8},
        {"mixed as UTF-16", m5, kUtf16, 0, u16({'a', 0xE9, 0xFFFD, 0xD83D, 0xDE00}), kUtf16},
        {"mixed as UTF-32", m5, kUtf32, 0, u32({'a', 0xE9, 0xFFFD, 0x1F600}), kUtf32},
        {"mixed as bytes", m5, kBytes, 0, {'a', 0xE9, '?', '?'}, kBytes},
        {"octal and hex escapes", a_token("\\101\\x42g\\.43\\\"", {0x45}), kUcs2, 0, u16({'A', 'B', 'g', 'C', '"'}), kUcs2},
        {"line continuation", a_token("a\\\nb", {0x42}), kBytes, 0, B("ab"), kBytes},
        {"surplus payload as escaped", a_token("abc\\q", {0x42}), kEsc, 0, B("ab"), kEsc},
        {"surplus payload as UTF-8", a_token("abc\\q", {0x42}), kUtf8, 0, B("ab"), kUtf8},
        {"surplus payload as UTF-16", a_token("abc", {0x42}), kUtf16, 0, u16({'a', 'b'}), kUtf16},
        {"surplus payload as bytes", a_token("abc", {0x42}), kBytes, 0, B("ab"), kBytes},
        {"count 0", a_token("xyz", {0x40}), kUtf8, 0, {}, kUtf8},
        {"count 0 direct", a_token("xyz", {0x40}), kEsc, 0, {}, kEsc},
        {"decimal count", a_token(std::string(70, 'd'), B("70 ")), kUtf32, 0, d70, kUtf32},
        {"one character of a pair escape as escaped", a_token("\\:D83D\\:DE00", {0x41}), kEsc, 0, B("\\:D83D"), kEsc},
        {"one character of a pair escape as UTF-32", a_token("\\:D83D\\:DE00", {0x41}), kUtf32, 0, u32({0xD83D}), kUtf32},
        {"one character of a pair escape as UTF-8", a_token("\\:D83D\\:DE00", {0x41}), kUtf8, -1, {}, 0},
        {"a pair counts two", a_token("\\:D83D\\:DE00", {0x42}), kUtf8, 0, {0xF0, 0x9F, 0x98, 0x80}, kUtf8},
        {"UCS-2 first in the row", a_nb, kUtf32 | kUcs2 | kBytes, 0, u16({'a', '\n', 'b'}), kUcs2},
        {"symbol type", a_token("s", {0x41}, 0x23), kEsc, 0, B("s"), kEsc},
    };
    for (const Case &c : cases)
        sweep(c);
}

// Old-form payloads carry their own escape bytes and no character count, so the length covers
// payload bytes only: 14 here for 9 characters.
TEST(CoderGet, OldFormTokensIntoEveryCallerEncoding)
{
    // Every escape byte: F8 b, F9 b, FA h, FB h l, FF, and FC-FE as bytes.
    const bytes payload = {0xF8, 0xF8, 0xF9, 'A', 0xFA, 0x01, 0xFB, 0x01, 0x2C, 0xFF, 0xFC, 0xFD, 0xFE, 'A'};
    const bytes decimal = cat({{'S'}, B(std::to_string(payload.size()) + " "), payload, {'\n'}});
    const bytes compact_form = cat({{'S'}, compact(payload.size()), payload, {'\n'}});
    // The third form wraps the same payload in a text token with the letter G. The letter counts
    // toward the length, hence 15 instead of 14.
    const bytes g_letter = cat({{0x22}, compact(payload.size() + 1), {'G'}, payload, {'\n'}});
    // Decoded in order: F8 F8 is 248, F9 A is 65, FA 01 is 0x0100 or 256, FB 01 2C is 0x012C or
    // 300, and FF is 0. FC, FD, FE and the last A stand for themselves.
    const std::vector<uint32_t> codes = {248, 65, 256, 300, 0, 252, 253, 254, 65};
    bytes as_ucs2, as_utf32, as_utf8, as_bytes;
    for (uint32_t c : codes) {
        // These bytes also serve as the UTF-16 expectation: no code is a surrogate or above
        // 0xFFFF, so the two encodings agree.
        as_ucs2 = cat({as_ucs2, u16({static_cast<uint16_t>(c)})});
        as_utf32 = cat({as_utf32, u32({c})});
        // 256 and 300 do not fit a byte and turn into question marks; the read still succeeds.
        as_bytes.push_back(c < 256 ? static_cast<uint8_t>(c) : '?');
    }
    as_utf8 = {0xC3, 0xB8, 'A', 0xC4, 0x80, 0xC4, 0xAC, 0x00, 0xC3, 0xBC, 0xC3, 0xBD, 0xC3, 0xBE, 'A'};
    // Codes up to 255 outside plain ASCII come out as three octal digits, so 248 is \370 and 0 is
    // \000; 256 and 300 need the four-digit hex form.
    const bytes as_escaped = B("\\370A\\:0100\\:012C\\000\\374\\375\\376A");
    for (const bytes &wire : {decimal, compact_form, g_letter}) {
        // Where escaped text is offered beside another encoding, the other one wins. That is the
        // reverse of "A" tokens, where escaped text comes first.
        const Case cases[] = {
            {"escaped", wire, kEsc, 0, as_escaped, kEsc},
            {"bytes", wire, kBytes, 0, as_bytes, kBytes},
            {"UCS-2", wire, kUcs2 | kEsc, 0, as_ucs2, kUcs2},
            {"UTF-8", wire, kUtf8 | kEsc, 0, as_utf8, kUtf8},
            {"UTF-16", wire, kUtf16 | kEsc, 0, as_ucs2, kUtf16},
            {"UTF-32", wire, kUtf32 | kEsc, 0, as_utf32, kUtf32},
        };
        for (const Case &c : cases)
            sweep(c);
    }

    // Plain payloads, delivered straight from the window when it holds them.
    const bytes hello = cat({B("S5 hello"), {'\n'}});
    for (unsigned bit : {kEsc, kBytes, kUcs2, kUtf8, kUtf16, kUtf32}) {
        const GetResult r = read_one(hello, bit);
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.chosen, bit);
        // Bytes per character for this plain ASCII text; escaped, bytes and UTF-8 need one each.
        const size_t unit = bit == kUcs2 || bit == kUtf16 ? 2 : bit == kUtf32 ? 4 : 1;
        EXPECT_EQ(r.text.size(), 5 * unit) << bit;
        // For the two- and four-byte units this holds because the low byte comes first.
        EXPECT_EQ(r.text[0], 'h');
    }
    // UTF-8 straight from the window: a character that does not fit waits.
    const Case wait{"UTF-8 two-byte plain bytes", cat({B("S3 a"), {0xE9, 0xE8}, {'\n'}}), kUtf8, 0,
                    {'a', 0xC3, 0xA9, 0xC3, 0xA8}, kUtf8};
    // In a four-byte buffer, a and C3 A9 take three bytes. C3 A8 needs two, so it must go whole
    // into the next buffer instead of being split.
    sweep(wait);
    // An empty old string and an old symbol.
    sweep(Case{"empty", cat({B("S0 "), {'\n'}}), kUcs2, 0, {}, kUcs2});
    sweep(Case{"symbol", cat({{'Y', 0x41, 'x'}, {'\n'}}), kEsc, 0, B("x"), kEsc});
    // A surrogate code has no UTF-8 or UTF-16 form.
    sweep(Case{"surrogate as UTF-8", cat({{'S', 0x43, 0xFB, 0xD8, 0x01}, {'\n'}}), kUtf8, -1, {}, 0});
    sweep(Case{"surrogate as UTF-16", cat({{'S', 0x43, 0xFB, 0xD8, 0x01}, {'\n'}}), kUtf16, -1, {}, 0});
    // FB D8 01 is the single code 0xD801. UCS-2 units carry it unchanged, so the same wire that
    // fails in the two rows above succeeds here.
    sweep(Case{"surrogate as UCS-2", cat({{'S', 0x43, 0xFB, 0xD8, 0x01}, {'\n'}}), kUcs2, 0, u16({0xD801}), kUcs2});
}

TEST(CoderGet, DamagedTokensFailAndTheNextReads)
{
    std::string long_name = "\\[" + std::string(40, 'N') + "]";
    // The code tells the kind of damage: 49 when the payload is malformed or runs out before the
    // count is met, 2 when the header cannot be read, -1 when no offered encoding is acceptable. A
    // line continuation yields no character, so "Li" with one behind it supplies two of the four
    // counted. The count of 23 nines exceeds 64 bits and fails like any other count that is too
    // high.
    const Case cases[] = {
        // A payload that ends while characters are due is malformed text.
        {"count above the payload", a_token("abc", {0x45}), kEsc, 49, {}, 0},
        {"count above the payload, staged", a_token("abc", {0x45}), kUtf8, 49, {}, 0},
        {"count above the payload, units", a_token("abc", {0x45}), kUtf32, 49, {}, 0},
        {"saturated decimal count", a_token("abc", B("99999999999999999999999 ")), kBytes, 49, {}, 0},
        {"payload ends in a line continuation", a_token("Li\\\n", {0x44}), kEsc, 49, {}, 0},
        {"payload ends in a line continuation, staged", a_token("Li\\\n", {0x44}), kUtf8, 49, {}, 0},
        {"letter H", {0x22, 0x44, 'H', '~', 0x41, 'x', '\n'}, kEsc, 2, {}, 0},
        {"letter @", {0x22, 0x44, '@', '~', 0x41, 'x', '\n'}, kEsc, 2, {}, 0},
        {"lone blank count", a_token("ab", B(" ")), kEsc, 2, {}, 0},
        {"no acceptable caller encoding", a_nb_token(), 0x80, -1, {}, 0},
        {"no caller encoding at all", a_nb_token(), 0, -1, {}, 0},
        {"old form without an acceptable encoding", cat({B("S2 ab"), {'\n'}}), 0x01, -1, {}, 0},
        {"invalid escape", a_token("a\\qb", {0x43}), kUcs2, 49, {}, 0},
        {"payload ends inside an escape", a_token("a\\:00", {0x42}), kUtf32, 49, {}, 0},
        {"payload ends inside an escape, escaped", a_token("a\\:00", {0x42}), kEsc, 49, {}, 0},
        {"empty text token", {0x22, 0x40, '\n'}, kEsc, 2, {}, 0},
        {"count cut by the payload", {0x22, 0x43, 'A', '~', '1', '\n'}, kEsc, 2, {}, 0},
        {"marker cut by the payload", {0x22, 0x41, 'A', '\n'}, kEsc, 2, {}, 0},
    };
    for (const Case &c : cases)
        sweep(c);

    // A character longer than the area reads the same whether a window
    // holds it or cuts it: a long name, an x escape of many digits, a run
    // of line continuations, into every caller encoding.
    std::string continuations;
    for (int i = 0; i < 30; ++i)
        continuations += "\\\n";
    // Each text is three characters, matching the count 0x43: a, the name, b; then a, A from the
    // zero-padded 41, q; then a, c, b, as the 60 bytes of continuations add none.
    for (const std::string &t : {"a" + long_name + "b", "a\\x" + std::string(50, '0') + "41q",
                                 "a" + continuations + "cb"}) {
        const bytes long_token = a_token(t, {0x43});
        for (unsigned mask : {kEsc, kBytes, kUcs2, kUtf8, kUtf16, kUtf32}) {
            SCOPED_TRACE(t + " mask " + std::to_string(mask));
            // The reading without set window sizes is the reference. What is tested is agreement
            // with it, so no expected text is spelled out per encoding.
            const GetResult whole = read_one(long_token, mask);
            EXPECT_EQ(whole.code, 0);
            for (size_t w : {size_t{1}, size_t{3}, size_t{10}}) {
                const Read cut = read_two(cat({long_token, a_token("ok", {0x42})}), mask, Script{{w}});
                EXPECT_EQ(cut.first.code, 0) << "window " << w;
                EXPECT_EQ(hex(cut.first.text), hex(whole.text)) << "window " << w;
                EXPECT_EQ(hex(cut.second.text), hex(B("ok")));
            }
        }
    }
}

// Three tokens lie in the queue together, so a window can reach beyond the one being read. The
// reader must stop at its own token's length and leave the rest for the next call.
TEST(CoderGet, AWindowHoldingLaterTokensIsNotReadPast)
{
    const bytes wire = cat({a_token("one", {0x43}), a_token("two", {0x43}), cat({B("S5 three"), {'\n'}})});
    for (unsigned bit : {kEsc, kUtf8, kUtf16, kBytes}) {
        Module m;
        Queue q;
        q.put(wire);
        State st(m.env, nullptr);
        Reader r(&st.s, q.q);
        const GetResult one = r.token(bit);
        const GetResult two = r.token(bit);
        const GetResult three = r.token(bit);
        // The combined value is 0 only if all three codes are 0.
        EXPECT_EQ(one.code | two.code | three.code, 0);
        EXPECT_EQ(one.text.size(), 3 * (bit == kUtf16 ? 2u : 1u));
        EXPECT_EQ(three.text.size(), 5 * (bit == kUtf16 ? 2u : 1u));
        // Nothing may be left over, including the newline that ends the last token.
        EXPECT_EQ(qxqueue_isempty(q.q), 1);
    }
}

TEST(CoderGet, ByteSizeAndCharactersLeft)
{
    // Staged UTF-8: the size is known before anything is delivered, and the
    // characters left count down as whole characters go.
    const bytes wire = a_token("a\\:00E9\\:20AC", {0x43});
    Module m;
    Queue q;
    q.put(wire);
    State st(m.env, nullptr);
    Reader r(&st.s, q.q);
    int type = 0;
    ASSERT_EQ(r.next_type(&type), 0);
    // A null cursor with a null end is an area of no size. The call can deliver nothing, yet it
    // stages the text, and that makes the total known.
    unsigned char *none = nullptr;
    EXPECT_EQ(r.characters(&none, nullptr, kUtf8, 0), 0);
    // One byte for a, two for 00E9 and three for 20AC.
    EXPECT_EQ(st.s.bytes_delivered, 6);
    EXPECT_EQ(st.s.chars_left, 3);
    // Four bytes take a and 00E9, three bytes together. The one left over is too small for 20AC,
    // which is why a second call is needed.
    unsigned char buffer[4];
    unsigned char *cursor = buffer;
    EXPECT_EQ(r.characters(&cursor, buffer + 4, kUtf8, 0), 0);
    EXPECT_EQ(cursor - buffer, 3); // the three-byte character waits
    EXPECT_EQ(st.s.chars_left, 1);
    cursor = buffer;
    EXPECT_EQ(r.characters(&cursor, buffer + 4, kUtf8, 0), 0);
    EXPECT_EQ(hex(bytes(buffer, cursor)), hex({0xE2, 0x82, 0xAC}));
    EXPECT_TRUE(r.finished());
    EXPECT_EQ(st.s.chars_left, 0);

    // Direct UCS-2: characters left counts the characters not delivered,
    // bytes delivered what was.
    Queue q2;
    q2.put(a_token("abcde", {0x45}));
    State st2(m.env, nullptr);
    Reader r2(&st2.s, q2.q);
    ASSERT_EQ(r2.next_type(&type), 0);
    // Room for three two-byte units out of five characters: the first call leaves two, and the
    // second delivers those as four bytes.
    unsigned char units[6];
    cursor = units;
    EXPECT_EQ(r2.characters(&cursor, units + 6, kUcs2, 0), 0);
    EXPECT_EQ(st2.s.chars_left, 2);
    EXPECT_EQ(st2.s.bytes_delivered, 6);
    cursor = units;
    EXPECT_EQ(r2.characters(&cursor, units + 6, kUcs2, 0), 0);
    EXPECT_EQ(cursor - units, 4);
    EXPECT_TRUE(r2.finished());
}

// Calls the step functions directly, without a reader, so the test itself sets the state fields
// that a step relies on.
TEST(CoderGet, StartAndRecoveryRules)
{
    Module m;
    State st(m.env, nullptr);
    // get_start runs only in state 2.
    st.s.state = 1;
    unsigned char *none = nullptr;
    EXPECT_EQ(get_start(&st.s, &none, nullptr, &none, nullptr), -1);
    // The refusal leaves the step as it was: no recovery is installed when no token was being
    // read.
    EXPECT_EQ(st.s.step, &get_start);
    // A bad letter installs the recovery, which passes over the payload and
    // no further; a reset still starts with get_start.
    unsigned char payload[] = {'H', 'x', 'y', 'z'};
    unsigned char *w = payload;
    st.s.state = 2;
    st.s.token_type = 0x22;
    // The token owns three bytes while the window holds four. The z plays the next token's first
    // byte and must stay unread.
    st.s.bytes_left = 3;
    EXPECT_EQ(get_start(&st.s, &none, nullptr, &w, payload + 4), -1);
    EXPECT_EQ(st.s.step, &get_recover_from_error);
    EXPECT_EQ(st.s.mask & 1, 0);
    // A result of 1 means the step is done; 2, further down, means it needs more input or room.
    EXPECT_EQ(st.s.step(&st.s, &none, nullptr, &w, payload + 4), 1);
    EXPECT_EQ(w, payload + 3);
    EXPECT_EQ(st.s.step, &get_start);
    st.s.state = 2;
    st.s.bytes_left = 3;
    w = payload;
    // The result is ignored, since this call only serves to install the recovery again so that the
    // reset has something to undo.
    get_start(&st.s, &none, nullptr, &w, payload + 4);
    EXPECT_EQ(cs__factory(m.env, 1, &st.s, nullptr, nullptr), 0);
    EXPECT_EQ(st.s.step, &get_start);

    // Giving up a token in the middle of staging releases the staging
    // counter; passing over the token then takes the rest of its payload.
    testsupport::reset_alloc();
    unsigned char staged[] = {'A', '~', 0x43, 'a', 'b', 'c'};
    st.s.state = 2;
    st.s.bytes_left = 6;
    st.s.caller_encoding = QX_CALLER_UTF8;
    w = staged;
    // The window ends after the first of three counted characters, so the step stops in
    // mid-staging with its allocations still held.
    EXPECT_EQ(get_start(&st.s, &none, nullptr, &w, staged + 4), 2);
    EXPECT_GT(testsupport::alloc_stats().live, 0); // the staging counter and its queue
    EXPECT_EQ(cs__abandon(&st.s), -1);
    EXPECT_EQ(testsupport::alloc_stats().live, 0);
    EXPECT_EQ(st.s.step, &get_recover_from_error);
    // Two of the six payload bytes, b and c, are still unread. Recovery starts from the bytes left
    // in the token and must take exactly these.
    unsigned char *rest = staged + 4;
    EXPECT_EQ(st.s.step(&st.s, &none, nullptr, &rest, staged + 6), 1);
    EXPECT_EQ(rest, staged + 6);
}
