/* Link core, values (numbers, text, heads, symbols, arrays, lists, transfer).
 *
 * Function heads: reading and writing the head of a function token (type
 * 70) when the head is a symbol, and checking the next token against an
 * expected head, string or symbol.
 *
 * A head name given by a caller is NUL-terminated escaped 7-bit text; a
 * head handed out by QXGetFunction is an atom of escaped text (given back
 * with QXReleaseSymbol). Heads and symbols pass through the link's symbol
 * replacements, strings never. A check compares the token's text with the
 * name byte by byte and, from the first difference or backslash on,
 * character by character (QXNextCharacter), so that an escape stands for
 * its character on either side. What a failed check read stays read.
 *
 * The exported QX functions are declared in link/velotrix.h (section "Text,
 * symbols and function heads"); the stream forms QXGetFunction_,
 * QXCheckFunction_ and QXPutFunction_ here.
 *
 * Plain C. */
#ifndef VELOTRIX_LINK_VALUES_HEADS_H
#define VELOTRIX_LINK_VALUES_HEADS_H

#include "link/session/link_record.h"
#include "link/bytes/queue.h"
#include "link/bytes/queue_stack.h"
#include "link/tokens/streams.h"
#include "link/values/symbol_replacement.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The head written for a NULL name. */
#define QXHEAD_DEFAULT "List"

/* The head functions over a link's parts: 0 or a link error code. The
 * allocator context of QXGetFunction_ is not used; QXCheckFunction_ given a
 * NULL name takes any symbol head. */
int64_t QXGetFunction_(struct mempool *pool, struct read_stream *stream, struct device_record *device,
                       struct queue_stack *stack, const char **head, int64_t *count, void *context,
                       struct symbol_variant_env *symbols);
int64_t QXCheckFunction_(struct mempool *pool, struct read_stream *stream, struct device_record *device,
                         struct queue_stack *stack, const char *name, const char *name_end, int64_t *count,
                         struct symbol_variant_env *symbols);
int64_t QXPutFunction_(struct write_stream *stream, struct device_record *device, struct qxqueue *queue,
                       const char *head, int64_t count, struct symbol_variant_env *symbols);

/* 1 when the escaped text of length bytes (followed by two zero bytes,
 * which may be written over and are restored) equals the name [name,
 * name_end), escapes standing for their characters; else 0. */
int qxhead_text_equals(char *text, int64_t length, const char *name, const char *name_end);

#ifdef __cplusplus
}
#endif

#endif
