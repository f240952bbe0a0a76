/*
 * Exercises a linked list of typed values in which inserts go to the front, walks run from newest
 * to oldest, and pop takes the oldest. An insert stores a code with either a raw pointer or a copy
 * of the data, and walks, deletes and pops then act on what was stored. The walk position lives in
 * the list itself as a cursor, so a walk starts with a reset, and deletes and pops have to keep
 * that cursor valid. Memory is checked through a counting allocator whose live count is global, so
 * it has to be reset before a test makes its first block.
 */
#include "base/linklist.h"
#include "support/alloc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

namespace {

using testsupport::alloc_stats;
using testsupport::reset_alloc;

// A list made with the counting allocator; after its destruction nothing
// may be left allocated.
struct List {
    qxlinklist *l;
    List()
    {
        // The counters are cleared before the list is made, so the list's own block counts as 1 in
        // the live totals that the tests compare.
        reset_alloc();
        l = qxlinklist_new(testsupport::test_allocate, testsupport::test_release);
    }
    ~List()
    {
        qxlinklist_destroy(l);
        EXPECT_EQ(alloc_stats().live, 0);
    }
    // Only for a working insert: err starts at 99 so that the check proves the call wrote 0, not
    // that it left the variable alone.
    void insert_pointer(void *p)
    {
        int err = 99;
        qxlinklist_insert(l, QX_TV_POINTER, p, 0, &err);
        EXPECT_EQ(err, 0);
    }
    // Moves the list's shared cursor to the end, so a walk in progress is lost after this call.
    // The loop stops at the first null, and the check for 3 then shows that the null meant the end
    // of the list.
    std::vector<void *> pointers()
    {
        std::vector<void *> out;
        int16_t code;
        int err = 0;
        qxlinklist_iterate_reset(l);
        while (void *p = qxlinklist_iterate(l, &code, nullptr, &err))
            out.push_back(p);
        EXPECT_EQ(err, 3);
        return out;
    }
};

TEST(LinkList, IterationRunsFromNewestToOldest)
{
    List list;
    for (const char *s : {"a", "b", "c"}) {
        int err = 99;
        qxlinklist_insert(list.l, QX_TV_CSTRING, s, 1, &err);
        EXPECT_EQ(err, 0);
    }
    EXPECT_EQ(qxlinklist_length(list.l), 3u);
    qxlinklist_iterate_reset(list.l);
    for (const char *want : {"c", "b", "a"}) {
        int16_t code = 0;
        uint64_t length = 0;
        int err = 99;
        auto *s = static_cast<char *>(qxlinklist_iterate(list.l, &code, &length, &err));
        ASSERT_NE(s, nullptr);
        EXPECT_STREQ(s, want); // a copy with its NUL
        EXPECT_EQ(code, QX_TV_CSTRING);
        EXPECT_EQ(length, 1u);
        EXPECT_EQ(err, 0);
    }
    int err = 99;
    EXPECT_EQ(qxlinklist_iterate(list.l, nullptr, nullptr, &err), nullptr);
    EXPECT_EQ(err, 3);
    // The list is one block and a string element takes two, the element and its copied text: 1 + 3
    // * 2 = 7.
    EXPECT_EQ(alloc_stats().live, 1 + 3 * 2);
}

TEST(LinkList, DeletingPointers)
{
    List list;
    int o1, o2, o3;
    void *p1 = &o1, *p2 = &o2, *p3 = &o3;
    for (void *p : {p1, p2, p3})
        list.insert_pointer(p);
    // A delete needs both the code and the pointer to match, so neither this call nor the next
    // removes anything and the length stays 3.
    qxlinklist_delete(list.l, QX_TV_CSTRING, p2); // right pointer, other code
    qxlinklist_delete(list.l, QX_TV_POINTER, &list); // absent
    EXPECT_EQ(qxlinklist_length(list.l), 3u);
    qxlinklist_delete(list.l, QX_TV_POINTER, p2);
    EXPECT_EQ(list.pointers(), (std::vector<void *>{p3, p1}));
    EXPECT_EQ(qxlinklist_length(list.l), 2u);
    // p3 is the newest element and so the head; removing it must move first on to p1, which is
    // read directly below without touching the cursor.
    qxlinklist_delete(list.l, QX_TV_POINTER, p3);
    int16_t code;
    EXPECT_EQ(node_get_data(list.l->first, &code, nullptr), p1);
    qxlinklist_delete(list.l, QX_TV_POINTER, p1);
    EXPECT_EQ(list.l->first, nullptr);
    EXPECT_EQ(qxlinklist_length(list.l), 0u);
    qxlinklist_delete(list.l, QX_TV_POINTER, p1); // empty: nothing
    qxlinklist_delete(nullptr, QX_TV_POINTER, p1);
}

TEST(LinkList, DeletingByAnIteratedAddress)
{
    List list;
    int32_t values[] = {7, 7, 8};
    for (int32_t &v : values)
        qxlinklist_insert(list.l, QX_TV_INT32, &v, 0, nullptr);
    // Newest first, the walk gives 8, then the 7 copied from values[1], then the 7 copied from
    // values[0]. Two steps therefore return the address of the middle element's own data, and that
    // address, not the equal value, is what picks the element to delete.
    qxlinklist_iterate_reset(list.l);
    qxlinklist_iterate(list.l, nullptr, nullptr, nullptr);
    void *second = qxlinklist_iterate(list.l, nullptr, nullptr, nullptr); // the first 7 inserted
    qxlinklist_delete(list.l, QX_TV_INT32, &values[0]);                    // the caller's address: no match
    EXPECT_EQ(qxlinklist_length(list.l), 3u);
    qxlinklist_delete(list.l, QX_TV_INT32, second);
    EXPECT_EQ(qxlinklist_length(list.l), 2u);
    std::vector<int32_t> left;
    qxlinklist_iterate_reset(list.l);
    while (void *p = qxlinklist_iterate(list.l, nullptr, nullptr, nullptr))
        left.push_back(*static_cast<int32_t *>(p));
    EXPECT_EQ(left, (std::vector<int32_t>{8, 7}));
}

TEST(LinkList, TheCursorSkipsRemovedElements)
{
    List list;
    int o[4];
    for (int &x : o)
        list.insert_pointer(&x); // list: o3 o2 o1 o0
    qxlinklist_iterate_reset(list.l);
    // The cursor names the element to be returned next: once o3 has been handed out it already
    // stands on o2, which is why deleting o2 has to move it on to o1.
    EXPECT_EQ(qxlinklist_iterate(list.l, nullptr, nullptr, nullptr), &o[3]);
    qxlinklist_delete(list.l, QX_TV_POINTER, &o[2]); // the cursor's element
    EXPECT_EQ(qxlinklist_iterate(list.l, nullptr, nullptr, nullptr), &o[1]);
    int x;
    list.insert_pointer(&x); // insertion leaves the cursor alone
    EXPECT_EQ(qxlinklist_iterate(list.l, nullptr, nullptr, nullptr), &o[0]);

    // pop moves a cursor on the oldest element to the new oldest one.
    qxlinklist_iterate_reset(list.l); // x o3 o1 o0
    // Three steps return x, o3 and o1 and leave the cursor on o0, the element that pop is about to
    // release. The next step then returns o1 a second time, as the cursor has moved back to it.
    for (int i = 0; i < 3; ++i)
        qxlinklist_iterate(list.l, nullptr, nullptr, nullptr);
    EXPECT_EQ(qxlinklist_pop(list.l, nullptr), &o[0]);
    EXPECT_EQ(qxlinklist_iterate(list.l, nullptr, nullptr, nullptr), &o[1]);
}

TEST(LinkList, PopTakesTheOldestElement)
{
    List list;
    int o1, o2;
    list.insert_pointer(&o1);
    int err = 99;
    EXPECT_EQ(qxlinklist_pop(list.l, &err), &o1);
    EXPECT_EQ(err, 99); // not written on success
    EXPECT_EQ(qxlinklist_length(list.l), 0u);
    EXPECT_EQ(list.l->first, nullptr);
    // An empty list gives null without writing err; only a null list reports 1. A caller that must
    // tell an empty list from other null results has to look at the length.
    EXPECT_EQ(qxlinklist_pop(list.l, &err), nullptr);
    EXPECT_EQ(err, 99);
    EXPECT_EQ(qxlinklist_pop(nullptr, &err), nullptr);
    EXPECT_EQ(err, 1);

    list.insert_pointer(&o1);
    list.insert_pointer(&o2);
    EXPECT_EQ(qxlinklist_pop(list.l, nullptr), &o1);
    EXPECT_EQ(qxlinklist_pop(list.l, nullptr), &o2);
    // Only the list's own block remains: pop released the elements but handed back the pointers,
    // whose targets belong to the caller.
    EXPECT_EQ(alloc_stats().live, 1);
}

// An element that is not a pointer holds its data inside itself, which pop
// releases: pop answers NULL for it and still removes it.
TEST(LinkList, PopOfANonPointerElementAnswersNull)
{
    List list;
    int32_t v = 5;
    int o;
    qxlinklist_insert(list.l, QX_TV_CSTRING, "text", 4, nullptr);
    qxlinklist_insert(list.l, QX_TV_INT32, &v, 0, nullptr);
    list.insert_pointer(&o);
    // The two oldest elements are the string and the integer, so they come out first, as nulls;
    // the pointer was inserted last and is reached on the third pop.
    EXPECT_EQ(qxlinklist_pop(list.l, nullptr), nullptr);
    EXPECT_EQ(qxlinklist_pop(list.l, nullptr), nullptr);
    EXPECT_EQ(qxlinklist_length(list.l), 1u);
    EXPECT_EQ(qxlinklist_pop(list.l, nullptr), &o);
    EXPECT_EQ(alloc_stats().live, 1);
}

TEST(LinkList, ListInCallerStorage)
{
    reset_alloc();
    alignas(8) unsigned char storage[48];
    EXPECT_EQ(qxlinklist_initialize(nullptr, testsupport::test_allocate, testsupport::test_release), nullptr);
    // The list is built in place, so the result is the storage address and the list itself adds
    // nothing to the live count.
    qxlinklist *l = qxlinklist_initialize(storage, testsupport::test_allocate, testsupport::test_release);
    ASSERT_EQ(static_cast<void *>(l), storage);
    EXPECT_EQ(l->caller_memory, 1);
    EXPECT_EQ(qxlinklist_length(l), 0u);
    qxlinklist_insert(l, QX_TV_BYTES, "xyz", 3, nullptr);
    // The source only has to be readable for the size of a double; the stored value is not looked
    // at.
    qxlinklist_insert(l, QX_TV_DOUBLE, &storage, 0, nullptr);
    // Two blocks for the byte string, element and copy, and one for the double, which is held
    // inside its element.
    EXPECT_EQ(alloc_stats().live, 3);
    qxlinklist_destroy(l);
    EXPECT_EQ(alloc_stats().live, 0);
    EXPECT_EQ(l->length, 0u); // the storage is still the caller's
    EXPECT_EQ(l->first, nullptr);
}

TEST(LinkList, ClearReleasesEveryElement)
{
    List list;
    for (int i = 0; i < 10; ++i)
        qxlinklist_insert(list.l, QX_TV_CSTRING, "abc", 3, nullptr);
    // Puts the cursor on an element, so that the null cursor checked after the clear is the work
    // of the clear.
    qxlinklist_iterate_reset(list.l);
    qxlinklist_clear(list.l);
    EXPECT_EQ(qxlinklist_length(list.l), 0u);
    EXPECT_EQ(list.l->first, nullptr);
    EXPECT_EQ(list.l->cursor, nullptr);
    EXPECT_EQ(alloc_stats().live, 1);
    qxlinklist_clear(nullptr);
    qxlinklist_destroy(nullptr);
    EXPECT_EQ(qxlinklist_length(nullptr), 0u);
}

TEST(LinkList, ElementsHoldTheirData)
{
    reset_alloc();
    auto A = testsupport::test_allocate;
    auto R = testsupport::test_release;
    int16_t i16 = -3;
    uint32_t u32 = 4000000000u;
    double d = 0.5;
    long double ld = 2.0L / 3;
    uint8_t uc = 200;
    int dummy = 0;
    struct Case {
        int32_t code;
        const void *data;
        uint64_t length;
        size_t bytes; // compared in place; 0 for no data
        bool no_data;
    };
    const std::vector<Case> cases{
        {QX_TV_INT16, &i16, 99, 2, false},   {QX_TV_UINT32, &u32, 0, 4, false},
        {QX_TV_DOUBLE, &d, 0, 8, false},     {QX_TV_LONG_DOUBLE, &ld, 0, 10, false},
        {QX_TV_UCHAR, &uc, 0, 1, false},     {QX_TV_NODATA8, &dummy, 0, 0, true},
        {QX_TV_NODATA9, &dummy, 0, 0, true}, {21, &dummy, 0, 0, true},
        {-4, &dummy, 0, 0, true},            {0x10000 + QX_TV_INT16, &i16, 0, 2, false}, // taken as 16 bits
    };
    // One element is made, read back and freed per case, without a list. The code comes back cut
    // to 16 bits, so 0x10000 + QX_TV_INT16 reads as QX_TV_INT16, and the length of 99 given with
    // the first case is dropped. Codes without data, such as 21 and -4, still produce an element,
    // but its data reads as null.
    for (const Case &c : cases) {
        qxlinklist_node *n = node_new(A, R, c.code, c.data, c.length);
        ASSERT_NE(n, nullptr) << c.code;
        int16_t code = 0;
        uint64_t length = 99;
        void *data = node_get_data(n, &code, &length);
        EXPECT_EQ(code, static_cast<int16_t>(c.code));
        EXPECT_EQ(length, 0u); // only strings keep a length
        if (c.no_data) {
            EXPECT_EQ(data, nullptr);
        } else {
            // The data address lies inside the element, so it is valid only until node_free.
            EXPECT_EQ(data, &n->data);
            EXPECT_EQ(std::memcmp(data, c.data, c.bytes), 0);
        }
        node_free(R, n);
    }
    // The zero byte in the middle shows that the given length, not a terminator, decides how much
    // is copied.
    qxlinklist_node *s = node_new(A, R, QX_TV_UBYTES, "a\0b", 3);
    uint64_t length = 0;
    auto *bytes = static_cast<char *>(node_get_data(s, nullptr, &length));
    EXPECT_EQ(length, 3u);
    EXPECT_EQ(std::memcmp(bytes, "a\0b", 3), 0);
    node_free(R, s);
    qxlinklist_node *p = node_new(A, R, QX_TV_POINTER, &dummy, 0);
    // A pointer element answers with the stored pointer itself, not with an address inside the
    // element as the number types do.
    EXPECT_EQ(node_get_data(p, nullptr, nullptr), &dummy);
    node_free(R, p);
    node_free(R, nullptr);

    int16_t code = 5;
    length = 5;
    EXPECT_EQ(node_get_data(nullptr, &code, &length), nullptr);
    EXPECT_EQ(code, -1);
    EXPECT_EQ(length, 0u);
    // A missing allocator, release function or data pointer gives null, and the live count below
    // shows that nothing stays allocated.
    EXPECT_EQ(node_new(nullptr, R, QX_TV_INT32, &dummy, 0), nullptr);
    EXPECT_EQ(node_new(A, nullptr, QX_TV_INT32, &dummy, 0), nullptr);
    EXPECT_EQ(node_new(A, R, QX_TV_INT32, nullptr, 0), nullptr);
    EXPECT_EQ(alloc_stats().live, 0);
}

TEST(LinkList, ReadyElements)
{
    List list;
    int o1, o2;
    qxlinklist_node *a = node_new(testsupport::test_allocate, testsupport::test_release, QX_TV_POINTER, &o1, 0);
    qxlinklist_node *b = node_new(testsupport::test_allocate, testsupport::test_release, QX_TV_POINTER, &o2, 0);
    int err = 99;
    qxlinklist_node_insert(list.l, a, &err);
    EXPECT_EQ(err, 0);
    qxlinklist_node_insert(list.l, nullptr, &err);
    EXPECT_EQ(err, 2);
    // A failed insert does not take ownership: b is still the caller's, and it is put into the
    // list further down, where the list's destruction releases it.
    qxlinklist_node_insert(nullptr, b, &err);
    EXPECT_EQ(err, 1);
    EXPECT_EQ(qxlinklist_length(list.l), 1u);
    qxlinklist_node_delete(list.l, b); // not in the list: kept
    EXPECT_EQ(qxlinklist_length(list.l), 1u);
    qxlinklist_node_insert(list.l, b, nullptr);

    qxlinklist_iterate_reset(list.l);
    err = 99;
    EXPECT_EQ(qxlinklist_node_iterate(list.l, &err), b);
    EXPECT_EQ(qxlinklist_node_iterate(list.l, &err), a);
    EXPECT_EQ(err, 99);
    EXPECT_EQ(qxlinklist_node_iterate(list.l, &err), nullptr);
    // The end of this walk turns the 99 into 100, unlike qxlinklist_iterate, which reports 3; the
    // successful steps before it left err untouched.
    EXPECT_EQ(err, 100);
    EXPECT_EQ(qxlinklist_node_iterate(nullptr, &err), nullptr);
    EXPECT_EQ(err, 1);

    // Deleting a member also releases it: nothing else here frees a, and the fixture expects no
    // live blocks at the end.
    qxlinklist_node_delete(list.l, a);
    EXPECT_EQ(list.pointers(), std::vector<void *>{&o2});
}

TEST(LinkList, InsertErrors)
{
    List list;
    int err = 99;
    qxlinklist_insert(nullptr, QX_TV_INT32, &err, 0, &err);
    EXPECT_EQ(err, 1);
    qxlinklist_insert(list.l, QX_TV_INT32, nullptr, 0, &err);
    EXPECT_EQ(err, 2);
    // Leaves one element in the list, the state that the failed inserts below must preserve; a
    // null err is accepted.
    qxlinklist_insert(list.l, QX_TV_INT32, &err, 0, nullptr);
    int16_t code;
    int it_err = 99;
    EXPECT_EQ(qxlinklist_iterate(nullptr, &code, nullptr, &it_err), nullptr);
    EXPECT_EQ(it_err, 1);

    // No memory for the element or for its string copy: err 2, list as it was.
    for (int which = 1; which <= 2; ++which) {
        // fail_at is an absolute call number, so it is set relative to the calls made so far. With
        // 1 the element itself cannot be allocated; with 2 the element exists but its text copy
        // fails, and the element has to be released again for the live count to match.
        alloc_stats().fail_at = alloc_stats().calls + which;
        int64_t live = alloc_stats().live;
        err = 99;
        qxlinklist_insert(list.l, QX_TV_CSTRING, "abc", 3, &err);
        EXPECT_EQ(err, 2);
        EXPECT_EQ(qxlinklist_length(list.l), 1u);
        EXPECT_EQ(alloc_stats().live, live);
    }
    alloc_stats().fail_at = 0;
}

TEST(LinkList, NewFailsCleanly)
{
    // Makes the very first allocation fail, which is the one for the list itself.
    reset_alloc(1);
    EXPECT_EQ(qxlinklist_new(testsupport::test_allocate, testsupport::test_release), nullptr);
    EXPECT_EQ(qxlinklist_new(nullptr, testsupport::test_release), nullptr);
    EXPECT_EQ(alloc_stats().live, 0);
}

// Random inserts, deletes, pops and walks against a deque holding the
// expected order (front = newest).
TEST(LinkList, RandomisedAgainstADeque)
{
    List list;
    std::deque<int32_t> model;
    // The fixed seed repeats the same sequence in every run, so a failing step can be reproduced.
    std::mt19937 rng(99);
    for (int step = 0; step < 5000; ++step) {
        unsigned op = rng() % 10;
        // Of ten values, five insert, three delete and two pop, so additions and removals balance.
        // An empty model forces an insert, which also keeps the modulo by model.size() below from
        // dividing by zero.
        if (op < 5 || model.empty()) {
            // Only 50 different values, so duplicates are common and the deletes must pick the
            // right one of several equal texts.
            int32_t v = static_cast<int32_t>(rng() % 50);
            std::string text = std::to_string(v);
            int err = 99;
            qxlinklist_insert(list.l, QX_TV_CSTRING, text.c_str(), text.size(), &err);
            ASSERT_EQ(err, 0);
            model.push_front(v);
        } else if (op < 8) {
            // Delete the first element holding a value, found by iterating.
            int32_t v = model[rng() % model.size()];
            qxlinklist_iterate_reset(list.l);
            while (void *p = qxlinklist_iterate(list.l, nullptr, nullptr, nullptr)) {
                if (std::stoi(static_cast<char *>(p)) == v) {
                    qxlinklist_delete(list.l, QX_TV_CSTRING, p);
                    // p points into the element just deleted, so the walk must not go on to use
                    // it.
                    break;
                }
            }
            // Searching from the front finds the newest match, the same one that the list's walk
            // met first.
            for (auto it = model.begin(); it != model.end(); ++it)
                if (*it == v) {
                    model.erase(it);
                    break;
                }
        } else {
            EXPECT_EQ(qxlinklist_pop(list.l, nullptr), nullptr); // strings: NULL, but removed
            model.pop_back();
        }
        // A fatal check, since after the first difference the later steps would compare unrelated
        // states.
        ASSERT_EQ(qxlinklist_length(list.l), model.size());
        ASSERT_EQ(alloc_stats().live, 1 + 2 * static_cast<int64_t>(model.size()));
        // Length and block counts cannot show a wrong order or a wrong element removed, so the
        // contents are compared in full every 250 steps, 20 times in the run.
        if (step % 250 == 0) {
            std::deque<int32_t> seen;
            qxlinklist_iterate_reset(list.l);
            while (void *p = qxlinklist_iterate(list.l, nullptr, nullptr, nullptr))
                seen.push_back(std::stoi(static_cast<char *>(p)));
            ASSERT_EQ(seen, model);
        }
    }
}

} // namespace
