// The shared-memory device's entry function: one table of the selectors it
// answers. Its world comes first in the registry and takes an empty
// protocol as its own.
#include "devices/shm/shm_internal.h"

#include "devices/device.h"

namespace velotrix::shm {
int64_t shm_write_window(shm_device *device, unsigned char **start, int64_t *size);
int64_t shm_write(shm_device *device, unsigned char **start, int64_t *size);
int64_t shm_has_data(shm_device *device, int64_t *flag);
int64_t shm_read(shm_device *device, unsigned char **start, int64_t *size);
int64_t shm_read_complete(shm_device *device, int64_t consumed);
int64_t shm_connect_ready(shm_device *device, int64_t *flag);
int64_t shm_write_message(shm_device *device, int64_t code, int64_t argument);
int64_t shm_has_message(shm_device *device, int64_t *a, int64_t *b);
int64_t shm_read_message(shm_device *device, int64_t *code, int64_t *argument);
} // namespace velotrix::shm

using namespace velotrix::shm;

namespace {

using answer_fn = int64_t (*)(void *object, void *a, void *b);

shm_device *device_of(void *object) { return static_cast<shm_device *>(object); }
bool is_closed(shm_device *device) { return atomic_field(device->closed).load() != 0; }

template <class T>
T *as(void *p)
{
    return static_cast<T *>(p);
}

int64_t world_init(void *object, void *a, void *)
{
    return shm_world_init(static_cast<void **>(object), reinterpret_cast<qxallocate_fn>(a));
}

int64_t world_destroy(void *object, void *, void *)
{
    shm_world_destroy(static_cast<shm_world *>(object));
    return QXERR_OK;
}

int64_t world_make(void *object, void *a, void *b)
{
    return shm_make(static_cast<shm_world *>(object), static_cast<void **>(a), static_cast<const char *>(b));
}

int64_t get_signal_handlers(void *, void *a, void *b)
{
    return shm_get_signal_handlers(as<qxlinklist *>(a), as<int64_t>(b));
}

int64_t release_signal_handlers(void *, void *a, void *)
{
    return shm_release_signal_handlers(a ? *as<qxlinklist *>(a) : nullptr);
}

int64_t write_window(void *d, void *a, void *b)
{
    return a && b ? shm_write_window(device_of(d), as<unsigned char *>(a), as<int64_t>(b)) : int64_t{QXERR_UNKNOWN};
}

int64_t write(void *d, void *a, void *b)
{
    return a && b ? shm_write(device_of(d), as<unsigned char *>(a), as<int64_t>(b)) : int64_t{QXERR_UNKNOWN};
}

int64_t has_data(void *d, void *, void *b) { return b ? shm_has_data(device_of(d), as<int64_t>(b)) : int64_t{QXERR_UNKNOWN}; }

int64_t read(void *d, void *a, void *b)
{
    return a && b ? shm_read(device_of(d), as<unsigned char *>(a), as<int64_t>(b)) : int64_t{QXERR_UNKNOWN};
}

int64_t read_complete(void *d, void *, void *b)
{
    return b ? shm_read_complete(device_of(d), *as<int64_t>(b)) : int64_t{QXERR_UNKNOWN};
}

int64_t write_acknowledged(void *, void *, void *) { return QXERR_OK; }

int64_t connect_ready(void *d, void *, void *b)
{
    return b ? shm_connect_ready(device_of(d), as<int64_t>(b)) : int64_t{QXERR_UNKNOWN};
}

int64_t connect(void *d, void *, void *) { return shm_connect(device_of(d)); }

int64_t destroy(void *d, void *, void *)
{
    shm_destroy(device_of(d));
    return QXERR_OK;
}

int64_t set_yielder(void *d, void *a, void *b)
{
    shm_device *device = device_of(d);
    if (is_closed(device))
        return QXERR_PEER_CLOSED;
    device->yielder = reinterpret_cast<yield_function>(a);
    device->yield_cookie = b;
    return QXERR_OK;
}

int64_t get_yielder(void *d, void *a, void *b)
{
    shm_device *device = device_of(d);
    if (is_closed(device))
        return QXERR_PEER_CLOSED;
    if (a)
        *as<yield_function>(a) = device->yielder;
    if (b)
        *as<void *>(b) = device->yield_cookie;
    return QXERR_OK;
}

int64_t write_message(void *d, void *a, void *b)
{
    return a && b ? shm_write_message(device_of(d), *as<int64_t>(a), *as<int64_t>(b)) : int64_t{QXERR_MESSAGE_NOT_SENT};
}

int64_t has_message(void *d, void *a, void *b) { return shm_has_message(device_of(d), as<int64_t>(a), as<int64_t>(b)); }

int64_t read_message(void *d, void *a, void *b)
{
    return a && b ? shm_read_message(device_of(d), as<int64_t>(a), as<int64_t>(b)) : int64_t{QXERR_UNKNOWN};
}

int64_t set_handler(void *d, void *a, void *b)
{
    shm_device *device = device_of(d);
    __atomic_store_n(&device->message_cookie, b, __ATOMIC_SEQ_CST);
    __atomic_store_n(&device->handler, reinterpret_cast<message_handler>(a), __ATOMIC_SEQ_CST);
    return QXERR_OK;
}

int64_t get_handler(void *d, void *a, void *b)
{
    shm_device *device = device_of(d);
    if (a)
        *as<message_handler>(a) = __atomic_load_n(&device->handler, __ATOMIC_SEQ_CST);
    if (b)
        *as<void *>(b) = __atomic_load_n(&device->message_cookie, __ATOMIC_SEQ_CST);
    return QXERR_OK;
}

struct door_entry {
    device_selector selector;
    answer_fn answer;
    bool device; // the object is a device: NULL gives 1
};

// The selectors the device answers; every other one gives -1.
constexpr door_entry kDoor[] = {
    {QXDEVICE_WRITE_WINDOW, write_window, true},             // the own ring's writable window; blocks while it is full
    {QXDEVICE_WRITE, write, true},                           // commits bytes, then as write_window; blocks while full
    {QXDEVICE_HAS_DATA, has_data, true},                     // whether the peer ring holds bytes (or the end); never blocks
    {QXDEVICE_READ, read, true},                             // the peer ring's readable window; blocks while it is empty
    {QXDEVICE_READ_COMPLETE, read_complete, true},           // frees consumed bytes, wakes a waiting writer; never blocks
    {QXDEVICE_WRITE_ACKNOWLEDGED, write_acknowledged, true}, // always 0; never blocks
    {QXDEVICE_WORLD_INIT, world_init, false},       // makes the world, the first also the process threads; waits for ".gshmm"
    {QXDEVICE_WORLD_DESTROY, world_destroy, false}, // ends the world, the last also stops the threads; waits for them
    {QXDEVICE_WORLD_MAKE, world_make, false},       // shm_make; waits for ".gshmm", about 1 µs watching a launched child
    {QXDEVICE_CONNECT_READY, connect_ready, true},  // 1 for a connector, for a creator once one attached; never blocks
    {QXDEVICE_CONNECT, connect, true},              // shm_connect; blocks, calling the yield function
    {QXDEVICE_DEVICE_DESTROY, destroy, true},       // detaches and frees the device; waits for its event-watch thread
    {QXDEVICE_SET_YIELDER, set_yielder, true},      // 11 when closed; never blocks
    {QXDEVICE_GET_YIELDER, get_yielder, true},      // 11 when closed; never blocks
    {QXDEVICE_WRITE_MESSAGE, write_message, true},  // fills the own message slot and wakes the peer; waits for its lock
    {QXDEVICE_HAS_MESSAGE, has_message, true},      // pending message wake-ups, which it takes; never blocks
    {QXDEVICE_READ_MESSAGE, read_message, true},    // the peer's message slot; waits for its lock
    {QXDEVICE_SET_HANDLER, set_handler, true},      // the handler the event-watch thread calls; never blocks
    {QXDEVICE_GET_HANDLER, get_handler, true},      // never blocks
    {QXDEVICE_WORLD_GET_SIGNAL_HANDLERS, get_signal_handlers, false},         // the seven signals; never blocks
    {QXDEVICE_WORLD_RELEASE_SIGNAL_HANDLERS, release_signal_handlers, false}, // frees the list; never blocks
};

// Information selectors: 11 once the device is closed (the host name aside),
// -1 when not answered; never block.
int64_t information(shm_device *device, device_info_selector selector, void *a, void *b)
{
    if (!device)
        return QXERR_LOST;
    if (selector != QXDEVICE_INFO_WORLD_GET_HOST_NAME && is_closed(device))
        return QXERR_PEER_CLOSED;
    return shm_device_info(device, selector, a, as<int64_t>(b)) ? int64_t{QXERR_OK} : int64_t{QXERR_UNKNOWN};
}

} // namespace

extern "C" int64_t shm_main(void *object, device_selector selector, void *a, void *b)
{
    if (selector >= UINT64_C(0x80000000))
        return information(device_of(object), selector, a, b);
    for (const door_entry &entry : kDoor)
        if (entry.selector == selector) {
            if (entry.device && !object)
                return QXERR_LOST;
            return entry.answer(object, a, b);
        }
    return QXERR_UNKNOWN;
}
