/*
 * Exercises the record behind a link: the allocator calls under it, how links are made, numbered,
 * duplicated and destroyed, and the error word, name, user data and lookups they answer. The
 * fixture keeps its live links in one list and destroys them before it ends the link layer and
 * checks that no allocation is left. A test that closes or destroys a link directly therefore
 * takes it off that list, and one that keeps a duplicate puts it on. Out-of-memory paths are
 * reached either by making the counting allocator fail from a chosen call on, or by an allocate
 * function that refuses a set number of times.
 */
#include "link/session/link_record.h"

#include "link/env/environment.h"
#include "link/tokens/marks.h"

#include "support/alloc.h"
#include "support/core_links.h"
#include "support/fake_device.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

using testsupport::alloc_stats;
using testsupport::FakeDevice;

namespace {

// A link layer without an environment, on the counting allocator.
class LinkLayer : public testsupport::CoreLinks {
protected:
    void TearDown() override
    {
        // destroy() erases the link from the list, which is what ends this loop. Its parameter is
        // a copy of the pointer, so erasing the element that back() refers to does no harm.
        while (!links.empty())
            destroy(links.back());
        end_links();
        // Read after end_links(), because the layer's own allocations are live until then. A name,
        // block or duplicate that a test leaves behind shows up here even when the test's own
        // checks pass.
        EXPECT_EQ(alloc_stats().live, 0) << "the link layer leaked";
    }
    // The link comes back unconnected, with error word 10; a test that wants to duplicate it calls
    // connected() first.
    link_record *make(FakeDevice *device = nullptr)
    {
        link_record *link = make_link(device);
        EXPECT_EQ(last_error, 0);
        return link;
    }
    // Destroys a link made here, sending its device the destroy selector as
    // closing does; answers whether a device was handed out.
    bool destroy(link_record *link)
    {
        // Off the list first, so that TearDown does not destroy it a second time. A duplicate that
        // was never put on the list passes through here unharmed.
        std::erase(links, link);
        void *context = nullptr;
        device_main function = nullptr;
        QXDestroy(link, &context, &function);
        // QXDestroy does not send the destroy selector itself. It hands out the device's function
        // and context when the last link on the device goes, and null while a duplicate still uses
        // it.
        if (function)
            function(context, QXDEVICE_DEVICE_DESTROY, nullptr, nullptr);
        return function != nullptr;
    }
    // An activated link has error word 0; activation itself is not needed
    // for what these tests look at.
    static void connected(link_record *link) { link->error = 0; }
};

// ---- Allocator front ------------------------------------------------------------

std::vector<uint64_t> sizes_asked;
// How many coming calls of picky_allocate answer null. GeneralAlloc tries twice, so 1 tests the
// second try and 2 makes the whole allocation fail.
int refusals_left = 0;
void *picky_allocate(uint64_t size)
{
    // Noted before the refusal is decided, so refused tries appear in the list as well.
    sizes_asked.push_back(size);
    if (refusals_left > 0) {
        refusals_left--;
        return nullptr;
    }
    return testsupport::test_allocate(size);
}

TEST(AllocatorFront, ZeroSizeIsOneByteAndAFailureIsTriedOnce)
{
    testsupport::reset_alloc();
    mempool pool;
    init_mempool(&pool, picky_allocate, testsupport::test_release);
    EXPECT_EQ(GetAllocator(&pool), picky_allocate);
    EXPECT_EQ(GetDeallocator(&pool), testsupport::test_release);
    EXPECT_EQ(release_mempool(&pool), testsupport::test_release);
    EXPECT_EQ(GetAllocator(nullptr), nullptr);
    EXPECT_EQ(GetDeallocator(nullptr), nullptr);

    sizes_asked.clear();
    void *one = GeneralAlloc(&pool, 0);
    EXPECT_NE(one, nullptr);
    EXPECT_EQ(sizes_asked, std::vector<uint64_t>{1});
    GeneralDealloc(&pool, one);

    sizes_asked.clear();
    // The first request for 40 bytes is refused and the second is granted, which leaves 40 twice
    // in the list.
    refusals_left = 1;
    void *second_try = GeneralAlloc(&pool, 40);
    EXPECT_NE(second_try, nullptr);
    EXPECT_EQ(sizes_asked, (std::vector<uint64_t>{40, 40}));
    GeneralDealloc(&pool, second_try);

    refusals_left = 2;
    EXPECT_EQ(GeneralAlloc(&pool, 40), nullptr);
    // Both tries have already brought this to 0; setting it keeps a missed try from leaking a
    // refusal into later tests.
    refusals_left = 0;
    GeneralDealloc(&pool, nullptr);
    EXPECT_EQ(alloc_stats().live, 0);
}

TEST(AllocatorFront, AtomsRoundUpAndGrowOnlyWhenTheyMust)
{
    testsupport::reset_alloc();
    mempool pool;
    init_mempool(&pool, picky_allocate, testsupport::test_release);
    uint64_t size = 0;
    // 13 bytes are rounded up to 16, and the usable size is reported through the last argument.
    auto *atom = static_cast<char *>(AllocAtom(&pool, 13, &size));
    ASSERT_NE(atom, nullptr);
    EXPECT_EQ(size, 16u);
    EXPECT_EQ(reinterpret_cast<uint64_t *>(atom)[-1], 16u) << "the header holds the usable size";
    std::memcpy(atom, "0123456789abcdef", 16);

    // The atom stays in place while the request is below its usable size: 15 against 16 moves
    // nothing.
    EXPECT_EQ(ReallocAtom(&pool, atom, 15, &size), atom);
    EXPECT_EQ(size, 16u);

    // A realloc that cannot be had leaves the atom as it was.
    refusals_left = 2;
    EXPECT_EQ(ReallocAtom(&pool, atom, 16, &size), nullptr);
    EXPECT_EQ(std::string(atom, 16), "0123456789abcdef");

    // A request equal to the usable size does move the atom: 16 against 16 gives a new block,
    // again of usable size 16, with the bytes copied. The old block is released by the call, so
    // only the new one is freed below; the live count of 0 at the end depends on that.
    auto *grown = static_cast<char *>(ReallocAtom(&pool, atom, 16, &size));
    ASSERT_NE(grown, nullptr);
    EXPECT_NE(grown, atom);
    EXPECT_EQ(size, 16u);
    EXPECT_EQ(std::string(grown, 16), "0123456789abcdef");
    DeallocAtom(&pool, grown);

    // Reallocating null makes a new atom. Even with 0 usable bytes the pointer is not null and has
    // to be given back.
    auto *fresh = ReallocAtom(&pool, nullptr, 0, &size);
    EXPECT_NE(fresh, nullptr);
    EXPECT_EQ(size, 0u);
    DeallocAtom(&pool, fresh);
    DeallocAtom(&pool, nullptr);
    // The request is 2^64 - 4, so rounding it up would wrap to 0 and yield a tiny block for a huge
    // size. The call must refuse instead, and it accepts a null size pointer.
    EXPECT_EQ(AllocAtom(&pool, UINT64_MAX - 3, nullptr), nullptr) << "a size that cannot be rounded";
    EXPECT_EQ(alloc_stats().live, 0);

    char bytes[4] = {1, 2, 3, 4};
    EXPECT_EQ(array_memset(bytes, 9, 3), bytes);
    EXPECT_EQ(bytes[2], 9);
    EXPECT_EQ(bytes[3], 4);
    EXPECT_EQ(AllocCheck(), 0);
}

// The records the allocator front makes one at a time: one allocation of the
// record's size, given back whole; NULL when the allocator fails (both tries).
struct OneRecord {
    const char *name;
    uint64_t size;
    // The void pointers bring the typed allocate and release functions under one signature. The
    // lambdas in the table capture nothing, so they convert to plain function pointers.
    void *(*allocate)(mempool *);
    void (*release)(mempool *, void *);
};
const OneRecord kOneRecords[] = {
    {"link", sizeof(link_record), [](mempool *p) -> void * { return AllocLink(p); },
     [](mempool *p, void *m) { DeallocLink(p, static_cast<link_record *>(m)); }},
    {"mark", sizeof(read_mark), [](mempool *p) -> void * { return AllocMark(p); },
     [](mempool *p, void *m) { DeallocMark(p, static_cast<read_mark *>(m)); }},
};

TEST(AllocatorFront, OneRecordIsOneAllocationOfItsSize)
{
    mempool pool;
    init_mempool(&pool, picky_allocate, testsupport::test_release);
    for (const OneRecord &record : kOneRecords) {
        SCOPED_TRACE(record.name);
        // Reset for each row, so that the live count of 1 below belongs to this record alone.
        testsupport::reset_alloc();
        sizes_asked.clear();
        void *memory = record.allocate(&pool);
        ASSERT_NE(memory, nullptr);
        EXPECT_EQ(sizes_asked, std::vector<uint64_t>{record.size});
        EXPECT_EQ(alloc_stats().live, 1);
        record.release(&pool, memory);
        EXPECT_EQ(alloc_stats().live, 0);
        record.release(&pool, nullptr); // ignored

        // Fails from the first call on, so the second try is refused too. picky_allocate notes the
        // size before it passes the call on, hence the record's size twice.
        testsupport::reset_alloc(1, true);
        sizes_asked.clear();
        EXPECT_EQ(record.allocate(&pool), nullptr);
        EXPECT_EQ(sizes_asked, (std::vector<uint64_t>{record.size, record.size}));
        EXPECT_EQ(alloc_stats().live, 0);
    }
    // Takes back the failure set for the last row, which would otherwise still be in force for the
    // next user of the allocator.
    testsupport::reset_alloc();
}

// ---- Making, numbering, duplicating, destroying -----------------------------------

TEST_F(LinkLayer, AMadeLinkIsUnconnectedAndClearsItsDeviceYieldFunction)
{
    FakeDevice &device = new_device();
    // A marker that is not null and must not be called. It makes the null found after the link is
    // made proof that the field was cleared.
    device.yielder = reinterpret_cast<yield_function>(1);
    link_record *link = make(&device);
    EXPECT_EQ(QXError(link), 10);
    EXPECT_EQ(QXValid0(link), 1);
    EXPECT_TRUE(QXLinkValidQ(link));
    EXPECT_EQ(QXLinkEnvironment(link), core);
    EXPECT_EQ(link->write_stream, nullptr);
    EXPECT_EQ(link->mark_pool, nullptr);
    EXPECT_EQ(link->device->references, 1);
    EXPECT_EQ(link->device->context, &device);
    EXPECT_EQ(device.selectors(), std::vector<uint64_t>{QXDEVICE_SET_YIELDER});
    EXPECT_EQ(device.yielder, nullptr);
    EXPECT_EQ(device.yield_cookie, link);
    EXPECT_EQ(QXLinkName(link), nullptr);
    for (uint64_t word : link->read_stream_area)
        ASSERT_EQ(word, 0u);
    // A new link has a single queue in its stack, so top and bottom are the same one.
    EXPECT_EQ(qxqk__top(&link->queues), link->queues.bottom);
}

TEST_F(LinkLayer, NumbersRiseAndDuplicatesGetTheNext)
{
    link_record *first = make();
    link_record *second = make();
    EXPECT_EQ(QXNumber(first), 1);
    EXPECT_EQ(QXToLinkID(second), 2);
    connected(first);
    // A value no success would leave here, so the 0 below shows that the error was really written.
    int64_t error = -5;
    link_record *copy = QXDuplicateLink(first, "copy", &error);
    ASSERT_NE(copy, nullptr);
    links.push_back(copy);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(QXNumber(copy), 3);
    EXPECT_STREQ(QXName(copy), "copy");
    EXPECT_EQ(QXError(copy), 0);
    // The device record is shared rather than copied; the duplicate adds a reference, taking the
    // count from 1 to 2.
    EXPECT_EQ(copy->device, first->device);
    EXPECT_EQ(first->device->references, 2);
    EXPECT_EQ(QXNumber(nullptr), 0);
}

TEST_F(LinkLayer, OnlyAGoodLinkIsDuplicated)
{
    int64_t error = 0;
    EXPECT_EQ(QXDuplicateLink(nullptr, nullptr, &error), nullptr);
    EXPECT_EQ(error, 999);
    link_record *link = make();
    // The refusal reports the link's own error word: 10 while it is unconnected, then the 4 set
    // below. A null link gives 999 instead.
    EXPECT_EQ(QXDuplicateLink(link, nullptr, &error), nullptr);
    EXPECT_EQ(error, 10);
    link->error = 4;
    EXPECT_EQ(QXDuplicateLink(link, nullptr, &error), nullptr);
    EXPECT_EQ(error, 4);
    EXPECT_EQ(core->last_number, 1) << "no number was used";
}

TEST_F(LinkLayer, DuplicatesReadTheSameBytesIndependently)
{
    link_record *link = make();
    connected(link);
    ASSERT_EQ(qxqueue_putn(link->queues.bottom, "abcdef", 6), 6);
    // Duplicated after the bytes were put, so the copy starts with all six of them.
    link_record *copy = QXDuplicateLink(link, nullptr, nullptr);
    ASSERT_NE(copy, nullptr);
    links.push_back(copy);
    char got[6] = {};
    ASSERT_EQ(qxqueue_getn(qxqk__top(&copy->queues), got, 4), 4);
    EXPECT_EQ(std::string(got, 4), "abcd");
    ASSERT_EQ(qxqueue_getn(qxqk__top(&link->queues), got, 6), 6);
    EXPECT_EQ(std::string(got, 6), "abcdef");
    // The copy goes on where its own read of four stopped, although the original has since been
    // read to its end. The two share bytes but not a read position.
    ASSERT_EQ(qxqueue_getn(qxqk__top(&copy->queues), got, 2), 2);
    EXPECT_EQ(std::string(got, 2), "ef");
}

TEST_F(LinkLayer, TheDeviceGoesWithTheLastDuplicate)
{
    FakeDevice &device = new_device();
    link_record *link = make(&device);
    connected(link);
    link_record *copy = QXDuplicateLink(link, nullptr, nullptr);
    ASSERT_NE(copy, nullptr);
    links.push_back(copy);
    EXPECT_FALSE(destroy(link));
    EXPECT_EQ(device.destroyed, 0);
    EXPECT_EQ(copy->device->references, 1);
    void *context = nullptr;
    device_main function = nullptr;
    // Taken off by hand because QXDestroy is called directly here, to look at what it hands out.
    std::erase(links, copy);
    QXDestroy(copy, &context, &function);
    EXPECT_EQ(context, &device);
    EXPECT_EQ(function, device.function());
    // A link without device hands nothing out.
    link_record *plain = make();
    std::erase(links, plain);
    // Both variables still hold the device from the call before, so the nulls below show that
    // QXDestroy writes them even when there is nothing to hand out.
    QXDestroy(plain, &context, &function);
    EXPECT_EQ(context, nullptr);
    EXPECT_EQ(function, nullptr);
}

TEST_F(LinkLayer, QXCloseSendsDestroyOnlyForTheLastDuplicate)
{
    FakeDevice &device = new_device();
    link_record *link = make(&device);
    connected(link);
    link_record *copy = QXDuplicateLink(link, nullptr, nullptr);
    ASSERT_NE(copy, nullptr);
    // QXClose destroys both links below, so TearDown must not find them.
    links.clear();
    EXPECT_EQ(QXClose(copy), 0);
    EXPECT_EQ(device.count(QXDEVICE_DEVICE_DESTROY), 0);
    device.answer(QXDEVICE_DEVICE_DESTROY, 7);
    EXPECT_EQ(QXClose(link), 7) << "the device's answer is QXClose's result";
    EXPECT_EQ(device.count(QXDEVICE_DEVICE_DESTROY), 1);
    EXPECT_EQ(QXClose(nullptr), 0);
}

TEST_F(LinkLayer, EveryFailedMakingLeavesNothingAndGivesItsNumberBack)
{
    FakeDevice &device = new_device();
    const int64_t baseline = alloc_stats().calls;
    link_record *probe = make(&device);
    // The number of allocator calls one link takes, measured on a link that succeeds. It bounds
    // the loop below, which fails each of those calls in turn.
    const int64_t per_link = alloc_stats().calls - baseline;
    destroy(probe);
    ASSERT_GT(per_link, 3);
    // The probe used number 1. Going back to 0 lets every round be compared with 0, and the link
    // made at the end be number 1.
    core->last_number = 0;
    for (int64_t n = 1; n <= per_link; ++n) {
        SCOPED_TRACE(n);
        const int64_t live = alloc_stats().live;
        alloc_stats().fail_at = alloc_stats().calls + n;
        // Later calls fail as well. With a single failure, the allocator front's second try would
        // succeed and hide it.
        alloc_stats().fail_after = true;
        int64_t error = 0;
        EXPECT_EQ(QXMake(core, device.context(), device.function(), &error), nullptr);
        EXPECT_EQ(error, 8);
        alloc_stats().fail_at = 0;
        EXPECT_EQ(alloc_stats().live, live);
        EXPECT_EQ(core->last_number, 0);
        // A tree without a smallest entry is empty, so the half-made link was not left registered.
        EXPECT_EQ(qxrbt__minimum(core->links), nullptr);
    }
    EXPECT_EQ(QXNumber(make()), 1);
}

TEST_F(LinkLayer, EveryFailedDuplicateLeavesNothing)
{
    link_record *link = make();
    connected(link);
    const int64_t baseline = alloc_stats().calls;
    // A name is given so that copying it is among the allocations that are made to fail.
    link_record *probe = QXDuplicateLink(link, "name", nullptr);
    ASSERT_NE(probe, nullptr);
    const int64_t per_copy = alloc_stats().calls - baseline;
    destroy(probe);
    // The original link holds number 1 and the probe took 2, so this is the state each failed
    // duplicate has to restore.
    core->last_number = 1;
    for (int64_t n = 1; n <= per_copy; ++n) {
        SCOPED_TRACE(n);
        const int64_t live = alloc_stats().live;
        alloc_stats().fail_at = alloc_stats().calls + n;
        alloc_stats().fail_after = true;
        int64_t error = 0;
        EXPECT_EQ(QXDuplicateLink(link, "name", &error), nullptr);
        EXPECT_EQ(error, 8);
        alloc_stats().fail_at = 0;
        EXPECT_EQ(alloc_stats().live, live);
        // A duplicate that fails after sharing the device must give its reference back, or the
        // device would outlive its last link.
        EXPECT_EQ(link->device->references, 1);
        EXPECT_EQ(core->last_number, 1);
    }
}

TEST(LinkMaking, WithoutALinkLayer)
{
    int64_t error = 0;
    EXPECT_EQ(QXMake(nullptr, nullptr, nullptr, &error), nullptr);
    EXPECT_EQ(error, 32);
    EXPECT_EQ(QXCreate0(nullptr, nullptr, nullptr, &error), nullptr);
    EXPECT_EQ(error, 32);
    EXPECT_EQ(QXMake(nullptr, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(QXInit(nullptr, testsupport::test_release, nullptr), nullptr);
    EXPECT_EQ(QXInit(testsupport::test_allocate, nullptr, nullptr), nullptr);
    QXDeinit(nullptr);
    EXPECT_EQ(QXEnclosingEnvironment(nullptr), nullptr);
    EXPECT_EQ(QXLinkEnvironment(nullptr), nullptr);
}

TEST(LinkMaking, EveryFailedLinkLayerLeavesNothing)
{
    // Has no upper bound: n is the first allocation that fails, and the loop ends once n is past
    // the last one QXInit needs and the layer is made.
    for (int64_t n = 1;; ++n) {
        SCOPED_TRACE(n);
        testsupport::reset_alloc(n, true);
        core_link_env *core = QXInit(testsupport::test_allocate, testsupport::test_release, nullptr);
        if (core) {
            QXDeinit(core);
            EXPECT_EQ(alloc_stats().live, 0);
            // Shows that at least the first three allocations were each seen to fail, so the loop
            // did not pass by succeeding at once.
            EXPECT_GT(n, 3);
            break;
        }
        EXPECT_EQ(alloc_stats().live, 0);
    }
}

// ---- Error word -----------------------------------------------------------------

TEST_F(LinkLayer, ErrorWordRules)
{
    link_record *link = make();
    struct Case {
        int32_t word;
        int clear_result;
        int32_t after_clear;
    };
    // Words 9 and 1 are permanent: clearing answers 0 and leaves them. The others go to 0 with
    // answer 1, including -1 and a word that is already 0.
    const Case cases[] = {{9, 0, 9}, {1, 0, 1}, {4, 1, 0}, {0, 1, 0}, {11, 1, 0}, {-1, 1, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.word);
        link->error = c.word;
        EXPECT_EQ(QXClearError(link), c.clear_result);
        EXPECT_EQ(QXError(link), c.after_clear);
    }
    // The first error set stays.
    link->error = 0;
    EXPECT_EQ(QXSetError(link, 3), 1);
    EXPECT_EQ(QXSetError(link, 22), 0);
    EXPECT_EQ(QXError(link), 3);
    // A null link reads as error 1, one of the two words that cannot be cleared.
    EXPECT_EQ(QXError(nullptr), 1);
    EXPECT_EQ(QXClearError(nullptr), 0);
    EXPECT_EQ(QXSetError(nullptr, 3), 0);
}

// ---- Names, user data, user block ------------------------------------------------

TEST_F(LinkLayer, NamesAreTheLinksOwnCopies)
{
    link_record *link = make();
    char name[] = "first";
    const char *copy = QXSetName(link, name);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, name);
    name[0] = 'X';
    EXPECT_STREQ(QXLinkName(link), "first");
    // A copy that cannot be made keeps the old name.
    alloc_stats().fail_at = alloc_stats().calls + 1;
    alloc_stats().fail_after = true;
    EXPECT_EQ(QXSetName(link, "second"), nullptr);
    alloc_stats().fail_at = 0;
    EXPECT_STREQ(QXName(link), "first");
    EXPECT_STREQ(QXSetName(link, "second"), "second");
    // A null name removes the name and answers null too, so a null result means failure only when
    // a name was passed in.
    EXPECT_EQ(QXSetName(link, nullptr), nullptr);
    EXPECT_EQ(QXLinkName(link), nullptr);
    EXPECT_EQ(QXSetName(nullptr, "x"), nullptr);
    EXPECT_EQ(QXLinkName(nullptr), nullptr);
}

// Kept outside the test because the callback is a plain function and can carry no state of its
// own. Clear it before use.
std::vector<link_record *> user_calls;
void on_destroy(link_record *link) { user_calls.push_back(link); }

TEST_F(LinkLayer, UserDataAndItsFunction)
{
    link_record *link = make();
    int data = 0;
    QXSetUserData(link, &data, on_destroy);
    link_user_function function = nullptr;
    EXPECT_EQ(QXUserData(link, &function), &data);
    EXPECT_EQ(function, on_destroy);
    EXPECT_EQ(QXUserData(link, nullptr), &data);
    EXPECT_EQ(QXUserData(nullptr, &function), nullptr);
    EXPECT_EQ(QXUserCast(&data), &data);
    user_calls.clear();
    destroy(link);
    EXPECT_EQ(user_calls, std::vector<link_record *>{link});
}

TEST_F(LinkLayer, ReplacingTheUserBlockCannotBreakTheLinkTree)
{
    link_record *first = make();
    link_record *second = make();
    link_user_block *block = QXUserBlock(first);
    ASSERT_NE(block, nullptr);
    // Without a block the link has no name, data or number to show...
    QXSetUserBlock(first, nullptr);
    // The number shown here comes from the user block, while the tree keeps its own key. That is
    // why lookup by 1 still works below.
    EXPECT_EQ(QXNumber(first), 0);
    EXPECT_EQ(QXSetName(first, "x"), nullptr);
    // ...but stays registered under its own number and leaves the tree whole.
    environment_record env{};
    env.core = core;
    EXPECT_EQ(QXFromLinkID(&env, 1), first);
    // Id 0 asks for the registered link with the lowest number, here 1; once that link is
    // destroyed the same call finds number 2.
    EXPECT_EQ(QXFromLinkID(&env, 0), first);
    destroy(first);
    EXPECT_EQ(QXFromLinkID(&env, 1), nullptr);
    EXPECT_EQ(QXFromLinkID(&env, 0), second);
    // The block taken out is the caller's.
    GeneralDealloc(&core->pool, block);
}

TEST_F(LinkLayer, FromLinkIDFindsByNumber)
{
    environment_record env{};
    env.core = core;
    EXPECT_EQ(QXFromLinkID(&env, 0), nullptr);
    link_record *a = make();
    link_record *b = make();
    link_record *c = make();
    EXPECT_EQ(QXFromLinkID(&env, 2), b);
    EXPECT_EQ(QXFromLinkID(&env, 3), c);
    EXPECT_EQ(QXFromLinkID(&env, 4), nullptr);
    EXPECT_EQ(QXFromLinkID(&env, -1), nullptr);
    // 2^40 cut down to 32 bits is 0, which would wrongly find the first link, so the id has to be
    // compared in full width.
    EXPECT_EQ(QXFromLinkID(&env, int64_t{1} << 40), nullptr);
    EXPECT_EQ(QXFromLinkID(&env, 0), a);
    destroy(a);
    EXPECT_EQ(QXFromLinkID(&env, 0), b);
    EXPECT_EQ(QXFromLinkID(nullptr, 0), nullptr);
    env.core = nullptr;
    EXPECT_EQ(QXFromLinkID(&env, 0), nullptr);
}

// ---- Peer environment id, features, small queries --------------------------------

TEST_F(LinkLayer, LinkedEnvIDString)
{
    link_record *link = make();
    const char *id = nullptr;
    EXPECT_EQ(QXGetLinkedEnvIDString(link, &id), 0) << "no id yet";
    char buffer[QXLINK_ENV_ID_SIZE] = "untouched";
    EXPECT_EQ(QXGetLinkedEnvIDString0(link, buffer), 0);
    EXPECT_STREQ(buffer, "untouched");

    std::strcpy(link->peer_env_id, "peer-environment");
    // The caller gets a copy of its own and gives it back through QXReleaseEnvIDString.
    ASSERT_EQ(QXGetLinkedEnvIDString(link, &id), 1);
    EXPECT_STREQ(id, "peer-environment");
    EXPECT_NE(id, link->peer_env_id);
    QXReleaseEnvIDString(link, id);
    QXReleaseEnvIDString(link, nullptr);
    // The buffer form answers 0 here as it did without an id, so look at the buffer, not the
    // result, to learn whether one was written.
    EXPECT_EQ(QXGetLinkedEnvIDString0(link, buffer), 0);
    EXPECT_STREQ(buffer, "peer-environment");

    // No memory for the copy: error 8, except that a lost or refused link
    // keeps saying so.
    struct Case {
        int32_t before, after;
    };
    // Unlike QXSetError, which keeps the first error, this path replaces 10 and 3 with 8. The
    // words that stay, 1 and 9, are the same two that QXClearError leaves alone.
    for (const Case &c : {Case{0, 8}, Case{10, 8}, Case{3, 8}, Case{1, 1}, Case{9, 9}}) {
        SCOPED_TRACE(c.before);
        link->error = c.before;
        alloc_stats().fail_at = alloc_stats().calls + 1;
        alloc_stats().fail_after = true;
        EXPECT_EQ(QXGetLinkedEnvIDString(link, &id), 0);
        alloc_stats().fail_at = 0;
        EXPECT_EQ(QXError(link), c.after);
    }
    EXPECT_EQ(QXGetLinkedEnvIDString(nullptr, &id), 0);
    EXPECT_EQ(QXGetLinkedEnvIDString(link, nullptr), 0);
}

TEST_F(LinkLayer, SmallQueries)
{
    FakeDevice &device = new_device();
    link_record *link = make(&device);
    char buffer[64];
    EXPECT_EQ(QXFeatureString(link, buffer, sizeof buffer), -1) << "an unconnected link has no features";
    EXPECT_EQ(QXFeatureString(nullptr, buffer, sizeof buffer), -1);
    EXPECT_EQ(link->device->loopback, 0);
    QXMakeLoopback(link);
    EXPECT_EQ(link->device->loopback, 1);
    QXMakeLoopback(nullptr);
    // Any address that is not null will do to make the reset visible. It is no mark pool, so
    // nothing may use the field before it is cleared.
    link->mark_pool = reinterpret_cast<struct mark_pool *>(&device);
    QXInitMarkPool(link);
    EXPECT_EQ(link->mark_pool, nullptr);
    EXPECT_EQ(QXValid0(nullptr), 0);
    EXPECT_FALSE(QXLinkValidQ(nullptr));
    EXPECT_EQ(QXTestPoint3(), -1);
    EXPECT_EQ(QXTestPoint4(link, 1, 2, 3), 0);
}

TEST_F(LinkLayer, QueueCallbackForksCopiesAndDropsPoppedQueues)
{
    link_record *link = make();
    int error = 0;
    qxqueue *queue = qxqueue_new(core->queue_memory, nullptr, 0, nullptr, &error);
    ASSERT_NE(queue, nullptr);
    qxqueue_putn(queue, "xy", 2);
    dk_payload payload{queue, nullptr, link_queue_callback};
    EXPECT_EQ(link_queue_callback(DK_OP_COPY, &payload, nullptr), 0);
    // The copy operation puts a fork in the payload in place of the original. From here the test
    // still owns queue, and the payload owns the fork.
    ASSERT_NE(payload.item, queue);
    EXPECT_TRUE(qxqueue_are_siblings(queue, static_cast<qxqueue *>(payload.item)));
    // Popping drops the fork and empties the payload, so the destroy that follows finds nothing to
    // release a second time.
    EXPECT_EQ(link_queue_callback(DK_OP_POPPED, &payload, nullptr), 0);
    EXPECT_EQ(payload.item, nullptr);
    EXPECT_EQ(link_queue_callback(DK_OP_DESTROY, &payload, nullptr), 0) << "an emptied payload";
    EXPECT_EQ(link_queue_callback(7, &payload, nullptr), 0);
    qxqueue_destroy(queue);
    (void)link;
}

} // namespace
