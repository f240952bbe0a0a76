// Link core, byte transport (queues, the queue stack, the link stream).
//
// Byte queue: blocks, readers, marks, producer, transfer and the byte
// functions. See queue.h for the contract of each exported function.
#include "link/bytes/queue.h"

#include <cstring>
#include <initializer_list>

namespace {

using block_t = qxqueue_block;
using body_t = qxqueue_body;

// A reading position: a block and an address inside it, or {NULL, NULL} on
// a queue that has no block yet.
struct place {
    block_t *block;
    uint8_t *at;
};

inline bool ptr_less(const void *a, const void *b)
{
    return reinterpret_cast<uintptr_t>(a) < reinterpret_cast<uintptr_t>(b);
}

inline uint8_t *block_end(const block_t *b) { return b->data + b->length; }

// The end of the bytes that may be read in a block: the write position in
// the last block, the whole data in every other.
inline uint8_t *readable_end(const body_t *body, const block_t *b)
{
    return b == body->last ? body->write_pos : block_end(b);
}

// A handle that has not started is counted in every block from the first
// on, so for reference counting it stands in the first block.
inline block_t *effective_current(const qxqueue *q)
{
    return q->current ? q->current : q->body->first;
}

// qxqueue_update_queue without the argument check.
inline void refresh(qxqueue *q)
{
    body_t *body = q->body;
    block_t *cur = q->current;
    if (!cur) {
        cur = body->first;
        if (!cur)
            return;
        q->current = cur;
        q->pos = cur->data;
    } else if (!q->pos) {
        q->pos = cur->data;
    }
    q->limit = cur == body->last ? body->write_pos : block_end(cur);
}

// Where the data of a default block starts after its header.
constexpr size_t kInlineHeader = (sizeof(block_t) + 63) & ~size_t{63};

// Whether a handle's blocks are the default ones, made here with their data
// inside the header's allocation.
inline bool default_blocks(const qxqueue *q)
{
    return q->block_alloc == qxqueue_default_block_alloc && q->block_free == qxqueue_default_block_free;
}

// Large spares looked at for one that fits.
constexpr int kLargeSearch = 8;

// Takes a spare out of its list: of the default size, the newest spare of
// that size; larger, one of the newest large spares that holds wanted bytes
// and not more than twice as many. NULL when none fits.
block_t *take_spare(body_t *body, int64_t wanted, bool large)
{
    block_t **at = large ? &body->large_spares : &body->spares;
    for (int looked = 0; *at && looked < (large ? kLargeSearch : 1); ++looked, at = &(*at)->next) {
        block_t *b = *at;
        if (large ? b->length >= wanted && b->length / 2 <= wanted : b->length == wanted) {
            *at = b->next;
            body->spare_bytes -= b->length;
            return b;
        }
    }
    return nullptr;
}

// A default block for the handle that holds at least wanted bytes (large:
// more than its block size, for a put announced with qxqueue_expect or
// memory lent): a spare of the body, or one allocation for header and
// data. NULL when memory is short.
block_t *new_inline_block(qxqueue *q, int64_t wanted, bool large)
{
    body_t *body = q->body;
    block_t *b = take_spare(body, wanted, large);
    int64_t length = b ? b->length : wanted;
    if (!b) {
        b = static_cast<block_t *>(q->allocate(kInlineHeader + static_cast<uint64_t>(wanted)));
        if (!b)
            return nullptr;
        b->header_release = q->release;
    }
    qxrelease_fn release = b->header_release;
    std::memset(b, 0, sizeof *b);
    b->header_release = release;
    b->data = reinterpret_cast<uint8_t *>(b) + kInlineHeader;
    b->length = length;
    b->inline_data = 1;
    b->large = large ? 1 : 0;
    return b;
}

void release_block(block_t *b)
{
    qxrelease_fn header_release = b->header_release;
    if (b->block_free)
        b->block_free(b, b->data, b->context);
    header_release(b);
}

// Frees spare blocks, the large ones first, until the body keeps at most
// limit bytes in them.
void trim_spares(body_t *body, int64_t limit)
{
    for (block_t **list : {&body->large_spares, &body->spares})
        while (body->spare_bytes > limit && *list) {
            block_t *b = *list;
            *list = b->next;
            body->spare_bytes -= b->length;
            release_block(b);
        }
}

inline int64_t spare_limit(const body_t *body)
{
    return body->spare_limit > 0 ? body->spare_limit : QXQUEUE_SPARE_BYTES;
}

// The chain grew or memory was lent: the round's peak follows what the body
// holds.
inline void note_held(body_t *body)
{
    const int64_t held = body->chain_bytes + body->lent_bytes;
    if (held > body->round_peak)
        body->round_peak = held;
}

// Rounds in a row that stay below the spare limit before it comes down to
// the largest of them.
constexpr int64_t kQuietRounds = 16;

// The chain is down to one block: a round ends. A round that held more
// than the spare limit raises it to what it held; after kQuietRounds
// rounds in a row that held less than half of it the limit comes down to
// the largest of them (never below QXQUEUE_SPARE_BYTES) and the spares
// above it are freed.
void end_round(body_t *body)
{
    const int64_t peak = body->round_peak;
    body->round_peak = body->chain_bytes + body->lent_bytes;
    const int64_t limit = spare_limit(body);
    if (peak >= limit / 2) {
        if (peak > limit)
            body->spare_limit = peak;
        body->quiet_rounds = 0;
        body->quiet_peak = 0;
        return;
    }
    if (peak > body->quiet_peak)
        body->quiet_peak = peak;
    if (++body->quiet_rounds < kQuietRounds)
        return;
    body->spare_limit = body->quiet_peak > QXQUEUE_SPARE_BYTES ? body->quiet_peak : QXQUEUE_SPARE_BYTES;
    body->quiet_rounds = 0;
    body->quiet_peak = 0;
    trim_spares(body, body->spare_limit);
}

// A block leaves the chain: a default block goes among the spares while
// they stay within the limit, any other is freed.
void keep_or_release(body_t *body, block_t *b)
{
    if (b->inline_data && body->spare_bytes + b->length <= spare_limit(body)) {
        block_t **list = b->large ? &body->large_spares : &body->spares;
        b->next = *list;
        *list = b;
        body->spare_bytes += b->length;
        return;
    }
    release_block(b);
}

void free_block(body_t *body, block_t *b)
{
    body->chain_bytes -= b->length;
    if (b->local) {
        body->local_block = b;
        return;
    }
    keep_or_release(body, b);
}

// A local queue's own block for its next default block, when it is out of
// the chain; NULL otherwise.
block_t *take_local_block(body_t *body)
{
    block_t *b = body->local_block;
    if (!b)
        return nullptr;
    body->local_block = nullptr;
    uint8_t *data = b->data;
    const int64_t length = b->length;
    std::memset(b, 0, sizeof *b);
    b->data = data;
    b->length = length;
    b->local = 1;
    return b;
}

// qxqueue_release_blocks: frees blocks from the front while nobody needs
// them any more; a chain that is down to one block ends a round.
void release_blocks(body_t *body)
{
    bool freed = false;
    while (body->first && body->first->refcount == 0) {
        block_t *b = body->first;
        body->first = b->next;
        if (body->last == b) {
            body->last = nullptr;
            body->write_pos = body->write_limit = nullptr;
        }
        free_block(body, b);
        freed = true;
    }
    if (freed && body->first == body->last)
        end_round(body);
}

void number_block(body_t *body, block_t *b)
{
    if (body->next_sequence == UINT64_MAX) {
        b->sequence = 0;
        b->wrapped = 1;
    } else {
        b->sequence = body->next_sequence++;
        b->wrapped = 0;
    }
}

// Appends a block header that is already filled in; the block becomes the
// handle's current block when it is the body's first.
void append_block(qxqueue *q, block_t *b)
{
    body_t *body = q->body;
    number_block(body, b);
    body->chain_bytes += b->length;
    note_held(body);
    b->next = nullptr;
    b->refcount = body->handle_count + body->pending_refs;
    body->pending_refs = 0;
    if (!body->last) {
        body->first = body->last = b;
        if (!q->current)
            q->current = b;
    } else {
        body->last->next = b;
        body->last = b;
    }
}

// qxqueue_add_block: a new block for writing. 0, or -2 when no header or
// data can be had.
int add_block(qxqueue *q)
{
    if (default_blocks(q)) {
        body_t *body = q->body;
        int64_t wanted = q->block_size;
        if (body->expected > wanted)
            wanted = (body->expected + q->block_size - 1) / q->block_size * q->block_size;
        body->expected = 0;
        block_t *b = wanted == q->block_size ? take_local_block(body) : nullptr;
        if (!b)
            b = new_inline_block(q, wanted, wanted != q->block_size);
        // Without memory for the whole put, its bytes go block by block.
        if (!b && wanted != q->block_size)
            b = new_inline_block(q, q->block_size, false);
        if (!b)
            return -2;
        append_block(q, b);
        q->body->write_pos = b->data;
        q->body->write_limit = block_end(b);
        return 0;
    }
    auto *b = static_cast<block_t *>(q->allocate(sizeof(block_t)));
    if (!b)
        return -2;
    std::memset(b, 0, sizeof *b);
    b->block_free = q->block_free;
    b->header_release = q->release;
    uint8_t *data = nullptr;
    void *context = nullptr;
    int64_t length = q->block_alloc(q, &data, &context);
    if (length <= 0 || !data) {
        if (data && b->block_free)
            b->block_free(b, data, context);
        q->release(b);
        return -2;
    }
    b->data = data;
    b->length = length;
    b->context = context;
    append_block(q, b);
    q->body->write_pos = data;
    q->body->write_limit = data + length;
    return 0;
}

// Order of two blocks of one body: -1 when a comes first, 0 for the same
// block, 1 when b comes first, -2 when the chain holds neither.
int block_order(const body_t *body, const block_t *a, const block_t *b)
{
    if (a == b)
        return 0;
    if (!a->wrapped && !b->wrapped)
        return a->sequence < b->sequence ? -1 : 1;
    for (const block_t *p = body->first; p; p = p->next) {
        if (p == a)
            return -1;
        if (p == b)
            return 1;
    }
    return -2;
}

// The one spelling of a position: a place at the end of a block that has
// a successor is the first byte of that successor.
place canonical(const body_t *body, block_t *block, uint8_t *at)
{
    if (!block) {
        if (!body->first)
            return {nullptr, nullptr};
        block = body->first;
        at = block->data;
    }
    if (!at)
        at = block->data;
    while (block->next && at == block_end(block)) {
        block = block->next;
        at = block->data;
    }
    return {block, at};
}

inline place reader_place(const qxqueue *q) { return canonical(q->body, q->current, q->pos); }

// qxqueue_normalize_mark: a mark saved before there was a block stands on
// the first byte of the first block once there is one (that block holds the
// mark's reference, added from the pending references when it was made).
void normalize_mark(qxqueue_mark *m)
{
    body_t *body = m->handle->body;
    if (!m->block && body->first) {
        m->block = body->first;
        m->position = body->first->data;
    }
}

inline place mark_place(qxqueue_mark *m)
{
    normalize_mark(m);
    return canonical(m->handle->body, m->block, m->position);
}

// The place n bytes after p, never past the write position.
bool step_forward(const body_t *body, place p, int64_t n, place *out)
{
    if (n < 0)
        return false;
    if (!p.block) {
        if (n != 0)
            return false;
        *out = p;
        return true;
    }
    block_t *b = p.block;
    uint8_t *at = p.at;
    for (;;) {
        int64_t avail = readable_end(body, b) - at;
        if (n < avail || (n == avail && b == body->last)) {
            *out = {b, at + n};
            return true;
        }
        if (b == body->last)
            return false;
        n -= avail;
        b = b->next;
        at = b->data;
    }
}

// Moves a reader to a place of its body, forwards or backwards, keeping
// the reference counts: blocks left behind lose the handle's reference,
// blocks stepped back into gain one.
bool move_reader(qxqueue *q, block_t *target, uint8_t *at)
{
    body_t *body = q->body;
    if (!target) {
        q->current = nullptr;
        q->pos = q->limit = nullptr;
        return true;
    }
    block_t *cur = effective_current(q);
    if (cur && cur != target) {
        int order = block_order(body, cur, target);
        if (order == -2)
            return false;
        if (order < 0) {
            for (block_t *b = cur; b != target; b = b->next)
                b->refcount--;
        } else {
            for (block_t *b = target; b != cur; b = b->next)
                b->refcount++;
        }
    }
    q->current = target;
    q->pos = at ? at : target->data;
    q->limit = target == body->last ? body->write_pos : block_end(target);
    release_blocks(body);
    return true;
}

// qxqueue_pull_block: asks the producer once. True when bytes may have
// become readable.
bool pull_block(qxqueue *q)
{
    uint8_t *data = nullptr;
    void *context = nullptr;
    int64_t n = q->producer(q, &data, &context);
    if (n < 0) {
        q->producer = nullptr;
        return false;
    }
    if (!data)
        return n > 0;
    body_t *body = q->body;
    auto *b = static_cast<block_t *>(q->allocate(sizeof(block_t)));
    if (!b) {
        // The data cannot be kept: give it back the way a block would be.
        block_t tmp{};
        tmp.data = data;
        tmp.length = n;
        tmp.context = context;
        tmp.block_free = q->block_free;
        tmp.header_release = q->release;
        if (tmp.block_free)
            tmp.block_free(&tmp, data, context);
        return false;
    }
    std::memset(b, 0, sizeof *b);
    b->data = data;
    b->length = n;
    b->context = context;
    b->block_free = q->block_free;
    b->header_release = q->release;
    // Every block but the last is read to its length: a partly written last
    // block is cut to what was written before the producer's block follows.
    if (body->last && body->write_pos != body->write_limit) {
        body->chain_bytes -= body->write_limit - body->write_pos;
        body->last->length = body->write_pos - body->last->data;
    }
    append_block(q, b);
    body->write_pos = body->write_limit = data + n;
    return n > 0;
}

// Steps a reader whose window is used up into the next block, dropping its
// reference on the block it leaves.
void step_into_next(qxqueue *q)
{
    block_t *cur = q->current;
    block_t *next = cur->next;
    cur->refcount--;
    q->current = next;
    q->pos = next->data;
    q->limit = next == q->body->last ? q->body->write_pos : block_end(next);
    release_blocks(q->body);
}

// qxqueue_next_block: makes the read window non-empty if at all possible.
bool advance(qxqueue *q)
{
    refresh(q);
    if (q->pos != q->limit)
        return true;
    bool asked = false;
    for (;;) {
        block_t *cur = q->current;
        if (cur && cur->next) {
            step_into_next(q);
            if (q->pos != q->limit)
                return true;
            continue;
        }
        if (!q->producer || asked)
            return false;
        asked = true;
        if (!pull_block(q))
            return false;
        refresh(q);
        if (q->pos != q->limit)
            return true;
    }
}

void init_mark(qxqueue *q, qxqueue_mark *m, uint16_t caller_memory)
{
    refresh(q);
    m->handle = q;
    m->block = q->current;
    m->position = q->pos;
    m->caller_memory = caller_memory;
    if (m->block)
        m->block->refcount++;
    else
        q->body->pending_refs++;
    q->outstanding_marks++;
}

// Memory for a mark of the handle: one of a local queue's own while one is
// free (caller_memory 2), else allocated (0). NULL when memory is short.
qxqueue_mark *alloc_mark(qxqueue *q)
{
    if (q->caller_memory == 2) {
        auto *local = reinterpret_cast<qxqueue_local *>(q);
        for (int i = 0; i < QXQUEUE_LOCAL_MARKS; ++i)
            if (!(local->marks_out & (1u << i))) {
                local->marks_out |= 1u << i;
                local->marks[i].caller_memory = 2;
                return &local->marks[i];
            }
    }
    auto *m = static_cast<qxqueue_mark *>(q->allocate(sizeof(qxqueue_mark)));
    if (m)
        m->caller_memory = 0;
    return m;
}

void release_mark(qxqueue *q, qxqueue_mark *m)
{
    if (m->caller_memory == 2) {
        auto *local = reinterpret_cast<qxqueue_local *>(q);
        local->marks_out &= ~(1u << (m - local->marks));
    } else if (!m->caller_memory) {
        q->release(m);
    }
}

qxqueue_mark *new_mark_at(qxqueue *q, place p)
{
    qxqueue_mark *m = alloc_mark(q);
    if (!m)
        return nullptr;
    m->handle = q;
    m->block = p.block;
    m->position = p.at;
    if (p.block)
        p.block->refcount++;
    else
        q->body->pending_refs++;
    q->outstanding_marks++;
    return m;
}

struct handle_settings {
    qxallocate_fn allocate;
    qxrelease_fn release;
    qxqueue_block_alloc_fn block_alloc;
    qxqueue_block_free_fn block_free;
    qxqueue_producer_fn producer;
    void *user_value;
    int64_t block_size;
    void *user_data;
};

// A handle with a new, empty body, in the given memory or allocated.
qxqueue *make_handle(const handle_settings &s, qxqueue *memory, body_t *local_body = nullptr)
{
    auto *body = local_body ? local_body : static_cast<body_t *>(s.allocate(sizeof(body_t)));
    if (!body)
        return nullptr;
    std::memset(body, 0, sizeof *body);
    body->handle_count = 1;
    body->local = local_body ? 1 : 0;
    qxqueue *q = memory;
    if (!q) {
        q = static_cast<qxqueue *>(s.allocate(sizeof(qxqueue)));
        if (!q) {
            s.release(body);
            return nullptr;
        }
    }
    std::memset(q, 0, sizeof *q);
    q->allocate = s.allocate;
    q->release = s.release;
    q->block_size = s.block_size > 0 ? s.block_size : QXQUEUE_DEFAULT_BLOCK_SIZE;
    q->block_alloc = s.block_alloc;
    q->block_free = s.block_free;
    q->producer = s.producer;
    q->user_value = s.user_value;
    q->body = body;
    q->user_data = s.user_data;
    q->caller_memory = memory ? 1 : 0;
    q->magic = QXQUEUE_MAGIC;
    q->borrowed = 0;
    q->borrow_enabled = 1;
    return q;
}

handle_settings settings_from(const qxqueue_memstruct *ms, const qxqueue_block_ops *ops,
                              bool producer_without_block_functions, int64_t block_size,
                              void *user_data)
{
    handle_settings s{};
    s.allocate = ms->allocate;
    s.release = ms->release;
    s.block_size = block_size;
    s.user_data = user_data;
    if (ops && ops->block_alloc && ops->block_free) {
        s.block_alloc = ops->block_alloc;
        s.block_free = ops->block_free;
        s.producer = ops->producer;
        s.user_value = ops->user_value;
    } else {
        s.block_alloc = qxqueue_default_block_alloc;
        s.block_free = qxqueue_default_block_free;
        s.producer = (ops && producer_without_block_functions) ? ops->producer : nullptr;
        s.user_value = nullptr;
    }
    return s;
}

// The destination's writing state, kept so that a transfer that fails
// part-way can take back what it appended.
struct write_snapshot {
    block_t *last;
    uint8_t *write_pos;
    uint8_t *write_limit;
    int64_t pending_refs;
    uint64_t next_sequence;
    block_t *current;
    uint8_t *pos;
    uint8_t *limit;
};

write_snapshot snapshot(const qxqueue *q)
{
    const body_t *body = q->body;
    return {body->last, body->write_pos, body->write_limit, body->pending_refs,
            body->next_sequence, q->current, q->pos, q->limit};
}

void roll_back(qxqueue *q, const write_snapshot &s)
{
    body_t *body = q->body;
    block_t *added = s.last ? s.last->next : body->first;
    if (s.last)
        s.last->next = nullptr;
    else
        body->first = nullptr;
    body->last = s.last;
    body->write_pos = s.write_pos;
    body->write_limit = s.write_limit;
    body->pending_refs = s.pending_refs;
    body->next_sequence = s.next_sequence;
    while (added) {
        block_t *next = added->next;
        free_block(body, added);
        added = next;
    }
    q->current = s.current;
    q->pos = s.pos;
    q->limit = s.limit;
}

} // namespace

extern "C" {

// ---- Allocators and construction ---------------------------------------

qxqueue_memstruct *qxqueue_new_memstruct(qxallocate_fn allocate, qxrelease_fn release)
{
    if (!allocate || !release)
        return nullptr;
    auto *ms = static_cast<qxqueue_memstruct *>(allocate(sizeof(qxqueue_memstruct)));
    if (!ms)
        return nullptr;
    ms->allocate = allocate;
    ms->release = release;
    return ms;
}

void qxqueue_destroy_memstruct(qxqueue_memstruct *memstruct)
{
    if (memstruct)
        memstruct->release(memstruct);
}

int64_t qxqueue_default_block_alloc(qxqueue *queue, uint8_t **data, void **context)
{
    *context = nullptr;
    *data = static_cast<uint8_t *>(queue->allocate(static_cast<uint64_t>(queue->block_size)));
    return *data ? queue->block_size : -2;
}

void qxqueue_default_block_free(qxqueue_block *block, uint8_t *data, void *)
{
    if (data)
        block->header_release(data);
}

qxqueue *qxqueue_new(qxqueue_memstruct *memstruct, const qxqueue_block_ops *ops,
                     int64_t block_size, void *user_data, int *error)
{
    if (!memstruct || !memstruct->allocate || !memstruct->release)
        return nullptr;
    qxqueue *q = make_handle(settings_from(memstruct, ops, true, block_size, user_data), nullptr);
    if (error)
        *error = q ? 0 : QXERR_NO_MEMORY;
    return q;
}

qxqueue *qxqueue_new_with_allocators(qxallocate_fn allocate, qxrelease_fn release,
                                     const qxqueue_block_ops *ops, int64_t block_size,
                                     void *user_data, int *error)
{
    if (!allocate || !release)
        return nullptr;
    qxqueue_memstruct ms{allocate, release};
    return qxqueue_new(&ms, ops, block_size, user_data, error);
}

int qxqueue_construct(qxqueue_memstruct *memstruct, qxqueue *memory,
                      const qxqueue_block_ops *ops, int64_t block_size, void *user_data)
{
    if (!memstruct || !memory || !memstruct->allocate || !memstruct->release)
        return -2;
    qxqueue *q = make_handle(settings_from(memstruct, ops, false, block_size, user_data), memory);
    return q ? -3 : -2;
}

int qxqueue_construct_local(qxqueue_memstruct *memstruct, qxqueue_local *memory)
{
    if (!memstruct || !memory || !memstruct->allocate || !memstruct->release)
        return -2;
    qxqueue *q = make_handle(settings_from(memstruct, nullptr, false, 0, nullptr), &memory->queue, &memory->body);
    q->caller_memory = 2;
    memory->marks_out = 0;
    block_t *b = &memory->block;
    std::memset(b, 0, sizeof *b);
    b->data = memory->data;
    b->length = QXQUEUE_LOCAL_BYTES;
    b->local = 1;
    memory->body.local_block = b;
    return -3;
}

int qxqueue_destroy(qxqueue *q)
{
    if (!q || q->magic != QXQUEUE_MAGIC)
        return 1;
    if (q->outstanding_marks > 0)
        return 0;
    body_t *body = q->body;
    if (--body->handle_count == 0) {
        block_t *b = body->first;
        while (b) {
            block_t *next = b->next;
            free_block(body, b);
            b = next;
        }
        trim_spares(body, 0);
        if (!body->local)
            q->release(body);
    } else {
        for (block_t *b = effective_current(q); b; b = b->next)
            b->refcount--;
        release_blocks(body);
    }
    q->magic = 0;
    q->body = nullptr;
    if (!q->caller_memory)
        q->release(q);
    return 1;
}

qxqueue *qxqueue_clear(qxqueue *q)
{
    if (!q || q->magic != QXQUEUE_MAGIC || q->outstanding_marks > 0)
        return nullptr;
    handle_settings s{q->allocate, q->release, q->block_alloc, q->block_free,
                      q->producer, q->user_value, q->block_size, q->user_data};
    qxqueue *fresh = make_handle(s, nullptr);
    if (!fresh)
        return nullptr;
    qxqueue_destroy(q);
    return fresh;
}

qxqueue_memstruct *qxqueue_get_memstruct(qxqueue *q)
{
    return reinterpret_cast<qxqueue_memstruct *>(q);
}

int qxqueue_update_queue(qxqueue *q)
{
    if (!q)
        return 0;
    refresh(q);
    return 1;
}

int qxqueue_ok(const qxqueue *q)
{
    if (!q || q->magic != QXQUEUE_MAGIC || !q->body)
        return 0;
    const body_t *body = q->body;
    if (body->write_limit && (!body->last || body->write_limit != block_end(body->last)))
        return 0;
    if (q->current && q->pos && ptr_less(q->pos, q->current->data))
        return 0;
    if (q->pos && (!q->limit || ptr_less(q->limit, q->pos)))
        return 0;
    if (body->last && ptr_less(body->write_pos, body->last->data))
        return 0;
    if (ptr_less(body->write_limit, body->write_pos))
        return 0;
    if (body->last && body->last->next)
        return 0;
    return 1;
}

// ---- Writing ------------------------------------------------------------

int qxqueue_putc(qxqueue *q, int byte)
{
    if (!q)
        return -2;
    body_t *body = q->body;
    if (body->write_pos == body->write_limit && add_block(q) != 0)
        return -2;
    *body->write_pos++ = static_cast<uint8_t>(byte);
    refresh(q);
    return static_cast<uint8_t>(byte);
}

int64_t qxqueue_putn(qxqueue *q, const void *bytes, int64_t count)
{
    if (!q)
        return -2;
    if (count <= 0)
        return 0;
    if (!bytes)
        return -2;
    body_t *body = q->body;
    const auto *src = static_cast<const uint8_t *>(bytes);
    int64_t left = count;
    while (left > 0) {
        if (body->write_pos == body->write_limit && add_block(q) != 0) {
            refresh(q);
            return -2;
        }
        int64_t room = body->write_limit - body->write_pos;
        int64_t n = room < left ? room : left;
        std::memcpy(body->write_pos, src, static_cast<size_t>(n));
        body->write_pos += n;
        src += n;
        left -= n;
    }
    refresh(q);
    return count;
}

int64_t qxqueue_putv(qxqueue *q, const void *bytes, int64_t element_size, int64_t element_count)
{
    if (!q)
        return -2;
    if (element_count <= 0)
        return 0;
    if (element_size == 0)
        return element_count;
    if (element_size < 0 || element_count > INT64_MAX / element_size)
        return -2;
    int64_t r = qxqueue_putn(q, bytes, element_size * element_count);
    return r < 0 ? -2 : element_count;
}

int qxqueue_expect(qxqueue *q, int64_t count)
{
    if (!q)
        return 0;
    body_t *body = q->body;
    const int64_t room = body->last ? body->write_limit - body->write_pos : 0;
    // A count beyond any block that can be had is no hint.
    body->expected = count > room && count <= INT64_MAX / 2 ? count - room : 0;
    return 1;
}

void *qxqueue_lend(qxqueue *q, int64_t bytes)
{
    if (!q || bytes < 0 || static_cast<uint64_t>(bytes) > UINT64_MAX / 2 - kInlineHeader)
        return nullptr;
    body_t *body = q->body;
    // Rounded up, so that the next loans of about the same size fit it.
    const int64_t wanted = (bytes + 63) & ~int64_t{63};
    block_t *b = new_inline_block(q, wanted > 0 ? wanted : 64, true);
    if (!b)
        return nullptr;
    body->lent_bytes += b->length;
    note_held(body);
    return b->data;
}

void qxqueue_take_back(qxqueue *q, void *memory)
{
    if (!memory)
        return;
    block_t *b = reinterpret_cast<block_t *>(static_cast<uint8_t *>(memory) - kInlineHeader);
    if (!q) {
        release_block(b);
        return;
    }
    body_t *body = q->body;
    // Memory lent by another body of the same allocators counts there.
    body->lent_bytes = body->lent_bytes > b->length ? body->lent_bytes - b->length : 0;
    keep_or_release(body, b);
}

uint8_t *qxqueue_putstart(qxqueue *q)
{
    if (!q)
        return nullptr;
    body_t *body = q->body;
    if (body->write_pos == body->write_limit && add_block(q) != 0)
        return nullptr;
    return body->write_pos;
}

uint8_t *qxqueue_putend(qxqueue *q)
{
    if (!q)
        return nullptr;
    body_t *body = q->body;
    if (!body->last && add_block(q) != 0)
        return nullptr;
    return body->write_limit;
}

uint8_t *qxqueue_putstop(qxqueue *q, uint8_t *position)
{
    if (!q || !position)
        return nullptr;
    body_t *body = q->body;
    if (!body->last || ptr_less(position, body->write_pos) || ptr_less(body->write_limit, position))
        return nullptr;
    body->write_pos = position;
    refresh(q);
    return position;
}

// ---- Reading ------------------------------------------------------------

int qxqueue_getc(qxqueue *q)
{
    if (!q)
        return -2;
    if (q->pos == q->limit && !advance(q))
        return -1;
    return *q->pos++;
}

int qxqueue_peekc(qxqueue *q)
{
    if (!q)
        return -2;
    if (q->pos == q->limit && !advance(q))
        return -1;
    return *q->pos;
}

int64_t qxqueue_getn(qxqueue *q, void *buffer, int64_t count)
{
    if (!q || !buffer)
        return -2;
    if (count <= 0)
        return 0;
    refresh(q);
    auto *dst = static_cast<uint8_t *>(buffer);
    int64_t got = 0;
    while (got < count) {
        int64_t avail = q->limit - q->pos;
        if (avail <= 0) {
            if (!advance(q))
                break;
            continue;
        }
        int64_t n = avail < count - got ? avail : count - got;
        std::memcpy(dst + got, q->pos, static_cast<size_t>(n));
        q->pos += n;
        got += n;
    }
    return got > 0 ? got : -1;
}

int qxqueue_ungetc(qxqueue *q, int byte)
{
    if (!q)
        return -2;
    if (!q->current || !q->pos || q->pos == q->current->data)
        return -1;
    *--q->pos = static_cast<uint8_t>(byte);
    return static_cast<uint8_t>(byte);
}

int64_t qxqueue_ungetn(qxqueue *q, const void *bytes, int64_t count)
{
    if (!q || !bytes)
        return 0;
    if (!q->current || !q->pos || q->pos == q->current->data)
        return -1;
    if (count < 0 || q->pos - q->current->data < count)
        return -2;
    q->pos -= count;
    std::memmove(q->pos, bytes, static_cast<size_t>(count));
    return count;
}

int qxqueue_isempty(qxqueue *q)
{
    if (!q)
        return -2;
    const body_t *body = q->body;
    if (!body->first)
        return 1;
    place r = reader_place(q);
    return r.block == body->last && r.at == body->write_pos ? 1 : 0;
}

int64_t qxqueue_amount_left_in_queue(qxqueue *q) { return qxqueue_amount_left_up_to(q, INT64_MAX); }

int64_t qxqueue_amount_left_up_to(qxqueue *q, int64_t limit)
{
    if (!q)
        return -1;
    refresh(q);
    if (!q->current)
        return 0;
    const body_t *body = q->body;
    place r = reader_place(q);
    int64_t total = 0;
    for (block_t *b = r.block; b && total < limit; b = b->next)
        total += readable_end(body, b) - (b == r.block ? r.at : b->data);
    return total;
}

int qxqueue_at_beginning(qxqueue *q)
{
    if (!q)
        return -1;
    const body_t *body = q->body;
    if (!body->first || !q->current || !q->pos)
        return 1;
    return q->current == body->first && q->pos == body->first->data ? 1 : 0;
}

uint8_t *qxqueue_tell(qxqueue *q) { return q ? q->pos : nullptr; }

uint8_t *qxqueue_size(qxqueue *q) { return q ? q->body->write_pos : nullptr; }

uint8_t *qxqueue_get_byte_from_offset(qxqueue *q, int64_t n)
{
    if (!q)
        return nullptr;
    refresh(q);
    place target;
    if (!step_forward(q->body, reader_place(q), n, &target))
        return nullptr;
    return target.at;
}

int qxqueue_seektoend(qxqueue *q)
{
    if (!q)
        return 0;
    body_t *body = q->body;
    if (!body->last)
        return 1;
    move_reader(q, body->last, body->write_pos);
    return 1;
}

// ---- Marks ----------------------------------------------------------------

qxqueue_mark *qxqueue_savemark(qxqueue *q)
{
    if (!q)
        return nullptr;
    qxqueue_mark *m = alloc_mark(q);
    if (!m)
        return nullptr;
    init_mark(q, m, m->caller_memory);
    return m;
}

qxqueue_mark *qxqueue_construct_and_savemark(qxqueue *q, qxqueue_mark *memory)
{
    if (!q || !memory)
        return nullptr;
    init_mark(q, memory, 1);
    return memory;
}

int qxqueue_discardmark(qxqueue_mark *m)
{
    if (!m)
        return 0;
    qxqueue *q = m->handle;
    body_t *body = q->body;
    if (m->block)
        m->block->refcount--;
    else if (!body->first)
        body->pending_refs--;
    else
        body->first->refcount--;
    release_blocks(body);
    q->outstanding_marks--;
    m->handle = nullptr;
    release_mark(q, m);
    return 1;
}

int qxqueue_seek(qxqueue_mark *m)
{
    if (!m)
        return 0;
    normalize_mark(m);
    return move_reader(m->handle, m->block, m->position) ? 1 : 0;
}

int qxqueue_seek_to_offset(qxqueue_mark *m, int64_t n)
{
    if (!m)
        return 0;
    place target;
    if (!step_forward(m->handle->body, mark_place(m), n, &target))
        return 0;
    return move_reader(m->handle, target.block, target.at) ? 1 : 0;
}

qxqueue_mark *qxqueue_savemark_from_offset(qxqueue *q, int64_t n)
{
    if (!q)
        return nullptr;
    refresh(q);
    place target;
    if (!step_forward(q->body, reader_place(q), n, &target))
        return nullptr;
    return new_mark_at(q, target);
}

int qxqueue_compare_marks(qxqueue_mark *a, qxqueue_mark *b)
{
    if (!a || !b || !a->handle || a->handle != b->handle)
        return -2;
    place pa = mark_place(a), pb = mark_place(b);
    if (pa.block == pb.block) {
        if (pa.at == pb.at)
            return 0;
        return ptr_less(pa.at, pb.at) ? -1 : 1;
    }
    return block_order(a->handle->body, pa.block, pb.block);
}

int64_t qxqueue_amount_between_marks(qxqueue_mark *a, qxqueue_mark *b)
{
    if (!a || !b || !a->handle || a->handle != b->handle)
        return -1;
    place pa = mark_place(a), pb = mark_place(b);
    if (pa.block == pb.block) {
        int64_t d = pa.at - pb.at;
        return d >= 0 ? d : -1;
    }
    if (block_order(a->handle->body, pa.block, pb.block) != 1)
        return -1;
    int64_t total = block_end(pb.block) - pb.at;
    for (block_t *blk = pb.block->next; blk && blk != pa.block; blk = blk->next)
        total += blk->length;
    return total + (pa.at - pa.block->data);
}

int qxqueue_mark_is_on_next_byte(qxqueue_mark *m)
{
    if (!m || !m->handle)
        return -1;
    place pm = mark_place(m);
    place pr = reader_place(m->handle);
    return pm.block == pr.block && pm.at == pr.at ? 1 : 0;
}

int64_t qxqueue_outstanding_marks(qxqueue *q) { return q ? q->outstanding_marks : 0; }

// ---- Transfer -------------------------------------------------------------

int qxqueue_transfer(qxqueue *destination, qxqueue *source, qxqueue_mark *mark)
{
    if (!destination || !source || !mark || mark->handle != source)
        return 0;
    body_t *sbody = source->body;
    place to = mark_place(mark);
    place from = reader_place(source);
    if (!to.block)
        return 1; // the source holds nothing: the reader already is at the mark
    if (from.block == to.block) {
        if (ptr_less(to.at, from.at))
            return 0;
    } else if (block_order(sbody, from.block, to.block) != -1) {
        return 0;
    }
    // Copy block by block without moving the source's reader; only when
    // every byte is in does the reader move to the mark.
    write_snapshot saved = snapshot(destination);
    block_t *blk = from.block;
    uint8_t *at = from.at;
    for (;;) {
        uint8_t *end = blk == to.block ? to.at : readable_end(sbody, blk);
        int64_t n = end - at;
        if (n > 0 && qxqueue_putn(destination, at, n) != n) {
            roll_back(destination, saved);
            return 0;
        }
        if (blk == to.block)
            break;
        blk = blk->next;
        at = blk->data;
    }
    move_reader(source, to.block, to.at);
    return 1;
}

// ---- Borrowed read window -------------------------------------------------

void qxqueue_borrow_some(qxqueue *q, uint8_t **start, uint8_t **end)
{
    if (!q || !q->borrow_enabled) {
        if (start)
            *start = nullptr;
        if (end)
            *end = nullptr;
        return;
    }
    refresh(q);
    // A window used up at the end of a full block would lend nothing:
    // lend the next block's bytes instead.
    while (q->pos == q->limit && q->current && q->current->next)
        step_into_next(q);
    if (start) {
        *start = q->pos;
        q->borrowed = 1;
    }
    if (end)
        *end = q->limit;
}

void qxqueue_return_rest(qxqueue *q, uint8_t *position)
{
    if (!q)
        return;
    q->borrowed = 0;
    if (!q->borrow_enabled || !position || !q->current)
        return;
    // Only a place inside the window that was lent can be given back.
    if (ptr_less(position, q->current->data) || ptr_less(q->limit, position))
        return;
    q->pos = position;
}

void qxqueue_disable_borrow(qxqueue *q)
{
    if (q)
        q->borrow_enabled = 0;
}

void qxqueue_enable_borrow(qxqueue *q)
{
    if (q)
        q->borrow_enabled = 1;
}

int qxqueue_borrowed(qxqueue *q) { return q ? q->borrowed : 0; }

// ---- Forks and user data --------------------------------------------------

qxqueue *qxqueue_newfork(qxqueue *q, void *user_data, int *error)
{
    if (!q) {
        if (error)
            *error = QXERR_NO_ENVIRONMENT;
        return nullptr;
    }
    auto *fork = static_cast<qxqueue *>(q->allocate(sizeof(qxqueue)));
    if (!fork) {
        if (error)
            *error = QXERR_NO_MEMORY;
        return nullptr;
    }
    *fork = *q;
    fork->user_data = user_data;
    fork->outstanding_marks = 0;
    fork->caller_memory = 0;
    fork->borrowed = 0;
    for (block_t *b = effective_current(q); b; b = b->next)
        b->refcount++;
    q->body->handle_count++;
    if (error)
        *error = 0;
    return fork;
}

void *qxqueue_userdata(qxqueue *q) { return q ? q->user_data : nullptr; }

int qxqueue_setuserdata(qxqueue *q, void *user_data)
{
    if (!q)
        return 0;
    q->user_data = user_data;
    return 1;
}

int64_t qxqueue_sibling_count(qxqueue *q) { return q ? q->body->handle_count : -1; }

int qxqueue_are_siblings(qxqueue *a, qxqueue *b)
{
    return a && b && a->body == b->body ? 1 : 0;
}

// ---- Byte functions ---------------------------------------------------------

void *qxmemchr(const void *bytes, int value, int64_t count)
{
    if (!bytes || count <= 0)
        return nullptr;
    return const_cast<void *>(std::memchr(bytes, static_cast<uint8_t>(value), static_cast<size_t>(count)));
}

int64_t like_memccpy3(void *destination, const void *source, int stop, int64_t count)
{
    if (count <= 0)
        return 0;
    const auto *src = static_cast<const uint8_t *>(source);
    auto *dst = static_cast<uint8_t *>(destination);
    const void *hit = std::memchr(src, static_cast<uint8_t>(stop), static_cast<size_t>(count));
    int64_t n = hit ? static_cast<const uint8_t *>(hit) - src : count;
    if (n < 16) {
        for (int64_t i = 0; i < n; i++)
            dst[i] = src[i];
    } else {
        std::memcpy(dst, src, static_cast<size_t>(n));
    }
    return n;
}

int64_t like_memccpy2(void *destination, void *source, int stop, int64_t count)
{
    if (count <= 0)
        return 0;
    auto *src = static_cast<uint8_t *>(source);
    auto *dst = static_cast<uint8_t *>(destination);
    const auto s = static_cast<uint8_t>(stop);
    // A sentinel in the last place lets the scan run without a bound check.
    uint8_t kept = src[count - 1];
    src[count - 1] = s;
    int64_t n = 0;
    while (src[n] != s)
        n++;
    src[count - 1] = kept;
    if (n == count - 1 && kept != s)
        n = count;
    if (n < 16) {
        for (int64_t i = 0; i < n; i++)
            dst[i] = src[i];
    } else {
        std::memcpy(dst, src, static_cast<size_t>(n));
    }
    return n;
}

int64_t like_memccpy0(void *destination, const void *source, int stop, int64_t count)
{
    if (count <= 0)
        return 0;
    const auto *src = static_cast<const uint8_t *>(source);
    auto *dst = static_cast<uint8_t *>(destination);
    const auto s = static_cast<uint8_t>(stop);
    dst[0] = src[0];
    int64_t n = 1;
    if (src[0] == s)
        return n;
    while (n < count && src[n] != s) {
        dst[n] = src[n];
        n++;
    }
    return n;
}

} // extern "C"
