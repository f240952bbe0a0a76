/*
 * Wraps malloc and free in shared atomic counters and makes chosen allocate calls return NULL.
 */
#include "support/alloc.h"

#include <cstdlib>

namespace testsupport {

AllocStats &alloc_stats()
{
    static AllocStats stats;
    return stats;
}

void reset_alloc(int64_t fail_at, bool fail_after)
{
    AllocStats &s = alloc_stats();
    // Failing is switched off first and the new limit set last, so the counters change while no
    // call is due to fail.
    s.fail_at = 0;
    s.calls = 0;
    s.live = 0;
    s.largest = 0;
    s.fail_after = fail_after;
    s.fail_at = fail_at;
}

void *test_allocate(uint64_t size)
{
    AllocStats &s = alloc_stats();
    const int64_t call = ++s.calls;
    for (int64_t seen = s.largest; static_cast<int64_t>(size) > seen && !s.largest.compare_exchange_weak(seen, static_cast<int64_t>(size));) {
    }
    const int64_t fail_at = s.fail_at;
    // With fail_at 3, call 3 fails alone, or with fail_after calls 3, 4 and on.
    if (fail_at > 0 && (call == fail_at || (s.fail_after && call > fail_at)))
        return nullptr;
    // malloc(0) may return NULL, which would look like a failure.
    void *p = std::malloc(size ? size : 1);
    if (p)
        s.live++;
    return p;
}

void test_release(void *memory)
{
    if (!memory)
        return;
    alloc_stats().live--;
    std::free(memory);
}

allocator_pair test_allocator() { return allocator_pair{test_allocate, test_release}; }

} // namespace testsupport
