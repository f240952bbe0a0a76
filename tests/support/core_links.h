// A link layer without an environment, on the counting allocator, as the
// link record, link stream and message tests make one: links on fake
// devices (which outlive the links on them) or on none, kept to be
// destroyed by the fixture.
#ifndef VELOTRIX_TESTS_SUPPORT_CORE_LINKS_H
#define VELOTRIX_TESTS_SUPPORT_CORE_LINKS_H

#include "link/session/link_record.h"

#include "support/alloc.h"
#include "support/fake_device.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <vector>

namespace testsupport {

class CoreLinks : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset_alloc();
        core = QXInit(test_allocate, test_release, nullptr);
        ASSERT_NE(core, nullptr);
    }

    // A link on the device, or on none; its error code in last_error.
    link_record *make_link(FakeDevice *device = nullptr)
    {
        last_error = -5;
        link_record *link =
            QXMake(core, device ? device->context() : nullptr, device ? device->function() : nullptr, &last_error);
        EXPECT_NE(link, nullptr);
        if (link)
            links.push_back(link);
        return link;
    }

    // Hands the link its device's first write window, as activation leaves
    // it; the device's answer.
    static int64_t take_write_window(link_record *link, FakeDevice *device)
    {
        device_record *d = link->device;
        uint8_t *window = nullptr;
        int64_t size = 0;
        const int64_t answer = FakeDevice::main(device, QXDEVICE_WRITE_WINDOW, &window, &size);
        d->buffer = d->cursor = window;
        d->size = d->room = size;
        device->calls.clear();
        return answer;
    }

    // Destroys the links left, without a word to their devices, and ends
    // the link layer.
    void end_links()
    {
        for (link_record *link : links) {
            void *context = nullptr;
            device_main function = nullptr;
            QXDestroy(link, &context, &function);
        }
        links.clear();
        QXDeinit(core);
        core = nullptr;
    }

    FakeDevice &new_device() { return devices.emplace_back(); }

    std::deque<FakeDevice> devices; // declared before links: they outlive them
    core_link_env *core = nullptr;
    std::vector<link_record *> links;
    int64_t last_error = 0;
};

} // namespace testsupport

#endif
