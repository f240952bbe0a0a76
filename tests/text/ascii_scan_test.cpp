// The sixteen-byte scans of byte text, checked against the byte-by-byte
// definition at every length across two registers, every unaligned start,
// and every position of one odd byte; escaped text whose plain runs are cut
// at every place by an odd character and by small windows; and escapes read
// at once where the window holds them, against the same read byte by byte.
#include "text/ascii_scan.h"

#include "support/exact_buffer.h"
#include "tests/text/utf_fixtures.h"

#include "text/escaped.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

using namespace coderdrv;
using namespace utffix;
using testsupport::ExactBuffer;

namespace {

struct Scan {
    const char *name;
    int64_t (*fast)(const unsigned char *, int64_t);
    // The byte-by-byte answer.
    int64_t (*slow)(const unsigned char *, int64_t);
};

int64_t slow_ascii(const unsigned char *p, int64_t n)
{
    int64_t i = 0;
    while (i < n && p[i] < 0x80)
        ++i;
    return i;
}

int64_t slow_plain(const unsigned char *p, int64_t n)
{
    int64_t i = 0;
    while (i < n && p[i] >= 0x20 && p[i] <= 0x7E && p[i] != '\\')
        ++i;
    return i;
}

int64_t slow_leads(const unsigned char *p, int64_t n)
{
    int64_t k = 0;
    for (int64_t i = 0; i < n; ++i)
        k += (p[i] & 0xC0) != 0x80;
    return k;
}

const Scan kScans[] = {
    {"ascii_span", qxutf::ascii_span, slow_ascii},
    {"plain_span", qxutf::plain_span, slow_plain},
    {"count_utf8_leads", qxutf::count_utf8_leads, slow_leads},
};

// The bytes around each class edge that a scan must tell apart.
const unsigned char kOddBytes[] = {0x00, 0x1F, 0x20, '\\', 0x7E, 0x7F, 0x80, 0xBF, 0xC0, 0xFF};

TEST(AsciiScan, EveryLengthStartAndOddBytePosition)
{
    for (const Scan &scan : kScans) {
        for (int64_t start = 0; start < 16; ++start) {
            for (int64_t n = 0; n <= 40; ++n) {
                for (unsigned char odd : kOddBytes) {
                    for (int64_t at = -1; at < n; ++at) {
                        // Exactly start + n bytes, so that a read past the
                        // end is caught under the address sanitizer.
                        ExactBuffer<unsigned char> buffer(static_cast<size_t>(start + n));
                        for (int64_t i = 0; i < start + n; ++i)
                            buffer.data()[i] = static_cast<unsigned char>('a' + i % 26);
                        if (at >= 0)
                            buffer.data()[start + at] = odd;
                        const unsigned char *p = buffer.data() + start;
                        ASSERT_EQ(scan.fast(p, n), scan.slow(p, n))
                            << scan.name << " start " << start << " length " << n << " byte " << int(odd) << " at "
                            << at;
                    }
                }
            }
        }
    }
}

TEST(AsciiScan, LongTextsOfEveryByteCountAsOneByOne)
{
    // Past the 255 blocks after which the lane counters are summed.
    std::vector<unsigned char> text(255 * 16 * 3 + 37);
    for (size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<unsigned char>(i * 151 + i / 7);
    for (const Scan &scan : kScans)
        EXPECT_EQ(scan.fast(text.data(), static_cast<int64_t>(text.size())),
                  scan.slow(text.data(), static_cast<int64_t>(text.size())))
            << scan.name;
}

TEST(AsciiScan, EscapedTextWithAnOddCharacterAtEveryPlace)
{
    // UTF-8 put on the escaped wire and got as UTF-8 and UTF-16, windows of
    // a few bytes cutting the plain runs and the escapes everywhere.
    const uint32_t odd[] = {'\\', '\n', 0x7F, 0xE9, 0x20AC, 0x1F600};
    for (uint32_t c : odd) {
        for (size_t at = 0; at <= 40; ++at) {
            cps t;
            for (size_t i = 0; i < 40; ++i)
                t.push_back('a' + i % 26);
            t.insert(t.begin() + static_cast<std::ptrdiff_t>(at), c);
            for (size_t window : {size_t{4096}, size_t{3}, size_t{17}}) {
                Module m;
                Queue q;
                {
                    const Set escaped{kA};
                    State st(m.env, &escaped);
                    Writer w(&st.s, q.q, Script{{window}});
                    const bytes b = utf8(t);
                    ASSERT_EQ(w.text(34, std::string(b.begin(), b.end()), static_cast<int64_t>(t.size()),
                                     QX_CALLER_UTF8),
                              0);
                }
                const bytes wire = q.contents();
                for (unsigned get : {QX_CALLER_UTF8, QX_CALLER_UTF16}) {
                    Queue in;
                    in.put(wire);
                    State st(m.env, nullptr);
                    Reader r(&st.s, in.q, Script{{window}});
                    const GetResult g = r.token(get, Script{{window}});
                    ASSERT_EQ(g.code, 0) << c << " at " << at << " window " << window;
                    EXPECT_EQ(hex(g.text), hex(caller_form(t, get))) << c << " at " << at << " window " << window;
                }
            }
        }
    }
}

TEST(AsciiScan, EscapesReadAtOnceAsByteByByte)
{
    // The forms read at once (hex of either case, surrogate pairs, three
    // octal digits up to 377) beside those left to the character reader:
    // lone surrogates and leads without their trail, digits that are no
    // hex, octal above 377 or cut short.
    const char *const escapes[] = {"\\:00e9", "\\:00E9", "\\:20aC", "\\:FFFF", "\\:0041", "\\351", "\\101",
                                   "\\377", "\\:D83D\\:DE00", "\\:d83d\\:de00", "\\:D83D\\:D83D", "\\:D83D\\:DEx0", "\\:D83Dz", "\\:D800", "\\:DFFF", "\\:12G4", "\\400",
                                   "\\38", "\\7", "\\:00E"};
    const unsigned gets[] = {QX_CALLER_UTF8, QX_CALLER_UTF16, QX_CALLER_UTF32, QX_CALLER_UCS2, QX_CALLER_BYTES};
    for (const char *e : escapes) {
        for (size_t at = 0; at <= 20; ++at) {
            const std::string text = std::string(at, 'a') + e + std::string(20 - at, 'b');
            const char *q = text.data();
            const int64_t rest = QXCharOffset(&q, text.data() + text.size(), INT64_MAX, 0);
            const int64_t count = INT64_MAX - rest;
            const bytes wire = token('A', compact(static_cast<size_t>(count)), B(text));
            for (unsigned get_bit : gets) {
                // One-byte windows hold no escape whole: the character reader reads each.
                const GetResult slow = get(wire, get_bit, Script{{1}});
                for (size_t window : {size_t{4096}, size_t{5}, size_t{6}, size_t{7}, size_t{17}}) {
                    const GetResult g = get(wire, get_bit, Script{{window}});
                    EXPECT_EQ(g.code, slow.code) << e << " at " << at << " into " << get_bit << " window " << window;
                    EXPECT_EQ(hex(g.text), hex(slow.text))
                        << e << " at " << at << " into " << get_bit << " window " << window;
                }
            }
        }
    }
    // What the quick forms read as, once each.
    const bytes wire = token('A', compact(5), B("\\:00e9\\351\\:20AC\\:D83D\\:DE00"));
    EXPECT_EQ(hex(get(wire, QX_CALLER_UTF8).text), hex(utf8({0xE9, 0xE9, 0x20AC, 0x1F600})));
}

} // namespace
