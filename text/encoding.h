/* Text encodings and their three numberings.
 *
 *   k  encoding                 bit (1 << k)  wire letter  public number
 *   1  escaped 7-bit text       0x02          "A"          1
 *   2  bytes (codes 0-255)      0x04          "B"          2
 *   3  UCS-2                    0x08          "C"          3
 *   4  UTF-8                    0x10          "D"          5
 *   5  UTF-16                   0x20          "E"          6
 *   6  UTF-32                   0x40          "F"          8
 *   7  old string (wire only)   0x80          "G" (read)   4
 *
 * k is the coder's own number: bit k of an encoding set (a 128-bit qxbitset)
 * and the numbers of the greeting's "-formats" list. The public number is the
 * one callers give in the encoding parameter of start-up; 7 names nothing.
 * The caller bits name the six encodings a caller hands text in or takes it
 * out in (2 to 64); the old string is never a caller encoding.
 *
 * Plain C, usable from C and C++. */
#ifndef VELOTRIX_TEXT_ENCODING_H
#define VELOTRIX_TEXT_ENCODING_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum text_encoding {
    QX_TE_NONE = 0,
    QX_TE_ESCAPED = 1,
    QX_TE_BYTES = 2,
    QX_TE_UCS2 = 3,
    QX_TE_UTF8 = 4,
    QX_TE_UTF16 = 5,
    QX_TE_UTF32 = 6,
    QX_TE_OLDSTRING = 7
};

#define QX_TE_FIRST QX_TE_ESCAPED
#define QX_TE_LAST QX_TE_OLDSTRING

/* Caller encoding bits (the put and get functions name an encoding so). */
#define QX_CALLER_ESCAPED 0x02u
#define QX_CALLER_BYTES 0x04u
#define QX_CALLER_UCS2 0x08u
#define QX_CALLER_UTF8 0x10u
#define QX_CALLER_UTF16 0x20u
#define QX_CALLER_UTF32 0x40u
#define QX_CALLER_ALL 0x7Eu

/* The bit of encoding k (0 for a k outside 1-7). */
static inline unsigned qx_te_bit(int k)
{
    return (k >= QX_TE_FIRST && k <= QX_TE_LAST) ? (1u << k) : 0u;
}

/* The wire letter of encoding k, 0x40 + k; 0 outside 1-7. */
static inline int qx_te_letter(int k)
{
    return (k >= QX_TE_FIRST && k <= QX_TE_LAST) ? 0x40 + k : 0;
}

/* The encoding of a wire letter "A" to "G"; 0 for any other byte. */
static inline int qx_te_from_letter(int letter)
{
    return (letter >= 0x41 && letter <= 0x47) ? letter - 0x40 : 0;
}

/* The encoding named by a caller bit (exactly one of 2, 4, ..., 64); 0 for
 * anything else, the old-string bit 0x80 included. */
static inline int qx_te_from_caller_bit(unsigned bit)
{
    switch (bit) {
    case QX_CALLER_ESCAPED: return QX_TE_ESCAPED;
    case QX_CALLER_BYTES: return QX_TE_BYTES;
    case QX_CALLER_UCS2: return QX_TE_UCS2;
    case QX_CALLER_UTF8: return QX_TE_UTF8;
    case QX_CALLER_UTF16: return QX_TE_UTF16;
    case QX_CALLER_UTF32: return QX_TE_UTF32;
    default: return QX_TE_NONE;
    }
}

/* The encoding of a public number (1, 2, 3, 4, 5, 6, 8); 0 for the rest. */
static inline int qx_te_from_public(int number)
{
    switch (number) {
    case 1: return QX_TE_ESCAPED;
    case 2: return QX_TE_BYTES;
    case 3: return QX_TE_UCS2;
    case 4: return QX_TE_OLDSTRING;
    case 5: return QX_TE_UTF8;
    case 6: return QX_TE_UTF16;
    case 8: return QX_TE_UTF32;
    default: return QX_TE_NONE;
    }
}

/* The public number of encoding k; 0 outside 1-7. */
static inline int qx_te_to_public(int k)
{
    static const int numbers[8] = {0, 1, 2, 3, 5, 6, 8, 4};
    return (k >= QX_TE_FIRST && k <= QX_TE_LAST) ? numbers[k] : 0;
}

/* The width in bytes of one code unit of a caller encoding (1, 2 or 4); 0
 * for a bit that names no caller encoding. */
static inline int qx_te_caller_unit(unsigned bit)
{
    switch (bit) {
    case QX_CALLER_ESCAPED:
    case QX_CALLER_BYTES:
    case QX_CALLER_UTF8: return 1;
    case QX_CALLER_UCS2:
    case QX_CALLER_UTF16: return 2;
    case QX_CALLER_UTF32: return 4;
    default: return 0;
    }
}

#ifdef __cplusplus
}
#endif

#endif
