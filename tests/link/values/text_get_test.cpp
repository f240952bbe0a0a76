// Text gets through the public calls: every caller encoding over every wire
// encoding, the counts of each getter, growth of the atoms, number text,
// symbols and replacement, the entry check, the Characters getters, and
// every atom given back.
#include "link/text_fixture.h"

#include "link/values/text_get.h"
#include "link/tokens/token_reader.h"
#include "support/alloc.h"
#include "text/coder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

using texttest::cps;
using texttest::Got;
using tokentest::B;
using tokentest::bytes;
using tokentest::cat;

namespace {

class TextGet : public texttest::TextTest {
protected:
    // Feeds what the peer wrote to the link, gets it as the caller form `bit`
    // and expects the text in one allocation, its atom; closes the peer.
    void expect_one_atom(link_record *link, link_record *peer, unsigned bit, const cps &text)
    {
        // The feed comes before the count is taken, so that whatever it allocates is not charged
        // to the getter. The peer is closed only after the last comparison, for the same reason.
        feed(link, unread(peer));
        const int64_t calls = testsupport::alloc_stats().calls.load();
        const Got g = texttest::get_text(link, bit);
        ASSERT_TRUE(g.ok) << g.error;
        EXPECT_EQ(g.text, texttest::units_of(bit, text));
        EXPECT_EQ(testsupport::alloc_stats().calls.load() - calls, 1) << "one atom";
        close(peer);
    }
};

// The wire encodings a loopback link's peer may allow ("-formats"), and
// what each can carry from a caller.
struct Wire {
    std::string formats;
    uint32_t max_code; // the largest character it carries
    // False for "2" alone: there the UTF callers are left out even for texts whose characters all
    // fit in a byte, so max_code by itself would not skip them.
    bool takes_utf_callers;
};

const Wire kWires[] = {
    {"1", 0x10FFFF, true},  {"2", 0xFF, false},     {"3", 0xFFFF, true},  {"4", 0x10FFFF, true},
    {"5", 0x10FFFF, true},  {"6", 0x10FFFF, true},  {"''", 0xFFFF, true},
};

bool utf_caller(unsigned bit) { return bit == QX_CALLER_UTF8 || bit == QX_CALLER_UTF16 || bit == QX_CALLER_UTF32; }

// The texts climb through the limits that the wires and callers differ by: nothing at all, plain
// ASCII, a control character, DEL and backslash with 0xE9 as the largest, characters above 255,
// and characters above 0xFFFF. The third is the richest one that wire "2" can still carry.
const std::vector<cps> kTexts = {
    {},
    texttest::from_ascii("Plot"),
    {'a', 0x09, 0xE9, 0x7F, '\\', 'z'},
    {0x20AC, 'x', 0x3A9},
    {'k', 0x1F600, 0x10348},
};

TEST_F(TextGet, EveryCallerThroughEveryWire)
{
    for (const Wire &w : kWires) {
        SCOPED_TRACE("wire " + w.formats);
        link_record *link = loopback(tokentest::with_formats(w.formats));
        for (const cps &t : kTexts) {
            for (unsigned put : texttest::kCallers) {
                // A combination is passed over if the putting caller cannot express the text, if
                // the wire cannot carry its largest character, or if the wire refuses that kind of
                // caller. With wire "3", for example, the last text is skipped because 0x1F600 is
                // above 0xFFFF.
                if (!texttest::holds(put, t) || texttest::max_code(t) > w.max_code ||
                    (!w.takes_utf_callers && utf_caller(put)))
                    continue;
                for (unsigned get : texttest::kCallers) {
                    // This has to be decided before the put. A text that was put and then not read
                    // would stay in the link and be taken for the text of the next pair.
                    if (!texttest::holds(get, t))
                        continue;
                    SCOPED_TRACE(std::string(texttest::caller_name(put)) + " to " + texttest::caller_name(get) +
                                 ", " + std::to_string(t.size()) + " characters");
                    ASSERT_TRUE(texttest::put_text(link, put, t)) << QXError(link);
                    const Got g = texttest::get_text(link, get);
                    ASSERT_TRUE(g.ok) << g.error;
                    EXPECT_EQ(g.text, texttest::units_of(get, t));
                    EXPECT_TRUE(g.two_zero_units);
                    // The first count is in storage units, the second in characters. For 'k',
                    // 0x1F600, 0x10348 the UTF-8 getter gives 1 + 4 + 4 = 9 and 3, the UTF-16
                    // getter 1 + 2 + 2 = 5 and 3. The remaining counted forms use one unit for a
                    // character and have a single count; the escaped form has none to compare.
                    switch (get) {
                    case QX_CALLER_UTF8:
                        EXPECT_EQ(g.first, static_cast<int64_t>(texttest::utf8(t).size()));
                        EXPECT_EQ(g.second, static_cast<int64_t>(t.size()));
                        break;
                    case QX_CALLER_UTF16:
                        EXPECT_EQ(g.first, static_cast<int64_t>(texttest::utf16(t).size()));
                        EXPECT_EQ(g.second, static_cast<int64_t>(t.size()));
                        break;
                    case QX_CALLER_ESCAPED: break;
                    default: EXPECT_EQ(g.first, static_cast<int64_t>(t.size()));
                    }
                }
            }
        }
        // Every put was matched by exactly one get, so a byte left here means that a getter
        // stopped short of the end of its token.
        EXPECT_TRUE(unread(link).empty());
    }
}

TEST_F(TextGet, CountsOfEachGetterForm)
{
    // One text with a pair of surrogates: units, bytes and code points
    // differ.
    const cps t = {'a', 0xE9, 0x20AC, 0x1F600};
    link_record *link = loopback();
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(texttest::put_text(link, QX_CALLER_UTF8, t));

    const Got utf16 = texttest::get_text(link, QX_CALLER_UTF16);
    const Got utf16_0 = texttest::get_text(link, QX_CALLER_UTF16, false, true);
    // One unit each for the first three characters and two for 0x1F600. The 0 form reports the
    // same storage in bytes, while the second count stays at four code points in both.
    EXPECT_EQ(utf16.first, 5) << "units";
    EXPECT_EQ(utf16_0.first, 10) << "bytes: twice the units";
    EXPECT_EQ(utf16.second, 4);
    EXPECT_EQ(utf16_0.second, 4);
    EXPECT_EQ(utf16.text, utf16_0.text);

    const Got utf8 = texttest::get_text(link, QX_CALLER_UTF8);
    // 1 + 2 + 3 + 4 bytes for the four characters. That this equals the byte count of the UTF-16 0
    // form above is a coincidence of this text.
    EXPECT_EQ(utf8.first, 10);
    EXPECT_EQ(utf8.second, 4);

    // 0x3A9 takes the place of 0x1F600, since the 16-bit getter used next cannot hold a character
    // above 0xFFFF. The text is put three times, once for each of the three getters that follow.
    const cps bmp = {'a', 0xE9, 0x20AC, 0x3A9};
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(texttest::put_text(link, QX_CALLER_UTF8, bmp));
    // The 64-bit forms count as their 32-bit twins.
    const uint16_t *units = nullptr;
    int64_t n = -1;
    ASSERT_TRUE(QXGetUnicodeString(link, &units, &n));
    EXPECT_EQ(n, 4);
    EXPECT_EQ(std::vector<uint16_t>(units, units + 4), texttest::ucs2(bmp));
    QXDisownUnicodeString(link, units, n);
    const unsigned char *b = nullptr;
    int64_t nb = -1;
    ASSERT_TRUE(QXGetByteString0(link, &b, &nb, '#'));
    // 'a' and 0xE9 fit in a byte and pass unchanged; 0x20AC and 0x3A9 each become one replacement
    // byte, so the count remains four. The string is built from the count rather than from a
    // terminating zero.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(b), static_cast<size_t>(nb)), "a\xE9##");
    QXDisownByteString(link, b, nb);
    int nb32 = -1;
    ASSERT_TRUE(QXGetByteString(link, &b, &nb32, 0x3F));
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(b), static_cast<size_t>(nb32)), "a\xE9??")
        << "the replacement byte stands for every character above 255";
    QXReleaseByteString(link, b, nb32);
}

TEST_F(TextGet, UCS2CannotHoldACharacterAboveFFFF)
{
    link_record *link = loopback(tokentest::with_formats("4"));
    count_atoms();
    ASSERT_TRUE(texttest::put_text(link, QX_CALLER_UTF8, cps(40, 'x')));
    // The forty ordinary characters come first so that the atom has already outgrown its first
    // estimate of 16 units when the last character turns out not to fit. The failure therefore has
    // a grown atom to give back, not just a fresh one.
    cps astral(40, 'y');
    astral.push_back(0x1F600);
    ASSERT_TRUE(texttest::put_text(link, QX_CALLER_UTF8, astral));
    ASSERT_TRUE(QXPutString(link, "next"));
    const Got first = texttest::get_text(link, QX_CALLER_UCS2);
    EXPECT_TRUE(first.ok);
    // The baseline is taken after a successful get, so the comparison below sees only what the
    // failing one leaves.
    const int64_t before = live();
    const Got failed = texttest::get_text(link, QX_CALLER_UCS2);
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.error, 49);
    EXPECT_EQ(live(), before) << "the grown atom is given back";
    ASSERT_TRUE(QXClearError(link));
    EXPECT_EQ(QXGetNext(link), 0x22) << "the failed token is passed over";
    const Got next = texttest::get_text(link, QX_CALLER_ESCAPED);
    EXPECT_EQ(next.text, "next");
}

// The rooms of an escaped atom while L characters of w bytes each remain:
// 20, then L + (L + 20) / 8 + 20, n + 4L + (n + 4L) / 8, and n + 6L +
// (n + 6L) / 8 from then on. Answers the last room.
int64_t escaped_room_for(int64_t characters, int64_t width)
{
    // For 10 characters of 6 bytes the rooms are 20, 30, 56 and 69. 20 bytes place 3 characters; 7
    // remain, giving 7 + 27 / 8 + 20 = 30, which brings the total to 5; then 30 + 20 + 50 / 8 = 56
    // brings it to 9; then 56 + 6 + 62 / 8 = 69 holds the last one.
    int64_t room = 20;
    int64_t placed = 0;
    for (int fills = 0;; ++fills) {
        // Only whole escaped characters are placed, so the division drops the bytes left over at
        // the end of the room. A step may place nothing: with 4 characters of 6 bytes, the second
        // room of 23 has 5 bytes free after the first three, and it takes the third room, 30, to
        // finish.
        placed += (room - placed * width) / width;
        if (placed >= characters)
            return room;
        const int64_t L = characters - placed;
        // The first step computes a new total from what remains, while the later ones add to the
        // current room. All divisions are integer divisions and must stay so, because the test
        // compares the result with the size of a real atom.
        room = fills == 0   ? L + (L + 20) / 8 + 20
               : fills == 1 ? room + 4 * L + (room + 4 * L) / 8
                            : room + 6 * L + (room + 6 * L) / 8;
    }
}

TEST_F(TextGet, EscapedAtomsGrowWithoutLossOrRepetition)
{
    struct Kind {
        const char *name;
        uint32_t code;
        // Used only by the room check at the end of the test, which needs texts whose characters
        // all have the same width.
        int64_t width; // bytes escaped
    };
    const Kind kinds[] = {{"plain", 'q', 1}, {"octal", 0xE9, 4}, {"above 255", 0x3A9, 6}, {"above FFFF", 0x1F600, 12}};
    link_record *link = loopback();
    count_atoms();
    for (const Kind &k : kinds) {
        // Every length from 0 to 90 is tried, so that the end of a room falls at many different
        // places within an escaped character and right between two of them.
        for (int64_t n = 0; n <= 90; ++n) {
            SCOPED_TRACE(std::string(k.name) + " x " + std::to_string(n));
            cps t;
            // One character in seven is a letter that changes with its position: 'd' at 3, 'k' at
            // 10, 'r' at 17. If growing the atom dropped or repeated a character, these markers
            // would move and the comparison would fail even in a text of otherwise equal
            // characters.
            for (int64_t i = 0; i < n; ++i)
                t.push_back(i % 7 == 3 ? 'a' + static_cast<uint32_t>(i % 26) : k.code);
            ASSERT_TRUE(texttest::put_text(link, QX_CALLER_UTF32, t));
            const char *text = nullptr;
            ASSERT_TRUE(QXGetString(link, &text)) << QXError(link);
            EXPECT_EQ(std::string(text), texttest::escaped(t));
            // Two zeros end the text. strlen finds the first, and the second must lie directly
            // behind it.
            EXPECT_EQ(text[std::strlen(text) + 1], 0);
            QXReleaseString(link, text);
        }
    }
    EXPECT_EQ(live(), 0);

    // The rooms follow the steps: texts of one kind of character end in the
    // atom of the last step.
    for (const Kind &k : {kinds[2], kinds[1]}) {
        for (int64_t n : {3, 4, 10, 25, 60}) {
            SCOPED_TRACE(std::string(k.name) + " x " + std::to_string(n));
            ASSERT_TRUE(texttest::put_text(link, QX_CALLER_UTF32, cps(static_cast<size_t>(n), k.code)));
            const char *text = nullptr;
            ASSERT_TRUE(QXGetString(link, &text));
            // The eight bytes in front of the text hold the size of the atom's block, which is how
            // the test sees the room without access to the getter's internals.
            const uint64_t size = reinterpret_cast<const uint64_t *>(text)[-1];
            // Two bytes for the ending zeros are added to the room, and the sum is rounded up to a
            // multiple of 8. Ten characters of 6 bytes end in a room of 69, so the size is 72;
            // four characters of 4 bytes stay in the first room of 20 and give 24.
            EXPECT_EQ(size, static_cast<uint64_t>((escaped_room_for(n, k.width) + 2 + 7) / 8 * 8));
            QXReleaseString(link, text);
        }
    }
}

TEST_F(TextGet, CountedAtomsGrowOnceByWhatRemains)
{
    // Around the estimates: 16 units of UCS-2, 32 of UTF-32, 20 bytes of a
    // string and 16 of a symbol.
    link_record *link = loopback();
    count_atoms();
    for (unsigned bit : {QX_CALLER_UCS2, QX_CALLER_UTF32, QX_CALLER_BYTES}) {
        for (bool symbol : {false, true}) {
            // The lengths sit just below, at and just above each estimate, where an error of one
            // in the room or in the ending zeros would show. 200 is far enough beyond them that
            // one growth has to cover a large remainder.
            for (size_t n : {0, 1, 15, 16, 17, 19, 20, 21, 31, 32, 33, 200}) {
                SCOPED_TRACE(std::string(texttest::caller_name(bit)) + (symbol ? " symbol " : " string ") +
                             std::to_string(n));
                // 0xE9 is a single unit in all three forms tested, so n is the number of units as
                // well as of characters and can be compared directly with the estimate.
                cps t(n, 0xE9);
                for (size_t i = 0; i < n; i += 3)
                    t[i] = 'a' + static_cast<uint32_t>(i % 26);
                // Taken before the put, so the bound below covers the put and the get together:
                // neither may allocate anything beyond the atom.
                const int64_t before = testsupport::alloc_stats().calls.load();
                ASSERT_TRUE(texttest::put_text(link, QX_CALLER_UTF8, t, symbol));
                const Got g = texttest::get_text(link, bit, symbol);
                ASSERT_TRUE(g.ok) << g.error;
                EXPECT_EQ(g.text, texttest::units_of(bit, t));
                EXPECT_TRUE(g.two_zero_units);
                // Only the byte form has a smaller estimate for symbols. With n = 17, a byte
                // symbol and a UCS-2 text may use a second allocation, whereas a byte string and a
                // UTF-32 text must do with one.
                const int64_t estimate = bit == QX_CALLER_UCS2 ? 16 : bit == QX_CALLER_UTF32 ? 32 : symbol ? 16 : 20;
                EXPECT_LE(testsupport::alloc_stats().calls.load() - before,
                          static_cast<int64_t>(n) > estimate ? 2 : 1)
                    << "one atom, grown at most once";
            }
        }
    }
    EXPECT_EQ(live(), 0);
}

TEST_F(TextGet, UTF8AndUTF16AtomsAreSizedExactly)
{
    link_record *link = loopback();
    count_atoms();
    const cps t = {'a', 0x3A9, 0x20AC, 0x1F600, 'z'};
    for (unsigned bit : {QX_CALLER_UTF8, QX_CALLER_UTF16}) {
        for (const std::string wire : {"1", "2", "3", "4", "5", "6", "''"}) {
            SCOPED_TRACE(std::string(texttest::caller_name(bit)) + " from " + wire);
            // The wire encoding is set by the link that writes, so each encoding gets a peer of
            // its own, while the same link does all the reading. The peer is closed by
            // expect_one_atom.
            link_record *peer = loopback(tokentest::with_formats(wire));
            // Each wire gets the richest text it can carry: wire "2" has nothing above 255, "3"
            // and the old strings nothing above 0xFFFF, the others the whole text. Wire "2" also
            // needs the bytes caller for the put, because it takes no UTF callers.
            const cps text = wire == "2" ? cps{'a', 0xE9} : wire == "3" || wire == "''" ? cps{'a', 0x3A9, 0x20AC} : t;
            ASSERT_TRUE(texttest::put_text(peer, wire == "2" ? QX_CALLER_BYTES : QX_CALLER_UTF32, text));
            expect_one_atom(link, peer, bit, text);
        }
    }
    EXPECT_EQ(live(), 0);
}

TEST_F(TextGet, LongUTF8AndUTF16TextsFillOneAtom)
{
    // Texts far longer than the slack of a first atom, from every wire but
    // bytes: a converter that stages the whole payload to size the text
    // holds all of it, and the atom is made at that size once.
    link_record *link = loopback();
    count_atoms();
    // Seven characters take 13 bytes in UTF-8 and 8 units in UTF-16, so 70 of them need 130 bytes
    // or 80 units. The character count alone therefore does not give the size of the atom. The
    // backslash and the newline add characters that an escaped wire has to treat specially.
    const cps pattern = {'a', 0x3A9, 0x20AC, 0x1F600, 'z', '\\', '\n'};
    for (unsigned bit : {QX_CALLER_UTF8, QX_CALLER_UTF16}) {
        for (const std::string wire : {"1", "3", "4", "5", "6", "''"}) {
            for (size_t n : {size_t{70}, size_t{5000}}) {
                SCOPED_TRACE(std::string(texttest::caller_name(bit)) + " from " + wire + " x " + std::to_string(n));
                link_record *peer = loopback(tokentest::with_formats(wire));
                cps text;
                // 5000 is not a multiple of seven (714 rounds and two characters), so the long
                // text ends in the middle of the pattern.
                for (size_t i = 0; i < n; ++i) {
                    const uint32_t c = pattern[i % pattern.size()];
                    // Format "3" and old strings hold no code above FFFF.
                    text.push_back(c > 0xFFFF && (wire == "3" || wire == "''") ? 0xE9 : c);
                }
                ASSERT_TRUE(texttest::put_text(peer, QX_CALLER_UTF32, text));
                expect_one_atom(link, peer, bit, text);
            }
        }
    }
    EXPECT_EQ(live(), 0);
}

// The largest block the link layer asks for.
uint64_t largest_request = 0;
void *recording_allocate(uint64_t size)
{
    // The size is noted before the request is passed on, and so is recorded even if the allocation
    // then fails. Passing it on to the test allocator keeps the shared counters, on which live()
    // depends, in step.
    largest_request = std::max(largest_request, size);
    return testsupport::test_allocate(size);
}

TEST_F(TextGet, APeersCountDoesNotSizeTheAtom)
{
    // A count of characters far beyond what the payload holds: the atom
    // never grows past what the token's bytes can give.
    link_record *link = loopback();
    // The pool is switched to the recording allocator after the link has been made, so the link's
    // own blocks are not recorded. The counters are reset afterwards, so that they start with this
    // allocator.
    init_mempool(&env->core->pool, recording_allocate, testsupport::test_release);
    counting = true;
    testsupport::reset_alloc();
    for (unsigned bit : texttest::kCallers) {
        for (char letter : {'A', 'D'}) {
            SCOPED_TRACE(std::string(texttest::caller_name(bit)) + " from " + letter);
            // The content is 75 bytes: letter and marker, twelve digits, a blank and sixty
            // characters. The size field in front of it is honest; only the count within the
            // content is far too large.
            const std::string content = std::string(1, letter) + "~999999999999 " + std::string(60, 'q');
            feed(link, cat({{0x22}, B(std::to_string(content.size()) + " " + content), {'\n'}}));
            // A second token shows whether the reader is still in step after the first, whichever
            // way that one ends.
            ASSERT_TRUE(QXPutString(link, "ok"));
            largest_request = 0;
            const Got g = texttest::get_text(link, bit);
            EXPECT_LT(largest_request, 1024u);
            // Both outcomes are accepted, the text or a refusal, and they may differ between the
            // forms. What must not come is 8, the code for failed memory, because a false count is
            // not a shortage. After a refusal the next token is the one put behind it.
            if (!g.ok) {
                EXPECT_NE(g.error, 8);
                ASSERT_TRUE(QXClearError(link));
                ASSERT_EQ(QXGetNext(link), 0x22);
            }
            EXPECT_EQ(texttest::get_text(link, QX_CALLER_ESCAPED).text, "ok");
            EXPECT_EQ(live(), 0);
        }
    }
}

// ---- Number text ----------------------------------------------------------------------------

// A text token of the type given, in the bytes encoding.
bytes number_token(int type, const std::string &text)
{
    bytes b = {static_cast<uint8_t>(type)};
    // Sizes below 64 go into one byte as 0x40 plus the value, and the three bytes of letter,
    // marker and count belong to the size. For the four bytes of "42\t7" the token is the type,
    // 0x47, 'B', '~', 0x44, the text and a newline.
    if (text.size() + 3 < 64) {
        b.push_back(static_cast<uint8_t>(0x40 + text.size() + 3));
        b.push_back('B');
        b.push_back('~');
        b.push_back(static_cast<uint8_t>(0x40 + text.size()));
    }
    b.insert(b.end(), text.begin(), text.end());
    b.push_back('\n');
    return b;
}

TEST_F(TextGet, NumberTextIsTrimmedAndRealsTakeTheKernelForm)
{
    struct Case {
        int type;
        std::string wire;
        std::string trimmed; // the string getters
        std::string kernel;  // the 0 forms
    };
    // The string getters cut at the first blank or control character. The 0 forms also turn e into
    // *^ for reals and fetch a precision that stands behind the cut, placing it before the
    // exponent: "1.5 `16" gives "1.5`16". Anything else behind the cut is dropped, as in "3.0 9".
    // The second case passes its length of 10, since the zero byte inside would otherwise end the
    // string. A leading blank leaves nothing.
    const Case cases[] = {
        {0x2A, "1.5e+10", "1.5e+10", "1.5*^+10"},
        {0x2A, std::string("1.5e10\0`16", 10), "1.5e10", "1.5`16*^10"},
        {0x2A, "1.5 `16", "1.5", "1.5`16"},
        {0x2A, "1.5*^3", "1.5*^3", "1.5*^3"},
        {0x2A, "1.5`16*^3 x", "1.5`16*^3", "1.5`16*^3"},
        {0x2A, "2.5", "2.5", "2.5"},
        {0x2A, "-7.25E-3", "-7.25E-3", "-7.25*^-3"},
        {0x2A, "1e5 junk", "1e5", "1*^5"},
        {0x2A, "3.0 9", "3.0", "3.0"},
        {0x2B, "42\t7", "42", "42"},
        {0x2B, "-12", "-12", "-12"},
        {0x2B, " 5", "", ""},
    };
    link_record *link = loopback();
    count_atoms();
    for (const Case &c : cases) {
        for (unsigned bit : texttest::kCallers) {
            for (bool zero : {false, true}) {
                SCOPED_TRACE(c.wire + " by " + texttest::caller_name(bit) + (zero ? " 0" : ""));
                // The token is fed anew for each getter, because a successful get consumes it.
                feed(link, number_token(c.type, c.wire));
                const Got g = texttest::get_text(link, bit, false, zero);
                ASSERT_TRUE(g.ok) << g.error;
                const std::string &want = zero ? c.kernel : c.trimmed;
                EXPECT_EQ(g.text, texttest::units_of(bit, texttest::from_ascii(want)));
                EXPECT_TRUE(g.two_zero_units);
                // These texts are pure ASCII, so every count here equals the length. The first
                // count of UTF-16 is left out because its 0 form counts bytes, twice the units,
                // and the escaped form reports no count at all.
                if (bit == QX_CALLER_BYTES || bit == QX_CALLER_UCS2 || bit == QX_CALLER_UTF32 || bit == QX_CALLER_UTF8) {
                    EXPECT_EQ(g.first, static_cast<int64_t>(want.size()));
                }
                if (bit == QX_CALLER_UTF8 || bit == QX_CALLER_UTF16) {
                    EXPECT_EQ(g.second, static_cast<int64_t>(want.size()));
                }
            }
        }
    }
    EXPECT_EQ(live(), 0);
}

TEST_F(TextGet, StringZeroGivesARealAsBytes)
{
    link_record *link = loopback();
    // Both types go through the same getter: only the real is rewritten into the kernel form, the
    // integer is just cut at its blank. One atom is given back with Disown and the other with
    // Release, as either takes it.
    feed(link, cat({number_token(0x2A, "1.5e+10"), number_token(0x2B, "12 3")}));
    const char *text = nullptr;
    ASSERT_TRUE(QXGetString0(link, &text));
    EXPECT_STREQ(text, "1.5*^+10");
    QXDisownString(link, text);
    ASSERT_TRUE(QXGetString0(link, &text));
    EXPECT_STREQ(text, "12");
    QXReleaseString(link, text);
}

TEST_F(TextGet, TheEscapedReaderTakesRawDataAsBytes)
{
    // A token whose data was begun as raw data: its characters are refused,
    // so the rest of its data comes as bytes. QXGetString cuts a number's
    // bytes at one above 127 as well.
    link_record *link = loopback();
    // The literal is split after \xE9 so that the compiler does not read the 3 as another digit of
    // the escape.
    feed(link, cat({number_token(0x2B, "12\xE9" "3"), number_token(0x22, "ab\xE9"), number_token(0x22, "abc")}));
    // Raw reading starts at the very beginning of the data, so the encoding letter, the marker and
    // the count byte show up as ordinary text: D for four bytes, C for three. The number loses its
    // byte 0xE9 and the 3 behind it, whereas the string keeps 0xE9.
    const char *const want[] = {"B~D12", "B~Cab\xE9", "B~Cabc"};
    for (const char *w : want) {
        ASSERT_TRUE(QXGetNext(link));
        int n = 0;
        // The order matters: asking for the raw bytes first begins the token as raw data, and the
        // text call after it then finds the token in the state that is checked below.
        ASSERT_TRUE(QXRawBytesToGet(link, &n));
        ASSERT_TRUE(QXBytesToGet(link, &n));
        EXPECT_EQ(reader(link)->token.state, QXRSTATE_TEXT_BYTES);
        const char *text = nullptr;
        ASSERT_TRUE(QXGetString(link, &text)) << QXError(link);
        EXPECT_STREQ(text, w);
        EXPECT_EQ(text[std::strlen(text) + 1], 0);
        QXReleaseString(link, text);
    }
    EXPECT_TRUE(unread(link).empty());
}

// ---- Kinds of token ----------------------------------------------------------------------

TEST_F(TextGet, WhichTokensEachGetterTakes)
{
    link_record *link = loopback();
    count_atoms();
    // A symbol read by a string getter is handed out as it is, without
    // replacement; a string read by a symbol getter is refused and stays to
    // be read.
    ASSERT_EQ(QXSetSymbolReplacement(link, "Loc", 3, "Wire", 4), 0);
    ASSERT_TRUE(QXPutUTF8String(link, reinterpret_cast<const unsigned char *>("Wire`s"), 6));
    // Every caller form is refused with 3 on the same token. Since none of them consumes it, the
    // string getter after the loop still finds the whole text.
    for (unsigned bit : texttest::kCallers) {
        SCOPED_TRACE(texttest::caller_name(bit));
        const Got refused = texttest::get_text(link, bit, true);
        EXPECT_FALSE(refused.ok);
        EXPECT_EQ(refused.error, 3);
        ASSERT_TRUE(QXClearError(link));
    }
    EXPECT_EQ(texttest::get_text(link, QX_CALLER_UTF8).text, "Wire`s");
    // A symbol token written by hand with the wire name already in it: 0x49 announces nine bytes,
    // 0x46 six characters, and the three bytes of letter, marker and count make up the difference.
    feed(link, cat({{0x23, 0x49, 'A', '~', 0x46}, B("Wire`x"), {'\n'}}));
    EXPECT_EQ(texttest::get_text(link, QX_CALLER_UTF8).text, "Wire`x") << "no replacement in a string getter";

    // A function head or an array: QXGetString refuses before reading, the
    // others through the reader; the token stays a function.
    ASSERT_TRUE(QXPutFunction(link, "f", 1));
    ASSERT_TRUE(QXPutString(link, "arg"));
    for (unsigned bit : texttest::kCallers) {
        SCOPED_TRACE(texttest::caller_name(bit));
        const Got refused = texttest::get_text(link, bit);
        EXPECT_FALSE(refused.ok);
        EXPECT_EQ(refused.error, 3);
        ASSERT_TRUE(QXClearError(link));
        // The type must survive each refusal, or the next caller form would be tested on a
        // different token.
        EXPECT_EQ(QXGetType(link), 0x46);
    }
    // A start value other than NULL, so that the check below proves that the getter itself cleared
    // the pointer when it refused.
    const char *nothing = reinterpret_cast<const char *>(1);
    EXPECT_FALSE(QXGetString0(link, &nothing));
    EXPECT_EQ(nothing, nullptr) << "nothing handed out";
    EXPECT_EQ(QXError(link), 3);
    EXPECT_EQ(live(), 0);
}

// ---- Replacement ------------------------------------------------------------------------------

TEST_F(TextGet, SymbolGettersReplaceTheWireName)
{
    struct Pair {
        std::string local, wire;
    };
    // Shorter, longer and of the same length as the wire name.
    const Pair pairs[] = {{"Loc", "Wire"}, {"LongLocal", "W"}, {"Same", "Name"}};
    for (const Pair &pair : pairs) {
        // A new link for each form, because the texts have to be put before the pair is set and a
        // pair stays with its link.
        for (unsigned bit : texttest::kCallers) {
            SCOPED_TRACE(pair.local + " for " + pair.wire + " in " + texttest::caller_name(bit));
            link_record *link = loopback();
            // The backquote ends the part that is replaced. The last character is the largest one
            // chosen for the form: 0xE9 for bytes, 0x20AC for UCS-2 and 0x1F600 for the rest, so
            // the counts are checked with a wide character behind the new name.
            const cps tail = {'`', 'x', bit == QX_CALLER_BYTES ? 0xE9u : bit == QX_CALLER_UCS2 ? 0x20ACu : 0x1F600u};
            cps sent = texttest::from_ascii(pair.wire);
            sent.insert(sent.end(), tail.begin(), tail.end());
            cps want = texttest::from_ascii(pair.local);
            want.insert(want.end(), tail.begin(), tail.end());
            // Put before the pair exists: the wire name travels.
            ASSERT_TRUE(texttest::put_text(link, QX_CALLER_UTF32, sent, true));
            // The second copy is for the string getter at the end of the round, which must give
            // the name just as it travelled.
            ASSERT_TRUE(texttest::put_text(link, QX_CALLER_UTF32, sent, true));
            ASSERT_EQ(QXSetSymbolReplacement(link, pair.local.data(), static_cast<int64_t>(pair.local.size()),
                                             pair.wire.data(), static_cast<int64_t>(pair.wire.size())),
                      0);
            count_atoms();
            // With "LongLocal" for "W", four characters become twelve. UTF-8 then gives 9 + 2 + 4
            // = 15 bytes, UTF-16 gives 9 + 2 + 2 = 13 units, and the second count is 12 for both,
            // so all counts must be those after the replacement.
            const Got g = texttest::get_text(link, bit, true);
            ASSERT_TRUE(g.ok) << g.error;
            EXPECT_EQ(g.text, texttest::units_of(bit, want));
            EXPECT_TRUE(g.two_zero_units);
            switch (bit) {
            case QX_CALLER_UTF8:
                EXPECT_EQ(g.first, static_cast<int64_t>(texttest::utf8(want).size()));
                EXPECT_EQ(g.second, static_cast<int64_t>(want.size()));
                break;
            case QX_CALLER_UTF16:
                EXPECT_EQ(g.first, static_cast<int64_t>(texttest::utf16(want).size()));
                EXPECT_EQ(g.second, static_cast<int64_t>(want.size())) << "code points, the pair counted once";
                break;
            case QX_CALLER_ESCAPED: break;
            default: EXPECT_EQ(g.first, static_cast<int64_t>(want.size()));
            }
            // The string getters leave it alone.
            EXPECT_EQ(texttest::get_text(link, bit).text, texttest::units_of(bit, sent));
            EXPECT_EQ(live(), 0);
            stop_counting();
            close(link);
        }
    }
}

TEST_F(TextGet, NoMemoryForTheAtomLeavesNothingBehind)
{
    // Every allocation of a symbol getter that grows its atom and then
    // regrows it for a longer local name fails in turn.
    const std::string sent = "W`" + std::string(40, 'y');
    for (unsigned bit : texttest::kCallers) {
        // Eight rounds go beyond what the shorter gets need. A round whose failure point lies
        // behind the last allocation succeeds, and then the whole replaced name of 52 characters
        // is expected; this is why both outcomes are handled below.
        for (int64_t fail_at = 1; fail_at <= 8; ++fail_at) {
            SCOPED_TRACE(std::string(texttest::caller_name(bit)) + " failing from allocation " + std::to_string(fail_at));
            link_record *link = loopback();
            ASSERT_TRUE(QXPutSymbol(link, sent.c_str()));
            ASSERT_TRUE(QXPutSymbol(link, "next"));
            ASSERT_EQ(QXSetSymbolReplacement(link, "LongerLocal", 11, "W", 1), 0);
            count_atoms();
            // The failure is set only now, so that building the link, putting both symbols and
            // setting the pair are not affected. It is lifted again right after the get, since
            // reading the following symbol needs memory.
            testsupport::reset_alloc(fail_at, true);
            const Got g = texttest::get_text(link, bit, true);
            testsupport::reset_alloc();
            if (g.ok) {
                EXPECT_EQ(g.text, texttest::units_of(bit, texttest::from_ascii("LongerLocal`" + std::string(40, 'y'))));
            } else {
                EXPECT_EQ(g.error, 8);
                EXPECT_EQ(live(), 0);
                ASSERT_TRUE(QXClearError(link));
                EXPECT_EQ(QXGetNext(link), 0x23);
            }
            // Whether the get succeeded or failed, the reader must have moved past the first
            // symbol completely, so the next one read is always "next".
            EXPECT_EQ(texttest::get_text(link, QX_CALLER_ESCAPED, true).text, "next");
            stop_counting();
            close(link);
        }
    }
}

// ---- The entry check ----------------------------------------------------------------------------

TEST_F(TextGet, TheErrorWordGatesEveryGetter)
{
    const bytes token = wire_of([](link_record *l) { QXPutString(l, "abc"); });

    // 10 on a device that is not ready: the connect is tried, and nothing
    // is read; once the device connects, the text arrives.
    tokentest::ScriptedDevice &d = device();
    link_record *link = unconnected(d);
    ASSERT_NE(link, nullptr);
    // One refusal is queued for one connect attempt, which is why the same answer is queued again
    // before the second getter.
    d.fake.answer(QXDEVICE_CONNECT, 41);
    const char *text = nullptr;
    EXPECT_FALSE(QXGetString(link, &text));
    EXPECT_EQ(QXError(link), 10);
    EXPECT_EQ(d.fake.count(QXDEVICE_CONNECT), 1);
    int64_t left = 0;
    char buffer[8];
    d.fake.answer(QXDEVICE_CONNECT, 41);
    // A getter called while the word is 10 tries to connect again without QXClearError in between.
    // The count of two connects proves that the attempt was repeated rather than the old error
    // returned.
    EXPECT_FALSE(QXGet7BitCharacters(link, &left, buffer, 8, nullptr)) << "connects, and the device refuses again";
    EXPECT_EQ(QXError(link), 10);
    EXPECT_EQ(d.fake.count(QXDEVICE_CONNECT), 2);
    // The device now delivers a greeting and behind it the token. The greeting is used up by the
    // connect and must not appear in the text, and the word falls back from 10 to 0 without being
    // cleared by the caller.
    d.fake.input = texttest::own_greeting(env) + std::string(token.begin(), token.end());
    ASSERT_TRUE(QXGetString(link, &text)) << QXError(link);
    EXPECT_STREQ(text, "abc");
    QXReleaseString(link, text);
    EXPECT_EQ(QXError(link), 0);

    // 11: the peer closed, what is buffered still comes.
    tokentest::ScriptedDevice &closed = device();
    const bytes two = cat({token, token});
    closed.fake.input.assign(two.begin(), two.end());
    link_record *peer_gone = on_device(closed);
    // The word is set by hand while two complete tokens are waiting. Two different getters read
    // them, and neither success may turn the 11 into 0.
    peer_gone->error = 11;
    for (int i = 0; i < 2; ++i) {
        const Got g = texttest::get_text(peer_gone, i == 0 ? QX_CALLER_UTF16 : QX_CALLER_ESCAPED, false);
        ASSERT_TRUE(g.ok);
        EXPECT_EQ(g.text, texttest::units_of(i == 0 ? QX_CALLER_UTF16 : QX_CALLER_ESCAPED, texttest::from_ascii("abc")));
        EXPECT_EQ(QXError(peer_gone), 11) << "success leaves the word";
    }

    // Any other word refuses every getter and stays; a NULL link gives 0.
    link_record *other = loopback();
    feed(other, token);
    QXSetError(other, 25);
    for (unsigned bit : texttest::kCallers) {
        for (bool symbol : {false, true}) {
            EXPECT_FALSE(texttest::get_text(other, bit, symbol).ok);
            EXPECT_FALSE(texttest::get_text(nullptr, bit, symbol).ok);
        }
    }
    EXPECT_FALSE(QXGetString0(other, &text));
    // The refusal has to come before any pointer is used, so this call may pass NULL for all of
    // them.
    EXPECT_FALSE(QXGet16BitCharacters(other, nullptr, nullptr, 0, nullptr));
    EXPECT_EQ(QXError(other), 25);
    // The bytes are compared with the token that was fed, which shows that not even its type byte
    // was consumed by the many refused calls.
    EXPECT_EQ(unread(other), token) << "nothing read";
    EXPECT_FALSE(QXGetString(nullptr, &text));
    EXPECT_EQ(text, nullptr);
}

// ---- Release and Disown -------------------------------------------------------------------------

TEST_F(TextGet, ReleaseAndDisownGiveEveryAtomBack)
{
    link_record *link = loopback();
    count_atoms();
    ASSERT_TRUE(QXPutSymbol(link, "s"));
    const char *held = nullptr;
    ASSERT_TRUE(QXGetSymbol(link, &held));
    EXPECT_EQ(live(), 1);
    // NULL arguments do nothing.
    QXReleaseString(link, nullptr);
    // A call without a link does not free the atom, so held is still valid and is given back by
    // the proper call below.
    QXReleaseString(nullptr, held);
    QXDisownSymbol(nullptr, held);
    QXReleaseUTF8String(link, nullptr, 5);
    EXPECT_EQ(live(), 1);
    QXReleaseSymbol(link, held);
    EXPECT_EQ(live(), 0);

    // Every Release and Disown takes an atom of every getter back.
    const std::vector<std::function<void(link_record *)>> give_back = {
        [](link_record *l) { const uint16_t *t; int64_t n; QXGetUnicodeString(l, &t, &n); QXDisownUnicodeString(l, t, n); },
        [](link_record *l) { const uint16_t *t; int n; QXGetUCS2String(l, &t, &n); QXReleaseUCS2String(l, t, n); },
        [](link_record *l) { const unsigned char *t; int n, c; QXGetUTF8String(l, &t, &n, &c); QXReleaseUTF8String(l, t, n); },
        [](link_record *l) { const uint16_t *t; int n, c; QXGetUTF16String(l, &t, &n, &c); QXReleaseUTF16String(l, t, n); },
        [](link_record *l) { const uint32_t *t; int n; QXGetUTF32String(l, &t, &n); QXReleaseUTF32String(l, t, n); },
        [](link_record *l) { const unsigned char *t; int64_t n; QXGetByteString0(l, &t, &n, 0); QXDisownByteString(l, t, n); },
        [](link_record *l) { const unsigned char *t; int n; QXGetByteString(l, &t, &n, 0); QXReleaseByteString(l, t, n); },
        [](link_record *l) { const char *t; QXGetString(l, &t); QXDisownString(l, t); },
        [](link_record *l) { const char *t; QXGetString0(l, &t); QXReleaseString(l, t); },
        [](link_record *l) { const uint16_t *t; int64_t n; QXGetUnicodeSymbol(l, &t, &n); QXDisownUnicodeSymbol(l, t, n); },
        [](link_record *l) { const uint16_t *t; int n; QXGetUCS2Symbol(l, &t, &n); QXReleaseUCS2Symbol(l, t, n); },
        [](link_record *l) { const unsigned char *t; int n, c; QXGetUTF8Symbol(l, &t, &n, &c); QXReleaseUTF8Symbol(l, t, n); },
        [](link_record *l) { const uint16_t *t; int n, c; QXGetUTF16Symbol(l, &t, &n, &c); QXReleaseUTF16Symbol(l, t, n); },
        [](link_record *l) { const uint32_t *t; int n; QXGetUTF32Symbol(l, &t, &n); QXReleaseUTF32Symbol(l, t, n); },
        [](link_record *l) { const unsigned char *t; int n; QXGetByteSymbol(l, &t, &n, 0); QXDisownByteSymbol(l, t, n); },
        [](link_record *l) { const unsigned char *t; int n; QXGetByteSymbol(l, &t, &n, 0); QXReleaseByteSymbol(l, t, n); },
        [](link_record *l) { const char *t; QXGetSymbol(l, &t); QXDisownSymbol(l, t); },
        [](link_record *l) { const char *t; QXGetSymbol(l, &t); QXReleaseSymbol(l, t); },
    };
    for (size_t i = 0; i < give_back.size(); ++i) {
        SCOPED_TRACE(i);
        // The symbol holds a character above 255 and a control character, so that the narrow forms
        // need a replacement or an escape and not just a plain copy.
        ASSERT_TRUE(QXPutSymbol(link, "a`long\\:20ACsymbol\\:0001name"));
        const int64_t calls = testsupport::alloc_stats().calls.load();
        give_back[i](link);
        // The functions in the list ignore the result of the getter. Without this check a getter
        // that failed would pass, because live() would be 0 in that case too.
        EXPECT_GT(testsupport::alloc_stats().calls.load(), calls) << "an atom was handed out";
        EXPECT_EQ(live(), 0);
        EXPECT_EQ(QXError(link), 0);
    }
}

// ---- Characters getters --------------------------------------------------------------------------

TEST_F(TextGet, CharactersComePieceByPiece)
{
    const cps full = {'a', 0xE9, 0x20AC, 'b', 0x3A9, 'c', 0x1F600, 'd'};
    // The same text with 0xFFFD in place of 0x1F600, for the two 16-bit getters that cannot hold a
    // character above 0xFFFF.
    const cps bmp = {'a', 0xE9, 0x20AC, 'b', 0x3A9, 'c', 0xFFFD, 'd'};
    struct Form {
        unsigned bit;
        // One signature for all getters, so that a single loop can drive them. The wrappers around
        // the 32-bit forms receive the counts in int variables and copy them out after the call,
        // whatever its result.
        std::function<int(link_record *, int64_t *, void *, int64_t, int64_t *)> get;
    };
    const Form forms[] = {
        {QX_CALLER_UCS2,
         [](link_record *l, int64_t *left, void *b, int64_t cap, int64_t *w) {
             return QXGet16BitCharacters(l, left, static_cast<uint16_t *>(b), cap, w);
         }},
        {QX_CALLER_UCS2,
         [](link_record *l, int64_t *left, void *b, int64_t cap, int64_t *w) {
             int lf = 0, wr = 0;
             const int r = QXGetUCS2Characters(l, &lf, static_cast<uint16_t *>(b), static_cast<int>(cap), &wr);
             *left = lf;
             *w = wr;
             return r;
         }},
        {QX_CALLER_UTF8,
         [](link_record *l, int64_t *left, void *b, int64_t cap, int64_t *w) {
             int lf = 0, wr = 0;
             const int r = QXGetUTF8Characters(l, &lf, static_cast<unsigned char *>(b), static_cast<int>(cap), &wr);
             *left = lf;
             *w = wr;
             return r;
         }},
        {QX_CALLER_UTF16,
         [](link_record *l, int64_t *left, void *b, int64_t cap, int64_t *w) {
             int lf = 0, wr = 0;
             const int r = QXGetUTF16Characters(l, &lf, static_cast<uint16_t *>(b), static_cast<int>(cap), &wr);
             *left = lf;
             *w = wr;
             return r;
         }},
        {QX_CALLER_UTF32,
         [](link_record *l, int64_t *left, void *b, int64_t cap, int64_t *w) {
             int lf = 0, wr = 0;
             const int r = QXGetUTF32Characters(l, &lf, static_cast<uint32_t *>(b), static_cast<int>(cap), &wr);
             *left = lf;
             *w = wr;
             return r;
         }},
        {QX_CALLER_BYTES,
         [](link_record *l, int64_t *left, void *b, int64_t cap, int64_t *w) {
             return QXGet8BitCharacters(l, left, static_cast<unsigned char *>(b), cap, w, '#');
         }},
        {QX_CALLER_ESCAPED,
         [](link_record *l, int64_t *left, void *b, int64_t cap, int64_t *w) {
             return QXGet7BitCharacters(l, left, static_cast<char *>(b), cap, w);
         }},
    };
    link_record *link = loopback();
    for (const Form &f : forms) {
        // Capacity, written and left count units, whereas the buffer and the collected text are in
        // bytes, so every size is multiplied by this width.
        const int width = qx_te_caller_unit(f.bit);
        const cps &t = f.bit == QX_CALLER_UCS2 ? bmp : full;
        for (int64_t capacity : {1, 2, 3, 7, 100}) {
            SCOPED_TRACE(std::string(texttest::caller_name(f.bit)) + " in pieces of " + std::to_string(capacity));
            ASSERT_TRUE(texttest::put_text(link, QX_CALLER_UTF32, t));
            int64_t left = -7;
            int64_t written = -7;
            std::vector<unsigned char> buffer(static_cast<size_t>(capacity * width));
            // These getters work only within a token that QXGetNext has begun. Both misuses, this
            // one and the negative capacity below, answer 3 and leave the token to be read from
            // its start.
            EXPECT_FALSE(f.get(link, &left, buffer.data(), capacity, &written)) << "between tokens";
            EXPECT_EQ(QXError(link), 3);
            ASSERT_TRUE(QXClearError(link));
            ASSERT_EQ(QXGetNext(link), 0x22);
            EXPECT_FALSE(f.get(link, &left, buffer.data(), -1, &written));
            EXPECT_EQ(QXError(link), 3);
            ASSERT_TRUE(QXClearError(link));
            // A buffer too small for the next character takes nothing: the
            // next one is twice as large.
            std::string got;
            int64_t previous = INT64_MAX;
            int64_t room = capacity;
            // The bound turns a getter that stops making progress into a failed check below rather
            // than an endless loop.
            for (int call = 0; call < 100; ++call) {
                buffer.resize(static_cast<size_t>(room * width));
                ASSERT_TRUE(f.get(link, &left, buffer.data(), room, &written)) << QXError(link);
                ASSERT_LE(written, room);
                got.append(reinterpret_cast<const char *>(buffer.data()), static_cast<size_t>(written * width));
                // Equal is allowed, since a call that found the buffer too small writes nothing
                // and leaves the count as it was.
                EXPECT_LE(left, previous) << "the characters left only fall";
                previous = left;
                if (left == 0)
                    break;
                // In UTF-8 with a capacity of 1, 0x1F600 is tried with rooms of 1, 2 and 4 units;
                // the last takes it, and the next call uses 1 again. Going back to the small size
                // makes every wide character meet a buffer that is too small.
                room = written == 0 ? 2 * room : capacity;
            }
            EXPECT_EQ(left, 0);
            // Three characters do not fit in a byte, 0x20AC, 0x3A9 and 0x1F600, and each leaves
            // exactly one '#', however the text was divided into pieces.
            EXPECT_EQ(got, f.bit == QX_CALLER_BYTES ? std::string("a\xE9#b#c#d") : texttest::units_of(f.bit, t));
            // Nothing follows the token, so QXGetNext has no type to give. The error from this has
            // to be cleared before the next round can put its text.
            EXPECT_EQ(QXGetNext(link) == 0, true) << "the token is finished";
            ASSERT_TRUE(QXClearError(link));
        }
    }
    // NULL count pointers and a NULL buffer are accepted.
    ASSERT_TRUE(QXPutString(link, "xy"));
    ASSERT_EQ(QXGetNext(link), 0x22);
    char two[2];
    EXPECT_TRUE(QXGet7BitCharacters(link, nullptr, two, 2, nullptr));
    EXPECT_EQ(std::string(two, 2), "xy");
    EXPECT_FALSE(QXGet7BitCharacters(nullptr, nullptr, two, 2, nullptr));
}

} // namespace

// ---- Machine numbers as text ------------------------------------------------------------

namespace {

class TextGetNumbers : public texttest::TextTest {};

// A machine number of the code given, put as the raw token it travels as.
template <class T> void put_machine(link_record *link, int code, T value)
{
    // Type, size and data have to be sent in this order. The size is that of the C++ type, and the
    // data are the bytes of the value as they lie in memory, so the template argument must match
    // the code: int32_t for 0xE4, int64_t for 0xE6, double for 0xF6.
    ASSERT_TRUE(QXPutType(link, code));
    ASSERT_TRUE(QXPutRawSize(link, static_cast<int>(sizeof value)));
    ASSERT_TRUE(QXPutRawData(link, reinterpret_cast<const unsigned char *>(&value), static_cast<int>(sizeof value)));
}

TEST_F(TextGetNumbers, MachineNumbersComeAsTheirText)
{
    link_record *link = loopback();
    put_machine<int32_t>(link, 0xE4, -42);
    const Got probe = texttest::get_text(link, QX_CALLER_ESCAPED);
    ASSERT_TRUE(probe.ok) << probe.error;
    EXPECT_EQ(probe.text, "-42");

    count_atoms();
    for (unsigned bit : texttest::kCallers) {
        for (bool zero : {false, true}) {
            SCOPED_TRACE(std::string(texttest::caller_name(bit)) + (zero ? " 0" : ""));
            put_machine<int64_t>(link, 0xE6, -1234567890123);
            Got g = texttest::get_text(link, bit, false, zero);
            ASSERT_TRUE(g.ok) << g.error;
            EXPECT_EQ(g.text, texttest::units_of(bit, texttest::from_ascii("-1234567890123")));
            EXPECT_TRUE(g.two_zero_units);

            // A real: its text reads back as the same value, in the kernel
            // form for the 0 getters and in e-notation (cut at its first
            // blank or control character) for the others.
            put_machine<double>(link, 0xF6, -1.5e300);
            g = texttest::get_text(link, bit, false, zero);
            ASSERT_TRUE(g.ok) << g.error;
            EXPECT_TRUE(g.two_zero_units);
            std::string text;
            // The text comes as the raw bytes of its units. The digits are ASCII, so taking the
            // first byte of each unit gives the plain text on a machine that stores the low byte
            // first.
            const size_t width = bit == QX_CALLER_UCS2 || bit == QX_CALLER_UTF16 ? 2 : bit == QX_CALLER_UTF32 ? 4 : 1;
            for (size_t i = 0; i < g.text.size(); i += width)
                text += g.text[i];
            for (char c : text)
                EXPECT_GT(static_cast<unsigned char>(c), 32) << text;
            const size_t power = text.find("*^");
            // strtod does not know the kernel form, so "-1.5*^300" is turned into "-1.5e300"
            // before it is read. It stops at the first character it cannot use; an exponent left
            // in another form would read as -1.5 and fail the comparison.
            std::string as_c = text;
            if (power != std::string::npos)
                as_c.replace(power, 2, "e");
            EXPECT_EQ(std::strtod(as_c.c_str(), nullptr), -1.5e300) << text;
            if (zero) {
                EXPECT_EQ(text.find_first_of("eE"), std::string::npos) << "kernel form: " << text;
            }
        }
    }
    EXPECT_EQ(live(), 0);
}

} // namespace

namespace {

// The peer chooses how long an escaped character is (a long name, an x
// escape of many digits): one wider than the caller's whole buffer comes in
// pieces, so that every buffer reads the token to its end, with the same
// bytes as one read of it, however the bytes arrive.
TEST_F(TextGet, AnEscapedCharacterWiderThanTheBufferComesInPieces)
{
    // 107 bytes for only five characters, as the name in brackets is a single one. The size field
    // is 111 because it includes the four bytes of "A~5 ".
    const std::string text = "ab\\[" + std::string(100, 'A') + "]cd";
    const std::string wire = "\"" + std::to_string(text.size() + 4) + " A~5 " + text + "\n";
    for (int64_t chunk : {int64_t{4096}, int64_t{1}, int64_t{3}}) {
        for (int64_t capacity : {int64_t{1}, int64_t{7}, int64_t{64}, int64_t{200}}) {
            SCOPED_TRACE("reads of " + std::to_string(chunk) + ", buffer of " + std::to_string(capacity));
            tokentest::ScriptedDevice &d = device();
            d.fake.input = wire;
            d.fake.read_chunk = chunk;
            link_record *link = on_device(d);
            ASSERT_EQ(QXGetNext(link), 0x22);
            std::string got;
            int64_t left = -1;
            std::vector<char> buffer(static_cast<size_t>(capacity));
            // The smallest buffer needs 107 calls, so 1000 leaves ample space and still ends the
            // loop if left never reaches 0.
            for (int call = 0; call < 1000 && left != 0; ++call) {
                int64_t written = -1;
                ASSERT_TRUE(QXGet7BitCharacters(link, &left, buffer.data(), capacity, &written)) << QXError(link);
                // In contrast to the other piecewise test, the buffer is never enlarged here. A
                // call that wrote nothing would be repeated forever with the same capacity, so
                // each one has to deliver at least a byte.
                ASSERT_GT(written, 0) << "every call makes progress";
                got.append(buffer.data(), static_cast<size_t>(written));
            }
            EXPECT_EQ(left, 0);
            EXPECT_EQ(got, text);
            close(link);
        }
    }
    // A long name beyond the 38 bytes of a cut character: one answer,
    // whether a read or a queue block cuts it.
    const std::string name_wire = "\"50 A~Eab\\[" + std::string(40, 'A') + "]cd\n";
    // The size of 50 is made of the three bytes "A~E" and 47 bytes of text, and E is the count
    // byte for five characters. Reads of 1 and 3 bytes cut the name at many places, while 4096
    // delivers the whole token at once.
    for (int64_t chunk : {int64_t{4096}, int64_t{1}, int64_t{3}}) {
        SCOPED_TRACE("QXGetString, reads of " + std::to_string(chunk));
        tokentest::ScriptedDevice &d = device();
        d.fake.input = name_wire;
        d.fake.read_chunk = chunk;
        link_record *link = on_device(d);
        const char *s = nullptr;
        ASSERT_TRUE(QXGetString(link, &s)) << QXError(link);
        EXPECT_EQ(std::string(s), "ab\\[" + std::string(40, 'A') + "]cd");
        QXReleaseString(link, s);
        close(link);
    }
}

} // namespace

namespace {

// Counts and sizes the peer announces become memory only as the bytes come:
// a few bytes announcing billions of characters or leaves make no large
// allocation, and the get ends with the code of the missing data.
TEST_F(TextGet, AnnouncedSizesAllocateOnlyWhatArrives)
{
    // The head announces a billion arguments for List, and the data token a billion values of type
    // 0xF6, the code used for doubles above. The cases add 16 bytes, which is the data of just two
    // doubles.
    const std::string list_head = "F1000000000 #GA~DList\nP1000000000 \xF6";
    struct Case {
        const char *name;
        std::string wire;
        std::function<int(link_record *)> get;
    };
    const Case cases[] = {
        {"old string of 6666666666 bytes", "S6666666666 ab",
         [](link_record *l) { const char *s = nullptr; return QXGetString(l, &s); }},
        {"string of 6666666666 bytes as bytes", "\"6666666666 B~ ab",
         [](link_record *l) { const unsigned char *s = nullptr; int64_t n = 0; return QXGetByteString0(l, &s, &n, 0); }},
        {"UTF-8 string of 7333333300000000958 bytes as UTF-8", "\"7333333300000000958 DD~ ab",
         [](link_record *l) {
             const unsigned char *s = nullptr; int bytes = 0, chars = 0; return QXGetUTF8String(l, &s, &bytes, &chars);
         }},
        {"string of 6666666666 bytes as UTF-16", "\"6666666666 B~ ab",
         [](link_record *l) { const uint16_t *s = nullptr; int units = 0, chars = 0; return QXGetUTF16String(l, &s, &units, &chars); }},
        {"integer text of 6666666666 bytes", "+6666666666 B~ 12",
         [](link_record *l) { int64_t v = 0; return QXGetInteger64(l, &v); }},
        {"list of 10^9 doubles", list_head + std::string(16, '\x01'),
         [](link_record *l) { double *d = nullptr; int64_t n = 0; return QXGetRealList(l, &d, &n); }},
        {"array of 10^9 doubles", list_head + std::string(16, '\x01'),
         [](link_record *l) {
             double *d = nullptr; int64_t *dims = nullptr; char **heads = nullptr; int64_t depth = 0;
             return QXGetDoubleArray(l, &d, &dims, &heads, &depth);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        tokentest::ScriptedDevice &d = device();
        d.fake.input = c.wire;
        link_record *link = on_device(d);
        count_atoms();
        // The coder has an allocator pair of its own, so counting the atoms alone would miss large
        // blocks requested during a conversion. The pair is replaced for the duration of the case
        // so that they count towards the largest allocation too.
        char_env *coder = env->features.char_env;
        const auto allocate = coder->allocate;
        coder->allocate = testsupport::test_allocate;
        const auto release = coder->release;
        coder->release = testsupport::test_release;
        EXPECT_EQ(c.get(link), 0);
        EXPECT_NE(QXError(link), 0);
        // The limit is 1 MiB. That is generous for inputs of well under a hundred bytes, yet far
        // below the gigabytes that the announced sizes would ask for.
        EXPECT_LT(testsupport::alloc_stats().largest.load(), 1 << 20) << "the largest allocation";
        // The link is closed while the test pair is still in place, so that blocks taken from the
        // test allocator go back to it. Only then does the coder, which the next case uses as
        // well, get its own pair back.
        close(link);
        coder->allocate = allocate;
        coder->release = release;
        stop_counting();
    }
}

// A character count that the peer's digits make huge is no memory
// shortage: escaped text grows within what the token's bytes can hold, and
// the get answers what the payload shows (fewer characters than counted:
// 49; a payload cut short: 25), however its bytes arrive.
TEST_F(TextGet, AHugeCountGrowsWithinThePayload)
{
    // 23 digits are more than a 64-bit integer can hold, so the count cannot even be represented
    // exactly. The payload is 86 bytes, and the first case announces exactly that.
    const std::string payload = "A~" + std::string(23, '9') + " " + std::string(60, 'a');
    struct Case {
        const char *name;
        std::string wire;
        int64_t code;
    };
    const Case cases[] = {
        {"the whole payload", "\"" + std::to_string(payload.size()) + " " + payload, QXERR_CONVERT_OUT},
        {"a payload cut short", "\"" + std::to_string(payload.size() + 5) + " " + payload, QXERR_ABORTED},
    };
    for (const Case &c : cases) {
        for (int64_t chunk : {int64_t{4096}, int64_t{1}, int64_t{7}}) {
            SCOPED_TRACE(std::string(c.name) + ", reads of " + std::to_string(chunk));
            tokentest::ScriptedDevice &d = device();
            d.fake.input = c.wire;
            d.fake.read_chunk = chunk;
            link_record *link = on_device(d);
            const char *s = nullptr;
            EXPECT_EQ(QXGetString(link, &s), 0);
            EXPECT_EQ(QXError(link), c.code);
            close(link);
        }
    }
}

} // namespace

namespace {

// A UTF-8 text whose count field says fewer characters than it holds (here
// one): the atom grows by what has arrived, not a unit at a time, so the
// text comes whole, however small the reads.
TEST_F(TextGet, AnUndercountedTextInSmallReadsReadsAsInOne)
{
    for (size_t n : {size_t{300}, size_t{5000}}) {
        // Every seventh letter differs from 'a' and depends on its position: 'b' at 0, 'i' at 7,
        // 'p' at 14, 'c' at 21. A piece lost or copied twice while the atom grows would shift this
        // pattern.
        std::string text(n, 'a');
        for (size_t i = 0; i < n; i += 7)
            text[i] = static_cast<char>('b' + i % 20);
        // Letter and marker D (UTF-8), then the compact count 1.
        const std::string wire = "\"" + std::to_string(text.size() + 3) + " DDA" + text + "\n";
        // The first size takes the whole token in one read and gives the result that the reads of
        // 1 and 3 bytes have to match.
        for (int64_t chunk : {int64_t{1 << 20}, int64_t{1}, int64_t{3}}) {
            SCOPED_TRACE(std::to_string(n) + " bytes, reads of " + std::to_string(chunk));
            tokentest::ScriptedDevice &d = device();
            d.fake.input = wire;
            d.fake.read_chunk = chunk;
            link_record *link = on_device(d);
            const unsigned char *s = nullptr;
            int bytes = 0, chars = 0;
            ASSERT_TRUE(QXGetUTF8String(link, &s, &bytes, &chars)) << QXError(link);
            // The length comes from the byte count that the getter reports, so the comparison also
            // proves that this count follows the bytes received and not the single character
            // announced.
            EXPECT_EQ(std::string(reinterpret_cast<const char *>(s), static_cast<size_t>(bytes)), text);
            QXReleaseUTF8String(link, s, bytes);
            close(link);
        }
    }
}

} // namespace
