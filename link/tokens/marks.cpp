// Link core, tokens (format, reader, writer, stream records, marks, rewrites).
//
// Marks and the environment's mark pool.
#include "link/tokens/marks.h"

#include "link/env/environment.h"
#include "link/bytes/link_stream.h"
#include "link/tokens/token_reader.h"

#include <cstring>

namespace {

// Saves where a link's reader stands and later puts it back there. A position has two halves, the
// queue side and a copy of the read stream, which are saved, restored and released together. The
// exported functions check the link and pass its read stream, device and queues to the functions
// ending in an underscore, which do the work. Creating a mark makes the environment's pool if
// needed, takes a block and fills it; destroying one releases the contents first and then the
// block. The pool mutex covers the taking and giving back of blocks, not the filling or seeking of
// a mark.
constexpr int32_t kMutexKind = 2;
constexpr int32_t kThreadMutex = 3;

inline read_stream *stream_of(read_mark *mark) { return &mark->read_stream; }

// Pops every level above the bottom one. 0, or the pop's code.
int pop_upper_levels(queue_stack *stack)
{
    while (dk__depth(&stack->stack) > 0) {
        const int code = qxqk__pop(stack);
        if (code != 0)
            return code;
    }
    return 0;
}

// Holds the mutex until the end of the enclosing scope, so early returns unlock it too. Copying is
// deleted because a second copy would unlock twice.
struct locked {
    sync_mutex *mutex;
    explicit locked(sync_mutex *m) : mutex(m) { QXMutexLock(mutex); }
    ~locked() { QXMutexUnlock(mutex); }
    locked(const locked &) = delete;
    locked &operator=(const locked &) = delete;
};

read_mark *construct_mark(link_record *link, read_mark *mark)
{
    // The block may hold old data, so it is cleared before filling. The index must survive that,
    // since QXReleaseMark_ finds the block by it, also when the filling fails.
    const uint64_t index = mark->index;
    std::memset(mark, 0, sizeof *mark);
    mark->index = index;
    if (QXConstructMark_(mark, qxlink_read_stream(link), &link->queues) != 0)
        return nullptr;
    return mark;
}

} // namespace

extern "C" {

// ---- Pool --------------------------------------------------------------------------

mark_pool *QXMakeMarkPool_(thread_env *env)
{
    if (!env || !env->allocate || !env->release)
        return nullptr;
    auto *pool = static_cast<mark_pool *>(env->allocate(sizeof(mark_pool)));
    if (!pool)
        return nullptr;
    // Stored before anything else is made, because the failure paths below free the record through
    // it.
    pool->release = env->release;
    pool->mutex = QXMutexCreateWithRandomName(env, nullptr, kMutexKind, kThreadMutex);
    if (!pool->mutex) {
        pool->release(pool);
        return nullptr;
    }
    pool->pool = qxmempool_create(env->allocate, env->release, sizeof(read_mark), QXMARK_POOL_FIRST_COUNT,
                                  nullptr, nullptr, nullptr);
    if (!pool->pool) {
        QXMutexDestroy(pool->mutex);
        pool->release(pool);
        return nullptr;
    }
    return pool;
}

void QXDestroyMarkPool_(mark_pool *pool)
{
    if (!pool)
        return;
    QXMutexLock(pool->mutex);
    qxmempool_destroy(pool->pool);
    pool->pool = nullptr;
    QXMutexUnlock(pool->mutex);
    QXMutexDestroy(pool->mutex);
    // Copied out first, as the pointer lives in the record that the call frees.
    qxrelease_fn release = pool->release;
    release(pool);
}

read_mark *QXGetFreeMark_(mark_pool *pool)
{
    if (!pool)
        return nullptr;
    locked guard(pool->mutex);
    uint64_t index = 0;
    auto *mark = static_cast<read_mark *>(qxmempool_get_free(pool->pool, &index));
    // Written while the lock is still held; it is the only key by which the block can be given
    // back.
    if (mark)
        mark->index = index;
    return mark;
}

void QXReleaseMark_(mark_pool *pool, read_mark *mark)
{
    if (!pool || !mark)
        return;
    locked guard(pool->mutex);
    qxmempool_free(pool->pool, mark->index);
}

// ---- Marks ---------------------------------------------------------------------------

int64_t QXConstructMark_(read_mark *mark, read_stream *stream, queue_stack *stack)
{
    if (!mark || !stream || !stack)
        return -1;
    // Upper levels read to their end go first; nothing comes from the device.
    if (dk__depth(&stack->stack) > 0 && stack->window_cursor == stack->window_end) {
        int error = 0;
        // The peek can change the depth, so the depth is tested again below before the kind of
        // mark is chosen. Its error is not looked at.
        __qxqk__peekc(nullptr, stack, &error);
    }
    if (dk__depth(&stack->stack) > 0) {
        mark->kind = QXMARK_STACK_COPY;
        if (qxqk__copy_construct(&mark->stack, stack) != 0)
            return -1;
    } else {
        mark->kind = QXMARK_QUEUE_MARK;
        qxqueue *top = qxqk__top(stack); // the reader stands where the window was
        mark->queue_mark_at = qxqueue_construct_and_savemark(top, &mark->queue_mark);
        if (!mark->queue_mark_at)
            return -1;
    }
    // The stream copy comes last, so a failure here has to undo the queue half just saved,
    // according to its kind.
    if (rs__copy_construct(stream_of(mark), stream, nullptr) != 0) {
        if (mark->kind == QXMARK_STACK_COPY)
            qxqk__deconstruct(&mark->stack, nullptr);
        else
            qxqueue_discardmark(mark->queue_mark_at);
        mark->queue_mark_at = nullptr;
        return -1;
    }
    return 0;
}

int64_t QXSeek_(read_stream *stream, device_record *device, queue_stack *stack, read_mark *mark, int64_t n)
{
    if (!stream || !stack || !mark)
        return -1;
    // This kind was saved at depth 0, so its mark belongs to the bottom queue. Levels pushed since
    // then have to go before that queue is the top one and can be moved.
    if (mark->kind == QXMARK_QUEUE_MARK) {
        if (pop_upper_levels(stack) != 0)
            return -1;
        qxqueue *bottom = qxqk__top(stack);
        if (!qxs__seek(device, bottom, mark->queue_mark_at))
            return -1;
    } else {
        if (qxqk__assign(stack, &mark->stack) != 0)
            return -1;
    }
    // The stream is about to be overwritten, so its memory functions are passed from a local copy
    // and not from inside the stream itself.
    const stream_memory_stack memory = stream->memory;
    const int64_t assigned = rs__assign(stream, stream_of(mark), &memory);
    if (assigned != 0)
        return assigned;
    // With n = 2 two expressions are passed over after the return to the mark; with n zero or
    // negative the reader stays at the mark. A skip that fails leaves the reader where it stopped,
    // not back at the mark.
    for (int64_t i = 0; i < n; ++i) {
        const int64_t code = QXNewExpression_(stream, device, stack, 1);
        if (code != 0)
            return code;
    }
    return 0;
}

int64_t QXSeekToEnd_(read_stream *stream, device_record *device, queue_stack *stack)
{
    if (!stream || !stack)
        return -1;
    if (pop_upper_levels(stack) != 0)
        return -1;
    if (!qxs__seektoend(device, qxqk__top(stack)))
        return -1;
    // A new stream with the old one's dispatch, character settings, memory and feature records
    // replaces it, so settings carry over while a half-read token is forgotten. This follows the
    // queue move, so a failed move leaves the read stream untouched.
    read_stream fresh;
    std::memset(&fresh, 0, sizeof fresh);
    rs__construct(&fresh, stream->dispatch, stream->char_env, stream->char_state, &stream->memory, stream->local,
                  stream->remote);
    const stream_memory_stack memory = stream->memory;
    const int64_t code = rs__assign(stream, &fresh, &memory);
    rs__deconstruct(&fresh, nullptr);
    return code == 0 ? 0 : -1;
}

void QXDeconstructMark_(queue_stack *, read_mark *mark)
{
    if (!mark)
        return;
    // The kind decides which half was built; the other one is only cleared memory and must not be
    // released.
    if (mark->kind == QXMARK_QUEUE_MARK) {
        if (mark->queue_mark_at)
            qxqueue_discardmark(mark->queue_mark_at);
        mark->queue_mark_at = nullptr;
    } else {
        qxqk__deconstruct(&mark->stack, nullptr);
    }
    rs__deconstruct(stream_of(mark), nullptr);
}

// ---- Exported functions -----------------------------------------------------------------

int QXMakeMarkPool(link_record *link)
{
    if (!link || !link->core || !link->core->environment)
        return 0;
    environment_record *env = link->core->environment;
    // The pool is made once per environment; later links find it here and only copy the pointer.
    // The answer is 1 for success, unlike the 0 of the underscore functions.
    if (!env->mark_pool && !(env->mark_pool = QXMakeMarkPool_(env->threads)))
        return 0;
    link->mark_pool = env->mark_pool;
    return 1;
}

read_mark *QXCreateMark(link_record *link)
{
    if (!link || link->error != 0 || !rs__ok(qxlink_read_stream(link)))
        return nullptr;
    if (!link->mark_pool && !QXMakeMarkPool(link))
        return nullptr;
    read_mark *mark = QXGetFreeMark_(link->mark_pool);
    if (!mark)
        return nullptr;
    if (!construct_mark(link, mark)) {
        QXReleaseMark_(link->mark_pool, mark);
        return nullptr;
    }
    return mark;
}

read_mark *QXConstructMark(link_record *link, read_mark *memory)
{
    if (!link || !memory || link->error != 0 || !rs__ok(qxlink_read_stream(link)))
        return nullptr;
    // Caller memory has no pool block, and 0 is just a filler. Such a mark must end with
    // QXDeconstructMark, since QXDestroyMark would give index 0 back to the pool.
    memory->index = 0;
    return construct_mark(link, memory);
}

read_mark *QXSeekMark(link_record *link, read_mark *mark, int n)
{
    if (!link || !mark || !rs__ok(qxlink_read_stream(link)))
        return nullptr;
    // Seeking does not use the mark up: it still holds its contents and has to be ended by the
    // caller.
    if (QXSeek_(qxlink_read_stream(link), link->device, &link->queues, mark, n) != 0)
        return nullptr;
    return mark;
}

read_mark *QXSeekToMark(link_record *link, read_mark *mark, int n) { return QXSeekMark(link, mark, n); }

void QXDeconstructMark(link_record *link, read_mark *mark)
{
    if (!link || !mark)
        return;
    QXDeconstructMark_(&link->queues, mark);
}

void QXDestroyMark(link_record *link, read_mark *mark)
{
    if (!link || !mark)
        return;
    // The contents go before the block, because once the block is back in the pool another link
    // may take and clear it.
    QXDeconstructMark_(&link->queues, mark);
    QXReleaseMark_(link->mark_pool, mark);
}

} // extern "C"
