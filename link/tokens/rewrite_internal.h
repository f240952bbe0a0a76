// Link core, tokens (format, reader, writer, stream records, marks, rewrites).
//
// What the rewriters and the number put-back share: preparing a level's
// frame and the bytes of a text token in the bytes encoding. C++ only;
// nothing here is exported.
#ifndef VELOTRIX_LINK_TOKENS_REWRITE_INTERNAL_H
#define VELOTRIX_LINK_TOKENS_REWRITE_INTERNAL_H

#include "link/bytes/queue.h"
#include "link/bytes/queue_stack.h"
#include "link/tokens/streams.h"

#include <cstdint>

namespace qxrewrite {

// Block size of the queues that hold a few short tokens.
constexpr int64_t kSmallBlock = 512;
// Room for the header of a bytes text token: a length field of up to 20
// bytes, "B", "~" and the count byte.
constexpr int kBytesHeaderRoom = 24;

// When the read window is used up, one byte is peeked through the stack
// without the device: upper levels read to their end are popped, nothing is
// read from the device.
void settle_top(queue_stack *stack);

// Prepares the frame of the next push. A spare that carries `callback` and
// still holds a queue gives that queue, its reader moved to its end; any
// other payload there is destroyed first and a new queue is made with the
// top queue's allocators. The payload is filled with {queue, context,
// callback}; NULL when no frame or queue can be had.
dk_payload *prepare_level(queue_stack *stack, dk_frame_callback callback, void *context, int64_t block_size);

// Writes, so that it ends just before end, the header of a bytes text token
// of n characters: 0x40 + (n + 3), "B", "~", 0x40 + n when n + 3 is below
// 64, else the digits of n + 3, a blank, "B", "~" and a blank (a blank
// count stands for the whole payload). n must not exceed INT64_MAX - 3.
// Answers its first byte.
uint8_t *bytes_text_header(uint64_t n, uint8_t *end);

// A rewriter's answer on failure: the code kept as the stream's error (when
// there is a stream), and type 0, no token.
inline int64_t failed(read_stream *stream, int64_t code)
{
    if (stream)
        rs__set_error(stream, code);
    return 0;
}

// Appends the header and the n bytes of text; false when the queue cannot
// take them.
bool put_bytes_text(qxqueue *queue, const void *text, int64_t n);

// Appends a length field (compact below 64); false when the queue cannot
// take it.
bool put_length_field(qxqueue *queue, uint64_t value);

// The queue-fork half of every level callback's copy: the payload's queue
// is replaced by a fork with the same user data. 0 or the fork's code.
int fork_level_queue(dk_payload *payload);

// Destroys the payload's queue, if any.
void drop_level_queue(dk_payload *payload);

} // namespace qxrewrite

#endif
