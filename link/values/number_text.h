/* Link core, values (numbers, text, heads, symbols, arrays, lists, transfer).
 *
 * Number text: reading machine numbers from text and writing them as text.
 *
 * Text is always read and written in the C locale (a decimal point, never
 * a comma), whatever LC_NUMERIC says. Texts are given with their length and
 * need not be NUL-terminated. */
#ifndef VELOTRIX_LINK_VALUES_NUMBER_TEXT_H
#define VELOTRIX_LINK_VALUES_NUMBER_TEXT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Compares at most n characters without regard to ASCII case; 0 when equal
 * (equal also when both end at the same place before n). */
int compare_nocase_n(const char *text, const char *word, int64_t n);

/* Writes a NUL at end[-1] and the decimal digits of value before it;
 * answers the address of the first digit. */
char *unsigned_to_decimal(uint64_t value, char *end);

/* Reads a decimal integer: leading blanks, one optional sign, digits. With
 * max nonzero the value is kept within [min, max]: a digit that would leave
 * the range stops the scan with *err 7 (the value read so far is answered).
 * When the scan stops before *length characters, *length becomes the number
 * consumed. A text that holds no digit gives *err 2 (an empty one 0). */
int64_t parse_integer_text(const char *text, int64_t *length, int64_t min, int64_t max, int64_t *err);

/* Reads a double. An empty text is 0; the exponent mark "*^" is understood;
 * "inf" and "nan" (any case, optional '-') are read. When the reading
 * stops early *length becomes the number of characters read. Answers 0, 2
 * (no number), 7 (beyond the double range; underflow is stored as read) or
 * 8 (no memory). */
int64_t parse_real_text(double *out, const char *text, int64_t *length);

/* Rewrites number text in the kernel's exponent notation ("*^", with an
 * optional precision mark "`..." before it) as C text with 'E', in a new
 * NUL-terminated buffer from qxstd_clib_allocator that the caller frees with
 * qxstd_clib_deallocator. Only the text before its first blank takes part.
 * NULL when memory runs out. */
char *ConvertZephrinBignumbToCForm(const char *text, int64_t length);

/* Text (type S below 0x80, '+' and 'I' integer text, anything else real
 * text; length in *count) into one value of the machine code D at dst. */
int64_t qxne__text_to_machine(int64_t source_type, int64_t destination_code, void *dst, const char *text,
                              int64_t *count);

/* One value of the local code S as text into dst (*count bytes). Integers
 * are right-aligned so that their NUL is the buffer's last byte (of at most
 * 255) and dst[0] holds the offset of the first character; reals start at
 * dst[1] with dst[0] = 1. *count becomes the text's length. */
int64_t qxne__machine_to_text(int64_t source_code, void *dst, const void *src, int64_t *count);

/* The same, except that a real's text reads back as exactly the value in
 * every real and integer code (21 significant digits of the value as a long
 * double; INF, -INF, NAN and -NAN, an 80-bit encoding that the arithmetic
 * refuses being the NaN that converting it to a double gives). Number text
 * made from a peer's machine numbers uses it, so that a value does not
 * depend on how its bytes arrived. */
int64_t qxne__machine_to_exact_text(int64_t source_code, void *dst, const void *src, int64_t *count);

#ifdef __cplusplus
}
#endif

#endif
