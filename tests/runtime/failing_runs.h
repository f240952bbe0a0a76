// Runs an operation again and again with one allocation failing: the first
// in the first run, the second in the second, and so on, until a run goes
// through. `arm(n)` makes the n-th allocation from now fail (0 disarms);
// after each failed run, disarmed, `check` gets the message of the
// QXOutOfMemoryException it threw. Anything else thrown fails the test.
// Answers the number of failed runs.
#ifndef VELOTRIX_TESTS_RUNTIME_FAILING_RUNS_H
#define VELOTRIX_TESTS_RUNTIME_FAILING_RUNS_H

#include "global_new.h"
#include "runtime/QXExceptions/exceptions.h"
#include "support/alloc.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <typeinfo>

namespace runtimetest {

// The arms: the global operator new (global_new.h), and the test allocator
// behind the object hooks (object_hooks.h), counted from now.
inline void arm_global_new(int64_t n)
{
    fail_global_new_at(n);
}

inline void arm_object_hooks(int64_t n)
{
    testsupport::alloc_stats().fail_at = n ? testsupport::alloc_stats().calls + n : 0;
}

inline int64_t failing_runs(const std::function<void(int64_t)> &arm, const std::function<void()> &operation,
                            const std::function<void(const std::string &)> &check, int64_t limit = 1000)
{
    for (int64_t n = 1; n <= limit; ++n) {
        std::string message;
        arm(n);
        try {
            operation();
            arm(0);
            return n - 1;
        } catch (const QXExceptions::QXOutOfMemoryException &e) {
            message = e.message;
        } catch (const QXExceptions::QXException &e) {
            arm(0);
            ADD_FAILURE() << "run " << n << " threw " << typeid(e).name() << ": " << e.message;
            return n;
        } catch (const std::exception &e) {
            arm(0);
            ADD_FAILURE() << "run " << n << " threw " << e.what();
            return n;
        }
        arm(0);
        SCOPED_TRACE("allocation " + std::to_string(n) + " failed: " + message);
        check(message);
    }
    ADD_FAILURE() << "no run went through in " << limit;
    return limit;
}

} // namespace runtimetest

#endif
