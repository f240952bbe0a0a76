/*
 * Checks the functions that open a world-writable shared directory and create, open and remove
 * entries in it by name. Most tests build a scratch directory and plant links, FIFOs or files of
 * other owners there, then look at the result, errno and what is left on disk. Ownership cases use
 * chown and switch to another user, so they need to run as root. Tests that change the umask or
 * the user do so in a child process, because both settings belong to the whole process.
 */
#include "base/shared_dir.h"
#include "support/child.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A scratch parent under /tmp named by the test's pid; "shared" inside it
// stands in for the shared directory.
struct Scratch {
    std::string root, shared;
    Scratch()
    {
        char tmpl[64];
        // mkdtemp replaces the six X characters in place, so the template must be a writable array
        // and not a literal.
        std::snprintf(tmpl, sizeof tmpl, "/tmp/qxshared-%d-XXXXXX", static_cast<int>(getpid()));
        root = mkdtemp(tmpl);
        // mkdtemp makes the directory with mode 0700. Without this, the child that gives up root
        // could not reach anything below it.
        chmod(root.c_str(), 0755);
        shared = root + "/shared";
    }
    ~Scratch() { std::system(("rm -rf '" + root + "'").c_str()); }
    // The second argument allows creation of a missing directory; with 0 the same call fails with
    // ENOENT.
    int open_shared() const { return qxshared_dir_open_path(shared.c_str(), 1); }
};

// Answers 0 for a missing path. An existing entry always has file type bits set, so 0 cannot be
// mistaken for a file without permissions. lstat looks at a symlink itself, not at its target.
mode_t mode_of(const std::string &path)
{
    struct stat status;
    return lstat(path.c_str(), &status) == 0 ? status.st_mode : 0;
}

void drop_privileges()
{
    // The group must change first: once the user is no longer root, setgid to another group is
    // refused. Nothing here restores root, so this is for child processes.
    ASSERT_EQ(setgid(65534), 0);
    ASSERT_EQ(setuid(65534), 0);
}

TEST(SharedDirNames, SinglePathComponentsOnly)
{
    // Only the exact names "." and ".." are special, so "..." and ".gshmm" pass. A slash anywhere
    // makes a name fail, at the end as well.
    struct Case {
        const char *name;
        int ok;
    } cases[] = {
        {"abc", 1}, {".gshmm", 1}, {"...", 1}, {"a.b", 1}, {"12345", 1}, {"", 0}, {".", 0},
        {"..", 0},  {"a/b", 0},    {"/abc", 0}, {"abc/", 0}, {"../x", 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(qxshared_dir_name_ok(c.name), c.ok) << '"' << c.name << '"';
    EXPECT_EQ(qxshared_dir_name_ok(nullptr), 0);
    // 255 bytes is the longest single name Linux file systems commonly accept; one more must be
    // refused.
    EXPECT_EQ(qxshared_dir_name_ok(std::string(255, 'n').c_str()), 1);
    EXPECT_EQ(qxshared_dir_name_ok(std::string(256, 'n').c_str()), 0);
}

TEST(SharedDirNames, ObjectPaths)
{
    auto path = [](const char *name, size_t length) {
        char *p = qxshared_dir_object_path(name, length, qxstd_clib_allocator);
        std::string s = p ? p : "<null>";
        if (p) {
            // sizeof also counts the terminating NUL, and that extra one skips the slash. For
            // "abc" the directory has 13 characters, sizeof gives 14, and index 14 of the path is
            // the "a".
            EXPECT_STREQ(qxshared_dir_object_name(p), s.substr(sizeof(QXSHARED_DIR_PATH)).c_str());
        }
        std::free(p);
        return s;
    };
    EXPECT_EQ(path("abc", 3), "/tmp/VeloTrix/abc");
    EXPECT_EQ(path("abcdef", 3), "/tmp/VeloTrix/abc"); // the first length bytes
    EXPECT_EQ(path("ab", 10), "/tmp/VeloTrix/ab");     // never past the NUL
    EXPECT_EQ(path("a/b", 3), "<null>");
    // The name is judged after it is cut to the given length: two bytes of "../etc" are "..", and
    // six bytes contain a slash.
    EXPECT_EQ(path("../etc", 2), "<null>");
    EXPECT_EQ(path("../etc", 6), "<null>");
    EXPECT_EQ(path("", 0), "<null>");
    EXPECT_EQ(path("x", 0), "<null>");
    EXPECT_EQ(qxshared_dir_object_path(nullptr, 3, qxstd_clib_allocator), nullptr);
}

TEST(SharedDir, MadeStickyAndWorldWritableWhateverTheUmask)
{
    Scratch scratch;
    auto child = testsupport::run_in_child_void([&] {
        // Under this mask a plain mkdir with 01777 would end as 01700, so the expected mode shows
        // that the function sets it explicitly.
        umask(077);
        EXPECT_EQ(qxshared_dir_open_path(scratch.shared.c_str(), 0), -1);
        EXPECT_EQ(errno, ENOENT);
        int fd = scratch.open_shared();
        ASSERT_GE(fd, 0);
        EXPECT_EQ(mode_of(scratch.shared) & 07777, 01777u);
        // umask can only be read by setting it. Passing the same value returns the old mask and
        // leaves it unchanged.
        EXPECT_EQ(umask(077), 077u); // the umask was never changed
        close(fd);
        // An existing directory is taken as it is.
        fd = scratch.open_shared();
        EXPECT_GE(fd, 0);
        close(fd);
    });
    EXPECT_CHILD_OK(child);
}

TEST(SharedDir, RefusesAnythingButOwnOrRootsRealDirectory)
{
    Scratch scratch;
    std::string target = scratch.root + "/elsewhere";
    mkdir(target.c_str(), 0777);

    // The link points to an existing directory of the same owner, so the refusal is due to the
    // link and not to a missing or foreign target.
    ASSERT_EQ(symlink(target.c_str(), scratch.shared.c_str()), 0);
    EXPECT_EQ(scratch.open_shared(), -1);
    unlink(scratch.shared.c_str());

    int fd = open(scratch.shared.c_str(), O_CREAT | O_WRONLY, 0644);
    close(fd);
    EXPECT_EQ(scratch.open_shared(), -1);
    EXPECT_EQ(errno, ENOTDIR);
    unlink(scratch.shared.c_str());

    // Type and mode are requested as they should be here and only the owner differs, which gives
    // EPERM rather than ENOTDIR.
    mkdir(scratch.shared.c_str(), 01777);
    chown(scratch.shared.c_str(), 65534, 65534);
    EXPECT_EQ(scratch.open_shared(), -1);
    EXPECT_EQ(errno, EPERM);

    // Another user takes a directory that root owns, never one of a third user.
    chown(scratch.shared.c_str(), 0, 0);
    chown(target.c_str(), 65533, 65533);
    auto child = testsupport::run_in_child_void([&] {
        drop_privileges();
        // The caller is now user 65534 and the directory belongs to root, which is accepted. The
        // target belongs to 65533, neither root nor the caller, and is refused.
        int dir = qxshared_dir_open_path(scratch.shared.c_str(), 1);
        EXPECT_GE(dir, 0);
        close(dir);
        EXPECT_EQ(qxshared_dir_open_path(target.c_str(), 1), -1);
        EXPECT_EQ(errno, EPERM);
    });
    EXPECT_CHILD_OK(child);
}

TEST(SharedDir, TheRealDirectory)
{
    // This opens the actual location and not a scratch copy, and the test leaves it in place. Its
    // owner depends on who created it first, so either root or the current user is accepted.
    int fd = qxshared_dir_open(1);
    ASSERT_GE(fd, 0);
    struct stat status;
    ASSERT_EQ(fstat(fd, &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    EXPECT_TRUE(status.st_uid == 0 || status.st_uid == geteuid());
    close(fd);
}

TEST(SharedDirObjects, CreatesOpensAndReportsWhoMadeIt)
{
    Scratch scratch;
    auto child = testsupport::run_in_child_void([&] {
        umask(077);
        int dir = scratch.open_shared();
        ASSERT_GE(dir, 0);
        int made = -1;
        // With the mask 077 an ordinary create would reduce 0666 to 0600. The exact-mode flag
        // makes the new file keep the bits asked for, and made tells the creator from a later
        // opener.
        int fd = qxshared_dir_open_object(dir, "exact", O_RDWR | O_CREAT, 0666, S_IFREG, QXSHARED_EXACT_MODE, &made);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(made, 1);
        EXPECT_EQ(mode_of(scratch.shared + "/exact") & 0777, 0666u);
        close(fd);
        fd = qxshared_dir_open_object(dir, "exact", O_RDWR | O_CREAT, 0600, S_IFREG, QXSHARED_EXACT_MODE, &made);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(made, 0);
        EXPECT_EQ(mode_of(scratch.shared + "/exact") & 0777, 0666u); // an existing file keeps its mode
        close(fd);
        EXPECT_EQ(qxshared_dir_open_object(dir, "exact", O_RDWR | O_CREAT | O_EXCL, 0666, S_IFREG, 0, &made), -1);
        EXPECT_EQ(errno, EEXIST);

        fd = qxshared_dir_open_object(dir, "masked", O_WRONLY | O_CREAT, 0644, S_IFREG, 0, &made);
        ASSERT_GE(fd, 0);
        // Without the exact-mode flag 0644 & ~077 leaves 0600.
        EXPECT_EQ(mode_of(scratch.shared + "/masked") & 0777, 0600u); // the umask applies
        // The caller did not ask for O_NONBLOCK, so the descriptor must come back blocking.
        // Close-on-exec is set although the flags did not name it.
        EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
        EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
        close(fd);

        EXPECT_EQ(qxshared_dir_open_object(dir, "absent", O_RDONLY, 0, S_IFREG, 0, &made), -1);
        EXPECT_EQ(errno, ENOENT);
        // The last name leads to a file that exists, so its refusal rests on the name alone. The
        // null last argument shows that a caller may ignore who created the object.
        for (const char *bad : {"", ".", "..", "a/b", "../shared/exact"}) {
            EXPECT_EQ(qxshared_dir_open_object(dir, bad, O_RDWR | O_CREAT, 0666, S_IFREG, 0, nullptr), -1) << bad;
            EXPECT_EQ(errno, EINVAL);
        }
        close(dir);
    });
    EXPECT_CHILD_OK(child);
}

TEST(SharedDirObjects, PlantedEntriesAreRefused)
{
    Scratch scratch;
    int dir = scratch.open_shared();
    ASSERT_GE(dir, 0);
    std::string victim = scratch.root + "/victim";
    int v = open(victim.c_str(), O_CREAT | O_WRONLY, 0644);
    // These four bytes are read back at the end of the test, to prove that none of the opens
    // through a link wrote to or truncated the file.
    write(v, "keep", 4);
    close(v);

    // A symlink in place of an object is never followed.
    ASSERT_EQ(symlink(victim.c_str(), (scratch.shared + "/link").c_str()), 0);
    EXPECT_EQ(qxshared_dir_open_object(dir, "link", O_WRONLY | O_APPEND | O_CREAT, 0644, S_IFREG, 0, nullptr), -1);
    EXPECT_EQ(errno, ELOOP);
    EXPECT_EQ(qxshared_dir_open_object(dir, "link", O_RDONLY, 0, S_IFREG, 0, nullptr), -1);

    // A FIFO in place of a regular file neither blocks the opener nor passes.
    ASSERT_EQ(mkfifo((scratch.shared + "/fifo").c_str(), 0666), 0);
    // Opening a FIFO to write with no reader either waits or, with O_NONBLOCK, fails. Errno is
    // compared only for the read side below, where the type mismatch gives EINVAL.
    EXPECT_EQ(qxshared_dir_open_object(dir, "fifo", O_WRONLY | O_APPEND | O_CREAT, 0644, S_IFREG, 0, nullptr), -1);
    EXPECT_EQ(qxshared_dir_open_object(dir, "fifo", O_RDONLY, 0, S_IFREG, 0, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);

    // A hard link, or a file of another user, where an owned file is wanted.
    ASSERT_EQ(link(victim.c_str(), (scratch.shared + "/hard").c_str()), 0);
    EXPECT_EQ(qxshared_dir_open_object(dir, "hard", O_WRONLY | O_APPEND | O_CREAT, 0644, S_IFREG, QXSHARED_OWNED,
                                       nullptr),
              -1);
    EXPECT_EQ(errno, EPERM);
    int other = open((scratch.shared + "/other").c_str(), O_CREAT | O_WRONLY, 0666);
    fchown(other, 65534, 65534);
    close(other);
    EXPECT_EQ(qxshared_dir_open_object(dir, "other", O_WRONLY | O_APPEND | O_CREAT, 0644, S_IFREG, QXSHARED_OWNED,
                                       nullptr),
              -1);
    // Without the ownership demand a shared file of another user opens.
    int fd = qxshared_dir_open_object(dir, "other", O_RDWR | O_CREAT, 0666, S_IFREG, 0, nullptr);
    EXPECT_GE(fd, 0);
    close(fd);

    // Zero-filled and longer than the four bytes read, so the content is terminated for the string
    // comparison.
    char content[8] = {};
    v = open(victim.c_str(), O_RDONLY);
    EXPECT_EQ(read(v, content, sizeof content), 4);
    EXPECT_STREQ(content, "keep");
    close(v);
    close(dir);
}

TEST(SharedDirObjects, Fifos)
{
    Scratch scratch;
    int dir = scratch.open_shared();
    ASSERT_GE(dir, 0);
    // Making a FIFO answers 0 and opens nothing; reader and writer each open it afterwards.
    ASSERT_EQ(qxshared_dir_make_fifo(dir, "wake", 0644), 0);
    EXPECT_EQ(qxshared_dir_make_fifo(dir, "wake", 0644), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(qxshared_dir_make_fifo(dir, "../escape", 0644), -1);
    // The reader comes first because a non-blocking open for reading succeeds without a writer.
    // The writer then finds a reader and neither waits nor fails.
    int reader = qxshared_dir_open_object(dir, "wake", O_RDONLY | O_NONBLOCK, 0, S_IFIFO, 0, nullptr);
    ASSERT_GE(reader, 0);
    // A requested O_NONBLOCK stays on the descriptor, unlike in the regular file case, where it
    // was not requested and must be absent.
    EXPECT_NE(fcntl(reader, F_GETFL) & O_NONBLOCK, 0);
    int writer = qxshared_dir_open_object(dir, "wake", O_WRONLY, 0, S_IFIFO, 0, nullptr);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(write(writer, "1", 1), 1);
    char byte = 0;
    EXPECT_EQ(read(reader, &byte, 1), 1);
    EXPECT_EQ(byte, '1');
    close(reader);
    close(writer);
    // A regular file is no FIFO.
    int fd = qxshared_dir_open_object(dir, "plain", O_RDWR | O_CREAT, 0644, S_IFREG, 0, nullptr);
    close(fd);
    EXPECT_EQ(qxshared_dir_open_object(dir, "plain", O_RDONLY | O_NONBLOCK, 0, S_IFIFO, 0, nullptr), -1);
    close(dir);
}

TEST(SharedDirObjects, RemovesOnlyOwnNonDirectoryEntries)
{
    Scratch scratch;
    int dir = scratch.open_shared();
    ASSERT_GE(dir, 0);
    std::string victim = scratch.root + "/victim";
    close(open(victim.c_str(), O_CREAT | O_WRONLY, 0644));

    int fd = qxshared_dir_open_object(dir, "mine", O_RDWR | O_CREAT, 0644, S_IFREG, 0, nullptr);
    struct stat first;
    // Records the identity of the first file, so that the removal can tell it from a later file
    // under the same name.
    fstat(fd, &first);
    // Replaced by another file of the same name: not the one to remove. (The
    // first stays open, so its inode cannot be reused for the second.)
    unlink((scratch.shared + "/mine").c_str());
    close(qxshared_dir_open_object(dir, "mine", O_RDWR | O_CREAT, 0644, S_IFREG, 0, nullptr));
    EXPECT_EQ(qxshared_dir_remove(dir, "mine", &first), -1);
    EXPECT_EQ(errno, ESTALE);
    close(fd);
    // With no recorded identity, the entry currently under the name is removed if its type and
    // owner allow it.
    EXPECT_EQ(qxshared_dir_remove(dir, "mine", nullptr), 0);
    EXPECT_EQ(mode_of(scratch.shared + "/mine"), 0u);

    mkdir((scratch.shared + "/subdir").c_str(), 0755);
    EXPECT_EQ(qxshared_dir_remove(dir, "subdir", nullptr), -1);
    EXPECT_EQ(errno, EISDIR);

    // The test process runs as root and could unlink this file itself, so EPERM comes from the
    // function's own rule about owners.
    int other = open((scratch.shared + "/theirs").c_str(), O_CREAT | O_WRONLY, 0644);
    fchown(other, 65534, 65534);
    close(other);
    EXPECT_EQ(qxshared_dir_remove(dir, "theirs", nullptr), -1);
    EXPECT_EQ(errno, EPERM);

    // A symlink goes itself; what it points to stays.
    symlink(victim.c_str(), (scratch.shared + "/link").c_str());
    EXPECT_EQ(qxshared_dir_remove(dir, "link", nullptr), 0);
    EXPECT_NE(mode_of(victim), 0u);

    // The victim exists next to the shared directory, so "../victim" would remove a real file if
    // the name were passed on unchecked. The check after the loop confirms that it is still there.
    for (const char *bad : {"..", ".", "", "../victim"})
        EXPECT_EQ(qxshared_dir_remove(dir, bad, nullptr), -1) << bad;
    EXPECT_NE(mode_of(victim), 0u);
    EXPECT_EQ(qxshared_dir_remove(dir, "absent", nullptr), -1);
    EXPECT_EQ(errno, ENOENT);
    close(dir);
}

} // namespace
