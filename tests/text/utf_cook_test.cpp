// Getting "D", "E" and "F" tokens: every caller encoding, counts that do
// not match the payload, replacement bytes, sizes settled before the first
// byte, windows and buffers of any size, duplicates taken mid-token.
#include "tests/text/step_driver.h"
#include "tests/text/utf_fixtures.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace coderdrv;
using namespace utffix;
using testsupport::alloc_stats;
using testsupport::reset_alloc;

namespace {

// Single bits, so a case can offer several encodings at once by or-ing them: `U32 | U16` in the
// table lets the coder pick either, and the case then says which one it must pick.
const unsigned U8 = QX_CALLER_UTF8, U16 = QX_CALLER_UTF16, U32 = QX_CALLER_UTF32, UC = QX_CALLER_UCS2,
               ESC = QX_CALLER_ESCAPED, BYT = QX_CALLER_BYTES;

// One character for each UTF-8 length, 1 to 4 bytes. The text is 10 bytes in UTF-8, 10 in UTF-16
// (five units, since 0x1F600 is a surrogate pair) and 16 in UTF-32. Its count is 4 in all three,
// because tokens count characters and not units.
const cps kMixed = {'a', 0xE9, 0x20AC, 0x1F600};
const bytes kNext = token('A', compact(2), B("ok")); // the token after the one under test

// One token with the outcome expected of it. The same table serves the whole read and the sweep of
// window and buffer sizes, so an outcome must not depend on how the input or output is cut.
struct Case {
    const char *name;
    bytes token; // without the following token
    unsigned mask;
    // In this table 49 stands for malformed "D" text and for a surrogate pair asked for as UCS-2,
    // and 2 for a bad count or marker. The other failures are -1: payloads that disagree with
    // their count, lone surrogates in "E", "F" units that are no characters, and a mask of 0.
    int code;
    bytes text;        // delivered (on success)
    unsigned chosen;   // the caller encoding chosen (on success)
};

// The count is passed apart from the payload and is not checked against it, so a case can build a
// token that lies: `d(B("abc"), 2)` carries three characters and claims two.
bytes d(const bytes &payload, int64_t count) { return token('D', compact(static_cast<size_t>(count)), payload); }
bytes e(const bytes &payload, int64_t count) { return token('E', compact(static_cast<size_t>(count)), payload); }
bytes f(const bytes &payload, int64_t count) { return token('F', one_byte(static_cast<size_t>(count)), payload); }

// Wire payloads and expected texts both come from `kMixed` through the fixture encoders. A read
// into the wire's own encoding passes the payload through unchecked, which is why overlong bytes,
// lone surrogates and a count of 0 succeed there and fail or give empty text elsewhere.
std::vector<Case> cases()
{
    const bytes m8 = utf8(kMixed), m16 = utf16(kMixed), m32 = utf32(kMixed);
    // Without 0x1F600, since UCS-2 has no surrogate pairs; the full `kMixed` is expected to fail
    // with 49 there.
    const bytes bmp8 = utf8({'a', 0xE9, 0x20AC});
    // Replacement works by character, not by byte. In "D to bytes", 0xE9 fits one byte and stays,
    // while 0x20AC (three wire bytes) and 0x1F600 (four) become one '?' each, so ten payload bytes
    // give four. "D" and "E" refuse a surplus over a nonzero count, whereas "F" drops the units
    // beyond it.
    return {
        // "D" into every caller encoding.
        {"D to UTF-8", d(m8, 4), U8, 0, m8, U8},
        {"D to UTF-16", d(m8, 4), U16, 0, m16, U16},
        {"D to UTF-32", d(m8, 4), U32, 0, m32, U32},
        {"D to escaped", d(m8, 4), ESC, 0, escaped(kMixed), ESC},
        {"D to bytes", d(m8, 4), BYT, 0, {'a', 0xE9, '?', '?'}, BYT},
        {"D pair to UCS-2", d(m8, 4), UC, 49, {}, 0},
        {"D to UCS-2", d(bmp8, 3), UC, 0, utf16({'a', 0xE9, 0x20AC}), UC},
        {"D row order", d(bmp8, 3), U32 | U16, 0, utf16({'a', 0xE9, 0x20AC}), U16},
        {"D row order: UCS-2 before UTF-16", d(bmp8, 3), UC | U32 | U16, 0, utf16({'a', 0xE9, 0x20AC}), UC},
        {"D replacement", d({0xE2, 0x82, 0xAC, 0x41}, 2), BYT, 0, {'?', 'A'}, BYT},
        {"D one character more than counted", d(B("abc"), 2), U16, -1, {}, 0},
        {"D one character fewer than counted", d(B("ab"), 3), U32, -1, {}, 0},
        {"D cut character", d({'a', 0xE2, 0x82}, 2), U16, -1, {}, 0},
        {"D count 0", d(B("ab"), 0), U16, 0, {}, U16},
        {"D count 0 to UTF-8 passes", d(B("ab"), 0), U8, 0, B("ab"), U8},
        {"D malformed", d({0xC0, 0x80}, 1), U16, 49, {}, 0},
        {"D surrogate", d({0xED, 0xA0, 0x80}, 1), BYT, 49, {}, 0},
        {"D malformed to UTF-8 passes", d({0xC0, 0x80}, 1), U8, 0, {0xC0, 0x80}, U8},
        {"D decimal count", token('D', B("3 "), B("xyz")), U32, 0, utf32({'x', 'y', 'z'}), U32},
        {"D 64 characters", token('D', B("64 "), repeat({'q'}, 64)), U16, 0, utf16(cps(64, 'q')), U16},
        {"D lone blank leaves no count", token('D', B(" "), B("xyz")), U32, 0, {}, U32},
        {"D digits then a letter", token('D', B("3x"), B("xyz")), U32, 2, {}, 0},
        {"D count cut by the payload", bytes{0x22, 0x42, 'D', '~', '\n'}, U16, 2, {}, 0},
        {"D marker cut by the payload", bytes{0x22, 0x41, 'D', '\n'}, U16, 2, {}, 0},
        {"D no caller encoding of the row", d(B("ab"), 2), 0, -1, {}, 0},
        // "E".
        {"E to UTF-16", e(m16, 4), U16, 0, m16, U16},
        {"E to UTF-8", e(m16, 4), U8, 0, m8, U8},
        {"E to UTF-32", e(m16, 4), U32, 0, m32, U32},
        {"E to escaped", e(m16, 4), ESC, 0, escaped(kMixed), ESC},
        {"E replacement", e(units16({0x0041, 0x20AC, 0xD83D, 0xDE00}), 3), BYT, 0, {'A', '?', '?'}, BYT},
        {"E pair to UCS-2", e(m16, 4), UC, 49, {}, 0},
        {"E to UCS-2 first", e(utf16({'a', 0xE9}), 2), UC | U8 | U32, 0, utf16({'a', 0xE9}), UC},
        {"E lone lead", e(units16({0xD83D, 0x0041}), 2), U8, -1, {}, 0},
        {"E trail alone", e(units16({0xDE00}), 1), U32, -1, {}, 0},
        {"E lone surrogate to UTF-16 passes", e(units16({0xDE00, 0x41}), 2), U16, 0, units16({0xDE00, 0x41}),
         U16},
        {"E odd payload", e({'a', 0, 'b'}, 2), U32, -1, {}, 0},
        {"E count 0", e(m16, 0), U8, 0, {}, U8},
        {"E count 0 to UTF-16 passes", e(m16, 0), U16, 0, m16, U16},
        {"E count byte 0x21 leaves no count", token('E', {0x21}, m16), U32, 0, {}, U32},
        {"E decimal count of 64", token('E', B("64 "), utf16(cps(64, 0x101))), U8, 0, utf8(cps(64, 0x101)), U8},
        {"E more than counted", e(utf16({'a', 'b'}), 1), U8, -1, {}, 0},
        // "F".
        {"F to UCS-2 first", f(utf32({'a', 0xE9}), 2), QX_CALLER_ALL, 0, utf16({'a', 0xE9}), UC},
        {"F to UTF-8", f(m32, 4), U8, 0, m8, U8},
        {"F to UTF-16", f(m32, 4), U16, 0, m16, U16},
        {"F to UTF-32", f(m32, 4), U32, 0, m32, U32},
        {"F to escaped", f(m32, 4), ESC, 0, escaped(kMixed), ESC},
        {"F replacement", f(units32({0x41, 0x20AC, 0x1F600}), 3), BYT, 0, {'A', '?', '?'}, BYT},
        {"F pair to UCS-2", f(m32, 4), UC, 49, {}, 0},
        {"F blank count: payload / 4", token('F', B(" "), units32({1, 2, 3})), U32, 0, units32({1, 2, 3}), U32},
        {"F units after the count dropped", f(units32({1, 2, 3, 4}), 3), U32, 0, units32({1, 2, 3}), U32},
        {"F payload short of the count", f(units32({1, 2}), 3), U32, -1, {}, 0},
        {"F empty payload under a count", f({}, 3), U8, 0, {}, U8},
        {"F surrogate to UTF-8", f(units32({0xD800}), 1), U8, -1, {}, 0},
        {"F surrogate to UCS-2", f(units32({0xDC00}), 1), UC, -1, {}, 0},
        {"F above range to bytes", f(units32({0x110000}), 1), BYT, -1, {}, 0},
        {"F unchecked to UTF-32", f(units32({0xD800, 0x110000}), 2), U32, 0, units32({0xD800, 0x110000}), U32},
        {"F surrogate to escaped", f(units32({0xD800}), 1), ESC, 0, B("\\:D800"), ESC},
        // A unit above 0x10FFFF is no character: escaped text refuses it as the others do.
        {"F above range to escaped", f(units32({0x41, 0x110000, 0x42}), 3), ESC, -1, {}, 0},
        {"F nothing but above range to escaped", f(units32({0xFFFFFFFF}), 1), ESC, -1, {}, 0},
        {"F count 0", f(m32, 0), U16, 0, {}, U16},
    };
}

// Reads the token and the one after it.
std::pair<GetResult, GetResult> read_two(const bytes &wire, unsigned mask, Script windows, Script buffers)
{
    // The module is declared before the state and so outlives it: the state is built on `m.env`,
    // and destruction runs in reverse order.
    Module m;
    Queue q;
    q.put(cat({wire, kNext}));
    State st(m.env, nullptr);
    Reader r(&st.s, q.q, std::move(windows));
    // No replacement byte is passed, so the '?' in the expected texts is the one the reader uses
    // by default.
    GetResult first = r.token(mask, std::move(buffers));
    // A failed token is passed over; one that ended with a bad separator
    // (2 with the token finished) has been passed already.
    if (first.code != 0 && first.code != kNothingRead && !r.finished()) {
        // Without this the second read would start inside the payload of the failed token, and a
        // single failure would show up as two.
        EXPECT_EQ(r.skip(), 0);
    }
    // `kNext` is an "A" token, so it is asked for as escaped text, whatever mask the first token
    // was read with.
    GetResult second = r.token(ESC);
    return {first, second};
}




} // namespace

// Reads each case once with no window or buffer sizes imposed, which makes it the plain reference
// for the size sweep that follows.
TEST(UtfGet, EveryWireIntoEveryCallerEncoding)
{
    for (const Case &c : cases()) {
        const auto [g, next] = read_two(c.token, c.mask, Script{}, Script{});
        EXPECT_EQ(g.code, c.code) << c.name;
        // Text and chosen encoding are compared on success only; failing cases carry `{}` and 0 as
        // fillers, not as expectations about partial output.
        if (c.code == 0) {
            // Compared as hex so that a mismatch prints readable bytes for the UTF-16 and UTF-32
            // texts too.
            EXPECT_EQ(hex(g.text), hex(c.text)) << c.name;
            EXPECT_EQ(g.chosen, c.chosen) << c.name;
        }
        // The next token reads normally, whatever became of this one.
        EXPECT_EQ(next.code, 0) << c.name;
        EXPECT_EQ(next.text, B("ok")) << c.name;
    }
}

TEST(UtfGet, WindowsAndBuffersOfAnySizeGiveTheSameText)
{
    for (const Case &c : cases()) {
        // A window of 1 cuts inside every multi-byte character and unit, and 3 and 7 fall out of
        // step with units of two and four bytes, so the cuts land at changing places within them.
        for (size_t w : {1u, 2u, 3u, 7u}) {
            // A buffer of 1 is smaller than a UTF-16 or UTF-32 unit, yet the joined text must
            // match the one read whole. Failing cases must also keep their code at each size.
            for (size_t b : {1u, 2u, 3u, 5u, 13u}) {
                const auto [g, next] = read_two(c.token, c.mask, Script{{w}}, Script{{b}});
                EXPECT_EQ(g.code, c.code) << c.name << " window " << w << " buffer " << b;
                if (c.code == 0) {
                    EXPECT_EQ(hex(g.text), hex(c.text)) << c.name << " window " << w << " buffer " << b;
                }
                EXPECT_EQ(next.text, B("ok")) << c.name;
            }
        }
    }
}

TEST(UtfGet, ByteSizeIsSettledBeforeTheFirstByte)
{
    // A wire token, the caller encoding to read it into, and the text whose byte size the first
    // call must report.
    struct Sized {
        bytes token;
        unsigned bit;
        bytes text;
    };
    const std::vector<Sized> sized = {
        {d(utf8(kMixed), 4), U16, utf16(kMixed)},  {d(utf8(kMixed), 4), U8, utf8(kMixed)},
        {e(utf16(kMixed), 4), U8, utf8(kMixed)},   {e(utf16(kMixed), 4), U16, utf16(kMixed)},
        {f(utf32(kMixed), 4), U8, utf8(kMixed)},   {f(utf32(kMixed), 4), U16, utf16(kMixed)},
        {d(repeat({'z'}, 300), 300), U16, utf16(cps(300, 'z'))},
    };
    for (const Sized &c : sized) {
        // At 1 the payload arrives a byte at a time, so the size has to be settled across many
        // steps; at 4096 each of these tokens fits in one window.
        for (size_t w : {1u, 4096u}) {
            // A first call without a buffer settles the size and the count;
            // one buffer of exactly that size then takes the whole text.
            Module m;
            Queue q;
            q.put(c.token);
            State st(m.env, nullptr);
            Reader r(&st.s, q.q, Script{{w}});
            int type = 0;
            // The type comes first on the wire and has to be read before `characters` can start on
            // the value.
            ASSERT_EQ(r.next_type(&type), 0);
            unsigned char *none = nullptr;
            // The cursor and the end are both null, so there is no room for output and this call
            // can only settle the size.
            ASSERT_EQ(r.characters(&none, nullptr, c.bit, '?'), 0);
            // At this point the field holds the size of the whole text although no byte has been
            // handed over: 300 'z' read as UTF-16 give 600.
            EXPECT_EQ(st.s.bytes_delivered, static_cast<int64_t>(c.text.size()));
            EXPECT_FALSE(r.finished());
            std::vector<unsigned char> buffer(c.text.size());
            unsigned char *cursor = buffer.data();
            // The buffer has no spare byte, so a size reported too small would leave the token
            // unfinished and fail the next check.
            ASSERT_EQ(r.characters(&cursor, buffer.data() + buffer.size(), c.bit, '?'), 0);
            EXPECT_TRUE(r.finished());
            EXPECT_EQ(hex(bytes(buffer.data(), cursor)), hex(c.text));
        }
    }
}

TEST(UtfGet, CharactersLeftWhileDelivering)
{
    // A token, the size of the first caller buffer, and what `chars_left` must show once that
    // buffer has been offered. The unit of that number depends on the encoding pair, as the groups
    // below show.
    struct Left {
        bytes token;
        unsigned bit;
        size_t buffer;
        int64_t left; // after the first buffer
    };
    // Reading `kMixed` from "D" into two bytes of UTF-16 delivers 'a', but the count stays 4.
    // Three characters read as UCS-2 into two bytes go from 3 to 2. For escaped text a five-byte
    // buffer cannot take the six-byte form of 0x20AC: alone, nothing is delivered and 1 remains;
    // in `kMixed`, 6 bytes for it and 12 for 0x1F600 remain.
    const std::vector<Left> lefts = {
        // UTF-8 and UTF-16 keep the token's count until the end.
        {d(utf8(kMixed), 4), U16, 2, 4},
        {d(utf8(kMixed), 4), U8, 2, 4},
        {e(utf16(kMixed), 4), U8, 2, 4},
        {f(utf32(kMixed), 4), U16, 2, 4},
        // UCS-2, UTF-32 and bytes: units still to deliver.
        {d(utf8({'a', 0xE9, 0x20AC}), 3), UC, 2, 2},
        {e(utf16(kMixed), 4), U32, 4, 3},
        {f(utf32(kMixed), 4), BYT, 1, 3},
        // Escaped text: bytes still to deliver from "D" and "E", characters
        // from "F"; a form is never split.
        {d(utf8(kMixed), 4), ESC, 5, 6 + 12},
        {e(utf16(kMixed), 4), ESC, 5, 6 + 12},
        {f(utf32({0x20AC}), 1), ESC, 5, 1},
        {f(utf32(kMixed), 4), ESC, 5, 2},
    };
    for (const Left &c : lefts) {
        Module m;
        Queue q;
        q.put(c.token);
        State st(m.env, nullptr);
        Reader r(&st.s, q.q);
        int type = 0;
        ASSERT_EQ(r.next_type(&type), 0);
        std::vector<unsigned char> buffer(c.buffer);
        unsigned char *cursor = buffer.data();
        // The call returns 0 even when the next form does not fit and nothing is written, so a
        // short buffer is a pause and not an error.
        ASSERT_EQ(r.characters(&cursor, buffer.data() + buffer.size(), c.bit, '?'), 0);
        EXPECT_EQ(st.s.chars_left, c.left) << hex(c.token) << " into " << c.bit;
        EXPECT_FALSE(r.finished());
    }
}

TEST(UtfGet, NoReadingPastTheToken)
{
    // One window holds the token and what follows: the step stops at the
    // token's last payload byte, whatever the caller encoding.
    const std::vector<bytes> tokens = {d(utf8(kMixed), 4), e(utf16(kMixed), 4), f(utf32(kMixed), 4),
                                       f(units32({1, 2, 3, 4}), 2), d(B("ab"), 0)};
    for (const bytes &t : tokens) {
        // UCS-2 is left out because three of the tokens hold 0x1F600, which cannot be delivered in
        // it.
        for (unsigned bit : {U8, U16, U32, BYT, ESC}) {
            Module m;
            State st(m.env, nullptr);
            const bytes payload = after_length(t);
            // The payload is followed by its separator and a complete next token, bytes a step
            // could wrongly take. The literal is split after `\x43` because a hex escape takes in
            // all hex digits that follow, and the 'A' would become part of it.
            bytes window = cat({payload, B("\n\x22\x43" "A~@\n")});
            // The state is set up directly and `step` is called by hand, with no stream beneath,
            // so the window cursor shows exactly what was consumed.
            begin_get(&st.s, payload, bit);
            unsigned char *wc = window.data();
            std::vector<unsigned char> buffer(4096);
            unsigned char *bc = buffer.data();
            int64_t r;
            do {
                // A result of 0 asks for another call; anything else ends the loop, so an error
                // leaves it too and is caught by the check for 1.
                r = st.s.step(&st.s, &bc, buffer.data() + buffer.size(), &wc, window.data() + window.size());
            } while (r == 0);
            EXPECT_EQ(r, 1) << hex(t);
            // The cursor must reach the payload's end even where the count stops earlier: four
            // units under a count of 2 leave 8 bytes to pass over, and "ab" under a count of 0
            // leaves 2.
            EXPECT_EQ(wc - window.data(), static_cast<long>(payload.size())) << hex(t) << " into " << bit;
        }
    }
}

TEST(UtfGet, DuplicatesContinueIdentically)
{
    // The last token spells its count as "12 ", so with a window of 1 the input is also cut inside
    // the count and not only inside characters.
    const std::vector<bytes> tokens = {d(utf8(kMixed), 4), e(utf16(kMixed), 4), f(utf32(kMixed), 4),
                                       token('D', B("12 "), utf8(cps(12, 0x20AC)))};
    for (bool assign : {false, true}) {
        for (const bytes &t : tokens) {
            const bytes payload = after_length(t);
            for (unsigned bit : {U8, U16, U32, BYT, ESC}) {
                for (size_t w : {1u, 5u}) {
                    // Names the token in failures reported from inside the helper, which is called
                    // for many tokens in turn.
                    SCOPED_TRACE(hex(t));
                    // 12 and 4 are the most bytes a single character of these texts needs: 0x1F600
                    // takes 12 in escaped text, and no more than 4 in the other encodings. 0x22 is
                    // token type 34.
                    get_duplicates_continue(0x22, payload, bit, w, bit == ESC ? 12 : 4, assign);
                }
            }
        }
    }
}

TEST(UtfGet, OneCounterServesTheStream)
{
    // After the first token, texts that fit a queue block are converted
    // through the stream's own counter: the coder allocates nothing per token.
    reset_alloc();
    {
        Module m;
        // The queue gets plain `malloc` and `free`, so its blocks stay out of the allocation
        // statistics and the comparison below sees the coder's allocations alone.
        qxqueue *q = qxqueue_new_with_allocators(std::malloc, std::free, nullptr, 0, nullptr, nullptr);
        const bytes t = cat({d(utf8(kMixed), 4), e(utf16(kMixed), 4), f(utf32(kMixed), 4)});
        // 51 rounds of three tokens: one for the warm-up reads and 50 for the measured loop.
        for (int i = 0; i < 51; ++i)
            qxqueue_putn(q, t.data(), static_cast<int64_t>(t.size()));
        State st(m.env, nullptr);
        Reader r(&st.s, q);
        // Takes one "D", one "E" and one "F", so that whatever the coder allocates on first use is
        // already there when the count is noted.
        for (unsigned bit : {U16, U8, U32})
            ASSERT_EQ(r.token(bit).code, 0);
        const int64_t calls = alloc_stats().calls;
        // The reads must keep the wire order "D", "E", "F"; each round consumes exactly one copy
        // of `t`.
        for (int i = 0; i < 50; ++i) {
            EXPECT_EQ(r.token(U16).text, utf16(kMixed));
            EXPECT_EQ(r.token(U8).text, utf8(kMixed));
            EXPECT_EQ(r.token(ESC).text, escaped(kMixed));
        }
        EXPECT_EQ(alloc_stats().calls, calls);
        qxqueue_destroy(q);
    }
    // Checked outside the block because the state and the module release what they hold only when
    // they are destroyed.
    EXPECT_EQ(alloc_stats().live, 0);
}

TEST(UtfGet, MemoryShortAtEveryAllocationLeavesNothingBehind)
{
    // Each allocation of the coder fails in turn, on put and on get: the
    // step fails with 8 (or -1 where a queue cannot grow), the state owns
    // nothing afterwards and the stream goes on.
    const bytes text = utf8(cps(3000, 0x20AC)); // more than one queue block
    for (const Set &peer : {Set{kD}, Set{kE}, Set{kF}, Set{kA}, Set{}}) {
        for (unsigned bit : {U16, U8, ESC}) {
            // Low values hit the put. Once the put gets through, the same countdown runs on into
            // the get, so higher values reach its allocations; values beyond the last allocation
            // give a clean run.
            for (int64_t fail = 1; fail < 40; ++fail) {
                reset_alloc();
                {
                    Module m;
                    qxqueue *q = qxqueue_new_with_allocators(std::malloc, std::free, nullptr, 0, nullptr, nullptr);
                    State put_state(m.env, &peer), get_state(m.env, nullptr);
                    // `fail_at` is a position in the running total of calls, so adding `fail` to
                    // the present total spares the module and both states: after 5 calls, a `fail`
                    // of 1 hits the sixth.
                    alloc_stats().fail_at = alloc_stats().calls + fail;
                    Writer w(&put_state.s, q);
                    const int put_code = w.text(34, std::string(text.begin(), text.end()), 3000, U8);
                    EXPECT_TRUE(put_code == 0 || put_code == 8 || put_code == -1) << put_code;
                    // After a failed put there is no complete token to read, so the get is tried
                    // only after a success.
                    if (put_code == 0) {
                        Reader r(&get_state.s, q);
                        const GetResult g = r.token(bit);
                        EXPECT_TRUE(g.code == 0 || g.code == 8 || g.code == -1) << g.code;
                        if (g.code == 0)
                            EXPECT_EQ(g.text, caller_form(cps(3000, 0x20AC), bit));
                        else
                            EXPECT_EQ(r.skip(), 0);
                    }
                    // Switched off before teardown, so that a failure still due cannot strike
                    // outside the put and get under test.
                    alloc_stats().fail_at = 0;
                    // Holds after success and failure alike: a put that gave up halfway must have
                    // let go of its pending record by itself, before the state is destroyed.
                    EXPECT_EQ(put_state.s.pending.record, nullptr);
                    qxqueue_destroy(q);
                }
                EXPECT_EQ(alloc_stats().live, 0);
            }
        }
    }
}
