// The pipe world: the process-wide tables of worlds, launched devices and
// child tables, and the copies of them that the signal handlers read.
#include "devices/pipe/pipe_internal.h"

#include <chrono>
#include <mutex>
#include <sched.h>

extern "C" {
// Made by the first pipe_init and used to create the table mutex. Neither undo_init nor
// pipe_deinit releases it, so a world started after the last one ended finds it ready.
thread_env *pipe_tenv = nullptr;
sync_mutex *pipe_device_table_mutex = nullptr;
// Maps a world's id to the list of its launched devices. The table is built with the C library's
// allocator pair but each list with its world's own pair, so a list must be destroyed before its
// world is released.
qxhashtable *pipe_device_table = nullptr;
qxhashtable *pipe_child_table = nullptr;
// The id for the next world, starting at 0 and advanced only when pipe_init succeeds. If the init
// that would get id 1 fails, the next attempt gets 1 again; once used, an id does not come back
// after pipe_deinit.
uint64_t pipe_device_table_number = 0;
int64_t pipe_active_device_environments = 0;
pipe_device *only_signaled_device = nullptr;
message_handler signaled_device_handler = nullptr;
void *signaled_device_msgcookie = nullptr;
pipe_message signaled_device_message = {0, 0};
}

namespace velotrix::pipe {

constinit launched_list launched_handlers;
constinit children_list world_children;
constinit signaled_list signaled_handler;

namespace {

// Worlds of several environments may start and end on different threads;
// this orders the making and unmaking of the process-wide objects (the
// table mutex itself cannot, since the last world destroys it).
constinit std::mutex world_lifecycle;

// How long a remover waits for the signal handlers to leave a list. A
// handler that never returns (one that jumps out of its signal) would keep
// a walk open for good; the retired record is then left unfreed rather
// than freed under it.
constexpr auto kReclaimPatience = std::chrono::seconds(2);

template <class Record>
void release_record(Record *record)
{
    qxstd_clib_deallocator(record);
}

template <class Record>
Record *new_record()
{
    return static_cast<Record *>(qxstd_clib_allocator(sizeof(Record)));
}

// true once every retired record of the list is freed.
template <class Record>
bool wait_reclaimed(devices::signal_safe_list<Record> &list)
{
    const auto give_up = std::chrono::steady_clock::now() + kReclaimPatience;
    for (;;) {
        try {
            if (list.reclaim(release_record<Record>))
                return true;
        } catch (...) {
            return false;
        }
        if (std::chrono::steady_clock::now() > give_up)
            return false;
        sched_yield();
    }
}

// Publishes record in the place of the record that matches, or at the front.
template <class Record, class Match>
bool publish(devices::signal_safe_list<Record> &list, Record *record, Match matches)
{
    // From here on the record is no longer the caller's: on success the list holds it, on failure
    // it is freed below. Unlike unpublish, this does not wait for handlers still reading a
    // replaced record.
    try {
        typename devices::signal_safe_list<Record>::writer w(list, release_record<Record>);
        if (Record *old = w.find(matches))
            w.replace(old, record);
        else
            w.push_front(record);
    } catch (...) {
        release_record(record);
        return false;
    }
    return true;
}

// Returns true when the list has no retired record left, also when nothing matched. The writer
// goes out of scope before the wait begins, so it is not held for up to two seconds.
template <class Record, class Match>
bool unpublish(devices::signal_safe_list<Record> &list, Match matches)
{
    try {
        typename devices::signal_safe_list<Record>::writer w(list, release_record<Record>);
        if (Record *old = w.find(matches))
            w.remove(old);
    } catch (...) {
        return false;
    }
    return wait_reclaimed(list);
}

// Needs the table lock. Callers must be ready for null, which is the answer while no table exists.
qxlinklist *device_list_of(uint64_t id)
{
    if (!pipe_device_table)
        return nullptr;
    return static_cast<qxlinklist *>(qxhashtable_get(pipe_device_table, &id, QX_TV_ULONGLONG, 0));
}

bool lock_tables() { return QXMutexLock(pipe_device_table_mutex) == 1; }
void unlock_tables() { QXMutexUnlock(pipe_device_table_mutex); }

} // namespace

// Matching on the device makes a second call for it replace the record in one step, so a handler
// and cookie can be set after add_launched_device published the device with none.
bool publish_launched(pipe_device *device, message_handler handler, void *cookie)
{
    auto *record = new_record<launched_record>();
    if (!record)
        return false;
    *record = launched_record{nullptr, device, handler, cookie, nullptr};
    return publish(launched_handlers, record, [device](const launched_record &r) { return r.device == device; });
}

void unpublish_launched(pipe_device *device)
{
    unpublish(launched_handlers, [device](const launched_record &r) { return r.device == device; });
}

bool publish_children(pipe_world *world)
{
    auto *record = new_record<children_record>();
    if (!record)
        return false;
    *record = children_record{nullptr, world, world->children, nullptr};
    return publish(world_children, record, [world](const children_record &r) { return r.world == world; });
}

void unpublish_children(pipe_world *world)
{
    unpublish(world_children, [world](const children_record &r) { return r.world == world; });
}

// The match accepts whatever record is there, so a new handler takes the old one's place and the
// list does not grow past one record. A null handler withdraws the current one.
bool publish_signaled(message_handler handler, void *cookie)
{
    if (!handler) {
        unpublish_signaled();
        return true;
    }
    auto *record = new_record<signaled_record>();
    if (!record)
        return false;
    *record = signaled_record{nullptr, handler, cookie, nullptr};
    return publish(signaled_handler, record, [](const signaled_record &) { return true; });
}

void unpublish_signaled()
{
    unpublish(signaled_handler, [](const signaled_record &) { return true; });
}

// Publishes before listing, and remove_launched_device works the other way round, so a device
// found in its world's list already has its record. The table mutex is not held while a record is
// withdrawn, which may wait for handlers.
bool add_launched_device(pipe_device *device)
{
    if (!publish_launched(device, nullptr, nullptr))
        return false;
    bool added = false;
    if (lock_tables()) {
        if (qxlinklist *list = device_list_of(device->world->id)) {
            int err = -1;
            qxlinklist_insert(list, QX_TV_POINTER, device, 0, &err);
            added = err == 0;
        }
        unlock_tables();
    }
    if (!added)
        unpublish_launched(device);
    return added;
}

void remove_launched_device(pipe_device *device)
{
    if (lock_tables()) {
        if (qxlinklist *list = device_list_of(device->world->id))
            qxlinklist_delete(list, QX_TV_POINTER, device);
        unlock_tables();
    }
    unpublish_launched(device);
}

// The compare-and-swap from null lets one device in the process hold this role; a second claim
// fails, even from the holder itself. Only the winner goes on to clear what an earlier holder
// left, such as a pending code.
bool claim_signaled_device(pipe_device *device)
{
    pipe_device *expected = nullptr;
    if (!signaled_device().compare_exchange_strong(expected, device))
        return false;
    signaled_device_handler = nullptr;
    signaled_device_msgcookie = nullptr;
    pending_code().store(0);
    pending_argument().store(0);
    return true;
}

void release_signaled_device(pipe_device *device)
{
    if (signaled_device().load() != device)
        return;
    unpublish_signaled();
    signaled_device_handler = nullptr;
    signaled_device_msgcookie = nullptr;
    pending_code().store(0);
    pending_argument().store(0);
    // Stored last, because null opens the way for the next claim: stored earlier, the clearing
    // above could wipe a handler or pending code that a new holder had just set.
    signaled_device().store(nullptr);
}

} // namespace velotrix::pipe

using namespace velotrix::pipe;

namespace {

// Undoes what a failed pipe_init made; runs under world_lifecycle.
void undo_init(pipe_world *world, bool listed, bool tables_locked)
{
    // The list is found through its table entry, so it is destroyed before that entry is deleted.
    if (listed) {
        int err = 0;
        qxlinklist_destroy(device_list_of(world->id));
        qxhashtable_delete(pipe_device_table, &world->id, QX_TV_ULONGLONG, 0, &err);
        qxhashtable_delete(pipe_child_table, &world->id, QX_TV_ULONGLONG, 0, &err);
    }
    // pipe_init counts a world only on success, so zero here means no other world uses the tables.
    if (pipe_active_device_environments == 0) {
        qxhashtable_destroy(pipe_device_table);
        qxhashtable_destroy(pipe_child_table);
        pipe_device_table = pipe_child_table = nullptr;
    }
    if (tables_locked)
        unlock_tables();
    if (pipe_active_device_environments == 0 && pipe_device_table_mutex) {
        QXMutexDestroy(pipe_device_table_mutex);
        pipe_device_table_mutex = nullptr;
    }
    qxchild_destroy(world->children);
    world->release(world);
}

} // namespace

extern "C" {

// Reuses the process-wide objects an earlier world left and makes those that are lacking. A step
// that fails goes through undo_init, whose two flags tell how far the work got. The function-level
// catch keeps C++ exceptions from reaching C callers.
pipe_world *pipe_init(qxallocate_fn allocate, qxrelease_fn release)
try {
    if (!allocate || !release)
        return nullptr;
    std::lock_guard<std::mutex> lifecycle(world_lifecycle);
    auto *world = static_cast<pipe_world *>(allocate(sizeof(pipe_world)));
    if (!world)
        return nullptr;
    *world = pipe_world{allocate, release, nullptr, 0};
    // The process-wide objects outlive the world that makes them, and so
    // the environment whose allocator pair it was given: they are made with
    // the C library's pair.
    if (!pipe_tenv)
        pipe_tenv = QXNewThreadEnv(qxstd_clib_allocator, qxstd_clib_deallocator);
    if (pipe_tenv)
        world->children = qxchild_new(allocate, release);
    if (!world->children) {
        undo_init(world, false, false);
        return nullptr;
    }
    if (!pipe_device_table_mutex)
        pipe_device_table_mutex = QXMutexCreateWithRandomName(pipe_tenv, nullptr, 2, 3);
    if (!pipe_device_table_mutex || !lock_tables()) {
        undo_init(world, false, false);
        return nullptr;
    }
    if (!pipe_device_table)
        pipe_device_table =
            qxhashtable_new(qxstd_clib_allocator, qxstd_clib_deallocator, qxhashtable_biguint_hashfunc, nullptr);
    if (!pipe_child_table)
        pipe_child_table =
            qxhashtable_new(qxstd_clib_allocator, qxstd_clib_deallocator, qxhashtable_biguint_hashfunc, nullptr);
    if (!pipe_device_table || !pipe_child_table) {
        undo_init(world, false, true);
        return nullptr;
    }
    world->id = pipe_device_table_number;
    // Both start as failure: if qxlinklist_new gives null, the insert is skipped and list_err is
    // still -1.
    int child_err = -1, list_err = -1;
    qxhashtable_set(pipe_child_table, &world->id, QX_TV_ULONGLONG, 0, world->children, QX_TV_POINTER, 0, &child_err);
    qxlinklist *devices = qxlinklist_new(allocate, release);
    if (devices)
        qxhashtable_set(pipe_device_table, &world->id, QX_TV_ULONGLONG, 0, devices, QX_TV_POINTER, 0, &list_err);
    // undo_init can reach a list only through the table, so one that did not get in is destroyed
    // here.
    if (list_err != 0)
        qxlinklist_destroy(devices);
    // publish_children comes last in the condition, so a failure leaves no published record for
    // undo_init to withdraw.
    if (child_err != 0 || list_err != 0 || !publish_children(world)) {
        undo_init(world, true, true);
        return nullptr;
    }
    ++pipe_device_table_number;
    ++pipe_active_device_environments;
    unlock_tables();
    return world;
} catch (...) {
    return nullptr;
}

void pipe_deinit(pipe_world *world)
try {
    if (!world)
        return;
    std::lock_guard<std::mutex> lifecycle(world_lifecycle);
    // Gone from the signal handlers' copy before the table is freed.
    unpublish_children(world);
    // Asked again because unpublish_children drops its answer: false means a handler may still be
    // reading a retired record that points to this world's child table.
    bool children_unread = wait_reclaimed(world_children);
    if (lock_tables()) {
        int err = 0;
        qxlinklist_destroy(device_list_of(world->id)); // the list, not the devices
        qxhashtable_delete(pipe_device_table, &world->id, QX_TV_ULONGLONG, 0, &err);
        qxhashtable_delete(pipe_child_table, &world->id, QX_TV_ULONGLONG, 0, &err);
        if (pipe_active_device_environments > 0)
            --pipe_active_device_environments;
        // With two worlds live the count falls from 2 to 1 and the tables stay; the next call
        // takes it to 0 and they go, followed by the mutex after the unlock.
        if (pipe_active_device_environments == 0) {
            qxhashtable_destroy(pipe_device_table);
            qxhashtable_destroy(pipe_child_table);
            pipe_device_table = pipe_child_table = nullptr;
        }
        unlock_tables();
    }
    if (pipe_active_device_environments == 0) {
        QXMutexDestroy(pipe_device_table_mutex);
        pipe_device_table_mutex = nullptr;
    }
    // Otherwise the child table stays allocated, since a handler might read it after it was freed.
    if (children_unread)
        qxchild_destroy(world->children);
    world->release(world);
} catch (...) {
}

} // extern "C"
