/* The features record: what a link's streams are built from. The
 * environment keeps the local template (filled at start-up); each link's
 * greeting starts from a copy of it and ends with what both ends agreed.
 *
 * Plain C. */
#ifndef VELOTRIX_LINK_FEATURES_H
#define VELOTRIX_LINK_FEATURES_H

#include "link/numeric_env.h" /* numeric_dispatch_fn */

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

#ifdef __cplusplus
}
#endif

#endif
