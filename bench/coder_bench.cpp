// Escaped text through the coder's steps into a byte queue and out again,
// against memcpy of the same bytes there and back. The coder's allocations
// per token are counted: the escaped-to-escaped path makes none.
#include "bench/coder_link.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Escaped text of exactly `size` bytes, escapes among plain characters.
std::string escaped_text(size_t size)
{
    static const std::string pattern = "text \\:00E9 and\\n a tab\\t; ";
    if (size == 16)
        return "ab\\ncd\\:00E9efgh";
    std::string t;
    while (t.size() + pattern.size() <= size)
        t += pattern;
    t.append(size - t.size(), 'x');
    return t;
}

void BM_CoderEscapedRoundTrip(benchmark::State &state)
{
    const std::string text = escaped_text(static_cast<size_t>(state.range(0)));
    CoderLink link(1u << 1);
    std::vector<unsigned char> buffer(text.size());
    coder_allocations = 0;
    int64_t tokens = 0;
    for (auto _ : state) {
        if (!link.write(text, -1, QX_CALLER_ESCAPED) ||
            link.read(buffer.data(), buffer.size(), QX_CALLER_ESCAPED) != static_cast<int64_t>(text.size())) {
            state.SkipWithError("round trip failed");
            break;
        }
        benchmark::DoNotOptimize(buffer.data());
        ++tokens;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
    state.counters["coder_allocs_per_token"] =
        tokens ? static_cast<double>(coder_allocations) / static_cast<double>(tokens) : 0.0;
}
BENCHMARK(BM_CoderEscapedRoundTrip)->ArgName("bytes")->Arg(16)->Arg(64 * 1024);

// The raw baseline: the same bytes copied there and back.
void BM_CoderMemcpyBaseline(benchmark::State &state)
{
    const std::string text = escaped_text(static_cast<size_t>(state.range(0)));
    std::vector<unsigned char> middle(text.size()), back(text.size());
    for (auto _ : state) {
        std::memcpy(middle.data(), text.data(), text.size());
        benchmark::ClobberMemory();
        std::memcpy(back.data(), middle.data(), text.size());
        benchmark::DoNotOptimize(back.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_CoderMemcpyBaseline)->ArgName("bytes")->Arg(16)->Arg(64 * 1024);

} // namespace
