/* Link core, environment (start-up and end, parameters, options, dialogs, signals).
 *
 * Small string helpers of the environment, used across the link core (the
 * network layer's list functions use copy_n_bytes too), and the string
 * constants of platforms that keep them in resources. */
#ifndef VELOTRIX_LINK_ENV_ENVIRONMENT_STRINGS_H
#define VELOTRIX_LINK_ENV_ENVIRONMENT_STRINGS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Copies the C string source (with its NUL); answers destination. */
char *copy_string(char *destination, const char *source);
/* The same; answers the address of the copied NUL. */
char *copy_string_end(char *destination, const char *source);
/* Copies n bytes; answers destination. */
void *copy_n_bytes(void *destination, const void *source, int64_t n);
int64_t c_string_length(const char *text);
/* Compares at most n bytes with a-z folded to upper case on both sides,
 * stopping after a NUL: the difference of the first folded bytes that
 * differ (as unsigned bytes), 0 when equal. */
int64_t compare_n_nocase(const char *a, const char *b, int64_t n);

/* String constants: nothing to load here (1) or free. */
int64_t init_string_constants(void);
void free_string_constants(void);
/* A table of entries {length byte, text, NUL}, one after another: the entry
 * with that index (0 = the first), and its text one byte further. */
const unsigned char *_get_pstring_constant(int64_t index, const unsigned char *table);
const char *_get_string_constant(int64_t index, const unsigned char *table);

#ifdef __cplusplus
}
#endif

#endif
