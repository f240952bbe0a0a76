// Shared-memory environments: the probe, the backend table and the
// functions that hand each call to the environment's backend.
#include "base/shm_backends.h"

#include "base/mutex.h"
#include "base/random.h"
#include "base/shared_dir.h"
#include "base/thread_env.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <unistd.h>

static_assert(sizeof(qxshmobject) == 56, "qxshmobject is laid into 56 bytes of caller storage");

namespace qxshm {
namespace {

std::atomic<int> backend_override{0};

qxshmobject *null_new(qxshmenv *, const char *, uint64_t, int32_t *status)
{
    set_status(status, QXSHM_ERROR);
    return nullptr;
}

qxshmobject *null_initialize(qxshmenv *, void *, const char *, uint64_t, int32_t *status)
{
    set_status(status, QXSHM_ERROR);
    return nullptr;
}

void null_destroy(qxshmobject *) {}

void *null_address(qxshmobject *) { return nullptr; }

void null_remove_by_name(const char *) {}

// The backends, by probe answer. None of the operations blocks, except that
// a POSIX maker waits up to about a second for the creator of an existing
// object to give it its size.
const backend_ops kBackends[] = {
    // 1 POSIX shared memory: makers answer the object with status 1 or 2, or
    // NULL with 3 or 4; destructions unmap, close and unlink by the rules of
    // shm_posix.cpp; address answers the mapping.
    {posix_new, posix_initialize, posix_open, posix_destroy, posix_safe_destroy, posix_completely_destroy,
     mapped_address, posix_remove_by_name},
    // 2 System V shared memory with key files "/tmp/<name>": makers as above;
    // destructions detach and remove by the rules of shm_sysv.cpp.
    {sysv_new, sysv_initialize, sysv_open, sysv_destroy, sysv_safe_destroy, sysv_completely_destroy,
     mapped_address, sysv_remove_by_name},
    // 4 none: makers answer NULL with status 3; destructions do nothing;
    // address answers NULL.
    {null_new, null_initialize, null_new, null_destroy, null_destroy, null_destroy, null_address,
     null_remove_by_name},
};

// Asks for a POSIX object of a fresh random name: 1 it works, 2 POSIX is
// not implemented but System V is, 4 neither; 0 when this name was taken
// (or the call interrupted) and another should be tried.
int probe_with_name(const char *ipc_name)
{
    int fd = shm_open(ipc_name, O_CREAT | O_EXCL | O_RDWR, 0600);
    if (fd >= 0) {
        if (ftruncate(fd, 100) == 0) {
            void *map = mmap(nullptr, 100, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            if (map != MAP_FAILED)
                munmap(map, 100);
        }
        shm_unlink(ipc_name);
        close(fd);
        return QXSHM_BACKEND_POSIX;
    }
    if (errno == EEXIST || errno == EINTR)
        return 0;
    if (errno != ENOSYS)
        return QXSHM_BACKEND_NONE;
    int id = shmget(IPC_PRIVATE, 1024, IPC_CREAT | 0600);
    if (id < 0)
        return QXSHM_BACKEND_NONE;
    shmctl(id, IPC_RMID, nullptr);
    return QXSHM_BACKEND_SYSV;
}

} // namespace

const backend_ops &backend_for(int answer)
{
    switch (answer) {
    case QXSHM_BACKEND_POSIX:
        return kBackends[0];
    case QXSHM_BACKEND_SYSV:
        return kBackends[1];
    default:
        return kBackends[2];
    }
}

void *mapped_address(qxshmobject *object) { return object ? object->address : nullptr; }

bool acceptable(const char *name, uint64_t size)
{
    return name && qxshared_dir_name_ok(name) && size > 0 && size <= static_cast<uint64_t>(INT64_MAX);
}

qxshmobject *begin_record(qxshmenv *env, void *storage)
{
    auto *object = static_cast<qxshmobject *>(storage ? storage : env->allocate(sizeof(qxshmobject)));
    if (!object)
        return nullptr;
    std::memset(object, 0, sizeof *object);
    object->environment = env;
    object->caller_memory = storage ? 1 : 0;
    object->mode = 1;
    object->handle = -1;
    return object;
}

void release_record(qxshmobject *object)
{
    qxshmenv *env = object->environment;
    if (object->system_name)
        env->release(object->system_name);
    object->system_name = nullptr;
    if (!object->caller_memory)
        env->release(object);
}

} // namespace qxshm

extern "C" {

int qxshm_set_backend_override(int backend)
{
    return qxshm::backend_override.exchange(backend);
}

int probe_shm_backend(thread_env *env)
{
    if (int forced = qxshm::backend_override.load())
        return forced;
    if (!env)
        return QXSHM_BACKEND_POSIX;
    // A random name that happens to be taken is not an answer: draw again.
    for (int round = 0; round < 8; ++round) {
        char *name = qxrandom_ascii_string(env->random, 6);
        if (!name)
            return QXSHM_BACKEND_POSIX;
        char *ipc_name = QXIPCName(env, name, 6);
        qxrandom_destroy_ascii_string(env->random, name);
        if (!ipc_name)
            return QXSHM_BACKEND_POSIX;
        int answer = qxshm::probe_with_name(ipc_name);
        env->release(ipc_name);
        if (answer)
            return answer;
    }
    return QXSHM_BACKEND_NONE;
}

qxshmenv *qxshmenv_new(qxallocate_fn allocate, qxrelease_fn release)
{
    if (!allocate || !release)
        return nullptr;
    auto *env = static_cast<qxshmenv *>(allocate(sizeof(qxshmenv)));
    if (!env)
        return nullptr;
    std::memset(env, 0, sizeof *env);
    env->allocate = allocate;
    env->release = release;
    env->threads = QXNewThreadEnv(allocate, release);
    if (!env->threads) {
        release(env);
        return nullptr;
    }
    env->backend = probe_shm_backend(env->threads);
    const qxshm::backend_ops &ops = qxshm::backend_for(env->backend);
    env->new_object = ops.new_object;
    env->initialize = ops.initialize;
    env->open = ops.open;
    env->destroy = ops.destroy;
    env->safe_destroy = ops.safe_destroy;
    env->completely_destroy = ops.completely_destroy;
    env->address = ops.address;
    return env;
}

void qxshmenv_destroy(qxshmenv *env)
{
    if (!env)
        return;
    QXDestroyThreadEnv(env->threads);
    env->release(env);
}

qxshmobject *qxshmobject_new(qxshmenv *env, const char *name, uint64_t size, int32_t *status)
{
    if (!env || !name) {
        qxshm::set_status(status, QXSHM_ERROR);
        return nullptr;
    }
    return env->new_object(env, name, size, status);
}

qxshmobject *qxshmobject_initialize(qxshmenv *env, void *storage, const char *name, uint64_t size,
                                    int32_t *status)
{
    if (!env || !storage || !name) {
        qxshm::set_status(status, QXSHM_ERROR);
        return nullptr;
    }
    return env->initialize(env, storage, name, size, status);
}

qxshmobject *qxshmobject_open(qxshmenv *env, const char *name, uint64_t size, int32_t *status)
{
    if (!env || !name) {
        qxshm::set_status(status, QXSHM_ERROR);
        return nullptr;
    }
    return env->open(env, name, size, status);
}

void qxshmobject_destroy(qxshmobject *object)
{
    if (object)
        object->environment->destroy(object);
}

void qxshmobject_safe_destroy(qxshmobject *object)
{
    if (object)
        object->environment->safe_destroy(object);
}

void qxshmobject_completely_destroy(qxshmobject *object)
{
    if (object)
        object->environment->completely_destroy(object);
}

void *qxshmobject_get_address(qxshmobject *object)
{
    return object ? object->environment->address(object) : nullptr;
}

void qxshmobject_completely_destroy_by_name(const char *name)
{
    if (!name)
        return;
    thread_env *threads = QXNewThreadEnv(qxstd_clib_allocator, qxstd_clib_deallocator);
    if (!threads)
        return;
    qxshm::backend_for(probe_shm_backend(threads)).remove_by_name(name);
    QXDestroyThreadEnv(threads);
}

} // extern "C"
