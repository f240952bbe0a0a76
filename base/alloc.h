/* Allocation: the allocator pair every record is made with, the default
 * members, the allocation checks a caller can track its own blocks with, and
 * the assertion report. The two allocator function types are declared in
 * link/velotrix.h (section "Allocation hooks"). */
#ifndef VELOTRIX_BASE_ALLOC_H
#define VELOTRIX_BASE_ALLOC_H

#include "link/velotrix.h"

#include <stdint.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The two functions a record is made with and frees itself through. Every
 * record that takes one keeps them as its first two fields and never changes
 * them after creation. */
/* The assertion report: prints "VeloTrix assertion failed: %s, line %s\n\t%s\n"
 * with the file, the line and the expression on standard error. */
int __velotrix__assert(const char *expression, const char *file, const char *line);

typedef struct allocator_pair {
    qxallocate_fn allocate;
    qxrelease_fn release;
} allocator_pair;

void *qxstd_clib_allocator(uint64_t size);
void qxstd_clib_deallocator(void *memory);
void *qxstd_clib_reallocator(void *memory, uint64_t size);

/* Initial values of the object runtime's class-wide hooks. */
void *qxallocator(uint64_t size);
void qxdeallocator(void *memory);

/* Allocation checks. The tracker lies in the caller's storage and is laid out
 * like a block header, so it is the head node of a circular list of tracked
 * blocks (newest first). A tracked block is the caller's allocation of
 * size + 42 bytes: a 40-byte header, the user's bytes, then "<" and ">". */
typedef int64_t (*qxalloc_report_fn)(int64_t phase, int64_t *scratch, void *block_header);

typedef struct qxalloc_header {
    uint64_t serial;
    struct qxalloc_header *next;     /* towards older blocks */
    struct qxalloc_header *previous; /* towards newer blocks */
    uint64_t total_size;
    uint64_t tag;
} qxalloc_header;

typedef struct qxalloc_tracker {
    uint64_t next_serial;
    qxalloc_header *first; /* newest block, or the tracker itself */
    qxalloc_header *last;  /* oldest block, or the tracker itself */
    uint64_t live_count;
    qxalloc_report_fn report;
} qxalloc_tracker;

void alloc_init(qxalloc_tracker *tracker, qxalloc_report_fn report);
uint64_t _alloc_preflight(qxalloc_tracker *tracker, uint64_t size);
void *_alloc_postflight(qxalloc_tracker *tracker, void *block, uint64_t total_size, uint64_t tag);
void *_free_preflight(qxalloc_tracker *tracker, void *user_address);
uint64_t alloc_check(qxalloc_tracker *tracker, uint64_t tag);
void alloc_deinit(qxalloc_tracker *tracker);

void qxmemcpy_does_nothing(void);

#ifdef __cplusplus
}
#endif

#endif
