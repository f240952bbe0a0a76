/* Link core, values (numbers, text, heads, symbols, arrays, lists, transfer).
 *
 * 64-bit integers through functions.
 *
 * Two small families that keep no state and touch no link:
 * - QXInteger64_*: 64-bit signed integers by value. Arithmetic wraps
 *   modulo 2^64 (two's complement); comparisons answer 1 or 0.
 * - QXINT64_*: through pointers, with conversions to and from long double
 *   and decimal text.
 *
 * Every function is total: a division by zero, the smallest value divided
 * by -1, a long double outside the 64-bit range (or NaN) and a NULL
 * pointer all have a defined answer, given with each function's definition
 * (link/values/int64.cpp).
 *
 * The text writers fill a buffer backwards from its end and never touch
 * more than QXINT64_STRING_SIZE bytes before it (20 characters and the
 * NUL); number text is plain ASCII digits, independent of the locale.
 *
 * The functions and QXINT64_STRING_SIZE are declared in link/velotrix.h
 * (section "64-bit integers"). */
#ifndef VELOTRIX_LINK_VALUES_INT64_H
#define VELOTRIX_LINK_VALUES_INT64_H

#include "link/velotrix.h"

#endif
