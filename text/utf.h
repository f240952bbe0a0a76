/* UTF primitives: tests on UTF-8 bytes and UTF-16 units, the assembly record
 * of one character, byte-order marks and byte swapping, the makers that turn
 * one character from one UTF form into another, the steppers that take one
 * character off a text, the counters that size a text in another form, and
 * the comparison and search of UTF texts.
 *
 * Conventions: functions that succeed or fail answer 1 for success and 0 for
 * failure. Lengths are signed 64-bit counts of the text's own units (bytes
 * for UTF-8, 16-bit units for UTF-16, 32-bit units for UTF-32) unless a
 * function says otherwise. An order argument of 1 says that the caller's
 * 16-bit or 32-bit units are in the other byte order than the machine's, and
 * each unit is swapped before it is looked at; any other value means the
 * machine's order. Nothing here allocates.
 *
 * Plain C, usable from C and C++. */
#ifndef VELOTRIX_TEXT_UTF_H
#define VELOTRIX_TEXT_UTF_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The assembly record of one character, filled one byte or unit at a time.
 * It lives in its user's storage (a local variable or a field of a
 * converter's state); nobody allocates or frees it.
 *   units: UTF-8: up to four bytes of the character in order; UTF-16: the
 *          first unit, then the trail surrogate of a pair, in host order;
 *          UTF-32: the four bytes of the unit.
 *   kind:  1 UTF-8, 2 UTF-16, 3 UTF-32.
 *   count: UTF-8 bytes, UTF-16 units or UTF-32 bytes held; 0 when empty. */
typedef struct utfchar_record {
    union {
        uint8_t bytes[4];
        uint16_t u16[2];
        uint32_t u32;
    } units;
    int16_t kind;
    int32_t count;
} utfchar_record;

enum { QX_UTFCHAR_UTF8 = 1, QX_UTFCHAR_UTF16 = 2, QX_UTFCHAR_UTF32 = 3 };

/* Byte-order marks: UTF-16 little-endian FF FE, UTF-32 big-endian
 * 00 00 FE FF. */
extern const unsigned char utf16_byte_order_mark[2];
extern const unsigned char utf32_byte_order_mark[4];

/* ---- UTF-8 byte tests (only the low 8 bits of the argument count) ------ */

/* 1 for 00-7F, 2 for C0-DF, 3 for E0-EF, 4 for F0-F7, else 0 (by bit
 * pattern: C0, C1 and F5-F7 are taken as lead bytes). */
int qx_get_sizeof_utf8_char(int byte);
int qx_byte_is_utf8_header_and_get_size(int byte);
/* 1 when the byte can start a character by its bit pattern. */
int qx_byte_is_utf8_header(int byte);
/* 1 for a continuation byte 80-BF. */
int qx_byte_is_utf8_secondary(int byte);
/* Length of a well-formed character with this lead byte: 1 for 00-7F, 2 for
 * C2-DF, 3 for E0-EF, 4 for F0-F4; -1 for every other byte. */
int qx_utf8_character_length_from_header(int byte);

/* ---- Record tests ------------------------------------------------------- */

/* -1 for NULL, 0 for an empty record, else 1 when the record holds a whole
 * character of its kind. */
int qx_utfchar_is_done(const utfchar_record *record);
/* 1 when the byte may follow the UTF-8 bytes in the record under the table
 * of well-formed UTF-8 byte sequences; the record's kind is not looked at. */
int qx_utf8_is_valid_next_byte(const utfchar_record *record, int byte);

/* ---- UTF-16 unit tests -------------------------------------------------- */

/* 1 unless the unit is a trail surrogate (DC00-DFFF). */
int qx_short_is_utf16_header(uint16_t unit);
/* 1 for a trail surrogate. */
int qx_short_is_utf16_secondary(uint16_t unit);

/* ---- Byte order --------------------------------------------------------- */

/* Reverses the bytes of one unit in place: two bytes when width is 2, else
 * four. NULL does nothing. */
void qx_switch_byte_order(void *unit, int width);
/* 0 for FF FE, 1 for FE FF, 2 otherwise. Reads two bytes at most. */
int QXGetUTF16EndianType(const unsigned char *bytes);
/* 0 for FF FE 00 00, 1 for 00 00 FE FF, 2 otherwise. */
int QXGetUTF32EndianType(const unsigned char *bytes);
/* Writes FF FE 00 00 (the mark in this machine's order). */
void QXMakeUTF32ByteorderMark(unsigned char *buffer);

/* ---- Character makers (one character per call) -------------------------- */

int QXMakeUTF32FromUTF8(const unsigned char *bytes, int length, uint32_t *code);
/* size: room in bytes on entry (at least 4), bytes written on return. */
int QXMakeUTF8FromUTF32(uint32_t code, unsigned char *bytes, int *size);
int QXMakeUTF8FromUTF16(const uint16_t *units, int count, unsigned char *bytes, int *size);
/* size: room in units on entry (at least 2), units written on return. */
int QXMakeUTF16FromUTF8(const unsigned char *bytes, int length, uint16_t *units, int *size);
int QXMakeUTF16FromUTF32(uint32_t code, uint16_t *units, int *size);
int QXMakeUTF32FromUTF16(const uint16_t *units, int count, uint32_t *code);
/* No range and no NULL test: the caller passes 0x10000-0x10FFFF. */
int QXMakeSurrogatePairFromUTF32(uint32_t code, uint16_t *lead, uint16_t *trail);
int QXMakeUTF32FromSurrogatePair(uint16_t lead, uint16_t trail, uint32_t *code);

/* ---- Steppers ----------------------------------------------------------- */

/* Take one character off the front of a text. remaining is the number of
 * units from the cursor to the end; size must hold the buffer's room on
 * entry (4 bytes, 2 units). 1: the character is in the buffer, size says how
 * many units, cursor and remaining moved past every unit examined; -1: the
 * text is empty; 0: bad arguments or the text ends inside a character
 * (nothing moves). */
int QXNextUTF8FromUTF8String(const unsigned char **cursor, int64_t *remaining,
                             unsigned char *buffer, int *size);
int QXNextUTF16FromUTF16String(const uint16_t **cursor, int64_t *remaining,
                               uint16_t *units, int *size, int order);
int QXNextUTF32FromUTF8String(const unsigned char **cursor, int64_t *remaining, uint32_t *code);

/* ---- Counters ----------------------------------------------------------- */

int QXCountUnicodePointsInUTF8String(const unsigned char *bytes, int64_t length, int64_t *points);
int QXCountUnicodePointsInUTF16String(const uint16_t *units, int64_t length, int64_t *points,
                                      int order);
int QXCountUTF8SizeOfUTF16String(const uint16_t *units, int64_t length, int64_t *size, int order);
int QXCountUTF8SizeOfUTF32String(const uint32_t *codes, int64_t length, int64_t *size, int order);
int QXCountUTF16SizeOfUTF8String(const unsigned char *bytes, int64_t length, int64_t *units);
int QXCountUTF16SizeOfUTF32String(const uint32_t *codes, int64_t length, int64_t *units, int order);
int QXCountUTF8SizeOfByteString(const unsigned char *bytes, int64_t length, int64_t *size);
/* Computes nothing: answers 1 and stores nothing. */
int QXCountUTF8SizeOfAsciiString(const unsigned char *bytes, int64_t length, int64_t *size);

/* ---- Comparison and search ---------------------------------------------- */

/* Compares the first n characters of two texts of one kind (1 UTF-8, 2
 * UTF-16, 3 UTF-32, host order). Lengths are in bytes. 0 equal, -1 / 1 by
 * the first differing code point, -2 for NULL, a bad kind or a text that
 * ends first. n below 1 compares nothing and answers 0. */
int qxutf__strncmp(const void *text1, int64_t length1, const void *text2, int64_t length2,
                   int64_t n, int kind);
/* First position in the haystack where n characters equal the needle's, or
 * NULL. length is the haystack's length in bytes, units its length in 32-bit
 * units (kind 3 only); order goes to the UTF-16 stepper. */
const void *qxutf__strstr(const void *haystack, int64_t length, int64_t units, const void *needle,
                          int64_t needle_length, int64_t n, int order, int kind);

#ifdef __cplusplus
}
#endif

#endif
