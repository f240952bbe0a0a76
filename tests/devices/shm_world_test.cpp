// The shared-memory world: its process-wide threads, tables and signal
// handling, driven through shm_main as the registry does. Everything runs in
// a forked child: worlds start threads and change process-wide state.
#include "base/linklist.h"
#include "base/signals.h"
#include "devices/device.h"
#include "devices/message_handlers.h"
#include "devices/shm/shm_internal.h"
#include "link/env/environment.h"
#include "link_calls.h"
#include "support/child.h"

#include <gtest/gtest.h>

#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

namespace {

using velotrix::shm::atomic_field;

// The child's watchdog: far below the watchers' periods of 3 and 60 s
// multiplied, so a stop that waited for a period would show.
constexpr int kChildLimitMs = 20000;

// Counts the entries the kernel lists for this process, one per thread, so threads started inside
// the library are seen without any help from it. A listing that cannot be opened gives -1, which
// no real count can equal.
int thread_count()
{
    int n = 0;
    DIR *tasks = opendir("/proc/self/task");
    if (!tasks)
        return -1;
    // Entries starting with a dot are the directory's own "." and ".."; what remains are thread
    // ids.
    while (dirent *entry = readdir(tasks))
        if (entry->d_name[0] != '.')
            ++n;
    closedir(tasks);
    return n;
}

// The thread count once it reaches expected, or what it is after a second: a
// joined thread's task can stay listed for a moment after the join returns.
int thread_count_settling_at(int expected)
{
    int n = thread_count();
    // Up to 1000 steps of 1 ms, left early on a match. On a timeout the last count goes back to
    // the caller, so a failed expectation prints how many threads there really were.
    for (int i = 0; i < 1000 && n != expected; ++i) {
        usleep(1000);
        n = thread_count();
    }
    return n;
}

// One world made through shm_main; ended by end() or the destructor.
struct world {
    void *object = nullptr;
    // Hands shm_main the address of the slot, which it fills with the new world, together with the
    // C library's allocation pair. After end() the slot is null again, so the same object can
    // start another world.
    int64_t start()
    {
        return shm_main(&object, QXDEVICE_WORLD_INIT, reinterpret_cast<void *>(qxstd_clib_allocator),
                        reinterpret_cast<void *>(qxstd_clib_deallocator));
    }
    void end()
    {
        // Tests end worlds explicitly and the destructor calls end() again, so the null check and
        // the reset below keep a world from being destroyed twice. Unlike the start, which passes
        // the slot's address, the destroy call takes the world itself.
        if (object)
            shm_main(object, QXDEVICE_WORLD_DESTROY, nullptr, nullptr);
        object = nullptr;
    }
    shm_world *get() const { return static_cast<shm_world *>(object); }
    ~world() { end(); }
};

TEST(ShmWorld, TheThreadsStartWithTheFirstWorldAndStopPromptlyWithTheLast)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void(
        [] {
            // Taken before any world exists, so the expectations below are relative: the first
            // world adds two threads, the second adds none, and the last end brings the count back
            // to this number.
            const int before = thread_count();
            world first, second;
            ASSERT_EQ(first.start(), 0);
            EXPECT_EQ(thread_count_settling_at(before + 2), before + 2) << "watch-other-processes and the segment watcher";
            EXPECT_NE(shm_watch_other_processes_thread, 0u);
            EXPECT_NE(shm_segment_watch_thread, 0u);
            ASSERT_EQ(second.start(), 0);
            EXPECT_EQ(thread_count_settling_at(before + 2), before + 2) << "shared by every world";
            EXPECT_EQ(shm_active_device_environments, 2);
            EXPECT_EQ(second.get()->number, first.get()->number + 1);
            first.end();
            // One world is still alive, so ending the first must leave both threads and the shared
            // state in place.
            EXPECT_EQ(thread_count_settling_at(before + 2), before + 2);
            EXPECT_NE(shm_tenv, nullptr);
            second.end();
            EXPECT_EQ(thread_count_settling_at(before), before);
            // The handles, tables and mutexes are process-wide and must read as unset once the
            // last world is gone. The restart further down checks that a first world can build
            // them anew from that state.
            EXPECT_EQ(shm_watch_other_processes_thread, 0u);
            EXPECT_EQ(shm_segment_watch_thread, 0u);
            EXPECT_EQ(shm_active_device_environments, 0);
            EXPECT_EQ(shm_device_table, nullptr);
            EXPECT_EQ(shm_device_table_mutex, nullptr);
            EXPECT_EQ(global_shm_segment_operations_mutex, nullptr);
            EXPECT_EQ(shm_tenv, nullptr);
            // And again, from nothing.
            ASSERT_EQ(first.start(), 0);
            EXPECT_EQ(thread_count_settling_at(before + 2), before + 2);
            first.end();
            EXPECT_EQ(thread_count_settling_at(before), before);
        },
        kChildLimitMs));
}

TEST(ShmWorld, DevicesOnEnvironmentsRegisterItFirstAndShareItsThreads)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void(
        [] {
            qxlink::environment a, b;
            ASSERT_TRUE(a.start());
            ASSERT_NE(a.env->worlds, nullptr);
            EXPECT_EQ(a.env->worlds->main, shm_main);
            // Kept to compare with the value after the second environment starts: the same thread
            // id means that no second watcher replaced the first.
            const qxthread_id watcher = shm_segment_watch_thread;
            EXPECT_NE(watcher, 0u);
            ASSERT_TRUE(b.start());
            EXPECT_EQ(shm_segment_watch_thread, watcher);
            EXPECT_EQ(shm_active_device_environments, 2);
            // The lock file every process shares is opened, and stays.
            struct stat status;
            EXPECT_EQ(stat("/tmp/VeloTrix/.gshmm", &status), 0);
            a.end();
            b.end();
            EXPECT_EQ(shm_segment_watch_thread, 0u);
            EXPECT_EQ(shm_watch_other_processes_thread, 0u);
            EXPECT_EQ(stat("/tmp/VeloTrix/.gshmm", &status), 0) << "opened, never removed";
            // A make without a world or a request is refused.
            EXPECT_EQ(shm_main(nullptr, QXDEVICE_WORLD_MAKE, nullptr, nullptr), QXERR_UNKNOWN);
        },
        kChildLimitMs));
}

TEST(ShmWorld, RefusedArgumentsAndUnknownSelectors)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void([] {
        void *slot = nullptr;
        EXPECT_EQ(shm_main(&slot, QXDEVICE_WORLD_INIT, nullptr, nullptr), -1) << "no allocation function";
        EXPECT_EQ(shm_main(nullptr, QXDEVICE_WORLD_INIT, reinterpret_cast<void *>(qxstd_clib_allocator), nullptr),
                  -1);
        EXPECT_EQ(slot, nullptr);
        EXPECT_EQ(shm_tenv, nullptr) << "nothing was made";
        // Destroying a null world is answered with 0, not with the -1 that the refused starts
        // give.
        EXPECT_EQ(shm_main(nullptr, QXDEVICE_WORLD_DESTROY, nullptr, nullptr), 0);
        // The slot is still null here, so each selector is refused without a world behind the
        // call.
        for (uint64_t selector : {6ull, 15ull, 31ull, 0x7FFFFFFFull})
            EXPECT_EQ(shm_main(&slot, selector, nullptr, nullptr), -1) << selector;
    }));
}

TEST(ShmWorld, TheSoftDescriptorLimitIsRaisedTo4000)
{
    struct limit_case {
        // The soft and hard limits set before the world starts, and the soft limit expected once
        // it has started.
        rlim_t soft, hard, after;
    };
    const limit_case cases[] = {
        {1024, 8192, 4000}, // raised
        {5000, 8192, 5000}, // already above
        {1024, 1024, 1024}, // soft equal to hard: left
    };
    for (const limit_case &c : cases) {
        // Each case needs a child of its own, because an unprivileged process that has lowered its
        // hard limit cannot raise it again: after 1024/1024 no later case could ask for 8192.
        EXPECT_CHILD_OK(testsupport::run_in_child_void([c] {
            rlimit limit = {c.soft, c.hard};
            // Fails, for example, when the hard limit of the environment is already below the one
            // the case asks for and the process may not raise it.
            if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
                GTEST_SKIP() << "cannot set the descriptor limit";
            world w;
            ASSERT_EQ(w.start(), 0);
            // Overwrites the limits set above with the ones in force after the start. For
            // 1024/8192 the soft value read back must be 4000; for 5000/8192 it must still be
            // 5000.
            ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
            EXPECT_EQ(limit.rlim_cur, c.after) << c.soft << "/" << c.hard;
        }));
    }
}

TEST(ShmWorld, TheSignalListHoldsTheSevenSignals)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void([] {
        world w;
        ASSERT_EQ(w.start(), 0);
        qxlinklist *list = nullptr;
        int64_t count = 0;
        ASSERT_EQ(shm_main(&w.object, QXDEVICE_WORLD_GET_SIGNAL_HANDLERS, &list, &count), 0);
        EXPECT_EQ(count, 7);
        // A set makes the comparison independent of the list's order. Since it would also swallow
        // a repeated pair, the reported count is checked separately above.
        std::set<std::pair<int, void *>> handed;
        // The iterate call takes no cursor from the caller, so the walk is put at its beginning
        // first.
        qxlinklist_iterate_reset(list);
        int err = 0;
        while (void *data = qxlinklist_iterate(list, nullptr, nullptr, &err)) {
            auto *record = static_cast<qxsighandler *>(data);
            EXPECT_EQ(record->action.sa_flags, 0);
            sigset_t empty;
            sigemptyset(&empty);
            // Covers the standard signals 1 to 31: no handler may ask for any of them to be
            // blocked while it runs.
            for (int s = 1; s < 32; ++s)
                EXPECT_EQ(sigismember(&record->action.sa_mask, s), 0) << s;
            // Function pointers are stored as plain addresses so that the pairs can be ordered in
            // the set and compared with the expected ones.
            handed.insert({record->signal, reinterpret_cast<void *>(record->action.sa_handler)});
        }
        auto *unix_handler = reinterpret_cast<void *>(unix_signal_handler);
        auto *shm_handler = reinterpret_cast<void *>(shm_signal_handler);
        EXPECT_EQ(handed, (std::set<std::pair<int, void *>>{{SIGIO, unix_handler},
                                                             {SIGURG, unix_handler},
                                                             {SIGCHLD, shm_handler},
                                                             {SIGSEGV, shm_handler},
                                                             {SIGBUS, shm_handler},
                                                             {SIGHUP, shm_handler},
                                                             {SIGPIPE, shm_handler}}));
        // Released only after the walk, since the records read in the loop belong to the list.
        EXPECT_EQ(shm_main(&w.object, QXDEVICE_WORLD_RELEASE_SIGNAL_HANDLERS, &list, &count), 0);
    }));
}

// A device as far as the world's threads and the signal handler see it: a
// mapping with a peer direction record, wake-up pipes, an event condition
// and a liveness socket.
struct fake_device {
    shm_device device{};
    shm_direction_record peer_record{};
    int own_data[2] = {-1, -1};
    int peer_data[2] = {-1, -1};
    int liveness[2] = {-1, -1};

    fake_device()
    {
        // The zeroed device would otherwise hold descriptor 0 in each of these fields, which is a
        // valid descriptor; -1 marks them as absent.
        for (int32_t *fd : {&device.liveness_socket, &device.own_data_read, &device.peer_data_write,
                            &device.own_data_write, &device.own_message_read, &device.peer_message_write,
                            &device.own_space_read, &device.peer_space_write})
            *fd = -1;
    }

    bool make(thread_env *env)
    {
        // The pipes do not block, so woken() on an empty pipe returns false instead of hanging the
        // test. If a later call fails, the descriptors already made stay in the arrays and the
        // destructor closes them.
        if (pipe2(own_data, O_NONBLOCK) != 0 || pipe2(peer_data, O_NONBLOCK) != 0 ||
            socketpair(AF_UNIX, SOCK_STREAM, 0, liveness) != 0)
            return false;
        device.own_data_write = own_data[1];
        device.peer_data_write = peer_data[1];
        // From here this end of the pair belongs to the device field, and liveness[0] is only a
        // stale copy of its number.
        device.liveness_socket = liveness[0];
        // Points into this same object, so a fake device must not be copied or moved after make().
        device.peer.record = &peer_record;
        device.event = QXConditionCreateWithRandomName(env, nullptr, 2, 1, 22);
        return device.event != nullptr;
    }

    // Takes one byte out of the pipe, so each wake-up can be observed only once. An empty pipe, an
    // error or any byte other than '1' counts as not woken.
    static bool woken(int read_end)
    {
        char byte = 0;
        return read(read_end, &byte, 1) == 1 && byte == '1';
    }

    ~fake_device()
    {
        if (device.event)
            QXConditionDestroy(device.event);
        // liveness[0] is left out on purpose: the signal handler may have closed it already and
        // its number may since have been reused. The device field, set to -1 by the handler, tells
        // whether it is still open.
        for (int fd : {own_data[0], own_data[1], peer_data[0], peer_data[1], liveness[1]})
            if (fd >= 0)
                close(fd);
        if (device.liveness_socket >= 0)
            close(device.liveness_socket);
    }
};

TEST(ShmSignals, AFatalSignalClosesEveryDeviceAndWakesItsWaiters)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void([] {
        world w;
        ASSERT_EQ(w.start(), 0);
        fake_device devices[2];
        for (fake_device &d : devices) {
            ASSERT_TRUE(d.make(w.get()->threads));
            ASSERT_TRUE(velotrix::shm::publish_device(&d.device));
        }
        shm_signal_handler(SIGPIPE);
        EXPECT_EQ(devices[0].device.closed, 0) << "SIGPIPE does nothing";
        // A handler can interrupt code between a failed call and its look at errno, so it must
        // leave the value as it found it. 1234 is easily told from a value set by a system call.
        errno = 1234;
        shm_signal_handler(SIGHUP);
        EXPECT_EQ(errno, 1234);
        for (fake_device &d : devices) {
            EXPECT_EQ(atomic_field(d.device.closed).load(), 1);
            // A timeout of 0 only polls: the condition must already be signalled when the handler
            // returns.
            EXPECT_EQ(QXConditionWait(d.device.event, 0), 1) << "the event condition is signalled";
            EXPECT_TRUE(fake_device::woken(d.own_data[0]));
            EXPECT_TRUE(fake_device::woken(d.peer_data[0]));
            EXPECT_EQ(d.device.liveness_socket, -1);
            char byte;
            // A stream socket reads 0 once its other end is closed, so this shows that the
            // descriptor was really closed and not merely forgotten by the device.
            EXPECT_EQ(read(d.liveness[1], &byte, 1), 0) << "the peer sees the liveness socket end";
        }
        // A second fatal signal finds the socket gone and closes nothing else.
        shm_signal_handler(SIGBUS);
        // The devices live on this stack and are destroyed before the world, so they must leave
        // the published set first.
        for (fake_device &d : devices)
            EXPECT_TRUE(velotrix::shm::unpublish_device(&d.device));
    }));
}

TEST(ShmSignals, TheMappingsStayForTheThreadsStillInThem)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void([] {
        qxlink::environment env;
        ASSERT_TRUE(env.start()); // the handlers installed as start-up does
        fake_device d;
        ASSERT_TRUE(d.make(shm_tenv));
        qxshmenv *segments = qxshmenv_new(qxstd_clib_allocator, qxstd_clib_deallocator);
        // The process id in the name keeps runs at the same time from meeting in one segment.
        const std::string name = "w" + std::to_string(getpid()) + "map";
        int32_t status = 0;
        d.device.segment = qxshmobject_new(segments, name.c_str(), SHM_SEGMENT_SIZE, &status);
        ASSERT_NE(d.device.segment, nullptr);
        // Volatile forces a real read after the signal; otherwise the compiler could reuse the 7
        // it has just stored and the check would prove nothing.
        auto *bytes = static_cast<volatile unsigned char *>(qxshmobject_get_address(d.device.segment));
        // The last byte is used so that the far end of the mapping is tested, not only its first
        // page.
        bytes[SHM_SEGMENT_SIZE - 1] = 7;
        ASSERT_TRUE(velotrix::shm::publish_device(&d.device));
        // A raised signal is handled in this thread before raise() returns, so the flag can be
        // checked at once.
        ASSERT_EQ(raise(SIGHUP), 0);
        EXPECT_EQ(atomic_field(d.device.closed).load(), 1);
        EXPECT_EQ(bytes[SHM_SEGMENT_SIZE - 1], 7) << "still mapped";
        // Taken down in reverse order: the device leaves the published set, then its segment goes,
        // then the environment the segment was made in.
        EXPECT_TRUE(velotrix::shm::unpublish_device(&d.device));
        qxshmobject_destroy(d.device.segment);
        qxshmenv_destroy(segments);
    }));
}

TEST(ShmSignals, SIGCHLDRecordsTheEndedChildrenOfEveryWorld)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void([] {
        world w;
        ASSERT_EQ(w.start(), 0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0)
            _exit(3);
        ASSERT_EQ(qxchild_insert_pid(w.get()->children, child), 2);
        siginfo_t info{};
        // The wait makes sure the child has ended before the handler looks, while WNOWAIT leaves
        // its status to be collected. A plain wait would consume the status that the handler has
        // to record.
        ASSERT_EQ(waitid(P_PID, child, &info, WEXITED | WNOWAIT), 0); // ended, not yet collected
        shm_signal_handler(SIGCHLD);
        EXPECT_EQ(qxchild_get_pid_status(w.get()->children, child), QXCHILD_EXITED);
        // The 3 is the child's own exit code, carried from _exit(3) through the handler into the
        // world's child table.
        EXPECT_EQ(qxchild_get_stop_value(w.get()->children, child), 3);
    }));
}

TEST(ShmWatch, ADeviceWhosePeerDiedIsMarkedClosed)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void(
        [] {
            world w;
            ASSERT_EQ(w.start(), 0);
            pid_t dead = fork();
            if (dead == 0)
                _exit(0);
            // Collecting the child is what frees its process id; an ended child that nobody has
            // waited for still occupies it and could pass for alive.
            ASSERT_EQ(waitpid(dead, nullptr, 0), dead);
            struct watch_case {
                const char *what;
                int connected;
                int peer;
                int closed_after;
            };
            const watch_case cases[] = {
                {"connected, peer dead", 1, dead, 1},
                {"connected, peer alive", 1, getpid(), 0},
                {"not connected yet, peer dead", 0, dead, 0},
            };
            fake_device devices[3];
            // The watcher thread uses the same table, so all three devices go in under one hold of
            // the mutex. A pass of the watcher then meets either none of them or all.
            ASSERT_EQ(QXMutexLock(shm_device_table_mutex), 1);
            // The outer table is keyed by world number and holds one inner table per world; the
            // inner one uses the device's address as both key and value.
            auto *table = static_cast<qxhashtable *>(
                qxhashtable_get(shm_device_table, &w.get()->number, QX_TV_ULONGLONG, 0));
            for (int i = 0; i < 3; ++i) {
                devices[i].device.connected = cases[i].connected;
                devices[i].peer_record.pid = cases[i].peer;
                devices[i].device.peer.record = &devices[i].peer_record;
                // Starts as a failure, so the 0 checked below must have been written by the call.
                int err = -1;
                qxhashtable_set(table, &devices[i].device, QX_TV_POINTER, 0, &devices[i].device, QX_TV_POINTER, 0,
                                &err);
                ASSERT_EQ(err, 0);
            }
            QXMutexUnlock(shm_device_table_mutex);
            // A pass at once instead of after the period; the watchdog bounds
            // the wait.
            QXConditionSignal(shm_watch_other_processes_condition);
            // Only the first device is expected to change, so its flag shows that a pass has
            // reached the table. The two others are judged afterwards under the mutex.
            while (atomic_field(devices[0].device.closed).load() == 0)
                QXMicroSleep(1000);
            // That pass has looked at every device of the table.
            ASSERT_EQ(QXMutexLock(shm_device_table_mutex), 1);
            for (int i = 0; i < 3; ++i) {
                EXPECT_EQ(atomic_field(devices[i].device.closed).load(), cases[i].closed_after) << cases[i].what;
                int err = -1;
                // The devices are locals that disappear before the world does, so their addresses
                // must not stay in a table the watcher still walks.
                qxhashtable_delete(table, &devices[i].device, QX_TV_POINTER, 0, &err);
            }
            QXMutexUnlock(shm_device_table_mutex);
        },
        kChildLimitMs));
}

} // namespace
