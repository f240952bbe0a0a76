/*
 * Checks a time kept as whole seconds plus microseconds, and a sleep measured in microseconds.
 * Arithmetic and comparisons run from tables whose rows give the operands and the expected
 * outcome, and the printed form \"seconds:microseconds \" is what most arithmetic results are
 * compared by. The clock test can only set lower bounds, since time moves on between two readings.
 * The interrupted sleep runs in a child process so that its signal handler and timer do not affect
 * the other tests.
 */
#include "runtime/QXTimes/exceptions.h"
#include "runtime/QXTimes/micro_sleep.h"
#include "runtime/QXTimes/time_value.h"

#include "expect_thrown.h"
#include "support/child.h"

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <sstream>
#include <string>
#include <sys/time.h>

namespace {

using QXTimes::QXTime;

// Goes through the constructor that takes a total in microseconds: at(2, 5) passes 2000005. A
// microseconds argument of 1000000 or more would simply carry into the seconds.
QXTime at(uint64_t seconds, uint64_t microseconds)
{
    return QXTime(seconds * 1000000 + microseconds);
}

// The result keeps the trailing space that the operator prints, so expected strings need it too.
std::string text(const QXTime &t)
{
    std::ostringstream out;
    out << t;
    return out.str();
}

// Each operation changes its left operand in place and returns it; the
// result is checked through its printed form. A null result: the operation
// throws "Negative time values not allowed." and the operand stays.
TEST(Time, ArithmeticAndPrinting)
{
    // Products and quotients treat both operands as seconds with a fraction. 1:500000 * 2:0 is 1.5
    // * 2 = 3 seconds, and 3:0 / 2:0 is 1.5 seconds, printed 1:500000. A plain number counts
    // microseconds, so * 3000000 multiplies by three. Sums carry at 1000000: 2:500000 + 0:700000
    // has 1200000 microseconds, which gives 3:200000. Differences borrow the other way.
    struct Case {
        const char *what;
        QXTime left;
        std::function<QXTime &(QXTime &)> operation;
        const char *result;
    } cases[] = {
        {"built from 2500000", QXTime(2500000), [](QXTime &t) -> QXTime & { return t; }, "2:500000 "},
        {"2 s and 5 us print without leading zeros", at(2, 5), [](QXTime &t) -> QXTime & { return t; }, "2:5 "},
        {"12 s and 5 us", at(12, 5), [](QXTime &t) -> QXTime & { return t; }, "12:5 "},
        {"0:0", QXTime(0ul), [](QXTime &t) -> QXTime & { return t; }, "0:0 "},
        {"2:500000 + 0:700000 carries", at(2, 500000), [](QXTime &t) -> QXTime & { return t + at(0, 700000); }, "3:200000 "},
        {"+ a number of microseconds", at(2, 500000), [](QXTime &t) -> QXTime & { return t + 700000ul; }, "3:200000 "},
        {"+ exactly one second of carry", at(0, 999999), [](QXTime &t) -> QXTime & { return t + 1ul; }, "1:0 "},
        {"3:200000 - 0:700000 borrows", at(3, 200000), [](QXTime &t) -> QXTime & { return t - at(0, 700000); }, "2:500000 "},
        {"- without borrow", at(3, 700000), [](QXTime &t) -> QXTime & { return t - at(1, 200000); }, "2:500000 "},
        {"- a number", at(3, 200000), [](QXTime &t) -> QXTime & { return t - 700000ul; }, "2:500000 "},
        {"equal times subtract to 0:0", at(7, 12), [](QXTime &t) -> QXTime & { return t - at(7, 12); }, "0:0 "},
        {"0:0 minus anything greater", QXTime(0ul), [](QXTime &t) -> QXTime & { return t - at(0, 1); }, nullptr},
        {"1:999999 - 2:0", at(1, 999999), [](QXTime &t) -> QXTime & { return t - at(2, 0); }, nullptr},
        {"a smaller time minus a number", at(1, 0), [](QXTime &t) -> QXTime & { return t - 1000001ul; }, nullptr},
        {"++ carries", at(0, 999999), [](QXTime &t) -> QXTime & { return ++t; }, "1:0 "},
        {"++", at(4, 2), [](QXTime &t) -> QXTime & { return ++t; }, "4:3 "},
        {"-- of 5:0", at(5, 0), [](QXTime &t) -> QXTime & { return --t; }, "4:999999 "},
        {"--", at(5, 7), [](QXTime &t) -> QXTime & { return --t; }, "5:6 "},
        {"-- of 0:1", at(0, 1), [](QXTime &t) -> QXTime & { return --t; }, "0:0 "},
        {"-- of 0:0", QXTime(0ul), [](QXTime &t) -> QXTime & { return --t; }, nullptr},
        {"1:500000 * 2:0", at(1, 500000), [](QXTime &t) -> QXTime & { return t * at(2, 0); }, "3:0 "},
        {"2:0 * 0:250000", at(2, 0), [](QXTime &t) -> QXTime & { return t * at(0, 250000); }, "0:500000 "},
        {"* a number", at(1, 500000), [](QXTime &t) -> QXTime & { return t * 3000000ul; }, "4:500000 "},
        {"* 0", at(9, 9), [](QXTime &t) -> QXTime & { return t * 0ul; }, "0:0 "},
        {"3:0 / 2:0", at(3, 0), [](QXTime &t) -> QXTime & { return t / at(2, 0); }, "1:500000 "},
        {"/ a number", at(1, 0), [](QXTime &t) -> QXTime & { return t / 4000000ul; }, "0:250000 "},
        {"/ a zero time", at(3, 0), [](QXTime &t) -> QXTime & { return t / QXTime(0ul); }, nullptr},
        {"/ the number 0", at(3, 0), [](QXTime &t) -> QXTime & { return t / 0ul; }, nullptr},
    };
    // The reference is not const because each operation changes the row's own left operand.
    for (Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string before = text(c.left);
        if (c.result) {
            QXTime &result = c.operation(c.left);
            // Comparing addresses shows that the operator returned its left operand and not a
            // copy.
            EXPECT_EQ(&result, &c.left);
            EXPECT_EQ(text(c.left), c.result);
            // The microseconds part must stay below one second after every operation, or equal
            // times could have two forms.
            EXPECT_LT(c.left.GetMicroseconds(), 1000000u);
        } else {
            // Division by zero is expected to throw this same exception and text, although nothing
            // negative is involved.
            runtimetest::expect_thrown<QXTimes::QXTimeException>("Negative time values not allowed.",
                                                                 [&] { c.operation(c.left); });
            // A subtraction that changed the seconds before noticing the shortfall would fail
            // here.
            EXPECT_EQ(text(c.left), before);
        }
    }
}

TEST(Time, PrintsDecimalWhateverTheStreamBase)
{
    std::ostringstream out;
    // With std::hex in force, 31:255 would come out as 1f:ff if the operator used the stream's
    // base.
    out << std::hex << at(31, 255);
    EXPECT_EQ(out.str(), "31:255 ");
    std::ostringstream direct;
    at(2, 5).PrintTime(direct);
    EXPECT_EQ(direct.str(), "2:5 ");
}

TEST(Time, Accessors)
{
    const QXTime t(2500000);
    EXPECT_EQ(t.GetSeconds(), 2u);
    EXPECT_EQ(t.GetMicroseconds(), 500000u);
    EXPECT_EQ(t.GetAsMicroseconds(), 2500000u);
    // The largest unsigned long must survive being split into seconds and microseconds and put
    // together again.
    EXPECT_EQ(QXTime(~0ul).GetAsMicroseconds(), ~0ul);
}

// Each comparison against the other time and against the same value as a
// number of microseconds.
TEST(Time, ComparisonsWithTimesAndNumbers)
{
    // Rows such as 1:999999 against 2:0 give the smaller time the larger microseconds part, so an
    // operator that does not let the seconds decide first fails.
    struct Case {
        QXTime a, b;
        bool eq, lt, le, gt, ge;
    } cases[] = {
        {at(1, 999999), at(2, 0), false, true, true, false, false},
        {at(2, 0), at(1, 999999), false, false, false, true, true},
        {QXTime(1000000), at(1, 0), true, false, true, false, true},
        {at(3, 5), at(3, 6), false, true, true, false, false},
        {at(3, 6), at(3, 5), false, false, false, true, true},
        {at(0, 0), at(0, 0), true, false, true, false, true},
        {at(5, 0), at(4, 999999), false, false, false, true, true},
    };
    for (const Case &c : cases) {
        // No space is needed before \"vs\", because text() already ends with one.
        SCOPED_TRACE(text(c.a) + "vs " + text(c.b));
        // The same right-hand time as one number, so 2:0 becomes 2000000 and both forms of each
        // operator must agree.
        const unsigned long n = c.b.GetAsMicroseconds();
        EXPECT_EQ(c.a == c.b, c.eq);
        EXPECT_EQ(c.a < c.b, c.lt);
        EXPECT_EQ(c.a <= c.b, c.le);
        EXPECT_EQ(c.a > c.b, c.gt);
        EXPECT_EQ(c.a >= c.b, c.ge);
        EXPECT_EQ(c.a == n, c.eq);
        EXPECT_EQ(c.a < n, c.lt);
        EXPECT_EQ(c.a <= n, c.le);
        EXPECT_EQ(c.a > n, c.gt);
        EXPECT_EQ(c.a >= n, c.ge);
    }
    EXPECT_TRUE(QXTime(1000000) == 1000000ul);
}

TEST(Time, NowIsTheClock)
{
    timeval before;
    // Read before the object is built, so its seconds are a lower bound for the current time
    // unless the clock is set back in between.
    ASSERT_EQ(gettimeofday(&before, nullptr), 0);
    QXTime now;
    EXPECT_GE(now.GetSeconds(), static_cast<uint64_t>(before.tv_sec));
    EXPECT_LT(now.GetMicroseconds(), 1000000u);
    // Starts at zero, so the check below can pass only if UpdateToNow really stores a new time.
    QXTime later(0ul);
    later.UpdateToNow();
    EXPECT_GE(later.GetSeconds(), static_cast<uint64_t>(before.tv_sec));
}

TEST(MicroSleep, AnswersWhatSelectAnswers)
{
    EXPECT_EQ(QXTimes::QXMicroSleep(0), 0);
    EXPECT_EQ(QXTimes::QXMicroSleep(1500), 0);
    // A signal ends the sleep early: -1. The signal action and the timer
    // belong to a child.
    EXPECT_CHILD_OK(testsupport::run_in_child_void([] {
        struct sigaction action = {};
        // The handler does nothing but must exist: the default action of SIGALRM would end the
        // child instead of interrupting the sleep.
        action.sa_handler = [](int) {};
        ASSERT_EQ(sigaction(SIGALRM, &action, nullptr), 0);
        itimerval timer = {};
        // The alarm is due after 20 ms, far inside the 20 s sleep below. The interval stays zero,
        // so it fires once.
        timer.it_value.tv_usec = 20000;
        ASSERT_EQ(setitimer(ITIMER_REAL, &timer, nullptr), 0);
        EXPECT_EQ(QXTimes::QXMicroSleep(20000000), -1);
    }));
}

} // namespace
