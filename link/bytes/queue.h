/* Link core, byte transport (queues, the queue stack, the link stream).
 *
 * Byte queue: a growable first-in-first-out store of bytes in a chain of
 * reference-counted blocks, with several independent readers (forks) on one
 * body, saved reading positions (marks), an optional producer that is asked
 * for more bytes when a reader reaches the end, and a borrowed read window
 * through which a caller takes bytes by pointer. Default blocks freed from
 * the chain are kept as the body's spares for the next ones; the same
 * spares lend memory that a caller keeps for a while (qxqueue_lend). A
 * local queue lives in its caller's memory with its first block and marks.
 *
 * Results: -2 stands for a NULL argument or exhausted memory, -1 for nothing
 * to read or a step that is not possible at this place, unless a function's
 * comment says otherwise. A queue and its forks are used by one thread at a
 * time; nothing here locks.
 *
 * Also here: four small byte-search and byte-copy functions.
 *
 * Plain C. */
#ifndef VELOTRIX_LINK_BYTES_QUEUE_H
#define VELOTRIX_LINK_BYTES_QUEUE_H

#include "base/alloc.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QXQUEUE_MAGIC 0xABEDF0Bu
#define QXQUEUE_DEFAULT_BLOCK_SIZE 4096
/* The most bytes of data a body keeps in spare blocks for reuse, unless
 * its recent rounds held more (qxqueue_body). */
#define QXQUEUE_SPARE_BYTES (2 << 20)

typedef struct qxqueue qxqueue;
typedef struct qxqueue_block qxqueue_block;
typedef struct qxqueue_body qxqueue_body;
typedef struct qxqueue_mark qxqueue_mark;

/* The allocator pair every queue is made with. Every handle begins with the
 * same two fields, so a handle can stand in for one (qxqueue_get_memstruct).
 * Made by qxqueue_new_memstruct and freed by qxqueue_destroy_memstruct (its
 * owner, for a link, is the core_link_env). */
typedef struct qxqueue_memstruct {
    qxallocate_fn allocate;
    qxrelease_fn release;
} qxqueue_memstruct;

/* Makes the data of a new block: sets *data and *context and answers the
 * block's length in bytes, or -2 when no memory is left. */
typedef int64_t (*qxqueue_block_alloc_fn)(qxqueue *queue, uint8_t **data, void **context);
/* Releases a block's data (block header, data, context from the allocator). */
typedef void (*qxqueue_block_free_fn)(qxqueue_block *block, uint8_t *data, void *context);
/* Asked for more bytes when a reader reaches the end. Answers:
 *   < 0            never more; the producer is dropped from the handle;
 *   0, no data     nothing now; asked again at the next read at the end;
 *   n > 0 and data a block of n bytes of its own (released through the
 *                  handle's block release function with *context);
 *   n > 0, no data it has appended n bytes to this queue itself with puts. */
typedef int64_t (*qxqueue_producer_fn)(qxqueue *queue, uint8_t **data, void **context);

/* Handed to the constructors; copied, the caller keeps its own. */
typedef struct qxqueue_block_ops {
    qxqueue_block_alloc_fn block_alloc;
    qxqueue_block_free_fn block_free;
    qxqueue_producer_fn producer;
    void *user_value; /* kept in the handle; the queue never reads it */
} qxqueue_block_ops;

/* One block of the chain. Made by the handle that adds it (or from a
 * producer's data), shared by every handle of the body and freed from the
 * front of the chain once its reference count is 0. */
struct qxqueue_block {
    qxqueue_block *next;
    uint8_t *data;
    int64_t refcount;  /* handles not yet past it + marks standing in it */
    int64_t length;    /* bytes of data in the block */
    void *context;     /* from the block allocator or producer */
    qxqueue_block_free_fn block_free;
    qxrelease_fn header_release;
    uint64_t sequence;
    uint8_t wrapped;   /* made after the sequence counter reached its maximum */
    uint8_t inline_data; /* a default block: header and data in one allocation,
                            kept among the body's spares when freed */
    uint8_t large;       /* a default block made larger for an expected put */
    uint8_t local;       /* a local queue's own block (qxqueue_local): never freed */
};

/* The state all handles of one queue share. Made with the first handle,
 * freed (with every block) when the last handle is destroyed. */
struct qxqueue_body {
    int64_t handle_count;
    int64_t pending_refs;  /* references of marks saved before any block */
    qxqueue_block *first;
    qxqueue_block *last;
    uint8_t *write_pos;    /* next byte to write, inside the last block */
    uint8_t *write_limit;  /* end of the last block's data */
    uint64_t next_sequence;
    qxqueue_block *spares; /* freed default blocks for the next ones, newest first */
    qxqueue_block *large_spares; /* the same for blocks made larger */
    int64_t spare_bytes;   /* the data of both, at most spare_limit */
    int64_t expected;      /* bytes announced by qxqueue_expect for the next block */
    int64_t lent_bytes;    /* memory lent by qxqueue_lend and not taken back */
    qxqueue_block *local_block; /* a local queue's own block while out of the chain */
    uint8_t local;         /* lies in a qxqueue_local: never freed */
    /* Data held in the chain, and the most the chain and the memory lent
     * held this round. A round ends
     * when the chain is down to the block it frees. A round above the spare
     * limit raises the limit to its peak, so that a body that moves large
     * transfers keeps their blocks; after 16 rounds in a row below half of
     * it the limit comes down to the largest of them, never below
     * QXQUEUE_SPARE_BYTES. */
    int64_t chain_bytes;
    int64_t round_peak;
    int64_t spare_limit;   /* 0 until a round raises it: QXQUEUE_SPARE_BYTES */
    int64_t quiet_rounds;  /* rounds in a row below the limit */
    int64_t quiet_peak;    /* the largest of them */
};

/* One reader handle. Allocated by qxqueue_new, qxqueue_newfork and
 * qxqueue_clear and freed by qxqueue_destroy, or built in the caller's
 * memory by qxqueue_construct (then qxqueue_destroy leaves the memory). */
struct qxqueue {
    qxallocate_fn allocate;
    qxrelease_fn release;
    qxqueue_block *current;   /* block holding the reader; NULL until started */
    int64_t block_size;
    qxqueue_block_alloc_fn block_alloc;
    qxqueue_block_free_fn block_free;
    qxqueue_producer_fn producer;
    void *user_value;
    uint8_t *pos;             /* next byte to read; NULL until started */
    uint8_t *limit;           /* end of the read window [pos, limit) */
    qxqueue_body *body;
    int64_t outstanding_marks;
    void *user_data;
    uint16_t caller_memory;   /* 1: built in the caller's memory; 2: a qxqueue_local */
    uint32_t magic;
    uint8_t borrowed;
    uint8_t borrow_enabled;
};

/* Marks and data bytes a local queue keeps in its own memory. */
#define QXQUEUE_LOCAL_MARKS 4
#define QXQUEUE_LOCAL_BYTES 256

/* A queue whose handle, body, first block and first marks lie in the
 * caller's memory, for a short-lived queue of a few bytes: nothing is
 * allocated until it holds more than QXQUEUE_LOCAL_BYTES or more than
 * QXQUEUE_LOCAL_MARKS marks of its handle are out at once. Built by
 * qxqueue_construct_local, ended by qxqueue_destroy (which leaves the
 * memory); forks of it are destroyed before it. */
typedef struct qxqueue_local qxqueue_local;

/* A saved position. Allocated by qxqueue_savemark and
 * qxqueue_savemark_from_offset, or built in caller memory by
 * qxqueue_construct_and_savemark; given back with qxqueue_discardmark, which
 * must happen before its handle is destroyed. */
struct qxqueue_mark {
    qxqueue *handle;
    qxqueue_block *block;  /* NULL when saved before the queue had a block */
    uint8_t *position;
    uint16_t caller_memory; /* 1: the caller's; 2: one of a local queue's own */
};

struct qxqueue_local {
    qxqueue queue;          /* first: the handle stands for the whole */
    qxqueue_body body;
    qxqueue_block block;
    qxqueue_mark marks[QXQUEUE_LOCAL_MARKS];
    uint32_t marks_out;     /* bit i: marks[i] is in use */
    uint8_t data[QXQUEUE_LOCAL_BYTES];
};

/* ---- Allocators and construction ---------------------------------------- */
qxqueue_memstruct *qxqueue_new_memstruct(qxallocate_fn allocate, qxrelease_fn release);
void qxqueue_destroy_memstruct(qxqueue_memstruct *memstruct);

int64_t qxqueue_default_block_alloc(qxqueue *queue, uint8_t **data, void **context);
void qxqueue_default_block_free(qxqueue_block *block, uint8_t *data, void *context);

/* error: 0, or 8 when memory is short. A block size of 0 or less is 4096. */
qxqueue *qxqueue_new(qxqueue_memstruct *memstruct, const qxqueue_block_ops *ops,
                     int64_t block_size, void *user_data, int *error);
qxqueue *qxqueue_new_with_allocators(qxallocate_fn allocate, qxrelease_fn release,
                                     const qxqueue_block_ops *ops, int64_t block_size,
                                     void *user_data, int *error);
/* -3 when built, -2 for a NULL memstruct or memory or when memory is short. */
int qxqueue_construct(qxqueue_memstruct *memstruct, qxqueue *memory,
                      const qxqueue_block_ops *ops, int64_t block_size, void *user_data);
/* -3 when built, -2 for a NULL memstruct or memory. Default blocks, the
 * default block size after the local block. */
int qxqueue_construct_local(qxqueue_memstruct *memstruct, qxqueue_local *memory);
/* 1 (also for NULL); 0, with nothing done, while marks of the handle are out. */
int qxqueue_destroy(qxqueue *queue);
/* A new empty handle with the same settings; the old one is destroyed. NULL
 * on failure, the old handle then left as it was. */
qxqueue *qxqueue_clear(qxqueue *queue);
qxqueue_memstruct *qxqueue_get_memstruct(qxqueue *queue);
int qxqueue_update_queue(qxqueue *queue);
int qxqueue_ok(const qxqueue *queue);

/* ---- Writing ------------------------------------------------------------ */
int qxqueue_putc(qxqueue *queue, int byte);
int64_t qxqueue_putn(qxqueue *queue, const void *bytes, int64_t count);
int64_t qxqueue_putv(qxqueue *queue, const void *bytes, int64_t element_size, int64_t element_count);
/* Announces that the next count bytes are put in one go: when they do not
 * fit in the last block, the block added for them holds all of the rest,
 * so that they are read back with one copy (default blocks only; without
 * memory for it they go block by block). Allocates nothing; 1, or 0 for
 * NULL. */
int qxqueue_expect(qxqueue *queue, int64_t count);
/* The put window [qxqueue_putstart, qxqueue_putend): bytes written there
 * directly are committed by qxqueue_putstop with the new write position,
 * which must lie inside the window (else NULL and nothing changes). */
uint8_t *qxqueue_putstart(qxqueue *queue);
uint8_t *qxqueue_putend(qxqueue *queue);
uint8_t *qxqueue_putstop(qxqueue *queue, uint8_t *position);

/* ---- Lent memory ---------------------------------------------------------- */
/* At least bytes bytes of memory for a caller to keep, taken from the
 * body's large spares when one fits, else allocated with the handle's
 * allocator (its header in front, as a default block's); NULL when memory
 * is short. Given back with qxqueue_take_back, to this or any queue of the
 * same allocators; a NULL queue then frees it. */
void *qxqueue_lend(qxqueue *queue, int64_t bytes);
void qxqueue_take_back(qxqueue *queue, void *memory);

/* ---- Reading ------------------------------------------------------------ */
int qxqueue_getc(qxqueue *queue);
int qxqueue_peekc(qxqueue *queue);
int64_t qxqueue_getn(qxqueue *queue, void *buffer, int64_t count);
int qxqueue_ungetc(qxqueue *queue, int byte);
int64_t qxqueue_ungetn(qxqueue *queue, const void *bytes, int64_t count);
int qxqueue_isempty(qxqueue *queue);
int64_t qxqueue_amount_left_in_queue(qxqueue *queue);
/* The same, the count stopping at the first block that reaches limit: at
 * least limit when that many bytes are left, without a walk over the rest. */
int64_t qxqueue_amount_left_up_to(qxqueue *queue, int64_t limit);
int qxqueue_at_beginning(qxqueue *queue);
uint8_t *qxqueue_tell(qxqueue *queue);
uint8_t *qxqueue_size(qxqueue *queue);
uint8_t *qxqueue_get_byte_from_offset(qxqueue *queue, int64_t n);
int qxqueue_seektoend(qxqueue *queue);

/* ---- Marks -------------------------------------------------------------- */
qxqueue_mark *qxqueue_savemark(qxqueue *queue);
qxqueue_mark *qxqueue_construct_and_savemark(qxqueue *queue, qxqueue_mark *memory);
int qxqueue_discardmark(qxqueue_mark *mark);
int qxqueue_seek(qxqueue_mark *mark);
int qxqueue_seek_to_offset(qxqueue_mark *mark, int64_t n);
qxqueue_mark *qxqueue_savemark_from_offset(qxqueue *queue, int64_t n);
int qxqueue_compare_marks(qxqueue_mark *a, qxqueue_mark *b);
int64_t qxqueue_amount_between_marks(qxqueue_mark *a, qxqueue_mark *b);
int qxqueue_mark_is_on_next_byte(qxqueue_mark *mark);
int64_t qxqueue_outstanding_marks(qxqueue *queue);

/* Appends the source's bytes from its reader up to the mark to the
 * destination and leaves the source's reader at the mark; 1. On failure 0,
 * with the destination and the source's reader as they were. */
int qxqueue_transfer(qxqueue *destination, qxqueue *source, qxqueue_mark *mark);

/* ---- Borrowed read window ----------------------------------------------- */
void qxqueue_borrow_some(qxqueue *queue, uint8_t **start, uint8_t **end);
void qxqueue_return_rest(qxqueue *queue, uint8_t *position);
void qxqueue_disable_borrow(qxqueue *queue);
void qxqueue_enable_borrow(qxqueue *queue);
int qxqueue_borrowed(qxqueue *queue);

/* ---- Forks and user data ------------------------------------------------ */
/* error: 0, 8 when memory is short, 32 for a NULL handle. */
qxqueue *qxqueue_newfork(qxqueue *queue, void *user_data, int *error);
void *qxqueue_userdata(qxqueue *queue);
int qxqueue_setuserdata(qxqueue *queue, void *user_data);
int64_t qxqueue_sibling_count(qxqueue *queue);
int qxqueue_are_siblings(qxqueue *a, qxqueue *b);

/* ---- Byte functions ----------------------------------------------------- */
/* The first of count bytes equal to value (as a byte), NULL when none. */
void *qxmemchr(const void *bytes, int value, int64_t count);
/* Copies the bytes before the first stop byte among the first count (all of
 * them when there is none); answers how many. */
int64_t like_memccpy3(void *destination, const void *source, int stop, int64_t count);
/* The same result; briefly writes the stop byte into the last source byte
 * while it scans, so the source must be writable. */
int64_t like_memccpy2(void *destination, void *source, int stop, int64_t count);
/* Copies the first byte whatever it is, then on until count bytes are copied
 * or the next byte is the stop byte; answers how many. A stop byte in the
 * first place is copied alone (1), where the two others copy nothing. */
int64_t like_memccpy0(void *destination, const void *source, int stop, int64_t count);

#ifdef __cplusplus
}
#endif

#endif
