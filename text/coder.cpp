// The coder's core: start and numbering, the queries, the number writers,
// block lists, and what every converter shares (failing, completing,
// header staging, copying a block list out, reading escaped text).
#include "text/coder.h"

#include "link/bytes/queue.h"
#include "text/coder_internal.h"
#include "text/escaped.h"
#include "text/utfcounter.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

// The factory copies this state as 160 raw bytes and it lies at the start of a stream, so a new or
// widened field must not change the size.
static_assert(sizeof(cs_state) == 160, "the token state and the coder's state share 160 bytes");
static_assert(sizeof(char_env) == 16, "the module record is two functions");
static_assert(sizeof(cs_block) == 32, "a block's fields take 32 bytes before its data");
static_assert(offsetof(qxcoder::old_record, bytes) + 1 == qxcoder::kOldRecordExtra,
              "the old-string record is its payload plus 41 bytes");
static_assert(offsetof(qxcoder::text_record, text) + 1 <= qxcoder::kTextRecordExtra,
              "the text record fits its payload plus 185 bytes");

namespace {

// The coder's text id: the build stamp it identifies itself with on the wire.
constexpr char kTextId[] = "Feb 23 2011, 18:22:53";
// Leaves out the terminating NUL, so the id goes out without one.
constexpr int64_t kTextIdLength = sizeof kTextId - 1; // 21

} // namespace

extern "C" {

// Only CS_FLAG_CHARACTER depends on the direction. CS_FLAG_NONE has no case of its own and ends up
// as QXERR_UNKNOWN.
int64_t cs__error_code(int64_t flag, int put)
{
    switch (flag) {
    case CS_FLAG_MEMORY: return QXERR_NO_MEMORY;
    case CS_FLAG_CHARACTER: return put ? QXERR_CONVERT_IN : QXERR_CONVERT_OUT;
    case CS_FLAG_MALFORMED: return QXERR_BAD_DATA;
    case CS_FLAG_SEQUENCE: return QXERR_PUT_SEQUENCE;
    case CS_FLAG_OVERRUN: return QXERR_PUT_OVERFLOW;
    default: return QXERR_UNKNOWN;
    }
}

// No output parameter is written until the record has been allocated, so a NULL answer leaves the
// caller's variables as they were. Each of the output parameters may be NULL.
char_env *cs__begin(qxallocate_fn allocate, qxrelease_fn release, cs_factory_fn *factory,
                    uint64_t *set, char *text_id, int64_t *length)
{
    if (!allocate || !release)
        return nullptr;
    auto *env = static_cast<char_env *>(allocate(sizeof(char_env)));
    if (!env)
        return nullptr;
    env->allocate = allocate;
    env->release = release;
    if (factory)
        *factory = cs__factory;
    if (set) {
        set[0] = 0;
        set[1] = 0;
        for (int k = QX_TE_FIRST; k <= QX_TE_LAST; ++k)
            set[0] |= uint64_t{1} << k;
    }
    // With *length 30, 21 bytes are copied, nine zeros follow and *length becomes 21. With 10, the
    // first ten bytes are copied without a terminator and *length stays 10.
    if (text_id && length && *length > 0) {
        const int64_t n = *length < kTextIdLength ? *length : kTextIdLength;
        std::memcpy(text_id, kTextId, static_cast<size_t>(n));
        std::memset(text_id + n, 0, static_cast<size_t>(*length - n));
        if (*length > kTextIdLength)
            *length = kTextIdLength;
    }
    return env;
}

// Public numbers outside 1 to 8, and those that qx_te_from_public answers with 0, drop out of the
// set. The second word is cleared for the same reason.
int cs__encoder(uint64_t *set)
{
    if (!set)
        return 0;
    // The result is built apart from the input because both numberings share the same low bits;
    // writing in place could renumber a bit twice.
    const uint64_t in = set[0];
    uint64_t out = 0;
    for (int number = 1; number <= 8; ++number) {
        const int k = qx_te_from_public(number);
        if (k && (in & (uint64_t{1} << number)))
            out |= uint64_t{1} << k;
    }
    set[0] = out;
    set[1] = 0;
    return 1;
}

// Bit 0 of the mask marks the put side, so a get state must never have it set.
int is_put_state(const cs_state *state) { return state ? (state->mask & 1) : 0; }

int am_freezing_from(const cs_state *state, unsigned bit)
{
    return state && state->caller_encoding == bit ? 1 : 0;
}

// Answers the mask bit itself, not 1: for k = 3 a permitted encoding gives 8. Callers may test it
// only for zero or nonzero. The mask has eight bits, hence the limit of 7.
int can_freeze_to(const cs_state *state, int k)
{
    if (!state || k < 0 || k > 7)
        return 0;
    return state->mask & (1u << k);
}

// Writes backwards from end, so a header can be built from its last field to its first. 10 becomes
// the single byte 0x4A, 64 the three bytes "64 ". The caller must have room for up to 21 bytes
// before end. compact_length must give the same lengths.
unsigned char *ul_to_f(uint64_t value, unsigned char *end)
{
    if (value < 64) {
        *--end = static_cast<unsigned char>(0x40 + value);
        return end;
    }
    return old_ul_to_f(value, end);
}

unsigned char *old_ul_to_f(uint64_t value, unsigned char *end)
{
    *--end = ' ';
    // The body runs at least once, so that 0 is written as "0 " and not as a lone blank.
    do {
        *--end = static_cast<unsigned char>('0' + value % 10);
        value /= 10;
    } while (value);
    return end;
}

// Never answers NULL: a miss gives the end, so callers can subtract buffer from the result to get
// the length of the run before the byte. A length of 0 or less counts as empty.
const unsigned char *inline_memchr2(const unsigned char *buffer, int byte, int64_t length,
                                    const unsigned char **end)
{
    const unsigned char *stop = buffer + (length > 0 ? length : 0);
    if (end)
        *end = stop;
    if (length <= 0)
        return stop;
    const void *hit = std::memchr(buffer, byte, static_cast<size_t>(length));
    return hit ? static_cast<const unsigned char *>(hit) : stop;
}

// cook_fail calls this after flag, step and state are set, so a breakpoint here sees the failure
// complete.
void get_error_trap(void) {}

int64_t cs__abandon(cs_state *state)
{
    if (!state)
        return CS_STEP_FAILED;
    return qxcoder::cook_fail(state, CS_FLAG_NONE);
}

// Fails without touching the state, so error_flag keeps whatever it held before.
int64_t bang(cs_state *, unsigned char **, unsigned char *, unsigned char **, unsigned char *)
{
    return CS_STEP_FAILED;
}

// ---- Block lists -------------------------------------------------------------

static unsigned char *block_data(cs_block *b) { return reinterpret_cast<unsigned char *>(b + 1); }

// Appends a block and answers its data area, which is not initialised; the caller must fill all
// length bytes. A length of 100 allocates 132 bytes. A length of 0 is allowed. The state's
// pending_kind is not set here, and without it release_owned would not free the list.
void *put_block(char_env *env, cs_block **head, cs_block **tail, int64_t length, int64_t count)
{
    if (!env || !head || !tail || length < 0 ||
        static_cast<uint64_t>(length) > UINT64_MAX - sizeof(cs_block))
        return nullptr;
    auto *b = static_cast<cs_block *>(env->allocate(sizeof(cs_block) + static_cast<uint64_t>(length)));
    if (!b)
        return nullptr;
    b->next = nullptr;
    b->count = count;
    b->length = length;
    b->read = 0;
    // Head and tail are either both NULL or both set. A NULL tail beside a filled list would make
    // the new block replace that list.
    if (*tail)
        (*tail)->next = b;
    else
        *head = b;
    *tail = b;
    return block_data(b);
}

// Counts unread bytes only, so the result shrinks as the list is copied out.
int64_t blocks_size(const cs_block *head)
{
    int64_t total = 0;
    for (const cs_block *b = head; b; b = b->next)
        total += b->length - b->read;
    return total;
}

// Unlike blocks_size this ignores what has been read: a partly read block still counts with all
// its characters.
int64_t blocks_count(const cs_block *head)
{
    int64_t total = 0;
    for (const cs_block *b = head; b; b = b->next)
        total += b->count;
    return total;
}

unsigned char *read_block(cs_block *head) { return head ? block_data(head) + head->read : nullptr; }

int64_t read_block_size(const cs_block *block) { return block ? block->length - block->read : 0; }

// Marks n bytes of the first block as read and frees the block once nothing is left in it. An n of
// 0 moves nothing but still frees an empty block, so a loop over the list gets past it.
void read_block_done(char_env *env, cs_block **head, cs_block **tail, int64_t n)
{
    if (!env || !head || !*head)
        return;
    cs_block *b = *head;
    // Comparing n with the rest, instead of adding first, keeps the sum from overflowing and stops
    // at the block's end: length 10, read 4 and n 100 give read 10.
    if (n > 0)
        b->read = n >= b->length - b->read ? b->length : b->read + n;
    if (b->read < b->length)
        return;
    *head = b->next;
    env->release(b);
    // A tail left pointing at the freed block would make the next put_block write into released
    // memory.
    if (!*head && tail)
        *tail = nullptr;
}

void free_blocks(char_env *env, cs_block **head, cs_block **tail)
{
    if (!env || !head)
        return;
    while (*head) {
        // The link lies inside the block, so the head must move on before the block is released.
        cs_block *b = *head;
        *head = b->next;
        env->release(b);
    }
    if (tail)
        *tail = nullptr;
}

// Joins the unread bytes of all source blocks into one new block, while the character count is the
// full one of blocks_count. The block is appended to the list the two pointers hold, so after a
// raw copy of a state they must be cleared first, or the copy would be linked onto the source's
// own list. On failure the target list is unchanged.
void *clone_blocks(char_env *env, cs_block **new_head, cs_block **new_tail, const cs_block *source)
{
    unsigned char *data = static_cast<unsigned char *>(
        put_block(env, new_head, new_tail, blocks_size(source), blocks_count(source)));
    if (!data)
        return nullptr;
    unsigned char *p = data;
    for (const cs_block *b = source; b; b = b->next) {
        const int64_t n = b->length - b->read;
        if (n > 0) {
            std::memcpy(p, reinterpret_cast<const unsigned char *>(b + 1) + b->read, static_cast<size_t>(n));
            p += n;
        }
    }
    return data;
}

} // extern "C"

namespace qxcoder {

// Frees the counter and whatever pending_kind says is held, then clears the fields, so a second
// call finds nothing. It leaves step, state, error_flag and bytes_left alone; the failure
// functions below rely on that.
void release_owned(cs_state *s)
{
    char_env *env = s->env;
    if (s->counter) {
        qxutfcounter_destroy(s->counter);
        s->counter = nullptr;
    }
    if (env) {
        switch (s->pending_kind) {
        case CS_PENDING_BLOCKS:
            free_blocks(env, &s->pending.blocks, &s->tail);
            break;
        case CS_PENDING_OLD_RECORD:
            if (s->pending.record)
                env->release(s->pending.record);
            break;
        case CS_PENDING_TEXT_RECORD:
            // The nested state owns a counter and a pending part of its own, which must go before
            // the record that contains it.
            if (auto *rec = static_cast<text_record *>(s->pending.record)) {
                release_owned(&rec->nested);
                env->release(rec);
            }
            break;
        default:
            break;
        }
    }
    // pending is a union, so this clears the block-list head as well.
    s->pending.record = nullptr;
    s->pending_kind = CS_PENDING_NONE;
    s->tail = nullptr;
    s->partial_count = 0;
    s->header_left = 0;
}

namespace {

// Brings a used counter back to its starting condition, so that nothing of one token's text or
// totals reaches the next.
void empty_counter(qxutfcounter *c)
{
    for (int64_t &n : c->counters)
        n = 0;
    c->saved = utfchar_record{};
    if (!qxqueue_isempty(c->queue))
        qxqueue_seektoend(c->queue);
}

} // namespace

// Answers an empty counter, reusing the one at hand if there is one. The state keeps ownership, so
// callers must not destroy it. NULL means no environment or no memory.
qxutfcounter *take_counter(cs_state *s)
{
    if (s->counter) {
        empty_counter(s->counter);
        return s->counter;
    }
    s->counter = s->env ? qxutfcounter_new(s->env->allocate, s->env->release) : nullptr;
    if (s->counter)
        s->counter->saved = utfchar_record{}; // a new counter leaves it unset
    return s->counter;
}

// Empties the counter but leaves it with the state, so the next take_counter needs no allocation.
void keep_counter(cs_state *s)
{
    if (s->counter)
        empty_counter(s->counter);
}

void release_leftovers(cs_state *s)
{
    if (!s->pending.record)
        return;
    // The counter is taken out of the state while release_owned runs, which would otherwise
    // destroy it, and is put back afterwards.
    qxutfcounter *kept = s->counter;
    s->counter = nullptr;
    release_owned(s);
    s->counter = kept;
}

// Unlike cook_fail this sets no recovery step: a put has no payload waiting to be passed over.
int64_t freeze_fail(cs_state *s, int flag)
{
    release_owned(s);
    s->error_flag = static_cast<uint8_t>(flag);
    s->state = CS_AT_FAILED;
    return CS_STEP_FAILED;
}

// The token's unread payload still lies on the wire, so the next step becomes the one that
// consumes it. bytes_left is kept because it says how much that is.
int64_t cook_fail(cs_state *s, int flag)
{
    release_owned(s);
    s->error_flag = static_cast<uint8_t>(flag);
    s->step = get_recover_from_error;
    s->state = CS_AT_RECOVERING;
    get_error_trap();
    return CS_STEP_FAILED;
}

// Frees nothing: a converter must have emptied its pending part before it comes here. The counter
// stays for the next token.
int64_t put_done(cs_state *s)
{
    s->partial_count = 0;
    s->header_left = 0;
    s->state = 2;
    s->step = put_start;
    return CS_STEP_DONE;
}

int64_t get_done(cs_state *s)
{
    s->partial_count = 0;
    s->header_left = 0;
    s->chars_left = 0;
    s->state = 2;
    s->step = get_start;
    return CS_STEP_DONE;
}

// The mask's direction bit decides which failure applies, so one function can end both put and get
// steps.
int64_t not_available(cs_state *s)
{
    return is_put_state(s) ? freeze_fail(s, CS_FLAG_NONE) : cook_fail(s, CS_FLAG_NONE);
}

// The length ul_to_f will write, needed before anything is written: 63 takes 1 byte, 64 takes 3
// and 100 takes 4.
int64_t compact_length(uint64_t v)
{
    if (v < 64)
        return 1;
    int64_t n = 1; // the blank
    do {
        ++n;
        v /= 10;
    } while (v);
    return n;
}

// Builds the header at the end of partial and sets header_left and bytes_left for the whole token.
// Since partial also holds cut characters, none may be waiting there. A false answer leaves the
// state unchanged.
bool stage_text_header(cs_state *s, int k, int64_t count, int64_t payload)
{
    const bool compact_count = k == QX_TE_ESCAPED || k == QX_TE_UTF8 || k == QX_TE_UTF16;
    // Refusing negative values here makes the unsigned casts below exact, and the upper limits
    // keep L from overflowing.
    if (count < 0 || payload < 0 || count >= kMaxAnnounced || payload > 8 * kMaxAnnounced)
        return false;
    const int64_t count_length = compact_count ? compact_length(static_cast<uint64_t>(count)) : 1;
    // L covers letter, marker, count field and payload; total covers the header alone, with the
    // type byte and L's own field. For 100 characters in 100 payload bytes with a compact count,
    // the count field is 4, L is 106, total is 11 and bytes_left becomes 111.
    const int64_t L = payload + 2 + count_length;
    const int64_t total = 1 + compact_length(static_cast<uint64_t>(L)) + 2 + count_length;
    if (total > CS_AREA_SIZE)
        return false;
    // The fields go in from last to first because each is placed before the one already there; on
    // the wire the order is type byte, L, letter, marker, count.
    header_builder h(s);
    if (compact_count)
        h.compact(static_cast<uint64_t>(count));
    else
        h.byte(one_byte_count(count));
    h.byte(s->marker ? s->marker : '~');
    h.byte(qx_te_letter(k));
    h.compact(static_cast<uint64_t>(L));
    h.byte(static_cast<int>(s->token_type & 0xFF));
    s->header_left = static_cast<uint8_t>(h.length());
    s->bytes_left = h.length() + payload;
    return true;
}

// Copies as much of the header as the window takes and answers true once none is left, so a
// converter can call it again with each new window.
bool copy_header(cs_state *s, uchar **wire, uchar *wire_end)
{
    const int64_t n = std::min<int64_t>(s->header_left, room(wire, wire_end));
    if (n > 0) {
        // The header ends at the end of the area, so header_left also gives its start: with 11
        // bytes and a window of 4, the first copy starts at offset 27 and the next at 31.
        std::memcpy(*wire, s->partial + CS_AREA_SIZE - s->header_left, static_cast<size_t>(n));
        *wire += n;
        s->header_left = static_cast<uint8_t>(s->header_left - n);
        s->bytes_left -= n;
    }
    return s->header_left == 0;
}

int64_t copy_blocks_out(cs_state *s, uchar **wire, uchar *wire_end)
{
    while (s->pending.blocks) {
        cs_block *b = s->pending.blocks;
        // Kept in a variable because read_block_done may free the block before the comparison
        // below.
        const int64_t avail = read_block_size(b);
        const int64_t n = std::min(avail, room(wire, wire_end));
        if (n > 0) {
            std::memcpy(*wire, read_block(b), static_cast<size_t>(n));
            *wire += n;
            s->bytes_left -= n;
        }
        read_block_done(s->env, &s->pending.blocks, &s->tail, n);
        // A window filled exactly at a block's end does not stop here. If another block with data
        // follows, its turn copies 0 bytes and stops; if none follows, the token is complete.
        if (n < avail)
            return CS_STEP_WIRE_USED_UP;
    }
    s->pending_kind = CS_PENDING_NONE;
    s->tail = nullptr;
    return put_done(s);
}

// ---- Counting escaped text --------------------------------------------------------

namespace {

// The scanner's place within an escape, kept in aux2 between pieces. The order matters: the DOT
// and COLON states are passed through by adding 1.
enum : int64_t {
    SC_START = 0,
    SC_BACKSLASH,
    SC_OCTAL1,
    SC_OCTAL2,
    SC_DOT0,
    SC_DOT1,
    SC_COLON0,
    SC_COLON1,
    SC_COLON2,
    SC_COLON3,
    SC_HEX,
    SC_NAME
};

inline bool is_octal(uchar b) { return b >= '0' && b <= '7'; }
inline bool is_hex(uchar b) { return (b >= '0' && b <= '9') || ((b | 0x20) >= 'a' && (b | 0x20) <= 'f'); }

} // namespace

// Takes one byte and says what it does to the current character. After ended_before the byte has
// not been used and must be offered again. For \7x, the 7 is inside, x gives ended_before, and x
// offered again is a character of its own.
escaped_scan escaped_scan_byte(int64_t *st, uchar b)
{
    switch (*st) {
    case SC_START:
        if (b != '\\')
            return escaped_scan::last;
        *st = SC_BACKSLASH;
        return escaped_scan::inside;
    case SC_BACKSLASH:
        switch (b) {
        case '\n':
        case '\r':
            *st = SC_START; // a line continuation
            return escaped_scan::skipped;
        case 'a': case 'b': case 'f': case 'n': case 'r': case 't': case 'v':
        case '"': case '\'': case '?': case '\\':
            *st = SC_START;
            return escaped_scan::last;
        case '.': *st = SC_DOT0; return escaped_scan::inside;
        case ':': *st = SC_COLON0; return escaped_scan::inside;
        case 'x': *st = SC_HEX; return escaped_scan::inside;
        case '[': *st = SC_NAME; return escaped_scan::inside;
        default:
            if (!is_octal(b))
                return escaped_scan::invalid;
            *st = SC_OCTAL1;
            return escaped_scan::inside;
        }
    case SC_OCTAL1:
        // An octal escape has one to three digits, so after the first or second only the next byte
        // shows whether it is over.
        if (!is_octal(b)) {
            *st = SC_START;
            return escaped_scan::ended_before; // the byte begins the next character
        }
        *st = SC_OCTAL2;
        return escaped_scan::inside;
    case SC_OCTAL2:
        *st = SC_START;
        return is_octal(b) ? escaped_scan::last : escaped_scan::ended_before;
    case SC_DOT0:
    case SC_COLON0:
    case SC_COLON1:
    case SC_COLON2:
        // Two bytes follow \. and four follow \: before the escape is complete; their values are
        // not checked here.
        ++*st;
        return escaped_scan::inside;
    case SC_DOT1:
    case SC_COLON3:
        *st = SC_START;
        return escaped_scan::last;
    case SC_HEX:
        // An x escape has no fixed length and ends at the first byte that is no hex digit, so it
        // stays uncounted until such a byte arrives.
        if (is_hex(b))
            return escaped_scan::inside;
        *st = SC_START;
        return escaped_scan::ended_before;
    case SC_NAME:
        if (b != ']')
            return escaped_scan::inside;
        *st = SC_START;
        return escaped_scan::last;
    default:
        return escaped_scan::invalid;
    }
}

// Lowers chars_left by the characters found in n bytes and stops early when it reaches 0. For
// ab\x41g with chars_left 4, the run ab leaves 2, the g ends the escape and leaves 1, and the g
// itself leaves 0. An escape cut by the end of the piece goes on from aux2.
bool count_escaped(cs_state *s, const uchar *p, int64_t n)
{
    int64_t st = s->aux2;
    const uchar *const end = p + n;
    while (p < end && s->chars_left > 0) {
        if (st == SC_START) {
            // Text without a backslash is one character a byte, so the whole run up to the next
            // backslash is counted at once.
            const uchar *stop = inline_memchr2(p, '\\', end - p, nullptr);
            const int64_t run = std::min<int64_t>(stop - p, s->chars_left);
            s->chars_left -= run;
            p += run;
            if (p == end || s->chars_left == 0)
                break;
        }
        switch (escaped_scan_byte(&st, *p)) {
        case escaped_scan::inside:
        case escaped_scan::skipped:
            ++p;
            break;
        case escaped_scan::last:
            ++p;
            --s->chars_left;
            break;
        case escaped_scan::ended_before:
            // The cursor stays where it is, so the loop reads this byte again as the start of the
            // next character.
            --s->chars_left;
            break;
        case escaped_scan::invalid:
            return false;
        }
    }
    s->aux2 = st;
    return true;
}

// ---- Reading escaped text ------------------------------------------------------

namespace {

enum class scan_status { ok, incomplete, invalid };

// units says how many of the token's counted characters were read: 2 for a joined surrogate pair,
// otherwise 1. For any status but ok, next is where the scan began.
struct scan_out {
    scan_status status;
    int64_t code;
    int64_t units;
    const uchar *next;
};

inline const char *cp(const uchar *p) { return reinterpret_cast<const char *>(p); }
inline const uchar *up(const char *p) { return reinterpret_cast<const uchar *>(p); }

// Reads the one character at p within [p, limit). Without a join (or with a
// single character still due, which a pair would overrun) the character is
// the first one as QXCharOffset walks it, so that a pair escape gives its
// two halves one at a time: where QXNextChar joins, the lead escape (the
// six bytes before that first character's end) is read again alone. With a
// join, a lead surrogate that ends right at the limit while more may follow
// is incomplete: its trail may still come.
scan_out scan_one(const cs_state *s, const uchar *p, const uchar *limit, bool join, bool follows)
{
    if (p >= limit)
        return {scan_status::incomplete, 0, 0, p};
    if (*p != '\\')
        return {scan_status::ok, *p, 1, p + 1};
    if (!join || s->chars_left <= 1) {
        const char *q = cp(p);
        // The result is the number of characters not reached: 0 means q stands after the first
        // character, above 0 that the text ended inside it, below 0 that it is malformed.
        const int64_t r = QXCharOffset(&q, cp(limit), 1, 0);
        if (r < 0)
            return {scan_status::invalid, 0, 0, p};
        if (r > 0)
            return {scan_status::incomplete, 0, 0, p};
        const char *x = cp(p);
        int64_t code = QXNextChar(&x, cp(limit), 0);
        // x beyond q shows that two escapes were joined. For \:D83D\:DE00, q is at byte 6 and x at
        // 12, so the first six bytes are read again alone and give D83D. Counting back from q
        // rather than starting at p passes over a line continuation in front.
        if (code != -1 && x != q && q - cp(p) >= 6) {
            const char *lead = q - 6;
            code = QXNextChar(&lead, q, 0);
        }
        if (code == -1)
            return {scan_status::invalid, 0, 0, p};
        return {scan_status::ok, code, 1, up(q)};
    }
    const char *x = cp(p);
    const int64_t code = QXNextChar(&x, cp(limit), follows ? 1 : 0);
    if (code == -1) {
        const char *q = cp(p);
        // QXNextChar answers -1 both for a malformed and for a cut escape; walking one character
        // with QXCharOffset tells them apart.
        return {QXCharOffset(&q, cp(limit), 1, 0) < 0 ? scan_status::invalid : scan_status::incomplete,
                0, 0, p};
    }
    const uchar *next = up(x);
    if (code >= 0xD800 && code <= 0xDBFF && next == limit && follows)
        return {scan_status::incomplete, 0, 0, p};
    int64_t units = 1;
    // One four-digit escape takes six bytes, so only something longer can be a pair. Walking two
    // characters up to x leaves 0 for a pair, which gives 2 units, and 1 for a single long escape,
    // which gives 1.
    if (next - p > 6) {
        const char *q = cp(p);
        const int64_t r = QXCharOffset(&q, x, 2, 0);
        if (r >= 0 && r < 2)
            units = 2 - r;
    }
    return {scan_status::ok, code, units, next};
}

inline void take(esc_source &src, int64_t n)
{
    *src.cursor += n;
    // On the get side bytes_left counts input payload and must follow the cursor. On the put side
    // it counts output still to write, so reading must not change it.
    if (src.get)
        src.s->bytes_left -= n;
}

inline read_result bad(cs_state *s)
{
    // Only records the reason; the step that gets the fail answer still has to end the token.
    s->error_flag = CS_FLAG_CHARACTER;
    return read_result::fail;
}

// Makes room in the area for the next byte of a cut character without
// changing what it reads as: leading line continuations go; a long name
// keeps its opening only (no name of that length has a code); an x escape
// keeps its last eight digits (its value is taken in 32 bits). False when
// the area holds nothing of these.
bool squeeze_area(cs_state *s)
{
    uchar *a = s->partial;
    int64_t n = s->partial_count;
    int64_t from = 0;
    while (n - from >= 2 && a[from] == '\\' && (a[from + 1] == '\n' || a[from + 1] == '\r'))
        from += 2;
    if (n - from >= 2 && a[from] == '\\' && a[from + 1] == '[') {
        n = from + 2;
    } else if (n - from > 10 && a[from] == '\\' && a[from + 1] == 'x') {
        // With 38 bytes held, \x and 36 digits shrink to \x and the last eight, 10 bytes in all.
        // The two ranges may overlap, hence memmove.
        std::memmove(a + from + 2, a + n - 8, 8);
        n = from + 10;
    }
    if (from > 0)
        std::memmove(a, a + from, static_cast<size_t>(n - from));
    n -= from;
    // Nothing could be dropped, so the area is still full and the caller must give up.
    if (n >= s->partial_count)
        return false;
    s->partial_count = static_cast<uint8_t>(n);
    return true;
}

} // namespace

// Shows the next character without using it up; esc_commit does that, and until then a further
// peek gives the same one. Bytes of a cut character do move into the area, so the cursor may
// advance even when the answer is more.
read_result esc_peek(esc_source &src, esc_char &c)
{
    cs_state *s = src.s;
    if (s->partial_count == 0) {
        const uchar *p = *src.cursor;
        if (p >= src.limit)
            return read_result::more;
        const scan_out o = scan_one(s, p, src.limit, src.join, src.beyond);
        if (o.status == scan_status::ok) {
            c = {o.code, o.units, p, o.next - p, false, o.next};
            return read_result::ok;
        }
        const int64_t n = src.limit - p;
        // A caller that keeps bytes takes a character longer than the area
        // in pieces as its bytes come, so that it meets the end of a
        // malformed one as it would in pieces.
        if (o.status == scan_status::incomplete && !src.beyond && src.keep_bytes && n > CS_AREA_SIZE)
            return read_result::too_long;
        if (o.status == scan_status::invalid || !src.beyond)
            return bad(s); // an escape it does not know, or one cut with every byte in hand
        if (n > CS_AREA_SIZE) {
            if (src.keep_bytes)
                return read_result::too_long;
            // Into the area byte by byte below, squeezed as it fills.
        } else {
            // An incomplete character reaches up to the limit, so everything from p on belongs to
            // it and the window is used up.
            std::memcpy(s->partial, p, static_cast<size_t>(n));
            s->partial_count = static_cast<uint8_t>(n);
            take(src, n);
            return read_result::more;
        }
    }
    // Adds one byte at a time and tries again after each, so the area takes no more than is needed
    // to settle the character.
    for (;;) {
        const bool follows = *src.cursor < src.limit || src.beyond;
        if (s->partial_count > 0) {
            const scan_out o = scan_one(s, s->partial, s->partial + s->partial_count, src.join, follows);
            if (o.status == scan_status::ok) {
                // The bytes lie in the area, so there is no position in the window to go on from;
                // c points into partial and holds only until esc_commit.
                c = {o.code, o.units, s->partial, o.next - s->partial, true, nullptr};
                return read_result::ok;
            }
            if (o.status == scan_status::invalid)
                return bad(s);
        }
        if (*src.cursor < src.limit) {
            if (s->partial_count >= CS_AREA_SIZE) {
                if (src.keep_bytes)
                    return read_result::too_long;
                if (!squeeze_area(s))
                    return bad(s);
            }
            s->partial[s->partial_count++] = **src.cursor;
            take(src, 1);
            continue;
        }
        // The character is still open: with more to come this is a pause, otherwise the text ended
        // inside an escape and is malformed.
        if (src.beyond)
            return read_result::more;
        return bad(s);
    }
}

void esc_commit(esc_source &src, const esc_char &c)
{
    cs_state *s = src.s;
    if (c.in_area) {
        // A byte that only showed where the character ended stays as the start of the next: with
        // \x41g in the area, four bytes go and g moves to the front. bytes_left was already
        // lowered when these bytes entered the area.
        const int64_t rest = s->partial_count - c.length;
        if (rest > 0)
            std::memmove(s->partial, s->partial + c.length, static_cast<size_t>(rest));
        s->partial_count = static_cast<uint8_t>(rest > 0 ? rest : 0);
    } else {
        take(src, c.next - *src.cursor);
    }
}

} // namespace qxcoder
