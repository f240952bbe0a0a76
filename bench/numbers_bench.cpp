// Numbers put and got in pairs through a loopback link: integers and reals
// as machine numbers, and as text for a peer that reads no machine numbers.
// The raw baseline is the integer-token benchmark of token_bench.cpp
// (BM_IntegerTokensPutAndGot and its plain loop), measured in the same run.
#include "link/env/environment.h"
#include "link/values/numbers.h"
#include "link/session/opening.h"
#include "link/env/parameters.h"

#include "bench/loopback.h"

#include <benchmark/benchmark.h>

#include <cstdint>

namespace {

constexpr int kBatch = 1024;

// A peer without "-tokens": every number crosses as text.
const char *const kTextPeer = "VeloTrix 4 -decoders 65536";

// A batch of puts, then the batch of gets, as the raw token baseline does.
template <typename Put, typename Get>
void run_pairs(benchmark::State &state, const char *features, Put put, Get get)
{
    Loopback lb(features);
    if (!lb.link) {
        state.SkipWithError("no loopback link");
        return;
    }
    int64_t sum = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i)
            put(lb.link, i);
        for (int i = 0; i < kBatch; ++i)
            sum += get(lb.link);
    }
    benchmark::DoNotOptimize(sum);
    if (QXError(lb.link) != 0)
        state.SkipWithError("a put or get failed");
    state.SetItemsProcessed(state.iterations() * kBatch);
}

void put_integer(link_record *link, int i) { QXPutInteger(link, i); }
int64_t get_integer(link_record *link)
{
    int v = 0;
    QXGetInteger(link, &v);
    return v;
}

void put_real(link_record *link, int i) { QXPutReal(link, i * 0.25); }
int64_t get_real(link_record *link)
{
    double v = 0;
    QXGetReal(link, &v);
    return static_cast<int64_t>(v);
}

void BM_PutIntegerGetInteger(benchmark::State &state) { run_pairs(state, nullptr, put_integer, get_integer); }
BENCHMARK(BM_PutIntegerGetInteger);

void BM_PutRealGetReal(benchmark::State &state) { run_pairs(state, nullptr, put_real, get_real); }
BENCHMARK(BM_PutRealGetReal);

void BM_PutIntegerGetIntegerAsText(benchmark::State &state) { run_pairs(state, kTextPeer, put_integer, get_integer); }
BENCHMARK(BM_PutIntegerGetIntegerAsText);

void BM_PutRealGetRealAsText(benchmark::State &state) { run_pairs(state, kTextPeer, put_real, get_real); }
BENCHMARK(BM_PutRealGetRealAsText);

} // namespace
