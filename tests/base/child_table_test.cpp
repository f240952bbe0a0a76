/*
 * Tests a table that maps process ids to the last recorded state of each child. Most tests fork
 * real children, enter their ids, poll with wait_for_change and then read state and stop value;
 * these run inside a process of their own through run_in_child_void, away from the test runner's
 * children. Tables come from counting allocators, so a live count of 0 after qxchild_destroy shows
 * that nothing leaked. In the table's answers 2 means done or recorded and 1 means refused or
 * nothing new. The last test lets a signal handler and a second thread collect while the main
 * thread edits the table.
 */
#include "base/child_table.h"
#include "support/alloc.h"
#include "support/child.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <pthread.h>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using testsupport::alloc_stats;
using testsupport::reset_alloc;
using testsupport::run_in_child_void;

// Ids above the kernel's largest pid_max (2^22): never a child of ours.
constexpr pid_t kNoSuchChild = 5000000;

// The test allocators count blocks, so a test that checks the live count calls reset_alloc before
// this.
qxchild_table *new_table() { return qxchild_new(testsupport::test_allocate, testsupport::test_release); }

// Forks a child that runs `body` and then exits with `code`.
template <typename Body> pid_t spawn(int code, Body body)
{
    pid_t pid = fork();
    if (pid == 0) {
        body();
        // _exit skips the exit handlers and the flushing of output buffers inherited from the
        // parent, which exit would run a second time.
        _exit(code);
    }
    return pid;
}

pid_t spawn_exit(int code)
{
    return spawn(code, [] {});
}

// Calls qxchild_wait_for_pid until it records something (or gives up after
// about five seconds).
int wait_for_change(qxchild_table *t)
{
    // A call to qxchild_wait_for_pid does not block, hence the loop: 5000 tries with 1 ms between
    // them.
    for (int i = 0; i < 5000; ++i) {
        if (qxchild_wait_for_pid(t) == 2)
            return 2;
        usleep(1000);
    }
    return 1;
}

// The ids are mere keys here: reading a status does not ask the system, so 100 need not be a
// child. A running entry has stop value 0, which keeps it apart from the -1 of an unknown id.
TEST(ChildTable, NewEntriesRunAndUnknownPidsAnswerMinusOne)
{
    reset_alloc();
    qxchild_table *t = new_table();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(qxchild_insert_pid(t, 100), 2);
    EXPECT_EQ(qxchild_get_pid_status(t, 100), QXCHILD_RUNNING);
    EXPECT_EQ(qxchild_get_stop_value(t, 100), 0);
    EXPECT_EQ(qxchild_get_pid_status(t, 101), -1);
    EXPECT_EQ(qxchild_get_stop_value(t, 101), -1);
    // Inserting again gives a fresh status and releases the old one.
    EXPECT_EQ(qxchild_insert_pid(t, 100), 2);
    EXPECT_EQ(qxchild_get_pid_status(t, 100), QXCHILD_RUNNING);
    qxchild_destroy(t);
    EXPECT_EQ(alloc_stats().live, 0);
}

TEST(ChildTable, RefusesNullArgumentsAndProcessGroupIds)
{
    EXPECT_EQ(qxchild_new(nullptr, testsupport::test_release), nullptr);
    EXPECT_EQ(qxchild_new(testsupport::test_allocate, nullptr), nullptr);
    // Raw bytes that are to hold a table, hence the alignment.
    alignas(8) unsigned char storage[sizeof(qxchild_table)];
    EXPECT_EQ(qxchild_initialize(nullptr, testsupport::test_allocate, testsupport::test_release), nullptr);
    EXPECT_EQ(qxchild_initialize(storage, nullptr, testsupport::test_release), nullptr);
    EXPECT_EQ(qxchild_insert_pid(nullptr, 5), 1);
    EXPECT_EQ(qxchild_delete_pid(nullptr, 5), 1);
    EXPECT_EQ(qxchild_remove_dead_pids(nullptr), 1);
    EXPECT_EQ(qxchild_wait_for_pid(nullptr), 1);
    EXPECT_EQ(qxchild_get_pid_status(nullptr, 5), -1);
    EXPECT_EQ(qxchild_get_stop_value(nullptr, 5), -1);
    qxchild_destroy(nullptr);

    qxchild_table *t = new_table();
    // 0 and negative ids would make waitpid collect any child of a group.
    EXPECT_EQ(qxchild_insert_pid(t, 0), 1);
    EXPECT_EQ(qxchild_insert_pid(t, -1), 1);
    EXPECT_EQ(qxchild_get_pid_status(t, 0), -1);
    qxchild_destroy(t);
}

TEST(ChildTable, CallerStorageIsKeptAndWhatItHoldsIsReleased)
{
    reset_alloc();
    alignas(8) unsigned char storage[sizeof(qxchild_table)];
    qxchild_table *t = qxchild_initialize(storage, testsupport::test_allocate, testsupport::test_release);
    ASSERT_EQ(static_cast<void *>(t), storage);
    EXPECT_EQ(t->caller_memory, 1);
    // Forty entries make the table hold allocated memory of its own. The destroy must give all of
    // that back, while the storage lives on the stack and did not come from the allocator.
    for (pid_t p = 1; p <= 40; ++p)
        EXPECT_EQ(qxchild_insert_pid(t, p), 2);
    qxchild_destroy(t);
    EXPECT_EQ(alloc_stats().live, 0);
}

TEST(ChildTable, FailedAllocationsLeaveTheTableAsItWas)
{
    // One allocation fails: making the table, or one insert at its status,
    // its key or value copy or the table's growth.
    for (int64_t fail_at = 1; fail_at <= 12; ++fail_at) {
        // Each round moves the failure one allocation further, so the early rounds hit the making
        // of the table and later ones the inserts.
        reset_alloc(fail_at, false);
        qxchild_table *t = new_table();
        if (!t) {
            // A table that could not be made must have returned whatever it had already obtained.
            EXPECT_EQ(alloc_stats().live, 0) << "fail_at " << fail_at;
            continue;
        }
        int inserted = 0;
        for (pid_t p = 1; p <= 8; ++p) {
            if (qxchild_insert_pid(t, p) == 2)
                ++inserted;
            else
                EXPECT_EQ(qxchild_get_pid_status(t, p), -1);
        }
        // One failure can cost at most one insert, so at least 7 of the 8 succeed and the inserts
        // after it work again.
        EXPECT_GE(inserted, 7) << "fail_at " << fail_at;
        qxchild_destroy(t);
        EXPECT_EQ(alloc_stats().live, 0) << "fail_at " << fail_at;
    }
}

TEST(ChildTable, DeleteRemovesOnlyTheNamedEntry)
{
    reset_alloc();
    qxchild_table *t = new_table();
    qxchild_insert_pid(t, 7);
    qxchild_insert_pid(t, 8);
    // Deleting an id that is absent answers 1 and leaves both entries alone.
    EXPECT_EQ(qxchild_delete_pid(t, 9), 1);
    EXPECT_EQ(qxchild_get_pid_status(t, 7), QXCHILD_RUNNING);
    EXPECT_EQ(qxchild_get_pid_status(t, 8), QXCHILD_RUNNING);
    EXPECT_EQ(qxchild_delete_pid(t, 7), 2);
    EXPECT_EQ(qxchild_get_pid_status(t, 7), -1);
    EXPECT_EQ(qxchild_delete_pid(t, 7), 1);
    EXPECT_EQ(qxchild_get_pid_status(t, 8), QXCHILD_RUNNING);
    qxchild_destroy(t);
    EXPECT_EQ(alloc_stats().live, 0);
}

TEST(ChildTable, RecordsExitedKilledAndStoppedChildren)
{
    // The body returns void because the ASSERT macros leave a function with a plain return.
    EXPECT_CHILD_OK(run_in_child_void([] {
        qxchild_table *t = new_table();
        struct Case {
            const char *what;
            int signal; // 0: exit with code 3
            int state;
            int value;
        } cases[] = {
            {"exit 3", 0, QXCHILD_EXITED, 3},
            {"SIGKILL", SIGKILL, QXCHILD_KILLED, SIGKILL},
            {"SIGTERM", SIGTERM, QXCHILD_KILLED, SIGTERM},
            {"SIGSTOP", SIGSTOP, QXCHILD_STOPPED, SIGSTOP},
        };
        for (const Case &c : cases) {
            // Children that are to be signalled sleep in pause, so they cannot end before the
            // signal; the other one exits with 3 at once.
            pid_t pid = c.signal ? spawn(0, [] { pause(); }) : spawn_exit(3);
            ASSERT_GT(pid, 0);
            ASSERT_EQ(qxchild_insert_pid(t, pid), 2);
            if (c.signal) {
                // Shows that the call returns at once, with 1, while the child is still running.
                EXPECT_EQ(qxchild_wait_for_pid(t), 1) << c.what << ": nothing happened yet";
            }
            if (c.signal)
                kill(pid, c.signal);
            EXPECT_EQ(wait_for_change(t), 2) << c.what;
            EXPECT_EQ(qxchild_get_pid_status(t, pid), c.state) << c.what;
            EXPECT_EQ(qxchild_get_stop_value(t, pid), c.value) << c.what;
            // One report, recorded once.
            EXPECT_EQ(qxchild_wait_for_pid(t), 1) << c.what;
            if (c.state == QXCHILD_STOPPED) {
                // An ended child was already collected through the table, but a stopped one is
                // still a process: the test has to kill it and collect it itself.
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
            qxchild_delete_pid(t, pid);
        }
        qxchild_destroy(t);
    }));
}

TEST(ChildTable, AStoppedChildThatExitsIsRecordedAsExited)
{
    EXPECT_CHILD_OK(run_in_child_void([] {
        qxchild_table *t = new_table();
        // The child stops itself, and once continued it runs on to _exit with code 5.
        pid_t pid = spawn(5, [] { raise(SIGSTOP); });
        ASSERT_EQ(qxchild_insert_pid(t, pid), 2);
        ASSERT_EQ(wait_for_change(t), 2);
        ASSERT_EQ(qxchild_get_pid_status(t, pid), QXCHILD_STOPPED);
        kill(pid, SIGCONT);
        // Being continued is not recorded as a change of its own: the next one the table reports
        // is the exit, which replaces the stopped state.
        ASSERT_EQ(wait_for_change(t), 2);
        EXPECT_EQ(qxchild_get_pid_status(t, pid), QXCHILD_EXITED);
        EXPECT_EQ(qxchild_get_stop_value(t, pid), 5);
        // The exit was collected: the child is gone.
        EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
        EXPECT_EQ(errno, ECHILD);
        qxchild_destroy(t);
    }));
}

TEST(ChildTable, OneChangePerCallAndOtherChildrenAreLeftAlone)
{
    EXPECT_CHILD_OK(run_in_child_void([] {
        qxchild_table *t = new_table();
        pid_t a = spawn_exit(1);
        pid_t b = spawn_exit(2);
        pid_t outsider = spawn_exit(9);
        qxchild_insert_pid(t, a);
        qxchild_insert_pid(t, b);
        qxchild_insert_pid(t, kNoSuchChild);
        // Let all three exit first.
        usleep(200000);
        EXPECT_EQ(wait_for_change(t), 2);
        EXPECT_EQ(wait_for_change(t), 2);
        // Answers 1 although the outsider has ended too, because its id was not entered.
        EXPECT_EQ(qxchild_wait_for_pid(t), 1);
        EXPECT_EQ(qxchild_get_stop_value(t, a), 1);
        EXPECT_EQ(qxchild_get_stop_value(t, b), 2);
        // An id that is no child of this process keeps its running state; the failed wait for it
        // is not taken for an exit.
        EXPECT_EQ(qxchild_get_pid_status(t, kNoSuchChild), QXCHILD_RUNNING);
        // A child that is not in the table was not collected.
        int raw = 0;
        // Would fail if the table had waited for any child instead of its own ids.
        EXPECT_EQ(waitpid(outsider, &raw, 0), outsider);
        EXPECT_EQ(WEXITSTATUS(raw), 9);
        qxchild_destroy(t);
    }));
}

TEST(ChildTable, RemoveDeadPidsKeepsTheLivingAndStopped)
{
    EXPECT_CHILD_OK(run_in_child_void([] {
        // Reset inside the forked process, since that process has its own copy of the counters and
        // checks them at the end.
        reset_alloc();
        qxchild_table *t = new_table();
        EXPECT_EQ(qxchild_remove_dead_pids(t), 1); // empty
        pid_t exited = spawn_exit(0);
        pid_t killed = spawn(0, [] { pause(); });
        pid_t stopped = spawn(0, [] { pause(); });
        pid_t running = spawn(0, [] { pause(); });
        for (pid_t p : {exited, killed, stopped, running})
            qxchild_insert_pid(t, p);
        kill(killed, SIGKILL);
        kill(stopped, SIGSTOP);
        // Three changes are due: one exit, one kill and one stop. The fourth child only sleeps and
        // produces none.
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(wait_for_change(t), 2);
        // The answer tells an empty table (1) from one with entries (2), not whether something was
        // removed.
        EXPECT_EQ(qxchild_remove_dead_pids(t), 2);
        EXPECT_EQ(qxchild_get_pid_status(t, exited), -1);
        EXPECT_EQ(qxchild_get_pid_status(t, killed), -1);
        EXPECT_EQ(qxchild_get_pid_status(t, stopped), QXCHILD_STOPPED);
        EXPECT_EQ(qxchild_get_pid_status(t, running), QXCHILD_RUNNING);
        // Nothing dead left: still a success on a non-empty table.
        EXPECT_EQ(qxchild_remove_dead_pids(t), 2);
        for (pid_t p : {stopped, running}) {
            // SIGKILL ends a stopped process as well, so neither child is left behind.
            kill(p, SIGKILL);
            waitpid(p, nullptr, 0);
        }
        qxchild_destroy(t);
        EXPECT_EQ(alloc_stats().live, 0);
    }));
}

// The SIGCHLD handler collects children while the main thread keeps changing
// the table, growing it many times over.
qxchild_table *handler_table = nullptr;
std::atomic<int> handler_records{0};

void collect_children(int)
{
    // Loops because a call records one change, while several exits may arrive as a single SIGCHLD:
    // pending signals of the same kind are merged.
    while (qxchild_wait_for_pid(handler_table) == 2)
        handler_records.fetch_add(1);
}

// Cleared by the main thread to end the collector's loop; atomic because the two threads share it.
std::atomic<bool> collecting{true};

// Collects as a SIGCHLD handler running in another thread would.
void *collector(void *)
{
    while (collecting.load())
        collect_children(0);
    return nullptr;
}

TEST(ChildTable, SigchldHandlerCollectsWhileTheTableChanges)
{
    EXPECT_CHILD_OK(run_in_child_void([] {
        // Has to be set before the thread starts and the handler is installed, as both use it
        // without a check.
        handler_table = new_table();
        pthread_t other;
        ASSERT_EQ(pthread_create(&other, nullptr, collector, nullptr), 0);
        struct sigaction action;
        std::memset(&action, 0, sizeof action);
        action.sa_handler = collect_children;
        sigemptyset(&action.sa_mask);
        // Lets system calls that support it resume after the handler instead of failing with
        // EINTR.
        action.sa_flags = SA_RESTART;
        ASSERT_EQ(sigaction(SIGCHLD, &action, nullptr), 0);

        constexpr int kChildren = 40;
        std::vector<pid_t> children;
        for (int i = 0; i < kChildren; ++i) {
            // The exit code tells the children apart: i runs from 0 to 39, so each one has its
            // own.
            pid_t pid = spawn_exit(i % 100);
            ASSERT_GT(pid, 0);
            children.push_back(pid);
            ASSERT_EQ(qxchild_insert_pid(handler_table, pid), 2);
            // Unrelated entries make the table grow while children exit.
            for (int k = 0; k < 25; ++k)
                ASSERT_EQ(qxchild_insert_pid(handler_table, kNoSuchChild + i * 25 + k), 2);
            // Rounds 3, 7, 11 and so on remove the 13 ids with even k, so entries also disappear
            // while children are being collected.
            if (i % 4 == 3)
                for (int k = 0; k < 25; k += 2)
                    qxchild_delete_pid(handler_table, kNoSuchChild + i * 25 + k);
        }
        // Children that exited before their pid was entered, or while the
        // table was busy, are collected by calls from here.
        for (int tries = 0; tries < 5000; ++tries) {
            int done = 0;
            // Counts afresh on each try, as the handler and the thread may have recorded exits
            // since the last one.
            for (pid_t pid : children)
                done += qxchild_get_pid_status(handler_table, pid) == QXCHILD_EXITED;
            if (done == kChildren)
                break;
            collect_children(0);
            usleep(1000);
        }
        // The collector must have ended before the table is destroyed, since it keeps calling into
        // it.
        collecting.store(false);
        pthread_join(other, nullptr);
        for (int i = 0; i < kChildren; ++i) {
            EXPECT_EQ(qxchild_get_pid_status(handler_table, children[i]), QXCHILD_EXITED) << i;
            // The code must match the child it was entered for, so an exit recorded under a wrong
            // id would show here.
            EXPECT_EQ(qxchild_get_stop_value(handler_table, children[i]), i % 100) << i;
        }
        // Taken down before the destroy, so that a late SIGCHLD cannot run the handler on a
        // released table.
        signal(SIGCHLD, SIG_DFL);
        qxchild_destroy(handler_table);
    }, 60000));
}

} // namespace
