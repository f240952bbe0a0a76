/*
 * Checks how a body picked from a threadable object runs on another thread, and how its result,
 * its end and a stop request pass between threads. A test sets threadmember before it builds the
 * thread, since the new thread may need it at once, and Join then hands back what the body
 * returned. Objects are declared ahead of the threads that use them, so they are still alive while
 * a thread is being destroyed.
 */
#include "runtime/QXThreads/run_threadable_object.h"
#include "runtime/QXThreads/threads_factory.h"

#include "expect_thrown.h"
#include "support/child.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <dlfcn.h>
#include <stdexcept>
#include <thread>

namespace {

using namespace QXThreads;

// Only the address matters: a matching pointer shows that the result came from Thread1.
int g_value = 0;

// Runs the body it is given in Thread1 and Thread4; the others stay the
// base class's.
class Runner : public QXThreadableObject {
public:
    void *Thread1() override
    {
        runs++;
        return &g_value;
    }
    void *Thread4() override
    {
        // The delay gives a caller that fails to wait time to find finished still false.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        finished = true;
        return &finished;
    }
    std::atomic<int> runs{0};
    std::atomic<bool> finished{false};
};

class Thrower : public QXThreadableObject {
public:
    void *Thread2() override { throw std::runtime_error("body failed"); }
};

TEST(Threads, JoinTwiceGivesTheSameValueAndOnlyTheFirstJoins)
{
    Runner runner;
    runner.threadmember = &QXThreadableObject::Thread1;
    QXUnixThread thread(&runner);
    EXPECT_TRUE(thread.StartedQ());
    EXPECT_EQ(thread.Join(), &g_value);
    EXPECT_TRUE(thread.joined);
    EXPECT_FALSE(thread.StartedQ());
    // A second system join of the same id would be undefined; the stored
    // value comes back without one.
    thread.threadid = pthread_t{};
    EXPECT_EQ(thread.Join(), &g_value);
    EXPECT_EQ(runner.runs, 1);
}

TEST(Threads, BodiesThatAreNotOverriddenReturnNull)
{
    // Thread1 and Thread4 are left out because Runner overrides them.
    for (auto member : {&QXThreadableObject::Thread2, &QXThreadableObject::Thread3, &QXThreadableObject::Thread5,
                        &QXThreadableObject::Thread6, &QXThreadableObject::Thread7, &QXThreadableObject::Thread8,
                        &QXThreadableObject::Thread9, &QXThreadableObject::Thread10}) {
        Runner runner;
        runner.threadmember = member;
        QXUnixThread thread(&runner);
        EXPECT_EQ(thread.Join(), nullptr);
        EXPECT_EQ(runner.runs, 0);
    }
}

TEST(Threads, TheOverrideRunsThroughTheVirtualTable)
{
    Runner runner;
    // The pointer names the base class's member, but a call through it dispatches virtually and
    // reaches Runner's override.
    runner.threadmember = &QXThreadableObject::Thread1;
    EXPECT_EQ(RunThreadableObject(&runner), &g_value);
    EXPECT_EQ(RunThreadableObject(nullptr), nullptr);
    // threadmember is never set here, and the answer is null, as for a null object.
    Runner unselected;
    EXPECT_EQ(RunThreadableObject(&unselected), nullptr);
}

TEST(Threads, CreateThreadVarReturnsAfterTheThreadHasEnded)
{
    Runner runner;
    runner.threadmember = &QXThreadableObject::Thread4;
    QXThreadsFactory factory;
    QXThread value = factory.CreateThreadVar(&runner);
    // Nothing in the test has joined yet, so CreateThreadVar itself must have waited out the 100
    // ms.
    EXPECT_TRUE(runner.finished);
    EXPECT_TRUE(value.StartedQ());
    // The body returned &finished, but the value handed back does not carry that result.
    EXPECT_EQ(value.Join(), nullptr);

    std::atomic<bool> ran{false};
    QXThread plain = factory.CreateThreadVar(
        [](void *flag) -> void * {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            static_cast<std::atomic<bool> *>(flag)->store(true);
            return nullptr;
        },
        &ran);
    EXPECT_TRUE(ran);
    EXPECT_TRUE(plain.StartedQ());
}

TEST(Threads, DeletingAThreadNeverJoinedWaitsForIt)
{
    Runner runner;
    runner.threadmember = &QXThreadableObject::Thread4;
    QXThreadsFactory factory;
    QXThread *thread = factory.CreateThread(&runner);
    ASSERT_NE(thread, nullptr);
    // This delete is the only wait. Were it to return early, runner could be destroyed while
    // Thread4 still writes to it.
    delete thread;
    EXPECT_TRUE(runner.finished);
}

TEST(Threads, DeletingADefaultConstructedThreadReturnsAtOnce)
{
    auto *thread = new QXUnixThread();
    EXPECT_FALSE(thread->StartedQ());
    EXPECT_EQ(thread->Join(), nullptr);
    delete thread;
}

TEST(Threads, ABodyThatThrowsEndsOnlyItsOwnThread)
{
    Thrower thrower;
    thrower.threadmember = &QXThreadableObject::Thread2;
    QXThreadsFactory factory;
    // An exception that leaves a thread's start function ends the whole process, so it has to be
    // caught inside the thread; Join then reports null.
    QXThread *thread = factory.CreateThread(&thrower);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(thread->Join(), nullptr);
    delete thread;
}

TEST(Threads, ANullStartFunctionIsRefused)
{
    runtimetest::expect_thrown<QXExceptions::QXBadArgumentException>(
        "Thread function argument cannot be a NULL pointer.", [] { QXUnixThread thread(nullptr, nullptr); });
}

TEST(Threads, SetNameChangesNothingAndNullObjectsEndAtOnce)
{
    // The cast selects the constructor that takes an object. Even with a null one a thread is
    // started, and it can be joined.
    QXUnixThread thread(static_cast<QXThreadableObject *>(nullptr));
    thread.SetName("name");
    thread.SetName(std::string("other"));
    EXPECT_TRUE(thread.StartedQ());
    EXPECT_EQ(thread.Join(), nullptr);
}

TEST(Threads, TheStopFlagIsSeenAcrossThreads)
{
    class Looper : public QXThreadableObject {
    public:
        void *Thread3() override
        {
            while (!stopthread)
                std::this_thread::yield();
            return this;
        }
    } looper;
    looper.threadmember = &QXThreadableObject::Thread3;
    QXUnixThread thread(&looper);
    // Must come before Join, which would otherwise wait forever for the loop to end. It does not
    // matter whether the body has begun yet.
    looper.stopthread = true;
    EXPECT_EQ(thread.Join(), &looper);
}

// The start routine is in the library's dynamic symbols under its C name.
TEST(Threads, RunThreadableObjectIsExportedWithCLinkage)
{
    // dlsym matches the exact symbol name, so a mangled C++ name would not be found.
    void *symbol = dlsym(RTLD_DEFAULT, "RunThreadableObject");
    ASSERT_NE(symbol, nullptr);
    Dl_info info{};
    ASSERT_NE(dladdr(symbol, &info), 0);
    // RTLD_DEFAULT searches the executable as well, so the file that holds the symbol is checked
    // too.
    EXPECT_NE(std::string(info.dli_fname).find("libvelotrix"), std::string::npos) << info.dli_fname;
}

} // namespace
