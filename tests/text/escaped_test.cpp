/*
 * Checks the writers that turn text of several encodings into printable backslash escapes, and the
 * scanner functions that read such escapes back. Helpers build sources from code points, copy them
 * into exact-size buffers and run the writers over windows of chosen sizes; results are compared
 * with forms spelled out by hand or with QXConvertCharacter. The writers take a count of
 * characters, move the caller's cursor and answer how many characters are left, so that a caller
 * can resume there. Size functions have to agree with their writers to the byte. Scanner tests
 * look at the code and at the cursor, since an answer of -1 goes with a cursor that has not moved.
 */
#include "text/escaped.h"

#include "support/exact_buffer.h"
#include "text/utf.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

using testsupport::ExactBuffer;

namespace {

using Bytes = std::vector<unsigned char>;
using Units = std::vector<uint16_t>;
using Codes = std::vector<uint32_t>;

// A writer over its source with the NL code already bound: (first character,
// characters, cursor, end) -> characters not written.
using Writer = std::function<int64_t(size_t, int64_t, char **, const char *)>;
using Sizer = std::function<int64_t(size_t, int64_t)>;

// A source text of one kind: its units and where each character starts.
template <class T>
struct Source {
    std::vector<T> units;
    std::vector<size_t> starts; // one per character, plus the end
    // The end entry is not a character, hence the minus one. The builders below push it even for
    // an empty text, which then counts 0.
    int64_t characters() const { return static_cast<int64_t>(starts.size()) - 1; }
};

// n goes in as the room in b and comes back as the length used, so only the bytes really made are
// appended. For 0x20AC that is three of the four.
Source<unsigned char> utf8_of(const Codes &codes)
{
    Source<unsigned char> s;
    for (uint32_t c : codes) {
        s.starts.push_back(s.units.size());
        unsigned char b[4];
        int n = 4;
        EXPECT_EQ(QXMakeUTF8FromUTF32(c, b, &n), 1) << c;
        s.units.insert(s.units.end(), b, b + n);
    }
    s.starts.push_back(s.units.size());
    return s;
}

// Codes above 0xFFFF take two units, so starts and units drift apart: after 0x1F600 the next start
// is two further on.
Source<uint16_t> utf16_of(const Codes &codes)
{
    Source<uint16_t> s;
    for (uint32_t c : codes) {
        s.starts.push_back(s.units.size());
        uint16_t u[2];
        int n = 2;
        EXPECT_EQ(QXMakeUTF16FromUTF32(c, u, &n), 1) << c;
        s.units.insert(s.units.end(), u, u + n);
    }
    s.starts.push_back(s.units.size());
    return s;
}

// The cast keeps only the low bits, so callers pass codes that fit T: at most 0xFF for bytes and
// 0xFFFF for 16-bit units.
template <class T>
Source<T> one_unit_each(const Codes &codes)
{
    Source<T> s;
    for (uint32_t c : codes) {
        s.starts.push_back(s.units.size());
        s.units.push_back(static_cast<T>(c));
    }
    s.starts.push_back(s.units.size());
    return s;
}

// The high byte goes first whatever the machine's own order: 0x20AC becomes 20 AC. Codes above
// 0xFFFF do not fit a pair and must be filtered out before.
Source<unsigned char> pairs_of(const Codes &codes)
{
    Source<unsigned char> s;
    for (uint32_t c : codes) {
        s.starts.push_back(s.units.size());
        s.units.push_back(static_cast<unsigned char>(c >> 8));
        s.units.push_back(static_cast<unsigned char>(c));
    }
    s.starts.push_back(s.units.size());
    return s;
}

// Runs a writer with an exact-size window of `room` bytes; answers what it
// wrote and checks that nothing after the cursor was touched.
std::string write_window(const Writer &w, size_t first, int64_t count, size_t room, int64_t *left)
{
    ExactBuffer<char> window(room);
    // The fill makes a stray write visible: bytes from the cursor to the end must still be '#'
    // afterwards.
    std::memset(window.data(), '#', room);
    char *cursor = window.data();
    *left = w(first, count, &cursor, window.end());
    EXPECT_GE(cursor, window.data());
    EXPECT_LE(cursor, window.end());
    for (char *p = cursor; p < window.end(); ++p)
        EXPECT_EQ(*p, '#') << "byte written after the cursor";
    return std::string(window.data(), cursor);
}

// For text that fits in one window; a character left over fails the test here, before the caller
// compares the output.
std::string write_all(const Writer &w, int64_t count, size_t room = 4096)
{
    int64_t left = 0;
    std::string out = write_window(w, 0, count, room, &left);
    EXPECT_EQ(left, 0);
    return out;
}

// The lambda keeps a reference to src, so the source must outlive the writer. Each call copies
// just the units of characters first to first + n, which makes a read past the count leave the
// buffer. The upper bound reads starts[first + n], which for the last character is the extra end
// entry.
template <class T>
Writer writer(const Source<T> &src, int64_t (*put)(const T *, int64_t, char **, const char *))
{
    return [&src, put](size_t first, int64_t n, char **c, const char *e) {
        ExactBuffer<T> copy(std::vector<T>(src.units.begin() + static_cast<long>(src.starts[first]),
                                           src.units.begin() + static_cast<long>(src.starts[first + static_cast<size_t>(n)])));
        return put(copy.data(), n, c, e);
    };
}

// Every character of the text in windows of `room` bytes, each window
// resuming at the first character the previous one did not write. Answers
// the concatenated output and the characters written.
std::string write_in_windows(const Writer &w, int64_t count, size_t room, int64_t *done)
{
    std::string out;
    int64_t written = 0;
    while (written < count) {
        int64_t left = 0;
        out += write_window(w, static_cast<size_t>(written), count - written, room, &left);
        // No progress means the next form is larger than the whole window. Another round would
        // give the same answer, so the loop must end here.
        if (left == count - written)
            break;
        // left counts back from the end of the whole text, not from this window's start. With
        // count 16 and 3 written, 13 are passed in; if 10 are left, 6 are now written.
        written = count - left;
    }
    *done = written;
    return out;
}

// Mixed text: printable, backslash, controls, DEL, Latin-1, BMP, the edges
// of the BMP and of the code space, a pair, and a double quote.
const Codes kMixed = {0x41, 0x5C, 0x0A, 0x7F, 0xE9, 0x100, 0x20AC, 0xFFFF, 0x1F600,
                      0x7A, 0x10FFFF, 0x22, 0x00, 0x20, 0x7E, 0x1F};

// Sixteen bytes are enough because the longest form, a surrogate pair, takes 12. A code above
// 0x10FFFF writes nothing and gives an empty string.
std::string form_of(uint64_t c)
{
    char buffer[16];
    char *cursor = buffer;
    QXConvertCharacter(c, &cursor);
    return std::string(buffer, cursor);
}

} // namespace

TEST(EscapedWriters, WrittenFormsOfTheTable)
{
    const Bytes bytes = {0x41, 0x5C, 0x0A, 0x7F, 0xE9};
    // The sum is 1 for A, 2 for the doubled backslash and 4 for each of the three octal escapes.
    EXPECT_EQ(_encoded_size_of_8bit_codes(bytes.data(), 5), 15);
    char out[64];
    char *cursor = out;
    EXPECT_EQ(_put_8bit_codes(bytes.data(), 5, &cursor, out + sizeof out), 0);
    EXPECT_EQ(std::string(out, cursor), "A\\\\\\012\\177\\351");

    struct Row {
        uint64_t code;
        const char *form;
    };
    const Row rows[] = {
        {0x00, "\\000"},     {0x1F, "\\037"},     {0x20, " "},       {0x22, "\""},
        {0x5C, "\\\\"},      {0x7E, "~"},         {0x7F, "\\177"},   {0xE9, "\\351"},
        {0xFF, "\\377"},     {0x100, "\\:0100"},  {0xABCD, "\\:ABCD"}, {0xD800, "\\:D800"},
        {0xFFFF, "\\:FFFF"}, {0x10000, "\\:D800\\:DC00"},            {0x1F600, "\\:D83D\\:DE00"},
        {0x10FFFF, "\\:DBFF\\:DFFF"},
    };
    for (const Row &r : rows) {
        EXPECT_EQ(form_of(r.code), r.form) << r.code;
        // A null cursor only measures, and must give the length of the form just written.
        EXPECT_EQ(QXConvertCharacter(r.code, nullptr), static_cast<int64_t>(std::strlen(r.form)));
    }
    // Above 0x10FFFF there is no form: the length is 0 and the cursor stays. The new line written
    // next therefore starts at the beginning of out.
    EXPECT_EQ(QXConvertCharacter(0x110000, nullptr), 0);
    cursor = out;
    EXPECT_EQ(QXConvertCharacter(0x110000, &cursor), 0);
    EXPECT_EQ(cursor, out);
    EXPECT_EQ(QXConvertNewLine(&cursor), 2);
    EXPECT_EQ(std::string(out, cursor), "\\n");
    EXPECT_EQ(QXConvertNewLine(nullptr), 2);
}

TEST(EscapedWriters, EverySourceKind)
{
    char out[64];
    // Each run starts again at the front of out and returns a copy, so one buffer serves source
    // kinds with different unit types.
    auto run = [&](auto put, const auto *src, int64_t n) {
        char *cursor = out;
        EXPECT_EQ(put(src, n, &cursor, out + sizeof out), 0);
        return std::string(out, cursor);
    };
    const uint16_t u16[] = {0x00E9, 0x0100, 0xD800};
    // Plain 16-bit units are not paired or checked, so a lone 0xD800 keeps its own escape. The
    // UTF-16 writer would treat it as malformed.
    EXPECT_EQ(run(_put_16bit_codes, u16, 3), "\\351\\:0100\\:D800");
    EXPECT_EQ(_encoded_size_of_16bit_codes(u16, 3), 4 + 6 + 6);
    const unsigned char pairs[] = {0x00, 0x41, 0x01, 0x00, 0xD8, 0x3D};
    EXPECT_EQ(run(_put_2byte_codes, pairs, 3), "A\\:0100\\:D83D");
    const unsigned char smile[] = {0xF0, 0x9F, 0x98, 0x80, 0xEF, 0xBF, 0xBF};
    EXPECT_EQ(run(_put_utf8_codes, smile, 2), "\\:D83D\\:DE00\\:FFFF");
    // The count is 2 characters, not 7 bytes: the four-byte one gives a pair of 12 bytes and EF BF
    // BF gives 6.
    EXPECT_EQ(_encoded_size_of_utf8_codes(smile, 2), 18);
    const uint16_t ab[] = {0x41, 0x42};
    EXPECT_EQ(_encoded_size_of_utf16_codes(ab, 2), 2);
    const uint16_t pair[] = {0xD83D, 0xDE00, 0x41};
    EXPECT_EQ(run(_put_utf16_codes, pair, 2), "\\:D83D\\:DE00A");
    const uint32_t u32[] = {0x41, 0x1F600};
    EXPECT_EQ(run(_put_utf32_codes, u32, 2), "A\\:D83D\\:DE00");
}

TEST(EscapedWriters, CodePointsAboveTheRangeStopTheWriterAndZeroTheSize)
{
    char out[64];
    char *cursor = out;
    const uint32_t u32[] = {0x41, 0x110000, 0x42};
    // The answer of 2 covers the bad code and the 0x42 behind it; only A was written. The size
    // function gives no partial sum but 0 for the whole run.
    EXPECT_EQ(_put_utf32_codes(u32, 3, &cursor, out + sizeof out), 2);
    EXPECT_EQ(std::string(out, cursor), "A");
    EXPECT_EQ(_encoded_size_of_utf32_codes(u32, 3), 0);
    // F4 90 80 80 decodes to 0x100000 + 0x10000 = 0x110000, the first code past the range, and
    // counts as one character of the three.
    const unsigned char u8[] = {0x41, 0xF4, 0x90, 0x80, 0x80, 0x42};
    cursor = out;
    EXPECT_EQ(_put_utf8_codes(u8, 3, &cursor, out + sizeof out), 2);
    EXPECT_EQ(std::string(out, cursor), "A");
    EXPECT_EQ(_encoded_size_of_utf8_codes(u8, 3), 0);
}

TEST(EscapedWriters, NewLineVariants)
{
    char out[64];
    // Writes and measures with the same new line code, because \n is shorter than the octal or
    // doubled form it replaces and the size must follow.
    auto put8 = [&](const Bytes &b, uint64_t nl) {
        char *cursor = out;
        EXPECT_EQ(_put_8bit_codes_NL(b.data(), static_cast<int64_t>(b.size()), &cursor, out + 64, nl), 0);
        EXPECT_EQ(_encoded_size_of_8bit_codes_NL(b.data(), static_cast<int64_t>(b.size()), nl),
                  cursor - out);
        return std::string(out, cursor);
    };
    EXPECT_EQ(put8({0x41, 0x0A}, 10), "A\\n");
    // The new line code wins over the usual form, so the backslash becomes \n. The 0x0A is then an
    // ordinary control and goes out in octal.
    EXPECT_EQ(put8({0x5C, 0x0A}, 92), "\\n\\012");
    EXPECT_EQ(put8({0x7F}, 10), "\\177");
    // The code is compared in full width: cut to eight bits, 0x10A would match 0x0A and wrongly
    // give \n.
    EXPECT_EQ(put8({0x0A}, 0x10A), "\\012");

    const unsigned char u8[] = {0x0A, 0xF0, 0x9F, 0x98, 0x80};
    char *cursor = out;
    // A code of -1 matches neither character, so the line feed keeps its octal form.
    EXPECT_EQ(_put_utf8_codes_NL(u8, 2, &cursor, out + 64, -1), 0);
    EXPECT_EQ(std::string(out, cursor), "\\012\\:D83D\\:DE00");
    cursor = out;
    // The comparison is made on the decoded character, so four UTF-8 bytes can turn into a single
    // \n. The same holds for the surrogate pair below.
    EXPECT_EQ(_put_utf8_codes_NL(u8, 2, &cursor, out + 64, 0x1F600), 0);
    EXPECT_EQ(std::string(out, cursor), "\\012\\n");

    const uint16_t pair[] = {0xD83D, 0xDE00};
    cursor = out;
    EXPECT_EQ(_put_utf16_codes_NL(pair, 1, &cursor, out + 64, 0x1F600), 0);
    EXPECT_EQ(std::string(out, cursor), "\\n");
    const uint32_t u32[] = {0x0D, 0x0A};
    cursor = out;
    EXPECT_EQ(QXConvertUTF32StringNL(u32, 2, &cursor, out + 64, 13), 0);
    EXPECT_EQ(std::string(out, cursor), "\\n\\012");
    const uint16_t u16[] = {0x2028};
    int64_t size = 0;
    // With a null end the third argument is not a cursor but the place where the size is stored.
    // The answer is still the count left over, here 0.
    EXPECT_EQ(QXConvertUCS2StringNL(u16, 1, &size, nullptr, 0x2028), 0);
    EXPECT_EQ(size, 2);
    const unsigned char be[] = {0x20, 0x28};
    cursor = out;
    EXPECT_EQ(QXConvertDoubleByteStringNL(be, 1, &cursor, out + 64, 0x2028), 0);
    EXPECT_EQ(std::string(out, cursor), "\\n");
}

TEST(EscapedWriters, DispatchersWriteWithAnEndAndMeasureWithout)
{
    const Bytes bytes = {0x41, 0x5C, 0x0A, 0x7F, 0xE9};
    int64_t size = -1;
    EXPECT_EQ(QXConvertByteString(bytes.data(), 5, &size, nullptr), 0);
    EXPECT_EQ(size, 15);
    char out[8];
    char *cursor = out;
    // A, the double backslash and \012 use 7 of the 8 bytes. The next form needs 4, so two
    // characters are left and no part of an escape is written.
    EXPECT_EQ(QXConvertByteString(bytes.data(), 5, &cursor, out + sizeof out), 2);
    EXPECT_EQ(std::string(out, cursor), "A\\\\\\012");

    const uint16_t u16[] = {0x41, 0x100};
    // Both entry points take 16-bit units and must behave alike. The size is 1 for A and 6 for the
    // escape.
    for (auto *f : {QXConvertUnicodeString, QXConvertUCS2String}) {
        size = -1;
        EXPECT_EQ(f(u16, 2, &size, nullptr), 0);
        EXPECT_EQ(size, 7);
        cursor = out;
        // A window of 5 bytes holds A but not the 6-byte escape.
        EXPECT_EQ(f(u16, 2, &cursor, out + 5), 1);
        EXPECT_EQ(cursor, out + 1);
    }
    const unsigned char u8[] = {0xC3, 0xA9};
    EXPECT_EQ(QXConvertUTF8String(u8, 1, &size, nullptr), 0);
    EXPECT_EQ(size, 4);
    // The count is one character although the source has two units; measured as a pair it gives
    // 12.
    const uint16_t p16[] = {0xD83D, 0xDE00};
    EXPECT_EQ(QXConvertUTF16String(p16, 1, &size, nullptr), 0);
    EXPECT_EQ(size, 12);
    const unsigned char be[] = {0xFF, 0xFF};
    EXPECT_EQ(QXConvertDoubleByteString(be, 1, &size, nullptr), 0);
    EXPECT_EQ(size, 6);
    const uint32_t u32[] = {0x7F};
    EXPECT_EQ(QXConvertUTF32String(u32, 1, &size, nullptr), 0);
    EXPECT_EQ(size, 4);
}

TEST(EscapedWriters, EmptyNullAndUnstartableRuns)
{
    char out[16];
    char *cursor = out;
    const unsigned char bytes[] = {0x41, 0x80};
    // An empty run is a success with 0 left. A null source, cursor or end instead leaves the whole
    // count unwritten, and none of these calls moves the cursor.
    EXPECT_EQ(_put_8bit_codes(bytes, 0, &cursor, out + 16), 0);
    EXPECT_EQ(_encoded_size_of_8bit_codes(bytes, 0), 0);
    EXPECT_EQ(_put_8bit_codes(nullptr, 3, &cursor, out + 16), 3);
    EXPECT_EQ(_put_utf8_codes(bytes, 2, nullptr, out + 16), 2);
    EXPECT_EQ(_put_utf8_codes(bytes, 2, &cursor, nullptr), 2);
    EXPECT_EQ(cursor, out);

    // Size functions differ on a null source: UTF-8 and UTF-16 answer the count, the others tested
    // here answer 0. A caller cannot take one value as the sign of failure for all of them.
    EXPECT_EQ(_encoded_size_of_utf8_codes(nullptr, 3), 3);
    EXPECT_EQ(_encoded_size_of_utf16_codes(nullptr, 3), 3);
    EXPECT_EQ(_encoded_size_of_utf32_codes(nullptr, 3), 0);
    EXPECT_EQ(_encoded_size_of_utf32_codes_NL(nullptr, 3, 10), 0);
    EXPECT_EQ(_encoded_size_of_8bit_codes(nullptr, 3), 0);

    // A UTF run must start with a character: a continuation byte, F8-FF or
    // a trail surrogate first writes nothing, and the size is the count.
    const unsigned char cont[] = {0x80, 0x41}, ff[] = {0xFF, 0x41};
    EXPECT_EQ(_put_utf8_codes(cont, 2, &cursor, out + 16), 2);
    EXPECT_EQ(_put_utf8_codes(ff, 2, &cursor, out + 16), 2);
    EXPECT_EQ(_encoded_size_of_utf8_codes(cont, 2), 2);
    const uint16_t trail[] = {0xDC00, 0x41};
    EXPECT_EQ(_put_utf16_codes(trail, 2, &cursor, out + 16), 2);
    EXPECT_EQ(_encoded_size_of_utf16_codes_NL(trail, 2, 10), 2);
    EXPECT_EQ(cursor, out);
}

// Malformed sequences after the first character become one \:FFFD each and
// the writer reads only the bytes of the count: the source and the window
// are exact-size heap copies.
TEST(EscapedWriters, MalformedUtfTextStaysInsideItsCountAndEnd)
{
    struct Row8 {
        Bytes text;
        int64_t count;
        const char *expected;
    };
    const Row8 rows8[] = {
        // A, E2 82 cut by B, B, a stray continuation, C3 cut by FF, FF,
        // F0 9F 98 cut by C, C.
        {{0x41, 0xE2, 0x82, 0x42, 0x80, 0xC3, 0xFF, 0xF0, 0x9F, 0x98, 0x43}, 8,
         "A\\:FFFDB\\:FFFD\\:FFFD\\:FFFD\\:FFFDC"},
        // Lead bytes C0, C1 and F5-F7 go by bit pattern like any other.
        {{0x41, 0xC0, 0x81, 0x42}, 3, "A\\001B"},
        // Continuation bytes beyond a character are characters of their own.
        {{0xC3, 0xA9, 0x80, 0x80, 0x41}, 4, "\\351\\:FFFD\\:FFFDA"},
        // The count ends before the text does: nothing after it is read.
        {{0x41, 0x42}, 1, "A"},
    };
    for (const Row8 &r : rows8) {
        ExactBuffer<unsigned char> src(r.text);
        // Measuring first lets the output buffer be exactly as large as the answer, so a size that
        // is too small shows up as characters left over.
        const int64_t size = _encoded_size_of_utf8_codes(src.data(), r.count);
        EXPECT_EQ(size, static_cast<int64_t>(std::strlen(r.expected)));
        ExactBuffer<char> out(static_cast<size_t>(size));
        char *cursor = out.data();
        EXPECT_EQ(_put_utf8_codes(src.data(), r.count, &cursor, out.end()), 0);
        EXPECT_EQ(std::string(out.data(), cursor), r.expected);
        // One byte short: the last form is not written.
        ExactBuffer<char> shorter(static_cast<size_t>(size - 1));
        cursor = shorter.data();
        // One character is left whatever the length of its form. For the row that counts only A,
        // the shorter window has no bytes at all.
        EXPECT_EQ(_put_utf8_codes(src.data(), r.count, &cursor, shorter.end()), 1);
    }

    struct Row16 {
        Units text;
        int64_t count;
        const char *expected;
    };
    const Row16 rows16[] = {
        // A, a lone lead before B, B, a lone trail, a pair, C.
        {{0x41, 0xD800, 0x42, 0xDC00, 0xD83D, 0xDE00, 0x43}, 6, "A\\:FFFDB\\:FFFD\\:D83D\\:DE00C"},
        // Two leads in a row: the first is lone, the second pairs.
        {{0x41, 0xD800, 0xD83D, 0xDE00}, 3, "A\\:FFFD\\:D83D\\:DE00"},
        {{0x41, 0xDC00, 0xDC00, 0x42}, 4, "A\\:FFFD\\:FFFDB"},
    };
    for (const Row16 &r : rows16) {
        ExactBuffer<uint16_t> src(r.text);
        // The count is in characters after pairing. The first row has seven units but counts 6, as
        // D83D DE00 is one, and its two lone surrogates give 6 bytes each.
        const int64_t size = _encoded_size_of_utf16_codes(src.data(), r.count);
        EXPECT_EQ(size, static_cast<int64_t>(std::strlen(r.expected)));
        ExactBuffer<char> out(static_cast<size_t>(size));
        char *cursor = out.data();
        EXPECT_EQ(_put_utf16_codes(src.data(), r.count, &cursor, out.end()), 0);
        EXPECT_EQ(std::string(out.data(), cursor), r.expected);
    }
}

TEST(EscapedWriters, WindowsOfEverySizeStopOnAWholeEscapeAndResumeExactly)
{
    // Bytes and 16-bit units cannot hold all of the mixed text, so each gets the part that fits
    // without being cut by the casts in the builders.
    Codes bmp, latin;
    for (uint32_t c : kMixed) {
        if (c <= 0xFFFF)
            bmp.push_back(c);
        if (c <= 0xFF)
            latin.push_back(c);
    }
    bmp.push_back(0xD800); // a surrogate as a plain 16-bit unit
    // These sources must stay alive as long as the cases, whose writers refer to them and do not
    // own a copy.
    const auto s8 = utf8_of(kMixed);
    const auto s16 = utf16_of(kMixed);
    const auto s32 = one_unit_each<uint32_t>(kMixed);
    const auto sb = one_unit_each<unsigned char>(latin);
    const auto su = one_unit_each<uint16_t>(bmp);
    const auto sp = pairs_of(bmp);

    // The codes are what the source was built from. They give the expected output independently of
    // the encoding the writer has to decode.
    struct Case {
        const char *name;
        Writer write;
        int64_t count;
        Codes codes;
    };
    const Case cases[] = {
        {"utf8", writer(s8, _put_utf8_codes), s8.characters(), kMixed},
        {"utf16", writer(s16, _put_utf16_codes), s16.characters(), kMixed},
        {"utf32", writer(s32, _put_utf32_codes), s32.characters(), kMixed},
        {"bytes", writer(sb, _put_8bit_codes), sb.characters(), latin},
        {"units", writer(su, _put_16bit_codes), su.characters(), bmp},
        {"pairs",
         [&sp](size_t first, int64_t n, char **c, const char *e) {
             // A pair is two bytes for each character, so the offset of a character is twice its
             // index and the starts are not needed.
             ExactBuffer<unsigned char> copy(Bytes(sp.units.begin() + static_cast<long>(2 * first),
                                                   sp.units.begin() + static_cast<long>(2 * first + 2 * static_cast<size_t>(n))));
             return _put_2byte_codes(copy.data(), n, c, e);
         },
         sp.characters(), bmp},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        std::string full;
        // Entry i is the length of the first i forms. For A, a backslash and a line feed it holds
        // 0, 1, 3 and 7, the only lengths at which output may stop.
        std::vector<size_t> boundary{0};
        for (uint32_t c : k.codes) {
            full += form_of(c);
            boundary.push_back(full.size());
        }
        EXPECT_EQ(write_all(k.write, k.count), full);
        // The range runs from a window that holds nothing to one byte more than the longest form.
        for (size_t room = 0; room <= 13; ++room) {
            SCOPED_TRACE(room);
            int64_t done = 0;
            const std::string out = write_in_windows(k.write, k.count, room, &done);
            EXPECT_EQ(out, full.substr(0, out.size()));
            // Ties the characters reported as written to the bytes produced, so a half-written
            // escape or a wrong count is caught even if the text is a correct prefix.
            EXPECT_EQ(out.size(), boundary[static_cast<size_t>(done)]);
            if (done < k.count) {
                // Giving up is right only when the next form does not fit an empty window. With 5
                // bytes the mixed text stops after 0xE9, since 0x100 needs 6.
                EXPECT_GT(form_of(k.codes[static_cast<size_t>(done)]).size(), room);
            } else {
                EXPECT_EQ(out, full);
            }
            // A pair needs 12 bytes, so from here on no character can block the run.
            if (room >= 12) {
                EXPECT_EQ(done, k.count);
            }
        }
    }
}

// Runs through the whole code space with ASSERT, which ends the test at the first bad code instead
// of reporting over a million of them.
TEST(EscapedProperties, EverySizeFunctionEqualsWhatItsWriterWrites)
{
    char out[16];
    for (uint32_t c = 0; c <= 0x10FFFF; ++c) {
        const int64_t expected = QXConvertCharacter(c, nullptr);
        char *cursor = out;
        ASSERT_EQ(_encoded_size_of_utf32_codes(&c, 1), expected) << c;
        ASSERT_EQ(_put_utf32_codes(&c, 1, &cursor, out + sizeof out), 0);
        ASSERT_EQ(cursor - out, expected);
        // Only the line feed differs when 10 is the new line code: \n takes 2 bytes where \012
        // takes 4.
        ASSERT_EQ(_encoded_size_of_utf32_codes_NL(&c, 1, 10), c == 10 ? 2 : expected);

        // Surrogates are included here, because in these two source kinds they are ordinary 16-bit
        // values.
        if (c <= 0xFFFF) {
            const uint16_t u = static_cast<uint16_t>(c);
            cursor = out;
            ASSERT_EQ(_encoded_size_of_16bit_codes(&u, 1), expected);
            ASSERT_EQ(_put_16bit_codes(&u, 1, &cursor, out + sizeof out), 0);
            ASSERT_EQ(cursor - out, expected);
            const unsigned char be[2] = {static_cast<unsigned char>(c >> 8), static_cast<unsigned char>(c)};
            cursor = out;
            ASSERT_EQ(_encoded_size_of_2byte_codes(be, 1), expected);
            ASSERT_EQ(_put_2byte_codes(be, 1, &cursor, out + sizeof out), 0);
            ASSERT_EQ(cursor - out, expected);
        }
        if (c <= 0xFF) {
            const unsigned char b = static_cast<unsigned char>(c);
            cursor = out;
            ASSERT_EQ(_encoded_size_of_8bit_codes(&b, 1), expected);
            ASSERT_EQ(_put_8bit_codes(&b, 1, &cursor, out + sizeof out), 0);
            ASSERT_EQ(cursor - out, expected);
        }
        // A lone surrogate is no character in UTF-8 or UTF-16, so its size would not be that of
        // its own escape. The skip has to come after the unit and byte checks, which do cover
        // these codes.
        if (c >= 0xD800 && c <= 0xDFFF)
            continue;
        unsigned char b8[4];
        int n8 = 4;
        QXMakeUTF8FromUTF32(c, b8, &n8);
        cursor = out;
        ASSERT_EQ(_encoded_size_of_utf8_codes(b8, 1), expected) << c;
        ASSERT_EQ(_put_utf8_codes(b8, 1, &cursor, out + sizeof out), 0);
        ASSERT_EQ(cursor - out, expected);
        uint16_t u16[2];
        int n16 = 2;
        QXMakeUTF16FromUTF32(c, u16, &n16);
        cursor = out;
        ASSERT_EQ(_encoded_size_of_utf16_codes(u16, 1), expected) << c;
        ASSERT_EQ(_put_utf16_codes(u16, 1, &cursor, out + sizeof out), 0);
        ASSERT_EQ(cursor - out, expected);
        // out still holds what the UTF-16 writer put there last, so this compares the text itself
        // and not just its length.
        ASSERT_EQ(std::string(out, cursor), form_of(c));
    }
}

TEST(EscapedProperties, ConvertCharacterThenNextCharGivesEveryCodeBack)
{
    char out[16];
    for (uint32_t c = 0; c <= 0x10FFFF; ++c) {
        char *end = out;
        const int64_t n = QXConvertCharacter(c, &end);
        ASSERT_EQ(end - out, n);
        // The output has to be printable ASCII, whatever the code.
        for (char *p = out; p < end; ++p)
            ASSERT_TRUE(*p >= 32 && *p <= 126) << c;
        const char *cursor = out;
        // The end lies right after the form. A lead surrogate therefore finds nothing to join with
        // and comes back as itself, while a full pair comes back as one code.
        ASSERT_EQ(QXNextChar(&cursor, end, 0), static_cast<int64_t>(c)) << c;
        ASSERT_EQ(cursor, end);
    }
}

namespace {

struct ScanRow {
    std::string text; // read with the end just after it
    // Matters when a lead surrogate is followed by a cut escape: nonzero makes the read
    // incomplete, zero gives the lead alone.
    int more;
    // -1 stands for incomplete or invalid text with nothing consumed. -2 is answered for a long
    // name or a lead joined to a wrong second escape, and there the text is consumed.
    int64_t code;
    size_t consumed;
};

} // namespace

TEST(EscapedScanner, ReadsEveryForm)
{
    // Octal takes up to three digits and ends early at another character, so \1a is 1, but \1 at
    // the end is incomplete because more digits could follow. Hex has no such limit and needs a
    // character after it to end. In the long hex row ten digits are consumed and the low 32 bits,
    // FFFFFFF1, remain. A backslash before a line feed is skipped together with it, and the next
    // character is read.
    const ScanRow rows[] = {
        {"A", 0, 65, 1},
        {std::string("\0", 1), 0, 0, 1},
        {"\xE9", 0, 0xE9, 1},
        {"\\a", 0, 7, 2}, {"\\b", 0, 8, 2}, {"\\f", 0, 12, 2}, {"\\n", 0, 10, 2},
        {"\\r", 0, 13, 2}, {"\\t", 0, 9, 2}, {"\\v", 0, 11, 2},
        {"\\\"", 0, 34, 2}, {"\\'", 0, 39, 2}, {"\\?", 0, 63, 2}, {"\\\\", 0, 92, 2},
        {"\\101", 0, 65, 4}, {"\\1019", 0, 65, 4}, {"\\777", 0, 511, 4},
        {"\\1a", 0, 1, 2}, {"\\18", 0, 1, 2},
        {"\\1", 0, -1, 0}, {"\\12", 0, -1, 0},
        {"\\.4a", 0, 0x4A, 4}, {"\\.4", 0, -1, 0},
        {"\\:00e9", 0, 0xE9, 6}, {"\\:0100Z", 0, 0x100, 6}, {"\\:010", 0, -1, 0},
        {"\\xg", 0, 0, 2}, {"\\x41g", 0, 0x41, 4}, {"\\x41", 0, -1, 0}, {"\\x", 0, -1, 0},
        {"\\xFFFFFFFFF1;", 0, 0xFFFFFFF1, 12}, // 32-bit arithmetic
        {"\\:D83D\\:DE00", 0, 0x1F600, 12},
        {"\\:D83D\\:DE00", 1, 0x1F600, 12},
        {"\\:D83D\\:", 1, -1, 0},
        {"\\:D83D\\:", 0, 0xD83D, 6},
        {"\\:D83D\\:0041", 0, -2, 12},
        {"\\:D83D", 1, 0xD83D, 6},
        {"\\:D83DA", 1, 0xD83D, 6},
        {"\\:D83D\\.41xxx", 1, 0xD83D, 6},
        {"\\:DE00\\:D83D", 0, 0xDE00, 6},
        {"\\\r\nA", 0, 10, 3},
        {"\\\nA", 0, 65, 3},
        {"\\\n", 0, -1, 0},
        {"\\[Alpha]x", 0, -2, 8}, {"\\[Alpha", 0, -1, 0},
        {"\\q", 0, -1, 0}, {"\\8", 0, -1, 0}, {std::string("\\\0", 2), 0, -1, 0},
        {"\\", 0, -1, 0}, {"", 0, -1, 0},
    };
    for (const ScanRow &r : rows) {
        // The copy has no NUL behind it, so the scanner can rely only on the end it is given.
        ExactBuffer<char> text(std::vector<char>(r.text.begin(), r.text.end()));
        const char *cursor = text.data();
        EXPECT_EQ(QXNextChar(&cursor, text.end(), r.more), r.code) << r.text;
        EXPECT_EQ(static_cast<size_t>(cursor - text.data()), r.consumed) << r.text;
    }
}

TEST(EscapedScanner, NulTerminatedTextIsReadTenBytesAtMost)
{
    const char *pair = "\\:D83D\\:DE00";
    const char *cursor = pair;
    // With a null end ten bytes are looked at: six for the first escape leave only four of the
    // second, too few to join. The lead comes back alone and the cursor stands on the second
    // escape.
    EXPECT_EQ(QXNextCharacter(&cursor, nullptr), 0xD83D);
    EXPECT_EQ(cursor, pair + 6);
    EXPECT_EQ(QXStringCharacter("\\101", nullptr), 65);
    EXPECT_EQ(QXStringCharacter("\\:D8", nullptr), -1);
    EXPECT_EQ(QXStringCharacter("\\x0000000041", nullptr), -1); // digits beyond ten bytes
    EXPECT_EQ(QXStringCharacter("\\x00000041", nullptr), -1); // digits up to the NUL byte
    EXPECT_EQ(QXStringCharacter("\\x41;", nullptr), 0x41);
    // A cursor that points to null and a null cursor are both answered with -1.
    cursor = nullptr;
    EXPECT_EQ(QXNextCharacter(&cursor, nullptr), -1);
    EXPECT_EQ(QXNextCharacter(nullptr, nullptr), -1);
}

TEST(EscapedScanner, NextCharacter0KeepsAnOffset)
{
    const char text[] = "A\\101\\:0100";
    int64_t offset = 0;
    std::vector<int64_t> codes;
    // The three forms take 1, 4 and 6 bytes, so the offset goes 1, 5, 11 and the loop ends exactly
    // at the length.
    while (offset < 11)
        codes.push_back(QXNextCharacter0(text, &offset, 11));
    EXPECT_EQ(codes, (std::vector<int64_t>{65, 65, 0x100}));
    EXPECT_EQ(offset, 11);
    EXPECT_EQ(QXNextCharacter0(text, &offset, 11), -1);
    offset = 1;
    // A length of -1 reads without a given end. Starting at offset 1 it takes the four bytes of
    // \101 and leaves the offset at 5.
    EXPECT_EQ(QXNextCharacter0(text, &offset, -1), 65);
    EXPECT_EQ(offset, 5);
    // Offsets past the length or below zero are refused, as is a null offset.
    offset = 12;
    EXPECT_EQ(QXNextCharacter0(text, &offset, 11), -1);
    offset = -1;
    EXPECT_EQ(QXNextCharacter0(text, &offset, 11), -1);
    EXPECT_EQ(QXNextCharacter0(text, nullptr, 11), -1);
}

TEST(EscapedScanner, CharOffsetCountsEscapesWithoutJoining)
{
    struct Row {
        std::string text;
        // The result is how many of the wanted characters were not reached, or -1 for invalid
        // text. Asking for 3 where two escapes stand gives 1.
        int64_t count, result;
        size_t position;
    };
    // A surrogate pair counts as two here, unlike in QXNextChar. Incomplete text leaves the cursor
    // after the characters already counted, while an invalid escape discards even those and leaves
    // it at the start.
    const Row rows[] = {
        {"\\:D83D\\:DE00", 1, 0, 6},
        {"\\:D83D\\:DE00", 2, 0, 12},
        {"\\:D83D\\:DE00", 3, 1, 12},
        {"ab\\101c", 4, 0, 7},
        {"a\\\nb", 2, 0, 4},  // a line continuation is not a character
        {"ab\\x4", 5, 3, 2},  // incomplete: stops on the backslash
        {"ab\\[x", 5, 3, 2},
        {"ab\\q", 3, -1, 0},  // invalid: the cursor stays where it was
        {"\\[x]y", 2, 0, 5},
        {std::string("a\0b", 3), 3, 0, 3},
        {"abc", 0, 0, 0},
    };
    for (const Row &r : rows) {
        ExactBuffer<char> text(std::vector<char>(r.text.begin(), r.text.end()));
        const char *cursor = text.data();
        EXPECT_EQ(QXCharOffset(&cursor, text.end(), r.count, 7), r.result) << r.text;
        EXPECT_EQ(static_cast<size_t>(cursor - text.data()), r.position) << r.text;
    }
    const char *text = "abc\\101";
    const char *cursor = text;
    // Without an end the count stops at the NUL: four of the nine characters are found, so 5
    // remain and the cursor has moved 7 bytes.
    EXPECT_EQ(QXCharacterOffset(&cursor, nullptr, 9), 5);
    EXPECT_EQ(cursor, text + 7);
    // With no text to walk, the whole count comes back.
    EXPECT_EQ(QXCharOffset(nullptr, nullptr, 4, 0), 4);
}

TEST(EscapedScanner, FirstPositionAndLongNames)
{
    const char *text = "abc";
    string_pos pos{};
    EXPECT_EQ(QXStringFirstPosFun(text, &pos), text);
    EXPECT_EQ(pos.cursor, text);
    // The end is found from the NUL and points at it, not past it.
    EXPECT_EQ(pos.end, text + 3);
    // This is the same -2 that the scanner gives for a complete \[Alpha] in the table above.
    EXPECT_EQ(QXLongNameToCharacterCode("Alpha", 5), -2);
}
