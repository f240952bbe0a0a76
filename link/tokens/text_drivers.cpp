// Link core, tokens (format, reader, writer, stream records, marks, rewrites).
//
// The two places where text crosses between the token engine and the coder:
// QXPutCharacters_ runs the write stream's conversion over the write
// windows, QXGetCharacters_ runs the read stream's over the read windows.
// Here too: an old string written as escaped text (put_old_data_new_way).
#include "link/tokens/rewrite.h"
#include "link/tokens/token_internal.h"
#include "link/tokens/token_reader.h"
#include "link/tokens/token_writer.h"

#include "text/coder.h"
#include "text/escaped.h"
#include "text/oldstring.h"

#include <cstring>

using namespace qxtoken;

namespace {

inline cs_state *coder_of(token_state *token) { return reinterpret_cast<cs_state *>(token); }

// ---- Put side helpers -----------------------------------------------------------------

// A failed conversion: the coder's state starts afresh and the token ends,
// so that the next token begins at the coder's first step.
int64_t put_failed(write_stream *stream, int64_t code)
{
    if (stream->features.char_state)
        stream->features.char_state(stream->features.char_env, QXCS_RESET, coder_of(&stream->token), nullptr,
                                    nullptr);
    stream->token.state = TOKEN_STATE;
    stream->token.bytes_left = -1;
    stream->token.count = -1;
    return fail(stream, code);
}

// Header of an old string's token: the type byte and the longest length field.
constexpr int kHeaderRoom = 1 + QXTK_LENGTH_FIELD_MAX;

// ---- Get side helpers -----------------------------------------------------------------

// Runs the step over [*wire, wire_end) until it answers other than
// CS_STEP_AGAIN (CS_STEP_FAILED when it keeps answering that).
inline int64_t run_step(cs_state *cs, unsigned char **cursor, unsigned char *end, unsigned char **wire,
                        unsigned char *wire_end)
{
    int64_t r;
    int64_t rounds = 0;
    do {
        r = cs->step(cs, cursor, end, wire, wire_end);
    } while (r == CS_STEP_AGAIN && ++rounds < kStepRounds);
    return r == CS_STEP_AGAIN ? int64_t{CS_STEP_FAILED} : r;
}

// The window is empty while the token has bytes to come. Answers 0 when
// the window now holds bytes; 1 when a byte had to be waited for, which was
// offered to the step as a one-byte window (its answer in *r, the byte put
// back when the step did not take it); else a code.
int64_t offer_next_byte(const reader_cursor &reading, cs_state *cs, unsigned char **cursor, unsigned char *end,
                        int64_t *r)
{
    const auto [stream, device, stack] = reading;
    // What the top queue holds beyond the window that was lent.
    qxqueue *top = qxqk__top(stack);
    qxqueue_borrow_some(top, &stack->window_cursor, &stack->window_end);
    if (window_bytes(stack) > 0)
        return 0;
    // Exhausted levels are popped, and what the device has waiting comes in.
    int error = 0;
    const int peeked = __qxqk__peekc(device, stack, &error);
    if (peeked < 0 && error != 0)
        return fail(stream, error);
    if (peeked >= 0 && window_bytes(stack) > 0)
        return 0;
    // Nothing is waiting (only the bottom level is left then), or the queue
    // lends no window: take one byte, waiting for it when need be, keeping
    // the place before it so that it can be put back.
    qxqueue *from = qxqk__top(stack);
    qxqueue_mark before;
    if (!qxqueue_construct_and_savemark(from, &before))
        return fail(stream, QXERR_NO_MEMORY);
    const int c = __qxqk__getc(device, stack, &error);
    if (c < 0) {
        qxqueue_discardmark(&before);
        return fail(stream, error != 0 ? error : QXERR_ABORTED);
    }
    unsigned char one = static_cast<unsigned char>(c);
    unsigned char *p = &one;
    *r = run_step(cs, cursor, end, &p, &one + 1);
    if (p == &one) {
        qxqk__top(stack); // ends the window
        qxqueue_seek(&before);
    }
    qxqueue_discardmark(&before);
    return 1;
}

// Runs the state's step over the read windows until it answers something
// other than "wire used up" (*r); 0, or the code of a failed read.
int64_t run_steps(const reader_cursor &reading, cs_state *cs, unsigned char **cursor, unsigned char *end, int64_t *out)
{
    const auto [stream, device, stack] = reading;
    token_state *t = &stream->token;
    int64_t r = CS_STEP_WIRE_USED_UP;
    while (r == CS_STEP_WIRE_USED_UP) {
        if (stack->window_cursor == stack->window_end && t->bytes_left > 0) {
            const int64_t waited = offer_next_byte(reading, cs, cursor, end, &r);
            if (waited == 0)
                continue; // the window holds bytes now
            if (waited != 1)
                return waited;
            continue; // r is the step's answer to the one byte
        }
        unsigned char *const w = stack->window_cursor;
        unsigned char *p = w;
        unsigned char *const caller_before = *cursor;
        r = run_step(cs, cursor, end, &p, stack->window_end);
        get_complete(device, stack, p);
        if (r != CS_STEP_WIRE_USED_UP)
            break;
        if (t->bytes_left <= 0) {
            // No byte of the token is left to offer: the token is given up.
            r = cs__abandon(cs);
        } else if (p == w && w != nullptr && w != stack->window_end && *cursor == caller_before) {
            // A step that takes nothing of a window holding the token's
            // bytes would be offered it for ever.
            r = cs__abandon(cs);
        }
    }
    *out = r;
    return 0;
}

} // namespace

extern "C" {

// ---- Put side ------------------------------------------------------------------------

int64_t QXPutCharacters_(write_stream *stream, device_record *device, qxqueue *queue, int64_t still_to_come,
                         const void *source, const void *source_end, int64_t characters, unsigned encoding)
{
    if (!stream)
        return QXERR_INTERNAL;
    token_state *t = &stream->token;
    cs_state *cs = coder_of(t);
    if (t->state == TOKEN_STATE)
        return fail(stream, QXERR_PUT_SEQUENCE);
    if (t->state == QXWSTATE_SIZED)
        return t->bytes_left < 0 ? 0 : fail(stream, QXERR_PUT_SEQUENCE);
    if (t->state == QXWSTATE_ANNOUNCED) {
        int64_t total;
        if (__builtin_add_overflow(still_to_come, characters, &total))
            total = INT64_MAX; // the coder refuses it
        t->characters_left = total;
        cs->marker = '~';
        cs->caller_encoding = static_cast<uint8_t>(encoding);
    } else if (t->state < QXSTATE_CODER_FIRST) {
        return fail(stream, QXERR_PUT_SEQUENCE);
    }
    if (!cs->step)
        return put_failed(stream, QXERR_UNKNOWN); // a stream made without a coder

    auto *text = static_cast<unsigned char *>(const_cast<void *>(source));
    auto *text_end = static_cast<unsigned char *>(const_cast<void *>(source_end));
    // After a flush the step must be given room for its largest unit: a
    // window shorter than that is replaced by the writer's own buffer.
    bool fresh = false;
    for (;;) {
        uint8_t *start = nullptr;
        uint8_t *end = put_window(device, queue, &start);
        if (!start)
            end = nullptr;
        const bool buffered = fresh && end - start < QXWRITE_TEXT_BUFFER;
        uint8_t buffer[QXWRITE_TEXT_BUFFER];
        uint8_t *w = buffered ? buffer : start;
        uint8_t *const w_begin = w;
        uint8_t *const w_end = buffered ? buffer + sizeof buffer : end;
        unsigned char *const text_before = text;
        int64_t r;
        int64_t rounds = 0;
        do {
            r = cs->step(cs, &text, text_end, &w, w_end);
        } while (r == CS_STEP_AGAIN && ++rounds < kStepRounds);
        if (buffered) {
            const int64_t code = put_bytes(device, queue, buffer, w - buffer);
            if (code != 0)
                return fail(stream, code);
        } else if (start) {
            put_complete(device, queue, w);
        }
        switch (r) {
        case CS_STEP_WIRE_USED_UP:
            // A step that fills nothing of a fresh window and takes nothing
            // of the text would be offered windows for ever.
            if (fresh && w == w_begin && text == text_before)
                return put_failed(stream, QXERR_UNKNOWN);
            if (!buffered && device) {
                const int64_t code = qxs__flush_(device, queue);
                if (code != 0)
                    return fail(stream, code);
            }
            fresh = true;
            continue;
        case CS_STEP_DONE:
            t->bytes_left = -1;
            return put_newline(device, queue) != 0 ? fail(stream, QXERR_LOST) : 0;
        case CS_STEP_CALLER_USED_UP:
            return 0;
        case CS_STEP_FAILED:
            return put_failed(stream, cs__error_code(cs->error_flag, 1));
        default:
            return put_failed(stream, QXERR_UNKNOWN);
        }
    }
}

int64_t put_old_data_new_way(device_record *device, qxqueue *queue, int64_t old_type, const unsigned char *old,
                             int allow_compact)
{
    if (!old)
        return QXERR_INTERNAL;
    // First pass: the length of every character's escaped form.
    uint64_t length = 0;
    old_string_pos pos;
    for (QXOldStringFirstPosFun(old, &pos); pos.more; QXOldStringNextPosFun(&pos))
        length += static_cast<uint64_t>(QXConvertCharacter(static_cast<uint64_t>(QXOldStringCharFun(&pos)), nullptr));
    uint8_t header[kHeaderRoom];
    uint8_t *first = encode_len_(length, allow_compact, header + sizeof header);
    *--first = static_cast<uint8_t>(old_type == QXTK_OLD_STRING ? QXTK_STRING : QXTK_SYMBOL);
    int64_t code = put_bytes(device, queue, first, header + sizeof header - first);
    if (code != 0)
        return code;
    // Second pass: the forms, gathered and written out in batches. Old
    // strings hold 16-bit codes, whose forms take 6 bytes at most.
    char buffer[QXWRITE_OLD_DATA_BUFFER];
    char *at = buffer;
    for (QXOldStringFirstPosFun(old, &pos); pos.more; QXOldStringNextPosFun(&pos)) {
        QXConvertCharacter(static_cast<uint64_t>(QXOldStringCharFun(&pos)), &at);
        if (buffer + sizeof buffer - at < QXWRITE_OLD_DATA_SLACK) {
            code = put_bytes(device, queue, reinterpret_cast<uint8_t *>(buffer), at - buffer);
            if (code != 0)
                return code;
            at = buffer;
        }
    }
    return put_bytes(device, queue, reinterpret_cast<uint8_t *>(buffer), at - buffer);
}

// ---- Get side ------------------------------------------------------------------------

int64_t QXGetCharacters_(read_stream *stream, device_record *device, queue_stack *stack, int64_t *characters_left,
                         unsigned char **cursor, unsigned char *end, unsigned *mask, int replacement)
{
    int64_t ignored_count = 0;
    unsigned ignored_mask = 0;
    if (!characters_left)
        characters_left = &ignored_count;
    if (!mask)
        mask = &ignored_mask;
    if (!stream || !stack)
        return QXERR_INTERNAL;
    token_state *t = &stream->token;
    cs_state *cs = coder_of(t);
    *characters_left = 0;
    const int type = static_cast<int>(t->type);
    if (qxtk_is_composite(type))
        return fail(stream, QXERR_GET_SEQUENCE);
    if (t->state == QXRSTATE_TYPE) {
        // A machine number is read as number text.
        if (qxtk_is_machine_number(type)) {
            const int64_t rewritten = missed_binary_number_opportunity(stream, device, stack, type);
            if (rewritten == 0)
                return stream->error != 0 ? stream->error : fail(stream, QXERR_NO_MEMORY);
            t->type = rewritten;
        }
        if (read_token_size(stream, device, stack) != 0)
            return stream->error;
        cs->caller_encoding = static_cast<uint8_t>(*mask);
        cs->replacement = static_cast<uint8_t>(replacement);
    } else if (t->state == QXRSTATE_DATA) {
        if (qxtk_is_machine_number(type))
            return fail(stream, QXERR_GET_SEQUENCE);
        if (t->bytes_left < 0) {
            // The data and the separator are read: characters of a token
            // read whole are finished, raw data read is no text any more.
            if (t->characters_left == 0)
                return 0;
            return fail(stream, QXERR_GET_SEQUENCE);
        }
        cs->caller_encoding = static_cast<uint8_t>(*mask);
        cs->replacement = static_cast<uint8_t>(replacement);
    } else if (t->state < QXRSTATE_CONVERTING) {
        return fail(stream, QXERR_GET_SEQUENCE);
    }
    if (!cs->step)
        return fail(stream, QXERR_UNKNOWN); // a stream made without a coder

    unsigned char *none = nullptr;
    if (!cursor) {
        cursor = &none;
        end = nullptr;
    }
    unsigned char *const caller_start = *cursor;
    int64_t r = CS_STEP_WIRE_USED_UP;
    for (bool in_pieces = false;; in_pieces = true) {
        if (const int64_t code = run_steps({stream, device, stack}, cs, cursor, end, &r))
            return code;
        if (r != CS_STEP_CALLER_USED_UP || *cursor != caller_start || end <= caller_start)
            break;
        // Nothing of the caller's buffer was filled: the next character is
        // wider than all of it. Escaped text, whose characters the peer
        // may make as long as it likes, passes it in pieces; any other
        // delivery (a character of at most 4 bytes) answers that nothing
        // was written, and a larger buffer reads on.
        if (in_pieces || !cs__pass_in_pieces(cs))
            break;
    }
    *mask = cs->caller_encoding;
    *characters_left = t->characters_left;
    switch (r) {
    case CS_STEP_DONE:
        return checkdone(stream, device, stack);
    case CS_STEP_CALLER_USED_UP:
        return 0;
    default: {
        const int64_t code = cs__error_code(cs->error_flag, 0);
        cs->error_flag = CS_FLAG_NONE;
        return fail(stream, code);
    }
    }
}

} // extern "C"
