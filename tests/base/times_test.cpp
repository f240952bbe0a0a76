/*
 * Checks arithmetic on seconds and microseconds pairs, the current time, the interruptible sleep,
 * and whether a process id counts as alive. The arithmetic tests use fixed values chosen around
 * the carry at 1000000 microseconds; the clock tests compare against gettimeofday or a second
 * reading and leave slack for a slow machine. Tests that change signal handlers or user ids do so
 * in a forked child, so the test process keeps its own.
 */
#include "base/process.h"
#include "base/times.h"
#include "support/child.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

qxtime_value t(uint64_t s, uint64_t us) { return qxtime_value{s, us}; }

TEST(Times, Compare)
{
    EXPECT_EQ(QXTimeCompare(t(5, 7), t(5, 9)), -1);
    EXPECT_EQ(QXTimeCompare(t(5, 9), t(5, 7)), 1);
    EXPECT_EQ(QXTimeCompare(t(4, 999999), t(5, 0)), -1);
    EXPECT_EQ(QXTimeCompare(t(6, 0), t(5, 999999)), 1);
    EXPECT_EQ(QXTimeCompare(t(5, 7), t(5, 7)), 0);
}

TEST(Times, WithinInterval)
{
    // The interval is in microseconds and its bound is inclusive: 10.0 to 12.5 seconds is 2500000
    // apart, which passes at 2500000 and fails at 2499999.
    struct Case {
        qxtime_value a, b;
        uint64_t interval;
        int expected;
    } cases[] = {
        {t(10, 999999), t(11, 0), 1, 1},
        {t(10, 999999), t(11, 0), 0, 0},
        {t(10, 0), t(12, 500000), 2500000, 1},
        {t(10, 0), t(12, 500000), 2499999, 0},
        {t(7, 3), t(7, 3), 0, 1},
        {t(7, 600000), t(8, 500000), 900000, 1},  // the microseconds carry into seconds
        {t(7, 600000), t(8, 500001), 900000, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(QXTimesAreWithinInterval(c.a, c.b, c.interval), c.expected)
            << c.a.seconds << "." << c.a.microseconds << " / " << c.b.seconds << "." << c.b.microseconds << " / "
            << c.interval;
        EXPECT_EQ(QXTimesAreWithinInterval(c.b, c.a, c.interval), c.expected) << "reversed";
    }
}

TEST(Times, OffsetsAndConversions)
{
    // 700000 + 600000 is 1300000 microseconds, so one second carries: 1 + 2 + 1 = 4 seconds and
    // 300000 left.
    qxtime_value sum = QXNewTimeFromOffset(t(1, 700000), t(2, 600000));
    EXPECT_EQ(sum.seconds, 4u);
    EXPECT_EQ(sum.microseconds, 300000u);
    qxtime_value tv = QXConvertMicroToTimeval(1234567);
    EXPECT_EQ(tv.seconds, 1u);
    EXPECT_EQ(tv.microseconds, 234567u);
    EXPECT_EQ(QXConvertTimevalToMicro(tv), 1234567u);
    EXPECT_EQ(QXConvertTimevalToMicro(t(3, 0)), 3000000u);
}

TEST(Times, CurrentTime)
{
    EXPECT_EQ(QXGetCurrentTime(nullptr), 0);
    qxtime_value now{0, 0};
    ASSERT_EQ(QXGetCurrentTime(&now), 0);
    timeval reference;
    gettimeofday(&reference, nullptr);
    EXPECT_LT(now.microseconds, 1000000u);
    // The reference is read second, so it may be later than now but not earlier.
    EXPECT_LE(now.seconds, static_cast<uint64_t>(reference.tv_sec));
    EXPECT_GE(now.seconds + 5, static_cast<uint64_t>(reference.tv_sec));
}

TEST(Times, MicroSleepSleepsAtLeastThatLong)
{
    qxtime_value before, after;
    QXGetCurrentTime(&before);
    EXPECT_EQ(QXMicroSleep(20000), 0);
    QXGetCurrentTime(&after);
    EXPECT_GE(QXConvertTimevalToMicro(after) - QXConvertTimevalToMicro(before), 19000u);
    EXPECT_EQ(QXMicroSleep(0), 0);
}

TEST(Times, MicroSleepEndsEarlyOnSignal)
{
    auto child = testsupport::run_in_child_void([] {
        struct sigaction action = {};
        // The handler must exist although it does nothing: the default action of SIGALRM would end
        // the child, and an ignored signal would not interrupt the sleep.
        action.sa_handler = [](int) {};
        sigaction(SIGALRM, &action, nullptr);
        ualarm(50000, 0);
        EXPECT_EQ(QXMicroSleep(10000000), -1);
    });
    EXPECT_CHILD_OK(child);
}

TEST(ProcessLiveness, OwnAndInvalidIds)
{
    EXPECT_EQ(QXProcessIsAlive(0), 0);
    EXPECT_EQ(QXProcessIsAlive(-1), 0);
    EXPECT_EQ(QXProcessIsAlive(getpid()), 1);
}

TEST(ProcessLiveness, EndedChildIsDead)
{
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        _exit(0);
    int status = 0;
    // The child must be reaped first, since an ended but unreaped process still holds its id.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(QXProcessIsAlive(child), 0);
}

TEST(ProcessLiveness, OtherUsersProcessIsAlive)
{
    // Without permission to signal it, a process still counts as alive.
    auto child = testsupport::run_in_child_void([] {
        // The group goes first, because after setuid the process no longer has the right to change
        // it.
        ASSERT_EQ(setgid(65534), 0);
        ASSERT_EQ(setuid(65534), 0);
        ASSERT_EQ(kill(1, 0), -1);
        ASSERT_EQ(errno, EPERM);
        EXPECT_EQ(QXProcessIsAlive(1), 1);
    });
    EXPECT_CHILD_OK(child);
}

} // namespace
