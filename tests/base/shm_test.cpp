/*
 * Tests named shared memory objects over two backends, POSIX objects and System V segments found
 * through a key file in /tmp. An environment fixes the backend when it is made, records are then
 * created or attached through it, and the way a record is destroyed decides whether the system
 * object goes too. The ShmBackend tests run once per backend, in a child where an override picks
 * the backend before any environment exists. Results are checked from outside, through /dev/shm,
 * shmctl and the key file, and names are scrubbed before and after use.
 */
#include "base/shm.h"
#include "support/alloc.h"
#include "support/child.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <vector>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using testsupport::alloc_stats;
using testsupport::reset_alloc;
using testsupport::run_in_child;
using testsupport::run_in_child_void;

constexpr uint64_t kSize = 4096;

// Object names carry the test's process id.
std::string object_name(const char *tag) { return "qxt" + std::to_string(getpid()) + "_" + tag; }

// The file holds the place of a name in the System V backend: ftok turns an existing file into the
// key of the segment.
std::string key_file(const std::string &name) { return "/tmp/" + name; }

bool path_exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// On Linux an object made with shm_open appears as a file in /dev/shm.
bool posix_exists(const std::string &name) { return path_exists("/dev/shm/" + name); }

// A System V segment counts as there while its id is valid and it is not
// marked for removal.
bool segment_exists(int id)
{
    struct shmid_ds info;
    // A removed segment lives on while some process is attached, and IPC_STAT still succeeds for
    // it. The SHM_DEST bit tells such a segment from one that is really kept.
    return shmctl(id, IPC_STAT, &info) == 0 && !(info.shm_perm.mode & SHM_DEST);
}

// Removes whatever a test may have left under a name, in both backends.
void scrub(const std::string &name)
{
    shm_unlink(("/" + name).c_str());
    // The key comes from the file itself, so it has to be computed before the file is unlinked.
    // Once the file is gone, a leftover segment could no longer be found by name.
    key_t key = ftok(key_file(name).c_str(), 8);
    if (key != -1) {
        // Size 0 without IPC_CREAT only looks up an existing segment and never makes one.
        int id = shmget(key, 0, 0);
        if (id >= 0)
            shmctl(id, IPC_RMID, nullptr);
    }
    unlink(key_file(name).c_str());
}

// Hands out names and remembers them. Each is scrubbed when given, so leftovers of an earlier run
// with the same process id do no harm, and again at the end, also when a failed ASSERT leaves the
// test early.
struct Names {
    std::vector<std::string> names;
    std::string operator()(const char *tag)
    {
        names.push_back(object_name(tag));
        scrub(names.back());
        return names.back();
    }
    ~Names()
    {
        for (const std::string &name : names)
            scrub(name);
    }
};

qxshmenv *new_env() { return qxshmenv_new(testsupport::test_allocate, testsupport::test_release); }

// Whether the system object behind a live record is still there.
bool object_exists(int backend, const std::string &name, int segment_id)
{
    // Only the System V side needs the id; for POSIX it is ignored and the name decides.
    return backend == QXSHM_BACKEND_POSIX ? posix_exists(name) : segment_exists(segment_id);
}

TEST(ShmEnv, TheProbeFindsPosixSharedMemoryHere)
{
    reset_alloc();
    qxshmenv *env = new_env();
    ASSERT_NE(env, nullptr);
    EXPECT_EQ(env->backend, QXSHM_BACKEND_POSIX);
    qxshmenv_destroy(env);
    EXPECT_EQ(alloc_stats().live, 0);
    // The probe also works without an environment and gives the same answer.
    EXPECT_EQ(probe_shm_backend(nullptr), QXSHM_BACKEND_POSIX);
    EXPECT_EQ(qxshmenv_new(nullptr, testsupport::test_release), nullptr);
    EXPECT_EQ(qxshmenv_new(testsupport::test_allocate, nullptr), nullptr);
    qxshmenv_destroy(nullptr);
    // Fails each of the first four allocations in turn. Whether new_env then answers null or a
    // usable environment, destroying the result must leave nothing allocated; destroy accepts
    // null.
    for (int64_t fail_at = 1; fail_at <= 4; ++fail_at) {
        reset_alloc(fail_at);
        qxshmenv_destroy(new_env());
        EXPECT_EQ(alloc_stats().live, 0) << fail_at;
    }
}

TEST(ShmEnv, NullArgumentsGiveStatusThree)
{
    qxshmenv *env = new_env();
    alignas(8) unsigned char storage[sizeof(qxshmobject)];
    int32_t status = 0;
    EXPECT_EQ(qxshmobject_new(nullptr, "x", kSize, &status), nullptr);
    EXPECT_EQ(status, QXSHM_ERROR);
    // Status is cleared before each call. Otherwise the error left by the previous call would
    // satisfy the next check even if nothing were written.
    status = 0;
    EXPECT_EQ(qxshmobject_new(env, nullptr, kSize, &status), nullptr);
    EXPECT_EQ(status, QXSHM_ERROR);
    status = 0;
    EXPECT_EQ(qxshmobject_open(env, nullptr, kSize, &status), nullptr);
    EXPECT_EQ(status, QXSHM_ERROR);
    status = 0;
    EXPECT_EQ(qxshmobject_initialize(env, nullptr, "x", kSize, &status), nullptr);
    EXPECT_EQ(status, QXSHM_ERROR);
    status = 0;
    EXPECT_EQ(qxshmobject_initialize(nullptr, storage, "x", kSize, &status), nullptr);
    EXPECT_EQ(status, QXSHM_ERROR);
    // The status pointer itself may be null: the failure is then reported by the null result
    // alone.
    EXPECT_EQ(qxshmobject_new(env, nullptr, kSize, nullptr), nullptr);
    EXPECT_EQ(qxshmobject_get_address(nullptr), nullptr);
    qxshmobject_destroy(nullptr);
    qxshmobject_safe_destroy(nullptr);
    qxshmobject_completely_destroy(nullptr);
    qxshmobject_completely_destroy_by_name(nullptr);
    qxshmenv_destroy(env);
}

TEST(ShmEnv, TheRefusingBackendRefusesEverything)
{
    EXPECT_CHILD_OK(run_in_child_void([] {
        Names names;
        std::string name = names("none");
        // The override holds for the whole process, which is why this test runs in a child. It has
        // to come before new_env, since the environment stores its backend when it is made.
        qxshm_set_backend_override(QXSHM_BACKEND_NONE);
        qxshmenv *env = new_env();
        ASSERT_NE(env, nullptr);
        EXPECT_EQ(env->backend, QXSHM_BACKEND_NONE);
        alignas(8) unsigned char storage[sizeof(qxshmobject)];
        int32_t status = 0;
        EXPECT_EQ(qxshmobject_new(env, name.c_str(), kSize, &status), nullptr);
        EXPECT_EQ(status, QXSHM_ERROR);
        status = 0;
        EXPECT_EQ(qxshmobject_open(env, name.c_str(), kSize, &status), nullptr);
        EXPECT_EQ(status, QXSHM_ERROR);
        status = 0;
        EXPECT_EQ(qxshmobject_initialize(env, storage, name.c_str(), kSize, &status), nullptr);
        EXPECT_EQ(status, QXSHM_ERROR);
        // A refusal must come without side effects: neither a POSIX object nor a key file may
        // appear under the name.
        EXPECT_FALSE(posix_exists(name));
        EXPECT_FALSE(path_exists(key_file(name)));
        qxshmenv_destroy(env);
        // The setter answers the value it replaces.
        EXPECT_EQ(qxshm_set_backend_override(0), QXSHM_BACKEND_NONE);
    }));
}

// The object tests run once per backend; the System V runs are chosen
// through the probe's override, in a child so that the setting stays there.
class ShmBackend : public ::testing::TestWithParam<int> {
protected:
    int backend() const { return GetParam(); }
    // Runs the body in a child after choosing the backend, so each environment the body makes uses
    // it. A failed ASSERT inside leaves only the body, and the outcome reaches this process
    // through the child's result.
    void run(const std::function<void()> &body)
    {
        const int chosen = backend();
        EXPECT_CHILD_OK(run_in_child_void([&] {
            qxshm_set_backend_override(chosen);
            body();
        }));
    }
};

// Becomes the suffix of the test names, where googletest wants plain letters and digits.
std::string backend_name(const ::testing::TestParamInfo<int> &info)
{
    return info.param == QXSHM_BACKEND_POSIX ? "Posix" : "SystemV";
}

INSTANTIATE_TEST_SUITE_P(Backends, ShmBackend, ::testing::Values(QXSHM_BACKEND_POSIX, QXSHM_BACKEND_SYSV),
                         backend_name);

TEST_P(ShmBackend, TwoProcessesSeeEachOthersWrites)
{
    run([this] {
        Names names;
        std::string name = names("share");
        qxshmenv *env = new_env();
        ASSERT_EQ(env->backend, backend());
        int32_t status = 0;
        qxshmobject *object = qxshmobject_new(env, name.c_str(), kSize, &status);
        ASSERT_NE(object, nullptr);
        EXPECT_EQ(status, QXSHM_CREATED);
        EXPECT_EQ(object->size, kSize);
        EXPECT_EQ(object->existed, 0);
        // mode records which call made the record: 1 for new, 2 for open. The destruction cases
        // further down depend on it.
        EXPECT_EQ(object->mode, 1);
        if (backend() == QXSHM_BACKEND_POSIX) {
            EXPECT_STREQ(object->system_name, ("/" + name).c_str());
            EXPECT_TRUE(posix_exists(name));
        } else {
            EXPECT_STREQ(object->system_name, key_file(name).c_str());
            EXPECT_TRUE(path_exists(key_file(name)));
            // Confirms that file and project id 8 lead to the library's key. scrub uses the same
            // pair, and with another id it would miss the segments.
            EXPECT_EQ(object->key, ftok(key_file(name).c_str(), 8));
        }
        auto *bytes = static_cast<unsigned char *>(qxshmobject_get_address(object));
        ASSERT_NE(bytes, nullptr);
        for (uint64_t i = 0; i < kSize; ++i)
            ASSERT_EQ(bytes[i], 0) << "a new object is zero-filled";
        std::strcpy(reinterpret_cast<char *>(bytes), "from the creator");
        // The last byte is used as well as the first ones, so a mapping shorter than the size
        // asked for would be noticed.
        bytes[kSize - 1] = 0x5a;

        // The peer makes its own environment and record and reaches the memory only by name. It
        // reports through exit codes, 10 for a failed attach and 11 for wrong content.
        testsupport::ChildResult peer = run_in_child([&]() -> int {
            qxshmenv *other = new_env();
            int32_t peer_status = 0;
            qxshmobject *attached = qxshmobject_new(other, name.c_str(), kSize, &peer_status);
            if (!attached || peer_status != QXSHM_ATTACHED || attached->existed != 1)
                return 10;
            auto *seen = static_cast<unsigned char *>(qxshmobject_get_address(attached));
            if (std::strcmp(reinterpret_cast<char *>(seen), "from the creator") != 0 || seen[kSize - 1] != 0x5a)
                return 11;
            // Offset 100 lies well past the 17 bytes of the creator's text, so both messages can
            // be checked afterwards.
            std::strcpy(reinterpret_cast<char *>(seen) + 100, "from the peer");
            qxshmobject_destroy(attached); // attached: the object stays
            qxshmenv_destroy(other);
            return 0;
        });
        EXPECT_TRUE(peer.exited() && peer.exit_code() == 0) << peer.describe();
        EXPECT_STREQ(reinterpret_cast<char *>(bytes) + 100, "from the peer");
        // Copied now because the record is gone after the destroy, while the id is still needed to
        // ask about the segment.
        const int id = object->handle;
        EXPECT_TRUE(object_exists(backend(), name, id));
        qxshmobject_destroy(object);
        EXPECT_FALSE(object_exists(backend(), name, id));
        EXPECT_FALSE(path_exists(key_file(name)));
        qxshmenv_destroy(env);
    });
}

enum class Maker { New, Open };
enum class Role { Created, Attached };
enum class Op { Destroy, Safe, Complete };

// One row of the table below: which call made the record, whether the object existed before, how
// the record is destroyed, and whether the system object should then be gone under each backend.
struct DestroyCase {
    Maker maker;
    Role role;
    Op op;
    bool removed_posix;
    // The two expectations differ only for a record that came from open and created the object:
    // plain and safe destruction remove it under POSIX but leave the System V segment. Complete
    // destruction removes it in each row.
    bool removed_sysv;
};

// Whether a destruction removes the system object, by who made the record
// and how it came to the object.
const DestroyCase kDestroyCases[] = {
    {Maker::New, Role::Created, Op::Destroy, true, true},
    {Maker::New, Role::Attached, Op::Destroy, false, false},
    {Maker::Open, Role::Created, Op::Destroy, true, false},
    {Maker::Open, Role::Attached, Op::Destroy, false, false},
    {Maker::New, Role::Created, Op::Safe, true, true},
    {Maker::New, Role::Attached, Op::Safe, false, false},
    {Maker::Open, Role::Created, Op::Safe, true, false},
    {Maker::New, Role::Created, Op::Complete, true, true},
    {Maker::New, Role::Attached, Op::Complete, true, true},
    {Maker::Open, Role::Created, Op::Complete, true, true},
    {Maker::Open, Role::Attached, Op::Complete, true, true},
};

TEST_P(ShmBackend, DestructionRemovesWhatTheRecordCreatedOrWasToldTo)
{
    run([this] {
        qxshmenv *env = new_env();
        int index = 0;
        for (const DestroyCase &c : kDestroyCases) {
            Names names;
            // A fresh name per case keeps what one case leaves behind from turning the next
            // creation into an attach.
            std::string name = names(("m" + std::to_string(index++)).c_str());
            const std::string what = "case " + std::to_string(index - 1);
            int32_t status = 0;
            // An attached record needs an object that exists: a first record
            // makes it (and is let go last, with a complete destruction).
            qxshmobject *first = nullptr;
            // With this first record in place the call below must attach. It stays alive during
            // the check, so its own destruction cannot be what removed the object.
            if (c.role == Role::Attached) {
                first = qxshmobject_new(env, name.c_str(), kSize, &status);
                ASSERT_NE(first, nullptr) << what;
            }
            qxshmobject *object = c.maker == Maker::New ? qxshmobject_new(env, name.c_str(), kSize, &status)
                                                        : qxshmobject_open(env, name.c_str(), kSize, &status);
            ASSERT_NE(object, nullptr) << what;
            EXPECT_EQ(status, c.role == Role::Created ? QXSHM_CREATED : QXSHM_ATTACHED) << what;
            EXPECT_EQ(object->mode, c.maker == Maker::New ? 1 : 2) << what;
            // Saved before the switch, since two of its branches release the record and the safe
            // one sets the handle to -1.
            const int id = object->handle;
            switch (c.op) {
            case Op::Destroy:
                qxshmobject_destroy(object);
                break;
            case Op::Safe:
                // Safe destruction lets go of the memory but keeps the record, so the fields can
                // still be read. A later destroy is needed to release the record, and it must cope
                // with the handle already being -1.
                qxshmobject_safe_destroy(object);
                EXPECT_EQ(object->handle, -1) << what;
                EXPECT_EQ(qxshmobject_get_address(object), nullptr) << what;
                // The record and its name are still the caller's; a later
                // destruction only releases them.
                EXPECT_NE(object->system_name, nullptr) << what;
                qxshmobject_destroy(object);
                break;
            case Op::Complete:
                qxshmobject_completely_destroy(object);
                break;
            }
            const bool removed = backend() == QXSHM_BACKEND_POSIX ? c.removed_posix : c.removed_sysv;
            // The first record may still be attached here, in which case a removed System V
            // segment is only marked for removal. segment_exists counts that as gone.
            EXPECT_EQ(!object_exists(backend(), name, id), removed) << what;
            if (first)
                qxshmobject_completely_destroy(first);
            // A segment kept without its key file cannot be found by name.
            if (backend() == QXSHM_BACKEND_SYSV)
                shmctl(id, IPC_RMID, nullptr);
        }
        reset_alloc();
        qxshmenv_destroy(env);
    });
}

TEST_P(ShmBackend, CallerStorageIsKept)
{
    run([] {
        // Starting from zero makes the final count cover the environment and everything the object
        // allocated.
        reset_alloc();
        Names names;
        std::string name = names("storage");
        qxshmenv *env = new_env();
        // The record is built in this array, so it needs the alignment that a char array does not
        // have by itself.
        alignas(8) unsigned char storage[sizeof(qxshmobject)];
        int32_t status = 0;
        qxshmobject *object = qxshmobject_initialize(env, storage, name.c_str(), kSize, &status);
        ASSERT_EQ(static_cast<void *>(object), storage);
        EXPECT_EQ(status, QXSHM_CREATED);
        EXPECT_EQ(object->caller_memory, 1);
        EXPECT_EQ(object->mode, 1);
        static_cast<char *>(qxshmobject_get_address(object))[0] = 1;
        qxshmobject_destroy(object);
        // Reading the record after its destruction is allowed only because the storage belongs to
        // the test. The name was allocated by the library, so it is released and the pointer
        // cleared.
        EXPECT_EQ(object->system_name, nullptr);
        qxshmenv_destroy(env);
        EXPECT_EQ(alloc_stats().live, 0);
    });
}

TEST_P(ShmBackend, BadNamesAndSizesAreRefusedWithoutTouchingAnything)
{
    run([] {
        qxshmenv *env = new_env();
        // Joined to /tmp/ this name would resolve to a file directly under the root directory,
        // which is the path looked for after the loop.
        const std::string escape = "../qxt" + std::to_string(getpid()) + "_escape";
        // One byte longer than the longest single file name, 255.
        const std::string too_long(256, 'n');
        const char *names[] = {"", ".", "..", "a/b", escape.c_str(), too_long.c_str()};
        for (const char *name : names) {
            int32_t status = 0;
            EXPECT_EQ(qxshmobject_new(env, name, kSize, &status), nullptr) << name;
            EXPECT_EQ(status, QXSHM_ERROR) << name;
        }
        EXPECT_FALSE(path_exists("/qxt" + std::to_string(getpid()) + "_escape"));
        Names scrubbed;
        std::string name = scrubbed("size0");
        int32_t status = 0;
        // Size 0 is refused even though the name is good, and neither an object nor a key file may
        // stay behind.
        EXPECT_EQ(qxshmobject_new(env, name.c_str(), 0, &status), nullptr);
        EXPECT_EQ(status, QXSHM_ERROR);
        EXPECT_FALSE(posix_exists(name));
        EXPECT_FALSE(path_exists(key_file(name)));
        qxshmenv_destroy(env);
    });
}

TEST_P(ShmBackend, ObjectsAreMadeForTheirOwnerOnly)
{
    run([this] {
        Names names;
        std::string name = names("mode");
        qxshmenv *env = new_env();
        int32_t status = 0;
        qxshmobject *object = qxshmobject_new(env, name.c_str(), kSize, &status);
        ASSERT_NE(object, nullptr);
        if (backend() == QXSHM_BACKEND_POSIX) {
            struct stat st;
            ASSERT_EQ(stat(("/dev/shm/" + name).c_str(), &st), 0);
            // Both backends must give read and write to the owner and nothing to group or others.
            // The mask 0777 leaves out the type bits here and the segment's status bits in the
            // other branch.
            EXPECT_EQ(st.st_mode & 0777, 0600u);
        } else {
            struct shmid_ds info;
            ASSERT_EQ(shmctl(object->handle, IPC_STAT, &info), 0);
            EXPECT_EQ(info.shm_perm.mode & 0777, 0600u);
        }
        qxshmobject_destroy(object);
        qxshmenv_destroy(env);
    });
}

// Another user's object, even one left open to everybody, is not attached:
// its owner could read and change a link's traffic.
TEST_P(ShmBackend, AnotherUsersObjectIsNotAttached)
{
    // The child has to change to another user, which only root can do.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs to run as root to act as two users";
    run([this] {
        Names names;
        std::string name = names("owner");
        int segment = -1;
        if (backend() == QXSHM_BACKEND_POSIX) {
            int fd = shm_open(("/" + name).c_str(), O_CREAT | O_EXCL | O_RDWR, 0666);
            ASSERT_GE(fd, 0);
            // The umask would trim the 0666 of the creation. Opening the mode fully and setting
            // the size leaves the owner as the only reason for a refusal.
            ASSERT_EQ(fchmod(fd, 0666), 0);
            ASSERT_EQ(ftruncate(fd, kSize), 0);
            close(fd);
        } else {
            int fd = open(key_file(name).c_str(), O_CREAT | O_EXCL | O_RDWR, 0666);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(fchmod(fd, 0666), 0);
            close(fd);
            // shmget takes its permission bits as given, without the umask, so the segment needs
            // no later change of mode.
            segment = shmget(ftok(key_file(name).c_str(), 8), kSize, IPC_CREAT | IPC_EXCL | 0666);
            ASSERT_GE(segment, 0);
        }
        testsupport::ChildResult stranger = run_in_child([&]() -> int {
            // Group before user, because the right to change the group is lost with root.
            if (setgid(65534) != 0 || setuid(65534) != 0)
                return 10;
            qxshmenv *env = new_env();
            int32_t status = 0;
            qxshmobject *object = qxshmobject_new(env, name.c_str(), kSize, &status);
            if (object)
                return 11;
            qxshmenv_destroy(env);
            // Denied is a status of its own: a general error would give exit code 12 and fail the
            // test.
            return status == QXSHM_DENIED ? 0 : 12;
        });
        EXPECT_TRUE(stranger.exited() && stranger.exit_code() == 0) << stranger.describe();
        // Nothing of the owner's was removed.
        if (backend() == QXSHM_BACKEND_POSIX) {
            EXPECT_TRUE(posix_exists(name));
        } else {
            EXPECT_TRUE(segment_exists(segment));
            EXPECT_TRUE(path_exists(key_file(name)));
        }
    });
}

// An existing object smaller than the size asked would be a bus error at the
// first touch beyond its end.
TEST_P(ShmBackend, AnExistingObjectTooSmallIsNotAttachedAndNotRemoved)
{
    run([this] {
        Names names;
        std::string name = names("small");
        qxshmenv *env = new_env();
        int32_t status = 0;
        qxshmobject *small = qxshmobject_new(env, name.c_str(), 1024, &status);
        ASSERT_NE(small, nullptr);
        const int id = small->handle;
        status = 0;
        // One MiB is far beyond 1024 bytes even when the system rounds the object up to whole
        // pages. The failing call did not create the object and so must leave it in place.
        EXPECT_EQ(qxshmobject_new(env, name.c_str(), 1024 * 1024, &status), nullptr);
        EXPECT_EQ(status, QXSHM_ERROR);
        EXPECT_TRUE(object_exists(backend(), name, id));
        // A smaller or equal size attaches.
        qxshmobject *part = qxshmobject_open(env, name.c_str(), 512, &status);
        // Asking for 512 of 1024 bytes is fine, as no access within the requested size can pass
        // the end.
        ASSERT_NE(part, nullptr);
        EXPECT_EQ(status, QXSHM_ATTACHED);
        // This record only attached, so the object survives it. The next destroy belongs to the
        // creator and removes the object.
        qxshmobject_destroy(part);
        qxshmobject_destroy(small);
        qxshmenv_destroy(env);
    });
}

// A POSIX object exists before its creator gives it a size: an attach waits
// for the size, and fails (status 3) when it never comes.
TEST(ShmPosix, AttachWaitsForTheCreatorToSizeTheObject)
{
    EXPECT_CHILD_OK(run_in_child_void([] {
        Names names;
        std::string name = names("late");
        // A newly made POSIX object has size 0. Leaving out the ftruncate imitates a creator that
        // stopped between its two steps.
        int fd = shm_open(("/" + name).c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
        ASSERT_GE(fd, 0);
        qxshmenv *env = new_env();
        int32_t status = 0;
        EXPECT_EQ(qxshmobject_new(env, name.c_str(), kSize, &status), nullptr);
        EXPECT_EQ(status, QXSHM_ERROR);
        EXPECT_TRUE(posix_exists(name)) << "not the failing call's to remove";

        // The child plays the late creator: it inherits the descriptor and sets the size after 100
        // ms, while the parent is already trying to attach. The attach has to wait longer than
        // that.
        pid_t creator = fork();
        if (creator == 0) {
            usleep(100000);
            // _exit skips the destructors and exit handlers copied from the parent.
            _exit(ftruncate(fd, kSize) == 0 ? 0 : 1);
        }
        qxshmobject *object = qxshmobject_new(env, name.c_str(), kSize, &status);
        ASSERT_NE(object, nullptr);
        EXPECT_EQ(status, QXSHM_ATTACHED);
        // Touching the last byte proves that the attach waited for the full size: beyond the end
        // of the object this write would be a bus error. volatile keeps the compiler from dropping
        // it.
        static_cast<volatile char *>(qxshmobject_get_address(object))[kSize - 1] = 1;
        int raw = 0;
        waitpid(creator, &raw, 0);
        EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0);
        qxshmobject_destroy(object);
        EXPECT_TRUE(posix_exists(name));
        close(fd);
        qxshmenv_destroy(env);
    }));
}

TEST_P(ShmBackend, AMakerThatCannotMapRemovesWhatItCreated)
{
    run([this] {
        Names names;
        qxshmenv *env = new_env();
        // Far more than any address space: the object may be made but cannot
        // be mapped.
        constexpr uint64_t kHuge = UINT64_C(1) << 62;
        // 2^62 bytes is about 4.6 * 10^18, so the call has to fail at some step. Whatever it made
        // up to that point must be undone.
        std::string name = names("huge");
        int32_t status = 0;
        EXPECT_EQ(qxshmobject_new(env, name.c_str(), kHuge, &status), nullptr);
        EXPECT_EQ(status, QXSHM_ERROR);
        EXPECT_FALSE(posix_exists(name));
        EXPECT_FALSE(path_exists(key_file(name)));
        if (backend() == QXSHM_BACKEND_SYSV) {
            // A key file that was there before is not the maker's to remove;
            // the segment it made is gone all the same.
            std::string kept = names("hugekey");
            int fd = open(key_file(kept).c_str(), O_CREAT | O_EXCL | O_RDWR, 0644);
            ASSERT_GE(fd, 0);
            close(fd);
            // Computed while the key file exists, to search for the segment directly afterwards.
            const key_t key = ftok(key_file(kept).c_str(), 8);
            EXPECT_EQ(qxshmobject_new(env, kept.c_str(), kHuge, &status), nullptr);
            EXPECT_EQ(status, QXSHM_ERROR);
            EXPECT_TRUE(path_exists(key_file(kept)));
            // A look-up that creates nothing: a negative answer means that no segment is left
            // under the key.
            EXPECT_LT(shmget(key, 0, 0), 0);
        }
        qxshmenv_destroy(env);
    });
}

TEST_P(ShmBackend, RemovalByName)
{
    run([this] {
        Names names;
        qxshmenv *env = new_env();
        // The name is accepted with and without a leading slash, since the POSIX backend stores it
        // with one and callers use it without.
        for (bool slash : {false, true}) {
            std::string name = names(slash ? "byname1" : "byname0");
            int32_t status = 0;
            qxshmobject *object = qxshmobject_new(env, name.c_str(), kSize, &status);
            ASSERT_NE(object, nullptr);
            const int id = object->handle;
            // Takes only a name, with no environment and no record. The record made above is not
            // told about the removal.
            qxshmobject_completely_destroy_by_name((slash ? "/" + name : name).c_str());
            EXPECT_FALSE(object_exists(backend(), name, id)) << slash;
            EXPECT_FALSE(path_exists(key_file(name))) << slash;
            // The record still holds its mapping and lets it go.
            static_cast<char *>(qxshmobject_get_address(object))[0] = 1;
            // The name is already gone, so this destroy has only the mapping and the record left
            // to release, and it must accept the missing object.
            qxshmobject_destroy(object);
        }
        // Names that are no single component are left alone.
        qxshmobject_completely_destroy_by_name("../etc");
        qxshmenv_destroy(env);
    });
}

} // namespace
