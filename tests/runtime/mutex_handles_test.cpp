/*
 * Tests the handles of three lock kinds (semaphore, lock file, thread mutex), the factory that
 * makes them and the scoped QXMutex that locks through them. Almost every test body runs in a
 * child process, so a replaced allocator, a changed umask or a handle left behind ends with that
 * child. What a handle created or removed is read from outside it: the file at shared_path(name),
 * the semaphore "/" + name and the records of the process broker. Handles made by the factory
 * belong to the caller, and several tests delete them in a chosen order because that order is what
 * they check.
 */
#include "runtime/QXObjectBrokers/system_object_name_broker.h"
#include "runtime/QXThreads/file_locking_mutex.h"
#include "runtime/QXThreads/mutex.h"
#include "runtime/QXThreads/pthread_mutex.h"
#include "runtime/QXThreads/semaphore_mutex.h"
#include "runtime/QXThreads/threads_factory.h"

#include "expect_thrown.h"
#include "shared_list.h"
#include "support/child.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <sys/wait.h>
#include <memory>
#include <semaphore.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace QXThreads;
using runtimetest::expect_thrown;
using runtimetest::own_name;
using runtimetest::shared_path;

// The records of the process broker that contain text; the broker runs in
// the child that calls it.
std::vector<std::string> broker_records(std::string const &text)
{
    // GetNames hands over a list that the caller must delete, hence the unique_ptr. A null list
    // counts as no records.
    std::vector<std::string> found;
    std::unique_ptr<QXLists::QXList<std::string>> names(QXUnixSyncObject::SONBHelper.broker->GetNames());
    if (!names)
        return found;
    for (auto at = names->begin(); at != names->end(); at++)
        if ((*at).find(text) != std::string::npos)
            found.push_back(*at);
    return found;
}

// Builds the record text that the broker is expected to hold: process 1234 with kind "fm" and name
// "abc" gives "1234-fm-abc".
std::string record_of(char const *kind, std::string const &name)
{
    return QXUnixSyncObject::pids + "-" + kind + "-" + name;
}

// One row per kind.
struct Kind {
    // Only shown in the trace of a failed check.
    char const *name;
    _qxmutex kind;
    char const *missing; // the message of a handle without a helper
    // Returns a handle without a helper, owned by the caller.
    std::function<QXMutexHandle *()> make_default;
    // The argument must have the concrete type of its own row, because the static_cast in the rows
    // does not check it.
    std::function<QXMutexHandle *(QXMutexHandle &)> copy;
};

// The rows are built on the first call and live until the process ends, so the returned reference
// and the name pointers stay valid.
std::vector<Kind> const &kinds()
{
    static const std::vector<Kind> rows{
        {"semaphore", QXSEMAPHOREMUTEX, "Semaphore helper does not exist.",
         [] { return new QXSemaphoreMutexHandle(); },
         [](QXMutexHandle &h) { return new QXSemaphoreMutexHandle(static_cast<QXSemaphoreMutexHandle &>(h)); }},
        {"lock file", QXFILELOCKINGMUTEX, "File Locking helper does not exist.",
         [] { return new QXFileLockingMutexHandle(); },
         [](QXMutexHandle &h) { return new QXFileLockingMutexHandle(static_cast<QXFileLockingMutexHandle &>(h)); }},
        {"thread mutex", QXPTHREADMUTEX, "Pthread mutex helper does not exist.",
         [] { return new QXPthreadMutexHandle(); },
         [](QXMutexHandle &h) { return new QXPthreadMutexHandle(static_cast<QXPthreadMutexHandle &>(h)); }},
    };
    return rows;
}

// A handle without a helper answers OkQ with false, but Lock and Unlock throw instead of returning
// false. Each kind has its own message, which the row supplies.
TEST(MutexHandles, DefaultHandlesHaveNoObject)
{
    for (Kind const &k : kinds()) {
        SCOPED_TRACE(k.name);
        std::unique_ptr<QXMutexHandle> handle(k.make_default());
        EXPECT_FALSE(handle->OkQ());
        expect_thrown<QXExceptions::QXObjectNotReadyException>(k.missing, [&] { handle->Lock(); });
        expect_thrown<QXExceptions::QXObjectNotReadyException>(k.missing, [&] { handle->Unlock(); });
    }
}

// Whether another thread gets the lock while this one holds it: it tries,
// and this thread looks after a pause whether it got through.
bool excludes_threads(QXMutexHandle &handle)
{
    EXPECT_TRUE(handle.Lock());
    // Atomic because the other thread writes it while this one reads it without holding any common
    // lock.
    std::atomic<bool> through{false};
    std::thread other([&] {
        handle.Lock();
        through = true;
        handle.Unlock();
    });
    // Long enough for the other thread to start and reach Lock. The answer true means only that it
    // had not got through by then.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    // Must be read before Unlock: afterwards the other thread gets through with every kind and the
    // answer would be false each time.
    bool excluded = !through;
    EXPECT_TRUE(handle.Unlock());
    other.join();
    // Holds for both answers: once this thread has unlocked, the other one has to finish its own
    // Lock.
    EXPECT_TRUE(through);
    return excluded;
}

TEST(MutexHandles, ThreadsAreExcludedBySemaphoresAndThreadMutexesNotByLockFiles)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void([] {
        // Both threads use one and the same handle, so excludes says whether a second Lock through
        // a handle that is already locked has to wait.
        struct Row {
            _qxmutex kind;
            bool excludes;
        } rows[] = {{QXSEMAPHOREMUTEX, true}, {QXFILELOCKINGMUTEX, false}, {QXPTHREADMUTEX, true}};
        QXThreadsFactory factory;
        for (Row const &row : rows) {
            SCOPED_TRACE(row.kind);
            std::unique_ptr<QXMutexHandle> handle(factory.CreateHandle(own_name("tx"), row.kind));
            ASSERT_TRUE(handle && handle->OkQ());
            EXPECT_EQ(excludes_threads(*handle), row.excludes);
        }
    }));
}

// The lock of one process keeps another process out until it unlocks.
TEST(MutexHandles, LockFilesAndSemaphoresExcludeProcesses)
{
    // The thread mutex is left out, since this test needs an object that a second process can open
    // by its name.
    for (_qxmutex kind : {QXFILELOCKINGMUTEX, QXSEMAPHOREMUTEX}) {
        SCOPED_TRACE(kind);
        std::string name = own_name("px");
        EXPECT_CHILD_OK(testsupport::run_in_child_void([kind, name] {
            QXThreadsFactory factory;
            std::unique_ptr<QXMutexHandle> handle(factory.CreateHandle(name, kind));
            ASSERT_TRUE(handle && handle->OkQ());
            ASSERT_TRUE(handle->Lock());
            // The other process reports the lock by writing one byte, so a silent pipe means that
            // it is still waiting.
            int locked[2];
            ASSERT_EQ(pipe(locked), 0);
            // Output still in the stdio buffers would be copied by fork and could then be printed
            // by both processes.
            std::fflush(nullptr);
            pid_t other = fork();
            if (other == 0) {
                // Left undeleted: the name stays the parent's to remove.
                QXMutexHandle *mine = factory.OpenHandle(name, kind);
                bool got = mine && mine->Lock();
                // _exit skips destructors and exit handlers, which belong to the process that was
                // forked. Status 0 needs both the lock and the written byte.
                _exit(got && write(locked[1], "L", 1) == 1 ? 0 : 1);
            }
            // With this end closed the other process is the only writer, so its early death ends
            // the pipe and wakes poll instead of letting it run into its timeout.
            close(locked[1]);
            struct pollfd entry = {locked[0], POLLIN, 0};
            // 0 means that 300 ms passed with neither a byte nor a hangup, so the other process is
            // alive and still blocked.
            EXPECT_EQ(poll(&entry, 1, 300), 0) << "the other process got the lock";
            ASSERT_TRUE(handle->Unlock());
            EXPECT_EQ(poll(&entry, 1, 10000), 1) << "the other process never got the lock";
            int status = 0;
            waitpid(other, &status, 0);
            // poll also returns 1 when the writer dies without writing, so only the exit status
            // proves that the lock was obtained.
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }));
        // Runs outside the child, so the records go even when a failed ASSERT has ended the
        // child's body early.
        runtimetest::drop_records_with(name);
    }
}

// The creator writes the filler and records the file once; an opener
// writes nothing, records nothing and leaves the file to the creator.
TEST(MutexHandles, OnlyTheCreatorOfALockFileFillsRecordsAndRemovesIt)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void([] {
        QXThreadsFactory factory;
        std::string name = own_name("fill");
        std::string path = shared_path(name);
        // Raw pointers, because the test deletes the opener before the creator and looks at the
        // file after each step.
        auto *creator = factory.CreateHandle(name, QXFILELOCKINGMUTEX);
        ASSERT_TRUE(creator && creator->OkQ());
        EXPECT_EQ(runtimetest::file_text(path), "FillerBytes\n");
        struct stat status;
        ASSERT_EQ(stat(path.c_str(), &status), 0);
        // The mask drops the file type bits and keeps the permissions, which must be 0666 exactly.
        EXPECT_EQ(status.st_mode & 07777, 0666u);
        // Comparing with a list of one element checks the text of the record and also that it was
        // written only once.
        EXPECT_EQ(broker_records(name), std::vector<std::string>{record_of("fm", name)});

        auto *opener = factory.OpenHandle(name, QXFILELOCKINGMUTEX);
        ASSERT_TRUE(opener && opener->OkQ());
        EXPECT_EQ(runtimetest::file_text(path), "FillerBytes\n");
        EXPECT_EQ(broker_records(name).size(), 1u);
        // The opener goes first, while the creator still lives: the file and its record must both
        // survive this.
        delete opener;
        EXPECT_TRUE(runtimetest::exists(path));
        EXPECT_EQ(broker_records(name).size(), 1u);
        delete creator;
        EXPECT_FALSE(runtimetest::exists(path));
        EXPECT_TRUE(broker_records(name).empty());
    }));
}

TEST(MutexHandles, ASemaphoreIsRecordedUntilItsLastHandleGoes)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void([] {
        QXThreadsFactory factory;
        std::string name = own_name("semrec");
        auto *handle = factory.CreateHandle(name, QXSEMAPHOREMUTEX);
        ASSERT_TRUE(handle && handle->OkQ());
        EXPECT_EQ(broker_records(name), std::vector<std::string>{record_of("sm", name)});
        delete handle;
        EXPECT_TRUE(broker_records(name).empty());
        // Without O_CREAT sem_open only opens what exists, so a failure shows that the name has
        // been unlinked.
        EXPECT_EQ(sem_open(("/" + name).c_str(), 0), SEM_FAILED);
    }));
}

// A copy shares the helper: it still locks when the first handle has gone,
// and the last of them removes the object and its record.
TEST(MutexHandles, CopiesShareOneHelper)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void([] {
        QXThreadsFactory factory;
        for (Kind const &k : kinds()) {
            SCOPED_TRACE(k.name);
            std::string name = own_name("copy");
            QXMutexHandle *first = factory.CreateHandle(name, k.kind);
            ASSERT_TRUE(first && first->OkQ());
            QXMutexHandle *copy = k.copy(*first);
            // The first handle goes before the copy is used. If the copy held no reference of its
            // own, the calls below would work on a helper that is already gone.
            delete first;
            EXPECT_TRUE(copy->OkQ());
            EXPECT_TRUE(copy->Lock());
            EXPECT_TRUE(copy->Unlock());
            delete copy;
            // The three checks run for every kind. Those for places where a kind leaves nothing,
            // such as a file for a semaphore, simply hold.
            EXPECT_TRUE(broker_records(name).empty());
            EXPECT_FALSE(runtimetest::exists(shared_path(name)));
            EXPECT_EQ(sem_open(("/" + name).c_str(), 0), SEM_FAILED);
        }
        // Assignment lets the own helper go and shares the source's.
        QXPthreadMutexHandle a("a"), b("b");
        // Remembered before the assignment, so that the check shows that a took over this very
        // helper and not an equal one.
        QXPthreadMutexHelper *shared = b.helper;
        a = b;
        EXPECT_EQ(a.helper, shared);
        // One reference is held by b and one by a.
        EXPECT_EQ(shared->refcount, 2);
        // Self-assignment has to leave the count alone: a release without a matching new reference
        // would show as 1 here, and a reference without a release as 3.
        a = a;
        EXPECT_EQ(shared->refcount, 2);
    }));
}

// Two handles made separately from one name do not share a helper as copies do, so each of them
// unlinks the name when it goes. The second unlink finds nothing, and its failure leaves the
// delete expression as an exception.
TEST(MutexHandles, TwoHelpersOfOneSemaphoreNameUnlinkItTwice)
{
    std::string name = own_name("twice");
    EXPECT_CHILD_OK(testsupport::run_in_child_void([&] {
        auto *first = new QXSemaphoreMutexHandle(name);
        auto *second = new QXSemaphoreMutexHandle(name);
        delete first;
        expect_thrown<QXExceptions::QXOSAPIException>("Sem_unlink error.", [&] { delete second; });
    }));
    // Drops from outside the child whatever records the name still has after the failed second
    // removal.
    runtimetest::drop_records_with(name);
}

// The first name that rand() gives after srand(seed), as the factory draws
// it.
std::string predicted_name(unsigned seed)
{
    // 32 characters: the digits 2 to 9, then the letters without l and o. The mask 31 therefore
    // reaches each of them and never goes past the end; a rand() value of 40 gives 40 & 31 = 8,
    // which is 'a'. Order and length must match what the factory uses, or the prediction fails.
    static char const characters[] = "23456789abcdefghijkmnpqrstuvwxyz";
    // Changes the generator of the whole process. The loop below then uses up six draws, so a
    // caller has to seed again before the factory draws.
    std::srand(seed);
    std::string name;
    for (int i = 0; i < 6; i++)
        name += characters[std::rand() & 31];
    return name;
}

// Finds a seed whose name has at least one letter. A name of digits alone could also occur inside
// the pid of an unrelated record, where broker_records(planted) would find it. Starting at the pid
// gives different processes different seeds to start from.
unsigned seed_of_a_lettered_name()
{
    unsigned seed = static_cast<unsigned>(getpid());
    while (predicted_name(seed).find_first_not_of("0123456789") == std::string::npos)
        seed++;
    return seed;
}

TEST(MutexHandles, UnnamedHandlesTakeAnotherNameThanAPlantedObject)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void([] {
        QXThreadsFactory factory;
        delete factory.CreateHandle(own_name("warm"), QXPTHREADMUTEX); // the broker exists
        unsigned seed = seed_of_a_lettered_name();
        std::string planted = predicted_name(seed);

        std::string path = shared_path(planted);
        runtimetest::make_file(path, "planted");
        // Seeded again so that the factory's first draw is the planted name and it has to cope
        // with the collision.
        std::srand(seed);
        auto *file = static_cast<QXFileLockingMutexHandle *>(factory.CreateUnnamedHandle(QXFILELOCKINGMUTEX));
        ASSERT_TRUE(file && file->OkQ());
        // A different name shows that the factory drew again after meeting the planted file.
        EXPECT_NE(file->helper->ipcname, path);
        delete file;
        // The old text shows that the refused try neither filled the planted file nor removed it.
        EXPECT_EQ(runtimetest::file_text(path), "planted");
        unlink(path.c_str());

        // O_EXCL makes sure that the semaphore is created here, and the value 0 lets a stray post
        // show up below as a 1.
        sem_t *other = sem_open(("/" + planted).c_str(), O_CREAT | O_EXCL, 0644, 0);
        ASSERT_NE(other, SEM_FAILED);
        std::srand(seed);
        auto *semaphore = static_cast<QXSemaphoreMutexHandle *>(factory.CreateUnnamedHandle(QXSEMAPHOREMUTEX));
        ASSERT_TRUE(semaphore && semaphore->OkQ());
        EXPECT_NE(semaphore->helper->ipcname, "/" + planted);
        delete semaphore;
        // The try that met the planted semaphore must leave no record: a record with that name
        // would later lead to the removal of an object that is not ours.
        EXPECT_TRUE(broker_records(planted).empty());
        int value = -1;
        sem_getvalue(other, &value);
        EXPECT_EQ(value, 0);
        // Succeeds only if the planted name still exists, so this is a check as well as the
        // cleanup.
        EXPECT_EQ(sem_unlink(("/" + planted).c_str()), 0);
        sem_close(other);
    }));
}

TEST(MutexHandles, ASymlinkInPlaceOfALockFileIsRefused)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void([] {
        std::string name = own_name("link");
        std::string target = shared_path(own_name("linktarget"));
        // The link dangles on purpose: an open that followed it with O_CREAT would create the
        // target, which the check below would notice.
        ASSERT_EQ(symlink(target.c_str(), shared_path(name).c_str()), 0);
        QXThreadsFactory factory;
        expect_thrown<QXExceptions::QXOSAPIException>("Open error.",
                                                      [&] { delete factory.CreateHandle(name, QXFILELOCKINGMUTEX); });
        EXPECT_FALSE(runtimetest::exists(target));
        EXPECT_TRUE(broker_records(name).empty());
        unlink(shared_path(name).c_str());
        // Names that are no single path component are refused too.
        expect_thrown<QXExceptions::QXOSAPIException>(
            "Open error.", [&] { delete factory.CreateHandle("../" + name, QXFILELOCKINGMUTEX); });
    }));
}

// Mode 0666 whatever the umask: another user opens and locks the file.
TEST(MutexHandles, AnotherUserOpensALockFile)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs to run as root to act as two users";
    EXPECT_CHILD_OK(testsupport::run_in_child_void([] {
        // This umask would cut a requested 0666 down to 0644, and the open for reading and writing
        // by the other user below would then fail.
        umask(022);
        QXThreadsFactory factory;
        std::string name = own_name("shared");
        std::unique_ptr<QXMutexHandle> handle(factory.CreateHandle(name, QXFILELOCKINGMUTEX));
        ASSERT_TRUE(handle && handle->OkQ());
        // A child of its own, because a process that has given up root cannot take it back, and
        // the handle outside must still be able to remove its file.
        testsupport::ChildResult stranger = testsupport::run_in_child([&]() -> int {
            // The group has to change first: after setuid the process no longer has the right to
            // change it. The codes 10, 11 and 12 tell which step failed.
            if (setgid(65534) != 0 || setuid(65534) != 0)
                return 10;
            int fd = open(shared_path(name).c_str(), O_RDWR | O_NOFOLLOW);
            if (fd < 0)
                return 11;
            // The raw form takes the address of a descriptor that is already open, so this locks
            // the file without going through the name or the factory.
            QXFileLockingMutexHandle mine(&fd);
            return mine.Lock() && mine.Unlock() ? 0 : 12;
        });
        EXPECT_TRUE(stranger.exited() && stranger.exit_code() == 0) << stranger.describe();
    }));
}

TEST(MutexHandles, TheFactoryChoosesKinds)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void([] {
        QXThreadsFactory factory;
        EXPECT_EQ(factory.defaultmutex, QXFILELOCKINGMUTEX);
        EXPECT_EQ(factory.defaultcondition, QXFIFOCONDITION);
        std::string name = own_name("kinds");
        EXPECT_EQ(factory.OpenHandle(name, static_cast<_qxmutex>(0)), nullptr);
        EXPECT_EQ(factory.CreateHandle(name, static_cast<_qxmutex>(7)), nullptr);
        EXPECT_EQ(factory.OpenHandle(name, static_cast<_qxmutex>(4)), nullptr);
        // When creating, kind 0 stands for defaultmutex, which is still the lock file at this
        // point.
        std::unique_ptr<QXMutexHandle> by_default(factory.CreateHandle(name, static_cast<_qxmutex>(0)));
        EXPECT_NE(dynamic_cast<QXFileLockingMutexHandle *>(by_default.get()), nullptr);
        // Removes the lock file before the same name is used for another kind.
        by_default.reset();
        // The factory reads this member on each call, so the change takes effect with the next
        // handle made without a kind.
        factory.defaultmutex = QXPTHREADMUTEX;
        std::unique_ptr<QXMutexHandle> thread(factory.CreateHandle(name.c_str()));
        EXPECT_NE(dynamic_cast<QXPthreadMutexHandle *>(thread.get()), nullptr);
        std::unique_ptr<QXMutexHandle> opened(factory.OpenHandle(name));
        EXPECT_NE(dynamic_cast<QXPthreadMutexHandle *>(opened.get()), nullptr);
        std::unique_ptr<QXMutexHandle> unnamed(factory.CreateUnnamedHandle());
        EXPECT_NE(dynamic_cast<QXPthreadMutexHandle *>(unnamed.get()), nullptr);
        // A default that is no kind is not replaced by another one. Both calls below return null,
        // the unnamed one after it has run out of tries.
        factory.defaultmutex = static_cast<_qxmutex>(9);
        EXPECT_EQ(factory.CreateHandle(name), nullptr);
        // 816 tries of a kind that makes nothing.
        EXPECT_EQ(factory.CreateUnnamedHandle(), nullptr);
    }));
}

// The raw thread-mutex form locks the caller's mutex itself.
TEST(MutexHandles, TheRawThreadMutexFormLocksTheCallersMutex)
{
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    // With this type a second lock by the holder returns an error. A plain mutex could block
    // forever in the check below.
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ERRORCHECK);
    pthread_mutex_t mutex;
    pthread_mutex_init(&mutex, &attributes);
    // The child works on its own copy of the mutex, so the one destroyed at the end was never
    // locked.
    EXPECT_CHILD_OK(testsupport::run_in_child_void([&] {
        QXThreadsFactory factory;
        std::unique_ptr<QXMutexHandle> handle(factory.CreateHandle(static_cast<void *>(&mutex), QXPTHREADMUTEX));
        ASSERT_TRUE(handle && handle->OkQ());
        ASSERT_TRUE(handle->Lock());
        int busy = 0;
        // EBUSY shows that the handle locked this very mutex and not one of its own.
        std::thread([&] { busy = pthread_mutex_trylock(&mutex); }).join();
        EXPECT_EQ(busy, EBUSY);
        // An error-checking mutex refuses a second lock by its holder.
        expect_thrown<QXExceptions::QXObjectNotReadyException>("Unable to lock mutex handle.",
                                                               [&] { QXMutex again(handle.get()); });
        EXPECT_TRUE(handle->Unlock());
        { QXMutex scoped(handle.get()); }
        // Succeeds only if the scoped lock above was released at the end of its block and the
        // refused one left nothing locked.
        EXPECT_EQ(pthread_mutex_trylock(&mutex), 0);
        pthread_mutex_unlock(&mutex);
        expect_thrown<QXExceptions::QXBadArgumentException>("Argument cannot be NULL.", [] { QXMutex none(nullptr); });
    }));
    pthread_mutex_destroy(&mutex);
}

// Leaving the try block destroys the QXMutex during unwinding, and its destructor must unlock.
TEST(MutexHandles, AScopedLockIsReleasedWhenAnExceptionLeaves)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void([] {
        QXPthreadMutexHandle handle("scoped");
        try {
            QXMutex locked(&handle);
            throw std::runtime_error("leaving");
        } catch (std::runtime_error &) {
        }
        // Returns EBUSY if the mutex is still held, so 0 proves the release without any risk of
        // blocking.
        EXPECT_EQ(pthread_mutex_trylock(handle.helper->locked), 0);
        pthread_mutex_unlock(handle.helper->locked);
    }));
}

TEST(MutexHandles, FailedAllocationsNameTheHelper)
{
    // The rows with a null pointer use the raw forms. They still expect the out-of-memory message,
    // so the failed allocation has to be reported before the null argument matters.
    struct Row {
        char const *message;
        std::function<void()> make;
    } rows[] = {
        {"Unable to create semaphore mutex helper.", [] { QXSemaphoreMutexHandle h("x"); }},
        {"Unable to create semaphore mutex helper.", [] { QXSemaphoreMutexHandle h(static_cast<void *>(nullptr)); }},
        {"Unable to allocate new file locking mutex helper.", [] { QXFileLockingMutexHandle h("x"); }},
        {"Unable to create pthread mutex helper.", [] { QXPthreadMutexHandle h("x"); }},
        {"Unable to allocate new pthread mutex helper.", [] { QXPthreadMutexHandle h(static_cast<void *>(nullptr)); }},
    };
    for (Row const &row : rows) {
        SCOPED_TRACE(row.message);
        EXPECT_CHILD_OK(testsupport::run_in_child_void([&] {
            // The allocator is set for the whole process, so every row needs a child of its own.
            // Returning null makes the creation of the helper fail.
            QXMemoryAllocator::QXObject::SetAllocator([](uint64_t) -> void * { return nullptr; });
            expect_thrown<QXExceptions::QXOutOfMemoryException>(row.message, row.make);
        }));
    }
    EXPECT_CHILD_OK(testsupport::run_in_child_void([] {
        QXMemoryAllocator::QXObject::SetAllocator([](uint64_t) -> void * { return nullptr; });
        QXThreadsFactory factory;
        // The random name is allocated before any helper, so the message names the string and not
        // the thread mutex.
        expect_thrown<QXExceptions::QXOutOfMemoryException>("Unable to allocate new random string.",
                                                            [&] { factory.CreateUnnamedHandle(QXPTHREADMUTEX); });
    }));
    EXPECT_CHILD_OK(testsupport::run_in_child_void([] {
        // The allocator works normally here. The cast to char const * selects the constructor that
        // takes a name; a void * would select the raw form.
        expect_thrown<QXExceptions::QXBadArgumentException>("Name argument cannot be a NULL pointer.",
                                                            [] { QXSemaphoreMutexHandle h(static_cast<char const *>(nullptr)); });
        expect_thrown<QXExceptions::QXBadArgumentException>("Name argument cannot be a NULL pointer.",
                                                            [] { QXFileLockingMutexHandle h(static_cast<char const *>(nullptr)); });
    }));
}

} // namespace
