/*
 * Exercises command-line word splitting, quote removal, PATH look-ups and file locks against a
 * real file system and real processes. ScratchDir supplies files and directories with exact modes,
 * and PathVariable replaces the process-wide PATH for a scope, so the search tests choose the
 * directories themselves. String results pass through owned, which frees them, while a counting
 * allocator makes chosen allocations fail and shows what is left over. The lock tests work with
 * child processes, because a process sees no conflict with its own locks.
 */
#include "base/files.h"
#include "support/alloc.h"
#include "support/child.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A scratch directory under /tmp named by the test's pid, removed with
// everything in it.
struct ScratchDir {
    std::string path;
    ScratchDir()
    {
        // mkdtemp overwrites the six X characters in place, so it needs a writable array rather
        // than a string literal.
        char tmpl[64];
        std::snprintf(tmpl, sizeof tmpl, "/tmp/qxfiles-%d-XXXXXX", static_cast<int>(getpid()));
        path = mkdtemp(tmpl);
    }
    ~ScratchDir() { std::system(("rm -rf '" + path + "'").c_str()); }
    std::string file(const std::string &name, mode_t mode) const
    {
        std::string p = path + "/" + name;
        int fd = open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
        close(fd);
        // The mode given to open is cut by the umask, but the one given to chmod is not. Under a
        // umask of 077 a file created as 0755 would end up as 0700, and the permission tests need
        // the exact bits.
        chmod(p.c_str(), mode);
        return p;
    }
    std::string dir(const std::string &name, mode_t mode) const
    {
        std::string p = path + "/" + name;
        mkdir(p.c_str(), mode);
        chmod(p.c_str(), mode);
        return p;
    }
};

// Sets "PATH" for the life of the object.
struct PathVariable {
    std::string saved;
    // Tells an unset PATH from an empty one; saved is an empty string in both cases, so it cannot.
    bool had;
    // A null value removes the variable instead of setting it. Objects can be nested, since the
    // destructor puts back whatever the constructor found.
    explicit PathVariable(const char *value)
    {
        // A later setenv may invalidate the pointer that getenv returns, so the text is copied
        // into saved before PATH is changed.
        const char *old = std::getenv("PATH");
        had = old != nullptr;
        if (old)
            saved = old;
        if (value)
            setenv("PATH", value, 1);
        else
            unsetenv("PATH");
    }
    ~PathVariable()
    {
        if (had)
            setenv("PATH", saved.c_str(), 1);
        else
            unsetenv("PATH");
    }
};

// Takes ownership of a malloc-compatible block and returns its text. A null result becomes
// "<null>", so an unexpected null fails a comparison with a readable message instead of crashing
// the test.
std::string owned(char *text)
{
    std::string s = text ? text : "<null>";
    std::free(text);
    return s;
}

// The word ends at the first space outside quotes, and quote characters are removed wherever they
// stand: "x'y z'w v" gives "xy zw". A backslash is dropped before a space but kept before other
// characters, including an escaped quote.
TEST(FileCommands, FirstWordOfCommand)
{
    struct Case {
        const char *command, *word;
    } cases[] = {
        {"/opt/x/bin/prog -a b", "/opt/x/bin/prog"},
        {"\"/opt/my dir/prog\" -a", "/opt/my dir/prog"},
        {"/opt/my\\ dir/prog -x", "/opt/my dir/prog"},
        {"a\\b c", "a\\b"},
        {"'/opt/a b'/prog rest", "/opt/a b/prog"},
        {"x'y z'w v", "xy zw"},
        {"\"mixed' quotes\" q", "mixed"},   // either kind closes
        {"prog\\", "prog\\"},                  // a backslash at the end stays
        {"\"open quote", ""},                  // a quote left open drops its text
        {"keep \"dropped", "keep"},
        {"", ""},
        {" leading", ""},
        {"inside\\\"quote x", "inside\\\"quote"}, // an escaped quote does not toggle
    };
    for (const Case &c : cases)
        EXPECT_EQ(owned(qxfile_get_exe_name_from_command(c.command, qxstd_clib_allocator, qxstd_clib_deallocator)),
                  c.word)
            << c.command;
    EXPECT_EQ(qxfile_get_exe_name_from_command(nullptr, qxstd_clib_allocator, qxstd_clib_deallocator), nullptr);
    // The first allocation fails here, so the function has to answer null. The plain reset
    // afterwards turns the failure off for later tests.
    testsupport::reset_alloc(1);
    EXPECT_EQ(qxfile_get_exe_name_from_command("x", testsupport::test_allocate, testsupport::test_release), nullptr);
    testsupport::reset_alloc();
}

TEST(FileCommands, ClearQuotes)
{
    // The length bounds what is examined: "'abc' tail" with length 5 is just 'abc', so its quotes
    // come off. Quotes are removed only as a matching pair at both ends; a lone or mismatched
    // quote leaves the text as it was.
    struct Case {
        const char *text;
        int64_t length;
        const char *result;
    } cases[] = {
        {"'abc'", 5, "abc"},     {"\"abc\"", 5, "abc"}, {"\"abc", 4, "\"abc"}, {"\"", 1, "\""},
        {"\"\"", 2, ""},         {"'abc\"", 5, "'abc\""}, {"'abc' tail", 5, "abc"}, {"abc", 0, ""},
        {"'x'yz", 3, "x"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(owned(qxfile_clear_quotes(c.text, c.length, qxstd_clib_allocator, qxstd_clib_deallocator)),
                  c.result)
            << c.text << " / " << c.length;
    EXPECT_EQ(qxfile_clear_quotes(nullptr, 3, qxstd_clib_allocator, qxstd_clib_deallocator), nullptr);
    EXPECT_EQ(qxfile_clear_quotes("abc", -1, qxstd_clib_allocator, qxstd_clib_deallocator), nullptr);
}

TEST(ProgramSearch, SearchesEveryPathDirectoryInOrder)
{
    ScratchDir scratch;
    std::string first = scratch.dir("usr-bin", 0755), last = scratch.dir("bin", 0755);
    // The program exists only in the second directory, so finding it proves that the search goes
    // on after a miss in the first.
    std::string prog = last + "/qxprog";
    int fd = open(prog.c_str(), O_CREAT | O_WRONLY, 0755);
    close(fd);
    chmod(prog.c_str(), 0755);
    PathVariable path((first + ":" + last).c_str());
    EXPECT_EQ(qxfile_exists_q("qxprog", qxstd_clib_allocator, qxstd_clib_deallocator), 1);
    EXPECT_EQ(qxfile_executable_q("qxprog", qxstd_clib_allocator, qxstd_clib_deallocator), 1);
    EXPECT_EQ(qxfile_exists_q("qxmissing", qxstd_clib_allocator, qxstd_clib_deallocator), 0);
    EXPECT_EQ(qxfile_exists_q(prog.c_str(), qxstd_clib_allocator, qxstd_clib_deallocator), 1);
}

TEST(ProgramSearch, EmptyFieldsAndUnsetPath)
{
    ScratchDir scratch;
    std::string prog = scratch.file("qxtool", 0755);
    // An empty field gives "/" and the name, so a name relative to the root
    // is found through it.
    {
        PathVariable path("/nonexistent::");
        // Skipping the first character turns "/tmp/..." into "tmp/...", which the "/" from an
        // empty field completes to the real path again.
        EXPECT_EQ(qxfile_exists_q(prog.c_str() + 1, qxstd_clib_allocator, qxstd_clib_deallocator), 1);
    }
    {
        // Without PATH a bare name is simply not found, which is 0 and not an error, while a full
        // path still works.
        PathVariable path(nullptr);
        EXPECT_EQ(qxfile_exists_q("qxtool", qxstd_clib_allocator, qxstd_clib_deallocator), 0);
        EXPECT_EQ(qxfile_exists_q(prog.c_str(), qxstd_clib_allocator, qxstd_clib_deallocator), 1);
    }
}

TEST(ProgramSearch, WhatCountsAsExecutableOrExisting)
{
    ScratchDir scratch;
    struct Case {
        std::string path;
        // The expected answers follow the mode bits rather than what the caller may do. Mode 0614
        // has execute for the group but not for the owner, and still counts as executable.
        int exists, executable;
    } cases[] = {
        {scratch.dir("d-owner-x", 0700), 0, 1}, // a directory is no regular file but may be executable
        {scratch.dir("d-no-x", 0600), 0, 0},
        {scratch.file("f-owner", 0744), 1, 1},
        {scratch.file("f-group", 0614), 1, 1},
        {scratch.file("f-others-only", 0601), 1, 0}, // the others' bit is not consulted
        {scratch.file("f-none", 0644), 1, 0},
        {scratch.path + "/missing", 0, 0},
    };
    PathVariable path("");
    for (const Case &c : cases) {
        EXPECT_EQ(qxfile_exists_q(c.path.c_str(), qxstd_clib_allocator, qxstd_clib_deallocator), c.exists) << c.path;
        EXPECT_EQ(qxfile_executable_q(c.path.c_str(), qxstd_clib_allocator, qxstd_clib_deallocator), c.executable)
            << c.path;
    }
}

TEST(ProgramSearch, MemoryFailuresReleaseWhatWasMade)
{
    PathVariable path("/a:/b:/c");
    // Each of the first three allocations of a search fails in turn. The answer must be -1,
    // distinct from the 0 of a completed search, and blocks obtained before the failure must be
    // returned.
    for (int fail_at = 1; fail_at <= 3; fail_at++) {
        testsupport::reset_alloc(fail_at);
        EXPECT_EQ(qxfile_exists_q("qxnothing", testsupport::test_allocate, testsupport::test_release), -1);
        EXPECT_EQ(testsupport::alloc_stats().live, 0) << fail_at;
    }
    testsupport::reset_alloc();
    EXPECT_EQ(qxfile_exists_q("qxnothing", testsupport::test_allocate, testsupport::test_release), 0);
    EXPECT_EQ(testsupport::alloc_stats().live, 0);
}

TEST(FileLocks, ExcludeOtherProcessesButNotOwnThreads)
{
    ScratchDir scratch;
    std::string path = scratch.file("lock", 0644);
    int fd = open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(qxfile_is_locked(fd), 0);
    ASSERT_EQ(qxfile_lock(fd), 1);
    // The holder itself sees no conflict, and locks again at once.
    EXPECT_EQ(qxfile_is_locked(fd), 0);
    EXPECT_EQ(qxfile_lock(fd), 1);
    pid_t parent = getpid();
    // The child opens the file for itself and asks from another process, which is where the
    // conflict shows. The answer is the pid of the holder, hence the comparison with the parent's.
    auto result = testsupport::run_in_child_void([&] {
        int child_fd = open(path.c_str(), O_RDWR);
        EXPECT_EQ(qxfile_is_locked(child_fd), parent);
    });
    EXPECT_CHILD_OK(result);
    ASSERT_EQ(qxfile_unlock(fd), 1);
    result = testsupport::run_in_child_void([&] {
        int child_fd = open(path.c_str(), O_RDWR);
        EXPECT_EQ(qxfile_is_locked(child_fd), 0);
        // The child exits while holding the lock; it needs no unlock because the lock ends with
        // the process.
        EXPECT_EQ(qxfile_lock(child_fd), 1);
    });
    EXPECT_CHILD_OK(result);
    close(fd);
}

TEST(FileLocks, WaitsForTheHolderThroughSignals)
{
    ScratchDir scratch;
    std::string path = scratch.file("lock", 0644);
    // The whole scene runs in a child, so the signal handler, the timer and the extra processes do
    // not touch the test runner.
    auto child = testsupport::run_in_child_void([&] {
        int ready[2], release[2];
        ASSERT_EQ(pipe(ready), 0);
        ASSERT_EQ(pipe(release), 0);
        pid_t holder = fork();
        if (holder == 0) {
            int fd = open(path.c_str(), O_RDWR);
            qxfile_lock(fd);
            char byte = 1;
            write(ready[1], &byte, 1);
            // The holder keeps the lock while blocked on this read. It never unlocks; its exit
            // after the byte arrives is what frees the file.
            read(release[0], &byte, 1);
            _exit(0);
        }
        char byte;
        // Waiting for this byte ensures that the holder already has the lock; otherwise the lock
        // call below could succeed at once and test nothing.
        ASSERT_EQ(read(ready[0], &byte, 1), 1);
        // Interrupt the wait a few times; the lock must still be taken only
        // after the holder lets go.
        struct sigaction action = {};
        // The flags stay zero, so SA_RESTART is off and a blocked system call returns EINTR. With
        // a tick every 20 ms and a release after 150 ms, the wait is interrupted about seven
        // times.
        action.sa_handler = [](int) {};
        sigaction(SIGALRM, &action, nullptr);
        struct itimerval tick = {{0, 20000}, {0, 20000}};
        setitimer(ITIMER_REAL, &tick, nullptr);
        // Interval timers are not inherited across fork, so the ticks do not cut this process's
        // sleep short.
        pid_t releaser = fork();
        if (releaser == 0) {
            usleep(150000);
            write(release[1], &byte, 1);
            _exit(0);
        }
        int fd = open(path.c_str(), O_RDWR);
        EXPECT_EQ(qxfile_lock(fd), 1);
        struct itimerval off = {};
        // The timer is stopped before waitpid, which a further tick could interrupt.
        setitimer(ITIMER_REAL, &off, nullptr);
        int status;
        waitpid(holder, &status, 0);
        waitpid(releaser, &status, 0);
        EXPECT_EQ(qxfile_is_locked(fd), 0);
    });
    EXPECT_CHILD_OK(child);
}

TEST(FileLocks, FailuresAnswerZero)
{
    ScratchDir scratch;
    std::string path = scratch.file("readonly", 0644);
    int fd = open(path.c_str(), O_RDONLY);
    EXPECT_EQ(qxfile_lock(fd), 0); // a write lock needs a descriptor open for writing
    close(fd);
    EXPECT_EQ(qxfile_lock(-1), 0);
    EXPECT_EQ(qxfile_unlock(-1), 0);
    // A failed query answers -1, because 0 already means unlocked and a positive number is the
    // holder's pid.
    EXPECT_EQ(qxfile_is_locked(-1), -1);
}

} // namespace
