/* Link core, values (numbers, text, heads, symbols, arrays, lists, transfer).
 *
 * Machine-number type codes and conversions between them.
 *
 * A machine number on a link is a type byte 0x80..0xFF naming one exact
 * format, then the bytes of the value. Bit 4 (0x10) marks a real format;
 * bit 5 (0x20) a portable one (two's-complement integer or IEEE real in the
 * byte order the code names); codes with bit 5 clear belong to one
 * kind of machine.
 *
 * Local codes of this build: 0xA1 byte, 0xE2 short, 0xE4 int, 0xE6 long and
 * 64-bit integer, 0xF4 float, 0xF6 double, 0xF8 long double (the x87 80-bit
 * value in the low 10 bytes of a 16-byte slot). Values are read and written
 * through byte pointers: no alignment is assumed. */
#ifndef VELOTRIX_LINK_VALUES_MACHINE_NUMBERS_H
#define VELOTRIX_LINK_VALUES_MACHINE_NUMBERS_H

#include <stddef.h>
#include "link/velotrix.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Every machine-number code the library names: the local codes of this
 * build, their big-endian twins, and the codes other machines' numeric
 * environments use (link/values/numeric_env.cpp), for which no conversion
 * exists. */
enum machine_number_code {
    QXMN_BYTE = 0xA1,          /* 8-bit unsigned */
    QXMN_INT16_BE = 0xA2,
    QXMN_INT32_BE = 0xA4,
    QXMN_INT64_BE = 0xA6,
    QXMN_FLOAT_BE = 0xB4,
    QXMN_DOUBLE_BE = 0xB6,
    QXMN_LONGDOUBLE_BE = 0xB8, /* 16 bytes */
    QXMN_LONG64_LE = 0xC4,     /* machine-dependent 64-bit integer, 32-bit long */
    QXMN_LONG64_BE = 0xC5,
    QXMN_INT16 = 0xE2,
    QXMN_INT32 = 0xE4,
    QXMN_INT64 = 0xE6,
    QXMN_FLOAT = 0xF4,
    QXMN_DOUBLE = 0xF6,
    QXMN_LONGDOUBLE = 0xF8,
    /* Long double formats of other machines. */
    QXMN_LONGDOUBLE_9B = 0x9B,
    QXMN_LONGDOUBLE_9E = 0x9E,
    QXMN_LONGDOUBLE_D8 = 0xD8,
    QXMN_LONGDOUBLE_DA = 0xDA,
    /* The codes of the dated numeric environment (with QXMN_LONG64_LE for
     * its 64-bit integer). */
    QXMN_DATED_SHORT = 0xC1,
    QXMN_DATED_INT = 0xC2,
    QXMN_DATED_LONG = 0xC3,
    QXMN_DATED_FLOAT = 0xD1,
    QXMN_DATED_DOUBLE = 0xD2,
    QXMN_DATED_LONGDOUBLE = 0xD3
};

/* The conversions and the numeric dispatch answer link error codes:
 * QXERR_OK, QXERR_BAD_DATA (no number), QXERR_NUMBER_OVERFLOW,
 * QXERR_NO_MEMORY, or QXERR_UNKNOWN when there is no conversion between the
 * two codes. */

/* Bytes of a value: 0xA1 1; 0xA2, 0xE2 2; 0xA4, 0xB4, 0xE4, 0xF4 4; 0xA6,
 * 0xB6, 0xC4, 0xC5, 0xE6, 0xF6 8; 0xB8, 0xF8 16; every other code 0. */
int64_t machine_type_size(int64_t code);

/* 1 for 0xA0..0xA7, 0xB4, 0xB6, 0xB8 and 0xC5; 0 for every other code. */
int machine_type_is_big_endian(int64_t code);

/* Size of a machine number's bytes on the wire: codes 0xC0..0xDF ask the
 * numeric dispatch; otherwise 1 << ((code >> 1) & 3) with bit 3 clear, and
 * with bit 3 set 16 for a real and 0 for an integer. */
int64_t machine_number_wire_size(int64_t code);

/* Reverses n bytes in place; nothing for NULL. */
void reverse_bytes(void *buffer, int64_t n);

/* Copies one value from src (code from) to dst (code to), reversing it when
 * exactly one of the codes is big-endian; stores the size in *size_out and
 * answers 1. -1 when a pointer is NULL or the two sizes differ. */
int64_t convert_byte_order(int64_t from, const void *src, int64_t to, void *dst, int64_t *size_out);

/* The nearest integer, ties to the even one. */
double round_half_even(double x);

/* Rounds count doubles half to even into integers of one width (unsigned
 * 8-bit, signed 16, 32 and 64-bit). Each result is stored; at the first one
 * that does not hold the rounded value (or a NaN) the call answers 7 and
 * *count becomes the number converted before it; otherwise 0. */
int64_t reals_to_integers8(void *destination, const void *doubles, int64_t *count);
int64_t reals_to_integers16(void *destination, const void *doubles, int64_t *count);
int64_t reals_to_integers32(void *destination, const void *doubles, int64_t *count);
int64_t reals_to_integers64(void *destination, const void *doubles, int64_t *count);

/* Converts *count elements from a local code S to another machine code D.
 * 0 on success (*count unchanged); 7 at the first element that does not
 * survive, *count then being the number converted before it; -1 for a pair
 * without a conversion (nothing converted). */
int64_t qxne__convert_elements(int64_t source_code, int64_t destination_code, void *destination,
                               const void *source, int64_t *count);

#ifdef __cplusplus
}
#endif

#endif
