/*
 * Checks the hash table and its typed values through both the public calls and the internal fields
 * mask, slots, filled, live and cursor. Table wraps one table with 32-bit helpers and shares
 * allocation counters with other tables alive at the same time, so a leak in one of them shows
 * when the last is destroyed. Fixed cases pin down slot order, growth, deletion and error codes;
 * random runs compare the table with standard maps, and injected allocation failures check that
 * refused stores change nothing. Tests that set a failure point must clear it, or wait until it
 * has passed, before relying on later allocations.
 */
#include "base/hashtable.h"
#include "support/alloc.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

using testsupport::alloc_stats;
using testsupport::reset_alloc;

// A table made with the counting allocator. The counters start afresh with
// the first table of a test; when the last one is destroyed nothing may be
// left allocated.
struct Table {
    // Counts the Table objects in existence. Only the first one resets the counters, because a
    // reset while another table holds blocks would lose track of them.
    static inline int alive = 0;
    qxhashtable *t;
    explicit Table(qxhashtable_hash_fn hash = qxhashtable_int_hashfunc)
    {
        if (alive++ == 0)
            reset_alloc();
        t = qxhashtable_new(testsupport::test_allocate, testsupport::test_release, hash, nullptr);
    }
    ~Table()
    {
        // The table must be destroyed before the count is read, since its record, marker and
        // entries are all still allocated up to here.
        qxhashtable_destroy(t);
        if (--alive == 0) {
            EXPECT_EQ(alloc_stats().live, 0);
        }
    }
    int set(int32_t key, int32_t value)
    {
        // 99 is not a code the table reports in these tests, so it shows up in a comparison if the
        // call leaves err unwritten.
        int err = 99;
        EXPECT_EQ(qxhashtable_set(t, &key, QX_TV_INT32, 0, &value, QX_TV_INT32, 0, &err), t);
        return err;
    }
    int del(int32_t key)
    {
        int err = 99;
        qxhashtable_delete(t, &key, QX_TV_INT32, 0, &err);
        return err;
    }
    // The result points at the table's own copy of the value, so it must not be used after that
    // entry is replaced or deleted.
    const int32_t *get(int32_t key) { return static_cast<int32_t *>(qxhashtable_get(t, &key, QX_TV_INT32, 0)); }
    std::vector<int32_t> order()
    {
        std::vector<int32_t> keys;
        int32_t code;
        uint64_t length;
        int err = 0;
        // The cursor lives in the table and stays where the last iteration left it. Without the
        // reset, a second call would begin at the end and return no keys.
        qxhashtable_iterate_reset(t);
        while (void *k = qxhashtable_iterate(t, &code, &length, &err)) {
            EXPECT_EQ(code, QX_TV_INT32);
            keys.push_back(*static_cast<int32_t *>(k));
        }
        // A null key alone does not tell why iteration stopped; code 100 confirms that it reached
        // the end.
        EXPECT_EQ(err, 100);
        return keys;
    }
    // Slot index of a 32-bit key, or -1.
    int64_t slot_of(int32_t key)
    {
        // The mask is the slot count minus one, so the loop includes it. Testing value first skips
        // empty and deleted slots, whose key must not be read as an integer. This works only for
        // tables whose keys are all 32-bit.
        for (uint64_t i = 0; i <= t->mask; ++i)
            if (t->slots[i].value && *static_cast<int32_t *>(typed_value_data(t->slots[i].key)) == key)
                return static_cast<int64_t>(i);
        return -1;
    }
};

// A new table uses the eight slots embedded in its own record, so no slot array is allocated until
// it outgrows them.
TEST(HashTable, NewTableIsEmpty)
{
    Table tb;
    ASSERT_NE(tb.t, nullptr);
    EXPECT_EQ(qxhashtable_size(tb.t), 0);
    EXPECT_EQ(tb.t->mask, 7u);
    EXPECT_EQ(tb.t->slots, tb.t->embedded);
    int32_t code;
    uint64_t length;
    int err = 0;
    EXPECT_EQ(qxhashtable_iterate(tb.t, &code, &length, &err), nullptr);
    EXPECT_EQ(err, 100);
    // The end position is one past the last slot, index 7.
    EXPECT_EQ(tb.t->cursor, 8u);
    // The starting value 5 shows that the call writes a zero count even when it returns no array.
    int64_t count = 5;
    EXPECT_EQ(qxhashtable_get_keys(tb.t, &count), nullptr);
    EXPECT_EQ(count, 0);
    int32_t *codes;
    uint64_t *lengths;
    EXPECT_EQ(qxhashtable_get_keys_with_type(tb.t, &count, &codes, &lengths), nullptr);
    EXPECT_EQ(alloc_stats().live, 2); // the record and the deleted marker
}

TEST(HashTable, NewRefusesMissingFunctions)
{
    reset_alloc();
    EXPECT_EQ(qxhashtable_new(testsupport::test_allocate, testsupport::test_release, nullptr, nullptr), nullptr);
    EXPECT_EQ(qxhashtable_new(nullptr, testsupport::test_release, qxhashtable_int_hashfunc, nullptr), nullptr);
    EXPECT_EQ(alloc_stats().live, 0);
    // Creation makes two allocations. When the second fails, the first must be given back, which
    // the live count checks.
    for (int fail_at : {1, 2}) {
        reset_alloc(fail_at);
        EXPECT_EQ(qxhashtable_new(testsupport::test_allocate, testsupport::test_release, qxhashtable_int_hashfunc,
                                  nullptr),
                  nullptr);
        EXPECT_EQ(alloc_stats().live, 0);
    }
}

// Iteration runs in slot order, so these orders follow from the exact hash,
// probe sequence and growth rule under the 32-bit hash.
TEST(HashTable, IterationOrderFollowsTheProbeSequence)
{
    // Holds the keys in insertion order, the mask expected afterwards and the keys in slot order.
    // The numbers 1, 9, 17, 25 and 33 all leave remainder 1 when divided by 8, so they compete for
    // slot 1. Both 9 and 33 move on to slot 7, where the earlier one wins; that is why the fourth
    // and fifth cases differ just in the places of these two.
    struct Case {
        std::vector<int32_t> inserts;
        uint64_t mask;
        std::vector<int32_t> order;
    };
    const std::vector<Case> cases{
        {{1, 9}, 7, {1, 9}},                 // 9 collides in slot 1 and probes to slot 7
        {{9, 1}, 7, {9, 1}},                 // ... and the other way round
        {{1, 33, 2}, 7, {1, 2, 33}},         // 33 lands in slot 7 past 2
        {{1, 9, 17, 25, 33}, 7, {1, 33, 17, 25, 9}}, // all five start in slot 1
        {{1, 33, 17, 25, 9}, 7, {1, 9, 17, 25, 33}},
        {{1, 9, 17, 25, 33, 100}, 31, {1, 100, 33, 9, 17, 25}}, // the sixth grows the table to 32
        {{5, 13, 21, -3, 100, 29, -7, 64, 37, 45, 1000, 53},
         31,
         {64, 45, 100, 5, 1000, 13, -3, 53, 21, -7, 29, 37}},
    };
    for (const Case &c : cases) {
        Table tb;
        for (int32_t k : c.inserts)
            ASSERT_EQ(tb.set(k, k * 2), 0);
        EXPECT_EQ(tb.t->mask, c.mask);
        EXPECT_EQ(tb.order(), c.order) << "inserting " << ::testing::PrintToString(c.inserts);
        // Look-ups must follow the same probe sequence as the stores, including for keys that were
        // moved when the table grew.
        for (int32_t k : c.inserts) {
            ASSERT_NE(tb.get(k), nullptr) << k;
            EXPECT_EQ(*tb.get(k), k * 2);
        }
    }
    Table tb;
    tb.set(1, 0);
    tb.set(9, 0);
    EXPECT_EQ(tb.slot_of(1), 1);
    EXPECT_EQ(tb.slot_of(9), 7);
}

TEST(HashTable, DeletedSlotsAreReusedAndDroppedByGrowth)
{
    Table tb;
    tb.set(1, 10);
    tb.set(9, 90);
    EXPECT_EQ(tb.del(1), 0);
    EXPECT_EQ(tb.get(1), nullptr);
    // A deleted slot still counts as filled, because probe sequences run through it: 9 was placed
    // past slot 1 and must stay reachable after 1 is gone.
    EXPECT_EQ(tb.t->filled, 2);
    EXPECT_EQ(qxhashtable_size(tb.t), 1);
    EXPECT_EQ(tb.set(17, 170), 0); // probes past 9 and returns to the deleted slot 1
    EXPECT_EQ(tb.t->filled, 2);
    EXPECT_EQ(tb.slot_of(17), 1);
    EXPECT_EQ(tb.order(), (std::vector<int32_t>{17, 9}));
    EXPECT_EQ(*tb.get(9), 90);
    EXPECT_EQ(tb.del(12345), 0); // absent: no error
    EXPECT_EQ(qxhashtable_size(tb.t), 2);

    // A longer history with deletes ahead of growth: growth keeps only the
    // live entries.
    Table big;
    for (int32_t k : {5, 13, 21, -3, 100, 29, -7, 64, 37, 45, 1000, 53})
        big.set(k, 1);
    for (int32_t k : {13, 100, -7})
        EXPECT_EQ(big.del(k), 0);
    for (int32_t k : {61, 69})
        big.set(k, 1);
    // Twelve stores fill 12 slots and the three deletes leave them filled. Of 61 and 69, one takes
    // a fresh slot and the other a deleted one, which gives 13 filled slots and 12 - 3 + 2 = 11
    // live entries.
    EXPECT_EQ(big.order(), (std::vector<int32_t>{64, 45, 5, 1000, 61, -3, 53, 21, 29, 69, 37}));
    EXPECT_EQ(big.t->filled, 13);
    EXPECT_EQ(qxhashtable_size(big.t), 11);
}

TEST(HashTable, SixthInsertionGrowsToThirtyTwoSlots)
{
    Table tb;
    for (int32_t k = 0; k < 5; ++k)
        tb.set(k, k);
    // Five filled slots give 5 * 3 = 15, still below 8 * 2 = 16, so the table has not grown yet.
    EXPECT_EQ(tb.t->mask, 7u);
    EXPECT_EQ(tb.t->slots, tb.t->embedded);
    // Two blocks belong to the table itself, and each integer entry adds a key record and a value
    // record.
    EXPECT_EQ(alloc_stats().live, 2 + 5 * 2);
    // The delete lowers the live count to four but keeps slot 0 filled, so the next store in a
    // fresh slot is still the sixth and triggers growth.
    tb.del(0);
    tb.set(5, 5); // fills a sixth slot: 18 >= 16
    EXPECT_EQ(tb.t->mask, 31u);
    EXPECT_NE(tb.t->slots, tb.t->embedded);
    // Growth moves only live entries, so no deleted slot is left to make the two counts differ.
    EXPECT_EQ(tb.t->filled, tb.t->live);
    EXPECT_EQ(qxhashtable_size(tb.t), 5);
    EXPECT_EQ(alloc_stats().live, 2 + 1 + 5 * 2); // plus the grown array
}

// The growth request follows the live count, so after many deletes the
// "growth" lands back in the eight embedded slots, dropping deleted slots.
TEST(HashTable, GrowthCanReturnToTheEmbeddedSlots)
{
    Table tb;
    for (int32_t k = 0; k <= 20; ++k)
        tb.set(k, k);
    // Twenty-one filled slots give 63, just below 32 * 2 = 64, so one more fresh slot is enough to
    // trigger a rebuild.
    EXPECT_EQ(tb.t->mask, 31u);
    for (int32_t k = 0; k <= 20; ++k)
        tb.del(k);
    EXPECT_EQ(tb.t->filled, 21);
    // Key 25 starts at slot 25, which keys 0 to 20 have not used. It therefore fills a new slot
    // instead of reusing a deleted one, and 22 * 3 = 66 passes the limit.
    EXPECT_EQ(tb.set(25, 1), 0); // filled 22 of 32 with one live entry: request 4
    EXPECT_EQ(tb.t->mask, 7u);
    EXPECT_EQ(tb.t->slots, tb.t->embedded);
    EXPECT_EQ(tb.t->filled, 1);
    EXPECT_EQ(*tb.get(25), 1);
    // The 32-slot array has been freed: what remains is the table's two blocks and the two records
    // of key 25.
    EXPECT_EQ(alloc_stats().live, 2 + 2);

    // Within the embedded slots: the deleted ones are compacted away.
    for (int32_t k = 0; k < 4; ++k)
        tb.set(k, k);
    for (int32_t k = 0; k < 4; ++k)
        tb.del(k);
    tb.del(25);
    EXPECT_EQ(tb.t->filled, 5);
    // Slot 6 is fresh, so the filled count reaches six and the table is rebuilt. With one live
    // entry it stays at eight slots and loses its five deleted ones.
    EXPECT_EQ(tb.set(6, 6), 0);
    EXPECT_EQ(tb.t->mask, 7u);
    EXPECT_EQ(tb.t->filled, 1);
    EXPECT_EQ(tb.slot_of(6), 6);
    EXPECT_EQ(tb.order(), std::vector<int32_t>{6});
}

TEST(HashTable, SettingAnExistingKeyReplacesItsValue)
{
    Table tb(qxhashtable_string_hashfunc);
    int err = 99;
    qxhashtable_set(tb.t, "key", QX_TV_CSTRING, 3, "first", QX_TV_CSTRING, 5, &err);
    EXPECT_EQ(err, 0);
    // Recorded before the replacement. A string value needs a record and a separate copy of its
    // bytes, a double only the record, so one block fewer is expected afterwards.
    int64_t live = alloc_stats().live;
    double d = 2.5;
    qxhashtable_set(tb.t, "key", QX_TV_CSTRING, 3, &d, QX_TV_DOUBLE, 0, &err);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(qxhashtable_size(tb.t), 1);
    EXPECT_EQ(alloc_stats().live, live - 1); // the old value's string copy is gone
    int32_t code = -1;
    // Preset to a wrong number so that the zero reported for a fixed-size value is seen to be
    // written.
    uint64_t length = 7;
    auto *v = static_cast<double *>(qxhashtable_get_with_type(tb.t, "key", QX_TV_CSTRING, 3, &code, &length));
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(*v, 2.5);
    EXPECT_EQ(code, QX_TV_DOUBLE);
    EXPECT_EQ(length, 0u);
    code = 42;
    EXPECT_EQ(qxhashtable_get_with_type(tb.t, "kez", QX_TV_CSTRING, 3, &code, &length), nullptr);
    EXPECT_EQ(code, 42); // untouched on a miss
}

// The hash functions return -1 for failure, so a key whose genuine hash is -1 cannot be stored. A
// store reports this as -5 and a delete as -6, while a look-up simply finds nothing.
TEST(HashTable, KeysThatCannotBeHashed)
{
    Table tb;
    EXPECT_EQ(tb.set(-1, 1), -5);
    EXPECT_EQ(tb.get(-1), nullptr);
    EXPECT_EQ(tb.del(-1), -6);
    EXPECT_EQ(qxhashtable_size(tb.t), 0);

    Table st(qxhashtable_string_hashfunc);
    const char minus_one[] = {1, -2}; // signed byte sum -1
    int err = 99;
    int32_t v = 3;
    qxhashtable_set(st.t, minus_one, QX_TV_BYTES, 2, &v, QX_TV_INT32, 0, &err);
    EXPECT_EQ(err, -5);
    EXPECT_EQ(qxhashtable_size(st.t), 0);
}

TEST(HashTable, RefusesKeysAndValuesThatCannotBeMade)
{
    Table tb;
    int32_t k = 4, v = 5;
    struct Case {
        const void *key;
        int32_t key_code;
        const void *value;
        int32_t value_code;
    };
    // The key is bad in the first five cases and the value in the last three. There the key record
    // may already exist when the value is refused, and the live count of 2 shows that it does not
    // stay behind.
    const std::vector<Case> cases{
        {&k, QX_TV_NODATA8, &v, QX_TV_INT32}, {&k, QX_TV_NODATA9, &v, QX_TV_INT32},
        {&k, 21, &v, QX_TV_INT32},            {&k, -1, &v, QX_TV_INT32},
        {nullptr, QX_TV_INT32, &v, QX_TV_INT32}, {&k, QX_TV_INT32, &v, QX_TV_NODATA8},
        {&k, QX_TV_INT32, nullptr, QX_TV_INT32}, {&k, QX_TV_INT32, &v, 1000},
    };
    for (const Case &c : cases) {
        int err = 99;
        EXPECT_EQ(qxhashtable_set(tb.t, c.key, c.key_code, 0, c.value, c.value_code, 0, &err), tb.t);
        EXPECT_EQ(err, -3) << c.key_code << " " << c.value_code;
        EXPECT_EQ(qxhashtable_get(tb.t, c.key, c.key_code, 0), nullptr);
    }
    EXPECT_EQ(qxhashtable_size(tb.t), 0);
    EXPECT_EQ(alloc_stats().live, 2);
    int err = 99;
    qxhashtable_delete(tb.t, &k, QX_TV_NODATA8, 0, &err);
    EXPECT_EQ(err, -3);
    err = 99;
    // A null key or a null table is turned away before the error argument is written, so err keeps
    // its 99. This differs from a key with an unusable code, which reports -3.
    EXPECT_EQ(qxhashtable_delete(tb.t, nullptr, QX_TV_INT32, 0, &err), nullptr);
    EXPECT_EQ(err, 99);
    EXPECT_EQ(qxhashtable_set(nullptr, &k, QX_TV_INT32, 0, &v, QX_TV_INT32, 0, &err), nullptr);
    EXPECT_EQ(err, 99);
    // A NULL error argument is allowed everywhere.
    EXPECT_EQ(qxhashtable_set(tb.t, &k, QX_TV_INT32, 0, &v, QX_TV_INT32, 0, nullptr), tb.t);
    EXPECT_EQ(qxhashtable_delete(tb.t, &k, QX_TV_INT32, 0, nullptr), tb.t);
}

// String keys are equal only when their lengths and bytes are: keys with
// the same byte sum and a common prefix stay distinct.
TEST(HashTable, StringKeysNeedEqualLengthsAndBytes)
{
    Table tb(qxhashtable_string_hashfunc);
    // As signed bytes the last two are 1 and -1 and cancel out, so the sum is 195, the same as for
    // "ab". The two keys share a hash and a prefix, and only the length comparison separates them.
    const char same_sum[] = {'a', 'b', 0x01, static_cast<char>(0xFF)};
    int32_t one = 1, two = 2, three = 3, four = 4;
    int err = 99;
    qxhashtable_set(tb.t, "ab", QX_TV_CSTRING, 2, &one, QX_TV_INT32, 0, &err);
    ASSERT_EQ(err, 0);
    qxhashtable_set(tb.t, same_sum, QX_TV_CSTRING, 4, &two, QX_TV_INT32, 0, &err);
    ASSERT_EQ(err, 0);
    qxhashtable_set(tb.t, "abc", QX_TV_CSTRING, 3, &three, QX_TV_INT32, 0, &err);
    ASSERT_EQ(err, 0);
    // The type code is part of a key's identity, so the same two bytes under another code make a
    // fourth entry rather than replacing the first.
    qxhashtable_set(tb.t, "ab", QX_TV_BYTES, 2, &four, QX_TV_INT32, 0, &err); // another code
    ASSERT_EQ(err, 0);
    EXPECT_EQ(qxhashtable_size(tb.t), 4);
    EXPECT_EQ(*static_cast<int32_t *>(qxhashtable_get(tb.t, "ab", QX_TV_CSTRING, 2)), 1);
    EXPECT_EQ(*static_cast<int32_t *>(qxhashtable_get(tb.t, same_sum, QX_TV_CSTRING, 4)), 2);
    EXPECT_EQ(*static_cast<int32_t *>(qxhashtable_get(tb.t, "abc", QX_TV_CSTRING, 3)), 3);
    EXPECT_EQ(*static_cast<int32_t *>(qxhashtable_get(tb.t, "ab", QX_TV_BYTES, 2)), 4);
    EXPECT_EQ(qxhashtable_get(tb.t, "a", QX_TV_CSTRING, 1), nullptr);
    EXPECT_EQ(qxhashtable_get(tb.t, "", QX_TV_CSTRING, 0), nullptr);

    // Iteration in slot order: "ab" hashes to slot 3 and a key with the same
    // sum probes 3, 3 again, then 6.
    Table order(qxhashtable_string_hashfunc);
    // Both strings sum to 195, and 195 & 7 is 3. "ba" is stored first and keeps slot 3, so "ab"
    // has to move to slot 6.
    qxhashtable_set(order.t, "ba", QX_TV_CSTRING, 2, &one, QX_TV_INT32, 0, &err);
    qxhashtable_set(order.t, "ab", QX_TV_CSTRING, 2, &one, QX_TV_INT32, 0, &err);
    int32_t code;
    uint64_t length;
    qxhashtable_iterate_reset(order.t);
    EXPECT_STREQ(static_cast<char *>(qxhashtable_iterate(order.t, &code, &length, &err)), "ba");
    EXPECT_EQ(code, QX_TV_CSTRING);
    EXPECT_EQ(length, 2u);
    EXPECT_STREQ(static_cast<char *>(qxhashtable_iterate(order.t, &code, &length, &err)), "ab");
    // The cursor stands one past the slot of the key returned last, here 6.
    EXPECT_EQ(order.t->cursor, 7u);
}

// Byte-string keys need not end in a NUL: the table's own copies do, so the
// string hash never reads past them (the sanitizer build checks this).
TEST(HashTable, ByteStringKeysWithoutTerminator)
{
    Table tb(qxhashtable_string_hashfunc);
    // The block is exactly three bytes long, so a read of a fourth byte leaves the allocation and
    // can be detected.
    auto *bytes = static_cast<char *>(std::malloc(3));
    std::memcpy(bytes, "xyz", 3);
    auto *value = static_cast<char *>(std::malloc(1));
    value[0] = 'v';
    int err = 99;
    qxhashtable_set(tb.t, bytes, QX_TV_UBYTES, 3, value, QX_TV_BYTES, 1, &err);
    EXPECT_EQ(err, 0);
    int32_t code;
    uint64_t length;
    auto *got = static_cast<char *>(qxhashtable_get_with_type(tb.t, bytes, QX_TV_UBYTES, 3, &code, &length));
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got[0], 'v');
    EXPECT_EQ(code, QX_TV_BYTES);
    EXPECT_EQ(length, 1u);
    EXPECT_NE(got, value); // a copy
    std::free(bytes);
    std::free(value);
}

TEST(HashTable, ValuesOfEveryCodeRoundTrip)
{
    // The keys are 64-bit integers and the values take many type codes, so the value types are
    // tested apart from key hashing and comparison.
    Table tb(qxhashtable_long_hashfunc);
    int16_t i16 = -2;
    uint16_t u16 = 65000;
    int32_t i32 = -70000;
    uint32_t u32 = 4000000000u;
    int64_t i64 = -(int64_t{1} << 40);
    uint64_t u64 = ~uint64_t{0} - 1;
    float f = 1.5f;
    double d = -0.25;
    long double ld = 1.0L / 3;
    int8_t c = -5;
    uint8_t uc = 250;
    int pointee = 0;
    struct Case {
        int32_t code;
        const void *data;
        uint64_t length;
        // Number of bytes to compare, which can differ from the length passed to the table. The
        // text value is compared with its closing NUL, 5 bytes for a length of 4. A long double is
        // compared over the 10 bytes of the x87 format, as the rest is padding with no defined
        // content.
        size_t bytes;
    };
    const std::vector<Case> cases{
        {QX_TV_INT16, &i16, 0, 2},      {QX_TV_UINT16, &u16, 0, 2},  {QX_TV_INT32, &i32, 0, 4},
        {QX_TV_UINT32, &u32, 0, 4},     {QX_TV_INT64, &i64, 0, 8},   {QX_TV_UINT64, &u64, 0, 8},
        {QX_TV_LONG, &i64, 0, 8},       {QX_TV_SIZE, &u64, 0, 8},    {QX_TV_FLOAT, &f, 0, 4},
        {QX_TV_DOUBLE, &d, 0, 8},       {QX_TV_LONG_DOUBLE, &ld, 0, 10}, {QX_TV_CHAR, &c, 0, 1},
        {QX_TV_UCHAR, &uc, 0, 1},       {QX_TV_BYTES, "a\0b", 3, 3}, {QX_TV_UBYTES, "", 0, 0},
        {QX_TV_CSTRING, "text", 4, 5},  {QX_TV_LONGLONG, &i64, 0, 8}, {QX_TV_ULONGLONG, &u64, 0, 8},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        int64_t key = static_cast<int64_t>(i);
        int err = 99;
        qxhashtable_set(tb.t, &key, QX_TV_INT64, 0, cases[i].data, cases[i].code, cases[i].length, &err);
        ASSERT_EQ(err, 0) << i;
    }
    // Pointers are stored by identity.
    int64_t pointer_key = 100;
    int err = 99;
    qxhashtable_set(tb.t, &pointer_key, QX_TV_INT64, 0, &pointee, QX_TV_POINTER, 0, &err);
    // Here the look-up returns the stored pointer itself, whereas for the other codes it returns
    // the address of a copy, as the inequality check below shows.
    EXPECT_EQ(qxhashtable_get(tb.t, &pointer_key, QX_TV_INT64, 0), &pointee);
    // Values are read back only after all the stores, so they have also survived the growth that
    // the later stores caused.
    for (size_t i = 0; i < cases.size(); ++i) {
        int64_t key = static_cast<int64_t>(i);
        int32_t code = -1;
        uint64_t length = 99;
        void *got = qxhashtable_get_with_type(tb.t, &key, QX_TV_INT64, 0, &code, &length);
        ASSERT_NE(got, nullptr) << i;
        EXPECT_EQ(code, cases[i].code);
        EXPECT_EQ(length, cases[i].length);
        EXPECT_NE(got, cases[i].data);
        EXPECT_EQ(std::memcmp(got, cases[i].data, cases[i].bytes), 0) << i;
    }
    // Numeric keys of different codes with the same bits are different keys.
    int64_t bits = 7;
    int32_t a = 1, b = 2;
    qxhashtable_set(tb.t, &bits, QX_TV_LONG, 0, &a, QX_TV_INT32, 0, &err);
    qxhashtable_set(tb.t, &bits, QX_TV_LONGLONG, 0, &b, QX_TV_INT32, 0, &err);
    EXPECT_EQ(*static_cast<int32_t *>(qxhashtable_get(tb.t, &bits, QX_TV_LONG, 0)), 1);
    EXPECT_EQ(*static_cast<int32_t *>(qxhashtable_get(tb.t, &bits, QX_TV_LONGLONG, 0)), 2);
    // Key 7 was first stored as QX_TV_INT64 with the QX_TV_SIZE case as its value. The two stores
    // above used the same number under other codes and must not have replaced it.
    EXPECT_EQ(*static_cast<uint64_t *>(qxhashtable_get(tb.t, &bits, QX_TV_INT64, 0)), u64); // case 7
}

TEST(HashTable, PointerKeysByIdentity)
{
    Table tb(qxhashtable_pointer_hashfunc);
    int objects[3];
    for (int i = 0; i < 3; ++i) {
        int err = 99;
        // The address itself is the key, while the value is copied from i, so each entry keeps the
        // number i had at that moment.
        qxhashtable_set(tb.t, &objects[i], QX_TV_POINTER, 0, &i, QX_TV_INT32, 0, &err);
        ASSERT_EQ(err, 0);
    }
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(*static_cast<int *>(qxhashtable_get(tb.t, &objects[i], QX_TV_POINTER, 0)), i);
    int other;
    EXPECT_EQ(qxhashtable_get(tb.t, &other, QX_TV_POINTER, 0), nullptr);
    // The pointer value 1 is an ordinary key, not the deleted marker.
    int err = 99;
    int32_t v = 9;
    qxhashtable_set(tb.t, reinterpret_cast<void *>(1), QX_TV_POINTER, 0, &v, QX_TV_INT32, 0, &err);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(*static_cast<int *>(qxhashtable_get(tb.t, reinterpret_cast<void *>(1), QX_TV_POINTER, 0)), 9);
    qxhashtable_delete(tb.t, reinterpret_cast<void *>(1), QX_TV_POINTER, 0, &err);
    // Three entries remain, which shows that deleting the pointer value 1 removed that entry and
    // no other.
    EXPECT_EQ(qxhashtable_size(tb.t), 3);
}

TEST(HashTable, ClearReturnsToTheEmbeddedSlots)
{
    Table tb;
    for (int32_t k = 0; k < 40; ++k)
        tb.set(k, k);
    EXPECT_GT(tb.t->mask, 7u);
    tb.order(); // leaves the cursor at the end
    EXPECT_EQ(qxhashtable_clear(tb.t), 1);
    EXPECT_EQ(tb.t->mask, 7u);
    EXPECT_EQ(tb.t->slots, tb.t->embedded);
    EXPECT_EQ(qxhashtable_size(tb.t), 0);
    EXPECT_EQ(tb.t->filled, 0);
    // The entries and the grown slot array are freed, but the record and the deleted marker stay,
    // so the table can be used again without being recreated.
    EXPECT_EQ(alloc_stats().live, 2);
    EXPECT_EQ(qxhashtable_clear(nullptr), -8);
    tb.set(3, 4);
    EXPECT_EQ(*tb.get(3), 4);
}

TEST(HashTable, UpdateCopiesEveryEntry)
{
    Table dst, src;
    // Updating a table from itself succeeds, while a null table on either side answers 0.
    EXPECT_EQ(qxhashtable_update(src.t, src.t), 1);
    EXPECT_EQ(qxhashtable_update(nullptr, src.t), 0);
    EXPECT_EQ(qxhashtable_update(dst.t, nullptr), 0);
    for (int32_t k = 0; k < 20; ++k)
        src.set(k, k + 100);
    dst.set(3, 0);
    dst.set(500, 5);
    EXPECT_EQ(qxhashtable_update(dst.t, src.t), 1);
    // Key 3 is in both tables and is overwritten, from 0 to 103, so the total is 20 source keys
    // plus key 500.
    EXPECT_EQ(qxhashtable_size(dst.t), 21);
    for (int32_t k = 0; k < 20; ++k)
        EXPECT_EQ(*dst.get(k), k + 100);
    EXPECT_EQ(*dst.get(500), 5);
    EXPECT_EQ(qxhashtable_size(src.t), 20);

    qxhashtable *strings = qxhashtable_new(testsupport::test_allocate, testsupport::test_release,
                                           qxhashtable_string_hashfunc, nullptr);
    EXPECT_EQ(qxhashtable_update(strings, src.t), 0); // different hash functions
    // This table is not held by a Table, so it must be destroyed by hand before dst and src go, or
    // the final leak check would count its blocks.
    qxhashtable_destroy(strings);
}

TEST(HashTable, UpdateStopsAtTheFirstFailedSet)
{
    Table dst, src;
    for (int32_t k = 0; k < 4; ++k)
        src.set(k, k);
    // An integer entry takes two allocations, one for the key and one for the value. Two complete
    // sets use four calls, so the fifth belongs to the third set.
    alloc_stats().fail_at = alloc_stats().calls + 5; // the key record of the third set
    EXPECT_EQ(qxhashtable_update(dst.t, src.t), 0);
    // The entries copied before the failure stay in the destination; an update is not undone when
    // it fails halfway.
    EXPECT_EQ(qxhashtable_size(dst.t), 2);
    alloc_stats().fail_at = 0;
}

TEST(HashTable, KeyArraysFollowTheIterationOrder)
{
    Table tb(qxhashtable_string_hashfunc);
    const std::vector<std::string> keys{"one", "two", "three", "four", "five", "six", "seven"};
    for (const std::string &k : keys) {
        int err = 99;
        int32_t value = 1;
        qxhashtable_set(tb.t, k.data(), QX_TV_CSTRING, k.size(), &value, QX_TV_INT32, 0, &err);
        ASSERT_EQ(err, 0);
    }
    // The iteration order is recorded first and serves as the reference for both forms of key
    // array.
    std::vector<std::string> iterated;
    int32_t code;
    uint64_t length;
    int err;
    qxhashtable_iterate_reset(tb.t);
    while (void *k = qxhashtable_iterate(tb.t, &code, &length, &err))
        iterated.emplace_back(static_cast<char *>(k), length);
    ASSERT_EQ(iterated.size(), keys.size());

    int64_t count = 0;
    void **array = qxhashtable_get_keys(tb.t, &count);
    ASSERT_NE(array, nullptr);
    ASSERT_EQ(count, 7);
    for (int64_t i = 0; i < count; ++i)
        EXPECT_EQ(std::string(static_cast<char *>(array[i])), iterated[i]);
    qxhashtable_free_keys(tb.t, array);

    int32_t *codes = nullptr;
    uint64_t *lengths = nullptr;
    array = qxhashtable_get_keys_with_type(tb.t, &count, &codes, &lengths);
    ASSERT_NE(array, nullptr);
    ASSERT_EQ(count, 7);
    for (int64_t i = 0; i < count; ++i) {
        // The string is built from the reported length, so this checks the lengths array as well
        // as the bytes. The plain form above has to rely on the closing NUL of the table's copy.
        EXPECT_EQ(std::string(static_cast<char *>(array[i]), lengths[i]), iterated[i]);
        EXPECT_EQ(codes[i], QX_TV_CSTRING);
    }
    // The three arrays are released together through the table that made them, and its keys stay
    // in place for the failure checks below.
    qxhashtable_free_keys_with_type(tb.t, array, codes, lengths);

    // No memory for the arrays: NULL; the plain form still reports the count.
    for (int which = 1; which <= 3; ++which) {
        alloc_stats().fail_at = alloc_stats().calls + which;
        EXPECT_EQ(qxhashtable_get_keys_with_type(tb.t, &count, &codes, &lengths), nullptr);
        EXPECT_EQ(count, 0);
    }
    alloc_stats().fail_at = alloc_stats().calls + 1;
    EXPECT_EQ(qxhashtable_get_keys(tb.t, &count), nullptr);
    EXPECT_EQ(count, 7);
    alloc_stats().fail_at = 0;
}

// The print callback receives only a key and a value, with no argument for context, so it has to
// collect its output in a variable outside the test. Clear it before each use.
std::vector<std::pair<int32_t, int32_t>> printed;
void print_pair(const void *key, const void *value)
{
    printed.emplace_back(*static_cast<const int32_t *>(key), *static_cast<const int32_t *>(value));
}

TEST(HashTable, PrintVisitsLiveEntriesInSlotOrder)
{
    reset_alloc();
    qxhashtable *t = qxhashtable_new(testsupport::test_allocate, testsupport::test_release, qxhashtable_int_hashfunc,
                                     print_pair);
    for (int32_t k : {9, 1, 2}) {
        int32_t v = -k;
        qxhashtable_set(t, &k, QX_TV_INT32, 0, &v, QX_TV_INT32, 0, nullptr);
    }
    printed.clear();
    qxhashtable_print(t);
    // Key 9 is stored first and takes slot 1. Key 1 then finds its slot occupied and ends up past
    // key 2, so it is printed last.
    EXPECT_EQ(printed, (std::vector<std::pair<int32_t, int32_t>>{{9, -9}, {2, -2}, {1, -1}}));
    qxhashtable_print(nullptr);
    qxhashtable_destroy(t);
    EXPECT_EQ(alloc_stats().live, 0);
}

TEST(HashTable, HashFunctions)
{
    int32_t minus_two = -2;
    uint32_t big = 0xFFFFFFFFu;
    int64_t wide = int64_t{1} << 40;
    EXPECT_EQ(qxhashtable_int_hashfunc(&minus_two), -2);
    // An unsigned key is widened without its sign, giving 4294967295. Treated as signed it would
    // be -1, the value that marks a failed hash.
    EXPECT_EQ(qxhashtable_unsigned_int_hashfunc(&big), 0xFFFFFFFFll);
    EXPECT_EQ(qxhashtable_long_hashfunc(&wide), wide);
    EXPECT_EQ(qxhashtable_unsigned_long_hashfunc(&wide), wide);
    EXPECT_EQ(qxhashtable_biguint_hashfunc(&wide), wide);
    EXPECT_EQ(qxhashtable_pointer_hashfunc(&wide), reinterpret_cast<intptr_t>(&wide));
    // The hash is the plain sum of the bytes, 97 + 98 for "ab". The next line shows that bytes
    // count as signed: -1 + 1 is 0.
    EXPECT_EQ(qxhashtable_string_hashfunc("ab"), 195);
    EXPECT_EQ(qxhashtable_string_hashfunc("\xff\x01"), 0);
    EXPECT_EQ(qxhashtable_string_hashfunc(""), 0);
    for (qxhashtable_hash_fn f : {qxhashtable_int_hashfunc, qxhashtable_unsigned_int_hashfunc,
                                  qxhashtable_long_hashfunc, qxhashtable_unsigned_long_hashfunc,
                                  qxhashtable_biguint_hashfunc, qxhashtable_pointer_hashfunc,
                                  qxhashtable_string_hashfunc})
        EXPECT_EQ(f(nullptr), -1);
}

// Numbers compare as -1, 0 or 1. Strings, byte strings and pointers have no order, so any
// difference gives -3, and -2 means that the comparison could not be made because of a null
// argument or a different type code.
TEST(TypedValues, Comparison)
{
    // Builds a stored value, compares it with raw data of the same type code and frees it again,
    // so the cases below may include values that own memory.
    auto compare = [](int32_t code, const void *stored_data, uint64_t stored_length, const void *given,
                      uint64_t given_length) {
        typed_value v;
        EXPECT_NE(make_typed_value(qxstd_clib_allocator, qxstd_clib_deallocator, &v, code, stored_data,
                                   stored_length),
                  nullptr);
        int r = compare_typed_values(&v, given, code, given_length);
        free_typed_value(qxstd_clib_deallocator, &v);
        return r;
    };
    int16_t s1 = -1, s2 = 1;
    // 0xFFFF has the same bits as the int16 value -1, yet it must compare as greater than 1 while
    // -1 compares as less. This shows that the type code selects the signedness.
    uint16_t u1 = 0xFFFF, u2 = 1;
    double nan = std::nan(""), one = 1.0, two = 2.0;
    // The difference of 1e-18 fits in an 80-bit long double but is lost in a double, so a
    // comparison that went through double would call the two equal.
    long double l1 = 1.0L, l2 = 1.0L + 1e-18L;
    int p1, p2;
    EXPECT_EQ(compare(QX_TV_INT16, &s1, 0, &s2, 0), -1);
    EXPECT_EQ(compare(QX_TV_UINT16, &u1, 0, &u2, 0), 1);
    EXPECT_EQ(compare(QX_TV_INT16, &s1, 0, &s1, 0), 0);
    EXPECT_EQ(compare(QX_TV_DOUBLE, &two, 0, &one, 0), 1);
    EXPECT_EQ(compare(QX_TV_DOUBLE, &one, 0, &two, 0), -1);
    EXPECT_EQ(compare(QX_TV_DOUBLE, &nan, 0, &one, 0), -1);
    EXPECT_EQ(compare(QX_TV_DOUBLE, &one, 0, &nan, 0), -1);
    // NaN is not equal even to itself; a comparison involving it yields -1 whichever side it is
    // on.
    EXPECT_EQ(compare(QX_TV_DOUBLE, &nan, 0, &nan, 0), -1);
    EXPECT_EQ(compare(QX_TV_LONG_DOUBLE, &l2, 0, &l1, 0), 1);
    EXPECT_EQ(compare(QX_TV_LONG_DOUBLE, &l1, 0, &l1, 0), 0);
    EXPECT_EQ(compare(QX_TV_CSTRING, "ab", 2, "abc", 3), -3);
    EXPECT_EQ(compare(QX_TV_CSTRING, "abc", 3, "ab", 2), -3);
    EXPECT_EQ(compare(QX_TV_BYTES, "abc", 3, "abd", 3), -3);
    EXPECT_EQ(compare(QX_TV_BYTES, "abc", 3, "abc", 3), 0);
    EXPECT_EQ(compare(QX_TV_BYTES, "", 0, "", 0), 0);
    EXPECT_EQ(compare(QX_TV_POINTER, &p1, 0, &p1, 0), 0);
    EXPECT_EQ(compare(QX_TV_POINTER, &p1, 0, &p2, 0), -3);

    typed_value v;
    ASSERT_NE(make_typed_value(qxstd_clib_allocator, qxstd_clib_deallocator, &v, QX_TV_INT16, &s1, 0), nullptr);
    EXPECT_EQ(compare_typed_values(&v, &s1, QX_TV_UINT16, 0), -2);
    EXPECT_EQ(compare_typed_values(&v, nullptr, QX_TV_INT16, 0), -2);
    EXPECT_EQ(compare_typed_values(nullptr, &s1, QX_TV_INT16, 0), -2);
    // A fixed-size value lies inside the record itself and owns no separate block, so its data
    // address is that of the field and v needs no freeing here.
    EXPECT_EQ(v.heap, 0);
    EXPECT_EQ(typed_value_data(&v), &v.data);
    EXPECT_EQ(typed_value_data(nullptr), nullptr);
}

// An allocator whose blocks are only 8-byte aligned, as a caller's tracked
// allocations are: the records must not need more.
void *allocate_8(uint64_t size)
{
    // malloc returns 16-byte aligned memory on common 64-bit platforms, so moving on by 8 bytes
    // leaves a block that is aligned to 8 but not to 16. The extra 8 bytes make up for the shift.
    auto *p = static_cast<unsigned char *>(std::malloc(size + 8));
    return p ? p + 8 : nullptr;
}
void release_8(void *memory)
{
    // Undoes the shift made by allocate_8, so the two must be used as a pair. Null is checked
    // first because subtracting from it would give free an invalid address.
    if (memory)
        std::free(static_cast<unsigned char *>(memory) - 8);
}

TEST(HashTable, EightByteAlignedAllocator)
{
    qxhashtable *t = qxhashtable_new(allocate_8, release_8, qxhashtable_long_hashfunc, nullptr);
    ASSERT_NE(t, nullptr);
    for (int i = 0; i < 20; ++i) {
        // Long double is the type that would normally ask for 16-byte alignment, so it is used for
        // both keys and values.
        long double key = i + 0.5L, value = i * 3.0L;
        int err = 99;
        qxhashtable_set(t, &key, QX_TV_LONG_DOUBLE, 0, &value, QX_TV_LONG_DOUBLE, 0, &err);
        ASSERT_EQ(err, 0);
    }
    for (int i = 0; i < 20; ++i) {
        long double key = i + 0.5L, value;
        void *got = qxhashtable_get(t, &key, QX_TV_LONG_DOUBLE, 0);
        ASSERT_NE(got, nullptr) << i;
        // The stored value may be aligned to only 8 bytes, so it is copied out as bytes instead of
        // being read through a long double pointer. Ten bytes cover the x87 value without its
        // padding.
        std::memcpy(&value, got, 10);
        EXPECT_EQ(static_cast<double>(value), i * 3.0);
    }
    qxhashtable_destroy(t);
}

// Random sets, deletes and look-ups against std::unordered_map; the counting
// allocator shows that each entry holds exactly its two records.
TEST(HashTable, RandomisedAgainstUnorderedMap)
{
    Table tb;
    std::unordered_map<int32_t, int32_t> model;
    std::mt19937 rng(12345);
    // The range is small compared with the 20000 steps, so keys are often replaced, deleted and
    // stored again. It also includes -1, the key that cannot be hashed.
    std::uniform_int_distribution<int32_t> key_of(-300, 300);
    for (int step = 0; step < 20000; ++step) {
        int32_t k = key_of(rng);
        int op = static_cast<int>(rng() % 10);
        // Of ten outcomes, five store, four delete and one looks up. The many deletes leave
        // deleted slots behind, which forces rebuilds as well as plain growth.
        if (op < 5) {
            int32_t v = static_cast<int32_t>(rng());
            int err = tb.set(k, v);
            if (k == -1) {
                EXPECT_EQ(err, -5);
            } else {
                EXPECT_EQ(err, 0);
                model[k] = v;
            }
        } else if (op < 9) {
            EXPECT_EQ(tb.del(k), k == -1 ? -6 : 0);
            model.erase(k);
        } else {
            const int32_t *v = tb.get(k);
            auto it = model.find(k);
            if (it == model.end())
                EXPECT_EQ(v, nullptr);
            else
                EXPECT_TRUE(v && *v == it->second);
        }
        ASSERT_EQ(qxhashtable_size(tb.t), static_cast<int64_t>(model.size()));
        // Filled slots, deleted ones included, must stay below two thirds of the table after each
        // step. This leaves empty slots, which is what ends the probe for an absent key.
        ASSERT_LT(static_cast<uint64_t>(tb.t->filled) * 3, (tb.t->mask + 1) * 2);
        // Two blocks for the table, two for each live entry and one more while the slots are not
        // the embedded ones. An exact match after each step reveals a leak at the operation that
        // caused it.
        ASSERT_EQ(alloc_stats().live, 2 + 2 * static_cast<int64_t>(model.size()) +
                                          (tb.t->slots != tb.t->embedded ? 1 : 0));
        if (step % 500 == 0) {
            std::vector<int32_t> keys = tb.order();
            std::map<int32_t, int> seen;
            for (int32_t key : keys)
                seen[key]++;
            // Equal sizes together with one sighting of each model key rule out both repeated and
            // stray keys in the iteration.
            ASSERT_EQ(keys.size(), model.size());
            for (auto &[key, value] : model)
                ASSERT_EQ(seen[key], 1) << key;
        }
    }
    for (auto &[key, value] : model) {
        ASSERT_NE(tb.get(key), nullptr);
        EXPECT_EQ(*tb.get(key), value);
    }
}

TEST(HashTable, RandomisedStringKeysAgainstUnorderedMap)
{
    Table tb(qxhashtable_string_hashfunc);
    std::unordered_map<std::string, std::string> model;
    std::mt19937 rng(777);
    // A small alphabet gives many keys with equal sums and common prefixes.
    auto random_string = [&] {
        std::string s(rng() % 5, ' ');
        // Because \xff counts as -1 and \x01 as 1, some strings have a sum of -1, the simplest
        // being "\xff" alone. Such keys must be refused.
        for (char &ch : s)
            ch = "abcAB\x01\xff"[rng() % 7];
        return s;
    };
    for (int step = 0; step < 8000; ++step) {
        std::string k = random_string();
        // The hash function is asked directly, so the expected error code follows the same rule
        // that the table applies. The alphabet has no NUL, so c_str covers the whole key.
        bool unhashable = qxhashtable_string_hashfunc(k.c_str()) == -1;
        int err = 99;
        // About two thirds of the steps store and the rest delete. Strings may be empty, which
        // makes both empty keys and empty values part of the test.
        if (rng() % 3) {
            std::string v = random_string();
            qxhashtable_set(tb.t, k.data(), QX_TV_CSTRING, k.size(), v.data(), QX_TV_BYTES, v.size(), &err);
            if (unhashable) {
                EXPECT_EQ(err, -5);
            } else {
                EXPECT_EQ(err, 0);
                model[k] = v;
            }
        } else {
            qxhashtable_delete(tb.t, k.data(), QX_TV_CSTRING, k.size(), &err);
            EXPECT_EQ(err, unhashable ? -6 : 0);
            model.erase(k);
        }
        ASSERT_EQ(qxhashtable_size(tb.t), static_cast<int64_t>(model.size()));
    }
    for (auto &[key, value] : model) {
        uint64_t length = 0;
        int32_t code = 0;
        auto *v = static_cast<char *>(
            qxhashtable_get_with_type(tb.t, key.data(), QX_TV_CSTRING, key.size(), &code, &length));
        ASSERT_NE(v, nullptr) << key;
        // The value was stored as bytes, so it is rebuilt with its reported length, not up to a
        // NUL.
        EXPECT_EQ(std::string(v, length), value);
    }
    int64_t count = 0;
    void **keys = qxhashtable_get_keys(tb.t, &count);
    EXPECT_EQ(count, static_cast<int64_t>(model.size()));
    qxhashtable_free_keys(tb.t, keys);
}

// The store that makes the table grow is refused when the growth cannot get
// its memory; the table stays as it was and can grow later.
TEST(HashTable, FailedGrowthRefusesTheStore)
{
    Table tb;
    for (int32_t k = 0; k < 5; ++k)
        tb.set(k, k);
    alloc_stats().fail_at = alloc_stats().calls + 3; // key, value, then the new slot array
    // The new entry would be the sixth filled slot and needs the larger array. When that is
    // refused the store is taken back, and the live count below shows that its key and value
    // records are freed too.
    EXPECT_EQ(tb.set(5, 5), -5);
    EXPECT_EQ(qxhashtable_size(tb.t), 5);
    EXPECT_EQ(tb.t->filled, 5);
    EXPECT_EQ(tb.t->mask, 7u);
    EXPECT_EQ(tb.get(5), nullptr);
    EXPECT_EQ(alloc_stats().live, 2 + 5 * 2);
    // The failure point has passed, so the same store now succeeds and grows the table, which
    // proves that the refused attempt left it in working order.
    EXPECT_EQ(tb.set(5, 5), 0);
    EXPECT_EQ(tb.t->mask, 31u);
    EXPECT_EQ(*tb.get(5), 5);
}

// Every allocation of a run fails in turn (once, then from there on): each
// store either succeeds or reports -3 or -5 with the table unchanged, and
// nothing leaks.
TEST(HashTable, FailureInjection)
{
    for (bool fail_after : {false, true}) {
        // There is no upper bound here: the loop ends after the first run that finishes with fewer
        // allocations than fail_at, because later values could not cause a failure either.
        for (int64_t fail_at = 1;; ++fail_at) {
            reset_alloc(fail_at, fail_after);
            qxhashtable *t = qxhashtable_new(testsupport::test_allocate, testsupport::test_release,
                                             qxhashtable_string_hashfunc, nullptr);
            if (!t) {
                // Creation itself failed, which must leave nothing allocated. The loop goes on,
                // since a higher fail_at lets the creation succeed.
                EXPECT_EQ(alloc_stats().live, 0);
                continue;
            }
            std::map<std::string, int32_t> model;
            for (int32_t i = 0; i < 40; ++i) {
                // Numbers from 30 on repeat earlier names, so the last stores replace values as
                // well as adding entries.
                std::string k = "key" + std::to_string(i % 30);
                int err = 99;
                // The deletes come at i = 6, 13, 20, 27 and 34. The first four name keys that were
                // not stored yet; the last names key4, stored at i = 4. Deleting an absent key is
                // no error, so the model's erase is harmless there.
                if (i % 7 == 6) {
                    qxhashtable_delete(t, k.data(), QX_TV_CSTRING, k.size(), &err);
                    ASSERT_TRUE(err == 0 || err == -3) << err;
                    if (err == 0)
                        model.erase(k);
                } else {
                    qxhashtable_set(t, k.data(), QX_TV_CSTRING, k.size(), &i, QX_TV_INT32, 0, &err);
                    ASSERT_TRUE(err == 0 || err == -3 || err == -5) << err;
                    // The model changes only on success, so the size check below also proves that
                    // a refused store neither added nor removed an entry.
                    if (err == 0)
                        model[k] = i;
                }
                ASSERT_EQ(qxhashtable_size(t), static_cast<int64_t>(model.size()));
            }
            // Read before the look-ups and the destruction, so it describes only the run with the
            // failure point in force.
            bool failed_any = alloc_stats().calls >= fail_at;
            // Failures are switched off here, so that a missing key in the look-ups below can only
            // mean that the table lost it.
            alloc_stats().fail_at = 0;
            for (auto &[key, value] : model) {
                auto *v = static_cast<int32_t *>(qxhashtable_get(t, key.data(), QX_TV_CSTRING, key.size()));
                ASSERT_NE(v, nullptr) << key;
                EXPECT_EQ(*v, value);
            }
            qxhashtable_destroy(t);
            EXPECT_EQ(alloc_stats().live, 0) << "fail_at " << fail_at;
            if (!failed_any)
                break;
        }
    }
}

} // namespace
