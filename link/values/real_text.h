/* Link core, values (numbers, text, heads, symbols, arrays, lists, transfer).
 *
 * The two forms of a real number's text, rewritten in place in units of a
 * caller encoding (width 1, 2 or 4 bytes; units compared as unsigned).
 *
 * The kernel form is what callers hand in and take out: a mantissa,
 * optionally the precision mark ` (96) and a precision, optionally "*^" and
 * an exponent (1.5`16*^10). On the wire a real's text is in e-notation, so
 * that a number parser reads it up to its first blank or zero unit, and the
 * precision travels behind that unit (1.5e10, a zero unit, `16). The put
 * side rewrites kernel form into e-notation, the get side back.
 *
 * A word is a run of units above 32; its end unit is the first unit of 32
 * or less after it.
 *
 * Plain C. */
#ifndef VELOTRIX_LINK_VALUES_REAL_TEXT_H
#define VELOTRIX_LINK_VALUES_REAL_TEXT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The precision mark. */
#define QXREAL_PRECISION_MARK 96

/* Put side. Rewrites a kernel-form text into e-notation:
 *   1.5*^10          -> 1.5e10                 length 6 (the word's less 1)
 *   1.5`16*^10       -> 1.5e10, 0, `16          length 10 (the word's)
 *   1.5`16           -> 1.5, 0, `16             length 7 (the word's plus 1)
 *   2.5, 1e5         unchanged                  length the word's
 * (0 standing for the first word's end unit, whichever it was). At most
 * bound units are read (a negative bound: up to the end unit, however far);
 * nothing is written outside the first word and its end unit. Answers 1
 * with the text's new length in *length, or 0 when no end unit lies within
 * the bound (the text is then left alone). */
int qxreal_e_notation(void *text, int64_t bound, int width, int64_t *length);

/* Get side. Rewrites e-notation, possibly followed after one unit by a
 * precision part that begins with `, into the kernel form, ended by two
 * zero units; a text already in kernel form (a ^ or ` before any e or E)
 * is cut at its first word's end. The text of length units must have room
 * for length + 3 units, the two after it being zero. Answers the new
 * length. */
int64_t qxreal_kernel_form(void *text, int64_t length, int width);

/* Cuts a number's text of length units at its first unit of 32 or less,
 * which becomes a zero unit, as does the unit after it; with signed_bytes
 * (width 1 only) a byte above 127 ends the text too. The text must be
 * followed by two zero units. Answers the new length. */
int64_t qxreal_trim_number(void *text, int64_t length, int width, int signed_bytes);

/* The same cut over escaped 7-bit text (QXGetString), where a blank or
 * control character may stand as an escape: the text ends at its first byte
 * of 32 or less, at a byte above 127 (compared as a signed byte), or at the
 * backslash of an escape that stands for a character of 32 or less. The
 * text must be followed by two zero bytes. Answers the new length. */
int64_t qxreal_trim_escaped_number(char *text, int64_t length);

/* Rotates a run of n units in place so that unit i moves to (i + amount)
 * mod n, one cycle after another (gcd(n, amount) cycles). A run of length
 * 0, or an amount that is a multiple of n, stays as it is. */
void qxreal_rotate_units(void *run, int64_t n, int64_t amount, int width);

#ifdef __cplusplus
}
#endif

#endif
