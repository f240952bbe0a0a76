/*
 * Tests the allocation tracker, the assertion report and the class-wide object hooks. Tracked
 * pairs the tracker's steps with malloc and free: preflight gives the total size, postflight
 * records the block and returns the user pointer, and _free_preflight unlinks it and gives back
 * the pointer to free. The hook test swaps process-wide functions and puts them back at its end.
 */
#include "base/alloc.h"
#include "base/qxobject.h"
#include "support/child.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

struct Tracked {
    qxalloc_tracker tracker;
    Tracked() { alloc_init(&tracker, nullptr); }
    void *alloc(uint64_t size, uint64_t tag)
    {
        uint64_t total = _alloc_preflight(&tracker, size);
        return _alloc_postflight(&tracker, std::malloc(total), total, tag);
    }
    // Takes the user pointer from alloc, not the malloc address; passing that pointer straight to
    // free would be wrong, as it lies 40 bytes into the block.
    void release(void *user) { std::free(_free_preflight(&tracker, user)); }
};

TEST(AllocationChecks, PostflightPlacesHeaderAndGuards)
{
    Tracked t;
    // For size 0 the 42 bytes are the 40 in front of the user pointer and the two guard
    // characters.
    EXPECT_EQ(_alloc_preflight(&t.tracker, 0), 42u);
    unsigned char block[42] = {};
    void *user = _alloc_postflight(&t.tracker, block, 42, 5);
    EXPECT_EQ(user, block + 40);
    EXPECT_EQ(block[40], '<');
    EXPECT_EQ(block[41], '>');
    // A null block, as from a failed malloc, is passed through and not recorded: count and serial
    // stay at 1.
    EXPECT_EQ(_alloc_postflight(&t.tracker, nullptr, 42, 5), nullptr);
    EXPECT_EQ(t.tracker.live_count, 1u);
    EXPECT_EQ(t.tracker.next_serial, 1u);
    // Unlinks the block while the stack array still exists; nothing is freed, as it did not come
    // from malloc.
    _free_preflight(&t.tracker, user);
}

TEST(AllocationChecks, ReleasesInAnyOrderEmptyTheList)
{
    Tracked t;
    void *a = t.alloc(10, 1), *b = t.alloc(20, 2), *c = t.alloc(30, 3);
    t.release(b);
    t.release(a);
    t.release(c);
    // In an empty list both ends point at the tracker itself, seen as a header.
    auto *head = reinterpret_cast<qxalloc_header *>(&t.tracker);
    EXPECT_EQ(t.tracker.first, head);
    EXPECT_EQ(t.tracker.last, head);
    EXPECT_EQ(t.tracker.live_count, 0u);
    // Serials are not reused: three allocations leave 3 although no block is live.
    EXPECT_EQ(t.tracker.next_serial, 3u);
}

TEST(AllocationChecks, CountsByTag)
{
    Tracked t;
    std::vector<void *> blocks{t.alloc(1, 7), t.alloc(2, 9), t.alloc(3, 7)};
    EXPECT_EQ(alloc_check(&t.tracker, 7), 2u);
    EXPECT_EQ(alloc_check(&t.tracker, 8), 0u);
    for (void *b : blocks)
        t.release(b);
}

// The report callback is a plain function without a context argument, so its record is static and
// each walk must clear it first.
struct Walk {
    static inline std::vector<std::pair<int64_t, uint64_t>> calls;
    static inline int64_t answer_at_zero = 1;
    static int64_t report(int64_t phase, int64_t *scratch, void *block)
    {
        ++*scratch;
        calls.emplace_back(phase, block ? static_cast<qxalloc_header *>(block)->serial : ~0ull);
        return phase == 0 ? answer_at_zero : 0;
    }
};

TEST(AllocationChecks, ReportWalkVisitsNewestFirst)
{
    Walk::calls.clear();
    Walk::answer_at_zero = 1;
    Tracked t;
    t.tracker.report = Walk::report;
    void *a = t.alloc(1, 0), *b = t.alloc(1, 0);
    alloc_deinit(&t.tracker);
    // Phase 0 opens and phase 2 closes without a block, shown as ~0; phase 1 comes once per block,
    // serial 1 before 0. The callback's 0 answer in phase 1 does not stop the walk.
    std::vector<std::pair<int64_t, uint64_t>> want{{0, ~0ull}, {1, 1}, {1, 0}, {2, ~0ull}};
    EXPECT_EQ(Walk::calls, want);
    EXPECT_EQ(t.tracker.live_count, 2u);
    t.release(a);
    t.release(b);

    Walk::calls.clear();
    // Answering 0 in phase 0 ends the walk after that one call.
    Walk::answer_at_zero = 0;
    alloc_deinit(&t.tracker);
    EXPECT_EQ(Walk::calls.size(), 1u);
}

TEST(AssertionReport, WritesTheFixedTextToStandardError)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    auto result = testsupport::run_in_child([&] {
        dup2(fds[1], 2);
        int n = __velotrix__assert("x > 0", "queue", "42");
        return n == 49 ? 0 : 3; // the length of the two lines
    });
    // With the parent's write end closed, a child that wrote nothing gives end of file instead of
    // a read that blocks.
    close(fds[1]);
    char buf[256] = {};
    ssize_t n = read(fds[0], buf, sizeof buf - 1);
    close(fds[0]);
    EXPECT_CHILD_OK(result);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, n), "VeloTrix assertion failed: queue, line 42\n\tx > 0\n");
}

struct Probe : QXMemoryAllocator::QXObject {
    int value = 3;
};

int hook_allocations = 0;
int hook_releases = 0;
void *counting_alloc(uint64_t size) { ++hook_allocations; return std::malloc(size); }
void counting_dealloc(void *p) { ++hook_releases; std::free(p); }

TEST(ObjectHooks, ObjectsGoThroughTheClassWideHooks)
{
    using QXMemoryAllocator::QXObject;
    EXPECT_EQ(QXObject::GetAllocator(), &qxallocator);
    EXPECT_EQ(QXObject::GetDeallocator(), &qxdeallocator);
    QXObject::SetAllocators(counting_alloc, counting_dealloc);
    Probe *p = new Probe;
    EXPECT_EQ(p->value, 3);
    delete p;
    EXPECT_EQ(hook_allocations, 1);
    EXPECT_EQ(hook_releases, 1);
    // The hooks are shared by all objects of the class, so the defaults must return before other
    // tests run.
    QXObject::SetAllocator(qxallocator);
    QXObject::SetDeallocator(qxdeallocator);
    EXPECT_EQ(QXObject::GetAllocator(), &qxallocator);
}

} // namespace
