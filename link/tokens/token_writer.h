/* Link core, tokens (format, reader, writer, stream records, marks, rewrites).
 *
 * The token writer: turns put requests into the token stream that
 * link/tokens/token_format.h describes.
 *
 * The writer keeps its state in the link's write_stream (link/tokens/streams.h):
 *   state 0 (TOKEN_STATE)  between tokens;
 *   1                      a type is announced, nothing of the token written;
 *   2                      the size or count is known, data being written
 *                          (bytes left counts down; -1 once complete);
 *   32 and up              a text token in the middle of its conversion (the
 *                          coder's resume points).
 * The fourth token word is the announced size: -1 until the token's header
 * has gone out with its first piece of data. A type is only announced at
 * first: its byte goes out with the length or count.
 *
 * The internal functions take the write stream, the link's device_record (or
 * NULL: the bytes are then appended straight to the queue) and the queue (the
 * link's bottom queue, or the queue that receives the bytes when there is no
 * device record). They answer a link_error_code, 0 on success, and keep a
 * nonzero code in the stream's error word as well.
 *
 * The exported QX functions are declared in link/velotrix.h (section "Raw
 * tokens, packets and marks"). They answer 1 or 0 and copy a failure's code
 * into the link's error word. QXPutType, QXPutNext and QXPutComposite first
 * connect a link whose error word is 10 and refuse any other nonzero word;
 * the other puts refuse every nonzero word.
 *
 * Plain C. */
#ifndef VELOTRIX_LINK_TOKENS_TOKEN_WRITER_H
#define VELOTRIX_LINK_TOKENS_TOKEN_WRITER_H

#include "link/session/link_record.h"
#include "link/bytes/queue.h"
#include "link/tokens/streams.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The writer's own buffer for text when the device's next window is smaller. */
#define QXWRITE_TEXT_BUFFER 32
/* put_old_data_new_way gathers escapes in this many bytes, written out
 * whenever fewer than QXWRITE_OLD_DATA_SLACK of them are free. */
#define QXWRITE_OLD_DATA_BUFFER 48
#define QXWRITE_OLD_DATA_SLACK 10

/* 1 when the link's error word is 10 and QXConnect succeeds; else 0. */
int write_auto_correct(link_record *link);

/* ---- Internal functions -------------------------------------------------- */

/* Announces a type (any byte; the exported wrappers refuse the ones that are
 * not tokens). In state 1 the same type again, or a string after a text
 * type, changes nothing; another type is 5. A complete token in state 2
 * returns to state 0 first; an incomplete one, or a text token still being
 * converted, is 5. */
int64_t QXPutType_(write_stream *stream, int64_t type);
/* State 0: 0. A complete token in state 2: back to state 0, announced size
 * -1, 0. State 1 or an incomplete token: 5. Any other state: 999. */
int64_t change_wstate_to_TOKEN_STATE(write_stream *stream);
/* In state 1, for a type other than function and a size not below 0: bytes
 * left = size, state 2. Otherwise 5. Writes nothing. */
int64_t QXPutRawSize_(write_stream *stream, int64_t size);
/* In state 1: characters left = characters, the seventh token word = word,
 * 0; otherwise 5 (not kept as the error). */
int64_t QXPutCharCount_(write_stream *stream, int64_t characters, int64_t word);
/* In state 1 with type function, packed run or array, and a count not below
 * 0: writes the type byte and the count as a length field; bytes left -1,
 * state 2. Wrong state, type or count: 5; a write failure: its code. */
int64_t QXPutArgCount_(write_stream *stream, device_record *device, qxqueue *queue, int64_t count);
/* QXPutType_ with the function type, then QXPutArgCount_. */
int64_t QXPutComposite_(write_stream *stream, device_record *device, qxqueue *queue, int64_t count);
/* Writes a piece of the current token's data: the header first (the type
 * byte, and for every type but a machine number the length field), then the
 * bytes; the newline after the last byte. State other than 2 or a function
 * type: 5; a piece larger than the bytes left: 6. A piece of 0 or fewer
 * bytes writes nothing of its own. */
int64_t QXPutRawData_(write_stream *stream, device_record *device, qxqueue *queue, const void *bytes,
                      int64_t count);
/* State 2: *count = the bytes still to write (0 once complete), 0. States 0
 * and 1: *count = 0 and 5. Any other state: 5. */
int64_t QXBytesToPut_(write_stream *stream, int64_t *count);
/* With no token open writes the packet end 0x5D (0, or the flush's code);
 * otherwise 21. */
int64_t QXEndPacket_(write_stream *stream, device_record *device, qxqueue *queue);
/* With a device record hands the window on (qxs__flush_); 0 without. */
int64_t QXFlush_(write_stream *stream, device_record *device, qxqueue *queue);

/* Writes text through the coder: one piece of `characters` characters in
 * [source, source_end) in the caller encoding `encoding` (bit 2..64), with
 * `still_to_come` characters announced after it. A piece without text (a
 * count or length announcement) has a NULL source and carries its byte
 * length in source_end as CS_TEXTLESS_END(length) (text/coder.h) does.
 * State 0: 5; state 2: 0 when the token is complete, else 5. The first piece
 * (state 1) sets characters left, the marker and the caller encoding. Full
 * windows are flushed; a window shorter than QXWRITE_TEXT_BUFFER after a
 * flush is written through the writer's own buffer. When the coder finishes
 * the token its newline is written (1 when that fails). A failed conversion
 * answers 48, 8, 5, 6 or -1, resets the coder's state and ends the token
 * (state 0), so that the next token starts afresh. */
int64_t QXPutCharacters_(write_stream *stream, device_record *device, qxqueue *queue, int64_t still_to_come,
                         const void *source, const void *source_end, int64_t characters,
                         unsigned encoding);

/* The write window: with a device record [cursor, buffer + size) (the part
 * still free), without one [qxqueue_putstart, qxqueue_putend) of the queue.
 * *start receives its first byte; answers its end. */
uint8_t *put_window(device_record *device, qxqueue *queue, uint8_t **start);
/* Commits what was written into the window up to cursor; answers the count. */
int64_t put_complete(device_record *device, qxqueue *queue, uint8_t *cursor);

/* Writes the length field of value so that it ends just before end: 0x40 +
 * value when compact is allowed and value is below 64, else the decimal
 * digits and a blank. Answers its first byte. */
uint8_t *encode_len_(uint64_t value, int compact, uint8_t *end);
/* Writes the length field of value to the stream: a single byte straight into
 * the window when there is room, else through the link stream. 1 when every
 * byte was written; *error holds the code (0 on success). */
int encode_len(device_record *device, qxqueue *queue, uint64_t value, int compact, int64_t *error);

/* Writes a zero-terminated old string as a token of type string (old type
 * 0x53) or symbol (any other old type): the length field, then the escaped
 * form of every character; no letter, marker, count or newline. Answers 0
 * or the write's code. */
int64_t put_old_data_new_way(device_record *device, qxqueue *queue, int64_t old_type, const unsigned char *old,
                             int compact);

/* Public forms (also declared in link/velotrix.h). */
int QXPutNext(link_record *link, int type);
int QXPutType(link_record *link, int type);
int QXPutComposite(link_record *link, int count);
int QXPutRawSize(link_record *link, int size);
int QXPutArgCount(link_record *link, int count);
int QXBytesToPut(link_record *link, int *count);
int QXPutRawData(link_record *link, const unsigned char *bytes, int count);
int QXEndPacket(link_record *link);
int QXFlush(link_record *link);

#ifdef __cplusplus
}
#endif

#endif
