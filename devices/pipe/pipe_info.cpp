// The pipe device's information answers, written as devices/info_answers.h
// says.
#include "devices/pipe/pipe_internal.h"

#include "devices/device.h"
#include "devices/info_answers.h"

#include <cstring>

namespace {

// A bit mask of the two ways pipe_make can open a device; a new mode needs its bit added here too.
constexpr int64_t kWorldModes = DEVICE_MODE_LAUNCH | DEVICE_MODE_PARENT_CONNECT;

} // namespace

extern "C" {

// The world is only checked for null and never read, so every world gives the same answers.
int pipe_worldinfo(pipe_world *world, device_info_selector selector, void *buffer, int64_t *size)
{
    if (!world)
        return 0;
    switch (selector) {
    case QXDEVICE_INFO_WORLD_GET_HOST_NAME: return device_answer_text(buffer, size, "");
    case QXDEVICE_INFO_WORLD_GET_MODES: return device_answer_int64(buffer, size, kWorldModes);
    case QXDEVICE_INFO_WORLD_GET_PROTOCOL_NAME: return device_answer_text(buffer, size, PIPE_PROTOCOL_NAME);
    case QXDEVICE_INFO_WORLD_GET_STREAM_CAPACITY: return device_answer_int64(buffer, size, PIPE_STREAM_CAPACITY);
    case QXDEVICE_INFO_WORLD_GET_WORLD_ID: return device_answer_text(buffer, size, PIPE_BUILD_STAMP);
    // An unknown selector returns 0, as a null world does, and leaves buffer and size untouched.
    default: return 0;
    }
}

int pipe_devinfo(pipe_device *device, device_info_selector selector, void *buffer, int64_t *size)
{
    if (!device)
        return 0;
    switch (selector) {
    case QXDEVICE_INFO_GET_TYPE: return device_answer_int64(buffer, size, PIPE_DEVICE_TYPE);
    // A parent link made with an empty name answers PIPE_PARENT_LINK_NAME here.
    case QXDEVICE_INFO_GET_NAME: return device_answer_text(buffer, size, device->name);
    case QXDEVICE_INFO_GET_NAME_SIZE:
        // Counts bytes without the terminating zero: "cat" gives 3.
        return device_answer_int64_size_kept(buffer, size, static_cast<int64_t>(std::strlen(device->name)));
    // The same stamp for every device, so it cannot tell two devices apart.
    case QXDEVICE_INFO_GET_DEVICE_ID: return device_answer_text(buffer, size, PIPE_BUILD_STAMP);
    // The data descriptor, not the message one.
    case QXDEVICE_INFO_GET_PIPE_FD: return device_answer_int32(buffer, size, device->read_fd);
    // Stays 0 on a parent link, which keeps its peer's process id in parent instead.
    case QXDEVICE_INFO_GET_CHILD_PID: return device_answer_int32(buffer, size, device->child);
    default: return 0;
    }
}

} // extern "C"
