// The device-world registry: the list of worlds an environment keeps, built
// at start-up, asked in turn when a link is opened, taken down at the end.
#include "devices/device.h"

#include "base/linklist.h"
#include "base/signals.h"

namespace {

// Frees a node whose world never joined the list.
void drop_node(world_node *node)
{
    node->world = nullptr;
    node->release(node);
}

// Inserts node after every node whose priority is not greater than its own.
world_node *insert_by_priority(world_node *list, world_node *node)
{
    if (!list || list->priority > node->priority) {
        node->next = list;
        return node;
    }
    world_node *at = list;
    while (at->next && at->next->priority <= node->priority)
        at = at->next;
    node->next = at->next;
    at->next = node;
    return list;
}

} // namespace

extern "C" {

world_node *add_world(world_node *list, qxallocate_fn allocate, qxrelease_fn release, device_main main,
                      void (*hook)(void *hook_argument), void *hook_argument, int64_t priority,
                      struct qxsighandlerenv *signals)
{
    if (!main || !allocate || !release)
        return list;
    auto *node = static_cast<world_node *>(allocate(sizeof(world_node)));
    if (!node)
        return list;
    node->next = nullptr;
    node->world = nullptr;
    node->main = main;
    node->release = release;
    node->hook_argument = hook_argument;
    node->hook = hook;
    node->priority = priority;

    if (main(&node->world, QXDEVICE_WORLD_INIT, reinterpret_cast<void *>(allocate),
             reinterpret_cast<void *>(release)) != 0) {
        drop_node(node);
        return list;
    }
    if (signals) {
        qxlinklist *handlers = nullptr;
        int64_t count = 0;
        bool handed_over =
            main(&node->world, QXDEVICE_WORLD_GET_SIGNAL_HANDLERS, &handlers, &count) == 0;
        if (handed_over) {
            // The world's handlers join the process environment; what that
            // answers does not decide whether the world registers.
            qxsighandlerenv_sethandlers(signals, handlers);
            handed_over = main(&node->world, QXDEVICE_WORLD_RELEASE_SIGNAL_HANDLERS, &handlers, &count) == 0;
        }
        if (!handed_over) {
            // The world was made: release it before dropping its node.
            main(node->world, QXDEVICE_WORLD_DESTROY, nullptr, nullptr);
            drop_node(node);
            return list;
        }
    }
    return insert_by_priority(list, node);
}

world_node *add_worlds(qxallocate_fn allocate, qxrelease_fn release, struct qxsighandlerenv *signals)
{
    // Registry order: an empty protocol is the shared-memory world's, so it is
    // asked first.
    static const device_main kinds[] = {shm_main, pipe_main, tcpip_main, socket_main};
    world_node *list = nullptr;
    for (device_main kind : kinds)
        list = add_world(list, allocate, release, kind, nullptr, nullptr, 0, signals);
    return list;
}

void remove_worlds(world_node *list)
{
    while (list) {
        world_node *next = list->next;
        list->main(list->world, QXDEVICE_WORLD_DESTROY, nullptr, nullptr);
        if (list->hook)
            list->hook(list->hook_argument);
        list->release(list);
        list = next;
    }
}

int64_t make_device(world_node *list, device_main *device_function, void **device, const char *request)
{
    void *scratch = nullptr;
    if (!device)
        device = &scratch;
    int64_t fallback = QXERR_PROTOCOL_UNAVAILABLE;
    for (world_node *node = list; node; node = node->next) {
        int64_t answer = node->main(node->world, QXDEVICE_WORLD_MAKE, device, const_cast<char *>(request));
        if (answer == QXERR_PROTOCOL_UNAVAILABLE)
            continue;
        if (answer == QXERR_MODE_UNAVAILABLE) {
            fallback = QXERR_MODE_UNAVAILABLE;
            continue;
        }
        if (device_function)
            *device_function = node->main;
        return answer;
    }
    return fallback;
}

} // extern "C"
