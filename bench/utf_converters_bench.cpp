// UTF-8 text through the coder's steps into a byte queue on the "D" wire
// and out again, as UTF-8 and as UTF-16, against memcpy of the same bytes
// there and back. The coder's allocations per token are counted: after the
// first token the stream's staging counter serves every token.
#include "bench/coder_link.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// UTF-8 text of exactly `size` bytes: mostly ASCII with two- three- and
// four-byte characters among it.
std::string utf8_text(size_t size)
{
    if (size == 16)
        return "caf\xC3\xA9 \xE2\x82\xAC 1\xF0\x9F\x98\x80!";
    static const std::string pattern = "plain words, caf\xC3\xA9, \xE2\x82\xAC 12 and \xF0\x9F\x98\x80; ";
    std::string t;
    while (t.size() + pattern.size() <= size)
        t += pattern;
    t.append(size - t.size(), 'x');
    return t;
}

int64_t code_points(const std::string &t)
{
    int64_t n = 0;
    for (unsigned char c : t)
        n += (c & 0xC0) != 0x80;
    return n;
}

// Puts the text and reads it back in the caller encoding `bit`, whose
// converted size is `out_size`.
void round_trip(benchmark::State &state, unsigned bit, size_t out_size_per_byte)
{
    const std::string text = utf8_text(static_cast<size_t>(state.range(0)));
    const int64_t count = code_points(text);
    CoderLink link(1u << 4);
    std::vector<unsigned char> buffer(text.size() * out_size_per_byte);
    // The first token makes the stream's counter; count from the second.
    if (!link.write(text, count, QX_CALLER_UTF8) || link.read(buffer.data(), buffer.size(), bit) < 0) {
        state.SkipWithError("first round trip failed");
        return;
    }
    coder_allocations = 0;
    int64_t tokens = 0;
    for (auto _ : state) {
        if (!link.write(text, count, QX_CALLER_UTF8) || link.read(buffer.data(), buffer.size(), bit) < 0) {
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

// UTF-8 put on the "D" wire and got as UTF-8.
void BM_Utf8RoundTrip(benchmark::State &state) { round_trip(state, QX_CALLER_UTF8, 1); }
BENCHMARK(BM_Utf8RoundTrip)->ArgName("bytes")->Arg(16)->Arg(64 * 1024);

// UTF-8 put on the "D" wire and got as UTF-16.
void BM_Utf8ReadAsUtf16(benchmark::State &state) { round_trip(state, QX_CALLER_UTF16, 2); }
BENCHMARK(BM_Utf8ReadAsUtf16)->ArgName("bytes")->Arg(16)->Arg(64 * 1024);

// The raw baseline: the same bytes copied there and back.
void BM_Utf8MemcpyBaseline(benchmark::State &state)
{
    const std::string text = utf8_text(static_cast<size_t>(state.range(0)));
    std::vector<unsigned char> middle(text.size()), back(text.size());
    for (auto _ : state) {
        std::memcpy(middle.data(), text.data(), text.size());
        benchmark::ClobberMemory();
        std::memcpy(back.data(), middle.data(), text.size());
        benchmark::DoNotOptimize(back.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_Utf8MemcpyBaseline)->ArgName("bytes")->Arg(16)->Arg(64 * 1024);

} // namespace
