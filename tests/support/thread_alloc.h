// An allocator pair that watches one thread: it counts the blocks that
// thread has allocated and not yet released, and can fail that thread's
// calls from the N-th on. Calls from other threads (the library's own
// background threads) are served and neither counted nor failed, so that
// counts and failures stay deterministic.
#ifndef VELOTRIX_TESTS_SUPPORT_THREAD_ALLOC_H
#define VELOTRIX_TESTS_SUPPORT_THREAD_ALLOC_H

#include <cstdint>

namespace testsupport {

// The calling thread becomes the watched one; counts start afresh and no
// call fails.
void watch_this_thread();
// Blocks the watched thread holds, and its allocate calls so far.
int64_t watched_live();
int64_t watched_calls();
// The watched thread's allocate calls from the n-th on (counted from the
// start) fail; 0: none fails.
void fail_watched_from(int64_t n);

void *watched_allocate(uint64_t size);
void watched_release(void *memory);

} // namespace testsupport

#endif
