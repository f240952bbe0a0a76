#include "runtime/QXObjectStreams/exceptions.h"
#include "runtime/QXObjectStreams/object_stream.h"

#include "expect_thrown.h"
#include "failing_runs.h"
#include "object_hooks.h"
#include "support/child.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using Stream = QXObjectStreams::QXObjectStream<char>;
using Chunk = Stream::Chunk;
using QXObjectStreams::QXObjectStreamEndOfQueueException;
constexpr auto expect_end_of_queue = runtimetest::expect_thrown<QXObjectStreamEndOfQueueException>;

std::string pattern(size_t n, unsigned seed = 1)
{
    std::string bytes(n, '\0');
    for (size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<char>((i * 131 + seed * 7 + i / 1024) & 0xff);
    return bytes;
}

// Writes the bytes through put windows of at most `window` bytes.
void put(Stream &s, const std::string &bytes, size_t window = SIZE_MAX)
{
    for (size_t done = 0; done < bytes.size();) {
        char *start = s.PutWindowStart();
        char *end = s.PutWindowEnd();
        const size_t n = std::min({bytes.size() - done, static_cast<size_t>(end - start), window});
        std::memcpy(start, bytes.data() + done, n);
        s.ReleasePutWindow(start + n);
        done += n;
    }
}

// Reads up to n bytes through get windows of at most `window` bytes; stops
// at the end of the queue.
std::string get(Stream &s, size_t n = SIZE_MAX, size_t window = SIZE_MAX)
{
    std::string bytes;
    while (bytes.size() < n) {
        char *start, *end;
        try {
            start = s.GetWindowStart();
            end = s.GetWindowEnd();
        } catch (const QXObjectStreamEndOfQueueException &) {
            break;
        }
        const size_t k = std::min({n - bytes.size(), static_cast<size_t>(end - start), window});
        bytes.append(start, k);
        s.ReleaseGetWindow(start + k);
        if (k == 0)
            break;
    }
    return bytes;
}

std::vector<Chunk *> chunks(const Stream &s)
{
    std::vector<Chunk *> list;
    for (Chunk *c = s.shared->first; c; c = c->next)
        list.push_back(c);
    return list;
}

// What the reader has still to read, walked through the chunks from its
// position to the write position.
std::string unread(const Stream &s)
{
    std::string bytes;
    if (!s.current)
        return bytes;
    for (const Chunk *c = s.current; c; c = c->next) {
        const char *from = c == s.current && s.read_position ? s.read_position : c->buffer;
        const char *to = c == s.shared->last ? s.shared->write_position : c->buffer + c->size;
        bytes.append(from, to);
    }
    return bytes;
}

TEST(ObjectStream, ANewStreamIsEmptyAndItsReaderAtTheEnd)
{
    Stream s;
    EXPECT_TRUE(s.EmptyQ());
    EXPECT_EQ(s.chunk_size, 1024u);
    EXPECT_EQ(s.current, nullptr);
    EXPECT_EQ(s.marks, nullptr);
    EXPECT_EQ(s.shared->first, nullptr);
    EXPECT_EQ(s.shared->write_position, nullptr);
    EXPECT_EQ(s.shared->stream_count, 1);
    EXPECT_TRUE(s.shared->chunk_counter == 1);
    expect_end_of_queue("At the end of the queue.", [&] { s.GetWindowStart(); });
    expect_end_of_queue("At the end of the queue.", [&] { s.GetWindowEnd(); });
    EXPECT_EQ(s.read_position, nullptr);
    EXPECT_FALSE(s.NextChunk());
    EXPECT_TRUE(s.EmptyQ());
}

TEST(ObjectStream, TenBytes)
{
    Stream s;
    char *start = s.PutWindowStart();
    ASSERT_EQ(s.PutWindowEnd() - start, 1024);
    EXPECT_TRUE(s.EmptyQ()); // a window is no commitment
    std::memcpy(start, "0123456789", 10);
    s.ReleasePutWindow(start + 10);
    EXPECT_FALSE(s.EmptyQ());
    ASSERT_EQ(s.GetWindowStart(), start);
    char *end = s.GetWindowEnd();
    ASSERT_EQ(end, start + 10);
    EXPECT_EQ(std::string(start, end), "0123456789");
    s.ReleaseGetWindow(end);
    EXPECT_TRUE(s.EmptyQ());
    expect_end_of_queue("At the end of the queue.", [&] { s.GetWindowStart(); });
    // The writer goes on in the same chunk.
    EXPECT_EQ(s.PutWindowStart(), start + 10);
    EXPECT_EQ(chunks(s).size(), 1u);
}

TEST(ObjectStream, ChunksAreNumberedFromTwo)
{
    Stream s;
    put(s, pattern(3000));
    const auto list = chunks(s);
    ASSERT_EQ(list.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(list[i]->sequence == static_cast<int>(i + 2));
        EXPECT_EQ(list[i]->size, 1024u);
        EXPECT_EQ(list[i]->hold_count, 1);
    }
    EXPECT_TRUE(s.shared->chunk_counter == 4);
}

TEST(ObjectStream, TheReaderLeavesAFullChunkForTheNext)
{
    Stream s;
    const std::string first = pattern(1024);
    put(s, first);
    ASSERT_EQ(chunks(s).size(), 1u);
    // The last chunk is full: the next window is in a new chunk.
    char *second = s.PutWindowStart();
    ASSERT_EQ(chunks(s).size(), 2u);
    EXPECT_EQ(second, chunks(s)[1]->buffer);
    std::memcpy(second, "abc", 3);
    s.ReleasePutWindow(second + 3);
    EXPECT_EQ(get(s, 1024), first);
    EXPECT_EQ(chunks(s).size(), 2u); // the reader has not left it yet
    EXPECT_EQ(s.GetWindowStart(), second);
    EXPECT_EQ(chunks(s).size(), 1u); // it has now, and it is gone
    EXPECT_EQ(s.shared->first, s.current);
    EXPECT_EQ(get(s), "abc");
}

TEST(ObjectStream, ThreeThousandBytesInSeveralWindows)
{
    Stream s;
    const std::string bytes = pattern(3000, 3);
    put(s, bytes, 700);
    EXPECT_EQ(chunks(s).size(), 3u);
    EXPECT_EQ(unread(s), bytes);
    EXPECT_EQ(get(s, SIZE_MAX, 500), bytes);
    EXPECT_TRUE(s.EmptyQ());
    EXPECT_EQ(chunks(s).size(), 1u);
}

// The reader at the end of a full first chunk, the writer holding a window
// in a second one it has not released: not empty, but nothing to read yet.
TEST(ObjectStream, AnUnreleasedWindowInANewChunk)
{
    Stream s;
    put(s, pattern(1024));
    EXPECT_EQ(get(s, 1024).size(), 1024u);
    char *window = s.PutWindowStart();
    EXPECT_FALSE(s.EmptyQ());
    EXPECT_EQ(s.GetWindowStart(), window);
    EXPECT_EQ(chunks(s).size(), 1u); // the first chunk went
    expect_end_of_queue("At the end of the queue.", [&] { s.GetWindowEnd(); });
    EXPECT_EQ(s.read_position, window);
    EXPECT_EQ(s.read_end, window);
    std::memcpy(window, "new bytes", 9);
    s.ReleasePutWindow(window + 9);
    EXPECT_EQ(s.GetWindowStart(), window);
    EXPECT_EQ(s.GetWindowEnd(), window + 9);
    EXPECT_EQ(get(s), "new bytes");
    EXPECT_TRUE(s.EmptyQ());
}

TEST(ObjectStream, NullAndEmptyReleasesChangeNothing)
{
    Stream s;
    s.ReleasePutWindow(nullptr);
    EXPECT_EQ(s.shared->first, nullptr);
    put(s, "hello");
    char *position = s.shared->write_position;
    s.ReleasePutWindow(nullptr);
    EXPECT_EQ(s.shared->write_position, position);
    EXPECT_EQ(get(s), "hello");
    char *read = s.read_position;
    s.ReleaseGetWindow(s.shared->first->buffer); // the window is empty
    EXPECT_EQ(s.read_position, read);
    EXPECT_TRUE(s.EmptyQ());
}

TEST(ObjectStream, PutWindowEndAppendsOnlyTheFirstChunk)
{
    Stream s;
    char *end = s.PutWindowEnd();
    ASSERT_EQ(chunks(s).size(), 1u);
    EXPECT_EQ(end, s.shared->first->buffer + 1024);
    put(s, pattern(1024));
    EXPECT_EQ(s.PutWindowEnd(), end); // full, and still the first chunk
    EXPECT_EQ(chunks(s).size(), 1u);
    EXPECT_NE(s.PutWindowStart(), end);
    EXPECT_EQ(chunks(s).size(), 2u);
}

TEST(ObjectStream, PublicInternals)
{
    Stream s;
    EXPECT_TRUE(s.AddChunk());
    EXPECT_TRUE(s.AddChunk());
    const auto list = chunks(s);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(s.current, list[0]);
    EXPECT_EQ(s.read_position, nullptr);
    EXPECT_EQ(s.shared->write_position, list[1]->buffer);
    s.UpdateQueue(); // the reader's window: all of the first chunk
    EXPECT_EQ(s.read_position, list[0]->buffer);
    EXPECT_EQ(s.read_end, list[0]->buffer + 1024);
    s.FreeChunks(); // both held
    EXPECT_EQ(chunks(s).size(), 2u);
    EXPECT_TRUE(s.NextChunk()); // the window is not empty
    EXPECT_EQ(s.current, list[0]);
    s.DestroyChunkList();
    EXPECT_EQ(s.shared->first, nullptr);
    EXPECT_EQ(s.current, nullptr);
    EXPECT_TRUE(s.EmptyQ());
    put(s, "again");
    EXPECT_EQ(get(s), "again");
    EXPECT_TRUE(s.shared->chunk_counter == 4);
}

TEST(ObjectStreamAllocation, TheDestructorDeletesChunksMarksAndTheirTable)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void([] {
        runtimetest::install_recording_hooks();
        auto *s = new Stream;
        put(*s, pattern(2500));
        s->marks = new Stream::MarkTable;
        for (unsigned long k : {3ul, 9ul, 1000ul})
            s->marks->insert(k, new QXObjectStreams::QXObjectStreamMark<char>);
        delete s;
        EXPECT_TRUE(runtimetest::every_allocation_released());
    }));
}

// The writer fills windows partly and releases them, the reader consumes
// windows partly, at random, across many chunks; after every step the
// stream agrees with a deque: its unread bytes, EmptyQ, and the chunks,
// which are freed as soon as the reader has left them (the hooks count the
// chunks alive).
TEST(ObjectStream, RandomisedAgainstADeque)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void([] {
        runtimetest::install_recording_hooks();
        {
            std::mt19937 random(1024);
            Stream s;
            std::deque<char> model;
            unsigned char next = 0;
            for (int step = 0; step < 6000; ++step) {
                SCOPED_TRACE(step);
                if (random() % 2) {
                    char *start = s.PutWindowStart();
                    char *end = s.PutWindowEnd();
                    ASSERT_LE(start, end);
                    const size_t room = end - start;
                    const size_t n = random() % 4 == 0 ? room : random() % (std::min<size_t>(room, 1500) + 1);
                    for (size_t i = 0; i < n; ++i) {
                        start[i] = static_cast<char>(next++);
                        model.push_back(start[i]);
                    }
                    s.ReleasePutWindow(random() % 16 == 0 && n == 0 ? nullptr : start + n);
                } else {
                    try {
                        char *start = s.GetWindowStart();
                        char *end = s.GetWindowEnd();
                        ASSERT_LT(start, end);
                        ASSERT_LE(static_cast<size_t>(end - start), model.size());
                        ASSERT_TRUE(std::equal(start, end, model.begin()));
                        const size_t n = random() % 3 == 0 ? end - start : random() % (end - start + 1);
                        s.ReleaseGetWindow(start + n);
                        model.erase(model.begin(), model.begin() + n);
                    } catch (const QXObjectStreamEndOfQueueException &) {
                        ASSERT_TRUE(model.empty());
                    }
                }
                ASSERT_EQ(unread(s), std::string(model.begin(), model.end()));
                // Empty, but for a reader at the end of a full chunk with a
                // new chunk holding nothing yet.
                const bool waiting_for_a_new_chunk = s.read_position && s.current != s.shared->last;
                EXPECT_EQ(s.EmptyQ(), model.empty() && !waiting_for_a_new_chunk);
                const auto list = chunks(s);
                if (!list.empty()) {
                    EXPECT_EQ(list.front(), s.current);
                    EXPECT_EQ(list.back(), s.shared->last);
                }
                EXPECT_LE(list.size(), model.size() / 1024 + 2);
                EXPECT_EQ(testsupport::alloc_stats().live, static_cast<int64_t>(1 + list.size()));
            }
            EXPECT_GT(s.shared->chunk_counter, 100); // many chunks came and went
        }
        EXPECT_TRUE(runtimetest::every_allocation_released());
    }));
}

// One chunk per 1024 bytes and nothing per byte: writing and reading byte
// by byte costs the allocations of whole windows.
TEST(ObjectStreamAllocation, OneChunkPerKibibyteAndNothingPerByte)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void([] {
        runtimetest::install_recording_hooks();
        const std::string bytes = pattern(64 * 1024);
        std::string back(bytes.size(), '\0');
        int64_t hook_calls[2], heap_calls[2];
        const size_t windows[2] = {1, SIZE_MAX};
        for (int k = 0; k < 2; ++k) {
            const int64_t hooks_before = testsupport::alloc_stats().calls;
            const int64_t heap_before = runtimetest::global_new_calls();
            {
                Stream s;
                put(s, bytes, windows[k]);
                for (size_t done = 0; done < back.size();) {
                    char *start = s.GetWindowStart();
                    const size_t n = std::min<size_t>(s.GetWindowEnd() - start, windows[k]);
                    std::memcpy(&back[done], start, n);
                    s.ReleaseGetWindow(start + n);
                    done += n;
                }
            }
            hook_calls[k] = testsupport::alloc_stats().calls - hooks_before;
            heap_calls[k] = runtimetest::global_new_calls() - heap_before;
            EXPECT_EQ(back, bytes);
        }
        EXPECT_EQ(hook_calls[0], 1 + 64); // the shared part and the chunks
        EXPECT_EQ(hook_calls[1], hook_calls[0]);
        EXPECT_EQ(heap_calls[1], heap_calls[0]);
        EXPECT_LE(heap_calls[0], 8 * 64);
        EXPECT_TRUE(runtimetest::every_allocation_released());
    }));
}

// Every allocation of a new chunk failing in turn, at the object hooks and
// on the global heap: the Part's messages, and the queue as it was.
TEST(ObjectStreamAllocation, AChunkThatCannotBeMadeLeavesTheQueue)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void([] {
        runtimetest::install_recording_hooks();
        const std::string first = pattern(1024, 5);
        const std::set<std::string> expected[2] = {
            {"Unable to allocate space for new queue chunk."},
            {"Unable to allocate new buffer.", "Unable to allocate new data node.", "Unable to allocate new words."},
        };
        const std::function<void(int64_t)> arms[2] = {runtimetest::arm_object_hooks, runtimetest::arm_global_new};
        for (int k = 0; k < 2; ++k) {
            SCOPED_TRACE(k);
            Stream s;
            put(s, first);
            std::set<std::string> seen;
            runtimetest::failing_runs(
                arms[k], [&] { s.PutWindowStart(); },
                [&](const std::string &message) {
                    EXPECT_EQ(expected[k].count(message), 1u);
                    seen.insert(message);
                    EXPECT_EQ(chunks(s).size(), 1u);
                    EXPECT_TRUE(s.shared->chunk_counter == 2);
                    EXPECT_EQ(s.shared->write_position, s.shared->write_end);
                    EXPECT_EQ(unread(s), first);
                });
            EXPECT_EQ(seen, expected[k]);
            ASSERT_EQ(chunks(s).size(), 2u);
            EXPECT_TRUE(chunks(s)[1]->sequence == 3);
            put(s, "more");
            EXPECT_EQ(get(s), first + "more");
        }
        runtimetest::failing_runs(
            runtimetest::arm_object_hooks, [] { Stream s; },
            [](const std::string &message) { EXPECT_EQ(message, "Unable to allocate memory for new queue shared object."); });
        EXPECT_TRUE(runtimetest::every_allocation_released());
    }));
}

} // namespace
