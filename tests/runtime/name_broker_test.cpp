/*
 * Tests the broker that keeps a list file of "pid-kind-name" records, together with NameValidQ,
 * which tells whether the process of a record lives, and DestroyName, which removes a recorded
 * object. A broker's watcher thread goes through the list, drops the records of dead processes and
 * removes their objects. The watcher tests plant records first, then start a helper process with
 * "watch", wait until a record has gone and only then look at the files. The list is shared
 * between processes, so tests look only for records with names of their own or use a separate
 * list.
 */
#include "runtime/QXObjectBrokers/broker_factory.h"
#include "runtime/QXObjectBrokers/name_broker_core.h"
#include "runtime/QXObjectBrokers/unix_system_object_name_broker.h"
#include "runtime/QXProcesses/process_alive.h"
#include "runtime/QXThreads/sync_names.h"
#include "runtime/QXThreads/threads_factory.h"
#include "runtime/QXThreads/unix_sync_object.h"

#include "expect_thrown.h"
#include "shared_list.h"
#include "support/child.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <memory>
#include <semaphore.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace QXObjectBrokers;
using QXThreads::DestroyName;
using QXThreads::NameValidQ;
using runtimetest::exists;
using runtimetest::own_name;
using runtimetest::shared_path;

// The child takes its watcher threads and a replaced allocator with it when it ends, so the next
// test starts without them.
void in_child(std::function<void()> const &body) { EXPECT_CHILD_OK(testsupport::run_in_child_void(body)); }

std::string pid_text(int pid) { return std::to_string(pid); }

// Waits up to 10 s for the records that contain text to go from the list.
bool records_gone(std::string const &text)
{
    // The steady clock keeps the limit at 10 s even if the system time is changed meanwhile.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!runtimetest::records_with(text).empty()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

TEST(NameBroker, NamesOfObjects)
{
    EXPECT_EQ(QXThreads::makeIPCName("abc"), "/abc");
    EXPECT_EQ(QXThreads::makeSemaphoreIPCName("abc"), "/abc");
    // A FIFO name only gets a leading slash, while a lock file name is put into the shared
    // directory. This is why the "fc" records below carry a whole path without its first slash and
    // the "fm" records only a file name.
    EXPECT_EQ(QXThreads::makeFIFOIPCName("tmp/x"), "/tmp/x");
    EXPECT_EQ(QXThreads::makeFileLockingIPCName("abc"), "/tmp/VeloTrix/abc");
    EXPECT_EQ(QXThreads::QXUnixSyncObject::pids, pid_text(QXThreads::QXUnixSyncObject::pid));
}

TEST(NameBroker, RecordsOfLiveAndDeadProcesses)
{
    // The pid of a process that has ended, for records whose owner is gone.
    int dead = runtimetest::dead_pid();
    std::string live = pid_text(getpid());
    // Only the text before the first dash counts as the pid. It must be a positive number without
    // trailing letters, fit into the pid type and belong to a live process. "-5-fm-abc" fails
    // because nothing stands before its first dash, and 99999999999 because it is larger than a
    // 32-bit int can hold.
    struct Row {
        std::string record;
        bool valid;
    } rows[] = {
        {live + "-fm-abc", true},
        {live + "-xx-a-b", true},
        {pid_text(dead) + "-fm-abc", false},
        {"no dash at all", false},
        {"-fm-abc", false},
        {"0-fm-abc", false},
        {"-5-fm-abc", false},
        {"abc-fm-abc", false},
        {live + "abc-fm-abc", false},
        {"99999999999-fm-abc", false},
    };
    for (Row &row : rows) {
        SCOPED_TRACE(row.record);
        EXPECT_EQ(NameValidQ(row.record), row.valid);
    }
    EXPECT_TRUE(QXProcesses::QXProcessIsAliveQ(getpid()));
    // For an ordinary user this process belongs to somebody else, so a process that may not be
    // signalled still has to count as alive.
    EXPECT_TRUE(QXProcesses::QXProcessIsAliveQ(1));
    EXPECT_FALSE(QXProcesses::QXProcessIsAliveQ(dead));
    // For kill, 0 and -1 mean groups of processes and not a single one, so they must not pass for
    // a live pid.
    EXPECT_FALSE(QXProcesses::QXProcessIsAliveQ(0));
    EXPECT_FALSE(QXProcesses::QXProcessIsAliveQ(-1));
}

// What DestroyName removes: only the effective user's own object of the
// recorded kind.
TEST(NameBroker, DestroyNameRemovesOnlyOwnObjectsOfTheKind)
{
    int dead = runtimetest::dead_pid();
    std::string d = pid_text(dead) + "-";
    // Lies one level above the shared directory, where the record with "../" leads. own_name has
    // to give the same text for the same word within a process, because the row below calls it
    // again.
    std::string file = own_name("dfile"), outside = "/tmp/" + own_name("doutside");
    std::string fifo = own_name("dfifo"), dir = own_name("ddir");
    runtimetest::make_file(shared_path(file), "x");
    runtimetest::make_file(outside, "x");
    ASSERT_EQ(mkfifo(shared_path(fifo).c_str(), 0600), 0);
    ASSERT_EQ(mkdir(shared_path(dir).c_str(), 0700), 0);
    // The rows try a path that climbs out, records whose kind does not fit the object,
    // directories, a path with ".." in its middle, a pid that is no number and a semaphore name
    // with a slash. The last two have unknown kinds: the kind reaches up to the last dash, so a
    // dash within a name changes it.
    struct Row {
        std::string record;
        // True does not prove a removal: a record of an unknown kind gives true as well, and its
        // object stays.
        bool answer;
        std::string survivor; // stays, or "" when nothing is looked at
    } rows[] = {
        {d + "fm-../" + own_name("doutside"), false, outside},
        {d + "fc-tmp/VeloTrix/" + file, false, shared_path(file)},
        {d + "fm-" + fifo, false, shared_path(fifo)},
        {d + "fm-" + dir, false, shared_path(dir)},
        {d + "fc-tmp/VeloTrix/" + dir, false, shared_path(dir)},
        {d + "fc-tmp/VeloTrix/../VeloTrix/" + fifo, false, shared_path(fifo)},
        {"x" + d + "fm-" + file, false, shared_path(file)},
        {d + "sm-a/b", false, ""},
        {d + "fm-" + file + "-more", true, shared_path(file)}, // kind "fm-<file>": nothing
        {d + "zz-" + file, true, shared_path(file)},
    };
    for (Row &row : rows) {
        SCOPED_TRACE(row.record);
        EXPECT_EQ(DestroyName(row.record), row.answer);
        if (!row.survivor.empty()) {
            EXPECT_TRUE(exists(row.survivor));
        }
    }
    // The same file and FIFO are removed once the record fits them, which shows that the refusals
    // above were due to the records.
    std::string remove_file = d + "fm-" + file, remove_fifo = d + "fc-tmp/VeloTrix/" + fifo;
    EXPECT_TRUE(DestroyName(remove_file));
    EXPECT_FALSE(exists(shared_path(file)));
    EXPECT_TRUE(DestroyName(remove_fifo));
    EXPECT_FALSE(exists(shared_path(fifo)));
    std::string semaphore = own_name("dsem");
    sem_t *made = sem_open(("/" + semaphore).c_str(), O_CREAT | O_EXCL, 0600, 0);
    ASSERT_NE(made, SEM_FAILED);
    // Closing gives up only this process's use of the semaphore. The name stays until it is
    // unlinked, which is left to DestroyName.
    sem_close(made);
    std::string remove_semaphore = d + "sc-" + semaphore;
    EXPECT_TRUE(DestroyName(remove_semaphore));
    EXPECT_EQ(sem_open(("/" + semaphore).c_str(), 0), SEM_FAILED);
    rmdir(shared_path(dir).c_str());
    unlink(outside.c_str());
}

// A fresh process's watcher removes what a dead process recorded, at once,
// and leaves a live process's record and file.
TEST(NameBroker, AFreshWatcherRemovesTheObjectsOfDeadProcesses)
{
    int dead = runtimetest::dead_pid();
    std::string gone = own_name("gone"), kept = own_name("kept");
    runtimetest::make_file(shared_path(gone), "FillerBytes\n");
    runtimetest::make_file(shared_path(kept), "FillerBytes\n");
    std::string dead_record = pid_text(dead) + "-fm-" + gone;
    // Carries the pid of the test itself, which is alive during the whole pass.
    std::string live_record = pid_text(getpid()) + "-fm-" + kept;
    // Planted before the helper starts, so that the watcher's first pass already finds both
    // records.
    runtimetest::plant_records({dead_record, live_record});
    runtimetest::Helper helper = runtimetest::start_helper({"watch"});
    ASSERT_GT(helper.pid, 0);
    // Waiting for the record makes sure that the pass has happened. Ending the helper earlier
    // could stop it before it removed anything.
    EXPECT_TRUE(records_gone(dead_record));
    int status = runtimetest::end_helper(helper);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(exists(shared_path(gone)));
    EXPECT_TRUE(exists(shared_path(kept)));
    EXPECT_EQ(runtimetest::records_with(kept), std::vector<std::string>{live_record});
    // The watcher keeps this record as long as the test process lives, so it is taken out by hand.
    runtimetest::drop_records_with(kept);
    unlink(shared_path(kept).c_str());
}

// Records of dead processes that name what they must not remove are
// dropped, and their targets stay.
TEST(NameBroker, TheWatcherLeavesWhatIsNotTheDeadProcesssOwnObject)
{
    int dead = runtimetest::dead_pid();
    std::string d = pid_text(dead) + "-";
    std::string outside = "/tmp/" + own_name("woutside");
    std::string regular = own_name("wregular"), dir = own_name("wdir"), fifo = own_name("wfifo");
    std::string other = own_name("wother"), sentinel = own_name("wsentinel");
    runtimetest::make_file(outside, "x");
    runtimetest::make_file(shared_path(regular), "x");
    runtimetest::make_file(shared_path(sentinel), "x");
    ASSERT_EQ(mkdir(shared_path(dir).c_str(), 0700), 0);
    ASSERT_EQ(mkfifo(shared_path(fifo).c_str(), 0600), 0);
    std::vector<std::string> records = {
        d + "fm-../" + own_name("woutside"),
        d + "fc-tmp/VeloTrix/" + regular,
        d + "fm-" + dir,
        d + "fc-tmp/VeloTrix/" + dir,
        d + "fc-tmp/VeloTrix/../VeloTrix/" + fifo,
        "x" + d + "fm-" + regular,
        "nodash" + own_name("w"),
    };
    // Only root can create a file as another user. Without root the row is left out, and the
    // unlink of that file at the end finds nothing.
    bool stranger = geteuid() == 0;
    if (stranger) {
        EXPECT_CHILD_OK(testsupport::run_in_child_void([&] {
            // The group goes first, because after setuid the process may no longer change it.
            ASSERT_EQ(setgid(65534), 0);
            ASSERT_EQ(setuid(65534), 0);
            runtimetest::make_file(shared_path(other), "x");
        }));
        records.push_back(d + "fm-" + other);
    }
    records.push_back(d + "fm-" + sentinel); // removed: the pass has run
    runtimetest::plant_records(records);
    runtimetest::Helper helper = runtimetest::start_helper({"watch"});
    ASSERT_GT(helper.pid, 0);
    // The sentinel is an ordinary lock file of a dead process. Its removal shows that the watcher
    // works, so the files that remain were spared and not just missed.
    EXPECT_TRUE(records_gone(d + "fm-" + sentinel));
    runtimetest::end_helper(helper);
    EXPECT_FALSE(exists(shared_path(sentinel)));
    for (std::string const &path : {outside, shared_path(regular), shared_path(dir), shared_path(fifo)})
        EXPECT_TRUE(exists(path)) << path;
    if (stranger) {
        EXPECT_TRUE(exists(shared_path(other)));
    }
    // A refused record leaves the list like any other; if it stayed, each later pass would meet it
    // again.
    for (std::string const &record : records)
        EXPECT_TRUE(runtimetest::records_with(record).empty()) << record;
    unlink(outside.c_str());
    unlink(shared_path(regular).c_str());
    unlink(shared_path(fifo).c_str());
    unlink(shared_path(other).c_str());
    rmdir(shared_path(dir).c_str());
}

// Appends from several threads while other brokers' watchers rewrite the
// list: every record is kept.
TEST(NameBroker, AppendsFromThreadsSurviveRewrites)
{
    in_child([] {
        QXSystemObjectNameBrokerFactory factory;
        std::unique_ptr<QXSystemObjectNameBroker> broker(factory.CreateBroker(NameValidQ, DestroyName, ".snolist"));
        std::string tag = own_name("app");
        // The live pid makes the watchers keep these records while they rewrite the list, and the
        // tag tells them apart from those of other processes.
        std::string prefix = pid_text(getpid()) + "-xx-" + tag;
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; t++)
            threads.emplace_back([&, t] {
                for (int i = 0; i < 40; i++) {
                    std::string record = prefix + "t" + std::to_string(t) + "n" + std::to_string(i);
                    EXPECT_EQ(broker->RecordName(record), 1);
                }
            });
        threads.emplace_back([&] {
            // Each new broker's watcher rewrites the list at once.
            for (int i = 0; i < 15; i++) {
                std::unique_ptr<QXSystemObjectNameBroker> other(
                    factory.CreateBroker(NameValidQ, DestroyName, ".snolist"));
                // The call is made for its effect, since it starts the new broker's watcher. The
                // list it returns belongs to the caller and is deleted unread.
                delete other->GetNames();
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        for (std::thread &thread : threads)
            thread.join();
        std::unique_ptr<QXLists::QXList<std::string>> names(broker->GetNames());
        ASSERT_TRUE(names);
        std::vector<std::string> mine;
        for (auto at = names->begin(); at != names->end(); at++)
            if ((*at).find(tag) != std::string::npos)
                mine.push_back(*at);
        // 4 threads with 40 records each give 160. A lost record would lower the count and a
        // doubled one raise it; the check for duplicates below catches the case where both happen
        // and cancel out.
        EXPECT_EQ(mine.size(), 160u);
        std::sort(mine.begin(), mine.end());
        EXPECT_EQ(std::unique(mine.begin(), mine.end()), mine.end());
        // The list is the shared one and outlives this child, so the test takes its own records
        // out again.
        for (std::string &record : mine)
            broker->DeleteRecord(record);
    });
}

// Stopping the watcher does not wait for the 50 s between passes.
TEST(NameBroker, AProcessExitsPromptlyWhileItsWatcherRuns)
{
    runtimetest::Helper helper = runtimetest::start_helper({"watch"});
    ASSERT_GT(helper.pid, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // the watcher waits for its next pass
    auto started = std::chrono::steady_clock::now();
    int status = runtimetest::end_helper(helper, 20000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The limit lies far below the 50 s pause. A stop that had to wait for the next pass would
    // take nearly all of that time and fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

// A lock file recorded by a process that ended without removing it goes
// with the next fresh watcher.
TEST(NameBroker, ALockFileOfAKilledProcessIsRemoved)
{
    std::string name = own_name("killed");
    runtimetest::Helper owner = runtimetest::start_helper({"lockfile", name});
    ASSERT_GT(owner.pid, 0);
    std::string record = pid_text(owner.pid) + "-fm-" + name;
    // Checked right after the start, so start_helper must not return before the helper has made
    // and recorded its file.
    EXPECT_EQ(runtimetest::records_with(name), std::vector<std::string>{record});
    EXPECT_EQ(runtimetest::file_text(shared_path(name)), "FillerBytes\n");
    // SIGKILL cannot be caught, so no destructor runs and both the file and its record stay
    // behind.
    kill(owner.pid, SIGKILL);
    // Also collects the exit status. Until then the killed process keeps its pid as a zombie and
    // could still pass for alive.
    runtimetest::end_helper(owner);
    EXPECT_TRUE(exists(shared_path(name)));
    runtimetest::Helper watcher = runtimetest::start_helper({"watch"});
    ASSERT_GT(watcher.pid, 0);
    EXPECT_TRUE(records_gone(record));
    runtimetest::end_helper(watcher);
    EXPECT_FALSE(exists(shared_path(name)));
}

// Starts the broker's watcher and waits until it has ended again, so that
// no pass rewrites the list while a test looks at its order.
void quiet_watcher(QXUnixSystemObjectNameBroker &broker)
{
    // The first use of a broker creates its core and starts the watcher. The list must be one that
    // can be made, because the loop below uses the core without checking it.
    delete broker.GetNames();
    broker.stopthread = true;
    // A signal sent while the watcher is not yet waiting could be lost, so it is repeated until
    // the thread reports its end.
    while (!broker.core->finished) {
        broker.core->wakecondition->Signal();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// The record operations on a list of the test's own.
TEST(NameBroker, RecordOperationsOnAListOfItsOwn)
{
    in_child([] {
        std::string list = "." + own_name("list");
        QXSystemObjectNameBrokerFactory factory;
        std::unique_ptr<QXSystemObjectNameBroker> broker(factory.CreateBroker(NameValidQ, DestroyName, list.c_str()));
        // Has to come before the first record, since a pass at the wrong moment could rewrite the
        // list and change the order that is checked below. The cast relies on the factory making
        // the Unix broker.
        quiet_watcher(static_cast<QXUnixSystemObjectNameBroker &>(*broker));
        std::string live = pid_text(getpid());
        std::string a = live + "-xx-a", b = live + "-xx-b", c = live + "-xx-c";
        EXPECT_EQ(broker->RecordName(a), 1);
        EXPECT_EQ(broker->RecordName(b.c_str()), 1);
        EXPECT_EQ(broker->RecordName(c), 1);
        // The second b is intended: equal records are not merged, and the deletion below has two
        // to choose from.
        EXPECT_EQ(broker->RecordName(b), 1);
        struct stat status;
        ASSERT_EQ(stat(shared_path(list).c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0666u);
        // The last read comes first.
        auto names_of = [&] {
            std::vector<std::string> names;
            std::unique_ptr<QXLists::QXList<std::string>> got(broker->GetNames());
            for (auto at = got->begin(); at != got->end(); at++)
                names.push_back(*at);
            return names;
        };
        // The file holds a, b, c, b in the order of the calls, and GetNames returns them from the
        // end: b, c, b, a.
        EXPECT_EQ(names_of(), (std::vector<std::string>{b, c, b, a}));
        // One equal record goes; the rest are written last first.
        EXPECT_EQ(broker->DeleteRecord(b), 1);
        // Of a, b, c, b the earlier b goes, which leaves a, c, b, and written from the end this is
        // b, c, a. A deletion therefore also turns the order round.
        EXPECT_EQ(runtimetest::file_text(shared_path(list)), b + "\n" + c + "\n" + a + "\n");
        // A record that is not in the list is no error, so the answer is still 1.
        EXPECT_EQ(broker->DeleteRecord("nothing"), 1);
        EXPECT_EQ(broker->DeleteRecords(), 1);
        EXPECT_EQ(runtimetest::file_text(shared_path(list)), "");
        // Deleting all records empties the file but does not remove it.
        EXPECT_TRUE(exists(shared_path(list)));

        // A symlink planted as the list is never followed.
        unlink(shared_path(list).c_str());
        std::string target = shared_path(own_name("listtarget"));
        runtimetest::make_file(target, "target\n");
        ASSERT_EQ(symlink(target.c_str(), shared_path(list).c_str()), 0);
        // All four operations fail on the link, with 0 or a null list, and the unchanged text of
        // the target shows that none of them wrote through it.
        EXPECT_EQ(broker->RecordName(a), 0);
        EXPECT_EQ(broker->DeleteRecord(a), 0);
        EXPECT_EQ(broker->DeleteRecords(), 0);
        EXPECT_EQ(broker->GetNames(), nullptr);
        EXPECT_EQ(runtimetest::file_text(target), "target\n");
        unlink(shared_path(list).c_str());
        unlink(target.c_str());

        // A list that cannot be made: 0, nothing thrown.
        std::unique_ptr<QXSystemObjectNameBroker> nowhere(factory.CreateBroker(NameValidQ, DestroyName, "a/b"));
        // A caller learns of the failure only from the 0 or the null list, so these results have
        // to be checked.
        EXPECT_EQ(nowhere->RecordName(a), 0);
        EXPECT_EQ(nowhere->GetNames(), nullptr);
    });
}

TEST(NameBroker, CopiesShareTheCoreAndPlainBrokersDoNothing)
{
    in_child([] {
        std::string list = "." + own_name("copies");
        QXUnixSystemObjectNameBroker broker(NameValidQ, DestroyName, list);
        std::string record = pid_text(getpid()) + "-xx-copy";
        // The core is made by the first operation and not by the constructor, so this call is
        // needed before there is anything for copies to share.
        EXPECT_EQ(broker.RecordName(record), 1);
        ASSERT_NE(broker.core, nullptr);
        {
            QXUnixSystemObjectNameBroker copy(broker);
            EXPECT_EQ(copy.core, broker.core);
            EXPECT_EQ(broker.core->refcount, 2);
            QXUnixSystemObjectNameBroker assigned(NameValidQ, DestroyName, list);
            assigned = broker;
            // Three brokers now hold the core: the first one, its copy and the assigned one, which
            // had not used its own list yet.
            EXPECT_EQ(broker.core->refcount, 3);
            EXPECT_EQ(copy.DeleteRecord(record), 1);
        }
        // The copy and the assigned broker ended with the block and gave back their references
        // without ending the core.
        EXPECT_EQ(broker.core->refcount, 1);

        QXSystemObjectNameBrokerFactory factory;
        // The broker comes back by value as the base class, whose operations only return 0 or
        // null. It keeps the functions it was given but not the list name.
        QXSystemObjectNameBroker plain = factory.CreateBrokerVar(NameValidQ, DestroyName, list);
        EXPECT_TRUE(plain.listname.empty());
        EXPECT_EQ(plain.namevalidq, &NameValidQ);
        EXPECT_EQ(plain.RecordName(record), 0);
        EXPECT_EQ(plain.DeleteRecord(record), 0);
        EXPECT_EQ(plain.DeleteRecords(), 0);
        EXPECT_EQ(plain.GetNames(), nullptr);
        // Deleting the record left the empty list file in place, so it is removed here.
        unlink(shared_path(list).c_str());
    });
}

TEST(NameBroker, FailedAllocationsNameWhatWasNotMade)
{
    in_child([] {
        QXMemoryAllocator::QXObject::SetAllocator([](uint64_t) -> void * { return nullptr; });
        QXUnixSystemObjectNameBroker broker(NameValidQ, DestroyName, ".snolist");
        // The constructor succeeds even with this allocator, because the core is allocated only
        // when an operation needs it. The exception therefore comes out of DeleteRecords.
        runtimetest::expect_thrown<QXExceptions::QXOutOfMemoryException>(
            "Unable to allocate new core name broker object.", [&] { broker.DeleteRecords(); });
    });
}

} // namespace
