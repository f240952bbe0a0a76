// The record file of shared-memory segments and the purge. The record
// functions are pointed at a private directory, so that no test reads or
// changes the machine's file, which other processes share; the purge works
// on real segments, named with the test's pid.
#include "base/files.h"
#include "base/shm.h"
#include "devices/shm/shm_segment.h"
#include "support/child.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <poll.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A private record directory for the duration of a test.
struct RecordFile : ::testing::Test {
    // Both strings are set by SetUp: directory is the fresh temporary directory and path the
    // record file in it, which the helpers and tests open directly, past the functions under test.
    std::string directory;
    std::string path;

    void SetUp() override
    {
        // mkdtemp replaces the six X characters in the buffer it is given, so the pattern must be
        // a writable string, and it holds the real directory name only after the call.
        std::string pattern = "/tmp/shmrec_" + std::to_string(getpid()) + "_XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        directory = pattern;
        path = directory + "/.shmsrec";
        ASSERT_EQ(shm_records_set_directory(directory.c_str()), 1);
    }

    void TearDown() override
    {
        // The redirection outlives a test object, so it is undone before the directory goes. The
        // file must be unlinked before rmdir, which removes only empty directories.
        shm_records_set_directory(nullptr);
        unlink(path.c_str());
        rmdir(directory.c_str());
    }

    void write_file(const std::string &text)
    {
        // Truncation makes the text the whole content of the file, and the stream closes at the
        // end of this function, so the bytes are in the file before a caller runs the code under
        // test.
        std::ofstream out(path, std::ios::trunc);
        out << text;
    }

    std::string file_text()
    {
        // A missing file gives an empty string here, the same as an empty file. Tests that must
        // tell the two apart ask access() instead.
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // The file's lines, in any order.
    std::multiset<std::string> file_lines()
    {
        // Lines are compared as a multiset because a hash table promises no order for them, while
        // a line written twice must still show. getline drops the newline, so a missing last
        // newline can't be seen here.
        std::multiset<std::string> lines;
        std::istringstream in(file_text());
        for (std::string line; std::getline(in, line);)
            lines.insert(line);
        return lines;
    }

    // name -> pids of a read of the file.
    std::map<std::string, std::pair<int, int>> records()
    {
        std::map<std::string, std::pair<int, int>> out;
        // The table belongs to the caller, which must free it. The read also makes the record file
        // if there is none, so calling this helper can change what a later write finds.
        qxhashtable *table = ReadSharedMemoryRecords();
        EXPECT_NE(table, nullptr);
        if (!table)
            return out;
        int64_t count = 0;
        void **keys = qxhashtable_get_keys(table, &count);
        for (int64_t i = 0; i < count; ++i) {
            auto *pids = static_cast<shm_record_pids *>(
                qxhashtable_get(table, keys[i], QX_TV_CSTRING, std::strlen(static_cast<char *>(keys[i]))));
            out[static_cast<char *>(keys[i])] = {pids->first, pids->second};
        }
        // The key list came from the table and is handed back to it, so it must go before the
        // table is destroyed.
        qxhashtable_free_keys(table, keys);
        qxhashtable_destroy(table);
        return out;
    }

    // Static, so that a test without this fixture can fill a table too, as the segment activity
    // test does. The pair is stored as raw bytes of a shm_record_pids, the form in which records()
    // reads it back.
    static void set(qxhashtable *table, const char *name, int first, int second)
    {
        shm_record_pids pids = {first, second};
        // Starting at -1 makes the check below fail if the call leaves err untouched.
        int err = -1;
        qxhashtable_set(table, name, QX_TV_CSTRING, std::strlen(name), &pids, QX_TV_BYTES, sizeof pids, &err);
        ASSERT_EQ(err, 0);
    }
};

using Pairs = std::map<std::string, std::pair<int, int>>;

// An id of 0 is written as nothing between the colons and read back as 0: {0, 34} under "two"
// becomes "two::34", and {0, 0} under "none" becomes "none::".
TEST_F(RecordFile, RecordsRoundTripWithAnEmptyFieldForIdZero)
{
    qxhashtable *table =
        qxhashtable_new(qxstd_clib_allocator, qxstd_clib_deallocator, qxhashtable_string_hashfunc, nullptr);
    set(table, "one", 12, 0);
    set(table, "two", 0, 34);
    set(table, "both", 5, 6);
    set(table, "none", 0, 0);
    EXPECT_TRUE(records().empty()); // a read makes the file
    EXPECT_EQ(WriteSharedMemoryRecords(table), 1);
    qxhashtable_destroy(table);
    EXPECT_EQ(file_lines(), (std::multiset<std::string>{"one:12:", "two::34", "both:5:6", "none::"}));
    // file_lines() would accept a last line without its newline, so the end of the file is checked
    // on the raw text.
    EXPECT_EQ(file_text().back(), '\n');
    EXPECT_EQ(records(), (Pairs{{"one", {12, 0}}, {"two", {0, 34}}, {"both", {5, 6}}, {"none", {0, 0}}}));
    struct stat status;
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    // The mask keeps the permission bits and drops the file type. A plain open asking for 0666
    // under a umask of 022 would leave 0644, and other users could then not write the shared file.
    EXPECT_EQ(status.st_mode & 07777, 0666u) << "the documented mode, whatever the umask";
}

TEST_F(RecordFile, LinesWithoutTwoColonsAreSkippedAndDroppedOnWriting)
{
    // The line is 318 characters long. A reader that takes lines in pieces of a fixed size could
    // take the rest of it for a line of its own, and "forged" for a segment name.
    const std::string overlong = "long:1:" + std::string(300, '7') + ":forged:99:\n";
    write_file("nocolon\none:colon\nok:1:2\n" + overlong + "last:3:\n");
    EXPECT_EQ(records(), (Pairs{{"ok", {1, 2}}, {"last", {3, 0}}}))
        << "an overlong line is no record, and its tail is not read as one";
    // Skipped lines never enter the table, so writing the table back drops them from the file: of
    // five lines only "ok" and "last" remain.
    qxhashtable *table = ReadSharedMemoryRecords();
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(WriteSharedMemoryRecords(table), 1);
    qxhashtable_destroy(table);
    EXPECT_EQ(file_lines(), (std::multiset<std::string>{"ok:1:2", "last:3:"}));
}

TEST_F(RecordFile, AReadMakesTheFileAndATruncatingWriteNeedsIt)
{
    EXPECT_EQ(WriteSharedMemoryRecords(nullptr), 0);
    qxhashtable *empty =
        qxhashtable_new(qxstd_clib_allocator, qxstd_clib_deallocator, qxhashtable_string_hashfunc, nullptr);
    // Writing doesn't make the file: the order is to read first, which makes it, and then to
    // write. The access() calls below show the file absent after the failed write and present
    // after the read.
    EXPECT_EQ(WriteSharedMemoryRecords(empty), 0) << "no file yet";
    EXPECT_EQ(access(path.c_str(), F_OK), -1);
    EXPECT_TRUE(records().empty());
    EXPECT_EQ(access(path.c_str(), F_OK), 0);
    write_file("old:1:2\n");
    // The write replaces the content and does not add to it, so an empty table leaves an empty
    // file and the old line is gone.
    EXPECT_EQ(WriteSharedMemoryRecords(empty), 1);
    EXPECT_EQ(file_text(), "");
    qxhashtable_destroy(empty);
}

TEST_F(RecordFile, ASymlinkInPlaceOfTheFileIsNotFollowed)
{
    const std::string target = directory + "/target";
    write_file(""); // made, then replaced by a link
    unlink(path.c_str());
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    EXPECT_EQ(OpenRecordFile(0), nullptr);
    // The target never existed, so an open that followed the link and was allowed to create would
    // have made it. Its absence shows that the link was refused before anything was touched.
    EXPECT_EQ(access(target.c_str(), F_OK), -1);
    unlink(path.c_str());
}

// The slot rules of one update, from a record's state before it.
TEST_F(RecordFile, UpdatesFollowTheSlotRules)
{
    struct update_case {
        const char *what;
        std::pair<int, int> before; // {-1, -1}: no record yet
        // pid picks the slot and value is what goes into it: a process registers with its own pid
        // as value and unregisters with 0.
        int pid, value;
        int result;
        std::pair<int, int> after;
    };
    // A pid already in the record keeps its slot, even the second one while the first is free.
    // Otherwise the first free slot is taken, and with both taken the update returns 0.
    // Unregistering a pid that is not in the record returns 1 and changes nothing.
    const update_case cases[] = {
        {"register the first process", {-1, -1}, 100, 100, 1, {100, 0}},
        {"register a second process", {100, 0}, 200, 200, 1, {100, 200}},
        {"a third process is refused", {100, 200}, 300, 300, 0, {100, 200}},
        {"re-registering rewrites its own slot", {100, 200}, 200, 200, 1, {100, 200}},
        {"unregister the first slot", {100, 200}, 100, 0, 1, {0, 200}},
        {"unregister the second slot", {100, 200}, 200, 0, 1, {100, 0}},
        {"unregister the second slot while the first is free", {0, 200}, 200, 0, 1, {0, 0}},
        {"re-register into the second slot while the first is free", {0, 200}, 200, 200, 1, {0, 200}},
        {"a new process takes the free first slot", {0, 200}, 300, 300, 1, {300, 200}},
        {"unregistering an absent process changes nothing", {100, 0}, 300, 0, 1, {100, 0}},
    };
    for (const update_case &c : cases) {
        SCOPED_TRACE(c.what);
        // The record's starting state is written as text, with 0 as an empty field, so {0, 200}
        // gives "seg::200". The line for "other" stands by to show that an update keeps the
        // records of other segments.
        write_file(c.before.first < 0 ? "other:7:\n"
                                      : "other:7:\nseg:" + (c.before.first ? std::to_string(c.before.first) : "") +
                                            ":" + (c.before.second ? std::to_string(c.before.second) : "") + "\n");
        EXPECT_EQ(UpdateSharedMemoryRecord("seg", c.pid, c.value), c.result);
        Pairs expected = {{"other", {7, 0}}};
        // The record is expected if it was there before or if the update succeeded in making it.
        if (c.result == 1 || c.before.first >= 0)
            expected["seg"] = c.after;
        EXPECT_EQ(records(), expected);
    }
    EXPECT_EQ(UpdateSharedMemoryRecord(nullptr, 1, 1), 0);
}

TEST_F(RecordFile, ThenALaterConnectorFindsAFreeSlot)
{
    // A process unregisters from the second slot while the first is free; a
    // stale pid left standing would refuse the next two users.
    write_file("seg::200\n");
    EXPECT_EQ(UpdateSharedMemoryRecord("seg", 200, 0), 1);
    EXPECT_EQ(UpdateSharedMemoryRecord("seg", 300, 300), 1);
    EXPECT_EQ(UpdateSharedMemoryRecord("seg", 400, 400), 1);
    // The slots go from {0, 200} to {0, 0}, then {300, 0}, then {300, 400}.
    EXPECT_EQ(records(), (Pairs{{"seg", {300, 400}}}));
}

TEST_F(RecordFile, AnUpdateGivesUpAfterAQuarterSecondOfALiveLockHolder)
{
    write_file("seg:5:\n");
    // Two pipes order the processes: a byte on ready says that the child holds the lock, and a
    // byte on release tells it to end.
    int ready[2], release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    pid_t holder = fork();
    ASSERT_GE(holder, 0);
    // The child leaves only through _exit, so the test framework's state and the buffered output
    // copied by fork are not run down a second time.
    if (holder == 0) {
        alarm(20); // the holder never outlives a lost parent for long
        int fd = open(path.c_str(), O_RDWR);
        if (fd < 0 || qxfile_lock(fd) != 1)
            _exit(1);
        if (write(ready[1], "L", 1) != 1)
            _exit(2);
        pollfd p = {release[0], POLLIN, 0};
        poll(&p, 1, 10000);
        _exit(0);
    }
    // With the parent's copy of the write end closed, a child that dies early ends the pipe. The
    // poll below then returns at once and the read gets 0 bytes, which fails the test without the
    // full ten-second wait.
    close(ready[1]);
    close(release[0]);
    pollfd p = {ready[0], POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);

    EXPECT_EQ(OpenRecordFile(0), nullptr) << "no waiting for a live holder";
    // The update answers 1 although it wrote nothing, so the result alone can't show that a record
    // was stored. The file text is what proves that the lock was respected.
    EXPECT_EQ(UpdateSharedMemoryRecord("seg", 6, 6), 1);
    EXPECT_EQ(file_text(), "seg:5:\n");

    ASSERT_EQ(write(release[1], "R", 1), 1);
    int status = 0;
    // The holder's lock ends with its process, so it must be collected before the next update,
    // which is expected to find the file free and put 6 into the empty second slot.
    ASSERT_EQ(waitpid(holder, &status, 0), holder);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    close(ready[0]);
    close(release[1]);
    EXPECT_EQ(UpdateSharedMemoryRecord("seg", 6, 6), 1);
    EXPECT_EQ(records(), (Pairs{{"seg", {5, 6}}}));
}

// A process id that no process has: a child that ended and was collected.
int dead_pid()
{
    pid_t child = fork();
    if (child == 0)
        _exit(0);
    int status = 0;
    // Until it is collected, an ended child still occupies its pid as a zombie and would count as
    // existing.
    waitpid(child, &status, 0);
    return child;
}

TEST(ShmSegmentActivity, ASegmentIsActiveWhileARecordedProcessLives)
{
    const int dead = dead_pid(), other_dead = dead_pid(), live = getpid();
    struct activity_case {
        const char *what;
        int first, second;
        int active;
    };
    // An id of 0 has to mean no process. Given to kill(), 0 would address the caller's own process
    // group and look alive, so the cases with a 0 in either slot matter as much as the dead pids.
    const activity_case cases[] = {
        {"both ids 0", 0, 0, 0},         {"one dead, one live", dead, live, 1}, {"one live, one dead", live, dead, 1},
        {"both dead", dead, other_dead, 0}, {"only the first, live", live, 0, 1}, {"only the second, live", 0, live, 1},
        {"only the first, dead", dead, 0, 0}, {"only the second, dead", 0, dead, 0},
    };
    qxhashtable *table =
        qxhashtable_new(qxstd_clib_allocator, qxstd_clib_deallocator, qxhashtable_string_hashfunc, nullptr);
    for (const activity_case &c : cases) {
        SCOPED_TRACE(c.what);
        RecordFile::set(table, "seg", c.first, c.second);
        EXPECT_EQ(SHMSegmentIsActiveQ("seg", table), c.active);
    }
    EXPECT_EQ(SHMSegmentIsActiveQ("no record", table), 0);
    EXPECT_EQ(SHMSegmentIsActiveQ(nullptr, table), 0);
    EXPECT_EQ(SHMSegmentIsActiveQ("seg", nullptr), 0);
    qxhashtable_destroy(table);
}

bool segment_exists(const std::string &name)
{
    // Linux shows POSIX shared memory as files under /dev/shm, so a segment can be looked for
    // without opening or mapping it.
    struct stat status;
    return stat(("/dev/shm/" + name).c_str(), &status) == 0;
}

// A link segment of this process under name whose direction records name
// the two pids; kept mapped (and so not removed) by the returned object.
qxshmobject *make_segment(qxshmenv *env, const std::string &name, int pid_a, int pid_b)
{
    int32_t status = 0;
    qxshmobject *object = qxshmobject_new(env, name.c_str(), SHM_SEGMENT_SIZE, &status);
    // A segment that already existed is returned as it is, without a header or pids written over
    // it; a failure is returned as null.
    if (!object || status != QXSHM_CREATED)
        return object;
    void *base = qxshmobject_get_address(object);
    // The header must be written first, because the map is worked out from the offsets it holds.
    shm_segment_header_write(base);
    shm_segment_map map;
    if (shm_segment_map_read(base, SHM_SEGMENT_SIZE, &map)) {
        shm_segment_set_up_creator(&map, pid_a);
        // The second pid is stored directly and not through the connector's set-up, so the
        // connector's mark stays unset and only the pid differs from a segment with a creator
        // alone.
        map.direction_b->pid = pid_b;
    }
    return object;
}

struct SegmentPurge : RecordFile {
    qxshmenv *env = nullptr;
    std::vector<std::string> made;

    void SetUp() override
    {
        RecordFile::SetUp();
        // A skip leaves SetUp here with env still null and made empty, and the framework still
        // calls TearDown.
        if (access("/dev/shm", W_OK) != 0)
            GTEST_SKIP() << "no POSIX shared memory";
        env = qxshmenv_new(qxstd_clib_allocator, qxstd_clib_deallocator);
        ASSERT_NE(env, nullptr);
    }

    void TearDown() override
    {
        // Shared memory outlives the process that made it, so each name given out is destroyed
        // here, including those the purge may have removed already.
        for (const std::string &name : made)
            qxshmobject_completely_destroy_by_name(name.c_str());
        qxshmenv_destroy(env);
        RecordFile::TearDown();
    }

    std::string name(const std::string &tag)
    {
        // The pid keeps runs side by side from sharing names. Tags must stay short, since a
        // segment name has at most 15 characters. The name is noted before any segment exists, so
        // a test that stops early is still cleaned up.
        std::string n = "t" + std::to_string(getpid()) + tag;
        made.push_back(n);
        return n;
    }
};

TEST_F(SegmentPurge, ASegmentOfDeadProcessesGoesWithItsLine)
{
    const int dead = dead_pid();
    const std::string idle = name("i"), live = name("l"), gone = name("g");
    qxshmobject *idle_segment = make_segment(env, idle, dead, 0);
    qxshmobject *live_segment = make_segment(env, live, getpid(), 0);
    ASSERT_NE(idle_segment, nullptr);
    ASSERT_NE(live_segment, nullptr);
    // The live segment's line is forged: it names only dead processes.
    write_file(idle + ":" + std::to_string(dead) + ":\n" + live + ":" + std::to_string(dead) + ":\n" + gone +
               "::\nactive:" + std::to_string(getpid()) + ":\n");
    // The purge has four lines to judge: a segment with a dead pid in line and segment, one with a
    // dead pid in the line only, a name with no segment and no pids, and a name with no segment
    // but a live pid.
    ProcessSegmentRecords();
    EXPECT_FALSE(segment_exists(idle));
    EXPECT_TRUE(segment_exists(live)) << "its own records name a live process";
    EXPECT_FALSE(segment_exists(gone)) << "looking made nothing";
    // The line of the live segment stays because of the pid inside the segment, and "active" stays
    // because of the pid in its line, although no segment has that name.
    EXPECT_EQ(records(), (Pairs{{live, {dead, 0}}, {"active", {getpid(), 0}}}));
    qxshmobject_destroy(idle_segment);
    qxshmobject_destroy(live_segment);
}

TEST_F(SegmentPurge, ANameThatIsNoSegmentNameIsNeverTakenAsAPath)
{
    const int dead = dead_pid();
    const std::string idle = name("p");
    qxshmobject *segment = make_segment(env, idle, dead, 0);
    ASSERT_NE(segment, nullptr);
    // Each would reach the idle segment if it were used as a path.
    write_file("/" + idle + "::\n../shm/" + idle + "::\n..::\n" + idle + "/.::\n" +
               "a_name_of_seventeen::\n");
    // These lines carry no pids and the segment itself names only a dead process, so nothing but
    // the check of the name keeps it from being removed. The last name has 19 characters, over the
    // limit of 15.
    ProcessSegmentRecords();
    EXPECT_TRUE(segment_exists(idle));
    EXPECT_TRUE(records().empty()) << "lines that can name no segment are dropped";
    qxshmobject_destroy(segment);
}

TEST_F(SegmentPurge, AnotherUsersSegmentIsLeftAlone)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs to run as root to act as two users";
    const int dead = dead_pid();
    const std::string foreign = name("u");
    // The change of user can't be taken back, so it happens in a child and the test process stays
    // root. Exit codes 10 to 13 tell the failing steps apart.
    testsupport::ChildResult stranger = testsupport::run_in_child([&]() -> int {
        // The group must change first: once the user is no longer root, setgid would be refused.
        if (setgid(65534) != 0 || setuid(65534) != 0)
            return 10;
        int fd = shm_open(("/" + foreign).c_str(), O_CREAT | O_EXCL | O_RDWR, 0666);
        // The umask can trim the mode given to shm_open, so fchmod sets it exactly. The new
        // segment has size 0 until ftruncate, and mapped pages beyond its end could not be
        // touched.
        if (fd < 0 || fchmod(fd, 0666) != 0 || ftruncate(fd, SHM_SEGMENT_SIZE) != 0)
            return 11;
        void *base = mmap(nullptr, SHM_SEGMENT_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (base == MAP_FAILED)
            return 12;
        shm_segment_header_write(base);
        shm_segment_map map;
        if (!shm_segment_map_read(base, SHM_SEGMENT_SIZE, &map))
            return 13;
        // The segment is a proper one and names only a dead process, so its owner is the one
        // reason left for the purge to spare it.
        shm_segment_set_up_creator(&map, dead);
        return 0;
    });
    ASSERT_TRUE(stranger.exited() && stranger.exit_code() == 0) << stranger.describe();
    ASSERT_TRUE(segment_exists(foreign));
    write_file(foreign + ":" + std::to_string(dead) + ":\n");
    ProcessSegmentRecords();
    EXPECT_TRUE(segment_exists(foreign));
    EXPECT_EQ(records(), (Pairs{{foreign, {dead, 0}}})) << "its owner's purge still finds the line";
    shm_unlink(("/" + foreign).c_str());
}

TEST_F(SegmentPurge, ASegmentThatIsNoLinksIsLeftAlone)
{
    const int dead = dead_pid();
    const std::string plain = name("n");
    int32_t status = 0;
    qxshmobject *object = qxshmobject_new(env, plain.c_str(), 4096, &status); // all zeros: no header
    ASSERT_NE(object, nullptr);
    // The line names a dead process and would allow a purge; the segment has no header from which
    // its own pids could be read, and so must stay. What becomes of the line is not checked.
    write_file(plain + ":" + std::to_string(dead) + ":\n");
    ProcessSegmentRecords();
    EXPECT_TRUE(segment_exists(plain));
    qxshmobject_destroy(object);
}

} // namespace
