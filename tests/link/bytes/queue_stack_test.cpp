/*
 * Exercises two stacked pieces: a copy-on-write stack of payloads (the dk__ calls) and a stack of
 * byte queues built on it (the qxqk__ calls). The first half gives the payloads numbered resources
 * and watches how frames and layers are shared, copied, taken over and ended. The second half puts
 * real queues in the payloads and reads through the levels down to a fake device. Both fixtures
 * route memory through one counting allocator, so a teardown that ends the kit first can demand a
 * live count of zero. Failures are injected by setting fail_at to the number of the allocation
 * that is to fail.
 */
#include "link/bytes/queue.h"
#include "link/bytes/queue_stack.h"
#include "support/alloc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

using testsupport::alloc_stats;
using testsupport::reset_alloc;

// The kits pass a context as first argument, which the counting test allocator has no use for.
// Sending frames, layers and queues through this one pair lets a single live count cover them.
void *ctx_allocate(void *, uint64_t size) { return testsupport::test_allocate(size); }
void ctx_release(void *, void *memory) { testsupport::test_release(memory); }

// ---- Copy-on-write stack with payloads that stand for resources ------------

// Each payload's item is the number of a live resource; the callback makes
// new ones on copy and ends them on pop or destroy, so that a resource
// ended twice or never shows.
struct Resources {
    // Numbers start at 1, so a resource's item is never null, the value a freshly constructed top
    // carries.
    int next = 1;
    std::set<intptr_t> live;
    std::vector<std::string> log;
    int pop_answer = 0; // what DK_OP_POPPED answers (0: ended by the callback)
    int copy_error = 0; // what DK_OP_COPY answers instead of copying
    bool ended_twice = false;

    // erase answers 0 for a number that is not in the set, so a second end, or the end of a number
    // never handed out, sets the flag. Nothing clears the flag, so a mistake deep inside a
    // callback still shows in TearDown.
    void end(intptr_t id)
    {
        if (!live.erase(id))
            ended_twice = true;
    }
};

// On a copy, p->item arrives holding the original's number and leaves holding the new one. Of
// source only null or not null matters here: it picks the "frame" or "whole" ending that tests
// look for in the log.
int resource_callback(int operation, dk_payload *p, dk_stack *source)
{
    auto &r = *static_cast<Resources *>(p->context);
    auto id = reinterpret_cast<intptr_t>(p->item);
    switch (operation) {
    case DK_OP_COPY: {
        // The refusal comes before a number is drawn, so a failed copy leaves the item, the live
        // set and the log as they were.
        if (r.copy_error)
            return r.copy_error;
        intptr_t n = r.next++;
        r.live.insert(n);
        p->item = reinterpret_cast<void *>(n);
        r.log.push_back("copy " + std::to_string(id) + (source ? " whole" : " frame"));
        return 0;
    }
    case DK_OP_POPPED:
        r.log.push_back("popped " + std::to_string(id));
        // Only the answer 0 says that the callback has ended the resource. With any other answer
        // the number stays live, and a later destroy has to end it.
        if (r.pop_answer == 0)
            r.end(id);
        return r.pop_answer;
    default:
        r.log.push_back("destroy " + std::to_string(id));
        r.end(id);
        return 0;
    }
}

// Fixture for the payload stack. Tests build their own stacks on the shared kit and must
// deconstruct them before TearDown, which only ends the kit and then checks the books.
class DkStack : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The counters are cleared before the kit is made, so the kit itself counts as one live
        // allocation until TearDown ends it.
        reset_alloc();
        dk_kit t{ctx_allocate, ctx_release, ctx_allocate, ctx_release, nullptr};
        kit = dk__begin(&t);
        ASSERT_NE(kit, nullptr);
    }
    void TearDown() override
    {
        // The kit goes first because it is an allocation too; checked earlier, the live count
        // could not be 0.
        dk__end(kit);
        EXPECT_TRUE(res.live.empty()) << res.live.size() << " resources never ended";
        EXPECT_FALSE(res.ended_twice) << "a resource was ended twice";
        EXPECT_EQ(alloc_stats().live, 0) << "frames or layers were not freed";
    }
    // Fills a payload with a new resource and answers its number.
    intptr_t fill(dk_payload *p)
    {
        // Drawing the number from the same counter as the copy callback keeps originals and copies
        // distinct, so comparing two numbers tells whether a payload was copied or taken.
        intptr_t n = res.next++;
        res.live.insert(n);
        *p = dk_payload{reinterpret_cast<void *>(n), &res, resource_callback};
        return n;
    }
    // Pushing takes two steps: the preflight offers a frame to fill, and dk__push makes it the
    // top. An offered frame can be a spare that still holds a resource, which must be destroyed
    // before fill overwrites the payload, or it would stay live for good.
    intptr_t push(dk_stack *s)
    {
        dk_payload *p = dk__push_preflight(s);
        EXPECT_NE(p, nullptr);
        if (p->callback)
            p->callback(DK_OP_DESTROY, p, nullptr); // a spare's old payload
        intptr_t n = fill(p);
        EXPECT_NE(dk__push(s), nullptr);
        return n;
    }
    static intptr_t id(dk_payload *p) { return reinterpret_cast<intptr_t>(p->item); }

    dk_kit *kit = nullptr;
    Resources res;
};

TEST_F(DkStack, KitAndEmptyStack)
{
    dk_kit missing{nullptr, ctx_release, ctx_allocate, ctx_release, nullptr};
    EXPECT_EQ(dk__begin(&missing), nullptr);
    // The fixture's context is null, and what is answered here is the allocate function. Both
    // allocate slots of the kit hold ctx_allocate, so this check does not tell which of them is
    // answered.
    EXPECT_EQ(dk__context(kit), reinterpret_cast<dk_alloc_fn>(ctx_allocate));
    dk_kit copy{};
    EXPECT_EQ(dk__mempool(kit, &copy), &copy);
    EXPECT_EQ(copy.frame_release, kit->frame_release);

    dk_stack s;
    dk_payload *top = dk__construct(kit, &s);
    ASSERT_NE(top, nullptr);
    EXPECT_EQ(s.magic, DK_STACK_MAGIC);
    EXPECT_EQ(top->item, nullptr);
    EXPECT_EQ(top->callback, nullptr);
    EXPECT_EQ(dk__depth(&s), 0);
    EXPECT_EQ(dk__bottom(&s), top);
    EXPECT_EQ(dk__pop(&s), nullptr) << "nothing under the top";
    EXPECT_EQ(s.error, 999);
    fill(top);
    // With null for the output payload, the bottom resource is ended through its callback;
    // TearDown would otherwise find it live.
    dk__deconstruct(&s, nullptr);
    EXPECT_EQ(s.magic, 0u);

    // calls + 1 names the very next allocation: after 5 calls, number 6 fails. Setting fail_at
    // back to 0 turns the failure off.
    alloc_stats().fail_at = alloc_stats().calls + 1;
    EXPECT_EQ(dk__construct(kit, &s), nullptr);
    alloc_stats().fail_at = 0;
    EXPECT_EQ(s.error, 8);
}

TEST_F(DkStack, PushPopDepthAndBottom)
{
    dk_stack s;
    intptr_t a = fill(dk__construct(kit, &s));
    intptr_t b = push(&s);
    intptr_t c = push(&s);
    // Depth counts the payloads under the top, so a, b and c give 2 and a newly constructed stack
    // gives 0.
    EXPECT_EQ(dk__depth(&s), 2);
    EXPECT_EQ(id(dk__top(&s)), c);
    EXPECT_EQ(id(dk__bottom(&s)), a);
    // A pop answers the payload that has become the top, here b, not the one that was removed.
    EXPECT_EQ(id(dk__pop(&s)), b);
    EXPECT_EQ(res.live.count(c), 0u) << "the popped payload was ended";
    EXPECT_EQ(dk__depth(&s), 1);

    // Layer over it: depth counts the layer's own top.
    dk_stack *layer = nullptr;
    ASSERT_NE(dk__pushstack(&s, &layer), nullptr);
    EXPECT_EQ(dk__depth(&s), 2);
    EXPECT_EQ(id(dk__bottom(&s)), a);
    // One share belongs to s, now the child above the layer, and one to the pointer handed out in
    // layer.
    EXPECT_EQ(layer->share_count, 2);
    fill(dk__top(&s));
    intptr_t d = push(&s);
    // From the bottom: a, b, the child's first top, d. Three of them lie below the top.
    EXPECT_EQ(dk__depth(&s), 3);
    EXPECT_EQ(id(dk__top(&s)), d);
    dk__deconstruct(layer, nullptr); // the outside reference goes
    // Reading the record after its deconstruct is valid only because s still holds a share of it.
    EXPECT_EQ(layer->share_count, 1);

    dk_payload bottom{};
    // a lies in the layer under s, so the deconstruct has to work down through the layer to reach
    // it. The other resources end on the way, and ownership of a passes to the caller, which is
    // why the test ends it by hand.
    dk__deconstruct(&s, &bottom);
    EXPECT_EQ(id(&bottom), a) << "the bottom payload is handed out untouched";
    EXPECT_EQ(res.live, std::set<intptr_t>{a});
    res.end(a);
}

TEST_F(DkStack, PopKeepsTheFrameAsASpareWhenAsked)
{
    res.pop_answer = 1; // leave the resources to the stack
    dk_stack s;
    fill(dk__construct(kit, &s));
    intptr_t b = push(&s);
    dk__pop(&s);
    EXPECT_EQ(res.live.count(b), 1u) << "kept for reuse";
    dk_payload *spare = dk__push_preflight(&s);
    EXPECT_EQ(id(spare), b) << "the next push is offered the old payload";
    // Nothing was refilled, so pushing the spare as offered makes the old resource b the top
    // again.
    ASSERT_NE(dk__push(&s), nullptr);
    EXPECT_EQ(id(dk__top(&s)), b);

    // With a push prepared, the popped frame is destroyed and the prepared
    // frame survives.
    dk_payload *prepared = dk__push_preflight(&s);
    intptr_t p = fill(prepared);
    // The prepared frame must not be lost to a spare, so b's frame cannot be kept. The callback
    // answers 1 to the pop and leaves b live, and the destroy that follows ends it.
    dk__pop(&s);
    EXPECT_EQ(res.live.count(b), 0u);
    EXPECT_EQ(res.log.back(), "destroy " + std::to_string(b));
    EXPECT_EQ(id(dk__push(&s)), p);
    // pop_answer is still 1, so a popped notice ends nothing here. The remaining resources have to
    // go through destroy for TearDown to find none.
    dk__deconstruct(&s, nullptr);
}

TEST_F(DkStack, PushWithoutPreparationIsRefused)
{
    dk_stack s;
    fill(dk__construct(kit, &s));
    // The stack was just constructed and no preflight was made, so there is no frame to push. The
    // refusal must leave the depth untouched.
    EXPECT_EQ(dk__push(&s), nullptr);
    EXPECT_EQ(s.error, 999);
    EXPECT_EQ(dk__depth(&s), 0);
    dk__deconstruct(&s, nullptr);
}

TEST_F(DkStack, CopiesShareFramesUntilOnePops)
{
    dk_stack s, c;
    intptr_t a = fill(dk__construct(kit, &s));
    intptr_t b = push(&s);
    intptr_t top = push(&s);
    // Only the top is copied at once. With a, b and top numbered 1, 2 and 3, the copy's top
    // becomes 4, while the frames of b and a are shared through a count on the first pushed frame.
    ASSERT_NE(dk__copy_construct(&c, &s), nullptr);
    EXPECT_EQ(res.log.back(), "copy " + std::to_string(top) + " whole");
    EXPECT_NE(id(dk__top(&c)), top);
    EXPECT_EQ(s.pushed, c.pushed);
    EXPECT_EQ(s.pushed->refcount, 2);

    // Popping in the copy works on a private copy of the shared frame.
    intptr_t cb = id(dk__pop(&c));
    EXPECT_NE(cb, b);
    // rfind with position 0 tests for a prefix. That the popped entry is last shows the order: the
    // shared frame is copied first and the old top ended afterwards, so a failed copy can still
    // leave the stack whole.
    EXPECT_EQ(res.log.back().rfind("popped", 0), 0u);
    // c has let go of b's frame, leaving s its only user. The frame of a is now reached from b's
    // frame and from c directly, hence the 2 in the next check.
    EXPECT_EQ(s.pushed->refcount, 1);
    EXPECT_EQ(s.pushed->next->refcount, 2) << "the frame below is now shared";
    EXPECT_EQ(id(dk__top(&s)), top);
    // With the count down to 1, s takes b's frame without a copy and the number stays the same.
    EXPECT_EQ(id(dk__pop(&s)), b);
    intptr_t ca = id(dk__pop(&c));
    EXPECT_NE(ca, a);
    EXPECT_EQ(id(dk__pop(&s)), a) << "the last user takes the frame itself";
    dk__deconstruct(&c, nullptr);
    dk__deconstruct(&s, nullptr);
}

TEST_F(DkStack, AssignTakesTheSourcesState)
{
    dk_stack s, t;
    fill(dk__construct(kit, &s));
    push(&s);
    fill(dk__construct(kit, &t));
    intptr_t tb = push(&t);
    push(&t);
    intptr_t t_top = id(dk__top(&t));
    // The frames s held before must be released by the assignment; a forgotten one would show in
    // TearDown as a live resource or frame.
    ASSERT_NE(dk__assign(&s, &t), nullptr);
    EXPECT_EQ(dk__depth(&s), 2);
    EXPECT_NE(id(dk__top(&s)), t_top) << "the top is a copy";
    EXPECT_EQ(s.pushed, t.pushed);
    intptr_t sb = id(dk__pop(&s));
    EXPECT_NE(sb, tb) << "the shared frame is copied, not taken";
    EXPECT_EQ(id(dk__pop(&t)), tb);
    // Assigning a stack to itself answers its current top, and both stacks must still deconstruct
    // cleanly afterwards.
    EXPECT_EQ(dk__assign(&s, &s), dk__top(&s));
    dk__deconstruct(&s, nullptr);
    dk__deconstruct(&t, nullptr);
}

TEST_F(DkStack, LeavingALayerThatOthersShare)
{
    dk_stack s;
    intptr_t a = fill(dk__construct(kit, &s));
    intptr_t b = push(&s);
    fill(dk__push_preflight(&s));
    dk_stack *layer = nullptr;
    ASSERT_NE(dk__pushstack(&s, &layer), nullptr);
    EXPECT_EQ(s.push_prepared, 0) << "the prepared frame became the child's top";
    EXPECT_EQ(layer->top->next, nullptr) << "the layer keeps no spare";

    // A copy of the child shares the layer as well.
    dk_stack c;
    ASSERT_NE(dk__copy_construct(&c, &s), nullptr);
    // The three shares are s, its copy c and the outside pointer.
    EXPECT_EQ(layer->share_count, 3);

    // The child pops out of its layer: the layer is shared, so the child
    // becomes a copy of it and the layer stays whole for the others.
    intptr_t child_top = id(dk__top(&s));
    intptr_t sb = id(dk__pop(&s));
    EXPECT_NE(sb, b);
    // The next check indexes size() - 2, which is unsigned and would wrap round on a log of fewer
    // than two entries.
    ASSERT_GE(res.log.size(), 2u);
    // b is copied before the child's top is popped, so a copy that fails can be reported with the
    // child still in place.
    EXPECT_EQ(res.log[res.log.size() - 2], "copy " + std::to_string(b) + " whole");
    EXPECT_EQ(res.log.back(), "popped " + std::to_string(child_top));
    EXPECT_EQ(layer->share_count, 2);
    EXPECT_EQ(id(dk__top(layer)), b);
    EXPECT_EQ(dk__depth(&s), 1);
    EXPECT_EQ(id(dk__bottom(&s)), a);

    // The outside holder lets go; the copy, the layer's last user, takes
    // the layer over when it pops out of its own top.
    dk__deconstruct(layer, nullptr);
    EXPECT_EQ(layer->share_count, 1);
    EXPECT_EQ(id(dk__pop(&c)), b);
    EXPECT_EQ(c.parent, nullptr);
    EXPECT_NE(id(dk__pop(&c)), a) << "frame a is shared with s";
    EXPECT_EQ(id(dk__pop(&s)), a);
    dk__deconstruct(&c, nullptr);
    dk__deconstruct(&s, nullptr);
}

TEST_F(DkStack, LeavingALayerNobodyElseHoldsTakesItOver)
{
    dk_stack s;
    intptr_t a = fill(dk__construct(kit, &s));
    // With null for the layer pointer no outside share is made, which leaves s as the layer's only
    // user.
    ASSERT_NE(dk__pushstack(&s, nullptr), nullptr);
    fill(dk__top(&s));
    int64_t live = alloc_stats().live;
    EXPECT_EQ(id(dk__pop(&s)), a);
    EXPECT_EQ(s.parent, nullptr);
    // A difference of exactly 2 also shows that a's frame was taken over: a private copy of it
    // would have added an allocation.
    EXPECT_EQ(alloc_stats().live, live - 2) << "the child's frame and the layer record are freed";
    dk__deconstruct(&s, nullptr);
}

TEST_F(DkStack, FailedPopsLeaveTheStackAsItWas)
{
    // A shared pushed frame that cannot be copied for lack of memory.
    dk_stack s, c;
    fill(dk__construct(kit, &s));
    intptr_t b = push(&s);
    intptr_t top = push(&s);
    ASSERT_NE(dk__copy_construct(&c, &s), nullptr);
    // The pop needs a private frame for b, which s and c share, and that is the allocation made to
    // fail.
    alloc_stats().fail_at = alloc_stats().calls + 1;
    EXPECT_EQ(dk__pop(&s), nullptr);
    alloc_stats().fail_at = 0;
    EXPECT_EQ(s.error, 8);
    EXPECT_EQ(id(dk__top(&s)), top);
    EXPECT_EQ(s.pushed->refcount, 2);

    // A copy callback that fails: its code, and nothing changed.
    res.copy_error = 51;
    EXPECT_EQ(dk__pop(&s), nullptr);
    EXPECT_EQ(s.error, 51);
    EXPECT_EQ(id(dk__top(&s)), top);
    EXPECT_EQ(s.pushed->refcount, 2);
    EXPECT_EQ(s.pushed->payload.item, reinterpret_cast<void *>(b));

    // Leaving a shared layer whose top cannot be copied reports the
    // failure instead of success.
    res.copy_error = 0;
    dk_stack *layer = nullptr;
    fill(dk__push_preflight(&s));
    ASSERT_NE(dk__pushstack(&s, &layer), nullptr);
    intptr_t child = id(dk__top(&s));
    // The same pop fails twice, first for memory (8) and then in the callback (51). The second
    // round starts from what the first left behind, so any damage done by the first would show
    // there too.
    for (int error : {8, 51}) {
        if (error == 8)
            alloc_stats().fail_at = alloc_stats().calls + 1;
        else
            res.copy_error = 51;
        EXPECT_EQ(dk__pop(&s), nullptr);
        // Both switches are cleared in each round, before the checks and before the next round
        // sets its own.
        alloc_stats().fail_at = 0;
        res.copy_error = 0;
        EXPECT_EQ(s.error, error);
        EXPECT_EQ(s.parent, layer);
        EXPECT_EQ(id(dk__top(&s)), child);
        EXPECT_EQ(layer->share_count, 2);
    }
    EXPECT_NE(dk__pop(&s), nullptr); // and it works once the copy can be made
    dk__deconstruct(layer, nullptr);
    dk__deconstruct(&s, nullptr);
    dk__deconstruct(&c, nullptr);
}

TEST_F(DkStack, FailedCopyAndAssignChangeNothing)
{
    dk_stack s, t, c;
    fill(dk__construct(kit, &s));
    push(&s);
    fill(dk__construct(kit, &t));
    intptr_t t_top = id(dk__top(&t));

    alloc_stats().fail_at = alloc_stats().calls + 1;
    EXPECT_EQ(dk__copy_construct(&c, &s), nullptr);
    EXPECT_EQ(c.error, 8);
    // A copy that failed must not keep a share of the frame. c was never constructed, so it is not
    // deconstructed at the end either.
    EXPECT_EQ(s.pushed->refcount, 1);

    // The count has moved on since the last failure, so the number of the next allocation is
    // worked out afresh.
    alloc_stats().fail_at = alloc_stats().calls + 1;
    EXPECT_EQ(dk__assign(&t, &s), nullptr);
    alloc_stats().fail_at = 0;
    EXPECT_EQ(t.error, 8);
    EXPECT_EQ(id(dk__top(&t)), t_top);
    EXPECT_EQ(dk__depth(&t), 0);

    res.copy_error = 7;
    EXPECT_EQ(dk__assign(&t, &s), nullptr);
    EXPECT_EQ(t.error, 7);
    EXPECT_EQ(id(dk__top(&t)), t_top);
    res.copy_error = 0;
    dk__deconstruct(&s, nullptr);
    dk__deconstruct(&t, nullptr);
}

// Whatever allocation fails in a busy sequence of copies, layers and pops,
// every resource and every frame is given back exactly once.
TEST_F(DkStack, NothingLeaksWhicheverAllocationFails)
{
    // Each round moves the failure one allocation further along: with 40 calls made and fail at 3,
    // number 43 fails. A round whose number lies beyond what the sequence allocates runs without a
    // failure.
    for (int fail = 1; fail <= 30; fail++) {
        SCOPED_TRACE(fail);
        alloc_stats().fail_at = alloc_stats().calls + fail;
        dk_stack s, c;
        // If the construction fails there is no stack, and the rest of the round, deconstruct
        // included, is skipped.
        bool have_s = dk__construct(kit, &s) != nullptr;
        if (have_s) {
            fill(dk__top(&s));
            for (int i = 0; i < 2; i++) {
                dk_payload *p = dk__push_preflight(&s);
                if (p) {
                    // A set callback means that the offered frame still holds a resource; filling
                    // over it would lose that resource.
                    if (!p->callback)
                        fill(p);
                    dk__push(&s);
                }
            }
            // Stays null unless a layer is handed out, which is how the clean-up below knows
            // whether there is an outside share to drop.
            dk_stack *layer = nullptr;
            if (dk__pushstack(&s, &layer)) {
                if (!dk__top(&s)->callback)
                    fill(dk__top(&s));
            }
            bool have_c = dk__copy_construct(&c, &s) != nullptr;
            // The depth is at most 3 here, two pushes and one layer. A failed pop leaves the depth
            // as it was, so the limit of 4 allows for one failure and still bounds the loop.
            for (int i = 0; i < 4 && dk__depth(&s) > 0; i++)
                dk__pop(&s);
            // The outside share is dropped only after the pops, so that s leaves its layer while
            // others still hold it and the copying path is taken.
            if (layer)
                dk__deconstruct(layer, nullptr);
            if (have_c)
                dk__deconstruct(&c, nullptr);
            dk__deconstruct(&s, nullptr);
        }
        alloc_stats().fail_at = 0;
        // The checks are made in every round, since res and the kit carry over to the next one and
        // the trace names the failing round.
        EXPECT_TRUE(res.live.empty()) << res.live.size() << " resources left";
        EXPECT_FALSE(res.ended_twice);
        EXPECT_EQ(alloc_stats().live, 1) << "only the kit should remain";
    }
}

// ---- Queue stack over a stand-in link stream --------------------------------

// A stand-in for a link's device record: bytes waiting on the "device",
// handed to the queue when a read finds it empty, and a count of resets of
// the has-data condition.
struct FakeDevice {
    std::string input;
    size_t chunk = 1000; // bytes brought in per fill
    int fills = 0;
    int resets = 0;
};

struct StreamLog {
    std::vector<const void *> devices; // the device argument of every call
};
// Global because the stream functions receive no context to hang it on; SetUp clears it for each
// test.
StreamLog stream_log;

// The record type is only passed through as a pointer. The fake functions cast it back to
// FakeDevice before they look inside, and null stays null both ways.
FakeDevice *as_fake(struct device_record *d) { return reinterpret_cast<FakeDevice *>(d); }
struct device_record *as_record(FakeDevice *d) { return reinterpret_cast<struct device_record *>(d); }

// Moves up to chunk bytes from the device to the end of the queue. False means that there is no
// device or nothing left on it, which the callers take as the end of the data. chunk must be at
// least 1, or they would loop without ever gaining a byte.
bool fake_fill(FakeDevice *dev, qxqueue *q)
{
    if (!dev || dev->input.empty())
        return false;
    size_t n = std::min(dev->chunk, dev->input.size());
    qxqueue_putn(q, dev->input.data(), static_cast<int64_t>(n));
    dev->input.erase(0, n);
    dev->fills++;
    return true;
}

// Tries the queue, fills it once from the device when it is empty, then tries again. -1 with error
// 25 comes only when both are dry, or when the queue is empty and no device was given.
int fake_getc(struct device_record *d, qxqueue *q, int *error)
{
    stream_log.devices.push_back(d);
    *error = 0;
    for (;;) {
        int c = qxqueue_getc(q);
        if (c >= 0)
            return c;
        if (!fake_fill(as_fake(d), q)) {
            *error = 25;
            return -1;
        }
    }
}

// Unlike fake_getc, this separates two kinds of nothing: without a device an empty queue is
// finished (25), while a device that has nothing waiting gives -1 with error 0, since more may
// come.
int fake_peekc(struct device_record *d, qxqueue *q, int *error)
{
    stream_log.devices.push_back(d);
    *error = 0;
    for (;;) {
        int c = qxqueue_peekc(q);
        if (c >= 0)
            return c;
        if (!d) {
            *error = 25;
            return -1;
        }
        if (!fake_fill(as_fake(d), q))
            return -1; // nothing there now: error 0
    }
}

// Gathers bytes over as many fills as needed. A short read still hands over what it got: asked for
// 4 bytes of "abc" without a device, it answers 3 and sets error 25.
int64_t fake_getn(struct device_record *d, qxqueue *q, void *buffer, int64_t count, int *error)
{
    stream_log.devices.push_back(d);
    *error = 0;
    auto *dst = static_cast<uint8_t *>(buffer);
    int64_t got = 0;
    while (got < count) {
        int64_t n = qxqueue_getn(q, dst + got, count - got);
        if (n > 0) {
            got += n;
            continue;
        }
        if (!fake_fill(as_fake(d), q)) {
            *error = 25;
            break;
        }
    }
    return got;
}

// Looks at the queue alone; bytes still waiting on the device do not count.
int fake_isempty(struct device_record *, qxqueue *q) { return qxqueue_isempty(q); }

void fake_reset(struct device_record *d) { as_fake(d)->resets++; }

const qxqk_stream_ops fake_stream = {fake_getc, fake_peekc, fake_getn, fake_isempty, fake_reset};

// The frame callback of a link's queues: forks on copy, destroys on pop.
int queue_callback(int operation, dk_payload *p, dk_stack *source)
{
    // A nonzero answer from the dispatcher is passed straight on, before the queue is forked or
    // destroyed.
    if (int rc = qxqk__dispatch(operation, p, source))
        return rc;
    auto *q = static_cast<qxqueue *>(p->item);
    if (operation == DK_OP_COPY) {
        int error = 0;
        // q is the original's queue, and the payload goes on pointing at it until the fork exists.
        // A failed fork hands its error to the stack as the callback's answer.
        qxqueue *fork = qxqueue_newfork(q, qxqueue_userdata(q), &error);
        if (!fork)
            return error;
        p->item = fork;
    } else if (operation == DK_OP_POPPED) {
        qxqueue_destroy(q);
        p->item = nullptr;
    }
    return 0;
}

// Fixture with a queue stack of one level. bottom keeps a pointer to that level's queue, so that
// tests can put bytes beneath the levels they push.
class QueueStack : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset_alloc();
        stream_log = {};
        qxqk_template t{ctx_allocate, ctx_release, nullptr};
        kit = qxqk__begin(&t);
        ASSERT_NE(kit, nullptr);
        qxqk__set_stream_ops(kit, &fake_stream);
        bottom = queue("");
        dk_payload p{bottom, nullptr, queue_callback};
        ASSERT_EQ(qxqk__construct(kit, &qs, &p), 0);
    }
    void TearDown() override
    {
        // The magic is set only while the stack stands, so a SetUp that stopped early, or a test
        // that took the stack down itself, skips this block. Otherwise the bottom queue comes back
        // to the fixture, which must destroy it before the live count is checked.
        if (qs.magic == QUEUE_STACK_MAGIC) {
            dk_payload out{};
            qxqk__deconstruct(&qs, &out);
            EXPECT_EQ(qxqueue_destroy(static_cast<qxqueue *>(out.item)), 1);
        }
        qxqk__end(kit);
        EXPECT_EQ(alloc_stats().live, 0) << "queues, frames or layers were not freed";
    }
    qxqueue *queue(const std::string &bytes)
    {
        // The 8 is the block size, which is why ReadWindowAndTop finds 7 more bytes in the window
        // after one read.
        qxqueue *q = qxqueue_new_with_allocators(testsupport::test_allocate, testsupport::test_release,
                                                 nullptr, 8, nullptr, nullptr);
        EXPECT_NE(q, nullptr);
        qxqueue_putn(q, bytes.data(), static_cast<int64_t>(bytes.size()));
        return q;
    }
    void push_level(queue_stack *s, const std::string &bytes)
    {
        // The frame is prepared on the inner stack but pushed through qxqk__push, so that the
        // queue stack's own top follows the new level.
        dk_payload *p = dk__push_preflight(&s->stack);
        ASSERT_NE(p, nullptr);
        *p = dk_payload{queue(bytes), nullptr, queue_callback};
        ASSERT_EQ(qxqk__push(s), 0);
    }
    // Reads n bytes the way the token reader does: from the borrowed window
    // while it lasts, else through the slow path.
    std::string read(queue_stack *s, size_t n, FakeDevice *dev = nullptr, int *error = nullptr)
    {
        std::string out;
        int e = 0;
        while (out.size() < n) {
            // Equal pointers mean that no window is left, and two nulls compare equal as well, so
            // a stack that was never read goes to the slow path.
            if (s->window_cursor != s->window_end) {
                out.push_back(static_cast<char>(*s->window_cursor++));
                continue;
            }
            int c = __qxqk__getc(as_record(dev), s, &e);
            // A failure ends the read but keeps the bytes gathered so far; the caller tells a
            // short read by the length and by the error.
            if (c < 0)
                break;
            out.push_back(static_cast<char>(c));
        }
        if (error)
            *error = e;
        return out;
    }

    queue_stack_kit *kit = nullptr;
    qxqueue *bottom = nullptr;
    queue_stack qs{};
};

TEST_F(QueueStack, KitAndConstruction)
{
    qxqk_template missing{ctx_allocate, nullptr, nullptr};
    EXPECT_EQ(qxqk__begin(&missing), nullptr);
    // The inner kit's context leads back to the queue stack's kit.
    EXPECT_EQ(kit->dk->context, kit);
    qxqk_template out{};
    EXPECT_EQ(qxqk__mempool(&qs, &out), &out);
    EXPECT_EQ(out.allocate, reinterpret_cast<qxqk_alloc_fn>(ctx_allocate));
    EXPECT_EQ(qxqk__cast_(&qs), &qs);
    EXPECT_EQ(qs.magic, QUEUE_STACK_MAGIC);
    EXPECT_EQ(qs.stack.magic, DK_STACK_MAGIC);
    EXPECT_EQ(qs.bottom, bottom);
    EXPECT_EQ(qs.top, bottom);
    EXPECT_EQ(qs.window_cursor, nullptr);

    // Without a stream the read paths fail plainly.
    qxqk__set_stream_ops(kit, nullptr);
    int error = 0;
    EXPECT_EQ(__qxqk__getc(nullptr, &qs, &error), -1);
    EXPECT_EQ(error, 999);
    qxqk__set_stream_ops(kit, &fake_stream);
}

TEST_F(QueueStack, PushedLevelIsReadThroughToTheBottom)
{
    qxqueue_putn(bottom, "XYZ", 3);
    push_level(&qs, "abc");
    EXPECT_EQ(dk__depth(&qs.stack), 1);
    EXPECT_NE(qs.top, bottom);
    EXPECT_EQ(qs.bottom, bottom);

    int64_t live = alloc_stats().live;
    char buf[8] = {};
    int error = -1;
    // Three bytes come from the pushed level and the fourth from the bottom. The end of the upper
    // level is not an error for the caller, so error is 0.
    EXPECT_EQ(__qxqk__getn(nullptr, &qs, buf, 4, &error), 4);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(std::string(buf, 4), "abcX");
    EXPECT_EQ(dk__depth(&qs.stack), 0) << "the exhausted level was popped";
    EXPECT_EQ(qs.top, bottom);
    EXPECT_LT(alloc_stats().live, live) << "and its queue destroyed";
    EXPECT_EQ(read(&qs, 2), "YZ");
}

TEST_F(QueueStack, TheDeviceIsReachedOnlyFromTheBottomLevel)
{
    FakeDevice dev;
    dev.input = "device bytes";
    dev.chunk = 1;
    push_level(&qs, "a");
    // The level is now empty but still in place; it is popped only when a later read finds nothing
    // in it.
    EXPECT_EQ(read(&qs, 1, &dev), "a"); // leaves the level empty
    for (const void *d : stream_log.devices)
        EXPECT_EQ(d, nullptr) << "an upper level was given the device record";
    EXPECT_EQ(dev.resets, 0) << "the link's own queue was never read empty";

    stream_log = {};
    EXPECT_EQ(read(&qs, 12, &dev), "device bytes");
    ASSERT_FALSE(stream_log.devices.empty());
    EXPECT_EQ(stream_log.devices.front(), nullptr) << "the exhausted level is asked first";
    EXPECT_EQ(stream_log.devices.back(), &dev);
    EXPECT_EQ(dev.fills, 12);
    // With a chunk of 1 each byte read empties the queue again, so there are as many resets as
    // bytes.
    EXPECT_EQ(dev.resets, 12) << "reading the link's queue empty resets has-data";
    int error = -1;
    // There is no level left below to pop to, so the stream's own code 25 reaches the caller.
    EXPECT_EQ(__qxqk__getc(as_record(&dev), &qs, &error), -1);
    EXPECT_EQ(error, 25);
}

TEST_F(QueueStack, ReadWindowAndTop)
{
    qxqueue_putn(bottom, "0123456789", 10);
    // The first byte takes the slow path, which also borrows the rest of the block as the window.
    EXPECT_EQ(read(&qs, 1), "0");
    ASSERT_NE(qs.window_cursor, nullptr);
    EXPECT_EQ(qs.window_end - qs.window_cursor, 7) << "the rest of the first block";
    EXPECT_EQ(qxqueue_borrowed(bottom), 1);
    qs.window_cursor += 2; // the fast path took "12"
    // Handing the top queue out ends the window, so the queue's own reader
    // stands after what the fast path took.
    EXPECT_EQ(qxqk__top(&qs), bottom);
    EXPECT_EQ(qs.window_cursor, nullptr);
    EXPECT_EQ(qxqueue_borrowed(bottom), 0);
    EXPECT_EQ(qxqueue_getc(bottom), '3');
    EXPECT_EQ(read(&qs, 6), "456789");
    EXPECT_EQ(_qxqk__isempty(nullptr, &qs), 1);

    int error = -1;
    qxqueue_putn(bottom, "p", 1);
    // The read that follows gets the same byte, so the peek consumed nothing.
    EXPECT_EQ(__qxqk__peekc(nullptr, &qs, &error), 'p');
    EXPECT_EQ(read(&qs, 1), "p");
}

TEST_F(QueueStack, PeekPopsAnExhaustedLevel)
{
    qxqueue_putn(bottom, "B", 1);
    push_level(&qs, "");
    int error = -1;
    EXPECT_EQ(__qxqk__peekc(nullptr, &qs, &error), 'B');
    EXPECT_EQ(dk__depth(&qs.stack), 0);
    EXPECT_EQ(read(&qs, 1), "B");
    // At a single level nothing there now is -1 with error 0.
    FakeDevice dev;
    EXPECT_EQ(__qxqk__peekc(as_record(&dev), &qs, &error), -1);
    EXPECT_EQ(error, 0);
}

TEST_F(QueueStack, ACopyPopsIndependentlyOfItsOriginal)
{
    qxqueue_putn(bottom, "bottom", 6);
    push_level(&qs, "level");
    // Leaves the original partly read, so the copy has to start after "le" and not at the start of
    // the level.
    EXPECT_EQ(read(&qs, 2), "le");

    queue_stack copy;
    ASSERT_EQ(qxqk__copy_construct(&copy, &qs), 0);
    EXPECT_EQ(copy.magic, QUEUE_STACK_MAGIC);
    EXPECT_NE(copy.top, qs.top);
    EXPECT_EQ(qxqueue_are_siblings(copy.top, qs.top), 1) << "the copy reads a fork";

    // The copy reads on and pops the shared level: a fork of it is made
    // and destroyed; the original still reads the level from where it was.
    EXPECT_EQ(read(&copy, 5), "velbo");
    EXPECT_EQ(dk__depth(&copy.stack), 0);
    EXPECT_EQ(dk__depth(&qs.stack), 1);
    EXPECT_EQ(read(&qs, 3), "vel");
    // The copy has already read "bo", but from its own fork of the bottom queue, so the original
    // still starts at the first byte.
    EXPECT_EQ(read(&qs, 6), "bottom");
    EXPECT_EQ(read(&copy, 4), "ttom");

    dk_payload out{};
    qxqk__deconstruct(&copy, &out);
    EXPECT_EQ(copy.magic, 0u);
    // The copy ended up with a bottom queue of its own, handed out here for the test to destroy;
    // the fixture destroys the original's.
    qxqueue_destroy(static_cast<qxqueue *>(out.item));
}

TEST_F(QueueStack, AssignReturnsToASavedStack)
{
    qxqueue_putn(bottom, "tail", 4);
    push_level(&qs, "head");
    EXPECT_EQ(read(&qs, 1), "h");
    queue_stack saved;
    ASSERT_EQ(qxqk__copy_construct(&saved, &qs), 0);
    // Three bytes finish the level and three come from the bottom, so the stack has popped a level
    // that saved still holds.
    EXPECT_EQ(read(&qs, 6), "eadtai");
    ASSERT_EQ(qxqk__assign(&qs, &saved), 0);
    // The bottom pointer is kept beside the inner stack and has to follow it when an assignment
    // replaces the frames.
    EXPECT_EQ(qs.bottom, static_cast<qxqueue *>(dk__bottom(&qs.stack)->item));
    EXPECT_EQ(read(&qs, 7), "eadtail");
    ASSERT_EQ(qxqk__assign(&qs, &saved), 0) << "the saved copy serves again";
    EXPECT_EQ(read(&qs, 3), "ead");
    dk_payload out{};
    qxqk__deconstruct(&saved, &out);
    qxqueue_destroy(static_cast<qxqueue *>(out.item));
}

TEST_F(QueueStack, OutstandingMarksOfEveryLevel)
{
    qxqueue_putn(bottom, "bottom", 6);
    qxqueue_mark *m1 = qxqueue_savemark(bottom);
    push_level(&qs, "level");
    qxqueue_mark *m2 = qxqueue_savemark(qs.top);
    int64_t depth = dk__depth(&qs.stack);
    // One mark sits on each level, so the count has to visit both. The next two checks make sure
    // that depth and top are as before.
    EXPECT_EQ(qxqk__outstanding_marks(&qs), 2);
    EXPECT_EQ(dk__depth(&qs.stack), depth);
    EXPECT_EQ(qs.top, m2->handle);
    qxqueue_discardmark(m2);
    qxqueue_discardmark(m1);
    EXPECT_EQ(qxqk__outstanding_marks(&qs), 0);
    EXPECT_EQ(qxqk__outstanding_marks(nullptr), -1);
}

TEST_F(QueueStack, LayersAreQueueStacksOfTheirOwn)
{
    qxqueue_putn(bottom, "under", 5);
    push_level(&qs, "mid");
    // Prepared before the layer is pushed, this queue becomes the child's first level and not a
    // part of the layer.
    dk_payload *p = dk__push_preflight(&qs.stack);
    *p = dk_payload{queue("top"), nullptr, queue_callback};
    queue_stack *layer = nullptr;
    ASSERT_EQ(qxqk__pushstack(&qs, &layer), 0);
    ASSERT_NE(layer, nullptr);
    EXPECT_EQ(layer->magic, QUEUE_STACK_MAGIC);
    EXPECT_EQ(layer->bottom, bottom);
    EXPECT_EQ(qs.bottom, bottom);
    EXPECT_EQ(dk__depth(&qs.stack), 2);

    // The holder of the layer reads from it; the child, reading on past its
    // own level, continues where the layer's reader stopped.
    EXPECT_EQ(read(layer, 2), "mi");
    EXPECT_EQ(read(&qs, 3), "top");
    EXPECT_EQ(read(&qs, 1), "d") << "layer window ended before the child copied it";
    // The child has already left the layer, so this ends the layer's own "mid" queue. The bottom
    // frame is shared with qs and must survive for the read below.
    qxqk__deconstruct(layer, nullptr); // the holder lets go
    EXPECT_EQ(read(&qs, 5), "under");
    EXPECT_EQ(dk__depth(&qs.stack), 0);
}

TEST_F(QueueStack, APopWhoseForkFailsReportsIt)
{
    push_level(&qs, "shared level");
    queue_stack copy;
    ASSERT_EQ(qxqk__copy_construct(&copy, &qs), 0);
    alloc_stats().fail_at = alloc_stats().calls + 1;
    alloc_stats().fail_after = true;
    // The bottom frame is shared with the copy, so the pop needs a fork of its queue, and that
    // cannot be made. The level must stay in place and readable from its first byte.
    EXPECT_EQ(qxqk__pop(&qs), 8);
    alloc_stats().fail_at = 0;
    alloc_stats().fail_after = false;
    EXPECT_EQ(dk__depth(&qs.stack), 1);
    EXPECT_EQ(read(&qs, 6), "shared");
    EXPECT_EQ(read(&copy, 12), "shared level");
    dk_payload out{};
    qxqk__deconstruct(&copy, &out);
    qxqueue_destroy(static_cast<qxqueue *>(out.item));
}

TEST_F(QueueStack, LeavingASharedLayerWithoutMemoryReportsIt)
{
    qxqueue_putn(bottom, "base", 4);
    dk_payload *p = dk__push_preflight(&qs.stack);
    *p = dk_payload{queue("child"), nullptr, queue_callback};
    queue_stack *layer = nullptr;
    ASSERT_EQ(qxqk__pushstack(&qs, &layer), 0);
    EXPECT_EQ(read(&qs, 5), "child");

    int error = 0;
    alloc_stats().fail_at = alloc_stats().calls + 1;
    alloc_stats().fail_after = true;
    EXPECT_EQ(read(&qs, 1, nullptr, &error), "");
    alloc_stats().fail_at = 0;
    alloc_stats().fail_after = false;
    // 8 and not 25: a caller must be able to tell a lack of memory from the end of the data.
    EXPECT_EQ(error, 8);
    EXPECT_EQ(qs.stack.parent, &layer->stack) << "still over the layer";
    EXPECT_EQ(read(&qs, 4), "base") << "read from a fork once memory is back";
    EXPECT_EQ(read(layer, 4), "base") << "the layer itself was not moved";
    // The layer kept the original queue and qs reads a fork, so the layer ends its queue here and
    // TearDown destroys the fork.
    qxqk__deconstruct(layer, nullptr);
}

} // namespace
