/*
 * Checks that bit n is kept in word n >> 6 at position n & 63, that setting or clearing it leaves
 * other bits alone, and that negative numbers change nothing.
 */
#include "base/bitset.h"
#include "link/velotrix.h"

#include <gtest/gtest.h>

namespace {

TEST(BitSet, BitsLandInTheirWords)
{
    qxbitset w[2] = {0, 0x10};
    // 70 >> 6 is 1 and 70 & 63 is 6, so word 1 gains bit 6 beside the 0x10 already there.
    QXBS__SET(70, w);
    EXPECT_EQ(w[0], 0u);
    EXPECT_EQ(w[1], 0x10u | (1u << 6));
    EXPECT_NE(QXBS__ISSET(70, w), 0u);
    // The answer is the masked word, not 1, so callers should compare it with 0.
    EXPECT_EQ(QXBS__ISSET(70, w), uint64_t{1} << 6);
    QXBS__CLR(70, w);
    EXPECT_EQ(w[1], 0x10u);
    EXPECT_EQ(QXBS__ISSET(70, w), 0u);

    for (int32_t n : {0, 1, 63, 64, 127}) {
        qxbitset v[2] = {0, 0};
        QXBS__SET(n, v);
        EXPECT_EQ(v[n >> 6], uint64_t{1} << (n & 63)) << n;
        EXPECT_EQ(v[1 - (n >> 6)], 0u) << n;
        for (int32_t m = 0; m < 128; ++m)
            EXPECT_EQ(QXBS__ISSET(m, v) != 0, m == n);
    }
    qxbitset top[2] = {0, 0};
    QXBS__SET(127, top);
    EXPECT_EQ(top[1], uint64_t{1} << 63);
    EXPECT_NE(QXBS__ISSET(127, top), 0u);
    qxbitset_does_nothing();
}

TEST(BitSet, ClearingOneBitKeepsTheOthers)
{
    qxbitset w[1] = {(1u << 3) | (1u << 5)};
    QXBS__CLR(3, w);
    EXPECT_EQ(w[0], 1u << 5);
    QXBS__CLR(3, w); // already clear
    EXPECT_EQ(w[0], 1u << 5);
    QXBS__SET(5, w); // already set
    EXPECT_EQ(w[0], 1u << 5);
}

TEST(BitSet, NegativeBitNumbersAreIgnored)
{
    qxbitset w[2] = {0, 0};
    QXBS__SET(-1, w);
    EXPECT_EQ(w[0] | w[1], 0u);
    // All ones, so that a stray clear would show.
    w[0] = ~uint64_t{0};
    QXBS__CLR(-64, w);
    EXPECT_EQ(w[0], ~uint64_t{0});
    EXPECT_EQ(QXBS__ISSET(-1, w), 0u);
}

} // namespace
