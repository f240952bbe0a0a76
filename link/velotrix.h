/* velotrix.h: the public interface of libvelotrix.
 *
 * A program starts an environment, opens links, puts and gets expressions
 * (integers, reals, strings, symbols, function heads, numeric arrays and
 * packets) and ends the environment. Every function here has C linkage and
 * returns nonzero on success and 0 on failure unless its comment says
 * otherwise; the reason for a failure goes into the link's error word.
 *
 * Plain C, usable from C and C++. */
#ifndef VELOTRIX_H
#define VELOTRIX_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Opaque records handed to callers ---------------------------------- */
typedef struct environment_record environment_record;
typedef struct link_record link_record;
typedef struct parameters_record parameters_record;

/* ---- Allocation hooks and the assertion report -------------------------- */
typedef void *(*qxallocate_fn)(uint64_t size);
typedef void (*qxrelease_fn)(void *memory);
int __velotrix__assert(const char *expression, const char *file, const char *line);

/* ---- Containers: bit sets (arrays of 64-bit words, bit n in word n >> 6) - */
void QXBS__SET(int32_t n, uint64_t *words);
void QXBS__CLR(int32_t n, uint64_t *words);
uint64_t QXBS__ISSET(int32_t n, const uint64_t *words);

/* ---- Parameters, start-up and end --------------------------------------- */

/* ---- Link objects, error word, names, user data -------------------------- */

/* ---- Activation and feature strings ------------------------------------- */

/* ---- Argument lists and option strings ---------------------------------- */

/* ---- Opening and closing ------------------------------------------------ */

/* ---- Error texts and packets -------------------------------------------- */

/* ---- Dialogs ------------------------------------------------------------ */

/* ---- Yield functions, message handlers and messages ---------------------- */

/* ---- Signal handlers and device information ----------------------------- */

/* ---- Devices: entry function, selectors and information selectors -------- */

/* ---- Raw tokens, packets and marks -------------------------------------- */

/* ---- Numeric environments and numbers ----------------------------------- */

/* ---- 64-bit integers ---------------------------------------------------- */

/* ---- Text, symbols and function heads ------------------------------------ */

/* ---- Arrays and lists --------------------------------------------------- */

/* ---- Symbol replacement ------------------------------------------------- */

/* ---- Transfer, alignment, link select and test points -------------------- */

/* ---- Text conversion and UTF functions ----------------------------------- */

/* ---- Network address lists ---------------------------------------------- */

/* ---- Time, threads and synchronisation objects --------------------------- */

#ifdef __cplusplus
}
#endif

#endif /* VELOTRIX_H */
