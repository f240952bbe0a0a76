/* Link core, session (link records, greeting, features, opening, select, yield, tables).
 *
 * The features record: what a link's streams are built from. The
 * environment keeps the local template (filled at start-up); each link's
 * greeting starts from a copy of it and ends with what both ends agreed.
 *
 * Here too: the number lists of the feature lines, their decoding into a
 * features record, and the feature string of a link.
 *
 * Lists on the wire are the members of a set in increasing order as decimal
 * numbers joined by commas, no blanks (the empty string for an empty set).
 * A set holds the numbers 0..127.
 *
 * Plain C. */
#ifndef VELOTRIX_LINK_SESSION_FEATURES_H
#define VELOTRIX_LINK_SESSION_FEATURES_H

#include "link/values/numeric_env.h" /* numeric_dispatch_fn */
#include "link/velotrix.h"    /* environment_record, link_record */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The coder's module record and its state factory (text conversion): the
 * factory is called (char_env, operation, target state, source state, set)
 * and answers 0 or -1; operation -1 frees the module record. */
struct char_env;
typedef int64_t (*cs_factory_fn)(struct char_env *env, int64_t operation, void *target, void *source,
                                 const uint64_t *set);

/* Feature word bits. */
#define QXFEATURE_COMPACT_LENGTHS UINT64_C(0x10000)
#define QXFEATURE_PACKED_RUNS UINT64_C(0x20000)
#define QXFEATURE_ARRAYS UINT64_C(0x40000)
#define QXFEATURE_LOCAL_WORD UINT64_C(0xF0000) /* the local template's feature word */

#define QXFEATURE_NUMERICS_ID_SIZE 256

/* Lies in the environment record (the template), in a link's write stream
 * and in the locals of the greeting; owns nothing. */
typedef struct features_record {
    uint64_t feature_word;
    char numerics_id[QXFEATURE_NUMERICS_ID_SIZE]; /* NUL-padded */
    uint64_t machine_types[2];                    /* bit = type code & 0x7F */
    numeric_dispatch_fn dispatch;
    uint64_t encodings[2];                        /* text_encoding bits accepted */
    struct char_env *char_env;
    cs_factory_fn char_state;
    int64_t version[2];                           /* both words the agreed version */
} features_record;

/* The names of the feature lines when nothing names the sender. */
#define QXFEATURE_UNIQUE_ID "UniqueID"
/* The longest list of a 128-bit set, with its NUL. */
#define QXFEATURE_LIST_SIZE 512
/* Words a feature line is split into, and words of a list read. */
#define QXFEATURE_LINE_WORDS 24
#define QXFEATURE_LIST_WORDS 32
/* The feature word of a peer that names no decoders. */
#define QXFEATURE_PEER_DEFAULT_WORD UINT64_C(0x70000)
/* Text encoding bits (the coder's numbering). */
#define QXFEATURE_ESCAPED_TEXT 1
#define QXFEATURE_OLD_STRING 7

/* Filters of list_to_bitset. */
typedef int (*feature_number_filter)(int64_t number);
/* Bit 5 of the number: a portable machine-number format. */
int is_fixed_format_code(int64_t number);
/* A text encoding of the coder: below 8. */
int is_known_format(int64_t number);

/* Writes the list of set into buffer when size holds it and its NUL;
 * answers the list's length either way. */
int64_t bitset_to_list(const uint64_t *set, char *buffer, int64_t size);
/* Sets in set every number of the list (at most 32 words separated by
 * commas, blanks or tabs) that accept_all or the filter lets in. Words that
 * are not decimal numbers and numbers above 127 are passed over. Answers the
 * number of bits set. */
int64_t list_to_bitset(const char *list, uint64_t *set, int accept_all, feature_number_filter filter);
/* Every character c adds c - '0' to ten times the value, without checking
 * that it is a digit; the value saturates at the 64-bit limits. */
int64_t decimal_value(const char *text, int64_t length);

/* Decodes a version-3 feature line (split in place) into features: the
 * version when given (both words), the accepted machine types, the numerics
 * id, the accepted encodings and the feature word. 1; 0 when the line names
 * a numerics id of 256 characters or more, or the environment has no
 * feature table (features then unchanged). */
int decode_version3_info(environment_record *env, char *line, features_record *features);
/* Decodes a version-4 line (split in place): its second word becomes the
 * link's peer environment id (empty without one). 1; 0 when the id has 256
 * characters or more (the peer id is then left empty). */
int decode_version4_info(link_record *link, char *line, features_record *features);
/* Writes "VeloTrix", the version, "-tokens", the machine-type list,
 * "-formats", the encoding list, "-decoders" and the feature word as one
 * option line into buffer (size bytes); answers the number of bytes that did
 * not fit, 0 when it fits, -1 for a NULL argument, a negative size or an
 * environment without feature table. */
int64_t put_feature_string(environment_record *env, const features_record *features, char *buffer,
                           int64_t size);

#ifdef __cplusplus
}
#endif

#endif
