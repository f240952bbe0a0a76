/*
 * Checks how bytes travel through a link's write window, its queue and its device. Puts collect in
 * the window; a flush moves them into the link's own queue when there is no device, and to the
 * device otherwise. Reads take from the queue, sending pending output and filling from the device
 * when the queue runs dry. The tests watch both ends: the window's fields in the device record,
 * and the calls and bytes a fake device records while answering with scripted codes. Each test
 * ends with a check that the counting allocator has nothing left alive.
 */
#include "link/bytes/link_stream.h"

#include "base/condition.h"
#include "link/session/link_record.h"

#include "support/alloc.h"
#include "support/core_links.h"
#include "support/fake_device.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

using testsupport::alloc_stats;
using testsupport::FakeDevice;

namespace {

// The period of 53 is prime and divides none of the window sizes used here, so a window sent
// twice, skipped or swapped shows up as a mismatch. With 2048-byte windows the second one starts
// at 'A' + 2048 % 53 = 'A' + 34 = 'c', not at 'A'.
std::string pattern(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>('A' + i % 53);
    return s;
}

// Links of a link layer without environment, on the counting allocator,
// with their write windows set up as activation leaves them.
class LinkStream : public testsupport::CoreLinks {
protected:
    void SetUp() override
    {
        CoreLinks::SetUp();
        // A fatal assertion in the base SetUp returns from that function alone, so this one has to
        // stop by itself.
        if (HasFatalFailure())
            return;
        threads = QXNewThreadEnv(testsupport::test_allocate, testsupport::test_release);
        ASSERT_NE(threads, nullptr);
    }
    void TearDown() override
    {
        // The links go first, because a has-data condition hung on a device record was made from
        // the thread environment destroyed next.
        end_links();
        QXDestroyThreadEnv(threads);
        // A test that stopped early may have left an allocation failure armed; clearing it keeps
        // the failure out of the next test.
        alloc_stats().fail_at = 0;
        EXPECT_EQ(alloc_stats().live, 0) << "the link stream leaked";
    }

    // A link on the device (none: a link without device) with its first
    // window: the device's, or the link's own 2048-byte buffer.
    link_record *make(FakeDevice *device = nullptr)
    {
        link_record *link = make_link(device);
        device_record *d = link->device;
        if (device) {
            // With a device the window's memory comes from the device, so nothing is allocated for
            // it here.
            EXPECT_EQ(take_write_window(link, device), 0);
        } else {
            // room counts the free bytes and cursor is where the next one goes. Both start as for
            // an empty window, so size - room is the number of bytes pending throughout these
            // tests.
            d->buffer = d->cursor = static_cast<uint8_t *>(GeneralAlloc(&core->pool, QXLINK_OWN_BUFFER_SIZE));
            d->size = d->room = QXLINK_OWN_BUFFER_SIZE;
        }
        link->error = 0;
        return link;
    }

    // The bottom queue of the link's stack is the one handed to the link stream calls.
    static qxqueue *queue(link_record *link) { return link->queues.bottom; }

    // Empties the queue with the queue's own call, past the link stream, so it neither flushes a
    // window nor reads a device. What it returns is exactly what had reached the queue.
    static std::string drain_queue(qxqueue *q)
    {
        std::string out;
        for (int c; (c = qxqueue_getc(q)) >= 0;)
            out += static_cast<char>(c);
        return out;
    }

    // Makes the has-data condition as the wait-object query does.
    sync_condition *give_condition(link_record *link)
    {
        // The pipe kind is chosen so that a test can read the descriptor itself and count the
        // pending signals.
        link->device->has_data = QXConditionCreate(threads, nullptr, 0, nullptr, 2, 0, QXCONDITION_PIPE);
        EXPECT_NE(link->device->has_data, nullptr);
        return link->device->has_data;
    }

    thread_env *threads = nullptr;
};

// ---- A link without device ---------------------------------------------------

TEST_F(LinkStream, WithoutDeviceWhatIsPutIsGot)
{
    link_record *link = make();
    device_record *d = link->device;
    for (char c : std::string("xyz"))
        ASSERT_EQ(qxs__putc(d, queue(link), c), 0);
    EXPECT_EQ(qxqueue_isempty(queue(link)), 1) << "the bytes wait in the window";
    EXPECT_EQ(qxs__size(d), 3);

    // error starts at a code no check expects, so finding 0 afterwards shows that the call stored
    // it.
    int error = -5;
    std::string got;
    for (int i = 0; i < 3; ++i) {
        // The first read finds the queue empty and flushes all three bytes into it; the later ones
        // are served from there.
        int c = qxs__getc(d, queue(link), &error);
        ASSERT_GE(c, 0);
        EXPECT_EQ(error, 0);
        got += static_cast<char>(c);
    }
    EXPECT_EQ(got, "xyz");
    // Once window and queue are both empty, and there is no device to wait for, a read answers -1
    // with code 25.
    EXPECT_EQ(qxs__getc(d, queue(link), &error), -1);
    EXPECT_EQ(error, 25);
    EXPECT_EQ(d->written, 3);
    EXPECT_EQ(d->room, d->size) << "the window was reset to the whole buffer";
    // The size counts bytes put since the start, so reading them back does not lower it.
    EXPECT_EQ(qxs__size(d), 3);
}

TEST_F(LinkStream, WithoutDeviceLargeWritesWrapTheOwnBuffer)
{
    link_record *link = make();
    device_record *d = link->device;
    const std::string data = pattern(5000);
    int error = -5;
    EXPECT_EQ(qxs__putn(d, queue(link), data.data(), 5000, &error), 5000);
    EXPECT_EQ(error, 0);
    // The size is what was flushed plus what is pending: 2 * 2048 = 4096 written and 904 still in
    // the window.
    EXPECT_EQ(qxs__size(d), 5000);
    // Two full buffers went into the queue; the rest leaves on the read.
    EXPECT_EQ(d->written, 2 * QXLINK_OWN_BUFFER_SIZE);
    std::string got(5000, '\0');
    EXPECT_EQ(qxs__getn(d, queue(link), got.data(), 5000, &error), 5000);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(got, data);
    EXPECT_EQ(qxs__getn(d, queue(link), got.data(), 1, &error), 0);
    EXPECT_EQ(error, 25);
}

// A put of many windows at once leaves the link exactly as the same bytes
// put one at a time do: what was written, the window and the queue.
TEST_F(LinkStream, WithoutDeviceOneLargePutEndsAsBytePutsDo)
{
    // The rows end just before, on and just after a window's edge. For example {0, 3 * size} ends
    // exactly on one, while {size - 1, 2 * size + 2} makes 3 * size + 1 bytes and ends one past
    // it.
    const int64_t size = QXLINK_OWN_BUFFER_SIZE;
    struct Row {
        int64_t pending; // bytes in the window before the put
        int64_t count;
    } const rows[] = {
        {0, 2 * size + 1}, {0, 3 * size}, {0, 5000}, {1, 2 * size}, {100, 2 * size + 1},
        {size - 1, 3 * size + 7}, {size - 1, 2 * size + 2}, {7, 64 * size + 3},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(testing::Message() << row.pending << " pending, " << row.count << " put");
        const std::string data = pattern(static_cast<size_t>(row.pending + row.count));
        link_record *whole = make();
        link_record *bytewise = make();
        int error = -5;
        // The pending bytes go in by a put of their own, so that the large put starts in the
        // middle of a window; for the rows with 0 pending this is an empty put.
        ASSERT_EQ(qxs__putn(whole->device, queue(whole), data.data(), row.pending, &error), row.pending);
        EXPECT_EQ(qxs__putn(whole->device, queue(whole), data.data() + row.pending, row.count, &error), row.count);
        EXPECT_EQ(error, 0);
        for (char c : data)
            ASSERT_EQ(qxs__putc(bytewise->device, queue(bytewise), c), 0);
        device_record *a = whole->device, *b = bytewise->device;
        EXPECT_EQ(a->written, b->written);
        EXPECT_EQ(a->room, b->room);
        EXPECT_EQ(qxs__size(a), qxs__size(b));
        // Only the size - room pending bytes are compared, since what lies behind them in the
        // buffer is left over from earlier windows.
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(a->buffer), static_cast<size_t>(a->size - a->room)),
                  std::string(reinterpret_cast<const char *>(b->buffer), static_cast<size_t>(b->size - b->room)));
        // This comes last because draining consumes both queues.
        EXPECT_EQ(drain_queue(queue(whole)), drain_queue(queue(bytewise)));
    }
}

TEST_F(LinkStream, PeekAndEmptinessSeePendingOutputOfALinkWithoutDevice)
{
    link_record *link = make();
    device_record *d = link->device;
    int error = -5;
    // A peek on a record answers -1 with error 0 when nothing is there, where a get answers code
    // 25; callers have to look at error to tell an empty link from a failed one.
    EXPECT_EQ(qxs__peekc(d, queue(link), &error), -1);
    EXPECT_EQ(error, 0) << "nothing there now";
    EXPECT_EQ(qxs__isempty(d, queue(link)), 1);

    ASSERT_EQ(qxs__putc(d, queue(link), 'p'), 0);
    EXPECT_EQ(qxs__peekc(d, queue(link), &error), 'p');
    EXPECT_EQ(qxs__peekc(d, queue(link), &error), 'p') << "a peek takes nothing";
    // The 'q' stays in the window while 'p' is already in the queue. After the next get the queue
    // is empty, so an emptiness test that did not flush would miss the 'q'.
    ASSERT_EQ(qxs__putc(d, queue(link), 'q'), 0);
    EXPECT_EQ(qxs__getc(d, queue(link), &error), 'p');
    EXPECT_EQ(qxs__isempty(d, queue(link)), 0) << "the pending 'q' is flushed into the queue";
    EXPECT_EQ(d->size - d->room, 0);
    EXPECT_EQ(qxs__getc(d, queue(link), &error), 'q');
    EXPECT_EQ(qxs__isempty(d, queue(link)), 1);
}

TEST_F(LinkStream, WithoutAnyRecordBytesGoStraightToTheQueue)
{
    // The link only lends its queue here; every call below gets a null device record, so there is
    // no window and a put is readable at once.
    link_record *link = make();
    qxqueue *q = queue(link);
    int error = -5;
    EXPECT_EQ(qxs__putc(nullptr, q, 'a'), 0);
    EXPECT_EQ(qxs__putn(nullptr, q, "bc", 2, &error), 2);
    // An empty put answers 0 as a refused one does, and only error tells them apart.
    EXPECT_EQ(qxs__putn(nullptr, q, "", 0, &error), 0);
    EXPECT_EQ(error, 0);
    const int32_t words[2] = {1, 2};
    // putv answers the number of items, 2, and not the 8 bytes they take, which the later getn
    // reads back.
    EXPECT_EQ(qxs__putv(nullptr, q, words, 4, 2, &error), 2);
    EXPECT_EQ(qxs__size(nullptr), 0);
    EXPECT_EQ(qxs__fill(nullptr, q), 25);
    EXPECT_EQ(qxs__getc(nullptr, q, &error), 'a');
    char two[2];
    EXPECT_EQ(qxs__getn(nullptr, q, two, 2, &error), 2);
    EXPECT_EQ(std::string(two, 2), "bc");
    int32_t back[2] = {};
    EXPECT_EQ(qxs__getn(nullptr, q, back, 8, &error), 8);
    EXPECT_EQ(std::memcmp(back, words, 8), 0);
    EXPECT_EQ(qxs__getc(nullptr, q, &error), -1);
    // Without a record both the get and the peek report 25 on an empty queue, unlike the peek on a
    // record, which reports 0.
    EXPECT_EQ(error, 25);
    EXPECT_EQ(qxs__peekc(nullptr, q, &error), -1);
    EXPECT_EQ(error, 25);
}

TEST_F(LinkStream, BadArgumentsAreRefused)
{
    link_record *link = make();
    device_record *d = link->device;
    int error = 0;
    EXPECT_EQ(qxs__putn(d, queue(link), nullptr, 4, &error), 0);
    EXPECT_EQ(error, 999);
    EXPECT_EQ(qxs__putn(d, queue(link), "abcd", -1, &error), 0);
    EXPECT_EQ(error, 999);
    // INT64_MAX / 2 times 3 does not fit in 64 bits, so the product has to be checked before it is
    // used as a byte count.
    EXPECT_EQ(qxs__putv(d, queue(link), "abcd", INT64_MAX / 2, 3, &error), 0);
    EXPECT_EQ(error, 999) << "a size times count that overflows";
    // Items of size 0 all count as put, though no byte is written; the size check below confirms
    // it.
    EXPECT_EQ(qxs__putv(d, queue(link), "abcd", 0, 7, &error), 7);
    EXPECT_EQ(qxs__getc(d, nullptr, &error), -1);
    EXPECT_EQ(error, 999);
    EXPECT_EQ(qxs__getn(d, queue(link), nullptr, 3, &error), 0);
    EXPECT_EQ(qxs__size(d), 0) << "nothing was written";

    // A record that was never given its window refuses puts.
    uint8_t *own = d->buffer;
    // With no buffer and no room the record has neither space for a byte nor a full window to
    // flush, and puts answer code 1.
    d->buffer = d->cursor = nullptr;
    d->size = d->room = 0;
    EXPECT_EQ(qxs__putc(d, queue(link), 'a'), 1);
    EXPECT_EQ(qxs__putn(d, queue(link), "abc", 3, &error), 0);
    EXPECT_EQ(error, 1);
    // The address goes back because the record is its only holder besides this local variable, and
    // the link is still to be ended.
    d->buffer = d->cursor = own;
    // set_error hands back the code it was given, so a caller can return its result directly.
    EXPECT_EQ(qxs__set_error(d, queue(link), 42), 42);
}

TEST_F(LinkStream, HasDataIsSignalledByFlushesAndResetByReads)
{
    link_record *link = make();
    device_record *d = link->device;
    sync_condition *has_data = give_condition(link);
    // The raw object of a pipe condition is a pointer to its descriptor, here the end that is
    // read.
    int descriptor = *static_cast<int *>(QXConditionGetRawObject(has_data));
    EXPECT_EQ(QXConditionWait(has_data, 0), -1);

    int error = 0;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(qxs__putc(d, queue(link), 'a' + i), 0);
        ASSERT_EQ(qxs__flush_(d, queue(link)), 0);
    }
    EXPECT_EQ(QXConditionWait(has_data, 0), 1);
    char pending[8];
    // There is room for eight bytes, so three flushes that had each written a signal would give 3
    // here.
    EXPECT_EQ(read(descriptor, pending, sizeof pending), 1) << "one pending signal, however many flushes";
    // The read above took the signal out of the pipe behind the condition's back; this flush
    // raises it again before the resets by reads are tested.
    ASSERT_EQ(qxs__putc(d, queue(link), 'd'), 0);
    ASSERT_EQ(qxs__flush_(d, queue(link)), 0);

    EXPECT_EQ(qxs__getc(d, queue(link), &error), 'a');
    EXPECT_EQ(QXConditionWait(has_data, 0), 1) << "bytes are left";
    char rest[3];
    EXPECT_EQ(qxs__getn(d, queue(link), rest, 3, &error), 3);
    EXPECT_EQ(QXConditionWait(has_data, 0), -1) << "the read that empties the queue resets it";

    ASSERT_EQ(qxs__putc(d, queue(link), 'e'), 0);
    // The get flushes the 'e' into the queue and takes it in the same call, so the signal must end
    // up reset although a flush just happened.
    EXPECT_EQ(qxs__getc(d, queue(link), &error), 'e');
    EXPECT_EQ(QXConditionWait(has_data, 0), -1);
}

// ---- Writing to a device ----------------------------------------------------------

TEST_F(LinkStream, FullWindowsGoToTheDeviceInTheirSize)
{
    FakeDevice &device = new_device();
    device.window_size = 10;
    link_record *link = make(&device);
    device_record *d = link->device;
    const std::string data = pattern(25);
    int error = -5;
    // The 25 bytes split as 10 + 10 + 5: a full window is written when more bytes need its place,
    // and the rest waits for an explicit flush.
    EXPECT_EQ(qxs__putn(d, queue(link), data.data(), 25, &error), 25);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(device.writes, (std::vector<std::string>{data.substr(0, 10), data.substr(10, 10)}));
    EXPECT_EQ(d->size - d->room, 5) << "five bytes wait in the window";
    EXPECT_EQ(qxs__size(d), 25) << "flushed bytes and bytes in the window alike";
    EXPECT_EQ(d->written, 20);

    ASSERT_EQ(qxs__flush_(d, queue(link)), 0);
    EXPECT_EQ(device.written, data);
    EXPECT_EQ(qxs__flush_(d, queue(link)), 0);
    EXPECT_EQ(device.count(QXDEVICE_WRITE), 3) << "an empty window is not written";
    EXPECT_EQ(qxs__size(d), 25);
}

TEST_F(LinkStream, LongAndShortRunsArriveIntact)
{
    FakeDevice &device = new_device();
    device.window_size = 100;
    link_record *link = make(&device);
    device_record *d = link->device;
    std::string sent;
    int error = 0;
    for (int64_t n : {1, 16, 17, 99, 250, 3}) {
        // Each run continues the pattern where the one before ended, so a piece lost or repeated
        // between two puts breaks the sequence.
        const std::string run = pattern(static_cast<size_t>(n + sent.size())).substr(sent.size());
        ASSERT_EQ(qxs__putn(d, queue(link), run.data(), n, &error), n);
        sent += run;
    }
    const int32_t words[3] = {0x01020304, 0x05060708, -1};
    // putv takes 3 items of 4 bytes, which reach the device as the 12 bytes they occupy in memory.
    ASSERT_EQ(qxs__putv(d, queue(link), words, 4, 3, &error), 3);
    sent.append(reinterpret_cast<const char *>(words), sizeof words);
    ASSERT_EQ(qxs__flush_(d, queue(link)), 0);
    EXPECT_EQ(device.written, sent);
    // The runs make 386 bytes and the words 12, so 398 leave as 100, 100, 100 and 98. The last
    // write is left out of the check because only the closing flush may send a short window.
    for (size_t i = 0; i + 1 < device.writes.size(); ++i)
        EXPECT_EQ(device.writes[i].size(), 100u);
}

TEST_F(LinkStream, AFailedWriteLeavesTheWindowToBeSentOnce)
{
    FakeDevice &device = new_device();
    device.window_size = 8;
    link_record *link = make(&device);
    device_record *d = link->device;
    int error = 0;
    ASSERT_EQ(qxs__putn(d, queue(link), "abcd", 4, &error), 4);
    // A scripted answer is used up by the next call of that selector; after it the device works
    // normally again.
    device.answer(QXDEVICE_WRITE, 11);
    EXPECT_EQ(qxs__flush_(d, queue(link)), 11);
    // After a failed write the window keeps its bytes and the written count stays put, so the next
    // flush can send them again.
    EXPECT_EQ(d->size - d->room, 4);
    EXPECT_EQ(qxs__size(d), 4) << "bytes that did not leave are counted once";

    // A put that needs a flush reports the flush's code and writes no more.
    ASSERT_EQ(qxs__putn(d, queue(link), "efgh", 4, &error), 4);
    device.answer(QXDEVICE_WRITE, 1);
    // The window holds all 8 of its bytes, so the first byte of this put needs a flush. That flush
    // fails, and the put takes none of the three; none of them may show up in the final output
    // except the 'i' put again below.
    EXPECT_EQ(qxs__putn(d, queue(link), "ijk", 3, &error), 0);
    EXPECT_EQ(error, 1);
    EXPECT_EQ(qxs__putc(d, queue(link), 'i'), 0) << "the next flush works";
    ASSERT_EQ(qxs__flush_(d, queue(link)), 0);
    EXPECT_EQ(device.written, "abcdefghi");
}

TEST_F(LinkStream, ADeviceWithoutANextWindowIsReadBeforeItIsAskedForOne)
{
    FakeDevice &device = new_device();
    device.window_size = 4;
    link_record *link = make(&device);
    device_record *d = link->device;
    // This is set after make, which needs the device to hand out a first window. It counts how
    // many times the device will have none to give.
    device.windowless = 1;
    device.input = "ok";
    int error = 0;
    ASSERT_EQ(qxs__putn(d, queue(link), "wxyz", 4, &error), 4);
    ASSERT_EQ(qxs__putc(d, queue(link), '!'), 0);
    // A write normally brings the next window with it. When it does not, the stream reads the
    // device first and only then asks for a window.
    EXPECT_EQ(device.selectors(), (std::vector<uint64_t>{QXDEVICE_WRITE, QXDEVICE_READ, QXDEVICE_READ_COMPLETE,
                                                         QXDEVICE_WRITE_WINDOW}));
    EXPECT_EQ(device.written, "wxyz");
    EXPECT_EQ(drain_queue(queue(link)), "ok") << "what the peer sent meanwhile is kept";
    EXPECT_EQ(d->size, 4);
    // The '!' that caused the flush is already in the new window, so 3 of 4 bytes are free.
    EXPECT_EQ(d->room, 3);
}

TEST_F(LinkStream, AStoppedWaitForAWindowNeverSendsTheSameBytesTwice)
{
    FakeDevice &device = new_device();
    device.window_size = 4;
    link_record *link = make(&device);
    device_record *d = link->device;
    // The first refusal comes with the write of "wxyz", the second with the first window request
    // of the next put.
    device.windowless = 2;
    int error = 0;
    ASSERT_EQ(qxs__putn(d, queue(link), "wxyz", 4, &error), 4);
    // No window, and the read finds nothing: the flush gives up with 25.
    EXPECT_EQ(qxs__putc(d, queue(link), '1'), 25);
    // The put of '1' failed and its byte was not kept, which is why the output below goes from
    // "wxyz" straight to '2'.
    EXPECT_EQ(device.written, "wxyz");
    device.input = "ij";
    // One byte per read makes "ij" last for two reads: 'i' before the window request that is
    // refused, 'j' before the one that succeeds.
    device.read_chunk = 1;
    // Next time the device still has none after one read, then gives one.
    EXPECT_EQ(qxs__putc(d, queue(link), '2'), 0);
    EXPECT_EQ(device.count(QXDEVICE_WRITE_WINDOW), 2);
    EXPECT_EQ(device.written, "wxyz");
    ASSERT_EQ(qxs__flush_(d, queue(link)), 0);
    EXPECT_EQ(device.written, "wxyz2");
    EXPECT_EQ(qxs__size(d), 5);

    // Here the write succeeds but brings no window, the read finds the "j", and the window request
    // itself fails with 1, which the flush passes on.
    device.windowless = 1;
    device.answer(QXDEVICE_WRITE_WINDOW, 1);
    device.input = "j";
    ASSERT_EQ(qxs__putc(d, queue(link), '3'), 0);
    EXPECT_EQ(qxs__flush_(d, queue(link)), 1) << "a failed window request ends the flush";
}

// ---- Reading from a device --------------------------------------------------------

struct FillCase {
    // A read that answers 0, 1, 11 or 25 passes its code on; the other values tried, -1 and 7,
    // come out as 1. After a failed read nothing is queued.
    int64_t read_answer;
    // By this time the bytes are in the queue and stay there. Of the codes tried, 11 becomes the
    // fill's result, while 5 and -1 are dropped and the fill answers 0.
    int64_t complete_answer;
    int result;
    const char *queued; // what the queue holds afterwards
};

TEST_F(LinkStream, FillAnswersFollowTheDevice)
{
    const FillCase cases[] = {
        {0, 0, 0, "data"},  {1, 0, 1, ""},       {-1, 0, 1, ""},      {11, 0, 11, ""},
        {25, 0, 25, ""},    {7, 0, 1, ""},       {0, 11, 11, "data"}, {0, 5, 0, "data"},
        {0, -1, 0, "data"},
    };
    for (const FillCase &c : cases) {
        // Each case gets its own device, because a failed read leaves the scripted read-complete
        // answer unused and it would spill into the next case.
        FakeDevice &device = new_device();
        link_record *link = make(&device);
        device.input = "data";
        device.answer(QXDEVICE_READ, c.read_answer);
        device.answer(QXDEVICE_READ_COMPLETE, c.complete_answer);
        EXPECT_EQ(qxs__fill(link->device, queue(link)), c.result)
            << "read " << c.read_answer << ", read complete " << c.complete_answer;
        EXPECT_EQ(drain_queue(queue(link)), c.queued) << "read " << c.read_answer;
    }
}

TEST_F(LinkStream, MoreInputMakesTheFillReadAgain)
{
    FakeDevice &device = new_device();
    link_record *link = make(&device);
    device.input = "abcdef";
    device.read_chunk = 2;
    // Code 26 from the read-complete call means that more input waits. Two of them after the first
    // and second reads lead to a third, and the default answer then ends the fill: 2 + 2 + 2
    // bytes.
    device.answer(QXDEVICE_READ_COMPLETE, 26);
    device.answer(QXDEVICE_READ_COMPLETE, 26);
    EXPECT_EQ(qxs__fill(link->device, queue(link)), 0);
    EXPECT_EQ(device.count(QXDEVICE_READ), 3);
    EXPECT_EQ(drain_queue(queue(link)), "abcdef");
}

TEST_F(LinkStream, BytesTheQueueCannotTakeAreNotAcknowledged)
{
    FakeDevice &device = new_device();
    link_record *link = make(&device);
    device.input = "lost?";
    // The queue has no block yet: the block it needs cannot be had.
    alloc_stats().fail_at = alloc_stats().calls + 1;
    alloc_stats().fail_after = true;
    // Code 8 is the queue's memory failure. The device must not hear that the read is complete,
    // since its bytes were not stored.
    EXPECT_EQ(qxs__fill(link->device, queue(link)), 8);
    alloc_stats().fail_at = 0;
    EXPECT_EQ(device.count(QXDEVICE_READ_COMPLETE), 0);

    int error = 0;
    // The queue still has no block after the failed fill, so the fill inside this get needs one
    // too and meets the same failure.
    alloc_stats().fail_at = alloc_stats().calls + 1;
    device.input = "again";
    EXPECT_EQ(qxs__getc(link->device, queue(link), &error), -1);
    EXPECT_EQ(error, 8) << "a read reports the memory failure";
    alloc_stats().fail_at = 0;
}

TEST_F(LinkStream, AReadSendsPendingOutputBeforeItWaits)
{
    FakeDevice &device = new_device();
    link_record *link = make(&device);
    device_record *d = link->device;
    int error = 0;
    ASSERT_EQ(qxs__putn(d, queue(link), "ask", 3, &error), 3);
    device.input = "answer";
    EXPECT_EQ(qxs__getc(d, queue(link), &error), 'a');
    EXPECT_EQ(error, 0);
    // The write comes before the read: a peer that answers only when asked would otherwise never
    // get the question.
    EXPECT_EQ(device.selectors(),
              (std::vector<uint64_t>{QXDEVICE_WRITE, QXDEVICE_READ, QXDEVICE_READ_COMPLETE}));
    EXPECT_EQ(device.written, "ask");
    char rest[5];
    EXPECT_EQ(qxs__getn(d, queue(link), rest, 5, &error), 5);
    EXPECT_EQ(std::string(rest, 5), "nswer");

    // With the queue empty again the get has to flush first, and a failed flush ends it before any
    // read.
    device.answer(QXDEVICE_WRITE, 11);
    ASSERT_EQ(qxs__putc(d, queue(link), '?'), 0);
    EXPECT_EQ(qxs__getc(d, queue(link), &error), -1);
    EXPECT_EQ(error, 11) << "the flush's failure";
}

TEST_F(LinkStream, AFillThatFailsAfterAppendingStillGivesItsBytes)
{
    FakeDevice &device = new_device();
    link_record *link = make(&device);
    device_record *d = link->device;
    device.input = "Q";
    device.answer(QXDEVICE_READ_COMPLETE, 11);
    int error = 0;
    // A get can deliver a byte and an error code together, so a caller has to check the result
    // before the code or it would lose the last byte.
    EXPECT_EQ(qxs__getc(d, queue(link), &error), 'Q');
    EXPECT_EQ(error, 11) << "the peer closed after sending it";
    EXPECT_EQ(qxs__getc(d, queue(link), &error), -1);
    EXPECT_EQ(error, 25);

    // getn reads across fills and stops at the first failure.
    device.input = "0123456789";
    device.read_chunk = 3;
    char buffer[12];
    // Chunks of 3 fill the buffer as 3 + 3 + 3 + 1; the next fill finds nothing, so the get
    // answers the 10 bytes it has with code 25.
    EXPECT_EQ(qxs__getn(d, queue(link), buffer, 12, &error), 10);
    EXPECT_EQ(error, 25);
    EXPECT_EQ(std::string(buffer, 10), "0123456789");
}

TEST_F(LinkStream, PeekFillsOnlyWhileTheDeviceHasData)
{
    FakeDevice &device = new_device();
    link_record *link = make(&device);
    device_record *d = link->device;
    int error = -5;
    EXPECT_EQ(qxs__peekc(d, queue(link), &error), -1);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(device.count(QXDEVICE_READ), 0) << "nothing waiting: no read";

    device.input = "pq";
    EXPECT_EQ(qxs__peekc(d, queue(link), &error), 'p');
    EXPECT_EQ(qxs__peekc(d, queue(link), &error), 'p');
    EXPECT_EQ(device.count(QXDEVICE_READ), 1);
    EXPECT_EQ(qxs__getc(d, queue(link), &error), 'p');

    device.answer(QXDEVICE_HAS_DATA, 1);
    // The 'q' is already queued, so this get does not ask the device, and the scripted has-data
    // answer is still there for the peek that follows.
    EXPECT_EQ(qxs__getc(d, queue(link), &error), 'q');
    EXPECT_EQ(qxs__peekc(d, queue(link), &error), -1);
    EXPECT_EQ(error, 1) << "a failed data test is no 'nothing now'";

    device.peer_closed = true;
    EXPECT_EQ(qxs__peekc(d, queue(link), &error), -1);
    EXPECT_EQ(error, 11);
}

TEST_F(LinkStream, EmptinessFlushesPendingOutputToTheDevice)
{
    FakeDevice &device = new_device();
    link_record *link = make(&device);
    device_record *d = link->device;
    int error = 0;
    ASSERT_EQ(qxs__putn(d, queue(link), "out", 3, &error), 3);
    // Emptiness speaks of the incoming queue: the pending bytes go out to the device and never
    // enter it, unlike on a link without device.
    EXPECT_EQ(qxs__isempty(d, queue(link)), 1);
    EXPECT_EQ(device.written, "out");
    device.input = "in";
    ASSERT_EQ(qxs__fill(d, queue(link)), 0);
    EXPECT_EQ(qxs__isempty(d, queue(link)), 0);
}

TEST_F(LinkStream, QueueStacksReadThroughTheLinkStream)
{
    FakeDevice &device = new_device();
    link_record *link = make(&device);
    device.input = "stack";
    int error = -5;
    // These calls take the link's whole stack of queues instead of one queue, and still fill from
    // the device when there is nothing to read.
    EXPECT_EQ(__qxqk__getc(link->device, &link->queues, &error), 's');
    EXPECT_EQ(error, 0);
    char rest[4];
    EXPECT_EQ(__qxqk__getn(link->device, &link->queues, rest, 4, &error), 4);
    EXPECT_EQ(std::string(rest, 4), "tack");
    EXPECT_EQ(__qxqk__peekc(link->device, &link->queues, &error), -1);
    EXPECT_EQ(error, 0);
}

// ---- Seek and transfer -------------------------------------------------------------

TEST_F(LinkStream, SeekReturnsToAMark)
{
    link_record *link = make();
    device_record *d = link->device;
    int error = 0;
    ASSERT_EQ(qxs__putn(d, queue(link), "abcdef", 6, &error), 6);
    ASSERT_EQ(qxs__getc(d, queue(link), &error), 'a');
    // The get above flushed all six bytes into the queue, so the mark stands between 'a' and 'b'
    // with the rest behind it.
    qxqueue_mark *mark = qxqueue_savemark(queue(link));
    char three[3];
    ASSERT_EQ(qxs__getn(d, queue(link), three, 3, &error), 3);
    EXPECT_EQ(qxs__seek(d, queue(link), mark), 1);
    EXPECT_EQ(qxs__getc(d, queue(link), &error), 'b');
    // A null mark is refused with 0, and the reader stays where it is.
    EXPECT_EQ(qxs__seek(d, queue(link), nullptr), 0);
    qxqueue_discardmark(mark);
    EXPECT_EQ(qxs__seektoend(d, queue(link)), 1);
    EXPECT_EQ(qxs__getc(d, queue(link), &error), -1);
}

TEST_F(LinkStream, TransferToADeviceGoesInChunks)
{
    link_record *source = make();
    FakeDevice &device = new_device();
    device.window_size = 1000;
    link_record *destination = make(&device);
    const std::string data = pattern(700);
    int error = 0;
    ASSERT_EQ(qxs__putn(source->device, queue(source), data.data(), 700, &error), 700);
    // The bytes have to be in the source's queue, not in its window, for a mark to be set 600
    // bytes ahead of the reader.
    ASSERT_EQ(qxs__flush_(source->device, queue(source)), 0);
    qxqueue_mark *mark = qxqueue_savemark_from_offset(queue(source), 600);
    ASSERT_NE(mark, nullptr);

    EXPECT_EQ(qxs__transfer(destination->device, queue(destination), source->device, queue(source), mark), 1);
    // The destination's window holds 1000 bytes, so the 600 moved ones fit in it; the size counts
    // them whether or not they were sent.
    EXPECT_EQ(qxs__size(destination->device), 600);
    ASSERT_EQ(qxs__flush_(destination->device, queue(destination)), 0);
    EXPECT_EQ(device.written, data.substr(0, 600));
    // This get also moves the reader to 601, one past the mark, which sets up the next transfer.
    EXPECT_EQ(qxs__getc(source->device, queue(source), &error), data[600]) << "the reader stands at the mark";

    // A mark behind the reader moves nothing.
    EXPECT_EQ(qxs__transfer(destination->device, queue(destination), source->device, queue(source), mark), 1);
    EXPECT_EQ(qxs__size(destination->device), 600);
    qxqueue_discardmark(mark);
}

TEST_F(LinkStream, TransferFromTheMarkDrainsWhatTheSourceDeviceHas)
{
    FakeDevice &source_device = new_device();
    source_device.read_chunk = 300;
    link_record *source = make(&source_device);
    FakeDevice &device = new_device();
    link_record *destination = make(&device);
    const std::string data = pattern(700);
    source_device.input = data;
    // The queue is empty, so the mark stands at the reader itself. Such a mark means everything
    // that can be had, including what the device still holds, and not zero bytes.
    qxqueue_mark *mark = qxqueue_savemark(queue(source));

    EXPECT_EQ(qxs__transfer(destination->device, queue(destination), source->device, queue(source), mark), 1);
    EXPECT_EQ(device.written, data) << "everything waiting was moved and flushed";
    // The 700 bytes arrive as 300 + 300 + 100.
    EXPECT_EQ(source_device.count(QXDEVICE_READ), 3);
    qxqueue_discardmark(mark);

    source_device.input = "x";
    source_device.answer(QXDEVICE_READ, 1);
    mark = qxqueue_savemark(queue(source));
    // The failed read makes the transfer answer 0, so a caller can tell a broken source from one
    // that has run dry.
    EXPECT_EQ(qxs__transfer(destination->device, queue(destination), source->device, queue(source), mark), 0);
    qxqueue_discardmark(mark);
}

TEST_F(LinkStream, TransferToALinkWithoutDeviceKeepsTheOrderOfBytes)
{
    link_record *source = make();
    link_record *destination = make();
    device_record *dd = destination->device;
    sync_condition *has_data = give_condition(destination);
    int error = 0;
    // These four bytes are still in the destination's window when the transfer begins. They must
    // reach the queue before the moved ones, or a reader would get "movedown-".
    ASSERT_EQ(qxs__putn(dd, queue(destination), "own-", 4, &error), 4);
    ASSERT_EQ(qxs__putn(source->device, queue(source), "moved|kept", 10, &error), 10);
    ASSERT_EQ(qxs__flush_(source->device, queue(source)), 0);
    qxqueue_mark *mark = qxqueue_savemark_from_offset(queue(source), 5);

    EXPECT_EQ(qxs__transfer(dd, queue(destination), source->device, queue(source), mark), 1);
    EXPECT_EQ(qxs__size(dd), 9);
    // A transfer into the queue has to signal the has-data condition as a flush does, or someone
    // waiting on it would miss the moved bytes.
    EXPECT_EQ(QXConditionWait(has_data, 0), 1);
    char got[9];
    EXPECT_EQ(qxs__getn(dd, queue(destination), got, 9, &error), 9);
    EXPECT_EQ(std::string(got, 9), "own-moved");
    char rest[5];
    EXPECT_EQ(qxs__getn(source->device, queue(source), rest, 5, &error), 5);
    EXPECT_EQ(std::string(rest, 5), "|kept");
    qxqueue_discardmark(mark);

    // Without a destination record the queues alone take part.
    ASSERT_EQ(qxs__putn(source->device, queue(source), "plain", 5, &error), 5);
    ASSERT_EQ(qxs__flush_(source->device, queue(source)), 0);
    // The offset counts from the reader, which has passed the earlier ten bytes, so 5 is the end
    // of "plain".
    mark = qxqueue_savemark_from_offset(queue(source), 5);
    EXPECT_EQ(qxs__transfer(nullptr, queue(destination), source->device, queue(source), mark), 1);
    EXPECT_EQ(drain_queue(queue(destination)), "plain");
    qxqueue_discardmark(mark);
}

TEST_F(LinkStream, TransferRefusesAMarkOfAnotherQueue)
{
    FakeDevice &device = new_device();
    link_record *source = make(&device);
    link_record *other = make();
    link_record *destination = make();
    int error = 0;
    // A null record puts the bytes straight into the other queue, so the mark taken there is a
    // proper one that merely belongs elsewhere.
    ASSERT_EQ(qxs__putn(nullptr, queue(other), "zz", 2, &error), 2);
    qxqueue_mark *foreign = qxqueue_savemark(queue(other));
    device.input = "never read";
    EXPECT_EQ(qxs__transfer(destination->device, queue(destination), source->device, queue(source), foreign), 0);
    // The mark is checked before the source's device is touched, so a refused transfer takes no
    // input.
    EXPECT_EQ(device.count(QXDEVICE_READ), 0);
    EXPECT_EQ(qxs__transfer(destination->device, queue(destination), source->device, queue(source), nullptr), 0);
    qxqueue_discardmark(foreign);
}

} // namespace
