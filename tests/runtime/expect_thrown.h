// Expects an operation to throw a member E of the exception family with
// exactly the given message.
#ifndef VELOTRIX_TESTS_RUNTIME_EXPECT_THROWN_H
#define VELOTRIX_TESTS_RUNTIME_EXPECT_THROWN_H

#include "runtime/QXExceptions/exceptions.h"

#include <gtest/gtest.h>

#include <functional>
#include <typeinfo>

namespace runtimetest {

template <class E>
void expect_thrown(const char *message, const std::function<void()> &operation)
{
    try {
        operation();
        ADD_FAILURE() << "nothing thrown, wanted \"" << message << "\"";
    } catch (const E &e) {
        EXPECT_EQ(e.message, message);
    } catch (const QXExceptions::QXException &e) {
        ADD_FAILURE() << "wanted " << typeid(E).name() << ", got " << typeid(e).name() << ": " << e.message;
    }
}

} // namespace runtimetest

#endif
