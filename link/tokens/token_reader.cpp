// Link core, tokens (format, reader, writer, stream records, marks, rewrites).
//
// The token reader: types, sizes, separators, the expression count, raw
// data, passing over tokens and expressions, readiness, and the exported get
// functions over them. Text is read by QXGetCharacters_ (link/tokens/text_drivers.cpp).
#include "link/tokens/token_reader.h"

#include "link/session/greeting.h"
#include "link/tokens/rewrite.h"
#include "link/tokens/rewrite_array.h"
#include "link/tokens/token_internal.h"
#include "text/coder.h"

#include <algorithm>
#include <cstring>

using namespace qxtoken;

namespace {

// ---- Places where a token is rewritten into another form --------------------
// The read-side conversions (link/tokens/rewrite.h, link/tokens/rewrite_array.h) push a
// level holding the token in the form the caller asks for.

// An array token in the nested form of function tokens: its 'F' is read
// from the pushed level, and its count after it.
int64_t rewrite_array_as_functions(const reader_cursor &reading, int64_t *count)
{
    const auto [stream, device, stack] = reading;
    // Only the answer QXTK_FUNCTION means the nested form is in place. On any other answer, a code
    // already in the stream's error word is passed on, and QXERR_BAD_DATA is recorded only when
    // there is none.
    if (missed_packed_array_opportunity(stream, device, stack) != QXTK_FUNCTION)
        return stream->error != 0 ? stream->error : fail(stream, QXERR_BAD_DATA);
    return QXGetRawArgCount_(stream, device, stack, count);
}

// A rewriter answers 0 with its code in the stream's error word.
inline int64_t rewrite_failed(read_stream *stream)
{
    // With no code left behind by the rewriter, the failure is recorded as lack of memory, so the
    // caller never gets 0 back from a failed rewrite.
    return stream->error != 0 ? stream->error : fail(stream, QXERR_NO_MEMORY);
}

// ---- Length fields ------------------------------------------------------------

struct byte_source {
    // Bundles what next_byte needs, so that both can travel through the single context pointer of
    // the length decoder.
    device_record *device;
    queue_stack *stack;
};

int source_next(void *context, int *error)
{
    auto *source = static_cast<byte_source *>(context);
    return next_byte(source->device, source->stack, error);
}

// Copies n bytes of the window, or reads them through the stack; the count
// read, *error set when short.
int64_t read_bytes(device_record *device, queue_stack *stack, void *buffer, int64_t n, int *error)
{
    *error = 0;
    // A count of zero or less reads nothing and is no error, so the buffer is not looked at then.
    if (n <= 0)
        return 0;
    // The window serves the request only when it holds all of it. A request that runs past its end
    // goes to the stack whole, which then has to deliver the bytes still in the window as well.
    if (window_bytes(stack) >= n) {
        auto *to = static_cast<uint8_t *>(buffer);
        const uint8_t *from = stack->window_cursor;
        if (n < 16) {
            for (int64_t i = 0; i < n; ++i)
                to[i] = from[i];
        } else {
            std::memcpy(to, from, static_cast<size_t>(n));
        }
        stack->window_cursor += n;
        return n;
    }
    return __qxqk__getn(device, stack, buffer, n, error);
}

// Passes over n bytes of the token, reading them through the stack in pieces
// so that bytes not yet arrived are filled like any read. The count passed;
// *code set when short.
int64_t pass_over(device_record *device, queue_stack *stack, int64_t n, int64_t *code)
{
    *code = 0;
    // The bytes have to land somewhere, so they go through this buffer: passing over 10000 bytes
    // takes pieces of 4096, 4096 and 1808.
    uint8_t scratch[4096];
    int64_t moved = 0;
    while (moved < n) {
        const int64_t piece = std::min<int64_t>(n - moved, static_cast<int64_t>(sizeof scratch));
        int error = 0;
        const int64_t got = read_bytes(device, stack, scratch, piece, &error);
        if (got > 0)
            moved += got;
        // A short piece ends the loop even when error is 0. The caller therefore has to compare
        // the count with n, and not rely on the code alone.
        if (got < piece) {
            *code = error;
            break;
        }
    }
    return moved;
}

// The token whose type was read, its size now known: the state moves on to
// its data and the token is counted.
inline void enter_data(read_stream *stream, int64_t type, int64_t size)
{
    // Sets up the two meanings of bytes_left that the rest of the file relies on. Zero or more
    // means data or at least a separator is still to come; -1 means nothing of this token is left
    // to read. An empty atom thus starts at 0, not -1.
    token_state *t = &stream->token;
    t->state = QXRSTATE_DATA;
    // A token is counted here, when its size is known, and not when its type is read. With 3
    // expressions left, an atom brings the count to 2.
    stream->expressions_left = count_token(stream->expressions_left, type, size);
    // The size of a composite is its argument count. No data or separator of its own follows, so
    // it counts as complete at once and the next type may be read.
    if (composite_type(type)) {
        t->count = size;
        t->bytes_left = -1;
    } else {
        t->count = 0;
        t->bytes_left = size;
    }
}

// The size of the token whose type was read: the state moves on to its
// data. Inline here, so that a token read through this file costs no call.
inline int64_t size_step(read_stream *stream, device_record *device, queue_stack *stack)
{
    // Valid only in state QXRSTATE_TYPE, which the callers check first. On failure the state stays
    // there and nothing is counted.
    const int64_t type = stream->token.type;
    int64_t size;
    // A machine number carries no length field: its size follows from its type code, so no byte is
    // read here. Without a dispatch function machine_size answers -1 and the number is refused as
    // bad data.
    if (machine_type(type)) {
        size = machine_size(type, stream->dispatch);
        if (size < 0)
            return fail(stream, QXERR_BAD_DATA);
    } else {
        int64_t error = 0;
        size = decode_len(device, stack, &error);
        if (size < 0)
            return fail(stream, error);
    }
    enter_data(stream, type, size);
    return 0;
}

// ---- Whole tokens at the window ------------------------------------------------
// The common atoms read without a step that can fail: each answers true
// when it did all its call does, false with nothing changed, for the
// general step to take the call (and meet what stops it).

// The size of an atom whose type was read outside a saturated count: a
// machine number's from its code alone, any other's from a compact length
// field at the window's cursor.
inline bool quick_size(read_stream *stream, queue_stack *stack, int64_t *size)
{
    const token_state *t = &stream->token;
    // The unsigned comparison turns away negative types as well as those above 0xFF, which keeps
    // the table lookup below in range. A negative expression count is left to the general step.
    if (t->state != QXRSTATE_TYPE || static_cast<uint64_t>(t->type) > 0xFF || stream->expressions_left < 0)
        return false;
    const byte_class &c = class_of(static_cast<uint8_t>(t->type));
    int64_t n;
    // The table alone would give the size, but without a dispatch function the general step
    // refuses machine numbers, so this path must not accept them.
    if (c.fixed_size >= 0 && stream->dispatch) {
        n = c.fixed_size;
    } else if (c.length_field && stack->window_cursor != stack->window_end &&
               (*stack->window_cursor & QXTK_COMPACT_BIT)) {
        // The low six bits are the length, 0 to 63: a compact bit together with 5 gives 5 bytes.
        // The field is taken from the window only here, after all the checks that could send the
        // call to the general step.
        n = *stack->window_cursor++ & 0x3F;
    } else {
        return false;
    }
    // Neither a composite nor a saturated count: the token is one atom.
    stream->token.state = QXRSTATE_DATA;
    // The same fields that enter_data sets for an atom. The two have to be kept in step, or a
    // token would behave differently depending on which path sized it.
    stream->token.count = 0;
    stream->token.bytes_left = n;
    stream->expressions_left = stream->expressions_left > 0 ? stream->expressions_left - 1 : 0;
    *size = n;
    return true;
}

// The rest of a short atom, when no more than maximum and the window holds
// it and its separator: copied out by fixed moves, the separator taken.
inline bool take_short_rest(read_stream *stream, queue_stack *stack, void *buffer, int64_t maximum, int64_t *count)
{
    token_state *t = &stream->token;
    const int64_t n = t->bytes_left;
    // As an unsigned number, a bytes_left of -1 is far above 16, so a finished token is turned
    // away too. The window must hold n + 1 bytes, 17 for an atom of 16, because the separator is
    // looked at here. A run with more than one atom left has no separator after this one and goes
    // the general way.
    if ((t->state != QXRSTATE_DATA && t->state != QXRSTATE_TEXT_BYTES) || static_cast<uint64_t>(n) > 16 ||
        maximum < n || !buffer || composite_type(t->type) || stream->packed_count > 1 || window_bytes(stack) <= n ||
        !separator_byte(stack->window_cursor[n]))
        return false;
    // Nothing was changed up to this point; from here on the call cannot fail.
    copy_short(static_cast<uint8_t *>(buffer), stack->window_cursor, n);
    stack->window_cursor += n + 1;
    // What checkdone does for the last atom of a run or a token standing alone: the run is closed
    // and bytes_left of -1 marks the separator as read.
    stream->packed_count = 0;
    t->bytes_left = -1;
    *count = n;
    return true;
}

// ---- Exported wrappers --------------------------------------------------------------
// The general paths of the calls with a whole-token fast path are kept out
// of line, so that the fast path costs no frame.

[[gnu::noinline]] int raw_bytes_to_get(link_record *link, int *count)
{
    // The count is cleared before the gate is asked, so a refused call leaves 0 in it and not an
    // old value.
    if (count)
        *count = 0;
    read_stream *stream = begin_get(link);
    if (!stream)
        return 0;
    int64_t n = 0;
    const int64_t code = QXRawBytesToGet_(stream, link->device, &link->queues, &n);
    if (count)
        *count = clamp_int(n);
    return finish(link, code);
}

// Takes what take_short_rest turned away: long atoms, partial reads, a null buffer, data not yet
// in the window, and calls out of order.
[[gnu::noinline]] int get_raw_data(link_record *link, unsigned char *buffer, int maximum, int *count)
{
    if (count)
        *count = 0;
    read_stream *stream = begin_get(link);
    if (!stream)
        return 0;
    // The inner step would treat a negative maximum as 0, so it is refused here, where it can
    // still be told apart from a request for nothing.
    if (maximum < 0)
        return finish(link, fail(stream, QXERR_GET_SEQUENCE));
    int64_t n = 0;
    const int64_t code = QXGetRawData_(stream, link->device, &link->queues, buffer, maximum, &n);
    if (count)
        *count = clamp_int(n);
    return finish(link, code);
}

// One of the type questions asked through the public form: the type, or 0
// with the code in the error word.
using type_step = int64_t (*)(read_stream *, device_record *, queue_stack *, int64_t *);
// The step is a template argument, so each public call gets its own copy with a direct call in it.
template <type_step Step> [[gnu::noinline]] int type_call(link_record *link)
{
    read_stream *stream = begin_get(link);
    if (!stream)
        return 0;
    int64_t type = 0;
    // A failed step answers 0, which filter_tok never accepts as a type, so the caller can tell
    // failure from the result alone.
    return finish(link, Step(stream, link->device, &link->queues, &type)) ? static_cast<int>(type) : 0;
}

// The same for a step that reads the next raw type, its common case taken
// first.
template <type_step Step> inline int quick_type_call(link_record *link)
{
    int64_t type = 0;
    // When quick_next_type answers false it has changed nothing, so type_call starts over from the
    // same place.
    if (read_stream *stream = plain_get(link); stream && quick_next_type(stream, &link->queues, &type))
        return static_cast<int>(type);
    return type_call<Step>(link);
}

} // namespace

extern "C" {

read_stream *qxlink_read_stream(link_record *link)
{
    // The stream is a part of the link record, so the pointer is good only as long as that record
    // is.
    return link ? &link->read_stream : nullptr;
}

int read_auto_correct(link_record *link)
{
    if (!link)
        return 0;
    // Decides whether reading may go on. A closed peer still counts as readable, since data it
    // sent may be waiting; an unconnected link is connected first, and any other code stops the
    // read.
    switch (link->error) {
    case 0:
    case QXERR_PEER_CLOSED:
        return 1;
    case QXERR_UNCONNECTED:
        return QXConnect(link) ? 1 : 0;
    default:
        return 0;
    }
}

// ---- Types ------------------------------------------------------------------------

int64_t QXGetNextRawType_(read_stream *stream, device_record *device, queue_stack *stack, int64_t *type)
{
    int64_t ignored = 0;
    if (!type)
        type = &ignored;
    *type = 0;
    if (!stream || !stack)
        return QXERR_INTERNAL;
    token_state *t = &stream->token;
    if (t->state != 0) {
        // A finished token needs only its state cleared. One not yet read to its end is passed
        // over first, so the next type may be asked for at any point in a token.
        if (complete_data(t)) {
            t->state = 0;
        } else {
            const int64_t code = skiptotok(stream, device, stack);
            if (code != 0)
                return code;
        }
    }
    int64_t found;
    int read_error = 0;
    // Atoms in a run have no type byte of their own. The type kept from the run's head serves for
    // each of them, so it has to survive until packed_count reaches 0.
    if (stream->packed_count >= 1) {
        found = t->type; // the run's element type again
    } else {
        for (;;) {
            const int b = next_byte(device, stack, &read_error);
            // When no type can be had, the token's type is cleared on the way out, so a later
            // question does not find the type of an earlier token.
            if (b < 0) {
                t->type = 0;
                return fail(stream, read_error != 0 ? read_error : QXERR_ABORTED);
            }
            if (plain_type_byte(b)) {
                found = b; // the common case: a type byte
                break;
            }
            // A run is the marker, the number of atoms, one element type, then the atoms' data
            // back to back with a single separator after the last.
            if (b == QXTK_PACKED) {
                int64_t error = 0;
                const int64_t n = decode_len(device, stack, &error);
                if (n < 0) {
                    t->type = 0;
                    return fail(stream, error);
                }
                const int element = next_byte(device, stack, &read_error);
                if (element < 0) {
                    t->type = 0;
                    return fail(stream, read_error != 0 ? read_error : QXERR_ABORTED);
                }
                // A run whose atoms end nothing (heads, runs) or take no
                // byte would never end: such a run is malformed.
                if (qxtk_has_count_header(element) ||
                    (qxtk_is_machine_number(element) && qxtk_machine_number_size(element, stream->dispatch) == 0)) {
                    t->type = 0;
                    return fail(stream, QXERR_BAD_DATA);
                }
                // An empty run delivers no type, so its separator is taken and the loop goes on to
                // look for the next token.
                if (n == 0) {
                    // No atom: only the run's newline follows.
                    const int separator = next_byte(device, stack, &read_error);
                    if (separator < 0 || !separator_byte(separator)) {
                        t->type = 0;
                        return fail(stream, separator < 0 ? read_token_size_error(read_error) : int64_t{QXERR_BAD_DATA});
                    }
                    continue;
                }
                // For a run of 3, checkdone lowers this to 2 and then 1 without reading a
                // separator, and on the third atom reads the separator and sets 0.
                stream->packed_count = n;
                found = element;
                break;
            }
            if (b == QXTK_OLD_INTEGER || b == QXTK_OLD_REAL) {
                // Old-form number text: read on as a text token of its kind.
                found = convert_old_number_text(stream, device, stack, b);
                if (found == 0) {
                    t->type = 0;
                    return rewrite_failed(stream);
                }
                break;
            }
            // The call gets the expression count itself, since whether such a byte may be passed
            // over depends on how many expressions are still due.
            const int kind = qxtk_between_tokens(b, &stream->expressions_left);
            if (kind == QXTK_BETWEEN_SKIP)
                continue;
            if (kind == QXTK_BETWEEN_EARLY_END) {
                t->type = 0;
                return fail(stream, QXERR_EARLY_END);
            }
            found = b;
            break;
        }
    }
    // Reached for all sources of a type: a plain byte, a run and rewritten number text. The size
    // is not read yet, so bytes_left still belongs to the previous token until size_step or
    // quick_size sets it.
    t->state = QXRSTATE_TYPE;
    t->count = 0;
    t->characters_left = -1;
    t->type = found;
    *type = found;
    // A byte may arrive together with an error. The type is then delivered with success and the
    // error kept in the stream, where later calls meet it.
    if (read_error != 0)
        rs__set_error(stream, read_error);
    return 0;
}

int64_t QXGetNextType_(read_stream *stream, device_record *device, queue_stack *stack, int64_t *type)
{
    int64_t ignored = 0;
    if (!type)
        type = &ignored;
    const int64_t code = QXGetNextRawType_(stream, device, stack, type);
    // The filter changes only the caller's copy of an accepted type. The token keeps its raw type,
    // which size_step needs later to tell a machine number from an atom with a length field.
    return code != 0 ? code : filter_tok(stream, type);
}

int64_t QXGetRawType_(read_stream *stream, device_record *device, queue_stack *stack, int64_t *type)
{
    int64_t ignored = 0;
    if (!type)
        type = &ignored;
    *type = 0;
    if (!stream || !stack)
        return QXERR_INTERNAL;
    const token_state *t = &stream->token;
    // Between tokens this moves on to the next one; inside a token it only repeats the type.
    // Asking twice therefore does not lose anything.
    if (t->state == 0 || complete_data(t))
        return QXGetNextRawType_(stream, device, stack, type);
    // A token being converted, or held by a coder, still reports the type it was begun with.
    if ((t->state >= QXRSTATE_TYPE && t->state <= QXRSTATE_TEXT_BYTES) || t->state >= QXSTATE_CODER_FIRST) {
        *type = t->type;
        return 0;
    }
    return fail(stream, QXERR_INTERNAL);
}

int64_t QXGetType_(read_stream *stream, device_record *device, queue_stack *stack, int64_t *type)
{
    int64_t ignored = 0;
    if (!type)
        type = &ignored;
    const int64_t code = QXGetRawType_(stream, device, stack, type);
    // As in QXGetNextType_, the caller sees the filtered type while the token keeps the raw one.
    return code != 0 ? code : filter_tok(stream, type);
}

int64_t filter_tok(read_stream *stream, int64_t *type)
{
    if (!stream || !type)
        return QXERR_INTERNAL;
    const int64_t raw = *type;
    // Zero is no type, so receiving it means the caller did not read one.
    if (raw == 0)
        return fail(stream, QXERR_INTERNAL);
    if (raw > 0 && raw <= 0xFF) {
        // These types mean the same to callers as they do in the stream and pass unchanged.
        const int b = static_cast<int>(raw);
        if (qxtk_is_text_type(b) || b == QXTK_FUNCTION || qxtk_is_user_type(b) || b == QXTK_HEADS_END)
            return 0;
        // Bit 0x10 of a machine code tells reals from integers. The exact code remains in the
        // token for whoever reads the raw bytes.
        if (qxtk_is_machine_number(b)) {
            *type = (b & 0x10) ? QXTK_REAL : QXTK_INTEGER;
            return 0;
        }
        switch (b) {
        // An array is shown to callers as a function. QXGetArgCount_ makes that true by rewriting
        // the token when its count is asked for.
        case QXTK_ARRAY: *type = QXTK_FUNCTION; return 0;
        case QXTK_OLD_REAL: *type = QXTK_REAL; return 0;
        case QXTK_OLD_INTEGER: *type = QXTK_INTEGER; return 0;
        case QXTK_OLD_STRING: *type = QXTK_STRING; return 0;
        case QXTK_OLD_SYMBOL: *type = QXTK_SYMBOL; return 0;
        default: break;
        }
    }
    // An unknown type is cleared in the token too, so that a later call does not go on with it.
    stream->token.type = 0;
    *type = 0;
    return fail(stream, QXERR_BAD_DATA);
}

// ---- Sizes and separators ------------------------------------------------------------

int64_t read_token_size(read_stream *stream, device_record *device, queue_stack *stack)
{
    // The callable form of size_step for code outside this file; here the inline one is used.
    return size_step(stream, device, stack);
}

// For a byte that did not come or was wrong: with no error from the device the stream itself is
// malformed, otherwise the connection is lost.
int64_t read_token_size_error(int64_t device_error) { return device_error == 0 ? QXERR_BAD_DATA : QXERR_LOST; }

// Answers the length, or -1 with the code in *error. Callers test the value's sign, not the code.
int64_t decode_len(device_record *device, queue_stack *stack, int64_t *error)
{
    int64_t ignored = 0;
    if (!error)
        error = &ignored;
    *error = 0;
    if (!stack) {
        *error = QXERR_BAD_DATA;
        return -1;
    }
    // A compact field at the window's cursor: the common case.
    if (stack->window_cursor != stack->window_end && (*stack->window_cursor & QXTK_COMPACT_BIT))
        return *stack->window_cursor++ & 0x3F;
    // Any other form is decoded byte by byte through source_next, so a length field may cross from
    // one window into the next.
    byte_source source{device, stack};
    int code = 0;
    const int64_t value = qxtk_decode_length(source_next, &source, &code);
    *error = code;
    return value;
}

// Ends an atom whose data is all read. It must be called once per atom, since each call takes
// either one atom off the run or one separator off the stream.
int64_t checkdone(read_stream *stream, device_record *device, queue_stack *stack)
{
    token_state *t = &stream->token;
    // Set before the separator is read, so the data is not asked for again if that read fails.
    t->bytes_left = -1;
    // Inside a run the next atom's data follows directly; reading a separator here would eat its
    // first byte.
    if (stream->packed_count > 1) {
        stream->packed_count--;
        return 0;
    }
    stream->packed_count = 0;
    int error = 0;
    const int b = next_byte(device, stack, &error);
    if (b < 0)
        return fail(stream, read_token_size_error(error));
    // A byte that is not a separator means the length did not match the data, and the stream can
    // no longer be followed.
    if (!separator_byte(b))
        return fail(stream, QXERR_BAD_DATA);
    if (error != 0)
        rs__set_error(stream, error);
    return 0;
}

int64_t change_rstate_rleft(read_stream *stream, device_record *device, queue_stack *stack, int64_t n)
{
    // Of an atom of 10 bytes, a read of 4 leaves 6 and stops there; a read of the other 6 leaves 0
    // and takes the separator. An empty atom reaches the separator with n of 0.
    token_state *t = &stream->token;
    t->bytes_left -= n;
    return t->bytes_left == 0 ? checkdone(stream, device, stack) : 0;
}

// ---- Counts ----------------------------------------------------------------------------

int64_t QXRawBytesToGet_(read_stream *stream, device_record *device, queue_stack *stack, int64_t *count)
{
    int64_t ignored = 0;
    if (!count)
        count = &ignored;
    *count = 0;
    if (!stream || !stack)
        return QXERR_INTERNAL;
    token_state *t = &stream->token;
    // The size is read only on the first call. Later calls find the state moved on and report what
    // is left after the data already taken.
    if (t->state == QXRSTATE_TYPE && size_step(stream, device, stack) != 0)
        return stream->error;
    // Refused between tokens and during a conversion. A composite or a finished atom has a
    // negative bytes_left and is answered as 0.
    if (t->state < QXRSTATE_TYPE || t->state > QXRSTATE_TEXT_BYTES)
        return fail(stream, QXERR_GET_SEQUENCE);
    *count = t->bytes_left < 0 ? 0 : t->bytes_left;
    return 0;
}

int64_t QXBytesToGet_(read_stream *stream, device_record *device, queue_stack *stack, int64_t *count)
{
    int64_t ignored = 0;
    if (!count)
        count = &ignored;
    *count = 0;
    if (!stream || !stack)
        return QXERR_INTERNAL;
    // Rewriting is possible only while the size is unread, since it replaces the whole token. The
    // size read below is then that of the new form.
    if (stream->token.state == QXRSTATE_TYPE) {
        // The atom is read as escaped 7-bit text.
        const int64_t type = cook_atom_to_ascii_string(stream, device, stack, stream->token.type);
        if (type == 0)
            return rewrite_failed(stream);
        stream->token.type = type;
    }
    const int64_t code = QXRawBytesToGet_(stream, device, stack, count);
    // Marks the token as being read as text. The data calls accept this state just as they do
    // QXRSTATE_DATA.
    if (code == 0)
        stream->token.state = QXRSTATE_TEXT_BYTES;
    return code;
}

int64_t QXBytesToGetTrap_(read_stream *stream, device_record *device, queue_stack *stack, int64_t *count)
{
    int64_t ignored = 0;
    if (!count)
        count = &ignored;
    *count = 0;
    if (!stream || !stack)
        return QXERR_INTERNAL;
    // Differs from QXBytesToGet_ in that only machine numbers are rewritten; other atoms keep
    // their bytes as they stand.
    if (stream->token.state == QXRSTATE_TYPE && machine_type(stream->token.type)) {
        // A machine number is read as number text.
        const int64_t type = missed_binary_number_opportunity(stream, device, stack, stream->token.type);
        if (type == 0)
            return rewrite_failed(stream);
        stream->token.type = type;
    }
    return QXRawBytesToGet_(stream, device, stack, count);
}

int64_t QXGetRawArgCount_(read_stream *stream, device_record *device, queue_stack *stack, int64_t *count)
{
    int64_t ignored = 0;
    if (!count)
        count = &ignored;
    int64_t bytes = 0;
    // Called for its effect of reading the size, which is where enter_data stores the argument
    // count. The byte count itself is dropped.
    const int64_t code = QXRawBytesToGet_(stream, device, stack, &bytes);
    *count = 0;
    if (code != 0)
        return stream ? stream->error : code;
    // An atom has no arguments. Its size has been read by now, so its data can still be taken
    // after this refusal, once the error is dealt with.
    if (!composite_type(stream->token.type))
        return fail(stream, QXERR_GET_SEQUENCE);
    *count = stream->token.count;
    return 0;
}

int64_t QXGetArgCount_(read_stream *stream, device_record *device, queue_stack *stack, int64_t *count)
{
    if (count)
        *count = 0;
    if (!stream || !stack)
        return QXERR_INTERNAL;
    // Callers were told that an array is a function, so the token is turned into one here. Once
    // its size is read it is too late for that, and the raw count is given.
    if (stream->token.state == QXRSTATE_TYPE && stream->token.type == QXTK_ARRAY)
        return rewrite_array_as_functions({stream, device, stack}, count);
    return QXGetRawArgCount_(stream, device, stack, count);
}

int64_t QXExpressionsToGet_(read_stream *stream, device_record *device, queue_stack *stack, int64_t *count)
{
    int64_t ignored = 0;
    if (!count)
        count = &ignored;
    *count = 0;
    if (!stream || !stack)
        return QXERR_INTERNAL;
    // The current token is counted only when its size is read, so that is done first; otherwise
    // the answer would still include it.
    if (stream->token.state == QXRSTATE_TYPE && size_step(stream, device, stack) != 0)
        return stream->error;
    *count = stream->expressions_left;
    return 0;
}

// ---- Data ------------------------------------------------------------------------------

int64_t QXGetRawData_(read_stream *stream, device_record *device, queue_stack *stack, void *buffer,
                      int64_t maximum, int64_t *count)
{
    int64_t ignored = 0;
    if (!count)
        count = &ignored;
    *count = 0;
    if (!stream || !stack)
        return QXERR_INTERNAL;
    token_state *t = &stream->token;
    // The size must have been asked for first: this call does not read it, unlike QXViewData_ and
    // QXNoteSizeGetAllTheData_.
    if ((t->state != QXRSTATE_DATA && t->state != QXRSTATE_TEXT_BYTES) || composite_type(t->type))
        return fail(stream, QXERR_GET_SEQUENCE);
    // A finished atom gives 0 bytes and success, so a further read after the last piece does no
    // harm and does not run into the next token.
    if (t->bytes_left < 0)
        return 0;
    if (take_short_rest(stream, stack, buffer, maximum, count))
        return 0;
    // With 20 bytes left, a maximum of 8 reads 8 and a maximum of 50 reads 20. A negative maximum
    // counts as 0.
    const int64_t n = std::min(std::max<int64_t>(maximum, 0), t->bytes_left);
    int64_t got;
    int64_t code = 0;
    // A null buffer means the bytes are to be dropped.
    if (buffer) {
        int error = 0;
        got = read_bytes(device, stack, buffer, n, &error);
        code = error;
    } else {
        got = pass_over(device, stack, n, &code);
    }
    if (got < 0)
        got = 0;
    *count = got;
    // The bytes that did arrive are reported and taken off bytes_left, so the token's place stays
    // right after the failure.
    if (got < n) {
        t->bytes_left -= got;
        return fail(stream, code != 0 ? code : int64_t{QXERR_ABORTED});
    }
    return change_rstate_rleft(stream, device, stack, got);
}

int64_t QXGetAllTheData_(read_stream *stream, device_record *device, queue_stack *stack, void *buffer)
{
    if (!stream || !stack)
        return QXERR_INTERNAL;
    token_state *t = &stream->token;
    if ((t->state != QXRSTATE_DATA && t->state != QXRSTATE_TEXT_BYTES) || composite_type(t->type))
        return fail(stream, QXERR_GET_SEQUENCE);
    if (t->bytes_left < 0)
        return 0;
    // An empty atom needs no buffer, but still goes on to have its separator read.
    if (t->bytes_left > 0 && !buffer)
        return fail(stream, QXERR_INTERNAL);
    int error = 0;
    const int64_t n = t->bytes_left;
    const int64_t got = read_bytes(device, stack, buffer, n, &error);
    if (got < n) {
        // A failed read may answer a negative count, which must not add to what is left.
        t->bytes_left -= std::max<int64_t>(got, 0);
        return fail(stream, error != 0 ? error : QXERR_ABORTED);
    }
    return checkdone(stream, device, stack) != 0 ? stream->error : 0;
}

int64_t QXNoteSizeGetAllTheData_(read_stream *stream, device_record *device, queue_stack *stack, void *buffer,
                                 int64_t *count)
{
    int64_t ignored = 0;
    if (!count)
        count = &ignored;
    *count = 0;
    if (!stream || !stack)
        return QXERR_INTERNAL;
    token_state *t = &stream->token;
    // Reads the size when that is still to be done, so the caller can go from the type straight to
    // the data in one call. The buffer must be large enough for the whole atom: no maximum is
    // checked.
    if (t->state == QXRSTATE_TYPE && size_step(stream, device, stack) != 0)
        return stream->error;
    // Composites and finished atoms have no data; they answer success with a count of 0 and their
    // state unchanged.
    if (t->bytes_left < 0)
        return 0;
    const int64_t n = t->bytes_left;
    if (n > 0 && !buffer)
        return fail(stream, QXERR_INTERNAL);
    int error = 0;
    const int64_t got = read_bytes(device, stack, buffer, n, &error);
    if (got < n) {
        t->bytes_left -= std::max<int64_t>(got, 0);
        *count = std::max<int64_t>(got, 0);
        return fail(stream, error != 0 ? error : QXERR_ABORTED);
    }
    *count = n;
    if (checkdone(stream, device, stack) != 0)
        return stream->error;
    // Closes the token entirely, so that the next type is read without passing through skiptotok.
    t->state = 0;
    t->count = -1;
    t->characters_left = -1;
    return 0;
}

int64_t QXViewData_(read_stream *stream, device_record *device, queue_stack *stack, const void **address,
                    int64_t *count)
{
    const void *ignored_address = nullptr;
    int64_t ignored_count = 0;
    if (!address)
        address = &ignored_address;
    if (!count)
        count = &ignored_count;
    *address = nullptr;
    *count = 0;
    if (!stream || !stack)
        return QXERR_INTERNAL;
    token_state *t = &stream->token;
    if (t->state == QXRSTATE_TYPE && size_step(stream, device, stack) != 0)
        return stream->error;
    if ((t->state != QXRSTATE_DATA && t->state != QXRSTATE_TEXT_BYTES) || composite_type(t->type))
        return fail(stream, QXERR_GET_SEQUENCE);
    const int64_t n = t->bytes_left < 0 ? 0 : t->bytes_left;
    *count = n;
    if (t->bytes_left < 0)
        return 0;
    // The data is shown in the window only when the separator lies there
    // too: reading it from the next block would let the data's block go.
    const int64_t needed = n + (stream->packed_count > 1 ? 0 : 1);
    // The caller gets a pointer into the window and nothing is copied. An atom of 5 bytes needs 6
    // in the window, or 5 when more atoms of its run follow.
    if (window_bytes(stack) >= needed) {
        *address = stack->window_cursor;
        stack->window_cursor += n;
    } else {
        // Data not wholly at hand is gathered in memory from the stream's own allocator. Both
        // functions are required, since memory that could not be released must not be taken.
        if (!stream->memory.allocate || !stream->memory.release)
            return fail(stream, QXERR_NO_MEMORY);
        void *copy = stream->memory.allocate(stream->memory.context, static_cast<uint64_t>(n), 0);
        if (!copy)
            return fail(stream, QXERR_NO_MEMORY);
        int error = 0;
        const int64_t got = n > 0 ? __qxqk__getn(device, stack, copy, n, &error) : 0;
        if (got < n) {
            // On a short read the copy is released here and *address stays null, so the caller has
            // nothing to close.
            stream->memory.release(stream->memory.context, copy);
            t->bytes_left -= std::max<int64_t>(got, 0);
            *count = 0;
            return fail(stream, error != 0 ? error : QXERR_ABORTED);
        }
        // Tells QXCloseView_ that the address is memory to release and not a place in the window.
        // One flag serves the whole stream, so a view has to be closed before the next is taken.
        stream->view_copy = 1;
        *address = copy;
    }
    // All data counts as delivered, and checkdone takes the separator or steps to the run's next
    // atom.
    t->bytes_left = 0;
    return checkdone(stream, device, stack);
}

int64_t QXCloseView_(read_stream *stream, const void *address)
{
    if (!stream)
        return QXERR_INTERNAL;
    // A view into the window owns nothing, so closing it does nothing. The flag is cleared before
    // the release, so closing twice does not release twice.
    if (stream->view_copy) {
        stream->view_copy = 0;
        if (stream->memory.release && address)
            stream->memory.release(stream->memory.context, const_cast<void *>(address));
    }
    return 0;
}

// ---- Passing over ----------------------------------------------------------------------

int64_t skiptotok(read_stream *stream, device_record *device, queue_stack *stack)
{
    if (!stream || !stack)
        return QXERR_INTERNAL;
    token_state *t = &stream->token;
    if (t->state == 0)
        return 0;
    // How much to pass over is known only from the size, and reading it also counts the token. For
    // a composite this is all that happens: its arguments are not passed over, since bytes_left is
    // -1.
    if (t->state == QXRSTATE_TYPE && size_step(stream, device, stack) != 0)
        return stream->error;
    while (t->state >= QXRSTATE_CONVERTING) {
        // A conversion in progress: its characters are read and dropped.
        unsigned char buffer[QXREAD_SKIP_BUFFER];
        unsigned char *cursor = buffer;
        int64_t left = 0;
        unsigned mask = 0;
        // Remembered to tell whether the round below gets anywhere; without that test a stuck
        // conversion would loop forever.
        const int64_t before = t->bytes_left;
        const int64_t code = QXGetCharacters_(stream, device, stack, &left, &cursor, buffer + sizeof buffer, &mask, '?');
        if (code != 0)
            return code;
        if (t->state >= QXRSTATE_CONVERTING && cursor == buffer && t->bytes_left == before) {
            // Nothing delivered and nothing read: the token is given up.
            cs__abandon(reinterpret_cast<cs_state *>(t));
        }
    }
    // The test includes 0 so that an empty atom goes round once and has its separator read. The
    // loop ends when checkdone sets -1.
    while (t->bytes_left >= 0) {
        unsigned char buffer[QXREAD_SKIP_BUFFER];
        int64_t got = 0;
        const int64_t code = QXGetRawData_(stream, device, stack, buffer, sizeof buffer, &got);
        if (code != 0)
            return code;
    }
    t->state = 0;
    return 0;
}

int64_t QXTakeLast_(read_stream *stream, device_record *device, queue_stack *stack, int64_t n)
{
    if (!stream || !stack)
        return QXERR_INTERNAL;
    for (;;) {
        // With 3 atoms left and n of 1, the first round finds 3 and reads a type. Passing over
        // that token in the next round counts it, giving 2, and one more round gives 1 and returns
        // with no token begun.
        if (skiptotok(stream, device, stack) != 0)
            return stream->error;
        if (stream->expressions_left <= n)
            return 0;
        int64_t type = 0;
        if (QXGetNextRawType_(stream, device, stack, &type) != 0)
            return stream->error;
    }
}

int64_t QXNewExpression_(read_stream *stream, device_record *device, queue_stack *stack, int64_t n)
{
    if (!stream || !stack)
        return QXERR_INTERNAL;
    // The token under way is finished first and is not one of the n expressions. Passing it may
    // change the count, so the count is read only afterwards.
    if (skiptotok(stream, device, stack) != 0)
        return stream->error;
    const int64_t e = stream->expressions_left;
    // With 5 left and n of 2, tokens are passed until 3 are left.
    if (n < e)
        return QXTakeLast_(stream, device, stack, e - n);
    // Nothing is left of the current expression, so whole ones are passed: a type begins each, and
    // QXNewPacket_ drops the rest of it. That call comes back here with n equal to the count, so
    // this loop does not nest further.
    if (e == 0) {
        for (int64_t i = 0; i < n; ++i) {
            int64_t type = 0;
            if (QXGetNextType_(stream, device, stack, &type) != 0)
                return stream->error;
            if (QXNewPacket_(stream, device, stack) != 0)
                return stream->error;
        }
        return 0;
    }
    // With 2 left and n of 5, only those 2 are passed; the call does not reach into what follows.
    return QXTakeLast_(stream, device, stack, 0);
}

int64_t QXNewPacket_(read_stream *stream, device_record *device, queue_stack *stack)
{
    if (!stream || !stack)
        return QXERR_INTERNAL;
    if (skiptotok(stream, device, stack) != 0)
        return stream->error;
    // Asking for exactly what is left ends at 0 expressions. When the count is 0 already, nothing
    // more is read, so the call may be repeated without losing the next packet.
    return QXNewExpression_(stream, device, stack, stream->expressions_left);
}

// ---- Readiness and filling ----------------------------------------------------------------

int64_t QXReady_(read_stream *stream, device_record *device, queue_stack *stack)
{
    if (!stream || !stack)
        return QXERR_INTERNAL;
    token_state *t = &stream->token;
    for (;;) {
        int error = 0;
        const int b = peek_byte(device, stack, &error);
        // Nothing having arrived is an answer and not a failure, so it is returned without being
        // recorded in the stream.
        if (b < 0)
            return error != 0 ? fail(stream, error) : int64_t{QXERR_NOTHING_THERE};
        if (b != QXTK_NEWLINE && b != QXTK_PACKET_END)
            return 0;
        // Inside a token or a run the same byte values may be data or an awaited separator, so
        // they must stay for the call that reads them and only count as something to read.
        const bool in_token = t->state != 0 && !(t->state == QXRSTATE_DATA && t->bytes_left == -1);
        if (in_token || stream->packed_count > 0)
            return 0;
        if (skiptotok(stream, device, stack) != 0)
            return stream->error;
        // The byte was just peeked at, so it is at hand and this does not wait.
        next_byte(device, stack, &error);
        // An end marker while expressions are still due means the sender stopped early. The count
        // is reset so that reading can start afresh at the next expression.
        if (stream->expressions_left != 0) {
            stream->expressions_left = 0;
            t->type = 0;
            return fail(stream, QXERR_EARLY_END);
        }
        t->type = QXTK_PACKET_END;
    }
}

int64_t QXFill_(read_stream *stream, device_record *device, queue_stack *stack)
{
    if (!stream || !stack)
        return QXERR_INTERNAL;
    // The device feeds the bottom level; levels pushed above it hold rewritten tokens.
    const int64_t code = qxs__fill(device, stack->bottom);
    rs__set_error(stream, code);
    return code;
}

uint8_t *get_window(device_record *, queue_stack *stack, uint8_t **start)
{
    // Gives the unread part of the window as start and end without taking it. The caller reads
    // from there and reports how far it got through get_complete.
    if (start)
        *start = stack ? stack->window_cursor : nullptr;
    return stack ? stack->window_end : nullptr;
}

int64_t get_complete(device_record *, queue_stack *stack, uint8_t *cursor)
{
    if (!stack || !cursor || !stack->window_cursor)
        return 0;
    // The cursor must lie in the window that get_window gave, as it is stored unchecked. Moving it
    // 12 bytes on answers 12.
    const int64_t n = cursor - stack->window_cursor;
    stack->window_cursor = cursor;
    return n;
}

// ---- Exported functions -------------------------------------------------------------------------

int QXGetNextRaw(link_record *link) { return quick_type_call<QXGetNextRawType_>(link); }

// No fast path here or in the next two calls: the filter or the current token's state has to be
// looked at as well.
int QXGetNext(link_record *link) { return type_call<QXGetNextType_>(link); }

int QXGetRawType(link_record *link) { return type_call<QXGetRawType_>(link); }

int QXGetType(link_record *link) { return type_call<QXGetType_>(link); }

int QXRawBytesToGet(link_record *link, int *count)
{
    int64_t n = 0;
    // The size comes from a fixed machine size or a six-bit length, so it fits an int without
    // clamping.
    if (read_stream *stream = plain_get(link); stream && quick_size(stream, &link->queues, &n)) {
        if (count)
            *count = static_cast<int>(n);
        return 1;
    }
    return raw_bytes_to_get(link, count);
}

int QXBytesToGet(link_record *link, int *count)
{
    // This call insists on a place for the count and refuses before touching the link.
    if (!count)
        return 0;
    *count = 0;
    read_stream *stream = begin_get(link);
    if (!stream)
        return 0;
    int64_t n = 0;
    int64_t code = QXBytesToGet_(stream, link->device, &link->queues, &n);
    *count = clamp_int(n);
    // With no bytes to fetch the caller has no reason to make a data call, so the separator is
    // taken here by a read of nothing.
    if (code == 0 && n <= 0) {
        int64_t got = 0;
        code = QXGetRawData_(stream, link->device, &link->queues, nullptr, 0, &got);
    }
    return finish(link, code);
}

int QXGetRawArgCount(link_record *link, int *count)
{
    // A call refused at the gate leaves *count as it was.
    read_stream *stream = begin_get(link);
    if (!stream)
        return 0;
    int64_t n = 0;
    const int64_t code = QXGetRawArgCount_(stream, link->device, &link->queues, &n);
    if (count)
        *count = clamp_int(n);
    return finish(link, code);
}

int QXGetArgCount(link_record *link, int *count)
{
    read_stream *stream = begin_get(link);
    if (!stream)
        return 0;
    int64_t n = 0;
    // Unlike QXGetRawArgCount, this may rewrite an array token, after which the caller reads its
    // nested function form.
    const int64_t code = QXGetArgCount_(stream, link->device, &link->queues, &n);
    if (count)
        *count = clamp_int(n);
    return finish(link, code);
}

int QXGetRawData(link_record *link, unsigned char *buffer, int maximum, int *count)
{
    int64_t n = 0;
    // A negative maximum is below any size, so it fails here and is refused with its code by
    // get_raw_data.
    if (read_stream *stream = plain_get(link); stream && take_short_rest(stream, &link->queues, buffer, maximum, &n)) {
        if (count)
            *count = static_cast<int>(n);
        return 1;
    }
    return get_raw_data(link, buffer, maximum, count);
}

int QXGetData(link_record *link, unsigned char *buffer, int maximum, int *count)
{
    return QXGetRawData(link, buffer, maximum, count);
}

int QXNewPacket(link_record *link)
{
    read_stream *stream = begin_get(link);
    if (!stream)
        return 0;
    return finish(link, QXNewPacket_(stream, link->device, &link->queues));
}

int QXNewExpression(link_record *link)
{
    read_stream *stream = begin_get(link);
    if (!stream)
        return 0;
    // One expression, or the rest of the current one when fewer are left.
    return finish(link, QXNewExpression_(stream, link->device, &link->queues, 1));
}

int QXTakeLast(link_record *link, int n)
{
    read_stream *stream = begin_get(link);
    if (!stream)
        return 0;
    // A negative count could never be reached by the loop in QXTakeLast_, so it is refused before
    // any token is passed.
    if (n < 0)
        return finish(link, fail(stream, QXERR_GET_SEQUENCE));
    return finish(link, QXTakeLast_(stream, link->device, &link->queues, n));
}

int QXFill(link_record *link)
{
    if (!link)
        return 0;
    // Only a link that is merely unconnected gets a second chance, by connecting now. Any other
    // error refuses the call and is left in place.
    if (link->error != 0 && !(link->error == QXERR_UNCONNECTED && QXConnect(link)))
        return 0;
    read_stream *stream = qxlink_read_stream(link);
    if (!rs__ok(stream))
        return 0;
    return finish(link, QXFill_(stream, link->device, &link->queues));
}

int QXExpressionsToGet(link_record *link, int *count)
{
    if (!link)
        return 0;
    // Nothing has been read on an unconnected link, so the answer is 0 with success, and no
    // connection is attempted for a mere question.
    if (link->error == QXERR_UNCONNECTED) {
        if (count)
            *count = 0;
        return 1;
    }
    read_stream *stream = qxlink_read_stream(link);
    if (!rs__ok(stream))
        return 0;
    int64_t n = 0;
    const int64_t code = QXExpressionsToGet_(stream, link->device, &link->queues, &n);
    if (count)
        *count = clamp_int(n);
    return code == 0 ? 1 : 0;
}

// Answers 1 when a read would find something, 0 when nothing has arrived, and -1 when the link or
// its stream has failed.
int QXReady(link_record *link)
{
    if (!link)
        return 0;
    if (link->error == QXERR_LOST)
        return -1;
    // Before the connection stands, ready means that connecting would not wait, which only the
    // device can tell. With no device function to ask, the answer is 1, so that the caller goes on
    // and connects.
    if (link->error == QXERR_UNCONNECTED) {
        device_record *device = link->device;
        if (!device || !device->context || !device->function)
            return 1;
        int64_t ready = 0;
        device->function(device->context, QXDEVICE_CONNECT_READY, nullptr, &ready);
        return static_cast<int>(ready);
    }
    read_stream *stream = qxlink_read_stream(link);
    if (!rs__ok(stream))
        return -1;
    const int64_t code = QXReady_(stream, link->device, &link->queues);
    if (code == QXERR_NOTHING_THERE) {
        link->error = 0;
        return 0;
    }
    // Failures other than having nothing to read also answer 1: the code is kept in the link, and
    // the caller's next read meets it instead of waiting for data that will not come.
    link->error = static_cast<int32_t>(code);
    return 1;
}

} // extern "C"
