/* 64-bit integers through functions.
 *
 * Two small families that keep no state and touch no link:
 * - QXInteger64_*: 64-bit signed integers by value. Arithmetic wraps
 *   modulo 2^64 (two's complement); comparisons answer 1 or 0.
 * - QXINT64_*: through pointers, with conversions to and from long double
 *   and decimal text.
 *
 * Every function is total: a division by zero, the smallest value divided
 * by -1, a long double outside the 64-bit range (or NaN) and a NULL
 * pointer all have a defined answer, given with each function.
 *
 * The text writers fill a buffer backwards from its end and never touch
 * more than QXINT64_STRING_SIZE bytes before it (20 characters and the
 * NUL); number text is plain ASCII digits, independent of the locale. */
#ifndef VELOTRIX_LINK_INT64_H
#define VELOTRIX_LINK_INT64_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Bytes a text writer may use before its end: "-9223372036854775808" or
 * "18446744073709551615" and the NUL. */
#define QXINT64_STRING_SIZE 21

/* Widths. */
int64_t QXInteger64_FromInteger16(int a); /* a's low 16 bits, sign-extended */
int64_t QXInteger64_FromInteger32(int a); /* a, sign-extended */
int QXInteger64_ToInteger16(int64_t a);   /* a's low 16 bits, sign-extended */
int QXInteger64_ToInteger32(int64_t a);   /* a's low 32 bits */

/* Signed comparisons: 1 true, 0 false. */
int QXInteger64_Equal(int64_t a, int64_t b);
int QXInteger64_NotEqual(int64_t a, int64_t b);
int QXInteger64_LessEqual(int64_t a, int64_t b);
int QXInteger64_Less(int64_t a, int64_t b);
int QXInteger64_GreaterEqual(int64_t a, int64_t b);
int QXInteger64_Greater(int64_t a, int64_t b);
int QXInteger64_GreaterThanLargestInteger32(int64_t a); /* a > 2147483647 */

/* Bits. */
int64_t QXInteger64_BitAnd(int64_t a, int64_t b);
int64_t QXInteger64_BitOr(int64_t a, int64_t b);
int64_t QXInteger64_BitXor(int64_t a, int64_t b);
int64_t QXInteger64_BitNot(int64_t a);

/* Wrapping arithmetic (modulo 2^64). */
int64_t QXInteger64_Neg(int64_t a);
int64_t QXInteger64_Plus(int64_t a, int64_t b);
int64_t QXInteger64_Increment(int64_t a, int64_t step);
int64_t QXInteger64_Increment32(int64_t a, int step);
int64_t QXInteger64_Subtract(int64_t a, int64_t b);
int64_t QXInteger64_Decrement(int64_t a, int64_t step);
int64_t QXInteger64_Decrement32(int64_t a, int step);
int64_t QXInteger64_Times(int64_t a, int64_t b); /* low 64 bits of the product */

/* Signed division truncated toward zero, and the remainder with the sign
 * of a, so that a == Divide(a, b) * b + Mod(a, b) always holds (wrapping):
 * the smallest value divided by -1 gives itself and remainder 0; a
 * division by 0 gives 0 and remainder a. */
int64_t QXInteger64_Divide(int64_t a, int64_t b);
int64_t QXInteger64_Mod(int64_t a, int64_t b);

/* long double of *p; 0 when p is NULL. Exact: long double holds 64 bits. */
long double QXINT64_TOLONGDOUBLE(const int64_t *p);
/* *out = v truncated toward zero; a value outside the 64-bit range, an
 * infinity or a NaN gives 0x8000000000000000. Nothing when out is NULL. */
void QXINT64_FROMLONGDOUBLE(int64_t *out, long double v);
void QXINT64_MAXINT(int64_t *out); /* *out = 9223372036854775807 unless NULL */
void QXINT64_MININT(int64_t *out); /* *out = -9223372036854775808 unless NULL */
void QXINT64_ZERO(int64_t *out);   /* *out = 0 unless NULL */
long double QXINT64_MAXLDBL(void); /* 9223372036854775807, exact */
long double QXINT64_MINLDBL(void); /* -9223372036854775808 */

/* With d the low 16 bits of divisor: *out = a / d and the answer is a % d
 * (unsigned). Answers 0xFFFF, which no remainder of a 16-bit divisor can
 * be, when out is NULL or d is 0; *out is then left alone. */
unsigned int QXINT64_USHORTDIVMOD(uint64_t *out, uint64_t a, unsigned int divisor);

/* Kept for callers that name it: converts nothing, stores nothing and
 * answers 0 (failure). */
int QXINT64_FROMEXTENDED80(int64_t *out, const void *extended80);

/* Write a NUL at end[-1] and the decimal text of a before it, and answer
 * the address of its first character ("0" for 0, "-" first for a negative
 * a, the smallest value included). At most QXINT64_STRING_SIZE bytes
 * before end are written. NULL, with nothing written, when end is NULL. */
char *QXINT64_UTOSTRING(uint64_t a, char *end);
char *QXINT64_TOSTRING(int64_t a, char *end);

#ifdef __cplusplus
}
#endif

#endif
