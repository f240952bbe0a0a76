// Link core, session (link records, greeting, features, opening, select, yield, tables).
//
// Link records, the link layer and the allocator front of the link core.
#include "link/session/link_record.h"

#include "base/condition.h"
#include "link/env/environment.h"
#include "link/session/features.h"
#include "link/session/greeting.h"
#include "link/bytes/link_stream.h"
#include "link/tokens/marks.h"
#include "link/tokens/streams.h"
#include "link/values/symbol_replacement.h"

#include <cstdarg>
#include <cstring>

namespace {

// One uint64_t in front of each atom holds its usable size, which is how ReallocAtom knows the
// capacity without being told.
constexpr uint64_t kAtomHeader = 8;

mempool *pool_of(link_record *link) { return &link->core->pool; }

// The atom's header, in front of the address the caller sees.
uint64_t *atom_header(void *atom) { return static_cast<uint64_t *>(atom) - 1; }

// The number is taken only after the allocation succeeded. Counting starts from last_number 0, so
// the first link gets 1 and 0 stays free to mean "no link" or, in QXFromLinkID, "the lowest one".
link_user_block *new_user_block(core_link_env *core)
{
    auto *block = static_cast<link_user_block *>(GeneralAlloc(&core->pool, sizeof(link_user_block)));
    if (!block)
        return nullptr;
    block->number = ++core->last_number;
    block->name = nullptr;
    block->data = nullptr;
    block->function = nullptr;
    return block;
}

// Frees a user block made for a link whose making failed and gives its
// number back.
void drop_user_block(core_link_env *core, link_user_block *block)
{
    GeneralDealloc(&core->pool, block->name);
    GeneralDealloc(&core->pool, block);
    // Matches the increment in new_user_block, so a link that was never handed out uses up no
    // number.
    core->last_number--;
}

// Ends a queue stack and destroys the bottom queue it hands back.
void end_queues(queue_stack *queues)
{
    // The stack gives the bottom payload back instead of destroying it, so it has to be destroyed
    // here. Zero-initialising covers a stack that hands back nothing.
    dk_payload bottom{};
    qxqk__deconstruct(queues, &bottom);
    if (bottom.item)
        qxqueue_destroy(static_cast<qxqueue *>(bottom.item));
}

bool register_link(core_link_env *core, link_record *link)
{
    return qxrbt__insert(core->links, link->number, link) != nullptr;
}

// Keys of the link tree: search and delete take 32-bit keys.
bool tree_key(int64_t number, int32_t *key)
{
    // A number outside 32 bits is refused instead of truncated, since a truncated key could name a
    // different link.
    if (number < INT32_MIN || number > INT32_MAX)
        return false;
    *key = static_cast<int32_t>(number);
    return true;
}

void unregister_link(core_link_env *core, link_record *link)
{
    int32_t key;
    if (tree_key(link->number, &key))
        qxrbt__delete(core->links, key);
}

void set_error(int64_t *error, int64_t code)
{
    if (error)
        *error = code;
}

// Undoes the stream part of a duplicate whose making failed: its read stream
// is deconstructed and its reference to the shared write stream given back
// (the original still holds one).
void drop_shared_streams(link_record *copy)
{
    // A null write stream means the original had no streams, so no read stream was built for the
    // copy either.
    if (!copy->write_stream)
        return;
    rs__deconstruct(&copy->read_stream, nullptr);
    ws__dec_refcnt(copy->write_stream);
    copy->write_stream = nullptr;
}

// Releases a link's streams: the last reference deconstructs and frees the
// write stream; the read stream is deconstructed when it was built.
void release_streams(link_record *link)
{
    // The read stream goes first: activation built it with descriptors obtained from the write
    // stream, which may be freed just below. The write stream is shared between duplicates, so
    // only the link that brings the count to 0 frees it.
    auto *reader = &link->read_stream;
    if (rs__ok(reader))
        rs__deconstruct(reader, nullptr);
    if (write_stream *stream = link->write_stream) {
        if (ws__dec_refcnt(stream) <= 0) {
            ws__deconstruct(stream);
            GeneralDealloc(pool_of(link), stream);
        }
        link->write_stream = nullptr;
    }
}

} // namespace

extern "C" {

// ---- Allocator front --------------------------------------------------------

void init_mempool(mempool *pool, qxallocate_fn allocate, qxrelease_fn release)
{
    if (!pool)
        return;
    pool->allocate = allocate;
    pool->release = release;
}

qxrelease_fn release_mempool(mempool *pool) { return pool ? pool->release : nullptr; }

qxallocate_fn GetAllocator(mempool *pool) { return pool ? pool->allocate : nullptr; }

qxrelease_fn GetDeallocator(mempool *pool) { return pool ? pool->release : nullptr; }

// A size of 0 is raised to 1, so null means failure rather than an empty request. A failed
// allocation is tried once more with the same size, and the second answer is final.
void *GeneralAlloc(mempool *pool, uint64_t size)
{
    if (!pool || !pool->allocate)
        return nullptr;
    if (size == 0)
        size = 1;
    void *memory = pool->allocate(size);
    return memory ? memory : pool->allocate(size);
}

void GeneralDealloc(mempool *pool, void *memory)
{
    if (pool && pool->release && memory)
        pool->release(memory);
}

// Has the shape the queue kit asks for, with the link layer itself as context. QXInit hands this
// pair to qxqk__begin, so core->pool must be filled before that call.
void *pool_alloc(void *core, uint64_t size)
{
    return core ? GeneralAlloc(&static_cast<core_link_env *>(core)->pool, size) : nullptr;
}

void pool_dealloc(void *core, void *memory)
{
    if (core)
        GeneralDealloc(&static_cast<core_link_env *>(core)->pool, memory);
}

// Counterpart of pool_alloc for the stream memory stacks, whose context is the pool and not the
// link layer. The third argument is ignored.
void *general_push(void *pool, uint64_t size, int64_t) { return GeneralAlloc(static_cast<mempool *>(pool), size); }

void general_pop(void *pool, void *memory) { GeneralDealloc(static_cast<mempool *>(pool), memory); }

link_record *AllocLink(mempool *pool) { return static_cast<link_record *>(GeneralAlloc(pool, sizeof(link_record))); }

void DeallocLink(mempool *pool, link_record *link) { GeneralDealloc(pool, link); }

read_mark *AllocMark(mempool *pool) { return static_cast<read_mark *>(GeneralAlloc(pool, sizeof(read_mark))); }

void DeallocMark(mempool *pool, read_mark *mark) { GeneralDealloc(pool, mark); }

int64_t AllocCheck(void) { return 0; }

// A null address or a count of 0 or less writes nothing; the address comes back in every case.
void *array_memset(void *memory, int byte, int64_t n)
{
    if (memory && n > 0)
        std::memset(memory, byte, static_cast<size_t>(n));
    return memory;
}

void *AllocAtom(mempool *pool, uint64_t length, uint64_t *size)
{
    // Refuses lengths for which rounding up and adding the header would wrap to a small
    // allocation.
    if (length > UINT64_MAX - 7 - kAtomHeader)
        return nullptr;
    // Rounds up to a multiple of 8: length 13 gives 20 & ~7 = 16 usable bytes and an allocation of
    // 24 with the header. Length 0 gives 0 usable bytes, yet still a valid atom with a header.
    uint64_t usable = (length + 7) & ~UINT64_C(7);
    if (size)
        *size = usable;
    auto *header = static_cast<uint64_t *>(GeneralAlloc(pool, usable + kAtomHeader));
    if (!header)
        return nullptr;
    header[0] = usable;
    return header + 1;
}

void DeallocAtom(mempool *pool, void *atom)
{
    if (atom)
        GeneralDealloc(pool, atom_header(atom));
}

// A null atom makes this a plain allocation. The atom may move, so callers must go on with the
// returned address; on failure the old atom is still theirs and unchanged.
void *ReallocAtom(mempool *pool, void *atom, uint64_t length, uint64_t *size)
{
    if (!atom)
        return AllocAtom(pool, length, size);
    uint64_t stored = *atom_header(atom);
    // Shrinking never moves the atom: with 16 stored, length 10 returns the same address and
    // reports 16.
    if (stored > length) {
        if (size)
            *size = stored;
        return atom;
    }
    uint64_t new_size = 0;
    void *fresh = AllocAtom(pool, length, &new_size);
    if (!fresh)
        return nullptr;
    // The whole old capacity is copied, since the length in use is not known. It fits, because
    // stored is at most length here and the new capacity is length rounded up.
    std::memcpy(fresh, atom, stored);
    DeallocAtom(pool, atom);
    if (size)
        *size = new_size;
    return fresh;
}

int link_queue_callback(int operation, dk_payload *payload, dk_stack *source)
{
    // The queue kit's own handler runs first; a nonzero answer from it ends the operation before
    // the queue is touched.
    if (int answer = qxqk__dispatch(operation, payload, source))
        return answer;
    auto *queue = static_cast<qxqueue *>(payload->item);
    switch (operation) {
    case DK_OP_COPY: {
        int error = QXERR_OK;
        // A copied payload gets its own fork of the queue with the same user data. On failure the
        // item is left as it was, and a missing error code is reported as lack of memory.
        qxqueue *fork = qxqueue_newfork(queue, qxqueue_userdata(queue), &error);
        if (!fork)
            return error ? error : QXERR_NO_MEMORY;
        payload->item = fork;
        return QXERR_OK;
    }
    case DK_OP_POPPED:
    case DK_OP_DESTROY:
        // A payload whose queue was already released (a spare frame) holds
        // NULL; one that still holds a queue gives it back.
        if (queue)
            qxqueue_destroy(queue);
        // Cleared so that a second pop or destroy of the same payload finds NULL and does not
        // destroy the queue twice.
        payload->item = nullptr;
        return QXERR_OK;
    default:
        return QXERR_OK;
    }
}

// ---- Link layer ---------------------------------------------------------------

core_link_env *QXInit(qxallocate_fn allocate, qxrelease_fn release, environment_record *env)
{
    if (!allocate || !release)
        return nullptr;
    // The pool lives inside this record, so the record itself comes straight from the caller's
    // allocator and is given back with release in each failure branch.
    auto *core = static_cast<core_link_env *>(allocate(sizeof(core_link_env)));
    if (!core)
        return nullptr;
    std::memset(core, 0, sizeof *core);
    // Must precede qxqk__begin, whose template allocates through pool_alloc and thus through this
    // pool.
    init_mempool(&core->pool, allocate, release);
    core->queue_memory = qxqueue_new_memstruct(allocate, release);
    if (!core->queue_memory) {
        release(core);
        return nullptr;
    }
    const qxqk_template kit{pool_alloc, pool_dealloc, core};
    core->queue_kit = qxqk__begin(&kit);
    if (!core->queue_kit) {
        qxqueue_destroy_memstruct(core->queue_memory);
        release(core);
        return nullptr;
    }
    // The queue stacks read through the link stream.
    qxqk__set_stream_ops(core->queue_kit, qxs__stream_ops());
    core->environment = env;
    core->last_number = 0;
    core->links = qxrbt__newdict(allocate, release);
    if (!core->links) {
        qxqk__end(core->queue_kit);
        qxqueue_destroy_memstruct(core->queue_memory);
        release(core);
        return nullptr;
    }
    return core;
}

// Takes things down in the reverse order of QXInit: tree, queue kit, queue memory, then the
// record.
void QXDeinit(core_link_env *core)
{
    if (!core)
        return;
    // Only the tree's nodes are left: the environment closed its links.
    while (qxrbt__deleteone(core->links)) {
    }
    qxrbt__freedict(core->links);
    qxqk__end(core->queue_kit);
    qxqueue_destroy_memstruct(core->queue_memory);
    // Read out first, because the pool that holds the pointer is part of the memory being
    // released.
    qxrelease_fn release = core->pool.release;
    release(core);
}

environment_record *QXEnclosingEnvironment(core_link_env *core) { return core ? core->environment : nullptr; }

core_link_env *QXLinkEnvironment(link_record *link) { return link ? link->core : nullptr; }

// ---- Links --------------------------------------------------------------------

link_record *QXMake(core_link_env *core, void *device_context, device_main device_function, int64_t *error)
{
    // QXCreate0 passes a null core when the environment is null, so that case ends here with
    // QXERR_NO_ENVIRONMENT.
    if (!core) {
        set_error(error, QXERR_NO_ENVIRONMENT);
        return nullptr;
    }
    // From here on each failure undoes exactly the steps already done, newest first, and reports
    // its code through error. A step added in between needs its undo in every later branch.
    mempool *pool = &core->pool;
    link_record *link = AllocLink(pool);
    if (!link) {
        set_error(error, QXERR_NO_MEMORY);
        return nullptr;
    }
    std::memset(link, 0, sizeof *link);
    // The link starts unconnected; QXEstablish acts on this value only, and streams are built
    // there, not here.
    link->error = QXERR_UNCONNECTED;
    link->core = core;

    auto *device = static_cast<device_record *>(GeneralAlloc(pool, sizeof(device_record)));
    if (!device) {
        DeallocLink(pool, link);
        set_error(error, QXERR_NO_MEMORY);
        return nullptr;
    }
    std::memset(device, 0, sizeof *device);
    device->context = device_context;
    device->function = device_function;
    // The count is of links using this device record. Duplicates raise it, and the link that drops
    // it to 0 in QXDestroy frees the record.
    device->references = 1;
    link->device = device;

    link->user_block = new_user_block(core);
    if (!link->user_block) {
        GeneralDealloc(pool, device);
        DeallocLink(pool, link);
        set_error(error, QXERR_NO_MEMORY);
        return nullptr;
    }
    link->number = link->user_block->number;

    int code = QXERR_OK;
    qxqueue *bottom = qxqueue_new(core->queue_memory, nullptr, 0, nullptr, &code);
    if (!bottom) {
        drop_user_block(core, link->user_block);
        GeneralDealloc(pool, device);
        DeallocLink(pool, link);
        set_error(error, code ? code : QXERR_NO_MEMORY);
        return nullptr;
    }
    const dk_payload payload{bottom, nullptr, link_queue_callback};
    code = qxqk__construct(core->queue_kit, &link->queues, &payload);
    if (code != QXERR_OK) {
        // The stack was not made, so the bottom queue still belongs to this function. In the later
        // branches end_queues destroys it together with the stack.
        qxqueue_destroy(bottom);
        drop_user_block(core, link->user_block);
        GeneralDealloc(pool, device);
        DeallocLink(pool, link);
        set_error(error, code);
        return nullptr;
    }

    link->write_stream = nullptr;
    link->valid = 1;
    // A new link starts without a yield function on its device.
    if (device_function)
        device_function(device_context, QXDEVICE_SET_YIELDER, nullptr, link);

    // Once registered, the link can be found by QXFromLinkID, so a failure after this point has to
    // take it out of the tree before its memory goes.
    if (!register_link(core, link)) {
        end_queues(&link->queues);
        drop_user_block(core, link->user_block);
        GeneralDealloc(pool, device);
        DeallocLink(pool, link);
        set_error(error, QXERR_NO_MEMORY);
        return nullptr;
    }
    link->peer_env_id[0] = '\0';
    // A link layer made without an environment (only tests make one) gives
    // its links no symbol replacement.
    link->symbols = nullptr;
    if (core->environment && !(link->symbols = QXNewSymbolVariantEnv(core->environment))) {
        unregister_link(core, link);
        end_queues(&link->queues);
        drop_user_block(core, link->user_block);
        GeneralDealloc(pool, device);
        DeallocLink(pool, link);
        set_error(error, QXERR_NO_MEMORY);
        return nullptr;
    }
    link->mark_pool = nullptr;
    set_error(error, QXERR_OK);
    return link;
}

link_record *QXCreate0(environment_record *env, void *device_context, device_main device_function,
                       int64_t *error)
{
    return QXMake(env ? env->core : nullptr, device_context, device_function, error);
}

link_record *QXDuplicateLink(link_record *link, const char *name, int64_t *error)
{
    if (!link) {
        set_error(error, QXERR_INTERNAL);
        return nullptr;
    }
    // The original's own error is reported when it is not QXERR_OK, so an unconnected link cannot
    // be duplicated: the caller gets null and QXERR_UNCONNECTED.
    set_error(error, link->error);
    if (link->error != QXERR_OK)
        return nullptr;
    core_link_env *core = link->core;
    mempool *pool = pool_of(link);

    link_record *copy = AllocLink(pool);
    if (!copy) {
        set_error(error, QXERR_NO_MEMORY);
        return nullptr;
    }
    std::memset(copy, 0, sizeof *copy);
    copy->core = core;
    copy->device = link->device;
    // The copy works on the same device record, buffer and cursor included. Each failure branch
    // below gives this reference back without testing for 0, as the original still holds one.
    copy->device->references++;

    // The copy gets a block and number of its own; name, user data and destroy function are not
    // taken over from the original.
    copy->user_block = new_user_block(core);
    if (!copy->user_block) {
        copy->device->references--;
        DeallocLink(pool, copy);
        set_error(error, QXERR_NO_MEMORY);
        return nullptr;
    }
    copy->number = copy->user_block->number;

    int code = qxqk__copy_construct(&copy->queues, &link->queues);
    if (code != QXERR_OK) {
        drop_user_block(core, copy->user_block);
        copy->device->references--;
        DeallocLink(pool, copy);
        set_error(error, code);
        return nullptr;
    }
    // The write stream is shared and the read stream copied; a link without
    // streams has none to share and its copy keeps a zeroed read-stream area.
    if (link->write_stream) {
        const stream_memory_stack memory{general_push, general_pop, pool};
        auto *source = &link->read_stream;
        auto *target = &copy->read_stream;
        code = static_cast<int>(rs__copy_construct(target, source, &memory));
        if (code != QXERR_OK) {
            end_queues(&copy->queues);
            drop_user_block(core, copy->user_block);
            copy->device->references--;
            DeallocLink(pool, copy);
            set_error(error, code);
            return nullptr;
        }
        // The number functions of the copy use the same rows.
        rs__set_local_env_descriptor(target, rs__local_env_descriptor(source));
        rs__set_remote_env_descriptor(target, rs__remote_env_descriptor(source));
        // Counted only after the read stream was copied, so the failure branch above has no
        // write-stream reference to return. From the assignment below onwards drop_shared_streams
        // undoes both.
        ws__inc_refcnt(link->write_stream);
    }
    copy->write_stream = link->write_stream;

    copy->error = QXERR_OK;
    // QXSetName answers null on failure, and with a non-null name on a link that has its user
    // block that means lack of memory. A null name leaves the copy unnamed.
    if (name && !QXSetName(copy, name)) {
        drop_shared_streams(copy);
        end_queues(&copy->queues);
        drop_user_block(core, copy->user_block);
        copy->device->references--;
        DeallocLink(pool, copy);
        set_error(error, QXERR_NO_MEMORY);
        return nullptr;
    }
    if (!register_link(core, copy)) {
        drop_shared_streams(copy);
        end_queues(&copy->queues);
        drop_user_block(core, copy->user_block);
        copy->device->references--;
        DeallocLink(pool, copy);
        set_error(error, QXERR_NO_MEMORY);
        return nullptr;
    }
    copy->symbols = nullptr;
    if (link->symbols && !(copy->symbols = QXDuplicateSymbolVariantEnv(link->symbols))) {
        unregister_link(core, copy);
        drop_shared_streams(copy);
        end_queues(&copy->queues);
        drop_user_block(core, copy->user_block);
        copy->device->references--;
        DeallocLink(pool, copy);
        set_error(error, QXERR_NO_MEMORY);
        return nullptr;
    }
    copy->valid = 1;
    copy->mark_pool = nullptr;
    // The peer's id is not carried over, so QXGetLinkedEnvIDString answers 0 on a duplicate.
    copy->peer_env_id[0] = '\0';
    set_error(error, QXERR_OK);
    return copy;
}

void QXDestroy(link_record *link, void **device_context, device_main *device_function)
{
    // Both outputs are cleared first, so they stay null when the link is null, when other links
    // still use the device, or when the link had no device function.
    if (device_context)
        *device_context = nullptr;
    if (device_function)
        *device_function = nullptr;
    if (!link)
        return;
    mempool *pool = pool_of(link);

    // What was put and not yet sent leaves before the device can be told
    // that the link ends, unless the link has failed. A link without device
    // has nobody to send it to.
    device_record *own = link->device;
    // A cursor beyond the start of the buffer means bytes are waiting. The write stream must still
    // exist for this, so the flush comes before anything is released.
    if (link->error == QXERR_OK && link->write_stream && own && own->function && own->buffer &&
        own->cursor > own->buffer)
        QXFlush(link);

    link_user_block *block = link->user_block;
    // The user's function sees the link still registered and complete, with its block, streams and
    // queues; the teardown starts after it returns.
    if (block && block->function)
        block->function(link);
    unregister_link(link->core, link);
    if (block) {
        GeneralDealloc(pool, block->name);
        GeneralDealloc(pool, block);
        link->user_block = nullptr;
    }

    release_streams(link);

    end_queues(&link->queues);

    device_record *device = link->device;
    // Only the last link on the device reaches the inside. It hands context and function to the
    // caller, who learns from non-null values that the device is no longer in use.
    if (device && --device->references <= 0) {
        if (device->has_data) {
            QXConditionDestroy(device->has_data);
            device->has_data = nullptr;
        }
        if (device->function) {
            if (device_context)
                *device_context = device->context;
            if (device_function)
                *device_function = device->function;
        } else {
            // Without a device function the buffer is the one allocated from this pool during
            // activation. A buffer supplied by a device function is not freed here.
            GeneralDealloc(pool, device->buffer);
        }
        GeneralDealloc(pool, device);
    }
    link->device = nullptr;

    QXDestroySymbolVariantEnv(link->symbols);
    link->symbols = nullptr;
    link->valid = 0;
    DeallocLink(pool, link);
}

void QXMakeLoopback(link_record *link)
{
    // The flag sits on the device record, so it holds for every duplicate that shares the device.
    if (link && link->device)
        link->device->loopback = 1;
}

// ---- Error word ----------------------------------------------------------------

int64_t QXError(link_record *link) { return link ? link->error : QXERR_LOST; }

// A lost or refused link stays so and answers 0. An unconnected one is activated instead, and the
// answer is whether that worked. Any other state, QXERR_OK included, becomes QXERR_OK.
int QXClearError(link_record *link)
{
    if (!link)
        return 0;
    switch (link->error) {
    case QXERR_LOST:
    case QXERR_CANNOT_ACCEPT:
        return 0;
    case QXERR_UNCONNECTED:
        return QXConnect(link);
    default:
        link->error = QXERR_OK;
        return 1;
    }
}

int QXSetError(link_record *link, int64_t code)
{
    // The first error wins: a code is stored only over QXERR_OK, so a later one cannot hide the
    // cause. The value is narrowed to 32 bits.
    if (!link || link->error != QXERR_OK)
        return 0;
    link->error = static_cast<int32_t>(code);
    return 1;
}

// Asks for exactly 1, the value set once a link is made, while QXValid0 passes on the stored word
// as it is.
int QXLinkValidQ(link_record *link) { return link && link->valid == 1; }

int QXValid0(link_record *link) { return link ? link->valid : 0; }

// ---- User block, name, number, user data ---------------------------------------

link_user_block *QXUserBlock(link_record *link) { return link ? link->user_block : nullptr; }

// The previous block is neither freed nor returned, so the caller should fetch it with QXUserBlock
// beforehand. QXDestroy frees the block in place then, and its name, through the link's pool, so
// both must come from there.
void QXSetUserBlock(link_record *link, link_user_block *block)
{
    if (link)
        link->user_block = block;
}

// The link keeps its own copy, and the returned pointer is valid until the next naming or the
// link's end. Null comes back both when a null name clears the old one and when memory runs out.
const char *QXSetName(link_record *link, const char *name)
{
    if (!link || !link->user_block)
        return nullptr;
    link_user_block *block = link->user_block;
    mempool *pool = pool_of(link);
    if (!name) {
        GeneralDealloc(pool, block->name);
        block->name = nullptr;
        return nullptr;
    }
    size_t n = std::strlen(name);
    auto *copy = static_cast<char *>(GeneralAlloc(pool, n + 1));
    if (!copy)
        return nullptr;
    std::memcpy(copy, name, n + 1);
    // The old name goes only after the new copy is complete, so a failed allocation keeps it and
    // name may even point into it.
    GeneralDealloc(pool, block->name);
    block->name = copy;
    return copy;
}

const char *QXLinkName(link_record *link) { return link && link->user_block ? link->user_block->name : nullptr; }

const char *QXName(link_record *link) { return QXLinkName(link); }

// The number is stored in the link, but a link without a user block answers 0, as a null link
// does.
int64_t QXNumber(link_record *link) { return link && link->user_block ? link->number : 0; }

int64_t QXToLinkID(link_record *link) { return QXNumber(link); }

link_record *QXFromLinkID(environment_record *env, int64_t number)
{
    if (!env || !env->core)
        return nullptr;
    qxrbt_dict *links = env->core->links;
    // Number 0 belongs to no link and asks for the one with the lowest number, or null when the
    // tree is empty.
    if (number == 0)
        return static_cast<link_record *>(qxrbt__minimum(links));
    int32_t key;
    if (!tree_key(number, &key))
        return nullptr;
    return static_cast<link_record *>(qxrbt__search(links, key));
}

// The function is the one QXDestroy calls with the link before the teardown; a null function means
// no call.
void QXSetUserData(link_record *link, void *data, link_user_function function)
{
    if (!link || !link->user_block)
        return;
    link->user_block->data = data;
    link->user_block->function = function;
}

void *QXUserData(link_record *link, link_user_function *function)
{
    if (!link || !link->user_block)
        return nullptr;
    if (function)
        *function = link->user_block->function;
    return link->user_block->data;
}

void *QXUserCast(void *p) { return p; }

// ---- Peer environment id, features, marks, test points ---------------------------

int QXGetLinkedEnvIDString(link_record *link, const char **id)
{
    // An empty id means that none was received, and then the answer is 0 with *id left alone.
    if (!link || !id || link->peer_env_id[0] == '\0')
        return 0;
    size_t n = strnlen(link->peer_env_id, sizeof link->peer_env_id - 1);
    // The copy belongs to the caller, who returns it through QXReleaseEnvIDString on a link of the
    // same pool.
    auto *copy = static_cast<char *>(GeneralAlloc(pool_of(link), n + 1));
    if (!copy) {
        // Memory exhaustion shows in the error word, but never hides that the
        // link is lost or refused.
        if (link->error != QXERR_LOST && link->error != QXERR_CANNOT_ACCEPT)
            link->error = QXERR_NO_MEMORY;
        return 0;
    }
    std::memcpy(copy, link->peer_env_id, n);
    copy[n] = '\0';
    *id = copy;
    return 1;
}

void QXReleaseEnvIDString(link_record *link, const char *id)
{
    if (link && id)
        GeneralDealloc(pool_of(link), const_cast<char *>(id));
}

// There is no size argument, so the buffer must have room for the whole peer_env_id field. It is
// written only when an id is present, and the answer is 0 in either case.
int QXGetLinkedEnvIDString0(link_record *link, char *buffer)
{
    if (link && buffer && link->peer_env_id[0] != '\0') {
        size_t n = strnlen(link->peer_env_id, sizeof link->peer_env_id - 1);
        std::memcpy(buffer, link->peer_env_id, n);
        buffer[n] = '\0';
    }
    return 0;
}

int64_t QXFeatureString(link_record *link, char *buffer, int64_t size)
{
    // Only an activated link has features (in its write stream).
    if (!link || !link->write_stream || !link->core)
        return -1;
    // The features are those the write stream was built with, so the string tells what was agreed
    // and not the local template. The answer is the number of bytes that did not fit.
    return put_feature_string(link->core->environment, ws__features(link->write_stream), buffer, size);
}

void QXInitMarkPool(link_record *link)
{
    if (link)
        link->mark_pool = nullptr;
}

int64_t QXTestPoint3(void) { return -1; }

int64_t QXTestPoint4(link_record *, ...) { return AllocCheck() + AllocCheck(); }

} // extern "C"
