// What the coder's converters share: resume points, the gathering records,
// header staging, failing, the choice tables and the reader of escaped
// text. C++ only; nothing here is exported.
#ifndef VELOTRIX_TEXT_CODER_INTERNAL_H
#define VELOTRIX_TEXT_CODER_INTERNAL_H

#include "text/coder.h"
#include "text/oldstring.h"

#include <algorithm>
#include <cstdint>

namespace qxcoder {

using uchar = unsigned char;

// Resume points. A converter's step field says which converter runs; the
// state number says where it stands. What a state owns lies in its counter
// and pending fields, never in the number, so a reader or writer that
// rewrites the number cannot make the factory lose or free anything.
enum : int64_t {
    CS_AT_ENTER = 32,      // the converter was just chosen: nothing done yet
    CS_AT_HEADER,          // copying a staged header out of the area
    CS_AT_PAYLOAD,         // converting the payload (a cut character may be in the area)
    CS_AT_STAGING,         // converting into the staging counter
    CS_AT_STAGE_PADDING,   // get: passing over payload after the last staged character
    CS_AT_STAGED_HEADER,   // put: copying the header of staged output
    CS_AT_STAGED_OUT,      // copying the counter's queue out (put) or delivering it (get)
    CS_AT_BLOCKS,          // collecting converted text into the block list
    CS_AT_BLOCKS_OUT,      // copying the block list out, header in front
    CS_AT_GATHERING,       // gathering escaped text of unannounced count
    CS_AT_NESTED,          // running the nested state over the gathered text
    CS_AT_FAILED,          // a put that failed: every further step fails
    CS_AT_MARKER,          // get: after the letter, the marker not yet read
    CS_AT_COUNT,           // get: inside a decimal count
    CS_AT_OLD_DIRECT,      // get: old string delivered straight from the window
    CS_AT_RECORD,          // get: gathering an old string into its record
    CS_AT_PADDING,         // get: passing over the payload after the last character
    CS_AT_RECOVERING       // get: passing over the payload of a failed token
};

// put_start leaves this in aux when it counted (and so checked) the whole
// escaped text itself: the escaped-text copy then need not count again.
constexpr int64_t kWholeCounted = 1;
constexpr int64_t kHeaderRoom = 56;          // first block of a list: the header's room
constexpr int64_t kMaxAnnounced = 10000000000000000LL; // 10^16: counts and lengths below it

// The letter that stands for the type byte in front of an old-form token:
// "S" string, "Y" symbol, "R" real and "I" integer as text, any other type
// its own byte.
inline int old_type_letter(int64_t type)
{
    switch (type) {
    case 34: return 'S';
    case 35: return 'Y';
    case 42: return 'R';
    case 43: return 'I';
    default: return static_cast<int>(type & 0xFF);
    }
}

// The old-string gathering record: the iterator, the payload length the
// record was made for, the bytes gathered so far, the bytes and a zero.
struct old_record {
    old_string_pos pos;
    int64_t capacity;
    int64_t gathered;
    uchar bytes[1];
};
constexpr int64_t kOldRecordExtra = 41; // payload + 41 bytes
// Payload bytes an old-string record holds at first; it doubles as the
// payload comes (the length is the peer's word).
constexpr int64_t kOldFirstGather = 4096;

// The gathering record of escaped text of unannounced count: the nested
// state, the bytes gathered, the nested state's text cursor, the text and
// a zero. Its byte length (announced + 185) is kept in the outer aux.
struct text_record {
    cs_state nested;
    int64_t gathered;
    uchar *cursor;
    uchar text[1];
};
constexpr int64_t kTextRecordExtra = 185;

inline int64_t room(uchar *const *cursor, const uchar *end)
{
    return (cursor && *cursor && end > *cursor) ? end - *cursor : 0;
}

inline bool textless(uchar *const *caller) { return !caller || !*caller; }
inline int64_t textless_length(const uchar *end) { return static_cast<int64_t>(reinterpret_cast<uintptr_t>(end)); }

// Makes step the state's step and runs it over the same spans.
inline int64_t continue_in(cs_state *s, uchar **caller, uchar *caller_end, uchar **wire, uchar *wire_end,
                           cs_step_fn step)
{
    s->step = step;
    return step(s, caller, caller_end, wire, wire_end);
}

// Starts converter step at its first resume point (CS_AT_ENTER), over the
// same spans.
inline int64_t enter_converter(cs_state *s, uchar **caller, uchar *caller_end, uchar **wire, uchar *wire_end,
                               cs_step_fn step)
{
    s->state = CS_AT_ENTER;
    return continue_in(s, caller, caller_end, wire, wire_end, step);
}

// Get: every character delivered; the rest of the payload is passed over.
inline int64_t to_padding(cs_state *s, uchar **caller, uchar *caller_end, uchar **wire, uchar *wire_end)
{
    s->chars_left = 0;
    s->partial_count = 0;
    s->step = discard_padding;
    s->state = CS_AT_PADDING;
    return discard_padding(s, caller, caller_end, wire, wire_end);
}

// Releases what the state owns (counter, pending) and clears the area.
void release_owned(cs_state *s);

// The staging counter is the stream's: every converter that stages takes
// it emptied with take_counter (made on first use) and gives it back with
// keep_counter when its token completes, so that a stream stages text
// token after token without making a counter per token. Between tokens the
// state holds it emptied; the factory's destroy and reset release it, its
// copy leaves it with the source (a state below 32 has no conversion in
// progress).
qxutfcounter *take_counter(cs_state *s);
void keep_counter(cs_state *s);
// Releases what a given-up token left (a pending record or block list)
// before the next token's converter runs; the counter stays, to be taken
// emptied.
void release_leftovers(cs_state *s);

// Put side: releases what the state holds, records the flag, stays failed.
int64_t freeze_fail(cs_state *s, int flag);
// Get side: releases, records the flag, installs get_recover_from_error.
int64_t cook_fail(cs_state *s, int flag);
// Completion: state 2 and the start step of the side.
int64_t put_done(cs_state *s);
int64_t get_done(cs_state *s);

// Header staging: builds a header backwards so that it ends at the end of
// the area and answers its length, or 0 when it would not fit.
struct header_builder {
    uchar *end;
    uchar *p;
    explicit header_builder(cs_state *s) : end(s->partial + CS_AREA_SIZE), p(end) {}
    void byte(int b) { *--p = static_cast<uchar>(b); }
    void compact(uint64_t v) { p = ul_to_f(v, p); }
    void decimal(uint64_t v) { p = old_ul_to_f(v, p); }
    int64_t length() const { return end - p; }
};
// Count field of the one-byte form ("B", "C", "F").
inline int one_byte_count(int64_t n) { return n < 64 ? 0x40 + static_cast<int>(n) : ' '; }
// Length of the compact form of v.
int64_t compact_length(uint64_t v);

// Stages the header of a new-form text token with the given letter, count
// field and payload length; sets header_left and bytes_left (the whole
// token from the type byte). False when it cannot be staged.
bool stage_text_header(cs_state *s, int k, int64_t count, int64_t payload);
// Copies staged header bytes into the window; true once all are out.
bool copy_header(cs_state *s, uchar **wire, uchar *wire_end);
// A header written first: while the state is at CS_AT_HEADER, copies the
// staged header into the window and, once it is out, moves on to
// CS_AT_PAYLOAD. False while header bytes remain (the window is full).
inline bool header_first(cs_state *s, uchar **wire, uchar *wire_end)
{
    if (s->state != CS_AT_HEADER)
        return true;
    if (!copy_header(s, wire, wire_end))
        return false;
    s->state = CS_AT_PAYLOAD;
    return true;
}

// Get: passes over the payload that follows the last staged character, as
// far as the window holds it; true once none remains (bytes left 0).
inline bool pass_staged_padding(cs_state *s, uchar **wire, uchar *wire_end)
{
    const int64_t n = std::min(std::max<int64_t>(s->bytes_left, 0), room(wire, wire_end));
    *wire += n;
    s->bytes_left -= n;
    if (s->bytes_left > 0)
        return false;
    s->bytes_left = 0;
    return true;
}

// The head of a block list that begins with its header room, or NULL.
inline cs_block *blocks_with_room(cs_state *s)
{
    cs_block *head = s->pending_kind == CS_PENDING_BLOCKS ? s->pending.blocks : nullptr;
    return head && read_block_size(head) >= kHeaderRoom ? head : nullptr;
}

// Copies the block list out (header room first), releasing every block;
// CS_STEP_WIRE_USED_UP when the window fills, CS_STEP_DONE (state 2,
// put_start) once the list is empty.
int64_t copy_blocks_out(cs_state *s, uchar **wire, uchar *wire_end);

// Put: the header in front of a payload gathered in the block list behind
// its header room, then the list out (copy_blocks_out). build(head, end)
// writes the header backwards so that it ends at end, where the payload
// begins, and answers its first byte, or NULL when the header cannot be
// written (CS_FLAG_SEQUENCE).
template <typename Build>
int64_t blocks_behind_header(cs_state *s, uchar **wire, uchar *wire_end, Build build)
{
    if (s->state == CS_AT_FAILED)
        return CS_STEP_FAILED;
    if (s->state != CS_AT_BLOCKS_OUT) {
        cs_block *head = blocks_with_room(s);
        if (!head)
            return freeze_fail(s, CS_FLAG_NONE);
        uchar *room_start = read_block(head);
        uchar *p = build(head, room_start + kHeaderRoom);
        if (!p)
            return freeze_fail(s, CS_FLAG_SEQUENCE);
        head->read += p - room_start;
        s->bytes_left = blocks_size(head);
        s->state = CS_AT_BLOCKS_OUT;
    }
    return copy_blocks_out(s, wire, wire_end);
}

// The choice tables.
cs_step_fn choose_wire(const cs_state *s, bool whole);
cs_step_fn choose_caller(cs_state *s, int wire_k);
cs_step_fn cook_entry(int k);

// The count field of a text token, by wire letter.
enum class count_field : uint8_t {
    escaped,  // "A": a compact byte, or digits up to a blank
    one_byte, // "B", "C", "F": a compact byte, or a blank for the payload's units
    counted   // "D", "E": a compact byte, or decimal digits up to a blank
};
// The cook entry of wire k after its letter: the marker and the count field
// (unit_bytes: the payload bytes a blank one-byte count divides by), then
// the first caller encoding of the wire's row that the caller's mask
// holds, which it continues in. A window that ends inside them answers
// CS_STEP_WIRE_USED_UP and the next step resumes there.
int64_t cook_header(cs_state *s, uchar **caller, uchar *caller_end, uchar **wire, uchar *wire_end, int k,
                    count_field field, int unit_bytes);

// The step of a converter that is not there: fails without a flag (get
// side: with recovery).
int64_t not_available(cs_state *s);

// Counts the characters of escaped text as it passes, byte by byte across
// pieces and windows, by QXCharOffset's rules (every escape one character,
// a line continuation none), lowering chars_left and stopping when it is 0.
// Where the bytes end inside an escape, the scan state stays in aux2 (0
// between characters). False for an escape that QXCharOffset refuses.
bool count_escaped(cs_state *s, const uchar *p, int64_t n);

// What one byte of escaped text does to a character being scanned by
// QXCharOffset's rules, the scan state (0 between characters) in *st.
enum class escaped_scan {
    inside,       // taken; the character goes on
    last,         // taken; it ends the character
    ended_before, // not taken: the character ended before it (an octal or x escape)
    skipped,      // taken with the backslash before it: a line continuation, no character
    invalid       // an escape that QXCharOffset refuses
};
escaped_scan escaped_scan_byte(int64_t *st, uchar b);

// ---- Reading escaped text ---------------------------------------------------
// Characters are read from [*cursor, limit), a piece on put or a window cut
// to the payload on get. A character that the span ends in the middle of is
// moved into the state's area and completed from the next span one byte at
// a time; the area also holds bytes read past a character that a possible
// join needed to see. On get every byte taken from the span is counted off
// bytes_left.
struct esc_source {
    cs_state *s;
    const uchar **cursor;
    const uchar *limit;
    bool beyond; // more input may follow the limit (further pieces or windows)
    bool join;   // a surrogate-pair escape is read as one character
    bool get;
    // The caller takes the character's bytes as written (not only its
    // code): a cut character longer than the area is then answered
    // too_long instead of being squeezed into it.
    bool keep_bytes;
};

struct esc_char {
    int64_t code;  // >= 0, or -2 for a character without a code
    int64_t units; // what QXCharOffset counts for it: 1, or 2 for a joined pair
    const uchar *bytes;
    int64_t length;
    bool in_area;
    const uchar *next; // span cursor after the character (not in the area)
};

enum class read_result { ok, more, fail, too_long };

// Reads the next character without consuming it; fail sets CS_FLAG_CHARACTER.
// A character cut by the span that is longer than the area is kept in it
// squeezed to what decides its code, or, for a caller that keeps bytes,
// answered too_long with nothing taken.
read_result esc_peek(esc_source &src, esc_char &c);
// Consumes the character esc_peek answered.
void esc_commit(esc_source &src, const esc_char &c);

} // namespace qxcoder

// An exported converter that is one engine applied to the forms of its
// caller and wire encodings: QX_CONVERTER(name, engine, arguments...)
// defines the step name as engine(s, caller, caller_end, wire, wire_end,
// arguments...). Every converter of that kind is one line of this form,
// inside extern "C" in the file of its caller or wire encoding.
#define QX_CONVERTER(name, engine, ...)                                                                            \
    int64_t name(cs_state *s, unsigned char **caller, unsigned char *caller_end, unsigned char **wire,            \
                 unsigned char *wire_end)                                                                          \
    {                                                                                                              \
        return engine(s, caller, caller_end, wire, wire_end __VA_OPT__(, ) __VA_ARGS__);                           \
    }

#endif
