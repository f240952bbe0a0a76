/* Link core, session (link records, greeting, features, opening, select, yield, tables).
 *
 * The library's two vocabularies: the error table (every link_error_code with
 * its message text) and the packet table (packet head names with their
 * packet_code), and the dictionary records through which an environment
 * reads them.
 *
 * Both tables are constants; lookups walk them in table order and the first
 * matching row wins. QXErrorString and QXErrorMessage are declared in
 * link/velotrix.h (section "Error texts and packets"). */
#ifndef VELOTRIX_LINK_SESSION_ERROR_DICTIONARY_H
#define VELOTRIX_LINK_SESSION_ERROR_DICTIONARY_H

#include "base/alloc.h"
#include "link/velotrix.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Dictionary codes of get_dict. */
#define QXDICT_ERRORS 130
#define QXDICT_PACKETS 131

/* One row: a name (the message text, or the packet head name) and its code.
 * A row with a NULL name ends a table. */
typedef struct dict_row {
    const char *name;
    int64_t code;
} dict_row;

/* One reference to a table. Made by get_dict with the environment's
 * allocator pair and freed through its own release by release_dict; the
 * environment that made it owns it. */
typedef struct dictionary_record {
    uint16_t code;          /* 130 errors, 131 packets */
    const dict_row *table;
    qxallocate_fn allocate;
    qxrelease_fn release;
} dictionary_record;

/* The link error codes and their texts, and the packet heads, in table
 * order, each ended by a NULL row. */
extern const dict_row link_error_table[];
extern const dict_row packet_table[];

/* A record bound to the error table (130) or the packet table (131); NULL
 * for another code (the record is released again), a missing function or
 * when memory runs out. */
dictionary_record *get_dict(int64_t code, qxallocate_fn allocate, qxrelease_fn release);
/* Points the record at a table; NULL record does nothing. */
void bind_dict_table(dictionary_record *dictionary, const dict_row *table);
/* Frees the record through its own release; NULL is ignored. */
void release_dict(dictionary_record *dictionary);
/* Does nothing. */
void _release_dict(dictionary_record *dictionary);

/* The name of the first row with the code; NULL when none or for NULL. */
const char *code2name(const dictionary_record *dictionary, int64_t code);
/* The first row whose name equals name exactly (bytes, case matters). */
const dict_row *name2dict(const dictionary_record *dictionary, const char *name);
/* That row's code; 0 when there is none. */
int64_t name2code(const dictionary_record *dictionary, const char *name);

/* The same over tables of rows of any size (at least 16 bytes) that begin
 * with a name pointer and a 64-bit code. A row size below 16 finds nothing. */
const char *_code2name(const dictionary_record *dictionary, int64_t code, int64_t row_size);
const void *_name2dict(const dictionary_record *dictionary, const char *name, int64_t row_size);
int64_t _name2code(const dictionary_record *dictionary, const char *name, int64_t row_size);
/* The row with that index (0 = the first) when the table has that many
 * rows, else NULL. */
const void *_index2dict(const dictionary_record *dictionary, int64_t index, int64_t row_size);

#ifdef __cplusplus
}
#endif

#endif
