// The raw baseline of the benchmarks that move bytes in and out of a
// buffer: what they must do at least, a copy in and a copy out of
// state.range(0) bytes through a middle buffer.
#ifndef VELOTRIX_BENCH_MEMCPY_BASELINE_H
#define VELOTRIX_BENCH_MEMCPY_BASELINE_H

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

inline void run_two_memcpys(benchmark::State &state)
{
    const size_t n = static_cast<size_t>(state.range(0));
    std::vector<uint8_t> src(n, 0x5A), mid(n), dst(n);
    for (auto _ : state) {
        std::memcpy(mid.data(), src.data(), n);
        benchmark::ClobberMemory();
        std::memcpy(dst.data(), mid.data(), n);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

#endif
