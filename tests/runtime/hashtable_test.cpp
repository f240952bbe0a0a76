/*
 * Checks an open-addressing hash table against hand-worked slot numbers, a std::unordered_map
 * model and injected failures. Small helpers read the slot array directly, so a test sees the
 * layout as well as the answers. Three fields carry the bookkeeping: used counts active entries,
 * fill counts active and deleted ones together, and mask is the slot count less one. The random
 * test repeats a full set of checks after each step, and the failure tests compare the table
 * before and after a throw. Allocation hooks are installed in a child process, so they do not stay
 * behind in this one.
 */
#include "runtime/QXHashTables/hashtable_members.h"

#include "brittle.h"
#include "expect_thrown.h"
#include "object_hooks.h"
#include "support/child.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

using QXHashTables::QXGenericHashFunction;
using QXHashTables::QXHashTable;
using runtimetest::Brittle;
using runtimetest::expect_thrown;

using TextTable = QXHashTable<std::string, std::string, QXGenericHashFunction<std::string>>;
using IntTable = QXHashTable<int, std::string, QXGenericHashFunction<int>>;
using FlagTable = QXHashTable<std::string, bool, QXGenericHashFunction<std::string>>;
using Entry = IntTable::Entry;

// Walks from begin() to end(), so the keys come in slot order, not in the order they were stored.
// Equal tables can give different lists, which the equality test relies on.
template <class Table>
auto keys_in_order(const Table &t)
{
    std::vector<std::decay_t<decltype(t.slots[0].key)>> keys;
    for (auto it = t.begin(); it != t.end(); it++)
        keys.push_back(it.GetKey());
    return keys;
}

// Counts slots 0 to mask and leaves out the extra slot behind them, so active plus deleted slots
// can be compared with fill.
template <class Table>
uint64_t slots_in_state(const Table &t, int32_t state)
{
    uint64_t n = 0;
    for (uint64_t i = 0; i <= t.mask; ++i)
        n += t.slots[i].state == state;
    return n;
}

// Gives the index of the key's slot, or -1 when get() answers null. The index holds only until the
// next rebuild, which places the entries afresh.
template <class Table>
int64_t slot_of(const Table &t, const decltype(t.slots[0].key) &key)
{
    const auto *slot = t.get(key);
    return slot ? slot - t.slots : -1;
}

TEST(HashFunctions, TheStringHashDependsOnTheSize)
{
    const QXGenericHashFunction<std::string> text;
    const QXGenericHashFunction<char *> chars;
    // The size takes part in the hash and is no mere final reduction: "abc" gives 3 for size 16,
    // and 3 mod 8 is 3, yet the hash for size 8 is 0.
    struct Case {
        std::string key;
        unsigned long size;
        uint64_t hash;
    } cases[] = {
        {"abc", 8, 0},
        {"abc", 16, 3},
        {"abc", 32, 31},
        {"\xE9", 8, 1},     // the byte counts as -23
        {"\xE9", 512, 489}, // not 233
        {"", 8, 0},
        {std::string("a\0b", 3), 8, 97 % 8}, // hashed up to the NUL
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key + " at " + std::to_string(c.size));
        // Both functors must agree on each row. A char pointer carries no length, so the string
        // form has to stop at the NUL as well. The byte 0xE9 is -23 as a signed char, and -23
        // modulo 512 is 489.
        EXPECT_EQ(text(c.key, c.size), c.hash);
        EXPECT_EQ(chars(c.key.c_str(), c.size), c.hash);
    }
}

TEST(HashFunctions, NumbersAndPointersHashToThemselves)
{
    // The int is sign-extended to 64 bits, so -7 becomes 2^64 - 7, which is UINT64_MAX - 6. The
    // size argument does not reduce it.
    EXPECT_EQ(QXGenericHashFunction<int>()(-7, 8), UINT64_MAX - 6);
    EXPECT_EQ(QXGenericHashFunction<int>()(12, 8), 12u);
    int x;
    void *p = &x;
    EXPECT_EQ(QXGenericHashFunction<void *>()(p, 8), reinterpret_cast<uintptr_t>(p));
    EXPECT_EQ(QXGenericHashFunction<unsigned long>()(~0ul - 1, 8), ~0ul - 1);
}

TEST(HashTable, ANewTableIsEmptyInItsEmbeddedSlots)
{
    TextTable t;
    EXPECT_EQ(t.mask, 7u);
    EXPECT_EQ(t.slots, t.embedded_slots);
    EXPECT_EQ(t.used, 0u);
    EXPECT_EQ(t.fill, 0u);
    EXPECT_TRUE(t.begin() == t.end());
    EXPECT_FALSE(t.has_key(""));
    EXPECT_FALSE(t.has_key("abc"));
    EXPECT_EQ(t.get("abc"), nullptr);
    std::ostringstream out;
    t.WriteTable(out);
    EXPECT_EQ(out.str(), "<QXHashTable></QXHashTable>");
}

// The probe visits its slots in a fixed order; each answer is marked
// occupied by another key, so the next lookup shows the next slot.
TEST(HashTable, ProbeOrder)
{
    // For hash 0 each next slot is 5 * i + 1 modulo 8: 0, 1, 6, then 31 mod 8 = 7, and so on. Hash
    // 13 starts at 13 mod 8 = 5, and the first step also adds the hash: 5 * 5 + 13 + 1 = 39, slot
    // 7. After that 5 * 7 + 1 = 36 gives slot 4. The second visit to slot 5 is not listed.
    struct Case {
        uint64_t hash;
        std::vector<int64_t> slots; // first visits, in order
    } cases[] = {
        {0, {0, 1, 6, 7, 4, 5, 2, 3}},
        {13, {5, 7, 4, 2, 3, 0, 1, 6}}, // 5, 7, 4, 5, 2, 3, 0, 1, 6
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.hash);
        IntTable t;
        for (int64_t want : c.slots) {
            Entry *slot = t.lookup(1000, c.hash);
            ASSERT_NE(slot, nullptr);
            EXPECT_EQ(slot - t.slots, want);
            slot->state = Entry::Active;
            // The stored hash differs from both 0 and 13, so no later lookup can take this slot
            // for a match.
            slot->hash = 99;
        }
        // With every slot taken, the probe gives up instead of going round.
        EXPECT_EQ(t.lookup(1000, c.hash), nullptr);
    }
}

TEST(HashTable, TheProbeAnswersTheFirstDeletedSlotItPassed)
{
    IntTable t;
    t.slots[0].state = Entry::Deleted;
    t.slots[1].state = Entry::Deleted;
    // Hash 0 visits slots 0, 1 and 6. Answering slot 0 instead of the empty slot 6 lets a store
    // reuse a deleted slot without raising fill.
    EXPECT_EQ(t.lookup(1000, 0), &t.slots[0]);
    t.slots[0].state = Entry::Active;
    EXPECT_EQ(t.lookup(1000, 0), &t.slots[1]);
    // A key is found past deleted slots.
    t.slots[6] = Entry();
    t.slots[6].key = 1000;
    t.slots[6].hash = 0;
    t.slots[6].state = Entry::Active;
    EXPECT_EQ(t.lookup(1000, 0), &t.slots[6]);
    // Hash 8 starts at slot 0, then 8 + 1 = 9 gives slot 1 and 5 * 1 + 1 gives slot 6. The key
    // there is equal but its stored hash is 0, so it is passed over. Slot 7 is empty and ends the
    // search, and the deleted slot 1 is the answer.
    EXPECT_EQ(t.lookup(1000, 8), &t.slots[1]); // same slot path start, other hash
}

TEST(HashTable, GrowthComesWithTheStoreThatReachesTwoThirds)
{
    // Growth comes when 3 * fill reaches 2 * size: in 8 slots, five entries give 15 against 16 and
    // the sixth gives 18. The new sizes fit the smallest power of two above four times the
    // entries: 4 * 6 = 24 leads to 32, 4 * 22 = 88 to 128.
    const std::map<int, uint64_t> growth{{6, 32},     {22, 128},     {86, 512},      {342, 2048},
                                         {1366, 8192}, {5462, 32768}, {21846, 131072}};
    IntTable t;
    uint64_t size = 8;
    for (int k = 1; k <= 22000; ++k) {
        // The multiples are distinct and fit an int (22000 * 7919 is about 174 million), so each
        // store adds a new key.
        t.insert(k * 7919, "v");
        auto g = growth.find(k);
        if (g != growth.end())
            size = g->second;
        ASSERT_EQ(t.mask + 1, size) << "after key " << k;
        ASSERT_EQ(t.slots == t.embedded_slots, size == 8);
    }
    EXPECT_EQ(t.used, 22000u);
    EXPECT_EQ(t.fill, 22000u);
}

TEST(HashTable, ReplacingAValueKeepsCountsAndOrder)
{
    // Four keys stay below the sixth store that would rebuild eight slots, so slot numbers and
    // order remain comparable through the whole test.
    TextTable t;
    for (const char *k : {"one", "two", "three", "four"})
        t.insert(k, "x");
    const auto order = keys_in_order(t);
    const uint64_t fill = t.fill;
    t.insert("two", "y");
    EXPECT_EQ(t.get("two")->value, "y");
    EXPECT_EQ(t.used, 4u);
    EXPECT_EQ(t.fill, fill);
    EXPECT_EQ(keys_in_order(t), order);

    // A removed key comes back into its deleted slot.
    const int64_t slot = slot_of(t, "three");
    t.remove("three");
    // Only used goes down. The deleted slot still counts in fill, because searches for keys stored
    // beyond it must be able to pass it.
    EXPECT_EQ(t.used, 3u);
    EXPECT_EQ(t.fill, fill);
    EXPECT_FALSE(t.has_key("three"));
    EXPECT_EQ(t.slots[slot].state, TextTable::Entry::Deleted);
    t.remove("three"); // absent: nothing changes
    t.remove("absent");
    EXPECT_EQ(t.used, 3u);
    t.insert("three", "z");
    EXPECT_EQ(slot_of(t, "three"), slot);
    EXPECT_EQ(t.used, 4u);
    EXPECT_EQ(t.fill, fill);
}

TEST(HashTable, FiveRemovalsThenANewKeyRebuildsInTheEmbeddedSlots)
{
    IntTable t;
    for (int k = 0; k < 5; ++k) // slots 0 to 4
        t.insert(k, "v");
    for (int k = 0; k < 5; ++k)
        t.remove(k);
    EXPECT_EQ(t.fill, 5u);
    EXPECT_EQ(t.used, 0u);

    IntTable reuse; // the same history, and a key whose probe meets slot 0 first
    for (int k = 0; k < 5; ++k)
        reuse.insert(k, "v");
    for (int k = 0; k < 5; ++k)
        reuse.remove(k);
    // 8 mod 8 is 0, a deleted slot, and the probe answers it although it has to run on to the
    // empty slot 6. A deleted slot turning active leaves fill at 5, so no rebuild follows.
    reuse.insert(8, "w");
    EXPECT_EQ(slot_of(reuse, 8), 0);
    EXPECT_EQ(reuse.fill, 5u);
    EXPECT_EQ(reuse.used, 1u);

    t.insert(5, "w"); // slot 5 is empty: fill reaches 6 of 8
    EXPECT_EQ(t.slots, t.embedded_slots);
    EXPECT_EQ(t.mask, 7u);
    // The rebuild is sized by the one live entry, not by the fill of 6, so eight slots are enough.
    // It drops the five deleted slots, and fill and used meet at 1.
    EXPECT_EQ(t.fill, 1u);
    EXPECT_EQ(t.used, 1u);
    EXPECT_EQ(slots_in_state(t, Entry::Deleted), 0u);
    EXPECT_EQ(t.get(5)->value, "w");
}

TEST(HashTable, KeysCompareInFull)
{
    TextTable t;
    const std::string with_nul("a\0b", 3);
    t.insert("a", "plain");
    // Hashing stops at the NUL, so both keys share a hash and a first slot. They stay apart
    // because the comparison takes the whole string with its length; comparing as C strings would
    // replace the first value.
    t.insert(with_nul, "with nul");
    EXPECT_EQ(t.used, 2u);
    EXPECT_EQ(t.get("a")->hash, t.get(with_nul)->hash);
    EXPECT_EQ(t.get("a")->value, "plain");
    EXPECT_EQ(t.get(with_nul)->value, "with nul");

    IntTable n;
    n.insert(-7, "minus seven");
    // The low three bits of 2^64 - 7 are 1, and with mask 7 they choose the slot.
    EXPECT_EQ(slot_of(n, -7), 1);
    EXPECT_EQ(n.get(-7)->hash, UINT64_MAX - 6);
}

TEST(HashTable, IndexingAnAbsentKeyStoresTheDefault)
{
    FlagTable seen;
    // Reading an absent key through operator[] is a store: it adds the value type's default, here
    // false, and raises used. Code that only asks needs has_key() or get().
    EXPECT_FALSE(seen["example.org"]);
    EXPECT_TRUE(seen.has_key("example.org"));
    EXPECT_EQ(seen.used, 1u);
    seen["example.org"] = true;
    EXPECT_TRUE(seen.get("example.org")->value);

    IntTable texts;
    texts[-2] = "Name or service not known";
    EXPECT_EQ(texts[-2], "Name or service not known");
    EXPECT_EQ(texts[5], "");
    EXPECT_EQ(texts.used, 2u);
}

TEST(HashTable, TextForm)
{
    TextTable t;
    t.insert("b", "2"); // slot 2
    t.insert("a", "1"); // slot 1
    const std::string entry_a = "\n\t<QXHashTableEntry>\n\t\t<K>a</K>\n\t\t<V>1</V>\n\t</QXHashTableEntry>\n";
    const std::string entry_b = "\n\t<QXHashTableEntry>\n\t\t<K>b</K>\n\t\t<V>2</V>\n\t</QXHashTableEntry>\n";
    std::ostringstream table, shifted, entry;
    t.WriteTable(table);
    // Entries are written in slot order, so "a" (97 mod 8 = 1) comes before "b" (98 mod 8 = 2)
    // although it was stored later.
    EXPECT_EQ(table.str(), "<QXHashTable>" + entry_a + entry_b + "</QXHashTable>");
    shifted << t;
    EXPECT_EQ(shifted.str(), table.str());
    entry << *t.get("b");
    EXPECT_EQ(entry.str(), entry_b);

    // A pointer key is written in the stream's pointer notation.
    int x;
    QXHashTable<void *, int, QXGenericHashFunction<void *>> by_address;
    by_address.insert(&x, 7);
    std::ostringstream pointer, written;
    pointer << static_cast<void *>(&x);
    written << by_address;
    EXPECT_EQ(written.str(), "<QXHashTable>\n\t<QXHashTableEntry>\n\t\t<K>" + pointer.str() +
                                 "</K>\n\t\t<V>7</V>\n\t</QXHashTableEntry>\n</QXHashTable>");
}

// Checks everything a table must agree on with its model.
void expect_matches(const TextTable &t, const std::unordered_map<std::string, std::string> &model)
{
    // A wrong count ends the checks at once. The ASSERT macros return from the function, which is
    // why it must be void.
    ASSERT_EQ(t.used, model.size());
    EXPECT_EQ(slots_in_state(t, TextTable::Entry::Active), t.used);
    EXPECT_EQ(slots_in_state(t, TextTable::Entry::Active) + slots_in_state(t, TextTable::Entry::Deleted),
              t.fill);
    // A store that brought fill to two thirds would have rebuilt the table. The bound also leaves
    // an empty slot, which ends the search for an absent key.
    EXPECT_LT(3 * t.fill, 2 * (t.mask + 1));
    // This extra slot is where end() stands, so no entry may ever be placed in it.
    EXPECT_EQ(t.slots[t.mask + 1].state, TextTable::Entry::Empty);
    std::unordered_map<std::string, std::string> seen;
    for (auto it = t.begin(); it != t.end(); it++)
        seen.emplace(it.GetKey(), *it);
    // emplace ignores a key it meets twice, so a duplicated entry would leave fewer keys here than
    // the model has.
    EXPECT_EQ(seen, model);
    for (const auto &[k, v] : model) {
        const auto *slot = t.get(k);
        ASSERT_NE(slot, nullptr) << k;
        EXPECT_EQ(slot->value, v);
    }
    TextTable copy(t);
    EXPECT_TRUE(copy == t);
    EXPECT_TRUE(t == copy);
    EXPECT_FALSE(copy != t);
    EXPECT_EQ(copy.fill, copy.used);
}

TEST(HashTable, RandomisedAgainstAModel)
{
    // The fixed seed repeats the same operations on each run, so a reported step can be reached
    // again.
    std::mt19937 rng(36);
    TextTable t;
    std::unordered_map<std::string, std::string> model;
    for (int step = 0; step < 4000; ++step) {
        // Few key lengths and a narrow alphabet: many equal hashes, many
        // keys that come back after their removal.
        const int span = step < 2000 ? 400 : 40;
        const std::string key = "k" + std::to_string(rng() % span);
        const int op = rng() % 100;
        if (op < 55) {
            const std::string value = std::to_string(rng());
            t.insert(key, value);
            model[key] = value;
        } else if (op < 90) {
            t.remove(key);
            model.erase(key);
        } else if (op < 99) {
            // Both sides store a default for an absent key, which keeps the model in step with the
            // table.
            EXPECT_EQ(t[key], model[key]);
        } else {
            t.clear();
            model.clear();
            EXPECT_EQ(t.mask, 7u);
            EXPECT_EQ(t.slots, t.embedded_slots);
        }
        ASSERT_NO_FATAL_FAILURE(expect_matches(t, model)) << "step " << step;
        // The macro above stops for fatal failures only. This stops after a failed EXPECT too, so
        // later steps do not repeat it.
        if (::testing::Test::HasFailure())
            return;
    }
}

TEST(HashTable, EqualityIgnoresOrderAndDeletedSlots)
{
    TextTable forward, backward;
    std::vector<std::string> keys;
    for (int i = 0; i < 40; ++i)
        keys.push_back("key" + std::to_string(i));
    for (const auto &k : keys)
        forward.insert(k, k + "!");
    for (auto k = keys.rbegin(); k != keys.rend(); ++k)
        backward.insert(*k, *k + "!");
    // This is the premise of the test: with equal layouts, the equality below would say nothing
    // about order. Colliding keys take their slots by who came first.
    EXPECT_NE(keys_in_order(forward), keys_in_order(backward));
    EXPECT_TRUE(forward == backward);
    EXPECT_FALSE(forward != backward);

    backward.insert("key3", "other");
    EXPECT_FALSE(forward == backward);
    EXPECT_TRUE(forward != backward);
    backward.insert("key3", "key3!");
    backward.insert("key40", "key40!");
    EXPECT_FALSE(forward == backward);
    backward.remove("key40");
    EXPECT_TRUE(forward == backward);

    // A copy carries no deleted slots.
    EXPECT_GT(backward.fill, backward.used);
    const TextTable copy(backward);
    EXPECT_EQ(copy.fill, copy.used);
    EXPECT_EQ(slots_in_state(copy, TextTable::Entry::Deleted), 0u);
    EXPECT_TRUE(copy == backward);
}

TEST(HashTable, ClearGoesBackToEightSlots)
{
    TextTable t;
    for (int i = 0; i < 100; ++i)
        t.insert(std::to_string(i), "v");
    // The 86th key took the table to 512 slots. Had it never left the embedded ones, clear() would
    // have nothing to go back from.
    ASSERT_GT(t.mask, 7u);
    t.clear();
    EXPECT_EQ(t.mask, 7u);
    EXPECT_EQ(t.slots, t.embedded_slots);
    EXPECT_EQ(t.used, 0u);
    EXPECT_EQ(t.fill, 0u);
    EXPECT_TRUE(t.begin() == t.end());
    EXPECT_FALSE(t.has_key("5"));
    t.insert("5", "again");
    EXPECT_EQ(t.get("5")->value, "again");
}

TEST(HashTable, ResizeForTooFewSlotsChangesNothing)
{
    IntTable t;
    for (int k = 0; k < 20; ++k)
        t.insert(k, std::to_string(k));
    const auto order = keys_in_order(t);
    const uint64_t mask = t.mask;
    // The answer 1 means that nothing changed, and 2 further down means that the table was
    // rebuilt.
    EXPECT_EQ(t.resize(0), 1); // 20 entries do not go into 8 slots
    EXPECT_EQ(t.mask, mask);
    EXPECT_EQ(keys_in_order(t), order);
    EXPECT_EQ(t.used, 20u);
    // No power of two above this request fits in 64 bits, and it ends in the same exception as a
    // failed allocation. The table must not have been touched by then.
    expect_thrown<QXExceptions::QXOutOfMemoryException>("Unable to allocate space for new table.", [&] { t.resize(~0ul); });
    EXPECT_EQ(t.mask, mask);
    EXPECT_EQ(t.get(19)->value, "19");
    EXPECT_EQ(t.resize(30), 2); // rebuilt at 32
    EXPECT_EQ(t.mask, 31u);
    EXPECT_EQ(t.used, 20u);
}

// Where the iterator stands for one row of the error table.
enum class At { NoSlots, End, InactiveSlot };

TEST(HashTableIterator, ErrorTable)
{
    // The operators look only at the position, while GetKey and GetValue also demand an active
    // entry. So * still answers on a removed entry where GetKey throws.
    struct Cell {
        const char *operation;
        At at;
        const char *message; // null: no exception
    } cells[] = {
        {"++", At::NoSlots, "Iterator not ready to increment."},
        {"++", At::End, "Iterator at end."},
        {"++", At::InactiveSlot, nullptr}, // skipped to the next active slot
        {"*", At::NoSlots, "Iterator not ready to dereference."},
        {"*", At::End, "Iterator at end."},
        {"*", At::InactiveSlot, nullptr}, // the slot's value
        {"GetKey", At::NoSlots, "Iterator not ready to get key."},
        {"GetKey", At::End, "Iterator refers to invalid table entry."},
        {"GetKey", At::InactiveSlot, "Iterator refers to invalid table entry."},
        {"GetValue", At::NoSlots, "Iterator not ready to get value."},
        {"GetValue", At::End, "Iterator refers to invalid table entry."},
        {"GetValue", At::InactiveSlot, "Iterator refers to invalid table entry."},
    };
    const std::map<std::string, std::function<void(TextTable::Iterator &)>> operations{
        {"++", [](TextTable::Iterator &it) { it++; }},
        {"*", [](TextTable::Iterator &it) { (void)*it; }},
        {"GetKey", [](TextTable::Iterator &it) { (void)it.GetKey(); }},
        {"GetValue", [](TextTable::Iterator &it) { (void)it.GetValue(); }},
    };
    for (const Cell &cell : cells) {
        SCOPED_TRACE(std::string(cell.operation) + " at " + std::to_string(int(cell.at)));
        TextTable t;
        t.insert("a", "first");  // slot 1
        t.insert("b", "second"); // slot 2
        TextTable::Iterator it;
        if (cell.at == At::End)
            it = t.end();
        if (cell.at == At::InactiveSlot) {
            // The iterator is taken first and the entry removed after; the other way round,
            // begin() would already stand on slot 2.
            it = t.begin();
            t.remove("a");
        }
        try {
            operations.at(cell.operation)(it);
            EXPECT_EQ(cell.message, nullptr) << "nothing thrown";
        } catch (const QXExceptions::QXIteratorException &e) {
            ASSERT_NE(cell.message, nullptr) << e.message;
            EXPECT_EQ(e.message, cell.message);
        }
    }
}

TEST(HashTableIterator, WalksActiveSlotsAndStopsAtTheEnd)
{
    TextTable t;
    t.insert("a", "first");
    t.insert("b", "second");
    t.insert("c", "third");
    auto it = t.begin();
    t.remove("a");
    EXPECT_EQ(*it, "first"); // a removed slot keeps its value
    EXPECT_EQ(it.GetEntry(), &t.slots[1]);
    // There is no copy of the old position, so an expression such as *it++ reads the next entry,
    // not the current one.
    EXPECT_EQ(&it++, &it); // the increment answers the iterator itself
    EXPECT_EQ(it.GetKey(), "b");
    it++;
    EXPECT_EQ(it.GetValue(), "third");
    it++;
    EXPECT_TRUE(it == t.end());
    EXPECT_EQ(it.index, 8u);
    // Eight slots and the extra one make 9, and index 8 is the extra one.
    EXPECT_EQ(it.slot_count, 9u);

    // A position past the end has no slot.
    TextTable::Iterator beyond(t.slots, 9, 9);
    expect_thrown<QXExceptions::QXIteratorException>("Iterator does not point to valid hash table entry.", [&] { (void)*beyond; });
    expect_thrown<QXExceptions::QXIteratorException>("Iterator at end.", [&] { beyond++; });
    expect_thrown<QXExceptions::QXIteratorException>("Iterator refers to invalid table entry.", [&] { (void)beyond.GetKey(); });

    EXPECT_TRUE(TextTable::Iterator() == TextTable::Iterator());
    // The slot count takes part in equality: the same array and index with counts of 9 and 33 are
    // different positions.
    EXPECT_TRUE(TextTable::Iterator(t.slots, 9, 3) != TextTable::Iterator(t.slots, 33, 3));
    EXPECT_EQ(TextTable::Iterator().GetEntry(), nullptr);
}

using BrittleTable = QXHashTable<int, Brittle, QXGenericHashFunction<int>>;

// Holds what a failed store must leave unchanged. Values are kept as plain ints, so comparing
// snapshots copies no Brittle. The slot pointer is left out, because after a failed rebuild the
// table may go on in another array.
struct Snapshot {
    uint64_t used, fill, mask;
    std::vector<std::pair<int, int>> entries; // in slot order
    explicit Snapshot(const BrittleTable &t) : used(t.used), fill(t.fill), mask(t.mask)
    {
        for (auto it = t.begin(); it != t.end(); it++)
            entries.emplace_back(it.GetKey(), it.GetValue().v);
    }
    bool operator==(const Snapshot &o) const
    {
        return used == o.used && fill == o.fill && mask == o.mask && entries == o.entries;
    }
};

TEST(HashTable, ACopyThatThrowsPartWayThroughARebuildLosesNothing)
{
    // Five entries; the sixth store copies its value and rebuilds, copying
    // six values: every copy in turn fails once.
    for (int failing = 1; failing <= 8; ++failing) {
        SCOPED_TRACE(failing);
        BrittleTable t;
        for (int k = 0; k < 5; ++k)
            t.insert(k * 3, Brittle(k));
        const Snapshot before(t);
        Brittle::countdown = failing;
        try {
            t.insert(100, Brittle(100));
        } catch (const std::runtime_error &) {
        }
        // Zero means that the chosen copy was reached, so this must be read before the countdown
        // is disarmed. Seven copies are made in all, and failing = 8 leaves it at 1.
        const bool threw = Brittle::countdown == 0;
        Brittle::countdown = 0;
        EXPECT_EQ(threw, failing <= 7);
        if (threw) {
            // The value may have been copied before the rebuild failed, so the counts and the
            // lookup must both show that the new entry is gone again.
            EXPECT_TRUE(Snapshot(t) == before);
            EXPECT_FALSE(t.has_key(100));
        } else {
            EXPECT_EQ(t.mask, 31u);
            EXPECT_EQ(t.get(100)->value.v, 100);
        }
        for (int k = 0; k < 5; ++k)
            ASSERT_NE(t.get(k * 3), nullptr);
    }

    // A rebuild within the embedded slots (five keys stored and removed,
    // then a sixth) copies the nine slots aside and the new entry back:
    // every copy in turn fails once, and the table keeps working on its
    // copy of the slots.
    for (int failing = 1; failing <= 12; ++failing) {
        SCOPED_TRACE(failing);
        BrittleTable t;
        for (int k = 0; k < 5; ++k)
            t.insert(k, Brittle(k));
        for (int k = 0; k < 5; ++k)
            t.remove(k);
        const Snapshot before(t);
        Brittle::countdown = failing;
        bool threw = false;
        try {
            t.insert(5, Brittle(5));
        } catch (const std::runtime_error &) {
            threw = true;
        }
        Brittle::countdown = 0;
        // One copy of the value, nine aside and one back make eleven, so the twelfth round goes
        // through.
        EXPECT_EQ(threw, failing <= 11);
        if (threw) {
            EXPECT_TRUE(Snapshot(t) == before);
            EXPECT_FALSE(t.has_key(5));
        } else {
            EXPECT_EQ(t.fill, 1u);
            EXPECT_EQ(t.slots, t.embedded_slots);
            EXPECT_EQ(t.get(5)->value.v, 5);
        }
        // Fourteen more keys force a growth, which shows that a table left on its copied slots can
        // still rebuild. Key 5 is the fifteenth entry if its store succeeded.
        for (int k = 6; k < 20; ++k)
            t.insert(k, Brittle(k));
        EXPECT_EQ(t.used, threw ? 14u : 15u);
        EXPECT_EQ(t.get(19)->value.v, 19);
    }
}

TEST(HashTableAllocation, EveryArrayGoesBackThroughTheHooks)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void([] {
        runtimetest::install_recording_hooks();
        auto *t = new TextTable;
        EXPECT_EQ(runtimetest::hook_record().handed_out.size(), 1u);
        for (int i = 0; i < 30; ++i)
            t->insert(std::to_string(i), "v"); // grows to 32, then to 128
        EXPECT_EQ(runtimetest::hook_record().handed_out.size(), 3u);
        // The 32-slot array went back when the 128-slot one took over. The table object and its
        // current array remain.
        EXPECT_EQ(testsupport::alloc_stats().live, 2);
        for (int i = 0; i < 30; ++i)
            t->remove(std::to_string(i));
        t->insert("x", "v");
        t->resize(0); // back to the embedded slots
        EXPECT_EQ(t->slots, t->embedded_slots);
        EXPECT_EQ(testsupport::alloc_stats().live, 1);
        delete t;
        EXPECT_TRUE(runtimetest::every_allocation_released());
    }));
}

TEST(HashTableAllocation, AGrowthThatCannotAllocateLeavesTheTableAsItWas)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void([] {
        // The argument makes the first hooked allocation fail. The table is a local variable and
        // starts in its own slots, so that allocation is the growth at the sixth key.
        runtimetest::install_recording_hooks(1);
        {
            TextTable t;
            for (const char *k : {"a", "b", "c", "d", "e"})
                t.insert(k, k);
            const auto order = keys_in_order(t);
            expect_thrown<QXExceptions::QXOutOfMemoryException>("Unable to allocate space for new table.", [&] { t.insert("f", "f"); });
            EXPECT_EQ(t.mask, 7u);
            EXPECT_EQ(t.used, 5u);
            EXPECT_EQ(t.fill, 5u);
            EXPECT_FALSE(t.has_key("f"));
            EXPECT_EQ(keys_in_order(t), order);
            t.insert("f", "f"); // the next allocation succeeds
            EXPECT_EQ(t.mask, 31u);
            EXPECT_EQ(t.get("f")->value, "f");
        }
        {
            // The rebuild within the embedded slots needs a copy of them.
            runtimetest::install_recording_hooks(1);
            IntTable t;
            for (int k = 0; k < 5; ++k)
                t.insert(k, "v");
            for (int k = 0; k < 5; ++k)
                t.remove(k);
            expect_thrown<QXExceptions::QXOutOfMemoryException>("Unable to allocate space for new table.", [&] { t.insert(5, "w"); });
            EXPECT_EQ(t.fill, 5u);
            EXPECT_EQ(t.used, 0u);
            EXPECT_FALSE(t.has_key(5));
        }
        EXPECT_TRUE(runtimetest::every_allocation_released());
    }));
}

} // namespace
