/*
 * Forks, runs a test body in the child and polls from the parent until the child ends or the time
 * limit passes. The raw wait status and the timeout flag are kept in a ChildResult, whose methods
 * decode them on demand.
 */
#include "support/child.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {

// A timed-out child counts as neither exited nor signaled, although its status normally shows the
// SIGKILL.
bool ChildResult::exited() const { return !timed_out && WIFEXITED(status); }
int ChildResult::exit_code() const { return exited() ? WEXITSTATUS(status) : -1; }
bool ChildResult::signaled() const { return !timed_out && WIFSIGNALED(status); }
int ChildResult::signal() const { return signaled() ? WTERMSIG(status) : 0; }

std::string ChildResult::describe() const
{
    if (timed_out)
        return "child timed out";
    if (exited())
        return "child exited with status " + std::to_string(exit_code());
    if (signaled())
        return "child killed by signal " + std::to_string(signal());
    return "child ended with wait status " + std::to_string(status);
}

static long now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

ChildResult run_in_child(const std::function<int()> &body, int timeout_ms)
{
    // Output still buffered here would be copied into the child and printed twice.
    std::fflush(nullptr);
    ChildResult result;
    pid_t pid = fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork failed";
        // On Linux -1 decodes as neither an exit nor a signal, so describe() reports the raw
        // status.
        result.status = -1;
        return result;
    }
    if (pid == 0) {
        int code = body();
        if (::testing::Test::HasFailure())
            code = code ? code : 1;
        std::fflush(nullptr);
        // _exit skips the exit handlers and static destructors inherited from the test runner,
        // hence the flush by hand.
        _exit(code);
    }
    long deadline = now_ms() + timeout_ms;
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            result.status = status;
            return result;
        }
        if (r < 0 && errno != EINTR) {
            result.status = -1;
            return result;
        }
        if (now_ms() > deadline) {
            kill(pid, SIGKILL);
            // This wait blocks until the killed child is reaped, so no zombie is left.
            waitpid(pid, &status, 0);
            result.status = status;
            result.timed_out = true;
            return result;
        }
        usleep(1000);
    }
}

ChildResult run_in_child_void(const std::function<void()> &body, int timeout_ms)
{
    return run_in_child([&] { body(); return 0; }, timeout_ms);
}

} // namespace testsupport
