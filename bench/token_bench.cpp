// Raw integer tokens through a loopback link, one token at a time, against a
// plain loop that writes the same bytes into a buffer and reads them back.
#include "link/env/environment.h"
#include "link/session/opening.h"
#include "link/env/parameters.h"
#include "link/tokens/token_reader.h"
#include "link/tokens/token_writer.h"

#include "bench/loopback.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

constexpr int kBatch = 1024;
constexpr int kTokenBytes = 6; // 0xE4, four bytes, newline

void BM_IntegerTokensPutAndGot(benchmark::State &state)
{
    Loopback lb;
    if (!lb.link) {
        state.SkipWithError("no loopback link");
        return;
    }
    link_record *link = lb.link;
    int32_t sum = 0;
    for (auto _ : state) {
        for (int32_t i = 0; i < kBatch; ++i) {
            QXPutType(link, 0xE4);
            QXPutRawSize(link, 4);
            QXPutRawData(link, reinterpret_cast<const unsigned char *>(&i), 4);
        }
        for (int i = 0; i < kBatch; ++i) {
            int n = 0;
            int32_t v = 0;
            QXGetNextRaw(link);
            QXRawBytesToGet(link, &n);
            QXGetRawData(link, reinterpret_cast<unsigned char *>(&v), 4, &n);
            sum += v;
        }
    }
    benchmark::DoNotOptimize(sum);
    if (QXError(link) != 0)
        state.SkipWithError("a put or get failed");
    state.SetItemsProcessed(state.iterations() * kBatch);
    state.SetBytesProcessed(state.iterations() * kBatch * kTokenBytes);
}
BENCHMARK(BM_IntegerTokensPutAndGot);

// The same bytes written into a buffer and read back, by a plain loop.
void BM_IntegerTokensPlainLoop(benchmark::State &state)
{
    std::vector<uint8_t> buffer(static_cast<size_t>(kBatch) * kTokenBytes);
    int32_t sum = 0;
    for (auto _ : state) {
        uint8_t *p = buffer.data();
        for (int32_t i = 0; i < kBatch; ++i) {
            *p++ = 0xE4;
            std::memcpy(p, &i, 4);
            p += 4;
            *p++ = '\n';
        }
        benchmark::ClobberMemory();
        const uint8_t *q = buffer.data();
        for (int i = 0; i < kBatch; ++i) {
            if (*q++ != 0xE4)
                break;
            int32_t v;
            std::memcpy(&v, q, 4);
            q += 4;
            if (*q++ != '\n')
                break;
            sum += v;
        }
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations() * kBatch);
    state.SetBytesProcessed(state.iterations() * kBatch * kTokenBytes);
}
BENCHMARK(BM_IntegerTokensPlainLoop);

// Putting alone: the tokens go into the link's window, and the queue they
// land in is passed over as a whole, so that reading costs nothing per token.
void BM_IntegerTokensPut(benchmark::State &state)
{
    Loopback lb;
    if (!lb.link) {
        state.SkipWithError("no loopback link");
        return;
    }
    link_record *link = lb.link;
    for (auto _ : state) {
        for (int32_t i = 0; i < kBatch; ++i) {
            QXPutType(link, 0xE4);
            QXPutRawSize(link, 4);
            QXPutRawData(link, reinterpret_cast<const unsigned char *>(&i), 4);
        }
        QXFlush(link);
        qxqk__top(&link->queues);
        qxqueue_seektoend(link->queues.bottom);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_IntegerTokensPut);

} // namespace
