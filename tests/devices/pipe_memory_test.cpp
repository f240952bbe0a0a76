// Memory shortage at every allocation of the pipe world, its devices and
// its signal-handler list: each failure answers its code and leaves nothing
// behind, and a device that was made gives everything back when destroyed.
#include "support/alloc.h"
#include "support/child.h"
#include "tests/devices/pipe_test_util.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

namespace {

using testsupport::alloc_stats;
using testsupport::test_allocate;
using testsupport::test_release;

// Runs attempt with allocation n failing, for n = 1, 2, ... until an
// attempt makes no more allocations than n - 1 (it then succeeded without
// meeting a failure). attempt answers its result; undo frees what a success
// made. Every result must be one of allowed, and (when exact) the live
// count must be back where it was after each attempt.
void fail_each_allocation(const std::function<int64_t()> &attempt, const std::function<void()> &undo,
                          const std::set<int64_t> &allowed, bool exact = true)
{
    for (int64_t n = 1; n < 500; ++n) {
        SCOPED_TRACE(n);
        auto &stats = alloc_stats();
        const int64_t live = stats.live;
        stats.calls = 0;
        stats.fail_at = n;
        int64_t result = attempt();
        const bool met_failure = stats.calls >= n;
        stats.fail_at = 0;
        if (result == 0) {
            undo();
        } else {
            EXPECT_TRUE(allowed.count(result)) << result;
        }
        if (exact) {
            EXPECT_EQ(stats.live, live);
        }
        if (!met_failure) {
            EXPECT_EQ(result, 0);
            return;
        }
    }
    ADD_FAILURE() << "never succeeded";
}

TEST(PipeMemory, WorldDevicesAndHandlerListsUnderShortage)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void([] {
        testsupport::reset_alloc();
        // The process-wide objects, made by a first world, live on.
        pipelink::world keeper;
        ASSERT_EQ(keeper.start(), 0);

        void *slot = nullptr;
        fail_each_allocation(
            [&] {
                slot = nullptr;
                return pipe_main(&slot, QXDEVICE_WORLD_INIT, reinterpret_cast<void *>(test_allocate),
                                 reinterpret_cast<void *>(test_release));
            },
            [&] { pipe_main(slot, QXDEVICE_WORLD_DESTROY, nullptr, nullptr); },
            {QXERR_NO_MEMORY, QXERR_NO_ENVIRONMENT});

        pipelink::world world;
        ASSERT_EQ(world.start(test_allocate, test_release), 0);

        qxlinklist *list = nullptr;
        int64_t count = 0;
        fail_each_allocation([&] { return pipe_main(&world.object, QXDEVICE_WORLD_GET_SIGNAL_HANDLERS, &list, &count); },
                             [&] {
                                 EXPECT_EQ(count, 5);
                                 pipe_main(&world.object, QXDEVICE_WORLD_RELEASE_SIGNAL_HANDLERS, &list, &count);
                             },
                             {QXERR_NOT_SET});

        pipetest::raw_pipe data, messages;
        const std::string listed = "Pipes:" + std::to_string(data.read) + "," + std::to_string(data.write) + "," +
                                   std::to_string(messages.read) + "," + std::to_string(messages.write);
        pipetest::ignore_sigio();
        void *device = nullptr;
        auto make = [&](const std::string &protocol, int64_t mode, const std::string &name) {
            std::string request = pipelink::request(protocol, mode, name);
            device = nullptr;
            return pipe_main(world.object, QXDEVICE_WORLD_MAKE, &device, request.data());
        };
        // The device is destroyed without closing the test's descriptors.
        auto destroy_keeping_descriptors = [&] {
            pipe_device *transport = *static_cast<pipe_device **>(device);
            transport->read_fd = transport->write_fd = transport->message_read_fd = transport->message_write_fd =
                -1;
            pipe_main(device, QXDEVICE_DEVICE_DESTROY, nullptr, nullptr);
        };
        fail_each_allocation([&] { return make(listed, DEVICE_MODE_PARENT_CONNECT, "named"); },
                             destroy_keeping_descriptors, {QXERR_NO_MEMORY});
        fail_each_allocation([&] { return make(listed.substr(0, listed.rfind(',', listed.rfind(',') - 1)),
                                               DEVICE_MODE_PARENT_CONNECT, ""); },
                             [&] {
                                 // The signaled device with a handler: its copy for
                                 // the signal handlers goes with it.
                                 pipe_main(device, QXDEVICE_SET_HANDLER, reinterpret_cast<void *>(+[](void *, int32_t, int32_t) {}),
                                           nullptr);
                                 destroy_keeping_descriptors();
                             },
                             {QXERR_NO_MEMORY});
        // A launch fails before the fork (8) or after it (19: the child could
        // not be recorded or listed). A child that started stays in the
        // world's child table, which the world frees: the count is checked
        // once the world is gone.
        fail_each_allocation([&] { return make("Pipes", DEVICE_MODE_LAUNCH, pipetest::helper() + " echo"); },
                             [&] { pipe_main(device, QXDEVICE_DEVICE_DESTROY, nullptr, nullptr); },
                             {QXERR_NO_MEMORY, QXERR_NOT_SET}, false);
        pipe_main(world.object, QXDEVICE_WORLD_DESTROY, nullptr, nullptr);
        world.object = nullptr;
        EXPECT_EQ(alloc_stats().live, 0);
    }));
}

} // namespace
