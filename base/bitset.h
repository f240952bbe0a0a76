/* Bit sets: plain arrays of 64-bit words that the caller owns and sizes;
 * bit n is bit (n & 63) of word (n >> 6). Negative bit numbers are ignored.
 * QXBS__SET, QXBS__CLR and QXBS__ISSET are declared in link/velotrix.h
 * (section "Containers"). */
#ifndef VELOTRIX_BASE_BITSET_H
#define VELOTRIX_BASE_BITSET_H

#include "link/velotrix.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint64_t qxbitset;

void qxbitset_does_nothing(void);

#ifdef __cplusplus
}
#endif

#endif
