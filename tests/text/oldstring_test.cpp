/*
 * Checks the old string byte form in both directions: the writers that turn a code, a UCS-2 array
 * or a byte array into it, and the iterator that turns it back into codes. An iteration starts
 * with QXOldStringFirstPosFun; while pos.more is set, QXOldStringCharFun gives the current code
 * and QXOldStringNextPosFun moves on. The array writers either measure into a size or write up to
 * a limit, and answer how many characters are left over. Exact-size buffers put the limit right
 * behind the last byte that may be touched.
 */
#include "text/oldstring.h"

#include "support/exact_buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

using testsupport::ExactBuffer;

namespace {

using Bytes = std::vector<unsigned char>;

Bytes put_char(uint64_t code)
{
    unsigned char buffer[4];
    unsigned char *cursor = buffer;
    const int n = QXOldPutCharToString(code, &cursor);
    EXPECT_EQ(cursor - buffer, n);
    return Bytes(buffer, cursor);
}

// The codes an old string iterates to; the text is copied to an exact-size
// buffer with its terminating zero, so a step past it is reported.
std::vector<int64_t> iterate(const Bytes &text)
{
    Bytes z = text;
    // Zero can end the text because no written form holds a zero byte: code 0 is stored as 0xFF,
    // and 256 as 0xFA 0x01.
    z.push_back(0);
    ExactBuffer<unsigned char> buffer(z);
    std::vector<int64_t> codes;
    old_string_pos pos{};
    QXOldStringFirstPosFun(buffer.data(), &pos);
    while (pos.more) {
        codes.push_back(QXOldStringCharFun(&pos));
        QXOldStringNextPosFun(&pos);
    }
    EXPECT_EQ(*pos.cursor, 0);
    EXPECT_EQ(QXOldStringNextPosFun(&pos), pos.cursor);
    return codes;
}

} // namespace

TEST(OldStrings, PutCharForms)
{
    struct Row {
        uint64_t code;
        Bytes bytes;
    };
    // Codes 1 to 247 stand for themselves, 248 to 255 follow 0xF8, a nonzero multiple of 256 is
    // 0xFA and its high byte, and the rest are 0xFB, high byte, low byte. 300 is 0x012C, hence FB
    // 01 2C; 0x10000 has zero low bits and is written like code 0.
    const Row rows[] = {
        {0, {0xFF}},           {65, {0x41}},         {247, {0xF7}},
        {248, {0xF8, 0xF8}},   {255, {0xF8, 0xFF}},  {256, {0xFA, 0x01}},
        {257, {0xFB, 0x01, 0x01}}, {300, {0xFB, 0x01, 0x2C}}, {0xFFFF, {0xFB, 0xFF, 0xFF}},
        {0x12345, {0xFB, 0x23, 0x45}}, // only the low 16 bits are written
        {0x10000, {0xFF}},
    };
    for (const Row &r : rows) {
        EXPECT_EQ(put_char(r.code), r.bytes) << r.code;
        // Without a cursor the function only answers the length.
        EXPECT_EQ(QXOldPutCharToString(r.code, nullptr), static_cast<int>(r.bytes.size()));
    }
}

TEST(OldStrings, IteratorWalksEveryKind)
{
    EXPECT_EQ(iterate({0x41, 0xFF, 0xFB, 0x01, 0x2C}), (std::vector<int64_t>{65, 0, 300}));
    // The iterator accepts more than the writer produces: 0xF9 escapes a byte as 0xF8 does, and
    // bare 0xFC to 0xFE stand for themselves.
    EXPECT_EQ(iterate({0xF8, 0xF8, 0xF9, 0x41, 0xFA, 0x02, 0xFC, 0xFD, 0xFE}),
              (std::vector<int64_t>{248, 0x41, 0x200, 0xFC, 0xFD, 0xFE}));
    EXPECT_EQ(iterate({}), std::vector<int64_t>{});

    const unsigned char abc[] = "abc";
    old_string_pos pos{};
    EXPECT_EQ(QXOldStringFirstPosFun(abc, &pos), abc);
    EXPECT_EQ(pos.kind, QX_OLDSTRING_PLAIN_TEXT);
    EXPECT_EQ(pos.more, 1);
    EXPECT_EQ(iterate({'a', 'b', 'c'}), (std::vector<int64_t>{97, 98, 99}));

    const unsigned char word[] = {0x41, 0xFB, 0x01, 0x2C, 0};
    QXOldStringFirstPosFun(word, &pos);
    // The kind of the first character depends on what follows: "abc" starts as plain text, this
    // text as a byte because an escape comes later.
    EXPECT_EQ(pos.kind, QX_OLDSTRING_BYTE);
    // The answer points at the two payload bytes, while pos.start stays on the 0xFB before them.
    EXPECT_EQ(QXOldStringNextPosFun(&pos), word + 2);
    EXPECT_EQ(pos.kind, QX_OLDSTRING_WORD);
    EXPECT_EQ(pos.start, word + 1);
    EXPECT_EQ(QXOldStringCharFun(&pos), 300);
}

// An escape cut off by the terminating zero ends the text there; the
// iterator never steps past the zero.
TEST(OldStrings, TruncatedEscapesEndTheText)
{
    EXPECT_EQ(iterate({0x41, 0xF8}), (std::vector<int64_t>{65}));
    EXPECT_EQ(iterate({0x41, 0xFA}), (std::vector<int64_t>{65}));
    EXPECT_EQ(iterate({0xFB}), std::vector<int64_t>{});
    EXPECT_EQ(iterate({0x41, 0xFB, 0x01}), (std::vector<int64_t>{65}));
}

TEST(OldStrings, EverySixteenBitCodeRoundTrips)
{
    std::vector<uint16_t> codes(0x10000);
    for (uint32_t c = 0; c < 0x10000; ++c)
        codes[c] = static_cast<uint16_t>(c);
    int64_t size = 0;
    EXPECT_EQ(QXOldConvertUCS2String(codes.data(), 0x10000, &size, nullptr), 0);
    ExactBuffer<unsigned char> out(static_cast<size_t>(size) + 1);
    unsigned char *cursor = out.data();
    // The limit leaves out the last byte of the buffer, which is kept for the terminating zero.
    // Ending exactly there shows that the measured and the written size agree.
    EXPECT_EQ(QXOldConvertUnicodeString(codes.data(), 0x10000, &cursor, out.end() - 1), 0);
    EXPECT_EQ(cursor, out.end() - 1);
    for (unsigned char *p = out.data(); p < cursor; ++p)
        ASSERT_NE(*p, 0) << "a written old string holds no zero byte";
    *cursor = 0;
    old_string_pos pos{};
    QXOldStringFirstPosFun(out.data(), &pos);
    for (uint32_t c = 0; c < 0x10000; ++c) {
        ASSERT_EQ(pos.more, 1) << c;
        ASSERT_EQ(QXOldStringCharFun(&pos), static_cast<int64_t>(c));
        QXOldStringNextPosFun(&pos);
    }
    EXPECT_EQ(pos.more, 0);

    Bytes bytes(256);
    for (int b = 0; b < 256; ++b)
        bytes[static_cast<size_t>(b)] = static_cast<unsigned char>(b);
    EXPECT_EQ(QXOldConvertByteString(bytes.data(), 256, &size, nullptr), 0);
    // The bytes 248 to 255 take two bytes each, the other 248 take one.
    EXPECT_EQ(size, 256 + 8);
}

TEST(OldStrings, WritersStopAtTheFirstCharacterThatDoesNotFit)
{
    const unsigned char bytes[] = {0x41, 0xF9};
    int64_t size = 0;
    EXPECT_EQ(QXOldConvertByteString(bytes, 2, &size, nullptr), 0);
    EXPECT_EQ(size, 3);
    ExactBuffer<unsigned char> two(2);
    unsigned char *cursor = two.data();
    // 0xF9 needs two bytes and only one is free after 0x41, so one character is left and no half
    // of an escape is written.
    EXPECT_EQ(QXOldConvertByteString(bytes, 2, &cursor, two.end()), 1);
    EXPECT_EQ(cursor, two.data() + 1);
    EXPECT_EQ(two.data()[0], 0x41);

    // Every window size: the written prefix plus the rest in a fresh window
    // gives the whole old string.
    const uint16_t codes[] = {0x41, 0x100, 0xF8, 0x1234, 0, 0x42};
    unsigned char whole[32];
    cursor = whole;
    ASSERT_EQ(QXOldConvertUCS2String(codes, 6, &cursor, whole + sizeof whole), 0);
    const Bytes expected(whole, cursor);
    for (size_t room = 0; room <= 4; ++room) {
        Bytes got;
        int64_t done = 0;
        while (done < 6) {
            ExactBuffer<unsigned char> window(room);
            unsigned char *c = window.data();
            const int64_t left = QXOldConvertUCS2String(codes + done, 6 - done, &c, window.end());
            got.insert(got.end(), window.data(), c);
            // A window that takes no character would repeat forever, so the loop ends there.
            if (left == 6 - done)
                break;
            done = 6 - left;
        }
        if (room >= 3) {
            EXPECT_EQ(got, expected) << room;
        } else {
            // Below three bytes the 0xFB form of 0x1234 cannot be written, so only a prefix is
            // expected: with room for two, the five bytes of the first three codes.
            EXPECT_EQ(got, Bytes(expected.begin(), expected.begin() + static_cast<long>(got.size())));
        }
    }

    cursor = two.data();
    EXPECT_EQ(QXOldConvertByteString(bytes, 0, &cursor, two.end()), 0);
    // Without source bytes the whole count is reported as left over and the cursor stays.
    EXPECT_EQ(QXOldConvertByteString(nullptr, 2, &cursor, two.end()), 2);
    EXPECT_EQ(cursor, two.data());
}
