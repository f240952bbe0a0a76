/*
 * Checks how a link hands yield functions, message handlers and messages to its device, and what
 * it does by itself when it has none. Most tests build a link with make(), call the public QX
 * functions on it, and then compare return values with what the FakeDevice recorded. The fake's
 * answer() makes it fail a request with a chosen code, so refusals can be tested next to
 * successes. The yield function waiting_yield and the device function message_words have no test
 * object to work with, so they exchange state with the tests through file-level variables that a
 * test sets before the call.
 */
#include "link/session/yield.h"

#include "link/session/link_record.h"
#include "link/bytes/link_stream.h"

#include "support/alloc.h"
#include "support/core_links.h"
#include "support/fake_device.h"

#include <gtest/gtest.h>

#include <deque>
#include <vector>

using testsupport::alloc_stats;
using testsupport::FakeDevice;

namespace {

class Messages : public testsupport::CoreLinks {
protected:
    void TearDown() override
    {
        // The links have to end before the count is read, since memory they still hold would count
        // as live.
        end_links();
        EXPECT_EQ(alloc_stats().live, 0);
    }
    // A null device still gives a link with a device record, whose fields the tests below set by
    // hand; it just has no device function behind it. The write window is taken only when there is
    // a device.
    link_record *make(FakeDevice *device = nullptr)
    {
        link_record *link = make_link(device);
        if (device)
            take_write_window(link, device);
        return link;
    }
};

// Both stubs serve by their address: the tests compare pointers and expect no effect from a call.
int yield_stub(void *, yield_data *) { return 0; }
void handler_stub(void *, int32_t, int32_t) {}

// ---- Yield functions and handlers on a link ------------------------------------

TEST_F(Messages, YieldFunctionsAndHandlersLiveInTheDevice)
{
    FakeDevice &device = new_device();
    link_record *link = make(&device);
    EXPECT_EQ(QXSetYieldFunction(link, yield_stub), 1);
    EXPECT_EQ(device.yielder, yield_stub);
    EXPECT_EQ(device.yield_cookie, link) << "the link is the cookie";
    EXPECT_EQ(QXGetYieldFunction(link), yield_stub);
    EXPECT_EQ(QXYieldFunction(link), yield_stub);
    int cookie = 0;
    // The form ending in 0 takes the caller's cookie, where the short form passes the link itself.
    EXPECT_EQ(QXSetYieldFunction0(link, yield_stub, &cookie), 1);
    EXPECT_EQ(device.yield_cookie, &cookie);
    // Clearing with null counts as success; the getter then gives null.
    EXPECT_EQ(QXSetYieldFunction(link, nullptr), 1);
    EXPECT_EQ(QXGetYieldFunction(link), nullptr);

    EXPECT_EQ(QXSetMessageHandler(link, handler_stub), 1);
    EXPECT_EQ(device.handler, handler_stub);
    EXPECT_EQ(device.handler_cookie, link);
    EXPECT_EQ(QXGetMessageHandler(link), handler_stub);
    EXPECT_EQ(QXMessageHandler(link), handler_stub);
    EXPECT_EQ(QXSetMessageHandler0(link, handler_stub, &cookie), 1);
    EXPECT_EQ(device.handler_cookie, &cookie);

    // The device's refusals.
    device.answer(QXDEVICE_SET_YIELDER, 19);
    EXPECT_EQ(QXSetYieldFunction(link, yield_stub), 0);
    device.answer(QXDEVICE_GET_YIELDER, 19);
    // A refused get looks the same to the caller as having no function installed.
    EXPECT_EQ(QXGetYieldFunction(link), nullptr);
    device.answer(QXDEVICE_SET_HANDLER, 19);
    EXPECT_EQ(QXSetMessageHandler(link, nullptr), 0);
    // The refused call asked for null, so finding the old handler still in place shows that a
    // refusal changes nothing.
    EXPECT_EQ(device.handler, handler_stub);
    device.answer(QXDEVICE_GET_HANDLER, 19);
    EXPECT_EQ(QXGetMessageHandler(link), nullptr);
}

TEST_F(Messages, WithoutDeviceNothingIsInstalled)
{
    link_record *link = make();
    EXPECT_EQ(QXSetYieldFunction(link, yield_stub), 0);
    EXPECT_EQ(QXSetYieldFunction0(link, yield_stub, nullptr), 0);
    EXPECT_EQ(QXGetYieldFunction(link), nullptr);
    EXPECT_EQ(QXSetMessageHandler(link, handler_stub), 0);
    EXPECT_EQ(QXGetMessageHandler(link), nullptr);
    EXPECT_EQ(QXSetYieldFunction(nullptr, yield_stub), 0);
    EXPECT_EQ(QXYieldFunction(nullptr), nullptr);
    EXPECT_EQ(QXSetMessageHandler0(nullptr, handler_stub, nullptr), 0);
    EXPECT_EQ(QXMessageHandler(nullptr), nullptr);
    // Taking the record off the link tests the message calls with no device record at all. It has
    // to go back before TearDown, which ends the link.
    device_record *record = link->device;
    link->device = nullptr;
    EXPECT_EQ(QXPutMessage(link, 2), 0);
    EXPECT_EQ(QXMessageReady(link), 0);
    EXPECT_EQ(QXGetMessage(link, nullptr, nullptr), 0);
    link->device = record;
}

// A yield function that lets the device's wait go on for a number of calls,
// then stops it, or makes input arrive.
struct Waiter {
    link_record *expected_cookie = nullptr;
    // The call number at which the wait is stopped or, with deliver_to set, the input arrives.
    int64_t stop_after = 0;
    FakeDevice *deliver_to = nullptr;
    int64_t calls = 0;
    int64_t reason = 0;
    // Stays false once a call has come with a wrong cookie, so one check at the end covers all
    // calls.
    bool cookie_ok = true;
};
// Global because the cookie is taken up by the link, which leaves the yield function no other way
// to reach the test.
Waiter waiter;

int waiting_yield(void *cookie, yield_data *data)
{
    waiter.calls++;
    waiter.cookie_ok = waiter.cookie_ok && cookie == waiter.expected_cookie;
    // Gives the size in bytes of the int64_t that receives the reason.
    int64_t size = 8;
    QXYieldParameter(data, QXYIELD_REASON, &waiter.reason, &size);
    if (waiter.deliver_to && waiter.calls == waiter.stop_after) {
        waiter.deliver_to->input = "late";
        // Returning 0 keeps the wait going, so the device looks again and finds the input.
        return 0;
    }
    // 65536 is 0 once cut to 16 bits: the wait goes on.
    return waiter.calls >= waiter.stop_after ? 1 : 65536;
}

TEST_F(Messages, TheYieldFunctionRunsBetweenWaitsAndCanStopThem)
{
    FakeDevice &device = new_device();
    link_record *link = make(&device);
    ASSERT_EQ(QXSetYieldFunction(link, waiting_yield), 1);
    device.wait_polls = 10;

    // Calls 1 and 2 return 65536, which lets the wait go on, and call 3 returns 1, so it ends well
    // before the ten polls are used up.
    waiter = Waiter{link, 3};
    int error = 0;
    EXPECT_EQ(qxs__getc(link->device, link->queues.bottom, &error), -1);
    EXPECT_EQ(error, 25) << "the stopped wait reads nothing";
    EXPECT_EQ(waiter.calls, 3);
    EXPECT_EQ(device.yield_calls, 3);
    EXPECT_EQ(waiter.reason, QXYIELD_REASON_READ);
    EXPECT_TRUE(waiter.cookie_ok);

    // A wait that the yield function lets go on sees the input arrive.
    waiter = Waiter{link, 4, &device};
    EXPECT_EQ(qxs__getc(link->device, link->queues.bottom, &error), 'l');
    EXPECT_EQ(error, 0);
    EXPECT_EQ(waiter.calls, 4);

    // Without a yield function the device waits its polls out.
    ASSERT_EQ(QXSetYieldFunction(link, nullptr), 1);
    char rest[3];
    // The earlier read took the 'l' of "late", so exactly "ate" is left; the read after it finds
    // nothing.
    EXPECT_EQ(qxs__getn(link->device, link->queues.bottom, rest, 3, &error), 3);
    EXPECT_EQ(qxs__getc(link->device, link->queues.bottom, &error), -1);
    EXPECT_EQ(device.yield_calls, 0);
}

// ---- Messages ------------------------------------------------------------------

TEST_F(Messages, ALinkWithoutDeviceHoldsOnePendingMessage)
{
    link_record *link = make();
    device_record *d = link->device;
    // Bytes written so far: flushed and still in a window alike.
    d->written = 40;
    // A window of 100 bytes with 93 free holds 7, which with the 40 flushed ones gives 47.
    d->size = 100;
    d->room = 93;
    EXPECT_EQ(qxs__size(d), 47);

    EXPECT_EQ(QXMessageReady(link), 0);
    EXPECT_EQ(QXPutMessage(link, 5), 1);
    EXPECT_EQ(QXMessageReady(link), 1);
    int32_t code = -1;
    int32_t argument = -1;
    EXPECT_EQ(QXGetMessage(link, &code, &argument), 1);
    EXPECT_EQ(code, 5);
    EXPECT_EQ(argument, 47) << "code 5 carries the written byte count";
    // Fetching takes the message out, so the second get finds none and must leave these values
    // alone.
    code = argument = -1;
    EXPECT_EQ(QXGetMessage(link, &code, &argument), 0);
    EXPECT_EQ(code, -1) << "nothing written when none is pending";
    EXPECT_EQ(QXMessageReady(link), 0);

    struct Put {
        int64_t code;
        int64_t argument; // -1: QXPutMessage
        int result;
        int32_t pending_code;
        int32_t pending_argument;
    };
    const Put puts[] = {
        {2, -1, 1, 2, 0},    // other codes carry 0
        {3, 9, 1, 3, 9},     // or the caller's argument
        {8, 1000, 1, 8, 47}, // 8 carries the byte count whatever is given
        {-2, -1, 0, 0, 0},   // a negative code is refused
        {4, -3, 0, 0, 0},    // so is a negative argument
    };
    for (const Put &p : puts) {
        // An argument of -1 selects the form without one, which is why the row for a negative
        // argument uses -3.
        int sent = p.argument == -1 ? QXPutMessage(link, p.code) : QXPutMessageWithArg(link, p.code, p.argument);
        EXPECT_EQ(sent, p.result) << "code " << p.code;
        // A refused put leaves nothing pending, so the get returns 0 as well and these zeros
        // survive, as the refused rows expect.
        code = argument = 0;
        EXPECT_EQ(QXGetMessage(link, &code, &argument), p.result) << "code " << p.code;
        EXPECT_EQ(code, p.pending_code);
        EXPECT_EQ(argument, p.pending_argument);
    }

    // Each put replaces the pending message.
    EXPECT_EQ(QXPutMessage(link, 1), 1);
    EXPECT_EQ(QXPutMessage(link, -2), 0);
    // Three puts and one get: the refused -2 does not block the next put, and the get finds 66
    // from the last one. Its code pointer is null, which is allowed.
    EXPECT_EQ(QXPutMessageWithArg(link, 6, 66), 1);
    EXPECT_EQ(QXGetMessage(link, nullptr, &argument), 1);
    EXPECT_EQ(argument, 66);
    EXPECT_EQ(QXPutMessage(nullptr, 1), 0);
    EXPECT_EQ(QXMessageReady(nullptr), 0);
}

TEST_F(Messages, MessagesGoThroughTheDevice)
{
    FakeDevice &device = new_device();
    link_record *link = make(&device);
    int error = 0;
    // These twelve bytes are what code 5 reports below as {5, 12}; codes 2 and 3 carry 0 and the
    // given 30.
    ASSERT_EQ(qxs__putn(link->device, link->queues.bottom, "twelve bytes", 12, &error), 12);
    EXPECT_EQ(QXPutMessage(link, 2), 1);
    EXPECT_EQ(QXPutMessageWithArg(link, 3, 30), 1);
    EXPECT_EQ(QXPutMessage(link, 5), 1);
    EXPECT_EQ(device.messages_sent, (std::vector<std::pair<int64_t, int64_t>>{{2, 0}, {3, 30}, {5, 12}}));
    device.answer(QXDEVICE_WRITE_MESSAGE, 17);
    EXPECT_EQ(QXPutMessage(link, 2), 0);

    EXPECT_EQ(QXMessageReady(link), 0);
    device.messages_waiting.push_back({2, 40});
    EXPECT_EQ(QXMessageReady(link), 1);
    device.answer(QXDEVICE_HAS_MESSAGE, 1);
    EXPECT_EQ(QXMessageReady(link), 0) << "a failing device reports nothing ready";

    int32_t code = 0;
    int32_t argument = 0;
    // Neither readiness check above used the message up, so {2, 40} is still there to be fetched.
    EXPECT_EQ(QXGetMessage(link, &code, &argument), 1);
    EXPECT_EQ(code, 2);
    EXPECT_EQ(argument, 40);
    EXPECT_EQ(QXGetMessage(link, &code, &argument), 0) << "18: none waiting";
    device.messages_waiting.push_back({3, 1});
    // A get has three results: 1 for a message, 0 when the device answers 18, and -1 for another
    // error such as this 1. The message stays queued through the failure, and the last get fetches
    // it.
    device.answer(QXDEVICE_READ_MESSAGE, 1);
    code = argument = -7;
    EXPECT_EQ(QXGetMessage(link, &code, &argument), -1);
    EXPECT_EQ(code, -7) << "a failure writes nothing";
    EXPECT_EQ(argument, -7);
    EXPECT_EQ(QXGetMessage(link, nullptr, nullptr), 1) << "outputs are optional";
}

// A device that answers has_message in its first word, its second, or both.
int64_t first_word = 0;
int64_t second_word = 0;
int64_t message_words(void *, device_selector selector, void *a, void *b)
{
    if (selector != QXDEVICE_HAS_MESSAGE)
        return 0;
    // The 99 makes the device look failed, so QXMessageReady would return 0 and the rows expecting
    // 7, 3 and 4 would not pass.
    if (*static_cast<int64_t *>(a) != 0 || *static_cast<int64_t *>(b) != 0)
        return 99; // both words must be 0 beforehand
    *static_cast<int64_t *>(a) = first_word;
    *static_cast<int64_t *>(b) = second_word;
    return 0;
}

TEST_F(Messages, MessageReadyPrefersTheSecondWord)
{
    int64_t error = 0;
    link_record *link = QXMake(core, nullptr, message_words, &error);
    ASSERT_NE(link, nullptr);
    // Made without make(), the link has to be added to the fixture's list by hand so that TearDown
    // ends it too.
    links.push_back(link);
    // Columns are first word, second word and expected result. The second word wins unless it is
    // 0: {7, 3} gives 3 and {7, 0} gives 7. The value comes back as it is, not reduced to 1.
    const int64_t cases[][3] = {{0, 0, 0}, {7, 0, 7}, {7, 3, 3}, {0, 4, 4}};
    for (const auto &c : cases) {
        first_word = c[0];
        second_word = c[1];
        EXPECT_EQ(QXMessageReady(link), c[2]) << c[0] << ", " << c[1];
    }
}

} // namespace
