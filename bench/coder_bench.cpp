// Escaped text through the coder's steps into a byte queue and out again,
// against memcpy of the same bytes there and back. The coder's allocations
// per token are counted: the escaped-to-escaped path makes none.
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

struct Link {
    char_env *env;
    cs_state put{};
    cs_state get{};
    qxqueue *queue;
    Link()
    {
        env = cs__begin(counting_allocate, counting_release, nullptr, nullptr, nullptr, nullptr);
        const uint64_t peer[2] = {1u << 1, 0};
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
    bool write(const std::string &text)
    {
        put.state = 1;
        put.token_type = 34;
        put.chars_left = -1;
        put.marker = '~';
        put.caller_encoding = QX_CALLER_ESCAPED;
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
    int64_t read(unsigned char *buffer, size_t size)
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
        get.caller_encoding = QX_CALLER_ESCAPED;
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

void BM_CoderEscapedRoundTrip(benchmark::State &state)
{
    const std::string text = escaped_text(static_cast<size_t>(state.range(0)));
    Link link;
    std::vector<unsigned char> buffer(text.size());
    coder_allocations = 0;
    int64_t tokens = 0;
    for (auto _ : state) {
        if (!link.write(text) || link.read(buffer.data(), buffer.size()) != static_cast<int64_t>(text.size())) {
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
BENCHMARK(BM_CoderEscapedRoundTrip)->Arg(16)->Arg(64 * 1024);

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
BENCHMARK(BM_CoderMemcpyBaseline)->Arg(16)->Arg(64 * 1024);

} // namespace
