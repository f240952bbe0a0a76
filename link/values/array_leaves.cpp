// Link core, values (numbers, text, heads, symbols, arrays, lists, transfer).
//
// Moving an array's leaves between the caller's memory (or another link)
// and a link: one block copy per packed run of the wanted code, conversion
// in blocks of at most QXARRAY_CONVERT_BLOCK bytes for a run of another
// code, one number per leaf otherwise; on the put side one packed run per
// call when the peer takes it.
#include "link/values/array_engine.h"

#include "link/values/numbers.h"
#include "link/tokens/token_format.h"
#include "link/tokens/token_internal.h"
#include "link/tokens/token_reader.h"
#include "link/tokens/token_writer.h"
#include "link/values/transfer.h"

#include <algorithm>
#include <cstring>

using namespace qxtoken;

namespace {

// Bytes of the x87 value in a long double's slot; the rest is padding,
// which goes on the wire as zeros.
constexpr int64_t kLongDoubleValueBytes = 10;
// convert_run's answer when the window holds no whole atom over pushed
// levels: the caller takes one number instead.
constexpr int64_t kOneNumber = INT64_MIN;
// Leaves of a run with padding are staged through this many bytes.
constexpr int64_t kStageBytes = 4096;

// The run's atoms were taken without their tokens being read one by one.
void took_atoms(read_stream *stream, array_state *state, int64_t n)
{
    // The main loop reads packed_count as one more than the atoms still waiting, so a value of 6
    // stands for 5 atoms and taking all 5 leaves 1. Any path that moves the data without reading
    // tokens has to adjust this count here, or the next round would misjudge where the run ends.
    stream->packed_count -= n;
    // Clamped at zero, so taking a run longer than the expressions still expected cannot make the
    // count negative.
    stream->expressions_left = std::max<int64_t>(0, stream->expressions_left - n);
    if (state)
        am__spindown(state, n);
}

// e atoms of the wanted code straight into the destination.
int64_t copy_run(const reader_cursor &reading, array_state *state, uint8_t *destination, int64_t e, int64_t size)
{
    const auto [stream, device, stack] = reading;
    const int64_t bytes = e * size;
    int error = 0;
    int64_t got;
    // When the whole request already lies in the window, one memcpy and a cursor step are enough.
    // Otherwise the queue reader gathers the bytes, and it may deliver fewer than asked.
    if (window_bytes(stack) >= bytes) {
        std::memcpy(destination, stack->window_cursor, static_cast<size_t>(bytes));
        stack->window_cursor += bytes;
        got = bytes;
    } else {
        got = __qxqk__getn(device, stack, destination, bytes, &error);
    }
    if (got < bytes) {
        // The run broke off: what came whole counts; the token is lost.
        took_atoms(stream, state, std::max<int64_t>(got, 0) / size);
        // A short read can come back with no error code of its own; it is then reported as
        // QXERR_ABORTED so that the caller does not take it for success.
        return fail(stream, error != 0 ? error : QXERR_ABORTED);
    }
    took_atoms(stream, state, e);
    return 0;
}

// Up to e atoms of code type converted into the wanted code; *done the
// atoms converted. A failing atom stays unread.
int64_t convert_run(const reader_cursor &reading, array_state *state, uint8_t *destination, int64_t wanted,
                    int64_t type, int64_t type_size, int64_t e, int64_t *done)
{
    const auto [stream, device, stack] = reading;
    *done = 0;
    // The wanted code goes above the low eight bits and the code found goes in them: wanted 3 and
    // found 2 give 0x302.
    const uint64_t op = (static_cast<uint64_t>(wanted) << 8) | static_cast<uint64_t>(type);
    // The caller limits e to QXARRAY_CONVERT_BLOCK / type_size, so e * type_size bytes fit here. A
    // new caller must keep to the same limit.
    uint8_t block[QXARRAY_CONVERT_BLOCK];
    // k goes into the dispatch call as the number of atoms offered and is read afterwards as the
    // number converted, which can be smaller when an atom fails.
    int64_t k = e;
    int64_t code;
    // Two cases share this branch: the window holds everything, or levels are pushed and the
    // mark-and-rewind way below is not used. In the second case e shrinks to whole atoms: with 60
    // bytes in the window and 8-byte atoms, e becomes 7 and the last 4 bytes stay for a later
    // round.
    if (window_bytes(stack) >= e * type_size || !single_level(stack)) {
        // From the window itself; over pushed levels no more than it holds.
        e = std::min(e, window_bytes(stack) / type_size);
        if (e == 0)
            return kOneNumber;
        k = e;
        std::memcpy(block, stack->window_cursor, static_cast<size_t>(e * type_size));
        code = stream->dispatch(op, destination, block, &k);
        // The converted count is kept on success and on overflow. After any other code the whole
        // block counts as unconverted, so the cursor stays where it was.
        if (code != 0 && code != QXERR_NUMBER_OVERFLOW)
            k = 0;
        k = std::clamp<int64_t>(k, 0, e);
        // The bytes were copied without moving the cursor, so it advances here by the converted
        // atoms alone. That is what leaves a failing atom unread.
        stack->window_cursor += k * type_size;
    } else {
        qxqueue *top = qxqk__top(stack);
        qxqueue_mark mark;
        // Reading the block consumes it from the queue, so the position is saved first. Without
        // the mark, atoms after a failing one would be lost. From here on, each way out has to
        // discard the mark.
        if (!qxqueue_construct_and_savemark(top, &mark))
            return fail(stream, QXERR_NO_MEMORY);
        int error = 0;
        const int64_t bytes = e * type_size;
        const int64_t got = __qxqk__getn(device, stack, block, bytes, &error);
        if (got < bytes) {
            // A short read is undone entirely: the queue goes back to the mark and *done stays 0,
            // unlike copy_run, which keeps the whole atoms it received.
            qxqueue_seek(&mark);
            qxqueue_discardmark(&mark);
            return fail(stream, error != 0 ? error : QXERR_ABORTED);
        }
        code = stream->dispatch(op, destination, block, &k);
        if (code != 0 && code != QXERR_NUMBER_OVERFLOW)
            k = 0;
        k = std::clamp<int64_t>(k, 0, e);
        // The read went past the atoms that were not converted, so the queue returns to just after
        // the last good one. If 10 atoms of 4 bytes were converted before the failure, the new
        // position is 40 bytes from the mark.
        if (code != 0) {
            qxqk__top(stack);
            qxqueue_seek_to_offset(&mark, k * type_size);
        }
        qxqueue_discardmark(&mark);
    }
    took_atoms(stream, state, k);
    *done = k;
    // On overflow the atoms before the failing one have already been counted and reported through
    // *done, so the caller can advance its destination even though this returns an error.
    return code != 0 ? fail(stream, code) : 0;
}

// A leaf function's reader.
inline read_stream *reader_of(array_state *state) { return static_cast<read_stream *>(state->stream); }
inline queue_stack *stack_of(array_state *state) { return static_cast<queue_stack *>(state->queue); }
inline write_stream *writer_of(array_state *state) { return static_cast<write_stream *>(state->stream); }
inline qxqueue *queue_of(array_state *state) { return static_cast<qxqueue *>(state->queue); }

// One packed run of count leaves of code (size bytes each).
int64_t put_run(const writer_cursor &writing, const uint8_t *source, int64_t code, int64_t size, int64_t count)
{
    // The order on the wire is the packed token, the leaf count, one byte of code, the raw leaves
    // and a newline. An error stops the remaining pieces from being sent.
    const auto [stream, device, queue] = writing;
    int64_t result = QXPutType_(stream, QXARRAY_PACKED_TOKEN);
    if (result == 0)
        result = QXPutArgCount_(stream, device, queue, count);
    if (result != 0)
        return result;
    const uint8_t code_byte = static_cast<uint8_t>(code);
    result = put_bytes(device, queue, &code_byte, 1);
    if (result == 0 && code == QXMN_LONGDOUBLE && size == 16) {
        // The padding of each slot goes out as zeros, a stage at a time.
        uint8_t stage[kStageBytes];
        // With 16-byte slots a stage holds 256 leaves, so 600 leaves go out as 256, 256 and 88.
        // Each slot carries 10 bytes of value followed by 6 zeros from the memset.
        const int64_t per_stage = kStageBytes / size;
        for (int64_t done = 0; result == 0 && done < count;) {
            const int64_t n = std::min(per_stage, count - done);
            std::memset(stage, 0, static_cast<size_t>(n * size));
            for (int64_t i = 0; i < n; ++i)
                std::memcpy(stage + i * size, source + (done + i) * size, kLongDoubleValueBytes);
            result = put_bytes(device, queue, stage, n * size);
            done += n;
        }
    } else if (result == 0) {
        int error = 0;
        // The count returned is in leaves, not bytes. Anything other than the full count is a
        // failure, reported as QXERR_LOST when no error code was given.
        if (qxs__putv(device, queue, source, size, count, &error) != count)
            result = error != 0 ? error : QXERR_LOST;
    }
    if (result == 0)
        result = put_newline(device, queue);
    // The run was written as raw bytes, so the token record is put back by hand to expect a new
    // token with no bytes pending. This happens on failure of the data as well.
    token_state *t = &stream->token;
    t->state = TOKEN_STATE;
    t->bytes_left = -1;
    return result != 0 ? fail(stream, result) : 0;
}

} // namespace

extern "C" {

// ---- Leaf functions ---------------------------------------------------------------------

void *get_leaf_number(array_state *state, void *position)
{
    // The wanted code and leaf size come from the state, so the entry point must store both before
    // the walk starts. The result is the position of the next leaf; a null return stops the walk,
    // with the reason in state->error.
    const int64_t code =
        QXGetBinaryNumber_(reader_of(state), state->device, stack_of(state), position, state->leaf_code);
    if (code != 0) {
        state->error = code;
        return nullptr;
    }
    return static_cast<uint8_t *>(position) + state->leaf_size;
}

// Works like get_leaf_number but looks at the next type first and stops without an error when a
// packed run has at least one atom waiting. QXGetBinaryNumberArrayData_ can then see the leaves
// moved so far and take the run as a block.
void *get_leaf_number_outside_run(array_state *state, void *position)
{
    read_stream *stream = reader_of(state);
    int64_t type = 0;
    const int64_t code = QXGetRawType_(stream, state->device, stack_of(state), &type);
    if (code != 0) {
        state->error = code;
        return nullptr;
    }
    if (stream->packed_count >= 2) {
        state->error = 0; // a run: taken as a block by the caller
        return nullptr;
    }
    return get_leaf_number(state, position);
}

// The put-side twin of get_leaf_number: it sends one leaf from the caller's memory and returns the
// address of the next, or null with state->error set.
void *put_leaf_number(array_state *state, void *position)
{
    const int64_t code =
        QXPutBinaryNumber_(writer_of(state), state->device, queue_of(state), position, state->leaf_code);
    if (code != 0) {
        state->error = code;
        return nullptr;
    }
    return static_cast<uint8_t *>(position) + state->leaf_size;
}

// Here position is not leaf memory but the address of an array_leaf_source describing the link to
// copy from. It is returned unchanged because the source link itself moves on with each
// expression.
void *put_leaf_expression(array_state *state, void *position)
{
    const auto *source = static_cast<const array_leaf_source *>(position);
    const int64_t code = QXTransferExpression_(writer_of(state), state->device, queue_of(state), source->stream,
                                               source->device, source->stack, 1);
    if (code != 0) {
        state->error = code;
        return nullptr;
    }
    return position;
}

// ---- Getting leaves ---------------------------------------------------------------------

int64_t QXGetArrayData_(read_stream *stream, device_record *device, queue_stack *stack, array_state *state,
                        void *destination, int64_t *count, array_leaf_fn leaf_function)
{
    if (!stream || !stack || !state || !count || !leaf_function)
        return stream ? fail(stream, QXERR_INTERNAL) : int64_t{QXERR_INTERNAL};
    state->stream = stream;
    state->queue = stack;
    state->device = device;
    state->context = state;
    state->error = 0;
    const int64_t requested = std::max<int64_t>(*count, 0);
    // Requests beyond the leaves left are cut here and handed back through *count. Asking for 10
    // with 6 left, and having the walk stop 2 short, gives 2 + 4 = 6 not delivered.
    const int64_t n = std::min(requested, std::max<int64_t>(state->leaves_left, 0));
    const int64_t rest = am__movedata(state, destination, n, leaf_function);
    *count = rest + (requested - n);
    return state->error != 0 ? fail(stream, state->error) : 0;
}

// Fills destination with up to *count numbers and leaves in *count how many were not delivered.
// Each round looks at the next type and picks the cheapest way that fits: a straight copy, a block
// conversion, a walk by leaf function, or one number. The state may be null, in which case no
// array bookkeeping limits the request.
int64_t QXGetBinaryNumberArrayData_(read_stream *stream, device_record *device, queue_stack *stack,
                                    array_state *state, void *destination, int64_t code, int64_t *count)
{
    if (!stream || !stack)
        return stream ? fail(stream, QXERR_INTERNAL) : int64_t{QXERR_INTERNAL};
    if (!count)
        return 0;
    const int64_t size = array_leaf_size(stream->dispatch, code);
    if (size == 0)
        return fail(stream, QXERR_BAD_DATA);
    if (state) {
        // Stored before either return below, since the leaf functions read the code and the size
        // from the state and not from arguments.
        state->leaf_code = code;
        state->leaf_size = size;
        if (state->heads_beyond)
            return fail(stream, QXERR_GET_SEQUENCE);
        // With a level function set, something has to run between leaves, so the block paths are
        // passed over and each leaf goes through get_leaf_number.
        if (state->level_function)
            return QXGetArrayData_(stream, device, stack, state, destination, count, get_leaf_number);
    }
    const int64_t requested = *count;
    if (requested <= 0) {
        *count = 0;
        return 0;
    }
    int64_t n = state ? std::min(requested, std::max<int64_t>(state->leaves_left, 0)) : requested;
    const int64_t beyond = requested - n;
    if (n > 0 && !destination)
        return fail(stream, QXERR_INTERNAL);
    // Checks that n * size can be represented before any pointer arithmetic relies on it. On
    // failure nothing has been read, so the full request is reported as undelivered.
    if (!array_multiply(n, size, nullptr)) {
        *count = requested;
        return fail(stream, QXERR_BAD_DATA);
    }
    auto *at = static_cast<uint8_t *>(destination);
    int64_t result = 0;
    while (n > 0 && result == 0) {
        int64_t type = 0;
        result = QXGetRawType_(stream, device, stack, &type);
        if (result != 0)
            break;
        const int64_t run = stream->packed_count;
        // The block paths need all three: the reader stands at a type, at least one atom of a run
        // remains, and the atoms are of a machine type.
        const bool at_atom = stream->token.state == QXRSTATE_TYPE && run > 1 && machine_type(type);
        if (at_atom && type == code) {
            const int64_t e = std::min(n, run - 1);
            result = copy_run({stream, device, stack}, state, at, e, size);
            if (result == 0) {
                at += e * size;
                n -= e;
            }
            continue;
        }
        if (at_atom && stream->dispatch) {
            const int64_t type_size = machine_size(type, stream->dispatch);
            if (type_size <= 0 || type_size > QXARRAY_CONVERT_BLOCK) {
                result = fail(stream, QXERR_BAD_DATA);
                break;
            }
            // The smallest of three limits: what fits in the conversion block, what the caller
            // still wants, and what the run still holds. A longer run is worked off over several
            // rounds.
            const int64_t e = std::min({QXARRAY_CONVERT_BLOCK / type_size, n, run - 1});
            int64_t done = 0;
            result = convert_run({stream, device, stack}, state, at, code, type, type_size, e, &done);
            at += done * size;
            n -= done;
            if (result != kOneNumber)
                continue;
            result = 0;
        } else if (state && !at_atom) {
            int64_t left = n;
            result = QXGetArrayData_(stream, device, stack, state, at, &left, get_leaf_number_outside_run);
            // The leaves moved follow from the drop in left: with n = 20 and left = 12, 8 were
            // stored and the destination advances by 8 leaves. If none moved and there was no
            // error, control falls through to the single read, which keeps the loop from repeating
            // the same walk.
            const int64_t moved = n - left;
            at += moved * size;
            n = left;
            if (result != 0 || moved > 0)
                continue;
            // Stopped at a run that is no run of numbers: one number below,
            // which says what is there.
        }
        // One number on its own.
        result = QXGetBinaryNumber_(stream, device, stack, at, code);
        if (result != 0)
            break;
        // This number was read directly, not through am__movedata, so the array's position is
        // moved on here.
        if (state)
            am__spindown(state, 1);
        at += size;
        --n;
    }
    *count = n + beyond;
    if (result != 0)
        rs__set_error(stream, result);
    return result;
}

// ---- Putting leaves ---------------------------------------------------------------------

int64_t QXPutArrayData_(write_stream *stream, device_record *device, qxqueue *queue, array_state *state,
                        const void *source, int64_t *count, array_leaf_fn leaf_function)
{
    if (!stream || !state || !count || !leaf_function)
        return stream ? fail(stream, QXERR_INTERNAL) : int64_t{QXERR_INTERNAL};
    state->stream = stream;
    state->queue = queue;
    state->device = device;
    state->context = state;
    state->error = 0;
    // A negative count is treated as zero, and the request is then cut to what the array has left,
    // as on the get side.
    const int64_t requested = std::max<int64_t>(*count, 0);
    const int64_t n = std::min(requested, std::max<int64_t>(state->leaves_left, 0));
    const int64_t rest = am__movedata(state, const_cast<void *>(source), n, leaf_function);
    *count = rest + (requested - n);
    // A leaf or level function has placed its code already (a copied leaf
    // on the stream it failed on).
    if (state->error != 0)
        return state->error;
    // More leaves than the array has left would run into what follows it.
    return requested > n ? fail(stream, QXERR_PUT_OVERFLOW) : 0;
}

int64_t QXPutBinaryNumberArrayData_(write_stream *stream, device_record *device, qxqueue *queue,
                                    array_state *state, const void *source, int64_t code, int64_t count)
{
    if (!stream)
        return QXERR_INTERNAL;
    const features_record *features = &stream->features;
    const int64_t size = array_leaf_size(features->dispatch, code);
    if (size == 0)
        return fail(stream, QXERR_BAD_DATA);
    if (state) {
        state->leaf_code = code;
        state->leaf_size = size;
        if (state->level_function) {
            int64_t left = count;
            return QXPutArrayData_(stream, device, queue, state, source, &left, put_leaf_number);
        }
    }
    if (count <= 0)
        return 0;
    // Leaves that fit are still sent when count is too large: with count 10 and 6 left, 6 go out
    // and the call then ends in QXERR_PUT_OVERFLOW.
    int64_t n = state ? std::min(count, std::max<int64_t>(state->leaves_left, 0)) : count;
    if (n > 0 && !source)
        return fail(stream, QXERR_INTERNAL);
    if (!array_multiply(n, size, nullptr))
        return fail(stream, QXERR_BAD_DATA);
    const auto *from = static_cast<const uint8_t *>(source);
    int64_t result = 0;
    int64_t put = 0;
    // A packed run needs both the feature bit and acceptance of this particular code. Otherwise
    // the leaves go out as separate numbers.
    if (n > 0 && (features->feature_word & QXFEATURE_PACKED_RUNS) && accepted(features, code)) {
        result = put_run({stream, device, queue}, from, code, size, n);
        if (result == 0)
            put = n;
    } else {
        for (; put < n; ++put) {
            result = QXPutBinaryNumber_(stream, device, queue, from + put * size, code);
            if (result != 0)
                break;
        }
    }
    // Runs after a failure too, so the state reflects the numbers that were put one by one before
    // it. A failed packed run counts as none.
    if (state)
        am__spindown(state, put);
    if (result == 0 && n < count)
        result = QXERR_PUT_OVERFLOW;
    if (result != 0)
        ws__set_error(stream, result);
    return result;
}

// Copies count leaves from another link. With a level function they pass one at a time through
// put_leaf_expression; otherwise a single transfer call moves them all.
int64_t QXPutArrayLeaves_(write_stream *stream, device_record *device, qxqueue *queue, array_state *state,
                          read_stream *source_stream, device_record *source_device, queue_stack *source_stack,
                          int64_t count)
{
    if (!stream || !source_stream || !source_stack)
        return stream ? fail(stream, QXERR_INTERNAL) : int64_t{QXERR_INTERNAL};
    if (state && state->level_function) {
        // A local is enough here because the walk finishes before this function returns.
        array_leaf_source source{source_stream, source_device, source_stack};
        int64_t left = count;
        return QXPutArrayData_(stream, device, queue, state, &source, &left, put_leaf_expression);
    }
    if (count <= 0)
        return 0;
    const int64_t n = state ? std::min(count, std::max<int64_t>(state->leaves_left, 0)) : count;
    int64_t result = n > 0 ? QXTransferExpression_(stream, device, queue, source_stream, source_device,
                                                   source_stack, n)
                           : 0;
    // The transfer gives no partial count, so the array moves on only when the whole group went
    // through.
    if (state && result == 0)
        am__spindown(state, n);
    if (result == 0 && n < count)
        result = fail(stream, QXERR_PUT_OVERFLOW);
    return result;
}

} // extern "C"
