// The hash table of the class library: an open-addressing table from keys K
// to values V, hashed by a functor H (hash_functions.h), holding copies of
// both in its own slots.
//
// Slots. A slot array of size + 1 slots; the size is a power of two, at
// least 8. Probing addresses the first `size` slots only; the last is never
// occupied and is the end iterator's position. A table of size 8 uses the
// nine slots inside the table object; larger ones a heap array taken from
// and given back to the object hooks. Slots are constructed with their array
// (key and value default-constructed, state empty); storing assigns into the
// slot's key and value, and removing or clearing changes only the state.
//
// Probe. From i = hash AND mask, then i = 5 i + perturb + 1 with perturb =
// hash shifted right by 5 after every step. An empty slot ends the probe (at
// the first deleted slot passed, when there was one); an active slot ends it
// when its stored hash and then its key are equal.
//
// Growth. After every store that leaves 3 fill >= 2 size, the table is
// rebuilt for 4 used entries (2 used from 30000 entries up): the smallest
// power of two above that, 8 below 8. A rebuild walks the old slots from 0
// up and places every active entry again, hashed at the new size, so the
// slot order, which is the iteration order, follows from the hashes and the
// history of stores, removals and rebuilds. A rebuild drops deleted slots;
// it fills the new slots completely before the table switches to them, so a
// failure part-way leaves the table as it was.
//
// Iterators are bare positions: a rebuild, `clear` and the table's
// destruction end every iterator made before them.
//
// This header declares the templates; hashtable_members.h defines their
// members, and each user's instantiation file instantiates the members it
// needs (hashtable_std.cpp for the standard key and value types).
#ifndef VELOTRIX_RUNTIME_QXHASHTABLES_HASHTABLE_H
#define VELOTRIX_RUNTIME_QXHASHTABLES_HASHTABLE_H

#include "base/qxobject.h"
#include "runtime/QXHashTables/hash_functions.h"

#include <cstdint>
#include <ostream>

namespace QXHashTables {

// One slot. `hash` is the functor's result for `key` at the table size when
// the entry was stored.
template <class K, class V>
class QXHashTableEntry : public QXMemoryAllocator::QXObject {
public:
    static constexpr int32_t Empty = 0;
    static constexpr int32_t Active = 1;
    static constexpr int32_t Deleted = 2;

    // The text form of one entry, for WriteTable.
    std::ostream &WriteEntry(std::ostream &stream) const;

    K key{};
    V value{};
    uint64_t hash = 0;
    int32_t state = Empty;
};

// A position in a table's slot array. An iterator that no table made has no
// slots, and every access through it throws.
template <class K, class V>
class QXHashTableEntry_Iterator : public QXMemoryAllocator::QXObject {
public:
    using Entry = QXHashTableEntry<K, V>;

    QXHashTableEntry_Iterator() = default;
    QXHashTableEntry_Iterator(Entry *array, uint64_t count, uint64_t position)
        : slots(array), slot_count(count), index(position)
    {
    }

    bool operator==(const QXHashTableEntry_Iterator &other) const;
    bool operator!=(const QXHashTableEntry_Iterator &other) const;
    // The only increment: to the next active slot, or to the end position.
    QXHashTableEntry_Iterator &operator++(int);
    // The value at the position, whatever the slot's state.
    V &operator*() const;
    // The key and value of an active slot.
    const K &GetKey() const;
    V &GetValue() const;
    // The slot at the position, unchecked.
    Entry *GetEntry() const;

    Entry *slots = nullptr;  // the table's array when the iterator was made
    uint64_t slot_count = 0; // size + 1 of that table
    uint64_t index = 0;      // the end position is slot_count - 1

private:
    bool at_end() const { return slot_count > 0 && index == slot_count - 1; }
    bool has_slot() const { return index < slot_count; }
};

template <class K, class V, class H>
class QXHashTable : public QXMemoryAllocator::QXObject {
public:
    using Entry = QXHashTableEntry<K, V>;
    using Iterator = QXHashTableEntry_Iterator<K, V>;

    QXHashTable();
    // Inserts the other table's active entries in its slot order.
    QXHashTable(const QXHashTable &other);
    // A table is replaced by constructing a new one from the other.
    QXHashTable &operator=(const QXHashTable &other) = delete;
    ~QXHashTable() noexcept(false) override;

    // The slot holding `key`, or else the slot where it would be stored.
    Entry *lookup(const K &key, unsigned long hash) const;
    bool has_key(const K &key) const;
    // The active slot holding `key`, or null.
    Entry *get(const K &key) const;
    // Stores the pair (a present key takes the new value), then grows.
    void insert(const K &key, const V &value);
    // One store without growth: 2 stored, 1 no slot, 0 failure.
    int insert_helper(const K &key, const V &value);
    // Rebuilds for `entry_count` active entries: 0 nothing to do, 1 an
    // entry found no slot (the table is as it was), 2 rebuilt.
    int resize(unsigned long entry_count);
    // Marks the key's slot deleted; an absent key changes nothing.
    void remove(const K &key);
    // The stored value, a default one inserted first when the key is absent.
    V &operator[](const K &key);
    // Back to the empty table of 8 slots.
    void clear();
    Iterator begin();
    Iterator end();
    Iterator begin() const;
    Iterator end() const;
    // Equal counts, and every key of this table held by the other with an
    // equal value; slot order and deleted slots play no part.
    bool operator==(const QXHashTable &other) const;
    bool operator!=(const QXHashTable &other) const;
    // "<QXHashTable>", the entries in slot order, "</QXHashTable>".
    std::ostream &WriteTable(std::ostream &stream) const;

    uint64_t used;             // active entries
    uint64_t fill;             // slots not empty: active or deleted
    uint64_t mask;             // size - 1
    Entry *slots;              // embedded_slots or a heap array of size + 1
    Entry embedded_slots[9];   // the slots of a table of size 8
    H hash_function;

private:
    // The probe over any slot array: the answer, or null when every slot
    // has been passed without one (the table never leaves itself so full).
    Entry *probe(Entry *array, uint64_t array_mask, const K &key, uint64_t hash) const;
    // One store; on success the slot's index and its state before.
    int store(const K &key, const V &value, uint64_t *index, int32_t *before);
    uint64_t growth_count() const;
    static Entry *make_slots(uint64_t count);
    static Entry *copy_slots(const Entry *array, uint64_t count);
    static void release_slots(Entry *array, uint64_t count);
};

template <class K, class V, class H>
std::ostream &operator<<(std::ostream &stream, const QXHashTable<K, V, H> &table);
template <class K, class V>
std::ostream &operator<<(std::ostream &stream, QXHashTableEntry<K, V> &entry);

} // namespace QXHashTables

#endif
