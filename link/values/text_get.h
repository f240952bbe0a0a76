/* Link core, values (numbers, text, heads, symbols, arrays, lists, transfer).
 *
 * Text gets: the String, String0 and Symbol getters that hand a token's
 * text out in an atom of the link layer (link/session/link_record.h), the Release
 * and Disown functions that give it back, and the Characters getters that
 * copy a token's text piece by piece into the caller's buffer. Each exists
 * once per caller encoding (text/encoding.h); the conversion is the coder's,
 * driven by QXGetCharacters_ (link/tokens/token_reader.h).
 *
 * Atoms are sized per encoding: UCS-2, UTF-32 and bytes begin with an
 * estimate (16, 32, and 20 bytes for strings or 16 for symbols) and grow by
 * the characters still to come; UTF-8 and UTF-16 are sized from the coder's
 * count of the whole converted text; escaped text grows in the steps of
 * qxtext_get_escaped_atom. Every atom ends in two zero units after the text.
 *
 * The exported functions are declared in link/velotrix.h (section "Text,
 * symbols and function heads"); the ones the head functions share are here.
 *
 * Plain C. */
#ifndef VELOTRIX_LINK_VALUES_TEXT_GET_H
#define VELOTRIX_LINK_VALUES_TEXT_GET_H

#include "link/session/link_record.h"
#include "link/bytes/queue_stack.h"
#include "link/tokens/streams.h"
#include "link/values/symbol_replacement.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* First room of an escaped atom, in bytes. */
#define QXTEXT_ESCAPED_FIRST_ROOM 20
/* First rooms of the counted readers, in units. */
#define QXTEXT_UCS2_ESTIMATE 16
#define QXTEXT_UTF32_ESTIMATE 32
#define QXTEXT_BYTES_STRING_ESTIMATE 20
#define QXTEXT_BYTES_SYMBOL_ESTIMATE 16

/* Reads the current token's text as escaped 7-bit text into an atom from
 * pool (the caller gives it back with DeallocAtom). The room begins at 20
 * bytes; while characters L remain after a fill, the next room (n the
 * previous one) is L + (L + 20) / 8 + 20, then n + 4L + (n + 4L) / 8, then
 * n + 6L + (n + 6L) / 8 as often as needed; each atom is asked for its room
 * and two bytes more. When the reader refuses the token's characters with 3
 * (its data already begun as raw data), the rest of its data is taken as
 * raw bytes. The context is not used. 0 with *text and *length (bytes, the
 * two zero bytes not counted), or the code (nothing allocated then). */
int64_t qxtext_get_escaped_atom(mempool *pool, read_stream *stream, device_record *device, queue_stack *stack,
                                void *context, char **text, int64_t *length);

/* Applies the symbol replacements of symbols in the get direction to an
 * atom's text in encoding (a caller bit): *atom's text of *units units,
 * *count as QXSymbolReplace counts it. When a rewritten text is made it
 * replaces the atom's (the atom regrown when its length differs) and *units
 * and *count describe it. 0, or 8 when the atom cannot be regrown: the atom
 * is freed and *atom becomes NULL. */
int64_t qxtext_replace_in_atom(mempool *pool, symbol_variant_env *symbols, unsigned encoding, void **atom,
                               int64_t *units, int64_t *count);

/* True (1) when the reader has finished the current token's text: its
 * data and separator are read. */
int qxtext_token_finished(const read_stream *stream);

#ifdef __cplusplus
}
#endif

#endif
