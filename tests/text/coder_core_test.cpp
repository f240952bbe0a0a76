// The coder's module record and numbering, queries, number writers, byte
// search and block lists.
#include "text/coder.h"

#include "support/alloc.h"
#include "text/coder_internal.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using testsupport::alloc_stats;
using testsupport::reset_alloc;
using testsupport::test_allocate;
using testsupport::test_release;

// Begin allocates the module record and fills in the outputs it is given. The length goes both
// ways: it enters as the room in the id buffer, 64 here, and comes back as the bytes of text
// stored, 21.
TEST(CoderBegin, GivesModuleFactorySetAndTextId)
{
    reset_alloc();
    cs_factory_fn factory = nullptr;
    // Both words start with every bit set, so the checks prove that begin overwrites them instead
    // of adding bits to what was there.
    uint64_t set[2] = {~0ull, ~0ull};
    char id[64];
    std::memset(id, 'x', sizeof id);
    int64_t length = 64;
    char_env *env = cs__begin(test_allocate, test_release, &factory, set, id, &length);
    ASSERT_NE(env, nullptr);
    EXPECT_EQ(env->allocate, test_allocate);
    EXPECT_EQ(env->release, test_release);
    EXPECT_EQ(factory, &cs__factory);
    EXPECT_EQ(set[0], 0xFEu); // bits 1 to 7
    EXPECT_EQ(set[1], 0u);
    EXPECT_EQ(length, 21);
    EXPECT_EQ(std::string(id), "Feb 23 2011, 18:22:53");
    // The room left after the text is filled with zeros, which shows only because the buffer was
    // filled with 'x' first.
    for (int i = 21; i < 64; ++i)
        EXPECT_EQ(id[i], 0) << i;
    // The module record is the one block begin leaves allocated. Operation -1 frees it, so env
    // must not be used after that call.
    EXPECT_EQ(alloc_stats().live, 1);
    EXPECT_EQ(cs__factory(env, -1, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(alloc_stats().live, 0);
}

// With room for 10 bytes the text is cut at 10 and gets no terminator, so a caller has to go by
// the length and not look for a zero. The array has 12 bytes so that a write past the given room
// would show at index 10.
TEST(CoderBegin, ShortTextIdBufferIsNotTerminated)
{
    char id[12];
    std::memset(id, 'x', sizeof id);
    int64_t length = 10;
    char_env *env = cs__begin(test_allocate, test_release, nullptr, nullptr, id, &length);
    ASSERT_NE(env, nullptr);
    EXPECT_EQ(length, 10);
    EXPECT_EQ(std::string(id, 10), "Feb 23 201");
    EXPECT_EQ(id[10], 'x');
    cs__factory(env, -1, nullptr, nullptr, nullptr);
}

// reset_alloc(1) makes the first allocation fail. Begin must then return null with its outputs
// untouched: the factory stays null and the set keeps its 7.
TEST(CoderBegin, FailedAllocationDoesNothingElse)
{
    reset_alloc(1);
    cs_factory_fn factory = nullptr;
    uint64_t set[2] = {7, 7};
    EXPECT_EQ(cs__begin(test_allocate, test_release, &factory, set, nullptr, nullptr), nullptr);
    EXPECT_EQ(factory, nullptr);
    EXPECT_EQ(set[0], 7u);
    EXPECT_EQ(alloc_stats().live, 0);
    // Clears the planned failure so that it cannot reach into a later test.
    reset_alloc();
}

// Public numbers 1 to 3 stay, 4 becomes 7, 5 becomes 4, 6 becomes 5 and 8 becomes 6. The last case
// shows the whole map: 0x17E holds bits 1 to 6 and 8, which land on bits 1 to 7, or 0xFE.
TEST(CoderEncoder, RenumbersPublicNumbers)
{
    struct Case {
        uint64_t in;
        uint64_t out;
    } cases[] = {
        {(1u << 4) | (1u << 7), 1u << 7},                     // old string; 7 names nothing
        {(1u << 1) | (1u << 2) | (1u << 3), 0x0Eu},           // the first three keep their place
        {(1u << 5) | (1u << 6) | (1u << 8), 0x70u},           // UTF-8, UTF-16, UTF-32
        {1u | (1u << 9) | (1ull << 63), 0u},                  // bit 0 and 9 up are dropped
        {0x17Eu, 0xFEu},                                      // everything
    };
    for (const Case &c : cases) {
        // The second word starts nonzero to show that it is cleared whatever it held.
        uint64_t set[2] = {c.in, 0xFFFF};
        EXPECT_EQ(cs__encoder(set), 1);
        EXPECT_EQ(set[0], c.out) << std::hex << c.in;
        EXPECT_EQ(set[1], 0u);
    }
    EXPECT_EQ(cs__encoder(nullptr), 0);
}

// The compact form of a value below 64 is the single byte 0x40 + value, so 5 gives 0x45 ('E') and
// 63 gives 0x7F. From 64 on it is the same as the decimal form, digits and a blank; the blank
// marks where the digits end.
TEST(CoderNumbers, CompactAndDecimalForms)
{
    struct Case {
        uint64_t value;
        std::string compact;
        std::string decimal;
    } cases[] = {
        {0, "@", "0 "},
        {5, "E", "5 "},
        {63, "\x7F", "63 "},
        {64, "64 ", "64 "},
        {259, "259 ", "259 "},
        {18446744073709551615ull, "18446744073709551615 ", "18446744073709551615 "},
    };
    for (const Case &c : cases) {
        // The largest 64-bit value takes 20 digits and a blank, 21 bytes, so 32 are enough. The
        // writers are given the end of the area and return the first byte used; the field always
        // runs from there to the end.
        unsigned char area[32];
        unsigned char *first = ul_to_f(c.value, area + sizeof area);
        EXPECT_EQ(std::string(first, area + sizeof area), c.compact) << c.value;
        first = old_ul_to_f(c.value, area + sizeof area);
        EXPECT_EQ(std::string(first, area + sizeof area), c.decimal) << c.value;
    }
}

// A miss answers the end of the range, never null, so callers compare the result with the end. The
// last argument may be null when the caller does not need the end stored.
TEST(CoderNumbers, MemchrFindsOrAnswersTheEnd)
{
    const unsigned char text[] = "abc\\def";
    const unsigned char *end = nullptr;
    EXPECT_EQ(inline_memchr2(text, '\\', 7, &end), text + 3);
    EXPECT_EQ(end, text + 7);
    // Only the first 3 bytes are searched, so the backslash at index 3 is out of range. The answer
    // is the same pointer as for the hit above, but here it means not found.
    EXPECT_EQ(inline_memchr2(text, '\\', 3, &end), text + 3);
    EXPECT_EQ(inline_memchr2(text, 'z', 7, nullptr), text + 7);
    EXPECT_EQ(inline_memchr2(text, 'a', 0, nullptr), text);
}

// A state made with a set is a put state and one made without is a get state. The put mask is bit
// 0 plus the bits of the set: 0x01 + 0x08 + 0x80 = 0x89. A get state has mask 0.
TEST(CoderQueries, PutAndGetStates)
{
    // This record is a local variable, so operation -1, which frees the record, must not be called
    // on it.
    char_env env{test_allocate, test_release};
    cs_state put{}, get{};
    const uint64_t set[2] = {(1u << 3) | (1u << 7), 0};
    ASSERT_EQ(cs__factory(&env, 0, &put, nullptr, set), 0);
    ASSERT_EQ(cs__factory(&env, 0, &get, nullptr, nullptr), 0);
    EXPECT_EQ(put.mask, 0x89);
    EXPECT_EQ(put.step, &put_start);
    EXPECT_EQ(get.mask, 0);
    EXPECT_EQ(get.step, &get_start);
    EXPECT_TRUE(is_put_state(&put));
    EXPECT_FALSE(is_put_state(&get));
    EXPECT_NE(can_freeze_to(&put, 7), 0);
    EXPECT_NE(can_freeze_to(&put, 3), 0);
    EXPECT_EQ(can_freeze_to(&put, 1), 0);
    EXPECT_EQ(can_freeze_to(&put, 99), 0);
    put.caller_encoding = QX_CALLER_UTF8;
    EXPECT_EQ(am_freezing_from(&put, QX_CALLER_UTF8), 1);
    EXPECT_EQ(am_freezing_from(&put, QX_CALLER_UTF16), 0);
    // Destroying a state points its step at bang, which answers -1, so a later step call fails
    // instead of running on released data.
    cs__factory(&env, 4, &put, nullptr, nullptr);
    EXPECT_EQ(put.step, &bang);
    EXPECT_EQ(bang(&put, nullptr, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(cs__factory(&env, 9, &put, nullptr, nullptr), -1);
}

// The second argument is 1 for the writing side and 0 for the reading side. It decides between 48
// and 49 for a character that cannot be converted.
TEST(CoderErrors, FlagsMapToLinkErrors)
{
    EXPECT_EQ(cs__error_code(CS_FLAG_MEMORY, 1), 8);
    EXPECT_EQ(cs__error_code(CS_FLAG_CHARACTER, 1), 48);
    EXPECT_EQ(cs__error_code(CS_FLAG_CHARACTER, 0), 49);
    EXPECT_EQ(cs__error_code(CS_FLAG_SEQUENCE, 1), 5);
    EXPECT_EQ(cs__error_code(CS_FLAG_OVERRUN, 1), 6);
    EXPECT_EQ(cs__error_code(CS_FLAG_NONE, 0), -1);
}

// put_block takes a byte size and a character count and returns the room to fill. The sizes 3 and
// 4 add up to 7 and the counts 2 and 1 to 3.
TEST(CoderBlocks, ListReadInOrderAndReleasedAsRead)
{
    reset_alloc();
    char_env env{test_allocate, test_release};
    cs_block *head = nullptr, *tail = nullptr;
    auto *a = static_cast<unsigned char *>(put_block(&env, &head, &tail, 3, 2));
    auto *b = static_cast<unsigned char *>(put_block(&env, &head, &tail, 4, 1));
    ASSERT_TRUE(a && b);
    std::memcpy(a, "abc", 3);
    std::memcpy(b, "defg", 4);
    EXPECT_EQ(blocks_size(head), 7);
    EXPECT_EQ(blocks_count(head), 3);
    EXPECT_EQ(read_block(head), a);
    // Reading 2 of the 3 bytes leaves the first block at the head with 'c' unread. Only the byte
    // total drops, from 7 to 5; the clone below still gets the full count of 3.
    read_block_done(&env, &head, &tail, 2);
    EXPECT_EQ(read_block_size(head), 1);
    EXPECT_EQ(*read_block(head), 'c');
    EXPECT_EQ(blocks_size(head), 5);

    // A clone: one block with the unread bytes and the whole count.
    cs_block *ch = nullptr, *ct = nullptr;
    auto *c = static_cast<unsigned char *>(clone_blocks(&env, &ch, &ct, head));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(ch, ct);
    EXPECT_EQ(std::string(c, c + 5), "cdefg");
    EXPECT_EQ(ch->count, 3);
    EXPECT_EQ(blocks_size(head), 5); // the source is untouched

    read_block_done(&env, &head, &tail, 1); // empties the first block
    EXPECT_EQ(read_block(head), b);
    // Using up the last block must clear both head and tail, or the next put_block would link to a
    // freed block.
    read_block_done(&env, &head, &tail, 4);
    EXPECT_EQ(head, nullptr);
    EXPECT_EQ(tail, nullptr);
    EXPECT_EQ(read_block(head), nullptr);
    EXPECT_EQ(read_block_size(nullptr), 0);
    free_blocks(&env, &ch, &ct);
    EXPECT_EQ(ch, nullptr);
    EXPECT_EQ(alloc_stats().live, 0);

    // A failed allocation must leave the list as it was, here empty. A negative size is answered
    // with null as well.
    reset_alloc(1);
    EXPECT_EQ(put_block(&env, &head, &tail, 8, 0), nullptr);
    EXPECT_EQ(head, nullptr);
    EXPECT_EQ(put_block(&env, &head, &tail, -1, 0), nullptr);
    reset_alloc();
}

// The choice tables: the first allowed entry of the row wins.
TEST(CoderTables, WireChoiceByCallerAndPeer)
{
    using qxcoder::choose_wire;
    // A peer that allows both UCS-2 (0x08) and UTF-8 (0x10) gets UCS-2 from an escaped caller,
    // because that entry comes first in the row. With no wire bit set the choice falls to the old
    // string form, which needs no permission bit.
    struct Case {
        unsigned caller;
        uint8_t mask; // 1 + the wire bits the peer allows
        // Changes the choice for the same mask: a bytes caller facing ASCII and UCS-2 gets ASCII
        // when this is true and UCS-2 when it is false.
        bool whole;
        cs_step_fn expected;
    } cases[] = {
        {QX_CALLER_ESCAPED, 0xFF, false, freeze_ascii_into_ascii},
        {QX_CALLER_ESCAPED, 0x1 | 0x08 | 0x10, false, freeze_ascii_into_ucs2},
        {QX_CALLER_ESCAPED, 0x1 | 0x04 | 0x40, false, freeze_ascii_into_utf32},
        {QX_CALLER_ESCAPED, 0x1 | 0x04, false, freeze_ascii_into_bytes},
        {QX_CALLER_ESCAPED, 0x1, false, freeze_all_ascii_into_oldstring},
        {QX_CALLER_ESCAPED, 0x1 | 0x80, false, freeze_all_ascii_into_oldstring},
        {QX_CALLER_BYTES, 0x1 | 0x02 | 0x08, true, freeze_all_bytes_into_ascii},
        {QX_CALLER_BYTES, 0x1 | 0x02 | 0x08, false, freeze_bytes_into_ucs2},
        {QX_CALLER_BYTES, 0x1 | 0x02, false, freeze_some_bytes_into_ascii},
        {QX_CALLER_UCS2, 0x1 | 0x02, true, freeze_all_ucs2_into_ascii},
        {QX_CALLER_UCS2, 0x1 | 0x02, false, freeze_some_ucs2_into_ascii},
        {QX_CALLER_UCS2, 0x1 | 0x40 | 0x20, false, freeze_ucs2_into_utf16},
        {QX_CALLER_UTF8, 0x1 | 0x08 | 0x04, false, freeze_utf8_into_ucs2},
        {QX_CALLER_UTF8, 0x1 | 0x04 | 0x02, false, freeze_utf8_into_bytes},
        {QX_CALLER_UTF16, 0x1 | 0x10 | 0x40, false, freeze_utf16_into_utf8},
        {QX_CALLER_UTF16, 0x1, false, freeze_utf16_into_oldstring},
        {QX_CALLER_UTF32, 0x1 | 0x08 | 0x10, false, freeze_utf32_into_ucs2},
        {QX_CALLER_UTF32, 0x1 | 0x02, false, freeze_utf32_into_ascii},
    };
    for (const Case &c : cases) {
        cs_state s{};
        s.caller_encoding = static_cast<uint8_t>(c.caller);
        s.mask = c.mask;
        EXPECT_EQ(choose_wire(&s, c.whole), c.expected) << c.caller << " " << int(c.mask);
    }
    // 0x80 is no caller encoding, so even a full mask finds no row and the answer is null.
    cs_state s{};
    s.caller_encoding = 0x80;
    s.mask = 0xFF;
    EXPECT_EQ(choose_wire(&s, false), nullptr);
}

// choose_caller reads caller_encoding as the mask of forms the caller accepts and writes the one
// chosen back into it. When nothing matches it returns null and leaves the field alone, as the
// 0x80 and 0 cases show.
TEST(CoderTables, CallerChoiceByWireAndMask)
{
    using qxcoder::choose_caller;
    struct Case {
        int wire;
        unsigned mask;
        cs_step_fn expected;
        unsigned chosen;
    } cases[] = {
        {QX_TE_ESCAPED, QX_CALLER_ALL, cook_ascii_into_ascii, QX_CALLER_ESCAPED},
        {QX_TE_ESCAPED, QX_CALLER_UTF32 | QX_CALLER_BYTES, cook_ascii_into_utf32, QX_CALLER_UTF32},
        {QX_TE_BYTES, QX_CALLER_ALL, cook_bytes_into_bytes, QX_CALLER_BYTES},
        {QX_TE_UCS2, QX_CALLER_ESCAPED | QX_CALLER_BYTES, cook_ucs2_into_ascii, QX_CALLER_ESCAPED},
        {QX_TE_UTF8, QX_CALLER_UCS2 | QX_CALLER_UTF32, cook_utf8_into_ucs2, QX_CALLER_UCS2},
        {QX_TE_UTF16, QX_CALLER_UCS2 | QX_CALLER_UTF32, cook_utf16_into_ucs2, QX_CALLER_UCS2},
        {QX_TE_UTF32, QX_CALLER_UCS2 | QX_CALLER_UTF32, cook_utf32_into_ucs2, QX_CALLER_UCS2},
        {QX_TE_UTF32, QX_CALLER_ALL, cook_utf32_into_ucs2, QX_CALLER_UCS2},
        {QX_TE_OLDSTRING, QX_CALLER_ALL, cook_oldstring_into_ucs2, QX_CALLER_UCS2},
        {QX_TE_OLDSTRING, QX_CALLER_BYTES, cook_oldstring_into_bytes, QX_CALLER_BYTES},
        {QX_TE_ESCAPED, 0x80, nullptr, 0x80},
        {QX_TE_ESCAPED, 0, nullptr, 0},
    };
    for (const Case &c : cases) {
        cs_state s{};
        s.caller_encoding = static_cast<uint8_t>(c.mask);
        EXPECT_EQ(choose_caller(&s, c.wire), c.expected) << c.wire << " " << c.mask;
        EXPECT_EQ(s.caller_encoding, c.chosen);
    }
    // Wire numbers run from 1 to 7, so 0 and 8 test the lookup just outside both ends.
    EXPECT_EQ(qxcoder::cook_entry(QX_TE_UTF16), &cook_utf16);
    EXPECT_EQ(qxcoder::cook_entry(0), nullptr);
    EXPECT_EQ(qxcoder::cook_entry(8), nullptr);
}

// The letter and public forms must both lead back to the same number for all seven encodings.
// Public 7 names nothing, and '@' and 'H' are the characters on either side of 'A' to 'G'; these
// answer 0.
TEST(CoderTables, NumberingHelpers)
{
    for (int k = 1; k <= 7; ++k) {
        EXPECT_EQ(qx_te_from_letter(qx_te_letter(k)), k);
        EXPECT_EQ(qx_te_from_public(qx_te_to_public(k)), k);
        EXPECT_EQ(qx_te_bit(k), 1u << k);
    }
    EXPECT_EQ(qx_te_to_public(QX_TE_UTF8), 5);
    EXPECT_EQ(qx_te_to_public(QX_TE_OLDSTRING), 4);
    EXPECT_EQ(qx_te_from_public(7), 0);
    EXPECT_EQ(qx_te_from_letter('H'), 0);
    EXPECT_EQ(qx_te_from_letter('@'), 0);
    EXPECT_EQ(qx_te_from_caller_bit(QX_CALLER_UTF16), QX_TE_UTF16);
    EXPECT_EQ(qx_te_from_caller_bit(0x80), 0);
    EXPECT_EQ(qx_te_caller_unit(QX_CALLER_UTF32), 4);
}
