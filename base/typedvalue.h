/* Typed values: a caller's datum together with a code saying what it is.
 * The hash table stores its keys and values as typed_value records, and the
 * linked list stores its elements with the same codes and the same layout of
 * the data bytes. */
#ifndef VELOTRIX_BASE_TYPEDVALUE_H
#define VELOTRIX_BASE_TYPEDVALUE_H

#include <stdint.h>
#include <stddef.h>

#include "base/alloc.h"

#ifdef __cplusplus
extern "C" {
#endif

/* What the caller's data is (32-bit; the list keeps it in 16 bits). Numbers
 * and characters are kept in place, strings as a pointer to a copy, code 18
 * as the caller's pointer itself (the data argument is the pointer). */
typedef int32_t typed_value_code;
enum {
    QX_TV_INT16 = 0,        /* 2 bytes, signed */
    QX_TV_UINT16 = 1,       /* 2 bytes, unsigned */
    QX_TV_INT32 = 2,        /* 4 bytes, signed */
    QX_TV_UINT32 = 3,       /* 4 bytes, unsigned */
    QX_TV_INT64 = 4,        /* 8 bytes, signed */
    QX_TV_UINT64 = 5,       /* 8 bytes, unsigned */
    QX_TV_LONG = 6,         /* 8 bytes, signed */
    QX_TV_SIZE = 7,         /* 8 bytes, unsigned (pointer width) */
    QX_TV_NODATA8 = 8,      /* no data: refused by the table */
    QX_TV_NODATA9 = 9,      /* no data: refused by the table */
    QX_TV_FLOAT = 10,       /* 4 bytes */
    QX_TV_DOUBLE = 11,      /* 8 bytes */
    QX_TV_LONG_DOUBLE = 12, /* 80-bit extended real, 12 bytes */
    QX_TV_CHAR = 13,        /* 1 byte, signed */
    QX_TV_UCHAR = 14,       /* 1 byte, unsigned */
    QX_TV_BYTES = 15,       /* byte string of the given length */
    QX_TV_UBYTES = 16,      /* byte string of the given length */
    QX_TV_CSTRING = 17,     /* C string of the given length, kept with a NUL */
    QX_TV_POINTER = 18,     /* pointer, compared by identity */
    QX_TV_LONGLONG = 19,    /* 8 bytes, signed */
    QX_TV_ULONGLONG = 20,   /* 8 bytes, unsigned */
    QX_TV_LAST = 20
};

/* The data bytes of a typed value or a list element: 8 bytes, plus 4 more
 * for code 12 (read and written by copying, so that the records need no
 * more than 8-byte alignment from any allocator); strings and code 18 keep
 * a pointer here. */
typedef union typed_value_payload {
    int16_t i16;
    uint16_t u16;
    int32_t i32;
    uint32_t u32;
    int64_t i64;
    uint64_t u64;
    float f32;
    double f64;
    int8_t c8;
    uint8_t u8;
    void *pointer;
    unsigned char bytes[16];
} typed_value_payload;

/* One key or value. Made either on the heap by the table (heap flag 1; the
 * table owns and releases it) or as a temporary in the caller's frame for a
 * look-up (heap flag 0; only its string copy is released). */
typedef struct typed_value {
    typed_value_code code;
    uint64_t length; /* string length for codes 15 to 17, else 0 */
    int16_t heap;    /* 1 when allocated by make_typed_value */
    typed_value_payload data;
} typed_value;

/* 1 for the codes 15 to 17 whose data is a copied string. */
int typed_value_is_string(int32_t code);

/* Bytes kept in place for a code: 1, 2, 4, 8 or 12 for numbers and
 * characters, 0 for strings, code 18 and codes without data. */
size_t typed_value_inplace_size(int32_t code);

/* The data address of a record: NULL for NULL, codes 8, 9 and outside
 * 0..20; the stored pointer for 15 to 18; the in-place bytes otherwise. */
void *typed_value_data(const typed_value *value);

/* Makes a typed value from the caller's data. With storage NULL the record
 * is allocated (heap flag 1), else storage is filled in (heap flag 0).
 * Refuses (NULL) a NULL allocate, release or data, codes 8, 9 and outside
 * 0..20, and a string copy that cannot be allocated. String copies always
 * end in at least one NUL beyond their length. */
typed_value *make_typed_value(qxallocate_fn allocate, qxrelease_fn release, typed_value *storage,
                              int32_t code, const void *data, uint64_t length);

/* Releases the string copy and, when its heap flag is set, the record. */
void free_typed_value(qxrelease_fn release, typed_value *value);

/* Compares a stored value with the caller's data: -2 for NULL or differing
 * codes; -1, 0 or 1 for numbers and characters (floating: 1 only when the
 * stored value is greater, -1 otherwise, NaN included); strings 0 exactly
 * when the lengths and the bytes agree, else -3; code 18 by identity (0 or
 * -3); codes without data -3. */
int compare_typed_values(const typed_value *stored, const void *data, int32_t code, uint64_t length);

#ifdef __cplusplus
}
#endif

#endif
