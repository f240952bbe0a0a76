#include "link/tokens/streams.h"
#include "link/tokens/token_format.h"

#include "link/session/link_record.h"
#include "text/coder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// ---- Length fields ----------------------------------------------------------------

std::string encode(uint64_t value, bool compact)
{
    uint8_t buffer[QXTK_LENGTH_FIELD_MAX + 4];
    uint8_t *end = buffer + sizeof buffer;
    uint8_t *first = qxtk_encode_length(value, compact, end);
    EXPECT_EQ(end - first, qxtk_length_field_size(value, compact));
    return std::string(reinterpret_cast<char *>(first), static_cast<size_t>(end - first));
}

TEST(TokenFormat, LengthFieldsInBothForms)
{
    struct Case {
        uint64_t value;
        bool compact;
        std::string bytes;
    };
    const Case cases[] = {
        {0, true, "\x40"},
        {63, true, "\x7F"},
        {63, false, "63 "},
        {64, true, "64 "},
        {64, false, "64 "},
        {0, false, "0 "},
        {INT64_MAX, false, "9223372036854775807 "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(encode(c.value, c.compact), c.bytes);
    }
}

// A byte source over a script: each entry is a byte, or a failed read with
// the error given as a negative number.
struct Script {
    std::vector<int> entries;
    size_t next = 0;
    int calls = 0;
    static int take(void *context, int *error)
    {
        auto *s = static_cast<Script *>(context);
        s->calls++;
        if (s->next >= s->entries.size()) {
            *error = 0;
            return -1;
        }
        int entry = s->entries[s->next++];
        if (entry < 0) {
            *error = -entry;
            return -1;
        }
        *error = 0;
        return entry;
    }
};

std::vector<int> bytes_of(const std::string &text)
{
    std::vector<int> out;
    for (unsigned char c : text)
        out.push_back(c);
    return out;
}

TEST(TokenFormat, ReadingLengthFields)
{
    struct Case {
        const char *what;
        std::vector<int> input;
        int64_t value;
        int error;
        size_t consumed;
    };
    const Case cases[] = {
        {"compact", {0x45}, 5, 0, 1},
        {"decimal", bytes_of("123 x"), 123, 0, 4},
        {"a compact byte wins over digits", bytes_of("12\x45"), 5, 0, 3},
        {"0xC3 ends a field too", bytes_of("9\xC3"), 3, 0, 2},
        {"a newline in a field", bytes_of("12\n"), -1, 2, 3},
        {"a bad first byte", bytes_of("!"), -1, 2, 1},
        {"the input ends", bytes_of("12"), -1, 2, 2},
        {"a device error", {'1', -11}, -1, 1, 2},
        {"nothing read twice, then the byte", {'1', -25, -25, ' '}, 1, 0, 4},
        {"nothing read three times", {'1', -25, -25, -25, ' '}, -1, 1, 4},
        {"too many digits saturate", bytes_of("99999999999999999999999 "), INT64_MAX, 0, 24},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Script script{c.input};
        int error = -7;
        EXPECT_EQ(qxtk_decode_length(&Script::take, &script, &error), c.value);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(script.next, c.consumed);
    }
    // Round trip of both forms through the reader.
    for (uint64_t value : {0ull, 1ull, 63ull, 64ull, 1000000ull}) {
        for (bool compact : {true, false}) {
            Script script{bytes_of(encode(value, compact))};
            int error = -1;
            EXPECT_EQ(qxtk_decode_length(&Script::take, &script, &error), static_cast<int64_t>(value));
            EXPECT_EQ(error, 0);
        }
    }
}

int64_t size_dispatch(uint64_t op, void *, void *, int64_t *)
{
    // Only the size query of code 0xC4 is asked here.
    return op == 0xC4 ? 8 : -1;
}

TEST(TokenFormat, MachineNumberSizes)
{
    struct Case {
        int code;
        int64_t size;
    };
    const Case cases[] = {{0xA1, 1}, {0xE2, 2}, {0xE4, 4}, {0xE6, 8}, {0xF4, 4}, {0xF6, 8},
                          {0xF8, 16}, {0xB8, 16}, {0xA8, 0}, {0xC4, 8}, {0xC6, -1}, {0x41, -1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(qxtk_machine_number_size(c.code, size_dispatch), c.size);
    }
    EXPECT_EQ(qxtk_machine_number_size(0xF6, nullptr), -1) << "no dispatch, no machine numbers";
}

TEST(TokenFormat, CountingExpressions)
{
    // F[2] head a b: the function adds its two arguments to the one
    // expression it stands for; the head and each argument take one.
    int64_t left = 0;
    left = qxtk_count_token(left, QXTK_FUNCTION, 2);
    EXPECT_EQ(left, 3);
    left = qxtk_count_token(left, QXTK_SYMBOL, 0);
    EXPECT_EQ(left, 2);
    // A packet end where an argument is expected ends the expression early.
    int64_t early = left;
    EXPECT_EQ(qxtk_between_tokens(QXTK_PACKET_END, &early), QXTK_BETWEEN_EARLY_END);
    EXPECT_EQ(early, 0);
    left = qxtk_count_token(left, 0xE4, 0);
    left = qxtk_count_token(left, QXTK_STRING, 0);
    EXPECT_EQ(left, 0) << "the expression is complete";
    // Between expressions newlines and packet ends are passed over, and a
    // continuation anywhere a type is expected.
    EXPECT_EQ(qxtk_between_tokens(QXTK_NEWLINE, &left), QXTK_BETWEEN_SKIP);
    EXPECT_EQ(qxtk_between_tokens(QXTK_PACKET_END, &left), QXTK_BETWEEN_SKIP);
    int64_t inside = 2;
    EXPECT_EQ(qxtk_between_tokens(QXTK_CONTINUATION, &inside), QXTK_BETWEEN_SKIP);
    EXPECT_EQ(inside, 2);
    EXPECT_EQ(qxtk_between_tokens(QXTK_FUNCTION, &inside), QXTK_BETWEEN_TYPE);
    // An atom alone is one expression.
    EXPECT_EQ(qxtk_count_token(0, QXTK_INTEGER, 0), 0);
    EXPECT_EQ(qxtk_count_token(0, QXTK_ARRAY, 5), 6);
}

TEST(TokenFormat, TypeClassesAndSeparators)
{
    for (int t = 0; t < 256; ++t) {
        SCOPED_TRACE(t);
        EXPECT_EQ(qxtk_is_text_type(t) != 0, t == 0x22 || t == 0x23 || t == 0x2A || t == 0x2B);
        EXPECT_EQ(qxtk_is_data_separator(t) != 0, t == '\n' || t == '\r' || t == ',');
        EXPECT_EQ(qxtk_is_machine_number(t) != 0, t >= 0x80);
        EXPECT_EQ(qxtk_is_user_type(t) != 0, t >= '0' && t <= '?');
    }
    EXPECT_TRUE(qxtk_compact_lengths(0xF0000));
    EXPECT_FALSE(qxtk_compact_lengths(0xE0000));
}

// ---- Stream records -----------------------------------------------------------------

// A conversion factory that owns one allocated block per state (in the
// first coder word) and counts what it is asked, so that the pairing of
// construct, copy, assign and deconstruct shows in leaks or double frees.
struct FactoryLog {
    int creates = 0, resets = 0, copies = 0, destroys = 0, assigns = 0;
    bool fail_copy = false;
    const uint64_t *last_set = nullptr;
};
FactoryLog factory_log;

int64_t owning_factory(struct char_env *, int64_t operation, void *target, void *source, const uint64_t *set)
{
    auto *t = static_cast<token_state *>(target);
    auto *s = static_cast<token_state *>(source);
    switch (operation) {
    case QXCS_CREATE:
        factory_log.creates++;
        factory_log.last_set = set;
        t->coder[0] = reinterpret_cast<uint64_t>(std::malloc(16));
        return 0;
    case QXCS_RESET:
        factory_log.resets++;
        return 0;
    case QXCS_COPY:
        factory_log.copies++;
        if (factory_log.fail_copy)
            return -1; // leaves the source's pointer in the target
        t->coder[0] = reinterpret_cast<uint64_t>(std::malloc(16));
        std::memcpy(reinterpret_cast<void *>(t->coder[0]), reinterpret_cast<void *>(s->coder[0]), 16);
        return 0;
    case QXCS_ASSIGN:
        // Releases the target's, copies the words, duplicates the source's.
        factory_log.assigns++;
        std::free(reinterpret_cast<void *>(t->coder[0]));
        factory_log.destroys++;
        std::memcpy(t, s, sizeof *t);
        if (factory_log.fail_copy)
            return -1; // leaves the source's pointer in the target
        t->coder[0] = reinterpret_cast<uint64_t>(std::malloc(16));
        std::memcpy(reinterpret_cast<void *>(t->coder[0]), reinterpret_cast<void *>(s->coder[0]), 16);
        factory_log.copies++;
        return 0;
    case QXCS_DESTROY:
        factory_log.destroys++;
        std::free(reinterpret_cast<void *>(t->coder[0]));
        t->coder[0] = 0;
        return 0;
    default:
        return -1;
    }
}

char *owned_block(read_stream &stream) { return reinterpret_cast<char *>(stream.token.coder[0]); }

class StreamRecords : public ::testing::Test {
protected:
    void SetUp() override
    {
        factory_log = FactoryLog{};
        init_mempool(&pool, qxstd_clib_allocator, qxstd_clib_deallocator);
        memory = {general_push, general_pop, &pool};
    }
    void construct(read_stream &stream)
    {
        std::memset(&stream, 0xA5, sizeof stream);
        rs__construct(&stream, qxne__dispatch, nullptr, owning_factory, &memory, &numeric_env_table[0],
                      &numeric_env_table[1]);
    }
    mempool pool{};
    stream_memory_stack memory{};
};

TEST_F(StreamRecords, ConstructedReadStreamIsReset)
{
    read_stream stream;
    construct(stream);
    EXPECT_EQ(stream.magic, QXREAD_STREAM_MAGIC);
    EXPECT_TRUE(rs__ok(&stream));
    EXPECT_EQ(stream.token.state, 0);
    EXPECT_EQ(stream.token.type, 0);
    EXPECT_EQ(stream.token.bytes_left, -1);
    EXPECT_EQ(stream.token.count, -1);
    EXPECT_EQ(stream.token.characters_left, -1);
    EXPECT_EQ(rs__byte_size(&stream), -1);
    EXPECT_EQ(stream.token.character_word, 255);
    EXPECT_EQ(stream.packed_count, 0);
    EXPECT_EQ(stream.expressions_left, 0);
    EXPECT_EQ(rs__last_error(&stream), 0);
    EXPECT_EQ(stream.view_copy, 0);
    EXPECT_EQ(rs__num_dispatch(&stream), &qxne__dispatch);
    EXPECT_EQ(rs__char_state(&stream), &owning_factory);
    EXPECT_EQ(rs__local_env_descriptor(&stream), &numeric_env_table[0]);
    EXPECT_EQ(rs__remote_env_descriptor(&stream), &numeric_env_table[1]);
    stream_memory_stack copy{};
    EXPECT_EQ(rs__mem_stack(&stream, &copy), &copy);
    EXPECT_EQ(copy.allocate, &general_push);
    EXPECT_EQ(copy.context, &pool);
    EXPECT_EQ(factory_log.creates, 1);
    EXPECT_EQ(factory_log.last_set, nullptr) << "a get state is made without a set";

    // Midway through a token, then reset: the next type byte starts afresh.
    stream.token.state = 2;
    stream.token.bytes_left = 4;
    stream.expressions_left = 3;
    stream.packed_count = 2;
    rs__set_error(&stream, 24);
    rs__reset(&stream);
    EXPECT_EQ(stream.token.state, 0);
    EXPECT_EQ(stream.token.bytes_left, -1);
    EXPECT_EQ(stream.expressions_left, 0);
    EXPECT_EQ(stream.packed_count, 0);
    EXPECT_EQ(rs__last_error(&stream), 0);
    EXPECT_EQ(factory_log.resets, 1);

    stream_memory_stack handed{};
    rs__deconstruct(&stream, &handed);
    EXPECT_EQ(stream.magic, 0u);
    EXPECT_EQ(handed.release, &general_pop);
    EXPECT_EQ(factory_log.destroys, 1);
    // NULL streams are refused everywhere.
    rs__construct(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(rs__set_local_env_descriptor(nullptr, nullptr), 0);
    EXPECT_EQ(rs__local_env_descriptor(nullptr), nullptr);
}

TEST_F(StreamRecords, CopyContinuesWhereTheSourceStoodAndOwnsItsOwn)
{
    read_stream source;
    construct(source);
    std::memcpy(owned_block(source), "conversion state", 16);
    source.token.state = 40; // in the middle of a text token
    source.token.type = QXTK_STRING;
    source.token.bytes_left = 7;
    source.token.characters_left = 5;
    source.expressions_left = 2;
    source.packed_count = 1;
    source.view_copy = 1;
    rs__set_error(&source, 3);

    read_stream copy;
    std::memset(&copy, 0, sizeof copy);
    ASSERT_EQ(rs__copy_construct(&copy, &source, &memory), 0);
    EXPECT_TRUE(rs__ok(&copy));
    EXPECT_EQ(copy.token.state, 40);
    EXPECT_EQ(copy.token.bytes_left, 7);
    EXPECT_EQ(copy.token.characters_left, 5);
    EXPECT_EQ(copy.expressions_left, 2);
    EXPECT_EQ(copy.packed_count, 1);
    EXPECT_EQ(copy.view_copy, 0);
    EXPECT_EQ(rs__last_error(&copy), 0) << "the error word is not copied";
    EXPECT_EQ(rs__remote_env_descriptor(&copy), nullptr) << "nor are the descriptors";
    ASSERT_NE(owned_block(copy), owned_block(source));
    EXPECT_EQ(std::memcmp(owned_block(copy), "conversion state", 16), 0);

    // Reading the copy does not move the source.
    copy.token.bytes_left = 0;
    copy.token.state = 2;
    EXPECT_EQ(source.token.bytes_left, 7);
    EXPECT_EQ(source.token.state, 40);

    // Restoring the source's position onto the copy releases what the copy
    // held (no leak) and duplicates the source's again (no double free).
    ASSERT_EQ(rs__assign(&copy, &source, &memory), 0);
    EXPECT_EQ(factory_log.assigns, 1);
    EXPECT_EQ(copy.token.bytes_left, 7);
    ASSERT_NE(owned_block(copy), owned_block(source));
    EXPECT_EQ(rs__assign(&copy, &copy, &memory), 0);
    rs__deconstruct(&copy, nullptr);
    rs__deconstruct(&source, nullptr);
    EXPECT_EQ(factory_log.creates + factory_log.copies, factory_log.destroys);
}

TEST_F(StreamRecords, ACopyWithoutMemoryStackHasNoAllocator)
{
    read_stream source, copy;
    construct(source);
    std::memset(&copy, 0, sizeof copy);
    copy.memory.context = &pool;
    ASSERT_EQ(rs__copy_construct(&copy, &source, nullptr), 0);
    EXPECT_EQ(copy.memory.allocate, nullptr);
    EXPECT_EQ(copy.memory.context, &pool) << "the rest is left as it was";
    rs__deconstruct(&copy, nullptr);
    rs__deconstruct(&source, nullptr);
}

TEST_F(StreamRecords, AFailedCoderCopyLeavesNothingShared)
{
    read_stream source, copy, target;
    construct(source);
    construct(target);
    factory_log.fail_copy = true;
    std::memset(&copy, 0, sizeof copy);
    EXPECT_EQ(rs__copy_construct(&copy, &source, &memory), QXERR_NO_MEMORY);
    EXPECT_FALSE(rs__ok(&copy));
    EXPECT_EQ(owned_block(copy), nullptr) << "the source's block is not left in the copy";
    // A failed assign leaves the target with a fresh state of its own.
    EXPECT_EQ(rs__assign(&target, &source, &memory), QXERR_NO_MEMORY);
    EXPECT_NE(owned_block(target), owned_block(source));
    factory_log.fail_copy = false;
    rs__deconstruct(&target, nullptr);
    rs__deconstruct(&source, nullptr);
}

TEST_F(StreamRecords, WriteStreamConstructionAndReferences)
{
    features_record features{};
    features.feature_word = 0xF0000;
    std::strcpy(features.numerics_id, "boxer");
    features.dispatch = qxne__dispatch;
    features.machine_types[1] = 1;
    features.encodings[0] = 0xFE;
    features.char_state = owning_factory;
    features.version[0] = features.version[1] = 4;

    write_stream stream;
    ASSERT_EQ(ws__construct(&stream, &features, &numeric_env_table[0], &numeric_env_table[2]), 1);
    EXPECT_TRUE(ws__ok(&stream));
    EXPECT_EQ(stream.magic, QXWRITE_STREAM_MAGIC);
    EXPECT_EQ(ws__refcnt(&stream), 1);
    EXPECT_EQ(stream.token.state, TOKEN_STATE);
    EXPECT_EQ(stream.token.count, -1) << "no size announced";
    EXPECT_EQ(stream.token.character_word, 255);
    EXPECT_EQ(ws__last_error(&stream), 0);
    EXPECT_EQ(std::memcmp(ws__features(&stream), &features, sizeof features), 0);
    EXPECT_EQ(ws__remote_env_descriptor(&stream), &numeric_env_table[2]);
    EXPECT_EQ(factory_log.creates, 1);
    EXPECT_EQ(factory_log.last_set, ws__features(&stream)->encodings) << "a put state gets the accepted set";

    EXPECT_EQ(ws__inc_refcnt(&stream), 2);
    EXPECT_EQ(ws__dec_refcnt(&stream), 1);
    EXPECT_EQ(ws__dec_refcnt(&stream), 0);
    ws__deconstruct(&stream);
    EXPECT_EQ(stream.magic, 0u);
    EXPECT_EQ(factory_log.destroys, 1);

    // Machine types without a dispatch cannot be written: refused.
    features.dispatch = nullptr;
    features.char_state = nullptr;
    EXPECT_EQ(ws__construct(&stream, &features, nullptr, nullptr), 0);
    EXPECT_FALSE(ws__ok(&stream));
    // No machine types and no dispatch is fine.
    features.machine_types[0] = features.machine_types[1] = 0;
    EXPECT_EQ(ws__construct(&stream, &features, nullptr, nullptr), 1);
    ws__deconstruct(&stream);
    EXPECT_EQ(ws__construct(nullptr, &features, nullptr, nullptr), 0);
}

TEST(StreamRecordsWithTheCoder, StatesAreMadeCopiedAndReleased)
{
    cs_factory_fn factory = nullptr;
    uint64_t set[2] = {0, 0};
    char_env *coder = cs__begin(qxstd_clib_allocator, qxstd_clib_deallocator, &factory, set, nullptr, nullptr);
    ASSERT_NE(coder, nullptr);
    ASSERT_EQ(factory, &cs__factory);
    mempool pool{};
    init_mempool(&pool, qxstd_clib_allocator, qxstd_clib_deallocator);
    const stream_memory_stack memory{general_push, general_pop, &pool};

    read_stream reader, mark, other;
    rs__construct(&reader, qxne__dispatch, coder, factory, &memory, nullptr, nullptr);
    EXPECT_EQ(reinterpret_cast<cs_state *>(&reader)->env, coder) << "the get state knows its coder";
    rs__construct(&other, qxne__dispatch, coder, factory, &memory, nullptr, nullptr);
    std::memset(&mark, 0, sizeof mark);
    ASSERT_EQ(rs__copy_construct(&mark, &reader, &memory), 0);
    ASSERT_EQ(rs__assign(&other, &mark, &memory), 0);
    rs__reset(&reader);
    rs__deconstruct(&mark, nullptr);
    rs__deconstruct(&other, nullptr);
    rs__deconstruct(&reader, nullptr);

    features_record features{};
    features.dispatch = qxne__dispatch;
    features.encodings[0] = set[0];
    features.char_env = coder;
    features.char_state = factory;
    write_stream writer;
    ASSERT_EQ(ws__construct(&writer, &features, nullptr, nullptr), 1);
    EXPECT_TRUE(is_put_state(reinterpret_cast<cs_state *>(&writer.token)));
    ws__deconstruct(&writer);
    factory(coder, -1, nullptr, nullptr, nullptr);
}

} // namespace
