// Copies per operation, for the benchmarks that report them: the bytes that
// pass through memcpy while counting is on, divided by the bytes one
// operation carries. The benchmark program defines memcpy itself
// (counting_copy.cpp) and the library's calls reach it; copies that the
// compiler writes inline (small fixed sizes) and memmove are not counted,
// so the figure is a floor that the bulk copies make up.
#ifndef VELOTRIX_BENCH_COUNTING_COPY_H
#define VELOTRIX_BENCH_COUNTING_COPY_H

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>

// The bytes counted so far, and whether calls are counted now.
std::atomic<int64_t> &bench_copied_bytes();
std::atomic<bool> &bench_counting_copies();

// Counts the copies of the operations run while it lives.
struct counted_copies {
    int64_t before = bench_copied_bytes().load();
    counted_copies() { bench_counting_copies().store(true); }
    counted_copies(const counted_copies &) = delete;
    counted_copies &operator=(const counted_copies &) = delete;
    ~counted_copies() { bench_counting_copies().store(false); }

    // Sets the counter "copies_per_op": the bytes copied since the start,
    // per iteration, in units of `payload` bytes.
    void report(benchmark::State &state, int64_t payload) const
    {
        const double copied = static_cast<double>(bench_copied_bytes().load() - before);
        const double per_op = state.iterations() && payload
                                  ? copied / static_cast<double>(state.iterations()) / static_cast<double>(payload)
                                  : 0.0;
        state.counters["copies_per_op"] = benchmark::Counter(per_op);
    }
};

#endif
