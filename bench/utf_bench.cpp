// UTF-8 into escaped text and byte-wise UTF-8 validation over 1 MiB of mixed
// text, against memcpy of the same bytes.
#include "text/escaped.h"
#include "text/utf.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace {

// Measures escaping and validating UTF-8 against a plain copy, with all three benchmarks reading
// one shared text. The text is built at first use and never changed afterwards. It carries its
// code point count beside its bytes because the converter is given a number of characters, not a
// byte length. Throughput is reported in input bytes throughout, so the rates compare directly.
constexpr size_t kTextSize = 1 << 20;

// Mostly ASCII prose with Latin-1 letters, punctuation outside Latin-1, CJK
// and pairs mixed in, cut at a character boundary just below 1 MiB.
struct MixedText {
    std::vector<unsigned char> bytes;
    int64_t points = 0;
    MixedText()
    {
        // One pass is 35 code points in 46 bytes. After 22795 passes, 6 bytes remain and the first
        // six ASCII characters fill them, giving 797831 points.
        const uint32_t sample[] = {'T', 'h', 'e', ' ', 'q', 'u', 'i', 'c', 'k', ' ', 0xE9, 't', 'u',
                                   'd', 'e', ',', ' ', 0x20AC, '5', ' ', 0x6F22, 0x5B57, ' ', '\\',
                                   'n', ' ', 0x1F600, '.', '\n', 'x', 0xFC, 'r', ' ', 'a', 'b'};
        bytes.reserve(kTextSize);
        for (;;) {
            for (uint32_t c : sample) {
                unsigned char b[4];
                // The call overwrites n with the encoded length, so it is set back to the size of
                // b for each character.
                int n = 4;
                QXMakeUTF8FromUTF32(c, b, &n);
                // Testing before the insert keeps a character from being split at the limit.
                if (bytes.size() + static_cast<size_t>(n) > kTextSize)
                    return;
                bytes.insert(bytes.end(), b, b + n);
                ++points;
            }
        }
    }
};

const MixedText &text()
{
    static const MixedText t;
    return t;
}

void BM_Utf8BaselineMemcpy(benchmark::State &state)
{
    const auto &t = text();
    std::vector<unsigned char> out(t.bytes.size());
    for (auto _ : state) {
        std::memcpy(out.data(), t.bytes.data(), t.bytes.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(t.bytes.size()));
}
BENCHMARK(BM_Utf8BaselineMemcpy);

void BM_Utf8ConvertToEscaped(benchmark::State &state)
{
    const auto &t = text();
    int64_t size = 0;
    // This first call only measures: it yields the escaped size, so out is allocated once, outside
    // the timed loop.
    QXConvertUTF8String(t.bytes.data(), t.points, &size, nullptr);
    std::vector<char> out(static_cast<size_t>(size));
    for (auto _ : state) {
        // The cursor is passed by address, so each round starts it again at the front of out.
        char *cursor = out.data();
        const int64_t left = QXConvertUTF8String(t.bytes.data(), t.points, &cursor, out.data() + out.size());
        benchmark::DoNotOptimize(left);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(t.bytes.size()));
}
BENCHMARK(BM_Utf8ConvertToEscaped);

void BM_Utf8ValidateBytewise(benchmark::State &state)
{
    const auto &t = text();
    for (auto _ : state) {
        utfchar_record r{};
        r.kind = QX_UTFCHAR_UTF8;
        int64_t characters = 0;
        bool valid = true;
        for (unsigned char b : t.bytes) {
            // The byte is judged against those already held in r, so it is stored only after it
            // passes.
            if (!qx_utf8_is_valid_next_byte(&r, b)) {
                valid = false;
                break;
            }
            r.units.bytes[r.count++] = b;
            // For 0xE9, encoded as C3 A9, the count goes to 1, then 2, and the character is done.
            // Setting it back to 0 lets the next byte start a new character and keeps the index
            // within the record.
            if (qx_utfchar_is_done(&r) == 1) {
                r.count = 0;
                ++characters;
            }
        }
        benchmark::DoNotOptimize(valid);
        benchmark::DoNotOptimize(characters);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(t.bytes.size()));
}
BENCHMARK(BM_Utf8ValidateBytewise);

} // namespace
