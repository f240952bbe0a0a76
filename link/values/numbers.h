/* Link core, values (numbers, text, heads, symbols, arrays, lists, transfer).
 *
 * Number get and put: every number of the system passes through
 * QXPutBinaryNumber_ and QXGetBinaryNumber_.
 *
 * The writer follows a sender-converts rule: a machine number goes out in
 * its own code when the peer accepts that code, else in the code the peer's
 * numeric environment gives for the same C type (converted by the numeric
 * dispatch), else as number text (integers in decimal, doubles with 17 and
 * floats with 9 significant digits, long doubles with 20, "INF", "-INF",
 * "NAN"). A long double beyond the double range bound for a peer whose long
 * double is a double goes out as real text. The padding bytes of a long
 * double are always sent as zeros. After the caller has announced an integer
 * or real text token with QXPutNext (43 or 42), the value becomes the text
 * of that token.
 *
 * The reader takes the wanted code as it is, converts any other machine
 * number (reals to integers rounded half to even, values out of range
 * refused with 7), or parses number text. A number refused with 7 is put
 * back on the link, so that after QXClearError a get of a wider type reads
 * it again.
 *
 * The exported QX functions are declared in link/velotrix.h (section
 * "Numeric environments and numbers"). Gets go on while the link's error
 * word is 0 or 11 (and connect a link whose word is 10); puts connect a link
 * whose word is 10 and refuse any other nonzero word. A failure's code goes
 * into the error word and the call answers 0; a successful put clears the
 * word.
 *
 * Plain C. */
#ifndef VELOTRIX_LINK_VALUES_NUMBERS_H
#define VELOTRIX_LINK_VALUES_NUMBERS_H

#include "link/session/link_record.h"
#include "link/bytes/queue.h"
#include "link/bytes/queue_stack.h"
#include "link/tokens/streams.h"
#include "link/velotrix.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Number text of at most this many bytes is read without the memory stack. */
#define QXNUM_TEXT_ON_STACK 64
/* The dispatch writes a number's text into this many bytes. */
#define QXNUM_TEXT_ROOM 128

/* Reads one number into destination in the wanted machine code (0x80..0xFF;
 * the destination holds a value of that code). 0 or a code; a code found
 * here is also the read stream's error. */
int64_t QXGetBinaryNumber_(read_stream *stream, device_record *device, queue_stack *stack, void *destination,
                           int64_t wanted);

/* Writes one number of code (0x80..0xFF; its value at source): into the
 * device's write window, or straight into queue without a device. 0 or a
 * code, also kept in the write stream's error word. */
int64_t QXPutBinaryNumber_(write_stream *stream, device_record *device, qxqueue *queue, const void *source,
                           int64_t code);

/* Put a number back on the link after an overflow, so that it reads again:
 * its raw bytes and a newline (a machine number) or a text token body of
 * the bytes encoding and a newline (text), on a level pushed over the
 * stack; the rest of a packed run in progress is announced again behind
 * it. The reader is left with the type byte read (state 1). Answer the type
 * the caller stores as the current one (for text the new-form type: 43 for
 * 'I', 42 for 'R'), 0 when no queue can be made. */
int64_t binary_number_overflow(read_stream *stream, device_record *device, queue_stack *stack, int64_t code,
                               const void *bytes, int64_t length);
int64_t character_number_overflow(read_stream *stream, device_record *device, queue_stack *stack, int64_t type,
                                  const char *text, int64_t length);

#ifdef __cplusplus
}
#endif

#endif
