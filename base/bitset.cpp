#include "base/bitset.h"

extern "C" {

void QXBS__SET(int32_t n, qxbitset *words)
{
    if (n >= 0 && words)
        words[n >> 6] |= uint64_t{1} << (n & 63);
}

void QXBS__CLR(int32_t n, qxbitset *words)
{
    if (n >= 0 && words)
        words[n >> 6] &= ~(uint64_t{1} << (n & 63));
}

/* The word of bit n masked to that bit: non-zero exactly when it is set. */
uint64_t QXBS__ISSET(int32_t n, const qxbitset *words)
{
    if (n < 0 || !words)
        return 0;
    return words[n >> 6] & (uint64_t{1} << (n & 63));
}

void qxbitset_does_nothing(void) {}

} // extern "C"
