// Link core, tokens (format, reader, writer, stream records, marks, rewrites).
//
// The frames of the rewriting levels: their callbacks, how a frame is
// prepared (reusing a spare of the same kind), and the bytes text tokens
// the number rewriters write.
#include "link/tokens/rewrite.h"
#include "link/tokens/rewrite_internal.h"

#include "link/tokens/token_format.h"

namespace qxrewrite {

void settle_top(queue_stack *stack)
{
    if (stack->window_cursor != stack->window_end)
        return;
    int error = 0;
    __qxqk__peekc(nullptr, stack, &error);
}

dk_payload *prepare_level(queue_stack *stack, dk_frame_callback callback, void *context, int64_t block_size)
{
    qxqueue *top = qxqk__top(stack); // the window goes back first
    if (!top)
        return nullptr;
    dk_payload *payload = dk__push_preflight(&stack->stack);
    if (!payload)
        return nullptr;
    auto *queue = static_cast<qxqueue *>(payload->item);
    // A spare's queue is written again only while no fork of it stands in
    // a mark or a duplicate link: a fork reads what is appended to the
    // queue, and would take the new level's bytes as the rest of its own.
    if (payload->callback == callback && queue && qxqueue_sibling_count(queue) == 1) {
        qxqueue_seektoend(queue); // what a former level left unread is passed over
    } else {
        if (payload->callback)
            payload->callback(DK_OP_DESTROY, payload, nullptr);
        payload->item = nullptr;
        payload->context = nullptr;
        payload->callback = nullptr;
        int error = 0;
        queue = qxqueue_new(qxqueue_get_memstruct(top), nullptr, block_size, nullptr, &error);
        if (!queue)
            return nullptr;
    }
    payload->item = queue;
    payload->context = context;
    payload->callback = callback;
    return payload;
}

uint8_t *bytes_text_header(uint64_t n, uint8_t *end)
{
    if (n + 3 < QXTK_COMPACT_LIMIT) {
        *--end = static_cast<uint8_t>(QXTK_COMPACT_BIT | n);
        *--end = '~';
        *--end = 'B';
        *--end = static_cast<uint8_t>(QXTK_COMPACT_BIT | (n + 3));
        return end;
    }
    *--end = QXTK_LENGTH_BLANK; // the whole payload
    *--end = '~';
    *--end = 'B';
    return qxtk_encode_length(n + 3, 0, end);
}

bool put_bytes_text(qxqueue *queue, const void *text, int64_t n)
{
    if (n < 0 || n > INT64_MAX - 3)
        return false;
    uint8_t header[kBytesHeaderRoom];
    uint8_t *first = bytes_text_header(static_cast<uint64_t>(n), header + sizeof header);
    const int64_t h = header + sizeof header - first;
    if (qxqueue_putn(queue, first, h) != h)
        return false;
    return n == 0 || qxqueue_putn(queue, text, n) == n;
}

bool put_length_field(qxqueue *queue, uint64_t value)
{
    uint8_t field[QXTK_LENGTH_FIELD_MAX];
    uint8_t *first = qxtk_encode_length(value, 1, field + sizeof field);
    const int64_t n = field + sizeof field - first;
    return qxqueue_putn(queue, first, n) == n;
}

int fork_level_queue(dk_payload *payload)
{
    auto *queue = static_cast<qxqueue *>(payload->item);
    if (!queue)
        return 0;
    int error = 0;
    qxqueue *fork = qxqueue_newfork(queue, qxqueue_userdata(queue), &error);
    if (!fork)
        return error != 0 ? error : QXERR_NO_MEMORY;
    payload->item = fork;
    return 0;
}

void drop_level_queue(dk_payload *payload)
{
    if (auto *queue = static_cast<qxqueue *>(payload->item))
        qxqueue_destroy(queue);
    payload->item = nullptr;
}

namespace {

// The callbacks of the levels whose popped frame becomes a spare that
// keeps its queue for the next rewrite of the same kind.
int spare_keeping_callback(int operation, dk_payload *payload, dk_stack *source)
{
    qxqk__dispatch(operation, payload, source);
    switch (operation) {
    case DK_OP_COPY:
        return fork_level_queue(payload);
    case DK_OP_POPPED:
        return 1;
    case DK_OP_DESTROY:
        drop_level_queue(payload);
        return 0;
    default:
        return 0;
    }
}

} // namespace

} // namespace qxrewrite

using namespace qxrewrite;

extern "C" {

int old_number_level_callback(int operation, dk_payload *payload, dk_stack *source)
{
    return spare_keeping_callback(operation, payload, source);
}

int number_text_level_callback(int operation, dk_payload *payload, dk_stack *source)
{
    return spare_keeping_callback(operation, payload, source);
}

int escaped_text_level_callback(int operation, dk_payload *payload, dk_stack *source)
{
    return spare_keeping_callback(operation, payload, source);
}

int escaped_length_level_callback(int operation, dk_payload *payload, dk_stack *source)
{
    qxqk__dispatch(operation, payload, source);
    switch (operation) {
    case DK_OP_COPY:
        return fork_level_queue(payload);
    case DK_OP_POPPED:
        drop_level_queue(payload);
        return 0;
    case DK_OP_DESTROY:
        // Popping has already released the queue; a payload destroyed
        // without a pop still gives its queue back.
        drop_level_queue(payload);
        return 1;
    default:
        return 0;
    }
}

int old_string_level_callback(int operation, dk_payload *payload, dk_stack *source)
{
    qxqk__dispatch(operation, payload, source);
    auto *context = static_cast<old_string_context *>(payload->context);
    switch (operation) {
    case DK_OP_COPY: {
        const int code = fork_level_queue(payload);
        if (code == 0 && context)
            context->refcount++;
        return code;
    }
    case DK_OP_POPPED:
        drop_level_queue(payload);
        payload->context = nullptr;
        if (context && --context->refcount <= 0) {
            if (context->layer)
                qxqk__deconstruct(context->layer, nullptr);
            context->release(context->context, context);
        }
        return 0;
    default:
        return 0;
    }
}

} // extern "C"
