/*
 * Checks the eight-byte message word, a code and an argument of four bytes each, high byte first,
 * by passing it through real pipes and comparing raw bytes, values read back and the 1 or 0 that
 * tells success from failure. Cases that change signal actions or timers run in a child process,
 * so the test runner keeps its own.
 */
#include "devices/message_word.h"
#include "support/child.h"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using bytes8 = std::array<uint8_t, 8>;

// Owns both ends; -1 marks an end already closed, so the destructor does not close a number that
// may since belong to another descriptor. Threads take it by reference, as a copy would close the
// ends twice.
struct Pipe {
    int fds[2] = {-1, -1};
    Pipe() { EXPECT_EQ(pipe(fds), 0); }
    ~Pipe()
    {
        for (int fd : fds)
            if (fd >= 0)
                close(fd);
    }
    int r() const { return fds[0]; }
    int w() const { return fds[1]; }
    void close_write()
    {
        close(fds[1]);
        fds[1] = -1;
    }
    void close_read()
    {
        close(fds[0]);
        fds[0] = -1;
    }
};

TEST(MessageWord, BytesOnTheWire)
{
    struct Row {
        int64_t code, argument;
        bytes8 wire;
    };
    // Values leave as bit patterns: -1 becomes four FF bytes, and 0x80000000, too large for a
    // signed 32-bit value, becomes 80 00 00 00.
    const Row rows[] = {
        {1, 0, {0, 0, 0, 1, 0, 0, 0, 0}},
        {0x01020304, 0x0A0B0C0D, {1, 2, 3, 4, 0x0A, 0x0B, 0x0C, 0x0D}},
        // Above 32 bits only the low halves leave.
        {0x100000005LL, static_cast<int64_t>(0xFFFFFFFF00000007ULL), {0, 0, 0, 5, 0, 0, 0, 7}},
        {-1, 0x80000000LL, {0xFF, 0xFF, 0xFF, 0xFF, 0x80, 0, 0, 0}},
    };
    for (const Row &row : rows) {
        Pipe p;
        ASSERT_EQ(unix_writemsg(p.w(), row.code, row.argument), 1);
        bytes8 got{};
        ASSERT_EQ(read(p.r(), got.data(), 8), 8);
        EXPECT_EQ(got, row.wire) << row.code;
        bytes8 packed{};
        message_word_pack(packed.data(), row.code, row.argument);
        EXPECT_EQ(packed, row.wire);
    }
}

TEST(MessageWord, ReadBackIsZeroExtended)
{
    Pipe p;
    ASSERT_EQ(unix_writemsg(p.w(), 0xFFFFFFFFLL, -2), 1);
    ASSERT_EQ(unix_writemsg(p.w(), 3, 5), 1);
    // Starting from -1 sets the upper halves, so a read that stored just 32 bits would show. The
    // -2 sent above must return as 4294967294.
    int64_t code = -1, argument = -1;
    EXPECT_EQ(unix_readmsg(p.r(), &code, &argument), 1);
    EXPECT_EQ(code, 0xFFFFFFFFLL);
    EXPECT_EQ(argument, 0xFFFFFFFELL);
    EXPECT_EQ(unix_readmsg(p.r(), &code, &argument), 1);
    EXPECT_EQ(code, 3);
    EXPECT_EQ(argument, 5);
}

TEST(MessageWord, WordArrivingInPiecesIsReadWhole)
{
    Pipe p;
    std::thread writer([&] {
        const uint8_t word[8] = {0, 0, 0, 2, 0, 0, 1, 0};
        // Pieces of 3, 3 and 2 bytes: the first cut falls inside the code, the second inside the
        // argument.
        for (int i = 0; i < 8; i += 3) {
            EXPECT_GT(write(p.w(), word + i, i + 3 <= 8 ? 3 : 8 - i), 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    int64_t code = 0, argument = 0;
    EXPECT_EQ(unix_readmsg(p.r(), &code, &argument), 1);
    EXPECT_EQ(code, 2);
    EXPECT_EQ(argument, 256);
    writer.join();
}

TEST(MessageWord, EndOfFileClearsOutputsAndKeepsFlags)
{
    auto child = testsupport::run_in_child_void([] {
        signal(SIGIO, SIG_IGN);
        // With 5 bytes the code 1 has arrived whole but the argument has not; both outputs must
        // still become 0.
        for (int partial : {0, 5}) {
            Pipe p;
            ASSERT_EQ(fcntl(p.r(), F_SETFL, O_NONBLOCK), 0);
            if (partial) {
                ASSERT_EQ(write(p.w(), "\0\0\0\1\0", partial), partial);
            }
            p.close_write();
            int64_t code = 77, argument = 88;
            EXPECT_EQ(unix_readmsg(p.r(), &code, &argument), 0) << partial;
            EXPECT_EQ(code, 0);
            EXPECT_EQ(argument, 0);
            int flags = fcntl(p.r(), F_GETFL);
            EXPECT_TRUE(flags & O_ASYNC);
            EXPECT_TRUE(flags & O_NONBLOCK) << "the caller's flags must survive";
        }
    });
    EXPECT_CHILD_OK(child);
}

TEST(MessageWord, NegativeOrBrokenDescriptors)
{
    int64_t code = 9, argument = 9;
    EXPECT_EQ(unix_readmsg(-1, &code, &argument), 0);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(argument, 0);
    EXPECT_EQ(unix_readmsg(-1, nullptr, nullptr), 0);
    EXPECT_EQ(unix_writemsg(-1, 1, 0), 0);
    auto child = testsupport::run_in_child_void([] {
        // Writing to a pipe without a reader raises SIGPIPE, which by default ends the process;
        // ignored, it lets the write fail instead.
        signal(SIGPIPE, SIG_IGN);
        Pipe p;
        p.close_read();
        EXPECT_EQ(unix_writemsg(p.w(), 1, 0), 0);
    });
    EXPECT_CHILD_OK(child);
}

// Has to be a real handler, since an ignored signal would not interrupt the waiting write.
void on_alarm(int) {}

TEST(MessageWord, SignalDuringAFullPipeStillSendsTheWholeWord)
{
    // The pipe is full, so the write waits; a signal without SA_RESTART
    // interrupts it before any byte went out. The word must still go out
    // whole once a reader makes room.
    auto child = testsupport::run_in_child_void([] {
        struct sigaction action = {};
        action.sa_handler = on_alarm;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        ASSERT_EQ(sigaction(SIGALRM, &action, nullptr), 0);
        Pipe p;
        int flags = fcntl(p.w(), F_GETFL);
        ASSERT_EQ(fcntl(p.w(), F_SETFL, flags | O_NONBLOCK), 0);
        std::vector<char> filler(4096, 'f');
        size_t queued = 0;
        // Where PIPE_BUF is at least 4096, as on Linux, each write goes in whole or not at all, so
        // up to 4095 free bytes may remain for the next loop.
        for (;;) {
            ssize_t n = write(p.w(), filler.data(), filler.size());
            if (n <= 0)
                break;
            queued += static_cast<size_t>(n);
        }
        for (;;) { // top up to the last byte
            ssize_t n = write(p.w(), filler.data(), 1);
            if (n <= 0)
                break;
            queued += 1;
        }
        // Blocking again, so that unix_writemsg waits for room instead of meeting EAGAIN.
        ASSERT_EQ(fcntl(p.w(), F_SETFL, flags), 0);

        itimerval timer = {};
        timer.it_value.tv_usec = 50000;
        timer.it_interval.tv_usec = 50000; // keep interrupting while it waits
        ASSERT_EQ(setitimer(ITIMER_REAL, &timer, nullptr), 0);
        std::thread reader([&] {
            sigset_t block;
            sigemptyset(&block);
            sigaddset(&block, SIGALRM);
            // The timer's signal goes to the process, and a thread that does not block it may take
            // it; blocking it here leaves it to the writing thread.
            pthread_sigmask(SIG_BLOCK, &block, nullptr);
            // At 50 ms a tick, the waiting write is interrupted about five times before room
            // appears.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            std::vector<char> all;
            char buffer[4096];
            while (all.size() < queued + 8) {
                pollfd entry{p.r(), POLLIN, 0};
                if (poll(&entry, 1, 2000) <= 0)
                    break; // the word never came
                ssize_t n = read(p.r(), buffer, sizeof buffer);
                if (n <= 0)
                    break;
                all.insert(all.end(), buffer, buffer + n);
            }
            // Guards the comparison below, which reads the 8 bytes behind the filler.
            ASSERT_EQ(all.size(), queued + 8);
            const char word[8] = {0, 0, 0, 3, 0, 0, 0, 9};
            EXPECT_EQ(std::memcmp(all.data() + queued, word, 8), 0);
        });
        EXPECT_EQ(unix_writemsg(p.w(), 3, 9), 1);
        timer = {};
        setitimer(ITIMER_REAL, &timer, nullptr);
        reader.join();
    });
    EXPECT_CHILD_OK(child);
}

} // namespace
