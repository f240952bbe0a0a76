/* Link core, session (link records, greeting, features, opening, select, yield, tables).
 *
 * Test points: two debugging entries.
 *
 * QXTestPoint1 hands its arguments to the environment's number control.
 * QXTestPoint2 reads the next expression from a link and shows its token
 * structure as one line through the environment's alert function: per token
 * a blank, "<", the type as one character, a decimal number (a text's
 * length or a function's argument count), ">" and, for a text token, the
 * text. f[x, "ab"] shows " <F2> <#1>f <#1>x <\"2>ab". A token of any other
 * kind, a failed read or a shortage of memory ends it without showing
 * anything; what it read stays read.
 *
 * The QX functions are also declared in link/velotrix.h (section
 * "Transfer, alignment, link select and test points").
 *
 * Plain C. */
#ifndef VELOTRIX_LINK_SESSION_TEST_POINTS_H
#define VELOTRIX_LINK_SESSION_TEST_POINTS_H

#include "link/velotrix.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Exactly QXNumberControl0(env, selector, a, b, out). */
int64_t QXTestPoint1(environment_record *env, uint64_t selector, void *a, void *b, int64_t *out);
/* Shows the link's next expression (above); nothing for NULL. */
void QXTestPoint2(link_record *link);

#ifdef __cplusplus
}
#endif

#endif
