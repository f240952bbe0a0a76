// Byte queue throughput against plain memcpy in the same run.
//   cmake --build build --target bench && ./build/bench/velotrix_bench --benchmark_filter=Queue
#include "link/bytes/queue.h"

#include "bench/counting_alloc.h"
#include "memcpy_baseline.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// The queue gets its memory through the counting hooks, so the benchmarks can read its allocations
// from bench_allocations(). The caller owns the result and ends it with qxqueue_destroy.
qxqueue *new_queue()
{
    int error = 0;
    return qxqueue_new_with_allocators(counting_allocate, counting_release, nullptr, 0, nullptr, &error);
}

// The baseline: one copy of the same size.
void BM_QueueBaselineMemcpy(benchmark::State &state)
{
    const size_t n = static_cast<size_t>(state.range(0));
    std::vector<uint8_t> src(n, 0x5A), dst(n);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), n);
        // Nothing reads dst, so without this and the clobber the compiler could drop the copy.
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

// What a queue must do at least: copy in, then copy out.
void BM_QueueBaselineTwoMemcpys(benchmark::State &state)
{
    run_two_memcpys(state);
}

void BM_QueuePutnGetn(benchmark::State &state)
{
    const int64_t n = state.range(0);
    std::vector<uint8_t> src(static_cast<size_t>(n), 0x5A), dst(static_cast<size_t>(n));
    qxqueue *q = new_queue();
    // Taken after new_queue, so allocations made while creating the queue stay out of the counts.
    const int64_t before = bench_allocations().load();
    for (auto _ : state) {
        if (qxqueue_putn(q, src.data(), n) != n || qxqueue_getn(q, dst.data(), n) != n)
            state.SkipWithError("queue failed");
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    // Each byte goes in and out but counts once, as in the memcpy baseline, so the rates compare
    // directly.
    state.SetBytesProcessed(state.iterations() * n);
    // With n = 65536, one allocation per iteration gives 1024 / 65536, about 0.016.
    state.counters["allocs_per_KiB"] = benchmark::Counter(
        static_cast<double>(bench_allocations().load() - before) * 1024.0 / static_cast<double>(state.iterations() * n));
    report_allocations(state, before);
    qxqueue_destroy(q);
}

// One byte at a time: put a block's worth, then get it back.
void BM_QueuePutcGetc(benchmark::State &state)
{
    constexpr int kBytes = 4096;
    qxqueue *q = new_queue();
    const int64_t before = bench_allocations().load();
    int64_t sum = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBytes; i++)
            qxqueue_putc(q, i);
        for (int i = 0; i < kBytes; i++)
            sum += qxqueue_getc(q);
    }
    // Using the sum once after the loop keeps the results of the gets alive.
    benchmark::DoNotOptimize(sum);
    const int64_t ops = state.iterations() * kBytes * 2;
    // Rate and invert together give seconds per call: 8192 calls in 8.192 microseconds show as 1
    // ns.
    state.counters["per_op"] = benchmark::Counter(static_cast<double>(ops),
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    // Divides by bytes, not calls, since a put and a get handle the same byte.
    state.counters["allocs_per_byte"] =
        benchmark::Counter(static_cast<double>(bench_allocations().load() - before) /
                           static_cast<double>(state.iterations() * kBytes));
    qxqueue_destroy(q);
}

} // namespace

// The block benchmarks share the sizes 65536 and 1048576, so their rows can be compared.
BENCHMARK(BM_QueueBaselineMemcpy)->ArgName("bytes")->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(BM_QueueBaselineTwoMemcpys)->ArgName("bytes")->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(BM_QueuePutnGetn)->ArgName("bytes")->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(BM_QueuePutcGetc);
