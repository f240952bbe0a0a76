// The sixteen-byte check of whole UTF-8 texts against the character by
// character one, answer and count: each kind of well-formed and faulty
// character at every position of short texts and of texts around the ends
// of the four-register groups, at every unaligned start; every pair and the
// leads of three and four bytes across a register's and a group's end; and
// long texts with one fault far into them.
#include "text/utf8_check.h"

#include "support/exact_buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

using testsupport::ExactBuffer;

namespace {

// The characters of a whole text, -1 for any other.
int64_t fast(const unsigned char *p, int64_t n)
{
    int64_t characters = -2;
    return qxutf::utf8_well_formed(p, n, &characters) ? characters : -1;
}

int64_t slow(const unsigned char *p, int64_t n)
{
    int64_t characters = -2;
    return qxutf::utf8_well_formed_bytewise(p, n, &characters) ? characters : -1;
}

// Lengths of short texts and around the ends of the groups of 64 bytes.
std::vector<int64_t> lengths()
{
    std::vector<int64_t> n;
    for (int64_t i = 0; i <= 40; ++i)
        n.push_back(i);
    for (int64_t i : {62, 63, 64, 65, 66, 126, 127, 128, 129, 130})
        n.push_back(i);
    return n;
}

struct Case {
    const char *name;
    std::string bytes;
    bool whole; // whole, well-formed characters
};

const Case kCases[] = {
    {"two bytes", "\xC3\xA9", true},
    {"lowest of two", "\xC2\x80", true},
    {"three bytes", "\xE2\x82\xAC", true},
    {"lowest of three", "\xE0\xA0\x80", true},
    {"below the surrogates", "\xED\x9F\xBF", true},
    {"above the surrogates", "\xEE\x80\x80", true},
    {"four bytes", "\xF0\x9F\x98\x80", true},
    {"highest", "\xF4\x8F\xBF\xBF", true},
    {"mark", "\xEF\xBB\xBF", true},
    {"overlong two C0", "\xC0\x80", false},
    {"overlong two C1", "\xC1\xBF", false},
    {"overlong three", "\xE0\x9F\xBF", false},
    {"overlong four", "\xF0\x8F\xBF\xBF", false},
    {"surrogate", "\xED\xA0\x80", false},
    {"last surrogate", "\xED\xBF\xBF", false},
    {"above 10FFFF", "\xF4\x90\x80\x80", false},
    {"lead F5", "\xF5\x80\x80\x80", false},
    {"lead FF", "\xFF", false},
    {"lone continuation", "\x80", false},
    {"last continuation", "\xBF", false},
    {"cut two", "\xC3", false},
    {"cut three", "\xE2\x82", false},
    {"cut four", "\xF0\x9F\x98", false},
    {"one continuation too many", "\xC3\xA9\xA9", false},
    {"four continuations", "\xF0\x9F\x98\x80\x80", false},
    {"lead after lead", "\xE2\xC3\xA9", false},
    {"ASCII inside", "\xE2\x82" "a", false},
};

TEST(Utf8Check, EachCaseAtEveryPositionAndStart)
{
    for (const Case &c : kCases) {
        const int64_t size = static_cast<int64_t>(c.bytes.size());
        int64_t continuations = 0;
        for (char b : c.bytes)
            continuations += (static_cast<unsigned char>(b) & 0xC0) == 0x80;
        for (int64_t start = 0; start < 16; ++start) {
            for (int64_t n : lengths()) {
                for (int64_t at = 0; at + size <= n; ++at) {
                    // Exactly start + n bytes, so that a read past the end
                    // is caught under the address sanitizer.
                    ExactBuffer<unsigned char> buffer(static_cast<size_t>(start + n));
                    for (int64_t i = 0; i < start + n; ++i)
                        buffer.data()[i] = static_cast<unsigned char>('a' + i % 26);
                    for (int64_t i = 0; i < size; ++i)
                        buffer.data()[start + at + i] = static_cast<unsigned char>(c.bytes[i]);
                    const unsigned char *p = buffer.data() + start;
                    const int64_t want = c.whole ? n - continuations : -1;
                    ASSERT_EQ(fast(p, n), want) << c.name << " start " << start << " length " << n << " at " << at;
                    ASSERT_EQ(slow(p, n), want) << c.name << " start " << start << " length " << n << " at " << at;
                }
            }
        }
    }
}

TEST(Utf8Check, EveryPairAndEveryLongLeadAcrossARegisterEnd)
{
    // Each pair of bytes at the end of a register, across it and at the
    // start of the next, within a group and across groups, then every lead
    // of three or four bytes with its continuations drawn from the edges of
    // each range.
    constexpr int64_t kLength = 140;
    std::vector<unsigned char> text;
    for (int first = 0; first < 256; ++first) {
        for (int second = 0; second < 256; ++second) {
            for (size_t at : {size_t{14}, size_t{15}, size_t{16}, size_t{63}, size_t{64}, size_t{127}, size_t{138}}) {
                text.assign(kLength, 'x');
                text[at] = static_cast<unsigned char>(first);
                text[at + 1] = static_cast<unsigned char>(second);
                ASSERT_EQ(fast(text.data(), kLength), slow(text.data(), kLength))
                    << std::hex << first << " " << second << " at " << std::dec << at;
            }
        }
    }
    const unsigned char edges[] = {0x00, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xFF};
    for (int lead = 0xE0; lead <= 0xFF; ++lead)
        for (unsigned char b1 : edges)
            for (unsigned char b2 : edges)
                for (unsigned char b3 : edges)
                    for (size_t at : {12, 13, 14, 15, 16, 61, 62, 63, 64}) {
                        text.assign(kLength, 'x');
                        text[at] = static_cast<unsigned char>(lead);
                        text[at + 1] = b1;
                        text[at + 2] = b2;
                        text[at + 3] = b3;
                        ASSERT_EQ(fast(text.data(), kLength), slow(text.data(), kLength))
                            << std::hex << lead << " " << int(b1) << " " << int(b2) << " " << int(b3) << " at "
                            << std::dec << at;
                    }
}

TEST(Utf8Check, LongTextsWithOneFaultFarIn)
{
    const std::string pattern = "plain words, caf\xC3\xA9, \xE2\x82\xAC 12 and \xF0\x9F\x98\x80; ";
    std::string text;
    while (text.size() < 9000)
        text += pattern;
    const auto *p = reinterpret_cast<const unsigned char *>(text.data());
    const int64_t n = static_cast<int64_t>(text.size());
    // 37 bytes, 31 characters each.
    EXPECT_EQ(fast(p, n), n / 37 * 31);
    // Before, at and after the groups where a long check stops early.
    for (size_t at : {size_t{4031}, size_t{4032}, size_t{4095}, size_t{4096}, size_t{8191}, text.size() - 1}) {
        for (unsigned char odd : {0x80, 0xC3, 0xFF}) {
            std::string bad = text;
            bad[at] = static_cast<char>(odd);
            const auto *b = reinterpret_cast<const unsigned char *>(bad.data());
            EXPECT_EQ(fast(b, n), slow(b, n)) << int(odd) << " at " << at;
            if (odd == 0xFF) {
                EXPECT_EQ(fast(b, n), -1) << "at " << at;
            }
        }
    }
    // A text cut inside the four-byte character of its last pattern, and
    // one that ends after it.
    EXPECT_EQ(fast(p, n - 37 + 33), -1);
    EXPECT_EQ(fast(p, n - 37 + 35), n / 37 * 31 - 2);
}

} // namespace
