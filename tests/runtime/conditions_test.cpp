/*
 * Tests the FIFO, pipe, pthread and semaphore conditions through their common interface, mostly in
 * child processes, so that changes to process-wide state such as the allocator or the user stay
 * there. The helper make gives a waiter and, for a FIFO, a second object that signals it. Tables
 * set out how each kind keeps or consumes signals and which exception each misuse gives. Further
 * tests cover waiting on several conditions, raw objects and descriptors, names and ownership of
 * files, and the base classes.
 */
#include "runtime/QXLists/exceptions.h"
#include "runtime/QXThreads/exceptions.h"
#include "runtime/QXThreads/fifo_condition.h"
#include "runtime/QXThreads/mutex_handle.h"
#include "runtime/QXThreads/multiple_condition_wait.h"
#include "runtime/QXThreads/pipe_condition.h"
#include "runtime/QXThreads/pthread_condition.h"
#include "runtime/QXThreads/semaphore_condition.h"
#include "runtime/QXThreads/threads_factory.h"

#include "expect_thrown.h"
#include "shared_list.h"
#include "support/child.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <semaphore.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <typeinfo>
#include <unistd.h>

namespace {

using namespace QXThreads;
using runtimetest::expect_thrown;
using runtimetest::own_name;
using Conditions = QXLists::QXList<QXCondition *>;

// The FIFO of a test: under "/tmp/VeloTrix", its name carrying the pid.
std::string fifo_name(std::string const &suffix) { return "tmp/VeloTrix/" + own_name(suffix); }

// The body returns void, so it may use ASSERT checks; such a check leaves the body alone, and the
// result of the child is what the parent tests.
void in_child(std::function<void()> const &body) { EXPECT_CHILD_OK(testsupport::run_in_child_void(body)); }

// A condition of each kind and, for the FIFO, the writer that signals it.
struct Pair {
    // Declared before the signaller and so destroyed after it: the opener of a FIFO goes first,
    // then the creator, which removes the file.
    std::unique_ptr<QXCondition> waiter;
    std::unique_ptr<QXCondition> signaller; // the waiter itself but for the FIFO
    // Callers signal through this and need not know the kind. The waiter must exist when there is
    // no signaller.
    QXCondition &signal() { return signaller ? *signaller : *waiter; }
};

// Both objects come from the factory as plain pointers and are owned by the pair from then on.
Pair make(_qxcondition kind, _qxcondreset reset, std::string const &suffix)
{
    QXThreadsFactory factory;
    Pair pair;
    std::string name = kind == QXFIFOCONDITION ? fifo_name(suffix) : own_name(suffix);
    // The waiter has to come first, because opening a FIFO that does not exist fails.
    pair.waiter.reset(factory.CreateCondition(name, reset, kind));
    if (kind == QXFIFOCONDITION)
        pair.signaller.reset(factory.OpenCondition(name, reset, kind));
    return pair;
}

// Signal, time-out and reset by kind: consumed signals, kept signals, and a
// thread condition's signal that finds no waiter is lost.
TEST(Conditions, SignalledTimedOutConsumedOrKept)
{
    // The two flags are the expected answers of the first and second wait after one signal. The
    // semaphore rows are alike, since a semaphore consumes its signal even with manual reset.
    struct Row {
        _qxcondition kind;
        _qxcondreset reset;
        bool kept_without_waiter; // a signal given before the wait counts
        bool kept_after_wait;     // a second wait still sees it
    } rows[] = {
        {QXFIFOCONDITION, QXAUTORESET, true, false},     {QXFIFOCONDITION, QXMANUALRESET, true, true},
        {QXPIPECONDITION, QXAUTORESET, true, false},     {QXPIPECONDITION, QXMANUALRESET, true, true},
        {QXPTHREADCONDITION, QXAUTORESET, false, false}, {QXSEMAPHORECONDITION, QXAUTORESET, true, false},
        {QXSEMAPHORECONDITION, QXMANUALRESET, true, false},
    };
    for (Row const &row : rows) {
        SCOPED_TRACE(testing::Message() << "kind " << row.kind << " reset " << row.reset);
        // Each row has a child of its own, so no condition or pending signal passes from one row
        // to the next.
        in_child([&] {
            Pair pair = make(row.kind, row.reset, "sig");
            ASSERT_TRUE(pair.waiter && pair.waiter->OkQ());
            EXPECT_EQ(pair.waiter->GetType(), row.kind);
            // The starting count has to be used up first, or the wait below that expects no signal
            // would succeed.
            if (row.kind == QXSEMAPHORECONDITION) { // signalled once from the start
                EXPECT_TRUE(pair.waiter->Wait(0));
            }
            // Time-outs are in microseconds, so this waits for 20 milliseconds.
            EXPECT_FALSE(pair.waiter->Wait(20000));
            pair.signal().Signal();
            EXPECT_EQ(pair.waiter->Wait(20000), row.kept_without_waiter);
            // A second wait can succeed only if the signal was kept in the first place, hence both
            // flags. A time-out of 0 asks without waiting.
            EXPECT_EQ(pair.waiter->Wait(0), row.kept_after_wait && row.kept_without_waiter);
            // Clears what a manual reset condition still holds, so the threaded part below starts
            // without a signal.
            pair.waiter->Reset();
            if (row.kind != QXSEMAPHORECONDITION) {
                EXPECT_FALSE(pair.waiter->PendingQ());
            }
            // A signal given while another thread waits ends the wait.
            std::atomic<bool> done{false};
            // The signal is repeated every 5 milliseconds because a pthread condition loses one
            // given before the wait has begun; a single signal could come too early.
            std::thread signaller([&] {
                while (!done) {
                    pair.signal().Signal();
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
            });
            // The limit of ten seconds only keeps a broken wait from hanging the run.
            EXPECT_TRUE(pair.waiter->Wait(10000000));
            // The flag must be set before the join, since the thread loops until it sees it.
            done = true;
            signaller.join();
        });
    }
}

TEST(Conditions, ThreeHundredSignalsOnAPipeAndAFifo)
{
    in_child([] {
        Pair pipe_pair = make(QXPIPECONDITION, QXAUTORESET, "p300");
        // One wait with automatic reset takes up to 256 signals in a single read. Of 300, the
        // first wait takes 256 and the second 44, and the third finds none.
        for (int i = 0; i < 300; i++)
            pipe_pair.signal().Signal();
        EXPECT_TRUE(pipe_pair.waiter->Wait(0));    // 256
        EXPECT_TRUE(pipe_pair.waiter->PendingQ()); // nothing consumed
        EXPECT_TRUE(pipe_pair.waiter->Wait(0));    // the other 44
        EXPECT_FALSE(pipe_pair.waiter->Wait(1000));
        for (int i = 0; i < 300; i++)
            pipe_pair.signal().Signal();
        // Reset of a pipe empties it completely, even with more signals than one read takes.
        pipe_pair.waiter->Reset();
        EXPECT_FALSE(pipe_pair.waiter->PendingQ());

        Pair fifo = make(QXFIFOCONDITION, QXAUTORESET, "f300");
        for (int i = 0; i < 300; i++)
            fifo.signal().Signal();
        // A FIFO differs from the pipe above: 300 - 256 = 44 signals outlast its Reset, and the
        // wait after it takes them.
        fifo.waiter->Reset(); // one read of 256
        EXPECT_TRUE(fifo.waiter->PendingQ());
        EXPECT_TRUE(fifo.waiter->Wait(0));
        EXPECT_FALSE(fifo.waiter->PendingQ());
    });
}

TEST(Conditions, ManualResetKeepsTheSignalUntilReset)
{
    // Only these two kinds keep a signal through a wait when the reset is manual.
    for (_qxcondition kind : {QXPIPECONDITION, QXFIFOCONDITION}) {
        in_child([kind] {
            Pair pair = make(kind, QXMANUALRESET, "manual");
            pair.signal().Signal();
            // Several waits in a row show that none of them consumes the signal.
            for (int i = 0; i < 5; i++)
                EXPECT_TRUE(pair.waiter->Wait(0));
            pair.waiter->Reset();
            EXPECT_FALSE(pair.waiter->Wait(0));
            EXPECT_EQ(pair.waiter->GetReset(), QXMANUALRESET);
        });
    }
}

TEST(Conditions, PendingQTakesNothingAway)
{
    in_child([] {
        Pair semaphore = make(QXSEMAPHORECONDITION, QXAUTORESET, "pend");
        EXPECT_TRUE(semaphore.waiter->PendingQ()); // takes the count and posts it again
        // This wait succeeds only if the query above gave the count back; afterwards the count is
        // zero and nothing is pending.
        EXPECT_TRUE(semaphore.waiter->Wait(0));
        EXPECT_FALSE(semaphore.waiter->PendingQ());
        Pair thread = make(QXPTHREADCONDITION, QXAUTORESET, "pend");
        // A pthread condition stores no signal, so it has nothing to report.
        EXPECT_FALSE(thread.waiter->PendingQ());
    });
}

// The creator waits, a process that opened the FIFO signals.
TEST(Conditions, AFifoIsSignalledAcrossAFork)
{
    in_child([] {
        QXThreadsFactory factory;
        std::string name = fifo_name("fork");
        std::unique_ptr<QXCondition> waiter(factory.CreateCondition(name, QXAUTORESET, QXFIFOCONDITION));
        ASSERT_TRUE(waiter && waiter->OkQ());
        // Output still buffered at the fork would exist in both processes and could be written
        // twice.
        std::fflush(nullptr);
        pid_t other = fork();
        if (other == 0) {
            // The child opens the FIFO by name and does not use its copy of the waiter, so the
            // signal passes through the file system name.
            QXCondition *opened = factory.OpenCondition(name, QXAUTORESET, QXFIFOCONDITION);
            opened->Signal();
            // Leaves without running destructors, so the child's copy of the waiter does not
            // remove the FIFO while the parent still waits on it.
            _exit(0);
        }
        EXPECT_TRUE(waiter->Wait(10000000));
        int status = 0;
        // Collects the child and shows that opening and signalling went through without an
        // exception.
        waitpid(other, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        // Destroying the creator removes the file. The name has no leading slash, so the path
        // checked is "/" + name.
        waiter.reset();
        EXPECT_FALSE(runtimetest::exists("/" + name));
    });
}

// Only the creator records and removes its FIFO; an opener takes nothing
// but a FIFO and never a symlink.
TEST(Conditions, AFifoOpenerTakesOnlyARealFifoAndRecordsNothing)
{
    in_child([] {
        QXThreadsFactory factory;
        std::string name = fifo_name("opener");
        std::unique_ptr<QXCondition> waiter(factory.CreateCondition(name, QXAUTORESET, QXFIFOCONDITION));
        std::unique_ptr<QXCondition> opener(factory.OpenCondition(name, QXAUTORESET, QXFIFOCONDITION));
        // The factory returns the base type; the cast reaches the helper, where the recorded name
        // is kept.
        auto *helper = static_cast<QXFifoCondition *>(opener.get())->helper;
        EXPECT_TRUE(helper->recordname.empty());
        EXPECT_FALSE(static_cast<QXFifoCondition *>(waiter.get())->helper->recordname.empty());
        // The opener goes while the creator lives, and the file must still be there, or later
        // openers would find nothing.
        opener.reset();
        EXPECT_TRUE(runtimetest::exists("/" + name));

        std::string link = fifo_name("fifolink");
        // The link points at a working FIFO, so only the link itself can be the reason for the
        // refusal.
        ASSERT_EQ(symlink(("/" + name).c_str(), ("/" + link).c_str()), 0);
        // The delete matters only if the open succeeds against expectation; then the object is
        // freed and the missing exception is reported.
        expect_thrown<QXExceptions::QXOSAPIException>(
            "Open error.", [&] { delete factory.OpenCondition(link, QXAUTORESET, QXFIFOCONDITION); });
        // No condition owns the link or the plain file below, so the test removes them itself.
        unlink(("/" + link).c_str());

        std::string plain = fifo_name("plainfile");
        // A regular file could be opened for writing, so the refusal must come from a check of the
        // file's type.
        runtimetest::make_file("/" + plain, "");
        expect_thrown<QXExceptions::QXOSAPIException>(
            "Open error.", [&] { delete factory.OpenCondition(plain, QXAUTORESET, QXFIFOCONDITION); });
        unlink(("/" + plain).c_str());

        // A copy in mode QXOPEN opens the source's FIFO for writing.
        QXFifoCondition writer(*static_cast<QXFifoCondition *>(waiter.get()), QXAUTORESET, QXOPEN);
        writer.Signal();
        // The signal arrives at the original waiter, so the copy writes to the same FIFO.
        EXPECT_TRUE(waiter->Wait(1000000));
    });
}

TEST(Conditions, MultipleWaits)
{
    in_child([] {
        QXThreadsFactory factory;
        // These arrays own the conditions; the lists below hold plain pointers and are declared
        // later, so they go first.
        std::unique_ptr<QXCondition> pipes[3], threads[2], semaphores[2];
        for (auto &each : pipes)
            each.reset(factory.CreateUnnamedCondition(QXAUTORESET, QXPIPECONDITION));
        for (auto &each : threads)
            each.reset(factory.CreateUnnamedCondition(QXAUTORESET, QXPTHREADCONDITION));
        for (int i = 0; i < 2; i++)
            semaphores[i].reset(factory.CreateCondition(own_name("multi" + std::to_string(i)), QXAUTORESET,
                                                        QXSEMAPHORECONDITION));

        Conditions list;
        for (auto &each : pipes)
            list.push_back(each.get());
        // With no signal and a time-out of 0 the answer is a null pointer, not an exception.
        EXPECT_EQ(QXMultipleConditionWait(list, 0), nullptr);
        // Two are signalled at once, and the first in list order is returned, here pipes[1] and
        // not pipes[2].
        pipes[1]->Signal();
        pipes[2]->Signal();
        EXPECT_EQ(QXMultipleConditionWait(list, 0), pipes[1].get());
        EXPECT_EQ(QXMultipleConditionWait(list, 1000), pipes[1].get()); // nothing consumed
        EXPECT_TRUE(pipes[1]->PendingQ());

        Conditions mixed;
        // The type is checked before any waiting, so the mixture is refused although neither
        // condition is signalled.
        mixed.push_back(pipes[0].get());
        mixed.push_back(threads[0].get());
        expect_thrown<QXExceptions::QXBadArgumentException>("All condition objects must be of the same type.",
                                                            [&] { QXMultipleConditionWait(mixed, 0); });
        // An empty list has no front element to take the type from, and the list's own exception
        // reaches the caller.
        Conditions empty;
        expect_thrown<QXLists::QXListEmptyException>("Unable to return front value.",
                                                     [&] { QXMultipleConditionWait(empty, 0); });
        // A plain base object answers type 0, which is none of the four kinds.
        QXCondition base;
        Conditions unsupported;
        unsupported.push_back(&base);
        expect_thrown<QXExceptions::QXBadArgumentException>("Found unsupported condition.",
                                                            [&] { QXMultipleConditionWait(unsupported, 0); });

        // Semaphores start signalled; a time-out of 0 looks at none of them.
        Conditions counted;
        for (auto &each : semaphores)
            counted.push_back(each.get());
        EXPECT_EQ(QXMultipleConditionWait(counted, 0), nullptr);
        // Unlike the pipes above, a semaphore gives up its count when it is reported. The same
        // call therefore returns the first, then the second, and then nothing once both counts are
        // used.
        EXPECT_EQ(QXMultipleConditionWait(counted, 1000), semaphores[0].get());
        EXPECT_EQ(QXMultipleConditionWait(counted, 1000), semaphores[1].get());
        EXPECT_EQ(QXMultipleConditionWait(counted, 2000), nullptr);

        Conditions waited;
        for (auto &each : threads)
            waited.push_back(each.get());
        // A thread condition keeps no signal, so a pass of Wait(0) sees
        // only one given during its own short wait: unsignalled, the
        // passes run out the time.
        EXPECT_EQ(QXMultipleConditionWait(waited, 20000), nullptr);
    });
}

TEST(Conditions, ThreadConditionsKeepNoSignalAndWaitFromNow)
{
    in_child([] {
        QXThreadsFactory factory;
        std::unique_ptr<QXCondition> condition(factory.CreateUnnamedCondition(QXAUTORESET, QXPTHREADCONDITION));
        // Nobody is waiting yet, so this signal must have no effect on the waits below.
        condition->Signal();
        EXPECT_FALSE(condition->Wait(0));
        // A steady clock is not moved by changes of the system time, so the measured wait is
        // reliable.
        auto started = std::chrono::steady_clock::now();
        // 300000 microseconds are the 300 milliseconds compared below.
        EXPECT_FALSE(condition->Wait(300000));
        // The deadline is now plus the time-out, not a whole second before.
        EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
        // The raw object shares the helper.
        void *raw = condition->GetRawObject();
        std::unique_ptr<QXCondition> shared(factory.CreateConditionFromRawObject(raw, QXAUTORESET, QXPTHREADCONDITION));
        auto *helper = static_cast<QXPthreadConditionHelper *>(raw);
        // The three references belong to the first condition, the pointer from GetRawObject and
        // the second condition.
        EXPECT_EQ(helper->refcount, 3);
        // The raw pointer has no destructor to give its reference back, so the test does it,
        // leaving one for each of the two conditions.
        helper->refcount--; // the reference GetRawObject handed out
    });
}

// Every failure of the conditions with its class and message.
TEST(Conditions, FailureTable)
{
    in_child([] {
        QXThreadsFactory factory;
        std::string fifo = fifo_name("exists");
        // Stays alive throughout the test, because several rows need a FIFO that exists: the
        // copies in a wrong mode and the creation that must fail.
        std::unique_ptr<QXCondition> existing(factory.CreateCondition(fifo, QXAUTORESET, QXFIFOCONDITION));
        using Bad = QXExceptions::QXBadArgumentException;
        using NotReady = QXExceptions::QXObjectNotReadyException;
        using OS = QXExceptions::QXOSAPIException;
        // Each row carries its own check, so one table can hold failures of different exception
        // classes.
        struct Row {
            char const *message;
            std::function<void()> operation;
            std::function<void(char const *, std::function<void()> const &)> expect;
        };
        // Each name holds one instance of the template as a function pointer, which the table
        // stores as a std::function.
        auto bad = expect_thrown<Bad>;
        auto not_ready = expect_thrown<NotReady>;
        auto os = expect_thrown<OS>;
        // The root class itself, not a member of the family.
        auto root = [](char const *message, std::function<void()> const &operation) {
            try {
                operation();
                ADD_FAILURE() << "nothing thrown";
            } catch (QXExceptions::QXException &e) {
                // Catching by reference also accepts derived classes, so the exact type is
                // compared as well.
                EXPECT_EQ(typeid(e), typeid(QXExceptions::QXException));
                EXPECT_EQ(e.message, message);
            }
        };
        // Default construction makes no helper, and the operations in the table must report that
        // instead of using one.
        QXFifoCondition no_fifo;
        QXPipeCondition no_pipe;
        QXPthreadCondition no_thread;
        QXSemaphoreCondition no_semaphore;
        // The casts of null pointers choose between the constructor taking a name and the one
        // taking a raw object. A FIFO without a helper throws a bad argument from Signal but a
        // not-ready exception from its other operations.
        Row rows[] = {
            {"Mode argument cannot be QXCREATEFROMRAW or QXOPEN.",
             [&] { delete factory.OpenCondition("p", QXAUTORESET, QXPIPECONDITION); }, bad},
            {"Mode argument cannot be QXCREATEFROMRAW or QXOPEN.", [] { QXPipeCondition c("p", QXAUTORESET, QXCREATEFROMRAW); }, bad},
            {"Mode argument cannot be QXCREATEIFNOTEXIST or QXCREATEFROMRAW.",
             [&] { QXFifoCondition c(*static_cast<QXFifoCondition *>(existing.get()), QXAUTORESET, QXCREATEIFNOTEXIST); }, bad},
            {"Mode argument cannot be QXCREATEIFNOTEXIST or QXCREATEFROMRAW.",
             [&] { QXFifoCondition c(*static_cast<QXFifoCondition *>(existing.get()), QXAUTORESET, QXCREATEFROMRAW); }, bad},
            {"Name cannot be a NULL pointer.", [] { QXFifoCondition c(static_cast<char const *>(nullptr), QXAUTORESET); }, bad},
            {"Raw pointer cannot be a NULL pointer.", [] { QXFifoCondition c(static_cast<void *>(nullptr), QXAUTORESET, QXCREATE); }, bad},
            {"Name argument cannot be a NULL pointer.", [] { QXSemaphoreCondition c(static_cast<char const *>(nullptr), QXAUTORESET); }, bad},
            {"Raw argument cannot be a NULL pointer.", [] { QXPthreadCondition c(static_cast<void *>(nullptr), QXAUTORESET, QXCREATE); }, bad},
            {"Mkfifo error.", [&] { delete factory.CreateConditionIfNotExist(fifo, QXAUTORESET, QXFIFOCONDITION); }, os},
            {"Open error.", [&] { delete factory.OpenCondition(fifo_name("missing"), QXAUTORESET, QXFIFOCONDITION); }, os},
            {"Fifo condition helper not ready.", [&] { no_fifo.Signal(); }, bad},
            {"Fifo condition helper does not exist.", [&] { no_fifo.Wait(0); }, not_ready},
            {"Fifo condition helper does not exist.", [&] { no_fifo.Reset(); }, not_ready},
            {"Fifo condition helper does not exist.", [&] { no_fifo.PendingQ(); }, not_ready},
            {"Fifo condition helper does not exist.", [&] { no_fifo.GetRawObject(); }, not_ready},
            {"Pipe condition helper does not exist.", [&] { no_pipe.Signal(); }, not_ready},
            {"Pipe condition helper does not exist.", [&] { no_pipe.Wait(0); }, not_ready},
            {"Pipe condition helper does not exist.", [&] { no_pipe.Reset(); }, not_ready},
            {"Pipe condition helper does not exist.", [&] { no_pipe.PendingQ(); }, not_ready},
            {"Pipe condition helper does not exist.", [&] { no_pipe.GetRawObject(); }, not_ready},
            {"Pthread condition helper does not exist.", [&] { no_thread.Signal(); }, not_ready},
            {"Pthread condition helper does not exist.", [&] { no_thread.Wait(0); }, not_ready},
            {"Pthread condition helper does not exist.", [&] { no_thread.GetRawObject(); }, not_ready},
            {"Semaphore condition helper does not exist.", [&] { no_semaphore.Signal(); }, not_ready},
            {"Semaphore condition helper does not exist.", [&] { no_semaphore.Wait(0); }, not_ready},
            {"Semaphore condition helper does not exist.", [&] { no_semaphore.GetRawObject(); }, not_ready},
            {"Unsupported condition type.", [&] { factory.CreateConditionFromRawObject(nullptr, QXAUTORESET, static_cast<_qxcondition>(0)); }, root},
            {"Unsupported condition type.", [&] { factory.CreateCondition("x", QXAUTORESET, static_cast<_qxcondition>(5)); }, root},
            {"Unsupported condition type.", [&] { factory.CreateUnnamedCondition(QXAUTORESET, static_cast<_qxcondition>(5)); }, root},
        };
        // The message is put in the trace because many rows differ only in their operation.
        for (Row const &row : rows) {
            SCOPED_TRACE(row.message);
            row.expect(row.message, row.operation);
        }
        // The kinds without a reset mode answer 0, the others theirs; a
        // default FIFO or pipe condition has 2.
        EXPECT_EQ(no_fifo.GetReset(), 2);
        EXPECT_EQ(no_pipe.GetReset(), 2);
        EXPECT_EQ(no_thread.GetReset(), 0);
        // One true answer would make the whole expression true, so this demands false from all
        // four.
        EXPECT_FALSE(no_fifo.OkQ() || no_pipe.OkQ() || no_thread.OkQ() || no_semaphore.OkQ());
        // Without a helper a pthread condition answers this query, while FIFO and pipe conditions
        // throw, which is why the table has no such row for it.
        EXPECT_FALSE(no_thread.PendingQ());
    });
}

// Auto-reset reads that find no signal although the descriptor polled
// readable: the end of a socket whose peer has gone (the read answers 0)
// and a directory (the read fails). Raw descriptors stay the test's.
TEST(Conditions, AutoResetReadsThatFindNoSignal)
{
    in_child([] {
        int ends[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
        // With its peer closed the remaining end polls readable, and a read returns 0 for the end
        // of the stream.
        close(ends[1]);
        // A directory can be opened for reading, but read on its descriptor fails.
        int directory = open("/", O_RDONLY | O_DIRECTORY);
        ASSERT_GE(directory, 0);
        // A raw pipe is an array of two descriptors. Only waiting is tested, so the same
        // descriptor fills both places.
        int pipe_ended[2] = {ends[0], ends[0]};
        int pipe_directory[2] = {directory, directory};
        QXFifoCondition fifo_ended(static_cast<void *>(&ends[0]), QXAUTORESET, QXCREATEFROMRAW);
        QXFifoCondition fifo_directory(static_cast<void *>(&directory), QXAUTORESET, QXCREATEFROMRAW);
        QXPipeCondition ended(static_cast<void *>(pipe_ended), QXAUTORESET, QXCREATEFROMRAW);
        QXPipeCondition in_directory(static_cast<void *>(pipe_directory), QXAUTORESET, QXCREATEFROMRAW);
        using Failed = QXThreads::QXConditionWaitException;
        // A read of 0 and a failed read have different messages, and each is checked for both a
        // FIFO and a pipe.
        expect_thrown<Failed>("Fifo condition detected read of 0 during auto reset.", [&] { fifo_ended.Wait(0); });
        expect_thrown<Failed>("Fifo condition detected unrecoverable error during auto reset.",
                              [&] { fifo_directory.Wait(0); });
        expect_thrown<Failed>("Pipe condition detected read of 0 during auto reset.", [&] { ended.Wait(0); });
        expect_thrown<Failed>("Pipe condition detected unrecoverable error during auto reset.",
                              [&] { in_directory.Wait(0); });
        // A drained pipe whose writer has gone is not readable: no signal.
        int drained[2];
        ASSERT_EQ(pipe(drained), 0);
        // Closing the only writer of an empty pipe leaves a hang-up but nothing to read, so the
        // wait must report no signal and not throw as the socket does.
        close(drained[1]);
        // The closed descriptor is replaced, so the array handed over again names two open ones.
        drained[1] = directory;
        QXPipeCondition gone(static_cast<void *>(drained), QXAUTORESET, QXCREATEFROMRAW);
        EXPECT_FALSE(gone.Wait(1000));
        // Wrapping raw descriptors does not hand them over, so they are closed here, each once,
        // although some stand twice in the arrays.
        close(drained[0]);
        close(directory);
        close(ends[0]);
    });
}

TEST(Conditions, FailedAllocationsNameTheHelper)
{
    // The row with the null raw pointer still expects the allocation message, so the helper is
    // allocated before the pointer is looked at.
    struct Row {
        char const *message;
        std::function<void()> make;
    } rows[] = {
        {"Unable to allocate space for new fifo condition helper.", [] { QXFifoCondition c("x", QXAUTORESET); }},
        {"Unable to allocate space for a new pipe condition helper.", [] { QXPipeCondition c("x", QXAUTORESET); }},
        {"Unable to allocate psace for a new pipe condition helper.",
         [] { QXPipeCondition c(static_cast<void *>(nullptr), QXAUTORESET, QXCREATEFROMRAW); }},
        {"Unable to create new pthread condition helper.", [] { QXPthreadCondition c("x", QXAUTORESET); }},
        {"Unable to allocate space for new semaphore condition helper.", [] { QXSemaphoreCondition c("x", QXAUTORESET); }},
        {"Unable to allcoate new random string.",
         [] { QXThreadsFactory().CreateUnnamedCondition(QXAUTORESET, QXPIPECONDITION); }},
    };
    for (Row const &row : rows) {
        SCOPED_TRACE(row.message);
        // The allocator belongs to the whole process, so it is replaced in a child for each row
        // and never has to be put back.
        in_child([&] {
            // Refuses every request, so the first allocation an operation makes through it decides
            // the message.
            QXMemoryAllocator::QXObject::SetAllocator([](uint64_t) -> void * { return nullptr; });
            expect_thrown<QXExceptions::QXOutOfMemoryException>(row.message, row.make);
        });
    }
}

// Unnamed semaphores are made exclusively: a planted one is never shared.
TEST(Conditions, UnnamedSemaphoreConditionsAreNew)
{
    in_child([] {
        QXThreadsFactory factory;
        delete factory.CreateHandle(own_name("warm"), QXPTHREADMUTEX);
        // The same seed is set again before the second creation, so rand repeats its sequence and
        // the second condition must still end up with another name.
        std::srand(static_cast<unsigned>(getpid()));
        std::unique_ptr<QXCondition> first(factory.CreateUnnamedCondition(QXAUTORESET, QXSEMAPHORECONDITION));
        ASSERT_TRUE(first && first->OkQ());
        // The name is copied while the first condition lives, and that condition keeps its
        // semaphore during the second creation.
        std::string taken = static_cast<QXSemaphoreCondition *>(first.get())->helper->ipcname;
        std::srand(static_cast<unsigned>(getpid()));
        std::unique_ptr<QXCondition> second(factory.CreateUnnamedCondition(QXAUTORESET, QXSEMAPHORECONDITION));
        ASSERT_TRUE(second && second->OkQ());
        EXPECT_NE(static_cast<QXSemaphoreCondition *>(second.get())->helper->ipcname, taken);
        // Each new semaphore starts with a count of one. If the two shared one, the first wait
        // would take it and the second would find nothing.
        EXPECT_TRUE(first->Wait(0));
        EXPECT_TRUE(second->Wait(0));
    });
}

// Where the root directory takes no new entry, every FIFO try fails.
TEST(Conditions, UnnamedFifosFailWhereTheRootDirectoryIsClosed)
{
    // Only root may change to another user this way, so the test is skipped otherwise.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs to run as root to drop to another user";
    in_child([] {
        // The group has to be changed before the user, because the process loses the right to do
        // it once it is no longer root. The child keeps the test program itself from losing its
        // rights.
        ASSERT_EQ(setgid(65534), 0);
        ASSERT_EQ(setuid(65534), 0);
        QXThreadsFactory factory;
        // No kind is given, so the default is used. When no name can be created the factory
        // answers with a null pointer and does not throw.
        EXPECT_EQ(factory.CreateUnnamedCondition(QXAUTORESET), nullptr);
    });
}

} // namespace

namespace {

// The bases of the handles and conditions answer nothing; GetIPCName forms
// "/" + name once.
TEST(Conditions, BaseClassesAnswerNothingAndNameOnce)
{
    QXThreads::QXCondition condition;
    // The base versions of Signal and Reset do nothing and must not throw.
    condition.Signal();
    condition.Reset();
    EXPECT_FALSE(condition.Wait(0));
    EXPECT_EQ(condition.GetRawObject(), nullptr);
    // Zero is outside the supported kinds, as the factory's failure for type 0 shows.
    EXPECT_EQ(condition.GetType(), 0);
    EXPECT_EQ(condition.GetReset(), 0);
    EXPECT_FALSE(condition.OkQ());
    EXPECT_FALSE(condition.PendingQ());
    QXThreads::QXUnixCondition unix_condition;
    // Before a name has been given, the answer is empty and has no slash.
    EXPECT_EQ(unix_condition.GetIPCName(), "");
    EXPECT_EQ(unix_condition.GetIPCName("first"), "/first");
    // The first name stays: a later argument is ignored, for both the pointer and the string form.
    EXPECT_EQ(unix_condition.GetIPCName(std::string("second")), "/first");
    QXThreads::QXUnixCondition other;
    // Assignment carries the formed name over, slash included, and does not put a second slash
    // before it.
    other = unix_condition;
    EXPECT_EQ(other.ipcname, "/first");

    QXThreads::QXMutexHandle handle;
    // Joined with ||, so a single true answer from the base handle would fail the check.
    EXPECT_FALSE(handle.Lock() || handle.Unlock() || handle.OkQ());
    QXThreads::QXUnixMutexHandle unix_handle;
    EXPECT_FALSE(unix_handle.OkQ());
    // The handles form and keep their name by the same rule as the conditions.
    EXPECT_EQ(unix_handle.GetIPCName("name"), "/name");
    EXPECT_EQ(unix_handle.GetIPCName("other"), "/name");
    QXThreads::QXUnixMutexHandle copied;
    copied = unix_handle;
    EXPECT_EQ(copied.GetIPCName(), "/name");
}

} // namespace
