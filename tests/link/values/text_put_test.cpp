// Text puts through the public calls: every string and symbol put, empty and
// marked texts, texts that end inside a character, symbol replacement on the
// way out, reals given as text, the Characters puts and the old-style count,
// size and data, and the entry checks.
#include "link/text_fixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using texttest::cps;
using texttest::Got;
using tokentest::bytes;

namespace {

class TextPut : public texttest::TextTest {};

constexpr int kString = 0x22;
constexpr int kSymbol = 0x23;
constexpr int kReal = 0x2A;

const unsigned char *u8(const std::string &s) { return reinterpret_cast<const unsigned char *>(s.data()); }

// The next token as code points, through the UTF-32 string getter (which
// takes strings, symbols and reals alike and replaces nothing), with its type.
struct Token {
    int type = 0;
    cps text;
};

Token next_token(link_record *link)
{
    Token t;
    t.type = QXGetNext(link);
    const uint32_t *units = nullptr;
    int n = 0;
    if (QXGetUTF32String(link, &units, &n))
        t.text.assign(units, units + n);
    QXReleaseUTF32String(link, units, n);
    return t;
}

// ---- Whole strings and symbols --------------------------------------------------------------

TEST_F(TextPut, EveryStringAndSymbolPutWritesItsTypeAndText)
{
    const cps t = {'a', 0xE9, 0x20AC, 'z'};
    const auto s8 = texttest::utf8(t);
    const auto s16 = texttest::utf16(t);
    const auto s32 = texttest::utf32(t);
    const auto sb = texttest::bytes8({'a', 0xE9, 'z'});
    const std::string esc = texttest::escaped(t);
    struct Form {
        const char *name;
        int type;
        std::function<int(link_record *)> put;
        cps want;
    };
    const cps bt = {'a', 0xE9, 'z'};
    const std::vector<Form> forms = {
        {"Unicode", kString, [&](link_record *l) { return QXPutUnicodeString(l, s16.data(), 4); }, t},
        {"UCS2", kString, [&](link_record *l) { return QXPutUCS2String(l, s16.data(), 4); }, t},
        {"UTF8", kString, [&](link_record *l) { return QXPutUTF8String(l, u8(s8), static_cast<int>(s8.size())); }, t},
        {"UTF16", kString, [&](link_record *l) { return QXPutUTF16String(l, s16.data(), 4); }, t},
        {"UTF32", kString, [&](link_record *l) { return QXPutUTF32String(l, s32.data(), 4); }, t},
        {"Byte", kString, [&](link_record *l) { return QXPutByteString(l, u8(sb), 3); }, bt},
        {"escaped", kString, [&](link_record *l) { return QXPutString(l, esc.c_str()); }, t},
        {"Unicode", kSymbol, [&](link_record *l) { return QXPutUnicodeSymbol(l, s16.data(), 4); }, t},
        {"UCS2", kSymbol, [&](link_record *l) { return QXPutUCS2Symbol(l, s16.data(), 4); }, t},
        {"UTF8", kSymbol, [&](link_record *l) { return QXPutUTF8Symbol(l, u8(s8), static_cast<int>(s8.size())); }, t},
        {"UTF16", kSymbol, [&](link_record *l) { return QXPutUTF16Symbol(l, s16.data(), 4); }, t},
        {"UTF32", kSymbol, [&](link_record *l) { return QXPutUTF32Symbol(l, s32.data(), 4); }, t},
        {"Byte", kSymbol, [&](link_record *l) { return QXPutByteSymbol(l, u8(sb), 3); }, bt},
        {"escaped", kSymbol, [&](link_record *l) { return QXPutSymbol(l, esc.c_str()); }, t},
    };
    link_record *link = loopback();
    for (const Form &f : forms) {
        SCOPED_TRACE(std::string(f.name) + (f.type == kString ? " string" : " symbol"));
        ASSERT_TRUE(f.put(link)) << QXError(link);
        const Token got = next_token(link);
        EXPECT_EQ(got.type, f.type);
        EXPECT_EQ(got.text, f.want);
        EXPECT_TRUE(unread(link).empty()) << "one whole token with its newline";
    }
}

TEST_F(TextPut, EmptyAndMarkedTexts)
{
    link_record *link = loopback();
    // Empty texts, a NULL one among them when its length is 0.
    ASSERT_TRUE(QXPutString(link, ""));
    ASSERT_TRUE(QXPutUTF8String(link, nullptr, 0));
    ASSERT_TRUE(QXPutUTF16Symbol(link, nullptr, 0));
    ASSERT_TRUE(QXPutUTF32String(link, nullptr, 0));
    for (int type : {kString, kString, kSymbol, kString}) {
        const Token got = next_token(link);
        EXPECT_EQ(got.type, type);
        EXPECT_TRUE(got.text.empty());
    }

    // UTF-16 with a byte-order mark in either order: the mark is dropped,
    // the units are read in the order it gives.
    const std::vector<uint16_t> native = {0xFEFF, 'h', 0x20AC, 0xD83D, 0xDE00};
    std::vector<uint16_t> swapped;
    for (uint16_t u : native)
        swapped.push_back(static_cast<uint16_t>((u >> 8) | (u << 8)));
    const cps want = {'h', 0x20AC, 0x1F600};
    for (const std::vector<uint16_t> *units : std::vector<const std::vector<uint16_t> *>{&native, &swapped}) {
        ASSERT_TRUE(QXPutUTF16String(link, units->data(), static_cast<int>(units->size()))) << QXError(link);
        const Token got = next_token(link);
        EXPECT_EQ(got.text, want);
        ASSERT_TRUE(QXPutUTF16Symbol(link, units->data(), static_cast<int>(units->size()))) << QXError(link);
        EXPECT_EQ(next_token(link).text, want);
    }
    // UTF-32 likewise, the units counted with the mark.
    const std::vector<uint32_t> u32 = {0xFEFF, 'A', 0x1F600};
    const std::vector<uint32_t> u32_swapped = {0xFFFE0000u, 0x41000000u, 0x00F60100u};
    for (const std::vector<uint32_t> *units : {&u32, &u32_swapped}) {
        ASSERT_TRUE(QXPutUTF32String(link, units->data(), 3)) << QXError(link);
        EXPECT_EQ(next_token(link).text, (cps{'A', 0x1F600}));
    }
    // A UTF-8 mark is dropped too.
    const std::string marked = "\xEF\xBB\xBFok";
    ASSERT_TRUE(QXPutUTF8String(link, u8(marked), static_cast<int>(marked.size())));
    EXPECT_EQ(next_token(link).text, texttest::from_ascii("ok"));
    EXPECT_TRUE(unread(link).empty());
}

TEST_F(TextPut, NoTextWhereALengthSaysThereIsOneIsRefused)
{
    const std::vector<std::function<int(link_record *)>> puts = {
        [](link_record *l) { return QXPutUTF8String(l, nullptr, 3); },
        [](link_record *l) { return QXPutUTF16String(l, nullptr, 3); },
        [](link_record *l) { return QXPutUTF32String(l, nullptr, 3); },
        [](link_record *l) { return QXPutUCS2Symbol(l, nullptr, 3); },
        [](link_record *l) { return QXPutByteString(l, nullptr, 3); },
        [](link_record *l) { return QXPutString(l, nullptr); },
        [](link_record *l) { return QXPutSymbol(l, nullptr); },
        [](link_record *l) { return QXPutUTF8Symbol(l, nullptr, 1); },
    };
    for (size_t i = 0; i < puts.size(); ++i) {
        SCOPED_TRACE(i);
        link_record *link = loopback();
        EXPECT_FALSE(puts[i](link));
        EXPECT_EQ(QXError(link), 47);
        EXPECT_TRUE(unread(link).empty());
        close(link);
    }
    EXPECT_FALSE(QXPutString(nullptr, "x"));
    EXPECT_FALSE(QXPutUTF8String(nullptr, u8("x"), 1));
}

// A whole text, or the last piece of one, that ends inside a character
// leaves nothing on the wire, fails with 48, and the next put starts afresh.
TEST_F(TextPut, ATextEndingInsideACharacterFailsWith48)
{
    const std::string cut_char = "ab\xE2\x82";   // a three-byte character cut after two
    const std::string cut_mark = "\xEF\xBB";      // a mark cut after two bytes
    const std::string lead_only = "z\xF0\x9F\x98"; // four-byte character cut after three
    const std::vector<uint16_t> lead = {'a', 0xD83D};
    const std::vector<uint16_t> mark_then_lead = {0xFEFF, 0xD83D};
    struct Case {
        const char *name;
        std::function<int(link_record *)> put;
    };
    const std::vector<Case> cases = {
        {"UTF-8 cut in a character", [&](link_record *l) { return QXPutUTF8String(l, u8(cut_char), 4); }},
        {"UTF-8 cut in a mark", [&](link_record *l) { return QXPutUTF8String(l, u8(cut_mark), 2); }},
        {"UTF-8 cut in a four-byte character", [&](link_record *l) { return QXPutUTF8Symbol(l, u8(lead_only), 4); }},
        {"UTF-16 ending in a lead surrogate", [&](link_record *l) { return QXPutUTF16String(l, lead.data(), 2); }},
        {"UTF-16 mark and a lead surrogate", [&](link_record *l) { return QXPutUTF16Symbol(l, mark_then_lead.data(), 2); }},
        {"last UTF-8 piece cut in a character",
         [&](link_record *l) { return QXPutNext(l, kString) && QXPutUTF8Characters(l, 0, u8("a\xE2\x82"), 3); }},
        {"UTF-8 pieces, the last cut in a character",
         [&](link_record *l) {
             return QXPutNext(l, kString) && QXPutUTF8Characters(l, 1, u8("ab"), 2) &&
                    QXPutUTF8Characters(l, 0, u8(cut_char.substr(2)), 2);
         }},
        {"last UTF-16 piece ending in a lead surrogate",
         [&](link_record *l) { return QXPutNext(l, kSymbol) && QXPutUTF16Characters(l, 0, lead.data(), 2); }},
    };
    for (const char *formats : {"", "1", "4", "6"}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + " over formats " + formats);
            link_record *link = *formats ? loopback(tokentest::with_formats(formats)) : loopback();
            EXPECT_FALSE(c.put(link));
            EXPECT_EQ(QXError(link), 48);
            EXPECT_TRUE(unread(link).empty()) << tokentest::hex(unread(link));
            ASSERT_TRUE(QXClearError(link));
            ASSERT_TRUE(QXPutString(link, "next")) << QXError(link);
            const Token got = next_token(link);
            EXPECT_EQ(got.type, kString);
            EXPECT_EQ(got.text, texttest::from_ascii("next"));
            EXPECT_TRUE(unread(link).empty());
            close(link);
        }
    }
}

TEST_F(TextPut, SymbolPutsWriteTheWireNameAndStringPutsDoNot)
{
    const cps local = texttest::from_ascii("Loc`x");
    const cps wire = texttest::from_ascii("Wire`x");
    for (unsigned bit : texttest::kCallers) {
        SCOPED_TRACE(texttest::caller_name(bit));
        link_record *link = loopback();
        ASSERT_EQ(QXSetSymbolReplacement(link, "Loc", 3, "Wire", 4), 0);
        count_atoms();
        ASSERT_TRUE(texttest::put_text(link, bit, local, true)) << QXError(link);
        ASSERT_TRUE(texttest::put_text(link, bit, local, false));
        // Not the context of a pair: unchanged.
        ASSERT_TRUE(texttest::put_text(link, bit, texttest::from_ascii("Locx"), true));
        EXPECT_EQ(live(), 0) << "the rewritten copy is freed";
        stop_counting();
        EXPECT_EQ(next_token(link).text, wire);
        EXPECT_EQ(next_token(link).text, local);
        EXPECT_EQ(next_token(link).text, texttest::from_ascii("Locx"));
        // The 64-bit UCS-2 form replaces as its 32-bit twin does.
        const auto units = texttest::ucs2(local);
        ASSERT_TRUE(QXPutUnicodeSymbol(link, units.data(), static_cast<int64_t>(units.size())));
        EXPECT_EQ(next_token(link).text, wire);
        close(link);
    }
}

// ---- Reals given as text ----------------------------------------------------------------------

// A real put in one caller encoding: the text is given as code points with
// its end unit and whatever follows it in the caller's buffer.
struct RealForm {
    const char *name;
    unsigned bit; // the getter of the same encoding reads it back
    // Puts units [0, count) (the counted forms also see the unit after);
    // the buffer is the caller's, rewritten in place.
    std::function<int(link_record *, std::vector<uint32_t> &, int)> put;
};

template <class Unit> std::vector<Unit> narrow(const std::vector<uint32_t> &v)
{
    return std::vector<Unit>(v.begin(), v.end());
}
template <class Unit> void widen(const std::vector<Unit> &v, std::vector<uint32_t> &out)
{
    out.assign(v.begin(), v.end());
}

template <class Unit, class Fn> int via(std::vector<uint32_t> &buffer, Fn fn)
{
    std::vector<Unit> b = narrow<Unit>(buffer);
    const int r = fn(b.data());
    widen(b, buffer);
    return r;
}

const RealForm kRealForms[] = {
    {"Unicode", QX_CALLER_UCS2,
     [](link_record *l, std::vector<uint32_t> &b, int) {
         return via<uint16_t>(b, [&](uint16_t *t) { return QXPutRealUnicodeString0(l, t); });
     }},
    {"UCS2", QX_CALLER_UCS2,
     [](link_record *l, std::vector<uint32_t> &b, int) {
         return via<uint16_t>(b, [&](uint16_t *t) { return QXPutRealUCS2String0(l, t); });
     }},
    {"Byte", QX_CALLER_BYTES,
     [](link_record *l, std::vector<uint32_t> &b, int) {
         return via<unsigned char>(b, [&](unsigned char *t) { return QXPutRealByteString0(l, t); });
     }},
    {"UTF8", QX_CALLER_UTF8,
     [](link_record *l, std::vector<uint32_t> &b, int n) {
         return via<unsigned char>(b, [&](unsigned char *t) { return QXPutRealUTF8String0(l, t, n); });
     }},
    {"UTF16", QX_CALLER_UTF16,
     [](link_record *l, std::vector<uint32_t> &b, int n) {
         return via<uint16_t>(b, [&](uint16_t *t) { return QXPutRealUTF16String0(l, t, n); });
     }},
    {"UTF32", QX_CALLER_UTF32,
     [](link_record *l, std::vector<uint32_t> &b, int n) {
         return via<uint32_t>(b, [&](uint32_t *t) { return QXPutRealUTF32String0(l, t, n); });
     }},
};

cps ascii_units(const std::string &s) { return cps(s.begin(), s.end()); }

TEST_F(TextPut, RealTextsGoOutInENotationAndComeBackInKernelForm)
{
    struct Case {
        std::string kernel;    // the caller's text (its end unit follows)
        std::string rewritten; // the caller's buffer afterwards, its end unit included
        std::string wire;      // the token's text
        std::string back;      // what the 0 getter gives
    };
    using namespace std::string_literals;
    const Case cases[] = {
        {"1.5*^10", "1.5e10\0\0"s, "1.5e10", "1.5*^10"},
        {"1.5`16*^10", "1.5e10\0`16\0"s, "1.5e10\0`16"s, "1.5`16*^10"},
        {"1.5`16", "1.5\0`16"s, "1.5\0`16"s, "1.5`16"},
        {"-2.25`20.5*^-300", "-2.25e-300\0`20.5\0"s, "-2.25e-300\0`20.5"s, "-2.25`20.5*^-300"},
        {"2.5", "2.5\0"s, "2.5", "2.5"},
        {"1e5", "1e5\0"s, "1e5", "1*^5"},
        {"3.`", "3.\0`"s, "3.\0`"s, "3.`"},
    };
    link_record *link = loopback();
    for (const RealForm &f : kRealForms) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(f.name) + " " + c.kernel);
            std::vector<uint32_t> buffer = ascii_units(c.kernel + '\0');
            ASSERT_TRUE(f.put(link, buffer, static_cast<int>(c.kernel.size()))) << QXError(link);
            EXPECT_EQ(buffer, ascii_units(c.rewritten)) << "the caller's buffer is rewritten";
            ASSERT_EQ(QXGetNext(link), kReal);
            // The wire text, as the raw bytes of a text read whole.
            const Got g = texttest::get_text(link, f.bit, false, true);
            ASSERT_TRUE(g.ok) << g.error;
            EXPECT_EQ(g.text, texttest::units_of(f.bit, ascii_units(c.back)));
        }
    }
    // The e-notation itself, as a number parser reads it: the string
    // getters cut it at its first unit of 32 or less.
    for (const RealForm &f : kRealForms) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(f.name) + " " + c.kernel);
            std::vector<uint32_t> buffer = ascii_units(c.kernel + '\0');
            ASSERT_TRUE(f.put(link, buffer, static_cast<int>(c.kernel.size())));
            const Got g = texttest::get_text(link, f.bit);
            ASSERT_TRUE(g.ok) << g.error;
            EXPECT_EQ(g.text, texttest::units_of(f.bit, ascii_units(c.wire.substr(0, c.wire.find('\0')))));
        }
    }
    EXPECT_TRUE(unread(link).empty());
}

TEST_F(TextPut, RealTextsWithoutAnEndOrWithoutTextAreRefused)
{
    link_record *link = loopback();
    // NULL in every form: 47, nothing written.
    EXPECT_FALSE(QXPutRealUnicodeString0(link, nullptr));
    EXPECT_EQ(QXError(link), 47);
    const std::vector<std::function<int(link_record *)>> nulls = {
        [](link_record *l) { return QXPutRealUCS2String0(l, nullptr); },
        [](link_record *l) { return QXPutRealByteString0(l, nullptr); },
        [](link_record *l) { return QXPutRealUTF8String0(l, nullptr, 3); },
        [](link_record *l) { return QXPutRealUTF16String0(l, nullptr, 3); },
        [](link_record *l) { return QXPutRealUTF32String0(l, nullptr, 3); },
    };
    for (size_t i = 0; i < nulls.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(QXClearError(link));
        EXPECT_FALSE(nulls[i](link));
        EXPECT_EQ(QXError(link), 47);
    }
    EXPECT_TRUE(unread(link).empty());

    // The counted forms look for the end unit among their units and the one
    // after them, and no further.
    for (size_t i = 3; i < std::size(kRealForms); ++i) {
        const RealForm &f = kRealForms[i];
        SCOPED_TRACE(f.name);
        ASSERT_TRUE(QXClearError(link));
        std::vector<uint32_t> buffer = ascii_units("1.5*^10xy z");
        const std::vector<uint32_t> before = buffer;
        EXPECT_FALSE(f.put(link, buffer, 7));
        EXPECT_EQ(QXError(link), 47);
        EXPECT_EQ(buffer, before) << "left unchanged";
        EXPECT_TRUE(unread(link).empty());
        // The unit right after the count may end it; so may a blank.
        ASSERT_TRUE(QXClearError(link));
        buffer = ascii_units("1.5*^10 tail");
        ASSERT_TRUE(f.put(link, buffer, 7)) << QXError(link);
        EXPECT_EQ(buffer, ascii_units(std::string("1.5e10 \0tail", 12)));
        EXPECT_EQ(next_token(link).text, ascii_units("1.5e10"));
        buffer = ascii_units("2.5 rest");
        ASSERT_TRUE(f.put(link, buffer, 8)) << "the end unit lies inside the count";
        EXPECT_EQ(next_token(link).text, ascii_units("2.5"));
    }
}

// ---- Pieces ----------------------------------------------------------------------------------

TEST_F(TextPut, CharactersPutsMakeOneTokenOfTheirPieces)
{
    link_record *link = loopback();
    // Three UTF-8 pieces, the first announcing what is still to come: the
    // token ends with the third.
    const std::string p1 = "ab\xC3\xA9", p2 = "\xE2\x82\xAC", p3 = "z";
    ASSERT_TRUE(QXPutType(link, kString));
    ASSERT_TRUE(QXPutUTF8Characters(link, 2, u8(p1), 4)) << QXError(link);
    ASSERT_TRUE(QXPutUTF8Characters(link, 1, u8(p2), 3)) << QXError(link);
    const bytes partial = unread(link);
    EXPECT_TRUE(partial.empty() || partial.back() != '\n') << "no newline before the last piece";
    ASSERT_TRUE(QXPutUTF8Characters(link, 0, u8(p3), 1)) << QXError(link);
    Token got = next_token(link);
    EXPECT_EQ(got.type, kString);
    EXPECT_EQ(got.text, (cps{'a', 'b', 0xE9, 0x20AC, 'z'}));
    EXPECT_TRUE(unread(link).empty());

    // One piece per form; a UTF-32 piece of 5 units converts 5 units.
    const std::vector<uint16_t> u16 = {'x', 0xD83D, 0xDE00, 0x3A9};
    const std::vector<uint32_t> u32 = {'1', '2', 0x1F600, '4', '5'};
    const std::string b8 = "k\xE9";
    struct Piece {
        const char *name;
        std::function<int(link_record *)> put;
        cps want;
    };
    const std::vector<Piece> pieces = {
        {"16Bit", [&](link_record *l) { return QXPut16BitCharacters(l, 0, u16.data() + 3, 1); }, {0x3A9}},
        {"UCS2", [&](link_record *l) { return QXPutUCS2Characters(l, 0, u16.data(), 1); }, {'x'}},
        {"UTF16", [&](link_record *l) { return QXPutUTF16Characters(l, 0, u16.data(), 4); }, {'x', 0x1F600, 0x3A9}},
        {"UTF32", [&](link_record *l) { return QXPutUTF32Characters(l, 0, u32.data(), 5); }, u32},
        {"8Bit", [&](link_record *l) { return QXPut8BitCharacters(l, 0, u8(b8), 2); }, {'k', 0xE9}},
        {"7Bit", [&](link_record *l) { return QXPut7BitCharacters(l, 0, "a\\:20ACb", 8, 3); }, {'a', 0x20AC, 'b'}},
    };
    for (const Piece &p : pieces) {
        SCOPED_TRACE(p.name);
        ASSERT_TRUE(QXPutType(link, kSymbol));
        ASSERT_TRUE(p.put(link)) << QXError(link);
        got = next_token(link);
        EXPECT_EQ(got.type, kSymbol);
        EXPECT_EQ(got.text, p.want);
        EXPECT_TRUE(unread(link).empty());
    }

}

TEST_F(TextPut, CountSizeAndDataAnnounceAndCarryEscapedText)
{
    link_record *link = loopback();
    // Count and bytes announced, then the data in two pieces.
    ASSERT_TRUE(QXPutType(link, kString));
    ASSERT_TRUE(QXPut7BitCount(link, 3, 8)) << QXError(link);
    ASSERT_TRUE(QXPutData(link, "a\\:20", 5)) << QXError(link);
    ASSERT_TRUE(QXPutData(link, "ACb", 3)) << QXError(link);
    Token got = next_token(link);
    EXPECT_EQ(got.type, kString);
    EXPECT_EQ(got.text, (cps{'a', 0x20AC, 'b'}));

    // Only the bytes announced: the characters are counted as they come.
    ASSERT_TRUE(QXPutType(link, kSymbol));
    ASSERT_TRUE(QXPutSize(link, 6)) << QXError(link);
    ASSERT_TRUE(QXPutData(link, "ab\\012", 6)) << QXError(link);
    got = next_token(link);
    EXPECT_EQ(got.type, kSymbol);
    EXPECT_EQ(got.text, (cps{'a', 'b', '\n'}));
    EXPECT_TRUE(unread(link).empty());

    // An empty text announced as such.
    ASSERT_TRUE(QXPutType(link, kString));
    ASSERT_TRUE(QXPut7BitCount(link, 0, 0)) << QXError(link);
    got = next_token(link);
    EXPECT_EQ(got.type, kString);
    EXPECT_TRUE(got.text.empty());
    EXPECT_TRUE(unread(link).empty());
}

// ---- The entry checks ----------------------------------------------------------------------------

TEST_F(TextPut, WordTenConnectsWholePutsOnlyAndOtherWordsRefuse)
{
    // 10 on a device that will not connect: a whole put tries, a piece
    // does not.
    tokentest::ScriptedDevice &d = device();
    link_record *link = unconnected(d);
    ASSERT_NE(link, nullptr);
    d.fake.answer(QXDEVICE_CONNECT, 41);
    EXPECT_FALSE(QXPutString(link, "abc"));
    EXPECT_EQ(QXError(link), 10);
    EXPECT_EQ(d.fake.count(QXDEVICE_CONNECT), 1);
    EXPECT_FALSE(QXPutUTF8Characters(link, 0, u8("x"), 1));
    EXPECT_FALSE(QXPut7BitCount(link, 1, 1));
    EXPECT_FALSE(QXPutSize(link, 1));
    EXPECT_FALSE(QXPutData(link, "x", 1));
    EXPECT_EQ(QXError(link), 10);
    EXPECT_EQ(d.fake.count(QXDEVICE_CONNECT), 1) << "pieces never connect";
    // A real put rewrites the caller's text though the link refuses.
    d.fake.answer(QXDEVICE_CONNECT, 41);
    unsigned char real[] = "1.5*^10";
    EXPECT_FALSE(QXPutRealByteString0(link, real));
    EXPECT_STREQ(reinterpret_cast<const char *>(real), "1.5e10");
    EXPECT_EQ(d.fake.count(QXDEVICE_CONNECT), 2);

    // Once the device connects, the whole put goes out and pieces work.
    d.fake.input = texttest::own_greeting(env);
    ASSERT_TRUE(QXPutSymbol(link, "abc")) << QXError(link);
    EXPECT_EQ(QXError(link), 0);
    ASSERT_TRUE(QXPutType(link, kString));
    ASSERT_TRUE(QXPutUTF8Characters(link, 0, u8("x"), 1)) << QXError(link);
    ASSERT_TRUE(QXFlush(link));
    const bytes want = wire_of([](link_record *l) {
        QXPutSymbol(l, "abc");
        QXPutUTF8String(l, u8("x"), 1);
    });
    const std::string &w = d.fake.written;
    ASSERT_GE(w.size(), want.size());
    EXPECT_EQ(bytes(w.end() - static_cast<std::ptrdiff_t>(want.size()), w.end()), want);

    // Any other word refuses every put and stays; nothing is written.
    link_record *other = loopback();
    QXSetError(other, 25);
    for (unsigned bit : texttest::kCallers)
        for (bool symbol : {false, true})
            EXPECT_FALSE(texttest::put_text(other, bit, texttest::from_ascii("t"), symbol));
    unsigned char r2[] = "2.5";
    EXPECT_FALSE(QXPutRealByteString0(other, r2));
    EXPECT_FALSE(QXPut8BitCharacters(other, 0, u8("x"), 1));
    EXPECT_FALSE(QXPutFunction(other, "f", 0));
    EXPECT_EQ(QXError(other), 25);
    EXPECT_TRUE(unread(other).empty());
}

} // namespace
