// The shared-memory world: the process-wide tables, locks and threads that
// its first instance makes and its last ends, and the watch-other-processes
// thread.
#include "devices/shm/shm_internal.h"

#include <mutex>
#include <sys/resource.h>

extern "C" {
qxhashtable *shm_device_table = nullptr;
sync_mutex *shm_device_table_mutex = nullptr;
uint64_t shm_device_table_number = 0;
qxhashtable *shm_child_table = nullptr;
int64_t shm_active_device_environments = 0;
thread_env *shm_tenv = nullptr;
qxthread_id shm_watch_other_processes_thread = 0;
sync_condition *shm_watch_other_processes_condition = nullptr;
int shm_watch_other_processes_done = 0;

sync_mutex *global_shm_segment_operations_mutex = nullptr;
sync_mutex *shm_segment_table_mutex = nullptr;
qxthread_id shm_segment_watch_thread = 0;
sync_condition *shm_segment_watch_thread_condition = nullptr;
int shm_segment_watch_done = 0;
}

using namespace velotrix::shm;

namespace {

// Worlds of several environments may start and end on different threads;
// this orders the making and unmaking of the process-wide objects (the table
// mutex itself cannot, since the last world destroys it).
constinit std::mutex world_lifecycle;

constexpr char kGlobalLockName[] = ".gshmm";
constexpr int64_t kWatchPeriod = 3000000; // µs between looks at the peers
constexpr int64_t kWatchRetry = 10;       // µs after a failed lock

constexpr qxallocate_fn kAllocate = qxstd_clib_allocator;
constexpr qxrelease_fn kRelease = qxstd_clib_deallocator;

bool lock(sync_mutex *mutex) { return mutex && QXMutexLock(mutex) == 1; }

// A process-wide thread: started once, stopped by its done flag and a
// signal on its condition, so that it ends at once and not after its period.
struct process_thread {
    qxthread_id &thread;
    sync_condition *&condition;
    int &done;
    qxthread_body body;

    bool start()
    {
        if (thread != 0)
            return true;
        atomic_field(done).store(0);
        void *argument = nullptr;
        qxthread_id id = 0;
        if (QXThreadCreate(&id, body, &argument) != 1)
            return false;
        thread = id;
        return true;
    }

    void stop()
    {
        if (thread != 0) {
            atomic_field(done).store(1);
            QXConditionSignal(condition);
            void *result = nullptr;
            QXThreadJoin(thread, &result);
            thread = 0;
        }
        QXConditionDestroy(condition);
        condition = nullptr;
        atomic_field(done).store(0);
    }
};

process_thread watcher_of_peers()
{
    return {shm_watch_other_processes_thread, shm_watch_other_processes_condition, shm_watch_other_processes_done,
            shm_watch_other_processes};
}

process_thread watcher_of_segments()
{
    return {shm_segment_watch_thread, shm_segment_watch_thread_condition, shm_segment_watch_done, shm_segment_watch};
}

qxhashtable *device_table_of(uint64_t number)
{
    if (!shm_device_table)
        return nullptr;
    return static_cast<qxhashtable *>(qxhashtable_get(shm_device_table, &number, QX_TV_ULONGLONG, 0));
}

// Raises the soft descriptor limit to 4000 when it is lower than that and
// the hard limit allows more (a refusal is not an error).
void raise_descriptor_limit()
{
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max)
        return;
    if (limit.rlim_cur < SHM_DESCRIPTOR_LIMIT) {
        limit.rlim_cur = SHM_DESCRIPTOR_LIMIT;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// Ends the process-wide objects once no world is live: the threads first
// (they use the locks), then the locks, the tables and the thread
// environment. Runs under world_lifecycle; also after a failed first init,
// for whatever it made.
void end_process_wide()
{
    watcher_of_peers().stop();
    watcher_of_segments().stop();
    QXMutexDestroy(shm_segment_table_mutex);
    shm_segment_table_mutex = nullptr;
    QXMutexDestroy(global_shm_segment_operations_mutex); // closes the lock file; never removes it
    global_shm_segment_operations_mutex = nullptr;
    qxhashtable_destroy(shm_device_table);
    qxhashtable_destroy(shm_child_table);
    shm_device_table = shm_child_table = nullptr;
    QXMutexDestroy(shm_device_table_mutex);
    shm_device_table_mutex = nullptr;
    if (shm_tenv)
        QXDestroyThreadEnv(shm_tenv);
    shm_tenv = nullptr;
}

// Takes the world's entries out of the process-wide tables; the caller
// holds the table mutex.
void unlist(shm_world *world)
{
    int err = 0;
    qxhashtable_destroy(device_table_of(world->number)); // the table, not the devices
    qxhashtable_delete(shm_device_table, &world->number, QX_TV_ULONGLONG, 0, &err);
    qxhashtable_delete(shm_child_table, &world->number, QX_TV_ULONGLONG, 0, &err);
}

// Frees the world's own objects and the world. The child table stays when
// the signal handler may still read it.
void free_world(shm_world *world, bool children_unread)
{
    if (children_unread)
        qxchild_destroy(world->children);
    qxrandom_destroy(world->random);
    qxshmenv_destroy(world->segments);
    if (world->threads)
        QXDestroyThreadEnv(world->threads);
    world->release(world);
}

// Enters the world in the process-wide tables under the table mutex, which
// the first world makes, with the peers' condition. false leaves the world
// unlisted.
bool list_world(shm_world *world)
{
    if (!shm_device_table_mutex)
        shm_device_table_mutex = QXMutexCreateWithRandomName(shm_tenv, nullptr, 2, 3);
    if (!lock(shm_device_table_mutex))
        return false;
    if (!shm_device_table)
        shm_device_table = qxhashtable_new(kAllocate, kRelease, qxhashtable_biguint_hashfunc, nullptr);
    if (!shm_child_table)
        shm_child_table = qxhashtable_new(kAllocate, kRelease, qxhashtable_biguint_hashfunc, nullptr);
    bool listed = false;
    if (shm_device_table && shm_child_table) {
        world->number = shm_device_table_number;
        qxhashtable *devices = qxhashtable_new(kAllocate, kRelease, qxhashtable_pointer_hashfunc, nullptr);
        int child_err = -1, devices_err = -1;
        qxhashtable_set(shm_child_table, &world->number, QX_TV_ULONGLONG, 0, world->children, QX_TV_POINTER, 0,
                        &child_err);
        if (devices)
            qxhashtable_set(shm_device_table, &world->number, QX_TV_ULONGLONG, 0, devices, QX_TV_POINTER, 0,
                            &devices_err);
        if (devices_err != 0)
            qxhashtable_destroy(devices);
        listed = child_err == 0 && devices_err == 0;
        if (listed)
            ++shm_device_table_number;
        else
            unlist(world);
    }
    if (listed && !shm_watch_other_processes_condition)
        shm_watch_other_processes_condition = QXConditionCreateWithRandomName(shm_tenv, nullptr, 2, 1, 22);
    if (listed && !shm_watch_other_processes_condition) {
        unlist(world);
        listed = false;
    }
    QXMutexUnlock(shm_device_table_mutex);
    return listed;
}

// The segment locks, the watcher's condition and the watcher, which starts
// under both locks with the record functions on the C library's pair.
bool start_segment_watch()
{
    if (!shm_segment_table_mutex)
        shm_segment_table_mutex = QXMutexCreateWithRandomName(shm_tenv, nullptr, 2, 3);
    if (!global_shm_segment_operations_mutex)
        global_shm_segment_operations_mutex =
            QXMutexOpen(shm_tenv, kGlobalLockName, sizeof kGlobalLockName - 1, nullptr, 2, 1);
    if (!shm_segment_watch_thread_condition)
        shm_segment_watch_thread_condition = QXConditionCreateWithRandomName(shm_tenv, nullptr, 2, 1, 22);
    if (!shm_segment_table_mutex || !global_shm_segment_operations_mutex || !shm_segment_watch_thread_condition ||
        !shm_segments_lock())
        return false;
    bool running = shm_segment_watch_thread != 0;
    if (!running) {
        shm_records_set_allocator(kAllocate, kRelease);
        running = watcher_of_segments().start();
    }
    shm_segments_unlock();
    return running;
}

// Undoes a failed init: the world's entries, its copy for the signal
// handler, and, when no world is live, every process-wide object.
int64_t fail_init(shm_world *world, bool listed, bool published)
{
    bool children_unread = true;
    if (published)
        children_unread = unpublish_children(world);
    if (listed && lock(shm_device_table_mutex)) {
        unlist(world);
        QXMutexUnlock(shm_device_table_mutex);
    }
    if (shm_active_device_environments == 0)
        end_process_wide();
    free_world(world, children_unread);
    return QXERR_UNKNOWN;
}

} // namespace


extern "C" {

int64_t shm_world_init(void **slot, qxallocate_fn allocate)
try {
    if (!slot || !allocate)
        return QXERR_UNKNOWN;
    std::lock_guard<std::mutex> lifecycle(world_lifecycle);
    auto *world = static_cast<shm_world *>(kAllocate(sizeof(shm_world)));
    if (!world)
        return QXERR_NO_MEMORY;
    *world = shm_world{kAllocate, kRelease, nullptr, nullptr, nullptr, nullptr, 0, 0};
    world->threads = QXNewThreadEnv(kAllocate, kRelease);
    world->segments = world->threads ? qxshmenv_new(kAllocate, kRelease) : nullptr;
    world->random = world->segments ? qxrandom_new(kAllocate, kRelease) : nullptr;
    if (world->random && !shm_tenv)
        shm_tenv = QXNewThreadEnv(kAllocate, kRelease);
    if (!world->random || !shm_tenv)
        return fail_init(world, false, false);
    raise_descriptor_limit();
    world->children = qxchild_new(kAllocate, kRelease);
    if (!world->children || !list_world(world))
        return fail_init(world, false, false);
    if (!publish_children(world))
        return fail_init(world, true, false);
    if (!watcher_of_peers().start() || !start_segment_watch())
        return fail_init(world, true, true);
    *slot = world;
    ++shm_active_device_environments;
    return QXERR_OK;
} catch (...) {
    return QXERR_UNKNOWN;
}

void shm_world_destroy(shm_world *world)
try {
    if (!world)
        return;
    std::lock_guard<std::mutex> lifecycle(world_lifecycle);
    if (shm_active_device_environments > 0)
        --shm_active_device_environments;
    // Gone from the signal handler's copy before its child table is freed.
    const bool children_unread = unpublish_children(world);
    if (lock(shm_device_table_mutex)) {
        unlist(world);
        QXMutexUnlock(shm_device_table_mutex);
    }
    if (shm_active_device_environments == 0)
        end_process_wide();
    free_world(world, children_unread);
} catch (...) {
}

void *shm_watch_other_processes(void *)
{
    QXThreadSetName(QXThreadSelf(), "SharedMemory-WatchOtherProcesses");
    while (atomic_field(shm_watch_other_processes_done).load() == 0) {
        if (!lock(shm_device_table_mutex)) {
            QXConditionWait(shm_watch_other_processes_condition, kWatchRetry);
            continue;
        }
        int64_t worlds = 0;
        void **numbers = qxhashtable_get_keys(shm_device_table, &worlds);
        for (int64_t i = 0; numbers && i < worlds; ++i) {
            auto *devices = static_cast<qxhashtable *>(qxhashtable_get(shm_device_table, numbers[i], QX_TV_ULONGLONG, 0));
            int64_t count = 0;
            void **keys = devices ? qxhashtable_get_keys(devices, &count) : nullptr;
            for (int64_t j = 0; keys && j < count; ++j) {
                auto *device = static_cast<shm_device *>(keys[j]); // a pointer key is its own data
                if (atomic_field(device->connected).load() == 0 || !device->peer.record)
                    continue;
                if (!QXProcessIsAlive(atomic_field(device->peer.record->pid).load()))
                    atomic_field(device->closed).store(1);
            }
            if (keys)
                qxhashtable_free_keys(devices, keys);
        }
        if (numbers)
            qxhashtable_free_keys(shm_device_table, numbers);
        QXMutexUnlock(shm_device_table_mutex);
        QXConditionWait(shm_watch_other_processes_condition, kWatchPeriod);
    }
    return nullptr;
}

} // extern "C"
