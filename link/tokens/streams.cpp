// Link core, tokens (format, reader, writer, stream records, marks, rewrites).
//
// The read and write stream records: construction, copying, reference
// counts and the field accessors.
#include "link/tokens/streams.h"

#include "link/session/link_record.h"
#include "text/coder.h"

#include <cstddef>

#include <cstring>

// A token state sits inside both stream records, and the coder's factory works on it in place. The
// reader, the writer and the coder therefore share the same bytes, and these checks stop the build
// when one side's layout moves. Equality is needed for the shared state, while the records
// themselves may be smaller than the areas that hold them. A constructor resets the words before
// the factory creates its state, copies and assigns go through the factory so that owned resources
// are duplicated, and the deconstructor hands them back.
static_assert(sizeof(token_state) == QXTOKEN_STATE_SIZE, "the token state is the coder's 160 bytes");
static_assert(sizeof(read_stream) <= QXLINK_READ_STREAM_AREA, "a read stream fits the link's area");
static_assert(sizeof(write_stream) <= QXWRITE_STREAM_ALLOCATION, "a write stream fits its allocation");
// The coder's conversion state is the token state.
static_assert(sizeof(cs_state) == QXTOKEN_STATE_SIZE, "the coder's state is the token state");
// Equal sizes would not notice two fields trading places, so each shared word is pinned by offset.
// The names differ on the two sides: the coder's token_word is the reader's count, and its
// token_word7 is character_word.
static_assert(offsetof(cs_state, state) == offsetof(token_state, state) &&
                  offsetof(cs_state, token_type) == offsetof(token_state, type) &&
                  offsetof(cs_state, bytes_left) == offsetof(token_state, bytes_left) &&
                  offsetof(cs_state, token_word) == offsetof(token_state, count) &&
                  offsetof(cs_state, chars_left) == offsetof(token_state, characters_left) &&
                  offsetof(cs_state, bytes_delivered) == offsetof(token_state, bytes_delivered) &&
                  offsetof(cs_state, token_word7) == offsetof(token_state, character_word),
              "the reader's and writer's words lie where the coder leaves them");

namespace {

constexpr int64_t kCharacterWordAtReset = 255;

// The seven words of the token state at a reset; the coder's fields are
// left to the coder.
void reset_token_words(token_state *token)
{
    // Zero state with -1 in the counters means no token is under way. The -1 matters:
    // gather_escaped takes bytes_left below 0, together with the data state, as the sign that a
    // token is used up, so 0 would not do here.
    token->state = 0;
    token->type = 0;
    token->bytes_left = -1;
    token->count = -1;
    token->characters_left = -1;
    token->bytes_delivered = -1;
    token->character_word = kCharacterWordAtReset;
}

// Drops every reference the token state holds (after a failed copy they may
// be the source's): the reset words and an empty coder area.
void forget_conversion(read_stream *stream)
{
    // No destroy operation runs here on purpose: after a failed copy the pointers may still belong
    // to the source, and releasing them would pull them from under a stream that is in use.
    reset_token_words(&stream->token);
    std::memset(stream->token.coder, 0, sizeof stream->token.coder);
}

int64_t call_factory(cs_factory_fn factory, struct char_env *env, int64_t operation, void *target,
                     const void *source, const uint64_t *set)
{
    // A stream without a coder is allowed: each operation then succeeds with nothing done, so
    // callers need no test of their own. The read side passes the whole record as target, the
    // write side its token state.
    if (!factory)
        return 0;
    return factory(env, operation, target, const_cast<void *>(source), set);
}

} // namespace

extern "C" {

// ---- Read stream -------------------------------------------------------------

void rs__construct(read_stream *stream, numeric_dispatch_fn dispatch, struct char_env *char_env,
                   cs_factory_fn char_state, const stream_memory_stack *memory, const numeric_env_row *local,
                   const numeric_env_row *remote)
{
    if (!stream)
        return;
    std::memset(stream, 0, sizeof *stream);
    stream->magic = QXREAD_STREAM_MAGIC;
    reset_token_words(&stream->token);
    stream->packed_count = 0;
    stream->expressions_left = 0;
    stream->error = 0;
    stream->view_copy = 0;
    stream->dispatch = dispatch;
    stream->char_env = char_env;
    stream->char_state = char_state;
    // Without a memory record the zeros from the memset stay, so allocate is null.
    if (memory)
        stream->memory = *memory;
    stream->local = local;
    stream->remote = remote;
    stream->spare = 0;
    // The coder's get state: its create cannot fail.
    call_factory(char_state, char_env, QXCS_CREATE, stream, nullptr, nullptr);
}

void rs__reset(read_stream *stream)
{
    // Meant for a stream already constructed: the dispatch, the coder's factory and environment,
    // the memory record, both descriptor rows and the magic are kept. The words are reset before
    // the factory is called, so the coder sees them in their starting state.
    if (!stream)
        return;
    reset_token_words(&stream->token);
    stream->packed_count = 0;
    stream->expressions_left = 0;
    stream->error = 0;
    stream->view_copy = 0;
    call_factory(stream->char_state, stream->char_env, QXCS_RESET, stream, nullptr, nullptr);
}

int64_t rs__copy_construct(read_stream *stream, const read_stream *source, const stream_memory_stack *memory)
{
    // The target is treated as raw storage: whatever conversion it held is overwritten without a
    // release, so a live stream needs rs__assign instead. The fields error, local and remote are
    // not written here, which is why cook_atom_to_ascii_string zeroes its copy beforehand.
    if (!stream || !source)
        return QXERR_INTERNAL;
    stream->packed_count = source->packed_count;
    stream->expressions_left = source->expressions_left;
    // This is a flat copy, so for a moment both records refer to the same coder resources. The
    // QXCS_COPY call below gives the target its own.
    std::memcpy(&stream->token, &source->token, sizeof stream->token);
    stream->view_copy = 0;
    if (memory)
        stream->memory = *memory;
    else
        stream->memory.allocate = nullptr;
    stream->dispatch = source->dispatch;
    stream->char_env = source->char_env;
    stream->char_state = source->char_state;
    stream->spare = 0;
    if (call_factory(source->char_state, source->char_env, QXCS_COPY, stream, source, nullptr) != 0) {
        forget_conversion(stream);
        // With the magic at 0, rs__ok answers 0 for the failed copy. The source is left as it was,
        // and any code from the factory is reported as QXERR_NO_MEMORY.
        stream->magic = 0;
        return QXERR_NO_MEMORY;
    }
    stream->magic = QXREAD_STREAM_MAGIC;
    return 0;
}

int64_t rs__assign(read_stream *stream, const read_stream *source, const stream_memory_stack *memory)
{
    // Unlike the copy constructor, this expects a live target. Its magic, error, local and remote
    // stay as they are, so a caller can set an error on the stream afterwards without losing its
    // descriptors.
    if (!stream || !source)
        return QXERR_INTERNAL;
    // Going on with one record as both sides would release the conversion that is about to be
    // copied.
    if (stream == source)
        return 0;
    // The coder's assign releases what the target's conversion owns, copies
    // the token state and duplicates what the source's owns. The token state
    // is therefore not copied here first: that would lose the target's own
    // resources and hand the source's to the release.
    cs_factory_fn factory = source->char_state;
    // With no factory in the source, the call further down does nothing. The target's own factory
    // therefore has to release its conversion here, before the token state is overwritten and
    // while char_state still names it.
    if (!factory) {
        call_factory(stream->char_state, stream->char_env, QXCS_DESTROY, stream, nullptr, nullptr);
        std::memcpy(&stream->token, &source->token, sizeof stream->token);
    }
    stream->packed_count = source->packed_count;
    stream->expressions_left = source->expressions_left;
    if (memory)
        stream->memory = *memory;
    stream->dispatch = source->dispatch;
    stream->char_env = source->char_env;
    stream->char_state = source->char_state;
    stream->view_copy = 0;
    if (call_factory(factory, source->char_env, QXCS_ASSIGN, stream, source, nullptr) != 0) {
        // A failed assign may have left the source's references in the
        // target: the target starts again from an empty state of its own.
        forget_conversion(stream);
        // By now char_state and char_env are the source's, so the fresh state is made by the
        // factory the stream will use from here on. The run and expression counts already taken
        // from the source are kept.
        call_factory(stream->char_state, stream->char_env, QXCS_CREATE, stream, nullptr, nullptr);
        return QXERR_NO_MEMORY;
    }
    return 0;
}

void rs__deconstruct(read_stream *stream, stream_memory_stack *memory)
{
    if (!stream)
        return;
    // The magic is not consulted here, so call this once for each constructed record. The record's
    // own storage is not freed. The memory record is handed out last for a caller that still needs
    // the allocator.
    call_factory(stream->char_state, stream->char_env, QXCS_DESTROY, stream, nullptr, nullptr);
    stream->magic = 0;
    if (memory)
        *memory = stream->memory;
}

read_stream *rs__cast_(read_stream *stream) { return stream; }

int64_t rs__set_error(read_stream *stream, int64_t code)
{
    // The latest code replaces an earlier one, and 0 clears it. Answering the code lets a caller
    // store and return it in one expression.
    if (stream)
        stream->error = code;
    return code;
}

int64_t rs__last_error(const read_stream *stream) { return stream ? stream->error : int64_t{QXERR_INTERNAL}; }

numeric_dispatch_fn rs__num_dispatch(const read_stream *stream) { return stream ? stream->dispatch : nullptr; }

struct char_env *rs__char_env(const read_stream *stream) { return stream ? stream->char_env : nullptr; }

cs_factory_fn rs__char_state(const read_stream *stream) { return stream ? stream->char_state : nullptr; }

// This is -1 after a reset, when no token has been read, as well as for a null stream.
int64_t rs__byte_size(const read_stream *stream) { return stream ? stream->token.bytes_delivered : -1; }

stream_memory_stack *rs__mem_stack(const read_stream *stream, stream_memory_stack *record)
{
    // A null stream leaves the caller's record unwritten although its address is still answered,
    // so a non-null answer does not prove that it was filled.
    if (stream && record)
        *record = stream->memory;
    return record;
}

const numeric_env_row *rs__local_env_descriptor(const read_stream *stream) { return stream ? stream->local : nullptr; }

const numeric_env_row *rs__remote_env_descriptor(const read_stream *stream)
{
    return stream ? stream->remote : nullptr;
}

int rs__set_local_env_descriptor(read_stream *stream, const numeric_env_row *row)
{
    if (!stream)
        return 0;
    // The pointer alone is stored, so the row must outlive its use through the stream. A null row
    // is accepted and still answers 1.
    stream->local = row;
    return 1;
}

int rs__set_remote_env_descriptor(read_stream *stream, const numeric_env_row *row)
{
    if (!stream)
        return 0;
    stream->remote = row;
    return 1;
}

int rs__ok(const read_stream *stream) { return stream && stream->magic == QXREAD_STREAM_MAGIC; }

// ---- Write stream --------------------------------------------------------------

int ws__construct(write_stream *stream, const features_record *features, const numeric_env_row *local,
                  const numeric_env_row *remote)
{
    if (!stream || !features)
        return 0;
    // The magic is set as the last step. Each failure after this line leaves it 0, so
    // ws__deconstruct on a half-built stream does not ask the coder to destroy a state that was
    // never created.
    std::memset(stream, 0, sizeof *stream);
    stream->local = local;
    stream->remote = remote;
    stream->refcount = 1;
    reset_token_words(&stream->token);
    stream->features = *features;
    stream->spare = 0;
    // Machine number types cannot be announced without a dispatch to handle them. The two words
    // are joined by OR, so one bit in either is enough: {0, 4} without a dispatch is refused, {0,
    // 0} passes.
    if (!features->dispatch && (features->machine_types[0] | features->machine_types[1]) != 0)
        return 0;
    // The coder is given the encodings in the stream's own copy of the features, not the caller's
    // record, so the pointer stays good for as long as the stream does.
    if (call_factory(features->char_state, features->char_env, QXCS_CREATE, &stream->token, nullptr,
                     stream->features.encodings) != 0)
        return 0;
    stream->error = 0;
    stream->magic = QXWRITE_STREAM_MAGIC;
    return 1;
}

void ws__deconstruct(write_stream *stream)
{
    if (!stream)
        return;
    // The reference count is not looked at: the caller decides when the last holder has gone.
    if (stream->magic == QXWRITE_STREAM_MAGIC)
        call_factory(stream->features.char_state, stream->features.char_env, QXCS_DESTROY, &stream->token,
                     nullptr, nullptr);
    stream->magic = 0;
}

write_stream *ws__cast_(write_stream *stream) { return stream; }

// This points into the stream's own copy, so a change takes effect at once. Replacing char_state
// or char_env also changes which factory ws__deconstruct calls.
features_record *ws__features(write_stream *stream) { return stream ? &stream->features : nullptr; }

int64_t ws__set_error(write_stream *stream, int64_t code)
{
    if (stream)
        stream->error = code;
    return code;
}

int64_t ws__last_error(const write_stream *stream) { return stream ? stream->error : int64_t{QXERR_INTERNAL}; }

int64_t ws__refcnt(const write_stream *stream) { return stream ? stream->refcount : 0; }

int64_t ws__inc_refcnt(write_stream *stream) { return stream ? ++stream->refcount : 0; }

// Reaching 0 destroys nothing: a stream fresh from ws__construct goes from 1 to 0 here, and the
// caller must then call ws__deconstruct. A null stream answers 0 too, so check for null before
// acting on it.
int64_t ws__dec_refcnt(write_stream *stream) { return stream ? --stream->refcount : 0; }

const numeric_env_row *ws__local_env_descriptor(const write_stream *stream) { return stream ? stream->local : nullptr; }

const numeric_env_row *ws__remote_env_descriptor(const write_stream *stream)
{
    return stream ? stream->remote : nullptr;
}

int ws__set_local_env_descriptor(write_stream *stream, const numeric_env_row *row)
{
    if (!stream)
        return 0;
    stream->local = row;
    return 1;
}

int ws__set_remote_env_descriptor(write_stream *stream, const numeric_env_row *row)
{
    if (!stream)
        return 0;
    stream->remote = row;
    return 1;
}

int ws__ok(const write_stream *stream) { return stream && stream->magic == QXWRITE_STREAM_MAGIC; }

} // extern "C"
