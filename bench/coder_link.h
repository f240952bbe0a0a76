// The coder's put and get steps over a plain byte queue, without a link: the
// fixture of the coder benchmarks. The coder's allocations are counted in
// coder_allocations. Owns its coder environment, both states and the queue.
#ifndef VELOTRIX_BENCH_CODER_LINK_H
#define VELOTRIX_BENCH_CODER_LINK_H

#include "link/bytes/queue.h"
#include "text/coder.h"

#include <cstdint>
#include <cstdlib>
#include <string>

inline int64_t coder_allocations = 0;

inline void *counting_allocate(uint64_t size)
{
    ++coder_allocations;
    return std::malloc(size ? size : 1);
}

inline void counting_release(void *p) { std::free(p); }

struct CoderLink {
    char_env *env;
    cs_state put{};
    cs_state get{};
    qxqueue *queue;
    // peer_formats: the wire encodings the peer takes, bit k for wire k.
    explicit CoderLink(uint64_t peer_formats)
    {
        env = cs__begin(counting_allocate, counting_release, nullptr, nullptr, nullptr, nullptr);
        const uint64_t peer[2] = {peer_formats, 0};
        cs__factory(env, 0, &put, nullptr, peer);
        cs__factory(env, 0, &get, nullptr, nullptr);
        queue = qxqueue_new_with_allocators(std::malloc, std::free, nullptr, 0, nullptr, nullptr);
    }
    ~CoderLink()
    {
        qxqueue_destroy(queue);
        cs__factory(env, 4, &put, nullptr, nullptr);
        cs__factory(env, 4, &get, nullptr, nullptr);
        cs__factory(env, -1, nullptr, nullptr, nullptr);
    }
    CoderLink(const CoderLink &) = delete;
    CoderLink &operator=(const CoderLink &) = delete;

    // The writer's part: one string token of the whole text, count
    // characters (-1: escaped text, counted by the coder) in the caller
    // encoding bit.
    bool write(const std::string &text, int64_t count, unsigned bit)
    {
        put.state = 1;
        put.token_type = 34;
        put.chars_left = count;
        put.marker = '~';
        put.caller_encoding = static_cast<uint8_t>(bit);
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

    // The reader's part: type, length, the text into the buffer in the
    // caller encoding bit, separator. The bytes delivered, or -1.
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

#endif
