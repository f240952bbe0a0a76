// UTF-8 text through the coder's steps into a byte queue on the "D" wire
// and out again, as UTF-8 and as UTF-16, against memcpy of the same bytes
// there and back. The coder's allocations per token are counted: after the
// first token the stream's staging counter serves every token.
#include "link/queue.h"
#include "text/coder.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

int64_t coder_allocations = 0;

void *counting_allocate(uint64_t size)
{
    ++coder_allocations;
    return std::malloc(size ? size : 1);
}

void counting_release(void *p) { std::free(p); }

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

struct Link {
    char_env *env;
    cs_state put{};
    cs_state get{};
    qxqueue *queue;
    Link()
    {
        env = cs__begin(counting_allocate, counting_release, nullptr, nullptr, nullptr, nullptr);
        const uint64_t peer[2] = {1u << 4, 0}; // a peer that takes UTF-8
        cs__factory(env, 0, &put, nullptr, peer);
        cs__factory(env, 0, &get, nullptr, nullptr);
        queue = qxqueue_new_with_allocators(std::malloc, std::free, nullptr, 0, nullptr, nullptr);
    }
    ~Link()
    {
        qxqueue_destroy(queue);
        cs__factory(env, 4, &put, nullptr, nullptr);
        cs__factory(env, 4, &get, nullptr, nullptr);
        cs__factory(env, -1, nullptr, nullptr, nullptr);
    }

    // The writer's part: one string token of the whole text.
    bool write(const std::string &text, int64_t count)
    {
        put.state = 1;
        put.token_type = 34;
        put.chars_left = count;
        put.marker = '~';
        put.caller_encoding = QX_CALLER_UTF8;
        auto *cursor = reinterpret_cast<unsigned char *>(const_cast<char *>(text.data()));
        unsigned char *end = cursor + text.size();
        for (;;) {
            unsigned char *w = qxqueue_putstart(queue);
            unsigned char *wend = qxqueue_putend(queue);
            int64_t r;
            do {
                r = put.step(&put, &cursor, end, &w, wend);
            } while (r == 0);
            qxqueue_putstop(queue, w);
            if (r == 2)
                continue;
            if (r != 1)
                return false;
            qxqueue_putc(queue, '\n');
            return true;
        }
    }

    // The reader's part: type, length, text into the buffer, separator.
    int64_t read(unsigned char *buffer, size_t size, unsigned bit)
    {
        if (qxqueue_getc(queue) != 0x22)
            return -1;
        int64_t length = 0;
        for (;;) {
            const int b = qxqueue_getc(queue);
            if (b & 0x40) {
                length = b & 0x3F;
                break;
            }
            if (b == ' ')
                break;
            length = length * 10 + (b - '0');
        }
        get.state = 2;
        get.token_type = 0x22;
        get.bytes_left = length;
        get.chars_left = -1;
        get.caller_encoding = static_cast<uint8_t>(bit);
        unsigned char *cursor = buffer;
        for (;;) {
            uint8_t *w = nullptr, *wend = nullptr;
            qxqueue_borrow_some(queue, &w, &wend);
            if (!w || w == wend) {
                qxqueue_return_rest(queue, w);
                const int b = qxqueue_getc(queue);
                if (b < 0)
                    return -1;
                qxqueue_ungetc(queue, b);
                continue;
            }
            int64_t r;
            do {
                r = get.step(&get, &cursor, buffer + size, &w, wend);
            } while (r == 0);
            qxqueue_return_rest(queue, w);
            if (r == 2)
                continue;
            if (r != 1)
                return -1;
            qxqueue_getc(queue);
            return cursor - buffer;
        }
    }
};

// Puts the text and reads it back in the caller encoding `bit`, whose
// converted size is `out_size`.
void round_trip(benchmark::State &state, unsigned bit, size_t out_size_per_byte)
{
    const std::string text = utf8_text(static_cast<size_t>(state.range(0)));
    const int64_t count = code_points(text);
    Link link;
    std::vector<unsigned char> buffer(text.size() * out_size_per_byte);
    // The first token makes the stream's counter; count from the second.
    if (!link.write(text, count) || link.read(buffer.data(), buffer.size(), bit) < 0) {
        state.SkipWithError("first round trip failed");
        return;
    }
    coder_allocations = 0;
    int64_t tokens = 0;
    for (auto _ : state) {
        if (!link.write(text, count) || link.read(buffer.data(), buffer.size(), bit) < 0) {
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
BENCHMARK(BM_Utf8RoundTrip)->Arg(16)->Arg(64 * 1024);

// UTF-8 put on the "D" wire and got as UTF-16.
void BM_Utf8ReadAsUtf16(benchmark::State &state) { round_trip(state, QX_CALLER_UTF16, 2); }
BENCHMARK(BM_Utf8ReadAsUtf16)->Arg(16)->Arg(64 * 1024);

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
BENCHMARK(BM_Utf8MemcpyBaseline)->Arg(16)->Arg(64 * 1024);

} // namespace
