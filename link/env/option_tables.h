/* Link core, environment (start-up and end, parameters, options, dialogs, signals).
 *
 * Option tables and the table-driven parser of argument vectors.
 *
 * Link options reach the library as an argument vector or as one string
 * (split by link/env/argv_strings.h), and the greeting exchanges its features as
 * option lines. The tables here are process-wide constants with no
 * destinations; a parse binds the destinations in its own copy of a table,
 * so that parses in different threads never share a variable. */
#ifndef VELOTRIX_LINK_ENV_OPTION_TABLES_H
#define VELOTRIX_LINK_ENV_OPTION_TABLES_H

#include <stddef.h>
#include <stdint.h>

#include "base/alloc.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Kinds of option, and what the destination of each kind is. */
enum option_kind {
    QXOPT_FLAG = 0,   /* int64_t: one is added per occurrence */
    QXOPT_STRING = 1, /* const char *: the argument itself, not a copy */
    QXOPT_WORDS = 2,  /* int64_t: option words or a number */
    QXOPT_ENUM = 3    /* int64_t: the value of an enumeration row */
};

/* One row of an option table; a NULL name ends the table. */
typedef struct option_entry {
    const char *name;
    int64_t kind;          /* enum option_kind */
    int64_t count;         /* the parse result when taken; 0 does not count */
    const void *sub_table; /* option_word_row[] for kind 2 (or NULL: a number
                              only), option_enum_row[] for kind 3, else NULL */
    void *destination;     /* the caller's variable, bound for one parse */
} option_entry;

/* Enumeration row; a value of -1 is refused. A NULL name ends the table. */
typedef struct option_enum_row {
    const char *name;
    int64_t value;
} option_enum_row;

/* Option-word row: applying it sets the destination to
 * (destination & ~mask) | value. A NULL name ends the table. */
typedef struct option_word_row {
    const char *name;
    uint64_t mask;
    uint64_t value;
} option_word_row;

#define QXOPT_LINK_OPTION_COUNT 11
#define QXOPT_FEATURE_OPTION_COUNT 6

/* "-velotrix", "-linkname", "-linkprotocol", "-linkmode", "-linkhost",
 * "-linkoptions", "-linklaunch", "-linkcreate", "-linkconnect",
 * "-linkauthentication", "-linkdevice"; all count 1 but "-linkoptions". */
extern const option_entry link_option_table[QXOPT_LINK_OPTION_COUNT + 1];
/* "Loopback" 1, "Launch" 8, "ParentConnect" 16, "Listen" 2, "Connect" 4,
 * "Read" 32, "Write" 64, "Server" 128. */
extern const option_enum_row link_mode_table[9];
/* "QXNetworkVisible" ... "QXUseNewTCPIPConnection": 13 rows. */
extern const option_word_row link_option_word_table[14];
/* The greeting's features: "VeloTrix" (a number, the protocol version),
 * "-numericsid", "-tokens", "-textid", "-formats" (strings) and "-decoders"
 * (a number, the feature word). */
extern const option_entry feature_option_table[QXOPT_FEATURE_OPTION_COUNT + 1];

/* Mode bits and the option-word bits the opener itself reads. */
enum link_mode_bits {
    QXMODE_LOOPBACK = 1,
    QXMODE_LISTEN = 2,
    QXMODE_CONNECT = 4,
    QXMODE_LAUNCH = 8,
    QXMODE_PARENTCONNECT = 16,
    QXMODE_READ = 32,
    QXMODE_WRITE = 64,
    QXMODE_SERVER = 128
};
#define QXOPTION_DONT_INTERACT 0x100

/* A reference to one table held by an environment; who binds it owns
 * nothing through it (the tables are constants). */
typedef struct option_dictionary {
    uint16_t code;
    const void *table;
    qxallocate_fn allocate;
    qxrelease_fn release;
} option_dictionary;

/* The environment's option tables, in the order it keeps them: the link
 * option, mode and option-word tables, the link option count (11 once
 * bound, 0 unbound), the greeting's feature table and its row count. Lies in
 * the environment record; bound by option_tables_begin and unbound by
 * option_tables_end. */
typedef struct option_tables {
    option_dictionary options;
    option_dictionary modes;
    option_dictionary words;
    int64_t link_option_count;
    option_dictionary features;
    int64_t feature_row_count;
} option_tables;

/* Points the three records at the link option, mode and option-word tables;
 * answers the link option count 11. */
int64_t init_argdicts(qxallocate_fn allocate, qxrelease_fn release, option_dictionary *options,
                      option_dictionary *modes, option_dictionary *words);
/* Nothing to release: the tables are constants. */
void deinit_argdicts(option_dictionary *options, option_dictionary *modes, option_dictionary *words);
/* There is no platform source of arguments: answers 0. */
int64_t get_argv_from_env(int64_t *argc, char ***argv);

/* Start-up: binds all four tables into the record (init_argdicts, then the
 * feature table with its 6 rows). Answers the link option count, 11; 0 for
 * a NULL record. */
int64_t option_tables_begin(option_tables *tables, qxallocate_fn allocate, qxrelease_fn release);
/* End: unbinds the tables when they are bound; the record is left zeroed. */
void option_tables_end(option_tables *tables);

/* Copies a table and its terminating row into copy (capacity rows), so
 * that the caller can bind destinations of its own. Answers the number of
 * rows before the terminator, or -1 when they do not fit. */
int64_t option_table_copy(option_entry *copy, int64_t capacity, const option_entry *table);

/* Parses argv[0..argc) (up to a NULL argument) against a bound table.
 * recognised, when given, is a 128-bit set (two words) receiving bit i for
 * every argument i below 128 taken as an option or an option's value. With
 * *count >= 0 the arguments not taken are moved to the front of argv in
 * order, followed by NULL when fewer remain, and *count becomes their
 * number; with count NULL or negative argv is left as it is. Answers the
 * count of the last option taken whose count is nonzero, 0 when none. */
int64_t _parse_argv(int64_t argc, char **argv, const option_entry *table, int64_t *count, uint64_t *recognised);
/* _parse_argv without compaction and without a recognised set. */
int64_t parse_argv(int64_t argc, char **argv, const option_entry *table);

/* Parses link options. Mode, name, host and protocol start as 0 and "";
 * authentication, device and option words keep their values. A protocol
 * beginning with "debug:" (any case) loses it when the result is nonzero;
 * then "-linklaunch" makes the mode Launch, else "-linkcreate" Listen, else
 * "-linkconnect" Connect, over "-linkmode". Every out-argument may be NULL.
 * Answers the parse result; 0 when the tables are not bound. */
int64_t parse_link_arguments(const option_tables *tables, int64_t argc, char **argv, const char **protocol,
                             int64_t *mode, const char **name, const char **host, const char **authentication,
                             const char **device, int64_t *option_words, uint64_t *recognised);

#ifdef __cplusplus
}
#endif

#endif
