/*
 * Checks the condition API against four working backends: FIFO (21), pipe (22), thread condition
 * (23) and semaphore (24). The typed suite ConditionContract runs the shared rules on each backend
 * through small traits structs that say how to make a waiter and its signaller, and the plain
 * tests after it cover what is peculiar to one backend. Time-outs are given in microseconds; a
 * single wait answers 1 for a signal, while a multiple wait answers the index of the condition
 * found. Tests that fork, change process-wide state or could hang run in a child process. A FIFO's
 * reader has to exist before its writer is opened, and RepeatedSignal has to end before a test
 * counts the signals left over.
 */
#include "base/condition.h"
#include "base/condition_backends.h"
#include "base/shared_dir.h"
#include "base/sync_records.h"
#include "support/alloc.h"
#include "support/child.h"
#include "support/sync_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <semaphore.h>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

using namespace testsupport;

int64_t length_of(const std::string &name) { return static_cast<int64_t>(name.size()); }

// Kind 0 with a name makes the reading side. With reset 1 a wait takes the pending bytes; with
// another value they stay until QXConditionReset.
sync_condition *fifo(thread_env *env, const std::string &name, int32_t reset = 1)
{
    return QXConditionCreate(env, name.c_str(), length_of(name), nullptr, 0, reset, 21);
}

// Opens the writing side of a FIFO that already exists. The open waits a while for a reader and
// then gives up with null, so tests call fifo first.
sync_condition *fifo_writer(thread_env *env, const std::string &name)
{
    return QXConditionOpen(env, name.c_str(), length_of(name), nullptr, 0, 1, 21);
}

// No name is needed, as both ends of the pipe are in the one record, which can therefore signal
// itself.
sync_condition *pipe_condition(thread_env *env, int32_t reset = 1)
{
    return QXConditionCreate(env, nullptr, 0, nullptr, 2, reset, 22);
}

double seconds_since(steady::time_point start) { return std::chrono::duration<double>(steady::now() - start).count(); }

// Runs the wait and answers its result and how long it took.
template <typename F> auto timed(F wait)
{
    // The steady clock does not jump when the system time is set, so the measured time can be held
    // against the time-out.
    auto start = steady::now();
    auto result = wait();
    return std::make_pair(result, seconds_since(start));
}

// Signals from another thread every millisecond until stopped: a broadcast
// with nobody waiting is lost, so a waiter is sure to see one of them.
struct RepeatedSignal {
    // Declared before thread on purpose: members are initialised in this order, so the flag is
    // ready when the new thread first reads it.
    std::atomic<bool> stop{false};
    std::thread thread;
    explicit RepeatedSignal(sync_condition *condition)
        : thread([this, condition] {
              // The count bounds the loop: 5000 rounds of at least 1 ms are five seconds or more
              // of signals, after which the thread ends by itself.
              for (int i = 0; i < 5000 && !stop; i++) {
                  QXConditionSignal(condition);
                  std::this_thread::sleep_for(1ms);
              }
          })
    {
    }
    // Raising the flag before joining ends the loop within about one round; joining first would
    // sit through all the rounds. Once the destructor returns no further signal comes, so the
    // condition has to outlive this object, and tests close its scope before they drain or
    // destroy.
    ~RepeatedSignal()
    {
        stop = true;
        thread.join();
    }
};

// The number includes the entries "." and ".." and the descriptor opendir itself uses, so it is
// good only for comparing two calls. It is 0 if the directory cannot be opened.
int open_descriptor_count()
{
    int count = 0;
    if (DIR *fds = opendir("/proc/self/fd")) {
        while (readdir(fds))
            count++;
        closedir(fds);
    }
    return count;
}

// The table is checked as a grid of backend and operation numbers, with values just outside each
// range to catch a lookup that is off by one.
TEST(ConditionTable, AnswersOnlyKnownPairs)
{
    // 29 has a full row of operations here although RefusedBackendsAndNulls shows that no
    // condition can be created with it: being in the table is not enough.
    for (int32_t backend : {21, 22, 23, 24, 29})
        for (int32_t operation = 21; operation <= 31; operation++)
            EXPECT_NE(sync_operation(backend, operation), nullptr) << backend << "/" << operation;
    for (int32_t backend : {0, 1, 9, 20, 25, 28, 30, -21})
        for (int32_t operation = 21; operation <= 31; operation++)
            EXPECT_EQ(sync_operation(backend, operation), nullptr) << backend << "/" << operation;
    // 20 and 32 lie directly beside the valid range 21 to 31, so a bound that is one too wide
    // shows up here.
    for (int32_t backend : {21, 22, 23, 24, 29})
        for (int32_t operation : {0, 1, 6, 20, 32})
            EXPECT_EQ(sync_operation(backend, operation), nullptr) << backend << "/" << operation;
    // Create if not existing answers as create.
    for (int32_t backend : {21, 22, 23, 24, 29})
        EXPECT_EQ(sync_operation(backend, 22), sync_operation(backend, 21));
}

// The common contract of the backends, run once for each. A backend says
// how it makes the index-th condition of a test and the record that
// signals it (the FIFO's reading side cannot signal, so its writer does),
// what a wait that runs out answers, and whether a signal nobody waits for
// is kept (a thread condition's broadcast is lost).
struct FifoBackend {
    static constexpr const char *name = "Fifo";
    static constexpr int32_t backend = 21, kind = 0;
    static constexpr int timed_out = -1;
    static constexpr bool keeps_signals = true;
    // make and signaller both work out the name from the index, so the two calls have to arrive at
    // the same string; the index keeps the three FIFOs of a test apart.
    static std::string name_of(int index) { return unique(("contract-" + std::to_string(index)).c_str()); }
    static sync_condition *make(thread_env *env, int index, sem_t *) { return fifo(env, name_of(index)); }
    static sync_condition *signaller(thread_env *env, int index, sync_condition *)
    {
        // This is a second record, unlike the other backends, so the fixture has to destroy it as
        // well. It can be opened because the fixture has made the reader of the same index just
        // before.
        return fifo_writer(env, name_of(index));
    }
};

// A backend made without a name signals through the record it made. raw is
// memory for an unnamed semaphore; the other backends leave it alone.
template <int32_t Backend, int32_t Kind, int TimedOut, bool KeepsSignals> struct UnnamedBackend {
    // The derived structs differ only in these four values and their name; the contract tests read
    // them in place of branching on the backend.
    static constexpr int32_t backend = Backend, kind = Kind;
    static constexpr int timed_out = TimedOut;
    static constexpr bool keeps_signals = KeepsSignals;
    static sync_condition *make(thread_env *env, int, sem_t *raw)
    {
        return QXConditionCreate(env, nullptr, 0, raw, kind, 1, backend);
    }
    // Answers the very pointer make returned. TearDown compares the two to avoid destroying one
    // record twice.
    static sync_condition *signaller(thread_env *, int, sync_condition *made) { return made; }
};

struct PipeBackend : UnnamedBackend<22, 2, -1, true> {
    static constexpr const char *name = "Pipe";
};
// A wait that runs out answers 0 here and for the semaphore, but -1 for the pipe and the FIFO, so
// the contract tests compare with timed_out and not with a fixed number.
struct ThreadBackend : UnnamedBackend<23, 2, 0, false> {
    static constexpr const char *name = "Thread";
};
// Kind 1 puts the semaphore in the memory passed as raw, which is why the fixture keeps a sem_t
// for each condition.
struct SemaphoreBackend : UnnamedBackend<24, 1, 0, true> {
    static constexpr const char *name = "Semaphore";
};

struct BackendName {
    // Called by GoogleTest for each type in the list, so a failing test shows the backend's name
    // instead of a bare number.
    template <typename Backend> static std::string GetName(int) { return Backend::name; }
};

// Three conditions of the backend, made before each test and destroyed
// after it.
template <typename Backend> class ConditionContract : public ::testing::Test {
protected:
    // The contract tests pass a literal 3 to the multiple wait, so a smaller value here would let
    // them read past the array.
    static constexpr int kCount = 3;

    // Each waiter is made before its signaller, since a FIFO writer needs its reader. If an
    // assertion fails here, GoogleTest skips the test body but still calls TearDown, which then
    // meets null entries; QXConditionDestroy takes null.
    void SetUp() override
    {
        for (int i = 0; i < kCount; i++) {
            waiters[i] = Backend::make(e.env, i, &raw[i]);
            ASSERT_NE(waiters[i], nullptr) << i;
            signallers[i] = Backend::signaller(e.env, i, waiters[i]);
            ASSERT_NE(signallers[i], nullptr) << i;
        }
    }
    // Runs before the members are destroyed, so the conditions go while their environment and the
    // semaphore memory still exist.
    void TearDown() override
    {
        for (int i = 0; i < kCount; i++) {
            // For the FIFO the signaller is a record of its own and goes first; for the others it
            // is the waiter itself, and destroying both would free the record twice.
            if (signallers[i] != waiters[i])
                QXConditionDestroy(signallers[i]);
            QXConditionDestroy(waiters[i]);
        }
    }

    // Takes the signals left over, so that the next wait needs a new one.
    void drain(int index)
    {
        // One wait may not be enough: a semaphore gives up one count per wait and a pipe at most
        // 256 bytes. The loop ends at the first answer other than 1, and its limit keeps a
        // condition that stays signalled from holding the test forever.
        for (int i = 0; i < 100000 && QXConditionWait(waiters[index], 0) == 1; i++) {
        }
    }

    SyncEnv e;
    // An unnamed semaphore lives in this memory, so the array has to stay in place for as long as
    // the conditions do.
    sem_t raw[kCount];
    // Null at first, so that TearDown can run after a SetUp that stopped half way.
    sync_condition *waiters[kCount] = {};
    sync_condition *signallers[kCount] = {};
};

using Backends = ::testing::Types<FifoBackend, PipeBackend, ThreadBackend, SemaphoreBackend>;
// Each TYPED_TEST below becomes one test per listed backend, so the two of them make eight.
TYPED_TEST_SUITE(ConditionContract, Backends, BackendName);

TYPED_TEST(ConditionContract, TimesOutAndIsWokenFromAnotherThread)
{
    using Backend = TypeParam;
    sync_condition *waiter = this->waiters[0];
    EXPECT_EQ(waiter->backend, Backend::backend);
    EXPECT_EQ(waiter->kind, Backend::kind);
    EXPECT_EQ(QXGetThreadEnv(waiter), this->e.env);
    EXPECT_EQ(QXConditionIsOk(waiter), 1);
    EXPECT_EQ(QXConditionIsOk(this->signallers[0]), 1);
    // Time-outs of 0 and 1 are the smallest there are: with nothing pending both have to answer
    // that the time ran out, not an error.
    EXPECT_EQ(QXConditionWait(waiter, 0), Backend::timed_out);
    EXPECT_EQ(QXConditionWait(waiter, 1), Backend::timed_out);
    // Two waits start at different fractions of a second; neither ends early.
    for (int round = 0; round < 2; round++) {
        // 300000 microseconds are 0.3 s. The lower bound of 0.295 s allows a few milliseconds for
        // clock rounding, and the upper one is wide so that a busy machine does not fail the test.
        auto [result, took] = timed([&] { return QXConditionWait(waiter, 300000); });
        EXPECT_EQ(result, Backend::timed_out) << round;
        EXPECT_GE(took, 0.295) << round;
        EXPECT_LT(took, 5.0) << round;
    }
    // No limit, and a limit too far off to matter.
    for (int64_t timeout : {int64_t{-1}, INT64_MAX}) {
        // A negative time-out means no limit. INT64_MAX tests the deadline arithmetic: simply
        // adding it to the current time would overflow an int64_t and could end the wait at once.
        int result = 0;
        {
            // The block ends the signalling thread before the result is looked at, so that drain
            // sees the final number of signals and nothing arrives after it.
            RepeatedSignal signals(this->signallers[0]);
            result = QXConditionWait(waiter, timeout);
        }
        EXPECT_EQ(result, 1) << timeout;
        // Without this a signal kept from the first round would satisfy the second wait at once,
        // and its time-out would not be tested.
        this->drain(0);
    }
}

TYPED_TEST(ConditionContract, MultipleWaitTimesOutAndReportsTheSignalledOne)
{
    using Backend = TypeParam;
    sync_condition **waiters = this->waiters;
    auto [none, took] = timed([&] { return QXMultipleConditionWait(waiters, 3, 100000); });
    // The answer is -1 for every backend, even those whose single wait answers 0 on a time-out,
    // because 0 is already the index of the first condition.
    EXPECT_EQ(none, -1);
    EXPECT_GE(took, 0.095);
    EXPECT_LT(took, 5.0);
    // Left out for the thread condition: its signal is lost when nobody is waiting, so nothing
    // could be found afterwards.
    if (Backend::keeps_signals) {
        // No waiter is left behind to take a later signal.
        ASSERT_EQ(QXConditionSignal(this->signallers[1]), 1);
        // Gives a waiter left over from the timed-out call time to take the signal. If there were
        // one, the wait with time-out 0 on the next line would find nothing.
        std::this_thread::sleep_for(10ms);
        EXPECT_EQ(QXConditionWait(waiters[1], 0), 1);
        // The one found is taken.
        ASSERT_EQ(QXConditionSignal(this->signallers[2]), 1);
        EXPECT_EQ(QXMultipleConditionWait(waiters, 3, 5000000), 2);
        EXPECT_EQ(QXConditionWait(waiters[2], 0), Backend::timed_out);
    }
    int result = 0;
    {
        RepeatedSignal signals(this->signallers[1]);
        result = QXMultipleConditionWait(waiters, 3, 5000000);
    }
    EXPECT_EQ(result, 1);
    // Signals left on index 1 could otherwise be found by the next multiple wait, which has to
    // answer 0.
    this->drain(1);
    {
        RepeatedSignal signals(this->signallers[0]);
        result = QXMultipleConditionWait(waiters, 3, -1);
    }
    EXPECT_EQ(result, 0);
}

TEST(Condition, RefusedBackendsAndNulls)
{
    SyncEnv e;
    std::string name = unique("refused");
    // 29 has operations in the table, 25, 30 and 3 have none; creating and opening have to refuse
    // them alike.
    for (int32_t backend : {29, 25, 30, 3}) {
        EXPECT_EQ(QXConditionCreate(e.env, name.c_str(), length_of(name), nullptr, 2, 1, backend), nullptr);
        EXPECT_EQ(QXConditionOpen(e.env, name.c_str(), length_of(name), nullptr, 2, 1, backend), nullptr);
        EXPECT_EQ(QXConditionCreateWithRandomName(e.env, nullptr, 2, 1, backend), nullptr);
    }
    // Any non-null memory will do: it rules out a missing raw object as the cause, so the refusal
    // has to come from the backend number.
    int raw[2] = {0, 1};
    EXPECT_EQ(QXConditionCreateFromRawObject(e.env, nullptr, 0, raw, 1, 29), nullptr);
    EXPECT_EQ(QXConditionCreate(nullptr, nullptr, 0, nullptr, 2, 1, 22), nullptr);
    // The default backend is the FIFO, which needs a name.
    EXPECT_EQ(QXConditionCreate(e.env, nullptr, 0, nullptr, 2, 1, 0), nullptr);
    for (int32_t backend : {21, 22, 23, 24})
        EXPECT_EQ(QXConditionCreateFromRawObject(e.env, nullptr, 0, nullptr, 1, backend), nullptr) << backend;
    // All the refused calls above used this name or none, so one look shows that no refusal came
    // after a file had been made.
    EXPECT_FALSE(exists(in_dir(name)));

    // Null gets 0, the same answer as a signal that could not be sent, so callers cannot tell the
    // two apart by the result alone.
    EXPECT_EQ(QXConditionWait(nullptr, 0), 0);
    EXPECT_EQ(QXConditionSignal(nullptr), 0);
    EXPECT_EQ(QXConditionGetRawObject(nullptr), nullptr);
    EXPECT_EQ(QXConditionIsOk(nullptr), 0);
    // Neither call returns anything; the check is that they come back without touching the null
    // record. The fixture's TearDown relies on this for QXConditionDestroy.
    QXConditionReset(nullptr);
    QXConditionDestroy(nullptr);
}

TEST(PipeCondition, ConsumeFlagDecidesWhetherAWaitTakesTheSignal)
{
    SyncEnv e;
    // Every signal is one byte, and a consuming wait reads up to 256 of them. With 300 signals the
    // first wait takes 256 and answers 1, the second takes the remaining 44 and answers 1, and the
    // third finds nothing and answers -1.
    struct Case {
        int32_t reset;
        int signals;
        std::vector<int> waits; // results of successive waits with time-out 0
    } cases[] = {
        {1, 2, {1, -1}},         // both bytes go with one wait
        {1, 300, {1, 1, -1}},    // a wait takes at most 256
        {0, 1, {1, 1, 1}},       // kept until reset
        {2, 1, {1, 1}},          // any value but 1 keeps it
        {1, 0, {-1}},
    };
    for (const Case &c : cases) {
        sync_condition *condition = pipe_condition(e.env, c.reset);
        ASSERT_NE(condition, nullptr);
        for (int i = 0; i < c.signals; i++)
            ASSERT_EQ(QXConditionSignal(condition), 1);
        for (size_t i = 0; i < c.waits.size(); i++)
            EXPECT_EQ(QXConditionWait(condition, 0), c.waits[i]) << c.reset << "/" << c.signals << " wait " << i;
        // Reset empties the pipe whatever the consume flag, so the next wait answers -1 also in
        // the rows that keep their signal.
        QXConditionReset(condition);
        EXPECT_EQ(QXConditionWait(condition, 0), -1);
        QXConditionDestroy(condition);
    }
}

TEST(PipeCondition, SignallerNeverWaitsOnAFullPipe)
{
    // In a child with a time limit: a signaller that blocked would hang.
    EXPECT_CHILD_OK(testsupport::run_in_child_void(
        [] {
            SyncEnv e;
            sync_condition *condition = pipe_condition(e.env, 0);
            ASSERT_NE(condition, nullptr);
            // 200000 bytes are more than a pipe holds by default on Linux, 65536. Once it is full
            // a signal still answers 1, because bytes already waiting in the pipe mean signalled
            // just as well.
            for (int i = 0; i < 200000; i++)
                ASSERT_EQ(QXConditionSignal(condition), 1) << i;
            EXPECT_EQ(QXConditionWait(condition, 0), 1);
            QXConditionDestroy(condition);

            // A borrowed pipe in blocking mode is written only while empty.
            int ends[2];
            ASSERT_EQ(pipe(ends), 0);
            // The pipe was made with plain pipe(), so a write to it would block when full;
            // O_NONBLOCK is not set, and the record has to look before it writes.
            sync_condition *borrowed = QXConditionCreateFromRawObject(e.env, nullptr, 0, ends, 1, 22);
            ASSERT_NE(borrowed, nullptr);
            for (int i = 0; i < 200000; i++)
                ASSERT_EQ(QXConditionSignal(borrowed), 1) << i;
            // One consuming wait would take at most 256 bytes, so the -1 that follows shows that
            // the 200000 signals did not pile up in the pipe.
            EXPECT_EQ(QXConditionWait(borrowed, 0), 1);
            EXPECT_EQ(QXConditionWait(borrowed, 0), -1);
            QXConditionDestroy(borrowed);
            // The record only borrowed these descriptors, so closing them is left to the test.
            close(ends[0]);
            close(ends[1]);
        },
        20000));
}

TEST(PipeCondition, OpenedRecordClosesOnlyDescriptorsOfItsOwn)
{
    SyncEnv e;
    sync_condition *made = pipe_condition(e.env, 0);
    ASSERT_NE(made, nullptr);
    // For a pipe, raw is the other condition's record and not its descriptor pair as in
    // QXConditionCreateFromRawObject. The first keeps its signals (0) and this one consumes them
    // (1), which the waits below tell apart.
    sync_condition *opened = QXConditionOpen(e.env, nullptr, 0, made, 2, 1, 22);
    ASSERT_NE(opened, nullptr);
    auto *theirs = static_cast<int *>(QXConditionGetRawObject(made));
    auto *ours = static_cast<int *>(QXConditionGetRawObject(opened));
    // Different numbers for the same pipe mean duplicated descriptors; with equal ones, destroying
    // either record would close the other's.
    EXPECT_NE(theirs[0], ours[0]);
    EXPECT_NE(theirs[1], ours[1]);
    EXPECT_EQ(QXConditionIsOk(opened), 1);

    // One pipe: a signal through either is seen by both, each with its own
    // consume flag.
    ASSERT_EQ(QXConditionSignal(made), 1);
    EXPECT_EQ(QXConditionWait(made, 0), 1);   // kept
    EXPECT_EQ(QXConditionWait(opened, 0), 1); // taken
    EXPECT_EQ(QXConditionWait(made, 0), -1);

    // The pair belongs to the opened record, so the numbers are copied before it is destroyed.
    int kept[2] = {ours[0], ours[1]};
    // The maker goes first on purpose: the opened record has to go on working with its own
    // descriptors.
    QXConditionDestroy(made);
    ASSERT_EQ(QXConditionSignal(opened), 1);
    EXPECT_EQ(QXConditionWait(opened, 0), 1);
    QXConditionDestroy(opened);
    // fcntl with F_GETFD fails with -1 on a closed descriptor, so it tests for closing without
    // using the descriptor.
    EXPECT_EQ(fcntl(kept[0], F_GETFD), -1);
    EXPECT_EQ(fcntl(kept[1], F_GETFD), -1);

    // raw must be a pipe condition.
    sync_condition *other = QXConditionCreate(e.env, nullptr, 0, nullptr, 2, 1, 23);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(QXConditionOpen(e.env, nullptr, 0, other, 2, 1, 22), nullptr);
    EXPECT_EQ(QXConditionOpen(e.env, nullptr, 0, nullptr, 2, 1, 22), nullptr);
    QXConditionDestroy(other);
}

TEST(PipeCondition, FromRawObjectBorrowsTheDescriptors)
{
    SyncEnv e;
    sync_condition *made = pipe_condition(e.env, 0);
    ASSERT_NE(made, nullptr);
    // The borrowed record gets the maker's own descriptor numbers, not duplicates, so destroying
    // it must not close them.
    sync_condition *borrowed = QXConditionCreateFromRawObject(e.env, nullptr, 0, QXConditionGetRawObject(made), 1, 22);
    ASSERT_NE(borrowed, nullptr);
    EXPECT_EQ(borrowed->borrowed, 1);
    EXPECT_EQ(QXConditionIsOk(borrowed), 1);
    ASSERT_EQ(QXConditionSignal(borrowed), 1);
    EXPECT_EQ(QXConditionWait(made, 0), 1);
    QXConditionDestroy(borrowed);
    auto *ends = static_cast<int *>(QXConditionGetRawObject(made));
    EXPECT_NE(fcntl(ends[0], F_GETFD), -1);
    EXPECT_NE(fcntl(ends[1], F_GETFD), -1);
    QXConditionDestroy(made);

    // Only a read end: readable means signalled; nothing can be sent.
    int raw_pipe[2];
    ASSERT_EQ(pipe(raw_pipe), 0);
    // -1 stands for an end that is not there. Such a record can wait but not signal, and
    // QXConditionIsOk answers 0 for it although its waits work.
    int read_only[2] = {raw_pipe[0], -1};
    sync_condition *reader = QXConditionCreateFromRawObject(e.env, nullptr, 0, read_only, 0, 22);
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(QXConditionIsOk(reader), 0);
    EXPECT_EQ(QXConditionSignal(reader), 0);
    EXPECT_EQ(QXConditionWait(reader, 0), -1);
    ASSERT_EQ(write(raw_pipe[1], "x", 1), 1);
    // The consume flag is 0, so the byte stays for the multiple wait on the next line. That one
    // answers 0 for the same signal, as 0 is the index.
    EXPECT_EQ(QXConditionWait(reader, 0), 1);
    EXPECT_EQ(QXMultipleConditionWait(&reader, 1, 0), 0);
    QXConditionDestroy(reader);
    close(raw_pipe[0]);
    close(raw_pipe[1]);
}

TEST(PipeCondition, SignalToAPipeWithoutReaderAnswersZero)
{
    // SIGPIPE keeps its default action here, which would end the process.
    EXPECT_CHILD_OK(testsupport::run_in_child_void([] {
        // Set in the child, so the signal's action in the test process is left alone.
        signal(SIGPIPE, SIG_DFL);
        SyncEnv e;
        int ends[2];
        ASSERT_EQ(pipe(ends), 0);
        // With the only read end closed, a write fails with EPIPE and raises SIGPIPE as well.
        close(ends[0]);
        int raw[2] = {-1, ends[1]};
        sync_condition *borrowed = QXConditionCreateFromRawObject(e.env, nullptr, 0, raw, 1, 22);
        ASSERT_NE(borrowed, nullptr);
        EXPECT_EQ(QXConditionSignal(borrowed), 0);
        sigset_t pending;
        // Being alive is not enough: a SIGPIPE that was blocked during the write and left pending
        // would end the process as soon as it was unblocked, so none may be pending either.
        sigpending(&pending);
        EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
        QXConditionDestroy(borrowed);
        close(ends[1]);
    }));
}

TEST(PipeCondition, EndOfFileIsAnError)
{
    SyncEnv e;
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    // Written before the write end is closed, so the waits meet data first and the end of file
    // after it.
    ASSERT_EQ(write(ends[1], "1", 1), 1);
    // This is the only write end; while one stays open, an empty pipe looks merely idle and the
    // wait would run out with -1.
    close(ends[1]);
    int raw[2] = {ends[0], -1};
    sync_condition *borrowed = QXConditionCreateFromRawObject(e.env, nullptr, 0, raw, 1, 22);
    ASSERT_NE(borrowed, nullptr);
    EXPECT_EQ(QXConditionWait(borrowed, 1000000), 1); // the byte
    // -2 sets this apart from -1 for a time-out: waiting longer could not help.
    EXPECT_EQ(QXConditionWait(borrowed, 1000000), -2); // then nobody can write
    EXPECT_EQ(QXMultipleConditionWait(&borrowed, 1, 1000000), -2);
    QXConditionDestroy(borrowed);
    close(ends[0]);
}

TEST(MultipleConditionWait, RefusesBadArguments)
{
    SyncEnv e;
    sync_condition *a = pipe_condition(e.env);
    sync_condition *b = QXConditionCreate(e.env, nullptr, 0, nullptr, 2, 1, 23);
    ASSERT_TRUE(a && b);
    // A signal is pending throughout, so a call that began to wait before it had checked the whole
    // array would take it. The single wait near the end shows that it is still there.
    QXConditionSignal(a);
    // The array is not read for a count below 1.
    auto **unreadable = reinterpret_cast<sync_condition **>(uintptr_t{8});
    // Reading from address 8 would crash, so returning at all proves that the count was checked
    // first.
    EXPECT_EQ(QXMultipleConditionWait(unreadable, 0, 0), -2);
    EXPECT_EQ(QXMultipleConditionWait(unreadable, -1, 0), -2);
    EXPECT_EQ(QXMultipleConditionWait(nullptr, 2, 0), -2);
    // The null comes once after and once before a usable entry, so checking only the first entry
    // would not pass.
    sync_condition *with_null[] = {a, nullptr};
    EXPECT_EQ(QXMultipleConditionWait(with_null, 2, 0), -2);
    sync_condition *first_null[] = {nullptr, a};
    EXPECT_EQ(QXMultipleConditionWait(first_null, 2, 0), -2);
    // All the conditions of one call have to share a backend: a pipe next to a thread condition is
    // refused.
    sync_condition *mixed[] = {a, b};
    EXPECT_EQ(QXMultipleConditionWait(mixed, 2, 0), -2);
    EXPECT_EQ(QXConditionWait(a, 0), 1); // still pending
    QXConditionDestroy(a);
    QXConditionDestroy(b);
}

TEST(MultipleConditionWait, PipesAreWaitedForWithOnePoll)
{
    SyncEnv e;
    // The first two consume their signal and the third keeps it, which is why index 2 can be found
    // twice below.
    sync_condition *conditions[3] = {pipe_condition(e.env, 1), pipe_condition(e.env, 1), pipe_condition(e.env, 0)};
    for (sync_condition *c : conditions)
        ASSERT_NE(c, nullptr);
    auto [none, took] = timed([&] { return QXMultipleConditionWait(conditions, 3, 50000); });
    EXPECT_EQ(none, -1);
    EXPECT_GE(took, 0.045);
    EXPECT_LT(took, 5.0);

    ASSERT_EQ(QXConditionSignal(conditions[1]), 1);
    EXPECT_EQ(QXMultipleConditionWait(conditions, 3, 0), 1);
    EXPECT_EQ(QXConditionWait(conditions[1], 0), -1); // consumed

    // The lowest signalled index wins; a keeping condition keeps its byte.
    ASSERT_EQ(QXConditionSignal(conditions[2]), 1);
    ASSERT_EQ(QXConditionSignal(conditions[1]), 1);
    // Indexes 1 and 2 are both signalled: 1 wins and is consumed, then 2 is found, and found again
    // because it keeps its byte.
    EXPECT_EQ(QXMultipleConditionWait(conditions, 3, 0), 1);
    EXPECT_EQ(QXMultipleConditionWait(conditions, 3, 0), 2);
    EXPECT_EQ(QXMultipleConditionWait(conditions, 3, 0), 2);

    // Index 2 is still signalled; without the reset the next call would answer 2 at once instead
    // of waiting for index 0.
    QXConditionReset(conditions[2]);
    std::thread signaller([&] {
        // The delay makes it likely that the main thread is already waiting when the signal comes;
        // were it not, the byte would be kept and the result the same.
        std::this_thread::sleep_for(30ms);
        QXConditionSignal(conditions[0]);
    });
    EXPECT_EQ(QXMultipleConditionWait(conditions, 3, -1), 0);
    signaller.join();
    for (sync_condition *c : conditions)
        QXConditionDestroy(c);
}

TEST(FifoCondition, MadeOnceRecordedAndRemovedByItsMaker)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void([] {
        // Fixes the permission bits checked below at 0644 whatever mask the test was started with.
        // The mask belongs to the process, hence the child.
        umask(022);
        SyncEnv e;
        std::string name = unique("fifo");
        // The buffer is longer than the length given, so reading up to the terminating zero would
        // make the wrong name. The last 0 asks for the default backend, which has to turn out as
        // 21.
        sync_condition *reader = QXConditionCreate(e.env, (name + "tail").c_str(), length_of(name), nullptr, 0, 1, 0);
        ASSERT_NE(reader, nullptr);
        EXPECT_EQ(reader->backend, 21);
        EXPECT_STREQ(reader->name, in_dir(name).c_str()); // the first length bytes
        EXPECT_EQ(QXGetThreadEnv(reader), e.env);
        EXPECT_EQ(QXConditionIsOk(reader), 1);
        struct stat status;
        // lstat does not follow a symbolic link, so the check is on the directory entry itself.
        ASSERT_EQ(lstat(in_dir(name).c_str(), &status), 0);
        EXPECT_TRUE(S_ISFIFO(status.st_mode));
        EXPECT_EQ(status.st_mode & 0777, 0644u);
        EXPECT_EQ(own_record(), name + "\n");

        // One FIFO per name.
        EXPECT_EQ(fifo(e.env, name), nullptr);
        // For a FIFO the variant for names not yet in use is no more lenient: an existing name is
        // refused, not attached to.
        EXPECT_EQ(QXConditionCreateIfNotExist(e.env, name.c_str(), length_of(name), nullptr, 0, 1, 21), nullptr);

        // The reading side cannot deliver a signal; a writer can.
        EXPECT_EQ(QXConditionSignal(reader), 0);
        // Before a first writer has come, an empty FIFO is a time-out, -1. Once a writer has come
        // and gone it is an end of file, -2, as the later wait shows.
        EXPECT_EQ(QXConditionWait(reader, 0), -1);
        sync_condition *writer = fifo_writer(e.env, name);
        ASSERT_NE(writer, nullptr);
        EXPECT_EQ(QXConditionIsOk(writer), 1);
        ASSERT_EQ(QXConditionSignal(writer), 1);
        ASSERT_EQ(QXConditionSignal(writer), 1);
        EXPECT_EQ(QXConditionWait(reader, 1000000), 1);
        EXPECT_EQ(QXConditionWait(reader, 0), -1); // both bytes taken
        ASSERT_EQ(QXConditionSignal(writer), 1);
        QXConditionReset(reader);
        EXPECT_EQ(QXConditionWait(reader, 0), -1);

        EXPECT_EQ(own_record(), name + "\n"); // the opened one is not listed
        QXConditionDestroy(writer);
        EXPECT_TRUE(exists(in_dir(name)));
        // Its writers gone, the FIFO answers -2.
        EXPECT_EQ(QXConditionWait(reader, 1000000), -2);
        QXConditionDestroy(reader);
        EXPECT_FALSE(exists(in_dir(name)));
        // Only an existing FIFO can be opened; opening must not make a new one.
        EXPECT_EQ(fifo_writer(e.env, name), nullptr);
    }));
}

TEST(FifoCondition, SignalsAcrossAFork)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void([] {
        SyncEnv e;
        std::string name = unique("forked");
        sync_condition *reader = fifo(e.env, name, 1);
        ASSERT_NE(reader, nullptr);
        // This pipe sets the order of parent and child: the first byte allows the child to signal,
        // the second allows it to leave.
        int go[2];
        ASSERT_EQ(pipe(go), 0);
        // Forked after the reader was made, so the child's open finds the FIFO and a reader
        // without a delay.
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            thread_env *env = QXNewThreadEnv(qxstd_clib_allocator, qxstd_clib_deallocator);
            sync_condition *writer = fifo_writer(env, name);
            char byte = 0;
            // The chain runs from left to right: open, wait for the parent's byte, then signal. If
            // the open fails the first read is skipped, the next line takes that byte, and the
            // child exits with 1 instead of hanging.
            int ok = writer && read(go[0], &byte, 1) == 1 && QXConditionSignal(writer) == 1;
            // If the writer closed earlier, the parent's last wait could meet an end of file and
            // answer -2 instead of -1.
            read(go[0], &byte, 1); // held open until the parent has waited
            QXConditionDestroy(writer);
            // _exit skips the exit handlers and destructors inherited from the parent, which would
            // otherwise clean up objects the parent still uses.
            _exit(ok ? 0 : 1);
        }
        // Nothing yet: the wait runs out.
        EXPECT_EQ(QXConditionWait(reader, 30000), -1);
        ASSERT_EQ(write(go[1], "g", 1), 1);
        EXPECT_EQ(QXConditionWait(reader, 5000000), 1);
        EXPECT_EQ(QXConditionWait(reader, 0), -1);
        ASSERT_EQ(write(go[1], "e", 1), 1);
        int status = 0;
        waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_TRUE(exists(in_dir(name))); // the opener leaves it
        QXConditionDestroy(reader);
        EXPECT_FALSE(exists(in_dir(name)));
        close(go[0]);
        close(go[1]);
    }));
}

TEST(FifoCondition, OpenWaitsForAReaderButNotForGood)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void(
        [] {
            SyncEnv e;
            // A FIFO left without its maker: nobody will ever read it.
            std::string name = unique("orphan");
            ASSERT_EQ(mkfifo(in_dir(name).c_str(), 0600), 0);
            std::thread reader_later([&] {
                std::this_thread::sleep_for(100ms);
                // With O_NONBLOCK, opening to read returns at once even without a writer, so the
                // thread cannot hang here.
                int fd = open(in_dir(name).c_str(), O_RDONLY | O_NONBLOCK);
                // The reader stays for 300 ms, so a writer that tries again at intervals has time
                // to find it.
                std::this_thread::sleep_for(300ms);
                close(fd);
            });
            sync_condition *writer = fifo_writer(e.env, name);
            EXPECT_NE(writer, nullptr);
            // Joined before the second attempt: by then the reader's descriptor is closed and the
            // FIFO has nobody to read it again.
            reader_later.join();
            QXConditionDestroy(writer);

            auto [opened, took] = timed([&] { return fifo_writer(e.env, name); });
            EXPECT_EQ(opened, nullptr);
            // The open has to keep trying for at least half a second before it answers null, and
            // it leaves the FIFO in place, which is why the test removes it.
            EXPECT_GE(took, 0.5);
            EXPECT_TRUE(exists(in_dir(name)));
            unlink(in_dir(name).c_str());
        },
        15000));
}

TEST(FifoCondition, MultipleWaitRawObjectAndUnsafeNames)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void([] {
        SyncEnv e;
        std::string first = unique("fifo-a"), second = unique("fifo-b");
        // The first consumes and the second keeps its signal, so the same signal is found by two
        // multiple waits in a row.
        sync_condition *readers[2] = {fifo(e.env, first, 1), fifo(e.env, second, 0)};
        ASSERT_TRUE(readers[0] && readers[1]);
        sync_condition *writer = fifo_writer(e.env, second);
        ASSERT_NE(writer, nullptr);
        EXPECT_EQ(QXMultipleConditionWait(readers, 2, 20000), -1);
        ASSERT_EQ(QXConditionSignal(writer), 1);
        EXPECT_EQ(QXMultipleConditionWait(readers, 2, 1000000), 1);
        EXPECT_EQ(QXMultipleConditionWait(readers, 2, 0), 1); // kept

        // A borrowed record over the reader's descriptor: kind 2, and it
        // leaves the descriptor and the FIFO alone.
        sync_condition *borrowed =
            QXConditionCreateFromRawObject(e.env, nullptr, 0, QXConditionGetRawObject(readers[1]), 1, 21);
        ASSERT_NE(borrowed, nullptr);
        EXPECT_EQ(borrowed->kind, 2);
        EXPECT_EQ(borrowed->borrowed, 1);
        // The borrowed record has its own consume flag, 1, over the same descriptor, so its wait
        // takes the byte that the reader would keep.
        EXPECT_EQ(QXConditionWait(borrowed, 0), 1); // takes the byte
        EXPECT_EQ(QXConditionWait(readers[1], 0), -1);
        // Copied before the records are destroyed, because the pointer leads into the reader's own
        // data.
        int descriptor = *static_cast<int *>(QXConditionGetRawObject(readers[1]));
        QXConditionDestroy(borrowed);
        EXPECT_NE(fcntl(descriptor, F_GETFD), -1);
        EXPECT_TRUE(exists(in_dir(second)));

        QXConditionDestroy(writer);
        QXConditionDestroy(readers[0]);
        QXConditionDestroy(readers[1]);

        // A name becomes a file in the shared directory, so one that is empty, holds a slash or
        // means a directory is refused.
        for (const char *bad : {"..", ".", "a/b", "../fifo-escape", ""})
            EXPECT_EQ(QXConditionCreate(e.env, bad, static_cast<int64_t>(std::strlen(bad)), nullptr, 0, 1, 21), nullptr)
                << bad;
        EXPECT_EQ(QXConditionCreate(e.env, "abc", -1, nullptr, 0, 1, 21), nullptr);
        // A regular file in the FIFO's place is not opened as one.
        std::string planted = unique("planted");
        close(open(in_dir(planted).c_str(), O_CREAT | O_WRONLY, 0600));
        EXPECT_EQ(fifo_writer(e.env, planted), nullptr);
        EXPECT_EQ(fifo(e.env, planted), nullptr);
        unlink(in_dir(planted).c_str());
        // Both FIFOs are already destroyed and still listed: destroying a condition does not take
        // its name off the record. The refused names were not added.
        EXPECT_EQ(own_record(), first + "\n" + second + "\n");
    }));
}

TEST(ThreadCondition, BroadcastWakesEveryWaiter)
{
    SyncEnv e;
    sync_condition *condition = QXConditionCreate(e.env, nullptr, 0, nullptr, 2, 1, 23);
    ASSERT_NE(condition, nullptr);
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; i++)
        waiters.emplace_back([&] {
            if (QXConditionWait(condition, 5000000) == 1)
                woken++;
        });
    {
        // Repeated because a waiter may not be waiting yet when a broadcast goes out. The joins
        // stay inside this block so that signals go on until the last one has returned.
        RepeatedSignal signals(condition);
        for (auto &waiter : waiters)
            waiter.join();
    }
    EXPECT_EQ(woken.load(), 3);
    QXConditionDestroy(condition);
}

TEST(ThreadCondition, FromRawPairWorksWithTheSameObjects)
{
    SyncEnv e;
    sync_condition *made = QXConditionCreate(e.env, nullptr, 0, nullptr, 2, 1, 23);
    ASSERT_NE(made, nullptr);
    auto *pair = static_cast<thread_condition_raw *>(QXConditionGetRawObject(made));
    ASSERT_NE(pair, nullptr);
    sync_condition *borrowed = QXConditionCreateFromRawObject(e.env, nullptr, 0, pair, 1, 23);
    ASSERT_NE(borrowed, nullptr);
    EXPECT_EQ(QXConditionIsOk(borrowed), 1);
    auto *same = static_cast<thread_condition_raw *>(QXConditionGetRawObject(borrowed));
    // The pair structs may differ, but both have to point to the same condition and mutex;
    // otherwise a signal through one record would not wake a wait through the other.
    EXPECT_EQ(same->condition, pair->condition);
    EXPECT_EQ(same->mutex, pair->mutex);
    int result = 0;
    {
        RepeatedSignal signals(borrowed);
        result = QXConditionWait(made, 5000000);
    }
    EXPECT_EQ(result, 1);
    QXConditionDestroy(borrowed);
    // The objects are still the maker's and still work.
    EXPECT_EQ(QXConditionSignal(made), 1);
    EXPECT_EQ(QXConditionWait(made, 0), 0);
    // A raw pair is refused when either pointer is missing, here the condition.
    thread_condition_raw half = {nullptr, pair->mutex};
    EXPECT_EQ(QXConditionCreateFromRawObject(e.env, nullptr, 0, &half, 1, 23), nullptr);
    QXConditionDestroy(made);
}

TEST(SemaphoreCondition, CountsSignalsAndTimesOutOnTime)
{
    SyncEnv e;
    sem_t raw;
    sync_condition *condition = QXConditionCreate(e.env, nullptr, 0, &raw, 1, 1, 24);
    ASSERT_NE(condition, nullptr);
    // The semaphore is made in the caller's memory and not copied, so raw has to outlive the
    // condition.
    EXPECT_EQ(QXConditionGetRawObject(condition), &raw);
    EXPECT_EQ(QXConditionWait(condition, 0), 0); // starts without a signal
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(QXConditionSignal(condition), 1);
    // Unlike for a pipe or FIFO, reset does nothing to the count: three signals before it still
    // satisfy exactly three waits after it.
    QXConditionReset(condition); // counts stay
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(QXConditionWait(condition, 0), 1) << i;
    EXPECT_EQ(QXConditionWait(condition, 0), 0);

    auto [result, took] = timed([&] { return QXConditionWait(condition, 200000); });
    EXPECT_EQ(result, 0);
    EXPECT_GE(took, 0.195);
    EXPECT_LT(took, 2.0); // not one try per microsecond

    std::thread signaller([&] {
        std::this_thread::sleep_for(30ms);
        QXConditionSignal(condition);
    });
    EXPECT_EQ(QXConditionWait(condition, -1), 1);
    signaller.join();

    // An attached record shares the count and leaves the semaphore alone.
    sync_condition *attached = QXConditionOpen(e.env, nullptr, 0, &raw, 1, 1, 24);
    ASSERT_NE(attached, nullptr);
    // Signals through the attached record and destroys it before waiting on the first: the count
    // lives in the semaphore, so it survives the record.
    ASSERT_EQ(QXConditionSignal(attached), 1);
    QXConditionDestroy(attached);
    EXPECT_EQ(QXConditionWait(condition, 0), 1);
    QXConditionDestroy(condition);

    // The semaphore backend takes kind 1, in memory, and kind 2, by name. The two lines after the
    // loop show that kind 1 needs memory and kind 2 needs a name.
    for (int32_t kind : {0, 3}) {
        EXPECT_EQ(QXConditionCreate(e.env, nullptr, 0, &raw, kind, 1, 24), nullptr) << kind;
        EXPECT_EQ(QXConditionOpen(e.env, nullptr, 0, &raw, kind, 1, 24), nullptr) << kind;
    }
    EXPECT_EQ(QXConditionCreate(e.env, nullptr, 0, nullptr, 1, 1, 24), nullptr);
    EXPECT_EQ(QXConditionCreate(e.env, nullptr, 0, nullptr, 2, 1, 24), nullptr);
}

TEST(SemaphoreCondition, NamedSemaphoreKeepsPendingSignalsForTheOthers)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void([] {
        SyncEnv e;
        std::string name = unique("semcond");
        // glibc on Linux keeps a named semaphore as this file, which lets the test see when it is
        // unlinked.
        std::string shm = "/dev/shm/sem." + name;
        sync_condition *maker = QXConditionCreate(e.env, name.c_str(), length_of(name), nullptr, 2, 1, 24);
        ASSERT_NE(maker, nullptr);
        EXPECT_STREQ(maker->name, ("/" + name).c_str());
        EXPECT_TRUE(exists(shm));
        EXPECT_EQ(QXConditionWait(maker, 0), 0);
        ASSERT_EQ(QXConditionSignal(maker), 1);

        // Attaching takes nothing.
        sync_condition *second = QXConditionCreate(e.env, name.c_str(), length_of(name), nullptr, 2, 1, 24);
        sync_condition *opened = QXConditionOpen(e.env, name.c_str(), length_of(name), nullptr, 2, 1, 24);
        ASSERT_TRUE(second && opened);
        // The single signal went in through the maker. Taking it through another record leaves
        // none for the maker, so the three share one count.
        EXPECT_EQ(QXConditionWait(opened, 0), 1);
        EXPECT_EQ(QXConditionWait(maker, 0), 0);
        EXPECT_EQ(own_record(), name + "\n"); // only the maker lists it

        // A process of its own sees the same count.
        pid_t child = fork();
        if (child == 0) {
            thread_env *env = QXNewThreadEnv(qxstd_clib_allocator, qxstd_clib_deallocator);
            sync_condition *theirs = QXConditionOpen(env, name.c_str(), length_of(name), nullptr, 2, 1, 24);
            // The child leaves without destroying its record; the count it added has to remain for
            // the parent.
            _exit(theirs && QXConditionSignal(theirs) == 1 ? 0 : 1);
        }
        int status = 0;
        waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_EQ(QXConditionWait(second, 1000000), 1);

        // The attached records go first and the file stays; it disappears with the maker's record.
        QXConditionDestroy(second);
        QXConditionDestroy(opened);
        EXPECT_TRUE(exists(shm));
        QXConditionDestroy(maker);
        EXPECT_FALSE(exists(shm));
    }));
}

TEST(SemaphoreCondition, InterruptedWaitsGoOn)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void([] {
        SyncEnv e;
        sem_t raw;
        sync_condition *condition = QXConditionCreate(e.env, nullptr, 0, &raw, 1, 1, 24);
        ASSERT_NE(condition, nullptr);
        struct sigaction action = {};
        // The handler does nothing but has to exist: the default action of SIGALRM ends the
        // process, and an ignored signal would not interrupt the wait.
        action.sa_handler = [](int) {};
        sigaction(SIGALRM, &action, nullptr); // no SA_RESTART: the waits see EINTR
        // Fires every 5 ms, so about 30 times during the wait of 150 ms and about 20 times before
        // the signal at 100 ms. A wait that ended at the first EINTR would be far too short for
        // the bounds below.
        struct itimerval tick = {{0, 5000}, {0, 5000}};
        setitimer(ITIMER_REAL, &tick, nullptr);

        auto [result, took] = timed([&] { return QXConditionWait(condition, 150000); });
        EXPECT_EQ(result, 0);
        EXPECT_GE(took, 0.145);
        std::thread signaller([&] {
            std::this_thread::sleep_for(100ms);
            QXConditionSignal(condition);
        });
        auto [woken, waited] = timed([&] { return QXConditionWait(condition, -1); });
        EXPECT_EQ(woken, 1);
        EXPECT_GE(waited, 0.09); // not ended by the first interruption
        signaller.join();
        struct itimerval off = {};
        setitimer(ITIMER_REAL, &off, nullptr);
        QXConditionDestroy(condition);
    }));
}

// A semaphore wait that takes its count at once but reports it late, so
// that another waiter wins meanwhile.
int late_take(sync_condition *condition, int64_t)
{
    // The time-out passed in is ignored: one try takes the count if there is one. The delay then
    // falls between taking and reporting, where the other waiter overtakes it.
    int result = semaphore_condition_wait(condition, 0);
    if (result == 1)
        std::this_thread::sleep_for(100ms);
    return result;
}

TEST(MultipleConditionWait, ASemaphoreCountTakenSecondIsGivenBack)
{
    SyncEnv e;
    sem_t raw[2];
    sync_condition *semaphores[2];
    for (int i = 0; i < 2; i++) {
        semaphores[i] = QXConditionCreate(e.env, nullptr, 0, &raw[i], 1, 1, 24);
        ASSERT_NE(semaphores[i], nullptr);
        ASSERT_EQ(QXConditionSignal(semaphores[i]), 1);
    }
    // The multiple wait goes through the record's own function pointer, so replacing it slows this
    // one condition. Both counts start at 1: index 0 drops to 0 and stalls, index 1 is taken and
    // wins, and when index 0 reports too late its count has to go back to 1.
    semaphores[0]->wait = late_take;
    EXPECT_EQ(QXMultipleConditionWait(semaphores, 2, 5000000), 1);
    // Put back before the checks, so that they use the normal wait without the delay.
    semaphores[0]->wait = semaphore_condition_wait;
    EXPECT_EQ(QXConditionWait(semaphores[1], 0), 0); // the winner's count went
    EXPECT_EQ(QXConditionWait(semaphores[0], 0), 1); // the other one's stayed
    EXPECT_EQ(QXConditionWait(semaphores[0], 0), 0);
    for (sync_condition *c : semaphores)
        QXConditionDestroy(c);
}

TEST(Condition, IsOkChecksOperationsAndEnv)
{
    SyncEnv e;
    sync_condition *condition = pipe_condition(e.env);
    ASSERT_NE(condition, nullptr);
    EXPECT_EQ(QXConditionIsOk(condition), 1);
    // Each part below damages one thing, expects 0 and puts it back, so that the checks do not
    // mask one another and the record is whole when it is destroyed.
    sync_condition_wait_fn wait = condition->wait;
    // A valid function, but of another backend: the check has to compare with the record's own
    // backend and not just look for null.
    condition->wait = thread_condition_wait;
    EXPECT_EQ(QXConditionIsOk(condition), 0);
    condition->wait = wait;
    // A copy is damaged, so the real environment stays usable. The copy is a local variable, and
    // the pointer to it has to be replaced before the record is used further.
    thread_env broken = *e.env;
    broken.names = nullptr;
    condition->env = &broken;
    EXPECT_EQ(QXConditionIsOk(condition), 0);
    condition->env = e.env;
    auto *data = static_cast<pipe_condition_data *>(condition->backend_data);
    int saved = data->descriptors[1];
    data->descriptors[1] = -1;
    EXPECT_EQ(QXConditionIsOk(condition), 0);
    data->descriptors[1] = saved;
    EXPECT_EQ(QXConditionIsOk(condition), 1);
    QXConditionDestroy(condition);
}

TEST(Condition, RecordListsOnlyNamedObjectsItMade)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void([] {
        SyncEnv e;
        std::string f = unique("rec-fifo"), s = unique("rec-sem"), p = unique("rec-pipe"), t = unique("rec-thread");
        // The FIFO's writer comes after its reader because it could not be opened earlier. The
        // second semaphore has the name of the first and so only attaches.
        sync_condition *made[] = {
            fifo(e.env, f),
            fifo_writer(e.env, f),
            QXConditionCreate(e.env, s.c_str(), length_of(s), nullptr, 2, 1, 24),
            QXConditionCreate(e.env, s.c_str(), length_of(s), nullptr, 2, 1, 24),
            QXConditionCreate(e.env, p.c_str(), length_of(p), nullptr, 2, 1, 22),
            QXConditionCreate(e.env, t.c_str(), length_of(t), nullptr, 2, 1, 23),
        };
        for (sync_condition *c : made)
            ASSERT_NE(c, nullptr);
        // Of six records two are listed: the writer and the second semaphore made nothing new, and
        // the pipe and thread conditions leave no named object even when given a name.
        EXPECT_EQ(own_record(), f + "\n" + s + "\n");
        // Goes backwards so that attached records are destroyed before the makers that remove the
        // FIFO and the semaphore.
        for (int i = 5; i >= 0; i--)
            QXConditionDestroy(made[i]);
        EXPECT_FALSE(exists(in_dir(f)));
        EXPECT_FALSE(exists("/dev/shm/sem." + s));
    }));
}

TEST(Condition, RandomNames)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void([] {
        SyncEnv e;
        sync_condition *condition = QXConditionCreateWithRandomName(e.env, nullptr, 0, 1, 21);
        ASSERT_NE(condition, nullptr);
        const char *name = qxshared_dir_object_name(condition->name);
        EXPECT_EQ(std::strlen(name), 6u);
        EXPECT_EQ(own_record(), std::string(name) + "\n");
        // A random name must not look like that of a record file; 0 says that no process number is
        // read from it.
        EXPECT_EQ(qxsync_record_file_pid(name), 0);
        // Copied because the name belongs to the record, while the path is still needed after it
        // is destroyed.
        std::string path = condition->name;
        QXConditionDestroy(condition);
        EXPECT_FALSE(exists(path));

        sync_condition *local = QXConditionCreateWithRandomName(e.env, nullptr, 2, 1, 22);
        ASSERT_NE(local, nullptr);
        QXConditionDestroy(local);
        EXPECT_EQ(QXConditionCreateWithRandomName(nullptr, nullptr, 2, 1, 22), nullptr);
    }));
}

TEST(Condition, FailedCreationsReleaseEverything)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void([] {
        testsupport::reset_alloc();
        thread_env *env = QXNewThreadEnv(testsupport::test_allocate, testsupport::test_release);
        ASSERT_NE(env, nullptr);
        // The environment is made by hand here to use the counting allocator, so the directory has
        // to be created and the record removed by the test itself.
        QXCreateSyncDir(env);
        std::string name = unique("nomem");
        sem_t raw;
        struct Case {
            const char *name;
            void *raw;
            int32_t kind, backend;
        } cases[] = {{name.c_str(), nullptr, 0, 21}, {nullptr, nullptr, 0, 22}, {nullptr, nullptr, 0, 23},
                     {name.c_str(), nullptr, 2, 24}, {nullptr, &raw, 1, 24}};
        for (const Case &c : cases) {
            // Taken anew for each case and after the environment was made, so the environment's
            // own allocations do not count as leaks.
            int64_t base = testsupport::alloc_stats().live;
            int descriptors = open_descriptor_count();
            for (int64_t fail = 1; fail <= 5; fail++) {
                // Makes the allocation with that number from now on fail: with 12 calls so far and
                // fail at 2, call 14 fails. Each round thus breaks the creation one step later.
                testsupport::alloc_stats().fail_at = testsupport::alloc_stats().calls + fail;
                sync_condition *condition = QXConditionCreate(
                    env, c.name, c.name ? static_cast<int64_t>(std::strlen(c.name)) : 0, c.raw, c.kind, 1, c.backend);
                // Switched off at once, so that destroying the condition and the test's later
                // allocations are not hit.
                testsupport::alloc_stats().fail_at = 0;
                // A creation that needs fewer allocations than fail succeeds; it is then destroyed
                // and has to leave as little behind as a failed one.
                if (condition)
                    QXConditionDestroy(condition);
                EXPECT_EQ(testsupport::alloc_stats().live, base) << c.backend << " fail " << fail;
                EXPECT_EQ(open_descriptor_count(), descriptors) << c.backend << " fail " << fail;
                EXPECT_FALSE(exists(in_dir(name)));
                EXPECT_FALSE(exists("/dev/shm/sem." + name));
            }
        }
        QXDestroyThreadEnv(env);
        // With the environment gone too, nothing at all may be left, which also covers what it
        // held for the conditions.
        EXPECT_EQ(testsupport::alloc_stats().live, 0);
        QXRemoveSyncObjectRecord();
    }));
}

} // namespace
