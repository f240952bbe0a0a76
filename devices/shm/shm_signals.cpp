// The shared-memory world's signal handling: the list of handlers it hands
// over, shm_signal_handler, and the copies of the worlds' child tables and
// of the devices that the handler reads.
#include "devices/shm/shm_internal.h"

#include "base/condition.h"
#include "base/sync_operation.h"
#include "devices/message_handlers.h"
#include "devices/signal_list.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <sched.h>
#include <unistd.h>

namespace velotrix::shm {

constinit children_list world_children;
constinit device_list devices_signalled;

namespace {

// Ended children one SIGCHLD may stand for, per world.
constexpr int kCollectRounds = 256;
// How long a remover waits for the signal handler to leave a list. A
// handler that never returns (one that jumps out of its signal) would keep a
// walk open for good; the retired record is then left unfreed.
constexpr auto kReclaimPatience = std::chrono::seconds(2);

template <class Record>
void release_record(Record *record)
{
    qxstd_clib_deallocator(record);
}

template <class Record>
bool wait_reclaimed(devices::signal_safe_list<Record> &list)
{
    const auto give_up = std::chrono::steady_clock::now() + kReclaimPatience;
    try {
        while (!list.reclaim(release_record<Record>)) {
            if (std::chrono::steady_clock::now() > give_up)
                return false;
            sched_yield();
        }
    } catch (...) {
        return false;
    }
    return true;
}

// Links record in the place of the one with the same key, or at the front;
// the record is freed when that fails.
template <class Record, class Key>
bool put(devices::signal_safe_list<Record> &list, Record *record, Key Record::*key)
{
    try {
        typename devices::signal_safe_list<Record>::writer w(list, release_record<Record>);
        Record *old = w.find([&](const Record &r) { return r.*key == record->*key; });
        if (old)
            w.replace(old, record);
        else
            w.push_front(record);
    } catch (...) {
        release_record(record);
        return false;
    }
    return true;
}

template <class Record, class Key>
bool take(devices::signal_safe_list<Record> &list, Key Record::*key, Key value)
{
    try {
        typename devices::signal_safe_list<Record>::writer w(list, release_record<Record>);
        if (Record *old = w.find([&](const Record &r) { return r.*key == value; }))
            w.remove(old);
    } catch (...) {
        return false;
    }
    return wait_reclaimed(list);
}

template <class Record>
Record *new_record()
{
    return static_cast<Record *>(qxstd_clib_allocator(sizeof(Record)));
}

void collect_children()
{
    children_list::walk walk(world_children);
    for (children_record *r = walk.first(); r; r = children_list::walk::next(r))
        for (int i = 0; i < kCollectRounds && qxchild_wait_for_pid(r->children) == 2; ++i) {
        }
}

// Marks every device closed and wakes whatever waits on it. The mappings
// stay: another thread may be inside one, and unmapping it under that
// thread would turn this fault into a second one.
void close_devices()
{
    device_list::walk walk(devices_signalled);
    for (device_record *r = walk.first(); r; r = device_list::walk::next(r)) {
        atomic_field(*r->closed).store(1);
        for (int descriptor : r->wake)
            wake_fifo(descriptor);
        QXMicroSleep(1);
        const int32_t socket = atomic_field(*r->liveness_socket).exchange(-1);
        if (socket >= 0)
            close(socket);
    }
}

} // namespace

bool publish_children(shm_world *world)
{
    auto *record = new_record<children_record>();
    if (!record)
        return false;
    *record = children_record{nullptr, world, world->children, nullptr};
    return put(world_children, record, &children_record::world);
}

bool unpublish_children(shm_world *world) { return take(world_children, &children_record::world, world); }

bool publish_device(shm_device *device)
{
    auto *record = new_record<device_record>();
    if (!record)
        return false;
    // The event condition is a pipe condition: a byte into its write end
    // signals it.
    int32_t event_write = -1;
    if (device->event && device->event->backend == QXCONDITION_PIPE)
        if (auto *ends = static_cast<int32_t *>(QXConditionGetRawObject(device->event)))
            event_write = ends[1];
    *record = device_record{nullptr,
                            device,
                            &device->closed,
                            &device->liveness_socket,
                            {event_write, device->own_data_write, device->peer_data_write},
                            nullptr};
    return put(devices_signalled, record, &device_record::device);
}

bool unpublish_device(shm_device *device) { return take(devices_signalled, &device_record::device, device); }

} // namespace velotrix::shm

using namespace velotrix::shm;

extern "C" {

void shm_signal_handler(int signal)
{
    const int saved_errno = errno;
    switch (signal) {
    case SIGCHLD: collect_children(); break;
    case SIGSEGV:
    case SIGBUS:
    case SIGHUP: close_devices(); break;
    default: break;
    }
    errno = saved_errno;
}

int64_t shm_get_signal_handlers(qxlinklist **list, int64_t *count)
{
    static const device_signal_entry handed[] = {
        {SIGIO, unix_signal_handler},   {SIGURG, unix_signal_handler},  {SIGCHLD, shm_signal_handler},
        {SIGSEGV, shm_signal_handler},  {SIGBUS, shm_signal_handler},   {SIGHUP, shm_signal_handler},
        {SIGPIPE, shm_signal_handler},
    };
    return device_signal_list_make(qxstd_clib_allocator, qxstd_clib_deallocator, handed,
                                   sizeof handed / sizeof handed[0], list, count);
}

int64_t shm_release_signal_handlers(qxlinklist *list) { return device_signal_list_release(list); }

} // extern "C"
