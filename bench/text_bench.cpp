// Text and packets through a loopback link: one call packet answered the way
// a program answers it (QXNextPacket, three arguments got, a real put back
// and the packet ended), and a 16-byte symbol-like text put and got with
// QXPutString/QXGetString. Compare with BM_IntegerTokensPutAndGot (raw
// tokens, token_bench.cpp) in the same run.
#include "link/env/environment.h"
#include "link/session/opening.h"
#include "link/env/parameters.h"
#include "link/velotrix.h"

#include "bench/loopback.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>

namespace {

constexpr int kBatch = 256;

// The caller's side: CallPacket[x, i, n].
void put_call(link_record *link, double x, int i, int n)
{
    QXPutFunction(link, "CallPacket", 3);
    QXPutReal(link, x);
    QXPutInteger(link, i);
    QXPutInteger(link, n);
    QXEndPacket(link);
}

// The answering side, as the program answers a call: the packet's head, its
// three arguments, the result and the packet's end. Calls answered are
// counted in *answered.
double answer_call(link_record *link, int64_t *answered)
{
    if (QXNextPacket(link) != QXPKT_CALL)
        return 0;
    ++*answered;
    double x = 0;
    int i = 0;
    int n = 0;
    QXGetReal(link, &x);
    QXGetInteger(link, &i);
    QXGetInteger(link, &n);
    QXNewPacket(link);
    const double result = x * i + n;
    QXPutReal(link, result);
    QXEndPacket(link);
    return result;
}

// The requests are written ahead, answered one by one, and the answers read
// back, so that the loopback's queue holds one batch at a time. Only the
// answering is timed.
void BM_CallPacketAnswered(benchmark::State &state)
{
    Loopback lb;
    if (!lb.link) {
        state.SkipWithError("no loopback link");
        return;
    }
    link_record *link = lb.link;
    double sum = 0;
    int64_t answered = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (int k = 0; k < kBatch; ++k)
            put_call(link, 1.5, k, 7);
        state.ResumeTiming();
        for (int k = 0; k < kBatch; ++k)
            sum += answer_call(link, &answered);
        state.PauseTiming();
        for (int k = 0; k < kBatch; ++k) {
            double r = 0;
            QXGetReal(link, &r);
            QXNewPacket(link);
        }
        state.ResumeTiming();
    }
    benchmark::DoNotOptimize(sum);
    if (QXError(link) != 0 || answered != static_cast<int64_t>(state.iterations()) * kBatch)
        state.SkipWithError("a put or get failed");
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_CallPacketAnswered);

// The whole round: request written, answered, answer read.
void BM_CallPacketRoundTrip(benchmark::State &state)
{
    Loopback lb;
    if (!lb.link) {
        state.SkipWithError("no loopback link");
        return;
    }
    link_record *link = lb.link;
    double sum = 0;
    int64_t answered = 0;
    for (auto _ : state) {
        for (int k = 0; k < kBatch; ++k)
            put_call(link, 1.5, k, 7);
        for (int k = 0; k < kBatch; ++k)
            answer_call(link, &answered);
        for (int k = 0; k < kBatch; ++k) {
            double r = 0;
            QXGetReal(link, &r);
            QXNewPacket(link);
            sum += r;
        }
    }
    benchmark::DoNotOptimize(sum);
    if (QXError(link) != 0 || answered != static_cast<int64_t>(state.iterations()) * kBatch ||
        sum != static_cast<double>(answered) * 7 + 1.5 * (kBatch - 1) * kBatch / 2 * static_cast<double>(state.iterations()))
        state.SkipWithError("a put or get failed");
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_CallPacketRoundTrip);

// The same tokens (a function, its head, three arguments and the packet's
// end; a real and the end back) as raw four-byte integer tokens: the
// baseline of the link's own token path.
void BM_CallPacketRawTokens(benchmark::State &state)
{
    Loopback lb;
    if (!lb.link) {
        state.SkipWithError("no loopback link");
        return;
    }
    link_record *link = lb.link;
    constexpr int kTokensPerCall = 5 + 1; // the request's and the answer's data tokens
    int32_t sum = 0;
    for (auto _ : state) {
        for (int32_t i = 0; i < kBatch * kTokensPerCall; ++i) {
            QXPutType(link, 0xE4);
            QXPutRawSize(link, 4);
            QXPutRawData(link, reinterpret_cast<const unsigned char *>(&i), 4);
        }
        for (int i = 0; i < kBatch * kTokensPerCall; ++i) {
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
}
BENCHMARK(BM_CallPacketRawTokens);

// A 16-byte symbol-like text, put and got as a string.
void BM_String16PutAndGot(benchmark::State &state)
{
    Loopback lb;
    if (!lb.link) {
        state.SkipWithError("no loopback link");
        return;
    }
    link_record *link = lb.link;
    static const char kText[] = "Global`Plot3Dxyz";
    static_assert(sizeof kText == 17, "a 16-byte text");
    size_t total = 0;
    for (auto _ : state) {
        for (int k = 0; k < kBatch; ++k)
            QXPutString(link, kText);
        for (int k = 0; k < kBatch; ++k) {
            const char *t = nullptr;
            QXGetString(link, &t);
            total += t ? std::strlen(t) : 0;
            QXReleaseString(link, t);
        }
    }
    benchmark::DoNotOptimize(total);
    if (QXError(link) != 0 || total != static_cast<size_t>(state.iterations()) * kBatch * 16)
        state.SkipWithError("a put or get failed");
    state.SetItemsProcessed(state.iterations() * kBatch);
    state.SetBytesProcessed(state.iterations() * kBatch * 16);
}
BENCHMARK(BM_String16PutAndGot);

// The same 16 bytes as one raw token of a user type, put and got.
void BM_String16RawToken(benchmark::State &state)
{
    Loopback lb;
    if (!lb.link) {
        state.SkipWithError("no loopback link");
        return;
    }
    link_record *link = lb.link;
    static const char kText[] = "Global`Plot3Dxyz";
    size_t total = 0;
    for (auto _ : state) {
        for (int k = 0; k < kBatch; ++k) {
            QXPutType(link, 0x30); // a user type: a length and the bytes
            QXPutRawSize(link, 16);
            QXPutRawData(link, reinterpret_cast<const unsigned char *>(kText), 16);
        }
        for (int k = 0; k < kBatch; ++k) {
            unsigned char buffer[16];
            int n = 0;
            QXGetNextRaw(link);
            QXRawBytesToGet(link, &n);
            QXGetRawData(link, buffer, 16, &n);
            total += static_cast<size_t>(n);
        }
    }
    benchmark::DoNotOptimize(total);
    if (QXError(link) != 0)
        state.SkipWithError("a put or get failed");
    state.SetItemsProcessed(state.iterations() * kBatch);
    state.SetBytesProcessed(state.iterations() * kBatch * 16);
}
BENCHMARK(BM_String16RawToken);

} // namespace
