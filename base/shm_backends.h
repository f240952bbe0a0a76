// Internal to the shared-memory objects: the operations of one backend and
// what the backends share.
#ifndef VELOTRIX_BASE_SHM_BACKENDS_H
#define VELOTRIX_BASE_SHM_BACKENDS_H

#include "base/shm.h"

#include <sys/types.h>

namespace qxshm {

// The operations a qxshmenv takes from its backend, plus removal by name.
struct backend_ops {
    qxshm_new_fn new_object;
    qxshm_initialize_fn initialize;
    qxshm_new_fn open;
    qxshm_destroy_fn destroy;
    qxshm_destroy_fn safe_destroy;
    qxshm_destroy_fn completely_destroy;
    qxshm_address_fn address;
    void (*remove_by_name)(const char *name);
};

// The backend for a probe answer (1, 2 or 4; anything else refuses).
const backend_ops &backend_for(int answer);

// POSIX backend (shm_posix.cpp).
qxshmobject *posix_new(qxshmenv *env, const char *name, uint64_t size, int32_t *status);
qxshmobject *posix_initialize(qxshmenv *env, void *storage, const char *name, uint64_t size, int32_t *status);
qxshmobject *posix_open(qxshmenv *env, const char *name, uint64_t size, int32_t *status);
void posix_destroy(qxshmobject *object);
void posix_safe_destroy(qxshmobject *object);
void posix_completely_destroy(qxshmobject *object);
void posix_remove_by_name(const char *name);

// System V backend (shm_sysv.cpp).
qxshmobject *sysv_new(qxshmenv *env, const char *name, uint64_t size, int32_t *status);
qxshmobject *sysv_initialize(qxshmenv *env, void *storage, const char *name, uint64_t size, int32_t *status);
qxshmobject *sysv_open(qxshmenv *env, const char *name, uint64_t size, int32_t *status);
void sysv_destroy(qxshmobject *object);
void sysv_safe_destroy(qxshmobject *object);
void sysv_completely_destroy(qxshmobject *object);
void sysv_remove_by_name(const char *name);

// Shared by both.
void *mapped_address(qxshmobject *object);

inline void set_status(int32_t *status, int32_t value)
{
    if (status)
        *status = value;
}

// A name and size the makers accept: a single path component and a size
// from 1 up to what a file offset can hold.
bool acceptable(const char *name, uint64_t size);

// A zeroed record in the storage (caller memory) or allocated from env,
// mode 1, handle -1; NULL when memory runs out.
qxshmobject *begin_record(qxshmenv *env, void *storage);
// Releases the system name and, unless in caller memory, the record.
void release_record(qxshmobject *object);

// How long an attach waits for the creator to give an existing object its
// size: polls of kSizeWaitStepMicros, kSizeWaitSteps of them.
constexpr uint64_t kSizeWaitStepMicros = 2000;
constexpr int kSizeWaitSteps = 500;

} // namespace qxshm

#endif
