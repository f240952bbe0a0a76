// Link core, values (numbers, text, heads, symbols, arrays, lists, transfer).
//
// Symbol replacement: the per-link pairs of context names, their table, and
// the rewrite of a symbol's context in both directions.
#include "link/values/symbol_replacement.h"

#include "link/env/environment.h"
#include "link/session/link_record.h"
#include "text/utf.h"

#include <cstring>

static_assert(sizeof(variant_name) == 104, "a name is six forms with their lengths and n");
static_assert(sizeof(variant_pair) == 24, "a pair is two names and a reference count");
static_assert(sizeof(symbol_variant_env) == 64, "the environment record is 64 bytes");

namespace {

// Table entries: a 64-bit id as key, the pair's address itself as value.
constexpr int32_t kIdCode = QX_TV_INT64;
constexpr uint64_t kIdLength = 8;
constexpr int32_t kPairCode = QX_TV_POINTER;

// The table's mutex: a thread mutex (backend 3) of kind 2.
constexpr int32_t kMutexKind = 2;
constexpr int32_t kMutexBackend = 3;

// Longest name or text taken, in units: every size computed from it, four
// bytes a unit and a terminating unit, stays far inside 64 bits.
constexpr int64_t kMaxUnits = INT64_C(1) << 56;

constexpr uint32_t kMark = QXSYMBOL_CONTEXT_MARK;

// Holds a mutex for one block; false when it could not be taken.
class Hold {
public:
    explicit Hold(sync_mutex *mutex) : mutex_(mutex), locked_(mutex && QXMutexLock(mutex) == 1) {}
    ~Hold()
    {
        if (locked_)
            QXMutexUnlock(mutex_);
    }
    Hold(const Hold &) = delete;
    Hold &operator=(const Hold &) = delete;
    explicit operator bool() const { return locked_; }

private:
    sync_mutex *mutex_;
    bool locked_;
};

// ---- Memory --------------------------------------------------------------------

void *allocate(symbol_variant_env *env, uint64_t size) { return env->allocate(size ? size : 1); }

void release(symbol_variant_env *env, void *memory)
{
    if (memory)
        env->release(memory);
}

// ---- Names and pairs ------------------------------------------------------------

bool seven_bit(const char *name, int64_t length)
{
    for (int64_t i = 0; i < length; ++i)
        if (static_cast<unsigned char>(name[i]) > 127)
            return false;
    return true;
}

void free_name(symbol_variant_env *env, variant_name *name)
{
    if (!name)
        return;
    release(env, name->escaped);
    release(env, name->bytes);
    release(env, name->ucs2);
    release(env, name->utf8);
    release(env, name->utf16);
    release(env, name->utf32);
    release(env, name);
}

// The six forms of n bytes. The wide forms take each byte as a signed 8-bit
// value, which for the 7-bit names taken here is the byte itself.
variant_name *make_name(symbol_variant_env *env, const char *text, int64_t n)
{
    auto *name = static_cast<variant_name *>(allocate(env, sizeof(variant_name)));
    if (!name)
        return nullptr;
    std::memset(name, 0, sizeof *name);
    const auto count = static_cast<uint64_t>(n);
    name->escaped = static_cast<char *>(allocate(env, count + 1));
    name->bytes = name->escaped ? static_cast<char *>(allocate(env, count + 1)) : nullptr;
    name->ucs2 = name->bytes ? static_cast<uint16_t *>(allocate(env, count * 2)) : nullptr;
    name->utf8 = name->ucs2 ? static_cast<unsigned char *>(allocate(env, count)) : nullptr;
    name->utf16 = name->utf8 ? static_cast<uint16_t *>(allocate(env, count * 2)) : nullptr;
    name->utf32 = name->utf16 ? static_cast<uint32_t *>(allocate(env, count * 4)) : nullptr;
    if (!name->utf32) {
        free_name(env, name);
        return nullptr;
    }
    std::memcpy(name->escaped, text, count);
    name->escaped[n] = '\0';
    std::memcpy(name->bytes, text, count);
    name->bytes[n] = '\0';
    std::memcpy(name->utf8, text, count);
    for (int64_t i = 0; i < n; ++i) {
        const int8_t value = static_cast<int8_t>(text[i]);
        name->ucs2[i] = static_cast<uint16_t>(value);
        name->utf16[i] = static_cast<uint16_t>(value);
        name->utf32[i] = static_cast<uint32_t>(static_cast<int32_t>(value));
    }
    name->escaped_length = name->bytes_length = name->ucs2_length = n;
    name->utf8_length = name->utf16_length = name->utf32_length = n;
    name->length = n;
    return name;
}

variant_pair *make_pair(symbol_variant_env *env, const char *local, int64_t local_length, const char *wire,
                        int64_t wire_length)
{
    variant_name *local_name = make_name(env, local, local_length);
    variant_name *wire_name = local_name ? make_name(env, wire, wire_length) : nullptr;
    auto *pair = wire_name ? static_cast<variant_pair *>(allocate(env, sizeof(variant_pair))) : nullptr;
    if (!pair) {
        free_name(env, wire_name);
        free_name(env, local_name);
        return nullptr;
    }
    pair->local = local_name;
    pair->wire = wire_name;
    pair->references = 1;
    return pair;
}

// Gives up one reference; the last one frees the names and the pair.
void release_pair(symbol_variant_env *env, variant_pair *pair)
{
    if (!pair || --pair->references > 0)
        return;
    free_name(env, pair->local);
    free_name(env, pair->wire);
    release(env, pair);
}

// ---- The table ------------------------------------------------------------------

// Stores the pair under the id; a failed store leaves no entry behind.
bool store(qxhashtable *table, int64_t id, variant_pair *pair)
{
    int err = 0;
    qxhashtable_set(table, &id, kIdCode, kIdLength, pair, kPairCode, 0, &err);
    if (err == 0)
        return true;
    int ignored = 0;
    qxhashtable_delete(table, &id, kIdCode, kIdLength, &ignored);
    return false;
}

variant_pair *pair_at(qxhashtable *table, int64_t id)
{
    return static_cast<variant_pair *>(qxhashtable_get(table, &id, kIdCode, kIdLength));
}

bool remove_entry(qxhashtable *table, int64_t id)
{
    int err = -1;
    qxhashtable_delete(table, &id, kIdCode, kIdLength, &err);
    return err == 0;
}

int64_t id_of(const void *key)
{
    int64_t id;
    std::memcpy(&id, key, sizeof id);
    return id;
}

// Calls f(id, pair) for every entry, in the table's order. Walks with the
// table's cursor and allocates nothing; f must not change the table.
template <class F> void for_each_entry(qxhashtable *table, F f)
{
    qxhashtable_iterate_reset(table);
    for (;;) {
        int32_t code = 0;
        uint64_t length = 0;
        int err = 0;
        void *key = qxhashtable_iterate(table, &code, &length, &err);
        if (!key)
            return;
        const int64_t id = id_of(key);
        f(id, pair_at(table, id));
    }
}

// Releases the references of every pair in the table, then empties it.
void release_table_pairs(symbol_variant_env *env, qxhashtable *table)
{
    for_each_entry(table, [env](int64_t, variant_pair *pair) { release_pair(env, pair); });
    qxhashtable_clear(table);
}

sync_mutex *make_mutex(symbol_variant_env *env)
{
    thread_env *threads = env->environment ? env->environment->threads : nullptr;
    return QXMutexCreateWithRandomName(threads, nullptr, kMutexKind, kMutexBackend);
}

qxhashtable *make_table(symbol_variant_env *env)
{
    return qxhashtable_new(env->allocate, env->release, qxhashtable_long_hashfunc, nullptr);
}

symbol_variant_env *make_env(environment_record *environment, qxallocate_fn allocate_fn, qxrelease_fn release_fn)
{
    if (!allocate_fn || !release_fn)
        return nullptr;
    auto *env = static_cast<symbol_variant_env *>(allocate_fn(sizeof(symbol_variant_env)));
    if (!env)
        return nullptr;
    std::memset(env, 0, sizeof *env);
    env->environment = environment;
    env->allocate = allocate_fn;
    env->release = release_fn;
    env->mutex = nullptr;
    env->table = nullptr;
    env->next_id = 0;
    env->inline_pair = nullptr;
    env->inline_mode = 1;
    return env;
}

// A second pair arrives in inline mode: both pairs move into the table.
int64_t add_second_pair(symbol_variant_env *env, variant_pair *pair)
{
    bool made_mutex = false;
    bool made_table = false;
    if (!env->mutex) {
        env->mutex = make_mutex(env);
        if (!env->mutex) {
            release_pair(env, pair);
            return -1;
        }
        made_mutex = true;
    }
    if (!env->table) {
        env->table = make_table(env);
        if (!env->table) {
            if (made_mutex) {
                QXMutexDestroy(env->mutex);
                env->mutex = nullptr;
            }
            release_pair(env, pair);
            return -1;
        }
        made_table = true;
    }
    int64_t result = -1;
    {
        Hold hold(env->mutex);
        if (hold) {
            const int64_t first = env->next_id;
            if (store(env->table, first, env->inline_pair)) {
                if (store(env->table, first + 1, pair)) {
                    env->inline_pair = nullptr;
                    env->inline_mode = 0;
                    env->next_id = first + 2;
                    result = first + 1;
                } else {
                    // The inline pair stays inline under its id.
                    qxhashtable_clear(env->table);
                }
            }
        }
    }
    if (result >= 0)
        return result;
    release_pair(env, pair);
    // What this call made goes again, so the environment is as it was.
    if (made_table) {
        qxhashtable_destroy(env->table);
        env->table = nullptr;
    }
    if (made_mutex) {
        QXMutexDestroy(env->mutex);
        env->mutex = nullptr;
    }
    return -1;
}

int64_t add_to_table(symbol_variant_env *env, variant_pair *pair)
{
    {
        Hold hold(env->mutex);
        if (hold && store(env->table, env->next_id, pair))
            return env->next_id++;
    }
    release_pair(env, pair);
    return -1;
}

// With exactly one pair left in the table, that pair goes inline under its
// id. false when the entry cannot be listed, read or deleted; the table then
// keeps the pair.
bool back_to_inline(symbol_variant_env *env)
{
    int64_t count = 0;
    int32_t *codes = nullptr;
    uint64_t *lengths = nullptr;
    void **keys = qxhashtable_get_keys_with_type(env->table, &count, &codes, &lengths);
    if (!keys)
        return false;
    const bool listed = count == 1 && keys[0];
    const int64_t id = listed ? id_of(keys[0]) : 0;
    qxhashtable_free_keys_with_type(env->table, keys, codes, lengths);
    if (!listed)
        return false;
    variant_pair *pair = pair_at(env->table, id);
    if (!pair || !remove_entry(env->table, id))
        return false;
    env->inline_pair = pair;
    env->next_id = id;
    env->inline_mode = 1;
    return true;
}

// ---- Texts ------------------------------------------------------------------------

// A caller's text seen as units of its encoding. UTF-16 and UTF-32 texts are
// read from a working copy in the machine's order without a byte-order mark.
struct Text {
    int encoding = 0;
    int width = 1;            // bytes per unit
    const unsigned char *units = nullptr;
    int64_t length = 0;       // units
    int64_t count = 0;        // the caller's count, less a dropped mark
    void *copy = nullptr;     // the working copy, freed by release_text
    int64_t mark = -1;        // unit index of a mark that counts; -1 none
};

int unit_width(int encoding)
{
    switch (encoding) {
    case QXSYMBOL_ESCAPED:
    case QXSYMBOL_BYTES:
    case QXSYMBOL_UTF8:
        return 1;
    case QXSYMBOL_UCS2:
    case QXSYMBOL_UTF16:
        return 2;
    case QXSYMBOL_UTF32:
        return 4;
    default:
        return 0;
    }
}

uint32_t unit_at(const unsigned char *units, int width, int64_t i)
{
    const unsigned char *p = units + i * width;
    if (width == 1)
        return *p;
    if (width == 2) {
        uint16_t u;
        std::memcpy(&u, p, 2);
        return u;
    }
    uint32_t u;
    std::memcpy(&u, p, 4);
    return u;
}

void release_text(symbol_variant_env *env, Text &text)
{
    release(env, text.copy);
    text.copy = nullptr;
}

// The working copy of a UTF-16 or UTF-32 text: a mark in the machine's order
// is dropped, a byte-swapped mark is dropped and every unit swapped.
bool make_working_copy(symbol_variant_env *env, const unsigned char *source, Text &text)
{
    const int width = text.width;
    const uint32_t native_mark = 0xFEFF;
    const uint32_t swapped_mark = width == 2 ? 0xFFFEu : 0xFFFE0000u;
    int64_t skip = 0;
    bool swap = false;
    if (text.length > 0) {
        const uint32_t first = unit_at(source, width, 0);
        if (first == native_mark) {
            skip = 1;
        } else if (first == swapped_mark) {
            skip = 1;
            swap = true;
        }
    }
    const int64_t length = text.length - skip;
    text.copy = allocate(env, static_cast<uint64_t>(length) * width);
    if (!text.copy)
        return false;
    auto *copy = static_cast<unsigned char *>(text.copy);
    std::memcpy(copy, source + skip * width, static_cast<size_t>(length) * width);
    if (swap)
        for (int64_t i = 0; i < length; ++i)
            qx_switch_byte_order(copy + i * width, width);
    text.units = copy;
    text.length = length;
    text.count -= skip;
    return true;
}

// One UTF-8 character of the stepper's length, checked against the table of
// well-formed sequences.
bool well_formed_utf8(const unsigned char *bytes, int length)
{
    if (qx_utf8_character_length_from_header(bytes[0]) != length)
        return false;
    utfchar_record record{};
    record.kind = QX_UTFCHAR_UTF8;
    record.units.bytes[0] = bytes[0];
    record.count = 1;
    for (int i = 1; i < length; ++i) {
        if (!qx_utf8_is_valid_next_byte(&record, bytes[i]))
            return false;
        record.units.bytes[i] = bytes[i];
        record.count++;
    }
    return true;
}

// The first grave accent among the count code points; -1 when there is
// none, when a character before it is cut off or malformed, or when no
// character follows it.
int64_t find_utf8_mark(const Text &text)
{
    const unsigned char *cursor = text.units;
    int64_t remaining = text.length;
    for (int64_t k = 0; k < text.count; ++k) {
        const unsigned char *start = cursor;
        uint32_t code = 0;
        if (QXNextUTF32FromUTF8String(&cursor, &remaining, &code) != 1)
            return -1;
        if (!well_formed_utf8(start, static_cast<int>(cursor - start)))
            return -1;
        if (code == kMark)
            return k + 1 < text.count && remaining > 0 ? start - text.units : -1;
    }
    return -1;
}

// The first grave accent among the units; a mark in the last place counts
// only where last_counts says so.
int64_t find_unit_mark(const Text &text, bool last_counts)
{
    for (int64_t i = 0; i < text.length; ++i)
        if (unit_at(text.units, text.width, i) == kMark)
            return i + 1 < text.length || last_counts ? i : -1;
    return -1;
}

// Looks at the caller's text and finds its mark. false for a bad argument
// or a working copy that cannot be made (nothing then stays allocated).
bool read_text(symbol_variant_env *env, const void *const *text, const int64_t *byte_length, const int64_t *count,
               int encoding, Text &out)
{
    if (!env || !text || !*text || !byte_length || !count)
        return false;
    const int width = unit_width(encoding);
    if (width == 0 || *byte_length < 0 || *byte_length / width > kMaxUnits)
        return false;
    out.encoding = encoding;
    out.width = width;
    out.units = static_cast<const unsigned char *>(*text);
    out.length = *byte_length / width;
    out.count = *count;
    switch (encoding) {
    case QXSYMBOL_ESCAPED:
    case QXSYMBOL_BYTES:
        out.mark = find_unit_mark(out, false);
        break;
    case QXSYMBOL_UCS2:
        out.mark = find_unit_mark(out, true);
        break;
    case QXSYMBOL_UTF8:
        out.mark = find_utf8_mark(out);
        break;
    case QXSYMBOL_UTF16:
        if (!make_working_copy(env, out.units, out))
            return false;
        out.mark = find_unit_mark(out, true);
        break;
    case QXSYMBOL_UTF32:
        if (!make_working_copy(env, out.units, out))
            return false;
        out.mark = find_unit_mark(out, false);
        break;
    }
    return true;
}

const void *form_of(const variant_name *name, int encoding)
{
    switch (encoding) {
    case QXSYMBOL_ESCAPED:
        return name->escaped;
    case QXSYMBOL_BYTES:
        return name->bytes;
    case QXSYMBOL_UCS2:
        return name->ucs2;
    case QXSYMBOL_UTF8:
        return name->utf8;
    case QXSYMBOL_UTF16:
        return name->utf16;
    default:
        return name->utf32;
    }
}

// The context (the units before the mark) equals the name unit for unit.
bool context_is(const Text &text, const variant_name *name)
{
    return name->length == text.mark &&
           std::memcmp(text.units, form_of(name, text.encoding), static_cast<size_t>(text.mark) * text.width) == 0;
}

struct Rewrite {
    void *text = nullptr;
    int64_t byte_length = 0;
    int64_t count = 0;
};

// The name's form followed by the text's tail (the mark and what follows).
Rewrite rewrite(symbol_variant_env *env, const Text &text, const variant_name *name, int direction)
{
    Rewrite out;
    const int64_t tail = text.length - text.mark;
    const int64_t units = name->length + tail;
    const int width = text.width;
    const bool one_byte_end = text.encoding == QXSYMBOL_ESCAPED || text.encoding == QXSYMBOL_BYTES;
    const uint64_t terminator = one_byte_end ? 1 : text.encoding == QXSYMBOL_UTF32 ? 4 : 0;
    const uint64_t size = static_cast<uint64_t>(units) * width;
    auto *copy = static_cast<unsigned char *>(allocate(env, size + terminator));
    if (!copy)
        return out;
    std::memcpy(copy, form_of(name, text.encoding), static_cast<size_t>(name->length) * width);
    std::memcpy(copy + name->length * width, text.units + text.mark * width, static_cast<size_t>(tail) * width);
    std::memset(copy + size, 0, terminator);
    out.text = copy;
    out.byte_length = static_cast<int64_t>(size);
    switch (text.encoding) {
    case QXSYMBOL_ESCAPED:
        // The context and the name are plain 7-bit text, one character a
        // byte; the tail keeps its characters, escapes included. A count
        // not yet known stays unknown.
        out.count = text.count < 0 ? text.count : text.count - text.mark + name->length;
        break;
    case QXSYMBOL_BYTES:
        out.count = out.byte_length;
        break;
    case QXSYMBOL_UTF8:
        out.count = text.count - text.mark + name->length;
        break;
    case QXSYMBOL_UTF16:
        // The getters report units; a put announces code points to the
        // coder, which a surrogate pair in the tail makes fewer than units.
        out.count = units;
        if (direction == QXSYMBOL_PUT) {
            int64_t points = units;
            QXCountUnicodePointsInUTF16String(reinterpret_cast<const uint16_t *>(copy), units, &points, 0);
            out.count = points;
        }
        break;
    default:
        out.count = units;
        break;
    }
    return out;
}

// The name searched for in a direction, and the one put in its place.
const variant_name *searched_name(const variant_pair *pair, int direction)
{
    return direction == QXSYMBOL_GET ? pair->wire : pair->local;
}

const variant_name *other_name(const variant_pair *pair, int direction)
{
    return direction == QXSYMBOL_GET ? pair->local : pair->wire;
}

// In table mode the pairs are tried in the order the table lists its keys,
// under the mutex until the copy is made. The first pair that applies
// decides, also when its copy cannot be made.
Rewrite replace_from_table(symbol_variant_env *env, const Text &text, int direction)
{
    Hold hold(env->mutex);
    if (!hold)
        return {};
    int64_t count = 0;
    int32_t *codes = nullptr;
    uint64_t *lengths = nullptr;
    void **keys = qxhashtable_get_keys_with_type(env->table, &count, &codes, &lengths);
    if (!keys)
        return {};
    Rewrite out;
    for (int64_t k = 0; k < count; ++k) {
        const variant_pair *pair = keys[k] ? pair_at(env->table, id_of(keys[k])) : nullptr;
        if (pair && context_is(text, searched_name(pair, direction))) {
            out = rewrite(env, text, other_name(pair, direction), direction);
            break;
        }
    }
    qxhashtable_free_keys_with_type(env->table, keys, codes, lengths);
    return out;
}

} // namespace

extern "C" {

// ---- The environment ----------------------------------------------------------------

/* NULL for a NULL environment, one without allocator, or no memory. */
symbol_variant_env *QXNewSymbolVariantEnv(environment_record *environment)
{
    if (!environment)
        return nullptr;
    return make_env(environment, environment->allocate, environment->release);
}

/* The new pair's id (0 or more), or -1: a NULL argument, a negative length,
 * a name holding a byte above 127, or memory, the mutex or the table
 * failing. A failure leaves the environment as it was. */
int64_t QXSymbolVariantAddReplacement(symbol_variant_env *env, const char *local_name, int64_t local_length,
                                      const char *wire_name, int64_t wire_length)
{
    if (!env || !local_name || !wire_name)
        return -1;
    if (local_length < 0 || wire_length < 0 || local_length > kMaxUnits || wire_length > kMaxUnits)
        return -1;
    // The wide forms and the counts of a rewritten text take a name's bytes
    // as characters of their own.
    if (!seven_bit(local_name, local_length) || !seven_bit(wire_name, wire_length))
        return -1;
    variant_pair *pair = make_pair(env, local_name, local_length, wire_name, wire_length);
    if (!pair)
        return -1;
    if (!env->inline_mode)
        return add_to_table(env, pair);
    if (!env->inline_pair) {
        env->inline_pair = pair;
        return env->next_id;
    }
    return add_second_pair(env, pair);
}

/* 1, also when no pair has that id; 0 for a NULL env or when the table
 * cannot be brought back to inline mode (the pair is removed even so). */
int QXSymbolVariantRemoveReplacement(symbol_variant_env *env, int64_t id)
{
    if (!env)
        return 0;
    if (env->inline_mode) {
        if (env->inline_pair && id == env->next_id) {
            release_pair(env, env->inline_pair);
            env->inline_pair = nullptr;
        }
        return 1;
    }
    Hold hold(env->mutex);
    if (!hold)
        return 0;
    if (variant_pair *pair = pair_at(env->table, id)) {
        if (!remove_entry(env->table, id))
            return 0;
        release_pair(env, pair);
    }
    if (qxhashtable_size(env->table) == 1 && !back_to_inline(env))
        return 0;
    return 1;
}

/* Releases every pair; the mode, the table and the next id stay. */
void QXClearSymbolVariantEnv(symbol_variant_env *env)
{
    if (!env)
        return;
    if (env->inline_pair) {
        release_pair(env, env->inline_pair);
        env->inline_pair = nullptr;
    }
    if (env->table) {
        Hold hold(env->mutex);
        if (hold)
            release_table_pairs(env, env->table);
    }
}

/* A new environment sharing the pairs (each gains a reference), or NULL. */
symbol_variant_env *QXDuplicateSymbolVariantEnv(symbol_variant_env *env)
{
    if (!env)
        return nullptr;
    symbol_variant_env *copy = make_env(env->environment, env->allocate, env->release);
    if (!copy)
        return nullptr;
    if (!env->inline_mode) {
        copy->mutex = make_mutex(copy);
        copy->table = copy->mutex ? make_table(copy) : nullptr;
        bool copied = false;
        if (copy->table) {
            Hold hold(env->mutex);
            if (hold && qxhashtable_update(copy->table, env->table)) {
                int64_t largest = -1;
                for_each_entry(copy->table, [&largest](int64_t id, variant_pair *pair) {
                    if (pair)
                        pair->references++;
                    if (id > largest)
                        largest = id;
                });
                copy->next_id = largest + 1;
                copied = true;
            }
        }
        if (!copied) {
            // The copy holds no references yet: its table goes without
            // releasing the pairs it lists.
            qxhashtable_destroy(copy->table);
            QXMutexDestroy(copy->mutex);
            copy->release(copy);
            return nullptr;
        }
    }
    copy->inline_pair = env->inline_pair;
    if (copy->inline_pair)
        copy->inline_pair->references++;
    copy->inline_mode = env->inline_mode;
    if (env->inline_mode)
        copy->next_id = env->next_id;
    return copy;
}

/* Releases every pair held, the table and the mutex, then the record. NULL
 * does nothing. */
void QXDestroySymbolVariantEnv(symbol_variant_env *env)
{
    if (!env)
        return;
    if (env->mutex || env->table) {
        Hold hold(env->mutex);
        if (env->table) {
            release_table_pairs(env, env->table);
            qxhashtable_destroy(env->table);
            env->table = nullptr;
        }
    }
    if (env->mutex) {
        QXMutexDestroy(env->mutex);
        env->mutex = nullptr;
    }
    if (env->inline_pair) {
        release_pair(env, env->inline_pair);
        env->inline_pair = nullptr;
    }
    qxrelease_fn release_fn = env->release;
    std::memset(env, 0, sizeof *env);
    release_fn(env);
}

/* 1 when at least one pair is held, else 0 (also for NULL). */
int QXSymbolVariantEnvHasReplacement(symbol_variant_env *env)
{
    if (!env)
        return 0;
    if (env->inline_mode)
        return env->inline_pair ? 1 : 0;
    Hold hold(env->mutex);
    return hold && qxhashtable_size(env->table) > 0 ? 1 : 0;
}

// ---- Rewriting ----------------------------------------------------------------------

/* A rewritten copy of *text, or NULL when nothing is replaced (no context
 * mark, no pair applies, a bad argument, no memory). byte_length is the
 * text's size in bytes; count its characters (escaped text, bytes, UTF-8;
 * -1 for escaped text whose characters are not counted) or units (UCS-2,
 * UTF-16, UTF-32). UTF-16 and UTF-32 text may begin with a byte-order mark
 * of either order; the copy is in the machine's order without a mark. When
 * a copy is returned, byte_length and count describe it; otherwise they are
 * left alone. *text is never changed. The copy is given back with
 * QXFreeReplacedSymbol. */
void *QXSymbolReplace(symbol_variant_env *env, const void *const *text, int64_t *byte_length, int64_t *count,
                      int encoding, int direction)
{
    if (!env || (direction != QXSYMBOL_PUT && direction != QXSYMBOL_GET))
        return nullptr;
    // Nothing can apply without a pair; no working copy is made then.
    if (env->inline_mode && !env->inline_pair)
        return nullptr;
    Text view;
    if (!read_text(env, text, byte_length, count, encoding, view))
        return nullptr;
    Rewrite result;
    if (view.mark >= 0) {
        if (!env->inline_mode)
            result = replace_from_table(env, view, direction);
        else if (context_is(view, searched_name(env->inline_pair, direction)))
            result = rewrite(env, view, other_name(env->inline_pair, direction), direction);
    }
    release_text(env, view);
    if (!result.text)
        return nullptr;
    *byte_length = result.byte_length;
    *count = result.count;
    return result.text;
}

/* 1 when the text holds a context mark that counts, else 0 (also for a bad
 * argument). The direction is not used. */
int QXSymbolHasContext(symbol_variant_env *env, const void *const *text, const int64_t *byte_length,
                       const int64_t *count, int encoding, int)
{
    Text view;
    if (!read_text(env, text, byte_length, count, encoding, view))
        return 0;
    const int found = view.mark >= 0 ? 1 : 0;
    release_text(env, view);
    return found;
}

/* NULL env or text does nothing. */
void QXFreeReplacedSymbol(symbol_variant_env *env, void *text)
{
    if (env && text)
        env->release(text);
}

// ---- Forwarders of a link ----------------------------------------------------------

/* Forwarders of a link to its environment: a NULL link gives -1, 0 and
 * nothing. */
int64_t QXSetSymbolReplacement(link_record *link, const char *local_name, int64_t local_length,
                               const char *wire_name, int64_t wire_length)
{
    if (!link)
        return -1;
    return QXSymbolVariantAddReplacement(link->symbols, local_name, local_length, wire_name, wire_length);
}

int QXClearSymbolReplacement(link_record *link, int64_t id)
{
    if (!link)
        return 0;
    return QXSymbolVariantRemoveReplacement(link->symbols, id);
}

void QXClearAllSymbolReplacements(link_record *link)
{
    if (link)
        QXClearSymbolVariantEnv(link->symbols);
}

} // extern "C"
