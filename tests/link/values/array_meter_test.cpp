// The array meter, the bump area and the size and product helpers on their
// own, over states made here.
#include "link/values/array_engine.h"
#include "link/values/numeric_env.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// ---- The meter ------------------------------------------------------------------------

// A state over dims with a level function that records what begins.
struct MeterFixture {
    array_state state;
    std::vector<int64_t> dims, odometer;
    std::vector<int64_t> begun; // levels, in order
    std::vector<int64_t> leaves; // the leaf index at each leaf call
    int64_t next_leaf = 0;
    int64_t stop_at = -1;

    explicit MeterFixture(std::vector<int64_t> d) : dims(std::move(d)), odometer(dims.size() + 1)
    {
        std::memset(&state, 0, sizeof state);
        state.depth = static_cast<int64_t>(dims.size());
        state.dims = dims.data();
        state.odometer = odometer.data();
        state.context = this;
        am__construct(&state, level);
    }
    static int level(array_state *s, int64_t k, int64_t one, int64_t *)
    {
        auto *f = static_cast<MeterFixture *>(s->context);
        EXPECT_EQ(one, 1);
        f->begun.push_back(k);
        return 1;
    }
    static void *leaf(array_state *s, void *position)
    {
        auto *f = static_cast<MeterFixture *>(s->context);
        if (f->next_leaf == f->stop_at)
            return nullptr;
        f->leaves.push_back(f->next_leaf++);
        return position;
    }
    int64_t move(int64_t n) { return am__movedata(&state, this, n, leaf); }
};

TEST(ArrayMeter, CarriesRunOuterLevelFirstRightAfterTheLastLeaf)
{
    MeterFixture m({2, 2, 3});
    EXPECT_EQ(m.state.magic, QXARRAY_STATE_MAGIC);
    EXPECT_EQ(m.state.leaves_left, 12);
    EXPECT_EQ(m.move(3), 0);
    EXPECT_EQ(m.begun, (std::vector<int64_t>{2})); // the next row's head at once
    EXPECT_EQ(m.move(3), 0);
    EXPECT_EQ(m.begun, (std::vector<int64_t>{2, 1, 2})); // the outer level rolls over first
    EXPECT_EQ(m.move(100), 94);
    EXPECT_EQ(m.state.leaves_left, 0);
    EXPECT_EQ(m.begun, (std::vector<int64_t>{2, 1, 2, 2}));
    EXPECT_EQ(m.leaves.size(), 12u);
    EXPECT_EQ(m.move(0), 0); // past the end nothing more begins
    EXPECT_EQ(m.begun.size(), 4u);
}

TEST(ArrayMeter, ZeroDimensionsCarryBeforeAnyLeaf)
{
    struct Case {
        std::vector<int64_t> dims;
        std::vector<int64_t> begun;
    } cases[] = {
        {{2, 0}, {1}},        // the second row's head, by a call for no leaf
        {{3, 0, 5}, {1, 1}},  // nothing below an empty level begins
        {{0, 4}, {}},
        {{0}, {}},
    };
    for (const Case &c : cases) {
        MeterFixture m(c.dims);
        EXPECT_EQ(m.state.leaves_left, 0);
        EXPECT_EQ(m.move(0), 0);
        EXPECT_EQ(m.begun, c.begun);
        EXPECT_TRUE(m.leaves.empty());
    }
}

TEST(ArrayMeter, AFailingLeafStopsTheMovement)
{
    MeterFixture m({4});
    m.stop_at = 2;
    EXPECT_EQ(m.move(4), 2);
    EXPECT_EQ(m.state.leaves_left, 2);
    m.stop_at = -1;
    EXPECT_EQ(m.move(4), 2); // only what is left moves
    EXPECT_EQ(m.state.leaves_left, 0);
}

TEST(ArrayMeter, SpindownLeavesTheMeterWhereMovingWould)
{
    const std::vector<int64_t> dims = {3, 2, 4};
    for (int64_t first = 0; first <= 24; ++first) {
        for (int64_t second = 0; first + second <= 24; second += 3) {
            MeterFixture spun(dims), moved(dims);
            am__spindown(&spun.state, first);
            am__spindown(&spun.state, second);
            moved.move(first);
            moved.move(second);
            ASSERT_EQ(spun.state.leaves_left, moved.state.leaves_left);
            // From here both meters begin the same levels at the same leaves.
            spun.begun.clear();
            moved.begun.clear();
            for (int64_t i = 0; i < 24 - first - second; ++i) {
                spun.move(1);
                moved.move(1);
                ASSERT_EQ(spun.begun, moved.begun) << first << " " << second << " " << i;
            }
        }
    }
}

TEST(ArrayMeter, RankZeroHasOneLeaf)
{
    MeterFixture m({});
    EXPECT_EQ(m.state.leaves_left, 1);
    EXPECT_EQ(m.move(5), 4);
    EXPECT_EQ(m.state.leaves_left, 0);
    EXPECT_EQ(m.move(1), 1);
}

TEST(ArrayBumpArea, AlignsHandsOutAndRefusesWhatDoesNotFit)
{
    alignas(16) unsigned char buffer[64];
    mk_area area;
    mk__init(&area, buffer, sizeof buffer);
    void *a = mk__push(&area, 3, 1);
    EXPECT_EQ(a, buffer);
    void *b = mk__push(&area, 8, 8);
    EXPECT_EQ(b, buffer + 8);
    EXPECT_EQ(mk__push(&area, 64, 8), nullptr); // too big: nothing taken
    void *c = little_alloc(&area, 48);
    EXPECT_EQ(c, buffer + 16);
    EXPECT_EQ(little_alloc(&area, 1), nullptr);
    little_dealloc(&area, c); // nothing
    EXPECT_EQ(little_alloc(&area, 1), nullptr);
    mk__pop(&area, b);
    EXPECT_EQ(mk__push(&area, 56, 8), buffer + 8);
}

TEST(ArrayHelpers, LeafSizesAndProducts)
{
    EXPECT_EQ(array_leaf_size(qxne__dispatch, 0xA1), 1);
    EXPECT_EQ(array_leaf_size(qxne__dispatch, 0xE2), 2);
    EXPECT_EQ(array_leaf_size(qxne__dispatch, 0xF6), 8);
    EXPECT_EQ(array_leaf_size(qxne__dispatch, 0xF8), 16);
    EXPECT_EQ(array_leaf_size(qxne__dispatch, 0xE8), 0); // an integer code without a size
    EXPECT_EQ(array_leaf_size(qxne__dispatch, 0x46), 0);
    int64_t p = 0;
    EXPECT_EQ(array_multiply(INT64_C(1) << 31, INT64_C(1) << 31, &p), 1);
    EXPECT_EQ(p, INT64_C(1) << 62);
    EXPECT_EQ(array_multiply(INT64_C(1) << 32, INT64_C(1) << 31, &p), 0);
    EXPECT_EQ(array_multiply(-1, 2, &p), 0);
}

} // namespace
