/*
 * Checks the table that ties a key to a reader, a handler, a cookie and up to two descriptors.
 * unix_signal_handler polls those descriptors and calls the reader of a ready record; when the
 * reader returns 1, the handler gets the cookie, code and argument. Most tests call
 * unix_signal_handler as a plain function, so its effects can be checked as soon as it returns,
 * while the stress test delivers real signals. The table belongs to the whole process, so tests
 * remove their records, and those that swap the allocation functions or raise the descriptor limit
 * run in a child process.
 */
#include "devices/descriptor_io.h"
#include "devices/message_handlers.h"
#include "devices/message_word.h"
#include "support/child.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// A registered device: the pipe its messages come on, and what its reader
// and handler saw.
struct Endpoint {
    // -1 marks an end that is not open, which the destructor then leaves alone.
    int fds[2] = {-1, -1};
    // Counts every offer, including those that read nothing; handled counts only delivered
    // messages.
    int reader_calls = 0;
    int handled = 0;
    void *cookie_seen = nullptr;
    int32_t code = 0, argument = 0;

    Endpoint() { EXPECT_EQ(pipe(fds), 0); }
    ~Endpoint()
    {
        // The record goes before the descriptors are closed and the object dies, since the table
        // holds this address as its key and may hold it as cookie too.
        unix_rmvmsghandler(this);
        for (int fd : fds)
            if (fd >= 0)
                close(fd);
    }
    int r() const { return fds[0]; }
    int w() const { return fds[1]; }
    // Moves the read end to a given descriptor number.
    void move_read_end(int target)
    {
        // dup2 makes a second descriptor for the same pipe end, so the old one is closed
        // afterwards. The target must differ from the current read end: dup2 would then change
        // nothing and the close would shut the only copy.
        ASSERT_EQ(dup2(fds[0], target), target);
        close(fds[0]);
        fds[0] = target;
    }
    // The object itself is the key, which read_word casts back to Endpoint. handle does the same
    // with the cookie, so the cookie must point to an Endpoint as well before a message is
    // delivered.
    int set(void *cookie) { return unix_setmsghandler(this, read_word, handle, cookie, r(), -1); }

    // Like a device's reader: looks at its own descriptor first, never waits.
    static int read_word(void *key, int64_t *code, int64_t *argument)
    {
        auto *e = static_cast<Endpoint *>(key);
        ++e->reader_calls;
        // The zero timeout makes this a mere look. Without it, a reader offered an empty pipe
        // would block inside the signal handler.
        if (unix_select(e->r(), -1, -1, 0) != 1)
            return 0;
        return unix_readmsg(e->r(), code, argument);
    }
    static void handle(void *cookie, int32_t code, int32_t argument)
    {
        auto *e = static_cast<Endpoint *>(cookie);
        ++e->handled;
        e->cookie_seen = cookie;
        e->code = code;
        e->argument = argument;
    }
};

void other_handler(void *, int32_t, int32_t) {}

TEST(MessageHandlers, SetGetRemoveRules)
{
    // Only the addresses matter here. read_word would take &key for an Endpoint, so
    // unix_signal_handler must not run while these records are in the table.
    int key = 0, cookie1 = 0, cookie2 = 0;
    message_handler h = nullptr;
    void *c = nullptr;
    EXPECT_EQ(unix_rmvmsghandler(&key), 0);
    EXPECT_EQ(unix_getmsghandler(&key, &h, &c), 0);
    EXPECT_EQ(unix_setmsghandler(&key, Endpoint::read_word, nullptr, &cookie1, 3, -1), 1)
        << "a null handler for a key without a record answers 1";
    EXPECT_EQ(unix_getmsghandler(&key, &h, &c), 0);

    EXPECT_EQ(unix_setmsghandler(&key, Endpoint::read_word, Endpoint::handle, &cookie1, 3, -1), 1);
    EXPECT_EQ(unix_getmsghandler(&key, &h, &c), 1);
    EXPECT_EQ(h, &Endpoint::handle);
    EXPECT_EQ(c, &cookie1);
    // Both out pointers may be null; the answer alone tells whether the key has a record.
    EXPECT_EQ(unix_getmsghandler(&key, nullptr, nullptr), 1);

    // Setting again replaces the key's one record.
    EXPECT_EQ(unix_setmsghandler(&key, Endpoint::read_word, other_handler, &cookie2, 4, -1), 1);
    EXPECT_EQ(unix_getmsghandler(&key, &h, &c), 1);
    EXPECT_EQ(h, &other_handler);
    EXPECT_EQ(c, &cookie2);
    EXPECT_EQ(unix_rmvmsghandler(&key), 1);
    EXPECT_EQ(unix_rmvmsghandler(&key), 0);

    // A null handler removes an existing record.
    EXPECT_EQ(unix_setmsghandler(&key, Endpoint::read_word, Endpoint::handle, &cookie1, 3, -1), 1);
    EXPECT_EQ(unix_setmsghandler(&key, Endpoint::read_word, nullptr, nullptr, 3, -1), 1);
    EXPECT_EQ(unix_getmsghandler(&key, &h, &c), 0);
}

// Allocations minus frees made through the two functions below. It equals the number of records
// held, retired ones included.
int64_t g_live_records;
// Any nonzero value makes counting_alloc return null without touching the count.
int64_t g_fail_allocations;

void *counting_alloc(size_t size)
{
    if (g_fail_allocations)
        return nullptr;
    ++g_live_records;
    return std::malloc(size);
}

void counting_dealloc(void *memory)
{
    --g_live_records;
    std::free(memory);
}

TEST(MessageHandlers, RecordsComeAndGoThroughTheReplaceableFunctions)
{
    auto child = testsupport::run_in_child_void([] {
        unix_alloc = counting_alloc;
        unix_dealloc = counting_dealloc;
        int a = 0, b = 0, cookie = 0, other = 0;
        EXPECT_EQ(unix_setmsghandler(&a, Endpoint::read_word, Endpoint::handle, &cookie, 3, -1), 1);
        EXPECT_EQ(unix_setmsghandler(&b, Endpoint::read_word, Endpoint::handle, &cookie, 4, -1), 1);
        EXPECT_EQ(unix_setmsghandler(&a, Endpoint::read_word, other_handler, &other, 5, -1), 1);
        // Three sets allocated three records for two keys; the first record of a is gone again,
        // which leaves 2.
        EXPECT_EQ(g_live_records, 2) << "a replaced record is freed once no handler walks the table";

        // Out of memory: the answer is 0 and the table keeps what it had.
        g_fail_allocations = 1;
        EXPECT_EQ(unix_setmsghandler(&a, Endpoint::read_word, Endpoint::handle, &cookie, 6, -1), 0);
        // A second failure in a row must answer like the first, and the lookup below must still
        // find the record made with descriptor 5.
        EXPECT_EQ(unix_setmsghandler(&a, Endpoint::read_word, Endpoint::handle, &cookie, 6, -1), 0);
        g_fail_allocations = 0;
        message_handler h = nullptr;
        void *c = nullptr;
        EXPECT_EQ(unix_getmsghandler(&a, &h, &c), 1);
        EXPECT_EQ(h, &other_handler);
        EXPECT_EQ(c, &other);

        EXPECT_EQ(unix_rmvmsghandler(&a), 1);
        EXPECT_EQ(unix_rmvmsghandler(&b), 1);
        EXPECT_EQ(g_live_records, 0);
    });
    EXPECT_CHILD_OK(child);
}

TEST(MessageHandlers, SignalReachesOnlyTheReadyRecordWithItsCookie)
{
    Endpoint first, second;
    ASSERT_EQ(first.set(&first), 1);
    ASSERT_EQ(second.set(&second), 1);
    // Only the second pipe holds a message, so only its descriptor polls as ready.
    ASSERT_EQ(unix_writemsg(second.w(), 2, 77), 1);
    unix_signal_handler(SIGIO);
    EXPECT_EQ(first.handled, 0);
    EXPECT_EQ(first.reader_calls, 0) << "a record whose descriptor is not ready is not offered";
    EXPECT_EQ(second.handled, 1);
    EXPECT_EQ(second.cookie_seen, &second);
    EXPECT_EQ(second.code, 2);
    EXPECT_EQ(second.argument, 77);

    ASSERT_EQ(unix_writemsg(first.w(), 1, 0), 1);
    ASSERT_EQ(unix_writemsg(second.w(), 3, 4), 1);
    // SIGURG leads to the same walk as SIGIO, and one call serves both ready records.
    unix_signal_handler(SIGURG);
    EXPECT_EQ(first.handled, 1);
    EXPECT_EQ(first.code, 1);
    EXPECT_EQ(second.handled, 2);
    EXPECT_EQ(second.code, 3);

    // Nothing waiting: nothing is called.
    unix_signal_handler(SIGIO);
    // The total stays at 3, one for first and two for second, because the earlier messages were
    // read out of their pipes.
    EXPECT_EQ(first.handled + second.handled, 3);
}

TEST(MessageHandlers, HandlerKeepsErrnoAndSkipsRecordsWithoutDescriptors)
{
    Endpoint e;
    int key = 0;
    // This record has no descriptor to poll. Its cookie is e, so a wrong delivery through it would
    // raise e.handled above 1.
    ASSERT_EQ(unix_setmsghandler(&key, Endpoint::read_word, Endpoint::handle, &e, -1, -1), 1);
    ASSERT_EQ(e.set(&e), 1);
    ASSERT_EQ(unix_writemsg(e.w(), 5, 6), 1);
    errno = ENOTTY;
    unix_signal_handler(SIGIO); // the reader's own calls change errno
    // This must directly follow the handler call, before anything else can change errno.
    EXPECT_EQ(errno, ENOTTY);
    EXPECT_EQ(e.handled, 1);
    EXPECT_EQ(e.reader_calls, 1);
    unix_rmvmsghandler(&key);
}

TEST(MessageHandlers, UrgentDataOnDescriptorB)
{
    // A record without descriptor A is woken by urgent data on descriptor B.
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    // The port was left at 0, so bind chose a free one; getsockname writes it into address for the
    // connect below.
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    int sender = socket(AF_INET, SOCK_STREAM, 0);
    // The kernel completes the connection from the listen queue, so connect can return before
    // accept is called on this same thread.
    ASSERT_EQ(connect(sender, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    int receiver = accept(listener, nullptr, nullptr);
    ASSERT_GE(receiver, 0);

    struct Urgent {
        int fd;
        int got = -1;
        int handled = 0;
    } urgent{receiver};
    auto reader = [](void *key, int64_t *code, int64_t *argument) -> int {
        auto *u = static_cast<Urgent *>(key);
        // Unsigned, so that the byte 200 arrives as code 200 and not as a negative number.
        unsigned char byte = 0;
        // MSG_OOB takes the urgent byte apart from the ordinary stream, and MSG_DONTWAIT keeps the
        // reader from blocking when there is none.
        if (recv(u->fd, &byte, 1, MSG_OOB | MSG_DONTWAIT) != 1)
            return 0;
        *code = byte;
        *argument = 0;
        return 1;
    };
    auto handler = [](void *cookie, int32_t code, int32_t) {
        auto *u = static_cast<Urgent *>(cookie);
        u->got = code;
        ++u->handled;
    };
    ASSERT_EQ(unix_setmsghandler(&urgent, reader, handler, &urgent, -1, receiver), 1);
    // Ordinary data does not count as urgent.
    ASSERT_EQ(send(sender, "x", 1, 0), 1);
    // Gives the ordinary byte time to arrive; otherwise the check below could pass merely because
    // nothing was there yet.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    unix_signal_handler(SIGURG);
    EXPECT_EQ(urgent.handled, 0);
    const unsigned char code = 200;
    ASSERT_EQ(send(sender, &code, 1, MSG_OOB), 1);
    // The urgent byte may take a moment to arrive, so the handler is tried up to 200 times, 5 ms
    // apart, about one second in all. The loop ends at the first delivery.
    for (int i = 0; i < 200 && urgent.handled == 0; ++i) {
        unix_signal_handler(SIGURG);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(urgent.handled, 1);
    EXPECT_EQ(urgent.got, 200);
    unix_rmvmsghandler(&urgent);
    close(sender);
    close(receiver);
    close(listener);
}

TEST(MessageHandlers, DescriptorsAboveTheSetLimitAndLongTables)
{
    auto child = testsupport::run_in_child_void([] {
        rlimit limit = {};
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
        if (limit.rlim_max < 1600)
            limit.rlim_max = 1600; // raising the hard limit needs privilege, which tests have
        // The soft limit is the one that applies when descriptors are made, and it must exceed
        // 1500 for the dup2 below.
        limit.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
            std::printf("descriptor limit cannot be raised here; not tested\n");
            return;
        }

        Endpoint high;
        // Number 1500 does not fit in a select set of the usual 1024 descriptors.
        high.move_read_end(1500);
        ASSERT_EQ(high.set(&high), 1);
        // More records than one poll takes: they are polled in turns.
        std::vector<std::unique_ptr<Endpoint>> many;
        for (int i = 0; i < 70; ++i) {
            // Each Endpoint is allocated on its own because its address is the key; growing the
            // vector moves only the pointers.
            many.push_back(std::make_unique<Endpoint>());
            ASSERT_EQ(many.back()->set(many.back().get()), 1);
        }
        ASSERT_EQ(unix_writemsg(high.w(), 4, 1500), 1);
        // Every third record gets its own index as argument: 0, 3, 6 up to 69, which makes 24
        // messages. A mix-up between turns would show as a wrong count or argument.
        for (size_t i = 0; i < many.size(); i += 3)
            ASSERT_EQ(unix_writemsg(many[i]->w(), 7, static_cast<int64_t>(i)), 1);
        unix_signal_handler(SIGIO);
        EXPECT_EQ(high.handled, 1);
        EXPECT_EQ(high.argument, 1500);
        for (size_t i = 0; i < many.size(); ++i) {
            EXPECT_EQ(many[i]->handled, i % 3 == 0 ? 1 : 0) << i;
            if (i % 3 == 0) {
                EXPECT_EQ(many[i]->argument, static_cast<int32_t>(i));
            }
        }
    });
    EXPECT_CHILD_OK(child);
}

TEST(MessageHandlers, AClosedDescriptorMakesEveryRecordOfItsTurnBeOffered)
{
    // As with a failed poll over descriptor sets, every record is offered
    // and each reader decides for itself; a quiet one reads nothing.
    Endpoint quiet, broken;
    ASSERT_EQ(quiet.set(&quiet), 1);
    ASSERT_EQ(broken.set(&broken), 1);
    close(broken.fds[0]);
    // Keeps the destructor from closing this number again, when it might belong to another file.
    broken.fds[0] = -1;
    // The key already has a record, so this replaces it with one that names an unopened
    // descriptor.
    ASSERT_EQ(unix_setmsghandler(&broken, Endpoint::read_word, Endpoint::handle, &broken, 1023, -1), 1);
    ASSERT_EQ(fcntl(1023, F_GETFD), -1) << "descriptor 1023 must be unused for this test";
    unix_signal_handler(SIGIO);
    // The pipe of quiet is empty, yet its reader is called once: it was offered only because the
    // poll met the closed descriptor.
    EXPECT_EQ(quiet.reader_calls, 1);
    EXPECT_EQ(quiet.handled, 0);
    EXPECT_EQ(broken.handled, 0);
}

// Atomic because the handler can run on both threads of the stress test at once, and can interrupt
// either of them.
std::atomic<int64_t> g_delivered;

int always_ready(void *, int64_t *code, int64_t *argument)
{
    *code = 1;
    *argument = 2;
    // Answers 1 without looking at the pipe, so every offer becomes a delivery.
    return 1;
}

void count_delivery(void *, int32_t, int32_t) { g_delivered.fetch_add(1, std::memory_order_relaxed); }

TEST(MessageHandlers, StressChangesWhileSignalsArrive)
{
    // One thread sets, replaces and removes records in a loop; another
    // raises SIGIO at it (so handlers interrupt it in the middle of changes)
    // and at itself. Readers do not consume, so every descriptor stays
    // readable and every walk goes through the whole table.
    auto child = testsupport::run_in_child_void([] {
        unix_alloc = counting_alloc;
        unix_dealloc = counting_dealloc;
        struct sigaction action = {};
        action.sa_handler = unix_signal_handler;
        sigemptyset(&action.sa_mask);
        // SA_RESTART lets system calls that support it resume after a signal instead of failing
        // with EINTR.
        action.sa_flags = SA_RESTART;
        ASSERT_EQ(sigaction(SIGIO, &action, nullptr), 0);

        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        // These bytes are never read, so the one pipe shared by all records stays readable to the
        // end.
        ASSERT_EQ(write(fds[1], "xxxxxxxx", 8), 8);
        constexpr int kKeys = 40;
        static int keys[kKeys];
        std::atomic<bool> done{false};
        pthread_t changer_thread = pthread_self();
        std::atomic<bool> started{false};

        std::thread changer([&] {
            // Written before started is set. The main thread reads it only after seeing started,
            // so it has the right thread to signal.
            changer_thread = pthread_self();
            started = true;
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            // The loop ends at whichever comes first: done, two million rounds or ten seconds. If
            // it ends early, the thread is still unjoined, so its id stays usable for
            // pthread_kill.
            for (int round = 0; !done && round < 2000000 && std::chrono::steady_clock::now() < deadline; ++round) {
                int k = round % kKeys;
                unix_setmsghandler(&keys[k], always_ready, count_delivery, nullptr, fds[0], -1);
                // The multipliers spread the changes over the table. Round 3 sets key 3, then key
                // 21, and removes key 39. For k of 0 and 20 this is the same key again, so the
                // record just set is replaced at once.
                unix_setmsghandler(&keys[(k * 7) % kKeys], always_ready, count_delivery, &keys[k], fds[0], -1);
                if (round % 3 == 0)
                    unix_rmvmsghandler(&keys[(k * 13) % kKeys]);
            }
        });
        while (!started)
            std::this_thread::yield();
        int64_t raised = 0;
        for (int i = 0; i < 20000; ++i) {
            pthread_kill(changer_thread, SIGIO);
            raise(SIGIO);
            raised += 2;
        }
        done = true;
        changer.join();
        EXPECT_GT(raised, 0);
        // Signals of one kind merge while pending, so the number of deliveries cannot be foretold;
        // it only has to be above zero.
        EXPECT_GT(g_delivered.load(), 0);

        // The answers are ignored, since some keys may have no record at this point.
        for (int &k : keys)
            unix_rmvmsghandler(&k);
        int unused = 0;
        unix_rmvmsghandler(&unused); // a writer pass with no walk frees what is left
        EXPECT_EQ(g_live_records, 0);
        close(fds[0]);
        close(fds[1]);
    }, 60000);
    EXPECT_CHILD_OK(child);
}

} // namespace
