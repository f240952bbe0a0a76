/*
 * Drives the framed stream through its selector calls while a scripted fake device plays both the
 * transport and the peer. A test queues peer bytes or transport results on the device, makes calls
 * through a Harness, then compares the answers, the chunks handed out and the bytes gathered in
 * the device's wire and writes. Tests of frames connect first, because the greetings settle which
 * marker letters count as request and answer. The two directions meet in the reads: an
 * acknowledgement found in the input is what frees a write buffer. The allocation counters are
 * shared between the tests, so those that build a world by hand reset them before checking for
 * leaks.
 */
#include "framed_stream_fake.h"

#include "support/alloc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

namespace {

using fake::Harness;
using testsupport::alloc_stats;

const std::string kBackslash = "\\";
// Builds the two-byte unit that carries control information: pair('C') gives the bytes 5C 43. Some
// tests declare a local allocator_pair that is also called pair, which hides this helper for the
// rest of that test.
std::string pair(char c) { return kBackslash + c; }

// ---- World and make --------------------------------------------------------

TEST(FramedWorld, InitAndDestroy)
{
    fake::FakeWorld world;
    // World init picks up its fake world from here, so this must be set before the first init
    // call.
    fake::next_world() = &world;
    testsupport::reset_alloc();
    allocator_pair pair = testsupport::test_allocator();
    auto *allocate = reinterpret_cast<void *>(pair.allocate);
    auto *release = reinterpret_cast<void *>(pair.release);
    void *slot = nullptr;
    // A missing allocate or release function is refused with 32, the same answer as when the
    // transport's own init fails below.
    EXPECT_EQ(fake::main(&slot, QXDEVICE_WORLD_INIT, nullptr, release), 32);
    EXPECT_EQ(fake::main(&slot, QXDEVICE_WORLD_INIT, allocate, nullptr), 32);
    world.init_fails = true;
    EXPECT_EQ(fake::main(&slot, QXDEVICE_WORLD_INIT, allocate, release), 32);
    EXPECT_EQ(alloc_stats().live, 0);
    world.init_fails = false;
    // The argument picks which allocation after the reset fails, here the first. The answer
    // changes to 8 for lack of memory, and the slot must stay null so that the caller has nothing
    // to destroy.
    testsupport::reset_alloc(1);
    EXPECT_EQ(fake::main(&slot, QXDEVICE_WORLD_INIT, allocate, release), 8);
    EXPECT_EQ(slot, nullptr);
    testsupport::reset_alloc();
    EXPECT_EQ(fake::main(&slot, QXDEVICE_WORLD_INIT, allocate, release), 0);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(fake::main(slot, QXDEVICE_WORLD_DESTROY), 0);
    // The count covers the whole test, so the failed inits above must not have released the world:
    // the one release belongs to the destroy.
    EXPECT_EQ(world.releases, 1);
    EXPECT_EQ(alloc_stats().live, 0);
}

TEST(FramedMake, RequestFieldsReachTheTransport)
{
    fake::FakeWorld world;
    fake::FakeDevice device;
    world.device = &device;
    fake::next_world() = &world;
    void *slot = nullptr;
    fake::main(&slot, QXDEVICE_WORLD_INIT, reinterpret_cast<void *>(qxstd_clib_allocator),
               reinterpret_cast<void *>(qxstd_clib_deallocator));
    // The request carries its fields as text. The checks below show that "512" reaches the
    // transport as the number 512 and the mode as 16, while the names pass through unchanged.
    std::string r = fake::request(16, "Pipes:0,1", "prog -x", "here", "512");
    void *stream = nullptr;
    ASSERT_EQ(fake::main(slot, QXDEVICE_WORLD_MAKE, &stream, r.data()), 0);
    EXPECT_EQ(world.protocol, "Pipes:0,1");
    EXPECT_EQ(world.mode, 16);
    EXPECT_EQ(world.name, "prog -x");
    EXPECT_EQ(world.host, "here");
    EXPECT_EQ(world.options, 512);
    fake::main(stream, QXDEVICE_DEVICE_DESTROY);
    EXPECT_TRUE(device.destroyed);

    // The kind's own refusal is the answer.
    for (int64_t error : {34, 35, 40, 46}) {
        // The same request succeeded a moment ago, so the refusal can come only from the
        // transport. These codes must pass through as they are, not be folded into one general
        // error.
        world.make_error = error;
        void *none = nullptr;
        EXPECT_EQ(fake::main(slot, QXDEVICE_WORLD_MAKE, &none, r.data()), error);
        EXPECT_EQ(none, nullptr);
    }
    fake::main(slot, QXDEVICE_WORLD_DESTROY);
}

// A kind that cannot check an authentication has it refused with 35 once
// its make took the request; the others ignore the field.
TEST(FramedMake, AnAuthenticationIsRefusedOnlyByAKindThatSaysSo)
{
    fake::FakeWorld world;
    fake::FakeDevice device;
    world.device = &device;
    fake::next_world() = &world;
    // The flag is set on a copy, so that the table shared with the other tests keeps its own
    // value.
    framed_transport refusing = fake::table();
    refusing.refuse_authentication = 1;
    // A braced list in a range-for needs a single element type. The address of the local copy is a
    // plain pointer, so it is cast to match the const one beside it.
    for (const framed_transport *t : {&fake::table(), const_cast<const framed_transport *>(&refusing)}) {
        void *slot = nullptr;
        ASSERT_EQ(framed_stream_main(t, &slot, QXDEVICE_WORLD_INIT, reinterpret_cast<void *>(qxstd_clib_allocator),
                                     reinterpret_cast<void *>(qxstd_clib_deallocator)),
                  0);
        // Both rounds use the same device. Without this, the destroyed flag left by the first
        // round would let the check after the refusal pass by itself.
        device.destroyed = false;
        device_request_fields f{"Fake", "2", "n", "h", "key", "0"};
        char r[64];
        // The request is a text made from f, so a later change to f has no effect until the text
        // is built again.
        device_request_build(r, sizeof r, &f);
        void *stream = nullptr;
        if (t == &refusing) {
            EXPECT_EQ(framed_stream_main(t, slot, QXDEVICE_WORLD_MAKE, &stream, r), QXERR_MODE_UNAVAILABLE);
            EXPECT_EQ(stream, nullptr);
            EXPECT_TRUE(device.destroyed) << "the transport made for the request is given back";
            f.authentication = "";
            device_request_build(r, sizeof r, &f);
        }
        // For the refusing table this is a second make on the same world: a refusal must leave the
        // world usable.
        ASSERT_EQ(framed_stream_main(t, slot, QXDEVICE_WORLD_MAKE, &stream, r), 0);
        framed_stream_main(t, stream, QXDEVICE_DEVICE_DESTROY, nullptr, nullptr);
        framed_stream_main(t, slot, QXDEVICE_WORLD_DESTROY, nullptr, nullptr);
    }
}

TEST(FramedMake, WindowSizesFollowTheCapacity)
{
    struct Row {
        int64_t capacity;
        int64_t window;
    };
    // The rows fit a quarter of the capacity less two bytes for the request pair, with the quarter
    // capped at 1024. So 3896 gives 974 - 2 = 972, 12 gives 3 - 2 = 1, and both 4096 and 100000
    // give 1022.
    for (Row row : {Row{4096, 1022}, Row{3896, 972}, Row{100000, 1022}, Row{12, 1}, Row{40, 8}}) {
        Harness h(DEVICE_MODE_LISTEN, row.capacity);
        ASSERT_EQ(h.make_result, 0) << row.capacity;
        Harness::Window w = h.window();
        EXPECT_EQ(w.result, 0);
        EXPECT_EQ(w.size, row.window) << row.capacity;
        // The buffer really holds the window and the request pair.
        std::memset(w.data, 'x', static_cast<size_t>(w.size));
    }
}

TEST(FramedMake, UnusableCapacityFailsAndLeavesNothing)
{
    // A capacity of 11 has a quarter of 2, which the request pair uses up, leaving no byte of
    // window. Zero and negative values fail as well, and so does a huge one, although 100000 is
    // accepted above.
    for (int64_t capacity : {int64_t{11}, int64_t{0}, int64_t{-8}, int64_t{1} << 40}) {
        Harness h(DEVICE_MODE_LISTEN, capacity);
        EXPECT_EQ(h.make_result, -1) << capacity;
        EXPECT_EQ(h.stream, nullptr);
        // The capacity becomes known only from a transport that is already made, so the failure
        // path has to destroy that transport too.
        EXPECT_TRUE(h.device.destroyed);
        EXPECT_EQ(alloc_stats().live, 1) << "only the world remains";
    }
    fake::FakeWorld world;
    fake::FakeDevice device;
    world.device = &device;
    // Here the transport gives no capacity at all, which must end the same way as an unusable one.
    world.answer_capacity = false;
    fake::next_world() = &world;
    void *slot = nullptr, *stream = nullptr;
    fake::main(&slot, QXDEVICE_WORLD_INIT, reinterpret_cast<void *>(qxstd_clib_allocator),
               reinterpret_cast<void *>(qxstd_clib_deallocator));
    std::string r = fake::request(2);
    EXPECT_EQ(fake::main(slot, QXDEVICE_WORLD_MAKE, &stream, r.data()), -1);
    EXPECT_TRUE(device.destroyed);
    fake::main(slot, QXDEVICE_WORLD_DESTROY);
}

TEST(FramedMake, MemoryShortageAnswers8AndLeavesNothing)
{
    // Allocations after the world: stream object, read buffer, three write buffers.
    for (int64_t fail_at = 2; fail_at <= 6; ++fail_at) {
        fake::FakeWorld world;
        fake::FakeDevice device;
        world.device = &device;
        fake::next_world() = &world;
        testsupport::reset_alloc();
        allocator_pair pair = testsupport::test_allocator();
        void *slot = nullptr, *stream = nullptr;
        ASSERT_EQ(fake::main(&slot, QXDEVICE_WORLD_INIT, reinterpret_cast<void *>(pair.allocate),
                             reinterpret_cast<void *>(pair.release)),
                  0);
        // Counting starts again after the world's allocation, hence the minus one: fail_at 2 makes
        // the first allocation of the make fail.
        testsupport::reset_alloc(fail_at - 1);
        // The world's block was taken before the reset, so it is entered by hand. Without it the
        // count would be one too low after the world is destroyed.
        alloc_stats().live = 1;
        std::string r = fake::request(2);
        EXPECT_EQ(fake::main(slot, QXDEVICE_WORLD_MAKE, &stream, r.data()), 8) << fail_at;
        EXPECT_TRUE(device.destroyed) << fail_at;
        EXPECT_EQ(alloc_stats().live, 1) << fail_at;
        fake::main(slot, QXDEVICE_WORLD_DESTROY);
        EXPECT_EQ(alloc_stats().live, 0);
    }
}

// ---- Greeting --------------------------------------------------------------

TEST(FramedGreeting, RoleWordAndMarkersComeFromTheModeAsGiven)
{
    struct Row {
        int64_t mode;
        const char *word;
        char request_marker;
    };
    // The listening side wins when both bits are set: LISTEN with CONNECT still greets with "in ".
    // A mode without any of the four role bits is Neuter, whatever other bits it has.
    const Row rows[] = {
        {DEVICE_MODE_LISTEN, "in ", 'C'},         {DEVICE_MODE_LAUNCH, "in ", 'C'},
        {DEVICE_MODE_CONNECT, "ang ", 'P'},       {DEVICE_MODE_PARENT_CONNECT, "ang ", 'P'},
        {DEVICE_MODE_LISTEN | DEVICE_MODE_CONNECT, "in ", 'C'},
        {0, "Neuter ", 'N'},                       {DEVICE_MODE_READ | DEVICE_MODE_LOOPBACK, "Neuter ", 'N'},
    };
    for (const Row &row : rows) {
        Harness h(row.mode);
        // The peer's greeting is queued beforehand because connect both sends ours and reads the
        // peer's. It is the same for all rows, which shows that our own request marker follows
        // from our mode and not from the peer.
        h.device.push("Neuter ");
        ASSERT_EQ(h.call(QXDEVICE_CONNECT), 0) << row.mode;
        EXPECT_EQ(h.device.wire, row.word) << row.mode;
        // Drops our greeting from the record, so that the next comparison sees the frame alone.
        h.device.wire.clear();
        Harness::Window w = h.window();
        h.write(w, "z");
        h.window(); // nothing more to send
        EXPECT_EQ(h.device.wire, "z" + pair(row.request_marker)) << row.mode;
    }
}

TEST(FramedGreeting, PeerWordsSetThePeerMarkers)
{
    // Each peer request is answered with the peer's answer marker.
    struct Row {
        const char *greeting;
        char peer_request, peer_answer;
    };
    // Only the text before the first comma decides the role, so "in,extra,more " counts as "in".
    // The "ang" rows join two sides with the same role, and that is accepted.
    const Row rows[] = {
        {"in ", 'C', 'c'},     {"ang ", 'P', 'p'}, {"Neuter ", 'N', 'n'},
        {" ", 'N', 'n'},       // the empty word counts as Neuter
        {"in,extra,more ", 'C', 'c'}, {"ang,, ", 'P', 'p'},
    };
    // The longest greeting accepted: 256 bytes.
    const std::string longest = "in," + std::string(252, 'w') + " ";
    // The sum is 3 bytes of "in,", 252 of filler and the closing space. One more filler byte makes
    // the 257-byte greeting that the next test expects to fail.
    ASSERT_EQ(longest.size(), 256u);
    {
        Harness h(DEVICE_MODE_CONNECT);
        EXPECT_EQ(h.connect(longest), 0);
    }
    for (const Row &row : rows) {
        Harness h(DEVICE_MODE_CONNECT);
        ASSERT_EQ(h.connect(row.greeting), 0) << row.greeting;
        // Bytes left over from the greeting would be taken for payload by the first read.
        EXPECT_TRUE(h.device.reads.empty()) << "the whole greeting is read: " << row.greeting;
        // One payload byte and the peer's request form a complete frame, so this read must both
        // hand out "x" and put the answer on the wire.
        h.device.push("x" + pair(row.peer_request));
        Harness::Chunk c = h.read();
        EXPECT_EQ(c.bytes, "x");
        EXPECT_EQ(h.device.wire, pair(row.peer_answer)) << row.greeting;
    }
}

TEST(FramedGreeting, BadGreetingsFailForGood)
{
    std::string long_tail = "in,";
    long_tail.append(300, 'w');
    long_tail += " ";
    struct Row {
        const char *what;
        std::string greeting;
        int64_t last_read; // 0 for none
    };
    // The cases cover a word that merely begins like a role, a word too long to be one, and a
    // greeting of 3 + 253 + 1 = 257 bytes, one over the limit. The last three end before the
    // closing space arrives.
    const Row rows[] = {
        {"unknown word", "bogus ", 0},
        {"prefix of a word", "i ", 0},
        {"word longer than any role", std::string(17, 'N') + " ", 0},
        {"greeting without end", long_tail, 0},
        {"greeting one byte too long", "in," + std::string(253, 'w') + " ", 0},
        {"end of stream mid-word", "ne", -2},
        {"stopped by the yield function", "in", 0},
        {"read error", "", -1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        Harness h(DEVICE_MODE_LISTEN);
        if (!row.greeting.empty())
            h.device.push(row.greeting);
        // Rows without a result of their own get a read of 0 here. That is what stops the "in"
        // row; rows with an unacceptable word fail on the bytes themselves.
        h.device.push_result(row.last_read ? row.last_read : 0);
        // During the greeting even an end of stream (-2) answers 1. Once connected, the same
        // transport result gives 11.
        EXPECT_EQ(h.call(QXDEVICE_CONNECT), 1);
        // A peer that never sends the closing space cannot keep connect reading: it gives up after
        // at most 256 bytes.
        EXPECT_LE(h.device.bytes_handed, 256);
        int connects = h.device.connect_calls;
        EXPECT_EQ(h.call(QXDEVICE_CONNECT), 1);
        EXPECT_EQ(h.device.connect_calls, connects) << "a failed device does not try again";
        h.destroy();
        // Our own greeting is on the wire even in the failed cases, so a failed connect does not
        // mean that nothing was sent.
        EXPECT_EQ(h.device.wire, "in ") << "no end pair from a failed device";
    }
}

TEST(FramedConnect, TransportAnswersMapToLinkErrors)
{
    struct Row {
        int transport;
        int64_t answer;
        bool retries; // a later connect asks the transport again
    };
    // Of the listed answers, -5 to -2 and 0 are failures, while 1, -1 and 7 all count as
    // connected. After -3 and -2 the stream remains in a state from which connect can be tried
    // again.
    const Row rows[] = {
        {-5, 9, false}, {-4, 43, false}, {-3, 41, true}, {-2, 25, true},
        {0, 1, false},  {1, 0, false},   {-1, 0, false}, {7, 0, false},
    };
    for (const Row &row : rows) {
        Harness h(DEVICE_MODE_LISTEN);
        h.device.connects.push_back(row.transport);
        // A greeting is needed in the first round only if the transport connects; a failed connect
        // must not read.
        if (row.answer == 0)
            h.device.push("ang ");
        EXPECT_EQ(h.call(QXDEVICE_CONNECT), row.answer) << row.transport;
        // This greeting serves the rows that retry. A stream that is already connected answers 0
        // again without reading it.
        h.device.push("ang ");
        int64_t again = h.call(QXDEVICE_CONNECT);
        EXPECT_EQ(h.device.connect_calls, row.retries ? 2 : 1) << row.transport;
        // The specific code is given once: after a final failure such as 9 or 43, later connects
        // answer a plain 1.
        EXPECT_EQ(again, row.retries || row.answer == 0 ? 0 : 1) << row.transport;
    }
}

// ---- Frames out -------------------------------------------------------------

TEST(FramedWrite, BackslashesAreDoubledAndFramesEndWithTheRequest)
{
    struct Row {
        std::string payload;
        std::string wire;
    };
    // A payload of one backslash becomes 5C 5C 5C 43: the doubled byte, then the request pair. The
    // last row contains a zero byte, so its strings need explicit lengths. Its 04 after a doubled
    // backslash stays payload, because the receiver takes the two backslashes as a pair first.
    const Row rows[] = {
        {"a\\b", "a\\\\b\\C"},
        {"plain", "plain\\C"},
        {"\\", "\\\\\\C"},
        {"\\\\x\\", "\\\\\\\\x\\\\\\C"},
        {std::string("\0\x04\\\x04", 4), std::string("\0\x04\\\\\x04\\C", 7)},
    };
    for (const Row &row : rows) {
        Harness h(DEVICE_MODE_LISTEN);
        // Besides exchanging greetings, connect leaves the recorded wire empty, so the comparison
        // below starts at the first frame byte.
        ASSERT_EQ(h.connect("ang "), 0);
        Harness::Window w = h.write(h.window(), row.payload);
        EXPECT_EQ(w.result, 0);
        EXPECT_NE(w.data, nullptr);
        EXPECT_EQ(h.device.wire, row.wire);
    }
}

TEST(FramedWrite, RunsLeaveInFewWritesWithoutCopies)
{
    Harness h(DEVICE_MODE_LISTEN);
    ASSERT_EQ(h.connect("ang "), 0);
    // The request pair has room behind the window in the same buffer, so it can leave together
    // with the payload in one write.
    h.write(h.window(), std::string(1000, 'q'));
    EXPECT_EQ(h.device.writes.size(), 1u) << "a frame without backslashes is one write";
    h.device.writes.clear();
    h.device.push(pair('c'));
    h.read();
    h.write(h.window(), "ab\\cd\\ef");
    EXPECT_EQ(h.device.writes.size(), 3u) << "one write per run between backslashes";
}

TEST(FramedWrite, ThreeBuffersAtMostTwoUnacknowledged)
{
    Harness h(DEVICE_MODE_LISTEN);
    ASSERT_EQ(h.connect("ang "), 0);
    Harness::Window w0 = h.window();
    EXPECT_EQ(h.call(QXDEVICE_WRITE_ACKNOWLEDGED), 0);
    // A write hands back the next buffer as the new window, so the caller always fills a buffer
    // that is not waiting for its acknowledgement.
    Harness::Window w1 = h.write(w0, "one");
    Harness::Window w2 = h.write(w1, "two");
    ASSERT_NE(w2.data, nullptr);
    EXPECT_NE(w0.data, w1.data);
    EXPECT_NE(w1.data, w2.data);
    // 15 means that frames are still waiting for the peer's answer, and 0 that none are.
    EXPECT_EQ(h.call(QXDEVICE_WRITE_ACKNOWLEDGED), 15);
    // Two frames are already unacknowledged, so the third stays in its buffer. The result is still
    // 0: a null window tells the caller to read first, not that something failed.
    Harness::Window held = h.write(w2, "three");
    EXPECT_EQ(held.result, 0);
    EXPECT_EQ(held.data, nullptr);
    EXPECT_EQ(held.size, 0);
    EXPECT_EQ(h.device.wire, "one\\Ctwo\\C");
    EXPECT_EQ(h.window().data, nullptr) << "still no room";

    // One acknowledgement: the read brings no payload, and the held frame
    // leaves at the next window request.
    h.device.push(pair('c'));
    Harness::Chunk c = h.read();
    EXPECT_EQ(c.result, 0);
    EXPECT_TRUE(c.null_pointer);
    EXPECT_EQ(h.read_complete(), 0);
    // With one answer counted, a single frame is outstanding, so the held one may go. Its
    // departure brings the count back to two, and the window is the first buffer, whose frame
    // "one" was the oldest.
    Harness::Window next = h.window();
    EXPECT_EQ(next.data, w0.data) << "the ring goes round";
    EXPECT_EQ(h.device.wire, "one\\Ctwo\\Cthree\\C");
    EXPECT_EQ(h.call(QXDEVICE_WRITE_ACKNOWLEDGED), 15);
    // Acknowledgements carry no frame number. They are simply counted, so two in one read settle
    // both "two" and "three".
    h.device.push(pair('c') + pair('c'));
    h.read();
    EXPECT_EQ(h.call(QXDEVICE_WRITE_ACKNOWLEDGED), 0);
    // Acknowledgements without frames are ignored.
    h.device.push(pair('c'));
    h.read();
    EXPECT_EQ(h.call(QXDEVICE_WRITE_ACKNOWLEDGED), 0);
    EXPECT_NE(h.window().data, nullptr);
}

TEST(FramedWrite, EmptyBuffersAreNeverSent)
{
    Harness h(DEVICE_MODE_LISTEN);
    ASSERT_EQ(h.connect("ang "), 0);
    // Asking for a window without filling it must not use up a buffer, hence the same address on
    // the second request.
    Harness::Window first = h.window();
    Harness::Window again = h.window();
    EXPECT_EQ(again.data, first.data);
    Harness::Window empty = h.write(again, "");
    EXPECT_EQ(empty.data, first.data);
    EXPECT_EQ(h.device.wire, "");
    EXPECT_EQ(h.call(QXDEVICE_WRITE_ACKNOWLEDGED), 0) << "nothing waits for an acknowledgement";

    // A buffer that became current starts empty: asking again after a frame
    // does not send its stale bytes once more.
    Harness::Window w = h.write(first, "data");
    EXPECT_EQ(h.device.wire, "data\\C");
    Harness::Window after = h.window();
    EXPECT_EQ(after.data, w.data);
    EXPECT_EQ(h.device.wire, "data\\C");
}

TEST(FramedWrite, CountsBeyondTheWindowAreRefused)
{
    Harness h(DEVICE_MODE_LISTEN);
    ASSERT_EQ(h.connect("ang "), 0);
    Harness::Window w = h.window();
    // One more byte than offered would run into the space kept for the request pair.
    int64_t size = w.size + 1;
    void *data = w.data;
    // A refusal sends nothing and does not withdraw the window: the same one is filled completely
    // below.
    EXPECT_EQ(h.call(QXDEVICE_WRITE, &data, &size), -1);
    size = -3;
    EXPECT_EQ(h.call(QXDEVICE_WRITE, &data, &size), -1);
    EXPECT_EQ(h.device.wire, "");
    // A full window is fine.
    Harness::Window next = h.write(w, std::string(static_cast<size_t>(w.size), 'k'));
    EXPECT_EQ(next.result, 0);
    Harness::Window w2 = h.write(next, "x");
    // After a null window no window is out: no count can be handed back.
    Harness::Window held = h.write(w2, "y");
    ASSERT_EQ(held.data, nullptr);
    size = 5;
    data = nullptr;
    EXPECT_EQ(h.call(QXDEVICE_WRITE, &data, &size), -1);
    // A zero count then keeps the held bytes.
    size = 0;
    // Zero is the one count allowed without a window. It must not be taken as the length of the
    // held frame, or "y" would be lost.
    EXPECT_EQ(h.call(QXDEVICE_WRITE, &data, &size), 0);
    h.device.push(pair('c'));
    h.read();
    h.window();
    EXPECT_EQ(h.device.wire.substr(h.device.wire.size() - 3), "y\\C");
}

TEST(FramedWrite, NothingMoreAfterAFailedWrite)
{
    Harness h(DEVICE_MODE_LISTEN);
    ASSERT_EQ(h.connect("ang "), 0);
    h.device.fail_write_at = 2; // the second run of the first frame
    Harness::Window w = h.write(h.window(), "ab\\cd");
    EXPECT_EQ(w.result, 0) << "the failure is not reported by the write";
    size_t calls = h.device.writes.size();
    // After a partial frame, further bytes would complete the open pair and change its meaning, so
    // even an answer to a valid request has to be withheld.
    h.device.push("x" + pair('P')); // a request that would need an answer
    h.read();
    w = h.write(w, "more");
    h.destroy();
    EXPECT_EQ(h.device.writes.size(), calls) << "no frame, answer or end pair after the failure";
    EXPECT_EQ(h.device.wire, "ab\\");
}

TEST(FramedWrite, FailureShowsAtTheNextRead)
{
    Harness h(DEVICE_MODE_LISTEN);
    ASSERT_EQ(h.connect("ang "), 0);
    h.device.fail_write_at = 1;
    h.write(h.window(), "lost");
    // The failed write was silent, so the caller learns of the lost transport from a read, where
    // -1 becomes 1.
    h.device.push_result(-1);
    EXPECT_EQ(h.read().result, 1);
}

// ---- Frames in --------------------------------------------------------------

TEST(FramedRead, EscapedBackslashIsItsOwnChunkAndRequestsAreAnswered)
{
    Harness h(DEVICE_MODE_LISTEN);
    ASSERT_EQ(h.connect("ang "), 0);
    int64_t reads_before = h.device.read_calls;
    h.device.push("a\\\\b\\P");
    std::vector<std::string> chunks;
    for (int i = 0; i < 3; ++i) {
        Harness::Chunk c = h.read();
        ASSERT_EQ(c.result, 0);
        chunks.push_back(c.bytes);
        // 26 tells the caller that more input is already waiting, so it should read again; 0 means
        // that the next read has to go to the transport.
        EXPECT_EQ(h.read_complete(), i < 2 ? 26 : 0) << i;
    }
    EXPECT_EQ(chunks, (std::vector<std::string>{"a", "\\", "b"}));
    EXPECT_EQ(h.device.wire, pair('p'));
    EXPECT_EQ(h.device.read_calls, reads_before + 1) << "one transport read for the three chunks";
}

TEST(FramedRead, PairsSplitAcrossReads)
{
    Harness h(DEVICE_MODE_LISTEN);
    ASSERT_EQ(h.connect("ang "), 0);
    h.device.push("ab\\");
    h.device.push("P");
    h.device.push("x\\");
    h.device.push("\\y");
    EXPECT_EQ(h.read().bytes, "ab");
    EXPECT_EQ(h.read_complete(), 0);
    // The "P" completes the pair opened by the previous read. Without that remembered backslash it
    // would be handed out as payload. A successful read may therefore bring no bytes at all.
    Harness::Chunk marker_only = h.read();
    EXPECT_EQ(marker_only.result, 0);
    EXPECT_TRUE(marker_only.null_pointer);
    EXPECT_EQ(h.device.wire, pair('p'));
    EXPECT_EQ(h.read_complete(), 0);
    EXPECT_EQ(h.read().bytes, "x");
    // The backslash that ended the previous read is paired with the first byte of this one, and
    // the rest follows as a separate chunk.
    EXPECT_EQ(h.read().bytes, "\\");
    EXPECT_EQ(h.read().bytes, "y");
}

TEST(FramedRead, MoreThanSixteenRunsAreHandedOutInTurns)
{
    Harness h(DEVICE_MODE_LISTEN);
    ASSERT_EQ(h.connect("ang "), 0);
    std::string wire, expected;
    // Each round adds a letter run and a backslash chunk, so 20 rounds make 40 chunks, more than
    // two parses of sixteen can hold. The parser has to continue in the same buffer twice.
    for (int i = 0; i < 20; ++i) {
        wire += std::string(1, static_cast<char>('a' + i)) + "\\\\";
        expected += std::string(1, static_cast<char>('a' + i)) + "\\";
    }
    wire += "\\P";
    int64_t reads_before = h.device.read_calls;
    h.device.push(wire);
    std::string got;
    int reads = 0;
    for (;;) {
        Harness::Chunk c = h.read();
        ASSERT_EQ(c.result, 0);
        got += c.bytes;
        ++reads;
        // This must not answer 0 while unparsed bytes remain, or the caller would wait for a peer
        // that has already sent everything.
        int64_t done = h.read_complete();
        if (done == 0)
            break;
        ASSERT_EQ(done, 26);
        ASSERT_LT(reads, 100);
    }
    EXPECT_EQ(got, expected);
    EXPECT_EQ(reads, 40);
    EXPECT_EQ(h.device.read_calls, reads_before + 1) << "the buffer is refilled only once all is consumed";
    EXPECT_EQ(h.device.wire, pair('p'));
}

TEST(FramedRead, OtherPairsAreIgnored)
{
    Harness h(DEVICE_MODE_LISTEN);
    ASSERT_EQ(h.connect("ang "), 0);
    h.device.push("a\\qb\\Cc\\p");  // 'C' is our own request marker, 'p' the peer's answer
    std::string got;
    // Successive reads move from chunk to chunk by themselves; read_complete is not needed in
    // between. Each ignored pair still ends a run, hence three reads for three letters.
    for (int i = 0; i < 3; ++i)
        got += h.read().bytes;
    EXPECT_EQ(got, "abc");
    EXPECT_EQ(h.device.wire, "");
}

TEST(FramedRead, TransportAnswersMapToLinkErrors)
{
    struct Row {
        int64_t transport;
        int64_t answer;
    };
    // Zero is an interrupted read and gives 25, -2 is the end of the stream and gives 11, and
    // other negative values give 1.
    for (Row row : {Row{0, 25}, Row{-1, 1}, Row{-2, 11}, Row{-9, 1}}) {
        Harness h(DEVICE_MODE_LISTEN);
        ASSERT_EQ(h.connect("ang "), 0);
        h.device.push_result(row.transport);
        Harness::Chunk c = h.read();
        EXPECT_EQ(c.result, row.answer) << row.transport;
        EXPECT_TRUE(c.null_pointer);
    }
}

// A transport that reads more than 1024 bytes at once and has the
// acknowledgements of one parse gathered into one write: the payload and the
// bytes on the wire are those of one write per acknowledgement, only fewer
// writes carry them, each written before the read selector answers.
TEST(FramedRead, GatheredAcknowledgementsLeaveOncePerParse)
{
    const std::string p = pair('p'), P = pair('P');
    auto times = [](const std::string &s, int n) {
        std::string out;
        for (int i = 0; i < n; ++i)
            out += s;
        return out;
    };
    struct Row {
        const char *what;
        int64_t capacity;                // the transport's read capacity
        int own_frames;                  // our frames out before the peer's bytes arrive
        std::vector<fake::Read> reads;   // the peer's bytes, read by read
        std::string payload;             // handed out, in order
        std::vector<std::string> writes; // what went out after our frames
        int64_t last;                    // the read's answer once the script is used up
        int64_t unacknowledged;          // selector 5 at the end
        int64_t read_calls;
    };
    // Some numbers: 40 requests leave as 32 and 8, because one write gathers at most 32 answers.
    // Twenty times x with a request gives 15 and 5: the sixteenth chunk ends the first parse
    // before its own request is reached. In the last row the 3002 bytes need three reads, of 1024,
    // 1024 and 954.
    const Row rows[] = {
        {"two frames in one read, answered in one write", 8192, 0, {{"ab" + P + "cd" + P, 0}}, "abcd", {p + p}, 0, 0, 1},
        {"a frame with the answers to our two frames", 8192, 2, {{pair('c') + pair('c') + "xy" + P, 0}}, "xy", {p}, 0, 0, 1},
        {"one answer of two: one frame still waits", 8192, 2, {{pair('c') + "xy" + P, 0}}, "xy", {p}, 0, 15, 1},
        {"a request split across reads is answered by the second", 8192, 0, {{"ab\\", 0}, {"P" + std::string("cd") + P, 0}},
         "abcd", {p + p}, 0, 0, 2},
        {"a backslash pair split across reads", 8192, 0, {{"a\\", 0}, {"\\b" + P, 0}}, "a\\b", {p}, 0, 0, 2},
        {"more requests than one write gathers", 8192, 0, {{times(P, 40), 0}}, "", {times(p, 32), times(p, 8)}, 0, 0, 1},
        {"each parse of sixteen chunks answers its own requests", 8192, 0, {{times("x" + P, 20), 0}}, std::string(20, 'x'),
         {times(p, 15), times(p, 5)}, 0, 0, 1},
        {"a peer gone mid-frame: what came is handed out, nothing answered", 8192, 0, {{"abc", 0}, {"", -2}}, "abc", {}, 11,
         0, 2},
        {"a transport lost after a frame that was answered", 8192, 0, {{"ab" + P, 0}, {"", -1}}, "ab", {p}, 1, 0, 2},
        {"the end pair after a request: answered, then 11", 8192, 0, {{"ab" + P + "\\\x04" + "zz", 0}}, "ab", {p}, 11, 0, 1},
        {"3000 bytes come in one read", 8192, 0, {{std::string(3000, 'a') + P, 0}}, std::string(3000, 'a'), {p}, 0, 0, 1},
        {"a capacity above 65535 reads 1024 bytes at once", 100000, 0, {{std::string(3000, 'a') + P, 0}},
         std::string(3000, 'a'), {p}, 0, 0, 3},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        framed_transport gathering = fake::table();
        gathering.read_capacity = row.capacity;
        gathering.gather_acknowledgements = 1;
        Harness h(DEVICE_MODE_LISTEN, 4096, &gathering);
        ASSERT_EQ(h.connect("ang "), 0);
        Harness::Window w = h.window();
        for (int i = 0; i < row.own_frames; ++i)
            w = h.write(w, "o");
        // Our own frames were recorded as writes too. They are removed so that what follows can be
        // compared with the acknowledgements alone.
        h.device.writes.clear();
        const int64_t reads_before = h.device.read_calls;
        for (const fake::Read &r : row.reads)
            h.device.reads.push_back(r);

        std::string payload;
        int64_t last = 0;
        // Runs while scripted reads remain, so the fake is not asked for bytes beyond its script.
        // The guard ends the loop if the stream should stop consuming them.
        for (int guard = 0; guard < 100 && !h.device.reads.empty(); ++guard) {
            Harness::Chunk c = h.read();
            if (c.result != 0) {
                last = c.result;
                break;
            }
            payload += c.bytes;
            int64_t done;
            // Uses up what the last transport read brought before the outer loop asks for more.
            // Any answer other than 26 leaves this loop, and one other than 0 is the end of the
            // stream.
            while ((done = h.read_complete()) == QXERR_MORE_INPUT) {
                c = h.read();
                ASSERT_EQ(c.result, 0);
                payload += c.bytes;
            }
            if (done != 0) {
                last = done;
                break;
            }
        }
        // An extra read is made only if the row expects an error that has not shown yet. Rows that
        // expect 0 skip it, as it would disturb their read count.
        if (last == 0 && h.device.reads.empty() && row.last != 0)
            last = h.read().result;
        EXPECT_EQ(payload, row.payload);
        // Compares the writes one by one, not just the joined bytes, because the grouping is the
        // point here.
        EXPECT_EQ(h.device.writes, row.writes);
        EXPECT_EQ(last, row.last);
        EXPECT_EQ(h.call(QXDEVICE_WRITE_ACKNOWLEDGED), row.unacknowledged);
        EXPECT_EQ(h.device.read_calls - reads_before, row.read_calls);
    }
}

TEST(FramedRead, EndPairHandsOutWhatCameBeforeThenAnswers11)
{
    Harness h(DEVICE_MODE_LISTEN);
    ASSERT_EQ(h.connect("ang "), 0);
    // The chunks are "ab", a backslash and "c". The request before the end pair belongs to the
    // stream and is still answered; the end is reported after the last chunk.
    h.device.push("ab\\\\c\\P\\\x04");
    std::string got;
    int64_t done = 26;
    // Starts at 26 only to enter the loop. The end shows as 11 from read_complete, so the payload
    // before it is not mixed with an error.
    while (done == 26) {
        Harness::Chunk c = h.read();
        ASSERT_EQ(c.result, 0);
        got += c.bytes;
        done = h.read_complete();
    }
    EXPECT_EQ(got, "ab\\c");
    EXPECT_EQ(done, 11);
    int64_t calls = h.device.read_calls;
    EXPECT_EQ(h.read().result, 11);
    EXPECT_EQ(h.device.read_calls, calls) << "nothing is read after the end";
    Harness::Window w = h.window();
    EXPECT_EQ(w.result, 11);
    EXPECT_EQ(w.data, nullptr);
    int64_t has = 0;
    // The answer is 1 along with the error, so a caller that polls before reading does not wait
    // for data that will not come.
    EXPECT_EQ(h.call(QXDEVICE_HAS_DATA, nullptr, &has), 11);
    EXPECT_EQ(has, 1);
    EXPECT_EQ(h.call(QXDEVICE_CONNECT), 0);
    h.device.wire.clear();
    h.destroy();
    EXPECT_EQ(h.device.wire, "") << "no end pair once the peer ended the stream";
}

// The stream ends at the end pair: the payload, the requests and the
// acknowledgements the peer sent after it are dropped, in the read that
// brought the pair as in a later one, so that what the caller receives does
// not depend on how the bytes arrived.
TEST(FramedRead, NothingAfterTheEndPairIsRead)
{
    // The literal is split because a hex escape takes as many hex digits as follow: without the
    // gap, c and d would become part of the \x04.
    const std::string peer = "ab\\\x04" "cd\\P\\c";
    // The cuts fall inside the end pair (3), right behind it (4), within the dropped payload (5)
    // and before the dropped request (6). Zero sends everything in one read.
    for (size_t cut : {size_t{0}, size_t{3}, size_t{4}, size_t{5}, size_t{6}}) {
        SCOPED_TRACE(cut);
        Harness h(DEVICE_MODE_LISTEN);
        ASSERT_EQ(h.connect("ang "), 0);
        Harness::Window w = h.window();
        h.write(w, "x"); // a frame of ours, waiting for the peer's answer
        // Removes our frame from the record, so any byte found at the end would be an answer that
        // should not have been sent.
        h.device.wire.clear();
        if (cut == 0)
            h.device.push(peer);
        else {
            h.device.push(peer.substr(0, cut));
            h.device.push(peer.substr(cut));
        }
        std::string got;
        int64_t result = 0;
        for (int step = 0; step < 20 && result == 0; ++step) {
            Harness::Chunk c = h.read();
            result = c.result;
            got += c.bytes;
        }
        EXPECT_EQ(got, "ab");
        EXPECT_EQ(result, 11);
        EXPECT_EQ(h.device.wire, "") << "no answer to a request after the end";
        EXPECT_EQ(h.call(QXDEVICE_WRITE_ACKNOWLEDGED), 15) << "no acknowledgement after the end";
    }
}

TEST(FramedDestroy, EndPairOnlyWhenConnected)
{
    {
        Harness h(DEVICE_MODE_LISTEN);
        ASSERT_EQ(h.connect("ang "), 0);
        h.destroy();
        EXPECT_EQ(h.device.wire, std::string("\\\x04"));
        EXPECT_TRUE(h.device.destroyed);
    }
    {
        Harness h(DEVICE_MODE_LISTEN);
        h.destroy(); // state 0
        EXPECT_EQ(h.device.wire, "");
        EXPECT_TRUE(h.device.destroyed);
    }
    {
        Harness h(DEVICE_MODE_LISTEN);
        // A transport answer of 0 is a final failure of connect, so destroy finds a stream that
        // was never connected and has no peer to send an end pair to.
        h.device.connects.push_back(0); // state 4
        EXPECT_EQ(h.call(QXDEVICE_CONNECT), 1);
        h.destroy();
        EXPECT_EQ(h.device.wire, "");
    }
}

TEST(FramedDestroy, FreesEverything)
{
    {
        Harness h(DEVICE_MODE_LISTEN);
        ASSERT_EQ(h.connect("ang "), 0);
        h.write(h.window(), "abc");
        h.destroy();
        // The frame was never acknowledged, so destroy must free a buffer that is still in use by
        // the protocol.
        EXPECT_EQ(alloc_stats().live, 1) << "only the world remains";
    }
    // The harness has left its scope, and its destructor has given back the world as well.
    EXPECT_EQ(alloc_stats().live, 0);
}

// ---- Polling and forwarding ---------------------------------------------------

TEST(FramedQueries, HasDataAndConnectReady)
{
    for (device_selector selector : {QXDEVICE_HAS_DATA, QXDEVICE_CONNECT_READY}) {
        struct Row {
            int transport;
            int64_t answer, result;
        };
        for (Row row : {Row{0, 0, 0}, Row{1, 1, 0}, Row{-1, -1, 1}}) {
            Harness h(DEVICE_MODE_LISTEN);
            h.device.has_data = row.transport;
            // Starts at a value that no row expects, which shows that the answer is written even
            // when the call fails.
            int64_t b = 99;
            EXPECT_EQ(h.call(selector, nullptr, &b), row.result);
            EXPECT_EQ(b, row.answer);
        }
        // Parsed input waiting answers 1 without asking the transport.
        Harness h(DEVICE_MODE_LISTEN);
        ASSERT_EQ(h.connect("ang "), 0);
        h.device.push("a\\\\b");
        // Takes "a" and leaves the backslash and "b" parsed but not handed out.
        h.read();
        // The transport would now fail if asked, so an answer of 1 can come only from the chunks
        // that are waiting.
        h.device.has_data = -1;
        int64_t b = 0;
        EXPECT_EQ(h.call(selector, nullptr, &b), 0);
        EXPECT_EQ(b, 1);
    }
}

TEST(FramedQueries, ControlBytesWaitingHoldBackTheWindow)
{
    // Input that is not parsed yet may hold acknowledgements or requests: no
    // window is offered until it has been read.
    Harness h(DEVICE_MODE_LISTEN);
    ASSERT_EQ(h.connect("ang "), 0);
    Harness::Window w = h.window();
    std::string many;
    // 17 rounds of three bytes make 51 bytes and 34 chunks. The first parse stops after sixteen
    // chunks, which is 24 bytes, so 27 remain unparsed.
    for (int i = 0; i < 17; ++i)
        many += "r\\\\";
    h.device.push(many);
    h.read(); // leaves unparsed bytes behind the sixteenth chunk
    // No frame of ours is outstanding, so the null window here comes from the unparsed input and
    // not from the limit of two. "x" is held like any frame without room.
    Harness::Window blocked = h.write(w, "x");
    EXPECT_EQ(blocked.data, nullptr);
    while (h.read_complete() == 26)
        h.read();
    // Once the input is used up, this request sends the held frame and then offers a buffer.
    Harness::Window free = h.window();
    EXPECT_NE(free.data, nullptr);
    EXPECT_EQ(h.device.wire, "x\\C");
}

// These two are never called; their addresses only have to come back unchanged.
int yielder(void *, yield_data *) { return 0; }
void handler(void *, int32_t, int32_t) {}

TEST(FramedForwarding, YieldFunctionsAndHandlers)
{
    Harness h(DEVICE_MODE_LISTEN);
    int cookie = 0;
    // The selector parameters are object pointers, so functions travel through a cast to void
    // pointer and back. This needs a platform where both kinds have the same size, as POSIX
    // requires.
    EXPECT_EQ(h.call(QXDEVICE_SET_YIELDER, reinterpret_cast<void *>(yielder), &cookie), 0);
    EXPECT_EQ(h.device.yielder, &yielder);
    EXPECT_EQ(h.device.yield_cookie, &cookie);
    yield_function f = nullptr;
    void *c = nullptr;
    EXPECT_EQ(h.call(QXDEVICE_GET_YIELDER, &f, &c), 0);
    EXPECT_EQ(f, &yielder);
    EXPECT_EQ(c, &cookie);
    // The link core asks with a null cookie address; it is passed on as is.
    f = nullptr;
    EXPECT_EQ(h.call(QXDEVICE_GET_YIELDER, &f, nullptr), 0);
    EXPECT_EQ(f, &yielder);
    EXPECT_EQ(h.device.null_cookie_gets, 1);

    EXPECT_EQ(h.call(QXDEVICE_SET_HANDLER, reinterpret_cast<void *>(handler), &cookie), 0);
    message_handler m = nullptr;
    c = nullptr;
    EXPECT_EQ(h.call(QXDEVICE_GET_HANDLER, &m, &c), 0);
    EXPECT_EQ(m, &handler);
    EXPECT_EQ(c, &cookie);
    EXPECT_EQ(h.call(QXDEVICE_GET_HANDLER, &m, nullptr), 0);
    EXPECT_EQ(h.device.null_cookie_gets, 2);
}

TEST(FramedForwarding, Messages)
{
    Harness h(DEVICE_MODE_LISTEN);
    struct Row {
        int transport;
        int64_t write, has, read;
    };
    // Only 1 is success for writing and reading, and 0 gets a code of its own: 17 when a message
    // could not be written, 18 when none could be read. For has-message, 0 is a normal "no".
    // Unexpected values such as 2 count as errors, like -1.
    for (Row row : {Row{1, 0, 0, 0}, Row{0, 17, 0, 18}, Row{-1, 1, 1, 1}, Row{2, 1, 1, 1}}) {
        h.device.write_message_answer = row.transport;
        int64_t code = 5, argument = 1234;
        EXPECT_EQ(h.call(QXDEVICE_WRITE_MESSAGE, &code, &argument), row.write) << row.transport;
        EXPECT_EQ(h.device.message_code, 5);
        EXPECT_EQ(h.device.message_argument, 1234);

        h.device.has_message_answer = row.transport;
        int64_t a = 0, b = 0;
        // With both addresses given, the answer goes into the second and the first stays
        // untouched. The next call shows the other form.
        EXPECT_EQ(h.call(QXDEVICE_HAS_MESSAGE, &a, &b), row.has) << row.transport;
        EXPECT_EQ(a, 0);
        EXPECT_EQ(b, row.transport);
        a = 0;
        EXPECT_EQ(h.call(QXDEVICE_HAS_MESSAGE, &a, nullptr), row.has);
        EXPECT_EQ(a, row.transport) << "into a when b is null";

        h.device.read_message_answer = row.transport;
        h.device.message_code = 3;
        h.device.message_argument = 4;
        EXPECT_EQ(h.call(QXDEVICE_READ_MESSAGE, &a, &b), row.read) << row.transport;
        EXPECT_EQ(a, 3);
        EXPECT_EQ(b, 4);
    }
}

TEST(FramedForwarding, InformationSelectorsAndUnknownOnes)
{
    Harness h(DEVICE_MODE_LISTEN);
    char buffer[16];
    int64_t size = sizeof buffer;
    EXPECT_EQ(h.call(QXDEVICE_INFO_WORLD_GET_MODES, buffer, &size), 0);
    EXPECT_EQ(h.world.last_info, QXDEVICE_INFO_WORLD_GET_MODES);
    EXPECT_EQ(h.call(QXDEVICE_INFO_WORLD_GET_PROTOCOL_NAME, buffer, &size), -1);
    EXPECT_EQ(h.call(QXDEVICE_INFO_GET_TYPE, buffer, &size), 0);
    EXPECT_EQ(h.device.last_info, QXDEVICE_INFO_GET_TYPE);
    // Zero from the transport means that it does not know the question, and this becomes -1.
    // last_info shows that it was asked all the same.
    h.device.info_answer = 0;
    EXPECT_EQ(h.call(QXDEVICE_INFO_GET_FD, buffer, &size), -1);
    EXPECT_EQ(h.device.last_info, QXDEVICE_INFO_GET_FD);
    for (device_selector s : {6, 10, 15, 31, 100, 0x7FFFFFFF})
        EXPECT_EQ(h.call(s, buffer, &size), -1) << s;
}

TEST(FramedForwarding, SignalHandlerListsUseTheWorldsFunctions)
{
    Harness h(DEVICE_MODE_LISTEN);
    void *list = nullptr;
    int64_t count = 0;
    EXPECT_EQ(fake::main(&h.slot, QXDEVICE_WORLD_GET_SIGNAL_HANDLERS, &list, &count), 0);
    allocator_pair pair = testsupport::test_allocator();
    EXPECT_EQ(h.world.signal_allocate, pair.allocate);
    EXPECT_EQ(h.world.signal_release, pair.release);
    // The caller's own addresses are passed on, so the transport fills list and count directly.
    EXPECT_EQ(h.world.signal_a, &list);
    EXPECT_EQ(h.world.signal_b, &count);
    EXPECT_EQ(fake::main(&h.slot, QXDEVICE_WORLD_RELEASE_SIGNAL_HANDLERS, &list, &count), 19);
    EXPECT_EQ(h.world.signal_calls, 2);
}

// ---- Parser fuzz ----------------------------------------------------------------

// What a receiver must hand out for the bytes of consecutive transport
// reads, and how many requests it must answer, by the byte grammar; reading
// stops at the end pair.
struct Decoded {
    std::string payload;
    int requests = 0;
    size_t reads_used = 0;
};

Decoded reference_decode(const std::vector<std::string> &reads, char peer_request)
{
    Decoded d;
    // Declared outside the loop over the reads, so a backslash at the end of one read is joined
    // with the first byte of the next.
    bool pending = false;
    for (const std::string &r : reads) {
        ++d.reads_used;
        for (char c : r) {
            if (pending) {
                pending = false;
                if (c == '\\')
                    d.payload += c;
                else if (c == peer_request)
                    ++d.requests;
                else if (c == '\x04')
                    return d;
            } else if (c == '\\') {
                pending = true;
            } else {
                d.payload += c;
            }
        }
    }
    // Reached when the bytes run out without an end pair. A single backslash left open at that
    // point adds nothing to the payload.
    return d;
}

TEST(FramedFuzz, RandomPeerBytesNeverHandOutMoreThanArrived)
{
    // Three of the eleven entries are backslashes, so pairs, split pairs and end pairs turn up
    // often. The list has no terminating zero, so sizeof gives exactly the number of entries.
    const char alphabet[] = {'\\', '\\', '\\', '\x04', '\0', 'P', 'p', 'c', 'C', 'x', '\xff'};
    // With a fixed seed and plain remainders in place of a library distribution, the byte values
    // do not depend on the standard library in use.
    std::mt19937 random(20240607);
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE(round);
        Harness h(DEVICE_MODE_LISTEN);
        ASSERT_EQ(h.connect("ang "), 0);
        std::vector<std::string> reads;
        int n_reads = 1 + static_cast<int>(random() % 12);
        for (int i = 0; i < n_reads; ++i) {
            std::string r(1 + random() % 1024, '\0');
            for (char &c : r)
                c = alphabet[random() % sizeof alphabet];
            reads.push_back(r);
            h.device.push(r);
        }
        // Ends the script with an end of stream, so the last answer is 11 whether or not the
        // random bytes contained an end pair.
        h.device.push_result(-2);
        std::string got;
        int64_t last = 0;
        // At most 12 reads of 1024 bytes are queued, 12288 in all, so the limit is far out of
        // reach unless the stream stops making progress.
        for (int step = 0; step < 200000; ++step) {
            Harness::Chunk c = h.read();
            if (c.result != 0) {
                last = c.result;
                break;
            }
            ASSERT_LE(c.bytes.size(), 1024u);
            got += c.bytes;
            ASSERT_LE(got.size(), static_cast<size_t>(h.device.bytes_handed));
            int64_t done = h.read_complete();
            // An 11 here is not acted on; the next read must repeat it, and that ends the loop.
            ASSERT_TRUE(done == 0 || done == 26 || done == 11) << done;
        }
        EXPECT_EQ(last, 11);
        // The reference needs the peer's request letter, which is P because the peer greeted with
        // "ang ".
        Decoded expected = reference_decode(reads, 'P');
        EXPECT_EQ(got, expected.payload);
        // The whole wire is compared, so besides the right number of answers this shows that
        // nothing else was sent while reading.
        EXPECT_EQ(h.device.wire, [&] {
            std::string answers;
            for (int i = 0; i < expected.requests; ++i)
                answers += "\\p";
            return answers;
        }());
    }
}

} // namespace
