// Putting UTF-8, UTF-16 and UTF-32 text: the exact token for every wire
// encoding a peer may allow, byte-order marks, refusals with nothing on the
// wire, pieces cut anywhere and windows of any size.
#include "tests/text/utf_fixtures.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

using namespace coderdrv;
using namespace utffix;
using testsupport::alloc_stats;
using testsupport::reset_alloc;

namespace {

// These bits are passed to the writer with each piece, and the same values select the form that
// caller_form() builds, so the text and its declared encoding stay in step.
const unsigned U8 = QX_CALLER_UTF8, U16 = QX_CALLER_UTF16, U32 = QX_CALLER_UTF32;

// One row of the table: a caller's text, the peer it goes to, and the code and wire bytes that
// must result. Rows are filled in member order, so a new member goes after the existing ones with
// a default, as `beyond` does; otherwise the rows shift. Rows with a nonzero code expect an empty
// wire.
struct Case {
    const char *name;
    unsigned caller;
    bytes text;
    // Characters announced by the caller, counting a leading byte-order mark but counting a
    // surrogate pair once. EF BB BF 'a' is announced as 2 although its token says 1, because the
    // mark is dropped after being counted.
    int64_t count;
    // Wire encodings the peer allows. An empty set, like one holding only kG, leads to the old
    // form.
    Set peer;
    int code;
    bytes wire;
    bool beyond = false; // text after the last announced character
};

const bytes kGrin8 = {0xF0, 0x9F, 0x98, 0x80};                                    // U+1F600
// For U+1F600 the offset above 0x10000 is 0xF600. Its upper bits, 0xF600 >> 10 = 0x3D, give D83D,
// and the low ten bits, 0x200, give DE00.
const bytes kPairEscape = B("\\:D83D\\:DE00");                                   // its escaped form
const bytes kEuroEscape = B("\\:20AC");
// 64 is the first length that no longer fits one_byte(), which gives 0x40 + n up to 63 and a space
// from 64 on. In the F row the length before the letter becomes 259: 64 * 4 payload bytes plus the
// three bytes of "F~ ". In the D row it is 69: 64 bytes plus the five of "D~64 ".
const bytes kA64 = repeat({'a'}, 64);

// Lengths in the expected tokens count characters of the wire form, not bytes: U+1F600 counts one
// in D, E and F but two in A, where it becomes a pair escape. E carries the low byte first and C
// the high byte first, so U+00E9 is E9 00 in one and 00 E9 in the other. In the old form U+00E9 is
// one byte, while U+00FF becomes F8 FF, U+0100 FA 01, U+20AC FB 20 AC and zero FF.
std::vector<Case> cases()
{
    // Given several encodings, the writer is expected to prefer D, then E, F and C, whatever the
    // order in the set; B next to only A or G is refused. Code 48 stands for malformed text or
    // characters the wire form cannot hold, 6 for text beyond the announced count, and -1 for
    // UTF-32 surrogates or values above 0x10FFFF in some forms. F takes such UTF-32 values
    // unchecked, and A takes a lone surrogate as an escape but refuses 0x110000.
    return {
        // UTF-8 caller.
        {"empty", U8, {}, 0, {kD}, 0, token('D', compact(0), {})},
        {"mark dropped", U8, {0xEF, 0xBB, 0xBF, 'a'}, 2, {kD}, 0, token('D', compact(1), {'a'})},
        {"mark only", U8, {0xEF, 0xBB, 0xBF}, 1, {kD}, 0, token('D', compact(0), {})},
        {"mark later is a character", U8, {'a', 0xEF, 0xBB, 0xBF}, 2, {kD}, 0,
         token('D', compact(2), {'a', 0xEF, 0xBB, 0xBF})},
        {"latin-1 to D", U8, {0xC3, 0xA9}, 1, {kD}, 0, token('D', compact(1), {0xC3, 0xA9})},
        {"latin-1 to E", U8, {0xC3, 0xA9}, 1, {kE}, 0, token('E', compact(1), {0xE9, 0x00})},
        {"latin-1 to F", U8, {0xC3, 0xA9}, 1, {kF}, 0, token('F', one_byte(1), {0xE9, 0, 0, 0})},
        {"latin-1 to C", U8, {0xC3, 0xA9}, 1, {kC}, 0, token('C', one_byte(1), {0x00, 0xE9})},
        {"latin-1 to A", U8, {0xC3, 0xA9}, 1, {kA}, 0, token('A', compact(1), B("\\351"))},
        {"latin-1 to old", U8, {0xC3, 0xA9}, 1, {}, 0, old_token({0xE9})},
        {"y-umlaut to old", U8, {0xC3, 0xBF}, 1, {}, 0, old_token({0xF8, 0xFF})},
        {"old peer named by its bit", U8, {'h', 'i'}, 2, {kG}, 0, old_token({'h', 'i'})},
        {"euro to C", U8, {0xE2, 0x82, 0xAC}, 1, {kC}, 0, token('C', one_byte(1), {0x20, 0xAC})},
        {"euro to A", U8, {0xE2, 0x82, 0xAC}, 1, {kA}, 0, token('A', compact(1), kEuroEscape)},
        {"euro to old", U8, {0xE2, 0x82, 0xAC}, 1, {}, 0, old_token({0xFB, 0x20, 0xAC})},
        {"pair to E", U8, kGrin8, 1, {kE}, 0, token('E', compact(1), {0x3D, 0xD8, 0x00, 0xDE})},
        {"pair to F", U8, kGrin8, 1, {kF}, 0, token('F', one_byte(1), {0x00, 0xF6, 0x01, 0x00})},
        {"pair to A counts two", U8, kGrin8, 1, {kA}, 0, token('A', compact(2), kPairEscape)},
        {"pair to C", U8, kGrin8, 1, {kC}, 48, {}},
        {"pair to old", U8, kGrin8, 1, {}, 48, {}},
        {"bytes peer", U8, kGrin8, 1, {kB}, 48, {}},
        {"bytes before escaped text", U8, {'a'}, 1, {kB, kA}, 48, {}},
        {"bytes before the old form", U8, {'a'}, 1, {kB, kG}, 48, {}},
        {"UTF-8 first", U8, {'a'}, 1, {kA, kB, kC, kD, kE, kF}, 0, token('D', compact(1), {'a'})},
        {"then UTF-16", U8, {'a'}, 1, {kA, kC, kE, kF}, 0, token('E', compact(1), {'a', 0})},
        {"then UTF-32", U8, {'a'}, 1, {kA, kC, kF}, 0, token('F', one_byte(1), {'a', 0, 0, 0})},
        {"then UCS-2", U8, {'a'}, 1, {kA, kC}, 0, token('C', one_byte(1), {0, 'a'})},
        {"64 to F", U8, kA64, 64, {kF}, 0,
         cat({B("\x22" "259 F~ "), repeat({'a', 0, 0, 0}, 64), {'\n'}})},
        {"64 to D", U8, kA64, 64, {kD}, 0, cat({B("\x22" "69 D~64 "), kA64, {'\n'}})},
        {"64 to C", U8, kA64, 64, {kC}, 0, token('C', one_byte(64), repeat({0, 'a'}, 64))},
        {"64 to old", U8, kA64, 64, {}, 0, cat({B("S64 "), kA64, {'\n'}})},
        {"overlong", U8, {0xC0, 0x80}, 1, {kD}, 48, {}},
        {"encoded surrogate", U8, {0xED, 0xA0, 0x80}, 1, {kE}, 48, {}},
        {"above 0x10FFFF", U8, {0xF4, 0x90, 0x80, 0x80}, 1, {kF}, 48, {}},
        {"F5 lead", U8, {0xF5, 0x80, 0x80, 0x80}, 1, {kA}, 48, {}},
        {"lead without continuation", U8, {0xC3, 'A'}, 2, {kD}, 48, {}},
        {"stray continuation", U8, {0x80}, 0, {kD}, 48, {}, true},
        {"stray continuation after the text", U8, {'a', 0x80}, 1, {kD}, 48, {}, true},
        {"more text than announced", U8, {'a', 'b'}, 1, {kD}, 6, {}, true},
        {"malformed late in a long text", U8, cat({kA64, {0xE0, 0x80, 0x80}}), 65, {kF}, 48, {}},
        // UTF-16 caller.
        {"UTF-16 mark FF FE", U16, units16({0xFEFF, 0x0041, 0xD83D, 0xDE00}), 3, {kE}, 0,
         token('E', compact(2), {0x41, 0x00, 0x3D, 0xD8, 0x00, 0xDE})},
        {"UTF-16 mark FE FF swaps", U16, units16({0xFEFF, 0x0041, 0xD83D, 0xDE00}, true), 3, {kE}, 0,
         token('E', compact(2), {0x41, 0x00, 0x3D, 0xD8, 0x00, 0xDE})},
        {"UTF-16 to D", U16, units16({0xFEFF, 0x0041, 0xD83D, 0xDE00}), 3, {kD}, 0,
         token('D', compact(2), {0x41, 0xF0, 0x9F, 0x98, 0x80})},
        {"UTF-16 pair to C", U16, units16({0xFEFF, 0x0041, 0xD83D, 0xDE00}), 3, {kC}, 48, {}},
        {"UTF-16 to bytes peer", U16, units16({0x0041}), 1, {kB}, 48, {}},
        {"UTF-16 FFEF is a character", U16, units16({0xFFEF, 0x0041}), 2, {kE}, 0,
         token('E', compact(2), {0xEF, 0xFF, 0x41, 0x00})},
        {"UTF-16 EFFF is a character", U16, units16({0xEFFF}), 1, {kF}, 0,
         token('F', one_byte(1), {0xFF, 0xEF, 0, 0})},
        {"UTF-16 to F", U16, units16({0xD83D, 0xDE00, 0x00E9}), 2, {kF}, 0,
         token('F', one_byte(2), {0x00, 0xF6, 0x01, 0x00, 0xE9, 0, 0, 0})},
        {"UTF-16 pair to A counts two", U16, units16({0xD83D, 0xDE00}), 1, {kA}, 0,
         token('A', compact(2), kPairEscape)},
        {"UTF-16 to old", U16, units16({0x0041, 0x00E9, 0x0100}), 3, {}, 0,
         old_token({0x41, 0xE9, 0xFA, 0x01})},
        {"UTF-16 pair to old", U16, units16({0xD83D, 0xDE00}), 1, {}, 48, {}},
        {"UTF-16 64 to F", U16, units16(std::vector<uint16_t>(64, 'a')), 64, {kF}, 0,
         cat({B("\x22" "259 F~ "), repeat({'a', 0, 0, 0}, 64), {'\n'}})},
        {"UTF-16 lead then A", U16, units16({0xD83D, 0x0041}), 2, {kE}, 48, {}},
        // A trail without its lead is malformed text, refused as malformed UTF-8 is.
        {"UTF-16 trail first", U16, units16({0xDE00, 0x0041}), 1, {kE}, 48, {}},
        {"UTF-16 trail after the text", U16, units16({0x0041, 0xDE00}), 1, {kD}, 48, {}, true},
        {"UTF-16 trail alone to A", U16, units16({0x0041, 0xDC00}), 2, {kA}, 48, {}},
        {"UTF-16 more text than announced", U16, units16({0x0041, 0x0042}), 1, {kD}, 6, {}, true},
        // UTF-32 caller.
        {"UTF-32 mark 00 00 FE FF", U32, units32({0xFFFE0000, 0x41000000, 0x42000000}), 3, {kF}, 0,
         token('F', one_byte(2), units32({0x41, 0x42}))},
        {"UTF-32 mark FF FE 00 00", U32, units32({0x0000FEFF, 0x41, 0x42}), 3, {kF}, 0,
         token('F', one_byte(2), units32({0x41, 0x42}))},
        {"UTF-32 EFFF is a character", U32, units32({0x0000EFFF}), 1, {kF}, 0,
         token('F', one_byte(1), units32({0xEFFF}))},
        {"UTF-32 pair to C", U32, units32({0x1F600}), 1, {kC}, 48, {}},
        {"UTF-32 surrogate to D", U32, units32({0xD800}), 1, {kD}, -1, {}},
        {"UTF-32 surrogate to E", U32, units32({0xDC00}), 1, {kE}, -1, {}},
        {"UTF-32 surrogate to C", U32, units32({0xD800}), 1, {kC}, -1, {}},
        {"UTF-32 above range to C", U32, units32({0x110000}), 1, {kC}, -1, {}},
        {"UTF-32 above range to F unchecked", U32, units32({0x110000, 0xD800}), 2, {kF}, 0,
         token('F', one_byte(2), units32({0x110000, 0xD800}))},
        {"UTF-32 to E", U32, units32({0x1F600, 0x41}), 2, {kE}, 0,
         token('E', compact(2), {0x3D, 0xD8, 0x00, 0xDE, 0x41, 0x00})},
        {"UTF-32 to D", U32, units32({0x20AC}), 1, {kD}, 0, token('D', compact(1), {0xE2, 0x82, 0xAC})},
        {"UTF-32 pair to A counts two", U32, units32({0x1F600, 0x41}), 2, {kA}, 0,
         token('A', compact(3), cat({kPairEscape, {'A'}}))},
        {"UTF-32 surrogate to A", U32, units32({0xD800}), 1, {kA}, 0, token('A', compact(1), B("\\:D800"))},
        {"UTF-32 above range to A", U32, units32({0x110000}), 1, {kA}, -1, {}},
        {"UTF-32 to old", U32, units32({0x20AC, 0}), 2, {}, 0, old_token({0xFB, 0x20, 0xAC, 0xFF})},
        {"UTF-32 pair to old", U32, units32({0x10000}), 1, {}, 48, {}},
        {"UTF-32 above range to old", U32, units32({0x110000}), 1, {}, 48, {}},
        {"UTF-32 surrogate to old", U32, units32({0xDFFF}), 1, {}, -1, {}},
        {"UTF-32 bytes peer", U32, units32({0x41}), 1, {kB}, 48, {}},
    };
}

// The splits of a text: every offset once, and every unit of `step` bytes.
std::vector<std::vector<size_t>> splits(size_t size, size_t step)
{
    std::vector<std::vector<size_t>> out;
    // Offsets 0 and `size` are included on purpose: they produce an empty first or last piece
    // around the whole text.
    for (size_t i = 0; i <= size; ++i)
        out.push_back({i});
    // Cutting at single bytes separates the halves of a UTF-16 unit, while cutting at `step`
    // separates only whole units, which still splits surrogate pairs. For size 4 and step 2 this
    // adds {1, 2, 3} and {2} to the five single cuts. With step 1 the two lists are the same.
    for (size_t unit : {size_t{1}, step}) {
        std::vector<size_t> every;
        for (size_t i = unit; i < size; i += unit)
            every.push_back(i);
        out.push_back(every);
    }
    return out;
}

// Bytes in one code unit of the caller's encoding; anything but U8 and U16 is taken as UTF-32.
size_t unit_of(unsigned bit) { return bit == U8 ? 1 : bit == U16 ? 2 : 4; }

} // namespace

TEST(UtfPut, EveryCallerIntoEveryWireEncoding)
{
    for (const Case &c : cases()) {
        // With no cuts given, put() hands over the whole text as a single piece, together with its
        // count.
        const Put p = put(c.peer, c.caller, c.text, c.count);
        EXPECT_EQ(p.code, c.code) << c.name << " text " << hex(c.text) << " count " << c.count;
        // The wire is compared for refused texts too. The row with 64 good letters before E0 80 80
        // would fail here if the letters had gone out before the malformed end was found.
        EXPECT_EQ(hex(p.wire), hex(c.wire)) << c.name;
    }
}

TEST(UtfPut, PiecesCutAnywhereGiveTheSameToken)
{
    for (const Case &c : cases()) {
        if (c.beyond)
            continue; // the writer takes no piece once the token is complete
        // The uncut put is the reference here, not the table, so this test checks only that
        // cutting changes nothing; the previous test ties the uncut result to the expected bytes.
        const Put whole = put(c.peer, c.caller, c.text, c.count);
        for (const std::vector<size_t> &cuts : splits(c.text.size(), unit_of(c.caller))) {
            // The count goes with the first piece, even an empty one, and later pieces announce 0.
            // Cutting U+1F600 after one byte hands over F0 and then 9F 98 80, so the writer has to
            // carry the partial character across calls.
            const Put cut = put(c.peer, c.caller, c.text, c.count, cuts);
            EXPECT_EQ(cut.code, whole.code) << c.name << " cut at " << (cuts.empty() ? 0 : cuts[0]) << " of "
                                           << cuts.size();
            EXPECT_EQ(hex(cut.wire), hex(whole.wire)) << c.name;
        }
    }
}

TEST(UtfPut, WindowsOfEverySizeGiveTheSameBytes)
{
    // Characters of one to four UTF-8 bytes, including the highest code point and the delete
    // character. C and the old form cannot hold U+1F600, so for those peers the loop compares
    // refusals rather than tokens.
    const cps text = {'h', 0xE9, 0x20AC, 0x1F600, 'z', 0x10FFFF, 0x7F};
    // Seventy characters go past the one-byte length limit of 63, so the longer length forms also
    // get split by small windows.
    std::vector<cps> texts = {text, cps(70, 0x101)};
    for (const cps &t : texts) {
        for (unsigned bit : {U8, U16, U32}) {
            for (const Set &peer : {Set{kA}, Set{kD}, Set{kE}, Set{kF}, Set{kC}, Set{}}) {
                const Put whole = put(peer, bit, caller_form(t, bit), static_cast<int64_t>(t.size()));
                for (size_t w = 1; w <= 40; ++w) {
                    // The reference put leaves `substitute` at true and this one passes false, so
                    // equality also requires that the flag makes no difference for these texts.
                    const Put small = put(peer, bit, caller_form(t, bit), static_cast<int64_t>(t.size()), {},
                                          Script{{w}}, 34, false);
                    EXPECT_EQ(small.code, whole.code) << "window " << w;
                    EXPECT_EQ(hex(small.wire), hex(whole.wire)) << "bit " << bit << " window " << w;
                }
            }
        }
    }
}

TEST(UtfPut, AWholeTextGoesOutAsItsPiecesDo)
{
    // A whole UTF-8 text into the UTF-8 wire, or of plain ASCII into
    // escaped text, goes out straight from the caller's piece once it is
    // checked; cut in two it is staged. Both give the same code and bytes
    // for ASCII around the ends of the checker's registers and groups and
    // of small windows, with an odd character at each place: none,
    // characters of two to four bytes, a mark, bytes no character has, a
    // character the text ends inside, ASCII that escaped text escapes.
    struct Odd {
        const char *name;
        bytes form;
    };
    const Odd odds[] = {
        {"two bytes", {0xC3, 0xA9}},        {"three bytes", {0xE2, 0x82, 0xAC}},
        {"four bytes", kGrin8},             {"mark", {0xEF, 0xBB, 0xBF}},
        {"surrogate", {0xED, 0xA0, 0x80}},  {"lone continuation", {0x80}},
        {"lead FF", {0xFF}},                {"cut", {0xF0, 0x9F}},
        {"nothing", {}},                    {"backslash", {'\\'}},
        {"newline", {'\n'}},                {"delete", {0x7F}},
    };
    for (size_t length : {size_t{15}, size_t{16}, size_t{17}, size_t{63}, size_t{64}, size_t{65}, size_t{129},
                          size_t{2100}}) {
        for (const Odd &odd : odds) {
            // Places that are not past the end are used; `length` itself puts the odd form after
            // the last letter.
            for (size_t at : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{63}, size_t{64}, length}) {
                if (at > length)
                    continue;
                bytes text = repeat({'q'}, length);
                text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), odd.form.begin(), odd.form.end());
                int64_t count = 0;
                // Counting the bytes that are not continuations gives the number of characters in
                // well-formed text: fifteen letters and C3 A9 are 17 bytes but count 16. In the
                // malformed forms a lone 80 adds nothing, while FF and the cut lead F0 add one
                // each.
                for (unsigned char b : text)
                    count += (b & 0xC0) != 0x80;
                for (const Set &peer : {Set{kD}, Set{kA}}) {
                    for (Script windows : {Script{{4096}}, Script{{3}}, Script{{17}}}) {
                        const Put whole = put(peer, U8, text, count, {}, windows);
                        // The middle can fall inside the odd character. With 129 letters and the
                        // four-byte form at 64 the text has 133 bytes, so the cut at 66 leaves F0
                        // 9F in the first piece and 98 80 in the second.
                        const Put cut = put(peer, U8, text, count, {text.size() / 2}, windows);
                        EXPECT_EQ(whole.code, cut.code) << odd.name << " at " << at << " of " << length;
                        EXPECT_EQ(hex(whole.wire), hex(cut.wire)) << odd.name << " at " << at << " of " << length;
                    }
                }
            }
        }
    }
    // What the checker's answer leads to, once each.
    const bytes grin = cat({repeat({'q'}, 70), kGrin8});
    EXPECT_EQ(hex(put(Set{kD}, U8, grin, 71).wire), hex(token('D', compact(71), grin)));
    // The mark raises the announced count to 72, but the token still says 71 and carries no mark.
    EXPECT_EQ(hex(put(Set{kD}, U8, cat({{0xEF, 0xBB, 0xBF}, grin}), 72).wire), hex(token('D', compact(71), grin)));
    EXPECT_EQ(put(Set{kD}, U8, cat({grin, {0xFF}}), 72).code, 48);
    EXPECT_EQ(put(Set{kD}, U8, cat({grin, {0xF0, 0x9F}}), 72).code, 0); // waits for the rest of the character
    const bytes plain = repeat({'q'}, 70);
    EXPECT_EQ(hex(put(Set{kA}, U8, plain, 70).wire), hex(token('A', compact(70), plain)));
}

TEST(UtfPut, AWholeTextLeftUnfinishedReadsNoOtherPiece)
{
    // A whole text goes out from the piece it was checked in; a step
    // offered another piece halfway (a failed write left the token open)
    // fails the token instead of writing the other piece's bytes.
    Module m;
    Set peer{kD};
    State st(m.env, &peer);
    const bytes text = repeat({'q'}, 100);
    bytes other = text;
    // The stream's fields are set by hand, without a Writer, so that the test can call the step
    // itself and choose the piece for each call. `chars_left` has to match the 100 letters of the
    // text.
    st.s.state = 1;
    st.s.token_type = 34;
    st.s.chars_left = 100;
    st.s.marker = '~';
    st.s.caller_encoding = static_cast<uint8_t>(U8);
    // Forty bytes cannot hold a token of 100 letters, so the first loop must stop with the window
    // full and text left over.
    std::vector<unsigned char> window(40);
    unsigned char *cursor = const_cast<unsigned char *>(text.data());
    unsigned char *w = window.data();
    int64_t r;
    do {
        r = st.s.step(&st.s, &cursor, cursor + text.size(), &w, window.data() + window.size());
    } while (r == CS_STEP_AGAIN);
    ASSERT_EQ(r, CS_STEP_WIRE_USED_UP);
    // The copy is entered at the offset already reached and holds identical bytes, so only its
    // address tells it from the first piece. Comparing contents would not catch the change.
    unsigned char *elsewhere = other.data() + (cursor - text.data());
    // The window is emptied again so that lack of room cannot be what stops the step, and so that
    // `w` still at the start proves nothing was written.
    w = window.data();
    do {
        r = st.s.step(&st.s, &elsewhere, other.data() + other.size(), &w, window.data() + window.size());
    } while (r == CS_STEP_AGAIN);
    EXPECT_EQ(r, CS_STEP_FAILED);
    EXPECT_EQ(cs__error_code(st.s.error_flag, 1), QXERR_PUT_SEQUENCE);
    EXPECT_EQ(w, window.data()) << "nothing of the other piece was written";
}

TEST(UtfPut, EmptyPiecesReadNothingAndWait)
{
    // An empty first piece while characters are announced: no mark test,
    // nothing read, the token waits; the next piece brings the mark.
    Module m;
    Queue q;
    {
        Set peer{kD};
        State st(m.env, &peer);
        Writer w(&st.s, q.q);
        ASSERT_EQ(w.begin(34), 0);
        const bytes text = {0xEF, 0xBB, 0xBF, 'o', 'k'};
        // The three announced characters are the mark, 'o' and 'k'. The pointer is valid and only
        // the length is zero, unlike the next empty piece, which has no pointer either.
        EXPECT_EQ(w.piece(3, text.data(), 0, 0, U8), 0);
        EXPECT_GE(st.s.state, 32);
        EXPECT_EQ(w.piece(0, nullptr, 0, 0, U8), 0); // a piece without text
        // Only EF BB arrives here, so the mark has to be recognised across two pieces, after two
        // empty ones.
        EXPECT_EQ(w.piece(0, text.data(), 2, 0, U8), 0);
        EXPECT_EQ(w.piece(0, text.data() + 2, 3, 0, U8), 0);
        EXPECT_EQ(st.s.state, 2);
    }
    EXPECT_EQ(hex(q.contents()), hex(token('D', compact(2), {'o', 'k'})));
}

TEST(UtfPut, NoCountMeansTheWholePiece)
{
    const bytes text = {0xEF, 0xBB, 0xBF, 'a', 0xC3, 0xA9};
    const Put p = put(Set{kD}, U8, text, -1);
    EXPECT_EQ(p.code, 0);
    EXPECT_EQ(hex(p.wire), hex(token('D', compact(2), {'a', 0xC3, 0xA9})));
    // With a count of -1 the piece is the entire text, so a partial character at its end is an
    // error. With an announced count the same ending returns 0 and waits for more bytes.
    EXPECT_EQ(put(Set{kD}, U8, {'a', 0xC3}, -1).code, 48); // ends inside a character
    EXPECT_EQ(put(Set{kE}, U16, units16({0x41, 0xD83D}), -1).code, 48);
}

TEST(UtfPut, AFailedPutLeavesTheNextTokenWhole)
{
    // A refused text writes nothing; after the writer's reset the stream
    // puts the next text normally, into every wire encoding.
    for (const Set &peer : {Set{kA}, Set{kD}, Set{kE}, Set{kF}, Set{kC}, Set{}}) {
        Module m;
        Queue q;
        {
            State st(m.env, &peer);
            Writer w(&st.s, q.q);
            const bytes bad = {'a', 0xED, 0xA0, 0x80};
            const bytes good = {'o', 'k'};
            EXPECT_EQ(w.begin(34), 0);
            // The two characters are passed as the fourth argument with 0 as the first, the other
            // way round from put(). The leading 'a' is valid, yet the queue must stay empty after
            // the refusal.
            EXPECT_EQ(w.piece(0, bad.data(), 4, 2, U8), 48);
            EXPECT_EQ(q.contents().size(), 0u);
            // The same Writer and State are used again, so anything left from the refused text
            // would show up in the comparison with a fresh put below.
            EXPECT_EQ(w.begin(34), 0);
            EXPECT_EQ(w.piece(0, good.data(), 2, 2, U8), 0);
        }
        EXPECT_EQ(hex(q.contents()), hex(put(peer, U8, {'o', 'k'}, 2).wire));
    }
}

TEST(UtfPut, OneCounterServesTheStream)
{
    // After the first token, texts that fit a queue block stage through the
    // stream's own counter: the coder allocates nothing per token.
    reset_alloc();
    {
        Module m;
        qxqueue *q = qxqueue_new_with_allocators(std::malloc, std::free, nullptr, 0, nullptr, nullptr);
        Set peer{kE};
        State st(m.env, &peer);
        Writer w(&st.s, q);
        const bytes text = utf8({'s', 0xE9, 0x20AC, 0x1F600});
        const std::string t(text.begin(), text.end());
        // The first token is put before the allocations are counted, since it may set up what
        // later tokens reuse, such as the counter checked below.
        ASSERT_EQ(w.text(34, t, 4, U8), 0);
        const int64_t calls = alloc_stats().calls;
        for (int i = 0; i < 100; ++i)
            ASSERT_EQ(w.text(34, t, 4, U8), 0);
        EXPECT_EQ(alloc_stats().calls, calls);
        EXPECT_NE(st.s.counter, nullptr);
        qxqueue_destroy(q);
    }
    // Checked after the scope has closed, when the module, state and writer are gone, so an
    // allocation they failed to release would still be counted as live.
    EXPECT_EQ(alloc_stats().live, 0);
}

TEST(UtfPut, OldFormTypeLetters)
{
    // String, symbol, real and integer text each take their own letter;
    // another type goes as its own byte.
    const std::pair<int, char> types[] = {{34, 'S'}, {35, 'Y'}, {42, 'R'}, {43, 'I'}, {0x30, 0x30}};
    for (const auto &[type, letter] : types) {
        for (unsigned bit : {U8, U16, U32}) {
            const Put p = put(Set{}, bit, caller_form({'1', '.', '5'}, bit), 3, {}, {}, type);
            EXPECT_EQ(p.code, 0);
            // The payload is the same three bytes for each caller, although the text arrives as 3,
            // 6 or 12 bytes.
            EXPECT_EQ(hex(p.wire), hex(old_token(B("1.5"), letter))) << type << " from " << bit;
        }
    }
}
