// Moving bytes over a socket device: reads, writes, the gathered write of a
// frame and the readiness poll, and the yield function they wait with.
#include "devices/socket/socket_internal.h"

#include "devices/descriptor_io.h"
#include "devices/framed_stream.h"

namespace {

// Each transfer turns away a null device with UNIX_IO_ERROR and a device without a stream with
// UNIX_IO_END, then prepares yield data on its own stack and passes it on with the data descriptor
// and the device's yield settings. Those settings are shared state: socket_setyieldfunction only
// stores them, and the next transfer picks them up. The readiness poll uses the same stream test
// but needs no yield data.
constexpr int64_t kTransferSleepUs = 12;

// Before any connect, and after a failed message read, the device has no
// stream to move bytes on.
bool without_stream(const socket_device *device)
{
    return !device->connecting && device->state == SOCKET_STATE_NEW;
}

} // namespace

namespace velotrix::socket {

void reset_transfer_yield(yield_data *data, int64_t reason)
{
    // The transfers pass an uninitialised stack object, so it must be set up here before the reset
    // works on it.
    QXNewYieldData(data);
    QXSetSleepYP(QXResetYieldData(data, reason), kTransferSleepUs);
}

} // namespace velotrix::socket

extern "C" {

int64_t socket_read(socket_device *device, void *buffer, int64_t size)
{
    if (!device)
        return UNIX_IO_ERROR;
    if (without_stream(device))
        return UNIX_IO_END;
    yield_data data;
    velotrix::socket::reset_transfer_yield(&data, QXYIELD_REASON_READ);
    return unix_read(device->data_fd, buffer, size, device->yielder, device->yield_cookie, device->force_yield,
                     &data);
}

int64_t socket_write(socket_device *device, const void *bytes, int64_t count)
{
    if (!device)
        return UNIX_IO_ERROR;
    if (without_stream(device))
        return UNIX_IO_END;
    yield_data data;
    velotrix::socket::reset_transfer_yield(&data, QXYIELD_REASON_WRITE);
    return unix_write(device->data_fd, bytes, count, device->yielder, device->yield_cookie, device->force_yield,
                      &data);
}

int64_t socket_write_gathered(socket_device *device, const struct iovec *pieces, int count)
{
    // Too many pieces are refused whole, before a byte is written.
    if (!device || count > FRAMED_GATHER_PIECES)
        return UNIX_IO_ERROR;
    if (without_stream(device))
        return UNIX_IO_END;
    yield_data data;
    velotrix::socket::reset_transfer_yield(&data, QXYIELD_REASON_WRITE);
    return unix_write_gathered(device->data_fd, pieces, count, device->yielder, device->yield_cookie,
                               device->force_yield, &data);
}

int socket_hasdata(socket_device *device)
{
    if (!device)
        return -1;
    // A listener is polled even when the stream test would turn it away.
    if (device->listener || !without_stream(device))
        return unix_select(device->data_fd, -1, -1, 0);
    // Without a stream the answer is "ready": the socket_read that follows returns UNIX_IO_END at
    // once, so the caller learns of the end instead of waiting for data.
    return 1;
}

int socket_setyieldfunction(socket_device *device, yield_function function, void *cookie)
{
    if (!device)
        return 0;
    device->yielder = function;
    device->yield_cookie = cookie;
    return 1;
}

int socket_getyieldfunction(socket_device *device, yield_function *function, void **cookie)
{
    if (!device)
        return 0;
    if (function)
        *function = device->yielder;
    if (cookie)
        *cookie = device->yield_cookie;
    return 1;
}

} // extern "C"
