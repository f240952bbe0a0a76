/*
 * Tests reading, writing and waiting on descriptors, mostly over real pipes, together with the
 * small socket, signal and async-notification wrappers. A read or write that cannot proceed polls
 * and calls a yield function between polls; Stopper counts these calls and ends the wait at a
 * chosen one, so a test can tell a wait from an immediate answer. Many tests are tables of rows,
 * with a fresh Pipe for each row. Cases that change signal handling, or that might block for good,
 * run in a forked child, which keeps the change or the hang out of the test process.
 */
#include "devices/descriptor_io.h"
#include "devices/socket_shim.h"
#include "link/session/yield.h"
#include "support/child.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <cstdlib>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

double elapsed_ms(clock_type::time_point start)
{
    return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

// Owns both ends of a pipe and closes them when it goes out of scope. An end that is closed early
// is set to -1, so the destructor does not close a number that may by then belong to another
// descriptor. A copy would close the same numbers twice, so pass it by reference, as fill does.
struct Pipe {
    int fds[2] = {-1, -1};
    // EXPECT and not ASSERT, because ASSERT contains a return with a value that a constructor does
    // not allow.
    Pipe() { EXPECT_EQ(pipe(fds), 0); }
    ~Pipe()
    {
        close_read();
        close_write();
    }
    int r() const { return fds[0]; }
    int w() const { return fds[1]; }
    void close_read()
    {
        if (fds[0] >= 0)
            close(fds[0]);
        fds[0] = -1;
    }
    void close_write()
    {
        if (fds[1] >= 0)
            close(fds[1]);
        fds[1] = -1;
    }
};

// Yield function that stops the wait after `stop_after` calls.
struct Stopper {
    int calls = 0;
    int stop_after = 1;
};

int stopping_yielder(void *cookie, yield_data *)
{
    auto *s = static_cast<Stopper *>(cookie);
    // The count is raised before the test: with stop_after 3, calls 1 and 2 answer 0 and the third
    // answers 1, which ends the wait.
    return ++s->calls >= s->stop_after ? 1 : 0;
}

TEST(UnixRead, Outcomes)
{
    struct Row {
        const char *what;
        const char *input;  // written before the read, or null
        bool close_writer;
        bool with_yielder;
        int64_t size;
        int64_t expected;
        int yield_calls;
    };
    const Row rows[] = {
        {"size 0 answers at once, even with nothing to read", nullptr, false, false, 0, 0, 0},
        {"writer closed is end of file", nullptr, true, false, 16, UNIX_IO_END, 0},
        {"a stopping yield function ends the wait", nullptr, false, true, 16, UNIX_IO_STOPPED, 1},
        {"data answers its count", "hello", false, true, 16, 5, 0},
        {"the size bounds the read", "hello", false, false, 3, 3, 0},
        {"negative size is an error", "hello", false, false, -4, UNIX_IO_ERROR, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        Pipe p;
        if (row.input) {
            ASSERT_EQ(write(p.w(), row.input, std::strlen(row.input)), (ssize_t)std::strlen(row.input));
        }
        if (row.close_writer)
            p.close_write();
        // With the default stop_after of 1 the first yield ends the wait, so a row expects either
        // one call or none.
        Stopper stopper;
        yield_data yd{};
        QXNewYieldData(&yd);
        char buffer[16] = {};
        int64_t got = unix_read(p.r(), buffer, row.size, row.with_yielder ? stopping_yielder : nullptr, &stopper, 0, &yd);
        EXPECT_EQ(got, row.expected);
        EXPECT_EQ(stopper.calls, row.yield_calls);
        // stopping_yielder leaves the yield data alone, so this count was raised by unix_read
        // itself, once per yield.
        EXPECT_EQ(yd.count, row.yield_calls);
        // Zero and negative answers are outcome codes with no bytes behind them, and a negative
        // one would become a huge string length.
        if (got > 0) {
            EXPECT_EQ(std::string(buffer, got), std::string(row.input, got));
        }
    }
}

// The guessing form reads what unix_read reads, whichever way it starts,
// and moves its guess as the reads find bytes or none.
TEST(UnixRead, TheGuessFollowsWhatTheReadsFound)
{
    constexpr int kPoll = UNIX_READ_GUESS_POLL, kProbe = UNIX_READ_GUESS_PROBE;
    // Below kPoll the read is tried first, from kPoll up to kProbe - 1 the descriptor is polled
    // first, and at kProbe one read is tried first again. A try that finds bytes sets the guess to
    // 0 and one that finds none adds 1, but a failed probe falls back to kPoll. After a poll, a
    // read that fills the buffer (3 of 5 bytes) sets 0, while a short one (5 into 16) adds 1.
    struct Row {
        const char *what;
        int guess;
        const char *input; // null: written late, by another thread
        bool close_writer;
        int64_t size;
        int64_t expected;
        int guess_after;
    } const rows[] = {
        {"a try that finds bytes", 1, "hello", false, 16, 5, 0},
        {"a try that finds nothing", 0, nullptr, false, 16, 1, 1},
        {"the second try in a row that finds nothing", kPoll - 1, nullptr, false, 16, 1, kPoll},
        {"polled first, nothing there yet", kPoll, nullptr, false, 16, 1, kPoll + 1},
        {"polled first, bytes left over", kPoll, "hello", false, 3, 3, 0},
        {"polled first, all taken", kPoll, "hello", false, 16, 5, kPoll + 1},
        {"the last poll first", kProbe - 1, "hello", false, 16, 5, kProbe},
        {"the probe finds bytes", kProbe, "hello", false, 16, 5, 0},
        {"the probe finds nothing", kProbe, nullptr, false, 16, 1, kPoll},
        {"polled first, writer closed", kPoll, "", true, 16, UNIX_IO_END, kPoll + 1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        Pipe p;
        std::thread late;
        if (row.input) {
            ASSERT_EQ(write(p.w(), row.input, std::strlen(row.input)), (ssize_t)std::strlen(row.input));
        } else {
            // The delay lets the first try or poll run while the pipe is still empty; the byte
            // then ends the wait, as there is no yield function to do so.
            late = std::thread([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                EXPECT_EQ(write(p.w(), "x", 1), 1);
            });
        }
        if (row.close_writer)
            p.close_write();
        char buffer[16] = {};
        // A copy, because the call updates the guess in place and the table is const.
        int guess = row.guess;
        EXPECT_EQ(unix_read_guessing(p.r(), buffer, row.size, nullptr, nullptr, 0, nullptr, &guess), row.expected);
        EXPECT_EQ(guess, row.guess_after);
        if (row.expected > 0) {
            EXPECT_EQ(std::string(buffer, static_cast<size_t>(row.expected)),
                      std::string(row.input ? row.input : "x", static_cast<size_t>(row.expected)));
        }
        // The join has to come before the end of the iteration: destroying a joinable std::thread
        // terminates the program, and the writer still uses p.
        if (late.joinable())
            late.join();
    }
}

TEST(UnixRead, BadDescriptorsFailInsteadOfWaiting)
{
    char buffer[4];
    auto start = clock_type::now();
    // poll skips negative descriptors, so without a check of its own the read would wait here with
    // nothing to end it.
    EXPECT_EQ(unix_read(-1, buffer, 4, nullptr, nullptr, 0, nullptr), UNIX_IO_ERROR);
    Pipe p;
    // Duplicating and closing gives a number that was valid a moment ago; nothing is opened in
    // between that could take it over.
    int closed = dup(p.r());
    close(closed);
    EXPECT_EQ(unix_read(closed, buffer, 4, nullptr, nullptr, 0, nullptr), UNIX_IO_ERROR);
    EXPECT_LT(elapsed_ms(start), 1000);
}

TEST(UnixRead, SizesAbove32BitsAreClampedNotCut)
{
    Pipe p;
    ASSERT_EQ(write(p.w(), "abcdefgh", 8), 8);
    // Only the 8 waiting bytes are written; the buffer is on the heap so that
    // the kernel's range check of the (clamped) size cannot reach past the
    // top of the address space, as it may from a stack address.
    std::vector<char> buffer(16);
    // Cut to 32 bits, (1 << 32) + 3 would read only 3 bytes.
    EXPECT_EQ(unix_read(p.r(), buffer.data(), (int64_t{1} << 32) + 3, nullptr, nullptr, 0, nullptr), 8);
}

TEST(UnixRead, PollIntervalsFollowTheYieldMode)
{
    // Force-yield polls for 50 ms between calls; three calls take at least
    // two full intervals. Without force-yield a call comes about every
    // millisecond.
    Pipe p;
    char buffer[4];
    Stopper forced{0, 3};
    auto start = clock_type::now();
    EXPECT_EQ(unix_read(p.r(), buffer, 4, stopping_yielder, &forced, 1, nullptr), 0);
    EXPECT_GE(elapsed_ms(start), 100.0);
    Stopper quick{0, 20};
    start = clock_type::now();
    EXPECT_EQ(unix_read(p.r(), buffer, 4, stopping_yielder, &quick, 0, nullptr), 0);
    // Twenty calls about a millisecond apart take near 20 ms; the bound of 15 leaves room for
    // rounding, and the upper one for a busy machine.
    EXPECT_GE(elapsed_ms(start), 15.0);
    EXPECT_LT(elapsed_ms(start), 2000.0);
}

TEST(UnixRead, WithoutYieldFunctionWaitsForLateData)
{
    Pipe p;
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(write(p.w(), "x", 1), 1);
    });
    char c = 0;
    EXPECT_EQ(unix_read(p.r(), &c, 1, nullptr, nullptr, 0, nullptr), 1);
    EXPECT_EQ(c, 'x');
    late.join();
}

// The blocking form for callers without a yield function: what is waiting
// at once, a wait for what comes late (also on a descriptor that does not
// block, and across a signal), and the answers of unix_read otherwise.
TEST(UnixReadWaiting, Outcomes)
{
    // With none the write end stays open and silent, so a row that uses it has to be answered
    // without waiting or the test hangs.
    enum Writer { before, late, closed, none };
    struct Row {
        const char *what;
        Writer writer;
        bool nonblocking; // O_NONBLOCK on the read end
        int fd;           // the read end when 0, else this descriptor
        int64_t size;
        int64_t expected;
    };
    const Row rows[] = {
        {"bytes waiting are read at once", before, false, 0, 16, 5},
        {"the size bounds the read", before, false, 0, 3, 3},
        {"late bytes are waited for", late, false, 0, 16, 1},
        {"a descriptor that does not block is waited on", late, true, 0, 16, 1},
        {"bytes waiting on a descriptor that does not block", before, true, 0, 16, 5},
        {"writer closed is end of file", closed, false, 0, 16, UNIX_IO_END},
        {"writer closed, descriptor that does not block", closed, true, 0, 16, UNIX_IO_END},
        {"size 0 answers at once, even with nothing to read", none, false, 0, 0, 0},
        {"negative size is an error", before, false, 0, -1, UNIX_IO_ERROR},
        {"negative descriptor is an error", none, false, -1, 16, UNIX_IO_ERROR},
        {"a descriptor that is not open is an error", none, false, 100000, 16, UNIX_IO_ERROR},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        Pipe p;
        // The flag is added to the ones already set, since F_SETFL replaces the whole set.
        if (row.nonblocking) {
            ASSERT_EQ(fcntl(p.r(), F_SETFL, fcntl(p.r(), F_GETFL) | O_NONBLOCK), 0);
        }
        std::thread writer;
        if (row.writer == before) {
            ASSERT_EQ(write(p.w(), "hello", 5), 5);
        } else if (row.writer == late) {
            writer = std::thread([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                EXPECT_EQ(write(p.w(), "x", 1), 1);
            });
        } else if (row.writer == closed) {
            p.close_write();
        }
        char buffer[16] = {};
        const int fd = row.fd == 0 ? p.r() : row.fd;
        const int64_t got = unix_read_waiting(fd, buffer, row.size);
        EXPECT_EQ(got, row.expected);
        if (got > 0) {
            EXPECT_EQ(std::string(buffer, static_cast<size_t>(got)),
                      std::string(row.writer == late ? "x" : "hello", static_cast<size_t>(got)));
        }
        if (writer.joinable())
            writer.join();
    }
    char c = 0;
    Pipe p;
    ASSERT_EQ(write(p.w(), "y", 1), 1);
    EXPECT_EQ(unix_read_waiting(p.r(), nullptr, 1), UNIX_IO_ERROR) << "a null buffer";
    EXPECT_EQ(unix_read_waiting(p.r(), &c, 1), 1) << "and the byte is still there";
}

// An empty handler is enough to interrupt a system call, which an ignored signal would not do.
void ignore_alarm(int) {}

// A signal that interrupts the wait does not end it.
TEST(UnixReadWaiting, AnInterruptedWaitGoesOn)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void([] {
        struct sigaction action = {};
        action.sa_handler = ignore_alarm; // no SA_RESTART: the read fails with EINTR
        sigemptyset(&action.sa_mask);
        ASSERT_EQ(sigaction(SIGALRM, &action, nullptr), 0);
        Pipe p;
        // The writer starts with the signal blocked, so that it reaches the reader.
        sigset_t alarm;
        sigemptyset(&alarm);
        sigaddset(&alarm, SIGALRM);
        ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &alarm, nullptr), 0);
        std::thread late([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            EXPECT_EQ(write(p.w(), "z", 1), 1);
        });
        ASSERT_EQ(pthread_sigmask(SIG_UNBLOCK, &alarm, nullptr), 0);
        // The signal comes after about 20 ms and the byte after about 100, so the read is
        // interrupted while the pipe is empty and has to go back to waiting to get its byte.
        ualarm(20000, 0);
        char c = 0;
        EXPECT_EQ(unix_read_waiting(p.r(), &c, 1), 1);
        EXPECT_EQ(c, 'z');
        late.join();
    }));
}

TEST(UnixWrite, ClosedReaderFailsBeforeWriting)
{
    // SIGPIPE keeps its default action: a write that went out would end the child.
    auto child = testsupport::run_in_child_void([] {
        signal(SIGPIPE, SIG_DFL);
        Pipe p;
        // This was the only read end, so from here on a write to the pipe would raise SIGPIPE.
        p.close_read();
        EXPECT_EQ(unix_write(p.w(), "abc", 3, nullptr, nullptr, 0, nullptr), UNIX_IO_ERROR);
    });
    EXPECT_CHILD_OK(child);
}

TEST(UnixWrite, CountsAndBadArguments)
{
    Pipe p;
    EXPECT_EQ(unix_write(p.w(), "abc", 0, nullptr, nullptr, 0, nullptr), 0);
    EXPECT_EQ(unix_write(p.w(), "abc", -1, nullptr, nullptr, 0, nullptr), UNIX_IO_ERROR);
    EXPECT_EQ(unix_write(-1, "abc", 3, nullptr, nullptr, 0, nullptr), UNIX_IO_ERROR);
    EXPECT_EQ(unix_write(p.w(), "abc", 3, nullptr, nullptr, 0, nullptr), 3);
    char buffer[3];
    EXPECT_EQ(read(p.r(), buffer, 3), 3);
}

TEST(UnixWrite, FullNonBlockingPipeIsWaitedOnNotCut)
{
    Pipe p;
    ASSERT_EQ(fcntl(p.w(), F_SETFL, fcntl(p.w(), F_GETFL) | O_NONBLOCK), 0);
    // One MiB is far more than a pipe holds by default, so the write has to go out in many parts,
    // with waits in between.
    std::vector<unsigned char> payload(1 << 20);
    // The first term repeats every 256 bytes; adding i >> 9 shifts the pattern by one every 512,
    // so byte 0 is 0 and byte 512 is 1. A lost or doubled 4096-byte block therefore shows in the
    // comparison, which a plain repeating pattern would hide.
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<unsigned char>(i * 131 + (i >> 9));
    std::vector<unsigned char> received;
    std::thread drain([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50)); // let the pipe fill first
        unsigned char buffer[4096];
        while (received.size() < payload.size()) {
            ssize_t n = read(p.r(), buffer, sizeof buffer);
            if (n <= 0)
                break;
            received.insert(received.end(), buffer, buffer + n);
        }
    });
    // It answers 0 each time, so the wait is not stopped and the write can end only by finishing
    // or failing.
    auto keep_waiting = [](void *, yield_data *) { return 0; };
    EXPECT_EQ(unix_write(p.w(), payload.data(), (int64_t)payload.size(), keep_waiting, nullptr, 1, nullptr),
              (int64_t)payload.size());
    // The drain thread appends to received, so the vector may be read here only after the join.
    drain.join();
    EXPECT_EQ(received, payload);
}

// Fills the pipe until a write would wait.
void fill(const Pipe &p)
{
    const int flags = fcntl(p.w(), F_GETFL);
    // Non-blocking for the time of the filling, so that the write that finds no room fails with
    // EAGAIN and does not hang. The old flags are put back at the end, and the caller then chooses
    // the mode it wants to test.
    ASSERT_EQ(fcntl(p.w(), F_SETFL, flags | O_NONBLOCK), 0);
    const std::vector<char> block(4096, 'f');
    // On Linux a pipe write of up to 4096 bytes goes in whole or not at all, so the loop does not
    // stop on a partly written block. A pipe of 65536 bytes takes 16 such blocks and then has no
    // room even for one byte.
    while (write(p.w(), block.data(), block.size()) > 0) {
    }
    ASSERT_EQ(errno, EAGAIN);
    ASSERT_EQ(fcntl(p.w(), F_SETFL, flags), 0);
}

// A reader that stops reading: the write waits for room as a read waits for
// input, calling the yield function between polls, which can stop it. A
// write stopped before any byte went out answers 0, one stopped after some
// did -1. Each case runs in a child, so that a write that never returns
// shows as a failure.
TEST(UnixWrite, AWriteThatCannotProceedWaitsWithTheYieldFunction)
{
    // The rows with some room ask for 1048576 bytes when only 12288 have been freed: part of the
    // data goes out, the pipe fills again, and the stop then answers an error, because 0 would
    // tell the caller that nothing was written.
    struct Case {
        const char *what;
        bool non_blocking;
        bool some_room; // the reader took a few pages back before the write
        int64_t count;
        int force_yield;
        int64_t expected;
    } const cases[] = {
        {"blocking, full, one byte", false, false, 1, 0, UNIX_IO_STOPPED},
        {"blocking, full, a large block", false, false, 1 << 20, 0, UNIX_IO_STOPPED},
        {"blocking, some room, a large block", false, true, 1 << 20, 0, UNIX_IO_ERROR},
        {"blocking, full, force-yield", false, false, 100, 1, UNIX_IO_STOPPED},
        {"non-blocking, full", true, false, 4096, 0, UNIX_IO_STOPPED},
        {"non-blocking, some room, a large block", true, true, 1 << 20, 0, UNIX_IO_ERROR},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_CHILD_OK(testsupport::run_in_child_void(
            [&] {
                Pipe p;
                fill(p);
                if (c.some_room) {
                    // Whole blocks of the size fill writes are taken back, because freeing only
                    // part of a block need not make room for a new write.
                    std::vector<char> taken(3 * 4096);
                    ASSERT_EQ(read(p.r(), taken.data(), taken.size()), static_cast<ssize_t>(taken.size()));
                }
                if (c.non_blocking) {
                    ASSERT_EQ(fcntl(p.w(), F_SETFL, fcntl(p.w(), F_GETFL) | O_NONBLOCK), 0);
                }
                std::vector<char> payload(static_cast<size_t>(c.count), 'x');
                Stopper stopper{0, 3};
                EXPECT_EQ(unix_write(p.w(), payload.data(), c.count, stopping_yielder, &stopper, c.force_yield,
                                     nullptr),
                          c.expected);
                // Three calls show that the write was really waiting and that the yield function
                // ended it, not an early failure with the same answer.
                EXPECT_EQ(stopper.calls, 3);
            },
            10000));
    }
}

// The form that tries each write before any poll: the bytes arrive whole and
// in order whether the descriptor is blocking, non-blocking or a file that
// takes no RWF_NOWAIT (a regular file here), and a zero-length piece is
// passed over.
TEST(UnixWriteTryingFirst, WritesEveryPieceInOrder)
{
    enum class Target { blocking_pipe, non_blocking_pipe, file };
    struct Row {
        const char *what;
        Target target;
    } const rows[] = {
        {"blocking pipe", Target::blocking_pipe},
        {"non-blocking pipe", Target::non_blocking_pipe},
        {"regular file", Target::file},
    };
    // The 17 extra bytes keep the size from being a multiple of the chunk, so the last part of
    // this piece is a short one.
    std::vector<char> big(3 * UNIX_WRITE_CHUNK + 17);
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>('a' + i % 23);
    char head[] = "head:", tail[] = ":tail";
    // The empty piece has a null base, so it must be skipped by its length before its address is
    // used.
    const iovec pieces[] = {{head, 5}, {nullptr, 0}, {big.data(), big.size()}, {tail, 5}};
    const std::string expected = std::string(head, 5) + std::string(big.begin(), big.end()) + std::string(tail, 5);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        Pipe p;
        int write_fd = p.w(), read_fd = p.r();
        // The process id keeps test runs that happen at the same time from sharing one file.
        const std::string path = "/tmp/velotrix_trying_first_" + std::to_string(getpid());
        if (row.target == Target::file) {
            write_fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
            ASSERT_GE(write_fd, 0);
            // A second open has its own offset, starting at 0; reading through write_fd would
            // begin where the writing ended and find nothing.
            read_fd = open(path.c_str(), O_RDONLY);
            ASSERT_GE(read_fd, 0);
        }
        if (row.target == Target::non_blocking_pipe) {
            ASSERT_EQ(fcntl(write_fd, F_SETFL, fcntl(write_fd, F_GETFL) | O_NONBLOCK), 0);
        }
        // Nothing reads while this call runs and no yield function can stop it, so on a blocking
        // pipe all pieces together must fit into the pipe. A much larger UNIX_WRITE_CHUNK would
        // make the test hang here.
        EXPECT_EQ(unix_write_trying_first(write_fd, pieces, 4, nullptr, nullptr, 0, nullptr),
                  static_cast<int64_t>(expected.size()));
        std::string got(expected.size(), '\0');
        size_t have = 0;
        // One read may return less than was asked for, so the bytes are gathered until the
        // expected size is reached.
        while (have < got.size()) {
            ssize_t n = read(read_fd, got.data() + have, got.size() - have);
            if (n <= 0)
                break;
            have += static_cast<size_t>(n);
        }
        EXPECT_EQ(got, expected);
        if (row.target == Target::file) {
            // These two were opened here; the Pipe closes only its own ends.
            close(write_fd);
            close(read_fd);
            unlink(path.c_str());
        }
    }
}

// A write that finds no room waits as unix_write waits, yielding; a reader
// that is gone fails the write without ending the process (SIGPIPE ignored,
// as the devices that use this form arrange). Each case runs in a child.
TEST(UnixWriteTryingFirst, NoRoomWaitsWithTheYieldFunctionAndAGoneReaderFails)
{
    struct Case {
        const char *what;
        bool non_blocking;
        bool some_room;
        bool reader_gone;
        int64_t count;
        int64_t expected;
        int yield_calls;
    } const cases[] = {
        {"blocking, full, one byte", false, false, false, 1, UNIX_IO_STOPPED, 3},
        {"non-blocking, full", true, false, false, 4096, UNIX_IO_STOPPED, 3},
        {"blocking, some room, a large block", false, true, false, 1 << 20, UNIX_IO_ERROR, 3},
        {"non-blocking, some room, a large block", true, true, false, 1 << 20, UNIX_IO_ERROR, 3},
        {"reader gone", false, false, true, 100, UNIX_IO_ERROR, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_CHILD_OK(testsupport::run_in_child_void(
            [&] {
                // With the signal ignored a write without a reader fails with EPIPE and the child
                // lives on to check the answer.
                signal(SIGPIPE, SIG_IGN);
                Pipe p;
                if (c.reader_gone) {
                    // The pipe is left empty here, so the failure comes from the missing reader
                    // and not from a lack of room, and no yield call is expected.
                    p.close_read();
                } else {
                    fill(p);
                }
                if (c.some_room) {
                    std::vector<char> taken(3 * 4096);
                    ASSERT_EQ(read(p.r(), taken.data(), taken.size()), static_cast<ssize_t>(taken.size()));
                }
                if (c.non_blocking) {
                    ASSERT_EQ(fcntl(p.w(), F_SETFL, fcntl(p.w(), F_GETFL) | O_NONBLOCK), 0);
                }
                std::vector<char> payload(static_cast<size_t>(c.count), 'x');
                const iovec piece{payload.data(), payload.size()};
                Stopper stopper{0, 3};
                EXPECT_EQ(unix_write_trying_first(p.w(), &piece, 1, stopping_yielder, &stopper, 0, nullptr),
                          c.expected);
                EXPECT_EQ(stopper.calls, c.yield_calls);
            },
            10000));
    }
}

// A descriptor whose file takes no RWF_NOWAIT (a terminal) is read after a
// poll, as every descriptor was before reads were tried first.
TEST(UnixRead, ATerminalIsReadAfterAPoll)
{
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    // grantpt and unlockpt have to come before the other side is opened, which fails while it is
    // still locked.
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const int terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    // A terminal in its default line mode hands over input only once the line is complete, so the
    // newline is needed for the read to find anything.
    ASSERT_EQ(write(master, "line\n", 5), 5);
    char buffer[16] = {};
    // The high limit lets the data arrive in its own time but still ends the wait, after about a
    // second at one call per millisecond, if it does not.
    Stopper stopper{0, 1000};
    EXPECT_EQ(unix_read(terminal, buffer, sizeof buffer, stopping_yielder, &stopper, 0, nullptr), 5);
    EXPECT_EQ(std::string(buffer, 5), "line\n");
    close(terminal);
    close(master);
}

TEST(Select, TimeoutConversion)
{
    // Microseconds are divided by 1000 and cut, so 1999 gives 1. Anything that would come out
    // below 1, negative values included, is raised to 1; only an exact 0 stays 0, which means no
    // waiting. Values too large for an int are held at INT_MAX.
    struct Row {
        int64_t us;
        int ms;
    };
    for (Row r : {Row{0, 0}, Row{1, 1}, Row{999, 1}, Row{1000, 1}, Row{1999, 1}, Row{2000, 2}, Row{-1, 1},
                  Row{-5000, 1}, Row{200000, 200}, Row{INT64_MAX, INT_MAX}})
        EXPECT_EQ(qxsock__poll_timeout_ms(r.us), r.ms) << r.us;
}

TEST(Select, WaitsAsConvertedAndReportsReadiness)
{
    Pipe quiet;
    struct Row {
        int64_t us;
        double at_least_ms;
    };
    for (Row r : {Row{999, 1}, Row{1000, 1}, Row{1999, 1}, Row{2000, 2}, Row{-1, 1}, Row{30000, 30}}) {
        auto start = clock_type::now();
        EXPECT_EQ(qxsock__select(quiet.r(), -1, -1, r.us), 0) << r.us;
        double ms = elapsed_ms(start);
        // The bounds are loose on purpose: for 30000 microseconds the wait may take from 27 to 800
        // ms.
        EXPECT_GE(ms, r.at_least_ms * 0.9) << r.us;
        EXPECT_LT(ms, r.at_least_ms * 10 + 500) << r.us;
    }
    auto start = clock_type::now();
    EXPECT_EQ(qxsock__select(quiet.r(), -1, -1, 0), 0);
    EXPECT_LT(elapsed_ms(start), 500.0);

    Pipe busy;
    ASSERT_EQ(write(busy.w(), "x", 1), 1);
    // The answer counts ready entries: the read end has a byte and the write end has room, which
    // makes 2.
    EXPECT_EQ(qxsock__select(busy.r(), busy.w(), -1, 0), 2);
    EXPECT_EQ(unix_select(busy.r(), -1, -1, 0), 1);
    EXPECT_EQ(unix_select(quiet.r(), -1, -1, 0), 0);
    // The third entry reports only errors and hang-ups.
    EXPECT_EQ(qxsock__select(-1, -1, busy.w(), 0), 0);
    busy.close_read();
    // With the read end gone the write end reports an error, so the same call that answered 0
    // above now counts it.
    EXPECT_EQ(qxsock__select(-1, -1, busy.w(), 0), 1);
}

TEST(Select, AllNegativeAnswersAtOnce)
{
    auto start = clock_type::now();
    // A poll with no valid descriptor would sleep through the whole five seconds, so this case has
    // to be answered beforehand.
    EXPECT_EQ(unix_select(-1, -1, -1, 5000000), -1);
    EXPECT_LT(elapsed_ms(start), 1000.0);
}

TEST(AsyncMessages, ArrangeAddsAsyncAndKeepsOtherFlags)
{
    auto child = testsupport::run_in_child_void([] {
        // O_ASYNC makes the kernel send SIGIO, whose default action would end the child.
        signal(SIGIO, SIG_IGN);
        Pipe p;
        // A flag set beforehand shows whether the two calls change only O_ASYNC or overwrite the
        // whole set.
        int before = O_NONBLOCK;
        ASSERT_EQ(fcntl(p.r(), F_SETFL, before), 0);
        EXPECT_EQ(unix_arrange_to_get_msgs(p.r(), -1), 1);
        int flags = fcntl(p.r(), F_GETFL);
        EXPECT_TRUE(flags & O_ASYNC);
        EXPECT_TRUE(flags & O_NONBLOCK);
        // SIGIO goes to the descriptor's owner, so without this setting the notification would not
        // reach the process.
        EXPECT_EQ(fcntl(p.r(), F_GETOWN), getpid());

        EXPECT_EQ(unix_arrange_to_stop_msgs(p.r()), 1);
        flags = fcntl(p.r(), F_GETFL);
        EXPECT_FALSE(flags & O_ASYNC);
        EXPECT_TRUE(flags & O_NONBLOCK);

        // The fallback serves when the descriptor is absent.
        EXPECT_EQ(unix_arrange_to_get_msgs(-1, p.w()), 1);
        EXPECT_TRUE(fcntl(p.w(), F_GETFL) & O_ASYNC);
        EXPECT_EQ(unix_arrange_to_get_msgs(-1, -1), 0);
        EXPECT_EQ(unix_arrange_to_stop_msgs(-1), 0);
    });
    EXPECT_CHILD_OK(child);
}

void marker_handler(int) {}

TEST(WatchSignal, AnswersThePreviousHandlerOrTheSentinel)
{
    auto child = testsupport::run_in_child_void([] {
        signal(SIGUSR1, SIG_DFL);
        // Each answer is the handler set by the call before it, so these calls form a chain and
        // cannot be reordered.
        EXPECT_EQ(watchsignal(SIGUSR1, SIG_IGN), SIG_DFL);
        EXPECT_EQ(watchsignal(SIGUSR1, marker_handler), SIG_IGN);
        struct sigaction now = {};
        sigaction(SIGUSR1, nullptr, &now);
        EXPECT_EQ(now.sa_handler, &marker_handler);
        // Without SA_RESTART a blocking read that the signal interrupts fails with EINTR, so the
        // code that waits has to handle it.
        EXPECT_EQ(now.sa_flags & (SA_RESTART | SA_SIGINFO | SA_NODEFER | SA_RESETHAND | SA_ONSTACK), 0);
        for (int sig = 1; sig < NSIG; ++sig)
            EXPECT_EQ(sigismember(&now.sa_mask, sig), 0) << sig;
        EXPECT_EQ(watchsignal(SIGUSR1, SIG_DFL), &marker_handler);
        // Signal 0 does not exist, SIGKILL cannot be ignored or caught, and 200 lies above the
        // range; the failure value differs from SIG_DFL, which is a valid answer.
        EXPECT_EQ(watchsignal(0, SIG_IGN), WATCHSIGNAL_FAILED);
        EXPECT_EQ(watchsignal(SIGKILL, SIG_IGN), WATCHSIGNAL_FAILED);
        EXPECT_EQ(watchsignal(200, SIG_IGN), WATCHSIGNAL_FAILED);
    });
    EXPECT_CHILD_OK(child);
}

TEST(SocketShim, ReuseAddressKeepAliveAndCloseOnExec)
{
    int s = qxsock__socket();
    ASSERT_GE(s, 0);
    EXPECT_EQ(qxsock___reuseaddr(s), 0);
    EXPECT_EQ(qxsock___keepalive(s), 0);
    // Starting from 0 makes sure that the 1 checked below was read from the socket.
    int on = 0;
    socklen_t len = sizeof on;
    ASSERT_EQ(getsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &on, &len), 0);
    EXPECT_EQ(on, 1);
    EXPECT_EQ(qxsock___closeonexec(s), 0);
    // Close-on-exec belongs to the descriptor and not to the open file, hence F_GETFD where the
    // flags above use F_GETFL.
    EXPECT_TRUE(fcntl(s, F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(qxsock__closesocket(s), 0);
    // A closed socket: setsockopt fails and the error number is the answer.
    EXPECT_EQ(qxsock___reuseaddr(s), EBADF);
    qxsock__setlasterror(EAGAIN);
    EXPECT_EQ(qxsock__getlasterror(), EAGAIN);
    EXPECT_EQ(qxsock__htons(0x1234), htons(0x1234));
    // The round trip gives the value back on machines of either byte order.
    EXPECT_EQ(qxsock__ntohl(qxsock__htonl(0x01020304u)), 0x01020304u);
}

} // namespace
