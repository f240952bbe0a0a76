/*
 * Checks how a counter is built and torn down, using an allocator pair that keeps statistics. Each
 * allocation test calls reset_alloc first, then reads the number of live allocations to see
 * whether destruction, or a failed creation, gave everything back. Creation must yield NULL when
 * either function is missing.
 */
#include "text/utfcounter.h"

#include "link/bytes/queue.h"
#include "support/alloc.h"

#include <gtest/gtest.h>

#include <vector>

using testsupport::alloc_stats;
using testsupport::reset_alloc;
using testsupport::test_allocate;
using testsupport::test_release;

TEST(UtfCounter, MadeEmptyWithItsOwnQueueAndFreedWhole)
{
    reset_alloc();
    qxutfcounter *counter = qxutfcounter_new(test_allocate, test_release);
    ASSERT_NE(counter, nullptr);
    EXPECT_EQ(counter->allocate, test_allocate);
    EXPECT_EQ(counter->release, test_release);
    for (int64_t c : counter->counters)
        EXPECT_EQ(c, 0);
    ASSERT_NE(counter->queue, nullptr);
    EXPECT_EQ(counter->queue->allocate, test_allocate);
    EXPECT_EQ(counter->queue->block_size, 4096);
    EXPECT_EQ(counter->queue->producer, nullptr);

    // Staged text of several blocks goes with the counter.
    std::vector<unsigned char> text(3 * 4096 + 17, 'x');
    EXPECT_EQ(qxqueue_putn(counter->queue, text.data(), static_cast<int64_t>(text.size())),
              static_cast<int64_t>(text.size()));
    // The counter and its queue could account for two live allocations; a higher count shows the
    // staged 12305 bytes took blocks from the same allocator.
    EXPECT_GT(alloc_stats().live, 2);
    qxutfcounter_destroy(counter);
    EXPECT_EQ(alloc_stats().live, 0);
    qxutfcounter_destroy(nullptr);
}

TEST(UtfCounter, RefusesMissingFunctions)
{
    EXPECT_EQ(qxutfcounter_new(nullptr, test_release), nullptr);
    EXPECT_EQ(qxutfcounter_new(test_allocate, nullptr), nullptr);
}

// Whichever allocation fails, the answer is NULL and nothing stays live.
TEST(UtfCounter, AFailedAllocationLeavesNothingBehind)
{
    reset_alloc();
    qxutfcounter_destroy(qxutfcounter_new(test_allocate, test_release));
    // A successful trial run counts the allocations one creation makes, which bounds the loop
    // below.
    const int64_t calls = alloc_stats().calls;
    // With a single allocation, no failure could leave an earlier one to release.
    ASSERT_GT(calls, 1);
    for (int64_t n = 1; n <= calls; ++n) {
        reset_alloc(n);
        EXPECT_EQ(qxutfcounter_new(test_allocate, test_release), nullptr) << n;
        EXPECT_EQ(alloc_stats().live, 0) << n;
    }
}
