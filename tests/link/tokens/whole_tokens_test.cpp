// Raw tokens put and got whole at the window, beside the general steps
// that take every call the whole-token paths leave: the bytes and answers
// of call sequences on a loopback link and on a device whose windows are
// too short for a whole token, the error word set between the calls of one
// token, and tokens of every short shape crossing the reader's windows.
#include "link/token_fixture.h"

#include "link/tokens/token_format.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace tokentest;

namespace {

class WholeTokens : public TokenTest {};

// One call of a put sequence: T type, S size, D data, E sets the error
// word to `value` (0 clears it); `answer` is what the call must answer.
struct Put {
    char call;
    int value = 0;
    std::string data = {};
    int answer = 1;
};

int run(link_record *link, const Put &p)
{
    switch (p.call) {
    case 'T': return QXPutType(link, p.value);
    case 'S': return QXPutRawSize(link, p.value);
    case 'D':
        return QXPutRawData(link, reinterpret_cast<const unsigned char *>(p.data.data()),
                            p.value != 0 ? p.value : static_cast<int>(p.data.size()));
    default: link->error = p.value; return 1;
    }
}

std::string text(size_t n, char first)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>(first + i % 23);
    return s;
}

TEST_F(WholeTokens, PutSequencesWriteTheSameBytesWholeOrInPieces)
{
    struct Case {
        const char *name;
        bool compact;
        std::vector<Put> puts;
        std::string wire;
        int error = 0;
    };
    const std::string s16 = text(16, 'a'), s17 = text(17, 'b'), s63 = text(63, 'c'), s64 = text(64, 'd');
    const Case cases[] = {
        {"a machine number: its type byte alone", true,
         {{'T', 0xE4}, {'S', 4}, {'D', 0, "\x01\x02\x03\x04"}}, "\xE4\x01\x02\x03\x04\n"},
        {"a compact length", true, {{'T', 0x31}, {'S', 3}, {'D', 0, "abc"}}, "\x31\x43" "abc\n"},
        {"a decimal length", false, {{'T', 0x31}, {'S', 3}, {'D', 0, "abc"}}, "\x31" "3 abc\n"},
        {"sixteen bytes, the longest short copy", true, {{'T', 0x32}, {'S', 16}, {'D', 0, s16}},
         "\x32\x50" + s16 + "\n"},
        {"seventeen bytes", true, {{'T', 0x32}, {'S', 17}, {'D', 0, s17}}, "\x32\x51" + s17 + "\n"},
        {"63 bytes: still compact", true, {{'T', 0x33}, {'S', 63}, {'D', 0, s63}}, "\x33\x7F" + s63 + "\n"},
        {"64 bytes: decimal on a compact link", true, {{'T', 0x33}, {'S', 64}, {'D', 0, s64}},
         "\x33" "64 " + s64 + "\n"},
        {"data in two pieces", true, {{'T', 0x31}, {'S', 3}, {'D', 1, "a"}, {'D', 0, "bc"}}, "\x31\x43" "abc\n"},
        {"an empty token", true, {{'T', 0x31}, {'S', 0}}, "\x31\x40\n"},
        {"two tokens in a row", true,
         {{'T', 0x31}, {'S', 1}, {'D', 0, "a"}, {'T', 0xE2}, {'S', 2}, {'D', 0, "bc"}},
         "\x31\x41" "a\n\xE2" "bc\n"},
        {"an error word set between type and size refuses until cleared", true,
         {{'T', 0x31}, {'E', 25}, {'S', 3, "", 0}, {'D', 0, "abc", 0}, {'E', 0}, {'S', 3}, {'D', 0, "abc"}},
         "\x31\x43" "abc\n"},
        {"an error word set between size and data", true,
         {{'T', 0xE4}, {'S', 4}, {'E', 25}, {'D', 0, "wxyz", 0}, {'E', 0}, {'D', 0, "wxyz"}}, "\xE4wxyz\n"},
        {"an error word left set", true, {{'T', 0x31}, {'S', 1}, {'E', 25}, {'D', 0, "a", 0}}, "", 25},
        {"more data than announced", true, {{'T', 0x31}, {'S', 2}, {'D', 0, "abc", 0}}, "", QXERR_PUT_OVERFLOW},
        {"data before a size", true, {{'T', 0x31}, {'D', 0, "a", 0}}, "", QXERR_PUT_SEQUENCE},
        {"a size for a function", true, {{'T', 0x46}, {'S', 3, "", 0}}, "", QXERR_PUT_SEQUENCE},
        {"a type byte that means something between tokens", true, {{'T', 0x0A, "", 0}}, "", QXERR_BAD_TOKEN},
        {"a new type before the data", true, {{'T', 0x31}, {'S', 1}, {'T', 0x32, "", 0}}, "", QXERR_PUT_SEQUENCE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        link_record *link = loopback(c.compact ? "" : kDecimal);
        for (size_t i = 0; i < c.puts.size(); ++i)
            EXPECT_EQ(run(link, c.puts[i]), c.puts[i].answer) << "call " << i;
        EXPECT_EQ(QXError(link), c.error);
        const bytes sent = unread(link);
        EXPECT_EQ(hex(sent), hex(bytes(c.wire.begin(), c.wire.end())));
        close(link);
        if (!c.compact)
            continue;
        // Windows too short for any whole token: every call takes the
        // general step, and the device receives the same bytes.
        ScriptedDevice &d = device();
        d.windows = {5, 2, 9, 3};
        link_record *on = on_device(d);
        ASSERT_NE(on, nullptr);
        for (size_t i = 0; i < c.puts.size(); ++i)
            EXPECT_EQ(run(on, c.puts[i]), c.puts[i].answer) << "call " << i << " on the device";
        EXPECT_EQ(QXError(on), c.error);
        on->error = 0;
        ASSERT_TRUE(QXFlush(on));
        EXPECT_EQ(hex(bytes(d.fake.written.begin(), d.fake.written.end())), hex(bytes(c.wire.begin(), c.wire.end())));
    }
}

// One call of a get sequence: N next raw type, Z raw bytes to get, G raw
// data into a buffer of `value` bytes, X expressions to get, E sets the
// error word. `expect` is the type (N), the count (Z, X) or the data (G);
// `answer` what the call must answer.
struct Get {
    char call;
    int value = 0;
    std::string expect = {};
    int answer = 1;
};

TEST_F(WholeTokens, GetSequencesReadTheSameWholeOrInPieces)
{
    struct Case {
        const char *name;
        std::string wire;
        std::vector<Get> gets;
        int error = 0;
    };
    const auto type = [](int t) { return std::to_string(t); };
    const Case cases[] = {
        {"a machine number", "\xE4wxyz\n", {{'N', 0, type(0xE4)}, {'Z', 0, "4"}, {'G', 4, "wxyz"}}},
        {"a compact length", "\x31\x43" "abc\n", {{'N', 0, type(0x31)}, {'Z', 0, "3"}, {'G', 3, "abc"}}},
        {"a compact length with its top bit set", "\x31\xC3" "abc\n",
         {{'N', 0, type(0x31)}, {'Z', 0, "3"}, {'G', 3, "abc"}}},
        {"a decimal length", "\x31" "3 abc\n", {{'N', 0, type(0x31)}, {'Z', 0, "3"}, {'G', 3, "abc"}}},
        {"seventeen bytes", "\x31\x51" + text(17, 'a') + "\n",
         {{'N', 0, type(0x31)}, {'Z', 0, "17"}, {'G', 17, text(17, 'a')}}},
        {"a carriage return after the data", "\xE2xy\r\x31\x40\n",
         {{'N', 0, type(0xE2)}, {'Z', 0, "2"}, {'G', 2, "xy"}, {'N', 0, type(0x31)}}},
        {"a comma after the data", "\xE2xy,\x31\x40\n",
         {{'N', 0, type(0xE2)}, {'Z', 0, "2"}, {'G', 2, "xy"}, {'N', 0, type(0x31)}}},
        {"a blank after the data", "\xE2xy \x31\x40\n", {{'N', 0, type(0xE2)}, {'Z', 0, "2"}, {'G', 2, "xy", 0}},
         QXERR_BAD_DATA},
        {"a buffer shorter than the data", "\x31\x43" "abc\n",
         {{'N', 0, type(0x31)}, {'Z', 0, "3"}, {'G', 2, "ab"}, {'G', 2, "c"}}},
        {"a packed run of machine numbers", "\x50\x43\xE2" "aabbcc\n\x31\x40\n",
         {{'N', 0, type(0xE2)}, {'Z', 0, "2"}, {'G', 2, "aa"}, {'N', 0, type(0xE2)}, {'Z', 0, "2"}, {'G', 2, "bb"},
          {'N', 0, type(0xE2)}, {'Z', 0, "2"}, {'G', 2, "cc"}, {'N', 0, type(0x31)}}},
        {"the expression count inside a function", "\x46\x42\x23\x41" "f\n\xE2xy\n\x31\x40\n",
         {{'N', 0, type(0x46)}, {'X', 0, "3"}, {'N', 0, type(0x23)}, {'Z', 0, "1"}, {'X', 0, "2"}, {'G', 1, "f"},
          {'N', 0, type(0xE2)}, {'Z', 0, "2"}, {'X', 0, "1"}, {'G', 2, "xy"}, {'N', 0, type(0x31)}, {'Z', 0, "0"},
          {'X', 0, "0"}}},
        {"an error word set after the type refuses until cleared", "\xE4wxyz\n",
         {{'N', 0, type(0xE4)}, {'E', 25}, {'Z', 0, "0", 0}, {'E', 0}, {'Z', 0, "4"}, {'E', 25}, {'G', 4, "", 0},
          {'E', 0}, {'G', 4, "wxyz"}}},
        {"the peer closed between the calls: data may still come", "\x31\x43" "abc\n",
         {{'N', 0, type(0x31)}, {'E', 11}, {'Z', 0, "3"}, {'G', 3, "abc"}}, 11},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        link_record *link = loopback();
        feed(link, bytes(c.wire.begin(), c.wire.end()));
        for (size_t i = 0; i < c.gets.size(); ++i) {
            const Get &g = c.gets[i];
            SCOPED_TRACE("call " + std::to_string(i));
            int n = -1;
            switch (g.call) {
            case 'N': EXPECT_EQ(std::to_string(QXGetNextRaw(link)), g.expect); break;
            case 'Z':
                EXPECT_EQ(QXRawBytesToGet(link, &n), g.answer);
                EXPECT_EQ(std::to_string(n), g.expect);
                break;
            case 'X':
                EXPECT_EQ(QXExpressionsToGet(link, &n), g.answer);
                EXPECT_EQ(std::to_string(n), g.expect);
                break;
            case 'G': {
                std::string buffer(static_cast<size_t>(g.value), '\0');
                EXPECT_EQ(QXGetRawData(link, reinterpret_cast<unsigned char *>(buffer.data()), g.value, &n), g.answer);
                EXPECT_EQ(buffer.substr(0, static_cast<size_t>(std::max(n, 0))), g.expect);
                break;
            }
            default: link->error = g.value;
            }
        }
        EXPECT_EQ(QXError(link), c.error);
        close(link);
    }
}

// Tokens of every short shape, many times over, so that each crosses the
// reader's windows at every place: its type byte, its length field, its data
// or its separator the last byte of a window.
TEST_F(WholeTokens, ShortTokensOfEveryShapeCrossTheReadersWindows)
{
    struct Shape {
        int type;
        size_t size;
    };
    const Shape shapes[] = {{0xE4, 4}, {0x31, 0}, {0x31, 1}, {0xE2, 2}, {0x32, 5}, {0xF6, 8}, {0x33, 16}, {0x34, 17},
                            {0x35, 63}, {0x36, 64}};
    link_record *link = loopback();
    constexpr int kTokens = 12000;
    const auto data = [](int i, size_t n) { return text(n, static_cast<char>('A' + i % 7)); };
    for (int i = 0; i < kTokens; ++i) {
        const Shape &s = shapes[static_cast<size_t>(i) % std::size(shapes)];
        const std::string d = data(i, s.size);
        ASSERT_TRUE(QXPutType(link, s.type) && QXPutRawSize(link, static_cast<int>(s.size))) << i;
        if (s.size > 0) {
            ASSERT_TRUE(QXPutRawData(link, reinterpret_cast<const unsigned char *>(d.data()), static_cast<int>(s.size)))
                << i;
        }
    }
    for (int i = 0; i < kTokens; ++i) {
        const Shape &s = shapes[static_cast<size_t>(i) % std::size(shapes)];
        ASSERT_EQ(QXGetNextRaw(link), s.type) << i;
        int n = -1;
        ASSERT_TRUE(QXRawBytesToGet(link, &n)) << i;
        ASSERT_EQ(n, static_cast<int>(s.size)) << i;
        std::string buffer(s.size, '\0');
        int got = -1;
        ASSERT_TRUE(QXGetRawData(link, reinterpret_cast<unsigned char *>(buffer.data()), n, &got)) << i;
        ASSERT_EQ(got, n) << i;
        ASSERT_EQ(buffer, data(i, s.size)) << i;
    }
    EXPECT_EQ(QXError(link), 0);
}

} // namespace
