// Link core, tokens (format, reader, writer, stream records, marks, rewrites).
//
// The gate of the public calls: how an exported get or put takes its link
// and how it answers, and how an internal step keeps a failure's code.
//
//   begin_get      a get goes on while the error word is 0 or 11, and for 10
//                  once the link connects; any other word refuses
//   begin_put      a put that begins something whole: 10 connects, any
//                  other nonzero word refuses
//   continue_put   any other put: every nonzero word refuses, 10 included
//   finish         the public answer for a step's code: 1 for 0 (the error
//                  word left as it is), else 0 with the code in the word
//   fail           the code kept as the stream's last error, and answered
//
//   plain_get      the quick gate of a token's fast path: the link's
//   plain_put      stream when its error word is 0 and the stream is built,
//                  else NULL; the call then takes its general path through
//                  the gates above, which answer every other case
//
// Each begin answers the link's stream, or NULL when the call must answer 0
// with nothing changed (a NULL link, a refusing error word, a stream not
// built). C++ only; nothing here is exported.
#ifndef VELOTRIX_LINK_TOKENS_CALL_GATE_H
#define VELOTRIX_LINK_TOKENS_CALL_GATE_H

#include "link/session/features.h"
#include "link/session/link_record.h"
#include "link/tokens/cursors.h"
#include "link/tokens/streams.h"
#include "link/tokens/token_reader.h"
#include "link/tokens/token_writer.h"

#include <climits>
#include <cstdint>

namespace qxtoken {

inline bool stream_built(const read_stream *stream) { return stream && stream->magic == QXREAD_STREAM_MAGIC; }
inline bool stream_built(const write_stream *stream) { return stream && stream->magic == QXWRITE_STREAM_MAGIC; }

inline int64_t fail(read_stream *stream, int64_t code)
{
    rs__set_error(stream, code);
    return code;
}

inline int64_t fail(write_stream *stream, int64_t code)
{
    ws__set_error(stream, code);
    return code;
}

inline read_stream *begin_get(link_record *link)
{
    if (!link)
        return nullptr;
    if (link->error != 0 && !read_auto_correct(link))
        return nullptr;
    read_stream *stream = &link->read_stream;
    return stream_built(stream) ? stream : nullptr;
}

inline write_stream *begin_put(link_record *link)
{
    if (!link)
        return nullptr;
    if (link->error != 0 && !write_auto_correct(link))
        return nullptr;
    return stream_built(link->write_stream) ? link->write_stream : nullptr;
}

inline write_stream *continue_put(link_record *link)
{
    if (!link || link->error != 0)
        return nullptr;
    return stream_built(link->write_stream) ? link->write_stream : nullptr;
}

inline read_stream *plain_get(link_record *link)
{
    return link && link->error == 0 && link->read_stream.magic == QXREAD_STREAM_MAGIC ? &link->read_stream : nullptr;
}

inline write_stream *plain_put(link_record *link)
{
    if (!link || link->error != 0)
        return nullptr;
    write_stream *stream = link->write_stream;
    return stream && stream->magic == QXWRITE_STREAM_MAGIC ? stream : nullptr;
}

inline int finish(link_record *link, int64_t code)
{
    if (code == 0)
        return 1;
    link->error = static_cast<int32_t>(code);
    return 0;
}

// True when the peer accepts machine numbers of this code.
inline bool accepted(const features_record *features, int64_t code)
{
    const int64_t bit = code & 0x7F;
    return (features->machine_types[bit >> 6] >> (bit & 63)) & 1;
}

// A 64-bit count as an int answer, clamped to the int range.
inline int clamp_int(int64_t n) { return n > INT_MAX ? INT_MAX : (n < INT_MIN ? INT_MIN : static_cast<int>(n)); }

// What a public text or head get reads through: the link's reader cursor,
// pool and symbols.
struct get_parts : reader_cursor {
    mempool *pool = nullptr;
    symbol_variant_env *symbols = nullptr;
};

// What a public text put writes through: the link's writer cursor and
// symbols.
struct put_parts : writer_cursor {
    symbol_variant_env *symbols = nullptr;
};

// begin_get for a call that also needs the link's pool and symbols: fills
// p from the link.
inline bool begin_parts_get(link_record *link, get_parts &p)
{
    read_stream *stream = begin_get(link);
    if (!stream || !link->core)
        return false;
    p.stream = stream;
    p.device = link->device;
    p.stack = &link->queues;
    p.pool = &link->core->pool;
    p.symbols = link->symbols;
    return true;
}

// begin_put (a put that begins something whole) and continue_put (a
// piece) for a call that also needs the link's symbols: fill p from the
// link.
inline bool fill_put_parts(link_record *link, write_stream *stream, put_parts &p)
{
    if (!stream)
        return false;
    p.stream = stream;
    p.device = link->device;
    p.queue = link->queues.bottom;
    p.symbols = link->symbols;
    return true;
}

inline bool begin_parts_put(link_record *link, put_parts &p) { return fill_put_parts(link, begin_put(link), p); }

inline bool continue_parts_put(link_record *link, put_parts &p)
{
    return fill_put_parts(link, continue_put(link), p);
}

} // namespace qxtoken

#endif
