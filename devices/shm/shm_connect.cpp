// Connecting a shared-memory device: the handshake through the control
// block, the peer FIFOs, the event-watch thread and the liveness
// connection; and the event-watch thread itself.
#include "devices/shm/shm_internal.h"

#include "base/shared_dir.h"
#include "link/session/yield.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace velotrix::shm;

namespace {

constexpr uint64_t kConnectSleepUs = 1;
constexpr int kAcceptPollMs = 1;
constexpr int64_t kLivenessSleepYP = 12;
constexpr int64_t kReasonRead = 3;

bool yield_stops(shm_device *device, yield_data *data)
{
    return device->yielder && QXCallYieldFunction(device->yielder, device->yield_cookie, data) != 0;
}

// Step 1: both sides attached. 0, 25 or 41.
int64_t wait_attached(shm_device *device)
{
    shm_control_block *control = device->map.control;
    const bool connector = device->role == SHM_ROLE_CONNECTOR;
    for (;;) {
        // Tested before the attached flags, so a connector gets 41 even if both sides are
        // attached: shm_connect clears creator_waiting once a link is made, and a second connector
        // finds it 0. The creator has no such exit and waits until a peer attaches or its yield
        // function stops it.
        if (connector && !shm_flag_get(&control->creator_waiting))
            return QXERR_NOT_LISTENING;
        if (shm_flag_get(&control->creator_attached) && shm_flag_get(&control->connector_attached))
            return QXERR_OK;
        QXMicroSleep(kConnectSleepUs);
        if (yield_stops(device, nullptr))
            return QXERR_ABORTED;
    }
}

// Step 2: the three peer FIFOs, opened without waiting and only when they
// are FIFOs of this user; a peer that died has no reader on them. 0 or -1.
int64_t open_peer_fifos(shm_device *device)
{
    const int dir = qxshared_dir_open(0);
    if (dir < 0)
        return QXERR_UNKNOWN;
    int32_t *ends[3] = {&device->peer_data_write, &device->peer_message_write, &device->peer_space_write};
    int64_t result = QXERR_OK;
    // fifo_paths alternates own and peer, so 2 * k + 1 picks entries 1, 3 and 5: peer data, peer
    // message and peer space. A failure does not end the loop, so each end holds a fresh value
    // when the cleanup looks at it.
    for (int k = 0; k < 3; ++k) {
        *ends[k] = qxshared_dir_open_object(dir, qxshared_dir_object_name(device->fifo_paths[2 * k + 1]),
                                            O_WRONLY | O_NONBLOCK, 0, S_IFIFO, QXSHARED_OWNED, nullptr);
        if (*ends[k] < 0)
            result = QXERR_UNKNOWN;
    }
    close(dir);
    // All three or none: shm_connect takes a negative peer_data_write as the sign that steps 1 and
    // 2 are still to do.
    if (result != QXERR_OK)
        for (int32_t *end : ends) {
            if (*end >= 0)
                close(*end);
            *end = -1;
        }
    return result;
}

// Step 3: both connected. 0, 25, 41 (connector) or 10 (creator).
int64_t wait_connected(shm_device *device)
{
    shm_control_block *control = device->map.control;
    const bool creator = device->role == SHM_ROLE_CREATOR;
    shm_flag_set(creator ? &control->creator_connected : &control->connector_connected, 1);
    for (;;) {
        // Looked at before the attached flags, so a link with both sides connected counts as made
        // even if one side has just detached.
        if (shm_flag_get(&control->creator_connected) && shm_flag_get(&control->connector_connected))
            return QXERR_OK;
        if (!shm_flag_get(&control->creator_attached) || !shm_flag_get(&control->connector_attached))
            return creator ? QXERR_UNCONNECTED : QXERR_NOT_LISTENING;
        QXMicroSleep(kConnectSleepUs);
        if (yield_stops(device, nullptr))
            return QXERR_ABORTED;
    }
}

// Makes TCP probe an idle connection, so that a peer which vanished without closing turns up as a
// socket error.
void set_keepalive(int s)
{
    const int on = 1;
    setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
}

// Step 5: the creator accepts the connector's liveness connection, the
// connector makes it. 0, 25 or -1.
int64_t liveness(shm_device *device)
{
    const int s = atomic_field(device->liveness_socket).load();
    if (s < 0)
        return QXERR_UNKNOWN;
    if (device->role == SHM_ROLE_CONNECTOR) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The segment holds the port in host order; htons turns it into network order.
        address.sin_port = htons(static_cast<uint16_t>(shm_word_get(&device->map.control->liveness_port)));
        int r;
        do
            r = connect(s, reinterpret_cast<sockaddr *>(&address), sizeof address);
        while (r != 0 && errno == EINTR);
        if (r != 0)
            return QXERR_UNKNOWN;
        set_keepalive(s);
        return QXERR_OK;
    }
    yield_data data;
    QXNewYieldData(&data);
    QXSetSleepYP(QXResetYieldData(&data, kReasonRead), kLivenessSleepYP);
    int64_t result = QXERR_UNKNOWN;
    // Polls in slices of kAcceptPollMs and calls the yield function after each empty one, so the
    // wait can be stopped. The exits break rather than return because the yield data has to be
    // freed below.
    for (;;) {
        pollfd p{s, POLLIN, 0};
        const int ready = poll(&p, 1, kAcceptPollMs);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL)))
            break;
        if (ready == 0) {
            if (yield_stops(device, &data)) {
                result = QXERR_ABORTED;
                break;
            }
            continue;
        }
        const int accepted = accept4(s, nullptr, nullptr, SOCK_CLOEXEC);
        if (accepted < 0)
            break;
        set_keepalive(accepted);
        // The signal handler may take the socket meanwhile: swap, never store.
        const int listening = atomic_field(device->liveness_socket).exchange(accepted);
        // A negative value means the listening socket was already taken away; closing s regardless
        // could hit an unrelated descriptor that has since got the same number.
        if (listening >= 0)
            close(listening);
        result = QXERR_OK;
        break;
    }
    QXFreeYieldData(&data);
    return result;
}

void close_watch(shm_device *device)
{
    // Set before the wake-ups, so a reader roused in this process already finds the device closed.
    atomic_field(device->closed).store(1);
    wake_fifo(device->own_data_write);
    wake_fifo(device->peer_data_write);
}

} // namespace

extern "C" {

// Finished steps leave marks that a repeated call checks: peer_data_write for steps 1 and 2,
// event_watch for the thread. After a stop in liveness, the next call therefore skips the attach
// wait, passes through wait_connected again and returns to the accept.
int64_t shm_connect(shm_device *device)
try {
    if (!device)
        return QXERR_LOST;
    if (atomic_field(device->connected).load())
        return QXERR_OK;
    shm_control_block *control = device->map.control;
    if (device->peer_data_write < 0) {
        if (int64_t r = wait_attached(device); r != QXERR_OK)
            return r;
        if (open_peer_fifos(device) != QXERR_OK)
            return QXERR_UNKNOWN;
        publish_device(device); // its wake-up descriptors changed
        wake_fifo(device->peer_data_write);
    }
    if (int64_t r = wait_connected(device); r != QXERR_OK)
        return r;
    if (device->event_watch == 0) {
        void *argument = device;
        qxthread_id id = 0;
        if (QXThreadCreate(&id, shm_event_watch, &argument) != 1)
            return QXERR_UNKNOWN;
        // Stored only after the thread exists, so 0 keeps meaning that there is none and a
        // repeated call does not start another.
        device->event_watch = id;
    }
    const int64_t result = liveness(device);
    if (result == QXERR_ABORTED)
        return result;
    atomic_field(device->connected).store(1);
    shm_flag_set(&control->creator_waiting, 0);
    return result;
} catch (...) {
    return QXERR_UNKNOWN;
}

// Runs until the device closes, its event condition is signalled or the wait reports -2. It must
// be started after the peer FIFOs are open, since each way out wakes the peer through
// peer_data_write.
void *shm_event_watch(void *argument)
{
    auto *device = static_cast<shm_device *>(argument);
    try {
        const std::string name = std::string("SharedMemory") + device->name + "-EventWatch";
        QXThreadSetName(QXThreadSelf(), name.c_str());
    } catch (...) {
    }
    // The own message FIFO's read end, with the peer's write end after it:
    // a borrowed pipe condition that becomes ready with each wake-up.
    sync_condition *message =
        QXConditionCreateFromRawObject(device->world->threads, nullptr, 0, &device->own_message_read, 1, 22);
    if (!message) {
        atomic_field(device->closed).store(1);
        wake_fifo(device->peer_data_write);
        return nullptr;
    }
    // The position decides the result of the wait: 0 is a peer message, 1 the device's event.
    sync_condition *conditions[2] = {message, device->event};
    while (atomic_field(device->closed).load() == 0) {
        const int r = QXMultipleConditionWait(conditions, 2, -1);
        if (r == 0) {
            deliver_message(device);
            continue;
        }
        if (r == 1) {
            QXConditionSignal(device->event); // for any other waiter on it
            break;
        }
        if (r == -2)
            break;
    }
    close_watch(device);
    // Only the message condition was made by this thread; device->event belongs to the device and
    // stays.
    QXConditionDestroy(message);
    return nullptr;
}

} // extern "C"
