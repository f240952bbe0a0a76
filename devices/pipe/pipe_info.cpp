// The pipe device's information answers. Integers are written in native
// byte order and refused (not answered) when the buffer is smaller than
// them; a text copies at most the buffer's size, adds a NUL when room
// remains and reports the length copied.
#include "devices/pipe/pipe_internal.h"

#include "devices/device.h"

#include <cstring>

namespace {

constexpr int64_t kWorldModes = DEVICE_MODE_LAUNCH | DEVICE_MODE_PARENT_CONNECT;

int answer_integer(void *buffer, int64_t *size, const void *value, int64_t width)
{
    if (!buffer || !size || *size < width)
        return 0;
    std::memcpy(buffer, value, static_cast<size_t>(width));
    *size = width;
    return 1;
}

int answer_int64(void *buffer, int64_t *size, int64_t value) { return answer_integer(buffer, size, &value, 8); }

int answer_int32(void *buffer, int64_t *size, int32_t value) { return answer_integer(buffer, size, &value, 4); }

int answer_text(void *buffer, int64_t *size, const char *text)
{
    if (!buffer || !size || *size < 0)
        return 0;
    auto length = static_cast<int64_t>(std::strlen(text));
    int64_t copied = length < *size ? length : *size;
    std::memcpy(buffer, text, static_cast<size_t>(copied));
    if (copied < *size)
        static_cast<char *>(buffer)[copied] = '\0';
    *size = copied;
    return 1;
}

} // namespace

extern "C" {

int pipe_worldinfo(pipe_world *world, device_info_selector selector, void *buffer, int64_t *size)
{
    if (!world)
        return 0;
    switch (selector) {
    case QXDEVICE_INFO_WORLD_GET_HOST_NAME: return answer_text(buffer, size, "");
    case QXDEVICE_INFO_WORLD_GET_MODES: return answer_int64(buffer, size, kWorldModes);
    case QXDEVICE_INFO_WORLD_GET_PROTOCOL_NAME: return answer_text(buffer, size, PIPE_PROTOCOL_NAME);
    case QXDEVICE_INFO_WORLD_GET_STREAM_CAPACITY: return answer_int64(buffer, size, PIPE_STREAM_CAPACITY);
    case QXDEVICE_INFO_WORLD_GET_WORLD_ID: return answer_text(buffer, size, PIPE_BUILD_STAMP);
    default: return 0;
    }
}

int pipe_devinfo(pipe_device *device, device_info_selector selector, void *buffer, int64_t *size)
{
    if (!device)
        return 0;
    switch (selector) {
    case QXDEVICE_INFO_GET_TYPE: return answer_int64(buffer, size, PIPE_DEVICE_TYPE);
    case QXDEVICE_INFO_GET_NAME: return answer_text(buffer, size, device->name);
    case QXDEVICE_INFO_GET_NAME_SIZE: {
        // The size is left as it was.
        if (!buffer || !size || *size < 8)
            return 0;
        auto length = static_cast<int64_t>(std::strlen(device->name));
        std::memcpy(buffer, &length, sizeof length);
        return 1;
    }
    case QXDEVICE_INFO_GET_DEVICE_ID: return answer_text(buffer, size, PIPE_BUILD_STAMP);
    case QXDEVICE_INFO_GET_PIPE_FD: return answer_int32(buffer, size, device->read_fd);
    case QXDEVICE_INFO_GET_CHILD_PID: return answer_int32(buffer, size, device->child);
    default: return 0;
    }
}

} // extern "C"
