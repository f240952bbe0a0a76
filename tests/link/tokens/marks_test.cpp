// Marks: saved, sought and released across tokens, in the middle of a token
// and of a text conversion, over pushed levels, and the pool they come from.
#include "link/token_fixture.h"

#include "link/tokens/marks.h"
#include "text/coder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace tokentest;

namespace {

// Checks that a mark brings a link's reader back to the exact place where it was taken. A test
// writes tokens on a loopback link, reads some, takes a mark, reads on, and then seeks back and
// expects the same texts again. put_numbers supplies plain tokens, and next_text turns what comes
// next into a string, a failed read becoming the error code in angle brackets, so that one
// comparison covers both. push_level puts bytes above the link's queues; a mark taken while such a
// level stands is a stack copy, otherwise it is a queue mark on the bottom queue.
class Marks : public TokenTest {
protected:
    // Integer-text atoms "0", "1", ... as packets of their own.
    void put_numbers(link_record *link, int from, int to)
    {
        for (int i = from; i < to; ++i) {
            const std::string t = std::to_string(i);
            // The length goes out before the data and has to match it: 12 is announced as 2 bytes.
            ASSERT_TRUE(QXPutType(link, 0x2B) && QXPutRawSize(link, static_cast<int>(t.size())));
            ASSERT_TRUE(QXPutRawData(link, reinterpret_cast<const unsigned char *>(t.data()), static_cast<int>(t.size())));
            ASSERT_TRUE(QXEndPacket(link));
        }
    }
    static std::string next_text(link_record *link)
    {
        if (!QXGetNextRaw(link))
            return "<" + std::to_string(QXError(link)) + ">";
        int n = 0;
        // At most 64 bytes of a token are taken. A longer token comes back cut, and the next
        // QXGetNextRaw passes over what was left; HeldBlocksGoWithTheMark relies on both.
        unsigned char buffer[64];
        // n first receives the announced size and is then overwritten with the count delivered,
        // which is the one the string is built from.
        if (!QXRawBytesToGet(link, &n) || !QXGetRawData(link, buffer, sizeof buffer, &n))
            return "<" + std::to_string(QXError(link)) + ">";
        return std::string(reinterpret_cast<char *>(buffer), static_cast<size_t>(n));
    }
    static std::vector<std::string> next_texts(link_record *link, int n)
    {
        std::vector<std::string> out;
        for (int i = 0; i < n; ++i)
            out.push_back(next_text(link));
        return out;
    }
    // Pushes a level holding the bytes given above the link's queues, as a
    // rewriter does.
    static void push_level(link_record *link, const bytes &b)
    {
        int error = 0;
        // The queue takes its memory from the link's own core, as the level is to become part of
        // that link's stack.
        qxqueue *queue = qxqueue_new(link->core->queue_memory, nullptr, 0, nullptr, &error);
        ASSERT_NE(queue, nullptr);
        qxqueue_putn(queue, b.data(), static_cast<int64_t>(b.size()));
        // The preflight hands out the slot for the new level, the slot is filled, and the push
        // then makes it the top. Pushing before filling would put a level without a queue in front
        // of the reader.
        dk_payload *payload = dk__push_preflight(&link->queues.stack);
        ASSERT_NE(payload, nullptr);
        *payload = dk_payload{queue, nullptr, link_queue_callback};
        ASSERT_EQ(qxqk__push(&link->queues), 0);
    }
    // Counts the blocks a queue still has by walking its body's list, blocks kept for a mark
    // included.
    static int64_t blocks_of(qxqueue *queue)
    {
        int64_t n = 0;
        for (qxqueue_block *b = queue->body->first; b; b = b->next)
            ++n;
        return n;
    }
};

using Texts = std::vector<std::string>;

TEST_F(Marks, SeekReturnsAndPassesOver)
{
    link_record *link = loopback();
    put_numbers(link, 0, 8);
    EXPECT_EQ(next_text(link), "0");
    // Taken after "0" was read, so a seek to it resumes at "1".
    read_mark *mark = QXCreateMark(link);
    ASSERT_NE(mark, nullptr);
    EXPECT_EQ(next_texts(link, 3), (Texts{"1", "2", "3"}));
    EXPECT_EQ(QXSeekMark(link, mark, 0), mark);
    EXPECT_EQ(next_texts(link, 3), (Texts{"1", "2", "3"}));
    // The same mark is sought three times here: a seek does not use it up.
    EXPECT_EQ(QXSeekToMark(link, mark, 0), mark);
    EXPECT_EQ(next_texts(link, 3), (Texts{"1", "2", "3"}));
    // The count starts at the mark, not where the reader stands: "1" and "2" are passed over,
    // though the reader was already behind "3".
    EXPECT_EQ(QXSeekMark(link, mark, 2), mark) << "two expressions passed over";
    EXPECT_EQ(next_text(link), "3");

    // A mark in the middle of a token: the rest of its data comes again.
    link_record *other = loopback();
    ASSERT_TRUE(QXPutType(other, 0x31) && QXPutRawSize(other, 6));
    ASSERT_TRUE(QXPutRawData(other, reinterpret_cast<const unsigned char *>("abcdef"), 6));
    put_numbers(other, 9, 10);
    ASSERT_EQ(QXGetNextRaw(other), 0x31);
    int n = 0;
    unsigned char buffer[8] = {};
    ASSERT_TRUE(QXRawBytesToGet(other, &n));
    // Takes "ab", so the mark made next stands two bytes into the token with four still to come.
    ASSERT_TRUE(QXGetRawData(other, buffer, 2, &n));
    read_mark *middle = QXCreateMark(other);
    ASSERT_NE(middle, nullptr);
    // Eight bytes are asked for and four come: a read stops at the end of its token.
    ASSERT_TRUE(QXGetRawData(other, buffer, 8, &n));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buffer), 4), "cdef");
    EXPECT_EQ(next_text(other), "9");
    // The reader has gone through "9" by now, so the seek has to restore the state of the old
    // token, with its four bytes left, as well as the place in the queue.
    ASSERT_EQ(QXSeekMark(other, middle, 0), middle);
    ASSERT_TRUE(QXGetRawData(other, buffer, 8, &n));
    EXPECT_EQ(n, 4);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buffer), 4), "cdef");
    EXPECT_EQ(next_text(other), "9");

    // The mark of one link may be given back through another of the same
    // environment: they share the pool.
    QXDestroyMark(other, middle);
    QXDestroyMark(link, mark);
    EXPECT_EQ(link->mark_pool, other->mark_pool);
    EXPECT_EQ(link->mark_pool, env->mark_pool);
}

TEST_F(Marks, RefusalsAndCallerMemory)
{
    link_record *link = loopback();
    put_numbers(link, 0, 3);
    EXPECT_EQ(QXCreateMark(nullptr), nullptr);
    // The error word is set by hand. While it is set, both ways of making a mark refuse.
    link->error = 25;
    EXPECT_EQ(QXCreateMark(link), nullptr);
    // Memory owned by the caller: on success QXConstructMark returns this very address.
    read_mark memory;
    EXPECT_EQ(QXConstructMark(link, &memory), nullptr);
    EXPECT_EQ(QXError(link), 25) << "the word is left as it was";
    EXPECT_EQ(link->mark_pool, nullptr) << "no pool is made for a refused mark";
    // With the word clear again, the null arguments are the sole reason for the refusals that
    // follow.
    link->error = 0;
    EXPECT_EQ(QXConstructMark(link, nullptr), nullptr);
    EXPECT_EQ(QXSeekMark(link, nullptr, 0), nullptr);
    EXPECT_EQ(QXSeekMark(nullptr, &memory, 0), nullptr);
    QXDestroyMark(link, nullptr);
    // No mark has been constructed in memory yet, so the null link alone has to stop this call.
    QXDeconstructMark(nullptr, &memory);

    ASSERT_EQ(QXConstructMark(link, &memory), &memory);
    EXPECT_EQ(memory.kind, QXMARK_QUEUE_MARK);
    EXPECT_EQ(next_texts(link, 2), (Texts{"0", "1"}));
    // Seeking does not look at the error word.
    link->error = 25;
    // Passes over "0", which is why "1" and "2" follow.
    EXPECT_EQ(QXSeekMark(link, &memory, 1), &memory);
    EXPECT_EQ(QXError(link), 25);
    link->error = 0;
    EXPECT_EQ(next_texts(link, 2), (Texts{"1", "2"}));
    QXDeconstructMark(link, &memory);
    // A queue counts the marks set on it. Once the mark is deconstructed the bottom queue must owe
    // nothing.
    EXPECT_EQ(qxqueue_outstanding_marks(link->queues.bottom), 0);
}

TEST_F(Marks, ThePoolGrowsBeyondItsFirstBlocks)
{
    link_record *link = loopback();
    put_numbers(link, 0, 40);
    std::vector<read_mark *> marks;
    // Mark i is taken after i numbers were read, so it stands before number i and its index is i
    // as well.
    for (int i = 0; i < 20; ++i) {
        marks.push_back(QXCreateMark(link));
        ASSERT_NE(marks.back(), nullptr) << i;
        EXPECT_EQ(marks.back()->index, static_cast<uint64_t>(i));
        next_text(link);
    }
    // Holds while 20 marks are more than the first count. Should that constant grow to 20 or more,
    // the loop above has to take more marks.
    EXPECT_GT(env->mark_pool->pool->slot_count, uint64_t{QXMARK_POOL_FIRST_COUNT});
    // Seeks from the newest mark to the oldest, so that each return goes further back and shows
    // that the earlier marks still hold their place.
    for (int i = 19; i >= 0; --i) {
        ASSERT_EQ(QXSeekMark(link, marks[static_cast<size_t>(i)], 0), marks[static_cast<size_t>(i)]);
        EXPECT_EQ(next_text(link), std::to_string(i));
    }
    for (read_mark *m : marks)
        QXDestroyMark(link, m);
    // A block given back is handed out again first.
    read_mark *again = QXCreateMark(link);
    ASSERT_NE(again, nullptr);
    // A slot not used before would have carried an index of 20 or more.
    EXPECT_EQ(again->index, 0u);
    QXDestroyMark(link, again);
    // The pool itself goes with the environment (the sanitizer build checks
    // that nothing is left).
}

TEST_F(Marks, InTheMiddleOfATextConversion)
{
    link_record *link = loopback();
    // In the text itself a character code is one backslash, a colon and four hex digits, with
    // letters of either case: 00e9 comes out as U+00E9.
    const std::string text = "caf\\:00e9 \\:03b1\\:03B2 and more text to stage";
    ASSERT_TRUE(QXPutType(link, 0x22));
    ASSERT_EQ(QXPutCharacters_(writer(link), link->device, link->queues.bottom, 0, text.data(),
                               text.data() + text.size(), -1, QX_CALLER_ESCAPED),
              0);
    put_numbers(link, 5, 7);
    ASSERT_EQ(QXGetNextRaw(link), 0x22);

    // Read it as UTF-16 in pieces of 4 bytes: staged, so the state owns a
    // staging counter while the delivery goes on.
    auto read_rest = [&](std::u16string &out) {
        // The whole text is 30 UTF-16 units, two to a piece, so 15 rounds are enough. The bound
        // turns a delivery that does not end into a failure instead of a hang.
        for (int i = 0; i < 200; ++i) {
            unsigned char piece[4];
            unsigned char *cursor = piece;
            int64_t left = -1;
            // The mask is passed by address, so it is set anew for each call.
            unsigned mask = QX_CALLER_UTF16;
            const int64_t code = QXGetCharacters_(reader(link), link->device, &link->queues, &left, &cursor, piece + 4,
                                                  &mask, '?');
            EXPECT_EQ(code, 0);
            out.append(reinterpret_cast<char16_t *>(piece), static_cast<size_t>(cursor - piece) / 2);
            // left at 0 means that the token has been delivered in full.
            if (code != 0 || left == 0)
                return;
        }
        ADD_FAILURE() << "no end";
    };
    std::u16string first;
    {
        unsigned char piece[4];
        unsigned char *cursor = piece;
        int64_t left = -1;
        unsigned mask = QX_CALLER_UTF16;
        ASSERT_EQ(QXGetCharacters_(reader(link), link->device, &link->queues, &left, &cursor, piece + 4, &mask, '?'), 0);
        first.append(reinterpret_cast<char16_t *>(piece), static_cast<size_t>(cursor - piece) / 2);
        // These two checks make sure that the mark is taken while the conversion is under way. Had
        // the text ended here, the test would no longer cover a mark on converter state.
        EXPECT_GT(left, 0);
        EXPECT_GE(reader(link)->token.state, QXRSTATE_CONVERTING);
    }
    read_mark *mark = QXCreateMark(link);
    ASSERT_NE(mark, nullptr);
    std::u16string rest;
    read_rest(rest);
    EXPECT_EQ(next_text(link), "5");
    // Two rounds, because reading on after the first return must not alter the conversion state
    // that the mark keeps for the second.
    for (int again = 0; again < 2; ++again) {
        ASSERT_EQ(QXSeekMark(link, mark, 0), mark);
        std::u16string once_more;
        read_rest(once_more);
        EXPECT_EQ(once_more, rest);
        EXPECT_EQ(next_text(link), "5");
    }
    // The piece before the mark and the rest after it join into the whole text, so nothing is lost
    // or doubled at the mark.
    EXPECT_EQ(first + rest, u"caf\u00e9 \u03b1\u03b2 and more text to stage");

    // A return that passes over the rest of the text token and one
    // expression more.
    ASSERT_EQ(QXSeekMark(link, mark, 1), mark);
    EXPECT_EQ(next_text(link), "6");
    QXDestroyMark(link, mark);
}

TEST_F(Marks, OverAPushedLevel)
{
    link_record *link = loopback();
    put_numbers(link, 7, 9);
    // Two tokens of one byte, 0x41 being the compact length 1. They are read ahead of "7" and "8",
    // which wait in the queue below.
    push_level(link, {0x2B, 0x41, 'a', '\n', 0x2B, 0x41, 'b', '\n'});
    read_mark *mark = QXCreateMark(link);
    ASSERT_NE(mark, nullptr);
    // The level is popped once read, so a place in the bottom queue would not be enough to return
    // to it.
    EXPECT_EQ(mark->kind, QXMARK_STACK_COPY);
    EXPECT_EQ(next_texts(link, 4), (Texts{"a", "b", "7", "8"}));
    EXPECT_EQ(dk__depth(&link->queues.stack), 0) << "the level read to its end is popped";
    ASSERT_EQ(QXSeekMark(link, mark, 0), mark);
    EXPECT_EQ(next_texts(link, 4), (Texts{"a", "b", "7", "8"})) << "the pushed tokens again";
    // The count runs across the border: "a" and "b" come from the level and "7" from the queue
    // below it.
    ASSERT_EQ(QXSeekMark(link, mark, 3), mark);
    EXPECT_EQ(next_text(link), "8");
    QXDestroyMark(link, mark);

    // A level read to its end before the mark is taken goes first: the mark
    // is a queue mark.
    link_record *other = loopback();
    put_numbers(other, 1, 3);
    push_level(other, {0x2B, 0x41, 'z', '\n'});
    EXPECT_EQ(next_text(other), "z");
    read_mark *plain = QXCreateMark(other);
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(plain->kind, QXMARK_QUEUE_MARK);
    EXPECT_EQ(next_texts(other, 2), (Texts{"1", "2"}));
    ASSERT_EQ(QXSeekMark(other, plain, 0), plain);
    EXPECT_EQ(next_texts(other, 2), (Texts{"1", "2"}));
    QXDestroyMark(other, plain);
}

TEST_F(Marks, HeldBlocksGoWithTheMark)
{
    link_record *link = loopback();
    const std::string big(1000, 'x');
    // About 12000 bytes of payload, to spread the bottom queue over several blocks.
    for (int i = 0; i < 12; ++i) {
        ASSERT_TRUE(QXPutType(link, 0x31) && QXPutRawSize(link, 1000));
        ASSERT_TRUE(QXPutRawData(link, reinterpret_cast<const unsigned char *>(big.data()), 1000));
    }
    put_numbers(link, 0, 1);
    push_level(link, {0x2B, 0x41, 'p', '\n'});
    read_mark *mark = QXCreateMark(link);
    ASSERT_NE(mark, nullptr);
    ASSERT_EQ(mark->kind, QXMARK_STACK_COPY);
    EXPECT_EQ(next_text(link), "p");
    for (int i = 0; i < 12; ++i)
        ASSERT_EQ(next_text(link).size(), 64u) << "the first 64 bytes of each";
    EXPECT_EQ(next_text(link), "0");
    // Returns the reader's window to the queue before its blocks are counted.
    qxqk__top(&link->queues);
    // The tokens have all been read by now, so blocks beyond the reader's own are there on account
    // of the mark.
    const int64_t held = blocks_of(link->queues.bottom);
    EXPECT_GE(held, 3) << "the mark's copy holds the blocks it would read again";
    QXDestroyMark(link, mark);
    EXPECT_LE(blocks_of(link->queues.bottom), 1) << "only the reader's own block stays";
}

TEST_F(Marks, SeekingToTheEnd)
{
    link_record *link = loopback();
    put_numbers(link, 0, 4);
    EXPECT_EQ(next_text(link), "0");
    ASSERT_EQ(QXGetNextRaw(link), 0x2B); // in the middle of "1"
    unread(link);                         // everything written is in the queue
    // Drops the rest of "1" as well as "2" and "3", which are still unread.
    ASSERT_EQ(QXSeekToEnd_(reader(link), link->device, &link->queues), 0);
    // The reader has to stand between tokens with nothing owed. A remainder of "1" kept here would
    // be taken out of the "9" written next.
    EXPECT_EQ(reader(link)->token.state, 0);
    EXPECT_EQ(reader(link)->expressions_left, 0);
    put_numbers(link, 9, 10);
    EXPECT_EQ(next_text(link), "9");
}

} // namespace
