/*
 * Checks the naming of record files, the creation of the shared directory, and the recording of
 * sync object names, one per line, in a file named by the process id. Tests that record names run
 * in a child process, so each works on its own file and can change the umask or user ids without
 * touching the test runner. Assertions inside the child reach the parent through EXPECT_CHILD_OK.
 * Where a record path is prepared by hand, the directory has to be created first.
 */
#include "base/shared_dir.h"
#include "base/sync_records.h"
#include "base/thread_env.h"
#include "support/child.h"
#include "support/sync_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using testsupport::exists;
using testsupport::own_record_path;
using testsupport::read_file;
using testsupport::unique;

// Removes this process's record file at the end of a scope, also when an
// assertion ends the test early.
struct RecordCleanup {
    // Acts on the calling process's file, so it belongs inside the child that records. It may
    // follow an explicit removal, because removing an absent record still returns 1.
    ~RecordCleanup() { QXRemoveSyncObjectRecord(); }
};

struct Env {
    thread_env *env = QXNewThreadEnv(qxstd_clib_allocator, qxstd_clib_deallocator);
    ~Env() { QXDestroyThreadEnv(env); }
};

TEST(SyncRecords, RecordFileNames)
{
    // Zero stands for "not a record file". Only the plain decimal form counts: "0123" is refused
    // although it reads as 123, and 2147483648 is one past the largest int.
    struct Case {
        const char *entry;
        int pid;
    } cases[] = {
        {"123", 123}, {"1", 1}, {"2147483647", 2147483647}, {"0", 0}, {"0123", 0}, {"12a", 0}, {"abc", 0},
        {".gshmm", 0}, {" 12", 0}, {"-12", 0}, {"+12", 0}, {"2147483648", 0}, {"99999999999999999999", 0}, {"", 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(qxsync_record_file_pid(c.entry), c.pid) << c.entry;
    EXPECT_EQ(qxsync_record_file_pid(nullptr), 0);

    char buffer[16];
    EXPECT_EQ(qxsync_record_file_name(4711, buffer, sizeof buffer), 4);
    EXPECT_STREQ(buffer, "4711");
    // Four digits and the terminator need five bytes, so a size of 4 fails instead of cutting the
    // name short.
    EXPECT_EQ(qxsync_record_file_name(4711, buffer, 4), -1);
    EXPECT_EQ(qxsync_record_file_name(0, buffer, sizeof buffer), -1);
}

TEST(SyncRecords, CreateSyncDir)
{
    Env e;
    EXPECT_EQ(QXCreateSyncDir(nullptr), 0);
    EXPECT_EQ(QXCreateSyncDir(e.env), 1);
    struct stat status;
    // lstat does not follow links, so a symlink to a directory would fail the next check.
    ASSERT_EQ(lstat(QXSHARED_DIR_PATH, &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
}

TEST(SyncRecords, AppendsOneLinePerNameAndRemovesTheFile)
{
    // In a child: the record file is named by the process id.
    auto child = testsupport::run_in_child_void([] {
        RecordCleanup cleanup;
        // 027 clears group write and all bits for others: 0644 becomes 0640.
        umask(027);
        std::string path = own_record_path();
        ASSERT_FALSE(exists(path));
        std::string a = unique("a1"), b = unique("b2");
        EXPECT_EQ(QXRecordSyncObjectName(a.c_str()), 1);
        EXPECT_EQ(QXRecordSyncObjectName(b.c_str()), 1);
        EXPECT_EQ(read_file(path), a + "\n" + b + "\n");
        struct stat status;
        ASSERT_EQ(lstat(path.c_str(), &status), 0);
        EXPECT_TRUE(S_ISREG(status.st_mode));
        EXPECT_EQ(status.st_mode & 0777, 0640u); // 0644 under the umask
        EXPECT_EQ(QXRemoveSyncObjectRecord(), 1);
        EXPECT_FALSE(exists(path));
        EXPECT_EQ(QXRemoveSyncObjectRecord(), 1); // nothing left to remove
    });
    EXPECT_CHILD_OK(child);
}

TEST(SyncRecords, RefusesNamesThatAreNoSingleLine)
{
    auto child = testsupport::run_in_child_void([] {
        // Each of these would break the one-name-per-line format or could not name a plain entry
        // of the directory; "trailing\n" would add an empty line.
        for (const char *bad : {"", ".", "..", "a/b", "../x", "two\nlines", "trailing\n"})
            EXPECT_EQ(QXRecordSyncObjectName(bad), 0) << bad;
        EXPECT_EQ(QXRecordSyncObjectName(nullptr), 0);
        // A refused name must not even create the file.
        EXPECT_FALSE(exists(own_record_path()));
    });
    EXPECT_CHILD_OK(child);
}

TEST(SyncRecords, LinesFromManyThreadsNeverInterleave)
{
    auto child = testsupport::run_in_child_void([] {
        RecordCleanup cleanup;
        // Thread 0 writes names as short as "t0-0" (4 characters), thread 7 up to 55 with its 49
        // x's; 1200 lines are expected in all.
        constexpr int kThreads = 8, kNames = 150;
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; t++)
            threads.emplace_back([t] {
                for (int i = 0; i < kNames; i++) {
                    // Names of different lengths make a torn line visible.
                    std::string n = "t" + std::to_string(t) + std::string(static_cast<size_t>(t * 7), 'x') + "-" +
                                    std::to_string(i);
                    QXRecordSyncObjectName(n.c_str());
                }
            });
        for (auto &thread : threads)
            thread.join();
        std::ifstream in(own_record_path());
        std::set<std::string> lines;
        std::string line;
        int count = 0;
        while (std::getline(in, line)) {
            lines.insert(line);
            count++;
        }
        // The line count exposes lost or split lines, the set size exposes duplicates, and the
        // loop below confirms each expected name.
        EXPECT_EQ(count, kThreads * kNames);
        EXPECT_EQ(lines.size(), static_cast<size_t>(kThreads * kNames));
        for (int t = 0; t < kThreads; t++)
            for (int i = 0; i < kNames; i++)
                ASSERT_TRUE(lines.count("t" + std::to_string(t) + std::string(static_cast<size_t>(t * 7), 'x') + "-" +
                                        std::to_string(i)));
    });
    EXPECT_CHILD_OK(child);
}

TEST(SyncRecords, PlantedRecordFileIsNotWrittenThrough)
{
    // mkdtemp replaces the X's in place, so the template must be a writable array.
    char tmpl[64];
    std::snprintf(tmpl, sizeof tmpl, "/tmp/qxrecords-%d-XXXXXX", static_cast<int>(getpid()));
    std::string scratch = mkdtemp(tmpl);
    std::string victim = scratch + "/victim";
    // The target must exist and be empty, so that anything written through the link shows up in
    // the final read.
    close(open(victim.c_str(), O_CREAT | O_WRONLY, 0644));
    auto child = testsupport::run_in_child_void([&] {
        Env e;
        ASSERT_EQ(QXCreateSyncDir(e.env), 1);
        std::string path = own_record_path();
        ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
        EXPECT_EQ(QXRecordSyncObjectName(unique("planted").c_str()), 0);
        // Removes the link itself, not the file it points to.
        unlink(path.c_str());
    });
    EXPECT_CHILD_OK(child);
    EXPECT_EQ(read_file(victim), "");
    std::system(("rm -rf '" + scratch + "'").c_str());
}

TEST(SyncRecords, RecordFileOfAnotherUserIsRefused)
{
    auto child = testsupport::run_in_child_void([] {
        Env e;
        ASSERT_EQ(QXCreateSyncDir(e.env), 1);
        std::string path = own_record_path();
        int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0666);
        ASSERT_GE(fd, 0);
        // The umask may have narrowed the mode given to open; setting 0666 here leaves ownership
        // as the reason for refusal, not permissions.
        fchmod(fd, 0666);
        close(fd);
        // As another user: the file is writable, but it is not this user's.
        ASSERT_EQ(setegid(65534), 0);
        // The user changes after the group, because without root's privileges the process could no
        // longer switch to group 65534.
        ASSERT_EQ(seteuid(65534), 0);
        EXPECT_EQ(QXRecordSyncObjectName(unique("foreign").c_str()), 0);
        EXPECT_EQ(QXRemoveSyncObjectRecord(), 0);
        // Works because seteuid left the saved user id at 0.
        ASSERT_EQ(seteuid(0), 0);
        ASSERT_EQ(setegid(0), 0);
        EXPECT_EQ(read_file(path), "");
        // The same call succeeds once the effective user owns the file again.
        EXPECT_EQ(QXRemoveSyncObjectRecord(), 1);
        EXPECT_FALSE(exists(path));
    });
    EXPECT_CHILD_OK(child);
}

} // namespace
