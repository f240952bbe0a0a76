// Object hooks for tests: they go through the counting and failing test
// allocator (tests/support/alloc.h) and remember every pointer they hand out
// and take back. The hooks are process-wide, so the tests that install them
// run in a forked child.
#ifndef VELOTRIX_TESTS_RUNTIME_OBJECT_HOOKS_H
#define VELOTRIX_TESTS_RUNTIME_OBJECT_HOOKS_H

#include "base/qxobject.h"
#include "support/alloc.h"

#include <algorithm>
#include <vector>

namespace runtimetest {

struct HookRecord {
    std::vector<void *> handed_out; // every non-null allocation, in order
    std::vector<void *> taken_back; // every release, in order
};

inline HookRecord &hook_record()
{
    static HookRecord record;
    return record;
}

inline void *recording_allocate(uint64_t size)
{
    void *memory = testsupport::test_allocate(size);
    if (memory)
        hook_record().handed_out.push_back(memory);
    return memory;
}

inline void recording_release(void *memory)
{
    hook_record().taken_back.push_back(memory);
    testsupport::test_release(memory);
}

// Installs the recording hooks with fresh counters; fail_at as reset_alloc.
// The record has room for many pointers, so that recording takes nothing
// from the global heap while a test fails allocations there.
inline void install_recording_hooks(int64_t fail_at = 0, bool fail_after = false)
{
    hook_record() = HookRecord{};
    hook_record().handed_out.reserve(1 << 16);
    hook_record().taken_back.reserve(1 << 16);
    testsupport::reset_alloc(fail_at, fail_after);
    QXMemoryAllocator::QXObject::SetAllocators(recording_allocate, recording_release);
}

// Every pointer handed out was taken back exactly once, and nothing else was.
inline bool every_allocation_released()
{
    std::vector<void *> out = hook_record().handed_out, back = hook_record().taken_back;
    std::sort(out.begin(), out.end());
    std::sort(back.begin(), back.end());
    return out == back && testsupport::alloc_stats().live == 0;
}

} // namespace runtimetest

#endif
