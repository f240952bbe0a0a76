// The allocator pair of the benchmarks that report allocations per
// operation: malloc and free, counting the allocate calls of the process.
#ifndef VELOTRIX_BENCH_COUNTING_ALLOC_H
#define VELOTRIX_BENCH_COUNTING_ALLOC_H

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>

inline std::atomic<int64_t> &bench_allocations()
{
    static std::atomic<int64_t> calls{0};
    return calls;
}

inline void *counting_allocate(uint64_t size)
{
    bench_allocations().fetch_add(1, std::memory_order_relaxed);
    return std::malloc(size ? size : 1);
}

inline void counting_release(void *memory) { std::free(memory); }

// Sets the counter "allocs_per_op": the allocate calls since `before`, per
// iteration of the state.
inline void report_allocations(benchmark::State &state, int64_t before)
{
    const double calls = static_cast<double>(bench_allocations().load() - before);
    state.counters["allocs_per_op"] =
        benchmark::Counter(state.iterations() ? calls / static_cast<double>(state.iterations()) : 0.0);
}

#endif
