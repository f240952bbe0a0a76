/* qxhashtable: the procedural layer's dictionary. Keys and values are typed
 * values (base/typedvalue.h) of which the table keeps its own copies. Open
 * addressing with perturbed probing and a marker for deleted slots; eight
 * slots live inside the record until the table grows. The slot order is the
 * iteration order, and callers rely on it: the hash functions, the probe
 * sequence and the growth rule are fixed.
 *
 * Error out-arguments (all optional): 0 success, -3 key or value cannot be
 * made, -5 key cannot be hashed or no memory to grow, -6 key cannot be hashed
 * (delete), 100 end of an iteration. */
#ifndef VELOTRIX_BASE_HASHTABLE_H
#define VELOTRIX_BASE_HASHTABLE_H

#include <stdint.h>
#include <stddef.h>

#include "base/alloc.h"
#include "base/typedvalue.h"
#include "link/velotrix.h" /* the qxhashtable typedef */

#ifdef __cplusplus
extern "C" {
#endif

/* Hash of a key's data address; -1 means the key cannot be hashed. */
typedef int64_t (*qxhashtable_hash_fn)(const void *key_data);
/* Called by qxhashtable_print with each live entry's key and value data. */
typedef void (*qxhashtable_print_fn)(const void *key_data, const void *value_data);

/* Empty: key NULL. Live: value non-NULL. Deleted: key is the table's deleted
 * marker, value NULL. */
typedef struct qxhashtable_slot {
    uint64_t hash;
    typed_value *key;
    typed_value *value;
} qxhashtable_slot;

typedef qxhashtable_slot *(*qxhashtable_probe_fn)(qxhashtable *table, const typed_value *key, uint64_t hash);

#define QXHASHTABLE_EMBEDDED_SLOTS 8

/* Made by qxhashtable_new and freed by qxhashtable_destroy with its own
 * allocator pair; it owns every key and value copy, a grown slot array and
 * the deleted marker. */
struct qxhashtable {
    int64_t live;                /* entries present */
    int64_t filled;              /* live or deleted slots; a delete never lowers it */
    uint64_t mask;               /* slot count - 1 */
    uint64_t cursor;             /* next slot the iteration looks at */
    qxhashtable_slot *slots;     /* embedded or a grown array */
    qxhashtable_probe_fn probe;  /* find_slot */
    qxhashtable_hash_fn hash;
    typed_value *deleted;        /* code 18 holding the pointer value 1 */
    qxhashtable_slot embedded[QXHASHTABLE_EMBEDDED_SLOTS];
    qxallocate_fn allocate;
    qxrelease_fn release;
    qxhashtable_print_fn print;
};

/* Hash functions; each answers -1 for a NULL data address. */
int64_t qxhashtable_int_hashfunc(const void *data);          /* 32-bit signed, sign-extended */
int64_t qxhashtable_unsigned_int_hashfunc(const void *data); /* 32-bit unsigned */
int64_t qxhashtable_long_hashfunc(const void *data);         /* 64-bit value */
int64_t qxhashtable_unsigned_long_hashfunc(const void *data);
int64_t qxhashtable_biguint_hashfunc(const void *data);
int64_t qxhashtable_pointer_hashfunc(const void *data);      /* the address itself */
/* Sum of the bytes, as signed 8-bit numbers, up to the first NUL. The data
 * must be NUL-terminated; the table's own string copies always are. */
int64_t qxhashtable_string_hashfunc(const void *data);

/* NULL when memory runs out, no hash function or no allocator is given. */
qxhashtable *qxhashtable_new(qxallocate_fn allocate, qxrelease_fn release, qxhashtable_hash_fn hash_function,
                             qxhashtable_print_fn print_function);
void qxhashtable_destroy(qxhashtable *table);

/* The value's data address, or NULL (absent, or a key that cannot be made
 * or hashed). */
void *qxhashtable_get(qxhashtable *table, const void *key_data, int32_t key_code, uint64_t key_length);
/* As qxhashtable_get; when found also writes the value's code and length. */
void *qxhashtable_get_with_type(qxhashtable *table, const void *key_data, int32_t key_code, uint64_t key_length,
                                int32_t *value_code, uint64_t *value_length);

/* Stores copies of key and value, replacing an equal key's entry. When the
 * table would have to grow and cannot, nothing is stored and err is -5.
 * Answers the table (NULL for a NULL table). */
qxhashtable *qxhashtable_set(qxhashtable *table, const void *key_data, int32_t key_code, uint64_t key_length,
                             const void *value_data, int32_t value_code, uint64_t value_length, int *err);
/* err 0 also when the key is absent. */
qxhashtable *qxhashtable_delete(qxhashtable *table, const void *key_data, int32_t key_code, uint64_t key_length,
                                int *err);

int64_t qxhashtable_size(qxhashtable *table);

/* One cursor per table, shared by every walk over it. */
void qxhashtable_iterate_reset(qxhashtable *table);
/* The next live key's data address in slot order, its code and length; at
 * the end NULL with err 100. key_code and key_length must not be NULL. */
void *qxhashtable_iterate(qxhashtable *table, int32_t *key_code, uint64_t *key_length, int *err);

/* Sets every entry of source into destination: 1, or 0 when either is NULL,
 * their hash functions differ or a set fails (entries set so far stay). */
int qxhashtable_update(qxhashtable *destination, qxhashtable *source);
/* Back to the eight embedded empty slots: 1, or -8 for NULL. */
int qxhashtable_clear(qxhashtable *table);

/* Arrays of key data addresses pointing into the table's own copies, valid
 * until the entry is replaced or deleted or the table cleared or destroyed;
 * given back with the free functions. Both use the table's cursor. */
void **qxhashtable_get_keys(qxhashtable *table, int64_t *count);
void **qxhashtable_get_keys_with_type(qxhashtable *table, int64_t *count, int32_t **codes, uint64_t **lengths);
void qxhashtable_free_keys(qxhashtable *table, void **keys);
void qxhashtable_free_keys_with_type(qxhashtable *table, void **keys, int32_t *codes, uint64_t *lengths);

void qxhashtable_print(qxhashtable *table);

/* The table's internal steps. */
qxhashtable_slot *find_slot(qxhashtable *table, const typed_value *key, uint64_t hash);
/* Hashes the key, finds its slot and puts key and value there (releasing a
 * replaced entry's records): 0, or -5 when the key cannot be hashed. */
int insert_entry(qxhashtable *table, typed_value *key, typed_value *value);
/* Re-inserts every entry into the slot count that the request calls for:
 * 1, or 0 (table unchanged) when memory runs out. */
int resize_table(qxhashtable *table, uint64_t request);

#ifdef __cplusplus
}
#endif

#endif
