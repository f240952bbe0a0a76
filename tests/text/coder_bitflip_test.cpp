// Damaged streams: every bit of a stream of text tokens in every wire
// encoding flipped in turn, read into every caller encoding. Each token
// reads or fails with a code; nothing crashes, hangs or leaks.
#include "tests/text/coder_driver.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

using namespace coderdrv;
using testsupport::alloc_stats;
using testsupport::reset_alloc;

namespace {

bytes stream_of_tokens()
{
    Module m;
    Queue q;
    const std::vector<std::string> texts = {"ab\\:00E9", "\\:D83D\\:DE00z", "x\\[N]\\101", std::string(66, 'k')};
    const std::vector<Set> peers = {Set{QX_TE_ESCAPED}, Set{QX_TE_BYTES}, Set{QX_TE_UCS2}, Set{QX_TE_UTF8},
                                    Set{QX_TE_UTF16},   Set{QX_TE_UTF32}, Set{}};
    for (const Set &peer : peers) {
        State st(m.env, &peer);
        Writer w(&st.s, q.q);
        for (const std::string &t : texts)
            w.text(34, t); // a text the peer cannot hold simply writes nothing
    }
    bytes out = q.contents();
    // A "G" token and an old form with a compact length.
    const bytes extra = {0x22, 0x44, 'G', 0xFB, 0x01, 0x2C, '\n', 'S', 0x43, 0xF8, 0xF9, 'q', '\n'};
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
}

} // namespace

TEST(CoderBitFlip, EveryFlippedBitReadsOrFails)
{
    const bytes clean = stream_of_tokens();
    ASSERT_GT(clean.size(), 300u);
    const std::set<int> allowed = {0, -1, 2, 8, 49, kNothingRead};
    const unsigned masks[] = {QX_CALLER_ESCAPED, QX_CALLER_BYTES, QX_CALLER_UCS2, QX_CALLER_UTF8,
                              QX_CALLER_UTF16,   QX_CALLER_UTF32, QX_CALLER_ALL};
    reset_alloc();
    int64_t tokens_read = 0;
    for (size_t bit = 0; bit < clean.size() * 8; ++bit) {
        bytes wire = clean;
        wire[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        for (unsigned mask : masks) {
            Module m;
            Queue q;
            q.put(wire);
            State st(m.env, nullptr);
            Reader r(&st.s, q.q, Script{{1 + bit % 13, 64}});
            for (int token = 0; token < 200; ++token) {
                const GetResult g = r.token(mask, Script{{16, 5}});
                ASSERT_TRUE(allowed.count(g.code)) << "bit " << bit << " code " << g.code;
                if (g.code == 0) {
                    ++tokens_read;
                    continue;
                }
                if (g.code == 2 || g.code == kNothingRead)
                    break; // the framing is lost or the stream ends
                const int skipped = r.skip();
                ASSERT_NE(skipped, kHang) << "bit " << bit;
                if (skipped)
                    break;
            }
        }
    }
    EXPECT_GT(tokens_read, 0);
    EXPECT_EQ(alloc_stats().live, 0);
}
