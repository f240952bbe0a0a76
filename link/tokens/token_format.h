/* Link core, tokens (format, reader, writer, stream records, marks, rewrites).
 *
 * The token stream format: the bytes a link carries in each direction once it
 * is activated. The token writer and the token reader both hold to what is
 * here.
 *
 * An expression is a sequence of tokens in prefix order. Every token starts
 * with a type byte:
 *   0x22 string, 0x23 symbol, 0x2A real text, 0x2B integer text:
 *        length L, L bytes of text-token content, newline
 *   0x46 function: argument count n as a length field and nothing else; the
 *        head follows as the next expression, then the n arguments
 *   0x41 array: a count as a length field, then the array body
 *   0x50 packed run: count n, one element type byte T, n atoms of type T
 *        (each as after its type byte, without newline), one newline
 *   0x80..0xFF machine number: the value's bytes, newline; no length field
 *   0x30..0x3F user types, 0x44 array header data: length L, L bytes, newline
 *   0x2E end of the heads in an array's header data: the byte alone
 *   0x53, 0x59 old-form string and symbol; 0x49, 0x52 old-form integer and
 *        real text: length, payload, newline
 * Between tokens: 0x5D ends a packet, a newline separates, and a backslash
 * (continuation, never written) is passed over. After a token's data the
 * reader accepts newline, carriage return or comma.
 *
 * Length fields: compact, one byte 0x40 | n for n below 64; decimal, the
 * digits of n and one blank. A reader accepts either at any time.
 *
 * Plain C. */
#ifndef VELOTRIX_LINK_TOKENS_TOKEN_FORMAT_H
#define VELOTRIX_LINK_TOKENS_TOKEN_FORMAT_H

#include "link/values/numeric_env.h" /* numeric_dispatch_fn */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* token_type: the byte that starts a token. */
enum token_type {
    QXTK_STRING = 0x22,
    QXTK_SYMBOL = 0x23,
    QXTK_REAL = 0x2A,    /* real number as text */
    QXTK_INTEGER = 0x2B, /* integer as text */
    QXTK_HEADS_END = 0x2E,
    QXTK_USER_FIRST = 0x30,
    QXTK_USER_LAST = 0x3F,
    QXTK_ARRAY = 0x41,
    QXTK_HEADER_DATA = 0x44,
    QXTK_FUNCTION = 0x46,
    QXTK_OLD_INTEGER = 0x49,
    QXTK_PACKED = 0x50,
    QXTK_OLD_REAL = 0x52,
    QXTK_OLD_STRING = 0x53,
    QXTK_OLD_SYMBOL = 0x59,
    QXTK_MACHINE_FIRST = 0x80
};

/* Bytes between tokens and after a token's data. */
#define QXTK_NEWLINE 0x0A
#define QXTK_CARRIAGE_RETURN 0x0D
#define QXTK_COMMA 0x2C
#define QXTK_PACKET_END 0x5D
#define QXTK_CONTINUATION 0x5C

/* Length fields. */
#define QXTK_COMPACT_BIT 0x40
#define QXTK_COMPACT_LIMIT 64
#define QXTK_LENGTH_BLANK 0x20
/* The longest length field: 19 digits of a 63-bit value and the blank. */
#define QXTK_LENGTH_FIELD_MAX 20

/* Classes of type bytes; all take the byte as an unsigned value 0..255. */
int qxtk_is_machine_number(int type);      /* 0x80..0xFF */
int qxtk_is_user_type(int type);           /* 0x30..0x3F */
int qxtk_is_text_type(int type);           /* 0x22, 0x23, 0x2A, 0x2B: (type & 0xF6) == 0x22 */
int qxtk_is_old_text_type(int type);       /* 0x53, 0x59, 0x49, 0x52 */
int qxtk_is_composite(int type);           /* function or array: the count is an argument count */
int qxtk_has_count_header(int type);       /* function, array, packed run: header is type and count */
int qxtk_is_data_separator(int byte);      /* newline, carriage return, comma */

/* 1 when the writer of a stream with this feature word uses the compact
 * form for lengths and counts below 64. */
int qxtk_compact_lengths(uint64_t feature_word);

/* ---- Writing length fields ------------------------------------------------ */

/* Bytes the field for value takes: 1 compact, else the digits and the blank. */
int64_t qxtk_length_field_size(uint64_t value, int compact);

/* Writes the field for value so that it ends just before end (at least
 * qxtk_length_field_size bytes must lie before it); answers its first byte. */
uint8_t *qxtk_encode_length(uint64_t value, int compact, uint8_t *end);

/* ---- Reading length fields ------------------------------------------------ */

/* Results of feeding one byte to a field being read. */
#define QXTK_FIELD_MORE 0  /* a digit: the field goes on */
#define QXTK_FIELD_DONE 1  /* the field ended; *value is its value */
#define QXTK_FIELD_BAD (-1) /* not a field byte */

/* Feeds one byte (0..255) of a field to *value, which starts at 0: a byte
 * with bit 6 set ends the field with byte & 0x3F whatever came before; a
 * digit adds itself (saturating at INT64_MAX); a blank ends the field. */
int qxtk_length_feed(int64_t *value, int byte);

/* A source of bytes: the next byte 0..255, or -1 with *error set (0 when the
 * read reported no error). */
typedef int (*qxtk_byte_source)(void *context, int *error);

/* Reads one whole length field from the source. A byte that cannot be had
 * because nothing was read (error 25) is asked for again, three attempts in
 * all. Answers the value, or -1; *error then holds the code the reader
 * reports: 2 for a malformed field or a failed read without error, 1 when
 * the read reported one. *error is 0 on success. */
int64_t qxtk_decode_length(qxtk_byte_source next, void *context, int *error);

/* The reader's code for a field or separator that could not be read: 2 when
 * the read reported no error, else 1. */
int qxtk_read_error(int read_error);

/* ---- Sizes after the type byte -------------------------------------------- */

/* The byte count of a machine number of this code on the wire: codes
 * 0xC0..0xDF ask the numeric dispatch; otherwise 1 << ((code >> 1) & 3)
 * with bit 3 clear, and with bit 3 set 16 when bit 4 is set, else 0. -1
 * without a dispatch (the stream cannot read machine numbers), for a code
 * that is not a machine number, or when the dispatch knows no size. */
int64_t qxtk_machine_number_size(int code, numeric_dispatch_fn dispatch);

/* ---- Counting expressions --------------------------------------------------- */

/* The expressions-left count after the size of a token has been read: a
 * count of 0 becomes 1 (a new expression begins); a function or array token
 * then adds its argument count, any other token takes 1 away. Saturates. */
int64_t qxtk_count_token(int64_t expressions_left, int type, int64_t argument_count);

/* What a byte met where a type byte is expected means. */
#define QXTK_BETWEEN_TYPE 0  /* a type byte */
#define QXTK_BETWEEN_SKIP 1  /* passed over: continuation, or newline or packet end between expressions */
#define QXTK_BETWEEN_EARLY_END 2 /* newline or packet end inside an expression: *expressions_left is now 0 (error 24) */
int qxtk_between_tokens(int byte, int64_t *expressions_left);

#ifdef __cplusplus
}
#endif

#endif
