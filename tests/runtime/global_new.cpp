/*
 * Replaces the global operator new and delete with versions over malloc and free that count
 * allocations and can make a chosen one fail. The forms of new share one counter through allocate;
 * a null from it becomes bad_alloc in the throwing forms and is returned as it is by the others.
 */
#include "global_new.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <unistd.h>

namespace runtimetest {

namespace {

std::atomic<int64_t> calls{0};
std::atomic<int64_t> failing_call{0}; // the call number that fails; 0 none
// A forked child inherits this value but has another pid, which is how arming tells them apart.
const pid_t test_program = getpid();

void *allocate(std::size_t size) noexcept
{
    const int64_t n = ++calls;
    int64_t armed = n;
    // Swapping in 0 makes the failure happen once. With 5 calls made, arming 2 stores 7, and the
    // eighth call succeeds again.
    if (failing_call.load() == n && failing_call.compare_exchange_strong(armed, 0))
        return nullptr;
    // malloc(0) may return null, which would look like a failure.
    return std::malloc(size ? size : 1);
}

} // namespace

int64_t global_new_calls()
{
    return calls.load();
}

void fail_global_new_at(int64_t n)
{
    if (getpid() == test_program) {
        std::fputs("fail_global_new_at: only a forked child may arm the global operator new\n", stderr);
        std::abort();
    }
    failing_call.store(n ? calls.load() + n : 0);
}

} // namespace runtimetest

void *operator new(std::size_t size)
{
    if (void *memory = runtimetest::allocate(size))
        return memory;
    throw std::bad_alloc();
}

void *operator new[](std::size_t size)
{
    return ::operator new(size);
}

void *operator new(std::size_t size, const std::nothrow_t &) noexcept
{
    return runtimetest::allocate(size);
}

void *operator new[](std::size_t size, const std::nothrow_t &) noexcept
{
    return runtimetest::allocate(size);
}

void operator delete(void *memory) noexcept
{
    std::free(memory);
}

void operator delete[](void *memory) noexcept
{
    std::free(memory);
}

void operator delete(void *memory, std::size_t) noexcept
{
    std::free(memory);
}

void operator delete[](void *memory, std::size_t) noexcept
{
    std::free(memory);
}

void operator delete(void *memory, const std::nothrow_t &) noexcept
{
    std::free(memory);
}

void operator delete[](void *memory, const std::nothrow_t &) noexcept
{
    std::free(memory);
}
