/* Link core, session (link records, greeting, features, opening, select, yield, tables).
 *
 * Link records and the link layer.
 *
 * A link is one link_record: the caller's handle for one bidirectional token
 * stream. With it go its device_record (the stream controller between the
 * link and its device, shared with duplicates of the link) and its
 * link_user_block (number, name, user data). The core_link_env of an
 * environment numbers the links and keeps them in a tree from link number
 * to link; everything the link core allocates for links and callers (links,
 * atoms, names) goes through its mempool.
 *
 * The exported QX functions of this module are declared in link/velotrix.h
 * (section "Link objects"); the internal ones here.
 *
 * Nothing here locks: the links of one environment are used by one thread at
 * a time. */
#ifndef VELOTRIX_LINK_SESSION_LINK_RECORD_H
#define VELOTRIX_LINK_SESSION_LINK_RECORD_H

#include "base/alloc.h"
#include "base/rbtree.h"
#include "link/bytes/queue.h"
#include "link/bytes/queue_stack.h"
#include "link/tokens/streams.h"
#include "link/velotrix.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct write_stream;
struct mark_pool;

/* The allocation pair of a link layer, from the environment's. */
typedef struct mempool {
    qxallocate_fn allocate;
    qxrelease_fn release;
} mempool;

/* One per environment: made by QXInit (with the environment's allocate) and
 * freed by QXDeinit through its own release. The environment closes its
 * links before. */
struct core_link_env {
    environment_record *environment; /* the owner */
    int64_t last_number;             /* of the newest link; 0 at start */
    qxrbt_dict *links;               /* link number -> link_record */
    qxqueue_memstruct *queue_memory; /* for every link's queues */
    queue_stack_kit *queue_kit;      /* shared by every link's queue stack */
    mempool pool;
};

/* Made with each link (QXMake, QXDuplicateLink) from the link layer's
 * mempool and freed with it. The link owns the block it holds at its end. */
struct link_user_block {
    int64_t number;              /* as given when the link was made */
    char *name;                  /* owned; NULL when none */
    void *data;
    link_user_function function; /* called with the link when it is destroyed */
};

/* Made with a link (QXMake) from the link layer's mempool, shared by its
 * duplicates (references) and freed by QXDestroy with the last of them. */
typedef struct device_record {
    int64_t room;            /* bytes still free in the current write window */
    int64_t size;            /* size of the current write window */
    uint8_t *cursor;         /* next write position in the window */
    uint8_t *buffer;         /* the window: the device's own, or the link's
                                2048-byte buffer for a link without device */
    int64_t written;         /* bytes handed to the device */
    void *context;           /* the device object */
    device_main function;    /* NULL for a link without device */
    int64_t references;      /* links sharing the record */
    int64_t pending_message; /* the one message a link without device holds */
    int64_t pending_argument;
    uint16_t loopback;       /* 1 after QXMakeLoopback */
    struct sync_condition *has_data; /* made on first use; NULL when made */
} device_record;

/* Bytes kept for the embedded read stream (the token reader's record). */
#define QXLINK_READ_STREAM_AREA 320
#define QXLINK_ENV_ID_SIZE 256
#define QXLINK_OWN_BUFFER_SIZE 2048

/* Made by QXMake or QXDuplicateLink (AllocLink) and freed by QXDestroy
 * (DeallocLink); the environment destroys every link still left at its end. */
struct link_record {
    /* The token reader's record, owned by the link: zeroed when the link is
     * made, built when it is activated (link/session/greeting.cpp), copied
     * for a duplicate and deconstructed with the link; it keeps its area of
     * QXLINK_READ_STREAM_AREA bytes whatever its own size. */
    union {
        struct read_stream read_stream;
        uint64_t read_stream_area[QXLINK_READ_STREAM_AREA / 8];
    };
    struct write_stream *write_stream; /* NULL until activation; shared with duplicates */
    device_record *device;             /* shared with duplicates */
    queue_stack queues;                /* its first word is the bottom queue */
    link_user_block *user_block;
    core_link_env *core;
    int32_t error;                     /* 10 when made, 0 when good */
    char peer_env_id[QXLINK_ENV_ID_SIZE];
    int32_t valid;                     /* 1 while usable */
    struct mark_pool *mark_pool;       /* NULL until the first mark */
    struct symbol_variant_env *symbols;
    int64_t number;                    /* the key in the link tree, whatever the user block says */
};

/* ---- Allocator front ------------------------------------------------------ */
void init_mempool(mempool *pool, qxallocate_fn allocate, qxrelease_fn release);
qxrelease_fn release_mempool(mempool *pool);
qxallocate_fn GetAllocator(mempool *pool);
qxrelease_fn GetDeallocator(mempool *pool);
/* A size of 0 is 1; a failed allocation is tried once more. */
void *GeneralAlloc(mempool *pool, uint64_t size);
void GeneralDealloc(mempool *pool, void *memory);
/* The same through a core_link_env's mempool (queue-stack kit shape). */
void *pool_alloc(void *core, uint64_t size);
void pool_dealloc(void *core, void *memory);
/* The same in the shape of the stream records' memory stacks; the context
 * is a mempool. */
void *general_push(void *pool, uint64_t size, int64_t flag);
void general_pop(void *pool, void *memory);
link_record *AllocLink(mempool *pool);
void DeallocLink(mempool *pool, link_record *link);
/* Memory for one read_mark (link/tokens/marks.h) outside the environment's
 * mark pool, to be filled by QXConstructMark and, once ended by
 * QXDeconstructMark, given back with DeallocMark; NULL without memory. */
read_mark *AllocMark(mempool *pool);
void DeallocMark(mempool *pool, read_mark *mark);
int64_t AllocCheck(void);
void *array_memset(void *memory, int byte, int64_t n);

/* Atoms: memory handed to a caller, an 8-byte header holding the usable size
 * (length rounded up to a multiple of 8), then the data, whose address the
 * caller sees. */
void *AllocAtom(mempool *pool, uint64_t length, uint64_t *size);
void DeallocAtom(mempool *pool, void *atom);
/* The same atom when its size is greater than length; otherwise a new atom
 * holding the old one's bytes (the old one freed); NULL when the new atom
 * cannot be made (the old one left as it was). */
void *ReallocAtom(mempool *pool, void *atom, uint64_t length, uint64_t *size);

/* The frame callback every link gives its queue stack: forks the queue on a
 * copy and destroys it when its frame leaves the stack. */
int link_queue_callback(int operation, dk_payload *payload, dk_stack *source);

#ifdef __cplusplus
}
#endif

#endif
