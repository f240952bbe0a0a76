/* Escaped text: the 7-bit form of a string, in which every character is one
 * printable ASCII byte or a backslash escape.
 *
 * Writers turn a run of bytes, host-order 16-bit units, big-endian byte
 * pairs, UTF-8, UTF-16 or UTF-32 into escaped text. Each source kind has a
 * writer (source, count, cursor, end) that answers the number of characters
 * of the count it did not write, a size function (source, count) that
 * answers the bytes the writer writes for the whole count, and a dispatcher
 * with the writer's arguments: with an end it writes, with a NULL end it
 * stores the size into the int64_t that its third argument points to and
 * answers 0. The NL variants write the character whose code equals their
 * last argument as backslash-n. Every escape is written whole or not at all,
 * so a caller can refill a window and go on with the character that did not
 * fit.
 *
 * Written form of a code point c (first row that matches):
 *   NL code (NL variants)         \n                          2 bytes
 *   0-31, 127-255                 \ooo (three octal digits)   4 bytes
 *   92                            \\                          2 bytes
 *   32-126                        the byte                    1 byte
 *   256-FFFF                      \:XXXX (upper-case hex)     6 bytes
 *   10000-10FFFF                  \:lead\:trail (surrogates)  12 bytes
 *   above 10FFFF                  not written: the writer stops there and
 *                                 the size function answers 0.
 *
 * Malformed UTF-8 or UTF-16 after the first character (a lead byte whose
 * continuation bytes stop early, a continuation byte or byte F8-FF where a
 * character should start, a lead surrogate without its trail, a trail
 * surrogate without its lead) is one character of the count and is written
 * as the replacement character U+FFFD, \:FFFD. A character is never read
 * beyond the units its first unit announces (the continuation bytes of a
 * UTF-8 lead byte, the trail after a lead surrogate), and a malformed one
 * ends at the first unit that does not continue it, which is left for the
 * next character. The text must begin with a lead byte (not 80-BF or F8-FF) or a
 * unit that is not a trail surrogate; otherwise the writer writes nothing and
 * answers the count, and the size function answers the count.
 *
 * The scanner reads escaped text back one character at a time.
 *
 * Plain C, usable from C and C++. */
#ifndef VELOTRIX_TEXT_ESCAPED_H
#define VELOTRIX_TEXT_ESCAPED_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The position record QXStringFirstPosFun fills: the current byte and the
 * terminating NUL byte. Lives in the caller's storage. */
#ifndef VELOTRIX_STRING_POS_DEFINED
#define VELOTRIX_STRING_POS_DEFINED
typedef struct string_pos {
    const char *cursor;
    const char *end;
} string_pos;
#endif

/* ---- Writers, size functions and dispatchers ---------------------------- */

/* One row per source kind: the kind the library reads it with, the
 * dispatcher, the writer and the size function, the source's unit type and
 * the type of the NL code. Each row names six functions: the three, and the
 * three with the NL code (the dispatcher's name with NL, the others' with
 * _NL). */
#define QX_ESCAPED_WRITER_ROWS(X)                                                                                 \
    /* bytes, codes 0-255 */                                                                                      \
    X(Bytes, QXConvertByteString, _put_8bit_codes, _encoded_size_of_8bit_codes, unsigned char, uint64_t)          \
    /* 16-bit units in host order; QXConvertUCS2String is a second name of the dispatcher */                      \
    X(Units16, QXConvertUnicodeString, _put_16bit_codes, _encoded_size_of_16bit_codes, uint16_t, uint64_t)        \
    /* big-endian byte pairs; count is in pairs */                                                                \
    X(BytePairs, QXConvertDoubleByteString, _put_2byte_codes, _encoded_size_of_2byte_codes, unsigned char,        \
      uint64_t)                                                                                                   \
    /* UTF-8; count is in code points */                                                                          \
    X(Utf8, QXConvertUTF8String, _put_utf8_codes, _encoded_size_of_utf8_codes, unsigned char, int32_t)           \
    /* UTF-16 in host order; count is in code points (a pair is one) */                                           \
    X(Utf16, QXConvertUTF16String, _put_utf16_codes, _encoded_size_of_utf16_codes, uint16_t, uint64_t)           \
    /* UTF-32 in host order; count is in units */                                                                 \
    X(Utf32, QXConvertUTF32String, _put_utf32_codes, _encoded_size_of_utf32_codes, uint32_t, int32_t)

#define QX_ESCAPED_WRITER_DECLARATIONS(Kind, Dispatch, Put, Size, Unit, NlType)                                  \
    int64_t Dispatch(const Unit *source, int64_t count, void *cursor, const char *end);                          \
    int64_t Put(const Unit *source, int64_t count, char **cursor, const char *end);                              \
    int64_t Size(const Unit *source, int64_t count);                                                             \
    int64_t Dispatch##NL(const Unit *source, int64_t count, void *cursor, const char *end, NlType nl);          \
    int64_t Put##_NL(const Unit *source, int64_t count, char **cursor, const char *end, NlType nl);             \
    int64_t Size##_NL(const Unit *source, int64_t count, NlType nl);
QX_ESCAPED_WRITER_ROWS(QX_ESCAPED_WRITER_DECLARATIONS)
#undef QX_ESCAPED_WRITER_DECLARATIONS

/* The second name of the 16-bit dispatcher, plain and with the NL code. */
int64_t QXConvertUCS2String(const uint16_t *source, int64_t count, void *cursor, const char *end);
int64_t QXConvertUCS2StringNL(const uint16_t *source, int64_t count, void *cursor, const char *end,
                              uint64_t nl);

/* ---- Single characters --------------------------------------------------- */

/* Writes the form of one code point at *cursor and advances it; answers its
 * length (1, 2, 4, 6 or 12), or 0 above 10FFFF. A NULL cursor writes nothing
 * and answers the length. No room check: keep 12 bytes free. */
int64_t QXConvertCharacter(uint64_t code, char **cursor);
/* Writes \n; answers 2. */
int64_t QXConvertNewLine(char **cursor);

/* ---- Scanner -------------------------------------------------------------- */

/* Reads one character at *cursor, advancing past it. Answers its code; -1
 * for an escape that is invalid or incomplete before the end (the cursor
 * does not move); -2 for a long name without a code and for a lead-surrogate
 * escape followed by a hex escape that is not a trail surrogate (the cursor
 * moves past them). `more` says the input may go on beyond the end. A NULL
 * end means: up to the first NUL byte, at most ten bytes on. */
int64_t QXNextChar(const char **cursor, const char *end, int more);
int64_t QXNextCharacter(const char **cursor, const char *end);
/* The code of the first character of text; nothing moves. */
int64_t QXStringCharacter(const char *text, const char *end);
/* Reads at text + *offset with the limit text + length (-1: as a NULL end)
 * and stores the new offset. */
int64_t QXNextCharacter0(const char *text, int64_t *offset, int64_t length);
/* Skips count characters (each hex escape counts as one; escapes are not
 * joined). Answers the number not skipped, or -1 for an invalid escape (the
 * cursor is then left where it was). An incomplete escape stops the walk on
 * its backslash. A NULL end means up to the terminating NUL byte. The flag
 * has no effect. */
int64_t QXCharOffset(const char **cursor, const char *end, int64_t count, int flag);
int64_t QXCharacterOffset(const char **cursor, const char *end, int64_t count);
/* Fills pos with {text, text's terminating NUL byte}; answers text. */
const char *QXStringFirstPosFun(const char *text, string_pos *pos);
/* There is no table of long character names: answers -2 for every name. */
int64_t QXLongNameToCharacterCode(const char *name, int64_t length);

#ifdef __cplusplus
}
#endif

#endif
