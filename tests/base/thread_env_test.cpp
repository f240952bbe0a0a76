/*
 * Exercises the creation, checking and destruction of a thread_env, and the calls that start, join
 * and identify threads. The env tests hand QXNewThreadEnv an allocator pair and use the counters
 * in testsupport to see that a failed creation gives back what it took. The thread tests pass
 * QXThreadCreate the address of a pointer variable, which it reads during the call, and collect
 * the outcome through QXThreadJoin. A join waits only when it is given a result address; without
 * one it answers 0 and the thread can still be joined later.
 */
#include "base/thread_env.h"
#include "support/alloc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

TEST(ThreadEnv, NewEnvHasDefaultsAndIsOk)
{
    thread_env *env = QXNewThreadEnv(qxstd_clib_allocator, qxstd_clib_deallocator);
    ASSERT_NE(env, nullptr);
    EXPECT_EQ(env->default_mutex_backend, 1);
    EXPECT_EQ(env->default_condition_backend, 21);
    EXPECT_EQ(QXThreadEnvIsOk(env), 1);
    // The checks break a copy, one pointer at a time, so env itself stays whole and can still be
    // destroyed below.
    thread_env broken = *env;
    broken.random = nullptr;
    EXPECT_EQ(QXThreadEnvIsOk(&broken), 0);
    broken = *env;
    broken.names = nullptr;
    EXPECT_EQ(QXThreadEnvIsOk(&broken), 0);
    broken = *env;
    broken.release = nullptr;
    EXPECT_EQ(QXThreadEnvIsOk(&broken), 0);
    EXPECT_EQ(QXThreadEnvIsOk(nullptr), 0);
    QXDestroyThreadEnv(env);
    QXDestroyThreadEnv(nullptr);
    EXPECT_EQ(QXNewThreadEnv(nullptr, qxstd_clib_deallocator), nullptr);
}

TEST(ThreadEnv, FailedCreationReleasesEverything)
{
    testsupport::reset_alloc();
    thread_env *env = QXNewThreadEnv(testsupport::test_allocate, testsupport::test_release);
    ASSERT_NE(env, nullptr);
    QXDestroyThreadEnv(env);
    EXPECT_EQ(testsupport::alloc_stats().live, 0);
    // The count comes from one full create and destroy, so the loop makes creation fail at every
    // step in turn: with 3 calls it would run with fail_at 1, 2 and 3.
    int64_t needed = testsupport::alloc_stats().calls;
    for (int64_t fail_at = 1; fail_at <= needed; fail_at++) {
        testsupport::reset_alloc(fail_at);
        EXPECT_EQ(QXNewThreadEnv(testsupport::test_allocate, testsupport::test_release), nullptr) << fail_at;
        EXPECT_EQ(testsupport::alloc_stats().live, 0) << fail_at;
    }
    testsupport::reset_alloc();
}

TEST(ThreadEnv, GetThreadEnvReadsTheFirstField)
{
    struct {
        thread_env *env;
        int other;
    } object{reinterpret_cast<thread_env *>(0x1234), 5};
    // The made-up address is only compared, not followed.
    EXPECT_EQ(QXGetThreadEnv(&object), reinterpret_cast<thread_env *>(0x1234));
    EXPECT_EQ(QXGetThreadEnv(nullptr), nullptr);
}

void *echo(void *argument) { return argument; }

void *own_id(void *argument)
{
    *static_cast<qxthread_id *>(argument) = QXThreadSelf();
    return nullptr;
}

TEST(Threads, ArgumentIsReadAtTheCall)
{
    int a = 1, b = 2;
    int *p = &a;
    qxthread_id thread = 0;
    ASSERT_EQ(QXThreadCreate(&thread, echo, &p), 1);
    p = &b;
    void *result = nullptr;
    ASSERT_EQ(QXThreadJoin(thread, &result), 1);
    EXPECT_EQ(result, &a);

    ASSERT_EQ(QXThreadCreate(&thread, echo, nullptr), 1);
    // A non-null start value shows that the join really stored the null answer.
    result = &b;
    ASSERT_EQ(QXThreadJoin(thread, &result), 1);
    EXPECT_EQ(result, nullptr);
}

TEST(Threads, IdsAndRefusals)
{
    qxthread_id seen = 0, thread = 0;
    // QXThreadCreate reads through the pointer it is given, so own_id receives &seen and not
    // &where.
    qxthread_id *where = &seen;
    ASSERT_EQ(QXThreadCreate(&thread, own_id, &where), 1);
    void *result;
    ASSERT_EQ(QXThreadJoin(thread, &result), 1);
    EXPECT_EQ(seen, thread);
    EXPECT_NE(QXThreadSelf(), thread);

    EXPECT_EQ(QXThreadCreate(nullptr, echo, nullptr), 0);
    EXPECT_EQ(QXThreadCreate(&thread, nullptr, nullptr), 0);
}

TEST(Threads, JoinWithoutResultAddressDoesNotWait)
{
    std::atomic<bool> go{false};
    std::atomic<bool> *flag = &go;
    qxthread_id thread = 0;
    auto body = [](void *argument) -> void * {
        auto *f = static_cast<std::atomic<bool> *>(argument);
        while (!f->load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return argument;
    };
    ASSERT_EQ(QXThreadCreate(&thread, body, &flag), 1);
    EXPECT_EQ(QXThreadJoin(thread, nullptr), 0); // returns although the thread still runs
    go = true;
    void *result = nullptr;
    EXPECT_EQ(QXThreadJoin(thread, &result), 1); // the thread was not joined before
    EXPECT_EQ(result, &go);
    QXThreadSetName(thread, "Threads-UnixSyncObjectWatchThread");
    QXThreadExit();
}

} // namespace
