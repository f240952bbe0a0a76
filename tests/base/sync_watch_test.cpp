#include "base/shared_dir.h"
#include "base/sync_records.h"
#include "base/sync_watch.h"
#include "support/alloc.h"
#include "support/child.h"
#include "support/sync_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

using namespace testsupport;

void write_file(const std::string &path, const std::string &content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// Process ids that no process can have: above the kernel's largest, and
// apart for every test process and for each index.
int dead_pid(int index)
{
    int largest = 4194304;
    if (FILE *f = std::fopen("/proc/sys/kernel/pid_max", "r")) {
        if (std::fscanf(f, "%d", &largest) != 1)
            largest = 4194304;
        std::fclose(f);
    }
    return largest + 1 + static_cast<int>(getpid()) * 8 + index;
}

std::string record_of(int pid) { return in_dir(std::to_string(pid)); }

// Waits up to a few seconds for the condition; true when it came.
bool eventually(const std::function<bool()> &condition)
{
    for (int i = 0; i < 500; i++) {
        if (condition())
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return condition();
}

// Runs the body in a child (the pass interval and the watch thread are
// process-wide) with passes every 20 ms.
testsupport::ChildResult with_fast_passes(const std::function<void()> &body)
{
    return testsupport::run_in_child_void(
        [&] {
            qxsync_watch_set_interval(20000);
            body();
        },
        20000);
}

TEST(SyncWatch, RemovesADeadProcesssObjectsAndItsRecord)
{
    EXPECT_CHILD_OK(with_fast_passes([] {
        SyncEnv e;
        std::string x = unique("watch-x"), y = unique("watch-y"), f = unique("watch-fifo");
        write_file(in_dir(x), "");
        write_file(in_dir(y), "");
        ASSERT_EQ(mkfifo(in_dir(f).c_str(), 0600), 0);
        int dead = dead_pid(0);
        write_file(record_of(dead), x + "\n" + unique("watch-missing") + "\n" + y + "\n" + f + "\n");

        sync_object_watch_record *watch = QXStartSyncObjectWatchThread(e.env);
        ASSERT_NE(watch, nullptr);
        EXPECT_EQ(watch->env, e.env);
        EXPECT_TRUE(eventually([&] { return !exists(record_of(dead)); }));
        EXPECT_FALSE(exists(in_dir(x)));
        EXPECT_FALSE(exists(in_dir(y)));
        EXPECT_FALSE(exists(in_dir(f)));

        // Later passes find new leftovers too.
        write_file(in_dir(x), "");
        write_file(record_of(dead), x + "\n");
        EXPECT_TRUE(eventually([&] { return !exists(record_of(dead)); }));
        EXPECT_FALSE(exists(in_dir(x)));
        QXEndSyncObjectWatchThread(watch);
    }));
}

TEST(SyncWatch, KeepsLiveProcessesAndRefusesWhatIsNotItsToRemove)
{
    EXPECT_CHILD_OK(with_fast_passes([] {
        SyncEnv e;
        // A live process of this user and this process itself.
        int hold[2];
        ASSERT_EQ(pipe(hold), 0);
        pid_t live = fork();
        if (live == 0) {
            char byte;
            close(hold[1]);
            read(hold[0], &byte, 1);
            _exit(0);
        }
        close(hold[0]);
        std::string kept_live = unique("keep-live"), kept_own = unique("keep-own");
        write_file(in_dir(kept_live), "");
        write_file(in_dir(kept_own), "");
        write_file(record_of(live), kept_live + "\n");
        write_file(record_of(getpid()), kept_own + "\n");

        // A dead process's record with lines that are not its to act on:
        // paths, a directory, another user's entry, the record file of a
        // live process, names too long for an entry, a last line without
        // its newline.
        std::string escape = "/tmp/" + unique("watch-escape");
        std::string sub = unique("watch-sub"), partial = unique("watch-partial"), dir = unique("watch-dir");
        std::string foreign = unique("watch-foreign");
        write_file(escape, "");
        ASSERT_EQ(mkdir(in_dir(sub).c_str(), 0700), 0);
        write_file(in_dir(sub) + "/inner", "");
        ASSERT_EQ(mkdir(in_dir(dir).c_str(), 0700), 0);
        write_file(in_dir(partial), "");
        write_file(in_dir(foreign), "");
        ASSERT_EQ(chown(in_dir(foreign).c_str(), 65534, 65534), 0);
        std::string overlong(300, 'q');
        int dead = dead_pid(0);
        // An entry made after the record was last written is a new object
        // under a name that was free again, not the one the record lists.
        std::string reborn = unique("watch-reborn");
        write_file(record_of(dead), reborn + "\n../" + unique("watch-escape") + "\n" + sub + "/inner\n" + dir + "\n" +
                                        foreign + "\n" + std::to_string(live) + "\n" + overlong + "\n.\n..\n\n" +
                                        partial);
        std::this_thread::sleep_for(20ms);
        write_file(in_dir(reborn), "");

        // Records that are not read at all: another user's, a symlink, a
        // name that is no process id.
        std::string victim = unique("watch-victim");
        write_file(in_dir(victim), "");
        int theirs = dead_pid(1), linked = dead_pid(2);
        write_file(record_of(theirs), victim + "\n");
        ASSERT_EQ(chown(record_of(theirs).c_str(), 65534, 65534), 0);
        std::string target = "/tmp/" + unique("watch-target");
        write_file(target, victim + "\n");
        ASSERT_EQ(symlink(target.c_str(), record_of(linked).c_str()), 0);
        std::string zero = "0" + std::to_string(dead_pid(3));
        write_file(in_dir(zero), victim + "\n");

        sync_object_watch_record *watch = QXStartSyncObjectWatchThread(e.env);
        ASSERT_NE(watch, nullptr);
        EXPECT_TRUE(eventually([&] { return !exists(record_of(dead)); }));
        // One more record, written now, marks a later pass as complete.
        int marker = dead_pid(4);
        write_file(record_of(marker), "");
        EXPECT_TRUE(eventually([&] { return !exists(record_of(marker)); }));
        QXEndSyncObjectWatchThread(watch);

        for (const std::string &path :
             {record_of(live), in_dir(kept_live), record_of(getpid()), in_dir(kept_own), escape, in_dir(sub) + "/inner",
              in_dir(dir), in_dir(foreign), in_dir(partial), record_of(theirs), record_of(linked), target,
              in_dir(zero), in_dir(victim), in_dir(reborn)})
            EXPECT_TRUE(exists(path)) << path;

        close(hold[1]);
        waitpid(live, nullptr, 0);
        for (const std::string &path : {record_of(live), in_dir(kept_live), in_dir(kept_own), escape,
                                        in_dir(sub) + "/inner", in_dir(foreign), in_dir(partial), record_of(theirs),
                                        record_of(linked), target, in_dir(zero), in_dir(victim), in_dir(reborn)})
            unlink(path.c_str());
        rmdir(in_dir(sub).c_str());
        rmdir(in_dir(dir).c_str());
    }));
}

TEST(SyncWatch, EndsPromptlyAndRunsOncePerProcess)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void([] {
        SyncEnv e;
        qxsync_watch_set_interval(0);
        EXPECT_EQ(qxsync_watch_interval(), 300000000u);
        sync_object_watch_record *watch = QXStartSyncObjectWatchThread(e.env);
        ASSERT_NE(watch, nullptr);
        std::this_thread::sleep_for(50ms); // into its 300-second wait
        auto start = steady::now();
        QXEndSyncObjectWatchThread(watch);
        EXPECT_LT(std::chrono::duration<double>(steady::now() - start).count(), 5.0);
        // Ended before it ever waited.
        QXEndSyncObjectWatchThread(QXStartSyncObjectWatchThread(e.env));
        QXEndSyncObjectWatchThread(nullptr);

        EXPECT_EQ(qxsync_watch_running(), 0);
        sync_object_watch_record *first = qxsync_watch_start_if_stopped(e.env);
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(qxsync_watch_running(), 1);
        EXPECT_EQ(qxsync_watch_start_if_stopped(e.env), nullptr);
        qxsync_watch_end_started(nullptr);
        EXPECT_EQ(qxsync_watch_running(), 1);
        // Ending it also removes this process's record file.
        ASSERT_EQ(QXRecordSyncObjectName(unique("listed").c_str()), 1);
        ASSERT_TRUE(exists(record_of(getpid())));
        qxsync_watch_end_started(first);
        EXPECT_EQ(qxsync_watch_running(), 0);
        EXPECT_FALSE(exists(record_of(getpid())));

        // A fork has no thread of its parent's: it starts its own.
        sync_object_watch_record *again = qxsync_watch_start_if_stopped(e.env);
        ASSERT_NE(again, nullptr);
        EXPECT_CHILD_OK(testsupport::run_in_child_void([&] {
            EXPECT_EQ(qxsync_watch_running(), 0);
            sync_object_watch_record *own = qxsync_watch_start_if_stopped(e.env);
            ASSERT_NE(own, nullptr);
            qxsync_watch_end_started(own);
        }));
        qxsync_watch_end_started(again);
    }));
}

TEST(SyncWatch, FailedStartReleasesEverything)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void([] {
        EXPECT_EQ(QXStartSyncObjectWatchThread(nullptr), nullptr);
        testsupport::reset_alloc();
        thread_env *env = QXNewThreadEnv(testsupport::test_allocate, testsupport::test_release);
        ASSERT_NE(env, nullptr);
        int64_t base = testsupport::alloc_stats().live;
        // The record, the condition record and its pipe data.
        for (int64_t fail = 1; fail <= 3; fail++) {
            testsupport::alloc_stats().fail_at = testsupport::alloc_stats().calls + fail;
            EXPECT_EQ(QXStartSyncObjectWatchThread(env), nullptr) << fail;
            testsupport::alloc_stats().fail_at = 0;
            EXPECT_EQ(testsupport::alloc_stats().live, base) << fail;
        }
        sync_object_watch_record *watch = QXStartSyncObjectWatchThread(env);
        ASSERT_NE(watch, nullptr);
        QXEndSyncObjectWatchThread(watch);
        EXPECT_EQ(testsupport::alloc_stats().live, base);
        QXDestroyThreadEnv(env);
    }));
}

} // namespace
