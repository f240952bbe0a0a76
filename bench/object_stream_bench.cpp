// The object stream, which carries every byte a TCP/IP link writes, against
// two plain copies of the same size in the same run.
//   cmake --build build --target bench && ./build/bench/velotrix_bench --benchmark_filter=ObjectStream
#include "base/qxobject.h"
#include "runtime/QXObjectStreams/object_stream.h"

#include "memcpy_baseline.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using Stream = QXObjectStreams::QXObjectStream<char>;

int64_t object_allocations = 0;

void *counting_allocate(uint64_t size)
{
    object_allocations++;
    return std::malloc(size ? size : 1);
}

void counting_release(void *memory)
{
    std::free(memory);
}

// The baseline: what the stream must do at least, a copy in and a copy out.
void BM_ObjectStreamBaselineTwoMemcpys(benchmark::State &state)
{
    run_two_memcpys(state);
}

// All the bytes memcpy'd into put windows, then out of get windows; the
// object allocations (the shared part and one chunk per KiB) are counted.
void BM_ObjectStreamPutThenGet(benchmark::State &state)
{
    const size_t n = static_cast<size_t>(state.range(0));
    std::vector<char> src(n, 0x5A), dst(n);
    const auto saved_allocate = QXMemoryAllocator::QXObject::GetAllocator();
    const auto saved_release = QXMemoryAllocator::QXObject::GetDeallocator();
    QXMemoryAllocator::QXObject::SetAllocators(counting_allocate, counting_release);
    object_allocations = 0;
    for (auto _ : state) {
        Stream stream;
        for (size_t done = 0; done < n;) {
            char *start = stream.PutWindowStart();
            const size_t k = std::min<size_t>(stream.PutWindowEnd() - start, n - done);
            std::memcpy(start, src.data() + done, k);
            stream.ReleasePutWindow(start + k);
            done += k;
        }
        for (size_t done = 0; done < n;) {
            char *start = stream.GetWindowStart();
            const size_t k = static_cast<size_t>(stream.GetWindowEnd() - start);
            std::memcpy(dst.data() + done, start, k);
            stream.ReleaseGetWindow(start + k);
            done += k;
        }
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    QXMemoryAllocator::QXObject::SetAllocators(saved_allocate, saved_release);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
    state.counters["objects_per_KiB"] =
        static_cast<double>(object_allocations) / static_cast<double>(state.iterations()) / (n / 1024.0);
}

BENCHMARK(BM_ObjectStreamBaselineTwoMemcpys)->ArgName("bytes")->Arg(1 << 20)->Arg(64 << 20);
BENCHMARK(BM_ObjectStreamPutThenGet)->ArgName("bytes")->Arg(1 << 20)->Arg(64 << 20);

} // namespace
