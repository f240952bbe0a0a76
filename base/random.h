/* Random numbers and random names.
 *
 * qxrandom_integer and qxrandom_integer_range draw from the C library
 * generator (rand), which the whole process shares: every generator made
 * reseeds it. Random names (qxrandom_ascii_string) name objects in the shared
 * directory, so they come from the kernel's unpredictable source instead. */
#ifndef VELOTRIX_BASE_RANDOM_H
#define VELOTRIX_BASE_RANDOM_H

#include "base/alloc.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A random generator. Made by qxrandom_new (released by qxrandom_destroy) or
 * by qxrandom_initialize in the caller's storage (the caller owns it). */
typedef struct qxrandom {
    qxallocate_fn allocate;
    qxrelease_fn release;
    int32_t caller_memory; /* 1: the record lies in the caller's storage */
} qxrandom;

/* NULL when either function is NULL or memory runs out. Seeds rand() with the
 * microseconds of the current time. */
qxrandom *qxrandom_new(qxallocate_fn allocate, qxrelease_fn release);
/* Makes the storage (at least sizeof(qxrandom) bytes) into a generator. */
qxrandom *qxrandom_initialize(void *storage, qxallocate_fn allocate, qxrelease_fn release);
/* Releases a generator made by qxrandom_new; NULL does nothing. */
void qxrandom_destroy(qxrandom *generator);

/* rand(): 0 to 2147483647; -1 for NULL. */
int qxrandom_integer(qxrandom *generator);
/* a + (b - a) * (rand() / 2147483647.0), truncated toward zero; -1 for NULL. */
int qxrandom_integer_range(qxrandom *generator, int a, int b);

/* A new string of n characters and a NUL, n + 1 bytes from the generator's
 * allocate. The characters are the 32 of "23456789abcdefghijkmnpqrstuvwxyz"
 * (no 0, 1, l or o), drawn from getrandom. A name made of digits alone would
 * read as a process id in the shared directory, so such a draw is repeated.
 * NULL for a NULL generator, a negative n, no memory or no random source. */
char *qxrandom_ascii_string(qxrandom *generator, int64_t n);
/* Releases a string made above; nothing when either is NULL. */
void qxrandom_destroy_ascii_string(qxrandom *generator, char *string);

#ifdef __cplusplus
}
#endif

#endif
