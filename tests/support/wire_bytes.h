// Wire bytes as the link and coder tests build, read back and compare them:
// bytes from text, pieces joined, a hex dump for failure messages, the
// compact form of a length and a text token built from it; and a byte queue
// whose unread bytes can be read back without consuming them.
#ifndef VELOTRIX_TESTS_SUPPORT_WIRE_BYTES_H
#define VELOTRIX_TESTS_SUPPORT_WIRE_BYTES_H

#include "link/bytes/queue.h"

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace testsupport {

using bytes = std::vector<uint8_t>;

inline bytes B(const std::string &s) { return bytes(s.begin(), s.end()); }

inline bytes cat(std::initializer_list<bytes> parts)
{
    bytes out;
    for (const bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Two hex digits and a space a byte.
inline std::string hex(const bytes &b)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (uint8_t c : b) {
        s += digits[c >> 4];
        s += digits[c & 15];
        s += ' ';
    }
    return s;
}

// The compact form of a length or count: one byte 0x40 + n below 64, else
// its decimal digits and a space.
inline bytes compact(size_t n) { return n < 64 ? bytes{static_cast<uint8_t>(0x40 + n)} : B(std::to_string(n) + " "); }

// A new-form text token: type, L, letter, "~", count field, payload, newline.
inline bytes token(char letter, const bytes &count, const bytes &payload, int type = 0x22)
{
    return cat({{static_cast<uint8_t>(type)}, compact(payload.size() + 2 + count.size()),
                {static_cast<uint8_t>(letter), '~'}, count, payload, {'\n'}});
}

// Every byte the queue has not yet given out, read on a fork so that
// nothing is consumed.
inline bytes queue_contents(qxqueue *queue)
{
    bytes out;
    int error = 0;
    qxqueue *fork = qxqueue_newfork(queue, nullptr, &error);
    uint8_t buffer[512];
    for (int64_t n; (n = qxqueue_getn(fork, buffer, sizeof buffer)) > 0;)
        out.insert(out.end(), buffer, buffer + n);
    qxqueue_destroy(fork);
    return out;
}

// A queue made through the allocators given and destroyed with the record.
struct ByteQueue {
    qxqueue *q = nullptr;
    ByteQueue(qxallocate_fn allocate, qxrelease_fn release)
        : q(qxqueue_new_with_allocators(allocate, release, nullptr, 0, nullptr, nullptr))
    {
    }
    ~ByteQueue() { qxqueue_destroy(q); }
    ByteQueue(const ByteQueue &) = delete;
    ByteQueue &operator=(const ByteQueue &) = delete;
    void put(const bytes &b) { qxqueue_putn(q, b.data(), static_cast<int64_t>(b.size())); }
    bytes contents() const { return queue_contents(q); }
};

} // namespace testsupport

#endif
