/* Link core, tokens (format, reader, writer, stream records, marks, rewrites).
 *
 * The read and write stream records: the token reader's and the token
 * writer's state.
 *
 * Every link embeds one read_stream at the start of its link_record and
 * points to one write_stream, allocated when the link is activated and shared
 * with the link's duplicates through a reference count. Both begin with a
 * token_state whose 160 bytes are also the text coder's conversion state: the
 * reader and writer keep their words in the first seven, the coder its own in
 * the rest. Both carry an error word, a magic number and the local and
 * remote numeric environment descriptors.
 *
 * Plain C. */
#ifndef VELOTRIX_LINK_TOKENS_STREAMS_H
#define VELOTRIX_LINK_TOKENS_STREAMS_H

#include "link/session/features.h"
#include "link/values/numeric_env.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QXREAD_STREAM_MAGIC UINT64_C(0xBAC0FF)
#define QXWRITE_STREAM_MAGIC UINT64_C(0xBABEB00F)

/* Bytes of the token state, shared with the coder. */
#define QXTOKEN_STATE_SIZE 160
/* Bytes allocated for a write stream at activation. */
#define QXWRITE_STREAM_ALLOCATION 800

/* Writer states (reader states are the token reader's). */
#define TOKEN_STATE 0
#define QXWSTATE_ANNOUNCED 1
#define QXWSTATE_SIZED 2
/* From here up: the coder's resume points while a text token is converted. */
#define QXSTATE_CODER_FIRST 32

/* Factory operations on a conversion state (the coder's). */
#define QXCS_CREATE 0
#define QXCS_RESET 1
#define QXCS_COPY 2
#define QXCS_ASSIGN 3
#define QXCS_DESTROY 4

/* The first fields of both stream records. The coder's conversion state
 * starts with the same seven words and goes on in coder[]; the coder owns
 * what its fields point to and releases it through the factory. */
typedef struct token_state {
    int64_t state;           /* see the reader and writer states */
    int64_t type;            /* the current token_type */
    int64_t bytes_left;      /* of the current token's data; -1 none or complete */
    int64_t count;           /* reader: argument count; writer: announced size */
    int64_t characters_left;
    int64_t bytes_delivered; /* rs__byte_size */
    int64_t character_word;  /* 255 at reset; QXPutCharCount_ and transfer keep it */
    uint64_t coder[13];      /* the coder's fields: step function, char_env, ... */
} token_state;

/* {allocate(context, size, flag), release(context, memory), context}; a
 * link's read stream gets general_push, general_pop and the link layer's
 * mempool. */
typedef struct stream_memory_stack {
    void *(*allocate)(void *context, uint64_t size, int64_t flag);
    void (*release)(void *context, void *memory);
    void *context;
} stream_memory_stack;

/* Embedded in a link_record (its area zeroed when the link is made, built at
 * activation, deconstructed when the link is destroyed) and in marks and
 * temporary copies, which their makers deconstruct. */
typedef struct read_stream {
    token_state token;
    int64_t packed_count;      /* atoms of the packed run still to come after this one */
    int64_t expressions_left;
    numeric_dispatch_fn dispatch;
    struct char_env *char_env;
    cs_factory_fn char_state;
    stream_memory_stack memory;
    int64_t error;             /* the reader's last code */
    int64_t view_copy;         /* 1 while QXViewData_ has handed out an allocated copy */
    uint64_t magic;            /* QXREAD_STREAM_MAGIC; 0 once deconstructed */
    const numeric_env_row *local;
    const numeric_env_row *remote;
    int64_t spare;             /* 0 when built or copied */
} read_stream;

/* Allocated (QXWRITE_STREAM_ALLOCATION bytes, environment allocator) and
 * built when a link is activated; shared by the link's duplicates, and
 * deconstructed and freed by the last link that drops it. */
typedef struct write_stream {
    features_record features;  /* a copy of what the link was activated with */
    token_state token;
    int64_t refcount;          /* links sharing the stream */
    int64_t error;             /* the writer's last code */
    uint64_t magic;            /* QXWRITE_STREAM_MAGIC; 0 once deconstructed */
    const numeric_env_row *local;
    const numeric_env_row *remote;
    int64_t spare;             /* 0 when built */
} write_stream;

/* ---- Read stream ------------------------------------------------------------ */

/* Builds the stream: magic, a reset token state, the fields given (the
 * memory stack copied), and the get state of the coder when a factory is
 * given. Nothing for NULL. */
void rs__construct(read_stream *stream, numeric_dispatch_fn dispatch, struct char_env *char_env,
                   cs_factory_fn char_state, const stream_memory_stack *memory, const numeric_env_row *local,
                   const numeric_env_row *remote);
/* Resets the token state and the counts and errors, and the coder's state. */
void rs__reset(read_stream *stream);
/* Builds stream as a copy of source: packed-run count, expressions left and
 * the token state; the memory stack given (NULL: its allocate word becomes 0,
 * the rest left as it was); the source's dispatch, char_env and factory,
 * whose copy operation duplicates what the source's conversion owns. The
 * error word and the descriptors are left as they were. 0, or 8 when the
 * coder's copy failed (the stream is then left unbuilt, owning nothing). */
int64_t rs__copy_construct(read_stream *stream, const read_stream *source, const stream_memory_stack *memory);
/* The same onto a built stream, the dispatch and memory stack included; the
 * coder's assign releases what the stream's conversion held. 0, or 8. */
int64_t rs__assign(read_stream *stream, const read_stream *source, const stream_memory_stack *memory);
/* Releases the coder's state and clears the magic; the memory stack is
 * handed out when asked. */
void rs__deconstruct(read_stream *stream, stream_memory_stack *memory);
read_stream *rs__cast_(read_stream *stream);
int64_t rs__set_error(read_stream *stream, int64_t code);
int64_t rs__last_error(const read_stream *stream);
numeric_dispatch_fn rs__num_dispatch(const read_stream *stream);
struct char_env *rs__char_env(const read_stream *stream);
cs_factory_fn rs__char_state(const read_stream *stream);
int64_t rs__byte_size(const read_stream *stream);
stream_memory_stack *rs__mem_stack(const read_stream *stream, stream_memory_stack *record);
const numeric_env_row *rs__local_env_descriptor(const read_stream *stream);
const numeric_env_row *rs__remote_env_descriptor(const read_stream *stream);
int rs__set_local_env_descriptor(read_stream *stream, const numeric_env_row *row);
int rs__set_remote_env_descriptor(read_stream *stream, const numeric_env_row *row);
/* 1 when the stream is built. */
int rs__ok(const read_stream *stream);

/* ---- Write stream ----------------------------------------------------------- */

/* Builds the stream from a copy of features: reference count 1, a reset
 * token state, the coder's put state when the features carry a factory.
 * 0 (the stream unusable, without magic) when the features name machine
 * types but have no numeric dispatch, or the coder refuses; else 1. */
int ws__construct(write_stream *stream, const features_record *features, const numeric_env_row *local,
                  const numeric_env_row *remote);
/* Releases the coder's state and clears the magic. */
void ws__deconstruct(write_stream *stream);
write_stream *ws__cast_(write_stream *stream);
features_record *ws__features(write_stream *stream);
int64_t ws__set_error(write_stream *stream, int64_t code);
int64_t ws__last_error(const write_stream *stream);
int64_t ws__refcnt(const write_stream *stream);
int64_t ws__inc_refcnt(write_stream *stream);
/* Lowers the count and answers it; the caller frees the stream at 0. */
int64_t ws__dec_refcnt(write_stream *stream);
const numeric_env_row *ws__local_env_descriptor(const write_stream *stream);
const numeric_env_row *ws__remote_env_descriptor(const write_stream *stream);
int ws__set_local_env_descriptor(write_stream *stream, const numeric_env_row *row);
int ws__set_remote_env_descriptor(write_stream *stream, const numeric_env_row *row);
/* 1 when the stream is built. */
int ws__ok(const write_stream *stream);

#ifdef __cplusplus
}
#endif

#endif
