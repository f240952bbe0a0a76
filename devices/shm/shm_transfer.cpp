// Moving bytes and messages over a connected shared-memory device: the
// ring selectors, the message slots, and the closed result.
#include "devices/shm/shm_internal.h"

#include "base/child_table.h"

#include <cerrno>
#include <poll.h>

namespace velotrix::shm {

namespace {

constexpr int kWriterPollMs = 20; // a writer's wait on its free-space FIFO
constexpr int kReaderPollMs = 50; // a reader's wait on its data FIFO

bool closed(shm_device *device) { return atomic_field(device->closed).load() != 0; }
void mark_closed(shm_device *device) { atomic_field(device->closed).store(1); }

bool both_attached(shm_device *device)
{
    const shm_control_block *control = device->map.control;
    return shm_flag_get(&control->creator_attached) && shm_flag_get(&control->connector_attached);
}

// Whether the peer has detached (closed its device).
bool peer_detached(shm_device *device)
{
    const shm_control_block *control = device->map.control;
    return !shm_flag_get(device->role == SHM_ROLE_CREATOR ? &control->connector_attached
                                                          : &control->creator_attached);
}

bool yield_stops(shm_device *device)
{
    return device->yielder && QXCallYieldFunction(device->yielder, device->yield_cookie, nullptr) != 0;
}

// Waits up to ms for the FIFO to become readable and drains it.
void wait_fifo(int descriptor, int ms)
{
    pollfd p{descriptor, POLLIN, 0};
    if (poll(&p, 1, ms) > 0 && (p.revents & POLLIN))
        drain_fifo(descriptor);
}

// A window of one of the rings under its lock: 0 with the window, or
// QXERR_LOST for a broken ring, which closes the device.
int window(shm_device *device, bool own, unsigned char **start, uint32_t *count)
{
    *count = 0;
    const int index = own ? LOCK_OWN_RING : LOCK_PEER_RING;
    if (!device_lock(device, index))
        return QXERR_LOST;
    const int r = own ? shm_ring_write_window(&device->own, start, count)
                      : shm_ring_read_window(&device->peer, start, count);
    device_unlock(device, index);
    if (r != QXERR_OK)
        mark_closed(device);
    return r;
}

// The end of the link, after what the peer sent before it: a message it
// wrote last reaches the handler before the end is reported (the
// event-watch thread may not have handed it on yet; the slot, cleared under
// its lock, makes sure that it is handed on once).
int64_t closed_result(shm_device *device)
{
    deliver_message(device);
    if (device->launched && qxchild_get_pid_status(device->world->children, device->child) == 2)
        return QXERR_LOST;
    return both_attached(device) ? QXERR_LOST : QXERR_PEER_CLOSED;
}

} // namespace

int64_t shm_write_window(shm_device *device, unsigned char **start, int64_t *size)
{
    *start = nullptr;
    *size = 0;
    for (;;) {
        if (closed(device))
            return QXERR_PEER_CLOSED;
        unsigned char *at = nullptr;
        uint32_t count = 0;
        if (window(device, true, &at, &count) != QXERR_OK)
            return QXERR_LOST;
        if (count > 0) {
            *start = at;
            *size = count;
            return QXERR_OK;
        }
        if (peer_detached(device)) {
            mark_closed(device); // nobody will ever make room
            continue;
        }
        wait_fifo(device->own_space_read, kWriterPollMs);
        if (yield_stops(device))
            return QXERR_ABORTED;
    }
}

int64_t shm_write(shm_device *device, unsigned char **start, int64_t *size)
{
    const int64_t n = *size;
    if (n < 0 || n > UINT32_MAX)
        return QXERR_LOST;
    if (n > 0) {
        int wake = 0;
        if (!device_lock(device, LOCK_OWN_RING))
            return QXERR_LOST;
        const int r = shm_ring_commit(&device->own, static_cast<uint32_t>(n), &wake);
        device_unlock(device, LOCK_OWN_RING);
        if (r != QXERR_OK) {
            mark_closed(device);
            return QXERR_LOST;
        }
        if (wake)
            wake_fifo(device->peer_data_write);
    }
    return shm_write_window(device, start, size);
}

int64_t shm_has_data(shm_device *device, int64_t *flag)
{
    drain_fifo(device->own_data_read);
    unsigned char *at = nullptr;
    uint32_t count = 0;
    if (window(device, false, &at, &count) != QXERR_OK) {
        *flag = 1;
        return QXERR_LOST;
    }
    *flag = count > 0;
    if (count > 0 || (both_attached(device) && !closed(device)))
        return QXERR_OK; // bytes still in the ring come before the end
    *flag = 1;
    return closed_result(device);
}

int64_t shm_read(shm_device *device, unsigned char **start, int64_t *size)
{
    *start = nullptr;
    *size = 0;
    for (;;) {
        unsigned char *at = nullptr;
        uint32_t count = 0;
        if (window(device, false, &at, &count) != QXERR_OK)
            return QXERR_LOST;
        if (count > 0) {
            *start = at;
            *size = count;
            return QXERR_OK;
        }
        if (closed(device))
            return closed_result(device);
        if (!both_attached(device)) {
            mark_closed(device); // one more look: what it wrote before it left
            continue;
        }
        wait_fifo(device->own_data_read, kReaderPollMs);
        if (yield_stops(device))
            return QXERR_ABORTED;
    }
}

int64_t shm_read_complete(shm_device *device, int64_t consumed)
{
    if (consumed < 0 || consumed > UINT32_MAX)
        return QXERR_LOST;
    int wake = 0;
    if (!device_lock(device, LOCK_PEER_RING))
        return QXERR_LOST;
    int r = shm_ring_consume(&device->peer, static_cast<uint32_t>(consumed), &wake);
    unsigned char *at = nullptr;
    uint32_t left = 0;
    if (r == QXERR_OK)
        r = shm_ring_read_window(&device->peer, &at, &left);
    device_unlock(device, LOCK_PEER_RING);
    if (r != QXERR_OK) {
        mark_closed(device);
        return QXERR_LOST;
    }
    if (wake)
        wake_fifo(device->peer_space_write);
    if (!closed(device))
        return QXERR_OK;
    return left > 0 ? QXERR_MORE_INPUT : QXERR_PEER_CLOSED;
}

int64_t shm_connect_ready(shm_device *device, int64_t *flag)
{
    *flag = device->role == SHM_ROLE_CONNECTOR || shm_flag_get(&device->map.control->connector_attached);
    return QXERR_OK;
}

int64_t shm_write_message(shm_device *device, int64_t code, int64_t argument)
{
    shm_direction_record *own = device->own.record;
    if (!device_lock(device, LOCK_OWN_MESSAGE))
        return QXERR_MESSAGE_NOT_SENT;
    atomic_field(own->message_argument).store(static_cast<int32_t>(argument));
    atomic_field(own->message_code).store(static_cast<int32_t>(code));
    device_unlock(device, LOCK_OWN_MESSAGE);
    wake_fifo(device->peer_message_write);
    return QXERR_OK;
}

int64_t shm_has_message(shm_device *device, int64_t *a, int64_t *b)
{
    pollfd p{device->own_message_read, POLLIN, 0};
    const bool waiting = poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
    if (waiting)
        drain_fifo(device->own_message_read);
    if (a)
        *a = waiting;
    if (b)
        *b = waiting;
    return QXERR_OK;
}

int64_t shm_read_message(shm_device *device, int64_t *code, int64_t *argument)
{
    shm_direction_record *peer = device->peer.record;
    if (!device_lock(device, LOCK_PEER_MESSAGE))
        return QXERR_LOST;
    *code = atomic_field(peer->message_code).load();
    *argument = atomic_field(peer->message_argument).load();
    device_unlock(device, LOCK_PEER_MESSAGE);
    return QXERR_OK;
}

void deliver_message(shm_device *device)
{
    message_handler handler = __atomic_load_n(&device->handler, __ATOMIC_SEQ_CST);
    if (!handler)
        return;
    shm_direction_record *peer = device->peer.record;
    if (!device_lock(device, LOCK_PEER_MESSAGE))
        return;
    const int32_t code = atomic_field(peer->message_code).load();
    if (code != 0) {
        void *cookie = __atomic_load_n(&device->message_cookie, __ATOMIC_SEQ_CST);
        QXCallMessageHandler(handler, cookie, code, atomic_field(peer->message_argument).load());
        atomic_field(peer->message_code).store(0);
        atomic_field(peer->message_argument).store(0);
    }
    device_unlock(device, LOCK_PEER_MESSAGE);
}

} // namespace velotrix::shm
