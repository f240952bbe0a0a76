/*
 * Pins down what the functions of text/utf.h answer, both for well-formed text and for text that
 * is cut short, overlong, out of range or in swapped byte order. A small model built by bit
 * pattern, encode_in with shortest_length and is_scalar, gives expected results that owe nothing
 * to the code under test: the validator is held against a set of prefixes made from it, and the
 * UTF-8 maker against its bytes. The walking functions mostly run on ExactBuffer copies, so that a
 * read past the text shows under AddressSanitizer. In makers and steppers the size argument
 * carries the room in and the units written out, which is why the tests set it again before a
 * further call.
 */
#include "text/utf.h"

#include "support/exact_buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

using testsupport::ExactBuffer;

namespace {

using Bytes = std::vector<unsigned char>;
using Units = std::vector<uint16_t>;
using Codes = std::vector<uint32_t>;

// Encodes code point c by bit pattern in exactly `length` bytes (an overlong
// form when c would fit fewer).
Bytes encode_in(uint32_t c, int length)
{
    if (length == 1)
        return {static_cast<unsigned char>(c)};
    // Indexed by length. Lengths 2 to 4 reach this table, so the first two slots just keep the
    // index simple.
    static const unsigned lead[5] = {0, 0, 0xC0, 0xE0, 0xF0};
    Bytes out(static_cast<size_t>(length));
    // Works from the last byte back, six bits at a time, so that what is left in c belongs to the
    // lead byte. For 0x20AC in three bytes it stores 0xAC, then 0x82, and leaves 2, which makes
    // the lead 0xE2.
    for (int i = length - 1; i > 0; --i, c >>= 6)
        out[static_cast<size_t>(i)] = static_cast<unsigned char>(0x80 | (c & 0x3F));
    // What is left of c must fit the free bits of the lead. The largest value used here, 0x1FFFFF
    // in four bytes, leaves 7 and gives 0xF7. An overlong form needs no special care: 0x41 in two
    // bytes comes out as 0xC1 0x81.
    out[0] = static_cast<unsigned char>(lead[length] | c);
    return out;
}

// Surrogates get 3 and values above 0x10FFFF get 4, although neither has a valid encoding. The
// tests rely on this to build the forms that must be refused.
int shortest_length(uint32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

bool is_scalar(uint32_t c) { return c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF); }

// Stores the bytes as if they had already been accepted, with no check, so a test can start from a
// chosen prefix. The tests pass one to four bytes.
utfchar_record utf8_record(const Bytes &bytes)
{
    utfchar_record r{};
    r.kind = QX_UTFCHAR_UTF8;
    for (unsigned char b : bytes)
        r.units.bytes[r.count++] = b;
    return r;
}

// Offers the bytes one at a time as a converter does; true when every byte
// is accepted and the record is then complete.
bool validator_accepts(const Bytes &bytes)
{
    utfchar_record r{};
    r.kind = QX_UTFCHAR_UTF8;
    for (unsigned char b : bytes) {
        // The byte is judged against the earlier ones alone, so it must be stored and counted
        // after the check, not before.
        if (!qx_utf8_is_valid_next_byte(&r, b))
            return false;
        r.units.bytes[r.count++] = b;
    }
    // Catches a text that ends early, such as 0xE2 0x82, where both bytes are accepted but the
    // character is not whole. The comparison with 1 matters because the function can also answer
    // -1, which would count as true.
    return qx_utfchar_is_done(&r) == 1;
}

uint64_t prefix_key(const unsigned char *b, int length)
{
    // The length sits above the low 32 bits so that prefixes ending in zero bytes stay distinct
    // from shorter ones. 0xC3 0xA9 becomes 0x20000A9C3. At most four bytes fit below the length.
    uint64_t key = static_cast<uint64_t>(length) << 32;
    for (int i = 0; i < length; ++i)
        key |= static_cast<uint64_t>(b[i]) << (8 * i);
    return key;
}

// Every prefix of the shortest encoding of every scalar value: a small
// reference for which byte may follow which.
const std::unordered_set<uint64_t> &well_formed_prefixes()
{
    // Built on first use and then kept for the whole run, since going through all code points is
    // slow. Both reference tests share it.
    static const std::unordered_set<uint64_t> set = [] {
        std::unordered_set<uint64_t> s;
        for (uint32_t c = 0; c <= 0x10FFFF; ++c) {
            // Leaving out surrogates keeps 0xED 0xA0 out of the set, just as using the shortest
            // length keeps out 0xE0 0x80. The set thus holds the second-byte limits without
            // stating them.
            if (!is_scalar(c))
                continue;
            const Bytes e = encode_in(c, shortest_length(c));
            for (size_t n = 1; n <= e.size(); ++n)
                s.insert(prefix_key(e.data(), static_cast<int>(n)));
        }
        return s;
    }();
    return set;
}

} // namespace

TEST(Utf8ByteTests, LeadAndContinuationBytesByPatternAndByRange)
{
    struct Row {
        int byte, size, header, secondary, wellformed_length;
    };
    // The first three answers go by bit pattern, the last by what can start a well-formed
    // character. They part at 0xC0, 0xC1 and 0xF5 to 0xF7: these look like leads of two or four
    // bytes, yet their well-formed length is -1.
    const Row rows[] = {
        {0x00, 1, 1, 0, 1},  {0x41, 1, 1, 0, 1},  {0x7F, 1, 1, 0, 1},  {0x80, 0, 0, 1, -1},
        {0xBF, 0, 0, 1, -1}, {0xC0, 2, 1, 0, -1}, {0xC1, 2, 1, 0, -1}, {0xC2, 2, 1, 0, 2},
        {0xDF, 2, 1, 0, 2},  {0xE0, 3, 1, 0, 3},  {0xEF, 3, 1, 0, 3},  {0xF0, 4, 1, 0, 4},
        {0xF4, 4, 1, 0, 4},  {0xF5, 4, 1, 0, -1}, {0xF7, 4, 1, 0, -1}, {0xF8, 0, 0, 0, -1},
        {0xFF, 0, 0, 0, -1},
        {0x141, 1, 1, 0, 1}, // only the low 8 bits count
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.byte);
        EXPECT_EQ(qx_get_sizeof_utf8_char(r.byte), r.size);
        EXPECT_EQ(qx_byte_is_utf8_header_and_get_size(r.byte), r.size);
        EXPECT_EQ(qx_byte_is_utf8_header(r.byte), r.header);
        EXPECT_EQ(qx_byte_is_utf8_secondary(r.byte), r.secondary);
        EXPECT_EQ(qx_utf8_character_length_from_header(r.byte), r.wellformed_length);
    }
}

TEST(Utf8Validation, ExamplesOfTheWellFormedTable)
{
    EXPECT_TRUE(validator_accepts({0xE0, 0xA0, 0x80}));
    EXPECT_FALSE(validator_accepts({0xE0, 0x80, 0x80})); // overlong
    EXPECT_TRUE(validator_accepts({0xED, 0x9F, 0xBF}));
    EXPECT_FALSE(validator_accepts({0xED, 0xA0, 0x80})); // surrogate
    EXPECT_TRUE(validator_accepts({0xF4, 0x8F, 0xBF, 0xBF}));
    EXPECT_FALSE(validator_accepts({0xF4, 0x90, 0x80, 0x80})); // above 10FFFF
    // 0xC0 and 0xC1 could start nothing but overlong forms, 0xF5 lies above the range, and 0x80 is
    // a continuation byte, so each must fail as a first byte.
    for (int first : {0xC0, 0xC1, 0xF5, 0x80}) {
        utfchar_record empty{};
        EXPECT_EQ(qx_utf8_is_valid_next_byte(&empty, first), 0) << first;
    }
    EXPECT_EQ(qx_utf8_is_valid_next_byte(nullptr, 0x41), 0);
    // Nothing follows a whole four-byte character.
    utfchar_record full = utf8_record({0xF0, 0x9F, 0x98, 0x80});
    EXPECT_EQ(qx_utf8_is_valid_next_byte(&full, 0x80), 0);
}

TEST(Utf8Validation, AgreesWithReferenceOnEveryOneAndTwoByteSequence)
{
    const auto &ok = well_formed_prefixes();
    for (int b0 = 0; b0 < 256; ++b0) {
        const unsigned char one[1] = {static_cast<unsigned char>(b0)};
        // The kind stays zero here, so the validator is expected to answer for a first byte
        // without it being set.
        utfchar_record empty{};
        ASSERT_EQ(qx_utf8_is_valid_next_byte(&empty, b0) == 1, ok.count(prefix_key(one, 1)) == 1)
            << b0;
        const utfchar_record r = utf8_record({one[0]});
        for (int b1 = 0; b1 < 256; ++b1) {
            const unsigned char two[2] = {one[0], static_cast<unsigned char>(b1)};
            // A first byte that is a whole character, or that cannot start one, has no two-byte
            // prefix in the set. After 0x41 or 0xFF, therefore, all 256 second bytes must be
            // refused.
            ASSERT_EQ(qx_utf8_is_valid_next_byte(&r, b1) == 1, ok.count(prefix_key(two, 2)) == 1)
                << b0 << " " << b1;
        }
    }
}

TEST(Utf8Validation, AgreesWithReferenceAfterEveryLongerWellFormedPrefix)
{
    const auto &ok = well_formed_prefixes();
    for (uint64_t key : ok) {
        const int length = static_cast<int>(key >> 32);
        // Prefixes of one byte are covered by the test of one- and two-byte sequences.
        if (length < 2)
            continue;
        // Room for a prefix of four bytes and the candidate after it.
        unsigned char b[5];
        for (int i = 0; i < length; ++i)
            b[i] = static_cast<unsigned char>(key >> (8 * i));
        const utfchar_record r = utf8_record(Bytes(b, b + length));
        // A converter offers no byte after a whole character; only a whole
        // four-byte one must refuse every further byte.
        if (qx_utfchar_is_done(&r) == 1 && length < 4)
            continue;
        for (int c = 0; c < 256; ++c) {
            b[length] = static_cast<unsigned char>(c);
            // The length is tested first because prefix_key cannot take five bytes: the fifth
            // would be shifted by 32 and run into the length.
            const bool expected = length < 4 && ok.count(prefix_key(b, length + 1)) == 1;
            if ((qx_utf8_is_valid_next_byte(&r, c) == 1) != expected)
                FAIL() << "prefix of " << length << " bytes from " << int(b[0]) << ", next " << c;
        }
    }
}

TEST(Utf8Validation, EveryCodePointAcceptedAndItsOverlongAndOutOfRangeFormsRefused)
{
    for (uint32_t c = 0; c <= 0x10FFFF; ++c) {
        const int shortest = shortest_length(c);
        ASSERT_EQ(validator_accepts(encode_in(c, shortest)), is_scalar(c)) << std::hex << c;
        // For 0x41 this tries two, three and four bytes. For a surrogate it tries the four-byte
        // form, the three-byte one having been refused just above.
        for (int longer = shortest + 1; longer <= 4; ++longer)
            ASSERT_FALSE(validator_accepts(encode_in(c, longer))) << std::hex << c << " in " << longer;
    }
    // 0x1FFFFF is the most that four bytes can hold, 3 bits in the lead and 18 in the rest, so
    // this covers the remaining values of the pattern.
    for (uint32_t c = 0x110000; c <= 0x1FFFFF; ++c)
        ASSERT_FALSE(validator_accepts(encode_in(c, 4))) << std::hex << c;
}

TEST(UtfRecords, IsDoneByKind)
{
    auto rec = [](int16_t kind, int32_t count, uint32_t first, uint32_t second = 0) {
        utfchar_record r{};
        r.kind = kind;
        r.count = count;
        if (kind == QX_UTFCHAR_UTF16) {
            r.units.u16[0] = static_cast<uint16_t>(first);
            r.units.u16[1] = static_cast<uint16_t>(second);
        } else {
            r.units.bytes[0] = static_cast<unsigned char>(first);
        }
        return r;
    };
    struct Row {
        utfchar_record r;
        int done;
    };
    // For kind 1 the count must equal the length the lead byte calls for: 0x41 is done at 1 but
    // not at 2, and 0xC1 and 0xF5 are not done even at their pattern length. Kind 2 is more
    // lenient, as 0x0041 with a count of 3 is still done. Kind 3 needs a count of 4, and the
    // unknown kind 7 is not done.
    const Row rows[] = {
        {rec(1, 0, 0x41), 0},      {rec(1, 1, 0x41), 1},    {rec(1, 2, 0x41), 0},
        {rec(1, 2, 0xC3), 1},      {rec(1, 1, 0xC3), 0},    {rec(1, 2, 0xC1), 0},
        {rec(1, 3, 0xE2), 1},      {rec(1, 4, 0xF4), 1},    {rec(1, 4, 0xF5), 0},
        {rec(1, 1, 0x80), 0},      {rec(2, 1, 0xD83D), 0},  {rec(2, 2, 0xD83D, 0xDE00), 1},
        {rec(2, 1, 0x0041), 1},    {rec(2, 3, 0x0041), 1},  {rec(2, 0, 0x0041), 0},
        {rec(3, 3, 0), 0},         {rec(3, 4, 0), 1},       {rec(7, 1, 0x41), 0},
    };
    for (size_t i = 0; i < std::size(rows); ++i)
        EXPECT_EQ(qx_utfchar_is_done(&rows[i].r), rows[i].done) << "row " << i;
    // Null has its own answer, apart from 0 for an unfinished character, so callers should compare
    // with 1 and not test for nonzero.
    EXPECT_EQ(qx_utfchar_is_done(nullptr), -1);
}

TEST(Utf16UnitTests, TrailSurrogatesAreTheOnlyNonHeaders)
{
    // The values sit on the edges: 0xD7FF and 0xE000 lie just outside the surrogates, and 0xD800
    // and 0xDBFF are the first and last leads. A lead counts as a header because a character
    // starts with it.
    for (uint32_t u : {0x0000u, 0x0041u, 0xD7FFu, 0xD800u, 0xDBFFu, 0xE000u, 0xFFFFu}) {
        EXPECT_EQ(qx_short_is_utf16_header(static_cast<uint16_t>(u)), 1) << u;
        EXPECT_EQ(qx_short_is_utf16_secondary(static_cast<uint16_t>(u)), 0) << u;
    }
    for (uint32_t u : {0xDC00u, 0xDE00u, 0xDFFFu}) {
        EXPECT_EQ(qx_short_is_utf16_header(static_cast<uint16_t>(u)), 0) << u;
        EXPECT_EQ(qx_short_is_utf16_secondary(static_cast<uint16_t>(u)), 1) << u;
    }
}

TEST(ByteOrder, SwapMarksAndEndianTests)
{
    unsigned char two[2] = {1, 2};
    qx_switch_byte_order(two, 2);
    EXPECT_EQ(two[0], 2);
    EXPECT_EQ(two[1], 1);
    unsigned char four[4] = {1, 2, 3, 4};
    qx_switch_byte_order(four, 4);
    EXPECT_EQ(Bytes(four, four + 4), (Bytes{4, 3, 2, 1}));
    // There is no result to look at; the call passes by returning.
    qx_switch_byte_order(nullptr, 2);

    struct Row {
        Bytes bytes;
        int utf16, utf32;
    };
    // Answers are 0 for little-endian, 1 for big-endian and 2 for no mark. In the first row both
    // functions answer 0, since 0xFF 0xFE 0x00 0x00 is the UTF-32 mark and also a UTF-16 mark
    // followed by a zero unit. Code that has to tell the two apart cannot go by the UTF-16 answer
    // alone.
    const Row rows[] = {
        {{0xFF, 0xFE, 0x00, 0x00}, 0, 0}, {{0xFE, 0xFF, 0x00, 0x00}, 1, 2},
        {{0xFF, 0xFF, 0x00, 0x00}, 2, 2}, {{0x00, 0x00, 0xFE, 0xFF}, 2, 1},
        {{0xFF, 0xFE, 0x00, 0x01}, 0, 2}, {{0x41, 0x00, 0x00, 0x00}, 2, 2},
    };
    for (const Row &r : rows) {
        EXPECT_EQ(QXGetUTF16EndianType(r.bytes.data()), r.utf16);
        EXPECT_EQ(QXGetUTF32EndianType(r.bytes.data()), r.utf32);
    }
    // A text of one byte that cannot start a mark is read no further.
    ExactBuffer<unsigned char> one(Bytes{0x41});
    EXPECT_EQ(QXGetUTF16EndianType(one.data()), 2);
    EXPECT_EQ(QXGetUTF32EndianType(one.data()), 2);

    unsigned char mark[4] = {};
    // The marks do not share one order: the one made here and utf16_byte_order_mark read as
    // little-endian, while utf32_byte_order_mark reads as big-endian.
    QXMakeUTF32ByteorderMark(mark);
    EXPECT_EQ(QXGetUTF32EndianType(mark), 0);
    EXPECT_EQ(QXGetUTF16EndianType(utf16_byte_order_mark), 0);
    EXPECT_EQ(QXGetUTF32EndianType(utf32_byte_order_mark), 1);
}

TEST(Makers, ExamplesAndFailures)
{
    unsigned char b[4];
    int size = 4;
    ASSERT_EQ(QXMakeUTF8FromUTF32(0x10FFFF, b, &size), 1);
    EXPECT_EQ(Bytes(b, b + size), (Bytes{0xF4, 0x8F, 0xBF, 0xBF}));
    for (uint32_t bad : {0x110000u, 0xD800u, 0xDFFFu}) {
        size = 4;
        EXPECT_EQ(QXMakeUTF8FromUTF32(bad, b, &size), 0) << bad;
    }
    // Room for fewer than four bytes is refused even though 0x41 needs one. The demand is for the
    // longest character, not for the one at hand.
    size = 3;
    EXPECT_EQ(QXMakeUTF8FromUTF32(0x41, b, &size), 0);
    size = 4;
    EXPECT_EQ(QXMakeUTF8FromUTF32(0x41, nullptr, &size), 0);

    const unsigned char smile[] = {0xF0, 0x9F, 0x98, 0x80}, euro[] = {0xE2, 0x82, 0xAC};
    uint16_t u[2];
    size = 2;
    ASSERT_EQ(QXMakeUTF16FromUTF8(smile, 4, u, &size), 1);
    EXPECT_EQ(u[0], 0xD83D);
    EXPECT_EQ(u[1], 0xDE00);
    EXPECT_EQ(size, 2);
    size = 2;
    ASSERT_EQ(QXMakeUTF16FromUTF8(euro, 3, u, &size), 1);
    EXPECT_EQ(u[0], 0x20AC);
    EXPECT_EQ(size, 1);
    // A length of 5 must be turned down before the bytes are read, because the array holds four.
    size = 2;
    EXPECT_EQ(QXMakeUTF16FromUTF8(smile, 5, u, &size), 0);
    // The same rule for UTF-16: room for two units is required, though the euro sign fills one.
    size = 1;
    EXPECT_EQ(QXMakeUTF16FromUTF8(euro, 3, u, &size), 0);

    uint32_t code = 0;
    EXPECT_EQ(QXMakeUTF32FromUTF8(euro, 3, &code), 1);
    EXPECT_EQ(code, 0x20ACu);
    EXPECT_EQ(QXMakeUTF32FromUTF8(euro, 0, &code), 0);
    EXPECT_EQ(QXMakeUTF32FromUTF8(euro, 5, &code), 0);
    const unsigned char unchecked[] = {0xC3, 0x41}; // continuation bytes are not tested
    EXPECT_EQ(QXMakeUTF32FromUTF8(unchecked, 2, &code), 1);
    // 0xC3 gives 3 and the low six bits of 0x41 give 1, so the result is 0xC1. A caller that needs
    // well-formed text has to validate it first.
    EXPECT_EQ(code, (0x03u << 6) | 0x01u);

    // The two targets treat a lone lead differently: going to UTF-32 it passes through as 0xD83D,
    // going to UTF-8 it is refused. A UTF-32 value taken from UTF-16 may therefore be a surrogate,
    // which the makers starting from UTF-32 turn down.
    const uint16_t pair[] = {0xD83D, 0xDE00}, lone[] = {0xD83D};
    EXPECT_EQ(QXMakeUTF32FromUTF16(pair, 2, &code), 1);
    EXPECT_EQ(code, 0x1F600u);
    EXPECT_EQ(QXMakeUTF32FromUTF16(lone, 1, &code), 1);
    EXPECT_EQ(code, 0xD83Du);
    EXPECT_EQ(QXMakeUTF32FromUTF16(pair, 3, &code), 0);
    size = 4;
    EXPECT_EQ(QXMakeUTF8FromUTF16(lone, 1, b, &size), 0);
    size = 4;
    EXPECT_EQ(QXMakeUTF8FromUTF16(pair, 0, b, &size), 0);
    size = 2;
    EXPECT_EQ(QXMakeUTF16FromUTF32(0xDC00, u, &size), 0);
    size = 2;
    EXPECT_EQ(QXMakeUTF16FromUTF32(0x110000, u, &size), 0);
}

// A pair is two units written, whatever room the caller offered.
TEST(Makers, PairSizeIsTheUnitsWrittenWhateverTheRoom)
{
    const unsigned char smile[] = {0xF0, 0x9F, 0x98, 0x80};
    // With a room of 2 a function that left size untouched would pass as well; 3 and 16 tell the
    // two apart.
    for (int room : {2, 3, 16}) {
        uint16_t u[16];
        int size = room;
        ASSERT_EQ(QXMakeUTF16FromUTF8(smile, 4, u, &size), 1);
        EXPECT_EQ(size, 2) << room;
        size = room;
        ASSERT_EQ(QXMakeUTF16FromUTF32(0x1F600, u, &size), 1);
        EXPECT_EQ(size, 2) << room;
        EXPECT_EQ(u[0], 0xD83D);
        EXPECT_EQ(u[1], 0xDE00);
    }
}

TEST(Makers, EveryCodePointRoundTripsThroughEveryForm)
{
    for (uint32_t c = 0; c <= 0x10FFFF; ++c) {
        if (!is_scalar(c))
            continue;
        unsigned char b[4];
        int n8 = 4;
        ASSERT_EQ(QXMakeUTF8FromUTF32(c, b, &n8), 1) << c;
        // Comparing with the model keeps a matching pair of mistakes in the two directions from
        // passing as a round trip.
        ASSERT_EQ(Bytes(b, b + n8), encode_in(c, shortest_length(c))) << c;
        uint32_t back = 0;
        ASSERT_EQ(QXMakeUTF32FromUTF8(b, n8, &back), 1);
        ASSERT_EQ(back, c);

        uint16_t u[2];
        int n16 = 2;
        ASSERT_EQ(QXMakeUTF16FromUTF32(c, u, &n16), 1);
        ASSERT_EQ(n16, c > 0xFFFF ? 2 : 1);
        ASSERT_EQ(QXMakeUTF32FromUTF16(u, n16, &back), 1);
        ASSERT_EQ(back, c);
        // The pair maker is called just for values that have a pair. 0x1F600 less 0x10000 is
        // 0xF600, whose upper ten bits 0x3D give 0xD83D and lower ten bits 0x200 give 0xDE00.
        if (n16 == 2) {
            uint16_t lead, trail;
            QXMakeSurrogatePairFromUTF32(c, &lead, &trail);
            ASSERT_EQ(lead, u[0]);
            ASSERT_EQ(trail, u[1]);
        }

        // The direct ways between UTF-8 and UTF-16 must give the same units and bytes as the ways
        // through a code point. The counts are compared first, so that memcmp looks at units that
        // were written.
        uint16_t v[2];
        int m16 = 2;
        ASSERT_EQ(QXMakeUTF16FromUTF8(b, n8, v, &m16), 1) << c;
        ASSERT_EQ(m16, n16);
        ASSERT_EQ(std::memcmp(u, v, sizeof(uint16_t) * static_cast<size_t>(n16)), 0);
        unsigned char d[4];
        int m8 = 4;
        ASSERT_EQ(QXMakeUTF8FromUTF16(u, n16, d, &m8), 1);
        ASSERT_EQ(Bytes(d, d + m8), Bytes(b, b + n8));
    }
}

TEST(Steppers, Utf8Examples)
{
    unsigned char buffer[4];
    {
        // The lead 0xC3 is given up when 0x41 starts a new character, so one call uses two bytes
        // and hands back one.
        ExactBuffer<unsigned char> text(Bytes{0xC3, 0x41});
        const unsigned char *cursor = text.data();
        int64_t remaining = 2;
        int size = 4;
        ASSERT_EQ(QXNextUTF8FromUTF8String(&cursor, &remaining, buffer, &size), 1);
        EXPECT_EQ(size, 1);
        EXPECT_EQ(buffer[0], 0x41);
        EXPECT_EQ(cursor, text.end());
        EXPECT_EQ(remaining, 0);
        size = 4;
        // The end of the text answers -1, which sets it apart from 0 for a partial character or a
        // bad argument.
        EXPECT_EQ(QXNextUTF8FromUTF8String(&cursor, &remaining, buffer, &size), -1);
    }
    {
        ExactBuffer<unsigned char> text(Bytes{0xC3});
        const unsigned char *cursor = text.data();
        int64_t remaining = 1;
        int size = 4;
        // A character cut off by the end leaves cursor and remaining where they were, so the
        // caller still knows which bytes are unread.
        EXPECT_EQ(QXNextUTF8FromUTF8String(&cursor, &remaining, buffer, &size), 0);
        EXPECT_EQ(cursor, text.data());
        EXPECT_EQ(remaining, 1);
        size = 3;
        EXPECT_EQ(QXNextUTF8FromUTF8String(&cursor, &remaining, buffer, &size), 0);
    }
    {
        ExactBuffer<unsigned char> text(Bytes{0xE2, 0x82});
        const unsigned char *cursor = text.data();
        int64_t remaining = 2;
        uint32_t code = 0;
        EXPECT_EQ(QXNextUTF32FromUTF8String(&cursor, &remaining, &code), 0);
        EXPECT_EQ(cursor, text.data());
        EXPECT_EQ(remaining, 2);
    }
    {
        // Lengths by bit pattern; a continuation byte or F8-FF is one byte.
        ExactBuffer<unsigned char> text(Bytes{0xE2, 0x82, 0xAC, 0x80, 0xFF, 0x41});
        const unsigned char *cursor = text.data();
        int64_t remaining = 6;
        std::vector<uint32_t> codes;
        uint32_t code;
        while (QXNextUTF32FromUTF8String(&cursor, &remaining, &code) == 1)
            codes.push_back(code);
        // The stray 0x80 and 0xFF come out as codes of their own value. The UTF-8 stepper differs:
        // it passes over such bytes without returning them.
        EXPECT_EQ(codes, (Codes{0x20AC, 0x80, 0xFF, 0x41}));
        EXPECT_EQ(remaining, 0);
    }
}

// Malformed text never makes the assembly store a fifth byte, and a partial
// character is dropped when a new lead byte comes.
TEST(Steppers, Utf8AssemblyOfMalformedText)
{
    struct Row {
        Bytes text;
        std::vector<Bytes> characters;
    };
    // Bytes that fit nowhere are skipped. In the fourth row 0xFF does not end the character begun
    // by 0xE2 0x82, which 0xAC then completes; in the last row 0x41 is a new lead, so 0xE2 is
    // lost. 0xC0 and 0xF5 yield no character, however many continuation bytes follow.
    const Row rows[] = {
        {{0xC0, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x41}, {{0x41}}},
        {{0x80, 0x80, 0x80, 0x80, 0x80, 0xC3, 0xA9}, {{0xC3, 0xA9}}},
        {{0xF5, 0x80, 0x80, 0x80, 0x80, 0x42}, {{0x42}}},
        {{0xE2, 0x82, 0xFF, 0xAC, 0x43}, {{0xE2, 0x82, 0xAC}, {0x43}}},
        {{0xE2, 0x41, 0xC3, 0xA9}, {{0x41}, {0xC3, 0xA9}}},
    };
    for (const Row &row : rows) {
        ExactBuffer<unsigned char> text(row.text);
        const unsigned char *cursor = text.data();
        auto remaining = static_cast<int64_t>(text.size());
        std::vector<Bytes> got;
        unsigned char buffer[4];
        int size = 4;
        while (QXNextUTF8FromUTF8String(&cursor, &remaining, buffer, &size) == 1) {
            got.emplace_back(buffer, buffer + size);
            size = 4;
        }
        EXPECT_EQ(got, row.characters);
        // Cursor and remaining must move together, so their sum stays at the end of the text.
        EXPECT_EQ(cursor + remaining, text.end());
    }
}

TEST(Steppers, Utf16PairsLoneTrailsAndSwappedOrder)
{
    const Units text = {0x0041, 0xD83D, 0xDE00, 0xDC00, 0xD800, 0x0042, 0xD801};
    ExactBuffer<uint16_t> buf(text);
    const uint16_t *cursor = buf.data();
    auto remaining = static_cast<int64_t>(text.size());
    std::vector<Units> got;
    uint16_t units[2];
    int size = 2;
    int r;
    // The result is kept because the reason for stopping matters: 0 for a lead without its trail,
    // where the end of the text would give -1.
    while ((r = QXNextUTF16FromUTF16String(&cursor, &remaining, units, &size, 0)) == 1) {
        got.emplace_back(units, units + size);
        size = 2;
    }
    // The lone lead before B is dropped; the last lead has no trail before
    // the end.
    EXPECT_EQ(got, (std::vector<Units>{{0x0041}, {0xD83D, 0xDE00}, {0xDC00}, {0x0042}}));
    EXPECT_EQ(r, 0);
    EXPECT_EQ(remaining, 1);

    Units swapped;
    for (uint16_t u : text)
        swapped.push_back(static_cast<uint16_t>((u >> 8) | (u << 8)));
    ExactBuffer<uint16_t> sbuf(swapped);
    cursor = sbuf.data();
    remaining = static_cast<int64_t>(swapped.size());
    std::vector<Units> got_swapped;
    size = 2;
    // With the last argument set to 1 the units are read in swapped order but returned in native
    // order, hence the same list as before.
    while (QXNextUTF16FromUTF16String(&cursor, &remaining, units, &size, 1) == 1) {
        got_swapped.emplace_back(units, units + size);
        size = 2;
    }
    EXPECT_EQ(got_swapped, got);
}

TEST(Steppers, RefuseBadArguments)
{
    const unsigned char text[] = {0x41};
    const unsigned char *cursor = text;
    int64_t remaining = 1;
    unsigned char buffer[4];
    int size = 4;
    EXPECT_EQ(QXNextUTF8FromUTF8String(nullptr, &remaining, buffer, &size), 0);
    EXPECT_EQ(QXNextUTF8FromUTF8String(&cursor, nullptr, buffer, &size), 0);
    EXPECT_EQ(QXNextUTF8FromUTF8String(&cursor, &remaining, nullptr, &size), 0);
    remaining = -1;
    EXPECT_EQ(QXNextUTF8FromUTF8String(&cursor, &remaining, buffer, &size), 0);
    uint32_t code;
    EXPECT_EQ(QXNextUTF32FromUTF8String(&cursor, &remaining, nullptr), 0);
    // Nothing left is the normal end, not a bad argument, so the answer is -1 even though the
    // negative length above is refused.
    remaining = 0;
    EXPECT_EQ(QXNextUTF32FromUTF8String(&cursor, &remaining, &code), -1);
    uint16_t units[2];
    const uint16_t u16[] = {0x41};
    const uint16_t *c16 = u16;
    remaining = 1;
    size = 1;
    EXPECT_EQ(QXNextUTF16FromUTF16String(&c16, &remaining, units, &size, 0), 0);
}

TEST(Counters, Examples)
{
    // No count can be -7, so finding it afterwards shows that the call did not write n.
    int64_t n = -7;
    const unsigned char acute[] = {0x61, 0xC3, 0xA9}, lone[] = {0x80};
    EXPECT_EQ(QXCountUnicodePointsInUTF8String(acute, 3, &n), 1);
    EXPECT_EQ(n, 2);
    // Code points are counted where they start; a continuation byte alone adds nothing and is no
    // failure.
    EXPECT_EQ(QXCountUnicodePointsInUTF8String(lone, 1, &n), 1);
    EXPECT_EQ(n, 0);
    n = -7;
    EXPECT_EQ(QXCountUnicodePointsInUTF8String(acute, 0, &n), 1);
    EXPECT_EQ(n, 0);

    const uint32_t s1[] = {0xD800}, s2[] = {0x41, 0xD800};
    EXPECT_EQ(QXCountUTF8SizeOfUTF32String(s1, 1, &n, 0), 1);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(QXCountUTF8SizeOfUTF32String(s2, 2, &n, 0), 1);
    EXPECT_EQ(n, 4);
    n = -7;
    EXPECT_EQ(QXCountUTF16SizeOfUTF32String(s2, 2, &n, 0), 0);
    EXPECT_EQ(n, -7);

    const unsigned char latin[] = {0x41, 0xE9};
    EXPECT_EQ(QXCountUTF8SizeOfByteString(latin, 2, &n), 1);
    // 0x41 stays one byte, while 0xE9 is taken as a code point and needs two.
    EXPECT_EQ(n, 3);

    n = -7;
    EXPECT_EQ(QXCountUTF8SizeOfAsciiString(nullptr, 5, &n), 1);
    EXPECT_EQ(n, -7);

    for (auto *f : {QXCountUnicodePointsInUTF8String, QXCountUTF16SizeOfUTF8String,
                    QXCountUTF8SizeOfByteString}) {
        EXPECT_EQ(f(nullptr, 1, &n), 0);
        EXPECT_EQ(f(acute, 1, nullptr), 0);
        EXPECT_EQ(f(acute, -1, &n), 0);
    }
}

TEST(Counters, SizesOfMixedTextInEveryOrder)
{
    // A, e-acute, euro, U+1F600 and a lone trail surrogate.
    const Units u16 = {0x0041, 0x00E9, 0x20AC, 0xD83D, 0xDE00, 0xDC00};
    const Codes u32 = {0x41, 0xE9, 0x20AC, 0x1F600, 0x110000};
    const Bytes u8 = {0x41, 0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x98, 0x80};
    Units s16;
    for (uint16_t u : u16)
        s16.push_back(static_cast<uint16_t>((u >> 8) | (u << 8)));
    Codes s32;
    for (uint32_t c : u32)
        s32.push_back(__builtin_bswap32(c));

    // Order 1 says that the units are byte-swapped, and the totals must not depend on it.
    for (int order : {0, 1}) {
        const Units &a = order ? s16 : u16;
        const Codes &b = order ? s32 : u32;
        int64_t n = 0;
        EXPECT_EQ(QXCountUnicodePointsInUTF16String(a.data(), 6, &n, order), 1);
        EXPECT_EQ(n, 4);
        EXPECT_EQ(QXCountUTF8SizeOfUTF16String(a.data(), 6, &n, order), 1);
        // One term per unit: the pair's four bytes stand at its lead, with nothing for its trail
        // or for the lone trail.
        EXPECT_EQ(n, 1 + 2 + 3 + 4 + 0 + 0);
        EXPECT_EQ(QXCountUTF8SizeOfUTF32String(b.data(), 5, &n, order), 1);
        EXPECT_EQ(n, 1 + 2 + 3 + 4 + 0);
        EXPECT_EQ(QXCountUTF16SizeOfUTF32String(b.data(), 5, &n, order), 1);
        // 0x110000 adds one unit here, though it added nothing to the UTF-8 size above.
        EXPECT_EQ(n, 1 + 1 + 1 + 2 + 1);
    }
    int64_t n = 0;
    EXPECT_EQ(QXCountUTF16SizeOfUTF8String(u8.data(), 10, &n), 1);
    EXPECT_EQ(n, 5);
    const Bytes bad = {0x41, 0xF8};
    n = -7;
    EXPECT_EQ(QXCountUTF16SizeOfUTF8String(bad.data(), 2, &n), 0);
    EXPECT_EQ(n, -7);
}

namespace {

// Lengths go in as bytes while n counts characters. T has to match the kind: one byte for 1, two
// for 2, four for 3.
template <class T>
int cmp(const std::vector<T> &a, const std::vector<T> &b, int64_t n, int kind)
{
    // Exact-size copies: a comparison that reads past either text fails
    // under AddressSanitizer.
    ExactBuffer<T> x(a), y(b);
    return qxutf__strncmp(x.data(), static_cast<int64_t>(a.size() * sizeof(T)), y.data(),
                          static_cast<int64_t>(b.size() * sizeof(T)), n, kind);
}

} // namespace

TEST(Comparison, Utf8)
{
    EXPECT_EQ(cmp<unsigned char>({0x61, 0x62, 0x63}, {0x61, 0x62, 0x64}, 2, 1), 0);
    EXPECT_EQ(cmp<unsigned char>({0x61, 0x62, 0x63}, {0x61, 0x62, 0x64}, 3, 1), -1);
    // A text that is a prefix of the other is not ordered before it: both directions answer -2, so
    // the result cannot serve as a sort order by itself.
    EXPECT_EQ(cmp<unsigned char>({0x61, 0x62}, {0x61, 0x62, 0x63}, 3, 1), -2);
    EXPECT_EQ(cmp<unsigned char>({0x61, 0x62, 0x63}, {0x61, 0x62}, 3, 1), -2);
    EXPECT_EQ(cmp<unsigned char>({0xC3, 0xA9}, {0x65}, 1, 1), 1);
    EXPECT_EQ(cmp<unsigned char>({0x65}, {0xF0, 0x9F, 0x98, 0x80}, 1, 1), -1);
    // A difference decides even when n is not yet used up.
    EXPECT_EQ(cmp<unsigned char>({0x62, 0x61}, {0x61, 0x62}, 2, 1), 1);
    // n below 1 compares nothing.
    EXPECT_EQ(cmp<unsigned char>({0x61}, {0x62}, 0, 1), 0);
    EXPECT_EQ(cmp<unsigned char>({0x61}, {0x62}, -3, 1), 0);
    EXPECT_EQ(qxutf__strncmp(nullptr, 0, "a", 1, 1, 1), -2);
    EXPECT_EQ(qxutf__strncmp("a", 1, "a", 1, 1, 4), -2);
    // The kind is checked before n, otherwise an n of 0 would answer 0 here.
    EXPECT_EQ(qxutf__strncmp("a", 1, "a", 1, 0, 0), -2);
}

TEST(Comparison, Utf16AndUtf32)
{
    EXPECT_EQ(cmp<uint16_t>({0x41, 0xD83D, 0xDE00}, {0x41, 0xD83D, 0xDE00}, 2, 2), 0);
    // Whole characters are compared, not units: 0x1F600 is above 0xFFFF, whereas its lead 0xD83D
    // is below and would give -1.
    EXPECT_EQ(cmp<uint16_t>({0x41, 0xD83D, 0xDE00}, {0x41, 0xFFFF}, 2, 2), 1);
    EXPECT_EQ(cmp<uint16_t>({0x41, 0xD83D}, {0x41, 0xD83D, 0xDE00}, 2, 2), -2);
    EXPECT_EQ(cmp<uint16_t>({0xDC00}, {0xDC00}, 1, 2), 0); // a lone trail is a character
    {
        // Only whole units count: a text of 3 bytes holds one unit.
        ExactBuffer<unsigned char> a(Bytes{0x41, 0x00, 0x42}), b(Bytes{0x41, 0x00, 0x42, 0x00});
        EXPECT_EQ(qxutf__strncmp(a.data(), 3, b.data(), 4, 1, 2), 0);
        EXPECT_EQ(qxutf__strncmp(a.data(), 3, b.data(), 4, 2, 2), -2);
    }
    EXPECT_EQ(cmp<uint32_t>({1, 2, 3}, {1, 2, 4}, 2, 3), 0);
    EXPECT_EQ(cmp<uint32_t>({1, 2, 3}, {1, 2, 4}, 3, 3), -1);
    EXPECT_EQ(cmp<uint32_t>({1, 0x80000000u}, {1, 2}, 2, 3), 1); // unsigned
    // Either text running out before n units are compared answers -2.
    EXPECT_EQ(cmp<uint32_t>({1, 2, 3}, {1, 2}, 3, 3), -2);
    EXPECT_EQ(cmp<uint32_t>({1, 2}, {1, 2, 3}, 3, 3), -2);
}

namespace {

// Returns the place of the match counted in units of T, or -1. hay_bytes and units are passed
// apart from the real size, so that a test can end the haystack before the buffer does.
template <class T>
int64_t find(const std::vector<T> &hay, int64_t hay_bytes, int64_t units, const std::vector<T> &needle,
             int64_t n, int order, int kind)
{
    ExactBuffer<T> h(hay), k(needle);
    const void *at = qxutf__strstr(h.data(), hay_bytes, units, k.data(),
                                   static_cast<int64_t>(needle.size() * sizeof(T)), n, order, kind);
    return at ? static_cast<const T *>(at) - h.data() : -1;
}

} // namespace

TEST(Search, Utf8)
{
    const Bytes hello = {0x68, 0x65, 0x6C, 0x6C, 0x6F};
    EXPECT_EQ(find<unsigned char>(hello, 5, 0, {0x6C, 0x6F}, 2, 0, 1), 3);
    EXPECT_EQ(find<unsigned char>(hello, 5, 0, {0x6F, 0x21}, 2, 0, 1), -1);
    const Bytes mixed = {0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0x41};
    // The place is counted in bytes, 2 for the first character and 3 for the second, while n
    // counts characters.
    EXPECT_EQ(find<unsigned char>(mixed, 6, 0, {0x41}, 1, 0, 1), 5);
    EXPECT_EQ(find<unsigned char>(mixed, 6, 0, {0xE2, 0x82, 0xAC}, 1, 0, 1), 2);
    EXPECT_EQ(qxutf__strstr(nullptr, 1, 0, "a", 1, 1, 0, 1), nullptr);
    EXPECT_EQ(qxutf__strstr("a", 1, 0, "a", 1, 1, 0, 9), nullptr);
}

TEST(Search, Utf16LengthIsInBytes)
{
    const Units hay = {0x61, 0xD83D, 0xDE00, 0x62, 0x63};
    EXPECT_EQ(find<uint16_t>(hay, 10, 0, {0x62, 0x63}, 2, 0, 2), 3);
    EXPECT_EQ(find<uint16_t>(hay, 10, 0, {0xD83D, 0xDE00, 0x62}, 2, 0, 2), 1);
    // A length of 8 bytes ends the haystack before the last unit.
    EXPECT_EQ(find<uint16_t>(hay, 8, 0, {0x62, 0x63}, 2, 0, 2), -1);
    EXPECT_EQ(find<uint16_t>(hay, 8, 0, {0x62}, 1, 0, 2), 3);
}

TEST(Search, Utf32NeverMatchesPastTheHaystack)
{
    const Codes hay = {1, 2, 3, 4};
    EXPECT_EQ(find<uint32_t>(hay, 16, 4, {3, 4}, 2, 0, 3), 2);
    // The 4 matches at the last place, but the 5 would have to come from beyond the haystack.
    EXPECT_EQ(find<uint32_t>(hay, 16, 4, {4, 5}, 2, 0, 3), -1);
    // For this kind the unit count is a limit too: 16 bytes are offered, but with 3 units the
    // match would end one unit too far.
    EXPECT_EQ(find<uint32_t>(hay, 16, 3, {3, 4}, 2, 0, 3), -1);
    EXPECT_EQ(find<uint32_t>(hay, 16, 4, {4}, 1, 0, 3), 3);
}
