// POSIX shared-memory backend: objects "/" and the name, made with mode
// 0600 and mapped read-write shared.
//
// Removal: a plain destroy unlinks an object that this record created; an
// attached one stays unless a complete destruction was asked. A failing
// maker unlinks only an object it created itself.
#include "base/shm_backends.h"

#include "base/mutex.h"
#include "base/thread_env.h"
#include "base/times.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qxshm {
namespace {

// Attempts at an exclusive create or an attach, when the object keeps
// vanishing between the two.
constexpr int kOpenRounds = 100;

// Gets a descriptor of the object: created (exclusive create) or attached.
// -1 with the status when it fails.
int open_object(const char *ipc_name, bool *created, int32_t *status)
{
    for (int round = 0; round < kOpenRounds;) {
        int fd = shm_open(ipc_name, O_CREAT | O_EXCL | O_RDWR, 0600);
        if (fd >= 0) {
            *created = true;
            return fd;
        }
        if (errno == EINTR)
            continue;
        if (errno != EEXIST)
            return -1;
        fd = shm_open(ipc_name, O_RDWR, 0);
        if (fd >= 0) {
            *created = false;
            return fd;
        }
        if (errno == EACCES) {
            set_status(status, QXSHM_DENIED);
            return -1;
        }
        if (errno == EINTR)
            continue;
        if (errno != ENOENT)
            return -1;
        ++round; // it vanished before it could be attached: try again
    }
    return -1;
}

// An attached object must be this user's, and its creator must have given it
// at least the size asked before it is mapped: touching a mapping beyond the
// end of the object is a bus error. Waits briefly for the creator.
bool attachable(int fd, uint64_t size, int32_t *status)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return false;
    if (st.st_uid != geteuid()) {
        set_status(status, QXSHM_DENIED);
        return false;
    }
    for (int step = 0; static_cast<uint64_t>(st.st_size) < size; ++step) {
        if (step == kSizeWaitSteps)
            return false;
        QXMicroSleep(kSizeWaitStepMicros);
        if (fstat(fd, &st) != 0)
            return false;
    }
    return true;
}

bool resize(int fd, uint64_t size)
{
    int result;
    do {
        result = ftruncate(fd, static_cast<off_t>(size));
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

void *map(int fd, uint64_t size)
{
    void *address;
    do {
        address = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    } while (address == MAP_FAILED && errno == EINTR);
    return address;
}

qxshmobject *make(qxshmenv *env, void *storage, const char *name, uint64_t size, int32_t *status)
{
    set_status(status, QXSHM_ERROR);
    if (!acceptable(name, size))
        return nullptr;
    qxshmobject *object = begin_record(env, storage);
    if (!object)
        return nullptr;
    object->system_name = QXIPCName(env->threads, name, static_cast<int64_t>(std::strlen(name)));
    if (!object->system_name) {
        release_record(object);
        return nullptr;
    }
    bool created = false;
    int fd = open_object(object->system_name, &created, status);
    if (fd < 0) {
        release_record(object);
        return nullptr;
    }
    object->existed = created ? 0 : 1;
    bool ready = created ? resize(fd, size) : attachable(fd, size, status);
    void *address = ready ? map(fd, size) : MAP_FAILED;
    if (address == MAP_FAILED) {
        if (created)
            shm_unlink(object->system_name);
        close(fd);
        release_record(object);
        return nullptr;
    }
    object->address = address;
    object->size = size;
    object->handle = fd;
    set_status(status, created ? QXSHM_CREATED : QXSHM_ATTACHED);
    return object;
}

// Lets the system object go: unmap, unlink by the removal rule, close.
void let_go(qxshmobject *object)
{
    if (object->handle == -1)
        return;
    if (object->address)
        munmap(object->address, object->size);
    if ((!object->existed || object->remove) && object->system_name)
        shm_unlink(object->system_name);
    close(object->handle);
    object->address = nullptr;
    object->size = 0;
    object->handle = -1;
}

} // namespace

qxshmobject *posix_new(qxshmenv *env, const char *name, uint64_t size, int32_t *status)
{
    return make(env, nullptr, name, size, status);
}

qxshmobject *posix_initialize(qxshmenv *env, void *storage, const char *name, uint64_t size, int32_t *status)
{
    return make(env, storage, name, size, status);
}

qxshmobject *posix_open(qxshmenv *env, const char *name, uint64_t size, int32_t *status)
{
    qxshmobject *object = make(env, nullptr, name, size, status);
    if (object)
        object->mode = 2;
    return object;
}

void posix_destroy(qxshmobject *object)
{
    let_go(object);
    release_record(object);
}

void posix_safe_destroy(qxshmobject *object) { let_go(object); }

void posix_completely_destroy(qxshmobject *object)
{
    object->remove = 1;
    posix_destroy(object);
}

void posix_remove_by_name(const char *name) { shm_unlink(name); }

} // namespace qxshm
