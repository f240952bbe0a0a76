/* Old strings: the text form of the link protocol from before encoding
 * letters, a byte string in which 16-bit character codes are written with a
 * few escape bytes:
 *
 *   b (01-F7)     code b, for codes 1-247
 *   F8 b          code b, for codes 248-255
 *   F9 b          code b (read only)
 *   FA h          code h * 256, for codes from 256 whose low byte is 0
 *   FB h l        code h * 256 + l, for codes from 256 whose low byte is not 0
 *   FF            code 0
 *   FC, FD, FE    the byte itself (read only)
 *
 * A written old string holds no zero byte, so old strings in memory end at
 * one. Only the low 16 bits of a code are written.
 *
 * Plain C, usable from C and C++. */
#ifndef VELOTRIX_TEXT_OLDSTRING_H
#define VELOTRIX_TEXT_OLDSTRING_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The iterator over a zero-terminated old string; lives in the caller's
 * storage (or in a gathering record of the coder), nobody allocates it.
 *   cursor: the current character's code bytes;
 *   kind:   QX_OLDSTRING_* below;
 *   more:   1 while a current character exists, 0 at the end;
 *   start:  the first byte of the current character, its escape included. */
#ifndef VELOTRIX_OLD_STRING_POS_DEFINED
#define VELOTRIX_OLD_STRING_POS_DEFINED
typedef struct old_string_pos {
    const unsigned char *cursor;
    int32_t kind;
    int32_t more;
    const unsigned char *start;
} old_string_pos;
#endif

enum {
    QX_OLDSTRING_PLAIN_TEXT = 0, /* first character of a text without any escape */
    QX_OLDSTRING_BYTE = 1,       /* a plain byte, or the byte after F8 */
    QX_OLDSTRING_WORD = 2,       /* after FB: high byte, low byte */
    QX_OLDSTRING_F9 = 249,       /* the byte after F9 */
    QX_OLDSTRING_HIGH = 250,     /* after FA: the high byte */
    QX_OLDSTRING_ZERO = 255      /* FF: code 0 */
};

/* Writes the old form of the code's low 16 bits at *cursor and advances it;
 * answers its length 1, 2 or 3. A NULL cursor only answers the length. */
int QXOldPutCharToString(uint64_t code, unsigned char **cursor);

/* Iteration: QXOldStringFirstPosFun, then while pos->more take
 * QXOldStringCharFun and call QXOldStringNextPosFun. An escape byte cut off
 * by the terminating zero ends the text. */
const unsigned char *QXOldStringFirstPosFun(const unsigned char *text, old_string_pos *pos);
const unsigned char *QXOldStringNextPosFun(old_string_pos *pos);
int64_t QXOldStringCharFun(const old_string_pos *pos);

/* Write the old form of bytes or 16-bit codes at the cursor, character by
 * character while the next one fits before end; answer the number of
 * characters not written. With a NULL end they store the size of the whole
 * old form into the int64_t that the third argument points to and answer 0. */
int64_t QXOldConvertByteString(const unsigned char *source, int64_t count, void *cursor,
                               const unsigned char *end);
int64_t QXOldConvertUCS2String(const uint16_t *source, int64_t count, void *cursor,
                               const unsigned char *end);
int64_t QXOldConvertUnicodeString(const uint16_t *source, int64_t count, void *cursor,
                                  const unsigned char *end);

#ifdef __cplusplus
}
#endif

#endif
