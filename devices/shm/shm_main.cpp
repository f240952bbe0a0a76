// The shared-memory device's entry function. Its world comes first in the
// registry; making devices is not offered yet, so world_make declines every
// request as another protocol's and openings go on to the later worlds.
#include "devices/shm/shm_device.h"

#include "devices/device.h"

namespace {

using answer_fn = int64_t (*)(void *object, void *a, void *b);

int64_t world_init(void *object, void *a, void *)
{
    return shm_world_init(static_cast<void **>(object), reinterpret_cast<qxallocate_fn>(a));
}

int64_t world_destroy(void *object, void *, void *)
{
    shm_world_destroy(static_cast<shm_world *>(object));
    return QXERR_OK;
}

int64_t world_make(void *, void *, void *) { return QXERR_PROTOCOL_UNAVAILABLE; }

int64_t get_signal_handlers(void *, void *a, void *b)
{
    return shm_get_signal_handlers(static_cast<qxlinklist **>(a), static_cast<int64_t *>(b));
}

int64_t release_signal_handlers(void *, void *a, void *)
{
    return shm_release_signal_handlers(a ? *static_cast<qxlinklist **>(a) : nullptr);
}

struct door_entry {
    device_selector selector;
    answer_fn answer;
};

// The selectors the world answers; every other one gives -1.
constexpr door_entry kDoor[] = {
    {QXDEVICE_WORLD_INIT, world_init},       // makes the world, the first also the process threads; waits for ".gshmm"
    {QXDEVICE_WORLD_DESTROY, world_destroy}, // ends the world, the last also stops the threads; waits for them to end
    {QXDEVICE_WORLD_MAKE, world_make},       // 34 for now; never blocks
    {QXDEVICE_WORLD_GET_SIGNAL_HANDLERS, get_signal_handlers},         // the seven signals; never blocks
    {QXDEVICE_WORLD_RELEASE_SIGNAL_HANDLERS, release_signal_handlers}, // frees the list; never blocks
};

} // namespace

extern "C" int64_t shm_main(void *object, device_selector selector, void *a, void *b)
{
    for (const door_entry &entry : kDoor)
        if (entry.selector == selector)
            return entry.answer(object, a, b);
    return QXERR_UNKNOWN;
}
