/* Converters for UCS-2: what the UCS-2 family exports beyond the steps
 * declared in text/coder.h (the freeze converters of a UCS-2 caller and the
 * cook converters of "C" tokens).
 *
 * Plain C, usable from C and C++. */
#ifndef VELOTRIX_TEXT_UCS2_CONVERTERS_H
#define VELOTRIX_TEXT_UCS2_CONVERTERS_H

#include "text/coder.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The piece steps of the piecewise converters: each piece's units go into
 * a block of their own, escaped text (_r1_f) or old string (_s1_f); after
 * the last piece the header is written and the list copied out. They stay
 * the state's step until the last piece. */
int64_t _r1_f(cs_state *state, unsigned char **caller, unsigned char *caller_end, unsigned char **wire,
              unsigned char *wire_end);
int64_t _s1_f(cs_state *state, unsigned char **caller, unsigned char *caller_end, unsigned char **wire,
              unsigned char *wire_end);

/* The size in bytes of the escaped-text form of n 16-bit units (host
 * order); 0 for a NULL text or an n of 0 or less. */
int64_t ucs2_escaped_size(const uint16_t *units, int64_t n);

#ifdef __cplusplus
}
#endif

#endif
