// Link core, values (numbers, text, heads, symbols, arrays, lists, transfer).
//
// The array copy of expression transfer and the count of nested arrays.
#include "link/values/transfer_array.h"

#include "link/values/array_engine.h"
#include "link/bytes/link_stream.h"
#include "link/tokens/token_internal.h"
#include "link/tokens/token_reader.h"
#include "link/tokens/token_writer.h"
#include "link/values/transfer.h"

#include <algorithm>
#include <cstring>

using namespace qxtoken;

namespace {

// Arrays open now on this thread. Being thread_local, it needs no lock, and a deep transfer on one
// thread does not use up the limit of another.
thread_local int64_t open_arrays = 0;

// The heads queue of a copy: a few tokens.
constexpr int64_t kHeadsBlock = 512;

// What the leaf functions of a copy hand on.
struct Copy {
    write_stream *writer;
    device_record *write_device;
    qxqueue *write_queue;
    // The reader side as one value, in the form put_leaf_expression takes it; copy_leaf uses the
    // same three pointers when it copies a leaf directly.
    array_leaf_source source;
    // The destination's state. Its level_function is set in the nested form and null in the array
    // form, and copy_leaf chooses its path by that.
    array_state *write_state;
};

// One leaf of a nested source (its meter has checked the heads before it):
// copied through the writing meter, which writes the heads of a nested
// destination where its sub-arrays begin.
void *copy_leaf(array_state *state, void *position)
{
    // position is the Copy record, not a place in a data buffer. It is therefore handed back
    // unchanged after a leaf, and a null result together with state->error reports a failure.
    auto *copy = static_cast<Copy *>(position);
    array_state *ws = copy->write_state;
    if (ws->level_function) {
        if (am__movedata(ws, &copy->source, 1, put_leaf_expression) != 0) {
            // The error must end up on the source's state, since QXTransferArray_ reads rs.error
            // after the move. Bad data stands in when the writing state names no reason.
            state->error = ws->error != 0 ? ws->error : int64_t{QXERR_BAD_DATA};
            return nullptr;
        }
        return position;
    }
    const int64_t code = QXTransferExpression_(copy->writer, copy->write_device, copy->write_queue,
                                               copy->source.stream, copy->source.device, copy->source.stack, 1);
    if (code != 0) {
        state->error = code;
        return nullptr;
    }
    // An array form destination does not go through am__movedata, so the leaf just written is
    // counted here by hand.
    am__spindown(ws, 1);
    return position;
}

// n bytes from the reader's stack into buffer: the window first.
int64_t take_bytes(const reader_cursor &reading, uint8_t *buffer, int64_t n)
{
    const auto [reader, device, stack] = reading;
    // With n = 100 and 30 bytes in the window, 30 are copied from it and the cursor moves by 30;
    // the other 70 come through __qxqk__getn.
    const int64_t from_window = std::min(n, window_bytes(stack));
    if (from_window > 0) {
        std::memcpy(buffer, stack->window_cursor, static_cast<size_t>(from_window));
        stack->window_cursor += from_window;
    }
    if (from_window == n)
        return 0;
    int error = 0;
    const int64_t rest = n - from_window;
    // A short read is a failure even when no error code was given; it is then reported as
    // QXERR_ABORTED.
    if (__qxqk__getn(device, stack, buffer + from_window, rest, &error) != rest)
        return fail(reader, error != 0 ? error : QXERR_ABORTED);
    return 0;
}

// The packed run at the reader (its first atom's type read), n atoms of
// size bytes, written as one run of the same code; the reader's token ends
// with the run's separator.
int64_t copy_run_raw(const Copy &c, const reader_cursor &reading, int64_t code, int64_t size, int64_t n,
                     array_state *rs, array_state *ws)
{
    const auto [reader, read_device, read_stack] = reading;
    // A run goes out as the packed token, the count of atoms, one code byte, the raw bytes and a
    // closing newline. The order of the calls below is that layout.
    if (int64_t result = QXPutType_(c.writer, QXARRAY_PACKED_TOKEN))
        return fail(c.writer, result);
    if (int64_t result = QXPutArgCount_(c.writer, c.write_device, c.write_queue, n))
        return fail(c.writer, result);
    const uint8_t code_byte = static_cast<uint8_t>(code);
    if (int64_t result = put_bytes(c.write_device, c.write_queue, &code_byte, 1))
        return fail(c.writer, result);
    uint8_t piece[QXTRANSFER_RUN_PIECE];
    int64_t bytes = 0;
    if (!array_multiply(n, size, &bytes))
        return fail(reader, QXERR_BAD_DATA);
    // The piece buffer bounds the stack use whatever the run's length: 1250 atoms of 8 bytes are
    // 10000 bytes and move as 4096, 4096 and 1808.
    while (bytes > 0) {
        const int64_t k = std::min<int64_t>(bytes, sizeof piece);
        if (int64_t result = take_bytes(reading, piece, k))
            return result;
        if (int64_t result = put_bytes(c.write_device, c.write_queue, piece, k))
            return fail(c.writer, result);
        bytes -= k;
    }
    // The atoms bypassed the usual per-leaf steps, so both array states and the reader's count of
    // expressions are moved on by n here.
    am__spindown(rs, n);
    am__spindown(ws, n);
    reader->expressions_left = std::max<int64_t>(0, reader->expressions_left - n);
    reader->packed_count = 1; // the run's separator is read now
    if (int64_t result = checkdone(reader, read_device, read_stack))
        return result;
    // The whole run is consumed, so the reader's token record is reset by hand; otherwise the next
    // type read would still see the state of the run's first atom.
    reader->token.state = TOKEN_STATE;
    reader->token.count = -1;
    reader->token.characters_left = -1;
    if (int64_t result = put_newline(c.write_device, c.write_queue))
        return fail(c.writer, result);
    return 0;
}

// The leaves of an array form to an array form: packed runs raw where the
// writer's peer takes them, every other leaf as an expression.
int64_t copy_array_form_leaves(const Copy &c, const reader_cursor &reading, array_state *rs, array_state *ws)
{
    const auto [reader, read_device, read_stack] = reading;
    const features_record *features = &c.writer->features;
    const bool runs = (features->feature_word & QXFEATURE_PACKED_RUNS) != 0;
    while (rs->leaves_left > 0) {
        int64_t type = 0;
        if (int64_t result = QXGetRawType_(reader, read_device, read_stack, &type))
            return result;
        const int64_t run = reader->packed_count;
        // A raw copy needs a peer that takes packed runs and this code, and a reader that has read
        // the type but none of the atom's data. Otherwise the leaf goes through
        // QXTransferExpression_, which can convert it.
        if (runs && machine_type(type) && reader->token.state == QXRSTATE_TYPE && run >= 1 &&
            accepted(features, type)) {
            // A run may not reach past the array's end: with 10 leaves left, a run of 12 is bad
            // data, and nothing of it has been written yet.
            if (run > rs->leaves_left)
                return fail(reader, QXERR_BAD_DATA);
            const int64_t size = machine_size(type, c.writer->features.dispatch);
            if (size <= 0)
                return fail(reader, QXERR_BAD_DATA);
            if (int64_t result = copy_run_raw(c, reading, type, size, run, rs, ws))
                return result;
            // copy_run_raw has already counted the run's leaves in both states, so the single-leaf
            // count below must be skipped.
            continue;
        }
        if (int64_t result = QXTransferExpression_(c.writer, c.write_device, c.write_queue, reader, read_device,
                                                   read_stack, 1))
            return result;
        am__spindown(rs, 1);
        am__spindown(ws, 1);
    }
    return 0;
}

} // namespace

extern "C" {

int qxarray_nesting_enter(void)
{
    // The test comes before the increment, so a refused call leaves the count alone and must not
    // be paired with qxarray_nesting_leave. With a limit of 32, the 33rd nested call gets 0.
    if (open_arrays >= QXARRAY_NESTING_LIMIT)
        return 0;
    ++open_arrays;
    return 1;
}

void qxarray_nesting_leave(void)
{
    if (open_arrays > 0)
        --open_arrays;
}

int64_t qxarray_nesting_depth(void) { return open_arrays; }

int64_t QXTransferArray_(write_stream *writer, device_record *write_device, qxqueue *write_queue, read_stream *reader,
                         device_record *read_device, queue_stack *read_stack)
{
    // A missing reader leaves no stream to keep the code on, so it is only returned.
    if (!writer || !reader || !read_stack)
        return reader ? fail(reader, QXERR_INTERNAL) : int64_t{QXERR_INTERNAL};
    if (!qxarray_nesting_enter())
        return fail(reader, QXERR_BAD_DATA);
    // Constructed only after a successful enter, so each later return gives the level back exactly
    // once.
    struct Leave {
        ~Leave() { qxarray_nesting_leave(); }
    } leave;

    array_state rs;
    array_state ws;
    std::memset(&rs, 0, sizeof rs);
    std::memset(&ws, 0, sizeof ws);
    rs.depth = QXARRAY_DEPTH_UNKNOWN;
    qxqueue *top = qxqk__top(read_stack);
    int error = 0;
    qxqueue *heads = top ? qxqueue_new(qxqueue_get_memstruct(top), nullptr, kHeadsBlock, nullptr, &error) : nullptr;
    if (!heads)
        return fail(reader, QXERR_NO_MEMORY);
    // Both states share one queue: the heads gathered while reading the source are the ones
    // QXPutArray_ writes to the destination.
    rs.heads_queue = heads;
    ws.heads_queue = heads;
    // The inline marks serve until the depth is known; for a depth above 0 the area allocated
    // below replaces them.
    rs.level_marks = rs.inline_marks;
    ws.level_marks = ws.inline_marks;

    void *area = nullptr;
    int64_t type = 0;
    // From here on a failure is kept in code and the later steps are skipped, so that control
    // still reaches the releases at the end.
    int64_t code = QXGetArrayType_(nullptr, nullptr, nullptr, reader, read_device, read_stack, &rs, &type);
    if (code == 0 && rs.depth > 0) {
        int64_t bytes = 0;
        // Five 8-byte words per level. For depth 3 that is 120 bytes: words 0 to 2 hold the
        // dimensions, 3 to 5 and 6 to 8 the two odometers, 9 to 11 and 12 to 14 the level marks.
        if (!array_multiply(rs.depth, QXTRANSFER_ARRAY_LEVEL_BYTES, &bytes) || !reader->memory.allocate ||
            !(area = reader->memory.allocate(reader->memory.context, static_cast<uint64_t>(bytes), 8))) {
            code = fail(reader, QXERR_NO_MEMORY);
        } else {
            auto *words = static_cast<int64_t *>(area);
            const int64_t d = rs.depth;
            // The dimensions are shared, so what QXGetArrayDimensions_ stores for the source is
            // what the destination is written with. The odometers stay separate because each side
            // counts its own leaves.
            rs.dims = words;
            ws.dims = words;
            rs.odometer = words + d;
            ws.odometer = words + 2 * d;
            rs.level_marks = reinterpret_cast<qxqueue_mark **>(words + 3 * d);
            ws.level_marks = reinterpret_cast<qxqueue_mark **>(words + 4 * d);
            // The two mark arrays lie side by side, so one call clears both.
            std::memset(rs.level_marks, 0, static_cast<size_t>(2 * d) * sizeof(qxqueue_mark *));
        }
    }
    if (code == 0)
        code = QXGetArrayDimensions_(reader, &rs);
    if (code == 0) {
        ws.depth = rs.depth;
        code = QXPutArray_(writer, write_device, write_queue, &ws);
    }
    if (code == 0) {
        Copy copy{writer, write_device, write_queue, {reader, read_device, read_stack}, &ws};
        ws.stream = writer;
        ws.queue = write_queue;
        ws.device = write_device;
        ws.context = &ws;
        ws.error = 0;
        if (rs.level_function) {
            // A nested source: its meter checks each sub-array's head.
            rs.stream = reader;
            rs.queue = read_stack;
            rs.device = read_device;
            rs.context = &rs;
            rs.error = 0;
            if (am__movedata(&rs, &copy, rs.leaves_left, copy_leaf) != 0 || rs.error != 0)
                code = rs.error != 0 ? rs.error : int64_t{QXERR_BAD_DATA};
            else if (ws.level_function && am__movedata(&ws, &copy.source, 0, put_leaf_expression) != 0)
                code = ws.error;
        } else if (ws.level_function) {
            // Taken before the move, which changes leaves_left. If 2 of 12 leaves remain unmoved,
            // the source state is advanced by 10.
            const int64_t n = ws.leaves_left;
            const int64_t left = am__movedata(&ws, &copy.source, n, put_leaf_expression);
            if (left != 0 || ws.error != 0)
                code = ws.error != 0 ? ws.error : int64_t{QXERR_BAD_DATA};
            am__spindown(&rs, n - left);
        } else {
            code = copy_array_form_leaves(copy, {reader, read_device, read_stack}, &rs, &ws);
        }
        // A code already kept on either stream is more exact and stays; only when both are clear
        // does the reader take this one, so that transfer_errors has something to place.
        if (code != 0 && ws__last_error(writer) == 0 && rs__last_error(reader) == 0)
            rs__set_error(reader, code);
    }
    // The states go first, as they still point to the heads queue and, through their level marks,
    // into the area.
    QXReleaseArrayState0_(&rs);
    QXReleaseArrayState0_(&ws);
    qxqueue_destroy(heads);
    if (area)
        reader->memory.release(reader->memory.context, area);
    return code;
}

} // extern "C"
