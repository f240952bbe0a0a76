#include "link/session/link_select.h"

#include "link/env/environment.h"
#include "link/tokens/token_reader.h"
#include "link/tokens/token_writer.h"

#include "support/alloc.h"
#include "support/child.h"
#include "support/devices_off.h"
#include "support/fake_device.h"
#include "link/token_fixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <thread>
#include <vector>

namespace {

using testsupport::FakeDevice;

constexpr qxselect_timeout kNoLimit{-1, -1};
constexpr qxselect_timeout kLookOnly{0, 0};

// A pipe device as link select sees it: type 1, and the read end of a real
// pipe as the descriptor it reads from. Every other selector is the fake's.
struct PipeDevice {
    FakeDevice fake;
    int fds[2] = {-1, -1};
    int64_t descriptor_size_asked = -1; // the size the descriptor query offered
    int64_t descriptor_answer = 0;      // nonzero: the descriptor query is refused

    PipeDevice()
    {
        fake.type = 1;
        EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    }
    ~PipeDevice()
    {
        close_writer();
        if (fds[0] >= 0)
            ::close(fds[0]);
    }
    void close_writer()
    {
        if (fds[1] >= 0)
            ::close(fds[1]);
        fds[1] = -1;
    }

    static int64_t main(void *object, device_selector selector, void *a, void *b)
    {
        auto *d = static_cast<PipeDevice *>(object);
        if (selector == QXDEVICE_INFO_GET_PIPE_FD) {
            auto *size = static_cast<int64_t *>(b);
            d->descriptor_size_asked = *size;
            if (d->descriptor_answer != 0)
                return d->descriptor_answer;
            if (*size < 4)
                return -1;
            std::memcpy(a, &d->fds[0], 4);
            *size = 4;
            return 0;
        }
        return FakeDevice::main(&d->fake, selector, a, b);
    }
};

class LinkSelect : public tokentest::TokenTest {
protected:
    link_record *on_pipe(PipeDevice &device)
    {
        int64_t error = -7;
        link_record *link = QXCreate0(env, &device, &PipeDevice::main, &error);
        EXPECT_NE(link, nullptr);
        if (!link)
            return nullptr;
        EXPECT_EQ(QXEstablish(link, &env->features), 1);
        links.push_back(link);
        return link;
    }
    PipeDevice &pipe_device()
    {
        pipes.emplace_back();
        return pipes.back();
    }
    // A user-type token of one byte, put but not flushed.
    static void put_token(link_record *link)
    {
        const unsigned char x = 'x';
        ASSERT_TRUE(QXPutType(link, 0x31));
        ASSERT_TRUE(QXPutRawSize(link, 1));
        ASSERT_TRUE(QXPutRawData(link, &x, 1));
    }
    // Both functions on the same links; they must agree.
    int64_t both(std::vector<link_record *> set, qxselect_timeout timeout)
    {
        const int64_t a = QXLinkSelect(env, set.data(), static_cast<int64_t>(set.size()), timeout);
        const int32_t b = QXReadyParallel(env, set.data(), static_cast<int32_t>(set.size()), timeout);
        EXPECT_EQ(a, b);
        return a;
    }

    std::deque<PipeDevice> pipes; // outlive the links, which TearDown closes first
};

TEST(LinkSelectTimeout, MillisecondsWithoutWrapAroundAndNegativeMeansNoLimit)
{
    struct Case {
        int64_t seconds, microseconds;
        int32_t ms;
    };
    const Case cases[] = {
        {-1, -1, -1},
        {-1, 0, -1},            // any negative part is no limit
        {0, -1, -1},
        {-5, 500, -1},
        {INT64_MIN, INT64_MIN, -1},
        {0, 0, 0},              // only looks
        {0, 1, 1},              // a short wait is a wait
        {0, 500, 1},
        {0, 999, 1},
        {0, 1000, 1},
        {0, 1999, 1},
        {1, 0, 1000},
        {1, 500, 1000},         // 1000.5 ms: the part below a millisecond goes
        {1, 1500, 1001},
        {2, 2500000, 4500},     // microseconds above a second count in full
        {2147483, 647000, INT32_MAX},
        {2147483, 648000, INT32_MAX}, // 24.8 days and more: the largest wait
        {3000000, 0, INT32_MAX},
        {0, INT64_MAX, INT32_MAX},
        {INT64_MAX, INT64_MAX, INT32_MAX},
    };
    for (const Case &c : cases)
        EXPECT_EQ(qxselect_timeout_ms({c.seconds, c.microseconds}), c.ms) << c.seconds << " s " << c.microseconds << " us";
}

TEST_F(LinkSelect, StartUpMakesBothRecordsWithTwentyDescriptors)
{
    for (link_select_env *record : {env->link_select, env->ready_parallel}) {
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->capacity, QXSELECT_FIRST_CAPACITY);
        EXPECT_NE(record->descriptors, nullptr);
        EXPECT_EQ(record->allocate, env->allocate);
        EXPECT_EQ(record->release, env->release);
    }
    EXPECT_NE(env->link_select, env->ready_parallel);
    EXPECT_EQ(sizeof(link_select_env), 32u);
}

TEST_F(LinkSelect, ReadyLoopbackLinkAnswersAtOnceWithoutAskingTheLinksAfterIt)
{
    link_record *empty = loopback();
    link_record *ready = loopback();
    put_token(ready); // still in its window: the select flushes it
    // A device whose type has no descriptor: reaching it would answer -1.
    PipeDevice &odd = pipe_device();
    odd.fake.type = 99;
    link_record *unknown = on_pipe(odd);
    ASSERT_NE(unknown, nullptr);

    EXPECT_EQ(both({empty, ready, unknown}, kNoLimit), 1);
    EXPECT_EQ(odd.fake.count(QXDEVICE_INFO_GET_TYPE), 0);
    EXPECT_EQ(both({unknown, ready}, kNoLimit), -1) << "the unknown type comes first";
    // The put expression is still there to read.
    EXPECT_EQ(QXGetNextRaw(ready), 0x31);
}

TEST_F(LinkSelect, ReadinessOfLoopbackLinksAndFailures)
{
    link_record *a = loopback();
    link_record *b = loopback();
    link_record *c = loopback();
    EXPECT_EQ(both({a, b, c}, kLookOnly), QXSELECT_TIMED_OUT);
    EXPECT_EQ(both({a, b, c}, {0, 500}), QXSELECT_TIMED_OUT);
    put_token(c);
    EXPECT_EQ(both({a, b, c}, kNoLimit), 2);
    put_token(a);
    EXPECT_EQ(both({a, b, c}, kNoLimit), 0);

    std::vector<link_record *> set{a, b};
    EXPECT_EQ(QXLinkSelect(nullptr, set.data(), 2, kLookOnly), QXSELECT_FAILED);
    EXPECT_EQ(QXReadyParallel(nullptr, set.data(), 2, kLookOnly), QXSELECT_FAILED);
    EXPECT_EQ(QXLinkSelect(env, nullptr, 2, kLookOnly), QXSELECT_FAILED);
    EXPECT_EQ(QXLinkSelect(env, set.data(), 0, kNoLimit), QXSELECT_FAILED) << "nothing to wait for";
    EXPECT_EQ(QXLinkSelect(env, set.data(), -3, kNoLimit), QXSELECT_FAILED);
    EXPECT_EQ(unix_link_select(nullptr, set.data(), 2, kLookOnly), QXSELECT_FAILED);
    std::vector<link_record *> with_null{b, nullptr};
    EXPECT_EQ(both(with_null, kLookOnly), QXSELECT_FAILED);
    // Nothing of it reaches the links' error words.
    EXPECT_EQ(QXError(a), 0);
    EXPECT_EQ(QXError(b), 0);
}

TEST_F(LinkSelect, PipeDeviceIsWaitedOnThroughItsDescriptor)
{
    link_record *idle = loopback();
    PipeDevice &device = pipe_device();
    link_record *piped = on_pipe(device);
    ASSERT_NE(piped, nullptr);

    EXPECT_EQ(both({idle, piped}, kLookOnly), QXSELECT_TIMED_OUT);
    EXPECT_EQ(device.descriptor_size_asked, 4) << "the slot holds 4 bytes";

    // A thread writing to the pipe wakes a wait without limit.
    std::thread writer([&device] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const char byte = 'w';
        EXPECT_EQ(::write(device.fds[1], &byte, 1), 1);
    });
    std::vector<link_record *> set{idle, piped};
    EXPECT_EQ(QXLinkSelect(env, set.data(), 2, kNoLimit), 1);
    writer.join();
    EXPECT_EQ(QXReadyParallel(env, set.data(), 2, kLookOnly), 1) << "still readable";

    // Drained again, then the writer closes: the hang-up is reported ready.
    char byte = 0;
    ASSERT_EQ(::read(device.fds[0], &byte, 1), 1);
    EXPECT_EQ(both(set, kLookOnly), QXSELECT_TIMED_OUT);
    std::thread closer([&device] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        device.close_writer();
    });
    EXPECT_EQ(QXLinkSelect(env, set.data(), 2, kNoLimit), 1);
    closer.join();
}

TEST_F(LinkSelect, ADeviceRefusingItsDescriptorFailsTheSelect)
{
    PipeDevice &device = pipe_device();
    device.descriptor_answer = -1;
    link_record *piped = on_pipe(device);
    ASSERT_NE(piped, nullptr);
    EXPECT_EQ(both({loopback(), piped}, kNoLimit), QXSELECT_FAILED);
    device.fake.always(QXDEVICE_INFO_GET_TYPE, -1);
    device.descriptor_answer = 0;
    EXPECT_EQ(both({piped}, kNoLimit), QXSELECT_FAILED) << "the type is refused";
}

TEST_F(LinkSelect, ALoopbackLinkFilledByAnotherThreadWakesTheWait)
{
    link_record *idle = loopback();
    link_record *target = loopback();
    std::vector<link_record *> set{idle, target};
    // The first select makes the has-data conditions; the second waits.
    ASSERT_EQ(QXLinkSelect(env, set.data(), 2, kLookOnly), QXSELECT_TIMED_OUT);
    std::thread putter([target] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        put_token(target);
        QXFlush(target);
    });
    EXPECT_EQ(QXLinkSelect(env, set.data(), 2, {30, 0}), 1);
    putter.join();
    EXPECT_EQ(QXGetNextRaw(target), 0x31);
}

TEST_F(LinkSelect, ATimedWaitLastsAboutItsTime)
{
    link_record *a = loopback();
    std::vector<link_record *> set{a};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(QXLinkSelect(env, set.data(), 1, {0, 200000}), QXSELECT_TIMED_OUT);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::milliseconds(180));
    EXPECT_LT(elapsed, std::chrono::seconds(20));
}

TEST_F(LinkSelect, TwentyFiveLinksGrowTheArrayOnceAndTwentyTwoReuseIt)
{
    std::vector<link_record *> set;
    for (int i = 0; i < 25; ++i)
        set.push_back(loopback());
    link_select_env *record = env->link_select;
    const int32_t *first = record->descriptors;
    ASSERT_EQ(QXLinkSelect(env, set.data(), 25, kLookOnly), QXSELECT_TIMED_OUT);
    EXPECT_EQ(record->capacity, 25);
    const int32_t *grown = record->descriptors;
    EXPECT_NE(grown, first);
    // Each slot holds its link's own wait descriptor.
    for (int i = 0; i < 25; ++i) {
        int32_t descriptor = -1;
        int64_t size = 4;
        ASSERT_EQ(QXDeviceInformation(set[i], QXDEVICE_INFO_GET_WAIT_OBJECT, &descriptor, &size), 1);
        EXPECT_EQ(grown[i], descriptor) << i;
    }
    ASSERT_EQ(QXLinkSelect(env, set.data(), 25, kLookOnly), QXSELECT_TIMED_OUT);
    ASSERT_EQ(QXLinkSelect(env, set.data(), 22, kLookOnly), QXSELECT_TIMED_OUT);
    EXPECT_EQ(record->capacity, 25);
    EXPECT_EQ(record->descriptors, grown);
    EXPECT_EQ(env->ready_parallel->capacity, QXSELECT_FIRST_CAPACITY) << "the other record is its own";
}

TEST_F(LinkSelect, NoMemoryForTheRecordsOrACallFailsCleanly)
{
    EXPECT_EQ(QXNewLinkSelectEnv(nullptr), nullptr);
    EXPECT_EQ(QXNewReadyParallelEnv(nullptr), nullptr);
    QXDestroyLinkSelectEnv(nullptr);
    QXDestroyReadyParallelEnv(nullptr);

    // Records whose allocations fail in turn: nothing is left behind.
    const qxallocate_fn allocate = env->allocate;
    const qxrelease_fn release = env->release;
    env->allocate = testsupport::test_allocate;
    env->release = testsupport::test_release;
    for (int64_t n = 1; n <= 3; ++n) {
        testsupport::reset_alloc(n);
        link_select_env *record = QXNewLinkSelectEnv(env);
        EXPECT_EQ(record == nullptr, n <= 2) << n;
        QXDestroyLinkSelectEnv(record);
        EXPECT_EQ(testsupport::alloc_stats().live, 0);
    }

    // A call whose grown array or poll array cannot be had answers -1 and
    // keeps the record as it was.
    testsupport::reset_alloc();
    link_select_env *record = QXNewLinkSelectEnv(env);
    ASSERT_NE(record, nullptr);
    env->allocate = allocate;
    env->release = release;
    std::vector<link_record *> set;
    for (int i = 0; i < 21; ++i)
        set.push_back(loopback());
    auto fail_call = [](int64_t k) { testsupport::alloc_stats().fail_at = testsupport::alloc_stats().calls + k; };
    fail_call(1);
    EXPECT_EQ(unix_link_select(record, set.data(), 21, kLookOnly), QXSELECT_FAILED) << "growth fails";
    EXPECT_EQ(record->capacity, QXSELECT_FIRST_CAPACITY);
    EXPECT_EQ(testsupport::alloc_stats().live, 2);
    fail_call(2);
    EXPECT_EQ(unix_link_select(record, set.data(), 21, kLookOnly), QXSELECT_FAILED) << "the poll array fails";
    EXPECT_EQ(record->capacity, 21);
    EXPECT_EQ(testsupport::alloc_stats().live, 2) << "the old array went, the poll array never came";
    testsupport::alloc_stats().fail_at = 0;
    EXPECT_EQ(unix_link_select(record, set.data(), 21, kLookOnly), QXSELECT_TIMED_OUT);
    EXPECT_EQ(testsupport::alloc_stats().live, 2);
    QXDestroyLinkSelectEnv(record);
    EXPECT_EQ(testsupport::alloc_stats().live, 0);
}

// Signals in a child: a handler installed without SA_RESTART interrupts the
// poll, which goes on.
std::atomic<int> alarms{0};
void count_alarm(int) { alarms++; }

void install_alarm_handler()
{
    struct sigaction action {};
    action.sa_handler = count_alarm;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no SA_RESTART
    ASSERT_EQ(sigaction(SIGALRM, &action, nullptr), 0);
}

void start_timer(int64_t first_us, int64_t interval_us)
{
    itimerval timer{};
    timer.it_value.tv_sec = first_us / 1000000;
    timer.it_value.tv_usec = first_us % 1000000;
    timer.it_interval.tv_sec = interval_us / 1000000;
    timer.it_interval.tv_usec = interval_us % 1000000;
    ASSERT_EQ(setitimer(ITIMER_REAL, &timer, nullptr), 0);
}

// An environment begun inside the child. The child is forked before any
// environment exists in this process, so it inherits no lock that another
// thread held at the fork.
struct ChildEnvironment : testsupport::DevicesOff {
    link_record *loopback()
    {
        int64_t error = -7;
        return env ? QXLoopbackOpen(env, &error) : nullptr;
    }
};

TEST(LinkSelectSignals, ASignalDuringTheWaitDoesNotEndIt)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void([] {
        install_alarm_handler();
        ChildEnvironment child;
        ASSERT_NE(child.env, nullptr);
        PipeDevice device;
        int64_t error = -7;
        link_record *piped = QXCreate0(child.env, &device, &PipeDevice::main, &error);
        ASSERT_NE(piped, nullptr);
        ASSERT_EQ(QXEstablish(piped, &child.env->features), 1);
        link_record *idle = child.loopback();
        ASSERT_NE(idle, nullptr);
        std::vector<link_record *> set{idle, piped};

        // One alarm at 50 ms; the byte comes at 300 ms from a process of
        // its own, which only sleeps and writes (interval timers are not
        // inherited, so the alarm reaches this process alone).
        alarms = 0;
        const pid_t writer = fork();
        ASSERT_GE(writer, 0);
        if (writer == 0) {
            usleep(300000);
            const char byte = 'w';
            _exit(::write(device.fds[1], &byte, 1) == 1 ? 0 : 1);
        }
        start_timer(50000, 0);
        EXPECT_EQ(QXLinkSelect(child.env, set.data(), 2, kNoLimit), 1);
        int status = -1;
        EXPECT_EQ(waitpid(writer, &status, 0), writer);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_EQ(alarms.load(), 1);
        QXClose(piped);
        QXClose(idle);
    }));
}

TEST(LinkSelectSignals, PeriodicSignalsDoNotStretchATimedWait)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void(
        [] {
            install_alarm_handler();
            ChildEnvironment child;
            ASSERT_NE(child.env, nullptr);
            link_record *idle = child.loopback();
            ASSERT_NE(idle, nullptr);
            std::vector<link_record *> set{idle};
            alarms = 0;
            // An alarm every 20 ms against a wait of 300 ms: polling the
            // whole time again after each would never end.
            start_timer(20000, 20000);
            const auto start = std::chrono::steady_clock::now();
            EXPECT_EQ(QXReadyParallel(child.env, set.data(), 1, {0, 300000}), QXSELECT_TIMED_OUT);
            const auto elapsed = std::chrono::steady_clock::now() - start;
            start_timer(0, 0);
            EXPECT_GE(alarms.load(), 3);
            EXPECT_GE(elapsed, std::chrono::milliseconds(280));
            QXClose(idle);
        },
        20000));
}

} // namespace
