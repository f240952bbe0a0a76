/*
 * Exercises the registry of device worlds: adding worlds to a priority-ordered list, asking them
 * in turn to make a device, and removing them. Fake worlds sit in numbered slots, each slot with
 * its own entry function, so a test sets the answers of a fake, registers it, and then reads what
 * the fake recorded. Every registration returns the list head, which has to replace the one held
 * before. The signal hand-over and the registration of the real worlds run in child processes,
 * outside the shared fixture.
 */
#include "devices/device.h"

#include "base/signals.h"
#include "support/alloc.h"
#include "support/child.h"
#include "support/fake_device.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

using testsupport::FakeDevice;
using testsupport::FakeWorld;
using testsupport::fake_world;
using testsupport::fake_world_main;

namespace {

class Registry : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Starts the counters afresh, so that the live count checked in TearDown covers this
        // test's nodes alone.
        testsupport::reset_alloc();
        for (int i = 0; i < testsupport::kFakeWorldSlots; ++i)
            fake_world(i) = &worlds[i];
    }
    void TearDown() override
    {
        // Removal sends each world its destroy request, so it comes while the slots still point at
        // the fakes. A test that removes the list itself must null it, or the nodes would be
        // released twice here.
        remove_worlds(list);
        list = nullptr;
        for (int i = 0; i < testsupport::kFakeWorldSlots; ++i)
            fake_world(i) = nullptr;
        EXPECT_EQ(testsupport::alloc_stats().live, 0) << "world nodes were not freed";
    }
    world_node *add(int slot, int64_t priority = 0, qxsighandlerenv *signals = nullptr)
    {
        // The result is the head of the list, not the added node: a low priority can put the new
        // node in front, and a failed registration gives back the old head.
        list = add_world(list, testsupport::test_allocate, testsupport::test_release, fake_world_main(slot),
                         nullptr, nullptr, priority, signals);
        return list;
    }
    std::vector<FakeWorld *> order() const
    {
        std::vector<FakeWorld *> out;
        for (world_node *n = list; n; n = n->next)
            out.push_back(static_cast<FakeWorld *>(n->world));
        return out;
    }
    FakeWorld worlds[testsupport::kFakeWorldSlots];
    world_node *list = nullptr;
};

// A device request block for tests: protocol "P", mode 4, the rest empty.
const char kRequest[] = "P\0" "4\0" "\0" "\0" "\0" "0";

TEST_F(Registry, EmptyListDeclinesAndLeavesOutputsAlone)
{
    // Both outputs start with recognisable non-null values, so that even a write of null would
    // show.
    device_main function = fake_world_main(7);
    void *device = &function;
    EXPECT_EQ(make_device(nullptr, &function, &device, kRequest), 34);
    EXPECT_EQ(function, fake_world_main(7));
    EXPECT_EQ(device, &function);
}

TEST_F(Registry, MakeDeviceAsksWorldsInOrderUntilOneDecides)
{
    struct Case {
        std::vector<int64_t> answers; // per world, in registry order
        int64_t expected;
        int deciding;                 // the world whose main is written, -1 none
        size_t asked;                 // worlds asked
    };
    // Answers 34 and 35 pass the request on, and anything else ends the search. In {34, 46, 0} the
    // second world decides with 46: its main is written, no device is, and the third world is
    // never asked. In {34, 35, 34} the 35 outlasts the later 34.
    const Case cases[] = {
        {{35, 0}, 0, 1, 2},
        {{34, 35, 34}, 35, -1, 3},
        {{34, 34}, 34, -1, 2},
        {{40, 0}, 40, 0, 1}, // a world that accepts and fails ends the search
        {{34, 46, 0}, 46, 1, 2},
        {{0, 0}, 0, 0, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.answers));
        // The nodes of the previous row go before their fakes are overwritten, and the fresh fakes
        // make the request counts below belong to this row alone.
        remove_worlds(list);
        list = nullptr;
        FakeDevice device;
        for (size_t i = 0; i < c.answers.size(); ++i) {
            worlds[i] = FakeWorld{};
            worlds[i].make_answer = c.answers[i];
            worlds[i].device = &device;
            add(static_cast<int>(i));
        }
        device_main function = nullptr;
        void *made = nullptr;
        EXPECT_EQ(make_device(list, &function, &made, kRequest), c.expected);
        if (c.deciding >= 0)
            EXPECT_EQ(function, fake_world_main(c.deciding));
        else
            EXPECT_EQ(function, nullptr);
        // A world that fails with 40 or 46 still has its main reported, but the device pointer is
        // set only on 0.
        EXPECT_EQ(made, c.expected == 0 ? static_cast<void *>(&device) : nullptr);
        for (size_t i = 0; i < c.answers.size(); ++i)
            EXPECT_EQ(worlds[i].requests.size(), i < c.asked ? 1u : 0u) << "world " << i;
    }
}

TEST_F(Registry, TheRequestReachesTheWorldWhole)
{
    add(0);
    // The literal is split after each "\0" because a following octal digit would join the escape:
    // "\0256" would begin with the single character \025. The terminator of the whole literal ends
    // the last field.
    const char request[] = "TCPIP\0" "2\0" "8000@host\0" "host\0" "secret\0" "256";
    make_device(list, nullptr, nullptr, request);
    ASSERT_EQ(worlds[0].requests.size(), 1u);
    EXPECT_EQ(worlds[0].requests[0], "TCPIP|2|8000@host|host|secret|256");
}

TEST_F(Registry, PrioritiesOrderTheListAndEqualOnesKeepRegistrationOrder)
{
    add(0, 5);
    add(1, 0);
    add(2, 5);
    add(3, 0);
    // Lower numbers come first: slots 1 and 3 with priority 0, then 0 and 2 with priority 5, each
    // pair in the order added. The -1 added next goes ahead of them all.
    EXPECT_EQ(order(), (std::vector<FakeWorld *>{&worlds[1], &worlds[3], &worlds[0], &worlds[2]}));
    add(4, -1);
    EXPECT_EQ(order().front(), &worlds[4]);
}

TEST_F(Registry, AWorldThatFailsToStartIsLeftOut)
{
    worlds[0].init_answer = 32;
    add(0);
    EXPECT_EQ(list, nullptr);
    // A world whose start failed was never made, so it gets no destroy request.
    EXPECT_EQ(worlds[0].destroyed, 0);
    add(1);
    EXPECT_EQ(order(), (std::vector<FakeWorld *>{&worlds[1]}));
    // A NULL entry function registers nothing.
    world_node *before = list;
    EXPECT_EQ(add_world(list, testsupport::test_allocate, testsupport::test_release, nullptr, nullptr, nullptr,
                        0, nullptr),
              before);
}

TEST_F(Registry, AFailingAllocationLeavesTheListAsItWas)
{
    add(0);
    // Makes the very next allocation fail, which is the first one add(1) asks for. The empty
    // selector list below shows that the world isn't called at all in that case.
    testsupport::alloc_stats().fail_at = testsupport::alloc_stats().calls + 1;
    add(1);
    EXPECT_EQ(order(), (std::vector<FakeWorld *>{&worlds[0]}));
    EXPECT_TRUE(worlds[1].selectors.empty());
}

void hook(void *argument) { static_cast<std::vector<int> *>(argument)->push_back(1); }

TEST_F(Registry, RemoveWorldsDestroysEachWorldThenCallsItsHook)
{
    std::vector<int> hooks;
    add(0);
    // Registered directly because add() passes no hook; only this world has one, hence the single
    // entry in hooks at the end.
    list = add_world(list, testsupport::test_allocate, testsupport::test_release, fake_world_main(1), hook,
                     &hooks, 0, nullptr);
    add(2);
    remove_worlds(list);
    list = nullptr;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(worlds[i].destroyed, 1);
        EXPECT_EQ(worlds[i].selectors.back(), QXDEVICE_WORLD_DESTROY);
    }
    EXPECT_EQ(hooks.size(), 1u);
}

// A volatile sig_atomic_t is an object that a signal handler may portably write.
volatile sig_atomic_t usr1_seen = 0;
void on_usr1(int) { usr1_seen = usr1_seen + 1; }

// The signal-handler hand-over changes process-wide state: run in a child.
TEST(RegistrySignals, WorldsHandTheirHandlersToTheSignalEnvironment)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void([] {
        // One fake hands its handlers over, one fails when asked for them, and one fails when they
        // are given back.
        FakeWorld good, refusing, unreleased;
        good.signals = {SIGUSR1};
        good.handler_function = on_usr1;
        refusing.get_handlers_answer = 19;
        unreleased.release_handlers_answer = 19;
        fake_world(0) = &good;
        fake_world(1) = &refusing;
        fake_world(2) = &unreleased;
        qxsighandlerenv *signals = qxsighandlerenv_new(qxstd_clib_allocator, qxstd_clib_deallocator);
        ASSERT_NE(signals, nullptr);
        world_node *list = nullptr;
        for (int slot = 0; slot < 3; ++slot)
            list = add_world(list, qxstd_clib_allocator, qxstd_clib_deallocator, fake_world_main(slot), nullptr,
                             nullptr, 0, signals);
        // Only the world whose hand-over worked registered; the two others
        // were made, so they were destroyed again.
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(list->world, &good);
        EXPECT_EQ(list->next, nullptr);
        EXPECT_EQ(good.handlers_released, 1);
        EXPECT_EQ(good.released_count, 1);
        EXPECT_EQ(refusing.destroyed, 1);
        // No handlers were obtained from this world, so there is nothing to give back before it is
        // destroyed.
        EXPECT_EQ(refusing.handlers_released, 0);
        EXPECT_EQ(unreleased.destroyed, 1);
        // The handler was copied into the environment before the list was
        // given back, and runs once the dispatcher is installed.
        EXPECT_EQ(qxsighandlerenv_initialize(signals), 0);
        // In a single thread the handler has run by the time raise returns, so the counter can be
        // read at once. Without the dispatcher the default action of SIGUSR1 would end the child.
        raise(SIGUSR1);
        EXPECT_EQ(usr1_seen, 1);
        qxsighandlerenv_deinitialize(signals);
        remove_worlds(list);
        qxsighandlerenv_destroy(signals);
    }));
}

TEST(DeviceStandIns, DeclineEveryMakeAndKnowNoOtherSelector)
{
    // The shared-memory device, the last stand-in once, knows every
    // selector of its door but those in the unused ranges.
    for (uint64_t selector : {6ull, 15ull, 31ull, 0x7fffffffull})
        EXPECT_EQ(shm_main(nullptr, selector, nullptr, nullptr), -1) << selector;
    // The shared-memory, pipe, TCP/IP and socket worlds register, in this
    // order, and they decline other protocols.
    EXPECT_CHILD_OK(testsupport::run_in_child_void([] {
        // This test doesn't use the fixture, so it resets the counters itself before checking for
        // live nodes.
        testsupport::reset_alloc();
        world_node *list = add_worlds(testsupport::test_allocate, testsupport::test_release, nullptr);
        const device_main order[] = {shm_main, pipe_main, tcpip_main, socket_main};
        world_node *node = list;
        for (device_main kind : order) {
            // Stops at a list that is too short before the node is read; the null check after the
            // loop catches one that is too long.
            ASSERT_NE(node, nullptr);
            EXPECT_EQ(node->main, kind);
            node = node->next;
        }
        EXPECT_EQ(node, nullptr);
        EXPECT_EQ(make_device(list, nullptr, nullptr, kRequest), 34);
        remove_worlds(list);
        EXPECT_EQ(testsupport::alloc_stats().live, 0);
    }));
}

} // namespace
