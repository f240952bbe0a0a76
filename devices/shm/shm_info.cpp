// The shared-memory device's information answers.
#include "devices/device.h"
#include "devices/info_answers.h"
#include "devices/shm/shm_internal.h"

#include <cstring>

namespace velotrix::shm {

// Texts copy at most *size bytes and add a NUL only when room remains;
// integers refuse a buffer smaller than they are. Every answer but the host
// name is 11 once the device is closed; the caller maps a refusal to -1.
int shm_device_info(shm_device *device, device_info_selector selector, void *buffer, int64_t *size)
{
    if (selector == QXDEVICE_INFO_WORLD_GET_HOST_NAME)
        return device_answer_text(buffer, size, "");
    const char *name = device->launched && device->command ? device->command : device->name ? device->name : "";
    switch (selector) {
    case QXDEVICE_INFO_GET_TYPE: return device_answer_int64(buffer, size, SHM_DEVICE_TYPE);
    case QXDEVICE_INFO_GET_NAME: return device_answer_text(buffer, size, name);
    case QXDEVICE_INFO_GET_NAME_SIZE:
        return device_answer_int64_size_kept(buffer, size, static_cast<int64_t>(strlen(name)));
    case QXDEVICE_INFO_GET_DEVICE_ID:
    case QXDEVICE_INFO_WORLD_GET_WORLD_ID: return device_answer_text(buffer, size, SHM_BUILD_STAMP);
    case QXDEVICE_INFO_GET_WAKEUP_FD: return device_answer_int32(buffer, size, device->own_data_read);
    case QXDEVICE_INFO_GET_CHILD_PID: return device->launched ? device_answer_int32(buffer, size, device->child) : 0;
    case QXDEVICE_INFO_WORLD_GET_MODES:
        return device_answer_int64(buffer, size, DEVICE_MODE_LISTEN | DEVICE_MODE_CONNECT);
    case QXDEVICE_INFO_WORLD_GET_PROTOCOL_NAME: return device_answer_text(buffer, size, SHM_PROTOCOL_NAME);
    case QXDEVICE_INFO_WORLD_GET_STREAM_CAPACITY: return device_answer_int64(buffer, size, SHM_RING_SIZE);
    default: return 0;
    }
}

} // namespace velotrix::shm
