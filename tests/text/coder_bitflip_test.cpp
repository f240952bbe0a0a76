// Damaged streams: every bit of a stream of text tokens in every wire
// encoding flipped in turn, read into every caller encoding. Each token
// reads or fails with a code; nothing crashes, hangs or leaks.
#include "tests/text/bit_flips.h"
#include "tests/text/coder_driver.h"

#include <gtest/gtest.h>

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
    reset_alloc();
    int64_t tokens_read = 0;
    const FlipReading how{kEveryCallerMask, 13, 200, Script{{16, 5}}};
    read_every_flipped_bit(clean, how, &tokens_read);
    EXPECT_GT(tokens_read, 0);
    EXPECT_EQ(alloc_stats().live, 0);
}
