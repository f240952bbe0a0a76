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
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Exercises the shared-memory device at two levels: some tests call shm_main with selectors on a
// raw world and its devices, others go through the qxlink environment and link wrappers. The test
// bodies run in forked children with a time limit, so a hang or a crash there does not take the
// test program with it. Where a second process is needed it is forked before the first one starts
// an environment, then released once the listening side has made its segment. The segment name is
// what joins the two ends, so it is built once and handed to both; it contains the pid, and
// rebuilding it after a fork would give another name.
constexpr int kChildLimitMs = 60000;

// A segment name of this test process: a short tag and the pid (at most 15).
std::string name_of(const char *tag) { return std::string(tag) + std::to_string(getpid() % 10000000); }

// Packs a request block in two passes: the first asks for the size with no buffer, the second
// fills a string of that size. Numbers travel as decimal text.
std::string request(const std::string &protocol, int64_t mode, const std::string &name, int64_t options = 0)
{
    // The fields below hold bare pointers, so these strings must stay alive until the second build
    // call has returned.
    const std::string m = std::to_string(mode), o = std::to_string(options);
    device_request_fields f{protocol.c_str(), m.c_str(), name.c_str(), "", "", o.c_str()};
    std::string block(static_cast<size_t>(device_request_build(nullptr, 0, &f)), '\0');
    device_request_build(block.data(), static_cast<int64_t>(block.size()), &f);
    return block;
}

// A world of this process, ended with the object.
struct world {
    // Stays null when the init call gives no world; the destructor tests it, and so do several
    // tests before they go on.
    void *object = nullptr;
    world() { shm_main(&object, QXDEVICE_WORLD_INIT, reinterpret_cast<void *>(qxstd_clib_allocator), nullptr); }
    ~world()
    {
        if (object)
            shm_main(object, QXDEVICE_WORLD_DESTROY, nullptr, nullptr);
    }
    // Clears the output first, so after a refused make the caller sees null and not the pointer of
    // an earlier device. The const_cast is there because shm_main takes its arguments as plain
    // mutable pointers.
    int64_t make(const std::string &block, void **device)
    {
        *device = nullptr;
        return shm_main(object, QXDEVICE_WORLD_MAKE, device, const_cast<char *>(block.data()));
    }
};

// Accepts null, so a test can clean up without asking whether its make succeeded.
void destroy(void *device)
{
    if (device)
        shm_main(device, QXDEVICE_DEVICE_DESTROY, nullptr, nullptr);
}

// The size goes in as the room in the buffer and comes back as the length of the name. The string
// is built from that length, so it does not depend on a closing NUL.
std::string device_name(void *device)
{
    char buffer[64] = {};
    int64_t size = sizeof buffer;
    if (shm_main(device, QXDEVICE_INFO_GET_NAME, buffer, &size) != 0)
        return "<none>";
    return std::string(buffer, static_cast<size_t>(size));
}

// Each row runs in a child and a world of its own, so a device made by one row cannot make a later
// row fail with a name in use.
TEST(ShmDevice, MakeCases)
{
    const struct {
        const char *label;
        const char *protocol;
        int64_t mode;
        const char *name; // "*" a name of this test
        // The result of the make; 0 also means that a device must come back, and any other value
        // that the pointer stays null.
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
                // Evaluated inside the child, so the pid in the name is the child's: pid 4242
                // gives "mk4242".
                const std::string name = std::strcmp(c.name, "*") == 0 ? name_of("mk") : c.name;
                void *device = nullptr;
                EXPECT_EQ(w.make(request(c.protocol, c.mode, name), &device), c.expected);
                EXPECT_EQ(device != nullptr, c.expected == 0);
                if (device) {
                    EXPECT_EQ(device_name(device), name);
                }
                destroy(device);
            },
            kChildLimitMs));
    }
}

// The first half checks names within one world. The second half forks its creator directly,
// because that process has to die by a signal while the test goes on.
TEST(ShmDevice, NamesInUseMadeUpAndStale)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void(
        [] {
            world w;
            ASSERT_NE(w.object, nullptr);
            void *made_up = nullptr;
            ASSERT_EQ(w.make(request("", DEVICE_MODE_LISTEN, ""), &made_up), 0);
            const std::string n = device_name(made_up);
            // Three made-up characters and the four of "_shm" make seven.
            EXPECT_EQ(n.size(), 7u);
            EXPECT_EQ(n.substr(3), "_shm");
            int64_t type = 0, size = 8;
            EXPECT_EQ(shm_main(made_up, QXDEVICE_INFO_GET_TYPE, &type, &size), 0);
            EXPECT_EQ(type, 14);
            destroy(made_up);

            const std::string name = name_of("iu");
            void *first = nullptr, *second = nullptr;
            ASSERT_EQ(w.make(request("", DEVICE_MODE_LISTEN, name), &first), 0);
            // The first device is still alive here, which is what makes the name taken; destroying
            // it earlier would turn this into a plain successful make.
            EXPECT_EQ(w.make(request("", DEVICE_MODE_LISTEN, name), &second), QXERR_NAME_IN_USE);
            EXPECT_EQ(second, nullptr);
            destroy(first);
        },
        kChildLimitMs));

    // A creator killed without closing leaves a stale segment, which the
    // next Listen replaces.
    const std::string stale = name_of("st");
    // Tells the parent that the creator's make is done. Without it the kill could come before
    // there was a segment to leave behind.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t creator = fork();
    ASSERT_GE(creator, 0);
    // The name was built before the fork on purpose: name_of here would use the creator's pid and
    // the later Listen would look for a different segment.
    if (creator == 0) {
        world w;
        void *device = nullptr;
        char ok = w.make(request("", DEVICE_MODE_LISTEN, stale), &device) == 0 ? 'y' : 'n';
        (void)!write(ready[1], &ok, 1);
        // Holds the process until SIGKILL arrives. Leaving this block in the normal way would run
        // the world's destructor, and the segment has to be left without any closing.
        pause();
        _exit(0);
    }
    char ok = 0;
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    EXPECT_EQ(ok, 'y');
    kill(creator, SIGKILL);
    // Reaps the creator, so it is really gone, not merely signalled, when the next Listen meets
    // its segment.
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

// Lays down a segment by hand with one header value spoiled per row: the fourth, the fifth, then
// the second. The offset 0xfffffff0 is chosen at the edge of 32 bits: adding 28 to it wraps round
// to 12, so a check on such a sum alone would take it for a place inside the segment.
TEST(ShmDevice, PlantedSegmentIsRefused)
{
    const struct {
        const char *label;
        shm_segment_header header;
    } cases[] = {
        {"a size far past the object", {SHM_LAYOUT_VERSION, 28, 28, 0x7fffffff, 100000, 28, 0}},
        {"rings larger than the segment", {SHM_LAYOUT_VERSION, 28, 28, SHM_SEGMENT_SIZE, 0x40000000, 28, 0}},
        {"a control block outside it", {SHM_LAYOUT_VERSION, 0xfffffff0, 28, SHM_SEGMENT_SIZE, 100000, 28, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        const std::string name = name_of("pl");
        // shm_open wants a leading slash, while the device is given the bare name.
        const std::string object = "/" + name;
        // O_EXCL makes sure the row works on an object it created itself and not on one already
        // there.
        const int fd = shm_open(object.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
        ASSERT_GE(fd, 0);
        // Gives the object its true size, so the row that claims 0x7fffffff bytes states more than
        // can be mapped.
        ASSERT_EQ(ftruncate(fd, SHM_SEGMENT_SIZE), 0);
        void *base = mmap(nullptr, SHM_SEGMENT_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ASSERT_NE(base, MAP_FAILED);
        std::memcpy(base, &c.header, sizeof c.header);
        // The Connect after the refused Listen also shows that the refusal left the segment in
        // place: with no segment there, a Connect makes a fresh one and succeeds.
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
        // The rows share one name, so without this the O_EXCL open of the next row would fail.
        shm_unlink(object.c_str());
    }
}

// Byte i is i * 31 + seed, cut to 8 bits: seed 7 gives 7, 38, 69 and so on. As 31 is odd the
// sequence repeats only after 256 bytes, so lost or shifted data shows unless the shift is a
// multiple of 256.
std::string pattern(size_t n, int seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 31 + static_cast<size_t>(seed)) & 0xff);
    return s;
}

constexpr size_t kBulk = 350000; // more than three rings' worth
// Bounds both a peer's wait for go() and a test's wait for a note; it is half of kChildLimitMs.
constexpr int kGoWaitMs = 30000;

// A peer process forked before this process starts anything: a child forked
// after the world's threads started could inherit a lock one of them held
// and wait for it for ever. It dies with the process that forked it, waits
// (bounded) for go() and exits with its body's result.
class peer_process {
public:
    // Returns only in the parent. The forked child stays inside this constructor until it ends
    // with _exit, so it does not run the rest of the test. A failed pipe or fork leaves pid_
    // negative, which started() reports.
    template <class Body>
    explicit peer_process(Body body)
    {
        if (pipe(gate_) != 0)
            return;
        pid_ = fork();
        if (pid_ != 0)
            return;
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // With its own copy of the write end closed, the child sees end of file when the parent
        // goes away, instead of waiting out the whole limit.
        close(gate_[1]);
        pollfd p{gate_[0], POLLIN, 0};
        char byte = 0;
        // poll also returns 1 for a hang-up, so only a byte actually read counts as go(). Exit
        // code 90 marks a peer that was not released.
        if (poll(&p, 1, kGoWaitMs) != 1 || ::read(gate_[0], &byte, 1) != 1)
            _exit(90);
        // The links and environments of the body are locals of the body, so they are closed by the
        // time it returns; _exit below would not close them.
        const int code = body();
        // A failed expectation in this process is not visible to the parent's test framework, so
        // it is turned into exit code 91. _exit skips the destructors of the objects copied from
        // the parent.
        _exit(testing::Test::HasFailure() ? 91 : code);
    }
    // Ends a peer still running when the test leaves early through an ASSERT, and reaps it so that
    // no zombie stays.
    ~peer_process()
    {
        if (pid_ > 0 && !waited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(gate_[0]);
        close(gate_[1]);
    }
    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // The byte waits in the pipe, so it does not matter whether the peer is already polling.
    void go() { (void)!::write(gate_[1], "g", 1); }
    // Its wait status.
    int wait()
    {
        int status = 0;
        waitpid(pid_, &status, 0);
        // Keeps the destructor from signalling a pid that has been reaped and may by then belong
        // to another process.
        waited_ = true;
        return status;
    }
    // Returns only after the peer has been reaped, so the caller can count on it being dead.
    void kill_now()
    {
        kill(pid_, SIGKILL);
        wait();
    }

private:
    int gate_[2] = {-1, -1};
    pid_t pid_ = -1;
    bool waited_ = false;
};

// Death by a signal counts as failure too, since WEXITSTATUS means something only after a normal
// exit.
bool exited_zero(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

// A one-byte note from a peer to the test (bounded wait).
struct note_pipe {
    // The pipe must be made before the peer is forked, so that both processes hold the same one.
    int fds[2] = {-1, -1};
    note_pipe() { (void)!pipe(fds); }
    ~note_pipe()
    {
        close(fds[0]);
        close(fds[1]);
    }
    void send() { (void)!::write(fds[1], "n", 1); }
    // The waiting process holds a write end as well, so the death of the sender does not show as
    // end of file; the wait then ends by the time limit.
    bool received()
    {
        pollfd p{fds[0], POLLIN, 0};
        char byte = 0;
        return poll(&p, 1, kGoWaitMs) == 1 && ::read(fds[0], &byte, 1) == 1;
    }
};

// The peer's exit code tells which step failed: 3 for setting up, 4 for the receive, 6 for the
// echo, 5 for extra bytes where the end was expected.
TEST(ShmDevice, ListenAndConnectCarryMoreThanARingBothWays)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void(
        [] {
            const std::string name = name_of("lc");
            // The connector echoes one bulk payload, then sees the creator's
            // proper close as 11. The creator closes once the echo has been
            // sent whole: a close right after the last bytes were read could
            // end the echo's last write with 11.
            note_pipe echoed;
            // Forked before the environment below starts. Capturing by reference works across the
            // fork because the child has its own copy of this stack.
            peer_process peer([&name, &echoed] {
                qxlink::environment environment;
                qxlink::link link;
                if (!environment.start() ||
                    !link.open(environment.env, "-linkprotocol SharedMemory -linkmode Connect -linkname " + name) ||
                    !link.connect())
                    return 3;
                std::string got, rest;
                if (!link.receive(kBulk, got)) {
                    std::fprintf(stderr, "peer: receive ended with error %d after %zu bytes\n", link.error(),
                                 got.size());
                    return 4;
                }
                if (!link.send(got)) {
                    std::fprintf(stderr, "peer: send ended with error %d\n", link.error());
                    return 6;
                }
                echoed.send();
                if (link.get(rest) != 0)
                    return 5;
                // Adding 10 keeps a wrong end readable in the exit status: an end with error 1
                // leaves as 11, apart from the step codes 3 to 6.
                return link.error() == QXERR_PEER_CLOSED ? 0 : 10 + link.error();
            });
            ASSERT_TRUE(peer.started());
            qxlink::environment environment;
            ASSERT_TRUE(environment.start());
            qxlink::link link;
            ASSERT_TRUE(link.open(environment.env, "-linkmode Listen -linkname " + name)) << link.open_error;
            EXPECT_EQ(link.info<int64_t>(QXDEVICE_INFO_GET_TYPE), 14);
            // Released only now, so the connector finds the listener's segment and does not come
            // first.
            peer.go();
            ASSERT_TRUE(link.connect()) << link.error();
            const std::string payload = pattern(kBulk, 7);
            // Both sides write more than a ring before they read: the writer
            // waits on a full ring until the reader frees space.
            ASSERT_TRUE(link.send(payload)) << link.error();
            link_record *set[1] = {link.handle};
            // Placed between send and receive, when no byte of the echo has been taken yet, so the
            // select has to be satisfied by data on its way in.
            EXPECT_EQ(QXLinkSelect(environment.env, set, 1, qxselect_timeout{30, 0}), 0);
            std::string back;
            ASSERT_TRUE(link.receive(kBulk, back)) << link.error();
            EXPECT_TRUE(back == payload);
            EXPECT_TRUE(echoed.received());
            link.close();
            // Only the exit status shows that the peer saw the proper close; this wait has no
            // limit of its own and relies on that of the child.
            const int status = peer.wait();
            EXPECT_TRUE(exited_zero(status)) << status;
        },
        kChildLimitMs));
}

// Each end gets its own environment, and the connector runs on a second thread. One thread could
// not do both: a connect waits for the other side, and kBulk does not fit in the ring without
// somebody reading.
TEST(ShmDevice, BothEndsInOneProcessCarryABulkTransfer)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void(
        [] {
            const std::string name = name_of("op");
            qxlink::environment first, second;
            ASSERT_TRUE(first.start());
            ASSERT_TRUE(second.start());
            qxlink::link listener, connector;
            ASSERT_TRUE(listener.open(first.env, "-linkmode Listen -linkname " + name)) << listener.open_error;
            ASSERT_TRUE(connector.open(second.env, "-linkmode Connect -linkname " + name)) << connector.open_error;
            const std::string payload = pattern(kBulk, 11);
            std::string got;
            bool echoed = false;
            std::thread echo([&] {
                std::string bytes;
                echoed = connector.connect() && connector.receive(kBulk, bytes) && connector.send(bytes);
            });
            // The outcomes are kept and judged after the join. An ASSERT here would leave the
            // function with the thread still joinable, and destroying such a std::thread ends the
            // program.
            const bool sent = listener.connect() && listener.send(payload);
            const bool received = sent && listener.receive(kBulk, got);
            // Also what makes reading echoed below correct, since the thread writes it without a
            // lock.
            echo.join();
            EXPECT_TRUE(sent) << listener.error();
            EXPECT_TRUE(echoed) << connector.error();
            EXPECT_TRUE(received) << listener.error();
            EXPECT_TRUE(got == payload);
        },
        kChildLimitMs));
}

// Here the device starts the other end itself, so no peer process is used. The device's name is
// then the whole command line it ran, which is how the test sees the options it appended; the
// second row shows that -velotrix is not added twice.
TEST(ShmDevice, LaunchRunsTheHelperOverSharedMemory)
{
    const struct {
        const char *label;
        const char *arguments; // after the helper's path
        const char *options;   // what the device appends before the segment name
    } cases[] = {
        {"the options added", " echo", " -velotrix -linkmode connect -linkprotocol SharedMemory -linkname "},
        {"-velotrix already there", " echo -velotrix", " -linkmode connect -linkprotocol SharedMemory -linkname "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_CHILD_OK(testsupport::run_in_child_void(
            [&c] {
                // A caller that blocks SIGCHLD keeps it blocked across the
                // launch.
                sigset_t chld, now;
                sigemptyset(&chld);
                sigaddset(&chld, SIGCHLD);
                ASSERT_EQ(sigprocmask(SIG_BLOCK, &chld, nullptr), 0);
                qxlink::environment environment;
                ASSERT_TRUE(environment.start());
                qxlink::link link;
                // The command contains spaces, hence the quotes around it in the open string
                // below.
                const std::string command = std::string(PIPE_HELPER_PATH) + c.arguments;
                ASSERT_TRUE(link.open(environment.env, "-linkmode Launch -linkname '" + command + "'"))
                    << link.open_error;
                EXPECT_EQ(link.info<int64_t>(QXDEVICE_INFO_GET_TYPE), 14);
                EXPECT_GT(link.child(), 0);
                // With a null new set this only reads the current mask; the SIG_BLOCK argument has
                // no effect.
                ASSERT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &now), 0);
                EXPECT_TRUE(sigismember(&now, SIGCHLD));
                const std::string name = link.text_info(QXDEVICE_INFO_GET_NAME);
                const std::string prefix = command + c.options;
                ASSERT_EQ(name.rfind(prefix, 0), 0u) << name;
                // Beyond the prefix there are exactly the seven characters of a made-up segment
                // name, of the form three characters and "_shm".
                EXPECT_EQ(name.size(), prefix.size() + 7) << name;
                ASSERT_TRUE(link.connect()) << link.error();
                const std::string payload = pattern(kBulk, 3);
                ASSERT_TRUE(link.send(payload)) << link.error();
                std::string got;
                ASSERT_TRUE(link.receive(payload.size(), got)) << link.error();
                EXPECT_TRUE(got == payload);
            },
            kChildLimitMs));
    }
}

// How a killed peer ends the link: bytes it wrote before are read first, a
// blocked read then ends with 1, a writer blocked on a full ring with 11.
TEST(ShmDevice, AKilledPeerEndsTheLink)
{
    const struct {
        const char *label;
        bool writer; // this side blocks writing (the peer reads nothing)
        int expected;
    } cases[] = {
        {"a blocked read", false, QXERR_LOST},
        {"a writer on a full ring", true, QXERR_PEER_CLOSED},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_CHILD_OK(testsupport::run_in_child_void(
            [&c] {
                const std::string name = name_of(c.writer ? "kw" : "kr");
                note_pipe sent;
                // Sends four bytes and then stops without closing, so the only thing that ends
                // this link is the kill.
                peer_process peer([&name, &sent] {
                    qxlink::environment e;
                    qxlink::link l;
                    if (!e.start() || !l.open(e.env, "-linkmode Connect -linkname " + name) || !l.connect() ||
                        !l.send("last"))
                        return 3;
                    sent.send();
                    pause();
                    return 0;
                });
                ASSERT_TRUE(peer.started());
                qxlink::environment environment;
                ASSERT_TRUE(environment.start());
                qxlink::link link;
                ASSERT_TRUE(link.open(environment.env, "-linkmode Listen -linkname " + name)) << link.open_error;
                peer.go();
                ASSERT_TRUE(link.connect()) << link.error();
                // The peer's send has returned by now, so "last" was written before any kill.
                // Killing sooner could lose the very bytes the read row expects.
                ASSERT_TRUE(sent.received());
                if (c.writer) {
                    // More than the ring holds: the send blocks until the
                    // peer is seen dead.
                    std::thread killer([&peer] {
                        // Gives the send time to fill the ring and block before the peer dies.
                        std::this_thread::sleep_for(std::chrono::milliseconds(200));
                        peer.kill_now();
                    });
                    // Four rings' worth with nobody reading cannot complete, so true would mean
                    // that bytes were dropped.
                    EXPECT_FALSE(link.send(pattern(4 * SHM_RING_SIZE, 1)));
                    // Must come before the peer goes out of scope, as the thread calls kill_now()
                    // on it and changes its state.
                    killer.join();
                    EXPECT_EQ(link.error(), c.expected);
                    return;
                }
                peer.kill_now();
                std::string got;
                // The first get hands over the bytes left in the ring even though the writer is
                // dead; only the second returns 0 and carries the error.
                ASSERT_EQ(link.get(got), qxlink::kBytesToken) << link.error();
                EXPECT_EQ(got, "last");
                EXPECT_EQ(link.get(got), 0);
                EXPECT_EQ(link.error(), c.expected);
            },
            kChildLimitMs));
    }
}

// -------- device-level pairs in one process --------

// Two devices of one world joined over a segment: the creator connects on
// this thread, the connector on another. Without an environment nothing
// takes SIGPIPE, which a wake-up into a FIFO whose reader has gone raises:
// the pair ignores it (it lives in a forked child).
struct device_pair {
    // Declared first and therefore destroyed last: the destructor's body destroys both devices
    // while their world still exists.
    world w;
    void *creator = nullptr;
    void *connector = nullptr;
    std::string name;

    explicit device_pair(const char *tag) : name(name_of(tag)) { signal(SIGPIPE, SIG_IGN); }
    ~device_pair()
    {
        destroy(connector);
        destroy(creator);
    }
    // Listens first, so the connector joins an existing segment. If a step fails, the remaining
    // pointers are null and the destructor copes with them.
    bool make()
    {
        return w.make(request("", DEVICE_MODE_LISTEN, name), &creator) == 0 &&
               w.make(request("", DEVICE_MODE_CONNECT, name), &connector) == 0;
    }
    // Each side's connect waits for the other, so they run on two threads. The start value -99 is
    // no success, so a result that was not written cannot pass for one.
    bool connect()
    {
        int64_t other = -99;
        std::thread t([&] { other = shm_main(connector, QXDEVICE_CONNECT, nullptr, nullptr); });
        const int64_t mine = shm_main(creator, QXDEVICE_CONNECT, nullptr, nullptr);
        t.join();
        // Callers see just a bool, so both codes are reported here.
        if (mine != 0 || other != 0)
            ADD_FAILURE() << "connect: creator " << mine << ", connector " << other;
        return mine == 0 && other == 0;
    }
    // The handle that shm_main gives out points to the device record itself, which lets the tests
    // look at fields that no selector answers.
    shm_device *device(void *d) { return static_cast<shm_device *>(d); }
};

// Code and argument are passed by address, as the selector expects; they are copies that live only
// for the duration of the call.
bool write_message(void *device, int64_t code, int64_t argument)
{
    return shm_main(device, QXDEVICE_WRITE_MESSAGE, &code, &argument) == 0;
}

TEST(ShmDevice, ConnectorFirstIsTakenOverByTheCreator)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void(
        [] {
            device_pair pair("cf");
            ASSERT_EQ(pair.w.make(request("", DEVICE_MODE_CONNECT, pair.name), &pair.connector), 0);
            EXPECT_EQ(pair.device(pair.connector)->map.control->connector_mark, SHM_CONNECTOR_MARK);
            // A refused connect must leave the device usable: the same connector succeeds below
            // once the creator has taken over the segment.
            EXPECT_EQ(shm_main(pair.connector, QXDEVICE_CONNECT, nullptr, nullptr), QXERR_NOT_LISTENING);
            ASSERT_EQ(pair.w.make(request("", DEVICE_MODE_LISTEN, pair.name), &pair.creator), 0);
            EXPECT_EQ(pair.device(pair.creator)->map.control->creator_mark, SHM_CREATOR_MARK);
            ASSERT_TRUE(pair.connect());
            // Connected both ways.
            unsigned char *window = nullptr;
            int64_t size = 0;
            // Writing takes two steps: the first call gives a pointer into which the bytes are put
            // directly, with the room there; the second passes on how many were used.
            ASSERT_EQ(shm_main(pair.connector, QXDEVICE_WRITE_WINDOW, &window, &size), 0);
            window[0] = 'x';
            size = 1;
            ASSERT_EQ(shm_main(pair.connector, QXDEVICE_WRITE, &window, &size), 0);
            // Overwrites both variables: the pointer now refers to the creator's view of the
            // incoming bytes and size to their number.
            ASSERT_EQ(shm_main(pair.creator, QXDEVICE_READ, &window, &size), 0);
            EXPECT_EQ(size, 1);
            EXPECT_EQ(window[0], 'x');
        },
        kChildLimitMs));
}

struct message_log {
    // The handler may run on the device's event-watch thread while the test reads the codes, so
    // both go through this lock.
    std::mutex mutex;
    std::vector<int32_t> codes;
    static void handler(void *cookie, int32_t code, int32_t)
    {
        auto *log = static_cast<message_log *>(cookie);
        std::lock_guard<std::mutex> guard(log->mutex);
        log->codes.push_back(code);
    }
    size_t size()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return codes.size();
    }
    // Polls for up to 3000 times 10 ms, about 30 seconds. The lock is taken only within size(), so
    // the handler can add codes during the sleeps. It returns true for more than n as well; exact
    // counts are checked by the caller.
    bool wait_for(size_t n)
    {
        for (int i = 0; i < 3000 && size() < n; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return size() >= n;
    }
};

TEST(ShmDevice, MessagesReachTheHandlerOnceAndALaterOneReplacesAnEarlier)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void(
        [] {
            device_pair pair("ms");
            ASSERT_TRUE(pair.make());
            ASSERT_TRUE(pair.connect());
            // No handler yet: nothing hands the first message on, and the
            // second takes its place in the slot.
            ASSERT_TRUE(write_message(pair.connector, 5, 50));
            ASSERT_TRUE(write_message(pair.connector, 6, 60));
            int64_t code = 0, argument = 0;
            // Takes the waiting message by hand. The log below must hold just 7 and 8, so a
            // message read here may not be handed to the handler as well.
            ASSERT_EQ(shm_main(pair.creator, QXDEVICE_READ_MESSAGE, &code, &argument), 0);
            EXPECT_EQ(code, 6);
            EXPECT_EQ(argument, 60);

            message_log log;
            ASSERT_EQ(shm_main(pair.creator, QXDEVICE_SET_HANDLER, reinterpret_cast<void *>(&message_log::handler),
                               &log),
                      0);
            ASSERT_TRUE(write_message(pair.connector, 7, 70));
            // Needed between the two writes: there is one slot, and 8 could otherwise take the
            // place of 7 before it was handed on.
            ASSERT_TRUE(log.wait_for(1));
            ASSERT_TRUE(write_message(pair.connector, 8, 80));
            ASSERT_TRUE(log.wait_for(2));
            // Leaves time for a mistaken second delivery to show up before the log is compared.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            std::lock_guard<std::mutex> guard(log.mutex);
            EXPECT_EQ(log.codes, (std::vector<int32_t>{7, 8}));
        },
        kChildLimitMs));
}

// A peer that writes a message and closes at once (a terminate before the
// close): the message reaches the handler before the end is reported, once,
// even when the event-watch thread has already ended with the link.
TEST(ShmDevice, AMessageWrittenJustBeforeTheCloseComesBeforeTheEnd)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void(
        [] {
            device_pair pair("mc");
            ASSERT_TRUE(pair.make());
            ASSERT_TRUE(pair.connect());
            ASSERT_TRUE(write_message(pair.connector, 9, 90));
            destroy(pair.connector);
            // Keeps the pair's destructor from destroying the same device again.
            pair.connector = nullptr;
            shm_device *creator = pair.device(pair.creator);
            // The flag is set by another thread, hence the atomic load; the loop gives up after
            // about 30 seconds.
            for (int i = 0; i < 3000 && !__atomic_load_n(&creator->closed, __ATOMIC_SEQ_CST); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            ASSERT_TRUE(__atomic_load_n(&creator->closed, __ATOMIC_SEQ_CST)); // its event-watch thread ended
            message_log log;
            // The handler is set only after the event-watch thread has ended, so the message has
            // to be delivered by the calls made here, on this thread.
            ASSERT_EQ(shm_main(pair.creator, QXDEVICE_SET_HANDLER, reinterpret_cast<void *>(&message_log::handler),
                               &log),
                      0);
            unsigned char *window = nullptr;
            int64_t size = 0, flag = 0;
            EXPECT_EQ(shm_main(pair.creator, QXDEVICE_READ, &window, &size), QXERR_PEER_CLOSED);
            // A second question after the end must give the same error and must not deliver the
            // message again, which the single 9 in the log confirms.
            EXPECT_EQ(shm_main(pair.creator, QXDEVICE_HAS_DATA, nullptr, &flag), QXERR_PEER_CLOSED);
            std::lock_guard<std::mutex> guard(log.mutex);
            EXPECT_EQ(log.codes, (std::vector<int32_t>{9}));
        },
        kChildLimitMs));
}

TEST(ShmDevice, APlantedSymlinkFailsTheConnectAndLeavesItsTargetAlone)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void(
        [] {
            device_pair pair("sy");
            ASSERT_TRUE(pair.make());
            // The connector's peer data FIFO is the creator's own.
            const std::string fifo = "/tmp/VeloTrix/" + pair.name + "ffrdcon";
            const std::string target = "/tmp/VeloTrix/target" + std::to_string(getpid());
            {
                FILE *f = std::fopen(target.c_str(), "w");
                ASSERT_NE(f, nullptr);
                // Four bytes with a known length: a size of 4 afterwards shows that the target was
                // neither truncated nor written to.
                std::fputs("keep", f);
                std::fclose(f);
            }
            // Swapped after the make and before the connect, because the peer's FIFOs are opened
            // during the connect.
            ASSERT_EQ(unlink(fifo.c_str()), 0);
            ASSERT_EQ(symlink(target.c_str(), fifo.c_str()), 0);
            // Called with no creator connecting on another thread: the failure has to come before
            // any wait for the other side, or the test would hang here.
            EXPECT_EQ(shm_main(pair.connector, QXDEVICE_CONNECT, nullptr, nullptr), QXERR_UNKNOWN);
            struct stat st;
            ASSERT_EQ(stat(target.c_str(), &st), 0);
            EXPECT_EQ(st.st_size, 4);
            unlink(fifo.c_str());
            unlink(target.c_str());
        },
        kChildLimitMs));
}

TEST(ShmDevice, AnOutOfRangeRingOffsetEndsTheLinkWithError1)
{
    const struct {
        const char *label;
        // A pointer to a member, so that each row can name the field it spoils and one store below
        // serves them all.
        uint32_t shm_direction_record::*field;
        uint32_t value;
    } cases[] = {
        {"write offset past the ring", &shm_direction_record::write_offset, SHM_RING_SIZE + 5},
        {"read offset past the ring", &shm_direction_record::read_offset, 0xffffffffu},
        {"free bytes above the ring size", &shm_direction_record::free_bytes, SHM_RING_SIZE + 1},
        {"free bytes that disagree with the offsets", &shm_direction_record::free_bytes, 5},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_CHILD_OK(testsupport::run_in_child_void(
            [&c] {
                device_pair pair("ro");
                ASSERT_TRUE(pair.make());
                ASSERT_TRUE(pair.connect());
                // The connector's own direction is the creator's peer ring.
                shm_direction_record *record = pair.device(pair.connector)->own.record;
                // Written through the connector's mapping and seen by the creator, because both
                // map the same segment. Nothing has been sent yet, so the offsets describe an
                // empty ring; a free count of 5 would claim that all but five bytes are filled.
                __atomic_store_n(&(record->*c.field), c.value, __ATOMIC_SEQ_CST);
                unsigned char *window = nullptr;
                int64_t size = 0, flag = 0;
                EXPECT_EQ(shm_main(pair.creator, QXDEVICE_READ, &window, &size), QXERR_LOST);
                // Asking for data must end the same way as reading, instead of counting bytes from
                // the spoiled record.
                EXPECT_EQ(shm_main(pair.creator, QXDEVICE_HAS_DATA, nullptr, &flag), QXERR_LOST);
            },
            kChildLimitMs));
    }
}

// A connect that the yield function stopped goes on from where it stopped:
// no second set of peer FIFOs, no second event-watch thread.
int stop_at_once(void *, yield_data *) { return 1; }

TEST(ShmDevice, AStoppedConnectGoesOnWhereItStopped)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void(
        [] {
            device_pair pair("rs");
            ASSERT_EQ(pair.w.make(request("", DEVICE_MODE_LISTEN, pair.name), &pair.creator), 0);
            shm_device *creator = pair.device(pair.creator);
            // This yield function returns 1 each time, so a connect that has to wait is stopped at
            // its first yield.
            ASSERT_EQ(shm_main(pair.creator, QXDEVICE_SET_YIELDER, reinterpret_cast<void *>(&stop_at_once), nullptr),
                      0);
            // No connector yet: stopped waiting for it.
            EXPECT_EQ(shm_main(pair.creator, QXDEVICE_CONNECT, nullptr, nullptr), QXERR_ABORTED);
            ASSERT_EQ(pair.w.make(request("", DEVICE_MODE_CONNECT, pair.name), &pair.connector), 0);
            // Stopped again, now waiting for the connector's connect, with
            // the peer FIFOs open.
            EXPECT_EQ(shm_main(pair.creator, QXDEVICE_CONNECT, nullptr, nullptr), QXERR_ABORTED);
            // Remembered to compare after the connect has finished: the same descriptor number
            // then shows that the FIFO was not opened a second time.
            const int32_t fifo = creator->peer_data_write;
            EXPECT_GE(fifo, 0);
            // With the yield function removed, the next connect can wait until the connector
            // arrives.
            EXPECT_EQ(shm_main(pair.creator, QXDEVICE_SET_YIELDER, nullptr, nullptr), 0);
            ASSERT_TRUE(pair.connect());
            EXPECT_EQ(creator->peer_data_write, fifo);
            // A connect on a link that is already connected returns success without needing the
            // other side.
            EXPECT_EQ(shm_main(pair.creator, QXDEVICE_CONNECT, nullptr, nullptr), 0);
        },
        kChildLimitMs));
}

// The information answers, with buffers that fit and buffers too short: a
// text copies at most the buffer's size (a NUL only when room remains), an
// integer refuses a buffer shorter than itself; once closed, 11.
TEST(ShmDevice, InformationAnswersStayInTheirBuffers)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void(
        [] {
            world w;
            void *device = nullptr;
            const std::string name = name_of("in");
            ASSERT_EQ(w.make(request("", DEVICE_MODE_LISTEN, name), &device), 0);
            const struct {
                const char *label;
                device_info_selector selector;
                // Passed in as the size, so it is what the device believes the buffer holds,
                // whatever the array's real length.
                int64_t room;
                int64_t result;
                bool text;         // a text answer: its bytes are expected
                std::string bytes; // for texts
                // A refused integer leaves the size as it was given: 7 stays 7 and 4 stays 4.
                int64_t size;      // *b afterwards
            } cases[] = {
                {"name", QXDEVICE_INFO_GET_NAME, 64, 0, true, name, static_cast<int64_t>(name.size())},
                {"name cut short", QXDEVICE_INFO_GET_NAME, 3, 0, true, name.substr(0, 3), 3},
                {"device id", QXDEVICE_INFO_GET_DEVICE_ID, 64, 0, true, "Feb 23 2011, 18:22:30", 21},
                {"device id in its own length", QXDEVICE_INFO_GET_DEVICE_ID, 21, 0, true, "Feb 23 2011, 18:22:30", 21},
                {"protocol cut short", QXDEVICE_INFO_WORLD_GET_PROTOCOL_NAME, 5, 0, true, "Share", 5},
                {"world id", QXDEVICE_INFO_WORLD_GET_WORLD_ID, 64, 0, true, "Feb 23 2011, 18:22:30", 21},
                {"host name", QXDEVICE_INFO_WORLD_GET_HOST_NAME, 64, 0, true, "", 0},
                {"modes", QXDEVICE_INFO_WORLD_GET_MODES, 8, 0, false, "", 8},
                {"modes in 7 bytes", QXDEVICE_INFO_WORLD_GET_MODES, 7, -1, false, "", 7},
                {"type in 4 bytes", QXDEVICE_INFO_GET_TYPE, 4, -1, false, "", 4},
                {"wake-up descriptor", QXDEVICE_INFO_GET_WAKEUP_FD, 4, 0, false, "", 4},
                {"no child launched", QXDEVICE_INFO_GET_CHILD_PID, 4, -1, false, "", 4},
            };
            for (const auto &c : cases) {
                SCOPED_TRACE(c.label);
                // Larger than the biggest room of 64, so at least 16 bytes follow that the device
                // must leave alone.
                unsigned char buffer[80];
                std::memset(buffer, 0xAA, sizeof buffer);
                int64_t size = c.room;
                EXPECT_EQ(shm_main(device, c.selector, buffer, &size), c.result);
                EXPECT_EQ(size, c.size);
                if (c.text) {
                    EXPECT_EQ(std::string(reinterpret_cast<char *>(buffer), static_cast<size_t>(size)), c.bytes);
                }
                // Nothing past the answer (and its NUL, when it had room).
                const size_t written =
                    c.result != 0 ? 0 : static_cast<size_t>(size) + (c.text && size < c.room ? 1 : 0);
                // The start depends on the answer: a name cut to 3 bytes has no NUL and the check
                // begins at byte 3; 21 bytes in a room of 64 are followed by a NUL, so it begins
                // at 22; the empty host name begins at 1. After a refusal the whole buffer must be
                // untouched.
                for (size_t i = written; i < sizeof buffer; ++i)
                    ASSERT_EQ(buffer[i], 0xAA) << "byte " << i;
            }
            int64_t modes = 0, size = 8;
            ASSERT_EQ(shm_main(device, QXDEVICE_INFO_WORLD_GET_MODES, &modes, &size), 0);
            // The modes are separate bits, so the two offered are joined with an or.
            EXPECT_EQ(modes, DEVICE_MODE_LISTEN | DEVICE_MODE_CONNECT);
            // Plays the end of the link by setting the flag directly, which needs no peer; even
            // the name, answered before, is then refused.
            __atomic_store_n(&static_cast<shm_device *>(device)->closed, 1, __ATOMIC_SEQ_CST);
            char text[32];
            size = sizeof text;
            EXPECT_EQ(shm_main(device, QXDEVICE_INFO_GET_NAME, text, &size), QXERR_PEER_CLOSED);
            destroy(device);
        },
        kChildLimitMs));
}

// A creator that died after its make leaves FIFOs nobody reads: the
// connect fails with -1 at once instead of blocking on them. (A killed
// creator's segment may be purged at any time, so the death is played by
// closing the read ends it held.)
TEST(ShmDevice, ACreatorThatDiedBeforeTheConnectFailsItWithMinusOne)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void(
        [] {
            device_pair pair("dc");
            ASSERT_TRUE(pair.make());
            shm_device *creator = pair.device(pair.creator);
            for (int32_t *end : {&creator->own_data_read, &creator->own_data_write, &creator->own_message_read,
                                 &creator->own_space_read}) {
                // Each end is marked -1 after closing, so that destroying the creator later does
                // not close a descriptor number that has been given to something else.
                close(*end);
                *end = -1;
            }
            // Runs on this thread with no helper: simply returning shows that the connect did not
            // block on the FIFOs.
            EXPECT_EQ(shm_main(pair.connector, QXDEVICE_CONNECT, nullptr, nullptr), QXERR_UNKNOWN);
        },
        kChildLimitMs));
}

} // namespace
