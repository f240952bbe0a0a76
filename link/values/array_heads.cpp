// Link core, values (numbers, text, heads, symbols, arrays, lists, transfer).
//
// The heads of an array: reading them from a link in either wire form into
// a state's heads queue, reading the dimensions back out of that queue with
// a temporary reader that allocates nothing, and writing them to a link in
// the form its peer takes. The level functions that handle the heads where
// sub-arrays begin in the nested form.
#include "link/values/array_engine.h"

#include "link/bytes/link_stream.h"
#include "link/tokens/marks.h"
#include "link/tokens/token_format.h"
#include "link/tokens/token_internal.h"
#include "link/tokens/token_reader.h"
#include "link/tokens/token_writer.h"
#include "link/values/heads.h"
#include "link/values/transfer.h"

#include <algorithm>
#include <cstring>

using namespace qxtoken;

namespace {

constexpr int64_t kHeadsVersion = 4;

// ---- Temporary streams -----------------------------------------------------------

// A write stream over a queue of heads (no device record: bytes go straight
// into the queue).
bool make_heads_writer(write_stream *writer, uint64_t feature_word, numeric_dispatch_fn dispatch,
                       struct char_env *char_env, cs_factory_fn char_state, const numeric_env_row *local,
                       const numeric_env_row *remote)
{
    features_record features;
    std::memset(&features, 0, sizeof features);
    features.feature_word = feature_word;
    features.dispatch = dispatch;
    features.char_env = char_env;
    features.char_state = char_state;
    features.version[0] = features.version[1] = kHeadsVersion;
    if (dispatch) {
        int64_t n = 0;
        dispatch(0, nullptr, features.machine_types, &n);
    }
    std::memset(writer, 0, sizeof *writer);
    return ws__construct(writer, &features, local, remote) == 1;
}

// The queue of heads belongs to the state's maker: the stack over it never
// forks or destroys it.
int heads_frame_callback(int, dk_payload *, dk_stack *) { return 0; }

// A read stream and queue stack over a queue of heads, entirely in this
// record: the kit's allocations come from one area, the stream's memory
// stack from another. Lives on the caller's stack.
struct heads_reader {
    alignas(16) unsigned char kit_area[QXARRAY_KIT_AREA];
    alignas(16) unsigned char memory_area[QXARRAY_MEMORY_AREA];
    mk_area kit_bump;
    mk_area memory_bump;
    queue_stack_kit *kit;
    bool stack_built;
    bool stream_built;
    queue_stack stack;
    read_stream stream;

    // 0, or 8 when an area runs out. The stream's memory stack is the
    // record's own area unless one is given.
    int64_t open(qxqueue *queue, numeric_dispatch_fn dispatch, struct char_env *char_env, cs_factory_fn char_state,
                 const numeric_env_row *local, const numeric_env_row *remote,
                 const stream_memory_stack *stream_memory = nullptr)
    {
        kit = nullptr;
        stack_built = stream_built = false;
        mk__init(&kit_bump, kit_area, sizeof kit_area);
        mk__init(&memory_bump, memory_area, sizeof memory_area);
        qxqk_template kit_template{little_alloc, little_dealloc, &kit_bump};
        kit = qxqk__begin(&kit_template);
        if (!kit)
            return QXERR_NO_MEMORY;
        qxqk__set_stream_ops(kit, qxs__stream_ops());
        const dk_payload bottom{queue, nullptr, heads_frame_callback};
        if (qxqk__construct(kit, &stack, &bottom) != 0)
            return QXERR_NO_MEMORY;
        stack_built = true;
        const stream_memory_stack memory{mk__stack_push, mk__stack_pop, &memory_bump};
        std::memset(&stream, 0, sizeof stream);
        rs__construct(&stream, dispatch, char_env, char_state, stream_memory ? stream_memory : &memory, local, remote);
        stream_built = true;
        return 0;
    }

    void close()
    {
        if (stream_built)
            rs__deconstruct(&stream, nullptr);
        if (stack_built) {
            dk_payload bottom;
            qxqk__deconstruct(&stack, &bottom);
        }
        if (kit)
            qxqk__end(kit);
        stream_built = stack_built = false;
        kit = nullptr;
    }
};

// ---- Marks on the heads queue ---------------------------------------------------------

void discard_level_marks(array_state *state)
{
    if (!state->level_marks)
        return;
    const int64_t depth = state->depth == QXARRAY_DEPTH_UNKNOWN ? 0 : state->depth;
    for (int64_t i = 0; i < depth; ++i) {
        if (state->level_marks[i]) {
            qxqueue_discardmark(state->level_marks[i]);
            state->level_marks[i] = nullptr;
        }
    }
}

// The last level mark taken: levels stop after a zero dimension.
qxqueue_mark *last_level_mark(const array_state *state)
{
    qxqueue_mark *last = nullptr;
    for (int64_t i = 0; i < state->depth && state->level_marks[i]; ++i)
        last = state->level_marks[i];
    return last;
}

// Bytes consumed from the top queue of a single-level stack since a mark.
int64_t consumed_since(queue_stack *stack, qxqueue_mark *start)
{
    qxqueue *top = qxqk__top(stack);
    qxqueue_mark now;
    if (!qxqueue_construct_and_savemark(top, &now))
        return -1;
    const int64_t n = qxqueue_amount_between_marks(&now, start);
    qxqueue_discardmark(&now);
    return n;
}

// ---- Reading the array form ------------------------------------------------------------

// After 'A' and its count: the 'D' token, its heads read by a second stream
// over the same queues, checked to end with the '.' exactly at the end of
// the 'D' bytes and to agree with the count.
int64_t read_array_form(const writer_cursor &writing, const reader_cursor &reading, array_state *state, int64_t total,
                        int64_t *type)
{
    const auto [writer, heads_device, heads_queue] = writing;
    const auto [stream, device, stack] = reading;
    int64_t next = 0;
    int64_t code = QXGetNextRawType_(stream, device, stack, &next);
    if (code != 0)
        return code;
    if (next != QXARRAY_DIMENSIONS_TOKEN)
        return fail(stream, QXERR_BAD_DATA);
    int64_t length = 0;
    code = QXRawBytesToGet_(stream, device, stack, &length);
    if (code != 0)
        return code;
    if (length <= 0)
        return fail(stream, QXERR_BAD_DATA);
    // The 'D' bytes are read from the bottom queue, so that what the heads
    // take can be measured there.
    if (dk__depth(&stack->stack) > 0 && stack->window_cursor == stack->window_end) {
        int error = 0;
        __qxqk__peekc(nullptr, stack, &error);
    }
    if (dk__depth(&stack->stack) > 0)
        return fail(stream, QXERR_BAD_DATA);
    qxqueue_mark start;
    if (!qxqueue_construct_and_savemark(qxqk__top(stack), &start))
        return fail(stream, QXERR_NO_MEMORY);
    read_stream inner;
    std::memset(&inner, 0, sizeof inner);
    rs__construct(&inner, stream->dispatch, stream->char_env, stream->char_state, &stream->memory, stream->local,
                  stream->remote);
    int64_t depth = state->depth;
    int64_t product = 1;
    int64_t found = 0;
    code = read_array_heads(writer, heads_device, heads_queue, &inner, device, stack, &depth, &product, &found);
    int64_t extra = 0;
    bool beyond = false;
    // Heads left after a zero dimension or the depth limit: read on, into
    // the heads queue as well, their product apart.
    const auto at_end = [&inner] {
        return inner.token.state == QXRSTATE_TYPE && inner.token.type == QXARRAY_HEADS_END;
    };
    while (code == 0 && !at_end()) {
        // Stopped at a zero dimension or at the depth limit; anything else
        // in the heads is no head.
        if (found != QXARRAY_HEADS_END && found != QXARRAY_FUNCTION_TOKEN && found != QXARRAY_TOKEN) {
            code = QXERR_BAD_DATA;
            break;
        }
        int64_t more = QXARRAY_DEPTH_UNKNOWN;
        int64_t more_product = 1;
        code = read_array_heads(writer, heads_device, heads_queue, &inner, device, stack, &more, &more_product,
                                &found);
        if (code != 0)
            break;
        if (more == 0) {
            if (!at_end())
                code = QXERR_BAD_DATA;
            break;
        }
        if (!beyond) {
            extra = more_product;
            beyond = true;
        } else if (!array_multiply(extra, more_product, &extra)) {
            code = QXERR_BAD_DATA;
        }
    }
    if (code == 0) {
        const int64_t consumed = consumed_since(stack, &start);
        int64_t all = product;
        if (consumed != length || (beyond && !array_multiply(product, extra, &all)) || all != total)
            code = QXERR_BAD_DATA;
    }
    qxqueue_discardmark(&start);
    rs__deconstruct(&inner, nullptr);
    if (code != 0)
        return fail(stream, code);
    // The heads took the 'D' bytes; its separator ends the token.
    code = change_rstate_rleft(stream, device, stack, length);
    if (code != 0)
        return code;
    state->depth = depth;
    state->leaves_left = product;
    state->extra_count = extra;
    state->heads_beyond = beyond ? 1 : 0;
    state->level_function = nullptr;
    *type = QXARRAY_HEADS_END;
    return 0;
}

int64_t read_heads(const writer_cursor &writing, const reader_cursor &reading, array_state *state, int64_t *type)
{
    const auto [writer, heads_device, heads_queue] = writing;
    const auto [stream, device, stack] = reading;
    int64_t first = 0;
    int64_t code = QXGetRawType_(stream, device, stack, &first);
    if (code != 0)
        return code;
    if (first == QXARRAY_TOKEN) {
        int64_t total = 0;
        code = QXGetRawArgCount_(stream, device, stack, &total);
        if (code != 0)
            return code;
        return read_array_form(writing, reading, state, total, type);
    }
    int64_t depth = state->depth;
    int64_t product = 1;
    code = read_array_heads(writer, heads_device, heads_queue, stream, device, stack, &depth, &product, type);
    if (code != 0)
        return code;
    state->depth = depth;
    state->leaves_left = product;
    state->extra_count = 0;
    state->heads_beyond = 0;
    state->level_function = check_next_head;
    return 0;
}

// Where the heads of the levels go while their dimensions are read: to a
// writer (the heads copied), into symbols (names: each head read as a
// symbol head with the link layer's pool), or nowhere (passed over).
struct head_names {
    char **heads;
    mempool *pool;
    void *context;
    symbol_variant_env *symbols;
    bool failed; // a head could not be read as a name
};

// For each level: an 'F' (else 5) whose count becomes dims[i], its head
// copied, read as a name or passed over, then level mark i on the heads
// queue. A zero dimension ends it; on an error the marks taken are
// discarded.
int64_t fill_levels(array_state *state, const writer_cursor &writing, const reader_cursor &heads_reading,
                    head_names *names)
{
    const auto [writer, device, queue] = writing;
    const auto [heads_stream, heads_device, heads_stack] = heads_reading;
    if (!state || !heads_stream || !heads_stack || (state->depth > 0 && (!state->dims || !state->level_marks)))
        return QXERR_INTERNAL;
    for (int64_t i = 0; i < state->depth; ++i)
        state->level_marks[i] = nullptr;
    int64_t code = 0;
    for (int64_t i = 0; i < state->depth && code == 0; ++i) {
        int64_t dimension = 0;
        if (names) {
            const char *head = nullptr;
            code = QXGetFunction_(names->pool, heads_stream, heads_device, heads_stack, &head, &dimension,
                                  names->context, names->symbols);
            names->heads[i] = const_cast<char *>(head);
            if (code != 0) {
                names->failed = true;
                break;
            }
            state->dims[i] = dimension;
        } else {
            int64_t type = 0;
            code = QXGetRawType_(heads_stream, heads_device, heads_stack, &type);
            if (code != 0)
                break;
            if (type != QXARRAY_FUNCTION_TOKEN) {
                code = fail(heads_stream, QXERR_PUT_SEQUENCE);
                break;
            }
            code = QXGetRawArgCount_(heads_stream, heads_device, heads_stack, &dimension);
            if (code != 0)
                break;
            state->dims[i] = dimension;
            if (writer) {
                code = QXPutComposite_(writer, device, queue, dimension);
                if (code == 0)
                    code = QXTransferExpression_(writer, device, queue, heads_stream, heads_device, heads_stack, 1);
            } else {
                code = QXNewExpression_(heads_stream, heads_device, heads_stack, 1);
            }
            if (code != 0)
                break;
        }
        state->level_marks[i] = qxqueue_savemark(qxqk__top(heads_stack));
        if (!state->level_marks[i]) {
            code = QXERR_NO_MEMORY;
            break;
        }
        if (dimension == 0)
            break;
    }
    if (code != 0)
        discard_level_marks(state);
    return code;
}

// What the temporary reader of a state's heads queue is made with.
struct heads_reader_setup {
    numeric_dispatch_fn dispatch;
    struct char_env *char_env;
    cs_factory_fn char_state;
    const numeric_env_row *local;
    const numeric_env_row *remote;
    const stream_memory_stack *memory; // NULL: the reader's own area
};

// fill_levels over the state's heads queue with a temporary reader, the
// queue set back afterwards; then the meter starts with the state's level
// function.
int64_t read_levels(const heads_reader_setup &setup, const writer_cursor &writing, array_state *state,
                    head_names *names)
{
    qxqueue *heads = state->heads_queue;
    qxqueue_mark start;
    if (!qxqueue_construct_and_savemark(heads, &start))
        return QXERR_NO_MEMORY;
    heads_reader reader;
    int64_t code = reader.open(heads, setup.dispatch, setup.char_env, setup.char_state, setup.local, setup.remote,
                               setup.memory);
    if (code == 0)
        code = fill_levels(state, writing, {&reader.stream, nullptr, &reader.stack}, names);
    // A head that ran out of bytes is no head.
    if (code == QXERR_ABORTED || code == QXERR_EARLY_END)
        code = QXERR_PUT_SEQUENCE;
    reader.close();
    qxqueue_seek(&start);
    qxqueue_discardmark(&start);
    if (code == 0)
        am__construct(state, state->level_function);
    return code;
}

// The array form's 'A', leaf count and 'D' whose bytes are the next length
// bytes of the heads queue, as they are, and the '.' that ends them.
int64_t put_array_token(const writer_cursor &writing, array_state *state, qxqueue *heads, int64_t length)
{
    const auto [stream, device, queue] = writing;
    int64_t code = QXPutType_(stream, QXARRAY_TOKEN);
    if (code == 0)
        code = QXPutArgCount_(stream, device, queue, state->leaves_left);
    if (code == 0)
        code = QXPutType_(stream, QXARRAY_DIMENSIONS_TOKEN);
    if (code == 0)
        code = QXPutRawSize_(stream, length + 1);
    uint8_t piece[QXARRAY_HEADS_PIECE];
    for (int64_t done = 0; code == 0 && done < length;) {
        const int64_t n = qxqueue_getn(heads, piece, std::min<int64_t>(length - done, sizeof piece));
        if (n <= 0) {
            code = QXERR_NO_MEMORY;
            break;
        }
        code = QXPutRawData_(stream, device, queue, piece, n);
        done += n;
    }
    if (code == 0) {
        const uint8_t end = QXARRAY_HEADS_END;
        code = QXPutRawData_(stream, device, queue, &end, 1);
    }
    return code;
}

} // namespace

extern "C" {

// ---- Reading heads from a link -----------------------------------------------------------

int64_t read_array_heads(write_stream *heads_writer, device_record *heads_device, qxqueue *heads_queue,
                         read_stream *stream, device_record *device, queue_stack *stack, int64_t *depth,
                         int64_t *product, int64_t *type)
{
    if (!stream || !stack || !heads_writer || !depth || !product || !type)
        return stream ? fail(stream, QXERR_INTERNAL) : int64_t{QXERR_INTERNAL};
    const int64_t limit = *depth;
    int64_t levels = 0;
    int64_t found = 0;
    for (;;) {
        int64_t code = QXGetRawType_(stream, device, stack, &found);
        if (code != 0)
            return code;
        if ((found != QXARRAY_FUNCTION_TOKEN && found != QXARRAY_TOKEN) || levels >= limit)
            break;
        int64_t count = 0;
        code = QXGetArgCount_(stream, device, stack, &count);
        if (code != 0)
            return code;
        code = QXPutComposite_(heads_writer, heads_device, heads_queue, count);
        if (code != 0)
            return fail(stream, code);
        code = QXTransferExpression_(heads_writer, heads_device, heads_queue, stream, device, stack, 1);
        if (code != 0)
            return fail(stream, code);
        ++levels;
        if (!array_multiply(*product, count, product))
            return fail(stream, QXERR_BAD_DATA);
        if (count == 0) {
            found = QXARRAY_HEADS_END;
            break;
        }
    }
    *depth = levels;
    *type = found;
    return 0;
}

int64_t QXGetRawArrayType_(write_stream *heads_writer, device_record *heads_device, qxqueue *heads_queue,
                           read_stream *stream, device_record *device, queue_stack *stack, array_state *state,
                           int64_t *type)
{
    int64_t ignored = 0;
    if (!type)
        type = &ignored;
    *type = 0;
    if (!stream || !stack || !state || !state->heads_queue)
        return stream ? fail(stream, QXERR_INTERNAL) : int64_t{QXERR_INTERNAL};
    read_mark mark;
    std::memset(&mark, 0, sizeof mark);
    if (QXConstructMark_(&mark, stream, stack) != 0)
        return fail(stream, QXERR_NO_MEMORY);
    write_stream temporary;
    bool own_writer = false;
    if (!heads_writer) {
        if (!make_heads_writer(&temporary, QXFEATURE_LOCAL_WORD, stream->dispatch, stream->char_env,
                               stream->char_state, stream->local, stream->remote)) {
            QXDeconstructMark_(stack, &mark);
            return fail(stream, QXERR_NO_MEMORY);
        }
        heads_writer = &temporary;
        heads_device = nullptr;
        heads_queue = state->heads_queue;
        own_writer = true;
    }
    qxqueue *queue = state->heads_queue;
    qxqueue_mark start;
    int64_t code = 0;
    if (!qxqueue_construct_and_savemark(queue, &start))
        code = fail(stream, QXERR_NO_MEMORY);
    const bool started = code == 0;
    if (code == 0)
        code = read_heads({heads_writer, heads_device, heads_queue}, {stream, device, stack}, state, type);
    if (code == 0 && heads_device && qxs__flush_(heads_device, heads_queue) != 0)
        code = fail(stream, QXERR_LOST);
    if (code == 0) {
        qxqueue_seektoend(queue);
        state->end_mark = qxqueue_savemark(queue);
        if (!state->end_mark)
            code = fail(stream, QXERR_NO_MEMORY);
    }
    if (started) {
        qxqueue_seek(&start);
        qxqueue_discardmark(&start);
    }
    if (own_writer)
        ws__deconstruct(&temporary);
    if (code != 0) {
        *type = 0;
        QXSeek_(stream, device, stack, &mark, 0);
        rs__set_error(stream, code);
    }
    QXDeconstructMark_(stack, &mark);
    return code;
}

int64_t QXGetArrayType_(write_stream *heads_writer, device_record *heads_device, qxqueue *heads_queue,
                        read_stream *stream, device_record *device, queue_stack *stack, array_state *state,
                        int64_t *type)
{
    int64_t ignored = 0;
    if (!type)
        type = &ignored;
    const int64_t code =
        QXGetRawArrayType_(heads_writer, heads_device, heads_queue, stream, device, stack, state, type);
    return code != 0 ? code : filter_tok(stream, type);
}

// ---- Reading dimensions from the heads ------------------------------------------------------

int64_t transfer_heads_filling_mdimensions_and_head_marks(array_state *state, write_stream *writer,
                                                          device_record *device, qxqueue *queue,
                                                          read_stream *heads_stream, device_record *heads_device,
                                                          queue_stack *heads_stack)
{
    return fill_levels(state, {writer, device, queue}, {heads_stream, heads_device, heads_stack}, nullptr);
}

int64_t fill_mdimensions_and_head_marks(array_state *state, read_stream *heads_stream,
                                        device_record *heads_device, queue_stack *heads_stack)
{
    return transfer_heads_filling_mdimensions_and_head_marks(state, nullptr, nullptr, nullptr, heads_stream,
                                                             heads_device, heads_stack);
}

int64_t send_heads_and_init_meter(numeric_dispatch_fn dispatch, struct char_env *char_env,
                                  cs_factory_fn char_state, write_stream *writer, device_record *device,
                                  qxqueue *queue, array_state *state)
{
    if (!state || !state->heads_queue)
        return QXERR_INTERNAL;
    return read_levels({dispatch, char_env, char_state, writer ? writer->local : nullptr,
                        writer ? writer->remote : nullptr, nullptr},
                       {writer, device, queue}, state, nullptr);
}

int64_t QXGetArrayDimensionsAndHeads_(read_stream *stream, array_state *state, mempool *pool, void *context,
                                      symbol_variant_env *symbols, char **heads)
{
    if (!stream || !state || !state->heads_queue || !pool || (state->depth > 0 && !heads))
        return QXERR_INTERNAL;
    // The heads' reader takes what it needs from the link layer's pool, as
    // a name may be long.
    const stream_memory_stack memory{general_push, general_pop, pool};
    head_names names{heads, pool, context, symbols, false};
    const int64_t code = read_levels({stream->dispatch, stream->char_env, stream->char_state, stream->local,
                                      stream->remote, &memory},
                                     {nullptr, nullptr, nullptr}, state, &names);
    // A name that is no symbol head fails the get alone; the link's reader
    // keeps no error for it.
    return code != 0 && !names.failed ? fail(stream, code) : code;
}

int64_t QXGetArrayDimensions_(read_stream *stream, array_state *state)
{
    if (!stream || !state)
        return QXERR_INTERNAL;
    const int64_t code =
        send_heads_and_init_meter(stream->dispatch, stream->char_env, stream->char_state, nullptr, nullptr, nullptr,
                                  state);
    return code != 0 ? fail(stream, code) : 0;
}

int64_t QXGetArrayDimensions0_(read_stream *stream, device_record *device, queue_stack *stack, array_state *state)
{
    if (!stream || !stack || !state)
        return QXERR_INTERNAL;
    read_mark mark;
    std::memset(&mark, 0, sizeof mark);
    if (QXConstructMark_(&mark, stream, stack) != 0)
        return fail(stream, QXERR_NO_MEMORY);
    int64_t code = fill_mdimensions_and_head_marks(state, stream, device, stack);
    if (QXSeek_(stream, device, stack, &mark, 0) != 0 && code == 0)
        code = QXERR_NO_MEMORY;
    QXDeconstructMark_(stack, &mark);
    if (code != 0) {
        discard_level_marks(state);
        return fail(stream, code);
    }
    am__construct(state, state->level_function);
    return 0;
}

// ---- Writing heads ----------------------------------------------------------------------------

int64_t QXPutArray_(write_stream *stream, device_record *device, qxqueue *queue, array_state *state)
{
    if (!stream || !state)
        return stream ? fail(stream, QXERR_INTERNAL) : int64_t{QXERR_INTERNAL};
    const features_record *features = &stream->features;
    if (!(features->feature_word & QXFEATURE_ARRAYS)) {
        state->level_function = put_borrow_explicit;
        const int64_t code = send_heads_and_init_meter(features->dispatch, features->char_env, features->char_state,
                                                       stream, device, queue, state);
        if (code != 0 && ws__last_error(stream) != code)
            ws__set_error(stream, code);
        return code;
    }
    // The array form: the heads into a scratch queue, then 'A', 'D' and them.
    if (!queue || !queue->allocate || !queue->release)
        return fail(stream, QXERR_UNKNOWN);
    qxqueue_memstruct allocators{queue->allocate, queue->release};
    qxqueue_local scratch_memory;
    if (qxqueue_construct_local(&allocators, &scratch_memory) != -3)
        return fail(stream, QXERR_UNKNOWN);
    qxqueue *scratch = &scratch_memory.queue;
    write_stream writer;
    std::memset(&writer, 0, sizeof writer);
    if (ws__construct(&writer, features, stream->local, stream->remote) != 1) {
        qxqueue_destroy(scratch);
        return fail(stream, QXERR_UNKNOWN);
    }
    state->level_function = nullptr;
    int64_t code = send_heads_and_init_meter(features->dispatch, features->char_env, features->char_state, &writer,
                                             nullptr, scratch, state);
    if (code == 0 && state->depth > 0)
        code = put_array_token({stream, device, queue}, state, scratch, qxqueue_amount_left_in_queue(scratch));
    ws__deconstruct(&writer);
    qxqueue_destroy(scratch);
    if (code != 0 && ws__last_error(stream) != code)
        ws__set_error(stream, code);
    return code;
}

int64_t QXPutArrayOwnHeads_(write_stream *stream, device_record *device, qxqueue *queue, array_state *state,
                            int64_t heads_bytes)
{
    if (!stream || !state || !state->heads_queue || heads_bytes < 0)
        return stream ? fail(stream, QXERR_INTERNAL) : int64_t{QXERR_INTERNAL};
    if (!(stream->features.feature_word & QXFEATURE_ARRAYS))
        return QXPutArray_(stream, device, queue, state);
    am__construct(state, nullptr);
    if (state->depth <= 0)
        return 0;
    const int64_t code = put_array_token({stream, device, queue}, state, state->heads_queue, heads_bytes);
    if (code != 0 && ws__last_error(stream) != code)
        ws__set_error(stream, code);
    return code;
}

int64_t QXPutArray0_(write_stream *stream, device_record *device, qxqueue *queue, read_stream *heads_stream,
                     device_record *heads_device, queue_stack *heads_stack, array_state *state)
{
    if (!stream || !state || !heads_stream || !heads_stack)
        return stream ? fail(stream, QXERR_INTERNAL) : int64_t{QXERR_INTERNAL};
    int64_t code = 0;
    if (!(stream->features.feature_word & QXFEATURE_ARRAYS)) {
        code = transfer_heads_filling_mdimensions_and_head_marks(state, stream, device, queue, heads_stream,
                                                                 heads_device, heads_stack);
        if (code == 0)
            am__construct(state, put_borrow_explicit);
    } else {
        qxqueue *heads = qxqk__top(heads_stack);
        qxqueue_mark start;
        if (!qxqueue_construct_and_savemark(heads, &start))
            return fail(stream, QXERR_NO_MEMORY);
        code = fill_mdimensions_and_head_marks(state, heads_stream, heads_device, heads_stack);
        if (code == 0) {
            am__construct(state, nullptr);
            qxqueue_mark *last = last_level_mark(state);
            if (state->depth > 0 && last) {
                const int64_t length = qxqueue_amount_between_marks(last, &start);
                qxqueue_seek(&start);
                code = length < 0 ? int64_t{QXERR_NO_MEMORY}
                                  : put_array_token({stream, device, queue}, state, heads, length);
            }
        }
        qxqueue_discardmark(&start);
    }
    if (code != 0 && ws__last_error(stream) != code)
        ws__set_error(stream, code);
    return code;
}

// ---- Level functions -------------------------------------------------------------------------

int check_next_head(array_state *state, int64_t level, int64_t, int64_t *)
{
    auto *stream = static_cast<read_stream *>(state->stream);
    auto *stack = static_cast<queue_stack *>(state->queue);
    int64_t type = 0;
    int64_t code = QXGetRawType_(stream, state->device, stack, &type);
    if (code == 0 && type != QXARRAY_FUNCTION_TOKEN)
        code = fail(stream, QXERR_GET_SEQUENCE);
    int64_t count = 0;
    if (code == 0)
        code = QXGetRawArgCount_(stream, state->device, stack, &count);
    if (code == 0 && count != state->dims[level])
        code = fail(stream, QXERR_GET_SEQUENCE);
    if (code == 0)
        code = QXNewExpression_(stream, state->device, stack, 1);
    state->error = code;
    return code == 0;
}

int put_borrow_explicit(array_state *state, int64_t level, int64_t, int64_t *)
{
    auto *stream = static_cast<write_stream *>(state->stream);
    qxqueue_mark *from = state->level_marks[level - 1];
    qxqueue_mark *to = state->level_marks[level];
    if (!from || !to || !qxqueue_seek(from) ||
        !qxs__transfer(state->device, static_cast<qxqueue *>(state->queue), nullptr, state->heads_queue, to)) {
        state->error = fail(stream, QXERR_LOST);
        return 0;
    }
    return 1;
}

void QXReleaseArrayState0_(array_state *state)
{
    if (!state)
        return;
    discard_level_marks(state);
    if (state->end_mark) {
        qxqueue_discardmark(state->end_mark);
        state->end_mark = nullptr;
    }
}

} // extern "C"
