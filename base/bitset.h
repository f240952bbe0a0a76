/* Bit sets: plain arrays of 64-bit words that the caller owns and sizes;
 * bit n is bit (n & 63) of word (n >> 6). Negative bit numbers are ignored. */
#ifndef VELOTRIX_BASE_BITSET_H
#define VELOTRIX_BASE_BITSET_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint64_t qxbitset;

void QXBS__SET(int32_t n, qxbitset *words);
void QXBS__CLR(int32_t n, qxbitset *words);
/* The word of bit n masked to that bit: non-zero exactly when it is set. */
uint64_t QXBS__ISSET(int32_t n, const qxbitset *words);
void qxbitset_does_nothing(void);

#ifdef __cplusplus
}
#endif

#endif
