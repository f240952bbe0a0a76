/*
 * Checks the memory pool through its public calls, with a counting allocator underneath and the
 * callbacks of Calls recording what the pool does to its blocks. Those counters are static and
 * outlive a test, so reset_alloc and Calls::reset must run before a pool is made. The tests follow
 * a pool from creation through handing out, freeing and growing to destruction, then repeat
 * creation and growth with a failing allocation or init. A live count of 0 at the end shows that
 * nothing the pool allocated was left behind.
 */
#include "base/mempool.h"
#include "support/alloc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

namespace {

using testsupport::alloc_stats;
using testsupport::reset_alloc;

// Counters of the callbacks, reset by each test.
struct Calls {
    // Counts calls and not successes: the call that fails is included.
    static inline int inits = 0;
    // With 0 no call fails, because inits is already at least 1 when the two are compared.
    static inline int fail_init_at = 0; // the init call (1-based) that fails
    static inline std::vector<void *> finished;
    static inline std::set<uint64_t> refused; // indexes the release check refuses
    static void reset()
    {
        inits = 0;
        fail_init_at = 0;
        finished.clear();
        refused.clear();
    }
    // The count goes up before the comparison, so with fail_init_at at 3 the third call returns 0
    // and leaves inits at 3, although only two blocks were completed.
    static int init(void *block)
    {
        ++inits;
        std::memset(block, 0xAB, 8);
        return inits == fail_init_at ? 0 : 1;
    }
    static int check(void *, uint64_t index) { return refused.count(index) ? 0 : 1; }
    static void fini(void *block) { finished.push_back(block); }
};

// Blocks are 16 bytes, enough for the 8 that init fills. The count is the first size of the pool,
// and it must not be 0.
qxmempool *make_pool(uint64_t count)
{
    return qxmempool_create(testsupport::test_allocate, testsupport::test_release, 16, count, Calls::init,
                            Calls::check, Calls::fini);
}

TEST(MemoryPool, HandsOutIndexesInOrderAndDoubles)
{
    reset_alloc();
    Calls::reset();
    qxmempool *pool = make_pool(15);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(Calls::inits, 15);
    std::vector<void *> blocks;
    for (uint64_t want = 0; want < 15; ++want) {
        // 99 lies outside the expected 0 to 14, so a call that left the index unwritten would fail
        // the comparison.
        uint64_t index = 99;
        blocks.push_back(qxmempool_get_free(pool, &index));
        ASSERT_NE(blocks.back(), nullptr);
        EXPECT_EQ(index, want);
        EXPECT_EQ(qxmempool_get(pool, index), blocks.back());
    }
    uint64_t index = 99;
    // All 15 slots are in use, so this request makes the pool grow to 30. Init runs for the 15 new
    // blocks only, which brings the total to 30, and the first new slot, 15, is handed out.
    void *sixteenth = qxmempool_get_free(pool, &index);
    EXPECT_EQ(index, 15u);
    EXPECT_EQ(pool->slot_count, 30u);
    EXPECT_EQ(Calls::inits, 30);
    qxmempool_get_free(pool, &index);
    EXPECT_EQ(index, 16u);
    // Earlier blocks did not move.
    for (uint64_t i = 0; i < 15; ++i)
        EXPECT_EQ(qxmempool_get(pool, i), blocks[i]);
    EXPECT_EQ(qxmempool_get(pool, 15), sixteenth);
    // With 30 slots the last valid index is 29, so 30 is the first one out of range.
    EXPECT_EQ(qxmempool_get(pool, 30), nullptr);
    EXPECT_EQ(qxmempool_free(pool, 30), 0);
    EXPECT_EQ(qxmempool_get(nullptr, 0), nullptr);
    EXPECT_EQ(qxmempool_free(nullptr, 0), 0);
    EXPECT_EQ(qxmempool_get_free(nullptr, &index), nullptr);
    EXPECT_EQ(qxmempool_get_free(pool, nullptr), nullptr);

    qxmempool_destroy(pool);
    // Only 17 blocks were handed out, yet fini runs on all 30, because init ran on each slot when
    // it was made.
    EXPECT_EQ(Calls::finished.size(), 30u);
    EXPECT_EQ(alloc_stats().live, 0);
    qxmempool_destroy(nullptr);
}

TEST(MemoryPool, FreedBlocksComeBackWithTheirContents)
{
    reset_alloc();
    Calls::reset();
    qxmempool *pool = make_pool(4);
    uint64_t index;
    for (int i = 0; i < 4; ++i)
        qxmempool_get_free(pool, &index);
    auto *third = static_cast<char *>(qxmempool_get(pool, 3));
    // The text overwrites the 0xAB bytes written by init. Finding it again after the block is
    // reused shows that init was not run a second time.
    std::strcpy(third, "kept");
    EXPECT_EQ(qxmempool_free(pool, 3), 1);
    EXPECT_EQ(qxmempool_free(pool, 3), 1); // already free: no change
    EXPECT_EQ(qxmempool_get(pool, 3), third); // free blocks can still be read
    EXPECT_EQ(qxmempool_get_free(pool, &index), third);
    EXPECT_EQ(index, 3u);
    EXPECT_STREQ(third, "kept");
    EXPECT_EQ(pool->slot_count, 4u);
    // Slot 1 is freed before slot 0, so handing blocks back in the order of their release would
    // give 1 here.
    EXPECT_EQ(qxmempool_free(pool, 1), 1);
    EXPECT_EQ(qxmempool_free(pool, 0), 1);
    qxmempool_get_free(pool, &index);
    EXPECT_EQ(index, 0u); // the lowest free index first
    qxmempool_destroy(pool);
    EXPECT_EQ(alloc_stats().live, 0);
}

TEST(MemoryPool, RefusedReleaseKeepsTheSlotInUse)
{
    reset_alloc();
    Calls::reset();
    qxmempool *pool = make_pool(2);
    uint64_t index;
    qxmempool_get_free(pool, &index);
    qxmempool_get_free(pool, &index);
    // The check now returns 0 for index 0 only, so freeing slot 0 fails while slot 1 can still be
    // released and is the only one to come back.
    Calls::refused.insert(0);
    EXPECT_EQ(qxmempool_free(pool, 0), 0);
    EXPECT_EQ(qxmempool_free(pool, 1), 1);
    qxmempool_get_free(pool, &index);
    EXPECT_EQ(index, 1u);
    qxmempool_get_free(pool, &index);
    EXPECT_EQ(index, 2u); // slot 0 is still in use: the pool grew
    EXPECT_EQ(pool->slot_count, 4u);
    qxmempool_destroy(pool);
    EXPECT_EQ(alloc_stats().live, 0);
}

TEST(MemoryPool, CreationRefusals)
{
    reset_alloc();
    Calls::reset();
    EXPECT_EQ(make_pool(0), nullptr); // could never grow
    EXPECT_EQ(qxmempool_create(nullptr, testsupport::test_release, 8, 4, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(qxmempool_create(testsupport::test_allocate, nullptr, 8, 4, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(alloc_stats().live, 0);

    // An init failing on the third block: fini runs on the first two only.
    Calls::fail_init_at = 3;
    // The refused creations above ran no init, so the third block here is init call 3.
    EXPECT_EQ(make_pool(5), nullptr);
    EXPECT_EQ(Calls::finished.size(), 2u);
    EXPECT_EQ(alloc_stats().live, 0);

    // No callbacks at all.
    qxmempool *plain = qxmempool_create(testsupport::test_allocate, testsupport::test_release, 8, 1, nullptr,
                                        nullptr, nullptr);
    ASSERT_NE(plain, nullptr);
    uint64_t index;
    // The pool has a single slot, so the second request must grow it, and must do so without
    // callbacks.
    qxmempool_get_free(plain, &index);
    qxmempool_get_free(plain, &index);
    EXPECT_EQ(index, 1u);
    EXPECT_EQ(qxmempool_free(plain, 1), 1);
    qxmempool_destroy(plain);
    EXPECT_EQ(alloc_stats().live, 0);
}

// Each allocation of creation and of a growth fails in turn: creation gives
// NULL with nothing left, growth gives NULL with the pool as it was.
TEST(MemoryPool, FailureInjection)
{
    // Each round moves the failure one allocation later on a fresh pool. Early rounds fail in
    // creation, later ones in growth, and the loop ends with the first round that finishes before
    // reaching its failing allocation.
    for (int64_t fail_at = 1;; ++fail_at) {
        reset_alloc(fail_at);
        Calls::reset();
        qxmempool *pool = make_pool(3);
        if (!pool) {
            EXPECT_EQ(alloc_stats().live, 0);
            // Init itself never fails here, so each block it completed must have been given to
            // fini.
            EXPECT_EQ(Calls::finished.size(), static_cast<size_t>(Calls::inits));
            continue;
        }
        uint64_t index;
        for (int i = 0; i < 3; ++i)
            ASSERT_NE(qxmempool_get_free(pool, &index), nullptr);
        // Taken with the pool full, so that a failed growth can be compared with the state just
        // before it.
        int64_t live = alloc_stats().live;
        size_t finished = Calls::finished.size();
        void *grown = qxmempool_get_free(pool, &index);
        if (!grown) {
            EXPECT_EQ(pool->slot_count, 3u);
            EXPECT_EQ(alloc_stats().live, live);
            // Creation accounts for the first 3 init calls, so the rest belong to the blocks of
            // the failed growth.
            EXPECT_EQ(Calls::finished.size() - finished, static_cast<size_t>(Calls::inits - 3));
            alloc_stats().fail_at = 0;
            EXPECT_NE(qxmempool_get_free(pool, &index), nullptr);
            EXPECT_EQ(index, 3u);
        }
        // The allocator goes on counting after fail_at is cleared, so a round that recovered from
        // a failed growth also counts as failed and the loop continues.
        bool failed_any = alloc_stats().calls >= fail_at;
        // Drops the fini calls of a failed growth, so that the 6 counted next come from
        // destruction alone.
        Calls::finished.clear();
        qxmempool_destroy(pool);
        EXPECT_EQ(Calls::finished.size(), 6u);
        EXPECT_EQ(alloc_stats().live, 0);
        if (!failed_any)
            break;
    }
}

TEST(MemoryPool, InitFailureDuringGrowthLeavesThePool)
{
    reset_alloc();
    Calls::reset();
    qxmempool *pool = make_pool(2);
    uint64_t index;
    qxmempool_get_free(pool, &index);
    qxmempool_get_free(pool, &index);
    // Creation used init calls 1 and 2, so the growth makes calls 3 and 4. The block of call 3 is
    // complete and must go through fini when call 4 fails.
    Calls::fail_init_at = 4; // the second block of the growth
    EXPECT_EQ(qxmempool_get_free(pool, &index), nullptr);
    EXPECT_EQ(pool->slot_count, 2u);
    EXPECT_EQ(Calls::finished.size(), 1u); // the one complete new block
    Calls::fail_init_at = 0;
    EXPECT_NE(qxmempool_get_free(pool, &index), nullptr);
    // The failed growth used up no index: the first new slot is still 2.
    EXPECT_EQ(index, 2u);
    qxmempool_destroy(pool);
    EXPECT_EQ(alloc_stats().live, 0);
}

} // namespace
