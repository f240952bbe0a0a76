/*
 * Implements a hash table with open addressing whose keys and values are typed_value records. A
 * store makes both records, hashes the key data, asks the probe function for a slot and places the
 * records there, rebuilding the slot array when too few unused slots remain. A slot without a key
 * was never used, one whose key is the table's deleted marker is free for reuse, and one with a
 * value is live; the filled count covers live and deleted slots. Small tables use the slots
 * embedded in the table, larger ones an allocated array. Iteration, key listing and update share
 * the one cursor kept in each table.
 */
#include "base/hashtable.h"

#include <cstring>

namespace {

constexpr uint64_t kEmbedded = QXHASHTABLE_EMBEDDED_SLOTS;
// Below this many live entries growth asks for four slots per entry, from it on for two: 29999
// entries lead to 131072 slots, 30000 to 65536.
constexpr int64_t kQuadrupleBelow = 30000;

void set_err(int *err, int value)
{
    if (err)
        *err = value;
}

void print_nothing(const void *, const void *) {}

// The table grows once two thirds of its slots are live or deleted.
bool needs_growth(int64_t filled, uint64_t mask) { return static_cast<uint64_t>(filled) * 3 >= (mask + 1) * 2; }

// The request follows the live count, not the filled one, so a table clogged with deleted slots
// may be rebuilt at the same size or a smaller one. Six live entries request 24.
uint64_t growth_request(int64_t live)
{
    return static_cast<uint64_t>(live) * (live < kQuadrupleBelow ? 4 : 2);
}

// Slot count for a request: 8 below 8, else the smallest power of two
// strictly above it; 0 when that does not fit.
uint64_t slot_count_for(uint64_t request)
{
    // A request of 7 gives 8 slots, 8 gives 16 and 24 gives 32. The power of two is what lets the
    // mask replace a division.
    if (request < kEmbedded)
        return kEmbedded;
    uint64_t count = kEmbedded;
    while (count <= request) {
        // Tested before doubling, so that the byte size of the doubled array still fits in 64
        // bits.
        if (count > (UINT64_MAX / sizeof(qxhashtable_slot)) / 2)
            return 0;
        count <<= 1;
    }
    return count;
}

// Puts a made key and value into the slot that find_slot chose.
void place(qxhashtable *table, qxhashtable_slot *slot, uint64_t hash, typed_value *key, typed_value *value)
{
    // Replacing a live entry frees the old records, except one that is being stored again, which
    // would otherwise be freed while still in use. The counts stay as they are.
    if (slot->value) {
        if (slot->key != key)
            free_typed_value(table->release, slot->key);
        if (slot->value != value)
            free_typed_value(table->release, slot->value);
    } else {
        // A reused deleted slot is already part of the filled count, so only a never used slot
        // raises it. The marker is shared by the table and is not freed here.
        if (!slot->key)
            table->filled++;
        table->live++;
    }
    slot->hash = hash;
    slot->key = key;
    slot->value = value;
}

// Moves the live entries of an old slot array into the table's current
// (empty) slots, walking the old array from the first slot; deleted slots
// vanish.
void reinsert(qxhashtable *table, qxhashtable_slot *old, uint64_t old_count, int64_t old_filled)
{
    // The caller must already have pointed slots and mask at the new array, since the probe reads
    // both. Records move by pointer and keep their stored hash, so nothing is copied or hashed
    // again.
    table->live = 0;
    table->filled = 0;
    int64_t seen = 0;
    // Deleted slots also count as seen, because old_filled includes them; the walk can stop once
    // that many keys have passed.
    for (uint64_t i = 0; i < old_count && seen < old_filled; ++i) {
        qxhashtable_slot &s = old[i];
        if (!s.key)
            continue;
        seen++;
        if (s.value)
            place(table, table->probe(table, s.key, s.hash), s.hash, s.key, s.value);
    }
}

// Re-inserts everything into `count` slots. `grown` is the new zero-filled
// array when count is above 8 (NULL otherwise); nothing here can fail.
void resize_into(qxhashtable *table, uint64_t count, qxhashtable_slot *grown)
{
    qxhashtable_slot *old = table->slots;
    uint64_t old_count = table->mask + 1;
    int64_t old_filled = table->filled;
    if (count == kEmbedded) {
        if (old == table->embedded) {
            // Without deleted slots an embedded table of the same size would gain nothing from a
            // rebuild.
            if (table->filled == table->live)
                return;
            // Source and destination are the same embedded array here, so the entries are set
            // aside before it is zeroed.
            qxhashtable_slot copy[kEmbedded];
            std::memcpy(copy, table->embedded, sizeof copy);
            std::memset(table->embedded, 0, sizeof table->embedded);
            table->mask = kEmbedded - 1;
            reinsert(table, copy, kEmbedded, old_filled);
            return;
        }
        std::memset(table->embedded, 0, sizeof table->embedded);
        table->slots = table->embedded;
        table->mask = kEmbedded - 1;
        reinsert(table, old, old_count, old_filled);
        // The old array can go only now, because the reinsertion has been reading from it.
        table->release(old);
        return;
    }
    table->slots = grown;
    table->mask = count - 1;
    reinsert(table, old, old_count, old_filled);
    // The embedded slots hold stale pointers once their entries have moved out, so they are wiped
    // rather than released.
    if (old == table->embedded)
        std::memset(table->embedded, 0, sizeof table->embedded);
    else
        table->release(old);
}

qxhashtable_slot *allocate_slots(qxhashtable *table, uint64_t count)
{
    auto *slots = static_cast<qxhashtable_slot *>(table->allocate(count * sizeof(qxhashtable_slot)));
    // Zero bytes make each slot read as never used, which the probe needs to find the end of a
    // chain.
    if (slots)
        std::memset(slots, 0, count * sizeof(qxhashtable_slot));
    return slots;
}

// The next live slot at or after the cursor; the cursor moves past it, or
// to the slot count at the end.
qxhashtable_slot *next_live_slot(qxhashtable *table)
{
    // The cursor is a plain slot index. A rebuild of the slots in the middle of a walk changes
    // their order, so entries may then be skipped or repeated.
    for (uint64_t i = table->cursor; i <= table->mask; ++i) {
        if (table->slots[i].value) {
            table->cursor = i + 1;
            return &table->slots[i];
        }
    }
    table->cursor = table->mask + 1;
    return nullptr;
}

// Deleted slots have no value and are passed over, which keeps the shared marker alive. The slots
// keep their old pointers, so the caller must discard or zero them afterwards.
void release_entries(qxhashtable *table)
{
    for (uint64_t i = 0; i <= table->mask; ++i) {
        qxhashtable_slot &s = table->slots[i];
        if (s.value) {
            free_typed_value(table->release, s.key);
            free_typed_value(table->release, s.value);
        }
    }
}

// Looks a key up through a temporary record: the live slot holding it, or
// NULL. *status is 0, -3 (key cannot be made) or -1 (cannot be hashed).
qxhashtable_slot *lookup(qxhashtable *table, const void *key_data, int32_t key_code, uint64_t key_length, int *status)
{
    typed_value key;
    if (!make_typed_value(table->allocate, table->release, &key, key_code, key_data, key_length)) {
        *status = -3;
        return nullptr;
    }
    int64_t hash = table->hash(typed_value_data(&key));
    qxhashtable_slot *slot = nullptr;
    if (hash == -1) {
        *status = -1;
    } else {
        *status = 0;
        slot = table->probe(table, &key, static_cast<uint64_t>(hash));
        // For an absent key the probe returns the slot where it could be stored; having no value,
        // that slot is reported as not found.
        if (!slot->value)
            slot = nullptr;
    }
    free_typed_value(table->release, &key);
    return slot;
}

} // namespace

extern "C" {

// Hash functions return -1 to say that there is no hash. The value is copied out with memcpy, so
// the data need not be aligned.
int64_t qxhashtable_int_hashfunc(const void *data)
{
    if (!data)
        return -1;
    int32_t v;
    std::memcpy(&v, data, sizeof v);
    return v;
}

int64_t qxhashtable_unsigned_int_hashfunc(const void *data)
{
    if (!data)
        return -1;
    uint32_t v;
    std::memcpy(&v, data, sizeof v);
    // The value is widened without a sign, so 4294967295 stays that number and does not turn into
    // the -1 that signals failure.
    return v;
}

static int64_t hash_word(const void *data)
{
    if (!data)
        return -1;
    int64_t v;
    std::memcpy(&v, data, sizeof v);
    return v;
}

int64_t qxhashtable_long_hashfunc(const void *data) { return hash_word(data); }
int64_t qxhashtable_unsigned_long_hashfunc(const void *data) { return hash_word(data); }
int64_t qxhashtable_biguint_hashfunc(const void *data) { return hash_word(data); }

int64_t qxhashtable_pointer_hashfunc(const void *data)
{
    if (!data)
        return -1;
    // The address itself is the hash; the memory behind it is not read.
    return static_cast<int64_t>(reinterpret_cast<intptr_t>(data));
}

int64_t qxhashtable_string_hashfunc(const void *data)
{
    if (!data)
        return -1;
    int64_t sum = 0;
    // Adds up the characters as signed values until the terminator. "ab" and "ba" both give 97 +
    // 98 = 195, so such keys share a probe path and are told apart by comparison.
    for (const auto *p = static_cast<const signed char *>(data); *p; ++p)
        sum += *p;
    return sum;
}

// Returns the live slot that holds the key or, failing that, the slot where it should be stored:
// the first deleted one on the path, else the unused one that ended it. Nothing is changed here.
// At least one never used slot must exist, or a search for an absent key would not end.
qxhashtable_slot *find_slot(qxhashtable *table, const typed_value *key, uint64_t hash)
{
    const uint64_t mask = table->mask;
    qxhashtable_slot *const slots = table->slots;
    const typed_value *const deleted = table->deleted;
    const void *data = typed_value_data(key);

    uint64_t i = hash & mask;
    qxhashtable_slot *slot = &slots[i];
    if (!slot->key || slot->key == key)
        return slot;
    qxhashtable_slot *first_free = nullptr;
    // A deleted slot is only remembered, because the key may still lie further along the path.
    if (slot->key == deleted)
        first_free = slot;
    else if (slot->hash == hash && compare_typed_values(slot->key, data, key->code, key->length) == 0)
        return slot;

    // The shifted hash brings its upper bits into the path; once it reaches zero, the step 5 * i +
    // 1 visits each slot of a power-of-two table. With 8 slots, hash 8 tries slots 0, 1, 6, 7, 4
    // and so on.
    for (uint64_t perturb = hash;; perturb >>= 5) {
        i = 5 * i + perturb + 1;
        slot = &slots[i & mask];
        if (!slot->key)
            return first_free ? first_free : slot;
        if (slot->key == key)
            return slot;
        // Comparing the stored hashes first avoids most record comparisons, and the marker is
        // excluded because its slot keeps the hash of the deleted entry.
        if (slot->hash == hash && slot->key != deleted &&
            compare_typed_values(slot->key, data, key->code, key->length) == 0)
            return slot;
        if (slot->key == deleted && !first_free)
            first_free = slot;
    }
}

// Stores ready-made records without checking for growth, so the caller must see to it that unused
// slots remain. On -5 nothing was stored and both records are still the caller's.
int insert_entry(qxhashtable *table, typed_value *key, typed_value *value)
{
    int64_t hash = table->hash(typed_value_data(key));
    if (hash == -1)
        return -5;
    uint64_t h = static_cast<uint64_t>(hash);
    place(table, table->probe(table, key, h), h, key, value);
    return 0;
}

int resize_table(qxhashtable *table, uint64_t request)
{
    uint64_t count = slot_count_for(request);
    if (count == 0)
        return 0;
    qxhashtable_slot *grown = nullptr;
    // The only allocation comes before any change to the table, so a failure leaves it as it was.
    // Eight slots need none.
    if (count > kEmbedded && !(grown = allocate_slots(table, count)))
        return 0;
    resize_into(table, count, grown);
    return 1;
}

qxhashtable *qxhashtable_new(qxallocate_fn allocate, qxrelease_fn release, qxhashtable_hash_fn hash_function,
                             qxhashtable_print_fn print_function)
{
    if (!allocate || !release || !hash_function)
        return nullptr;
    auto *table = static_cast<qxhashtable *>(allocate(sizeof(qxhashtable)));
    if (!table)
        return nullptr;
    std::memset(table, 0, sizeof *table);
    table->mask = kEmbedded - 1;
    table->slots = table->embedded;
    table->probe = find_slot;
    table->hash = hash_function;
    table->allocate = allocate;
    table->release = release;
    table->print = print_function ? print_function : print_nothing;
    // The marker is recognised by the address of this record, not by its content, so each table
    // has its own.
    table->deleted = make_typed_value(allocate, release, nullptr, QX_TV_POINTER, reinterpret_cast<const void *>(1), 0);
    if (!table->deleted) {
        release(table);
        return nullptr;
    }
    return table;
}

void qxhashtable_destroy(qxhashtable *table)
{
    if (!table)
        return;
    // The entries are reached through the slot array and released through the table's own
    // function, so both must outlive them; the table itself goes last.
    release_entries(table);
    if (table->slots != table->embedded)
        table->release(table->slots);
    free_typed_value(table->release, table->deleted);
    table->release(table);
}

void *qxhashtable_get(qxhashtable *table, const void *key_data, int32_t key_code, uint64_t key_length)
{
    if (!table)
        return nullptr;
    int status;
    // A missing key, a key that cannot be made and one that cannot be hashed all come back as
    // NULL, as the status is not passed on.
    qxhashtable_slot *slot = lookup(table, key_data, key_code, key_length, &status);
    return slot ? typed_value_data(slot->value) : nullptr;
}

void *qxhashtable_get_with_type(qxhashtable *table, const void *key_data, int32_t key_code, uint64_t key_length,
                                int32_t *value_code, uint64_t *value_length)
{
    if (!table)
        return nullptr;
    int status;
    qxhashtable_slot *slot = lookup(table, key_data, key_code, key_length, &status);
    // Without a match the caller's code and length variables are left untouched.
    if (!slot)
        return nullptr;
    if (value_code)
        *value_code = slot->value->code;
    if (value_length)
        *value_length = slot->value->length;
    return typed_value_data(slot->value);
}

// Returns the table even when the store fails, so err is what tells the outcome: 0 for success, -3
// when a record cannot be made, -5 when the key has no hash or growth fails.
qxhashtable *qxhashtable_set(qxhashtable *table, const void *key_data, int32_t key_code, uint64_t key_length,
                             const void *value_data, int32_t value_code, uint64_t value_length, int *err)
{
    if (!table)
        return nullptr;
    typed_value *key = make_typed_value(table->allocate, table->release, nullptr, key_code, key_data, key_length);
    typed_value *value =
        key ? make_typed_value(table->allocate, table->release, nullptr, value_code, value_data, value_length)
            : nullptr;
    if (!value) {
        free_typed_value(table->release, key);
        set_err(err, -3);
        return table;
    }
    int64_t hash = table->hash(typed_value_data(key));
    if (hash == -1) {
        free_typed_value(table->release, key);
        free_typed_value(table->release, value);
        set_err(err, -5);
        return table;
    }
    const uint64_t h = static_cast<uint64_t>(hash);
    qxhashtable_slot *slot = table->probe(table, key, h);

    // A store that fills a new slot may call for growth. The one allocation
    // growth needs is made first, so that a table that cannot grow refuses
    // the store instead of filling up.
    uint64_t count = 0;
    qxhashtable_slot *grown = nullptr;
    // Only a never used slot raises the filled count. In an 8-slot table holding five entries, the
    // sixth requests 24 and gets an array of 32 slots ready.
    if (!slot->key && needs_growth(table->filled + 1, table->mask)) {
        count = slot_count_for(growth_request(table->live + 1));
        if (count > kEmbedded)
            grown = allocate_slots(table, count);
        if (count == 0 || (count > kEmbedded && !grown)) {
            free_typed_value(table->release, key);
            free_typed_value(table->release, value);
            set_err(err, -5);
            return table;
        }
    }
    // The chosen slot is still valid, because the new array has been allocated but not yet put to
    // use.
    place(table, slot, h, key, value);
    // Once place has counted the new slot, this test gives the same answer as the one above, so a
    // prepared array is put to use and not leaked.
    if (needs_growth(table->filled, table->mask)) {
        if (count) {
            resize_into(table, count, grown);
        } else if (!resize_table(table, growth_request(table->live))) {
            // The entry has already been placed on this path; -5 reports the rebuild that failed.
            set_err(err, -5);
            return table;
        }
    }
    set_err(err, 0);
    return table;
}

qxhashtable *qxhashtable_delete(qxhashtable *table, const void *key_data, int32_t key_code, uint64_t key_length,
                                int *err)
{
    if (!table || !key_data)
        return nullptr;
    int status;
    qxhashtable_slot *slot = lookup(table, key_data, key_code, key_length, &status);
    if (status == -3) {
        set_err(err, -3);
        return table;
    }
    if (status == -1) {
        set_err(err, -6);
        return table;
    }
    if (slot) {
        free_typed_value(table->release, slot->key);
        free_typed_value(table->release, slot->value);
        // The slot gets the marker instead of becoming empty, since an empty slot would end the
        // search for keys stored beyond it. The filled count therefore stays unchanged.
        slot->key = table->deleted;
        slot->value = nullptr;
        table->live--;
    }
    // Deleting a key that is not in the table also counts as success.
    set_err(err, 0);
    return table;
}

int64_t qxhashtable_size(qxhashtable *table) { return table ? table->live : 0; }

void qxhashtable_iterate_reset(qxhashtable *table)
{
    if (table)
        table->cursor = 0;
}

void *qxhashtable_iterate(qxhashtable *table, int32_t *key_code, uint64_t *key_length, int *err)
{
    if (!table)
        return nullptr;
    qxhashtable_slot *slot = next_live_slot(table);
    if (!slot) {
        // Code 100 marks the end of the walk. Further calls keep returning it until the cursor is
        // reset, unless the slots are rebuilt larger.
        set_err(err, 100);
        return nullptr;
    }
    if (key_code)
        *key_code = slot->key->code;
    if (key_length)
        *key_length = slot->key->length;
    set_err(err, 0);
    return typed_value_data(slot->key);
}

int qxhashtable_update(qxhashtable *destination, qxhashtable *source)
{
    // Both tables must use the same hash function; otherwise nothing is copied and the result is
    // 0.
    if (!destination || !source || destination->hash != source->hash)
        return 0;
    if (destination == source)
        return 1;
    qxhashtable_iterate_reset(source);
    const int64_t steps = source->live;
    for (int64_t k = 0; k < steps; ++k) {
        qxhashtable_slot *slot = next_live_slot(source);
        if (!slot)
            continue;
        int err = 0;
        // The destination makes records of its own from the source's data and replaces the values
        // of keys it already has. A failure ends the update, but entries stored before it remain.
        qxhashtable_set(destination, typed_value_data(slot->key), slot->key->code, slot->key->length,
                        typed_value_data(slot->value), slot->value->code, slot->value->length, &err);
        if (err != 0)
            return 0;
    }
    return 1;
}

int qxhashtable_clear(qxhashtable *table)
{
    if (!table)
        return -8;
    release_entries(table);
    if (table->slots != table->embedded)
        table->release(table->slots);
    // The table returns to its embedded slots and keeps its functions and marker, ready for new
    // entries. The cursor is not touched, so a new walk has to begin with a reset.
    std::memset(table->embedded, 0, sizeof table->embedded);
    table->slots = table->embedded;
    table->mask = kEmbedded - 1;
    table->live = 0;
    table->filled = 0;
    return 1;
}

void **qxhashtable_get_keys(qxhashtable *table, int64_t *count)
{
    if (!count)
        return nullptr;
    if (!table) {
        *count = 0;
        return nullptr;
    }
    const int64_t n = table->live;
    *count = n;
    // The count is already set, so NULL with a count above 0 means the array could not be made,
    // while NULL with 0 means an empty table.
    if (n == 0 || static_cast<uint64_t>(n) > UINT64_MAX / sizeof(void *))
        return nullptr;
    auto **keys = static_cast<void **>(table->allocate(static_cast<uint64_t>(n) * sizeof(void *)));
    if (!keys)
        return nullptr;
    // Listing the keys uses the shared cursor and so ends any walk the caller had under way.
    qxhashtable_iterate_reset(table);
    for (int64_t k = 0; k < n; ++k) {
        qxhashtable_slot *slot = next_live_slot(table);
        keys[k] = slot ? typed_value_data(slot->key) : nullptr;
    }
    return keys;
}

void **qxhashtable_get_keys_with_type(qxhashtable *table, int64_t *count, int32_t **codes, uint64_t **lengths)
{
    // Gives each failure the same result, with the outputs zeroed; each pointer is tested because
    // a missing one is itself a reason to fail.
    auto fail = [&]() -> void ** {
        if (count)
            *count = 0;
        if (codes)
            *codes = nullptr;
        if (lengths)
            *lengths = nullptr;
        return nullptr;
    };
    if (!table || !count || !codes || !lengths || table->live == 0)
        return fail();
    const uint64_t n = static_cast<uint64_t>(table->live);
    if (n > UINT64_MAX / sizeof(uint64_t))
        return fail();
    auto **keys = static_cast<void **>(table->allocate(n * sizeof(void *)));
    auto *code_array = keys ? static_cast<int32_t *>(table->allocate(n * sizeof(int32_t))) : nullptr;
    auto *length_array = code_array ? static_cast<uint64_t *>(table->allocate(n * sizeof(uint64_t))) : nullptr;
    // Each allocation is tried only if the one before it succeeded, so a missing last array covers
    // all three failures.
    if (!length_array) {
        if (code_array)
            table->release(code_array);
        if (keys)
            table->release(keys);
        return fail();
    }
    qxhashtable_iterate_reset(table);
    for (uint64_t k = 0; k < n; ++k) {
        qxhashtable_slot *slot = next_live_slot(table);
        keys[k] = slot ? typed_value_data(slot->key) : nullptr;
        code_array[k] = slot ? slot->key->code : -1;
        length_array[k] = slot ? slot->key->length : 0;
    }
    *count = static_cast<int64_t>(n);
    *codes = code_array;
    *lengths = length_array;
    return keys;
}

void qxhashtable_free_keys(qxhashtable *table, void **keys)
{
    // Only the array is released; the key records stay in the table.
    if (table && keys)
        table->release(keys);
}

void qxhashtable_free_keys_with_type(qxhashtable *table, void **keys, int32_t *codes, uint64_t *lengths)
{
    if (!table || !keys || !codes || !lengths)
        return;
    table->release(lengths);
    table->release(codes);
    table->release(keys);
}

void qxhashtable_print(qxhashtable *table)
{
    if (!table)
        return;
    // Walks the slots by its own index, so printing does not disturb an iteration in progress.
    for (uint64_t i = 0; i <= table->mask; ++i) {
        qxhashtable_slot &s = table->slots[i];
        if (s.value)
            table->print(typed_value_data(s.key), typed_value_data(s.value));
    }
}

} // extern "C"
