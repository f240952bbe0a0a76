// The shared-memory device: making devices (the protocol, mode and name
// rules, stale and connector-first segments), links between two processes
// and within one, Launch of the helper program, messages, and the end of a
// link whose peer closed or was killed.
#include "devices/device.h"
#include "devices/shm/shm_device.h"
#include "support/child.h"
#include "tests/devices/link_calls.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr int kChildLimitMs = 60000;

// A segment name of this test process: a short tag and the pid (at most 15).
std::string name_of(const char *tag) { return std::string(tag) + std::to_string(getpid() % 10000000); }

std::string request(const std::string &protocol, int64_t mode, const std::string &name, int64_t options = 0)
{
    const std::string m = std::to_string(mode), o = std::to_string(options);
    device_request_fields f{protocol.c_str(), m.c_str(), name.c_str(), "", "", o.c_str()};
    std::string block(static_cast<size_t>(device_request_build(nullptr, 0, &f)), '\0');
    device_request_build(block.data(), static_cast<int64_t>(block.size()), &f);
    return block;
}

// A world of this process, ended with the object.
struct world {
    void *object = nullptr;
    world() { shm_main(&object, QXDEVICE_WORLD_INIT, reinterpret_cast<void *>(qxstd_clib_allocator), nullptr); }
    ~world()
    {
        if (object)
            shm_main(object, QXDEVICE_WORLD_DESTROY, nullptr, nullptr);
    }
    int64_t make(const std::string &block, void **device)
    {
        *device = nullptr;
        return shm_main(object, QXDEVICE_WORLD_MAKE, device, const_cast<char *>(block.data()));
    }
};

void destroy(void *device)
{
    if (device)
        shm_main(device, QXDEVICE_DEVICE_DESTROY, nullptr, nullptr);
}

std::string device_name(void *device)
{
    char buffer[64] = {};
    int64_t size = sizeof buffer;
    if (shm_main(device, QXDEVICE_INFO_GET_NAME, buffer, &size) != 0)
        return "<none>";
    return std::string(buffer, static_cast<size_t>(size));
}

TEST(ShmDevice, MakeCases)
{
    const struct {
        const char *label;
        const char *protocol;
        int64_t mode;
        const char *name; // "*" a name of this test
        int64_t expected;
    } cases[] = {
        {"empty protocol, Listen", "", DEVICE_MODE_LISTEN, "*", 0},
        {"lower-case protocol", "sharedmemory", DEVICE_MODE_LISTEN, "*", 0},
        {"protocol with a suffix", "SharedMemory:x", DEVICE_MODE_LISTEN, "*", 0},
        {"another protocol", "Pipes", DEVICE_MODE_LISTEN, "*", QXERR_PROTOCOL_UNAVAILABLE},
        {"a mode it does not offer", "SharedMemory", DEVICE_MODE_PARENT_CONNECT, "*", QXERR_MODE_UNAVAILABLE},
        {"16 characters", "SharedMemory", DEVICE_MODE_LISTEN, "abcdefghijklmnop", QXERR_NAME_MALFORMED},
        {"a slash", "SharedMemory", DEVICE_MODE_LISTEN, "a/b", QXERR_NAME_MALFORMED},
        {"Connect without a name", "SharedMemory", DEVICE_MODE_CONNECT, "", QXERR_NAME_MALFORMED},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_CHILD_OK(testsupport::run_in_child_void(
            [&c] {
                world w;
                ASSERT_NE(w.object, nullptr);
                const std::string name = std::strcmp(c.name, "*") == 0 ? name_of("mk") : c.name;
                void *device = nullptr;
                EXPECT_EQ(w.make(request(c.protocol, c.mode, name), &device), c.expected);
                EXPECT_EQ(device != nullptr, c.expected == 0);
                if (device)
                    EXPECT_EQ(device_name(device), name);
                destroy(device);
            },
            kChildLimitMs));
    }
}

TEST(ShmDevice, NamesInUseMadeUpAndStale)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void(
        [] {
            world w;
            ASSERT_NE(w.object, nullptr);
            void *made_up = nullptr;
            ASSERT_EQ(w.make(request("", DEVICE_MODE_LISTEN, ""), &made_up), 0);
            const std::string n = device_name(made_up);
            EXPECT_EQ(n.size(), 7u);
            EXPECT_EQ(n.substr(3), "_shm");
            int64_t type = 0, size = 8;
            EXPECT_EQ(shm_main(made_up, QXDEVICE_INFO_GET_TYPE, &type, &size), 0);
            EXPECT_EQ(type, 14);
            destroy(made_up);

            const std::string name = name_of("iu");
            void *first = nullptr, *second = nullptr;
            ASSERT_EQ(w.make(request("", DEVICE_MODE_LISTEN, name), &first), 0);
            EXPECT_EQ(w.make(request("", DEVICE_MODE_LISTEN, name), &second), QXERR_NAME_IN_USE);
            EXPECT_EQ(second, nullptr);
            destroy(first);
        },
        kChildLimitMs));

    // A creator killed without closing leaves a stale segment, which the
    // next Listen replaces.
    const std::string stale = name_of("st");
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t creator = fork();
    ASSERT_GE(creator, 0);
    if (creator == 0) {
        world w;
        void *device = nullptr;
        char ok = w.make(request("", DEVICE_MODE_LISTEN, stale), &device) == 0 ? 'y' : 'n';
        (void)!write(ready[1], &ok, 1);
        pause();
        _exit(0);
    }
    char ok = 0;
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    EXPECT_EQ(ok, 'y');
    kill(creator, SIGKILL);
    waitpid(creator, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
    EXPECT_CHILD_OK(testsupport::run_in_child_void(
        [&stale] {
            world w;
            void *device = nullptr;
            EXPECT_EQ(w.make(request("", DEVICE_MODE_LISTEN, stale), &device), 0);
            destroy(device);
        },
        kChildLimitMs));
}

TEST(ShmDevice, PlantedSegmentIsRefused)
{
    const std::string name = name_of("pl");
    const std::string object = "/" + name;
    const int fd = shm_open(object.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, SHM_SEGMENT_SIZE), 0);
    void *base = mmap(nullptr, SHM_SEGMENT_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(base, MAP_FAILED);
    shm_segment_header bad = {SHM_LAYOUT_VERSION, 28, 28, 0x7fffffff, 100000, 28, 0};
    std::memcpy(base, &bad, sizeof bad);
    EXPECT_CHILD_OK(testsupport::run_in_child_void(
        [&name] {
            world w;
            void *device = nullptr;
            EXPECT_EQ(w.make(request("", DEVICE_MODE_LISTEN, name), &device), QXERR_NAME_MALFORMED);
            EXPECT_EQ(w.make(request("", DEVICE_MODE_CONNECT, name), &device), QXERR_NAME_MALFORMED);
            EXPECT_EQ(device, nullptr);
        },
        kChildLimitMs));
    munmap(base, SHM_SEGMENT_SIZE);
    close(fd);
    shm_unlink(object.c_str());
}

std::string pattern(size_t n, int seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 31 + static_cast<size_t>(seed)) & 0xff);
    return s;
}

constexpr size_t kBulk = 350000; // more than three rings' worth

// The connecting side in a child: echoes one bulk payload back.
void connect_and_echo(const std::string &name)
{
    qxlink::environment environment;
    ASSERT_TRUE(environment.start());
    qxlink::link link;
    ASSERT_TRUE(link.open(environment.env, "-linkprotocol SharedMemory -linkmode Connect -linkname " + name))
        << link.open_error;
    ASSERT_TRUE(link.connect()) << link.error();
    std::string got;
    ASSERT_TRUE(link.receive(kBulk, got)) << link.error();
    ASSERT_TRUE(link.send(got)) << link.error();
    std::string rest;
    EXPECT_EQ(link.get(rest), 0);
    EXPECT_EQ(link.error(), QXERR_PEER_CLOSED);
}

TEST(ShmDevice, ListenAndConnectCarryMoreThanARing)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void(
        [] {
            const std::string name = name_of("lc");
            qxlink::environment environment;
            ASSERT_TRUE(environment.start());
            qxlink::link link;
            ASSERT_TRUE(link.open(environment.env, "-linkmode Listen -linkname " + name)) << link.open_error;
            EXPECT_EQ(link.info<int64_t>(QXDEVICE_INFO_GET_TYPE), 14);
            const pid_t peer = fork();
            ASSERT_GE(peer, 0);
            if (peer == 0) {
                const testing::TestPartResultArray *unused = nullptr;
                (void)unused;
                connect_and_echo(name);
                _exit(testing::Test::HasFailure() ? 1 : 0);
            }
            ASSERT_TRUE(link.connect()) << link.error();
            const std::string payload = pattern(kBulk, 7);
            // Both sides write more than a ring before they read: the writer
            // waits on a full ring until the reader frees space.
            ASSERT_TRUE(link.send(payload)) << link.error();
            std::string back;
            ASSERT_TRUE(link.receive(kBulk, back)) << link.error();
            EXPECT_TRUE(back == payload);
            link.close();
            int status = 0;
            ASSERT_EQ(waitpid(peer, &status, 0), peer);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        },
        kChildLimitMs));
}

TEST(ShmDevice, LaunchRunsTheHelperOverSharedMemory)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void(
        [] {
            qxlink::environment environment;
            ASSERT_TRUE(environment.start());
            qxlink::link link;
            const std::string command = std::string(PIPE_HELPER_PATH) + " echo";
            ASSERT_TRUE(link.open(environment.env, "-linkmode Launch -linkname '" + command + "'"))
                << link.open_error;
            EXPECT_EQ(link.info<int64_t>(QXDEVICE_INFO_GET_TYPE), 14);
            const std::string name = link.text_info(QXDEVICE_INFO_GET_NAME);
            EXPECT_EQ(name.rfind(command + " -velotrix -linkmode connect -linkprotocol SharedMemory -linkname ", 0), 0u)
                << name;
            ASSERT_TRUE(link.connect()) << link.error();
            const std::string payload = pattern(kBulk, 3);
            ASSERT_TRUE(link.send(payload)) << link.error();
            std::string got;
            ASSERT_TRUE(link.receive(payload.size(), got)) << link.error();
            EXPECT_TRUE(got == payload);
        },
        kChildLimitMs));
}

TEST(ShmDevice, KilledPeerEndsABlockedRead)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void(
        [] {
            const std::string name = name_of("kp");
            qxlink::environment environment;
            ASSERT_TRUE(environment.start());
            qxlink::link link;
            ASSERT_TRUE(link.open(environment.env, "-linkmode Listen -linkname " + name)) << link.open_error;
            const pid_t peer = fork();
            ASSERT_GE(peer, 0);
            if (peer == 0) {
                qxlink::environment e;
                qxlink::link l;
                if (!e.start() || !l.open(e.env, "-linkmode Connect -linkname " + name) || !l.connect() ||
                    !l.send("last"))
                    _exit(3);
                pause();
                _exit(0);
            }
            ASSERT_TRUE(link.connect()) << link.error();
            std::string got;
            ASSERT_EQ(link.get(got), qxlink::kBytesToken) << link.error();
            EXPECT_EQ(got, "last");
            kill(peer, SIGKILL);
            waitpid(peer, nullptr, 0);
            const auto start = std::chrono::steady_clock::now();
            EXPECT_EQ(link.get(got), 0);
            EXPECT_EQ(link.error(), QXERR_LOST);
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
        },
        kChildLimitMs));
}

} // namespace
