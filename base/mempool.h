/* qxmempool: equal-sized blocks handed out by index and taken back without
 * being released. Blocks are made in one batch at creation and again, the
 * slot count doubling, whenever all are in use; a block never moves and
 * keeps its index for the pool's life. */
#ifndef VELOTRIX_BASE_MEMPOOL_H
#define VELOTRIX_BASE_MEMPOOL_H

#include <stdint.h>
#include <stddef.h>

#include "base/alloc.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Called once on every new block; must answer 1. */
typedef int (*qxmempool_init_fn)(void *block);
/* Consulted by qxmempool_free; must answer 1 for the block to be taken back. */
typedef int (*qxmempool_release_check_fn)(void *block, uint64_t index);
/* Called on every block before the pool releases it. */
typedef void (*qxmempool_fini_fn)(void *block);

/* One block and its state; made and released by the pool. */
typedef struct qxmempool_slot {
    void *block;
    uint64_t index;  /* position in the slot array */
    int32_t in_use;  /* 1 handed out, 0 free */
} qxmempool_slot;

/* Made by qxmempool_create and released with all its slots and blocks by
 * qxmempool_destroy, through its own allocator pair. */
typedef struct qxmempool {
    qxallocate_fn allocate;
    qxrelease_fn release;
    qxmempool_slot **slots;
    uint64_t slot_count;
    uint64_t block_size;
    qxmempool_init_fn init;                   /* may be NULL */
    qxmempool_release_check_fn release_check; /* may be NULL */
    qxmempool_fini_fn fini;                   /* may be NULL */
} qxmempool;

/* A pool of `count` free blocks (count at least 1), or NULL when an
 * allocator function is missing, count is 0, or an allocation or init
 * fails (nothing is then left over). */
qxmempool *qxmempool_create(qxallocate_fn allocate, qxrelease_fn release, uint64_t block_size, uint64_t count,
                            qxmempool_init_fn init, qxmempool_release_check_fn release_check,
                            qxmempool_fini_fn fini);
void qxmempool_destroy(qxmempool *pool);

/* The first free block in index order, marked in use, its index written
 * out; the pool doubles when every block is in use. NULL when an argument
 * is NULL or growth fails (the pool is then unchanged). */
void *qxmempool_get_free(qxmempool *pool, uint64_t *index);
/* The block of a slot, in use or not; NULL for an index out of range. */
void *qxmempool_get(qxmempool *pool, uint64_t index);
/* Marks the slot free (the block keeps its contents): 1, or 0 for a NULL
 * pool, an index out of range or a refusing release check. */
int qxmempool_free(qxmempool *pool, uint64_t index);

#ifdef __cplusplus
}
#endif

#endif
