/*
 * Exercises the replacement of a symbol's context, the part before its first backquote mark,
 * between a local and a wire name. Texts are built with encode(), passed through replace() or
 * has_context(), and compared byte for byte with a second encoded text. The fixtures route library
 * allocations through a tracked allocator whose counters and set of live blocks are shared by the
 * tests, so leaks, shared pairs and forced failures can be observed. The counters and the set are
 * global, so SetUp must reset them before anything is made and TearDown must destroy environments
 * before it compares the counts. The link tests add a core and links on top and repeat the sharing
 * and failure checks there.
 */
#include "link/values/symbol_replacement.h"

#include "base/thread_env.h"
#include "link/env/environment.h"
#include "link/session/link_record.h"
#include "text/escaped.h"

#include "support/alloc.h"
#include "support/exact_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

using testsupport::alloc_stats;

namespace {

// ---- Allocation that knows which blocks are live ------------------------------

std::set<void *> &live_blocks()
{
    // Built on first use and shared by both allocator hooks. The set takes its own nodes from
    // operator new, not from tracked_allocate, so recording a block does not call back into the
    // hook.
    static std::set<void *> blocks;
    return blocks;
}

// Allocator hook given to the library. It adds the set of live blocks to what test_allocate
// already does, so a test can ask about particular blocks and not just about totals.
void *tracked_allocate(uint64_t size)
{
    void *memory = testsupport::test_allocate(size);
    // A forced failure returns null, which must stay out of the set: it is not a block, and
    // live_count() would otherwise find it.
    if (memory)
        live_blocks().insert(memory);
    return memory;
}

// Counterpart of tracked_allocate. The address is taken out of the set before the block is given
// back, because a later allocation may return the same address.
void tracked_release(void *memory)
{
    if (memory)
        live_blocks().erase(memory);
    testsupport::test_release(memory);
}

// Every block a pair owns: its record and both names with their six forms.
std::vector<void *> blocks_of(const variant_pair *pair)
{
    // Gives 1 + 2 * (1 + 6) = 15 addresses. They have to be collected while the pair is alive,
    // since the names are read through it; afterwards they are compared as addresses and no longer
    // followed.
    std::vector<void *> blocks{const_cast<variant_pair *>(pair)};
    for (const variant_name *name : {pair->local, pair->wire}) {
        blocks.push_back(const_cast<variant_name *>(name));
        blocks.insert(blocks.end(), {name->escaped, name->bytes, name->ucs2, name->utf8, name->utf16, name->utf32});
    }
    return blocks;
}

// Looks each address up in the live set without touching the block, so it also works after the
// release. An address that a later allocation got again counts as live, so ask before allocating
// more.
int live_count(const std::vector<void *> &blocks)
{
    int n = 0;
    for (void *block : blocks)
        n += live_blocks().count(block) ? 1 : 0;
    return n;
}

// ---- Texts in the caller encodings -------------------------------------------

constexpr int kEscaped = QXSYMBOL_ESCAPED;
constexpr int kBytes = QXSYMBOL_BYTES;
constexpr int kUCS2 = QXSYMBOL_UCS2;
constexpr int kUTF8 = QXSYMBOL_UTF8;
constexpr int kUTF16 = QXSYMBOL_UTF16;
constexpr int kUTF32 = QXSYMBOL_UTF32;
constexpr int kGet = QXSYMBOL_GET;
constexpr int kPut = QXSYMBOL_PUT;

// Labels the trace messages, so that a failure inside a loop over encodings says which one it was.
const char *encoding_name(int encoding)
{
    switch (encoding) {
    case kEscaped: return "escaped";
    case kBytes: return "bytes";
    case kUCS2: return "UCS-2";
    case kUTF8: return "UTF-8";
    case kUTF16: return "UTF-16";
    case kUTF32: return "UTF-32";
    default: return "other";
    }
}

// Copies the unit's object representation, which gives machine byte order. The width comes from T,
// so callers cast to uint16_t or uint32_t first; without the cast a char32_t would append four
// bytes.
template <class T> void append_unit(std::string &out, T unit)
{
    out.append(reinterpret_cast<const char *>(&unit), sizeof unit);
}

// Independent UTF-8 encoder for the expected texts. For example U+00E9 gives C3 A9 and U+1F600
// gives F0 9F 98 80. It does not reject surrogates, so malformed input is written as raw bytes in
// the tests instead.
void append_utf8(std::string &out, char32_t c)
{
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// A text as the caller hands it over: its bytes (machine order for the wide
// encodings) and its count as the caller gives it (characters for escaped
// text, bytes and UTF-8; units for UCS-2, UTF-16 and UTF-32).
struct Encoded {
    std::string bytes;
    // May also be set to -1 by hand for escaped text whose character count is not known.
    int64_t count = 0;
};

// Builds both the inputs and the expected results, so the two sides of a comparison count in the
// same way. An encoding outside the six yields an empty text.
Encoded encode(int encoding, std::u32string_view text)
{
    Encoded e;
    for (char32_t c : text) {
        switch (encoding) {
        case kEscaped:
        case kBytes:
            // Keeps the low byte, so texts for these two encodings must stay at or below U+00FF.
            // Nothing is escaped here: escaped text with real escapes has to be written out by the
            // test, with its count.
            e.bytes += static_cast<char>(c);
            e.count++;
            break;
        case kUCS2:
            // Keeps the low 16 bits, so a UCS-2 text must not contain characters above U+FFFF.
            append_unit(e.bytes, static_cast<uint16_t>(c));
            e.count++;
            break;
        case kUTF8:
            append_utf8(e.bytes, c);
            // One per character however many bytes were appended: U+4E2D adds three bytes and one
            // to the count.
            e.count++;
            break;
        case kUTF16:
            if (c >= 0x10000) {
                // Splits the 20 bits above 0x10000 into two halves. For U+1F600 the rest is
                // 0xF600, whose upper part 0x3D gives D83D and whose lower part 0x200 gives DE00.
                append_unit(e.bytes, static_cast<uint16_t>(0xD800 + ((c - 0x10000) >> 10)));
                append_unit(e.bytes, static_cast<uint16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
                e.count += 2;
            } else {
                append_unit(e.bytes, static_cast<uint16_t>(c));
                e.count++;
            }
            break;
        case kUTF32:
            append_unit(e.bytes, static_cast<uint32_t>(c));
            e.count++;
            break;
        }
    }
    return e;
}

// What QXSymbolReplace made of a text.
struct Outcome {
    // When this is false the other fields keep their defaults, so comparing bytes with a non-empty
    // expected text also fails if nothing was replaced.
    bool replaced = false;
    std::string bytes;
    // Length as reported by the library, without the terminator that follows the copy.
    int64_t byte_length = 0;
    int64_t count = 0;
};

// Hands the text over in a buffer of its exact size, checks that nothing
// changes when nothing is replaced and that a copy ends in the terminating
// unit its encoding has, and frees the copy.
Outcome replace(symbol_variant_env *env, const Encoded &in, int encoding, int direction)
{
    testsupport::ExactBuffer<unsigned char> buffer(
        std::vector<unsigned char>(in.bytes.begin(), in.bytes.end()));
    const void *text = buffer.data();
    // Length and count are passed by address and overwritten on a replacement, so each call works
    // on locals and leaves the Encoded reusable for the next call.
    int64_t byte_length = static_cast<int64_t>(in.bytes.size());
    int64_t count = in.count;
    void *copy = QXSymbolReplace(env, &text, &byte_length, &count, encoding, direction);
    EXPECT_EQ(text, buffer.data()) << "the caller's text pointer is never changed";
    Outcome out;
    // Null stands for no match, a refused argument and a failed allocation alike. In each case the
    // caller's length and count must still be what they were.
    if (!copy) {
        EXPECT_EQ(byte_length, static_cast<int64_t>(in.bytes.size()));
        EXPECT_EQ(count, in.count);
        return out;
    }
    out.replaced = true;
    out.byte_length = byte_length;
    out.count = count;
    // Copied by length, not up to a zero: the units of wide encodings contain zero bytes, such as
    // the upper byte of an ASCII character in UTF-16.
    out.bytes.assign(static_cast<const char *>(copy), static_cast<size_t>(byte_length));
    // One zero byte is expected after escaped text and bytes and four after UTF-32. For the other
    // three encodings the size is 0 and the comparison looks at no memory.
    const size_t terminator = encoding == kEscaped || encoding == kBytes ? 1 : encoding == kUTF32 ? 4 : 0;
    const std::string zeros(terminator, '\0');
    EXPECT_EQ(std::memcmp(static_cast<const char *>(copy) + byte_length, zeros.data(), terminator), 0);
    // The copy comes from the environment's allocator and goes back through the same environment;
    // otherwise the live count would stay one too high and TearDown would report it.
    QXFreeReplacedSymbol(env, copy);
    return out;
}

// Asks only whether the text has a context, so it works on an environment without any pair. Length
// and count are passed as const, so the query cannot rewrite them.
int has_context(symbol_variant_env *env, const Encoded &in, int encoding)
{
    testsupport::ExactBuffer<unsigned char> buffer(
        std::vector<unsigned char>(in.bytes.begin(), in.bytes.end()));
    const void *text = buffer.data();
    const int64_t byte_length = static_cast<int64_t>(in.bytes.size());
    return QXSymbolHasContext(env, &text, &byte_length, &in.count, encoding, kGet);
}

constexpr int kAllEncodings[] = {kEscaped, kBytes, kUCS2, kUTF8, kUTF16, kUTF32};

// An environment record with the tracked allocator and a thread environment,
// and the symbol-variant environments a test makes from it; everything is
// checked to be given back at the end.
class SymbolEnv : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The counters and the live set are global and outlast a test, so both are cleared before
        // the first allocation of this one.
        testsupport::reset_alloc();
        live_blocks().clear();
        environment.allocate = tracked_allocate;
        environment.release = tracked_release;
        // The thread environment is made before the first symbol-variant environment; a table in
        // one of those also brings a mutex with it.
        environment.threads = QXNewThreadEnv(tracked_allocate, tracked_release);
        ASSERT_NE(environment.threads, nullptr);
        // Taken after the thread environment exists, so its blocks are part of the baseline and
        // TearDown counts just what came later.
        baseline = alloc_stats().live;
        env = make();
        ASSERT_NE(env, nullptr);
    }
    void TearDown() override
    {
        // A test that stopped early may have left the allocator failing, and the clean-up below
        // should run with it working.
        alloc_stats().fail_at = 0;
        // Destroys whatever the test did not destroy itself. This has to come before the
        // comparison, or living environments would look like leaks.
        for (symbol_variant_env *e : envs)
            QXDestroySymbolVariantEnv(e);
        EXPECT_EQ(alloc_stats().live, baseline) << "symbol replacement leaked";
        // Released after the baseline check because the baseline includes it; once it is gone
        // nothing at all may be left.
        QXDestroyThreadEnv(environment.threads);
        EXPECT_EQ(alloc_stats().live, 0);
    }
    // Records the environment for TearDown. A failed make returns null and is not recorded, so the
    // list holds real environments.
    symbol_variant_env *make()
    {
        symbol_variant_env *e = QXNewSymbolVariantEnv(&environment);
        if (e)
            envs.push_back(e);
        return e;
    }
    // Like make(), for copies: each successful copy is destroyed in TearDown unless the test calls
    // destroy() first.
    symbol_variant_env *duplicate(symbol_variant_env *source)
    {
        symbol_variant_env *e = QXDuplicateSymbolVariantEnv(source);
        if (e)
            envs.push_back(e);
        return e;
    }
    // Taken off the list first, so that TearDown does not destroy it a second time. Use this
    // instead of calling QXDestroySymbolVariantEnv directly on a recorded environment.
    void destroy(symbol_variant_env *e)
    {
        std::erase(envs, e);
        QXDestroySymbolVariantEnv(e);
    }
    // Lengths are passed explicitly, so the views need no terminator. The result is the new pair's
    // id, counted from 0, or -1 when it was refused or memory ran out.
    static int64_t add(symbol_variant_env *e, std::string_view local, std::string_view wire)
    {
        return QXSymbolVariantAddReplacement(e, local.data(), static_cast<int64_t>(local.size()), wire.data(),
                                             static_cast<int64_t>(wire.size()));
    }
    // The context of a symbol as the environment hands it out in the get
    // direction, as escaped text; "" when it is left alone.
    static std::string read_as(symbol_variant_env *e, std::string_view symbol, int direction = kGet)
    {
        // The byte size serves as the character count, which is right only for symbols without
        // escapes. A replaced text holds at least its mark, so an empty result cannot be mistaken
        // for a rewrite.
        Encoded in{std::string(symbol), static_cast<int64_t>(symbol.size())};
        return replace(e, in, kEscaped, direction).bytes;
    }
    // An environment that has held no more than one pair has no table yet; that reads as size 0.
    static int64_t table_size(symbol_variant_env *e) { return e->table ? qxhashtable_size(e->table) : 0; }

    // Value-initialised, so fields that SetUp does not fill are null or zero. The environments
    // made from it point back to it, so it has to outlive them.
    environment_record environment{};
    int64_t baseline = 0;
    symbol_variant_env *env = nullptr;
    // Every environment made through the helpers, env included, until destroy() takes it out.
    std::vector<symbol_variant_env *> envs;
};

// ---- Making, refusing ---------------------------------------------------------

TEST_F(SymbolEnv, MadeEmptyAndInline)
{
    EXPECT_EQ(env->environment, &environment);
    EXPECT_EQ(env->allocate, tracked_allocate);
    EXPECT_EQ(env->release, tracked_release);
    // Neither the mutex nor the table exists at first; both appear when a second pair is added.
    EXPECT_EQ(env->mutex, nullptr);
    EXPECT_EQ(env->table, nullptr);
    EXPECT_EQ(env->next_id, 0);
    EXPECT_EQ(env->inline_pair, nullptr);
    EXPECT_EQ(env->inline_mode, 1);
    EXPECT_EQ(QXSymbolVariantEnvHasReplacement(env), 0);
    EXPECT_EQ(read_as(env, "Wire`x"), "");

    EXPECT_EQ(QXNewSymbolVariantEnv(nullptr), nullptr);
    environment_record bare{};
    EXPECT_EQ(QXNewSymbolVariantEnv(&bare), nullptr) << "an environment without allocator";
}

TEST_F(SymbolEnv, BadArgumentsAreRefused)
{
    const char name[] = "Loc";
    EXPECT_EQ(QXSymbolVariantAddReplacement(nullptr, name, 3, name, 3), -1);
    EXPECT_EQ(QXSymbolVariantAddReplacement(env, nullptr, 3, name, 3), -1);
    EXPECT_EQ(QXSymbolVariantAddReplacement(env, name, 3, nullptr, 3), -1);
    EXPECT_EQ(QXSymbolVariantAddReplacement(env, name, -1, name, 3), -1);
    EXPECT_EQ(QXSymbolVariantAddReplacement(env, name, 3, name, -2), -1);
    EXPECT_EQ(QXSymbolVariantRemoveReplacement(nullptr, 0), 0);
    EXPECT_EQ(QXSymbolVariantEnvHasReplacement(nullptr), 0);
    EXPECT_EQ(QXDuplicateSymbolVariantEnv(nullptr), nullptr);
    QXClearSymbolVariantEnv(nullptr);
    QXDestroySymbolVariantEnv(nullptr);
    QXFreeReplacedSymbol(nullptr, nullptr);
    QXFreeReplacedSymbol(env, nullptr);

    // With a matching pair in place, Wire`x would be rewritten, so each null below is due to the
    // bad argument and not to a lack of pairs.
    ASSERT_EQ(add(env, "Loc", "Wire"), 0);
    const Encoded text = encode(kEscaped, U"Wire`x");
    const void *p = text.bytes.data();
    const void *none = nullptr;
    int64_t length = static_cast<int64_t>(text.bytes.size());
    int64_t count = text.count;
    int64_t negative = -1;
    EXPECT_EQ(QXSymbolReplace(nullptr, &p, &length, &count, kEscaped, kGet), nullptr);
    EXPECT_EQ(QXSymbolReplace(env, nullptr, &length, &count, kEscaped, kGet), nullptr);
    EXPECT_EQ(QXSymbolReplace(env, &none, &length, &count, kEscaped, kGet), nullptr);
    EXPECT_EQ(QXSymbolReplace(env, &p, nullptr, &count, kEscaped, kGet), nullptr);
    EXPECT_EQ(QXSymbolReplace(env, &p, &length, nullptr, kEscaped, kGet), nullptr);
    EXPECT_EQ(QXSymbolReplace(env, &p, &negative, &count, kEscaped, kGet), nullptr);
    for (int encoding : {0, 1, 3, 0x80, 0x100, -2})
        EXPECT_EQ(QXSymbolReplace(env, &p, &length, &count, encoding, kGet), nullptr) << encoding;
    for (int direction : {-1, 2})
        EXPECT_EQ(QXSymbolReplace(env, &p, &length, &count, kEscaped, direction), nullptr) << direction;
    // The refused calls were given these same variables, so they show that a refusal writes
    // nothing back.
    EXPECT_EQ(length, static_cast<int64_t>(text.bytes.size()));
    EXPECT_EQ(count, text.count);
    EXPECT_EQ(QXSymbolHasContext(nullptr, &p, &length, &count, kEscaped, kGet), 0);
    EXPECT_EQ(QXSymbolHasContext(env, &p, &length, &count, 0x80, kGet), 0);
    EXPECT_EQ(QXSymbolHasContext(env, &p, &length, &count, kEscaped, 7), 1) << "the direction is not used";
}

TEST_F(SymbolEnv, NamesAboveSevenBitsAreRefusedWithoutChange)
{
    ASSERT_EQ(add(env, "Loc", "Wire"), 0);
    const int64_t live = alloc_stats().live;
    // The live count alone would miss blocks made and released again; the call counter shows that
    // nothing was even requested.
    const int64_t calls = alloc_stats().calls;
    // The high byte follows a valid character, stands alone or ends a longer name, and each is
    // tried as local and as wire name.
    for (std::string_view bad : {std::string_view("L\xE9"), std::string_view("\x80"), std::string_view("ok\xFF")}) {
        EXPECT_EQ(add(env, bad, "Wire2"), -1);
        EXPECT_EQ(add(env, "Loc2", bad), -1);
    }
    EXPECT_EQ(alloc_stats().calls, calls) << "refused before anything is made";
    EXPECT_EQ(alloc_stats().live, live);
    EXPECT_EQ(env->inline_mode, 1);
    EXPECT_EQ(env->table, nullptr);
    // Byte 127 is still 7-bit.
    EXPECT_EQ(add(env, "A\x7F", "B"), 1);
}

// ---- Ids and modes -----------------------------------------------------------

TEST_F(SymbolEnv, IdsModesAndTheReturnToInline)
{
    EXPECT_EQ(add(env, "A", "a"), 0);
    EXPECT_EQ(env->inline_mode, 1);
    EXPECT_EQ(env->table, nullptr) << "one pair needs no table";
    EXPECT_EQ(env->mutex, nullptr);
    // While a pair is inline, next_id holds that pair's own id. It goes past it only when a second
    // pair arrives: here A has 0, B gets 1, and after C the value is 3.
    EXPECT_EQ(env->next_id, 0) << "the inline pair's id is the next id";

    // The second pair triggers the move: the mutex and table are made, A goes into the table under
    // id 0 and the inline slot is emptied.
    EXPECT_EQ(add(env, "B", "b"), 1);
    EXPECT_EQ(env->inline_mode, 0);
    EXPECT_EQ(env->inline_pair, nullptr);
    ASSERT_NE(env->table, nullptr);
    ASSERT_NE(env->mutex, nullptr);
    EXPECT_EQ(env->mutex->backend, 3);
    EXPECT_EQ(env->mutex->kind, 2);
    EXPECT_EQ(add(env, "C", "c"), 2);
    EXPECT_EQ(table_size(env), 3);
    EXPECT_EQ(env->next_id, 3);
    for (auto [wire, local] : {std::pair{"a`x", "A`x"}, {"b`x", "B`x"}, {"c`x", "C`x"}})
        EXPECT_EQ(read_as(env, wire), local);

    // Two pairs, 0 and 2, remain, so the environment stays in table mode.
    EXPECT_EQ(QXSymbolVariantRemoveReplacement(env, 1), 1);
    EXPECT_EQ(env->inline_mode, 0);
    EXPECT_EQ(read_as(env, "b`x"), "");
    // The result 1 tells that the call went through, not that a pair was found.
    EXPECT_EQ(QXSymbolVariantRemoveReplacement(env, 77), 1) << "an id never given";
    EXPECT_EQ(table_size(env), 2);

    // Leaves A alone. It returns to the inline slot with its id 0, and next_id drops from 3 to 0
    // because it doubles as the inline pair's id.
    EXPECT_EQ(QXSymbolVariantRemoveReplacement(env, 2), 1);
    EXPECT_EQ(env->inline_mode, 1) << "one pair left goes back inline";
    ASSERT_NE(env->inline_pair, nullptr);
    EXPECT_EQ(env->next_id, 0);
    EXPECT_EQ(table_size(env), 0);
    EXPECT_NE(env->table, nullptr) << "the table and mutex stay for the next pair";
    EXPECT_EQ(read_as(env, "a`x"), "A`x");
    EXPECT_EQ(QXSymbolVariantEnvHasReplacement(env), 1);

    // An inline pair is removed only if the id equals next_id, here 0; 5 changes nothing and still
    // reports 1.
    EXPECT_EQ(QXSymbolVariantRemoveReplacement(env, 5), 1);
    EXPECT_EQ(QXSymbolVariantEnvHasReplacement(env), 1) << "another id leaves the inline pair";
    EXPECT_EQ(QXSymbolVariantRemoveReplacement(env, 0), 1);
    EXPECT_EQ(QXSymbolVariantEnvHasReplacement(env), 0);
    EXPECT_EQ(read_as(env, "a`x"), "");
    EXPECT_EQ(QXSymbolVariantRemoveReplacement(env, 0), 1);

    // Inline again: the next pair takes the next id, and a second one moves
    // both into the table that is already there.
    sync_mutex *mutex = env->mutex;
    // next_id was still 0 when the inline pair went, so D takes 0 again, an id that A had before.
    EXPECT_EQ(add(env, "D", "d"), 0);
    EXPECT_EQ(add(env, "E", "e"), 1);
    EXPECT_EQ(env->mutex, mutex);
    EXPECT_EQ(table_size(env), 2);
    EXPECT_EQ(read_as(env, "d`x"), "D`x");
    EXPECT_EQ(read_as(env, "e`x"), "E`x");
}

// The pair left over need not be pair 0. Its id has to survive the move inline, or a caller
// holding it could no longer remove the pair and a new pair might be given an id still in use.
TEST_F(SymbolEnv, TheLastPairGoesInlineUnderItsOwnId)
{
    ASSERT_EQ(add(env, "A", "a"), 0);
    ASSERT_EQ(add(env, "B", "b"), 1);
    ASSERT_EQ(add(env, "C", "c"), 2);
    EXPECT_EQ(QXSymbolVariantRemoveReplacement(env, 0), 1);
    EXPECT_EQ(QXSymbolVariantRemoveReplacement(env, 1), 1);
    EXPECT_EQ(env->inline_mode, 1);
    // Pair C keeps id 2, so next_id becomes 2 and not 0.
    EXPECT_EQ(env->next_id, 2);
    EXPECT_EQ(read_as(env, "c`x"), "C`x");
    EXPECT_EQ(QXSymbolVariantRemoveReplacement(env, 0), 1);
    EXPECT_EQ(read_as(env, "c`x"), "C`x") << "id 0 is gone already";
    EXPECT_EQ(add(env, "F", "f"), 3) << "ids keep rising past the inline one";
    // Of C under 2 and F under 3, F is left, and next_id follows its id to 3.
    EXPECT_EQ(QXSymbolVariantRemoveReplacement(env, 2), 1);
    EXPECT_EQ(env->next_id, 3);
    EXPECT_EQ(read_as(env, "f`x"), "F`x");
}

TEST_F(SymbolEnv, ClearingKeepsModeTableAndNextId)
{
    ASSERT_EQ(add(env, "A", "a"), 0);
    QXClearSymbolVariantEnv(env);
    EXPECT_EQ(QXSymbolVariantEnvHasReplacement(env), 0);
    EXPECT_EQ(env->inline_mode, 1);
    // In inline mode next_id was still A's own id, so the slot is filled under id 0 again.
    // Clearing a table, below, keeps a next_id that is already past the ids given.
    EXPECT_EQ(add(env, "A", "a"), 0);

    ASSERT_EQ(add(env, "B", "b"), 1);
    ASSERT_EQ(add(env, "C", "c"), 2);
    QXClearSymbolVariantEnv(env);
    EXPECT_EQ(QXSymbolVariantEnvHasReplacement(env), 0);
    // Clearing drops the pairs but does not switch modes; the move back inline belongs to removal,
    // when exactly one pair remains.
    EXPECT_EQ(env->inline_mode, 0);
    EXPECT_NE(env->table, nullptr);
    EXPECT_EQ(env->next_id, 3);
    EXPECT_EQ(read_as(env, "a`x"), "");
    // A cleared table goes on numbering and stays a table with one pair.
    EXPECT_EQ(add(env, "G", "g"), 3);
    EXPECT_EQ(env->inline_mode, 0);
    EXPECT_EQ(read_as(env, "g`x"), "G`x");
    // Going from one pair to none does not pass through a single remaining pair, so the
    // environment stays in table mode.
    EXPECT_EQ(QXSymbolVariantRemoveReplacement(env, 3), 1);
    EXPECT_EQ(QXSymbolVariantEnvHasReplacement(env), 0);
    EXPECT_EQ(env->inline_mode, 0);
}

// ---- The rewrite -------------------------------------------------------------

// One pair, Loc and Wire, in every caller encoding and both directions. The
// tails hold characters beyond 7 bits where the encoding can carry them.
TEST_F(SymbolEnv, EveryEncodingInBothDirections)
{
    ASSERT_EQ(add(env, "Loc", "Wire"), 0);
    struct Case {
        int encoding;
        std::u32string tail;
    };
    // Each tail goes to the edge of what its encoding carries: bytes up to FF, UCS-2 up to FFFF, a
    // surrogate pair in UTF-16 and U+10FFFF in UTF-32. The tail must come through a rewrite
    // unchanged.
    const Case cases[] = {
        {kEscaped, U"`x"},       {kBytes, U"`x\u00E9\u00FF"}, {kUCS2, U"`\u00E9\u4E2D\uFFFF"},
        {kUTF8, U"`\u00E9\u4E2D\U0001F600"}, {kUTF16, U"`\u00E9\U0001F600"}, {kUTF32, U"`\u4E2D\U0010FFFF"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(encoding_name(c.encoding));
        const Encoded wire = encode(c.encoding, U"Wire" + c.tail);
        const Encoded local = encode(c.encoding, U"Loc" + c.tail);

        const Outcome got = replace(env, wire, c.encoding, kGet);
        ASSERT_TRUE(got.replaced);
        EXPECT_EQ(got.bytes, local.bytes);
        EXPECT_EQ(got.byte_length, static_cast<int64_t>(local.bytes.size()));
        // A UTF-16 get counts units: Loc, the mark, one unit for U+00E9 and two for U+1F600 make 3
        // + 1 + 1 + 2 = 7.
        EXPECT_EQ(got.count, local.count);

        // The way back uses the counts of the local text. For UTF-16 the result is 8 units in 16
        // bytes, but the reported count is 7, one for each code point.
        const Outcome put = replace(env, local, c.encoding, kPut);
        ASSERT_TRUE(put.replaced);
        EXPECT_EQ(put.bytes, wire.bytes);
        EXPECT_EQ(put.byte_length, static_cast<int64_t>(wire.bytes.size()));
        // A UTF-16 put announces code points, which the pair in the tail
        // makes one fewer than units.
        EXPECT_EQ(put.count, c.encoding == kUTF16 ? wire.count - 1 : wire.count);

        // Each direction searches only its own name.
        EXPECT_FALSE(replace(env, local, c.encoding, kGet).replaced);
        EXPECT_FALSE(replace(env, wire, c.encoding, kPut).replaced);
    }
}

TEST_F(SymbolEnv, OnlyAWholeContextIsReplaced)
{
    ASSERT_EQ(add(env, "Loc", "Wire"), 0);
    for (int encoding : kAllEncodings) {
        SCOPED_TRACE(encoding_name(encoding));
        // In order: a longer name, a name with something before it, a shorter one, another case,
        // no mark, another context with Wire after its mark, an empty text and an empty context.
        // None of them is exactly Wire followed by a mark.
        for (std::u32string_view symbol :
             {U"WireX`x", U"XWire`x", U"Wir`x", U"wire`x", U"Wire", U"x`Wire`x", U"", U"`x"}) {
            // Narrowing each character is enough here because all the symbols are ASCII.
            SCOPED_TRACE(std::string(symbol.begin(), symbol.end()));
            EXPECT_FALSE(replace(env, encode(encoding, symbol), encoding, kGet).replaced);
        }
        // Only the first mark ends the context.
        const Outcome two = replace(env, encode(encoding, U"Wire`y`z"), encoding, kGet);
        EXPECT_EQ(two.bytes, encode(encoding, U"Loc`y`z").bytes);
    }
}

// A mark in the last place counts for UCS-2 and UTF-16 only.
TEST_F(SymbolEnv, AMarkAtTheEnd)
{
    ASSERT_EQ(add(env, "Loc", "Wire"), 0);
    const struct {
        int encoding;
        int counts;
    } cases[] = {{kEscaped, 0}, {kBytes, 0}, {kUCS2, 1}, {kUTF8, 0}, {kUTF16, 1}, {kUTF32, 0}};
    // In Wire` the mark is the fifth and last character. Four encodings want at least one
    // character after it, and the query and the rewrite must agree on that.
    for (const auto &c : cases) {
        SCOPED_TRACE(encoding_name(c.encoding));
        const Encoded ending = encode(c.encoding, U"Wire`");
        EXPECT_EQ(has_context(env, ending, c.encoding), c.counts);
        const Outcome out = replace(env, ending, c.encoding, kGet);
        EXPECT_EQ(out.replaced, c.counts == 1);
        if (out.replaced) {
            EXPECT_EQ(out.bytes, encode(c.encoding, U"Loc`").bytes);
        }
        // The same name with a character after the mark has a context in every encoding, so the
        // difference above comes from the mark's position alone.
        EXPECT_EQ(has_context(env, encode(c.encoding, U"Wire`x"), c.encoding), 1);
        EXPECT_EQ(has_context(env, encode(c.encoding, U"Wire"), c.encoding), 0);
        EXPECT_EQ(has_context(env, encode(c.encoding, U""), c.encoding), 0);
    }
}

// Escaped text searches and counts in bytes, and keeps the tail's escapes
// whole: the character count of the rewritten text is what counting it
// gives, and a count not yet known stays unknown.
TEST_F(SymbolEnv, EscapedTailsKeepTheirCharacterCount)
{
    ASSERT_EQ(add(env, "Loc", "Wire"), 0);
    // After C++ unescaping this is Loc, the mark, the escape \:00E9 and an escaped backslash: 12
    // bytes but 3 + 1 + 1 + 1 = 6 characters.
    const std::string local = "Loc`\\:00E9\\\\";
    const std::string wire = "Wire`\\:00E9\\\\";
    // Lets QXCharOffset step up to 1000 characters and subtracts what it returns from that
    // allowance, so 994 left over means 6 characters. It suits texts shorter than 1000 characters.
    auto characters = [](const std::string &text) {
        const char *cursor = text.data();
        return 1000 - QXCharOffset(&cursor, text.data() + text.size(), 1000, 0);
    };
    ASSERT_EQ(characters(local), 6);
    // Wire is one character longer than Loc, so the count has to go from 6 to 7 and the length
    // from 12 to 13 bytes; neither may be derived from the other.
    const Outcome put = replace(env, Encoded{local, characters(local)}, kEscaped, kPut);
    EXPECT_EQ(put.bytes, wire);
    EXPECT_EQ(put.byte_length, static_cast<int64_t>(wire.size()));
    EXPECT_EQ(put.count, characters(wire));
    const Outcome unknown = replace(env, Encoded{local, -1}, kEscaped, kPut);
    EXPECT_EQ(unknown.bytes, wire);
    EXPECT_EQ(unknown.count, -1);
    const Outcome got = replace(env, Encoded{wire, characters(wire)}, kEscaped, kGet);
    EXPECT_EQ(got.bytes, local);
    EXPECT_EQ(got.count, characters(local));
}

// UTF-8 is stepped character by character up to the mark: a character cut
// off or malformed before it means no mark; the count bounds the search.
TEST_F(SymbolEnv, UTF8IsSteppedUpToTheMark)
{
    // No pair is added, since only the search for the mark is tested. The count is in characters:
    // the first text has four bytes but a count of 3. The overlong form C1 A0 would decode to
    // 0x60, the mark itself, and must still be rejected.
    const struct {
        std::string bytes;
        int64_t count;
        int expected;
    } cases[] = {
        {"\xC3\xA9`x", 3, 1},         // a two-byte character before the mark
        {"\xF0\x9F\x98\x80`x", 3, 1}, // a four-byte one
        {"\x80`x", 3, 0},             // a lone continuation byte
        {"\xC3`x", 3, 0},             // a lead byte whose character is cut by the mark
        {"\xC1\xA0x", 2, 0},          // an overlong form of the mark is no mark
        {"\xED\xA0\x80`x", 3, 0},     // a surrogate code point
        {"ab`x", 2, 0},               // the count ends before the mark
        {"ab`x", 3, 0},               // ...or on it
        {"ab`x", 4, 1},
        {"ab`\xE2\x82", 4, 1},        // what follows the mark is not looked at
    };
    // For ab`x a count of 3 makes the mark the last character, which does not count in UTF-8,
    // while 4 leaves one character after it.
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        EXPECT_EQ(has_context(env, Encoded{c.bytes, c.count}, kUTF8), c.expected);
    }
}

// A byte-order mark in the machine's order is dropped; a byte-swapped one is
// dropped and every unit swapped; the result is in the machine's order
// without a mark.
TEST_F(SymbolEnv, ByteOrderMarks)
{
    ASSERT_EQ(add(env, "Loc", "Wire"), 0);
    // Reverses the bytes within each unit, turning machine order into the other order. It works on
    // its own copy of the bytes, so the text passed in can be used again.
    auto swapped = [](std::string bytes, size_t width) {
        for (size_t i = 0; i + width <= bytes.size(); i += width)
            std::reverse(bytes.begin() + static_cast<std::ptrdiff_t>(i),
                         bytes.begin() + static_cast<std::ptrdiff_t>(i + width));
        return bytes;
    };
    for (int encoding : {kUTF16, kUTF32}) {
        SCOPED_TRACE(encoding_name(encoding));
        const size_t width = encoding == kUTF16 ? 2 : 4;
        const Encoded plain = encode(encoding, U"Wire`x\U0001F600");
        const Encoded expected = encode(encoding, U"Loc`x\U0001F600");
        // The byte-order mark is one of the units counted, so in UTF-16 this text has 9 units
        // against 8 for the plain one.
        const Encoded native = encode(encoding, U"\uFEFFWire`x\U0001F600");
        // Swapping moves bytes only within a unit, so the count stays the same.
        const Encoded other{swapped(native.bytes, width), native.count};
        // All three must end in the same text. In UTF-16 the counts 8, 9 and 9 going in all become
        // 7, as neither the longer name nor the byte-order mark is left.
        for (const Encoded *in : {&plain, &native, &other}) {
            const Outcome out = replace(env, *in, encoding, kGet);
            ASSERT_TRUE(out.replaced);
            EXPECT_EQ(out.bytes, expected.bytes);
            EXPECT_EQ(out.count, expected.count);
        }
        // A swapped text with its mark left alone keeps the caller's length
        // and count; a swapped text without a mark is not matched.
        EXPECT_FALSE(replace(env, encode(encoding, U"\uFEFFWire"), encoding, kGet).replaced);
        // Without a byte-order mark the units are taken in machine order. W then reads as 0x5700
        // in UTF-16, so neither the name nor the mark is found.
        EXPECT_FALSE(replace(env, Encoded{swapped(plain.bytes, width), plain.count}, encoding, kGet).replaced);
        // A mark is dropped only at the start.
        EXPECT_FALSE(replace(env, encode(encoding, U"Wire\uFEFF`x"), encoding, kGet).replaced);
        // A mark alone leaves nothing to search.
        EXPECT_EQ(has_context(env, encode(encoding, U"\uFEFF"), encoding), 0);
        // Three units: the byte-order mark, the backquote and x. The backquote is found only if
        // the units are swapped before the search, and the context in front of it is empty.
        EXPECT_EQ(has_context(env, Encoded{swapped(encode(encoding, U"\uFEFF`x").bytes, width), 3}, encoding), 1);
    }
    // UCS-2 has no marks: a leading FEFF is part of the context.
    EXPECT_FALSE(replace(env, encode(kUCS2, U"\uFEFFWire`x"), kUCS2, kGet).replaced);
}

TEST_F(SymbolEnv, TablePairsEachApplyInEveryEncoding)
{
    ASSERT_EQ(add(env, "Alpha", "a"), 0);
    ASSERT_EQ(add(env, "B", "Beta"), 1);
    // An empty name is accepted and stands for an empty context: Gamma`z reads as `z, and a put
    // turns `z back into Gamma`z.
    ASSERT_EQ(add(env, "", "Gamma"), 2);
    ASSERT_EQ(env->inline_mode, 0);
    struct Case {
        std::u32string_view wire, local;
    };
    // The names become longer in one case and shorter in the others, so both directions cover
    // growing and shrinking texts, with every pair found through the table.
    const Case cases[] = {{U"a`x", U"Alpha`x"}, {U"Beta`y", U"B`y"}, {U"Gamma`z", U"`z"}};
    for (int encoding : kAllEncodings) {
        SCOPED_TRACE(encoding_name(encoding));
        for (const Case &c : cases) {
            EXPECT_EQ(replace(env, encode(encoding, c.wire), encoding, kGet).bytes, encode(encoding, c.local).bytes);
            EXPECT_EQ(replace(env, encode(encoding, c.local), encoding, kPut).bytes, encode(encoding, c.wire).bytes);
        }
        EXPECT_FALSE(replace(env, encode(encoding, U"Delta`x"), encoding, kGet).replaced);
    }
}

// ---- Duplicates share pairs ------------------------------------------------------

TEST_F(SymbolEnv, DuplicatesShareInlinePairsUntilTheLastReference)
{
    ASSERT_EQ(add(env, "Loc", "Wire"), 0);
    const std::vector<void *> blocks = blocks_of(env->inline_pair);
    ASSERT_EQ(live_count(blocks), 15);

    symbol_variant_env *copy = duplicate(env);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->inline_pair, env->inline_pair) << "shared, not copied";
    // A pair counts the environments that hold it. Whoever drops the last reference frees the
    // record and both names, so a pair must not be changed on behalf of one holder.
    EXPECT_EQ(copy->inline_pair->references, 2);
    EXPECT_EQ(copy->next_id, env->next_id);
    EXPECT_EQ(copy->inline_mode, 1);
    EXPECT_EQ(copy->mutex, nullptr);
    EXPECT_EQ(read_as(copy, "Wire`x"), "Loc`x");

    // Takes the count from 2 to 1. The source forgets the pair, but none of its 15 blocks may go
    // yet.
    EXPECT_EQ(QXSymbolVariantRemoveReplacement(env, 0), 1);
    EXPECT_EQ(live_count(blocks), 15) << "the copy still holds the pair";
    EXPECT_EQ(read_as(env, "Wire`x"), "");
    EXPECT_EQ(read_as(copy, "Wire`x"), "Loc`x");
    EXPECT_EQ(copy->inline_pair->references, 1);

    // The count goes to 2 here, back to 1 when the copy is destroyed and to 0 when the third
    // environment is cleared, so destroying and clearing are both shown to give up a reference.
    symbol_variant_env *third = duplicate(copy);
    ASSERT_NE(third, nullptr);
    destroy(copy);
    EXPECT_EQ(live_count(blocks), 15);
    QXClearSymbolVariantEnv(third);
    EXPECT_EQ(live_count(blocks), 0) << "every name goes with the last reference";
}

TEST_F(SymbolEnv, DuplicatesOfATableHaveTheirOwnTable)
{
    ASSERT_EQ(add(env, "A", "a"), 0);
    ASSERT_EQ(add(env, "B", "b"), 1);
    ASSERT_EQ(add(env, "C", "c"), 2);
    ASSERT_EQ(add(env, "D", "d"), 3);
    // Leaves ids 0 to 2 in the table, although 3 has been given out. The copy is later expected to
    // number from the largest id it finds, 2, and not from the ids once used.
    ASSERT_EQ(QXSymbolVariantRemoveReplacement(env, 3), 1);
    std::vector<std::vector<void *>> blocks;
    for (int64_t id = 0; id < 3; ++id) {
        int64_t key = id;
        // The lists are indexed by id and taken before duplicating, while each pair is still
        // reachable through the source's table.
        blocks.push_back(blocks_of(static_cast<variant_pair *>(qxhashtable_get(env->table, &key, 4, 8))));
    }

    symbol_variant_env *copy = duplicate(env);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->inline_mode, 0);
    EXPECT_NE(copy->table, env->table);
    EXPECT_NE(copy->mutex, env->mutex);
    EXPECT_EQ(copy->next_id, 3) << "the largest id plus one";
    EXPECT_EQ(table_size(copy), 3);
    for (auto [wire, local] : {std::pair{"a`x", "A`x"}, {"b`x", "B`x"}, {"c`x", "C`x"}})
        EXPECT_EQ(read_as(copy, wire), local);

    // Pair 1 leaves the copy only; pair 2 leaves both and goes.
    EXPECT_EQ(QXSymbolVariantRemoveReplacement(copy, 1), 1);
    EXPECT_EQ(read_as(env, "b`x"), "B`x");
    EXPECT_EQ(live_count(blocks[1]), 15);
    EXPECT_EQ(QXSymbolVariantRemoveReplacement(env, 2), 1);
    EXPECT_EQ(live_count(blocks[2]), 15);
    EXPECT_EQ(QXSymbolVariantRemoveReplacement(copy, 2), 1);
    EXPECT_EQ(live_count(blocks[2]), 0);
    EXPECT_EQ(copy->inline_mode, 1) << "the copy is down to pair 0";
    // Pair 0 is inline with next_id 0, so the new pair gets 1 and both move into the table the
    // copy already has. The id 1 that this copy removed before is given out again.
    EXPECT_EQ(add(copy, "E", "e"), 1) << "numbered from the inline pair's id";

    // The source goes first: pair 1 goes with it, pair 0 stays with the copy.
    destroy(env);
    EXPECT_EQ(live_count(blocks[1]), 0);
    EXPECT_EQ(live_count(blocks[0]), 15);
    EXPECT_EQ(read_as(copy, "a`x"), "A`x");
    destroy(copy);
    EXPECT_EQ(live_count(blocks[0]), 0);
}

TEST_F(SymbolEnv, DuplicatingAnEmptyTable)
{
    ASSERT_EQ(add(env, "A", "a"), 0);
    ASSERT_EQ(add(env, "B", "b"), 1);
    QXClearSymbolVariantEnv(env);
    symbol_variant_env *copy = duplicate(env);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->inline_mode, 0);
    // With no id to find, the copy starts at 0. The table mode is carried over from the source,
    // which is why the copy is not inline although it is empty.
    EXPECT_EQ(copy->next_id, 0);
    EXPECT_EQ(add(copy, "C", "c"), 0);
    EXPECT_EQ(read_as(copy, "c`x"), "C`x");
}

// ---- Running out of memory -------------------------------------------------------

// What the caller can see of an environment.
struct Snapshot {
    int16_t inline_mode;
    int64_t next_id;
    // Pointers are compared by address, so an equal snapshot means the same pair, table and mutex,
    // not merely ones with equal contents.
    variant_pair *inline_pair;
    qxhashtable *table;
    sync_mutex *mutex;
    int64_t size;
    // Allocator-wide, not per environment: a block leaked by a failed call makes two snapshots
    // differ even if the environment looks the same. Nothing else may be allocated between them
    // and kept.
    int64_t live;
    bool operator==(const Snapshot &) const = default;
};

// Found by GoogleTest when a comparison fails, so that the message shows the fields instead of raw
// bytes.
void PrintTo(const Snapshot &s, std::ostream *os)
{
    *os << "{inline " << s.inline_mode << ", next id " << s.next_id << ", inline pair " << s.inline_pair
        << ", table " << s.table << " of " << s.size << ", mutex " << s.mutex << ", live " << s.live << "}";
}

Snapshot snapshot(symbol_variant_env *e)
{
    return {e->inline_mode, e->next_id, e->inline_pair, e->table,
            e->mutex,       e->table ? qxhashtable_size(e->table) : 0, alloc_stats().live};
}

// Every pair of the environment is held by it alone.
bool held_once(symbol_variant_env *e)
{
    // An empty inline slot counts as held properly, since an environment in table mode has none.
    bool once = !e->inline_pair || e->inline_pair->references == 1;
    if (e->table) {
        int64_t count = 0;
        // Listing the keys allocates, so this must run after stop_failing(), and the list has to
        // be given back below or it would show up as a leak.
        void **keys = qxhashtable_get_keys(e->table, &count);
        for (int64_t k = 0; k < count; ++k) {
            auto *pair = static_cast<variant_pair *>(qxhashtable_get(e->table, keys[k], 4, 8));
            once = once && pair && pair->references == 1;
        }
        qxhashtable_free_keys(e->table, keys);
    }
    return once;
}

// Lets the allocator succeed again.
void stop_failing() { alloc_stats().fail_at = 0; }

// Runs an operation with the allocator failing at its n-th call (only that
// call, or every call from it on) for n = 1, 2, ... until it succeeds; every
// failure must leave the environment as it was. The operation calls
// stop_failing() right after the call under test, before it checks.
template <class Prepare, class Operation>
void fail_everywhere(Prepare prepare, Operation operation)
{
    // The first round fails every call from the n-th on, the second just that one, so that
    // whatever the operation allocates after the failure is tried both without and with memory.
    for (bool after : {true, false}) {
        for (int64_t n = 1;; ++n) {
            SCOPED_TRACE(testing::Message() << "failing at call " << n << (after ? " and on" : " only"));
            // Bounds the search: an operation that does not succeed by n = 199 ends the test
            // instead of looping for good.
            ASSERT_LT(n, 200);
            // Runs before the failure is armed, so building the state does not use up the calls to
            // be failed. Returning false abandons the whole run.
            if (!prepare())
                return;
            // The position is relative to the calls made so far: after 40 calls, n = 1 fails the
            // 41st.
            alloc_stats().fail_at = alloc_stats().calls + n;
            alloc_stats().fail_after = after;
            const bool done = operation();
            // Disarms again in case the operation returned without stop_failing(); the next
            // prepare() has to be able to allocate.
            alloc_stats().fail_at = 0;
            if (done)
                break;
        }
    }
}

TEST_F(SymbolEnv, AFailedAddLeavesTheEnvironmentAsItWas)
{
    // Each state is built afresh; the pair added there fails at every
    // allocation it makes until it succeeds.
    const std::vector<std::vector<std::pair<std::string, std::string>>> states = {
        {},                                   // the first pair: inline
        {{"A", "a"}},                         // the second: mutex, table, two stores
        {{"A", "a"}, {"B", "b"}},             // the third: one store
        {{"A", "a"}, {"B", "b"}, {"C", "c"}}, // back inline with the table kept
    };
    for (size_t s = 0; s < states.size(); ++s) {
        SCOPED_TRACE(testing::Message() << "state " << s);
        // Lives outside the two lambdas, which share it: the preparation replaces it for each
        // attempt, and the last one is destroyed after the run.
        symbol_variant_env *e = nullptr;
        Snapshot before{};
        fail_everywhere(
            [&] {
                if (e)
                    destroy(e);
                e = make();
                for (const auto &[local, wire] : states[s])
                    EXPECT_GE(add(e, local, wire), 0);
                // Leaves A inline under id 0 with the table and mutex kept, so the next add moves
                // two pairs into a table that it need not make.
                if (s == 3) {
                    EXPECT_EQ(QXSymbolVariantRemoveReplacement(e, 1), 1);
                    EXPECT_EQ(QXSymbolVariantRemoveReplacement(e, 2), 1);
                    EXPECT_EQ(e->inline_mode, 1);
                }
                // Taken last, after the removals, so its live count covers the finished state and
                // any block a failed add leaves behind shows up as a difference.
                before = snapshot(e);
                return true;
            },
            [&] {
                const int64_t id = add(e, "Loc", "Wire");
                stop_failing();
                // The add got all the memory it needed, which ends this round. The pair must then
                // really work, not just have an id.
                if (id >= 0) {
                    EXPECT_EQ(read_as(e, "Wire`x"), "Loc`x");
                    return true;
                }
                EXPECT_EQ(id, -1);
                EXPECT_EQ(snapshot(e), before);
                EXPECT_EQ(read_as(e, "Wire`x"), "");
                for (const auto &[local, wire] : states[s])
                    if (s != 3 || local == "A") {
                        // The pairs there before must still be found after a failure, even when it
                        // struck halfway through the move into a table. In state 3 only A is left
                        // to check.
                        EXPECT_EQ(read_as(e, wire + "`x"), local + "`x");
                    }
                return false;
            });
        destroy(e);
    }
}

TEST_F(SymbolEnv, AFailedDuplicateLeavesNothing)
{
    // One pair is duplicated through the inline slot, three through a table of the copy's own.
    for (int pairs : {1, 3}) {
        SCOPED_TRACE(pairs);
        symbol_variant_env *source = make();
        for (int i = 0; i < pairs; ++i)
            ASSERT_EQ(add(source, std::string(1, static_cast<char>('A' + i)), std::string(1, 'a' + i)), i);
        const Snapshot before = snapshot(source);
        // The source is not changed by an attempt, so one source and one snapshot serve all of
        // them and nothing has to be prepared.
        fail_everywhere([] { return true; },
                        [&] {
                            symbol_variant_env *copy = duplicate(source);
                            stop_failing();
                            if (copy) {
                                EXPECT_EQ(read_as(copy, "a`x"), "A`x");
                                // The copy must go before the next round, because the snapshot's
                                // live count was taken without it.
                                destroy(copy);
                                return true;
                            }
                            EXPECT_EQ(snapshot(source), before);
                            // The snapshot does not include the reference counts. A reference
                            // taken for the failed copy and not dropped would otherwise go
                            // unnoticed until the pair failed to be freed.
                            EXPECT_TRUE(held_once(source)) << "no reference was left behind";
                            return false;
                        });
        destroy(source);
    }
}

TEST_F(SymbolEnv, AFailedRewriteReplacesNothing)
{
    // One pair is looked up in the inline slot, two in the table.
    for (int pairs : {1, 2}) {
        SCOPED_TRACE(pairs);
        symbol_variant_env *e = make();
        ASSERT_EQ(add(e, "Loc", "Wire"), 0);
        if (pairs == 2) {
            ASSERT_EQ(add(e, "L2", "W2"), 1);
        }
        for (int encoding : kAllEncodings) {
            SCOPED_TRACE(encoding_name(encoding));
            const Encoded in = encode(encoding, U"Wire`x");
            const int64_t live = alloc_stats().live;
            fail_everywhere([] { return true; },
                            [&] {
                                // On success replace() has already freed the copy, so the live
                                // count must match after every attempt. It also checks that a
                                // failed rewrite leaves the caller's length and count alone.
                                const Outcome out = replace(e, in, encoding, kGet);
                                stop_failing();
                                EXPECT_EQ(alloc_stats().live, live);
                                return out.replaced;
                            });
        }
        destroy(e);
    }
}

TEST_F(SymbolEnv, AReturnToInlineThatCannotListItsKeysStaysInTheTable)
{
    ASSERT_EQ(add(env, "A", "a"), 0);
    ASSERT_EQ(add(env, "B", "b"), 1);
    // Arms the failure for the next allocation and all later ones. The removal itself needs none;
    // finding the one pair left does, since the table's keys must be listed.
    alloc_stats().fail_at = alloc_stats().calls + 1;
    alloc_stats().fail_after = true;
    // Here 0 means that the return to inline did not happen, not that pair 1 is still there.
    EXPECT_EQ(QXSymbolVariantRemoveReplacement(env, 1), 0);
    stop_failing();
    EXPECT_EQ(env->inline_mode, 0);
    EXPECT_EQ(table_size(env), 1);
    EXPECT_EQ(read_as(env, "b`x"), "") << "the pair asked for is removed even so";
    EXPECT_EQ(read_as(env, "a`x"), "A`x");
    // The next removal, of any id, finishes the return.
    EXPECT_EQ(QXSymbolVariantRemoveReplacement(env, 9), 1);
    EXPECT_EQ(env->inline_mode, 1);
    EXPECT_EQ(env->next_id, 0);
    EXPECT_EQ(read_as(env, "a`x"), "A`x");
}

// ---- Links -------------------------------------------------------------------------

class SymbolLinks : public SymbolEnv {
protected:
    void SetUp() override
    {
        // The base comes first: it sets up the environment record and takes the baseline, which
        // therefore does not include the core.
        SymbolEnv::SetUp();
        core = QXInit(tracked_allocate, tracked_release, &environment);
        ASSERT_NE(core, nullptr);
        // Ties the environment record to the core, which was itself made from that record.
        environment.core = core;
    }
    void TearDown() override
    {
        // Links go before the core they were made from, and both go before the base class, whose
        // baseline check would otherwise count their blocks as leaked.
        for (link_record *link : links)
            QXDestroy(link, nullptr, nullptr);
        QXDeinit(core);
        SymbolEnv::TearDown();
    }
    // The error starts at -5, a value neither outcome expects, so the check shows that it was
    // written: 0 with a link, 8 without. Links made here are destroyed in TearDown.
    link_record *make_link()
    {
        int64_t error = -5;
        link_record *link = QXMake(core, nullptr, nullptr, &error);
        EXPECT_EQ(error, link ? 0 : 8);
        if (link)
            links.push_back(link);
        return link;
    }
    // Same convention as make_link() for the error and for keeping the copy.
    link_record *duplicate_link(link_record *link)
    {
        int64_t error = -5;
        link_record *copy = QXDuplicateLink(link, nullptr, &error);
        EXPECT_EQ(error, copy ? 0 : 8);
        if (copy)
            links.push_back(copy);
        return copy;
    }
    // Forgets the link before destroying it, so that TearDown does not destroy it again.
    void destroy_link(link_record *link)
    {
        std::erase(links, link);
        QXDestroy(link, nullptr, nullptr);
    }
    static std::string read_on(link_record *link, std::string_view symbol) { return read_as(link->symbols, symbol); }

    core_link_env *core = nullptr;
    std::vector<link_record *> links;
};

TEST_F(SymbolLinks, LinksCarryTheirOwnEnvironment)
{
    link_record *link = make_link();
    ASSERT_NE(link, nullptr);
    ASSERT_NE(link->symbols, nullptr);
    EXPECT_EQ(link->symbols->environment, &environment);
    // The link calls return what the environment calls behind them return: ids from 0 on success
    // and -1 for a name beyond 7 bits.
    EXPECT_EQ(QXSetSymbolReplacement(link, "Loc", 3, "Wire", 4), 0);
    EXPECT_EQ(QXSetSymbolReplacement(link, "L2", 2, "W2", 2), 1);
    EXPECT_EQ(QXSetSymbolReplacement(link, "L\xE9", 2, "W", 1), -1);
    EXPECT_EQ(read_on(link, "Wire`x"), "Loc`x");
    EXPECT_EQ(QXClearSymbolReplacement(link, 0), 1);
    EXPECT_EQ(read_on(link, "Wire`x"), "");
    QXClearAllSymbolReplacements(link);
    EXPECT_EQ(QXSymbolVariantEnvHasReplacement(link->symbols), 0);

    link_record *other = make_link();
    ASSERT_NE(other, nullptr);
    // Each link has its own environment, so a pair set on one is not seen on another.
    EXPECT_NE(other->symbols, link->symbols);

    // A null link gives the same results as a null environment: -1 for adding, 0 for removing, and
    // nothing happens on clearing.
    EXPECT_EQ(QXSetSymbolReplacement(nullptr, "Loc", 3, "Wire", 4), -1);
    EXPECT_EQ(QXClearSymbolReplacement(nullptr, 0), 0);
    QXClearAllSymbolReplacements(nullptr);
}

TEST_F(SymbolLinks, DuplicatedLinksSharePairsUntilTheLastLinkGoes)
{
    link_record *link = make_link();
    ASSERT_NE(link, nullptr);
    link->error = 0; // duplicated only once connected
    ASSERT_EQ(QXSetSymbolReplacement(link, "Loc", 3, "Wire", 4), 0);
    const std::vector<void *> blocks = blocks_of(link->symbols->inline_pair);

    link_record *copy = duplicate_link(link);
    ASSERT_NE(copy, nullptr);
    ASSERT_NE(copy->symbols, link->symbols);
    EXPECT_EQ(read_on(copy, "Wire`x"), "Loc`x");
    // Gives up only the first link's reference; the copy goes on replacing with the same pair.
    EXPECT_EQ(QXClearSymbolReplacement(link, 0), 1);
    EXPECT_EQ(read_on(link, "Wire`x"), "");
    EXPECT_EQ(read_on(copy, "Wire`x"), "Loc`x");
    EXPECT_EQ(live_count(blocks), 15);

    // Pairs in a table are shared as well.
    ASSERT_EQ(QXSetSymbolReplacement(copy, "L2", 2, "W2", 2), 1);
    // Here the copy holds two pairs in a table, so the third link gets its own table with
    // references to both. Destroying the copy then leaves the third as the last holder.
    link_record *third = duplicate_link(copy);
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(read_on(third, "W2`x"), "L2`x");
    destroy_link(copy);
    EXPECT_EQ(live_count(blocks), 15) << "the third link still holds the pair";
    EXPECT_EQ(read_on(third, "Wire`x"), "Loc`x");
    destroy_link(third);
    EXPECT_EQ(live_count(blocks), 0);
}

TEST_F(SymbolLinks, LinksThatCannotBeMadeOrDuplicatedLeaveNothing)
{
    link_record *link = make_link();
    ASSERT_NE(link, nullptr);
    link->error = 0;
    ASSERT_EQ(QXSetSymbolReplacement(link, "A", 1, "a", 1), 0);
    // A second pair puts the link's symbols in a table, so duplicating it also has to allocate a
    // mutex and a table, which gives more places to fail.
    ASSERT_EQ(QXSetSymbolReplacement(link, "B", 1, "b", 1), 1);
    const int64_t live = alloc_stats().live;
    fail_everywhere([] { return true; },
                    [&] {
                        int64_t error = 0;
                        // Called directly and not through make_link(), so that the allocator can
                        // be restored before anything is checked and the link is not kept for
                        // TearDown.
                        link_record *made = QXMake(core, nullptr, nullptr, &error);
                        stop_failing();
                        if (made) {
                            EXPECT_NE(made->symbols, nullptr);
                            QXDestroy(made, nullptr, nullptr);
                            return true;
                        }
                        EXPECT_EQ(error, 8);
                        EXPECT_EQ(alloc_stats().live, live);
                        // A failed make must not use up a link number. The second round expects 1
                        // as well, after the first has ended with a link made and destroyed.
                        EXPECT_EQ(core->last_number, 1);
                        return false;
                    });
    fail_everywhere([] { return true; },
                    [&] {
                        int64_t error = 0;
                        link_record *copy = QXDuplicateLink(link, nullptr, &error);
                        stop_failing();
                        if (copy) {
                            EXPECT_EQ(read_on(copy, "b`x"), "B`x");
                            QXDestroy(copy, nullptr, nullptr);
                            return true;
                        }
                        EXPECT_EQ(error, 8);
                        EXPECT_EQ(alloc_stats().live, live);
                        // A failed duplicate must not leave a reference on the source's device,
                        // which would keep it from being freed with the link.
                        EXPECT_EQ(link->device->references, 1);
                        return false;
                    });
    // After all the failed attempts the source link still replaces as before.
    EXPECT_EQ(read_on(link, "a`x"), "A`x");
}

} // namespace
