/* Link core, tokens (format, reader, writer, stream records, marks, rewrites).
 *
 * The token reader: takes the token stream that link/tokens/token_format.h
 * describes apart.
 *
 * The reader keeps its state in the link's read_stream (link/tokens/streams.h):
 *   state 0     between tokens;
 *   1           a type byte has been read, the size not yet;
 *   2           the size is known and the data is being read (bytes left
 *               counts down; -1 once the data and its separator are read);
 *   3           data announced by the text layer's byte count query;
 *   4 and up    a text token in the middle of its conversion (the coder's
 *               resume points).
 * The packed-run count is the number of atoms of the current packed run
 * still to come, the current one included; the expressions-left count goes
 * from 0 to the size of the current expression and back.
 *
 * Bytes come from the top of the link's queue_stack: straight from its
 * borrowed window while that holds bytes, through the stack's slow path
 * otherwise (which pops exhausted levels and, at the bottom level, flushes
 * pending output and fills from the device).
 *
 * The internal functions take the read stream, the link's device_record and
 * its queue_stack. They answer a link_error_code, 0 on success, and keep a
 * nonzero code in the stream's error word.
 *
 * Tokens that arrive in another form than the caller asks for are rewritten
 * on a pushed level (link/tokens/rewrite.h): old-form number text when its type
 * byte is read, a machine number asked for as characters, any atom asked
 * for by byte count (QXBytesToGet_: escaped 7-bit text), and an array token
 * asked for its argument count (link/tokens/rewrite_array.h: nested function
 * tokens).
 *
 * The exported QX functions are declared in link/velotrix.h (section "Raw
 * tokens, packets and marks"). Each refuses a NULL link; with a nonzero
 * error word it goes on only for 11, or for 10 once the link is connected;
 * a failure's code goes into the link's error word and the call answers 0.
 *
 * Plain C. */
#ifndef VELOTRIX_LINK_TOKENS_TOKEN_READER_H
#define VELOTRIX_LINK_TOKENS_TOKEN_READER_H

#include "link/session/link_record.h"
#include "link/bytes/queue_stack.h"
#include "link/tokens/streams.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Reader states beyond the writer's. */
#define QXRSTATE_TYPE 1
#define QXRSTATE_DATA 2
#define QXRSTATE_TEXT_BYTES 3
#define QXRSTATE_CONVERTING 4 /* and up */

/* Bytes through which QXGetCharacters_ and skiptotok pass over what a
 * caller does not take. */
#define QXREAD_SKIP_BUFFER 128

/* 1 when the link's error word is 0 or 11, or 10 and QXConnect succeeds;
 * else 0. */
int read_auto_correct(link_record *link);

/* ---- Internal functions -------------------------------------------------- */

/* Passes over the rest of a token in progress, then reads bytes up to the
 * next type byte (passing over continuations, and newlines and packet ends
 * between expressions) and answers its type in *type (0 on failure): state
 * 1. Inside a packed run the run's element type again, without a byte. */
int64_t QXGetNextRawType_(read_stream *stream, device_record *device, queue_stack *stack, int64_t *type);
/* QXGetNextRawType_, then filter_tok. */
int64_t QXGetNextType_(read_stream *stream, device_record *device, queue_stack *stack, int64_t *type);
/* The current raw type: between tokens (or after a complete one) the next
 * token's; 999 in the middle of a text conversion. */
int64_t QXGetRawType_(read_stream *stream, device_record *device, queue_stack *stack, int64_t *type);
int64_t QXGetType_(read_stream *stream, device_record *device, queue_stack *stack, int64_t *type);
/* Maps a raw type to the one callers see: machine numbers to 0x2A or 0x2B,
 * arrays to functions, old forms to their new types. 999 for type 0; 2 for
 * a type it does not know (the stream's type word becomes 0). */
int64_t filter_tok(read_stream *stream, int64_t *type);
/* Reads the size after the type byte (state 1): from the code for a machine
 * number, else a length field. Enters state 2 and counts the token. */
int64_t read_token_size(read_stream *stream, device_record *device, queue_stack *stack);
/* 2 when the read reported no error, else 1. */
int64_t read_token_size_error(int64_t device_error);
/* Reads a length field; its value, or -1 with *error 2 or 1. */
int64_t decode_len(device_record *device, queue_stack *stack, int64_t *error);
/* Ends the current token's data: inside a packed run with atoms to come
 * nothing is read; otherwise the separator (newline, carriage return or
 * comma; anything else is 2). */
int64_t checkdone(read_stream *stream, device_record *device, queue_stack *stack);
/* Bytes left falls by n; at 0, checkdone. */
int64_t change_rstate_rleft(read_stream *stream, device_record *device, queue_stack *stack, int64_t n);
int64_t QXRawBytesToGet_(read_stream *stream, device_record *device, queue_stack *stack, int64_t *count);
int64_t QXBytesToGet_(read_stream *stream, device_record *device, queue_stack *stack, int64_t *count);
int64_t QXBytesToGetTrap_(read_stream *stream, device_record *device, queue_stack *stack, int64_t *count);
int64_t QXGetRawArgCount_(read_stream *stream, device_record *device, queue_stack *stack, int64_t *count);
int64_t QXGetArgCount_(read_stream *stream, device_record *device, queue_stack *stack, int64_t *count);
int64_t QXExpressionsToGet_(read_stream *stream, device_record *device, queue_stack *stack, int64_t *count);
/* Reads at most maximum bytes of the current token's data into buffer, or
 * passes over them without a buffer; *count receives what was read. */
int64_t QXGetRawData_(read_stream *stream, device_record *device, queue_stack *stack, void *buffer,
                      int64_t maximum, int64_t *count);
int64_t QXGetAllTheData_(read_stream *stream, device_record *device, queue_stack *stack, void *buffer);
int64_t QXNoteSizeGetAllTheData_(read_stream *stream, device_record *device, queue_stack *stack, void *buffer,
                                 int64_t *count);
/* The current token's data without a copy when the window holds it all,
 * else in a copy from the stream's memory stack (given back with
 * QXCloseView_). */
int64_t QXViewData_(read_stream *stream, device_record *device, queue_stack *stack, const void **address,
                    int64_t *count);
int64_t QXCloseView_(read_stream *stream, const void *address);
/* Reads text through the coder into [*cursor, end) (a NULL cursor takes
 * nothing): *mask holds the caller encodings accepted on entry and the one
 * the coder chose on return, *characters_left what is still to come. */
int64_t QXGetCharacters_(read_stream *stream, device_record *device, queue_stack *stack, int64_t *characters_left,
                         unsigned char **cursor, unsigned char *end, unsigned *mask, int replacement);
/* Passes over the rest of the current token (a function's arguments stay). */
int64_t skiptotok(read_stream *stream, device_record *device, queue_stack *stack);
int64_t QXTakeLast_(read_stream *stream, device_record *device, queue_stack *stack, int64_t n);
int64_t QXNewExpression_(read_stream *stream, device_record *device, queue_stack *stack, int64_t n);
int64_t QXNewPacket_(read_stream *stream, device_record *device, queue_stack *stack);
/* 0 when a token byte is ready, 16 when nothing is there, else a code. */
int64_t QXReady_(read_stream *stream, device_record *device, queue_stack *stack);
int64_t QXFill_(read_stream *stream, device_record *device, queue_stack *stack);

/* The stack's borrowed window: *start its cursor; answers its end. */
uint8_t *get_window(device_record *device, queue_stack *stack, uint8_t **start);
/* Moves the window's cursor to cursor; answers the bytes consumed. */
int64_t get_complete(device_record *device, queue_stack *stack, uint8_t *cursor);

/* The read stream of a link (the area at the start of its record). */
read_stream *qxlink_read_stream(link_record *link);

/* Public forms (also declared in link/velotrix.h). */
int QXGetNextRaw(link_record *link);
int QXGetNext(link_record *link);
int QXGetRawType(link_record *link);
int QXGetType(link_record *link);
int QXRawBytesToGet(link_record *link, int *count);
int QXBytesToGet(link_record *link, int *count);
int QXGetRawArgCount(link_record *link, int *count);
int QXGetArgCount(link_record *link, int *count);
int QXGetRawData(link_record *link, unsigned char *buffer, int maximum, int *count);
int QXGetData(link_record *link, unsigned char *buffer, int maximum, int *count);
int QXNewPacket(link_record *link);
int QXNewExpression(link_record *link);
int QXTakeLast(link_record *link, int n);
int QXFill(link_record *link);
int QXExpressionsToGet(link_record *link, int *count);
int QXReady(link_record *link);

#ifdef __cplusplus
}
#endif

#endif
