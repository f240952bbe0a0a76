/*
 * Checks the mutex layer over its three working backends: 1 locks a file in a shared directory, 2
 * uses a semaphore and 3 a mutex between threads. A mutex is created or opened, locked and
 * unlocked through the operations stored in it, and destroyed, while files, flags and allocation
 * counts are inspected from outside. Named objects that a process creates are also listed in a
 * record file named after its pid, which tests remove once the mutexes are destroyed. Many tests
 * run in a forked child, because the umask, user id, signal handlers, allocation counters and that
 * record belong to a whole process.
 */
#include "base/mutex.h"
#include "base/mutex_backends.h"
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
#include <poll.h>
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

using namespace testsupport;

// Backend 0 ends up as backend 1, the lock file, so a call with only a name makes a lock-file
// mutex. No raw memory is passed, so this cannot make the semaphore of kind 1.
sync_mutex *create(thread_env *env, const std::string &name, int32_t kind = 0, int32_t backend = 0)
{
    return QXMutexCreate(env, name.c_str(), static_cast<int64_t>(name.size()), nullptr, kind, backend);
}

// Increments a plain counter under the mutex from several threads; with a
// working exclusion no increment is lost.
void expect_threads_excluded(sync_mutex *mutex)
{
    constexpr int kThreads = 4, kRounds = 20000;
    // The volatile keeps each addition a separate read and write but does not make it atomic, so
    // without exclusion two threads can read the same value and one increment is lost. The total
    // must be 4 * 20000 = 80000.
    volatile long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; i++) {
                // A failed ASSERT in the lambda ends only this thread's work, not the test. The
                // missing rounds then show up in the final count.
                ASSERT_EQ(QXMutexLock(mutex), 1);
                counter = counter + 1;
                ASSERT_EQ(QXMutexUnlock(mutex), 1);
            }
        });
    for (auto &thread : threads)
        thread.join();
    EXPECT_EQ(counter, kThreads * kRounds);
}

// True when a second thread's lock waits until this thread unlocks.
void expect_second_lock_waits(sync_mutex *mutex)
{
    ASSERT_EQ(QXMutexLock(mutex), 1);
    std::atomic<bool> got{false};
    std::thread other([&] {
        EXPECT_EQ(QXMutexLock(mutex), 1);
        got = true;
        QXMutexUnlock(mutex);
    });
    // Gives the other thread time to reach its lock call. If the lock did not exclude it, got
    // would be set by the end of the sleep.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(got.load());
    // The unlock must come before the join: the other thread cannot finish while this one holds
    // the mutex.
    ASSERT_EQ(QXMutexUnlock(mutex), 1);
    other.join();
    EXPECT_TRUE(got.load());
}

TEST(MutexTable, AnswersOnlyKnownPairs)
{
    // Backend 9 has a full set of operations in the table, although creating or opening a mutex
    // with it is refused.
    for (int32_t backend : {1, 2, 3, 9})
        for (int32_t operation = 1; operation <= 6; operation++)
            EXPECT_NE(sync_operation(backend, operation), nullptr) << backend << "/" << operation;
    for (int32_t backend : {0, 4, 8, 10, 30, -1})
        for (int32_t operation = 1; operation <= 6; operation++)
            EXPECT_EQ(sync_operation(backend, operation), nullptr) << backend << "/" << operation;
    // Operations run from 1 to 6, so 0 and 7 are the nearest values outside the range.
    for (int32_t operation : {0, 7, 21, -1})
        EXPECT_EQ(sync_operation(1, operation), nullptr);
}

TEST(Mutex, RefusedBackendsAndNulls)
{
    SyncEnv e;
    std::string name = unique("refused");
    EXPECT_EQ(create(e.env, name, 0, 9), nullptr);
    EXPECT_EQ(QXMutexOpen(e.env, name.c_str(), 3, nullptr, 0, 9), nullptr);
    EXPECT_EQ(create(e.env, name, 0, 4), nullptr);
    EXPECT_EQ(create(e.env, name, 0, 30), nullptr);
    EXPECT_EQ(create(nullptr, name), nullptr);
    EXPECT_EQ(QXMutexCreate(e.env, nullptr, 0, nullptr, 0, 1), nullptr); // a lock file needs a name
    // The refusals must also come without a trace: no lock file was made for the name.
    EXPECT_FALSE(exists(in_dir(name)));
    EXPECT_EQ(QXMutexLock(nullptr), 0);
    EXPECT_EQ(QXMutexUnlock(nullptr), 0);
    EXPECT_EQ(QXMutexIsLocked(nullptr), 0);
    EXPECT_EQ(QXMutexIsOk(nullptr), 0);
    QXMutexDestroy(nullptr);
}

TEST(LockFileMutex, MakesSharedFileRecordsItAndRemovesIt)
{
    // Runs in a child so that the changed umask and the record file, which is named by pid, do not
    // reach the other tests.
    auto child = testsupport::run_in_child_void([] {
        // Under this umask a file opened with mode 0666 would end up as 0600. Finding 0666 below
        // means the mode was not left to the umask.
        umask(077);
        SyncEnv e;
        std::string name = unique("abc");
        // The text handed over is longer than the length given with it, so the file must be named
        // without the tail.
        sync_mutex *m = QXMutexCreate(e.env, (name + "tail").c_str(), static_cast<int64_t>(name.size()), nullptr, 0, 0);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->backend, 1);
        EXPECT_STREQ(m->name, in_dir(name).c_str()); // the first length bytes
        EXPECT_EQ(QXGetThreadEnv(m), e.env);
        EXPECT_EQ(QXMutexIsOk(m), 1);
        struct stat status;
        ASSERT_EQ(lstat(m->name, &status), 0);
        EXPECT_TRUE(S_ISREG(status.st_mode));
        EXPECT_EQ(status.st_mode & 0777, 0666u); // whatever the umask
        EXPECT_EQ(own_record(), name + "\n");

        // Another process creating the same name shares the file, but neither
        // lists nor removes it.
        auto other = testsupport::run_in_child_void([&] {
            sync_mutex *second = create(e.env, name);
            ASSERT_NE(second, nullptr);
            struct stat seen;
            ASSERT_EQ(fstat(static_cast<lockfile_mutex_data *>(second->backend_data)->descriptor, &seen), 0);
            // The same inode shows that the second process opened the existing file and did not
            // put a new one in its place.
            EXPECT_EQ(seen.st_ino, status.st_ino);
            // Only the mutex that made the file is its owner, and destroying a mutex that is not
            // leaves the file where it is.
            EXPECT_EQ(second->owner, 0);
            QXMutexDestroy(second);
            // The record file carries the pid of its process, so its absence shows that sharing a
            // name lists nothing.
            EXPECT_FALSE(exists(in_dir(std::to_string(getpid()))));
        });
        EXPECT_CHILD_OK(other);
        EXPECT_TRUE(exists(in_dir(name)));

        QXMutexDestroy(m);
        EXPECT_FALSE(exists(in_dir(name)));
        QXRemoveSyncObjectRecord();
    });
    EXPECT_CHILD_OK(child);
}

TEST(LockFileMutex, OpenNeverRecordsOrRemoves)
{
    auto child = testsupport::run_in_child_void([] {
        SyncEnv e;
        std::string made = unique("opened-made"), existing = unique("opened-existing");
        sync_mutex *owner = create(e.env, existing);
        ASSERT_NE(owner, nullptr);
        // The record already holds the name this process created. Comparing with this copy shows
        // whether an open adds anything.
        std::string before = own_record();

        sync_mutex *a = QXMutexOpen(e.env, existing.c_str(), static_cast<int64_t>(existing.size()), nullptr, 2, 1);
        // No file with this name exists yet: opening makes it, with the same mode as a creation,
        // but without taking ownership.
        sync_mutex *b = QXMutexOpen(e.env, made.c_str(), static_cast<int64_t>(made.size()), nullptr, 2, 1);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        struct stat status;
        ASSERT_EQ(lstat(in_dir(made).c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, 0666u);
        EXPECT_EQ(own_record(), before); // neither opened name is listed
        QXMutexDestroy(a);
        QXMutexDestroy(b);
        EXPECT_TRUE(exists(in_dir(existing)));
        EXPECT_TRUE(exists(in_dir(made))); // stays for the others who open it
        // Neither mutex that was opened removes its file, so the test has to clean up the one made
        // by the open.
        unlink(in_dir(made).c_str());
        QXMutexDestroy(owner);
        EXPECT_FALSE(exists(in_dir(existing)));
        QXRemoveSyncObjectRecord();
    });
    EXPECT_CHILD_OK(child);
}

// The lock belongs to the process and not to a thread, so a second thread gets through while a
// second process waits. Code that needs threads kept apart has to use another backend.
TEST(LockFileMutex, ExcludesOtherProcessesButNotOwnThreads)
{
    SyncEnv e;
    std::string name = unique("procs");
    sync_mutex *m = create(e.env, name);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(QXMutexLock(m), 1);
    EXPECT_EQ(QXMutexIsLocked(m), 1);

    // A thread of this process gets the same lock at once.
    std::atomic<bool> got{false};
    std::thread thread([&] { got = QXMutexLock(m) == 1; });
    thread.join();
    EXPECT_TRUE(got.load());

    // Another process waits until this one unlocks.
    int done[2];
    // The child writes its byte only after its lock call returns, so an empty pipe means that it
    // is still waiting.
    ASSERT_EQ(pipe(done), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(done[0]);
        sync_mutex *theirs = create(e.env, name);
        int ok = theirs && QXMutexLock(theirs) == 1;
        char byte = ok ? 'y' : 'n';
        write(done[1], &byte, 1);
        // Leaves without running the exit handlers and static destructors copied from the parent.
        // The lock still held here goes away with the process.
        _exit(0);
    }
    // With the parent's copy of the write end closed, a child that dies early gives end of file,
    // so the read below fails the check and does not block forever.
    close(done[1]);
    pollfd waiting{done[0], POLLIN, 0};
    // A result of 0 means that the 150 ms passed with nothing to read. The wait must come before
    // the unlock, or it would prove nothing.
    EXPECT_EQ(poll(&waiting, 1, 150), 0); // still waiting for the lock
    ASSERT_EQ(QXMutexUnlock(m), 1);
    EXPECT_EQ(QXMutexIsLocked(m), 0);
    char byte = 0;
    EXPECT_EQ(read(done[0], &byte, 1), 1);
    EXPECT_EQ(byte, 'y');
    close(done[0]);
    int status;
    waitpid(child, &status, 0);
    QXMutexDestroy(m);
    QXRemoveSyncObjectRecord();
}

// A bounded wait: held by another process, the lock is not had within the
// bound; once that process lets it go, it is had at once. Other backends
// lock as QXMutexLock.
TEST(LockFileMutex, ABoundedWaitGivesUpWhileAnotherProcessHoldsIt)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void([] {
        SyncEnv e;
        std::string name = unique("bounded");
        sync_mutex *m = create(e.env, name);
        ASSERT_NE(m, nullptr);
        int held[2], release[2];
        ASSERT_EQ(pipe(held), 0);
        ASSERT_EQ(pipe(release), 0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            sync_mutex *theirs = create(e.env, name);
            char byte = theirs && QXMutexLock(theirs) == 1 ? 'y' : 'n';
            write(held[1], &byte, 1);
            // Holds the lock until the parent writes. The limit of 20000 ms ends the child even if
            // the parent stops at a failed ASSERT and never does.
            pollfd wait_release{release[0], POLLIN, 0};
            poll(&wait_release, 1, 20000);
            _exit(0);
        }
        char byte = 0;
        ASSERT_EQ(read(held[0], &byte, 1), 1);
        ASSERT_EQ(byte, 'y');
        // The child has reported that it holds the lock, so this call must run out of time, and
        // the locked flag must stay 0 after it.
        EXPECT_EQ(qxmutex_lock_within(m, 50000), 0);
        EXPECT_EQ(QXMutexIsLocked(m), 0);
        write(release[1], "r", 1);
        int status;
        // The child never unlocks; its exit releases the lock. Waiting for that exit first makes
        // sure the next call finds the lock free.
        waitpid(child, &status, 0);
        EXPECT_EQ(qxmutex_lock_within(m, 5000000), 1);
        EXPECT_EQ(QXMutexIsLocked(m), 1);
        EXPECT_EQ(QXMutexUnlock(m), 1);
        for (int fd : {held[0], held[1], release[0], release[1]})
            close(fd);
        QXMutexDestroy(m);
        QXRemoveSyncObjectRecord();

        sync_mutex *threads = QXMutexCreate(e.env, nullptr, 0, nullptr, 2, 3);
        ASSERT_NE(threads, nullptr);
        // Nobody holds this mutex, so even a bound of 0 is enough to get it.
        EXPECT_EQ(qxmutex_lock_within(threads, 0), 1);
        EXPECT_EQ(QXMutexUnlock(threads), 1);
        QXMutexDestroy(threads);
        EXPECT_EQ(qxmutex_lock_within(nullptr, 0), 0);
    }));
}

TEST(LockFileMutex, InterruptedWaitIsRetried)
{
    auto child = testsupport::run_in_child_void([] {
        SyncEnv e;
        std::string name = unique("eintr");
        sync_mutex *m = create(e.env, name);
        ASSERT_NE(m, nullptr);
        int ready[2], release[2];
        ASSERT_EQ(pipe(ready), 0);
        ASSERT_EQ(pipe(release), 0);
        pid_t holder = fork();
        if (holder == 0) {
            sync_mutex *theirs = create(e.env, name);
            QXMutexLock(theirs);
            char byte = 1;
            write(ready[1], &byte, 1);
            // The holder sits here with the lock until the releaser thread writes, then exits
            // without an unlock, which frees the lock.
            read(release[0], &byte, 1);
            _exit(0);
        }
        char byte;
        ASSERT_EQ(read(ready[0], &byte, 1), 1);
        struct sigaction action = {};
        // The handler does nothing, but it must be there: the default action of SIGALRM would end
        // the process.
        action.sa_handler = [](int) {};
        sigaction(SIGALRM, &action, nullptr); // no SA_RESTART: the wait sees EINTR
        // The first tick comes after 10 ms and the others follow every 10 ms. The lock is let go
        // only after 150 ms, so about fifteen signals arrive before it can be taken.
        struct itimerval tick = {{0, 10000}, {0, 10000}};
        setitimer(ITIMER_REAL, &tick, nullptr);
        std::thread releaser([&] {
            std::this_thread::sleep_for(150ms);
            write(release[1], &byte, 1);
        });
        EXPECT_EQ(QXMutexLock(m), 1);
        // A zero value stops the timer. It goes off before waitpid, which a further signal could
        // interrupt.
        struct itimerval off = {};
        setitimer(ITIMER_REAL, &off, nullptr);
        releaser.join();
        int status;
        waitpid(holder, &status, 0);
        QXMutexDestroy(m);
        QXRemoveSyncObjectRecord();
    });
    EXPECT_CHILD_OK(child);
}

TEST(LockFileMutex, SharedWithOtherUsers)
{
    auto child = testsupport::run_in_child_void([] {
        // Under this umask a file opened with 0666 would become 0644, which another user could not
        // open for writing. The open by the second user depends on the wider mode.
        umask(022);
        SyncEnv e;
        std::string name = unique("shared-users"), closed = unique("closed");
        sync_mutex *m = create(e.env, name);
        ASSERT_NE(m, nullptr);
        // Mode 0600 leaves this file to its owner, so it stands for a lock file that the second
        // user is denied.
        int fd = open(in_dir(closed).c_str(), O_CREAT | O_RDWR, 0600);
        close(fd);
        auto other = testsupport::run_in_child_void([&] {
            // The group has to change first: once the user id is dropped, the process no longer
            // has the privilege to set it. Both steps need a privileged test run, unless the ids
            // already match.
            ASSERT_EQ(setgid(65534), 0);
            ASSERT_EQ(setuid(65534), 0);
            SyncEnv theirs;
            sync_mutex *opened = QXMutexOpen(theirs.env, name.c_str(), static_cast<int64_t>(name.size()), nullptr, 2, 1);
            ASSERT_NE(opened, nullptr);
            EXPECT_EQ(QXMutexLock(opened), 1);
            EXPECT_EQ(QXMutexUnlock(opened), 1);
            QXMutexDestroy(opened);
            // A lock file that this user may not open (EACCES) gives no mutex.
            EXPECT_EQ(create(theirs.env, closed), nullptr);
        });
        EXPECT_CHILD_OK(other);
        // The second user destroyed its opened mutex and failed on the closed file, and neither
        // step may remove a file.
        EXPECT_TRUE(exists(in_dir(name)));
        EXPECT_TRUE(exists(in_dir(closed)));
        unlink(in_dir(closed).c_str());
        QXMutexDestroy(m);
        EXPECT_FALSE(exists(in_dir(name)));
        QXRemoveSyncObjectRecord();
    });
    EXPECT_CHILD_OK(child);
}

TEST(LockFileMutex, UnsafeNamesAndPlantedLinksAreRefused)
{
    auto child = testsupport::run_in_child_void([] {
        SyncEnv e;
        // A name must be a single entry of the shared directory. The dot names stand for the
        // directory itself or its parent, a slash leads to another path, and the empty name gives
        // no entry at all.
        for (const char *bad : {"..", ".", "a/b", "../etc-passwd", ""})
            EXPECT_EQ(QXMutexCreate(e.env, bad, static_cast<int64_t>(std::strlen(bad)), nullptr, 0, 1), nullptr) << bad;
        EXPECT_EQ(QXMutexCreate(e.env, "abc", -1, nullptr, 0, 1), nullptr);
        std::string name = unique("planted");
        char tmpl[64];
        std::snprintf(tmpl, sizeof tmpl, "/tmp/qxmutex-%d-XXXXXX", static_cast<int>(getpid()));
        // mkdtemp writes the final directory name into tmpl, which is why rmdir can use the same
        // buffer below. The target itself is not created.
        std::string target = std::string(mkdtemp(tmpl)) + "/target";
        // The link points to a file that does not exist. An open that followed it while creating
        // would make the target, so its absence is checked as well as the refusal.
        ASSERT_EQ(symlink(target.c_str(), in_dir(name).c_str()), 0);
        EXPECT_EQ(create(e.env, name), nullptr);
        EXPECT_FALSE(exists(target));
        unlink(in_dir(name).c_str());
        rmdir(tmpl);
        // Names that were refused must not be listed, so this process has no record file.
        EXPECT_FALSE(exists(in_dir(std::to_string(getpid()))));
    });
    EXPECT_CHILD_OK(child);
}

TEST(SemaphoreMutex, NamedSemaphoreExcludesThreads)
{
    SyncEnv e;
    std::string name = unique("q");
    // On Linux the C library keeps a named semaphore as a file here, with sem. before the name and
    // without its leading slash. That lets the test see whether the semaphore exists.
    std::string shm = "/dev/shm/sem." + name;
    sync_mutex *m = create(e.env, name, 2, 2);
    ASSERT_NE(m, nullptr);
    // The caller gives the plain name; the slash that sem_open expects is added by the mutex
    // layer.
    EXPECT_STREQ(m->name, ("/" + name).c_str());
    EXPECT_EQ(m->kind, 2);
    EXPECT_TRUE(exists(shm));
    EXPECT_EQ(QXMutexIsOk(m), 1);
    expect_second_lock_waits(m);
    expect_threads_excluded(m);
    QXMutexDestroy(m);
    EXPECT_FALSE(exists(shm));
    QXRemoveSyncObjectRecord();
}

TEST(SemaphoreMutex, AttachedNamedSemaphoreStaysForItsMaker)
{
    SyncEnv e;
    std::string name = unique("qshared");
    std::string shm = "/dev/shm/sem." + name;
    sync_mutex *maker = create(e.env, name, 2, 2);
    ASSERT_NE(maker, nullptr);
    // The name exists by now, so this creation attaches to it. Both records work on one semaphore,
    // but only the first has owner set to 1.
    sync_mutex *user = create(e.env, name, 2, 2);
    ASSERT_NE(user, nullptr);
    EXPECT_EQ(maker->owner, 1);
    EXPECT_EQ(user->owner, 0);
    ASSERT_EQ(QXMutexLock(user), 1);
    std::atomic<bool> got{false};
    // Locks through the other record. Waiting here while user holds the lock shows that the two
    // share one count and not just a name.
    std::thread other([&] {
        QXMutexLock(maker);
        got = true;
        QXMutexUnlock(maker);
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(got.load());
    QXMutexUnlock(user);
    other.join();
    // The attached record goes first, and the semaphore must outlive it: only destroying the maker
    // removes the name.
    QXMutexDestroy(user);
    EXPECT_TRUE(exists(shm));
    QXMutexDestroy(maker);
    EXPECT_FALSE(exists(shm));
    QXRemoveSyncObjectRecord();
}

// Kind 1 places the semaphore in memory that the caller owns and must keep until the last record
// using it is gone. A name is optional and serves only as a label.
TEST(SemaphoreMutex, UnnamedInCallerMemory)
{
    SyncEnv e;
    sem_t raw;
    EXPECT_EQ(QXMutexCreate(e.env, nullptr, 0, nullptr, 1, 2), nullptr); // raw memory is required
    sync_mutex *made = QXMutexCreate(e.env, nullptr, 0, &raw, 1, 2);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->name, nullptr);
    // A second record attaches to the same semaphore without initialising it.
    sync_mutex *attached = QXMutexOpen(e.env, "label", 3, &raw, 1, 2);
    ASSERT_NE(attached, nullptr);
    EXPECT_STREQ(attached->name, "lab");
    // The same memory with kind 0 is refused, and so is kind 1 without memory: both parts are
    // needed to attach.
    EXPECT_EQ(QXMutexOpen(e.env, nullptr, 0, &raw, 0, 2), nullptr);
    EXPECT_EQ(QXMutexOpen(e.env, nullptr, 0, nullptr, 1, 2), nullptr);
    ASSERT_EQ(QXMutexLock(made), 1);
    // The lock took the only unit, so a direct try on the caller's semaphore must fail.
    EXPECT_EQ(sem_trywait(&raw), -1);
    // A semaphore has no owning thread or record, so the unlock through one record releases what
    // the other one locked. The next two calls do the same the other way round.
    ASSERT_EQ(QXMutexUnlock(attached), 1);
    EXPECT_EQ(QXMutexLock(attached), 1);
    EXPECT_EQ(QXMutexUnlock(made), 1);
    // Destroying the attached record must leave the semaphore working, which the threads below
    // then show through the record that made it.
    QXMutexDestroy(attached);
    expect_threads_excluded(made);
    QXMutexDestroy(made);
}

TEST(ThreadMutex, ExcludesThreads)
{
    SyncEnv e;
    sync_mutex *m = QXMutexCreate(e.env, nullptr, 0, nullptr, 2, 3);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->name, nullptr);
    EXPECT_EQ(QXMutexIsOk(m), 1);
    // Unlike the lock file, this backend must hold back a second thread of the same process.
    expect_second_lock_waits(m);
    expect_threads_excluded(m);
    QXMutexDestroy(m);
}

TEST(Mutex, LockedFlagFollowsSuccessfulCalls)
{
    SyncEnv e;
    sync_mutex *m = QXMutexCreate(e.env, nullptr, 0, nullptr, 0, 3);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(QXMutexIsLocked(m), 0);
    QXMutexLock(m);
    EXPECT_EQ(QXMutexIsLocked(m), 1);
    QXMutexUnlock(m);
    EXPECT_EQ(QXMutexIsLocked(m), 0);
    // A failed unlock leaves the flag alone.
    QXMutexLock(m);
    sync_mutex_call_fn unlock = m->unlock;
    // Puts in an operation that reports failure, so the real mutex stays locked. The saved
    // function has to be restored before the last unlock, or the mutex would be destroyed while
    // held.
    m->unlock = null_mutex_call;
    EXPECT_EQ(QXMutexUnlock(m), 0);
    EXPECT_EQ(QXMutexIsLocked(m), 1);
    m->unlock = unlock;
    QXMutexUnlock(m);
    QXMutexDestroy(m);
}

TEST(Mutex, IsOkChecksOperationsAndEnv)
{
    SyncEnv e;
    sync_mutex *m = QXMutexCreate(e.env, nullptr, 0, nullptr, 0, 3);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(QXMutexIsOk(m), 1);
    sync_mutex_call_fn lock = m->lock;
    // The function is a real one but belongs to the lock-file backend. The check therefore has to
    // match the operations with the backend, and finding them set is not enough.
    m->lock = lockfile_mutex_lock;
    EXPECT_EQ(QXMutexIsOk(m), 0);
    m->lock = lock;
    // Works on a copy, so that the environment still used for the release stays whole. The mutex
    // must point back to the original before it is destroyed.
    thread_env broken = *e.env;
    broken.random = nullptr;
    m->env = &broken;
    EXPECT_EQ(QXMutexIsOk(m), 0);
    m->env = e.env;
    auto *data = static_cast<thread_mutex_data *>(m->backend_data);
    // The pointer is kept and put back, since the destroy below needs it to release the mutex.
    pthread_mutex_t *saved = data->mutex;
    data->mutex = nullptr;
    EXPECT_EQ(QXMutexIsOk(m), 0);
    data->mutex = saved;
    QXMutexDestroy(m);

    std::string name = unique("isok");
    sync_mutex *f = create(e.env, name);
    ASSERT_NE(f, nullptr);
    auto *lock_data = static_cast<lockfile_mutex_data *>(f->backend_data);
    EXPECT_EQ(QXMutexIsOk(f), 1);
    // In a file lock a length of 0 reaches to the end of the file, however far it grows, while 5
    // would cover five bytes only. Any other length than 0 makes the mutex not ok.
    lock_data->write_lock.l_len = 5;
    EXPECT_EQ(QXMutexIsOk(f), 0);
    lock_data->write_lock.l_len = 0;
    QXMutexDestroy(f);
    QXRemoveSyncObjectRecord();
}

TEST(Mutex, FailedCreationsReleaseEverything)
{
    auto child = testsupport::run_in_child_void([] {
        testsupport::reset_alloc();
        thread_env *env = QXNewThreadEnv(testsupport::test_allocate, testsupport::test_release);
        ASSERT_NE(env, nullptr);
        std::string name = unique("nomem");
        sem_t raw;
        // One case for each way of creating: lock file, named semaphore, semaphore in caller
        // memory and thread mutex. They differ in what must be undone when an allocation fails.
        struct Case {
            const char *name;
            void *raw;
            int32_t kind, backend;
        } cases[] = {{name.c_str(), nullptr, 0, 1}, {name.c_str(), nullptr, 2, 2}, {nullptr, &raw, 1, 2},
                     {nullptr, nullptr, 0, 3}};
        for (const Case &c : cases) {
            int64_t base = testsupport::alloc_stats().live;
            for (int64_t fail = 1; fail <= 4; fail++) {
                // The failing call is counted from the calls made so far: with 10 calls behind it
                // and fail at 2, call 12 fails.
                testsupport::alloc_stats().fail_at = testsupport::alloc_stats().calls + fail;
                sync_mutex *m = QXMutexCreate(env, c.name, c.name ? static_cast<int64_t>(std::strlen(c.name)) : 0,
                                              c.raw, c.kind, c.backend);
                testsupport::alloc_stats().fail_at = 0;
                // Some cases need fewer than four allocations. An unnamed thread mutex takes
                // three, for record, holder and mutex, so with fail at 4 it is made and must be
                // destroyed before the count is compared.
                if (m)
                    QXMutexDestroy(m);
                EXPECT_EQ(testsupport::alloc_stats().live, base) << c.backend << " fail " << fail;
                // Releasing memory is not enough: a creation that failed half way must not leave
                // its lock file or semaphore behind.
                EXPECT_FALSE(exists(in_dir(name)));
                EXPECT_FALSE(exists("/dev/shm/sem." + name));
            }
        }
        QXDestroyThreadEnv(env);
        EXPECT_EQ(testsupport::alloc_stats().live, 0);
        QXRemoveSyncObjectRecord();
    });
    EXPECT_CHILD_OK(child);
}

TEST(Mutex, RecordFileListsOnlyCreatedNamedObjects)
{
    auto child = testsupport::run_in_child_void([] {
        SyncEnv e;
        std::string a = unique("a1"), b = unique("b2"), t = unique("thread"), s = unique("sem");
        sync_mutex *ma = create(e.env, a), *mb = create(e.env, b);
        sync_mutex *mt = create(e.env, t, 0, 3); // a thread mutex is no named object
        sync_mutex *ms = create(e.env, s, 2, 2);
        ASSERT_TRUE(ma && mb && mt && ms);
        // Names stand one to a line in the order of creation, across backends. The thread mutex is
        // missing although it was given a name.
        EXPECT_EQ(own_record(), a + "\n" + b + "\n" + s + "\n");
        QXMutexDestroy(ma);
        QXMutexDestroy(mb);
        QXMutexDestroy(mt);
        QXMutexDestroy(ms);
        EXPECT_EQ(QXRemoveSyncObjectRecord(), 1);
    });
    EXPECT_CHILD_OK(child);
}

TEST(Mutex, RandomNames)
{
    auto child = testsupport::run_in_child_void([] {
        SyncEnv e;
        sync_mutex *m = QXMutexCreateWithRandomName(e.env, nullptr, 0, 1);
        ASSERT_NE(m, nullptr);
        const char *name = qxshared_dir_object_name(m->name);
        // Six characters is the first length tried, and a free name is expected at once.
        EXPECT_EQ(std::strlen(name), 6u);
        EXPECT_EQ(own_record(), std::string(name) + "\n");
        // Record files in the same directory are named by pid, so a random name must not be
        // readable as one.
        EXPECT_EQ(qxsync_record_file_pid(name), 0);
        std::string path = m->name;
        QXMutexDestroy(m);
        EXPECT_FALSE(exists(path));

        // The thread backend makes no entry in the directory, but the random-name call must work
        // for it too.
        sync_mutex *local = QXMutexCreateWithRandomName(e.env, nullptr, 2, 3);
        ASSERT_NE(local, nullptr);
        QXMutexDestroy(local);
        QXRemoveSyncObjectRecord();
        EXPECT_EQ(QXMutexCreateWithRandomName(nullptr, nullptr, 2, 3), nullptr);
    });
    EXPECT_CHILD_OK(child);
}

// Remembers the size of every allocation made through it.
std::vector<uint64_t> g_sizes;
// The vector grows through its own allocator and not through this function, so its storage adds no
// entries to the list.
void *recording_allocate(uint64_t size)
{
    g_sizes.push_back(size);
    return std::malloc(size);
}

TEST(Mutex, RandomNamesGrowAfterSixteenFailuresAndGiveUpAfterNinetySix)
{
    // An unnamed semaphore without raw memory can never be made: every try
    // fails, and each one costs one name of its length plus a NUL.
    thread_env *env = QXNewThreadEnv(recording_allocate, std::free);
    ASSERT_NE(env, nullptr);
    // Creating the environment may allocate as well, so the list starts empty just before the
    // search.
    g_sizes.clear();
    EXPECT_EQ(QXMutexCreateWithRandomName(env, nullptr, 1, 2), nullptr);
    std::vector<uint64_t> expected;
    // Six lengths, 6 to 11, with 16 tries each make the 96 tries. With the NUL the sizes run from
    // 7 to 12, in that order.
    for (uint64_t length = 6; length <= 11; length++)
        expected.insert(expected.end(), 16, length + 1);
    EXPECT_EQ(g_sizes, expected);
    QXDestroyThreadEnv(env);
}

TEST(Mutex, RandomNamesRetryAfterAFailedTry)
{
    testsupport::reset_alloc();
    thread_env *env = QXNewThreadEnv(testsupport::test_allocate, testsupport::test_release);
    // The first try's record cannot be allocated; the second try succeeds.
    int64_t before = testsupport::alloc_stats().calls;
    // The first allocation of a try is its name and the second its record, so before + 2 hits the
    // record.
    testsupport::alloc_stats().fail_at = before + 2;
    sync_mutex *m = QXMutexCreateWithRandomName(env, nullptr, 0, 3);
    testsupport::alloc_stats().fail_at = 0;
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(testsupport::alloc_stats().calls - before, 2 + 4); // name, record; name, record, holder, mutex
    QXMutexDestroy(m);
    // A name that cannot be made ends the search.
    testsupport::alloc_stats().fail_at = testsupport::alloc_stats().calls + 1;
    // Here the name itself fails. If the search went on, the next try would succeed, because only
    // this one call is set to fail.
    EXPECT_EQ(QXMutexCreateWithRandomName(env, nullptr, 0, 3), nullptr);
    testsupport::alloc_stats().fail_at = 0;
    QXDestroyThreadEnv(env);
    EXPECT_EQ(testsupport::alloc_stats().live, 0);
}

TEST(Mutex, IpcNameUsesTheWholeName)
{
    SyncEnv e;
    // The length passed is 1, yet the result holds all three letters after the slash: the length
    // does not cut the name.
    char *name = QXIPCName(e.env, "seg", 1);
    EXPECT_STREQ(name, "/seg");
    // The string comes from the environment's allocator and belongs to the caller, who must give
    // it back through the matching release.
    e.env->release(name);
    EXPECT_EQ(QXIPCName(nullptr, "seg", 3), nullptr);
    EXPECT_EQ(QXIPCName(e.env, nullptr, 3), nullptr);
}

TEST(RawMutex, InCallerMemory)
{
    pthread_mutex_t raw;
    ASSERT_EQ(QXRawMutexInit(&raw), 1);
    EXPECT_EQ(QXRawMutexLock(&raw), 1);
    // A try reports a held mutex with EBUSY, where a second plain lock could block the test.
    EXPECT_EQ(pthread_mutex_trylock(&raw), EBUSY);
    EXPECT_EQ(QXRawMutexUnlock(&raw), 1);
    // Success shows that the mutex was free, but it also takes it, so it has to be unlocked before
    // the deinit.
    EXPECT_EQ(pthread_mutex_trylock(&raw), 0);
    pthread_mutex_unlock(&raw);
    QXRawMutexDeinit(&raw);
    EXPECT_EQ(QXRawMutexInit(nullptr), 0);
    EXPECT_EQ(QXRawMutexLock(nullptr), 0);
    EXPECT_EQ(QXRawMutexUnlock(nullptr), 0);
    QXRawMutexDeinit(nullptr);
}

TEST(NameCollision, SeesEntriesOfTheSharedDirectory)
{
    SyncEnv e;
    std::string name = unique("collide");
    // Asking before the creation gives the base case; the same question after the destroy must
    // give 0 again.
    EXPECT_EQ(QXIPCCheckNameCollision(e.env, name.c_str(), static_cast<int64_t>(name.size())), 0);
    sync_mutex *m = create(e.env, name);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(QXIPCCheckNameCollision(e.env, name.c_str(), static_cast<int64_t>(name.size())), 1);
    // Only the first length bytes count, and a shorter name is another name.
    EXPECT_EQ(QXIPCCheckNameCollision(e.env, (name + "more").c_str(), static_cast<int64_t>(name.size())), 1);
    // One character less names no entry, so the comparison covers the whole name and does not
    // accept a matching beginning.
    EXPECT_EQ(QXIPCCheckNameCollision(e.env, name.c_str(), static_cast<int64_t>(name.size()) - 1), 0);
    // Every directory contains this entry, so the name always counts as taken.
    EXPECT_EQ(QXIPCCheckNameCollision(e.env, ".", 1), 1);
    QXMutexDestroy(m);
    EXPECT_EQ(QXIPCCheckNameCollision(e.env, name.c_str(), static_cast<int64_t>(name.size())), 0);
    // -1 marks a question that could not be asked, for want of an environment, a name or a valid
    // length. A caller that tests only for nonzero would take it for a collision.
    EXPECT_EQ(QXIPCCheckNameCollision(nullptr, name.c_str(), 3), -1);
    EXPECT_EQ(QXIPCCheckNameCollision(e.env, nullptr, 3), -1);
    EXPECT_EQ(QXIPCCheckNameCollision(e.env, name.c_str(), -1), -1);
    QXRemoveSyncObjectRecord();
}

} // namespace
