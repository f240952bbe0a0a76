/* Link core, values (numbers, text, heads, symbols, arrays, lists, transfer).
 *
 * Symbol replacement: per-link pairs of context names.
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
 * The exported functions are declared in link/velotrix.h (section
 * "Symbol replacement"). */
#ifndef VELOTRIX_LINK_VALUES_SYMBOL_REPLACEMENT_H
#define VELOTRIX_LINK_VALUES_SYMBOL_REPLACEMENT_H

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

#ifdef __cplusplus
}
#endif

#endif
