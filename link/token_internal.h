// What the token writer, the token reader and their text drivers share: the
// byte paths they write and read through, and how they keep a failure's
// code. C++ only; nothing here is exported.
#ifndef VELOTRIX_LINK_TOKEN_INTERNAL_H
#define VELOTRIX_LINK_TOKEN_INTERNAL_H

#include "link/link_record.h"
#include "link/link_stream.h"
#include "link/queue_stack.h"
#include "link/streams.h"
#include "link/token_format.h"

#include <cstdint>
#include <cstring>

namespace qxtoken {

// A step that answers 0 goes on at once; this many in a row means the coder
// is going round in circles.
constexpr int64_t kStepRounds = int64_t{1} << 24;

// ---- Writing ---------------------------------------------------------------------

inline int64_t write_fail(write_stream *stream, int64_t code)
{
    ws__set_error(stream, code);
    return code;
}

// Writes n bytes: straight into the window when it has room, else through the
// link stream (which flushes as needed; without a device record into the
// queue). 0 or the code of the failed write.
inline int64_t put_bytes(device_record *device, qxqueue *queue, const uint8_t *bytes, int64_t n)
{
    if (n <= 0)
        return 0;
    if (device && device->cursor && device->room >= n) {
        uint8_t *to = device->cursor;
        if (n <= 16) {
            for (int64_t i = 0; i < n; ++i)
                to[i] = bytes[i];
        } else {
            std::memcpy(to, bytes, static_cast<size_t>(n));
        }
        device->cursor += n;
        device->room -= n;
        return 0;
    }
    int error = 0;
    if (qxs__putn(device, queue, bytes, n, &error) != n)
        return error != 0 ? error : QXLINK_LOST;
    return 0;
}

// The newline after a token: 0, or 1 when it could not be written.
inline int64_t put_newline(device_record *device, qxqueue *queue)
{
    if (device && device->cursor && device->room > 0) {
        *device->cursor++ = QXTK_NEWLINE;
        device->room--;
        return 0;
    }
    if (!device)
        return qxqueue_putc(queue, QXTK_NEWLINE) < 0 ? QXLINK_LOST : 0;
    return qxs__putc(device, queue, QXTK_NEWLINE) != 0 ? QXLINK_LOST : 0;
}

// ---- Reading ---------------------------------------------------------------------

inline int64_t read_fail(read_stream *stream, int64_t code)
{
    rs__set_error(stream, code);
    return code;
}

// The next byte: from the borrowed window while it holds one, else through
// the stack's slow path. -1 with *error set when none can be had; a byte may
// come with an error as well (the peer closed, data still underway).
inline int next_byte(device_record *device, queue_stack *stack, int *error)
{
    if (stack->window_cursor != stack->window_end) {
        *error = 0;
        return *stack->window_cursor++;
    }
    return __qxqk__getc(device, stack, error);
}

// The next byte without taking it (nothing is waited for).
inline int peek_byte(device_record *device, queue_stack *stack, int *error)
{
    if (stack->window_cursor != stack->window_end) {
        *error = 0;
        return *stack->window_cursor;
    }
    return __qxqk__peekc(device, stack, error);
}

inline int64_t window_bytes(const queue_stack *stack) { return stack->window_end - stack->window_cursor; }

// True while the stack reads from its bottom level only.
inline bool single_level(const queue_stack *stack) { return !stack->stack.pushed && !stack->stack.parent; }

} // namespace qxtoken

#endif
