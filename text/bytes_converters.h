/* Converters from bytes: what the bytes family exports beyond its steps
 * (the freeze converters of a byte-string caller and the cook converters of
 * "B" tokens are declared in text/coder.h with the other steps).
 *
 * Plain C, usable from C and C++. */
#ifndef VELOTRIX_TEXT_BYTES_CONVERTERS_H
#define VELOTRIX_TEXT_BYTES_CONVERTERS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The size in bytes of the escaped-text form of n bytes; 0 for a NULL text
 * or an n of 0 or less. */
int64_t bytes_escaped_size(const unsigned char *bytes, int64_t n);

#ifdef __cplusplus
}
#endif

#endif
