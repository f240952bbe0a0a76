// Link core, session (link records, greeting, features, opening, select, yield, tables).
//
// Device information: forwarded to a link's device, or answered by a link
// without device.
#include "link/session/device_information.h"

#include "base/condition.h"
#include "link/env/environment.h"
#include "link/session/link_record.h"
#include "link/bytes/link_stream.h"

#include <cstring>

namespace {

constexpr char kNoProtocol[] = "No Protocol";
constexpr int64_t kNoProtocolLength = sizeof kNoProtocol - 1; // 11
constexpr int64_t kTypeWithoutDevice = 5;
constexpr int64_t kTypeSize = 8;
constexpr int64_t kWaitObjectSize = 4;

// The protocol name: at most the given size of "No Protocol" (stopping
// after a NUL, the rest NUL-filled), a NUL after it when the buffer is larger, the size cut to 11.
int protocol_name(void *buffer, int64_t *size)
{
    if (*size < 0)
        return 0;
    const int64_t n = *size < kNoProtocolLength ? *size : kNoProtocolLength;
    auto *out = static_cast<char *>(buffer);
    int64_t i = 0;
    for (; i < n && kNoProtocol[i] != '\0'; ++i)
        out[i] = kNoProtocol[i];
    for (; i < n; ++i)
        out[i] = '\0';
    if (*size > kNoProtocolLength)
        static_cast<char *>(buffer)[kNoProtocolLength] = '\0';
    *size = n;
    return 1;
}

int type_without_device(void *buffer, int64_t *size)
{
    if (*size < kTypeSize)
        return 0;
    std::memcpy(buffer, &kTypeWithoutDevice, sizeof kTypeWithoutDevice);
    *size = kTypeSize;
    return 1;
}

// The link's has-data condition, made on first use: a pipe condition of the
// environment's thread environment, whose read end a caller can poll. Bytes
// already waiting in the link's queue signal it at once.
sync_condition *has_data_condition(link_record *link)
{
    device_record *device = link->device;
    if (device->has_data)
        return device->has_data;
    environment_record *env = link->core ? link->core->environment : nullptr;
    if (!env || !env->threads)
        return nullptr;
    device->has_data = QXConditionCreate(env->threads, nullptr, 0, nullptr, 2, 0, QXCONDITION_PIPE);
    if (device->has_data && link->queues.bottom && qxqueue_isempty(link->queues.bottom) == 0)
        qxdk__signal_has_data(device);
    return device->has_data;
}

int wait_object(link_record *link, void *buffer, int64_t *size)
{
    if (*size < kWaitObjectSize)
        return 0;
    sync_condition *condition = has_data_condition(link);
    void *raw = condition ? QXConditionGetRawObject(condition) : nullptr;
    if (!raw)
        return 0;
    std::memcpy(buffer, raw, kWaitObjectSize);
    *size = kWaitObjectSize;
    return 1;
}

} // namespace

extern "C" {

/* 1 answered (the answer in buffer, its size in *size), 0 not. */
int QXDeviceInformation(link_record *link, device_info_selector selector, void *buffer, int64_t *size)
{
    if (!link || !link->device)
        return 0;
    device_record *device = link->device;
    if (device->function)
        return device->function(device->context, selector, buffer, size) == QXERR_OK ? 1 : 0;
    if (!buffer || !size)
        return 0;
    switch (selector) {
    case QXDEVICE_INFO_WORLD_GET_PROTOCOL_NAME: return protocol_name(buffer, size);
    case QXDEVICE_INFO_GET_TYPE: return type_without_device(buffer, size);
    case QXDEVICE_INFO_GET_WAIT_OBJECT: return wait_object(link, buffer, size);
    default: return 0;
    }
}

} // extern "C"
