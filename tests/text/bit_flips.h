// Damaged streams of text tokens: a clean stream read again with each of
// its bits flipped in turn, into each caller encoding of a list, through
// the driver's reader. Every token reads or fails with a code of the
// coder's vocabulary; a failed token is passed over and reading goes on;
// nothing crashes or hangs.
#ifndef VELOTRIX_TESTS_TEXT_BIT_FLIPS_H
#define VELOTRIX_TESTS_TEXT_BIT_FLIPS_H

#include "tests/text/coder_driver.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace coderdrv {

// How the damaged streams are read: windows of 1 + bit % window_cycle
// bytes (then 64), at most `tokens` tokens a stream, caller buffers by
// `buffers`.
struct FlipReading {
    std::vector<unsigned> masks;
    size_t window_cycle;
    int tokens;
    Script buffers;
};

// Every caller encoding alone, and all of them at once.
const std::vector<unsigned> kEveryCallerMask = {QX_CALLER_ESCAPED, QX_CALLER_BYTES, QX_CALLER_UCS2, QX_CALLER_UTF8,
                                                QX_CALLER_UTF16,   QX_CALLER_UTF32, QX_CALLER_ALL};

// Adds the tokens read whole to *tokens_read.
inline void read_every_flipped_bit(const bytes &clean, const FlipReading &how, int64_t *tokens_read)
{
    const std::set<int> allowed = {0, -1, 2, 8, 49, kNothingRead};
    for (size_t bit = 0; bit < clean.size() * 8; ++bit) {
        bytes wire = clean;
        wire[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        for (unsigned mask : how.masks) {
            Module m;
            Queue q;
            q.put(wire);
            State st(m.env, nullptr);
            Reader r(&st.s, q.q, Script{{1 + bit % how.window_cycle, 64}});
            for (int token = 0; token < how.tokens; ++token) {
                const GetResult g = r.token(mask, how.buffers);
                ASSERT_TRUE(allowed.count(g.code)) << "bit " << bit << " code " << g.code;
                if (g.code == 0) {
                    ++*tokens_read;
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
}

} // namespace coderdrv

#endif
