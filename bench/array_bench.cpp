// Arrays of 1 KiB to 8 MiB (1 Mi doubles) through a loopback link: QXPutReal64Array and
// QXGetReal64Array in the array form with one packed run; the same put read
// back with the engine's calls into one buffer (block copy), against
// two memcpy calls of the same bytes; a run of 32-bit integers read as
// doubles (block conversion); and the nested form, one token per leaf.
#include "link/values/array_engine.h"
#include "link/env/environment.h"
#include "link/session/opening.h"
#include "link/env/parameters.h"
#include "link/tokens/token_reader.h"
#include "link/velotrix.h"

#include "bench/counting_copy.h"
#include "bench/loopback.h"
#include "bench/memcpy_baseline.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Arrays of 1 KiB, 64 KiB, 1 MiB and 8 MiB (1 Mi doubles).
#define ARRAY_SIZES(name) BENCHMARK(name)->ArgName("bytes")->Arg(1 << 10)->Arg(64 << 10)->Arg(1 << 20)->Arg(8 << 20)

const char *const kArraysAndRuns = "VeloTrix 4 -numericsid boxer -tokens 33,98,100,102,116,118,120 -decoders 458752";
const char *const kNestedOnly = "VeloTrix 4 -numericsid boxer -tokens 33,98,100,102,116,118,120 -decoders 196608";

// Reads one array of leaves of code into out with the engine, as the list
// calls do: a state on the stack, its heads in a queue of their own.
bool read_back(link_record *link, void *out, int64_t code, int64_t leaves)
{
    read_stream *stream = qxlink_read_stream(link);
    array_state state;
    std::memset(&state, 0, sizeof state);
    int error = 0;
    qxqueue *heads = qxqueue_new(link->core->queue_memory, nullptr, 0, nullptr, &error);
    state.depth = 1;
    state.heads_queue = heads;
    int64_t dims[1] = {0};
    int64_t odometer[1] = {0};
    state.dims = dims;
    state.odometer = odometer;
    state.level_marks = state.inline_marks;
    int64_t type = 0;
    bool ok = QXGetRawArrayType_(nullptr, nullptr, nullptr, stream, link->device, &link->queues, &state, &type) == 0 &&
              QXGetArrayDimensions_(stream, &state) == 0 && dims[0] == leaves;
    int64_t n = leaves;
    ok = ok && QXGetBinaryNumberArrayData_(stream, link->device, &link->queues, &state, out, code, &n) == 0 && n == 0;
    QXReleaseArrayState0_(&state);
    qxqueue_destroy(heads);
    return ok;
}

template <typename T> void array_through_link(benchmark::State &state, const char *features, int64_t read_code)
{
    Loopback lb(features);
    if (!lb.link) {
        state.SkipWithError("no loopback link");
        return;
    }
    const int leaves = static_cast<int>(state.range(0) / static_cast<int64_t>(sizeof(T)));
    std::vector<T> data(static_cast<size_t>(leaves));
    for (int i = 0; i < leaves; ++i)
        data[static_cast<size_t>(i)] = static_cast<T>(i % 1000);
    std::vector<double> back(static_cast<size_t>(leaves));
    const int dims[1] = {leaves};
    const int64_t before = bench_allocations().load();
    for (auto _ : state) {
        bool ok;
        if constexpr (sizeof(T) == 8)
            ok = QXPutReal64Array(lb.link, data.data(), dims, nullptr, 1) == 1;
        else
            ok = QXPutInteger32Array(lb.link, data.data(), dims, nullptr, 1) == 1;
        if (!ok || !read_back(lb.link, back.data(), read_code, leaves)) {
            state.SkipWithError("the array did not cross");
            return;
        }
        benchmark::DoNotOptimize(back.data());
    }
    report_allocations(state, before);
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The public pair: QXPutReal64Array, then QXGetReal64Array, which hands out
// its own copy of the leaves, given back with QXReleaseReal64Array.
void BM_Real64ArrayPutAndGet(benchmark::State &state)
{
    Loopback lb(kArraysAndRuns);
    if (!lb.link) {
        state.SkipWithError("no loopback link");
        return;
    }
    const int leaves = static_cast<int>(state.range(0) / static_cast<int64_t>(sizeof(double)));
    std::vector<double> data(static_cast<size_t>(leaves));
    for (int i = 0; i < leaves; ++i)
        data[static_cast<size_t>(i)] = static_cast<double>(i % 1000);
    const int dims[1] = {leaves};
    const int64_t before = bench_allocations().load();
    const counted_copies copies;
    for (auto _ : state) {
        double *back = nullptr;
        int *back_dims = nullptr;
        char **heads = nullptr;
        int depth = 0;
        if (QXPutReal64Array(lb.link, data.data(), dims, nullptr, 1) != 1 ||
            QXGetReal64Array(lb.link, &back, &back_dims, &heads, &depth) != 1 || depth != 1 ||
            back_dims[0] != leaves) {
            state.SkipWithError("the array did not cross");
            return;
        }
        benchmark::DoNotOptimize(back);
        QXReleaseReal64Array(lb.link, back, back_dims, heads, depth);
    }
    report_allocations(state, before);
    copies.report(state, state.range(0));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
ARRAY_SIZES(BM_Real64ArrayPutAndGet);

void BM_Real64ArrayPackedRun(benchmark::State &state) { array_through_link<double>(state, kArraysAndRuns, 0xF6); }
ARRAY_SIZES(BM_Real64ArrayPackedRun);

void BM_Integer32ArrayReadAsReal64(benchmark::State &state)
{
    array_through_link<int>(state, kArraysAndRuns, 0xF6);
}
ARRAY_SIZES(BM_Integer32ArrayReadAsReal64);

void BM_Real64ArrayNested(benchmark::State &state) { array_through_link<double>(state, kNestedOnly, 0xF6); }
ARRAY_SIZES(BM_Real64ArrayNested);

// The raw baseline: the same bytes copied in and out.
void BM_Real64ArrayTwoMemcpy(benchmark::State &state) { run_two_memcpys(state); }
ARRAY_SIZES(BM_Real64ArrayTwoMemcpy);

} // namespace
