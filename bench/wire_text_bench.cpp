// UTF-8 strings of 1 KB and 1 MB, ASCII and mixed, put with
// QXPutUTF8String and got with QXGetUTF8String through a loopback link: on
// the UTF-8 wire (the environment's own features) and on a link whose
// features put no UTF-8 on the wire, so the text crosses escaped. The raw
// baseline in the same run is two memcpys of the same bytes. The
// environment's allocations per put and get are counted.
#include "bench/counting_copy.h"
#include "bench/loopback.h"
#include "bench/memcpy_baseline.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

namespace {

// Features with no UTF-8 token on the wire: text goes as escaped bytes.
const char *const kEscapedWire = "VeloTrix 4 -numericsid boxer -tokens 33,98,100,102,116,118,120 -decoders 458752";

// A text of exactly `size` bytes: all ASCII, or ASCII with two-, three- and
// four-byte characters among it (about one byte in four outside ASCII).
std::string text_of(size_t size, bool mixed)
{
    static const std::string pattern = "plain words, caf\xC3\xA9, \xE2\x82\xAC 12 and \xF0\x9F\x98\x80; ";
    std::string t;
    if (mixed)
        while (t.size() + pattern.size() <= size)
            t += pattern;
    t.append(size - t.size(), 'x');
    return t;
}

void string_through_link(benchmark::State &state, const char *features, bool mixed)
{
    const std::string text = text_of(static_cast<size_t>(state.range(0)), mixed);
    Loopback lb(features);
    if (!lb.link) {
        state.SkipWithError("no loopback link");
        return;
    }
    const auto *bytes = reinterpret_cast<const unsigned char *>(text.data());
    const int size = static_cast<int>(text.size());
    const int64_t before = bench_allocations().load();
    const counted_copies copies;
    for (auto _ : state) {
        const unsigned char *back = nullptr;
        int got = 0, characters = 0;
        if (QXPutUTF8String(lb.link, bytes, size) != 1 ||
            QXGetUTF8String(lb.link, &back, &got, &characters) != 1 || got != size) {
            state.SkipWithError("the string did not cross");
            return;
        }
        benchmark::DoNotOptimize(back);
        QXReleaseUTF8String(lb.link, back, got);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
    report_allocations(state, before);
    copies.report(state, size);
}

void BM_WireTextUtf8Ascii(benchmark::State &state) { string_through_link(state, nullptr, false); }
BENCHMARK(BM_WireTextUtf8Ascii)->Arg(1000)->Arg(1000000);

void BM_WireTextUtf8Mixed(benchmark::State &state) { string_through_link(state, nullptr, true); }
BENCHMARK(BM_WireTextUtf8Mixed)->Arg(1000)->Arg(1000000);

void BM_WireTextEscapedAscii(benchmark::State &state) { string_through_link(state, kEscapedWire, false); }
BENCHMARK(BM_WireTextEscapedAscii)->Arg(1000)->Arg(1000000);

void BM_WireTextEscapedMixed(benchmark::State &state) { string_through_link(state, kEscapedWire, true); }
BENCHMARK(BM_WireTextEscapedMixed)->Arg(1000)->Arg(1000000);

void BM_WireTextTwoMemcpy(benchmark::State &state) { run_two_memcpys(state); }
BENCHMARK(BM_WireTextTwoMemcpy)->Arg(1000)->Arg(1000000);

} // namespace
