// Link core, tokens (format, reader, writer, stream records, marks, rewrites).
//
// The cursors of the stream engine's own steps: what a step of the reading
// side reads through and what a step of the writing side writes through.
// The internal functions whose arguments are fixed take the three parts one
// by one (reader: read stream, device record, queue stack; writer: write
// stream, device record, queue); the helpers under them take a cursor. A
// cursor owns nothing: its parts are the link's, or a temporary reader's or
// writer's, and live as long as the call that made it. C++ only; nothing
// here is exported.
#ifndef VELOTRIX_LINK_TOKENS_CURSORS_H
#define VELOTRIX_LINK_TOKENS_CURSORS_H

#include "link/bytes/queue.h"
#include "link/bytes/queue_stack.h"
#include "link/session/link_record.h"
#include "link/tokens/streams.h"

namespace qxtoken {

// Reads from the top of the stack; the device record fills its bottom queue
// (none for a stack that holds all its bytes already).
struct reader_cursor {
    read_stream *stream = nullptr;
    device_record *device = nullptr;
    queue_stack *stack = nullptr;
};

// Writes into the device's window, or straight into the queue when there is
// no device record.
struct writer_cursor {
    write_stream *stream = nullptr;
    device_record *device = nullptr;
    qxqueue *queue = nullptr;
};

} // namespace qxtoken

#endif
