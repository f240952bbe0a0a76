// Allocators for tests: one that counts what is live, and one that fails at
// the N-th call. Both are plain functions usable as an allocator pair.
#ifndef VELOTRIX_TESTS_SUPPORT_ALLOC_H
#define VELOTRIX_TESTS_SUPPORT_ALLOC_H

#include "base/alloc.h"

#include <atomic>
#include <cstdint>

namespace testsupport {

// Process-wide counters of the test allocator. Tests in one program run one
// at a time, but the library's own threads (the named-object watch thread,
// device threads) may allocate through it too, so the counters are atomic.
struct AllocStats {
    std::atomic<int64_t> calls{0};       // allocate calls, failed ones included
    std::atomic<int64_t> live{0};        // blocks handed out and not yet released
    std::atomic<int64_t> fail_at{0};     // the allocate call (1-based) that fails; 0 never
    std::atomic<bool> fail_after{false}; // every call from fail_at on fails
    std::atomic<int64_t> largest{0};     // the largest size asked for
};

AllocStats &alloc_stats();

// Resets the counters; fail_at 0 means never fail.
void reset_alloc(int64_t fail_at = 0, bool fail_after = false);

void *test_allocate(uint64_t size);
void test_release(void *memory);

// The pair as records take it.
allocator_pair test_allocator();

} // namespace testsupport

#endif
