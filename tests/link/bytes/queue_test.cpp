/*
 * Checks a byte queue, a chain of blocks shared by one or more reading handles, by comparing what
 * its functions return and how its chain looks with values worked out by hand. The fixture creates
 * the allocator description and, once a test has destroyed its handles, checks that nothing is
 * left allocated. The single tests look straight into the body, its blocks and its reference
 * counts as well as calling the functions. The randomised test at the end runs the same operations
 * on two queues and on a plain byte vector, and compares the two after each step.
 */
#include "link/bytes/queue.h"
#include "support/alloc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using testsupport::alloc_stats;
using testsupport::reset_alloc;

// Fills the vector from a linear congruential generator, so equal arguments give equal bytes and a
// shorter pattern is the start of a longer one. The byte comes from bits 16 to 23 because the low
// bits of such a generator repeat after very few steps, which could hide a block read twice.
std::vector<uint8_t> pattern(size_t n, uint32_t seed = 1)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) {
        seed = seed * 1103515245u + 12345u;
        v[i] = static_cast<uint8_t>(seed >> 16);
    }
    return v;
}

// Walks the chain of the shared body, so the answer is the same through any handle of that body.
// Blocks kept as spares are not in this chain and are not counted.
int64_t block_count(const qxqueue *q)
{
    int64_t n = 0;
    for (const qxqueue_block *b = q->body->first; b; b = b->next)
        n++;
    return n;
}

// Consumes the queue up to the first negative answer, so -1 at the end and -2 for an error both
// stop it. A stored 0xFF comes back as 255 and does not end the loop.
std::string read_all(qxqueue *q)
{
    std::string s;
    for (int c; (c = qxqueue_getc(q)) >= 0;)
        s.push_back(static_cast<char>(c));
    return s;
}

// Every test runs on the counting allocator and must give back all it took.
class Queue : public ::testing::Test {
protected:
    // The reset comes before the memstruct is made, so whatever that takes from the counting
    // allocator is part of the live total checked in TearDown.
    void SetUp() override
    {
        reset_alloc();
        ms = qxqueue_new_memstruct(testsupport::test_allocate, testsupport::test_release);
        ASSERT_NE(ms, nullptr);
    }
    // The memstruct has to go before the count is read, or its own memory would show up as live.
    // Handles and marks must already have been given back by the test body.
    void TearDown() override
    {
        qxqueue_destroy_memstruct(ms);
        EXPECT_EQ(alloc_stats().live, 0) << "blocks, headers or marks were not freed";
    }
    // A block size of 0 selects the default, 4096 bytes in the tests below. The caller owns the
    // handle and has to discard its marks before destroying it, because destroy refuses while
    // marks are out.
    qxqueue *make(int64_t block_size = 0, const qxqueue_block_ops *ops = nullptr)
    {
        // Starting from -1 shows that a successful qxqueue_new really writes 0 and does not merely
        // leave the variable alone.
        int error = -1;
        qxqueue *q = qxqueue_new(ms, ops, block_size, nullptr, &error);
        EXPECT_EQ(error, 0);
        return q;
    }
    qxqueue_memstruct *ms = nullptr;
};

// 5000 bytes fill one default block of 4096 and leave 904 in a second, so both the put and the get
// have to cross a block boundary within a single call.
TEST_F(Queue, BytesCrossBlocksInOrder)
{
    qxqueue *q = make();
    std::vector<uint8_t> in = pattern(5000);
    EXPECT_EQ(qxqueue_putn(q, in.data(), 5000), 5000);
    ASSERT_EQ(block_count(q), 2);
    EXPECT_EQ(q->body->first->length, 4096);
    EXPECT_EQ(q->body->write_pos - q->body->last->data, 904);
    EXPECT_EQ(qxqueue_amount_left_in_queue(q), 5000);

    std::vector<uint8_t> out(5000);
    EXPECT_EQ(qxqueue_getn(q, out.data(), 5000), 5000);
    EXPECT_EQ(out, in);
    EXPECT_EQ(qxqueue_getc(q), -1);
    // A request for bytes at the end answers -1, the same as getc. An answer of 0 is kept for a
    // request of zero bytes.
    EXPECT_EQ(qxqueue_getn(q, out.data(), 1), -1);
    EXPECT_EQ(qxqueue_isempty(q), 1);
    // The reader has left the first block and nothing else needs it.
    EXPECT_EQ(block_count(q), 1);
    EXPECT_EQ(qxqueue_ok(q), 1);
    EXPECT_EQ(qxqueue_destroy(q), 1);
}

// The bytes add up to exactly one block of 8: one 0xFF, six from the words, and the '!' written
// through the window.
TEST_F(Queue, PutFormsAppendTheSameBytes)
{
    qxqueue *q = make(8);
    EXPECT_EQ(qxqueue_putc(q, 0x1FF), 0xFF); // stored as a byte
    // The words read back as "ABCDEF" on a little-endian machine, where 0x4241 lies in memory as
    // 0x41, 0x42.
    const uint16_t words[3] = {0x4241, 0x4443, 0x4645};
    EXPECT_EQ(qxqueue_putv(q, words, 2, 3), 3);
    // putv answers in elements, not bytes. Seven elements of size 0 count as put although the
    // queue gets nothing, which the read at the end confirms.
    EXPECT_EQ(qxqueue_putv(q, words, 0, 7), 7);
    EXPECT_EQ(qxqueue_putv(q, words, INT64_MAX / 2, 3), -2); // size x count overflows
    EXPECT_EQ(qxqueue_putn(q, "xyz", 0), 0);
    EXPECT_EQ(qxqueue_putn(q, "xyz", -4), 0);

    // Direct writing into the put window, committed by putstop.
    uint8_t *start = qxqueue_putstart(q);
    // Seven of the eight bytes are used by now, so the window has to offer at least the one byte
    // written below.
    uint8_t *end = qxqueue_putend(q);
    ASSERT_NE(start, nullptr);
    ASSERT_LE(start + 1, end);
    start[0] = '!';
    EXPECT_EQ(qxqueue_putstop(q, end + 1), nullptr); // outside the window
    EXPECT_EQ(qxqueue_putstop(q, start - 1), nullptr);
    // The two refusals before this commit nothing and leave the window open, so the right end is
    // still accepted and the '!' is stored once.
    EXPECT_EQ(qxqueue_putstop(q, start + 1), start + 1);

    // The literal is split after \xff because a hex escape takes every hex digit that follows, and
    // A to F are hex digits.
    EXPECT_EQ(read_all(q), std::string("\xff" "ABCDEF!"));
    EXPECT_EQ(qxqueue_ok(q), 1);
    qxqueue_destroy(q);
}

// The variants differ when the stop byte comes first. For ";abc" like_memccpy3 and like_memccpy2
// copy nothing, while like_memccpy0 copies that one byte, so a caller stepping through text with
// it still moves on. Otherwise the copy ends before the stop byte or at the count.
TEST_F(Queue, ByteFunctions)
{
    struct Case {
        const char *source;
        int64_t count;
        int64_t copied3; // like_memccpy3 and like_memccpy2
        int64_t copied0;
    };
    const Case cases[] = {
        {"abc;def", 7, 3, 3},
        {";abc", 4, 0, 1},        // stop byte first: copied alone
        {";;ab", 4, 0, 1},
        {"abcdef", 6, 6, 6},      // no stop byte
        {"abcde;", 6, 5, 5},      // stop byte last
        {"abc;def", 2, 2, 2},     // stop beyond count
        {"abc", 0, 0, 0},
        {"0123456789abcdefghij;x", 22, 20, 20}, // block copy path
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.source);
        // like_memccpy2 may change the last source byte while it works, so it gets a writable copy
        // and not the string literal.
        std::string src(c.source);
        std::string before = src;
        // Zeroed buffers let the std::string constructors below end right after the copied bytes,
        // so one byte too many would make the strings differ. The longest copy is 20 bytes.
        char d3[32] = {}, d2[32] = {}, d0[32] = {};
        EXPECT_EQ(like_memccpy3(d3, src.data(), ';', c.count), c.copied3);
        EXPECT_EQ(like_memccpy2(d2, src.data(), ';', c.count), c.copied3);
        EXPECT_EQ(src, before) << "like_memccpy2 must put the last byte back";
        EXPECT_EQ(like_memccpy0(d0, src.data(), ';', c.count), c.copied0);
        EXPECT_EQ(std::string(d3), src.substr(0, c.copied3));
        EXPECT_EQ(std::string(d2), src.substr(0, c.copied3));
        EXPECT_EQ(std::string(d0), src.substr(0, c.copied0));
    }
    // Split for the same reason as above: c and d are hex digits. The array holds a, b, 0xFF, c,
    // d, so 0x1FF cut down to a byte is found at index 2, and 'd' is found only when the count
    // reaches 5.
    const char text[] = "ab\xff" "cd";
    EXPECT_EQ(qxmemchr(text, 0x1FF, 5), text + 2); // compared as a byte
    EXPECT_EQ(qxmemchr(text, 'd', 4), nullptr);
    EXPECT_EQ(qxmemchr(text, 'd', 5), text + 4);
    EXPECT_EQ(qxmemchr(text, 'z', 5), nullptr);
    EXPECT_EQ(qxmemchr(text, 'a', 0), nullptr);
}

// The answer to a NULL argument depends on the function: -2 where -1 already means the end, -1 for
// counts and positions, NULL for pointers, and 0 for several that report success as 1. Destroying
// NULL counts as success. Callers that test for one particular value depend on these differences.
TEST_F(Queue, NullArgumentsChangeNothing)
{
    int error = -1;
    EXPECT_EQ(qxqueue_new(nullptr, nullptr, 0, nullptr, &error), nullptr);
    EXPECT_EQ(error, -1) << "the error is left alone for a NULL memstruct";
    EXPECT_EQ(qxqueue_new_with_allocators(nullptr, testsupport::test_release, nullptr, 0, nullptr, &error), nullptr);
    EXPECT_EQ(qxqueue_new_memstruct(testsupport::test_allocate, nullptr), nullptr);
    // This handle stays unconstructed. The calls given its address are refused because of another
    // NULL argument, so there is nothing to destroy afterwards.
    qxqueue mem;
    EXPECT_EQ(qxqueue_construct(nullptr, &mem, nullptr, 0, nullptr), -2);
    EXPECT_EQ(qxqueue_construct(ms, nullptr, nullptr, 0, nullptr), -2);
    EXPECT_EQ(qxqueue_destroy(nullptr), 1);
    EXPECT_EQ(qxqueue_clear(nullptr), nullptr);
    EXPECT_EQ(qxqueue_ok(nullptr), 0);
    EXPECT_EQ(qxqueue_putc(nullptr, 1), -2);
    EXPECT_EQ(qxqueue_putn(nullptr, "a", 1), -2);
    EXPECT_EQ(qxqueue_getc(nullptr), -2);
    EXPECT_EQ(qxqueue_peekc(nullptr), -2);
    EXPECT_EQ(qxqueue_getn(nullptr, &mem, 1), -2);
    EXPECT_EQ(qxqueue_ungetc(nullptr, 1), -2);
    EXPECT_EQ(qxqueue_ungetn(nullptr, "a", 1), 0);
    EXPECT_EQ(qxqueue_isempty(nullptr), -2);
    EXPECT_EQ(qxqueue_amount_left_in_queue(nullptr), -1);
    EXPECT_EQ(qxqueue_at_beginning(nullptr), -1);
    EXPECT_EQ(qxqueue_tell(nullptr), nullptr);
    EXPECT_EQ(qxqueue_size(nullptr), nullptr);
    EXPECT_EQ(qxqueue_savemark(nullptr), nullptr);
    EXPECT_EQ(qxqueue_discardmark(nullptr), 0);
    EXPECT_EQ(qxqueue_seek(nullptr), 0);
    EXPECT_EQ(qxqueue_compare_marks(nullptr, nullptr), -2);
    EXPECT_EQ(qxqueue_amount_between_marks(nullptr, nullptr), -1);
    EXPECT_EQ(qxqueue_mark_is_on_next_byte(nullptr), -1);
    EXPECT_EQ(qxqueue_transfer(nullptr, nullptr, nullptr), 0);
    // Unlike qxqueue_new with a NULL memstruct, a fork of NULL does write the error.
    EXPECT_EQ(qxqueue_newfork(nullptr, nullptr, &error), nullptr);
    EXPECT_EQ(error, 32);
    EXPECT_EQ(qxqueue_sibling_count(nullptr), -1);
    EXPECT_EQ(qxqueue_are_siblings(nullptr, nullptr), 0);

    qxqueue *q = make();
    // With a valid handle and NULL data the calls are refused too, and the handle still passes its
    // own check afterwards.
    EXPECT_EQ(qxqueue_putn(q, nullptr, 3), -2);
    EXPECT_EQ(qxqueue_getn(q, nullptr, 3), -2);
    EXPECT_EQ(qxqueue_construct_and_savemark(q, nullptr), nullptr);
    EXPECT_EQ(qxqueue_ok(q), 1);
    qxqueue_destroy(q);
}

TEST_F(Queue, ConstructInCallerMemoryAndClear)
{
    qxqueue mem;
    int tag = 0;
    // On success construct answers -3. Compare the -2 it gives for a NULL memstruct or NULL
    // memory.
    ASSERT_EQ(qxqueue_construct(ms, &mem, nullptr, 16, &tag), -3);
    EXPECT_EQ(mem.caller_memory, 1);
    EXPECT_EQ(qxqueue_get_memstruct(&mem)->allocate, testsupport::test_allocate);
    EXPECT_EQ(qxqueue_putn(&mem, "0123456789abcdefXYZ", 19), 19);
    // 19 bytes in blocks of 16 take two blocks, which the destroy below has to free even though
    // the handle itself is the caller's.
    EXPECT_EQ(block_count(&mem), 2);
    EXPECT_EQ(qxqueue_destroy(&mem), 1);
    // The handle's memory is still the caller's after destroy, so the cleared magic can be read
    // here.
    EXPECT_EQ(mem.magic, 0u);

    int64_t live_before = alloc_stats().live;
    qxqueue *q = make(32);
    qxqueue_setuserdata(q, &tag);
    qxqueue_putn(q, "abc", 3);
    // A successful clear consumes the handle passed in, and only the returned one may be used from
    // here on. Block size and user data carry over to it, the bytes do not.
    qxqueue *c = qxqueue_clear(q);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->block_size, 32);
    EXPECT_EQ(qxqueue_userdata(c), &tag);
    EXPECT_EQ(qxqueue_isempty(c), 1);
    EXPECT_EQ(alloc_stats().live, live_before + 2); // a handle and a body, no block

    // A handle with a mark cannot be cleared and stays usable.
    qxqueue_putn(c, "abc", 3);
    qxqueue_mark *m = qxqueue_savemark(c);
    // NULL here means refused, not destroyed: c keeps its bytes and its mark, and the test goes on
    // using it.
    EXPECT_EQ(qxqueue_clear(c), nullptr);
    EXPECT_EQ(qxqueue_getc(c), 'a');
    qxqueue_discardmark(m);
    qxqueue_destroy(c);
}

// Works on 64 bytes in four blocks of 16, numbered here from 0. Both handles start at byte 10 in
// block 0. The first then runs to byte 50 in block 3, and the fork follows more slowly.
TEST_F(Queue, ForksReadIndependentlyAndHoldTheirBlocks)
{
    qxqueue *q = make(16);
    std::vector<uint8_t> in = pattern(64);
    qxqueue_putn(q, in.data(), 64);
    uint8_t buf[64];
    ASSERT_EQ(qxqueue_getn(q, buf, 10), 10);

    int error = -1;
    int tag = 0;
    qxqueue *f = qxqueue_newfork(q, &tag, &error);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(qxqueue_userdata(f), &tag);
    EXPECT_EQ(qxqueue_sibling_count(q), 2);
    EXPECT_EQ(qxqueue_are_siblings(q, f), 1);

    // The first handle runs ahead; the fork still holds every block from
    // its own position on.
    ASSERT_EQ(qxqueue_getn(q, buf, 40), 40);
    EXPECT_EQ(block_count(q), 4);
    // A fork starts at its parent's position when it is made, so it reads byte 10 and not byte 0.
    EXPECT_EQ(qxqueue_getc(f), in[10]);
    ASSERT_EQ(qxqueue_getn(f, buf, 30), 30); // fork now at 41, in block 2
    EXPECT_EQ(std::memcmp(buf, in.data() + 11, 30), 0);
    EXPECT_EQ(block_count(q), 2) << "blocks both handles have passed are freed";

    // A mark keeps its block after both readers pass it.
    qxqueue_mark *m = qxqueue_savemark(f);
    ASSERT_EQ(qxqueue_getn(f, buf, 23), 23);
    ASSERT_EQ(qxqueue_getn(q, buf, 14), 14);
    EXPECT_EQ(qxqueue_isempty(q), 1);
    // Both handles stand at byte 64 in block 3, while the mark at byte 41 holds block 2 (bytes 32
    // to 47). Without the mark one block would be left.
    EXPECT_EQ(block_count(q), 2);
    ASSERT_EQ(qxqueue_seek(m), 1);
    EXPECT_EQ(qxqueue_getc(f), in[41]);
    qxqueue_discardmark(m);

    // Writes through one handle are seen by the other.
    qxqueue_putn(f, "tail", 4);
    EXPECT_EQ(read_all(q), "tail");
    EXPECT_EQ(qxqueue_destroy(q), 1);
    EXPECT_EQ(qxqueue_sibling_count(f), 1);
    EXPECT_EQ(qxqueue_ok(f), 1);
    // The fork went back to byte 41 and read one byte, so 64 - 42 = 22 old bytes are left for it,
    // plus the four of "tail". The other handle has already read those four, but that does not
    // take them from the fork.
    EXPECT_EQ(qxqueue_amount_left_in_queue(f), 22 + 4);
    EXPECT_EQ(qxqueue_destroy(f), 1);
}

// A handle that has not started has no current block, yet it must count as a reader of every block
// from the first on. If a new block ignored such handles, the first reader to pass it would free
// it under the others.
TEST_F(Queue, ForkOfAHandleThatHasNotStarted)
{
    qxqueue *w = make(8);
    qxqueue *r = qxqueue_newfork(w, nullptr, nullptr); // neither has a block
    qxqueue_putn(w, "0123456789abcdef", 16);
    qxqueue *r2 = qxqueue_newfork(r, nullptr, nullptr); // r has not started
    EXPECT_EQ(read_all(w), "0123456789abcdef");
    EXPECT_EQ(read_all(r), "0123456789abcdef");
    EXPECT_EQ(block_count(w), 2) << "r2 still holds every block";
    EXPECT_EQ(read_all(r2), "0123456789abcdef");
    // Only after the third reader has passed the first block can it go. The last block stays,
    // since the readers stand in it.
    EXPECT_EQ(block_count(w), 1);
    qxqueue_destroy(r);
    qxqueue_destroy(r2);
    qxqueue_destroy(w);
}

// Marks in caller memory and marks allocated by the queue count alike towards the refusal, so
// destroy works only after both have been discarded.
TEST_F(Queue, DestroyIsRefusedWhileMarksAreOut)
{
    qxqueue *q = make();
    qxqueue_putn(q, "abc", 3);
    qxqueue_mark *m = qxqueue_savemark(q);
    qxqueue_mark local;
    ASSERT_EQ(qxqueue_construct_and_savemark(q, &local), &local);
    EXPECT_EQ(qxqueue_outstanding_marks(q), 2);
    // A refused destroy changes nothing, so the handle is used further and destroyed later.
    EXPECT_EQ(qxqueue_destroy(q), 0);
    EXPECT_EQ(qxqueue_ok(q), 1);
    EXPECT_EQ(qxqueue_discardmark(m), 1);
    EXPECT_EQ(qxqueue_destroy(q), 0);
    EXPECT_EQ(qxqueue_discardmark(&local), 1);
    EXPECT_EQ(qxqueue_outstanding_marks(q), 0);
    EXPECT_EQ(qxqueue_destroy(q), 1);
}

// With no block to stand in, the mark's reference waits in the body as pending and moves to the
// first block when that is created. If it were lost, reading past the first block would free it
// and the later seek would have nothing to return to.
TEST_F(Queue, MarkSavedOnAnEmptyQueueStandsAtTheFirstByte)
{
    qxqueue *q = make(4);
    qxqueue_mark *early = qxqueue_savemark(q);
    ASSERT_NE(early, nullptr);
    EXPECT_EQ(early->block, nullptr);
    EXPECT_EQ(q->body->pending_refs, 1);
    qxqueue_putn(q, "abcdefgh", 8);
    // The two references are the handle, which has not started and so still needs the block, and
    // the early mark.
    EXPECT_EQ(q->body->first->refcount, 2) << "the pending reference went into the first block";
    EXPECT_EQ(q->body->pending_refs, 0);

    qxqueue_mark *first = qxqueue_savemark(q);
    // Both marks stand at byte 0 although one was saved before any block existed, so the
    // comparison has to treat a mark without a block as standing at the start.
    EXPECT_EQ(qxqueue_compare_marks(early, first), 0);
    EXPECT_EQ(qxqueue_mark_is_on_next_byte(early), 1);
    EXPECT_EQ(read_all(q), "abcdefgh");
    EXPECT_EQ(qxqueue_amount_between_marks(first, early), 0);
    qxqueue_discardmark(first);
    EXPECT_EQ(block_count(q), 2) << "the early mark keeps the first block";
    ASSERT_EQ(qxqueue_seek(early), 1);
    EXPECT_EQ(qxqueue_at_beginning(q), 1);
    EXPECT_EQ(qxqueue_getc(q), 'a');
    qxqueue_discardmark(early);
    qxqueue_destroy(q);
}

// 9000 bytes make blocks of 4096, 4096 and 808. Mark b stands at byte 3000 and a at 7000, so the
// distance has to be added up over a block boundary.
TEST_F(Queue, DistancesAndOrderOfMarksAcrossBlocks)
{
    qxqueue *q = make();
    std::vector<uint8_t> in = pattern(9000);
    qxqueue_putn(q, in.data(), 9000);
    uint8_t buf[4096];
    qxqueue_getn(q, buf, 3000);
    qxqueue_mark *b = qxqueue_savemark(q);
    qxqueue_mark *a = qxqueue_savemark_from_offset(q, 4000); // in the next block
    ASSERT_NE(a, nullptr);
    EXPECT_NE(a->block, b->block);
    EXPECT_EQ(qxqueue_amount_between_marks(a, b), 4000);
    // The distance is measured from the second mark to the first. The wrong order answers -1, not
    // a negative distance.
    EXPECT_EQ(qxqueue_amount_between_marks(b, a), -1);
    EXPECT_EQ(qxqueue_compare_marks(a, b), 1);
    EXPECT_EQ(qxqueue_compare_marks(b, a), -1);
    EXPECT_EQ(qxqueue_compare_marks(a, a), 0);

    // Two spellings of one place: the end of a full block and the start
    // of the next.
    qxqueue_mark *end_of_first = qxqueue_savemark_from_offset(q, 1096);
    qxqueue_getn(q, buf, 1096);
    qxqueue_mark *at_reader = qxqueue_savemark(q);
    EXPECT_EQ(qxqueue_compare_marks(end_of_first, at_reader), 0);
    EXPECT_EQ(qxqueue_amount_between_marks(at_reader, end_of_first), 0);
    EXPECT_EQ(qxqueue_mark_is_on_next_byte(end_of_first), 1);

    // Marks of different handles are not comparable.
    qxqueue *f = qxqueue_newfork(q, nullptr, nullptr);
    // This mark stands on the same byte as at_reader, so the refusals below come from the
    // different handle and not from the position.
    qxqueue_mark *other = qxqueue_savemark(f);
    EXPECT_EQ(qxqueue_compare_marks(other, at_reader), -2);
    EXPECT_EQ(qxqueue_amount_between_marks(other, at_reader), -1);

    // Seek backwards and forwards by marks.
    ASSERT_EQ(qxqueue_seek(b), 1);
    EXPECT_EQ(qxqueue_getc(q), in[3000]);
    ASSERT_EQ(qxqueue_seek(a), 1);
    EXPECT_EQ(qxqueue_getc(q), in[7000]);
    // 3000 + 5999 = 8999 is the last byte, so one read succeeds and the next finds the end.
    ASSERT_EQ(qxqueue_seek_to_offset(b, 5999), 1);
    EXPECT_EQ(qxqueue_getc(q), in[8999]);
    EXPECT_EQ(qxqueue_getc(q), -1);
    // The marks have to go before both handles; the last one in the list belongs to the fork.
    for (qxqueue_mark *m : {a, b, end_of_first, at_reader, other})
        qxqueue_discardmark(m);
    qxqueue_destroy(f);
    EXPECT_EQ(qxqueue_ok(q), 1);
    qxqueue_destroy(q);
}

// The queue holds 40 bytes in blocks of 16, 16 and 8. The mark is at byte 5 and the reader at 8,
// and the offsets are chosen one past the end and exactly at it.
TEST_F(Queue, StepsPastTheEndFailAndLeaveTheReader)
{
    qxqueue *q = make(16);
    std::vector<uint8_t> in = pattern(40);
    qxqueue_putn(q, in.data(), 40);
    uint8_t buf[8];
    qxqueue_getn(q, buf, 5);
    qxqueue_mark *m = qxqueue_savemark(q);
    qxqueue_getn(q, buf, 3);

    // 5 + 36 = 41 is one past the end. A seek that moved the reader block by block before noticing
    // this would leave it in the wrong place.
    EXPECT_EQ(qxqueue_seek_to_offset(m, 36), 0);
    EXPECT_EQ(qxqueue_getc(q), in[8]) << "the reader stays where it was";
    // The reader is at 9 after the getc above, so 9 + 32 = 41 is again one too many.
    EXPECT_EQ(qxqueue_savemark_from_offset(q, 32), nullptr);
    EXPECT_EQ(qxqueue_get_byte_from_offset(q, 32), nullptr);
    EXPECT_EQ(qxqueue_get_byte_from_offset(q, -1), nullptr);

    // Exactly to the end is allowed: the write position.
    EXPECT_EQ(qxqueue_get_byte_from_offset(q, 31), qxqueue_size(q));
    uint8_t *p = qxqueue_get_byte_from_offset(q, 10); // byte 19, second block
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(*p, in[19]);
    EXPECT_EQ(qxqueue_getc(q), in[9]) << "the reader did not move";
    EXPECT_EQ(qxqueue_seek_to_offset(m, 35), 1);
    EXPECT_EQ(qxqueue_getc(q), -1);
    qxqueue_discardmark(m);
    qxqueue_destroy(q);
}

// Unget writes into the block the reader stands in and steps back, so it is limited by the
// distance to the start of that block, not by how much has been read overall.
TEST_F(Queue, UngetStaysInsideTheReadersBlock)
{
    qxqueue *q = make(4);
    EXPECT_EQ(qxqueue_ungetc(q, 'x'), -1); // not started
    qxqueue_putn(q, "abcdefgh", 8);
    EXPECT_EQ(qxqueue_ungetc(q, 'x'), -1); // at the start of its block
    EXPECT_EQ(qxqueue_getc(q), 'a');
    // The byte given back need not be the one that was read: it overwrites the 'a' in the block.
    EXPECT_EQ(qxqueue_ungetc(q, 'Z'), 'Z');
    EXPECT_EQ(qxqueue_getc(q), 'Z');
    uint8_t buf[4];
    qxqueue_getn(q, buf, 3);                   // end of block 1
    EXPECT_EQ(qxqueue_ungetn(q, "XY", 2), 2);  // still inside block 1
    // After "XY" the reader is 2 bytes into its block, so five bytes do not fit. The call is
    // refused as a whole, and the following read still finds "XY" and then 'e' from the next
    // block.
    EXPECT_EQ(qxqueue_ungetn(q, "12345", 5), -2);
    EXPECT_EQ(qxqueue_getn(q, buf, 3), 3);     // into block 2
    EXPECT_EQ(std::memcmp(buf, "XYe", 3), 0);
    qxqueue_destroy(q);

    q = make(4);
    qxqueue_putn(q, "abcdefgh", 8);
    // Four bytes take the reader to the end of the first block. The next getc moves it into the
    // second, and from there 'd' can no longer be put back although it was read just before.
    qxqueue_getn(q, buf, 4);
    EXPECT_EQ(qxqueue_getc(q), 'e'); // just moved into the new block
    EXPECT_EQ(qxqueue_ungetc(q, 'e'), 'e');
    EXPECT_EQ(qxqueue_ungetc(q, 'd'), -1);
    qxqueue_destroy(q);
}

TEST_F(Queue, EmptinessAndBeginning)
{
    qxqueue *q = make(4);
    EXPECT_EQ(qxqueue_isempty(q), 1);
    EXPECT_EQ(qxqueue_at_beginning(q), 1);
    EXPECT_EQ(qxqueue_amount_left_in_queue(q), 0);
    qxqueue_putn(q, "abcd", 4);
    EXPECT_EQ(qxqueue_isempty(q), 0);
    EXPECT_EQ(qxqueue_at_beginning(q), 1);
    EXPECT_EQ(qxqueue_getc(q), 'a');
    EXPECT_EQ(qxqueue_at_beginning(q), 0);
    uint8_t buf[3];
    qxqueue_getn(q, buf, 3);
    EXPECT_EQ(qxqueue_isempty(q), 1);
    // A block added through the put window but holding nothing yet.
    ASSERT_NE(qxqueue_putstart(q), nullptr);
    EXPECT_EQ(block_count(q), 2);
    EXPECT_EQ(qxqueue_isempty(q), 1);
    EXPECT_EQ(qxqueue_amount_left_in_queue(q), 0);
    // Four of the six bytes go into the block the window added and two into a third. Seeking to
    // the end then releases the blocks passed.
    qxqueue_putn(q, "efghij", 6);
    EXPECT_EQ(qxqueue_amount_left_in_queue(q), 6);
    EXPECT_EQ(qxqueue_seektoend(q), 1);
    EXPECT_EQ(qxqueue_isempty(q), 1);
    EXPECT_EQ(qxqueue_getc(q), -1);
    EXPECT_EQ(block_count(q), 1);
    qxqueue_destroy(q);
}

// Borrowing lends the unread bytes of one block directly, without copying them. Returning a place
// inside the window makes that place the new read position.
TEST_F(Queue, BorrowedWindow)
{
    qxqueue *q = make(8);
    qxqueue_putn(q, "abcdefghij", 10);
    uint8_t *start = nullptr, *end = nullptr;
    qxqueue_borrow_some(q, &start, &end);
    ASSERT_NE(start, nullptr);
    // Ten bytes are waiting, but the window ends with the block of 8, because the bytes after it
    // do not lie next to it in memory.
    EXPECT_EQ(end - start, 8);
    EXPECT_EQ(qxqueue_borrowed(q), 1);
    EXPECT_EQ(*start, 'a');
    qxqueue_return_rest(q, start + 3);
    EXPECT_EQ(qxqueue_borrowed(q), 0);
    EXPECT_EQ(qxqueue_getc(q), 'd');
    qxqueue_borrow_some(q, &start, &end);
    qxqueue_return_rest(q, end + 100); // not a place of the window: ignored
    EXPECT_EQ(qxqueue_getc(q), 'e');

    qxqueue_disable_borrow(q);
    // start and end still hold the earlier window, so the NULLs show that a refused loan clears
    // them.
    qxqueue_borrow_some(q, &start, &end);
    EXPECT_EQ(start, nullptr);
    EXPECT_EQ(end, nullptr);
    EXPECT_EQ(qxqueue_borrowed(q), 0);
    qxqueue_enable_borrow(q);
    qxqueue_borrow_some(q, nullptr, &end); // no start: not borrowed
    EXPECT_EQ(qxqueue_borrowed(q), 0);
    qxqueue_destroy(q);
}

// ---- Producers -----------------------------------------------------------

struct ProducerScript {
    // Counts calls after the blocks have run out too, so a test can tell whether the queue kept
    // asking.
    int calls = 0;
    std::vector<std::string> blocks; // handed out one per call, as own blocks
    bool append_instead = false;     // put the bytes into the queue instead
    // An answer of -1 ends the producer for good; 0 means nothing at the moment, and the queue
    // asks again at the next read.
    int64_t final_answer = -1;       // once the blocks are used up
};

// A positive answer has two forms. With data set, that many bytes are handed over as a block of
// their own; with data left NULL, the bytes have already been put into the queue. For {"XYZ",
// "uv"} the answers are 3, 2 and then final_answer.
int64_t scripted_producer(qxqueue *q, uint8_t **data, void **context)
{
    // The last member of the block ops reaches the producer as the queue's user_value, which is
    // how each test passes in its own script.
    auto *s = static_cast<ProducerScript *>(q->user_value);
    int index = s->calls++;
    *data = nullptr;
    *context = nullptr;
    if (index >= static_cast<int>(s->blocks.size()))
        return s->final_answer;
    const std::string &b = s->blocks[index];
    if (s->append_instead)
        return qxqueue_putn(q, b.data(), static_cast<int64_t>(b.size()));
    // Taken from the queue's own allocator, because the queue has to free this block and the
    // fixture counts it.
    auto *mem = static_cast<uint8_t *>(q->allocate(b.size()));
    std::memcpy(mem, b.data(), b.size());
    *data = mem;
    *context = s;
    return static_cast<int64_t>(b.size());
}

TEST_F(Queue, ProducerThatStopsIsAskedOnce)
{
    ProducerScript script;
    qxqueue_block_ops ops{qxqueue_default_block_alloc, qxqueue_default_block_free,
                          scripted_producer, &script};
    qxqueue *q = make(0, &ops);
    EXPECT_EQ(qxqueue_getc(q), -1);
    EXPECT_EQ(qxqueue_peekc(q), -1);
    EXPECT_EQ(qxqueue_getc(q), -1);
    EXPECT_EQ(script.calls, 1);
    // The -1 makes the queue drop its producer, which is why three reads make a single call.
    EXPECT_EQ(q->producer, nullptr);
    qxqueue_destroy(q);
}

TEST_F(Queue, ProducerAnsweringNothingNowIsAskedAgain)
{
    ProducerScript script;
    script.final_answer = 0;
    qxqueue_block_ops ops{qxqueue_default_block_alloc, qxqueue_default_block_free,
                          scripted_producer, &script};
    qxqueue *q = make(0, &ops);
    // To a reader, nothing now and nothing ever both look like -1. The difference shows in the
    // call count, one call for each read here.
    EXPECT_EQ(qxqueue_getc(q), -1);
    EXPECT_EQ(qxqueue_getc(q), -1);
    EXPECT_EQ(script.calls, 2);
    qxqueue_destroy(q);
}

TEST_F(Queue, ProducerBlocksFollowWrittenBytes)
{
    ProducerScript script;
    script.blocks = {"XYZ", "uv"};
    qxqueue_block_ops ops{qxqueue_default_block_alloc, qxqueue_default_block_free,
                          scripted_producer, &script};
    qxqueue *q = make(0, &ops);
    qxqueue_putn(q, "abc", 3);
    qxqueue_mark *m = qxqueue_savemark(q);
    // The producer's block comes after a partly written block: only the
    // three written bytes of that block may be read before it.
    EXPECT_EQ(read_all(q), "abcXYZuv");
    // One call each for "XYZ" and "uv", and a third that answers -1.
    EXPECT_EQ(script.calls, 3);
    EXPECT_EQ(qxqueue_ok(q), 1);
    qxqueue_mark *end = qxqueue_savemark(q);
    // 3 + 3 + 2 = 8: the distance counts the three written bytes of the first block and not its
    // full length.
    EXPECT_EQ(qxqueue_amount_between_marks(end, m), 8);
    // Puts after a producer's block start a new block.
    qxqueue_putn(q, "!", 1);
    // The blocks hold "abc", "XYZ", "uv" and "!". The mark in the first keeps it, and the chain is
    // released only from the front, so the others stay as well.
    EXPECT_EQ(block_count(q), 4);
    EXPECT_EQ(qxqueue_getc(q), '!');
    qxqueue_discardmark(m);
    qxqueue_discardmark(end);
    qxqueue_destroy(q);
}

TEST_F(Queue, ProducerThatAppendsThroughPuts)
{
    ProducerScript script;
    // The blocks are as long as each string, so "0123" fills the first block and "4567" needs a
    // second. The third call answers -1 and ends the reading.
    script.append_instead = true;
    script.blocks = {"0123", "4567"};
    qxqueue_block_ops ops{qxqueue_default_block_alloc, qxqueue_default_block_free,
                          scripted_producer, &script};
    qxqueue *q = make(4, &ops);
    // The second answer goes into a new block while the reader stands at
    // the end of the first: the reader steps on into it.
    EXPECT_EQ(read_all(q), "01234567");
    EXPECT_EQ(script.calls, 3);
    qxqueue_destroy(q);
}

// ---- Transfer ------------------------------------------------------------

TEST_F(Queue, TransferMovesBytesUpToTheMark)
{
    qxqueue *src = make(16);
    qxqueue *dst = make(16);
    std::vector<uint8_t> in = pattern(100);
    qxqueue_putn(src, in.data(), 100);
    qxqueue_putn(dst, "head", 4);
    uint8_t buf[100];
    qxqueue_getn(src, buf, 5);

    // The reader is at 5, so this mark is at byte 11, still in the first block of 16, and the
    // transfer moves six bytes without leaving it.
    qxqueue_mark *same_block = qxqueue_savemark_from_offset(src, 6);
    EXPECT_EQ(qxqueue_transfer(dst, src, same_block), 1);
    // The first transfer took the reader to 11, and the offset counts from there: the mark is at
    // 71 and 60 bytes move over several blocks.
    qxqueue_mark *later = qxqueue_savemark_from_offset(src, 60);
    EXPECT_EQ(qxqueue_transfer(dst, src, later), 1);
    EXPECT_EQ(qxqueue_mark_is_on_next_byte(later), 1);
    EXPECT_EQ(qxqueue_transfer(dst, src, later), 1) << "nothing left to move";

    // This mark is at 11 and the reader at 71. A transfer moves bytes forward only, so it is
    // refused and nothing changes on either side.
    EXPECT_EQ(qxqueue_transfer(dst, src, same_block), 0) << "mark before the reader";
    qxqueue_mark *foreign = qxqueue_savemark(dst);
    EXPECT_EQ(qxqueue_transfer(dst, src, foreign), 0) << "mark of another handle";
    qxqueue_discardmark(foreign);

    EXPECT_EQ(qxqueue_getc(src), in[71]);
    // 4 + 6 + 60 = 70 bytes arrived, and getn answers with what there is when asked for 100.
    ASSERT_EQ(qxqueue_getn(dst, buf, 100), 70);
    EXPECT_EQ(std::memcmp(buf, "head", 4), 0);
    EXPECT_EQ(std::memcmp(buf + 4, in.data() + 5, 66), 0);
    qxqueue_discardmark(same_block);
    qxqueue_discardmark(later);
    EXPECT_EQ(qxqueue_ok(src), 1);
    EXPECT_EQ(qxqueue_ok(dst), 1);
    qxqueue_destroy(src);
    qxqueue_destroy(dst);
}

// Lets a different allocation fail in each round. Of the 150 bytes to move, 14 fit beside "ab" and
// the other 136 take at most nine blocks of 16, so a late failure point may not be reached. The
// first transfer then succeeds, and the checks after the branch hold either way.
TEST_F(Queue, FailedTransferLeavesBothSidesAsTheyWere)
{
    std::vector<uint8_t> in = pattern(200);
    for (int fail = 1; fail <= 12; fail++) {
        SCOPED_TRACE(fail);
        qxqueue *src = make(16);
        qxqueue *dst = make(16);
        qxqueue_putn(src, in.data(), 200);
        qxqueue_putn(dst, "ab", 2); // a partly written last block
        uint8_t buf[256];
        qxqueue_getn(src, buf, 7);
        qxqueue_mark *m = qxqueue_savemark_from_offset(src, 150);

        // fail_at is an absolute call number, so adding the calls made so far picks the fail-th
        // allocation from here. Setting it to 0 afterwards switches the failure off for the retry.
        alloc_stats().fail_at = alloc_stats().calls + fail;
        int first = qxqueue_transfer(dst, src, m);
        alloc_stats().fail_at = 0;
        if (first == 0) {
            // Bytes copied into the free part of the destination's last block before the failure
            // must be withdrawn as well, not just the added blocks.
            EXPECT_EQ(qxqueue_amount_left_in_queue(dst), 2);
            EXPECT_EQ(block_count(dst), 1) << "blocks added by the failed call are gone";
            EXPECT_EQ(qxqueue_ok(dst), 1);
            EXPECT_EQ(qxqueue_getc(src), in[7]);
            // The getc was only a probe of the position. The byte goes back so that the retry
            // starts at byte 7 again; that works because 7 is inside a block.
            qxqueue_ungetc(src, in[7]);
            EXPECT_EQ(qxqueue_transfer(dst, src, m), 1) << "a retry succeeds";
        }
        // Either way the destination holds each byte exactly once.
        ASSERT_EQ(qxqueue_getn(dst, buf, 256), 152);
        EXPECT_EQ(std::memcmp(buf, "ab", 2), 0);
        EXPECT_EQ(std::memcmp(buf + 2, in.data() + 7, 150), 0);
        EXPECT_EQ(qxqueue_getc(src), in[157]);
        qxqueue_discardmark(m);
        qxqueue_destroy(src);
        qxqueue_destroy(dst);
    }
}

// The destination and its fork have no block yet, so the undo has to remove the first block
// entirely and put the handles back into the state of not having started.
TEST_F(Queue, FailedTransferIntoAnEmptyQueue)
{
    qxqueue *src = make(8);
    qxqueue *dst = make(8);
    qxqueue *dst_fork = qxqueue_newfork(dst, nullptr, nullptr);
    qxqueue_putn(src, "0123456789abcdefghij", 20);
    qxqueue_mark *m = qxqueue_savemark_from_offset(src, 20);
    alloc_stats().fail_at = alloc_stats().calls + 2; // the second block (header and data are one allocation)
    EXPECT_EQ(qxqueue_transfer(dst, src, m), 0);
    alloc_stats().fail_at = 0;
    // If the block or the handle's position in it were kept, the retry's bytes would not begin at
    // the start of the chain.
    EXPECT_EQ(dst->body->first, nullptr);
    EXPECT_EQ(dst->current, nullptr);
    EXPECT_EQ(qxqueue_isempty(dst), 1);
    EXPECT_EQ(qxqueue_transfer(dst, src, m), 1);
    EXPECT_EQ(read_all(dst), "0123456789abcdefghij");
    // The fork has not started either, so the blocks of the retry must count it as a reader again
    // after the undo.
    EXPECT_EQ(read_all(dst_fork), "0123456789abcdefghij");
    qxqueue_discardmark(m);
    qxqueue_destroy(dst_fork);
    qxqueue_destroy(dst);
    qxqueue_destroy(src);
}

TEST_F(Queue, OutOfMemory)
{
    // Constructors report 8 and leak nothing, whichever allocation fails.
    for (int fail = 1; fail <= 2; fail++) {
        alloc_stats().fail_at = alloc_stats().calls + fail;
        int error = -1;
        EXPECT_EQ(qxqueue_new(ms, nullptr, 0, nullptr, &error), nullptr);
        EXPECT_EQ(error, 8);
        alloc_stats().fail_at = alloc_stats().calls + fail;
        EXPECT_EQ(qxqueue_newfork(nullptr, nullptr, &error), nullptr);
    }
    alloc_stats().fail_at = 0;

    // A put keeps what it wrote before the failure.
    qxqueue *q = make(4);
    std::vector<uint8_t> in = pattern(10);
    // Ten bytes in blocks of 4 need a third block. fail_after makes the later allocations fail
    // too, so the calls that follow meet the same shortage.
    alloc_stats().fail_at = alloc_stats().calls + 3; // the third block, and on
    alloc_stats().fail_after = true;
    // The failing put answers -2 and not the 8 bytes it stored. A caller who simply puts the whole
    // buffer again would store those 8 twice.
    EXPECT_EQ(qxqueue_putn(q, in.data(), 10), -2);
    EXPECT_EQ(qxqueue_putc(q, 'x'), -2);
    EXPECT_EQ(qxqueue_putstart(q), nullptr);
    EXPECT_EQ(qxqueue_savemark(q), nullptr);
    int error = -1;
    EXPECT_EQ(qxqueue_newfork(q, nullptr, &error), nullptr);
    EXPECT_EQ(error, 8);
    alloc_stats().fail_at = 0;
    alloc_stats().fail_after = false;
    EXPECT_EQ(qxqueue_amount_left_in_queue(q), 8);
    EXPECT_EQ(qxqueue_ok(q), 1);
    qxqueue_destroy(q);
}

// A default block is one allocation, header and data; blocks read past go
// to the body's spares and serve the next puts, up to a bound, and the last
// handle gives them back.
TEST_F(Queue, BlocksAreOneAllocationAndComeBackFromTheSpares)
{
    constexpr int64_t kBlock = 64;
    qxqueue *q = make(kBlock);
    qxqueue *fork = qxqueue_newfork(q, nullptr, nullptr);
    ASSERT_NE(fork, nullptr);
    std::vector<uint8_t> in = pattern(static_cast<size_t>(kBlock * 10)), out(in.size());
    // Taken after both handles exist, so the difference counts blocks alone.
    int64_t calls = alloc_stats().calls;
    ASSERT_EQ(qxqueue_putn(q, in.data(), kBlock * 10), kBlock * 10);
    EXPECT_EQ(alloc_stats().calls - calls, 10) << "one allocation per block";
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(qxqueue_getn(q, out.data(), kBlock * 10), kBlock * 10);
        // Blocks become spares at this second read; after the first one the fork still needed
        // them. In round 0 nine of ten are passed, so the next ten puts need one new block. From
        // then on ten are passed each time and none is needed.
        ASSERT_EQ(qxqueue_getn(fork, out.data(), kBlock * 10), kBlock * 10);
        EXPECT_EQ(out, in);
        calls = alloc_stats().calls;
        ASSERT_EQ(qxqueue_putn(q, in.data(), kBlock * 10), kBlock * 10);
        // The block the readers stand in is still theirs in the first round.
        EXPECT_EQ(alloc_stats().calls - calls, round == 0 ? 1 : 0) << "the blocks both readers passed are reused";
    }
    qxqueue_destroy(fork);
    qxqueue_destroy(q);
}

TEST_F(Queue, SparesAreBounded)
{
    constexpr int64_t kBlock = 64 << 10;
    // Three times what the spares may hold. If the bound is n blocks, 3n blocks shrink to n spares
    // plus the one the reader stands in.
    constexpr int64_t kBlocks = 3 * QXQUEUE_SPARE_BYTES / kBlock;
    qxqueue *q = make(kBlock);
    std::vector<uint8_t> in = pattern(static_cast<size_t>(kBlock)), out(in.size());
    for (int64_t i = 0; i < kBlocks; ++i)
        ASSERT_EQ(qxqueue_putn(q, in.data(), kBlock), kBlock);
    const int64_t live = alloc_stats().live;
    for (int64_t i = 0; i < kBlocks; ++i)
        ASSERT_EQ(qxqueue_getn(q, out.data(), kBlock), kBlock);
    // The two are equal because spare_bytes counts block sizes without their headers and the bound
    // is a whole number of 64 KiB blocks.
    EXPECT_EQ(q->body->spare_bytes, QXQUEUE_SPARE_BYTES);
    // The reader's block and the spares stay; every other block is freed.
    EXPECT_EQ(alloc_stats().live, live - kBlocks + QXQUEUE_SPARE_BYTES / kBlock + 1);
    qxqueue_destroy(q);
}

// The spare bound follows the rounds a body moves: a round is what the
// chain holds until it is down to one block again. A round larger than the
// bound raises it, so that the next large rounds take all their blocks from
// the spares; sixteen smaller rounds in a row bring it back down.
TEST_F(Queue, SparesFollowTheLargestRecentRound)
{
    constexpr int64_t kBlock = 64 << 10;
    // Call the default bound n blocks, so a large round is 3n. The first one leaves only n spares,
    // the second takes those and allocates 2n, and with the bound raised all 3n are then kept and
    // the third allocates nothing.
    constexpr int64_t kLarge = 3 * QXQUEUE_SPARE_BYTES / kBlock;
    constexpr int64_t kLargeSpares = kLarge * kBlock;
    struct Round {
        const char *what;
        // The repeats follow each other directly, which matters for the run of small rounds: the
        // large round between the two groups of fifteen starts the count afresh, so only the
        // sixteenth after it lowers the bound.
        int repeat;
        int64_t blocks;
        int64_t new_blocks;  // allocations of its puts
        int64_t spare_bytes; // the body's spares once it is read
    };
    const Round rounds[] = {
        {"large, under the bound", 1, kLarge, kLarge, QXQUEUE_SPARE_BYTES},
        {"large again: the spares serve part", 1, kLarge, kLarge - QXQUEUE_SPARE_BYTES / kBlock, kLargeSpares},
        {"large, all from the spares", 1, kLarge, 0, kLargeSpares},
        {"small rounds keep the large spares", 15, 2, 0, kLargeSpares},
        {"a large round between them: all from the spares", 1, kLarge, 0, kLargeSpares},
        {"fifteen small rounds again", 15, 2, 0, kLargeSpares},
        {"the sixteenth brings the bound down", 1, 2, 0, QXQUEUE_SPARE_BYTES},
        {"small, from the spares", 3, 2, 0, QXQUEUE_SPARE_BYTES},
        {"large once more: under the bound", 1, kLarge, kLarge - QXQUEUE_SPARE_BYTES / kBlock, QXQUEUE_SPARE_BYTES},
    };
    qxqueue *q = make(kBlock);
    std::vector<uint8_t> in = pattern(static_cast<size_t>(kBlock)), out(in.size());
    // The reader's own block stays in the chain between the rounds.
    ASSERT_EQ(qxqueue_putn(q, in.data(), 1), 1);
    // The single byte shifts the later puts: k puts of a full block fill the rest of this one, k -
    // 1 more, and one byte of the last. Each round thus takes exactly k new blocks and ends with
    // the reader one byte into the last.
    ASSERT_EQ(qxqueue_getn(q, out.data(), 1), 1);
    for (const Round &round : rounds)
        for (int r = 0; r < round.repeat; ++r) {
            SCOPED_TRACE(std::string(round.what) + ", " + std::to_string(r));
            const int64_t calls = alloc_stats().calls;
            for (int64_t i = 0; i < round.blocks; ++i)
                ASSERT_EQ(qxqueue_putn(q, in.data(), kBlock), kBlock);
            EXPECT_EQ(alloc_stats().calls - calls, round.new_blocks);
            for (int64_t i = 0; i < round.blocks; ++i) {
                ASSERT_EQ(qxqueue_getn(q, out.data(), kBlock), kBlock);
                ASSERT_EQ(out, in);
            }
            EXPECT_EQ(q->body->spare_bytes, round.spare_bytes);
            EXPECT_EQ(qxqueue_ok(q), 1);
        }
    qxqueue_destroy(q);
}

// An announced put fills the last block and lands whole in one more block
// of the rest rounded up to the block size; bytes come back in order
// whatever the fill before it, and a block of the same size comes back
// from the spares for the next such put.
TEST_F(Queue, AnExpectedPutLandsInOneBlock)
{
    constexpr int64_t kBlock = 64;
    struct Row {
        int64_t before;   // bytes in the queue first
        int64_t count;    // the announced put
        int64_t blocks;   // blocks in the chain after it
        int64_t last;     // length of the last block
    } const rows[] = {
        {0, 10, 1, kBlock},           // fits the first block: no larger one
        {0, kBlock, 1, kBlock},
        {0, kBlock + 1, 1, 2 * kBlock}, // one byte past: rounded up to two blocks' size
        {0, 5 * kBlock, 1, 5 * kBlock},
        {10, 5 * kBlock, 2, 5 * kBlock},       // 54 fill the first, 266 rounded up to 320
        {kBlock, 3 * kBlock + 1, 2, 4 * kBlock}, // a full last block: all in the new one
        {kBlock - 1, kBlock + 1, 2, kBlock},  // the rest fits an ordinary block
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(testing::Message() << row.before << " before, " << row.count << " put");
        qxqueue *q = make(kBlock);
        std::vector<uint8_t> in = pattern(static_cast<size_t>(row.before + row.count)), out(in.size());
        // The second round repeats the byte checks on the handle that clear returned. The shape of
        // the chain is compared in the first round only.
        for (int round = 0; round < 2; ++round) {
            ASSERT_EQ(qxqueue_putn(q, in.data(), row.before), row.before);
            // The announcement comes after the earlier bytes and right before its put. Without it
            // 5 x 64 bytes on an empty queue would take five blocks; with it they take one of 320.
            ASSERT_EQ(qxqueue_expect(q, row.count), 1);
            ASSERT_EQ(qxqueue_putn(q, in.data() + row.before, row.count), row.count);
            if (round == 0) {
                EXPECT_EQ(block_count(q), row.blocks);
                EXPECT_EQ(q->body->last->length, row.last);
            }
            const int64_t calls = alloc_stats().calls;
            ASSERT_EQ(qxqueue_getn(q, out.data(), static_cast<int64_t>(in.size())), static_cast<int64_t>(in.size()));
            EXPECT_EQ(out, in);
            // Reading must not allocate, however large the block is.
            EXPECT_EQ(alloc_stats().calls, calls);
            EXPECT_EQ(qxqueue_ok(q), 1);
            qxqueue *fresh = qxqueue_clear(q);
            ASSERT_NE(fresh, nullptr);
            q = fresh;
        }
        qxqueue_destroy(q);
    }
    EXPECT_EQ(qxqueue_expect(nullptr, 5), 0);
}

// Memory lent by a queue is its own to the borrower; taken back it serves
// the next loan of about its size from the spares, and the last handle of
// the body, or a NULL queue, frees it.
TEST_F(Queue, LentMemoryComesBackAmongTheSpares)
{
    qxqueue *q = make();
    auto *a = static_cast<uint8_t *>(qxqueue_lend(q, 1000));
    ASSERT_NE(a, nullptr);
    std::memset(a, 0xA5, 1000);
    qxqueue_take_back(q, a);
    // Taken after the first loan, so the loans in the table should add two allocations, for 400
    // and 1025.
    const int64_t calls = alloc_stats().calls;
    struct Loan {
        int64_t bytes;
        bool from_spares;
    } const loans[] = {
        {1000, true}, {600, true}, {1024, true}, // within the block lent: it comes back
        {400, false},                             // less than half: a new one
        {1025, false},                            // more than it holds
    };
    for (const Loan &loan : loans) {
        SCOPED_TRACE(loan.bytes);
        const int64_t before = alloc_stats().calls;
        auto *m = static_cast<uint8_t *>(qxqueue_lend(q, loan.bytes));
        ASSERT_NE(m, nullptr);
        // Writing the full length shows that a reused block really holds what was asked for, also
        // at 1024 where the first loan was for 1000.
        std::memset(m, 0x5A, static_cast<size_t>(loan.bytes));
        EXPECT_EQ(alloc_stats().calls - before, loan.from_spares ? 0 : 1);
        qxqueue_take_back(q, m);
    }
    EXPECT_EQ(alloc_stats().calls - calls, 2);
    EXPECT_EQ(qxqueue_lend(q, -1), nullptr);
    void *kept = qxqueue_lend(q, 10);
    ASSERT_NE(kept, nullptr);
    // A loan may outlive the queue it came from. It is then given back with a NULL queue, and the
    // fixture's count shows that it was freed.
    qxqueue_destroy(q);
    qxqueue_take_back(nullptr, kept);
    qxqueue_take_back(nullptr, nullptr);
}

// A local queue allocates nothing while its bytes fit its own block and
// its marks its own slots; past them it grows as any queue does, gives its
// own block back into use once read past, and leaves nothing behind.
TEST_F(Queue, ALocalQueueAllocatesOnlyPastItsOwnMemory)
{
    struct Row {
        int64_t bytes;
        int marks;
        int64_t allocations; // while putting, marking and reading
    } const rows[] = {
        {0, 0, 0},
        {1, 1, 0},
        {QXQUEUE_LOCAL_BYTES, QXQUEUE_LOCAL_MARKS, 0},
        {QXQUEUE_LOCAL_BYTES, QXQUEUE_LOCAL_MARKS + 2, 2},
        {QXQUEUE_LOCAL_BYTES + 1, 1, 1},           // one default block after the local one
        {QXQUEUE_LOCAL_BYTES + QXQUEUE_DEFAULT_BLOCK_SIZE + 1, 0, 2},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(testing::Message() << row.bytes << " bytes, " << row.marks << " marks");
        // Declared inside the loop so that each row starts with unused local memory. It has to
        // outlive the handle, which points into it.
        qxqueue_local local;
        ASSERT_EQ(qxqueue_construct_local(ms, &local), -3);
        qxqueue *q = &local.queue;
        // One byte longer than the first put needs, so the second put below always has something
        // to write, even in the row with no bytes.
        std::vector<uint8_t> in = pattern(static_cast<size_t>(row.bytes) + 1), out(in.size());
        const int64_t calls = alloc_stats().calls;
        ASSERT_EQ(qxqueue_putn(q, in.data(), row.bytes), row.bytes);
        std::vector<qxqueue_mark *> marks;
        for (int i = 0; i < row.marks; ++i) {
            marks.push_back(qxqueue_savemark(q));
            ASSERT_NE(marks.back(), nullptr);
            qxqueue_getc(q);
        }
        // The marks go back in another order than they came.
        for (size_t i = 0; i < marks.size(); i += 2)
            EXPECT_EQ(qxqueue_discardmark(marks[i]), 1);
        for (size_t i = 1; i < marks.size(); i += 2)
            EXPECT_EQ(qxqueue_discardmark(marks[i]), 1);
        // Reading to the end belongs to what is counted, since passing the blocks must not
        // allocate either. The larger put that follows is outside the count.
        ASSERT_NE(qxqueue_seektoend(q), 0);
        EXPECT_EQ(alloc_stats().calls - calls, row.allocations);
        // Read past, the own block serves again, and then the default ones.
        ASSERT_EQ(qxqueue_putn(q, in.data(), row.bytes + 1), row.bytes + 1);
        ASSERT_EQ(qxqueue_getn(q, out.data(), row.bytes + 1), row.bytes + 1);
        EXPECT_EQ(out, in);
        EXPECT_EQ(qxqueue_ok(q), 1);
        qxqueue *fork = qxqueue_newfork(q, nullptr, nullptr);
        ASSERT_NE(fork, nullptr);
        EXPECT_EQ(qxqueue_destroy(fork), 1);
        // Leaving the scope would not free blocks taken from the allocator, so a local queue needs
        // its destroy like any other.
        EXPECT_EQ(qxqueue_destroy(q), 1);
    }
    qxqueue_local local;
    EXPECT_EQ(qxqueue_construct_local(nullptr, &local), -2);
    EXPECT_EQ(qxqueue_construct_local(ms, nullptr), -2);
}

// A bounded count of what is left stops at the block that reaches the
// bound: 18 bytes in blocks of 4, the reader 2 bytes in.
TEST_F(Queue, AmountLeftUpToABoundStopsAtTheBlockThatReachesIt)
{
    qxqueue *q = make(4);
    std::vector<uint8_t> in = pattern(20), out(2);
    ASSERT_EQ(qxqueue_putn(q, in.data(), 20), 20);
    ASSERT_EQ(qxqueue_getn(q, out.data(), 2), 2);
    // Whole blocks are added until the limit is reached, giving running totals of 2, 6, 10, 14 and
    // 18. For limit 3 the first 2 are too few and the answer is 6, so it may exceed the limit;
    // less than the limit means that the queue holds no more.
    const struct {
        int64_t limit, counted;
    } rows[] = {{0, 0}, {1, 2}, {2, 2}, {3, 6}, {6, 6}, {7, 10}, {17, 18}, {18, 18}, {100, 18}, {INT64_MAX, 18}};
    for (const auto &row : rows)
        EXPECT_EQ(qxqueue_amount_left_up_to(q, row.limit), row.counted) << row.limit;
    EXPECT_EQ(qxqueue_amount_left_in_queue(q), 18);
    EXPECT_EQ(qxqueue_amount_left_up_to(nullptr, 5), -1);
    qxqueue_destroy(q);
}

TEST_F(Queue, OrderSurvivesTheSequenceCounterWrapping)
{
    qxqueue *q = make(4);
    // Set by hand while no block exists, since writing enough blocks to reach the end of a 64-bit
    // counter is not practical.
    q->body->next_sequence = UINT64_MAX - 1;
    std::vector<uint8_t> in = pattern(20);
    qxqueue_putn(q, in.data(), 20); // blocks: max-1, max, then wrapped 0, 0, 0
    ASSERT_EQ(block_count(q), 5);
    EXPECT_EQ(q->body->last->wrapped, 1);
    EXPECT_EQ(q->body->last->sequence, 0u);
    EXPECT_EQ(q->body->first->wrapped, 0);
    // The counter stays at its maximum, so later blocks are marked as wrapped too and do not start
    // a second numbering.
    EXPECT_EQ(q->body->next_sequence, UINT64_MAX);

    qxqueue_mark *start = qxqueue_savemark(q);
    qxqueue_mark *w1 = qxqueue_savemark_from_offset(q, 9);  // third block (wrapped)
    qxqueue_mark *w2 = qxqueue_savemark_from_offset(q, 17); // fifth block (wrapped)
    // Both blocks have sequence 0 and the wrapped flag, so their numbers cannot order them and the
    // place in the chain has to decide.
    EXPECT_EQ(qxqueue_compare_marks(w1, w2), -1);
    EXPECT_EQ(qxqueue_compare_marks(w2, w1), 1);
    // By number alone the start, at the maximum minus 1, would come after sequence 0. The wrapped
    // flag puts it first.
    EXPECT_EQ(qxqueue_compare_marks(start, w1), -1);
    EXPECT_EQ(qxqueue_amount_between_marks(w2, w1), 8);
    EXPECT_EQ(qxqueue_amount_between_marks(w2, start), 17);
    ASSERT_EQ(qxqueue_seek(w2), 1);
    EXPECT_EQ(qxqueue_getc(q), in[17]);
    ASSERT_EQ(qxqueue_seek(w1), 1);
    EXPECT_EQ(qxqueue_getc(q), in[9]);
    for (qxqueue_mark *m : {start, w1, w2})
        qxqueue_discardmark(m);
    qxqueue_destroy(q);
}

// ---- Randomised test against a model -------------------------------------

// The model: every byte ever written to a body, by absolute offset, and
// for every handle and mark its offset into that sequence.
struct MarkRec {
    qxqueue_mark *mark;
    size_t offset;
    // The mark pointer refers to this heap object, so moving the record when its vector grows does
    // not invalidate it. The mark has to be discarded before the record is erased.
    std::unique_ptr<qxqueue_mark> storage; // for marks in caller memory
};

struct HandleRec {
    qxqueue *q;
    size_t offset;
    std::vector<MarkRec> marks;
};

// Bytes are kept after the queue has freed them, so an offset stays valid for the whole run. The
// first handle is never destroyed, which lets check_body reach the body through it.
struct BodyRec {
    std::vector<uint8_t> bytes;
    std::vector<HandleRec> handles;
};

// Checks one body against the model and its own bookkeeping: every block
// holds the model's bytes, every handle and mark stands at its offset, each
// block's reference count is the number of handles that have not passed it
// plus the marks in it, and no block is kept that nobody needs.
void check_body(const BodyRec &rec, int64_t block_size)
{
    const qxqueue_body *body = rec.handles.front().q->body;
    std::vector<const qxqueue_block *> blocks;
    std::map<const qxqueue_block *, size_t> index;
    for (const qxqueue_block *b = body->first; b; b = b->next) {
        index[b] = blocks.size();
        blocks.push_back(b);
    }
    ASSERT_EQ(body->last, blocks.empty() ? nullptr : blocks.back());

    std::vector<size_t> start(blocks.size());
    size_t held = 0;
    for (size_t i = 0; i < blocks.size(); i++) {
        start[i] = held;
        const qxqueue_block *b = blocks[i];
        // In the last block only the bytes up to the write position count; an earlier block is
        // read to its end.
        int64_t readable = (b == body->last ? body->write_pos : b->data + b->length) - b->data;
        // This holds because the random test uses neither producers nor announced puts, both of
        // which can make blocks of other lengths.
        if (b != body->last) {
            ASSERT_EQ(b->length, block_size) << "a block before the last is not full";
        }
        held += static_cast<size_t>(readable);
    }
    ASSERT_LE(held, rec.bytes.size());
    // The number of bytes in blocks already freed. With 64 bytes written, blocks of 16 and the
    // first two gone, 32 are held and the first kept block starts at offset 32.
    size_t base = rec.bytes.size() - held;
    for (size_t i = 0; i < blocks.size(); i++) {
        size_t n = (i + 1 < blocks.size() ? start[i + 1] : held) - start[i];
        if (n > 0) {
            ASSERT_EQ(std::memcmp(blocks[i]->data, rec.bytes.data() + base + start[i], n), 0)
                << "block " << i << " differs from the model";
        }
    }

    // Turns a place in a block into a model offset; a NULL position means the block's start. It
    // uses EXPECT because the fatal assertions need a function returning void, and SIZE_MAX then
    // matches no real offset.
    auto offset_of = [&](const qxqueue_block *b, const uint8_t *at) -> size_t {
        if (!b)
            return 0;
        auto it = index.find(b);
        EXPECT_NE(it, index.end()) << "a handle or mark stands in a freed block";
        if (it == index.end())
            return SIZE_MAX;
        return base + start[it->second] + static_cast<size_t>((at ? at : b->data) - b->data);
    };

    std::vector<int64_t> expected(blocks.size(), 0);
    int64_t pending = 0;
    for (const HandleRec &h : rec.handles) {
        ASSERT_EQ(qxqueue_ok(h.q), 1);
        ASSERT_EQ(h.q->body, body);
        EXPECT_EQ(h.q->outstanding_marks, static_cast<int64_t>(h.marks.size()));
        if (h.q->current) {
            EXPECT_EQ(offset_of(h.q->current, h.q->pos), h.offset);
        } else {
            // A handle that has not started still needs the first block, so nothing before it can
            // have been freed without that handle being counted.
            EXPECT_EQ(h.offset, base);
        }
        // A handle counts in its own block and in every later one, a mark only in the block it
        // stands in. With four blocks, a handle in block 2 and a mark in block 1, the counts are
        // 0, 1, 1, 1 and block 0 should be gone.
        size_t from = h.q->current ? index[h.q->current] : 0;
        for (size_t i = from; i < blocks.size(); i++)
            expected[i]++;
        for (const MarkRec &m : h.marks) {
            if (m.mark->block) {
                EXPECT_EQ(offset_of(m.mark->block, m.mark->position), m.offset);
                expected[index[m.mark->block]]++;
            } else if (blocks.empty()) {
                // Without any block the reference can only be waiting in the body. Once a block
                // exists, such a mark counts in the first one.
                pending++;
            } else {
                EXPECT_EQ(m.offset, base);
                expected[0]++;
            }
        }
    }
    EXPECT_EQ(body->pending_refs, pending);
    for (size_t i = 0; i < blocks.size(); i++)
        EXPECT_EQ(blocks[i]->refcount, expected[i]) << "block " << i;
    // Only the first block is checked because the chain is released from the front: a later one
    // may have a count of zero while a mark further ahead of it in the chain keeps the first.
    if (!blocks.empty()) {
        EXPECT_GT(expected[0], 0) << "a block nobody needs was kept";
    }
}

class QueueModel : public Queue, public ::testing::WithParamInterface<int> {};

TEST_P(QueueModel, RandomOperationsMatchTheModel)
{
    // The seed fixes the block size, the wrapping start and each random choice, so a failing seed
    // and step can be run again exactly.
    const int seed = GetParam();
    std::mt19937 rng(static_cast<uint32_t>(seed));
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    const int64_t sizes[] = {5, 16, 4096};
    const int64_t bs = sizes[seed % 3];
    const size_t max_put = static_cast<size_t>(bs) * 3 + 2;

    BodyRec bodies[2];
    for (BodyRec &b : bodies) {
        qxqueue *q = make(bs);
        ASSERT_NE(q, nullptr);
        // Seeds 1, 5, 9, 13, 17 and 21 start near the wrap. As 3 and 4 share no factor, each of
        // the three block sizes is covered twice.
        if (seed % 4 == 1)
            q->body->next_sequence = UINT64_MAX - 2; // soon wrapping
        b.handles.push_back(HandleRec{q, 0, {}});
    }

    uint8_t next_byte = 0;
    // Consecutive values make neighbouring bytes differ, so a skipped or repeated byte shows up at
    // once. They start again after 256.
    auto fresh = [&](size_t n) {
        std::vector<uint8_t> v(n);
        for (auto &c : v)
            c = next_byte++;
        return v;
    };

    for (int step = 0; step < 2500; step++) {
        SCOPED_TRACE("seed " + std::to_string(seed) + " step " + std::to_string(step));
        BodyRec &B = bodies[pick(2)];
        HandleRec &H = B.handles[pick(B.handles.size())];
        qxqueue *q = H.q;
        size_t size = B.bytes.size();
        switch (pick(16)) {
        case 0:
        case 1: { // put
            std::vector<uint8_t> v = fresh(pick(max_put));
            switch (pick(4)) {
            case 0:
                for (uint8_t c : v)
                    ASSERT_EQ(qxqueue_putc(q, c), c);
                break;
            case 1:
                ASSERT_EQ(qxqueue_putn(q, v.data(), static_cast<int64_t>(v.size())),
                          static_cast<int64_t>(v.size()));
                break;
            case 2:
                // Cut to an even length because putv is given elements of two bytes.
                v.resize(v.size() / 2 * 2);
                ASSERT_EQ(qxqueue_putv(q, v.data(), 2, static_cast<int64_t>(v.size() / 2)),
                          static_cast<int64_t>(v.size() / 2));
                break;
            default: {
                uint8_t *p = qxqueue_putstart(q);
                uint8_t *e = qxqueue_putend(q);
                ASSERT_NE(p, nullptr);
                // The window may be shorter than the random data, so only what fits is written and
                // the model gets the same shortened vector. With n at 0 the call may still add an
                // empty block, which check_body allows for.
                size_t n = std::min(v.size(), static_cast<size_t>(e - p));
                v.resize(n);
                if (n > 0)
                    std::memcpy(p, v.data(), n);
                ASSERT_EQ(qxqueue_putstop(q, p + n), p + n);
            }
            }
            B.bytes.insert(B.bytes.end(), v.begin(), v.end());
            break;
        }
        case 2: { // getc / peekc
            int expect = H.offset < size ? B.bytes[H.offset] : -1;
            if (pick(3) == 0) {
                ASSERT_EQ(qxqueue_peekc(q), expect);
            } else {
                ASSERT_EQ(qxqueue_getc(q), expect);
                if (expect >= 0)
                    H.offset++;
            }
            break;
        }
        case 3: { // getn
            size_t n = pick(max_put);
            // The extra byte keeps the pointer non-NULL when n is 0, as a NULL buffer would be
            // refused.
            std::vector<uint8_t> buf(n + 1);
            size_t expect = std::min(n, size - H.offset);
            int64_t got = qxqueue_getn(q, buf.data(), static_cast<int64_t>(n));
            if (n == 0) {
                ASSERT_EQ(got, 0);
            } else if (expect == 0) {
                ASSERT_EQ(got, -1);
            } else {
                ASSERT_EQ(got, static_cast<int64_t>(expect));
                ASSERT_EQ(std::memcmp(buf.data(), B.bytes.data() + H.offset, expect), 0);
                H.offset += expect;
            }
            break;
        }
        case 4: { // ungetc, with a new byte
            uint8_t c = next_byte++;
            int r = qxqueue_ungetc(q, c);
            if (r >= 0) {
                ASSERT_EQ(r, c);
                ASSERT_GT(H.offset, 0u);
                H.offset--;
                // The byte replaces history for the whole body, so other handles and marks that go
                // over this offset see the new value too.
                B.bytes[H.offset] = c;
            } else {
                ASSERT_EQ(r, -1);
                // Blocks are full except the last, so they start at multiples of the block size.
                // The reverse is not tested: at such an offset the reader may still stand at the
                // end of the earlier block, and then the unget succeeds.
                ASSERT_TRUE(H.offset % static_cast<size_t>(bs) == 0) << "refused inside a block";
            }
            break;
        }
        case 5: { // save a mark
            MarkRec m{nullptr, H.offset, nullptr};
            if (pick(2)) {
                m.storage = std::make_unique<qxqueue_mark>();
                m.mark = qxqueue_construct_and_savemark(q, m.storage.get());
            } else {
                m.mark = qxqueue_savemark(q);
            }
            ASSERT_NE(m.mark, nullptr);
            H.marks.push_back(std::move(m));
            break;
        }
        case 6: { // save a mark ahead
            size_t n = pick(max_put);
            qxqueue_mark *m = qxqueue_savemark_from_offset(q, static_cast<int64_t>(n));
            if (H.offset + n <= size) {
                ASSERT_NE(m, nullptr);
                H.marks.push_back(MarkRec{m, H.offset + n, nullptr});
            } else {
                ASSERT_EQ(m, nullptr);
            }
            break;
        }
        case 7: { // discard a mark
            if (H.marks.empty())
                break;
            size_t i = pick(H.marks.size());
            // Discarded first, since erasing the record also frees a mark that lives in its
            // storage.
            ASSERT_EQ(qxqueue_discardmark(H.marks[i].mark), 1);
            H.marks.erase(H.marks.begin() + static_cast<long>(i));
            break;
        }
        case 8: { // seek, or seek to an offset from a mark
            if (H.marks.empty())
                break;
            MarkRec &m = H.marks[pick(H.marks.size())];
            ASSERT_EQ(qxqueue_mark_is_on_next_byte(m.mark), m.offset == H.offset ? 1 : 0);
            if (pick(2)) {
                ASSERT_EQ(qxqueue_seek(m.mark), 1);
                H.offset = m.offset;
            } else {
                size_t n = pick(max_put);
                bool fits = m.offset + n <= size;
                ASSERT_EQ(qxqueue_seek_to_offset(m.mark, static_cast<int64_t>(n)), fits ? 1 : 0);
                if (fits)
                    H.offset = m.offset + n;
            }
            break;
        }
        case 9: { // compare two marks
            if (H.marks.empty())
                break;
            // Both picks may hit the same mark, which has to compare as equal at distance 0.
            MarkRec &a = H.marks[pick(H.marks.size())];
            MarkRec &b = H.marks[pick(H.marks.size())];
            int sign = a.offset < b.offset ? -1 : a.offset > b.offset ? 1 : 0;
            ASSERT_EQ(qxqueue_compare_marks(a.mark, b.mark), sign);
            ASSERT_EQ(qxqueue_amount_between_marks(a.mark, b.mark),
                      a.offset >= b.offset ? static_cast<int64_t>(a.offset - b.offset) : -1);
            break;
        }
        case 10: { // queries
            ASSERT_EQ(qxqueue_isempty(q), H.offset == size ? 1 : 0);
            ASSERT_EQ(qxqueue_amount_left_in_queue(q), static_cast<int64_t>(size - H.offset));
            size_t n = pick(max_put);
            uint8_t *p = qxqueue_get_byte_from_offset(q, static_cast<int64_t>(n));
            if (H.offset + n < size) {
                ASSERT_NE(p, nullptr);
                ASSERT_EQ(*p, B.bytes[H.offset + n]);
            } else if (H.offset + n == size) {
                ASSERT_EQ(p, qxqueue_size(q));
            } else {
                ASSERT_EQ(p, nullptr);
            }
            break;
        }
        case 11: { // borrow, consume some, give back the rest
            uint8_t *s = nullptr, *e = nullptr;
            qxqueue_borrow_some(q, &s, &e);
            size_t avail = static_cast<size_t>(e - s);
            // The window may be shorter than what is left, because it ends with the block, but it
            // must not reach past the written bytes.
            ASSERT_LE(avail, size - H.offset);
            if (size > H.offset && s) {
                ASSERT_GT(avail, 0u) << "a non-empty queue lends an empty window";
            }
            size_t n = avail ? pick(avail + 1) : 0;
            if (n > 0) {
                ASSERT_EQ(std::memcmp(s, B.bytes.data() + H.offset, n), 0);
            }
            qxqueue_return_rest(q, s ? s + n : nullptr);
            H.offset += n;
            break;
        }
        case 12: { // fork
            if (B.handles.size() >= 4)
                break;
            int error = -1;
            qxqueue *f = qxqueue_newfork(q, nullptr, &error);
            ASSERT_NE(f, nullptr);
            ASSERT_EQ(error, 0);
            size_t offset = H.offset; // H may move when the vector grows
            B.handles.push_back(HandleRec{f, offset, {}});
            break;
        }
        case 13: { // destroy a handle other than the first
            if (B.handles.size() < 2)
                break;
            // Index 0 is left out so that the body always has a handle.
            size_t i = 1 + pick(B.handles.size() - 1);
            HandleRec &victim = B.handles[i];
            if (!victim.marks.empty()) {
                ASSERT_EQ(qxqueue_destroy(victim.q), 0);
                break;
            }
            ASSERT_EQ(qxqueue_destroy(victim.q), 1);
            B.handles.erase(B.handles.begin() + static_cast<long>(i));
            break;
        }
        case 14: { // seek to the end
            ASSERT_EQ(qxqueue_seektoend(q), 1);
            H.offset = size;
            break;
        }
        case 15: { // transfer up to a mark, sometimes running out of memory
            if (H.marks.empty())
                break;
            MarkRec &m = H.marks[pick(H.marks.size())];
            // The destination may be the same body, or even the same handle. The bytes are then
            // appended behind the ones still to be read.
            BodyRec &D = bodies[pick(2)];
            HandleRec &dh = D.handles[pick(D.handles.size())];
            bool fail = pick(4) == 0;
            // One of the next three allocations is made to fail. A transfer that needs fewer still
            // succeeds, so fail does not imply a failed call.
            if (fail)
                alloc_stats().fail_at = alloc_stats().calls + 1 + static_cast<int64_t>(pick(3));
            int r = qxqueue_transfer(dh.q, q, m.mark);
            alloc_stats().fail_at = 0;
            // A mark behind the reader is refused whether or not memory runs out, so this case is
            // decided before the answer is looked at.
            if (m.offset < H.offset) {
                ASSERT_EQ(r, 0);
            } else if (r == 1) {
                // Copied out first because source and destination may be the same vector, and a
                // vector must not be given a range of its own elements to insert.
                std::vector<uint8_t> moved(B.bytes.begin() + static_cast<long>(H.offset),
                                           B.bytes.begin() + static_cast<long>(m.offset));
                D.bytes.insert(D.bytes.end(), moved.begin(), moved.end());
                H.offset = m.offset;
            } else {
                // Nothing in the model changes here, so the check after the step verifies that the
                // failed transfer was undone on both sides.
                ASSERT_TRUE(fail) << "a transfer failed without running out of memory";
            }
            break;
        }
        }
        for (const BodyRec &b : bodies)
            ASSERT_NO_FATAL_FAILURE(check_body(b, bs));
        // The EXPECT checks in check_body do not stop the test by themselves. Going on after the
        // model and the queue have parted would only bury the first failure under later ones.
        if (HasFailure())
            return;
    }

    for (BodyRec &b : bodies) {
        // The marks of a handle go first, because destroy refuses while any are out.
        for (HandleRec &h : b.handles) {
            for (MarkRec &m : h.marks)
                qxqueue_discardmark(m.mark);
            EXPECT_EQ(qxqueue_destroy(h.q), 1);
        }
    }
}

// The upper end is excluded, so the seeds are 1 to 24 and each block size gets eight of them.
INSTANTIATE_TEST_SUITE_P(Seeds, QueueModel, ::testing::Range(1, 25));

} // namespace
