// The socket device's information answers, written as devices/info_answers.h
// says.
#include "devices/socket/socket_internal.h"

#include "devices/device.h"
#include "devices/info_answers.h"

namespace {

// Turns an information selector into one typed reply, written through the device_answer helpers
// into the caller's buffer and size. World answers are constants apart from the host name, which
// may first need the host lookup; device answers come from the device's current fields, so they
// change as it connects. A null world or device, or a selector without a case, answers 0.
constexpr int64_t kWorldModes = DEVICE_MODE_LISTEN | DEVICE_MODE_CONNECT;

} // namespace

extern "C" {

int socket_worldinfo(socket_world *world, device_info_selector selector, void *buffer, int64_t *size)
{
    if (!world)
        return 0;
    switch (selector) {
    case QXDEVICE_INFO_WORLD_GET_HOST_NAME:
        if (!velotrix::socket::ensure_host_lookup(world))
            return 0;
        return device_answer_text(buffer, size, world->host_name);
    case QXDEVICE_INFO_WORLD_GET_MODES: return device_answer_int64(buffer, size, kWorldModes);
    case QXDEVICE_INFO_WORLD_GET_PROTOCOL_NAME: return device_answer_text(buffer, size, SOCKET_PROTOCOL_NAME);
    case QXDEVICE_INFO_WORLD_GET_STREAM_CAPACITY: return device_answer_int64(buffer, size, SOCKET_STREAM_CAPACITY);
    case QXDEVICE_INFO_WORLD_GET_WORLD_ID: return device_answer_text(buffer, size, SOCKET_BUILD_STAMP);
    default: return 0;
    }
}

int socket_devinfo(socket_device *device, device_info_selector selector, void *buffer, int64_t *size)
{
    if (!device)
        return 0;
    switch (selector) {
    case QXDEVICE_INFO_GET_TYPE: return device_answer_int64(buffer, size, SOCKET_DEVICE_TYPE);
    case QXDEVICE_INFO_GET_NAME: return device_answer_text(buffer, size, device->name);
    // A fixed 500, not the 200 bytes of the device's own name field, so it is no measure of what
    // the name answer can hold.
    case QXDEVICE_INFO_GET_NAME_SIZE: return device_answer_int64_size_kept(buffer, size, SOCKET_NAME_SIZE_ANSWER);
    case QXDEVICE_INFO_GET_DEVICE_ID: return device_answer_text(buffer, size, SOCKET_BUILD_STAMP);
    case QXDEVICE_INFO_GET_FD: return device_answer_int32(buffer, size, device->data_fd);
    case QXDEVICE_INFO_GET_PEER_ADDRESS:
        return device_answer_int64(buffer, size, static_cast<int64_t>(device->peer_address));
    case QXDEVICE_INFO_GET_PORT: {
        // Answers the other side's port, not device->port; the local copy fixes the answer's width
        // at two bytes.
        uint16_t port = device->peer_port;
        return device_answer_integer(buffer, size, &port, sizeof port);
    }
    default: return 0;
    }
}

} // extern "C"
