/* Symbol replacement: per-link pairs of context names.
 *
 * A symbol's context is the part of its name before the context mark, the
 * grave accent (96). A caller registers pairs of names on a link: a local
 * name, used by the program, and a wire name, used on the link. A symbol
 * read from the link whose context equals a wire name is handed out with the
 * local name in its place (the get direction); a symbol put whose context
 * equals a local name is written with the wire name (the put direction).
 *
 * Each link owns one symbol_variant_env. It holds its first pair inline and
 * moves the pairs into a typed hash table, from id to pair, guarded by a
 * thread mutex, when a second pair arrives. Every name is kept in six forms,
 * one per caller encoding, so that a text is compared and rewritten in its
 * own encoding. Names are 7-bit text: a name holding a byte above 127 is
 * refused.
 *
 * Caller encodings are named by their bits: 2 escaped 7-bit text, 4 bytes,
 * 8 UCS-2, 16 UTF-8, 32 UTF-16, 64 UTF-32.
 *
 * The mutex guards the table only. The inline pair, the mode flag, the next
 * id and the reference counts of shared pairs are plain fields: a link and
 * its duplicates are used from one thread at a time.
 *
 * The exported functions are also declared in link/velotrix.h (section
 * "Symbol replacement"). */
#ifndef VELOTRIX_LINK_SYMBOL_REPLACEMENT_H
#define VELOTRIX_LINK_SYMBOL_REPLACEMENT_H

#include "base/alloc.h"
#include "base/hashtable.h"
#include "base/mutex.h"
#include "link/velotrix.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One name of n bytes in its six forms, each form's length (n) right after
 * its pointer. Made with its pair by QXSymbolVariantAddReplacement from the
 * environment's allocate, freed with the pair's last reference. */
typedef struct variant_name {
    char *escaped;            /* the n bytes and a zero byte */
    int64_t escaped_length;
    char *bytes;              /* the n bytes and a zero byte */
    int64_t bytes_length;
    uint16_t *ucs2;           /* n units */
    int64_t ucs2_length;
    unsigned char *utf8;      /* the n bytes */
    int64_t utf8_length;
    uint16_t *utf16;          /* n units, machine order */
    int64_t utf16_length;
    uint32_t *utf32;          /* n units, machine order */
    int64_t utf32_length;
    int64_t length;           /* n */
} variant_name;

/* One local name and its wire name. Made by QXSymbolVariantAddReplacement;
 * every environment that holds the pair (a source and its duplicates) holds
 * one reference, and the last release frees the pair and both names. */
typedef struct variant_pair {
    variant_name *local;
    variant_name *wire;
    int64_t references;
} variant_pair;

/* One per link: made by QXMake (QXNewSymbolVariantEnv), copied by
 * QXDuplicateLink (QXDuplicateSymbolVariantEnv) and freed by QXDestroy
 * (QXDestroySymbolVariantEnv) through its own release function. */
struct symbol_variant_env {
    environment_record *environment; /* the owner */
    qxallocate_fn allocate;          /* the environment's */
    qxrelease_fn release;
    sync_mutex *mutex;               /* made with the table; NULL before */
    qxhashtable *table;              /* id (code 4) -> pair (code 18); NULL until the second pair */
    int64_t next_id;                 /* 0 when made; the inline pair's id in inline mode */
    variant_pair *inline_pair;       /* the one pair held without the table, or NULL */
    int16_t inline_mode;             /* 1 when made; 0 once the table holds the pairs */
};

/* Caller encoding bits. */
#define QXSYMBOL_ESCAPED 0x02
#define QXSYMBOL_BYTES 0x04
#define QXSYMBOL_UCS2 0x08
#define QXSYMBOL_UTF8 0x10
#define QXSYMBOL_UTF16 0x20
#define QXSYMBOL_UTF32 0x40

/* Directions of QXSymbolReplace. */
#define QXSYMBOL_PUT 0
#define QXSYMBOL_GET 1

/* The context mark. */
#define QXSYMBOL_CONTEXT_MARK 96

/* NULL for a NULL environment, one without allocator, or no memory. */
symbol_variant_env *QXNewSymbolVariantEnv(environment_record *environment);
/* The new pair's id (0 or more), or -1: a NULL argument, a negative length,
 * a name holding a byte above 127, or memory, the mutex or the table
 * failing. A failure leaves the environment as it was. */
int64_t QXSymbolVariantAddReplacement(symbol_variant_env *env, const char *local_name, int64_t local_length,
                                      const char *wire_name, int64_t wire_length);
/* 1, also when no pair has that id; 0 for a NULL env or when the table
 * cannot be brought back to inline mode (the pair is removed even so). */
int QXSymbolVariantRemoveReplacement(symbol_variant_env *env, int64_t id);
/* Releases every pair; the mode, the table and the next id stay. */
void QXClearSymbolVariantEnv(symbol_variant_env *env);
/* A new environment sharing the pairs (each gains a reference), or NULL. */
symbol_variant_env *QXDuplicateSymbolVariantEnv(symbol_variant_env *env);
/* Releases every pair held, the table and the mutex, then the record. NULL
 * does nothing. */
void QXDestroySymbolVariantEnv(symbol_variant_env *env);
/* 1 when at least one pair is held, else 0 (also for NULL). */
int QXSymbolVariantEnvHasReplacement(symbol_variant_env *env);

/* A rewritten copy of *text, or NULL when nothing is replaced (no context
 * mark, no pair applies, a bad argument, no memory). byte_length is the
 * text's size in bytes; count its characters (escaped text, bytes, UTF-8;
 * -1 for escaped text whose characters are not counted) or units (UCS-2,
 * UTF-16, UTF-32). UTF-16 and UTF-32 text may begin with a byte-order mark
 * of either order; the copy is in the machine's order without a mark. When
 * a copy is returned, byte_length and count describe it; otherwise they are
 * left alone. *text is never changed. The copy is given back with
 * QXFreeReplacedSymbol. */
void *QXSymbolReplace(symbol_variant_env *env, const void *const *text, int64_t *byte_length, int64_t *count,
                      int encoding, int direction);
/* 1 when the text holds a context mark that counts, else 0 (also for a bad
 * argument). The direction is not used. */
int QXSymbolHasContext(symbol_variant_env *env, const void *const *text, const int64_t *byte_length,
                       const int64_t *count, int encoding, int direction);
/* NULL env or text does nothing. */
void QXFreeReplacedSymbol(symbol_variant_env *env, void *text);

/* Forwarders of a link to its environment: a NULL link gives -1, 0 and
 * nothing. */
int64_t QXSetSymbolReplacement(link_record *link, const char *local_name, int64_t local_length,
                               const char *wire_name, int64_t wire_length);
int QXClearSymbolReplacement(link_record *link, int64_t id);
void QXClearAllSymbolReplacements(link_record *link);

#ifdef __cplusplus
}
#endif

#endif
