// Link core, byte transport (queues, the queue stack, the link stream).
//
// Queue stack: a link's stack of byte queues over the copy-on-write stack.
// See queue_stack.h.
#include "link/bytes/queue_stack.h"
#include "link/bytes/link_stream.h"

#include <cstddef>
#include <cstring>
#include <type_traits>

// The link layer fills the stream table with the link stream's functions:
// keep the two in step.
static_assert(std::is_same_v<decltype(&qxs__getc), decltype(qxqk_stream_ops::get_byte)>);
static_assert(std::is_same_v<decltype(&qxs__peekc), decltype(qxqk_stream_ops::peek_byte)>);
static_assert(std::is_same_v<decltype(&qxs__getn), decltype(qxqk_stream_ops::get_bytes)>);
static_assert(std::is_same_v<decltype(&qxs__isempty), decltype(qxqk_stream_ops::is_empty)>);
static_assert(std::is_same_v<decltype(&qxdk__reset_has_data), decltype(qxqk_stream_ops::reset_has_data)>);

namespace {

// ---- Queue-stack kit adaptors ---------------------------------------------

queue_stack *holder_of(dk_stack *s)
{
    // The embedded stack is not the first member of queue_stack, so the address is moved back by
    // its offset. This holds only for a dk_stack that sits inside a queue_stack; a bare one would
    // give a wrong record.
    return reinterpret_cast<queue_stack *>(reinterpret_cast<char *>(s) - offsetof(queue_stack, stack));
}

// Two contexts are involved: the copy-on-write stack passes the queue-stack kit as its context,
// and the kit's own context is what the installed allocator expects.
void *qk_alloc(void *context, uint64_t size)
{
    auto *kit = static_cast<queue_stack_kit *>(context);
    return kit->allocate(kit->context, size);
}

void qk_free(void *context, void *memory)
{
    auto *kit = static_cast<queue_stack_kit *>(context);
    kit->release(kit->context, memory);
}

// A layer of a queue stack is a whole queue_stack record; the copy-on-write
// stack sees its embedded dk_stack.
void *qk_alloc_layer(void *context, uint64_t)
{
    auto *kit = static_cast<queue_stack_kit *>(context);
    auto *qs = static_cast<queue_stack *>(kit->allocate(kit->context, sizeof(queue_stack)));
    if (!qs)
        return nullptr;
    // Clearing leaves magic at 0, so qxqk__dispatch ignores the layer until qxqk__pushstack has
    // filled in its queues and set the magic.
    std::memset(qs, 0, sizeof *qs);
    qs->kit = kit;
    return &qs->stack;
}

void qk_free_layer(void *context, void *layer)
{
    auto *kit = static_cast<queue_stack_kit *>(context);
    // The layer address is the one qk_alloc_layer answered, which points inside the record;
    // release needs the address that allocate gave out.
    queue_stack *qs = holder_of(static_cast<dk_stack *>(layer));
    qs->magic = 0;
    kit->release(kit->context, qs);
}

// ---- Queue-stack helpers --------------------------------------------------

void end_window(queue_stack *qs)
{
    // Bytes from window_cursor on are unread and go back to the top queue. This must happen while
    // top still names the lending queue, so the functions here end the window before they push,
    // pop, assign or copy.
    if (qs->top && qxqueue_borrowed(qs->top))
        qxqueue_return_rest(qs->top, qs->window_cursor);
    qs->window_cursor = qs->window_end = nullptr;
}

// The top and bottom fields are cached copies of what the copy-on-write stack holds, so they go
// stale whenever its levels change. The stack must hold a level, since the answers of dk__top and
// dk__bottom are used unchecked.
void refresh_queues(queue_stack *qs)
{
    qs->top = static_cast<qxqueue *>(dk__top(&qs->stack)->item);
    qs->bottom = static_cast<qxqueue *>(dk__bottom(&qs->stack)->item);
}

// Both tests are needed: a level can lie in a pushed frame of this layer or in a parent layer. The
// read paths hand the device to the stream calls only when this is true, because the device
// belongs to the link's own bottom queue.
inline bool single_level(const queue_stack *qs) { return !qs->stack.pushed && !qs->stack.parent; }

// The table is looked up through the shared kit on each call, so installing it with
// qxqk__set_stream_ops also reaches stacks built earlier.
inline const qxqk_stream_ops *stream_of(const queue_stack *qs)
{
    return qs->kit ? qs->kit->stream : nullptr;
}

// After a read: lend the top queue's window and, once the link's own queue
// is read empty, reset the link's has-data condition.
void after_read(struct device_record *device, queue_stack *qs, const qxqk_stream_ops *ops)
{
    if (!qs->window_cursor && !qxqueue_borrowed(qs->top))
        qxqueue_borrow_some(qs->top, &qs->window_cursor, &qs->window_end);
    bool single = single_level(qs);
    // An empty pushed level says nothing about the link's own queue, so the has-data condition is
    // reset only at the single bottom level and only when there is a device.
    if (ops->is_empty(single ? device : nullptr, qs->top) && single && device)
        ops->reset_has_data(device);
}

} // namespace

extern "C" {

// ---- Queue stack --------------------------------------------------------------

queue_stack_kit *qxqk__begin(const qxqk_template *kit_template)
{
    if (!kit_template || !kit_template->allocate || !kit_template->release)
        return nullptr;
    auto *kit = static_cast<queue_stack_kit *>(
        kit_template->allocate(kit_template->context, sizeof(queue_stack_kit)));
    if (!kit)
        return nullptr;
    kit->allocate = kit_template->allocate;
    kit->release = kit_template->release;
    kit->context = kit_template->context;
    kit->stream = nullptr;
    // The kit is its own adaptor context, so its allocator fields are filled in before dk__begin,
    // which may already allocate through them.
    dk_kit dk_template{qk_alloc, qk_free, qk_alloc_layer, qk_free_layer, kit};
    kit->dk = dk__begin(&dk_template);
    if (!kit->dk) {
        kit_template->release(kit_template->context, kit);
        return nullptr;
    }
    return kit;
}

void qxqk__end(queue_stack_kit *kit)
{
    if (!kit)
        return;
    // The copy-on-write kit reaches its allocator through this kit, so it has to end before this
    // memory is released.
    dk__end(kit->dk);
    kit->release(kit->context, kit);
}

void qxqk__set_stream_ops(queue_stack_kit *kit, const qxqk_stream_ops *ops)
{
    if (kit)
        kit->stream = ops;
}

// Fills the caller's record with the allocator the stack's kit was begun with, and answers that
// record, or null when the stack has no kit.
qxqk_template *qxqk__mempool(queue_stack *stack, qxqk_template *record)
{
    if (!stack || !record || !stack->kit)
        return nullptr;
    record->allocate = stack->kit->allocate;
    record->release = stack->kit->release;
    record->context = stack->kit->context;
    return record;
}

queue_stack *qxqk__cast_(queue_stack *stack) { return stack; }

int qxqk__construct(queue_stack_kit *kit, queue_stack *memory, const dk_payload *bottom)
{
    if (!kit || !memory || !bottom)
        return QXERR_INTERNAL;
    // Clearing first makes a nonzero stack.error after a failed dk__construct a real code; when it
    // is still 0 the answer falls back to QXERR_NO_MEMORY. A failed construction also leaves magic
    // at 0.
    std::memset(memory, 0, sizeof *memory);
    dk_payload *top = dk__construct(kit->dk, &memory->stack);
    if (!top)
        return memory->stack.error ? memory->stack.error : QXERR_NO_MEMORY;
    *top = *bottom;
    // With one level, bottom and top are the same queue. The payload went into the slot
    // dk__construct answered, while the queue itself is not copied here.
    memory->bottom = memory->top = static_cast<qxqueue *>(bottom->item);
    memory->kit = kit;
    memory->magic = QUEUE_STACK_MAGIC;
    return 0;
}

int qxqk__copy_construct(queue_stack *memory, queue_stack *source)
{
    if (!memory || !source)
        return QXERR_INTERNAL;
    // The source's unread window bytes go back to its queue before the levels are shared. If the
    // copy then fails, the source has lost only its window, not any bytes.
    end_window(source);
    std::memset(memory, 0, sizeof *memory);
    if (!dk__copy_construct(&memory->stack, &source->stack))
        return memory->stack.error ? memory->stack.error : QXERR_NO_MEMORY;
    memory->kit = source->kit;
    refresh_queues(memory);
    memory->magic = QUEUE_STACK_MAGIC;
    return 0;
}

int qxqk__assign(queue_stack *stack, queue_stack *source)
{
    if (!stack || !source)
        return QXERR_INTERNAL;
    // Both stacks may have a window out: the target's belongs to a queue it is about to give up,
    // the source's to a queue about to be shared.
    end_window(stack);
    end_window(source);
    if (!dk__assign(&stack->stack, &source->stack))
        return stack->stack.error ? stack->stack.error : QXERR_NO_MEMORY;
    stack->kit = source->kit;
    refresh_queues(stack);
    return 0;
}

void qxqk__deconstruct(queue_stack *stack, dk_payload *bottom)
{
    if (!stack)
        return;
    end_window(stack);
    // A layer that others still hold stays a valid queue stack for them.
    if (stack->stack.share_count < 2) {
        stack->magic = 0;
        stack->top = stack->bottom = nullptr;
    }
    // Comes last: the share count is read and the fields are cleared beforehand, and the stack is
    // not touched again after this call.
    dk__deconstruct(&stack->stack, bottom);
}

// Ends the window so that the caller finds the unread bytes in the queue itself. The pointer names
// the current top level, so ask again after a push, a pop or a read that may pop.
qxqueue *qxqk__top(queue_stack *stack)
{
    if (!stack)
        return nullptr;
    end_window(stack);
    return stack->top;
}

int qxqk__push(queue_stack *stack)
{
    if (!stack)
        return QXERR_INTERNAL;
    end_window(stack);
    // On failure the cached queues stay as they were. The window is already gone, but its bytes
    // are back in the queue and a later read can borrow again.
    if (!dk__push(&stack->stack))
        return stack->stack.error;
    refresh_queues(stack);
    return 0;
}

int qxqk__pushstack(queue_stack *stack, queue_stack **layer)
{
    if (!stack)
        return QXERR_INTERNAL;
    end_window(stack);
    dk_stack *frozen = nullptr;
    if (!dk__pushstack(&stack->stack, layer ? &frozen : nullptr))
        return stack->stack.error;
    // After dk__pushstack the earlier levels sit in the parent layer, whose memory is a whole
    // queue_stack from qk_alloc_layer, so its record can be found and completed here.
    queue_stack *record = holder_of(stack->stack.parent);
    record->kit = stack->kit;
    record->window_cursor = record->window_end = nullptr;
    refresh_queues(record);
    record->magic = QUEUE_STACK_MAGIC;
    // The record's queues were refreshed before its magic was set; the pushed stack needs its own
    // refresh as well, since its levels have changed too.
    refresh_queues(stack);
    if (layer)
        *layer = record;
    return 0;
}

int qxqk__pop(queue_stack *stack)
{
    if (!stack)
        return QXERR_INTERNAL;
    end_window(stack);
    if (!dk__pop(&stack->stack))
        return stack->stack.error;
    refresh_queues(stack);
    return 0;
}

int64_t qxqk__outstanding_marks(queue_stack *stack)
{
    if (!stack || !stack->stack.top)
        return -1;
    // Every level's queue, walked in place: the top frame and the pushed
    // frames of each layer. (Copies of the levels would be fresh forks,
    // which hold no marks.)
    int64_t total = 0;
    // For example, a layer with a top frame and one pushed frame over a parent with a top frame
    // alone visits three queues; with 2, 0 and 1 marks the total is 3.
    for (dk_stack *s = &stack->stack; s; s = s->parent) {
        total += qxqueue_outstanding_marks(static_cast<qxqueue *>(s->top->payload.item));
        for (dk_frame *f = s->pushed; f; f = f->next)
            total += qxqueue_outstanding_marks(static_cast<qxqueue *>(f->payload.item));
    }
    return total;
}

// Takes back the source's window and ignores the operation and the payload. The magic test passes
// over records still being built or already ended, whose window fields mean nothing yet or any
// more.
int qxqk__dispatch(int, dk_payload *, dk_stack *source)
{
    if (source) {
        queue_stack *qs = holder_of(source);
        if (qs->magic == QUEUE_STACK_MAGIC)
            end_window(qs);
    }
    return 0;
}

// ---- Read slow paths ------------------------------------------------------------

int _qxqk__getc(struct device_record *device, queue_stack *stack, int *error)
{
    // The loop itself reads *error to decide whether to pop, so a caller's null is replaced by a
    // local.
    int local;
    if (!error)
        error = &local;
    const qxqk_stream_ops *ops = stack ? stream_of(stack) : nullptr;
    if (!ops) {
        *error = QXERR_INTERNAL;
        return -1;
    }
    for (;;) {
        bool single = single_level(stack);
        int c = ops->get_byte(single ? device : nullptr, stack->top, error);
        if (c >= 0)
            return c;
        // QXERR_ABORTED from a pushed level means it has run dry: it is popped and the level below
        // is tried. Another error, or a failure at the bottom level, ends the read. With two dry
        // levels over a filled queue, two pops happen before the byte comes.
        if (single || *error != QXERR_ABORTED)
            return -1;
        int rc = qxqk__pop(stack);
        if (rc != 0) {
            *error = rc;
            return -1;
        }
    }
}

int _qxqk__peekc(struct device_record *device, queue_stack *stack, int *error)
{
    int local;
    if (!error)
        error = &local;
    const qxqk_stream_ops *ops = stack ? stream_of(stack) : nullptr;
    if (!ops) {
        *error = QXERR_INTERNAL;
        return -1;
    }
    for (;;) {
        bool single = single_level(stack);
        // The byte stays in its queue, yet a peek can still change the stack, because dry pushed
        // levels are popped on the way to it.
        int c = ops->peek_byte(single ? device : nullptr, stack->top, error);
        if (c >= 0)
            return c;
        if (single || *error != QXERR_ABORTED)
            return -1;
        int rc = qxqk__pop(stack);
        if (rc != 0) {
            *error = rc;
            return -1;
        }
    }
}

int64_t _qxqk__getn(struct device_record *device, queue_stack *stack, void *buffer,
                    int64_t count, int *error)
{
    int local;
    if (!error)
        error = &local;
    *error = 0;
    const qxqk_stream_ops *ops = stack ? stream_of(stack) : nullptr;
    if (!ops || (!buffer && count > 0)) {
        *error = QXERR_INTERNAL;
        return 0;
    }
    auto *dst = static_cast<uint8_t *>(buffer);
    int64_t got = 0;
    // With count 10 and 4 bytes in a pushed level, the first pass gets 4, the level is popped, and
    // the next pass asks for 6 at dst + 4. A count of 0 or less skips the loop and answers 0 with
    // no error.
    while (got < count) {
        bool single = single_level(stack);
        int64_t n = ops->get_bytes(single ? device : nullptr, stack->top, dst + got, count - got, error);
        if (n > 0)
            got += n;
        if (got >= count || single)
            break;
        int rc = qxqk__pop(stack);
        if (rc != 0) {
            *error = rc;
            break;
        }
    }
    // A level that ran short may have left its code in *error although the levels below supplied
    // the rest; a full count counts as success.
    if (got >= count)
        *error = 0;
    return got;
}

int __qxqk__getc(struct device_record *device, queue_stack *stack, int *error)
{
    int local;
    if (!error)
        error = &local;
    if (!stack) {
        *error = QXERR_INTERNAL;
        return -1;
    }
    // The window's bytes must be back in the queue before the stream call reads it, or the read
    // would miss them.
    end_window(stack);
    int c = _qxqk__getc(device, stack, error);
    if (c < 0)
        return -1;
    // The stream table is known to exist here, since _qxqk__getc answers -1 without one. After a
    // failed read neither the window nor the has-data condition is touched.
    after_read(device, stack, stream_of(stack));
    return c;
}

int __qxqk__peekc(struct device_record *device, queue_stack *stack, int *error)
{
    int local;
    if (!error)
        error = &local;
    if (!stack) {
        *error = QXERR_INTERNAL;
        return -1;
    }
    end_window(stack);
    int c = _qxqk__peekc(device, stack, error);
    if (c < 0)
        return -1;
    // The peeked byte is still in the top queue, so it is not empty.
    qxqueue_borrow_some(stack->top, &stack->window_cursor, &stack->window_end);
    return c;
}

int64_t __qxqk__getn(struct device_record *device, queue_stack *stack, void *buffer,
                     int64_t count, int *error)
{
    int local;
    if (!error)
        error = &local;
    if (!stack) {
        *error = QXERR_INTERNAL;
        return 0;
    }
    end_window(stack);
    int64_t got = _qxqk__getn(device, stack, buffer, count, error);
    // Runs after a short or zero count too, unlike the single-byte read. The table is tested
    // because _qxqk__getn reports a missing one through *error and still answers 0.
    if (const qxqk_stream_ops *ops = stream_of(stack))
        after_read(device, stack, ops);
    return got;
}

int _qxqk__isempty(struct device_record *device, queue_stack *stack)
{
    const qxqk_stream_ops *ops = stack ? stream_of(stack) : nullptr;
    if (!ops)
        return 1;
    // Bytes out in the window would otherwise be missing from the queue that is tested. The answer
    // concerns the top level alone; no dry level is popped here.
    end_window(stack);
    return ops->is_empty(single_level(stack) ? device : nullptr, stack->top);
}

} // extern "C"
