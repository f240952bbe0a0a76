/* Link core, values (numbers, text, heads, symbols, arrays, lists, transfer).
 *
 * Numeric environments: named descriptions of how the C number types of one
 * kind of machine look on the wire, the table of the known ones, and the
 * numeric dispatch that converts numbers between machine-number codes and
 * between codes and text.
 *
 * The environment builds the table of numeric environments at start-up:
 *
 *   char id[65]; uint64_t codes[2]; int64_t size = 64;
 *   qxne__dispatch(0, id, codes, &size);           local name and code set
 *   qxhashtable *t = QXGenerateNumericEnvDescriptions(allocate, release);
 *   const numeric_env_row *local = qxne__find_row(t, id);
 *   ...
 *   qxne__destroy_descriptions(t);                  at its end
 *
 * QXGenerateNumericEnvDescriptions, QXGetNumericDesc and QXGetNumericType
 * are declared in link/velotrix.h (section "Numeric environments and
 * numbers"). */
#ifndef VELOTRIX_LINK_VALUES_NUMERIC_ENV_H
#define VELOTRIX_LINK_VALUES_NUMERIC_ENV_H

#include <stddef.h>
#include <stdint.h>

#include "base/alloc.h"
#include "base/hashtable.h"
#include "link/values/machine_numbers.h"
#include "link/velotrix.h"

#ifdef __cplusplus
extern "C" {
#endif

/* C-type indexes of a row's pairs. */
enum numeric_c_type {
    QXNE_SHORT = 1,
    QXNE_INT = 2,
    QXNE_LONG = 3,
    QXNE_INT64 = 4,
    QXNE_FLOAT = 5,
    QXNE_DOUBLE = 6,
    QXNE_LONG_DOUBLE = 7,
    QXNE_NO_C_TYPE = 30 /* QXGetNumericDesc: no entry holds the code */
};

/* One machine's number formats: per C-type index (1..7) a pair of codes,
 * column 1 and column 2; the library consults column 2. 120 bytes. The
 * rows of numeric_env_table are constant; the table of numeric environments
 * holds copies of them. */
struct numeric_env_row {
    const char *name;
    int64_t codes[7][2]; /* [index - 1][column - 1] */
};

#define QXNE_ROW_COUNT 36
/* 36 rows, then one all-zero row. */
extern const numeric_env_row numeric_env_table[QXNE_ROW_COUNT + 1];

/* Name of this build's row, which the dispatch reports as the local one. */
#define QXNE_LOCAL_NAME "boxer"

/* The numeric dispatch: op = (destination code << 8) | source code; dst
 * and src are byte pointers; *count is the element count, or the text
 * length, as each operation says. Answers 0, 7 (overflow), 2 (text not a
 * number), 8 (out of memory) or -1 (no such conversion); the size query
 * answers a size.
 *   op 0           the local environment: the 128-bit set at src receives
 *                  the local codes; when dst is given the local name is
 *                  copied into its *count bytes, NUL-padded, and *count
 *                  becomes the name's length when that is smaller
 *   S = D          *count elements copied
 *   D = 0          size of a value of code S
 *   S text         one value parsed from the text at src into code D
 *   D text         one value of the local code S written as text at dst
 *   both machine   *count elements converted; at a failing element the
 *                  call answers 7 and *count holds the elements before it */
typedef int64_t (*numeric_dispatch_fn)(uint64_t op, void *dst, void *src, int64_t *count);
int64_t qxne__dispatch(uint64_t op, void *dst, void *src, int64_t *count);

/* The row stored under name, or NULL. The row stays valid while the table
 * lives. */
const numeric_env_row *qxne__find_row(qxhashtable *table, const char *name);

/* Destroys a table made by QXGenerateNumericEnvDescriptions; NULL does
 * nothing. */
void qxne__destroy_descriptions(qxhashtable *table);

#ifdef __cplusplus
}
#endif

#endif
