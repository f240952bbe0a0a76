// A replaced global operator new for the tests of memory that comes from the
// global heap (digit arrays, chunk buffers, working buffers). It serves
// every call from malloc and counts them; a forked child may arm it to fail
// one call. runtime_tests is one program, so unarmed it only passes every
// call through.
#ifndef VELOTRIX_TESTS_RUNTIME_GLOBAL_NEW_H
#define VELOTRIX_TESTS_RUNTIME_GLOBAL_NEW_H

#include <cstdint>

namespace runtimetest {

// Calls of the global operator new so far, failed ones included.
int64_t global_new_calls();
// The n-th call from now fails (a throwing form throws std::bad_alloc, a
// nothrow form answers null), once; 0 disarms. Refused with an abort in the
// test program itself: only a forked child may arm it.
void fail_global_new_at(int64_t n);

} // namespace runtimetest

#endif
