// Link core, values (numbers, text, heads, symbols, arrays, lists, transfer).
//
// Text gets: a token's text into an atom per caller encoding, number text
// as the callers expect it, symbol replacement on the way in, the Release
// and Disown functions, and the Characters getters.
#include "link/values/text_get.h"

#include "link/values/real_text.h"
#include "link/tokens/token_format.h"
#include "link/tokens/token_internal.h"
#include "link/tokens/token_reader.h"

#include "text/ascii_scan.h"
#include "text/encoding.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace {

using qxtoken::clamp_int;
using qxtoken::fail;
using qxtoken::finish;

// A refill that still leaves characters this many times gives up.
constexpr int kMaxFills = 64;
// Slack beyond the wire bytes still to come: what a converter may hold
// staged, and its partial character.
constexpr int64_t kStagedSlack = 64;
// Units up to which an atom grows by the characters still to come alone.
constexpr int64_t kGrowthFloor = 65536;


// Bytes of room units of text and the two zero units after it; false on
// overflow.
bool atom_bytes(int64_t room, int width, uint64_t *bytes)
{
    int64_t units = 0;
    int64_t total = 0;
    if (room < 0 || __builtin_add_overflow(room, 2, &units) || __builtin_mul_overflow(units, width, &total))
        return false;
    *bytes = static_cast<uint64_t>(total);
    return true;
}

// The atom grown to room units of text (what it holds kept); false when it
// cannot be: the old atom is then freed and *atom is NULL.
bool regrow(mempool *pool, void **atom, int64_t room, int width)
{
    uint64_t bytes = 0;
    void *grown = atom_bytes(room, width, &bytes) ? ReallocAtom(pool, *atom, bytes, nullptr) : nullptr;
    if (!grown) {
        DeallocAtom(pool, *atom);
        *atom = nullptr;
        return false;
    }
    *atom = grown;
    return true;
}

void zero_units(void *text, int64_t at, int width)
{
    std::memset(static_cast<unsigned char *>(text) + at * width, 0, static_cast<size_t>(2 * width));
}

// How an atom grows while characters remain: the next room from the room
// now, the characters left and the fills so far; false on overflow.
using next_room_fn = bool (*)(int64_t room, int64_t left, int fills, int64_t *next);

// By the characters still to come (one unit each at least), and by half the
// room at least: the count still to come is the converter's guess (1 while
// a text of unknown length goes on), and a step of one unit per fill would
// run out of fills on a text that comes in small reads, where the same text
// read at once fits its first atom.
bool by_remaining(int64_t room, int64_t left, int, int64_t *next)
{
    return !__builtin_add_overflow(room, std::max(left, room / 2 + 1), next);
}

// The steps of escaped text: an escaped character takes up to 6 bytes.
bool escaped_steps(int64_t room, int64_t left, int fills, int64_t *next)
{
    const int64_t L = left > 0 ? left : 0;
    int64_t a = 0;
    int64_t b = 0;
    switch (fills) {
    case 0: // L + (L + 20) / 8 + 20
        if (__builtin_add_overflow(L, QXTEXT_ESCAPED_FIRST_ROOM, &a) || __builtin_add_overflow(L, a / 8, &b))
            return false;
        return !__builtin_add_overflow(b, QXTEXT_ESCAPED_FIRST_ROOM, next);
    case 1: // n + 4L + (n + 4L) / 8
        if (__builtin_mul_overflow(L, 4, &a) || __builtin_add_overflow(room, a, &b))
            return false;
        return !__builtin_add_overflow(b, b / 8, next);
    default: // n + 6L + (n + 6L) / 8
        if (__builtin_mul_overflow(L, 6, &a) || __builtin_add_overflow(room, a, &b))
            return false;
        return !__builtin_add_overflow(b, b / 8, next);
    }
}

// Units a caller encoding takes at most per byte of a token's payload:
// escaped text up to 6 (a byte of the bytes wire as \ooo, a UTF-8
// character of 2 to 4 bytes as one or two \:XXXX), UTF-8 up to 2 (a byte of
// the bytes wire above 127), the others 1.
int64_t units_per_byte(unsigned encoding)
{
    switch (encoding) {
    case QX_CALLER_ESCAPED: return 6;
    case QX_CALLER_UTF8: return 2;
    default: return 1;
    }
}

// Begins the current token's text: a text token whose size is still to be
// read has it read here, so that its whole payload is known. Answers the
// most units the token's text can take in the encoding (what a converter
// holds staged included), or -1 when that is not known (a machine number,
// a conversion begun elsewhere); the code in *code.
int64_t text_bound(const qxtoken::get_parts &p, unsigned encoding, int64_t *code)
{
    *code = 0;
    token_state *t = &p.stream->token;
    if (t->state == QXRSTATE_TYPE && qxtk_is_text_type(static_cast<int>(t->type))) {
        if (read_token_size(p.stream, p.device, p.stack) != 0) {
            *code = p.stream->error;
            return -1;
        }
    } else if (!(t->state == QXRSTATE_DATA && t->bytes_left >= 0)) {
        return -1;
    }
    if (t->bytes_left < 0)
        return 0;
    int64_t bound = 0;
    if (__builtin_mul_overflow(t->bytes_left, units_per_byte(encoding), &bound) ||
        __builtin_add_overflow(bound, kStagedSlack, &bound))
        return -1;
    return bound;
}

// The characters still to come are the peer's word: a growth step never
// goes beyond the most the token can take (bound, when known), unless the
// room has reached it already, nor beyond the largest of what the bytes
// that have arrived can hold (arrived), twice the room (which is full of
// text that has arrived) and a floor. So what is allocated stays within a
// constant and twice what the peer has sent.
int64_t bounded_room(int64_t room, int64_t next, int64_t bound, int64_t arrived)
{
    if (bound >= 0 && bound > room && bound < next)
        next = bound;
    int64_t twice = 0;
    if (__builtin_mul_overflow(room, 2, &twice) || __builtin_add_overflow(twice, kStagedSlack, &twice))
        twice = INT64_MAX;
    const int64_t limit = std::max({arrived, twice, kGrowthFloor});
    return next < limit ? next : limit;
}

// The most units a text can take from the bytes of the link's top level
// that have arrived and are not read yet, after the used units.
int64_t arrived_room(const qxtoken::get_parts &p, unsigned encoding, int64_t used)
{
    qxqueue *top = qxqk__top(p.stack);
    const int64_t at_hand = top ? std::max<int64_t>(qxqueue_amount_left_in_queue(top), 0) : 0;
    int64_t room = 0;
    if (__builtin_mul_overflow(at_hand, units_per_byte(encoding), &room) ||
        __builtin_add_overflow(room, used + kStagedSlack, &room))
        return INT64_MAX;
    return room;
}

struct Atom {
    void *data = nullptr;
    int64_t units = 0; // of text, the two zero units not counted
};

// Fills an atom of room units with the token's text, regrowing it while
// characters remain. 0 or the code; on failure nothing stays allocated.
int64_t fill_atom(const qxtoken::get_parts &p, unsigned encoding, int replacement, int64_t room, next_room_fn next_room,
                  int64_t bound, Atom &out)
{
    const int width = qx_te_caller_unit(encoding);
    uint64_t bytes = 0;
    void *atom = atom_bytes(room, width, &bytes) ? AllocAtom(p.pool, bytes, nullptr) : nullptr;
    if (!atom)
        return fail(p.stream, QXERR_NO_MEMORY);
    int64_t used = 0;
    for (int fills = 0;; ++fills) {
        auto *base = static_cast<unsigned char *>(atom);
        unsigned char *cursor = base + used * width;
        int64_t left = 0;
        unsigned mask = encoding;
        const int64_t code =
            QXGetCharacters_(p.stream, p.device, p.stack, &left, &cursor, base + room * width, &mask, replacement);
        used = (cursor - base) / width;
        if (code != 0) {
            DeallocAtom(p.pool, atom);
            return code;
        }
        if (qxtext_token_finished(p.stream))
            break;
        int64_t next = 0;
        if (fills + 1 >= kMaxFills) {
            DeallocAtom(p.pool, atom);
            return fail(p.stream, QXERR_NO_MEMORY);
        }
        // A step past the largest size (from a count the peer made huge)
        // grows as far as the bounds let it, like any other.
        if (!next_room(room, left, fills, &next))
            next = INT64_MAX;
        next = bounded_room(room, next, bound, arrived_room(p, encoding, used));
        if (!regrow(p.pool, &atom, next, width))
            return fail(p.stream, QXERR_NO_MEMORY);
        room = next;
    }
    zero_units(atom, used, width);
    out.data = atom;
    out.units = used;
    return 0;
}

// UTF-8 and UTF-16: a first call without a buffer begins the token; the
// converter has then sized the whole text, and one atom holds it.
int64_t read_sized(const qxtoken::get_parts &p, unsigned encoding, int64_t bound, Atom &out)
{
    const int width = qx_te_caller_unit(encoding);
    int64_t left = 0;
    unsigned mask = encoding;
    const int64_t code = QXGetCharacters_(p.stream, p.device, p.stack, &left, nullptr, nullptr, &mask, 0);
    if (code != 0)
        return code;
    const int64_t size = rs__byte_size(p.stream);
    int64_t room = size >= 0 ? size / width + (size % width != 0) : QXTEXT_UCS2_ESTIMATE;
    if (bound >= 0 && room > bound)
        room = bound;
    // The size follows from the length the peer announced: the first atom
    // holds no more than the bytes that have arrived can give, and grows as
    // the rest comes. A converter that has read the whole payload to size
    // the text holds all of it: what it sized has arrived.
    if (p.stream->token.bytes_left != 0)
        room = std::min(room, arrived_room(p, encoding, 0));
    if (qxtext_token_finished(p.stream))
        room = 0;
    return fill_atom(p, encoding, 0, room, by_remaining, bound, out);
}

// Reads the token's text into an atom: the first room, and how it grows.
int64_t read_atom(const qxtoken::get_parts &p, unsigned encoding, int64_t estimate, int replacement, Atom &out)
{
    int64_t code = 0;
    const int64_t bound = text_bound(p, encoding, &code);
    if (code != 0)
        return code;
    if (encoding == QX_CALLER_ESCAPED)
        return fill_atom(p, encoding, 0, QXTEXT_ESCAPED_FIRST_ROOM, escaped_steps, bound, out);
    if (encoding == QX_CALLER_UTF8 || encoding == QX_CALLER_UTF16)
        return read_sized(p, encoding, bound, out);
    return fill_atom(p, encoding, replacement, estimate, by_remaining, bound, out);
}

// Code points of UTF-8 and UTF-16 text; units of the others.
int64_t characters_of(const Atom &a, unsigned encoding)
{
    if (encoding == QX_CALLER_UTF8)
        return qxutf::count_utf8_leads(static_cast<const unsigned char *>(a.data), a.units);
    int64_t n = 0;
    if (encoding == QX_CALLER_UTF16) {
        const auto *u = static_cast<const uint16_t *>(a.data);
        for (int64_t i = 0; i < a.units; ++i)
            n += !(u[i] >= 0xDC00 && u[i] <= 0xDFFF);
        return n;
    }
    return a.units;
}

// The count QXSymbolReplace takes: code points of UTF-8, units of the rest,
// and none known for escaped text.
int64_t replace_count(const Atom &a, unsigned encoding)
{
    if (encoding == QX_CALLER_ESCAPED)
        return -1;
    return encoding == QX_CALLER_UTF8 ? characters_of(a, encoding) : a.units;
}

// How a getter presents a number's text.
enum class NumberForm {
    trimmed,        // cut at the first blank or control character
    trimmed_signed, // the same over escaped text: a byte above 127, or an
                    // escape of a blank or control character, ends it too
    kernel          // a real in the kernel form; an integer trimmed
};

// Rewrites the text of a number token (type 42 or 43) in place.
int64_t present_number(const qxtoken::get_parts &p, int64_t type, unsigned encoding, NumberForm form, Atom &a)
{
    const int width = qx_te_caller_unit(encoding);
    if (form == NumberForm::kernel && type == QXTK_REAL) {
        // The kernel form may be one unit longer, and ends in two zero units.
        if (!regrow(p.pool, &a.data, a.units + 1, width))
            return fail(p.stream, QXERR_NO_MEMORY);
        a.units = qxreal_kernel_form(a.data, a.units, width);
        return 0;
    }
    if (form == NumberForm::trimmed_signed)
        a.units = qxreal_trim_escaped_number(static_cast<char *>(a.data), a.units);
    else
        a.units = qxreal_trim_number(a.data, a.units, width, 0);
    return 0;
}

struct Getter {
    unsigned encoding;
    int64_t estimate; // first room of the counted readers, in units
    bool symbol;      // a symbol getter: type 35 only, with replacement
    NumberForm numbers;
};

// One string or symbol getter: the type, the text into an atom, numbers or
// replacement, then the text handed out.
int64_t get_text(const qxtoken::get_parts &p, const Getter &g, int replacement, Atom &out, int64_t *characters)
{
    int64_t type = 0;
    int64_t code = QXGetType_(p.stream, p.device, p.stack, &type);
    if (code != 0)
        return code;
    if (g.symbol && type != QXTK_SYMBOL)
        return fail(p.stream, QXERR_GET_SEQUENCE);
    if (g.encoding == QX_CALLER_ESCAPED) {
        if (type == QXTK_FUNCTION)
            return fail(p.stream, QXERR_GET_SEQUENCE);
        char *text = nullptr;
        code = qxtext_get_escaped_atom(p.pool, p.stream, p.device, p.stack, nullptr, &text, &out.units);
        out.data = text;
    } else {
        code = read_atom(p, g.encoding, g.estimate, replacement, out);
    }
    if (code != 0)
        return code;
    if (!g.symbol && (type == QXTK_REAL || type == QXTK_INTEGER)) {
        code = present_number(p, type, g.encoding, g.numbers, out);
    } else if (g.symbol) {
        int64_t count = replace_count(out, g.encoding);
        code = qxtext_replace_in_atom(p.pool, p.symbols, g.encoding, &out.data, &out.units, &count);
        if (code != 0)
            fail(p.stream, code);
    }
    if (code != 0) {
        DeallocAtom(p.pool, out.data);
        out = Atom{};
        return code;
    }
    if (characters)
        *characters = characters_of(out, g.encoding);
    return 0;
}

// The exported form: the entry check, the getter, the text and counts out.
template <class Unit>
int get_export(link_record *link, const Getter &g, int64_t replacement, const Unit **text, int64_t *units,
               int64_t *characters)
{
    if (text)
        *text = nullptr;
    qxtoken::get_parts p;
    if (!qxtoken::begin_parts_get(link, p))
        return 0;
    Atom a;
    int64_t points = 0;
    const int64_t code = get_text(p, g, static_cast<int>(replacement & 0xFF), a, &points);
    if (code != 0)
        return finish(link, code);
    if (text)
        *text = static_cast<const Unit *>(a.data);
    else
        DeallocAtom(p.pool, a.data);
    if (units)
        *units = a.units;
    if (characters)
        *characters = points;
    return 1;
}

inline void put_int(int *out, int64_t n)
{
    if (out)
        *out = clamp_int(n);
}

// The forms with int counts: the 64-bit counts clamped into them, written
// also when the get fails (as 0).
template <class Unit>
int get_export_int(link_record *link, const Getter &g, int64_t replacement, const Unit **text, int *units,
                   int *characters = nullptr)
{
    int64_t n = 0;
    int64_t c = 0;
    const int r = get_export(link, g, replacement, text, &n, &c);
    put_int(units, n);
    put_int(characters, c);
    return r;
}

constexpr Getter kUnicodeString{QX_CALLER_UCS2, QXTEXT_UCS2_ESTIMATE, false, NumberForm::trimmed};
constexpr Getter kUnicodeString0{QX_CALLER_UCS2, QXTEXT_UCS2_ESTIMATE, false, NumberForm::kernel};
constexpr Getter kUTF8String{QX_CALLER_UTF8, 0, false, NumberForm::trimmed};
constexpr Getter kUTF8String0{QX_CALLER_UTF8, 0, false, NumberForm::kernel};
constexpr Getter kUTF16String{QX_CALLER_UTF16, 0, false, NumberForm::trimmed};
constexpr Getter kUTF16String0{QX_CALLER_UTF16, 0, false, NumberForm::kernel};
constexpr Getter kUTF32String{QX_CALLER_UTF32, QXTEXT_UTF32_ESTIMATE, false, NumberForm::trimmed};
constexpr Getter kUTF32String0{QX_CALLER_UTF32, QXTEXT_UTF32_ESTIMATE, false, NumberForm::kernel};
constexpr Getter kByteString{QX_CALLER_BYTES, QXTEXT_BYTES_STRING_ESTIMATE, false, NumberForm::trimmed};
constexpr Getter kByteString0{QX_CALLER_BYTES, QXTEXT_BYTES_STRING_ESTIMATE, false, NumberForm::kernel};
constexpr Getter kString{QX_CALLER_ESCAPED, 0, false, NumberForm::trimmed_signed};

constexpr Getter kUnicodeSymbol{QX_CALLER_UCS2, QXTEXT_UCS2_ESTIMATE, true, NumberForm::trimmed};
constexpr Getter kUTF8Symbol{QX_CALLER_UTF8, 0, true, NumberForm::trimmed};
constexpr Getter kUTF16Symbol{QX_CALLER_UTF16, 0, true, NumberForm::trimmed};
constexpr Getter kUTF32Symbol{QX_CALLER_UTF32, QXTEXT_UTF32_ESTIMATE, true, NumberForm::trimmed};
constexpr Getter kByteSymbol{QX_CALLER_BYTES, QXTEXT_BYTES_SYMBOL_ESTIMATE, true, NumberForm::trimmed};
constexpr Getter kSymbol{QX_CALLER_ESCAPED, 0, true, NumberForm::trimmed};

void release(link_record *link, const void *text)
{
    if (link && link->core && text)
        DeallocAtom(&link->core->pool, const_cast<void *>(text));
}

// ---- Characters getters ------------------------------------------------------------

// The caller's buffer end for capacity units, kept inside the address space.
unsigned char *buffer_end(void *buffer, int64_t capacity, int width)
{
    const auto start = reinterpret_cast<uintptr_t>(buffer);
    const uint64_t most = (UINTPTR_MAX - start) / static_cast<uint64_t>(width);
    const uint64_t units = static_cast<uint64_t>(capacity) < most ? static_cast<uint64_t>(capacity) : most;
    return static_cast<unsigned char *>(buffer) + units * width;
}

int get_characters(link_record *link, unsigned encoding, int replacement, int64_t *left, void *buffer,
                   int64_t capacity, int64_t *written)
{
    *left = 0;
    *written = 0;
    qxtoken::get_parts p;
    if (!qxtoken::begin_parts_get(link, p))
        return 0;
    if (capacity < 0)
        return finish(link, fail(p.stream, QXERR_GET_SEQUENCE));
    const int width = qx_te_caller_unit(encoding);
    auto *start = static_cast<unsigned char *>(buffer);
    unsigned char *cursor = start;
    unsigned mask = encoding;
    const int64_t code = QXGetCharacters_(p.stream, p.device, p.stack, left, start ? &cursor : nullptr,
                                          start ? buffer_end(buffer, capacity, width) : nullptr, &mask, replacement);
    *written = (cursor - start) / width;
    return finish(link, code);
}

template <class Count, class Unit>
int characters_export(link_record *link, unsigned encoding, int64_t replacement, Count *left, Unit *buffer,
                      int64_t capacity, Count *written)
{
    int64_t l = 0;
    int64_t w = 0;
    const int r = get_characters(link, encoding, static_cast<int>(replacement & 0xFF), &l, buffer, capacity, &w);
    if (left)
        *left = static_cast<Count>(sizeof(Count) < 8 ? clamp_int(l) : l);
    if (written)
        *written = static_cast<Count>(sizeof(Count) < 8 ? clamp_int(w) : w);
    return r;
}

} // namespace

extern "C" {

int qxtext_token_finished(const read_stream *stream)
{
    return stream && stream->token.state == QXRSTATE_DATA && stream->token.bytes_left < 0 ? 1 : 0;
}

int64_t qxtext_get_escaped_atom(mempool *pool, read_stream *stream, device_record *device, queue_stack *stack,
                                void *, char **text, int64_t *length)
{
    if (text)
        *text = nullptr;
    if (length)
        *length = 0;
    if (!pool || !stream || !stack || !text || !length)
        return QXERR_INTERNAL;
    const qxtoken::get_parts p{{stream, device, stack}, pool, nullptr};
    Atom a;
    int64_t code = read_atom(p, QX_CALLER_ESCAPED, 0, 0, a);
    if (code == QXERR_GET_SEQUENCE) {
        // The token's data was begun as raw data: the rest as raw bytes.
        int64_t size = 0;
        code = QXBytesToGet_(stream, device, stack, &size);
        if (code != 0)
            return code;
        // The size is the peer's word: the atom grows as the bytes come.
        int64_t room = size < QXTEXT_ESCAPED_FIRST_ROOM ? size : QXTEXT_ESCAPED_FIRST_ROOM;
        uint64_t bytes = 0;
        void *atom = atom_bytes(room, 1, &bytes) ? AllocAtom(pool, bytes, nullptr) : nullptr;
        if (!atom)
            return fail(stream, QXERR_NO_MEMORY);
        int64_t used = 0;
        for (;;) {
            int64_t got = 0;
            code = QXGetRawData_(stream, device, stack, static_cast<unsigned char *>(atom) + used, room - used, &got);
            if (code != 0) {
                DeallocAtom(pool, atom);
                return code;
            }
            used += got;
            if (used >= size || got <= 0)
                break;
            if (used < room)
                continue;
            const int64_t next = bounded_room(room, size, size, used + std::max<int64_t>(
                                                                      qxqueue_amount_left_in_queue(qxqk__top(stack)), 0));
            if (!regrow(pool, &atom, next, 1))
                return fail(stream, QXERR_NO_MEMORY);
            room = next;
        }
        zero_units(atom, used, 1);
        a.data = atom;
        a.units = used;
    }
    if (code != 0)
        return code;
    *text = static_cast<char *>(a.data);
    *length = a.units;
    return 0;
}

int64_t qxtext_replace_in_atom(mempool *pool, symbol_variant_env *symbols, unsigned encoding, void **atom,
                               int64_t *units, int64_t *count)
{
    if (!symbols || !atom || !*atom || !units || !count || !QXSymbolVariantEnvHasReplacement(symbols))
        return 0;
    const int width = qx_te_caller_unit(encoding);
    if (width == 0)
        return 0;
    int64_t byte_length = *units * width;
    int64_t new_count = *count;
    const void *text = *atom;
    void *copy = QXSymbolReplace(symbols, &text, &byte_length, &new_count, static_cast<int>(encoding), QXSYMBOL_GET);
    if (!copy)
        return 0;
    const int64_t new_units = byte_length / width;
    if (new_units != *units && !regrow(pool, atom, new_units, width)) {
        QXFreeReplacedSymbol(symbols, copy);
        return QXERR_NO_MEMORY;
    }
    std::memcpy(*atom, copy, static_cast<size_t>(byte_length));
    zero_units(*atom, new_units, width);
    QXFreeReplacedSymbol(symbols, copy);
    *units = new_units;
    *count = new_count;
    return 0;
}

// ---- String getters ------------------------------------------------------------------

int QXGetUnicodeString(link_record *link, const uint16_t **text, int64_t *units)
{
    return get_export(link, kUnicodeString, 0, text, units, nullptr);
}

int QXGetUnicodeString0(link_record *link, const uint16_t **text, int64_t *units)
{
    return get_export(link, kUnicodeString0, 0, text, units, nullptr);
}

int QXGetUCS2String(link_record *link, const uint16_t **text, int *units)
{
    return get_export_int(link, kUnicodeString, 0, text, units);
}

int QXGetUCS2String0(link_record *link, const uint16_t **text, int *units)
{
    return get_export_int(link, kUnicodeString0, 0, text, units);
}

int QXGetUTF8String(link_record *link, const unsigned char **text, int *bytes, int *characters)
{
    return get_export_int(link, kUTF8String, 0, text, bytes, characters);
}

int QXGetUTF8String0(link_record *link, const unsigned char **text, int *bytes, int *characters)
{
    return get_export_int(link, kUTF8String0, 0, text, bytes, characters);
}

int QXGetUTF16String(link_record *link, const uint16_t **text, int *units, int *characters)
{
    return get_export_int(link, kUTF16String, 0, text, units, characters);
}

int QXGetUTF16String0(link_record *link, const uint16_t **text, int *bytes, int *characters)
{
    int64_t n = 0;
    int64_t c = 0;
    const int r = get_export(link, kUTF16String0, 0, text, &n, &c);
    put_int(bytes, n > INT64_MAX / 2 ? INT64_MAX : 2 * n);
    put_int(characters, c);
    return r;
}

int QXGetUTF32String(link_record *link, const uint32_t **text, int *units)
{
    return get_export_int(link, kUTF32String, 0, text, units);
}

int QXGetUTF32String0(link_record *link, const uint32_t **text, int *units)
{
    return get_export_int(link, kUTF32String0, 0, text, units);
}

int QXGetByteString(link_record *link, const unsigned char **text, int *bytes, int64_t replacement)
{
    return get_export_int(link, kByteString, replacement, text, bytes);
}

int QXGetByteString0(link_record *link, const unsigned char **text, int64_t *bytes, int64_t replacement)
{
    return get_export(link, kByteString0, replacement, text, bytes, nullptr);
}

int QXGetString(link_record *link, const char **text)
{
    return get_export(link, kString, 0, text, nullptr, nullptr);
}

int QXGetString0(link_record *link, const char **text)
{
    if (text)
        *text = nullptr;
    qxtoken::get_parts p;
    if (!qxtoken::begin_parts_get(link, p))
        return 0;
    int64_t type = 0;
    const int64_t code = QXGetType_(p.stream, p.device, p.stack, &type);
    if (code != 0)
        return finish(link, code);
    if (type != QXTK_REAL)
        return QXGetString(link, text);
    const unsigned char *bytes = nullptr;
    int64_t n = 0;
    const int r = QXGetByteString0(link, &bytes, &n, 0);
    if (text)
        *text = reinterpret_cast<const char *>(bytes);
    else
        release(link, bytes);
    return r;
}

// ---- Symbol getters ------------------------------------------------------------------

int QXGetUnicodeSymbol(link_record *link, const uint16_t **text, int64_t *units)
{
    return get_export(link, kUnicodeSymbol, 0, text, units, nullptr);
}

int QXGetUCS2Symbol(link_record *link, const uint16_t **text, int *units)
{
    return get_export_int(link, kUnicodeSymbol, 0, text, units);
}

int QXGetUTF8Symbol(link_record *link, const unsigned char **text, int *bytes, int *characters)
{
    return get_export_int(link, kUTF8Symbol, 0, text, bytes, characters);
}

int QXGetUTF16Symbol(link_record *link, const uint16_t **text, int *units, int *characters)
{
    return get_export_int(link, kUTF16Symbol, 0, text, units, characters);
}

int QXGetUTF32Symbol(link_record *link, const uint32_t **text, int *units)
{
    return get_export_int(link, kUTF32Symbol, 0, text, units);
}

int QXGetByteSymbol(link_record *link, const unsigned char **text, int *bytes, int64_t replacement)
{
    return get_export_int(link, kByteSymbol, replacement, text, bytes);
}

int QXGetSymbol(link_record *link, const char **text)
{
    return get_export(link, kSymbol, 0, text, nullptr, nullptr);
}

// ---- Release and Disown ----------------------------------------------------------------

void QXDisownUnicodeString(link_record *link, const uint16_t *text, int64_t) { release(link, text); }
void QXReleaseUCS2String(link_record *link, const uint16_t *text, int) { release(link, text); }
void QXReleaseUTF8String(link_record *link, const unsigned char *text, int) { release(link, text); }
void QXReleaseUTF16String(link_record *link, const uint16_t *text, int) { release(link, text); }
void QXReleaseUTF32String(link_record *link, const uint32_t *text, int) { release(link, text); }
void QXDisownByteString(link_record *link, const unsigned char *text, int64_t) { release(link, text); }
void QXReleaseByteString(link_record *link, const unsigned char *text, int) { release(link, text); }
void QXDisownString(link_record *link, const char *text) { release(link, text); }
void QXReleaseString(link_record *link, const char *text) { release(link, text); }
void QXDisownUnicodeSymbol(link_record *link, const uint16_t *text, int64_t) { release(link, text); }
void QXReleaseUCS2Symbol(link_record *link, const uint16_t *text, int) { release(link, text); }
void QXReleaseUTF8Symbol(link_record *link, const unsigned char *text, int) { release(link, text); }
void QXReleaseUTF16Symbol(link_record *link, const uint16_t *text, int) { release(link, text); }
void QXReleaseUTF32Symbol(link_record *link, const uint32_t *text, int) { release(link, text); }
void QXDisownByteSymbol(link_record *link, const unsigned char *text, int) { release(link, text); }
void QXReleaseByteSymbol(link_record *link, const unsigned char *text, int) { release(link, text); }
void QXDisownSymbol(link_record *link, const char *text) { release(link, text); }
void QXReleaseSymbol(link_record *link, const char *text) { release(link, text); }

// ---- Characters getters ----------------------------------------------------------------

int QXGet16BitCharacters(link_record *link, int64_t *left, uint16_t *buffer, int64_t capacity, int64_t *written)
{
    return characters_export(link, QX_CALLER_UCS2, 0, left, buffer, capacity, written);
}

int QXGetUCS2Characters(link_record *link, int *left, uint16_t *buffer, int capacity, int *written)
{
    return characters_export(link, QX_CALLER_UCS2, 0, left, buffer, capacity, written);
}

int QXGetUTF8Characters(link_record *link, int *left, unsigned char *buffer, int capacity, int *written)
{
    return characters_export(link, QX_CALLER_UTF8, 0, left, buffer, capacity, written);
}

int QXGetUTF16Characters(link_record *link, int *left, uint16_t *buffer, int capacity, int *written)
{
    return characters_export(link, QX_CALLER_UTF16, 0, left, buffer, capacity, written);
}

int QXGetUTF32Characters(link_record *link, int *left, uint32_t *buffer, int capacity, int *written)
{
    return characters_export(link, QX_CALLER_UTF32, 0, left, buffer, capacity, written);
}

int QXGet8BitCharacters(link_record *link, int64_t *left, unsigned char *buffer, int64_t capacity, int64_t *written,
                        int64_t replacement)
{
    return characters_export(link, QX_CALLER_BYTES, replacement, left, buffer, capacity, written);
}

int QXGet7BitCharacters(link_record *link, int64_t *left, char *buffer, int64_t capacity, int64_t *written)
{
    return characters_export(link, QX_CALLER_ESCAPED, 0, left, buffer, capacity, written);
}

} // extern "C"
