/* Link core, values (numbers, text, heads, symbols, arrays, lists, transfer).
 *
 * A growable text buffer and a decimal writer.
 *
 * A text_buffer is one allocation: its capacity (the bytes of text room),
 * the bytes used, then capacity + 1 bytes of text. It grows by doubling; the
 * text is not terminated while it grows, the byte after the room being kept
 * for the terminating zero (text_buffer_terminate).
 *
 * Plain C. */
#ifndef VELOTRIX_LINK_VALUES_TEXT_BUFFER_H
#define VELOTRIX_LINK_VALUES_TEXT_BUFFER_H

#include "link/velotrix.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Room of a new buffer. */
#define QXTEXT_BUFFER_FIRST_CAPACITY 256
/* Bytes format_decimal may use before its end: 20 digits and the zero. */
#define QXDECIMAL_ROOM 21

/* Made by the first text_buffer_append (or _decimal) on NULL, through the
 * environment's allocate; moved by the appends that grow it; freed by
 * text_buffer_release (or by an append that fails) through the
 * environment's release. */
typedef struct text_buffer {
    uint64_t capacity; /* bytes of text room */
    uint64_t used;     /* bytes of text */
    char text[];       /* capacity + 1 bytes */
} text_buffer;

/* Appends the bytes of a zero-terminated text (not its zero) to the buffer,
 * making it first when it is NULL and growing it as needed. Answers the
 * buffer, which may have moved, or NULL when memory runs out: the buffer
 * given is then released. A NULL text appends nothing. */
text_buffer *text_buffer_append(environment_record *env, text_buffer *buffer, const char *text);
/* Appends the unsigned value in decimal, as text_buffer_append. */
text_buffer *text_buffer_append_decimal(environment_record *env, text_buffer *buffer, uint64_t value);
/* Appends length bytes (zero bytes among them), as text_buffer_append; a
 * NULL bytes appends nothing. */
text_buffer *text_buffer_append_bytes(environment_record *env, text_buffer *buffer, const void *bytes,
                                      uint64_t length);
/* Writes the zero after the text and answers the text; NULL for NULL. */
char *text_buffer_terminate(text_buffer *buffer);
/* Releases the buffer; nothing for NULL. */
void text_buffer_release(environment_record *env, text_buffer *buffer);

/* Writes a zero byte just before end and the decimal digits of value in
 * front of it (at least one digit); answers the first digit. The caller
 * gives QXDECIMAL_ROOM bytes before end. */
char *format_decimal(uint64_t value, char *end);

#ifdef __cplusplus
}
#endif

#endif
