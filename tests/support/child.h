// Runs a piece of a test in a forked child, so that signal actions, forks and
// other process-wide changes never touch the test runner itself.
#ifndef VELOTRIX_TESTS_SUPPORT_CHILD_H
#define VELOTRIX_TESTS_SUPPORT_CHILD_H

#include <functional>
#include <string>

namespace testsupport {

// The child's end as waitpid reports it.
struct ChildResult {
    int status = 0;          // raw wait status
    bool timed_out = false;  // the child was killed after the time limit
    bool exited() const;
    int exit_code() const;   // -1 unless exited()
    bool signaled() const;
    int signal() const;      // 0 unless signaled()
    std::string describe() const;
};

// Forks; the child runs `body` and exits with its return value (0 when it
// returns normally). A failed gtest assertion inside the child makes it exit
// with 1, with the failure printed on standard error. The parent waits at
// most `timeout_ms` and then kills the child with SIGKILL.
ChildResult run_in_child(const std::function<int()> &body, int timeout_ms = 30000);

// Convenience for bodies that only use gtest assertions.
ChildResult run_in_child_void(const std::function<void()> &body, int timeout_ms = 30000);

} // namespace testsupport

// Asserts that a child body ran to a normal exit with status 0.
// The argument is evaluated once, so it may be the run_in_child call itself.
#define EXPECT_CHILD_OK(result)                                                        \
    do {                                                                               \
        const ::testsupport::ChildResult child_result_ = (result);                     \
        EXPECT_TRUE(child_result_.exited() && child_result_.exit_code() == 0)          \
            << child_result_.describe();                                               \
    } while (0)

#endif
