// The benchmark program's memcpy: counts the bytes while counting is on
// (counting_copy.h) and hands the copy to memmove, which serves
// non-overlapping ranges as well. This file is built without the compiler's
// built-in string functions, so that the call stays a call to memmove.
#include "bench/counting_copy.h"

#include <cstddef>
#include <cstring>

std::atomic<int64_t> &bench_copied_bytes()
{
    static std::atomic<int64_t> bytes{0};
    return bytes;
}

std::atomic<bool> &bench_counting_copies()
{
    static std::atomic<bool> on{false};
    return on;
}

// A sanitizer build keeps the sanitizer's own memcpy: copies read 0 there.
#ifndef __SANITIZE_ADDRESS__
extern "C" void *memcpy(void *__restrict to, const void *__restrict from, size_t count) noexcept
{
    if (bench_counting_copies().load(std::memory_order_relaxed))
        bench_copied_bytes().fetch_add(static_cast<int64_t>(count), std::memory_order_relaxed);
    return memmove(to, from, count);
}
#endif
