/*
 * Checks yield data and the two calls that run a caller's yield function or message handler. Data
 * tests start from a zeroed, initialised yield_data and compare the struct's fields with what the
 * accessors and the parameter calls report. The callback tests pass in functions that store their
 * arguments in file-level globals, which the test then reads back, so those globals must be set
 * before the call under test. Null data, a null function and a null handler are covered too.
 */
#include "link/session/yield.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

yield_data fresh()
{
    // The braces zero the fields that QXNewYieldData leaves alone; without them, sleep and count
    // would start indeterminate.
    yield_data yd{};
    QXNewYieldData(&yd);
    return yd;
}

TEST(YieldData, NewSetsOnlyTheMarkerAndResetKeepsIt)
{
    // Nonzero starting values show which fields a call writes: the marker goes from 7 to 1 while
    // sleep keeps its 8.
    yield_data yd{7, 8, 9, 10};
    QXNewYieldData(&yd);
    EXPECT_EQ(yd.marker, 1);
    EXPECT_EQ(yd.sleep, 8);
    EXPECT_EQ(QXResetYieldData(&yd, QXYIELD_REASON_READ), &yd);
    EXPECT_EQ(yd.marker, 1);
    EXPECT_EQ(yd.sleep, 0);
    EXPECT_EQ(yd.count, 0);
    EXPECT_EQ(yd.reason, QXYIELD_REASON_READ);
    QXFreeYieldData(&yd);
    EXPECT_EQ(yd.reason, QXYIELD_REASON_READ);
    EXPECT_EQ(QXResetYieldData(nullptr, 3), nullptr);
}

TEST(YieldData, SleepIsCappedAt600AndAnswersTheRequest)
{
    yield_data yd = fresh();
    EXPECT_EQ(QXSetSleepYP(&yd, 1000), 1000);
    EXPECT_EQ(QXSleepYP(&yd), 600);
    EXPECT_EQ(QXSetSleepYP(&yd, 12), 12);
    EXPECT_EQ(QXSleepYP(&yd), 12);
    // A negative sleep would make a device sleep for ages; it reads as 0.
    EXPECT_EQ(QXSetSleepYP(&yd, -5), -5);
    EXPECT_EQ(QXSleepYP(&yd), 0);
    EXPECT_EQ(QXSetCountYP(&yd, 42), 42);
    EXPECT_EQ(QXCountYP(&yd), 42);
    EXPECT_EQ(QXSleepYP(nullptr), 0);
    EXPECT_EQ(QXSetSleepYP(nullptr, 5), 0);
    EXPECT_EQ(QXCountYP(nullptr), 0);
    EXPECT_EQ(QXSetCountYP(nullptr, 5), 0);
}

TEST(YieldData, ParametersByKind)
{
    yield_data yd = fresh();
    yd.sleep = 12;
    yd.count = 3;
    yd.reason = 4;
    struct Row {
        int64_t kind;
        int64_t size_in;
        int expected;
        int64_t size_out;
        int64_t value;
    };
    // A size of 16 is accepted and comes back as 8; a size of 4 is refused, yet also comes back as
    // 8. Refused rows leave the value at -1.
    const Row rows[] = {
        {QXYIELD_SLEEP, 8, 1, 8, 12},  {QXYIELD_COUNT, 8, 1, 8, 3}, {QXYIELD_REASON, 8, 1, 8, 4},
        {QXYIELD_COUNT, 16, 1, 8, 3},  {QXYIELD_COUNT, 4, 0, 8, -1}, {0, 8, 0, 8, -1},
        {4, 8, 0, 8, -1},
    };
    for (const Row &r : rows) {
        int64_t value = -1, size = r.size_in;
        EXPECT_EQ(QXYieldParameter(&yd, r.kind, &value, &size), r.expected) << "kind " << r.kind;
        EXPECT_EQ(size, r.size_out) << "kind " << r.kind;
        EXPECT_EQ(value, r.value) << "kind " << r.kind;
    }
    int64_t value = 0, size = 8;
    EXPECT_EQ(QXYieldParameter(nullptr, 1, &value, &size), 0);
}

TEST(YieldData, SettingParameters)
{
    yield_data yd = fresh();
    int64_t value = 900, size = 8;
    EXPECT_EQ(QXSetYieldParameter(&yd, QXYIELD_SLEEP, &value, &size), 1);
    EXPECT_EQ(yd.sleep, 600);
    value = 17;
    EXPECT_EQ(QXSetYieldParameter(&yd, QXYIELD_COUNT, &value, &size), 1);
    EXPECT_EQ(yd.count, 17);
    // The reason cannot be set, and the size must be exactly 8.
    value = 2;
    EXPECT_EQ(QXSetYieldParameter(&yd, QXYIELD_REASON, &value, &size), 0);
    EXPECT_EQ(yd.reason, 0);
    size = 4;
    EXPECT_EQ(QXSetYieldParameter(&yd, QXYIELD_COUNT, &value, &size), 0);
    EXPECT_EQ(size, 8);
    EXPECT_EQ(yd.count, 17);
    size = 8;
    EXPECT_EQ(QXSetYieldParameter(nullptr, QXYIELD_COUNT, &value, &size), 0);
}

// A yield function is a plain function pointer with no captures, so its answer and the arguments
// it saw travel through these globals.
int64_t g_answer;
void *g_cookie;
yield_data *g_data;

int answering(void *cookie, yield_data *data)
{
    g_cookie = cookie;
    g_data = data;
    return static_cast<int>(g_answer);
}

TEST(YieldFunction, CallCountsAndCutsTo16Bits)
{
    yield_data yd = fresh();
    int cookie = 0;
    struct Row {
        int64_t answer;
        int expected;
    };
    // Only the low 16 bits of the answer survive: 65536 is 0x10000 and gives 0, 65537 gives 1, and
    // -1 gives 0xFFFF, or 65535.
    for (Row r : {Row{0, 0}, Row{1, 1}, Row{65536, 0}, Row{65537, 1}, Row{-1, 65535}}) {
        g_answer = r.answer;
        EXPECT_EQ(QXCallYieldFunction(answering, &cookie, &yd), r.expected) << r.answer;
    }
    EXPECT_EQ(yd.count, 5);
    EXPECT_EQ(g_cookie, &cookie);
    EXPECT_EQ(g_data, &yd);
    g_answer = 1;
    // Null data does not stop the call: the function still runs, is handed the null and has its
    // answer returned.
    EXPECT_EQ(QXCallYieldFunction(answering, &cookie, nullptr), 1);
    EXPECT_EQ(g_data, nullptr);
    EXPECT_EQ(QXCallYieldFunction(nullptr, &cookie, &yd), 0);
}

struct Seen {
    void *cookie = nullptr;
    int32_t code = 0, argument = 0;
    int calls = 0;
} g_seen;

void recording_handler(void *cookie, int32_t code, int32_t argument)
{
    g_seen.cookie = cookie;
    g_seen.code = code;
    g_seen.argument = argument;
    ++g_seen.calls;
}

TEST(MessageHandler, CallPassesEverythingThrough)
{
    // The record is global, so it is cleared for the call count to start at 0.
    g_seen = {};
    int cookie = 0;
    QXCallMessageHandler(recording_handler, &cookie, 3, -7);
    EXPECT_EQ(g_seen.calls, 1);
    EXPECT_EQ(g_seen.cookie, &cookie);
    EXPECT_EQ(g_seen.code, 3);
    EXPECT_EQ(g_seen.argument, -7);
    QXCallMessageHandler(nullptr, &cookie, 1, 1);
    // The count stays at 1 because a null handler is skipped.
    EXPECT_EQ(g_seen.calls, 1);
}

} // namespace
