/*
 * Checks the answers of QXDeviceInformation for a link without a device, which replies itself, and
 * for a link with one, whose device replies. The fixture makes a fresh environment and deviceless
 * link for each test and builds the link's output window by hand, so bytes can be put, flushed to
 * the bottom queue and read back. The wait object tests poll the returned descriptor between those
 * steps and compare it with what is queued. Tests that need another kind of link make it
 * themselves and must dispose of it before they return.
 */
#include "link/session/device_information.h"

#include "link/session/close.h"
#include "link/env/environment.h"
#include "link/session/link_record.h"
#include "link/bytes/link_stream.h"

#include "support/devices_off.h"
#include "support/exact_buffer.h"
#include "support/fake_device.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <cstring>
#include <string>

using testsupport::ExactBuffer;
using testsupport::FakeDevice;

namespace {

// An environment with devices off and a link without device on it, its
// window set up as activation leaves it.
class DeviceInformation : public ::testing::Test {
protected:
    void SetUp() override
    {
        env = testsupport::begin_devices_off(parameters);
        ASSERT_NE(env, nullptr);
        int64_t error = -5;
        link = QXCreate0(env, nullptr, nullptr, &error);
        ASSERT_NE(link, nullptr);
        device_record *d = link->device;
        // An empty window has its cursor at the start of the buffer and room equal to size. The
        // tests that put bytes write through these fields.
        d->buffer = d->cursor = static_cast<uint8_t *>(GeneralAlloc(&link->core->pool, QXLINK_OWN_BUFFER_SIZE));
        d->size = d->room = QXLINK_OWN_BUFFER_SIZE;
        link->error = 0;
    }
    // The fixture's link is not closed first; ending the environment is the sole cleanup.
    void TearDown() override { QXEnd(env); }

    static bool readable(int descriptor)
    {
        // A zero timeout makes poll return at once, so the result is the state at this moment. An
        // error or hang-up without POLLIN counts as not readable.
        pollfd entry{descriptor, POLLIN, 0};
        return poll(&entry, 1, 0) == 1 && (entry.revents & POLLIN);
    }
    int wait_object()
    {
        // Stays -1 if the call fails. poll ignores a negative descriptor, so readable() then gives
        // false.
        int32_t descriptor = -1;
        int64_t size = 4;
        EXPECT_EQ(QXDeviceInformation(link, QXDEVICE_INFO_GET_WAIT_OBJECT, &descriptor, &size), 1);
        EXPECT_EQ(size, 4);
        return descriptor;
    }

    QXParameters parameters;
    environment_record *env = nullptr;
    link_record *link = nullptr;
};

TEST_F(DeviceInformation, ALinkWithoutDeviceNamesNoProtocol)
{
    struct Case {
        int64_t size;
        std::string written; // the bytes written, NUL included when there is one
        int64_t size_after;
    };
    // The name has 11 characters. With 12 bytes the NUL fits but is not counted, so the size
    // becomes 11; with exactly 11 the NUL is dropped; with 5 the name is cut to "No Pr". The
    // explicit length 12 keeps the NUL in the expected string.
    const Case cases[] = {
        {64, std::string("No Protocol\0", 12), 11},
        {12, std::string("No Protocol\0", 12), 11},
        {11, "No Protocol", 11},
        {5, "No Pr", 5},
        {0, "", 0},
    };
    for (const Case &c : cases) {
        // Exactly the given size: a byte past it would be an overrun.
        ExactBuffer<char> buffer(static_cast<size_t>(c.size));
        std::memset(buffer.data(), '#', buffer.size());
        int64_t size = c.size;
        EXPECT_EQ(QXDeviceInformation(link, QXDEVICE_INFO_WORLD_GET_PROTOCOL_NAME, buffer.data(), &size), 1);
        EXPECT_EQ(size, c.size_after) << "size " << c.size;
        EXPECT_EQ(std::string(buffer.data(), c.written.size()), c.written) << "size " << c.size;
        // Holds just for size 64, where byte 12 must still be '#': the rest of the buffer is not
        // padded.
        if (c.written.size() < buffer.size()) {
            EXPECT_EQ(buffer.data()[c.written.size()], '#') << "size " << c.size;
        }
    }
}

TEST_F(DeviceInformation, ALinkWithoutDeviceAnswersItsTypeAndNothingElse)
{
    int64_t type = 0;
    int64_t size = 8;
    EXPECT_EQ(QXDeviceInformation(link, QXDEVICE_INFO_GET_TYPE, &type, &size), 1);
    EXPECT_EQ(type, 5);
    EXPECT_EQ(size, 8);

    // A buffer too small for the answer is left untouched.
    ExactBuffer<char> small(4);
    std::memset(small.data(), '#', 4);
    size = 4;
    EXPECT_EQ(QXDeviceInformation(link, QXDEVICE_INFO_GET_TYPE, small.data(), &size), 0);
    EXPECT_EQ(std::string(small.data(), 4), "####");
    EXPECT_EQ(size, 4);

    char name[64];
    size = sizeof name;
    EXPECT_EQ(QXDeviceInformation(link, QXDEVICE_INFO_GET_NAME, name, &size), 0);
    EXPECT_EQ(QXDeviceInformation(link, QXDEVICE_INFO_GET_NAME_SIZE, name, &size), 0);
    // size was set to 64, ample for the eight-byte type, so the null argument is what these three
    // calls test.
    EXPECT_EQ(QXDeviceInformation(link, QXDEVICE_INFO_GET_TYPE, nullptr, &size), 0);
    EXPECT_EQ(QXDeviceInformation(link, QXDEVICE_INFO_GET_TYPE, &type, nullptr), 0);
    EXPECT_EQ(QXDeviceInformation(nullptr, QXDEVICE_INFO_GET_TYPE, &type, &size), 0);
}

TEST_F(DeviceInformation, TheWaitObjectIsReadableWhileBytesWait)
{
    int32_t descriptor = -1;
    // One byte short of the four a descriptor takes.
    int64_t size = 3;
    EXPECT_EQ(QXDeviceInformation(link, QXDEVICE_INFO_GET_WAIT_OBJECT, &descriptor, &size), 0);
    EXPECT_EQ(link->device->has_data, nullptr) << "nothing is made for a buffer too small";

    const int fd = wait_object();
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(readable(fd));
    EXPECT_EQ(wait_object(), fd) << "made once";

    device_record *d = link->device;
    qxqueue *q = link->queues.bottom;
    int error = 0;
    ASSERT_EQ(qxs__putn(d, q, "ping", 4, &error), 4);
    EXPECT_FALSE(readable(fd)) << "bytes still in the window";
    ASSERT_EQ(qxs__flush_(d, q), 0);
    EXPECT_TRUE(readable(fd));
    char got[4];
    // Takes "pin" and leaves 'g' queued. The descriptor must follow whether bytes remain, not be
    // reset by a read.
    ASSERT_EQ(qxs__getn(d, q, got, 3, &error), 3);
    EXPECT_TRUE(readable(fd)) << "one byte left";
    ASSERT_EQ(qxs__getc(d, q, &error), 'g');
    EXPECT_FALSE(readable(fd));
}

TEST_F(DeviceInformation, AWaitObjectAskedForLateSeesBytesAlreadyQueued)
{
    // Nothing has asked for the wait object yet, so its creation must take account of the five
    // bytes already queued.
    int error = 0;
    ASSERT_EQ(qxs__putn(link->device, link->queues.bottom, "early", 5, &error), 5);
    ASSERT_EQ(qxs__flush_(link->device, link->queues.bottom), 0);
    EXPECT_TRUE(readable(wait_object()));
}

TEST_F(DeviceInformation, ALinkOutsideAnEnvironmentHasNoWaitObject)
{
    // This link sits on a bare core environment with no environment_record behind it. It is
    // destroyed before the core it was made on.
    core_link_env *bare = QXInit(qxstd_clib_allocator, qxstd_clib_deallocator, nullptr);
    ASSERT_NE(bare, nullptr);
    int64_t error = 0;
    link_record *lonely = QXMake(bare, nullptr, nullptr, &error);
    ASSERT_NE(lonely, nullptr);
    int32_t descriptor = -1;
    int64_t size = 4;
    EXPECT_EQ(QXDeviceInformation(lonely, QXDEVICE_INFO_GET_WAIT_OBJECT, &descriptor, &size), 0);
    EXPECT_EQ(descriptor, -1);
    QXDestroy(lonely, nullptr, nullptr);
    QXDeinit(bare);
}

TEST_F(DeviceInformation, ALinkWithADeviceForwardsEverySelector)
{
    FakeDevice device;
    device.type = 14;
    int64_t error = 0;
    link_record *linked = QXCreate0(env, device.context(), device.function(), &error);
    ASSERT_NE(linked, nullptr);
    // Drops the calls recorded while the link was made, so the count below covers a single
    // request.
    device.calls.clear();

    int64_t type = 0;
    int64_t size = 8;
    EXPECT_EQ(QXDeviceInformation(linked, QXDEVICE_INFO_GET_TYPE, &type, &size), 1);
    EXPECT_EQ(type, 14);
    ASSERT_EQ(device.calls.size(), 1u);
    // The device gets the caller's own pointers, not copies.
    EXPECT_EQ(device.calls[0].a, &type);
    EXPECT_EQ(device.calls[0].b, &size);

    char name[16];
    size = sizeof name;
    EXPECT_EQ(QXDeviceInformation(linked, QXDEVICE_INFO_GET_NAME, name, &size), 1);
    EXPECT_STREQ(name, "fake");
    EXPECT_EQ(QXDeviceInformation(linked, QXDEVICE_INFO_WORLD_GET_PROTOCOL_NAME, name, &size), 0)
        << "the device's refusal, not the answer of a link without device";
    EXPECT_EQ(QXDeviceInformation(linked, QXDEVICE_INFO_GET_WAIT_OBJECT, name, &size), 0);
    EXPECT_EQ(linked->device->has_data, nullptr);

    // Detaches the device to test a link whose device is null. The record must be back before
    // QXClose, which has to reach the device to destroy it.
    device_record *record = linked->device;
    linked->device = nullptr;
    EXPECT_EQ(QXDeviceInformation(linked, QXDEVICE_INFO_GET_TYPE, &type, &size), 0);
    linked->device = record;
    // Closed here because the device is local to this test and is gone by the time TearDown ends
    // the environment.
    QXClose(linked);
    EXPECT_EQ(device.destroyed, 1);
}

} // namespace
