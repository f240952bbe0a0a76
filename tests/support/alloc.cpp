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
    s = AllocStats{};
    s.fail_at = fail_at;
    s.fail_after = fail_after;
}

void *test_allocate(uint64_t size)
{
    AllocStats &s = alloc_stats();
    s.calls++;
    if (s.fail_at > 0 && (s.calls == s.fail_at || (s.fail_after && s.calls > s.fail_at)))
        return nullptr;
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
