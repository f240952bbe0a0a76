// Link core, tokens (format, reader, writer, stream records, marks, rewrites).
//
// The rewrite of an array token as nested function tokens.
#include "link/tokens/rewrite_array.h"

#include "link/session/features.h"
#include "link/bytes/link_stream.h"
#include "link/tokens/rewrite.h"
#include "link/tokens/rewrite_internal.h"
#include "link/tokens/token_format.h"
#include "link/tokens/token_internal.h"
#include "link/tokens/token_reader.h"
#include "link/tokens/token_writer.h"
#include "link/values/transfer.h"
#include "link/values/transfer_array.h"

#include <cstring>

using namespace qxtoken;
using qxrewrite::failed;

namespace {

constexpr int64_t kVersion = 4;
// Bytes per level of the area with the dimensions, the odometer and the
// level marks.
constexpr int64_t kLevelBytes = 24;

// Releases what the context holds (a setup that failed part-way holds
// only what it built: what it did not build is still zero).
void release_context(opportunity_context *c)
{
    if (stream_built(&c->writer))
        ws__deconstruct(&c->writer);
    QXReleaseArrayState0_(&c->state);
    if (c->state.dims)
        c->release(c->context, c->state.dims);
    if (c->heads)
        qxqueue_destroy(c->heads);
    if (rs__ok(&c->reader))
        rs__deconstruct(&c->reader, nullptr);
    if (c->area)
        c->release(c->context, c->area);
    if (c->layer)
        qxqk__deconstruct(c->layer, nullptr);
    c->release(c->context, c);
}

// Lets go of the layer once nothing more is read from it.
void drop_layer(opportunity_context *c)
{
    if (c->layer) {
        qxqk__deconstruct(c->layer, nullptr);
        c->layer = nullptr;
    }
}

// The setup after the level is pushed: the heads from the layer, the
// dimensions, the private writer and the heads in the nested form.
int64_t set_up(opportunity_context *c, read_stream *stream)
{
    c->area = static_cast<uint8_t *>(c->allocate(c->context, QXREWRITE_ARRAY_AREA));
    if (!c->area)
        return QXERR_NO_MEMORY;
    mk__init(&c->bump, c->area, QXREWRITE_ARRAY_AREA);
    const stream_memory_stack memory{mk__stack_push, mk__stack_pop, &c->bump};
    std::memset(&c->reader, 0, sizeof c->reader);
    if (rs__copy_construct(&c->reader, stream, &memory) != 0)
        return QXERR_NO_MEMORY;
    c->reader.local = stream->local;
    c->reader.remote = stream->remote;

    int error = 0;
    c->heads = qxqueue_new(qxqueue_get_memstruct(c->current), nullptr, qxrewrite::kSmallBlock, nullptr, &error);
    if (!c->heads)
        return QXERR_NO_MEMORY;
    array_state *s = &c->state;
    s->depth = QXARRAY_DEPTH_UNKNOWN;
    s->heads_queue = c->heads;
    s->level_marks = s->inline_marks;
    int64_t type = 0;
    const int64_t got = QXGetArrayType_(nullptr, nullptr, nullptr, &c->reader, c->device, c->layer, s, &type);
    s->level_marks = nullptr; // the level marks come with the dimensions
    if (got != 0)
        return got;
    if (s->depth <= 0 || s->heads_beyond)
        return QXERR_BAD_DATA; // heads beyond a zero dimension have no nested form
    int64_t bytes = 0;
    if (!array_multiply(s->depth, kLevelBytes, &bytes))
        return QXERR_BAD_DATA;
    auto *words = static_cast<int64_t *>(c->allocate(c->context, static_cast<uint64_t>(bytes)));
    if (!words)
        return QXERR_NO_MEMORY;
    s->dims = words;
    s->odometer = words + s->depth;
    s->level_marks = reinterpret_cast<qxqueue_mark **>(words + 2 * s->depth);
    std::memset(s->level_marks, 0, static_cast<size_t>(s->depth) * sizeof(qxqueue_mark *));
    if (int64_t code = QXGetArrayDimensions_(&c->reader, s))
        return code;
    s->level_function = put_borrow_explicit;

    features_record features;
    std::memset(&features, 0, sizeof features);
    features.feature_word = QXFEATURE_LOCAL_WORD;
    features.dispatch = stream->dispatch;
    if (features.dispatch) {
        int64_t n = 0;
        features.dispatch(0, nullptr, features.machine_types, &n);
    }
    features.encodings[0] = features.encodings[1] = UINT64_MAX;
    features.char_env = stream->char_env;
    features.char_state = stream->char_state;
    features.version[0] = features.version[1] = kVersion;
    std::memset(&c->writer, 0, sizeof c->writer);
    if (ws__construct(&c->writer, &features, stream->local, stream->remote) != 1)
        return QXERR_NO_MEMORY;
    s->stream = &c->writer;
    s->queue = c->current;
    s->device = nullptr;
    s->context = s;
    s->error = 0;

    // The heads in the nested form, up to the last level read.
    qxqueue_mark *last = nullptr;
    for (int64_t i = 0; i < s->depth && s->level_marks[i]; ++i)
        last = s->level_marks[i];
    if (!last || !qxs__transfer(nullptr, c->current, nullptr, c->heads, last))
        return QXERR_NO_MEMORY;
    return 0;
}

// Moves leaves into the queue: at least one, then more while the layer has
// them at hand, or, with all, every one; an array without leaves still
// writes the heads of its empty sub-arrays. The layer goes once the last
// leaf is read or a leaf fails (the first error is kept).
void move_leaves(opportunity_context *c, qxqueue *queue, bool all)
{
    if (!qxarray_nesting_enter()) {
        c->error = QXERR_BAD_DATA;
        drop_layer(c);
        return;
    }
    array_state *s = &c->state;
    c->current = queue;
    s->queue = queue;
    bool first = true;
    while (c->error == 0 && !c->finished && (first || all || QXReady_(&c->reader, c->device, c->layer) == 0)) {
        first = false;
        const int64_t n = s->leaves_left > 0 ? 1 : 0;
        const int64_t left = am__movedata(s, c, n, array_rewrite_leaf);
        if (left != 0 || s->error != 0) {
            if (c->error == 0)
                c->error = s->error != 0 ? s->error : int64_t{QXERR_BAD_DATA};
            break;
        }
        if (s->leaves_left <= 0)
            c->finished = 1;
    }
    qxarray_nesting_leave();
    if (c->finished || c->error != 0)
        drop_layer(c);
}

} // namespace

extern "C" {

void *array_rewrite_leaf(array_state *state, void *context)
{
    auto *c = static_cast<opportunity_context *>(context);
    const int64_t code = QXTransferExpression_(&c->writer, nullptr, c->current, &c->reader, c->device, c->layer, 1);
    if (code != 0) {
        if (c->error == 0)
            c->error = code;
        state->error = code;
        return nullptr;
    }
    return context;
}

int64_t array_rewrite_producer(qxqueue *queue, uint8_t **data, void **context_out)
{
    if (data)
        *data = nullptr;
    if (context_out)
        *context_out = nullptr;
    auto *c = static_cast<opportunity_context *>(qxqueue_userdata(queue));
    if (!c || c->error != 0 || c->finished || !c->layer)
        return -1;
    const int64_t before = qxqueue_amount_left_in_queue(queue);
    move_leaves(c, queue, false);
    const int64_t now = qxqueue_amount_left_in_queue(queue);
    if (c->error != 0)
        return -1;
    return now > before ? now : (c->finished ? -1 : 0);
}

int array_rewrite_level_callback(int operation, dk_payload *payload, dk_stack *source)
{
    qxqk__dispatch(operation, payload, source);
    auto *c = static_cast<opportunity_context *>(payload->context);
    switch (operation) {
    case DK_OP_COPY: {
        const int code = qxrewrite::fork_level_queue(payload);
        if (code == 0 && c)
            c->refcount++;
        return code;
    }
    case DK_OP_POPPED:
    case DK_OP_DESTROY: {
        // A frame destroyed without a pop (its stack ends in the middle of
        // the array) lets go of its holds the same way; a popped frame's
        // payload is empty by then.
        auto *queue = static_cast<qxqueue *>(payload->item);
        if (c && c->current == queue)
            c->current = nullptr;
        qxrewrite::drop_level_queue(payload);
        payload->context = nullptr;
        if (c && --c->refcount <= 0)
            release_context(c);
        return 0;
    }
    default:
        return 0;
    }
}

int64_t missed_packed_array_opportunity(read_stream *stream, device_record *device, queue_stack *stack)
{
    if (!stream || !stack)
        return failed(stream, QXERR_INTERNAL);
    if (!qxarray_nesting_enter())
        return failed(stream, QXERR_BAD_DATA);
    struct Leave {
        ~Leave() { qxarray_nesting_leave(); }
    } leave;
    qxrewrite::settle_top(stack);
    qxqk_template memory;
    if (!qxqk__mempool(stack, &memory) || !memory.allocate || !memory.release)
        return failed(stream, QXERR_NO_MEMORY);
    auto *c = static_cast<opportunity_context *>(memory.allocate(memory.context, sizeof(opportunity_context)));
    if (!c)
        return failed(stream, QXERR_NO_MEMORY);
    std::memset(c, 0, sizeof *c);
    c->device = device;
    c->refcount = 1;
    c->allocate = memory.allocate;
    c->release = memory.release;
    c->context = memory.context;

    qxqueue *top = qxqk__top(stack);
    qxqueue_block_ops ops{};
    ops.producer = array_rewrite_producer;
    int error = 0;
    c->current = top ? qxqueue_new(qxqueue_get_memstruct(top), &ops, 0, c, &error) : nullptr;
    dk_payload *level = c->current ? dk__push_preflight(&stack->stack) : nullptr;
    if (!level) {
        if (c->current)
            qxqueue_destroy(c->current);
        memory.release(memory.context, c);
        return failed(stream, QXERR_NO_MEMORY);
    }
    if (level->callback)
        level->callback(DK_OP_DESTROY, level, nullptr);
    level->item = c->current;
    level->context = c;
    level->callback = array_rewrite_level_callback;
    if (const int code = qxqk__pushstack(stack, &c->layer)) {
        level->callback(DK_OP_POPPED, level, nullptr);
        level->callback = nullptr;
        return failed(stream, code);
    }
    const int64_t code = set_up(c, stream);
    if (code != 0) {
        // Back to the stack as it was: the level goes, and with it the
        // context and what the setup built.
        drop_layer(c);
        qxqk__pop(stack);
        return failed(stream, code);
    }
    // The leaves follow at once: the layer is let go before the level can
    // be popped, also when the link ends in the middle of the array.
    move_leaves(c, c->current, true);
    if (c->error != 0) {
        const int64_t failure = c->error;
        qxqk__pop(stack);
        return failed(stream, failure);
    }
    // The rewritten stream's first byte: the outermost 'F'.
    int read_error = 0;
    const int b = next_byte(device, stack, &read_error);
    if (b != QXTK_FUNCTION)
        return failed(stream, read_error != 0 ? read_error : QXERR_BAD_DATA);
    token_state *t = &stream->token;
    t->state = QXRSTATE_TYPE;
    t->type = QXTK_FUNCTION;
    t->count = 0;
    t->characters_left = -1;
    return QXTK_FUNCTION;
}

} // extern "C"
