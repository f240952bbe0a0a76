// A device's locks and wake-ups: the lock files paired with in-process
// locks of the same names, and the one-byte FIFO wake-ups.
#include "devices/shm/shm_internal.h"

#include "base/mutex.h"

#include <cerrno>
#include <map>
#include <mutex>
#include <string>
#include <unistd.h>

namespace velotrix::shm {

namespace {

struct local_lock {
    std::mutex mutex;
    int64_t users = 0;
    std::string name;
};

constinit std::mutex registry_mutex;
std::map<std::string, local_lock *> &registry()
{
    static auto *locks = new std::map<std::string, local_lock *>; // outlives every device
    return *locks;
}

constexpr size_t kDrainBytes = 256;

} // namespace

void *local_lock_acquire(const char *name)
try {
    std::lock_guard<std::mutex> guard(registry_mutex);
    local_lock *&lock = registry()[name];
    if (!lock) {
        lock = new local_lock;
        lock->name = name;
    }
    ++lock->users;
    return lock;
} catch (...) {
    return nullptr;
}

void local_lock_release(void *handle)
{
    auto *lock = static_cast<local_lock *>(handle);
    if (!lock)
        return;
    std::lock_guard<std::mutex> guard(registry_mutex);
    if (--lock->users == 0) {
        registry().erase(lock->name);
        delete lock;
    }
}

bool device_lock(shm_device *device, int index)
{
    auto *local = static_cast<local_lock *>(device->local_locks[index]);
    sync_mutex *file = (&device->own_ring_lock)[index];
    local->mutex.lock();
    // The peer holds the lock file only for a few field updates; one that
    // keeps it (stopped, or stuck) ends the link rather than this thread.
    if (qxmutex_lock_within(file, SHM_SEGMENT_LOCK_BOUND) == 1)
        return true;
    local->mutex.unlock();
    return false;
}

void device_unlock(shm_device *device, int index)
{
    QXMutexUnlock((&device->own_ring_lock)[index]);
    static_cast<local_lock *>(device->local_locks[index])->mutex.unlock();
}

// Signal context too: write only.
void wake_fifo(int descriptor)
{
    if (descriptor < 0)
        return;
    const char byte = '1';
    ssize_t written;
    do
        written = write(descriptor, &byte, 1);
    while (written < 0 && errno == EINTR);
}

void drain_fifo(int descriptor)
{
    if (descriptor < 0)
        return;
    char bytes[kDrainBytes];
    ssize_t got;
    do
        got = read(descriptor, bytes, sizeof bytes);
    while (got < 0 && errno == EINTR);
}

} // namespace velotrix::shm
