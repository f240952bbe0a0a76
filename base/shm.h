/* Shared-memory objects: named blocks of memory shared between processes and
 * mapped into the caller's address space for reading and writing.
 *
 * Which kind of system object carries them is decided once per qxshmenv by
 * a probe: POSIX shared memory ("/" and the name) when it works, System V
 * shared memory (keyed by ftok of the file "/tmp/" and the name, project 8)
 * when POSIX shared memory is missing from the system, otherwise a backend
 * that refuses everything. The environment holds the chosen backend's
 * operations; every object points back to its environment.
 *
 * Names are single path components (not "", "." or "..", no "/", at most
 * 255 bytes). Objects are made with mode 0600, readable and writable by
 * their owner only, and an existing object is attached only when the
 * effective user owns it. Attaching to an existing object that is smaller
 * than the size asked waits briefly for its creator to size it, and fails
 * (status 3) when it stays smaller. A failure removes only a system object
 * that the failing call itself created.
 *
 * Once a destruction has let the system object go (handle -1), the record
 * holds nothing more and a further destruction only releases memory. */
#ifndef VELOTRIX_BASE_SHM_H
#define VELOTRIX_BASE_SHM_H

#include <stdint.h>

#include "base/alloc.h"
#include "link/velotrix.h" /* the thread_env typedef */

#ifdef __cplusplus
extern "C" {
#endif

/* Status codes written through the makers' status out-argument (which may be
 * NULL everywhere). */
enum {
    QXSHM_ATTACHED = 1, /* the object existed and was attached */
    QXSHM_CREATED = 2,  /* the object was created (zero-filled, of the size) */
    QXSHM_ERROR = 3,    /* error (also the value while work is under way) */
    QXSHM_DENIED = 4    /* permission denied: the object exists and may not be used */
};

/* Answers of the probe, also accepted by qxshm_set_backend_override. */
enum {
    QXSHM_BACKEND_POSIX = 1,
    QXSHM_BACKEND_SYSV = 2,
    QXSHM_BACKEND_NONE = 4
};

typedef struct qxshmenv qxshmenv;

/* One object. Made with its environment's allocate by qxshmobject_new or
 * qxshmobject_open (released by qxshmobject_destroy or
 * qxshmobject_completely_destroy), or laid into the caller's 56 bytes by
 * qxshmobject_initialize (the caller keeps the storage). The record owns its
 * system name. */
typedef struct qxshmobject {
    qxshmenv *environment;
    int32_t caller_memory; /* 1: made by qxshmobject_initialize in the caller's storage */
    int32_t existed;       /* 1: the system object existed before and was attached */
    int32_t mode;          /* 1 made by new or initialize, 2 made by open */
    int32_t remove;        /* 1 once a complete destruction was asked */
    void *address;         /* where the block is mapped; NULL once let go */
    uint64_t size;         /* the mapped size in bytes */
    int32_t handle;        /* POSIX descriptor or System V segment id; -1 once let go */
    int32_t key;           /* System V key */
    char *system_name;     /* POSIX "/" and the name; System V "/tmp/" and the name */
} qxshmobject;

typedef qxshmobject *(*qxshm_new_fn)(qxshmenv *env, const char *name, uint64_t size, int32_t *status);
typedef qxshmobject *(*qxshm_initialize_fn)(qxshmenv *env, void *storage, const char *name, uint64_t size,
                                            int32_t *status);
typedef void (*qxshm_destroy_fn)(qxshmobject *object);
typedef void *(*qxshm_address_fn)(qxshmobject *object);

/* Made by qxshmenv_new with the caller's pair and freed by
 * qxshmenv_destroy; its thread_env (for names) is made with the same pair.
 * The operations are those of the backend the probe chose. */
struct qxshmenv {
    qxallocate_fn allocate;
    qxrelease_fn release;
    thread_env *threads;
    qxshm_new_fn new_object;
    qxshm_initialize_fn initialize;
    qxshm_new_fn open;
    qxshm_destroy_fn destroy;
    qxshm_destroy_fn safe_destroy;
    qxshm_destroy_fn completely_destroy;
    qxshm_address_fn address;
    int32_t backend; /* the probe's answer: 1 POSIX, 2 System V, 4 none */
};

/* The probe: 1 when a POSIX object can be made (also for a NULL thread_env
 * and when no probe name can be drawn), 2 when POSIX shared memory is not
 * implemented but a System V segment can be made, 4 otherwise. The probe's
 * objects are removed at once. */
int probe_shm_backend(thread_env *env);

/* Test seam: makes the probe answer the given backend (1, 2 or 4) without
 * looking; 0 lets the probe look again. Answers the previous setting. */
int qxshm_set_backend_override(int backend);

/* NULL when either function is NULL, memory runs out or the thread_env
 * cannot be made. */
qxshmenv *qxshmenv_new(qxallocate_fn allocate, qxrelease_fn release);
/* Objects made from the environment must be destroyed first. NULL does
 * nothing. */
void qxshmenv_destroy(qxshmenv *env);

/* Makes or attaches the object name of size bytes. NULL with status 3 for a
 * NULL environment or name, a bad name or size 0. */
qxshmobject *qxshmobject_new(qxshmenv *env, const char *name, uint64_t size, int32_t *status);
/* The same into the caller's storage (sizeof(qxshmobject), 56 bytes). */
qxshmobject *qxshmobject_initialize(qxshmenv *env, void *storage, const char *name, uint64_t size,
                                    int32_t *status);
/* As qxshmobject_new, the record marked as opened (mode 2): a plain destroy
 * leaves a System V segment in place. */
qxshmobject *qxshmobject_open(qxshmenv *env, const char *name, uint64_t size, int32_t *status);

/* Unmaps (detaches) and closes the object; removes the system object when
 * this record created it (POSIX: always; System V: when made by new), or
 * when a complete destruction was asked; releases the name and, unless it
 * lies in caller memory, the record. NULL does nothing. */
void qxshmobject_destroy(qxshmobject *object);
/* The same, keeping the record and its name for the caller. */
void qxshmobject_safe_destroy(qxshmobject *object);
/* Destroys the object and always removes the system object. */
void qxshmobject_completely_destroy(qxshmobject *object);
/* The mapped address; NULL for NULL (and always for the refusing backend). */
void *qxshmobject_get_address(qxshmobject *object);

/* Removes a named object without mapping it, with the backend the probe
 * chooses: POSIX: shm_unlink of the name as passed; System V: the name is the
 * one given to the makers (a leading "/" is dropped): the segment of the key
 * file "/tmp/" and the name is removed when this user owns it, and so is the
 * key file. NULL does nothing. */
void qxshmobject_completely_destroy_by_name(const char *name);

#ifdef __cplusplus
}
#endif

#endif
