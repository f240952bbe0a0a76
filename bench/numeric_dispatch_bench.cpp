// Array conversions through the numeric dispatch, against a raw memcpy of
// the same bytes measured in the same run.
#include "link/values/numeric_env.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace {

// Times qxne__dispatch converting 4096 elements per call, for five pairs of source and destination
// codes that share one helper, beside a plain copy of 32768 bytes. Buffers are filled before the
// timed loop, so only the conversion or copy is measured.
constexpr int64_t kElements = 4096;

void BM_NumericDispatchBaselineMemcpy(benchmark::State &state)
{
    std::vector<unsigned char> src(kElements * 8, 1), dst(kElements * 8);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), src.size());
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(src.size()));
}
BENCHMARK(BM_NumericDispatchBaselineMemcpy);

void convert(benchmark::State &state, int s, int d, size_t src_size, size_t dst_size)
{
    std::vector<unsigned char> src(kElements * src_size, 0), dst(kElements * dst_size);
    // Only the first byte of each element is set, and it wraps at 256: with 4-byte elements it
    // runs 0, 4, ... 252, then 0 again at element 64.
    for (size_t i = 0; i < src.size(); i += src_size)
        src[i] = static_cast<unsigned char>(i); // small values that every code holds
    // The destination code sits above the source code: s = 0xE4 and d = 0xE2 give 0xE2E4.
    uint64_t op = (static_cast<uint64_t>(d) << 8) | static_cast<uint64_t>(s);
    for (auto _ : state) {
        // Passed by address, so it is set afresh for each call.
        int64_t count = kElements;
        benchmark::DoNotOptimize(qxne__dispatch(op, dst.data(), src.data(), &count));
        benchmark::DoNotOptimize(dst.data());
    }
    // Source bytes are counted, so 4-byte to 2-byte elements report 16384 per iteration, not 8192.
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(src.size()));
}

// The sizes must match the codes, since they alone set the buffer lengths.
void BM_NumericDispatchSameCodeDoubles(benchmark::State &state) { convert(state, 0xF6, 0xF6, 8, 8); }
void BM_NumericDispatchDoublesToBigEndian(benchmark::State &state) { convert(state, 0xF6, 0xB6, 8, 8); }
void BM_NumericDispatchIntsToShorts(benchmark::State &state) { convert(state, 0xE4, 0xE2, 4, 2); }
void BM_NumericDispatchIntsToDoubles(benchmark::State &state) { convert(state, 0xE4, 0xF6, 4, 8); }
void BM_NumericDispatchDoublesToInts(benchmark::State &state) { convert(state, 0xF6, 0xE4, 8, 4); }
BENCHMARK(BM_NumericDispatchSameCodeDoubles);
BENCHMARK(BM_NumericDispatchDoublesToBigEndian);
BENCHMARK(BM_NumericDispatchIntsToShorts);
BENCHMARK(BM_NumericDispatchIntsToDoubles);
BENCHMARK(BM_NumericDispatchDoublesToInts);

} // namespace
