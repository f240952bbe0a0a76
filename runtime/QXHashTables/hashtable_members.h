// The members of the hash-table templates, for the files that instantiate
// them (see hashtable.h for the rules they follow).
#ifndef VELOTRIX_RUNTIME_QXHASHTABLES_HASHTABLE_MEMBERS_H
#define VELOTRIX_RUNTIME_QXHASHTABLES_HASHTABLE_MEMBERS_H

#include "runtime/QXExceptions/exceptions.h"
#include "runtime/QXHashTables/exceptions.h"
#include "runtime/QXHashTables/hashtable.h"

#include <new>

namespace QXHashTables {

// ---- entry

template <class K, class V>
std::ostream &QXHashTableEntry<K, V>::WriteEntry(std::ostream &stream) const
{
    return stream << "\n"
                  << "\t<QXHashTableEntry>\n"
                  << "\t\t<K>" << key << "</K>\n"
                  << "\t\t<V>" << value << "</V>\n"
                  << "\t</QXHashTableEntry>\n";
}

template <class K, class V>
std::ostream &operator<<(std::ostream &stream, QXHashTableEntry<K, V> &entry)
{
    return entry.WriteEntry(stream);
}

// ---- iterator
//
//   operation   no slots                              end position                              slot not active
//   ++          "Iterator not ready to increment."    "Iterator at end."                        skipped
//   *           "Iterator not ready to dereference."  "Iterator at end."                        value returned
//   GetKey      "Iterator not ready to get key."      "Iterator refers to invalid table entry." the same
//   GetValue    "Iterator not ready to get value."    "Iterator refers to invalid table entry." the same
//
// A position past the end position has no slot: `*` answers "Iterator does
// not point to valid hash table entry.", the others as at the end.

template <class K, class V>
bool QXHashTableEntry_Iterator<K, V>::operator==(const QXHashTableEntry_Iterator &other) const
{
    // Positions in different arrays differ even at the same index, so an end iterator taken before
    // a move to another array does not match the new end.
    return slots == other.slots && slot_count == other.slot_count && index == other.index;
}

template <class K, class V>
bool QXHashTableEntry_Iterator<K, V>::operator!=(const QXHashTableEntry_Iterator &other) const
{
    return !(*this == other);
}

template <class K, class V>
QXHashTableEntry_Iterator<K, V> &QXHashTableEntry_Iterator<K, V>::operator++(int)
{
    if (!slots)
        throw QXExceptions::QXIteratorException("Iterator not ready to increment.");
    if (at_end() || !has_slot())
        throw QXExceptions::QXIteratorException("Iterator at end.");
    // The step is taken before the state is tested, so the current entry is always left behind.
    // The scan stops at the end position without reading that slot: with the nine embedded slots,
    // at index 8.
    const uint64_t end = slot_count - 1;
    do
        ++index;
    while (index < end && slots[index].state != Entry::Active);
    return *this;
}

template <class K, class V>
V &QXHashTableEntry_Iterator<K, V>::operator*() const
{
    if (!slots)
        throw QXExceptions::QXIteratorException("Iterator not ready to dereference.");
    if (at_end())
        throw QXExceptions::QXIteratorException("Iterator at end.");
    if (!has_slot())
        throw QXExceptions::QXIteratorException("Iterator does not point to valid hash table entry.");
    // A removed entry's value is still here, because removal changes only the state.
    return slots[index].value;
}

template <class K, class V>
const K &QXHashTableEntry_Iterator<K, V>::GetKey() const
{
    if (!slots)
        throw QXExceptions::QXIteratorException("Iterator not ready to get key.");
    // The position tests must come first: they keep the state from being read outside the array.
    if (at_end() || !has_slot() || slots[index].state != Entry::Active)
        throw QXExceptions::QXIteratorException("Iterator refers to invalid table entry.");
    return slots[index].key;
}

template <class K, class V>
V &QXHashTableEntry_Iterator<K, V>::GetValue() const
{
    if (!slots)
        throw QXExceptions::QXIteratorException("Iterator not ready to get value.");
    if (at_end() || !has_slot() || slots[index].state != Entry::Active)
        throw QXExceptions::QXIteratorException("Iterator refers to invalid table entry.");
    return slots[index].value;
}

template <class K, class V>
QXHashTableEntry<K, V> *QXHashTableEntry_Iterator<K, V>::GetEntry() const
{
    // At the end position this is the extra last slot, which never holds an entry.
    return slots ? slots + index : nullptr;
}

// ---- slot arrays

template <class K, class V, class H>
QXHashTableEntry<K, V> *QXHashTable<K, V, H>::make_slots(uint64_t count)
{
    // The product cannot overflow for a rebuild, because resize refuses sizes whose array of size
    // + 1 slots would not fit in 64 bits.
    void *memory = QXMemoryAllocator::QXObject::alloc(count * sizeof(Entry));
    if (!memory)
        throw QXExceptions::QXOutOfMemoryException("Unable to allocate space for new table.");
    Entry *array = static_cast<Entry *>(memory);
    uint64_t made = 0;
    try {
        for (; made < count; ++made)
            ::new (static_cast<void *>(array + made)) Entry();
    } catch (...) {
        // `made` counts only finished slots, so exactly those are destroyed, last one first,
        // before the raw memory goes back.
        while (made > 0)
            array[--made].~Entry();
        QXMemoryAllocator::QXObject::dealloc(memory);
        throw;
    }
    return array;
}

template <class K, class V, class H>
QXHashTableEntry<K, V> *QXHashTable<K, V, H>::copy_slots(const Entry *array, uint64_t count)
{
    Entry *copy = make_slots(count);
    try {
        // Slots are copied index for index, deleted ones included, so a slot number taken in the
        // old array means the same entry in the copy.
        for (uint64_t i = 0; i < count; ++i)
            copy[i] = array[i];
    } catch (...) {
        release_slots(copy, count);
        throw;
    }
    return copy;
}

template <class K, class V, class H>
void QXHashTable<K, V, H>::release_slots(Entry *array, uint64_t count)
{
    // `count` must be the number the array was made with, which is mask + 2 for a table's own
    // array: 17 slots at size 16.
    for (uint64_t i = 0; i < count; ++i)
        array[i].~Entry();
    QXMemoryAllocator::QXObject::dealloc(array);
}

// ---- table

template <class K, class V, class H>
QXHashTable<K, V, H>::QXHashTable() : used(0), fill(0), mask(7), slots(embedded_slots)
{
}

// Delegating first makes the table whole, so a throwing insertion still
// runs the destructor.
template <class K, class V, class H>
QXHashTable<K, V, H>::QXHashTable(const QXHashTable &other) : QXHashTable()
{
    // Going through insert hashes every key afresh and leaves deleted slots behind, so the copy
    // may have another size and slot order than its source.
    for (uint64_t i = 0; i <= other.mask; ++i)
        if (other.slots[i].state == Entry::Active)
            insert(other.slots[i].key, other.slots[i].value);
}

template <class K, class V, class H>
QXHashTable<K, V, H>::~QXHashTable() noexcept(false)
{
    // The embedded slots are members and are destroyed with the table; only a heap array is
    // released here.
    if (slots != embedded_slots)
        release_slots(slots, mask + 2);
}

template <class K, class V, class H>
QXHashTableEntry<K, V> *QXHashTable<K, V, H>::probe(Entry *array, uint64_t array_mask, const K &key,
                                                  uint64_t hash) const
{
    // `i` itself is never masked, only its use as an index; wrapping at 64 bits does no harm
    // because the size is a power of two. At size 8, hash 7 starts at slot 7, then 5 * 7 + 7 + 1 =
    // 43 gives slot 3, and the next two steps give slots 0 and 1.
    uint64_t i = hash & array_mask;
    Entry *slot = &array[i];
    if (slot->state == Entry::Empty)
        return slot;
    // The first deleted slot is only remembered, not answered at once: the key may still sit
    // further along, and storing it here too early would put it in the table twice.
    Entry *free_slot = nullptr;
    if (slot->state == Entry::Deleted)
        free_slot = slot;
    else if (slot->hash == hash && slot->key == key)
        return slot;
    // Once perturb is spent (13 steps), i = 5 i + 1 visits every slot of a
    // power-of-two array within `size` steps.
    uint64_t perturb = hash;
    // The 64 extra steps more than cover those in which perturb is not yet zero, so the full round
    // over the slots still fits in the limit.
    for (uint64_t steps = array_mask + 1 + 64; steps > 0; --steps) {
        i = 5 * i + perturb + 1;
        slot = &array[i & array_mask];
        if (slot->state == Entry::Empty)
            return free_slot ? free_slot : slot;
        if (slot->state == Entry::Active) {
            if (slot->hash == hash && slot->key == key)
                return slot;
        } else if (!free_slot) {
            free_slot = slot;
        }
        perturb >>= 5;
    }
    // No empty slot was met, so the key is absent; a deleted slot can still take it, and null
    // means that every slot is active with other keys.
    return free_slot;
}

template <class K, class V, class H>
QXHashTableEntry<K, V> *QXHashTable<K, V, H>::lookup(const K &key, unsigned long hash) const
{
    // `hash` must have been computed at the present size, since the probe compares it with the
    // hashes stored in the slots.
    return probe(slots, mask, key, hash);
}

template <class K, class V, class H>
bool QXHashTable<K, V, H>::has_key(const K &key) const
{
    const Entry *slot = lookup(key, hash_function(key, mask + 1));
    // The probe also answers free slots where the key could go, so only an active state means the
    // key is present.
    return slot && slot->state == Entry::Active;
}

template <class K, class V, class H>
QXHashTableEntry<K, V> *QXHashTable<K, V, H>::get(const K &key) const
{
    Entry *slot = lookup(key, hash_function(key, mask + 1));
    return slot && slot->state == Entry::Active ? slot : nullptr;
}

// The copies come before the counts, so a throwing copy leaves them as
// they were.
template <class K, class V, class H>
int QXHashTable<K, V, H>::store(const K &key, const V &value, uint64_t *index, int32_t *before)
{
    const uint64_t hash = hash_function(key, mask + 1);
    Entry *slot = lookup(key, hash);
    if (!slot)
        return 1;
    *index = static_cast<uint64_t>(slot - slots);
    *before = slot->state;
    // In a free slot the state is still unchanged here, so a copy that throws leaves no half-made
    // entry visible.
    slot->key = key;
    slot->value = value;
    if (slot->state == Entry::Active)
        return 2;
    // A reused deleted slot is already counted in `fill`. With used 3 and fill 5, a new key gives
    // 4 and 5 in a deleted slot, but 4 and 6 in an empty one.
    if (slot->state == Entry::Empty)
        ++fill;
    slot->hash = hash;
    ++used;
    slot->state = Entry::Active;
    return 2;
}

template <class K, class V, class H>
int QXHashTable<K, V, H>::insert_helper(const K &key, const V &value)
{
    uint64_t index;
    int32_t before;
    // With no growth here, repeated calls can use up the slots: a ninth key in a table of size 8
    // gets 1.
    return store(key, value, &index, &before);
}

template <class K, class V, class H>
uint64_t QXHashTable<K, V, H>::growth_count() const
{
    // Only active entries count, so a table full of deleted slots may keep its size or shrink. 6
    // used ask for 24 and get size 32; 1 used asks for 4 and gets size 8; 30000 used ask for 60000
    // and get 65536.
    return used < 30000 ? 4 * used : 2 * used;
}

template <class K, class V, class H>
void QXHashTable<K, V, H>::insert(const K &key, const V &value)
{
    for (;;) {
        uint64_t index = 0;
        int32_t before = Entry::Empty;
        const int stored = store(key, value, &index, &before);
        if (stored == 0)
            throw QXHashTableException("Error occurred while inserting.");
        if (stored == 1) {
            // Nothing was stored, so after a rebuild the loop stores again, with the key hashed at
            // the new size.
            if (resize(growth_count()) < 2)
                throw QXHashTableException("Error ocurred while resizing table.");
            continue;
        }
        // At size 8, fill 5 gives 15 < 16 and returns, while fill 6 gives 18 and rebuilds. This
        // keeps empty slots in the table, and they are what ends the probe for an absent key.
        if (3 * fill < 2 * (mask + 1))
            return;
        // The store reached two thirds: rebuild at once. A rebuild that
        // fails leaves the slots as they were, and a new key's store is
        // taken back, so the table is as before the call; kept, it would
        // let failing growths fill every slot.
        const auto take_back = [&] {
            if (before == Entry::Active)
                return;
            // The index still fits even when the failed rebuild moved the embedded slots to the
            // heap, because that copy keeps every slot's position.
            slots[index].state = before;
            --used;
            if (before == Entry::Empty)
                --fill;
        };
        int rebuilt;
        try {
            rebuilt = resize(growth_count());
        } catch (...) {
            take_back();
            throw;
        }
        if (rebuilt < 2) {
            take_back();
            throw QXHashTableException("Error occured while resizing table.");
        }
        // One rebuild is enough: the new size is more than twice `used` and `fill` equals `used`,
        // which is below the two-thirds limit.
        return;
    }
}

template <class K, class V, class H>
int QXHashTable<K, V, H>::resize(unsigned long entry_count)
{
    // The largest size whose array of size + 1 slots can be asked for.
    constexpr uint64_t largest = (UINT64_MAX / sizeof(Entry) - 1) / 2;
    // The size ends strictly above the count: 7 gives 8, 8 gives 16, 16 gives 32. A count not
    // below `used` therefore leaves at least one slot empty.
    uint64_t size = 8;
    if (entry_count >= 8) {
        size = 16;
        while (size <= entry_count) {
            // Checked before doubling, so neither the size nor the later byte count can wrap.
            if (size > largest)
                throw QXExceptions::QXOutOfMemoryException("Unable to allocate space for new table.");
            size *= 2;
        }
    }

    Entry *target;
    if (size > 8) {
        target = make_slots(size + 1);
    } else {
        if (slots == embedded_slots) {
            // Already at size 8 with no deleted slots, so a rebuild would gain nothing.
            if (fill == used)
                return 0;
            // The embedded slots are both the old array and the new one:
            // the table moves to a heap copy of them first, and stays
            // there, unchanged, should the rebuild fail.
            slots = copy_slots(embedded_slots, mask + 2);
        }
        target = embedded_slots;
        // When the table is on the heap, the embedded slots may still carry states from before it
        // grew; those would look like entries to the probe.
        for (Entry &slot : embedded_slots)
            slot.state = Entry::Empty;
    }
    // Undoes only the target. `slots`, `mask` and both counts still describe the old array, so the
    // table goes on working with it.
    const auto abandon = [&] {
        if (target != embedded_slots)
            release_slots(target, size + 1);
        else
            for (Entry &slot : embedded_slots)
                slot.state = Entry::Empty;
    };

    uint64_t placed = 0;
    try {
        uint64_t passed = 0;
        // `fill` counts every slot that is not empty, so once that many have been passed the rest
        // need no look.
        for (uint64_t i = 0; i <= mask && passed < fill; ++i) {
            const Entry &old = slots[i];
            if (old.state == Entry::Empty)
                continue;
            ++passed;
            if (old.state != Entry::Active)
                continue;
            // The stored hash cannot be reused, because the string hash changes with the size.
            const uint64_t hash = hash_function(old.key, size);
            Entry *slot = probe(target, size - 1, old.key, hash);
            // Possible only when the caller asked for a size too small for the active entries.
            if (!slot) {
                abandon();
                return 1;
            }
            slot->key = old.key;
            slot->value = old.value;
            slot->hash = hash;
            slot->state = Entry::Active;
            ++placed;
        }
    } catch (...) {
        abandon();
        throw;
    }

    // The old array goes only after every entry is placed, and while `mask` still gives its slot
    // count.
    if (slots != embedded_slots)
        release_slots(slots, mask + 2);
    slots = target;
    mask = size - 1;
    used = placed;
    fill = placed;
    return 2;
}

template <class K, class V, class H>
void QXHashTable<K, V, H>::remove(const K &key)
{
    if (!has_key(key))
        return;
    Entry *slot = lookup(key, hash_function(key, mask + 1));
    if (slot->state == Entry::Active) {
        --used;
        // The slot must not become empty, as that would cut off keys stored beyond it. With int
        // keys 7 and 15 at size 8, both start at slot 7 and 15 goes on to slot 3; an empty slot 7
        // would end the search for 15 too early. `fill` stays as it is, since the slot still
        // lengthens probes.
        slot->state = Entry::Deleted;
    }
}

template <class K, class V, class H>
V &QXHashTable<K, V, H>::operator[](const K &key)
{
    Entry *slot = get(key);
    if (!slot) {
        insert(key, V());
        // Looked up again because the insertion may have rebuilt the table and moved the entry.
        // For the same reason the returned reference must not be kept across later insertions.
        slot = get(key);
        if (!slot)
            throw QXHashTableException("Internal lookup error during operator[].");
    }
    return slot->value;
}

template <class K, class V, class H>
void QXHashTable<K, V, H>::clear()
{
    // Released before `mask` is reset, since the slot count comes from it.
    if (slots != embedded_slots)
        release_slots(slots, mask + 2);
    used = 0;
    fill = 0;
    mask = 7;
    slots = embedded_slots;
    // The ninth slot is never occupied and needs no reset. Old keys and values stay in the
    // embedded slots until they are overwritten or the table is destroyed.
    for (uint64_t i = 0; i < 8; ++i)
        embedded_slots[i].state = Entry::Empty;
}

template <class K, class V, class H>
QXHashTableEntry_Iterator<K, V> QXHashTable<K, V, H>::begin() const
{
    uint64_t i = 0;
    // In an empty table the scan runs to mask + 1, which is the end position, so begin equals end.
    while (i <= mask && slots[i].state != Entry::Active)
        ++i;
    return Iterator(slots, mask + 2, i);
}

template <class K, class V, class H>
QXHashTableEntry_Iterator<K, V> QXHashTable<K, V, H>::end() const
{
    return Iterator(slots, mask + 2, mask + 1);
}

template <class K, class V, class H>
QXHashTableEntry_Iterator<K, V> QXHashTable<K, V, H>::begin()
{
    // The cast picks the const overload; without it this would call itself forever.
    return static_cast<const QXHashTable &>(*this).begin();
}

template <class K, class V, class H>
QXHashTableEntry_Iterator<K, V> QXHashTable<K, V, H>::end()
{
    return static_cast<const QXHashTable &>(*this).end();
}

template <class K, class V, class H>
bool QXHashTable<K, V, H>::operator==(const QXHashTable &other) const
{
    // With equal counts and unique keys, finding each of our keys in the other table proves that
    // it holds no extra ones, so one direction is enough.
    if (used != other.used)
        return false;
    for (uint64_t i = 0; i <= mask; ++i) {
        const Entry &slot = slots[i];
        if (slot.state != Entry::Active)
            continue;
        // The other table hashes the key at its own size, so tables of different sizes compare
        // correctly.
        const Entry *theirs = other.get(slot.key);
        if (!theirs || !(theirs->value == slot.value))
            return false;
    }
    return true;
}

template <class K, class V, class H>
bool QXHashTable<K, V, H>::operator!=(const QXHashTable &other) const
{
    return !(*this == other);
}

template <class K, class V, class H>
std::ostream &QXHashTable<K, V, H>::WriteTable(std::ostream &stream) const
{
    stream << "<QXHashTable>";
    // Each entry brings its own line breaks, so an empty table prints the two tags side by side on
    // one line.
    for (uint64_t i = 0; i <= mask; ++i)
        if (slots[i].state == Entry::Active)
            slots[i].WriteEntry(stream);
    return stream << "</QXHashTable>";
}

template <class K, class V, class H>
std::ostream &operator<<(std::ostream &stream, const QXHashTable<K, V, H> &table)
{
    return table.WriteTable(stream);
}

} // namespace QXHashTables

#endif
