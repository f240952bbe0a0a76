/* Link core, values (numbers, text, heads, symbols, arrays, lists, transfer).
 *
 * Text puts: whole strings (type 34), symbols (35, with the link's symbol
 * replacements) and reals given as text (42) in each caller encoding; the
 * Characters puts that write one text token in pieces; and the old-style
 * count, size and data calls of escaped text. Each hands its text to the
 * token writer's QXPutCharacters_ (link/tokens/token_writer.h), which drives the
 * coder.
 *
 * A whole text is one piece with nothing to come after it: when the coder's
 * answer leaves the token open (the text ends inside a character), the put
 * fails with 48 and the writer starts afresh, so that nothing of the token
 * goes out and the next put begins cleanly.
 *
 * The exported functions are declared in link/velotrix.h (section "Text,
 * symbols and function heads"); the one the head functions share is here.
 *
 * Plain C. */
#ifndef VELOTRIX_LINK_VALUES_TEXT_PUT_H
#define VELOTRIX_LINK_VALUES_TEXT_PUT_H

#include "link/session/link_record.h"
#include "link/bytes/queue.h"
#include "link/tokens/streams.h"
#include "link/values/symbol_replacement.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Hands a whole text of units units (encoding: a caller bit) with count
 * characters (-1 for escaped text: the coder counts) to the token begun in
 * stream. With symbols, the link's replacements are applied in the put
 * direction first and a rewritten copy is put in its place. A token that
 * the coder leaves open is abandoned with 48. 0 or the code. */
int64_t qxtext_put_whole(write_stream *stream, device_record *device, qxqueue *queue, symbol_variant_env *symbols,
                         const void *text, int64_t units, int64_t count, unsigned encoding);

#ifdef __cplusplus
}
#endif

#endif
