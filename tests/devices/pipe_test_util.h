// Small helpers of the pipe device tests: raw pipe ends with bounded reads,
// files named after the test's process, waiting for children.
#ifndef VELOTRIX_TESTS_DEVICES_PIPE_TEST_UTIL_H
#define VELOTRIX_TESTS_DEVICES_PIPE_TEST_UTIL_H

#include "tests/devices/link_calls.h"
#include "tests/devices/pipe_link.h"

#include "base/child_table.h"
#include "link/session/link_record.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace pipetest {

inline std::string helper() { return PIPE_HELPER_PATH; }

// A pipe whose ends close with the object (unless taken).
struct raw_pipe {
    int read = -1;
    int write = -1;
    raw_pipe()
    {
        int fds[2];
        if (pipe(fds) == 0) {
            read = fds[0];
            write = fds[1];
        }
    }
    ~raw_pipe()
    {
        if (read >= 0)
            close(read);
        if (write >= 0)
            close(write);
    }
    raw_pipe(const raw_pipe &) = delete;
    raw_pipe &operator=(const raw_pipe &) = delete;
};

// Standard input becomes the read end of to_device and standard output the
// write end of from_device, so that a device taking descriptors 0 and 1
// talks to the test over the other two ends.
inline void standard_descriptors_on(raw_pipe &to_device, raw_pipe &from_device)
{
    ASSERT_EQ(dup2(to_device.read, 0), 0);
    ASSERT_EQ(dup2(from_device.write, 1), 1);
    close(to_device.read);
    close(from_device.write);
    to_device.read = from_device.write = -1;
}

// n bytes from the seed, one in five a backslash.
inline std::string payload_of(size_t n, unsigned seed)
{
    std::mt19937 random(seed);
    std::string bytes(n, '\0');
    for (char &c : bytes)
        c = random() % 5 == 0 ? '\\' : static_cast<char>(random());
    return bytes;
}

inline bool write_all(int fd, const std::string &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Reads n bytes, giving up after timeout_ms without input (what came is
// returned).
inline std::string read_exactly(int fd, size_t n, int timeout_ms = 5000)
{
    std::string got;
    while (got.size() < n) {
        pollfd entry{fd, POLLIN, 0};
        int r = poll(&entry, 1, timeout_ms);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        char buffer[4096];
        ssize_t k = ::read(fd, buffer, std::min(sizeof buffer, n - got.size()));
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            break;
        got.append(buffer, static_cast<size_t>(k));
    }
    return got;
}

// True when nothing can be read from fd within timeout_ms (end of file
// counts as something).
inline bool nothing_to_read(int fd, int timeout_ms = 50)
{
    pollfd entry{fd, POLLIN, 0};
    return poll(&entry, 1, timeout_ms) == 0;
}

// A path in /tmp carrying the process id.
inline std::string temp_path(const std::string &tag)
{
    return "/tmp/pipe_test_" + std::to_string(getpid()) + "_" + tag;
}

inline void write_file(const std::string &path, const std::string &text, mode_t mode)
{
    FILE *f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(text.c_str(), f);
    std::fclose(f);
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

inline std::string read_file(const std::string &path)
{
    std::string text;
    FILE *f = std::fopen(path.c_str(), "r");
    if (!f)
        return text;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
        text.append(buffer, n);
    std::fclose(f);
    return text;
}

// Waits for the child to end and collects it: its wait status, or -1 after
// timeout_ms.
inline int wait_child(pid_t pid, int timeout_ms = 10000)
{
    auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return status;
        if (r < 0 && errno != EINTR)
            return -1;
        if (std::chrono::steady_clock::now() > give_up)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// True when the child has been collected (by someone) within timeout_ms.
inline bool collected_soon(pid_t pid, int timeout_ms = 5000)
{
    auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < give_up) {
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

inline void ignore_sigio()
{
    struct sigaction action{};
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    sigaction(SIGIO, &action, nullptr);
}

// The launched child of a link, from its information answer.
inline pid_t child_of(pipelink::link &l)
{
    int32_t pid = 0;
    int64_t size = sizeof pid;
    if (l.call(QXDEVICE_INFO_GET_CHILD_PID, &pid, &size) != 0)
        return -1;
    return pid;
}

// The pipe device behind a link opened on it.
inline pipe_device *transport_of(link_record *link)
{
    if (!link || !link->device || link->device->function != pipe_main)
        return nullptr;
    return *static_cast<pipe_device **>(link->device->context);
}

// The child table of the world that launched the link's child.
inline qxchild_table *children_of(qxlink::link &l)
{
    pipe_device *device = transport_of(l.handle);
    return device && device->world ? device->world->children : nullptr;
}

// How a launched child ended, as its world recorded it. In a devices-on
// environment the world's SIGCHLD handler collects the child; a SIGCHLD
// that came while another thread changed the table is made up for here.
struct child_end {
    int state = -1; // QXCHILD_EXITED or QXCHILD_KILLED; -1 when it did not end in time
    int value = -1; // exit code or signal
    bool exited_with(int code) const { return state == QXCHILD_EXITED && value == code; }
};

inline child_end await_child_end(qxchild_table *children, pid_t pid, int timeout_ms = 10000)
{
    child_end end;
    auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < give_up) {
        int state = qxchild_get_pid_status(children, pid);
        if (state == QXCHILD_EXITED || state == QXCHILD_KILLED) {
            end.state = state;
            end.value = qxchild_get_stop_value(children, pid);
            return end;
        }
        if (state < 0)
            return end;
        qxchild_wait_for_pid(children);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return end;
}

// The number of open descriptors of this process.
inline int open_descriptor_count()
{
    int count = 0;
    for (int fd = 0; fd < 1024; ++fd)
        if (fcntl(fd, F_GETFD) >= 0)
            ++count;
    return count;
}

} // namespace pipetest

#endif
