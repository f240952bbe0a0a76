// A small stand-in for the token writer and reader, so the coder's steps
// can be driven over byte queues the way the links will drive them: the
// writer announces a type, hands pieces to the state's step over output
// windows of scripted sizes (after a full window, one shorter than 32 bytes
// is replaced by a 32-byte buffer of its own) and ends the token with a
// newline; the reader reads the type byte and the length field, offers the
// queue's bytes in windows of scripted sizes (one byte at a time when the
// window is empty), delivers into caller buffers of scripted sizes and
// checks the separator. Every loop is bounded: a step that never finishes
// gives kHang.
#ifndef VELOTRIX_TESTS_TEXT_CODER_DRIVER_H
#define VELOTRIX_TESTS_TEXT_CODER_DRIVER_H

#include "link/bytes/queue.h"
#include "support/alloc.h"
#include "support/wire_bytes.h"
#include "text/coder.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace coderdrv {

using testsupport::B;
using testsupport::bytes;

constexpr int kHang = 9999;        // a driver loop ran out of rounds
constexpr int kNothingRead = 25;   // the queue ran dry inside a token
constexpr int64_t kRounds = 2000000;

// Sizes used in turn; one size means always that size.
struct Script {
    std::vector<size_t> sizes{4096};
    size_t next = 0;
    size_t take()
    {
        const size_t n = sizes[next % sizes.size()];
        ++next;
        return n;
    }
};

// The coder module through the counting test allocator.
struct Module {
    char_env *env = nullptr;
    cs_factory_fn factory = nullptr;
    Module() { env = cs__begin(testsupport::test_allocate, testsupport::test_release, &factory, nullptr, nullptr, nullptr); }
    ~Module()
    {
        if (env)
            cs__factory(env, -1, nullptr, nullptr, nullptr);
    }
    Module(const Module &) = delete;
    Module &operator=(const Module &) = delete;
};

// A set of wire encodings k (1-7) as the two words of a 128-bit set.
struct Set {
    uint64_t words[2] = {0, 0};
    Set() = default;
    Set(std::initializer_list<int> ks)
    {
        for (int k : ks)
            words[0] |= uint64_t{1} << k;
    }
};

// A state as the stream constructors make it: a put state from the peer's
// set, a get state without one. The token words start as at a reset.
struct State {
    cs_state s{};
    State(char_env *env, const Set *peer)
    {
        s.state = 0;
        s.token_type = 0;
        s.bytes_left = s.token_word = s.chars_left = s.bytes_delivered = -1;
        s.token_word7 = 255;
        cs__factory(env, 0, &s, nullptr, peer ? peer->words : nullptr);
    }
    ~State() { cs__factory(s.env, 4, &s, nullptr, nullptr); }
    State(const State &) = delete;
    State &operator=(const State &) = delete;
};

// A queue made through the test allocator.
struct Queue : testsupport::ByteQueue {
    Queue() : ByteQueue(testsupport::test_allocate, testsupport::test_release) {}
};

// The writer's side.
class Writer {
public:
    Writer(cs_state *s, qxqueue *q, Script windows = {}, bool substitute = true)
        : s_(s), q_(q), windows_(std::move(windows)), substitute_(substitute)
    {
    }

    // Announces a text type; a text token still open is refused with 5.
    int begin(int type)
    {
        if (s_->state >= 32)
            return 5;
        s_->state = 1;
        s_->token_type = type;
        s_->chars_left = -1;
        return 0;
    }

    // One piece of the current text token (text == nullptr: a piece without
    // text announcing `length` bytes).
    int piece(int64_t still_to_come, const void *text, int64_t length, int64_t chars, unsigned bit)
    {
        if (s_->state == 0)
            return 5;
        if (s_->state == 2 && s_->bytes_left < 0)
            return 0;
        if (s_->state == 2)
            return 5;
        if (s_->state == 1) {
            s_->chars_left = still_to_come + chars;
            s_->marker = '~';
            s_->caller_encoding = static_cast<uint8_t>(bit);
        }
        unsigned char *cursor = text ? static_cast<unsigned char *>(const_cast<void *>(text)) : nullptr;
        unsigned char *end = text ? cursor + length : CS_TEXTLESS_END(length);
        size_t size = windows_.take();
        for (int64_t round = 0; round < kRounds; ++round) {
            std::vector<unsigned char> window(size);
            unsigned char *w = window.data();
            unsigned char *wend = w + size;
            int64_t r;
            do {
                r = s_->step(s_, &cursor, end, &w, wend);
            } while (r == 0 && ++round < kRounds);
            steps_ += 1;
            qxqueue_putn(q_, window.data(), w - window.data());
            if (after_step)
                after_step(r);
            switch (r) {
            case 2:
                size = windows_.take();
                if (substitute_ && size < 32)
                    size = 32;
                continue;
            case 1:
                s_->bytes_left = -1;
                qxqueue_putc(q_, '\n');
                return 0;
            case 3:
                return 0;
            case -1: {
                const int code = static_cast<int>(cs__error_code(s_->error_flag, 1));
                // A failed conversion ends the token and resets the state.
                cs__factory(s_->env, 1, s_, nullptr, nullptr);
                s_->state = 0;
                return code;
            }
            default:
                return 998;
            }
        }
        return kHang;
    }

    int text(int type, const std::string &t, int64_t chars = -1, unsigned bit = QX_CALLER_ESCAPED)
    {
        const int r = begin(type);
        return r ? r : piece(0, t.data(), static_cast<int64_t>(t.size()), chars, bit);
    }

    int64_t steps() const { return steps_; }
    // Called after every answer other than 0 (the factory tests copy there).
    std::function<void(int64_t)> after_step;

private:
    cs_state *s_;
    qxqueue *q_;
    Script windows_;
    bool substitute_;
    int64_t steps_ = 0;
};

struct GetResult {
    int code = 0;            // 0, or the link error of the failure
    bytes text;              // what was delivered
    unsigned chosen = 0;     // the caller encoding the coder chose
    int64_t byte_size = -1;  // bytes delivered as the state reported it
    int calls = 0;           // characters calls made
};

// The reader's side.
class Reader {
public:
    Reader(cs_state *s, qxqueue *q, Script windows = {}) : s_(s), q_(q), windows_(std::move(windows)) {}

    // Reads the type byte (passing over newlines between tokens).
    int next_type(int *type)
    {
        for (;;) {
            const int b = qxqueue_getc(q_);
            if (b < 0)
                return kNothingRead;
            if (b == '\n')
                continue;
            s_->state = 1;
            s_->token_type = b;
            s_->chars_left = -1;
            *type = b;
            return 0;
        }
    }

    // The length field: compact byte, or digits up to a blank.
    int read_size()
    {
        int64_t value = 0;
        for (int i = 0; i < 40; ++i) {
            const int b = qxqueue_getc(q_);
            if (b < 0)
                return kNothingRead;
            if (b & 0x40) {
                value = b & 0x3F;
                break;
            }
            if (b == ' ')
                break;
            if (b < '0' || b > '9')
                return 2;
            value = value > (INT64_MAX - 9) / 10 ? INT64_MAX : value * 10 + (b - '0');
        }
        s_->bytes_left = value;
        s_->state = 2;
        return 0;
    }

    // QXGetCharacters_: one call into [*cursor, end).
    int characters(unsigned char **cursor, unsigned char *end, unsigned mask, uint8_t replacement)
    {
        if (s_->state == 1) {
            const int r = read_size();
            if (r)
                return r;
            s_->caller_encoding = static_cast<uint8_t>(mask);
            s_->replacement = replacement;
        } else if (s_->state == 2) {
            if (s_->bytes_left == -1 && s_->chars_left == 0)
                return 0;
            s_->caller_encoding = static_cast<uint8_t>(mask);
            s_->replacement = replacement;
        } else if (s_->state < 4) {
            return 3;
        }
        for (int64_t round = 0; round < kRounds; ++round) {
            uint8_t *start = nullptr, *limit = nullptr;
            qxqueue_borrow_some(q_, &start, &limit);
            const size_t w = windows_.take();
            if (start && limit > start && static_cast<size_t>(limit - start) > w)
                limit = start + w;
            int64_t r;
            if (!start || start == limit) {
                qxqueue_return_rest(q_, start);
                if (s_->bytes_left <= 0) {
                    r = run(cursor, end, nullptr, nullptr);
                } else {
                    const int b = qxqueue_getc(q_);
                    if (b < 0)
                        return kNothingRead;
                    unsigned char one = static_cast<unsigned char>(b);
                    unsigned char *p = &one;
                    r = run(cursor, end, &p, &one + 1);
                    if (p == &one)
                        qxqueue_ungetc(q_, b);
                }
            } else {
                unsigned char *p = start;
                r = run(cursor, end, &p, limit);
                qxqueue_return_rest(q_, p);
            }
            if (r == 2) {
                if (s_->bytes_left <= 0) {
                    // No byte of the token is left to offer: a failed token.
                    return static_cast<int>(cs__abandon(s_));
                }
                continue;
            }
            if (r == 1) {
                s_->bytes_left = -1;
                const int b = qxqueue_getc(q_);
                if (b == '\n' || b == '\r' || b == ',')
                    return 0;
                return b < 0 ? kNothingRead : 2;
            }
            if (r == 3)
                return 0;
            if (r == -1) {
                const int code = static_cast<int>(cs__error_code(s_->error_flag, 0));
                s_->error_flag = 0;
                return code;
            }
            return 998;
        }
        return kHang;
    }

    bool finished() const { return s_->state == 2 && s_->bytes_left == -1; }

    // Reads the rest of the current token into caller buffers of the sizes
    // given (in bytes). A buffer that took nothing is followed by one twice
    // as large, as a caller grows its buffer for a character that does not
    // fit.
    GetResult text(unsigned mask, Script buffers = {}, uint8_t replacement = '?')
    {
        GetResult out;
        size_t at_least = 0;
        for (int calls = 0; calls < 100000; ++calls) {
            const size_t size = std::max(buffers.take(), at_least);
            std::vector<unsigned char> buffer(size);
            unsigned char *cursor = buffer.data();
            out.code = characters(&cursor, buffer.data() + size, mask, replacement);
            out.calls++;
            at_least = cursor == buffer.data() ? 2 * size + 1 : 0;
            out.text.insert(out.text.end(), buffer.data(), cursor);
            out.chosen = s_->caller_encoding;
            out.byte_size = s_->bytes_delivered;
            if (out.code || finished())
                return out;
        }
        out.code = kHang;
        return out;
    }

    // A whole token: type, then text.
    GetResult token(unsigned mask, Script buffers = {}, uint8_t replacement = '?')
    {
        int type = 0;
        GetResult out;
        out.code = next_type(&type);
        if (out.code)
            return out;
        return text(mask, std::move(buffers), replacement);
    }

    // skiptotok: passes over the rest of the current token.
    int skip()
    {
        if (s_->state == 1) {
            const int r = read_size();
            if (r)
                return r;
        }
        for (int i = 0; i < 100000 && !finished(); ++i) {
            unsigned char buffer[128];
            unsigned char *cursor = buffer;
            if (s_->state >= 4 || s_->state == 2) {
                const int r = characters(&cursor, buffer + sizeof buffer, QX_CALLER_ALL, '?');
                if (r)
                    return r;
            }
        }
        return finished() ? 0 : kHang;
    }

    std::function<void(int64_t)> after_step;

private:
    int64_t run(unsigned char **cursor, unsigned char *end, unsigned char **w, unsigned char *wend)
    {
        int64_t r;
        int64_t rounds = 0;
        do {
            r = s_->step(s_, cursor, end, w, wend);
        } while (r == 0 && ++rounds < kRounds);
        if (after_step)
            after_step(r);
        return r;
    }

    cs_state *s_;
    qxqueue *q_;
    Script windows_;
};

} // namespace coderdrv

#endif
