/*
 * Checks a table that gives each named machine's codes for the C number types, and the single
 * entry that copies, converts, byte-reverses, prints and parses numbers by those codes. B, LD and
 * concat build source and expected bytes, dispatch packs two codes into one selector, and the case
 * runners compare result, count and destination bytes, with 0xCC marking what a call left alone.
 * The count works both ways: elements, characters or buffer bytes offered going in, the amount
 * dealt with coming out. The results met here are 0 for success, 7 for out of range, 2 for text
 * without a number and -1 for a request that is not taken. The last test repeats the text checks
 * in a child process whose locale writes a decimal comma.
 */
#include "link/values/machine_numbers.h"
#include "link/values/number_text.h"
#include "link/values/numeric_env.h"
#include "link/velotrix.h"
#include "support/alloc.h"
#include "support/child.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// The object's own bytes in host order. Comparing these instead of values tells -0.0 from 0.0 and
// lets a NaN be checked, which == could not do.
template <typename T> Bytes B(T v)
{
    Bytes b(sizeof v);
    std::memcpy(b.data(), &v, sizeof v);
    return b;
}

// A long double as it lies in a 16-byte slot: the 10 value bytes, then zeros.
Bytes LD(long double v)
{
    // Copying sizeof(long double) would bring along six padding bytes of no fixed value, and the
    // byte comparisons could then fail at random.
    Bytes b(16, 0);
    std::memcpy(b.data(), &v, 10);
    return b;
}

// Joins the parts with nothing between them, so arrays of elements and runs of untouched bytes can
// be written as one expected value.
Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes &p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Expected and actual bytes are compared as this text so that a failure prints readable bytes. The
// buffer of 4 is exactly two digits, a space and the NUL.
std::string hex(const Bytes &b)
{
    std::string s;
    char two[4];
    for (unsigned char c : b) {
        std::snprintf(two, sizeof two, "%02X ", c);
        s += two;
    }
    return s;
}

// Builds the selector with the source code in the low byte and the destination code in the next:
// 0xE4 to 0xA4 gives 0xA4E4. The cast drops const because the entry takes a writable pointer
// there; with selector 0 it writes its set of codes through that same argument.
int64_t dispatch(int s, int d, void *dst, const void *src, int64_t *count)
{
    return qxne__dispatch((static_cast<uint64_t>(d) << 8) | static_cast<uint64_t>(s), dst, const_cast<void *>(src),
                          count);
}

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const float kInfF = std::numeric_limits<float>::infinity();
const float kNaNF = std::numeric_limits<float>::quiet_NaN();

// ---- The table of numeric environments ------------------------------------

TEST(NumericTable, RowsFollowTheirMachinePatterns)
{
    // Rows that agree on the first six types are grouped under one list of codes; only the long
    // double code is given per name, since it varies within a group. These rows must hold the same
    // code in both columns of the table.
    struct Pattern {
        // In the index order of QXGetNumericType: short 1, int 2, long 3, 64-bit integer 4, float
        // 5, double 6. Long double, 7, is kept with the name.
        std::vector<int64_t> codes; // short .. double
        std::vector<std::pair<const char *, int64_t>> rows; // name, long double
    } patterns[] = {
        {{0xA2, 0xA4, 0xA4, 0xC5, 0xB4, 0xB6},
         {{"mastiff", 0x9E}, {"borzoi", 0x9B}, {"keeshond", 0xB6}, {"beagle", 0xB6}, {"rottweiler", 0xB6},
          {"pointer", 0xB6}, {"saintbernarnd", 0xB8}, {"bullterrier", 0xB8}, {"pug", 0xB8},
          {"siberianhusky", 0xB8}, {"newfoundland", 0xB8}}},
        {{0xA2, 0xA4, 0xA6, 0xA6, 0xB4, 0xB6},
         {{"japanesechin", 0x9E}, {"briard", 0x9B}, {"komondor", 0xB6}, {"trout", 0xB6},
          {"bernesemountaindog", 0xB8}, {"borderterrier", 0xB8}, {"pharaohhound", 0xB8}, {"samoyed", 0xB8},
          {"affenpinscher", 0xB8}}},
        {{0xE2, 0xE4, 0xE4, 0xC4, 0xF4, 0xF6},
         {{"norwegianelkhound", 0xDA}, {"reddog", 0xDA}, {"chihuahua", 0xDA}, {"french_bulldog", 0xF6},
          {"heron", 0xF6}, {"basenji", 0xF8}, {"sharpei", 0xF8}}},
        {{0xE2, 0xE4, 0xE4, 0xE6, 0xF4, 0xF6}, {{"bichon_frise", 0xF6}}},
        {{0xE2, 0xE4, 0xE6, 0xE6, 0xF4, 0xF6},
         {{"norwichterrior", 0xF8}, {"greatdane", 0xF8}, {"australiancattledog", 0xF8}, {"boxer", 0xF8},
          {"shibainu", 0xF8}, {"akitainu", 0xF6}}},
        {{0xC1, 0xC2, 0xC3, 0xC4, 0xD1, 0xD2}, {{"Sep 13 1996, 13:46:34", 0xD3}}},
    };
    // The position of each row is checked as well as its content. This list has 36 names and is
    // indexed up to QXNE_ROW_COUNT, so a row added to the table needs its name here at the same
    // position, and its codes in a pattern above.
    const char *order[] = {"mastiff", "japanesechin", "keeshond", "komondor", "borzoi", "briard",
                           "norwegianelkhound", "norwichterrior", "saintbernarnd", "bernesemountaindog", "setter",
                           "french_bulldog", "bichon_frise", "heron", "beagle", "bullterrier", "borderterrier",
                           "basenji", "sharpei", "greatdane", "reddog", "australiancattledog", "boxer", "akitainu",
                           "chihuahua", "rottweiler", "pharaohhound", "trout", "pug", "pointer", "samoyed",
                           "siberianhusky", "shibainu", "newfoundland", "affenpinscher", "Sep 13 1996, 13:46:34"};
    // Goes up once for each row matched by a pattern, 35 in all, and once for setter. A row
    // missing from the patterns or listed twice makes the total differ from QXNE_ROW_COUNT.
    int checked = 0;
    for (int i = 0; i < QXNE_ROW_COUNT; ++i) {
        const numeric_env_row &row = numeric_env_table[i];
        ASSERT_STREQ(row.name, order[i]);
        SCOPED_TRACE(row.name);
        // This row is compared whole because its columns differ: long double is 0xF6 in the first
        // and 0xD8 in the second, which the patterns cannot express.
        if (std::strcmp(row.name, "setter") == 0) {
            const int64_t expected[7][2] = {{0xE2, 0xE2}, {0xE4, 0xE4}, {0xE4, 0xE4}, {0xC4, 0xC4},
                                            {0xF4, 0xF4}, {0xF6, 0xF6}, {0xF6, 0xD8}};
            EXPECT_EQ(std::memcmp(row.codes, expected, sizeof expected), 0);
            ++checked;
            continue;
        }
        for (const Pattern &p : patterns)
            for (auto &[name, long_double] : p.rows)
                if (std::strcmp(name, row.name) == 0) {
                    // Both columns must carry the pattern's code, so a lookup by column 1 or
                    // column 2 gives the same answer for these rows.
                    for (int c = 0; c < 6; ++c) {
                        EXPECT_EQ(row.codes[c][0], p.codes[c]);
                        EXPECT_EQ(row.codes[c][1], p.codes[c]);
                    }
                    EXPECT_EQ(row.codes[6][0], long_double);
                    EXPECT_EQ(row.codes[6][1], long_double);
                    ++checked;
                }
    }
    EXPECT_EQ(checked, QXNE_ROW_COUNT);
    // One entry lies past the counted rows: a null name with all codes zero, so the table can also
    // be walked until the name is null.
    const numeric_env_row &end = numeric_env_table[QXNE_ROW_COUNT];
    EXPECT_EQ(end.name, nullptr);
    for (auto &pair : end.codes)
        EXPECT_EQ(pair[0] | pair[1], 0);
}

TEST(NumericTable, RowsAreFoundByName)
{
    // Starts the allocation counts afresh, so that the live count at the end speaks for this table
    // alone.
    testsupport::reset_alloc();
    qxhashtable *table = QXGenerateNumericEnvDescriptions(testsupport::test_allocate, testsupport::test_release);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(qxhashtable_size(table), QXNE_ROW_COUNT);
    for (int i = 0; i < QXNE_ROW_COUNT; ++i) {
        const numeric_env_row *row = qxne__find_row(table, numeric_env_table[i].name);
        ASSERT_NE(row, nullptr) << numeric_env_table[i].name;
        // The found row must equal the static one in content but lie at another address, so it
        // belongs to the table and goes away with it.
        EXPECT_NE(row, &numeric_env_table[i]) << "the table holds copies";
        EXPECT_EQ(std::memcmp(row, &numeric_env_table[i], sizeof *row), 0);
    }
    const numeric_env_row *local = qxne__find_row(table, QXNE_LOCAL_NAME);
    ASSERT_NE(local, nullptr);
    // The local machine's row must answer with the codes of boxer. Type indexes start at 1, hence
    // i + 1.
    const int64_t boxer[] = {0xE2, 0xE4, 0xE6, 0xE6, 0xF4, 0xF6, 0xF8};
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(QXGetNumericType(i + 1, local, 2), boxer[i]);
    // Names match whole and with their case: a prefix, a longer name and a capital letter all
    // miss. An empty or null name and a null table give null as well.
    EXPECT_EQ(qxne__find_row(table, "box"), nullptr);
    EXPECT_EQ(qxne__find_row(table, "boxers"), nullptr);
    EXPECT_EQ(qxne__find_row(table, "Boxer"), nullptr);
    EXPECT_EQ(qxne__find_row(table, ""), nullptr);
    EXPECT_EQ(qxne__find_row(table, nullptr), nullptr);
    EXPECT_EQ(qxne__find_row(nullptr, "boxer"), nullptr);
    qxne__destroy_descriptions(table);
    // Destroying a null table must be harmless; the live count of 0 below then shows that the real
    // one gave back its rows and names along with itself.
    qxne__destroy_descriptions(nullptr);
    EXPECT_EQ(testsupport::alloc_stats().live, 0);
}

TEST(NumericTable, MissingFunctionOrMemoryLeavesNothing)
{
    EXPECT_EQ(QXGenerateNumericEnvDescriptions(nullptr, testsupport::test_release), nullptr);
    EXPECT_EQ(QXGenerateNumericEnvDescriptions(testsupport::test_allocate, nullptr), nullptr);
    int failures = 0;
    // Makes the first allocation fail, then the second, and so on, until a build gets through.
    // Each failed build must return null with nothing left allocated, which exercises the cleanup
    // from every point where building can stop.
    for (int64_t fail_at = 1;; ++fail_at) {
        testsupport::reset_alloc(fail_at);
        qxhashtable *table = QXGenerateNumericEnvDescriptions(testsupport::test_allocate, testsupport::test_release);
        if (table) {
            EXPECT_EQ(qxhashtable_size(table), QXNE_ROW_COUNT);
            qxne__destroy_descriptions(table);
            EXPECT_EQ(testsupport::alloc_stats().live, 0);
            break;
        }
        ++failures;
        EXPECT_EQ(testsupport::alloc_stats().live, 0) << "failing allocation " << fail_at;
        // Ends the loop if building never succeeds; without it a broken build would run forever.
        ASSERT_LT(fail_at, 10000);
    }
    // More failing points than the 36 rows means that the build allocates more than once per row
    // on average or besides the rows, and that the loop really walked through the build.
    EXPECT_GT(failures, 36);
    // The last round left a failing position set that the build did not reach, so the allocator is
    // put back to its default for the tests that follow.
    testsupport::reset_alloc();
}

TEST(NumericTable, CTypeIndexesAndCodes)
{
    // Looks in the static table directly, so these checks need no hash table. An unknown name
    // gives null, which the lookups below would answer with 30 or 0.
    auto row = [](const char *name) {
        for (int i = 0; i < QXNE_ROW_COUNT; ++i)
            if (std::strcmp(numeric_env_table[i].name, name) == 0)
                return &numeric_env_table[i];
        return static_cast<const numeric_env_row *>(nullptr);
    };
    const numeric_env_row *boxer = row("boxer"), *mastiff = row("mastiff"), *setter = row("setter");
    EXPECT_EQ(QXGetNumericDesc(0xE6, boxer, 2), 4) << "long and 64-bit integer share a code: 4 first";
    EXPECT_EQ(QXGetNumericDesc(0xE4, boxer, 2), 2);
    EXPECT_EQ(QXGetNumericDesc(0xE2, boxer, 1), 1);
    EXPECT_EQ(QXGetNumericDesc(0xF8, boxer, 2), 7);
    EXPECT_EQ(QXGetNumericDesc(0xA1, boxer, 2), 30);
    // Here int and long share 0xE4 and the lower index 2 wins, while for boxer long and the 64-bit
    // integer share 0xE6 and index 4 wins over 3. The search is therefore not simply first match
    // in index order.
    EXPECT_EQ(QXGetNumericDesc(0xE4, row("norwegianelkhound"), 2), 2);
    EXPECT_EQ(QXGetNumericDesc(0xD8, setter, 2), 7);
    // 0xD8 stands only in setter's second column, so a lookup in column 1 misses. 30 is the answer
    // for no match, and also for a column other than 1 or 2 and for a null row.
    EXPECT_EQ(QXGetNumericDesc(0xD8, setter, 1), 30);
    // In column 1 setter has 0xF6 for both double and long double; the answer is double, 6, not 7.
    EXPECT_EQ(QXGetNumericDesc(0xF6, setter, 1), 6);
    EXPECT_EQ(QXGetNumericDesc(0xE4, boxer, 3), 30);
    EXPECT_EQ(QXGetNumericDesc(0xE4, nullptr, 2), 30);
    EXPECT_EQ(QXGetNumericType(5, mastiff, 2), 0xB4);
    // Columns count from 1 in these calls but from 0 in the row: column 1 reads codes[6][0], 0xF6,
    // and column 2 reads codes[6][1], 0xD8.
    EXPECT_EQ(QXGetNumericType(7, setter, 1), 0xF6);
    EXPECT_EQ(QXGetNumericType(7, setter, 2), 0xD8);
    // Type indexes outside 1 to 7, a bad column and a null row all give 0, which is no code in a
    // real row.
    EXPECT_EQ(QXGetNumericType(0, boxer, 2), 0);
    EXPECT_EQ(QXGetNumericType(8, boxer, 2), 0);
    EXPECT_EQ(QXGetNumericType(1, boxer, 0), 0);
    EXPECT_EQ(QXGetNumericType(1, nullptr, 2), 0);
}

// ---- Dispatch: the local environment, sizes, copies ------------------------

TEST(NumericDispatch, DescribesTheLocalEnvironment)
{
    // The filler shows which bytes the call writes. With room for 64 the name is followed by zeros
    // to the end of the buffer, not by a single NUL.
    char name[64];
    std::memset(name, 0x5A, sizeof name);
    // All bits start set, so the check on the words also shows that the call replaces them and
    // does not merely add bits.
    uint64_t set[2] = {~0ull, ~0ull};
    int64_t count = 64;
    // Selector 0 turns the arguments round: the destination receives the name, the source pointer
    // receives the set, and the count goes in as the room for the name and comes out as its
    // length.
    EXPECT_EQ(qxne__dispatch(0, name, set, &count), 0);
    EXPECT_EQ(count, 5);
    EXPECT_EQ(std::string(name, 5), "boxer");
    for (int i = 5; i < 64; ++i)
        EXPECT_EQ(name[i], 0) << i;
    // 0xA1 is bit 33; 0xE2, 0xE4, 0xE6, 0xF4, 0xF6, 0xF8 are bits 98..120.
    EXPECT_EQ(set[0], 1ull << 33);
    // A code's bit is the code less 0x80, and bits from 64 on fall in the second word: 0xE2 gives
    // 98, which is bit 34 here, and 0xF8 gives 120, which is bit 56.
    EXPECT_EQ(set[1], (1ull << 34) | (1ull << 36) | (1ull << 38) | (1ull << 52) | (1ull << 54) | (1ull << 56));

    std::memset(name, 0x5A, sizeof name);
    count = 3;
    EXPECT_EQ(qxne__dispatch(0, name, set, &count), 0);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(std::string(name, 4), "box\x5A") << "no NUL and nothing past the given size";
    // Five bytes hold boxer exactly, so no NUL follows it; a caller must go by the count, not look
    // for an end.
    count = 5;
    EXPECT_EQ(qxne__dispatch(0, name, set, &count), 0);
    EXPECT_EQ(count, 5);
    EXPECT_EQ(std::string(name, 6), "boxer\x5A");

    // A caller may ask for the set alone, with null for both name and count. It starts at zero so
    // that the match must come from this call.
    uint64_t only[2] = {0, 0};
    EXPECT_EQ(qxne__dispatch(0, nullptr, only, nullptr), 0);
    EXPECT_EQ(only[1], set[1]);
}

TEST(NumericDispatch, SizesAndByteOrders)
{
    // Goes through all 128 machine codes, so a code that is not listed must report size 0 and
    // cannot slip in unnoticed.
    for (int code = 0x80; code <= 0xFF; ++code) {
        int64_t size = 0;
        switch (code) {
        case 0xA1: size = 1; break;
        case 0xA2: case 0xE2: size = 2; break;
        case 0xA4: case 0xB4: case 0xE4: case 0xF4: size = 4; break;
        case 0xA6: case 0xB6: case 0xC4: case 0xC5: case 0xE6: case 0xF6: size = 8; break;
        case 0xB8: case 0xF8: size = 16; break;
        }
        EXPECT_EQ(machine_type_size(code), size) << std::hex << code;
        // A destination code of 0 asks for the size of the source code. No number is read or
        // written, so the pointers and the count may be null.
        EXPECT_EQ(dispatch(code, 0, nullptr, nullptr, nullptr), size) << std::hex << code;
        // The whole range 0xA0 to 0xA7 counts as big-endian, including the one-byte 0xA1 and codes
        // without a size such as 0xA3. Of the pair 0xC4 and 0xC5, only 0xC5 does.
        bool big = (code >= 0xA0 && code <= 0xA7) || code == 0xB4 || code == 0xB6 || code == 0xB8 || code == 0xC5;
        EXPECT_EQ(machine_type_is_big_endian(code), big ? 1 : 0) << std::hex << code;
    }
    // The wire size knows more codes than the local size: 0x9B and 0x9E take 16 bytes on the wire
    // though machine_type_size gives 0 for them. 0xD8 and 0xDA have no size in either.
    struct {
        int code;
        int64_t size;
    } wire[] = {{0xA1, 1}, {0xE2, 2}, {0xA4, 4}, {0xE6, 8}, {0xF4, 4}, {0xB6, 8}, {0xF8, 16}, {0xB8, 16},
                {0xC4, 8}, {0xC5, 8}, {0xD8, 0}, {0xDA, 0}, {0x9B, 16}, {0x9E, 16}, {0xA8, 0}};
    for (auto &w : wire)
        EXPECT_EQ(machine_number_wire_size(w.code), w.size) << std::hex << w.code;
    EXPECT_EQ(dispatch(0x43, 0, nullptr, nullptr, nullptr), 0) << "a text code has no size";
}

TEST(NumericDispatch, SameCodeCopies)
{
    // Equal codes mean a plain copy: the count goes in as elements, 3 of 4 bytes here, and stays
    // as it was.
    Bytes src = concat({B<int32_t>(1), B<int32_t>(-2), B<int32_t>(3)});
    Bytes dst(12, 0xCC);
    int64_t count = 3;
    EXPECT_EQ(dispatch(0xE4, 0xE4, dst.data(), src.data(), &count), 0);
    EXPECT_EQ(dst, src);
    EXPECT_EQ(count, 3);

    // A long double copies 12 bytes of each 16-byte slot.
    Bytes ld(32, 0xAB);
    // Filler differs on the two sides, so each byte shows where it came from: bytes 12 to 15 of
    // both slots must still be 0xCC.
    Bytes out(32, 0xCC);
    count = 2;
    EXPECT_EQ(dispatch(0xF8, 0xF8, out.data(), ld.data(), &count), 0);
    for (int i = 0; i < 32; ++i)
        EXPECT_EQ(out[i], (i % 16) < 12 ? 0xAB : 0xCC) << i;

    // A code that is not the local one can still be copied to itself, its bytes unchanged,
    // although converting it to the local code is refused in PairsWithoutAConversion.
    Bytes foreign = {1, 2, 3, 4};
    Bytes copy(4, 0);
    count = 2;
    EXPECT_EQ(dispatch(0xA2, 0xA2, copy.data(), foreign.data(), &count), 0);
    EXPECT_EQ(copy, foreign);
}

// ---- Dispatch: machine code to machine code ----------------------------------

struct Conversion {
    int s, d;
    Bytes src;
    int64_t result;
    Bytes expected; // the destination afterwards; 0xCC bytes were not touched
};

// The expected bytes when a call must write nothing. The value has to stay the same as the fill
// used by run_conversions and run_text_cases.
Bytes untouched(size_t n) { return Bytes(n, 0xCC); }

// Runs each case on one element. The destination is as long as the expected bytes, so those must
// cover a full element of the destination code (16 bytes for a long double), or the call would
// write past the end. After a 7 the count must be 0, since no element came before the failing one.
void run_conversions(const std::vector<Conversion> &cases)
{
    for (const Conversion &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "0x" << c.s << " -> 0x" << c.d << " from " << hex(c.src));
        Bytes dst(c.expected.size(), 0xCC);
        int64_t count = 1;
        EXPECT_EQ(dispatch(c.s, c.d, dst.data(), c.src.data(), &count), c.result);
        EXPECT_EQ(count, c.result == 7 ? 0 : 1);
        EXPECT_EQ(hex(dst), hex(c.expected));
    }
}

TEST(NumericDispatch, IntegersToOtherCodes)
{
    const int64_t kMin64 = std::numeric_limits<int64_t>::min(), kMax64 = std::numeric_limits<int64_t>::max();
    // An integer out of range gives 7, yet its low bytes are still stored: 256 leaves 0 in a byte,
    // and -32769, whose low 16 bits are 0x7FFF, leaves 32767 in a short. Going to a real, lost
    // precision is no error: 16777217 becomes 16777216.0f and 2^53 + 1 becomes 2^53, both ties
    // that go to the even neighbour.
    run_conversions({
        {0xA1, 0xE2, B<uint8_t>(255), 0, B<int16_t>(255)},
        {0xA1, 0xE4, B<uint8_t>(200), 0, B<int32_t>(200)},
        {0xA1, 0xE6, B<uint8_t>(255), 0, B<int64_t>(255)},
        {0xA1, 0xF4, B<uint8_t>(255), 0, B<float>(255.0f)},
        {0xA1, 0xF6, B<uint8_t>(7), 0, B<double>(7.0)},
        {0xA1, 0xF8, B<uint8_t>(255), 0, LD(255.0L)},
        {0xE2, 0xA1, B<int16_t>(255), 0, B<uint8_t>(255)},
        {0xE2, 0xA1, B<int16_t>(256), 7, B<uint8_t>(0)},
        {0xE2, 0xA1, B<int16_t>(-1), 7, B<uint8_t>(0xFF)},
        {0xE2, 0xE4, B<int16_t>(-1), 0, B<int32_t>(-1)},
        {0xE2, 0xE6, B<int16_t>(INT16_MIN), 0, B<int64_t>(INT16_MIN)},
        {0xE2, 0xF4, B<int16_t>(-32768), 0, B<float>(-32768.0f)},
        {0xE2, 0xF6, B<int16_t>(32767), 0, B<double>(32767.0)},
        {0xE2, 0xF8, B<int16_t>(-3), 0, LD(-3.0L)},
        {0xE4, 0xA1, B<int32_t>(0), 0, B<uint8_t>(0)},
        {0xE4, 0xA1, B<int32_t>(-128), 7, B<uint8_t>(0x80)},
        {0xE4, 0xE2, B<int32_t>(32767), 0, B<int16_t>(32767)},
        {0xE4, 0xE2, B<int32_t>(-32769), 7, B<int16_t>(32767)},
        {0xE4, 0xE6, B<int32_t>(INT32_MIN), 0, B<int64_t>(INT32_MIN)},
        {0xE4, 0xF4, B<int32_t>(16777217), 0, B<float>(16777216.0f)},
        {0xE4, 0xF6, B<int32_t>(INT32_MAX), 0, B<double>(2147483647.0)},
        {0xE4, 0xF8, B<int32_t>(INT32_MIN), 0, LD(-2147483648.0L)},
        {0xE6, 0xA1, B<int64_t>(255), 0, B<uint8_t>(255)},
        {0xE6, 0xA1, B<int64_t>(256), 7, B<uint8_t>(0)},
        {0xE6, 0xA1, B<int64_t>(-1), 7, B<uint8_t>(0xFF)},
        {0xE6, 0xE2, B<int64_t>(-32768), 0, B<int16_t>(-32768)},
        {0xE6, 0xE4, B<int64_t>(2147483648LL), 7, B<int32_t>(INT32_MIN)},
        {0xE6, 0xE4, B<int64_t>(INT32_MIN), 0, B<int32_t>(INT32_MIN)},
        {0xE6, 0xF4, B<int64_t>(kMax64), 0, B<float>(9223372036854775808.0f)},
        {0xE6, 0xF6, B<int64_t>((1LL << 53) + 1), 0, B<double>(9007199254740992.0)},
        {0xE6, 0xF8, B<int64_t>(kMax64), 0, LD(9223372036854775807.0L)},
        {0xE6, 0xF8, B<int64_t>(kMin64), 0, LD(-9223372036854775808.0L)},
    });
}

TEST(NumericDispatch, RealsToIntegersRoundHalfToEven)
{
    // Rounding comes before the range check: 2147483647.4 becomes the largest int and passes,
    // while 2147483647.5 rounds to 2147483648 and gives 7. Likewise -0.5 rounds to zero and fits a
    // byte. A refused value usually still stores something, and those bytes are checked too. A
    // long double too large for a double leaves the destination alone (1e400), while 1e300, which
    // a double can hold, stores the smallest 64-bit integer.
    run_conversions({
        {0xF4, 0xE4, B<float>(2.5f), 0, B<int32_t>(2)},
        {0xF4, 0xE4, B<float>(3.5f), 0, B<int32_t>(4)},
        {0xF4, 0xA1, B<float>(255.4f), 0, B<uint8_t>(255)},
        {0xF4, 0xA1, B<float>(-0.5f), 0, B<uint8_t>(0)},
        {0xF4, 0xE2, B<float>(32767.5f), 7, B<int16_t>(INT16_MIN)},
        {0xF4, 0xE2, B<float>(kNaNF), 7, B<int16_t>(0)},
        {0xF4, 0xE6, B<float>(1e19f), 7, B<int64_t>(std::numeric_limits<int64_t>::min())},
        {0xF6, 0xE4, B<double>(-2.5), 0, B<int32_t>(-2)},
        {0xF6, 0xE4, B<double>(-3.5), 0, B<int32_t>(-4)},
        {0xF6, 0xE4, B<double>(2147483647.4), 0, B<int32_t>(INT32_MAX)},
        {0xF6, 0xE4, B<double>(2147483647.5), 7, B<int32_t>(INT32_MIN)},
        {0xF6, 0xE6, B<double>(-9223372036854775808.0), 0, B<int64_t>(std::numeric_limits<int64_t>::min())},
        {0xF6, 0xE6, B<double>(9223372036854775808.0), 7, B<int64_t>(std::numeric_limits<int64_t>::min())},
        {0xF6, 0xE6, B<double>(-0.0), 0, B<int64_t>(0)},
        {0xF6, 0xA1, B<double>(254.5), 0, B<uint8_t>(254)},
        {0xF6, 0xA1, B<double>(255.5), 7, B<uint8_t>(0)},
        {0xF6, 0xA1, B<double>(kInf), 7, B<uint8_t>(0)},
        {0xF6, 0xE2, B<double>(-kInf), 7, B<int16_t>(0)},
        {0xF8, 0xE4, LD(2.5L), 0, B<int32_t>(2)},
        {0xF8, 0xE6, LD(-1e18L), 0, B<int64_t>(-1000000000000000000LL)},
        {0xF8, 0xE6, LD(1e300L), 7, B<int64_t>(std::numeric_limits<int64_t>::min())},
        {0xF8, 0xE2, LD(1e400L), 7, untouched(2)},
        {0xF8, 0xE4, LD(-std::numeric_limits<long double>::infinity()), 7, untouched(4)},
        {0xF8, 0xE4, LD(std::numeric_limits<long double>::quiet_NaN()), 7, B<int32_t>(0)},
    });
}

TEST(NumericDispatch, RealsToReals)
{
    // Infinities carry over to a wider real but are refused with 7 by a narrower one. NaN passes
    // both ways, and a value too small for the target becomes zero without an error, such as 1e-50
    // to float.
    const long double kLdInf = std::numeric_limits<long double>::infinity();
    const long double kLdNaN = std::numeric_limits<long double>::quiet_NaN();
    // Unlike integers, a real out of range stores nothing. The limits differ by pair. To float,
    // anything above FLT_MAX is refused, even 3.4028235e38, which would round down to it. From
    // long double to double the rounded result decides: DBL_MAX + 2^969 rounds back to DBL_MAX and
    // passes, while DBL_MAX + 2^970 is exactly half a step up, rounds to infinity and gives 7.
    run_conversions({
        {0xF4, 0xF6, B<float>(0.1f), 0, B<double>(static_cast<double>(0.1f))},
        {0xF4, 0xF6, B<float>(-kInfF), 0, B<double>(-kInf)},
        {0xF4, 0xF6, B<float>(FLT_MAX), 0, B<double>(FLT_MAX)},
        {0xF4, 0xF8, B<float>(-0.0f), 0, LD(-0.0L)},
        {0xF4, 0xF8, B<float>(FLT_TRUE_MIN), 0, LD(static_cast<long double>(FLT_TRUE_MIN))},
        {0xF6, 0xF4, B<double>(1e39), 7, untouched(4)},
        {0xF6, 0xF4, B<double>(kInf), 7, untouched(4)},
        {0xF6, 0xF4, B<double>(-kInf), 7, untouched(4)},
        {0xF6, 0xF4, B<double>(3.4028235e38), 7, untouched(4)},
        {0xF6, 0xF4, B<double>(FLT_MAX), 0, B<float>(FLT_MAX)},
        {0xF6, 0xF4, B<double>(-FLT_MAX), 0, B<float>(-FLT_MAX)},
        {0xF6, 0xF4, B<double>(0.1), 0, B<float>(0.1f)},
        {0xF6, 0xF4, B<double>(-0.0), 0, B<float>(-0.0f)},
        {0xF6, 0xF4, B<double>(1e-50), 0, B<float>(0.0f)},
        {0xF6, 0xF4, B<double>(kNaN), 0, B<float>(static_cast<float>(kNaN))},
        {0xF6, 0xF8, B<double>(DBL_MAX), 0, LD(static_cast<long double>(DBL_MAX))},
        {0xF6, 0xF8, B<double>(DBL_TRUE_MIN), 0, LD(static_cast<long double>(DBL_TRUE_MIN))},
        {0xF6, 0xF8, B<double>(-kInf), 0, LD(-kLdInf)},
        {0xF8, 0xF6, LD(static_cast<long double>(DBL_MAX)), 0, B<double>(DBL_MAX)},
        {0xF8, 0xF6, LD(static_cast<long double>(DBL_MAX) + 0x1p969L), 0, B<double>(DBL_MAX)},
        {0xF8, 0xF6, LD(static_cast<long double>(DBL_MAX) + 0x1p970L), 7, untouched(8)},
        {0xF8, 0xF6, LD(LDBL_MAX), 7, untouched(8)},
        {0xF8, 0xF6, LD(kLdInf), 7, untouched(8)},
        {0xF8, 0xF6, LD(0.1L), 0, B<double>(0.1)},
        {0xF8, 0xF6, LD(1e-400L), 0, B<double>(0.0)},
        {0xF8, 0xF6, LD(kLdNaN), 0, B<double>(static_cast<double>(kLdNaN))},
        {0xF8, 0xF4, LD(1e39L), 7, untouched(4)},
        {0xF8, 0xF4, LD(static_cast<long double>(FLT_MAX)), 0, B<float>(FLT_MAX)},
        {0xF8, 0xF4, LD(1.0L / 3.0L), 0, B<float>(static_cast<float>(1.0L / 3.0L))},
    });
}

TEST(NumericDispatch, ByteOrderReversals)
{
    // The long double's 16-byte slot is reversed as a whole, so its six padding bytes come first
    // and the sign and exponent, 3F FF for 1.0, land at bytes 6 and 7.
    run_conversions({
        {0xE2, 0xA2, B<int16_t>(0x1234), 0, {0x12, 0x34}},
        {0xE4, 0xA4, B<int32_t>(0x01020304), 0, {1, 2, 3, 4}},
        {0xE6, 0xA6, B<int64_t>(0x0102030405060708), 0, {1, 2, 3, 4, 5, 6, 7, 8}},
        {0xF4, 0xB4, B<float>(1.0f), 0, {0x3F, 0x80, 0, 0}},
        {0xF6, 0xB6, B<double>(1.0), 0, {0x3F, 0xF0, 0, 0, 0, 0, 0, 0}},
        {0xF8, 0xB8, LD(1.0L), 0, {0, 0, 0, 0, 0, 0, 0x3F, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0}},
    });
    // Whatever the padding of a long double's slot holds, it goes out as zeros.
    Bytes slot = LD(-2.0L);
    // Bytes 10 to 15 of the slot become bytes 0 to 5 of the output, so any 0xEE that leaked would
    // show at the front. The C0 00 after them is the sign and exponent of -2.0.
    std::fill(slot.begin() + 10, slot.end(), 0xEE);
    Bytes big(16, 0xCC);
    int64_t count = 1;
    EXPECT_EQ(dispatch(0xF8, 0xB8, big.data(), slot.data(), &count), 0);
    EXPECT_EQ(hex(big), hex({0, 0, 0, 0, 0, 0, 0xC0, 0x00, 0x80, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(NumericDispatch, PairsWithoutAConversion)
{
    // Reversal works only from a local code to the big-endian code of the same type. Refused are
    // the way back (0xB6 to 0xF6), a change of width together with a reversal (0xE2 to 0xA4, 0xF6
    // to 0xB8), the codes with no local counterpart, and text to text. A refusal must leave the
    // destination alone.
    const int pairs[][2] = {{0xA1, 0xA2}, {0xE2, 0xA4}, {0xA2, 0xE2}, {0xF6, 0xB4}, {0xC4, 0xE6},
                            {0xE6, 0xC4}, {0xE6, 0xC5}, {0xF6, 0xD8}, {0xB6, 0xF6}, {0xF8, 0x9E},
                            {0xF6, 0xB8}, {0xE4, 0xB4}, {0x2A, 0x2B}};
    for (auto &p : pairs) {
        Bytes src(16, 0x11), dst(16, 0xCC);
        int64_t count = 1;
        EXPECT_EQ(dispatch(p[0], p[1], dst.data(), src.data(), &count), -1) << std::hex << p[0] << " " << p[1];
        EXPECT_EQ(dst, untouched(16));
    }
}

TEST(NumericDispatch, ArraysStopAtTheFirstFailingElement)
{
    // The count comes back as 2, the elements converted before 70000 failed. That element still
    // stores its low 16 bits, 70000 - 65536 = 4464, and the two after it are not reached, so the
    // last 4 bytes stay as they were.
    Bytes ints = concat({B<int32_t>(1), B<int32_t>(-2), B<int32_t>(70000), B<int32_t>(4), B<int32_t>(5)});
    Bytes shorts(10, 0xCC);
    int64_t count = 5;
    EXPECT_EQ(dispatch(0xE4, 0xE2, shorts.data(), ints.data(), &count), 7);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(hex(shorts), hex(concat({B<int16_t>(1), B<int16_t>(-2), B<int16_t>(4464), untouched(4)})))
        << "the failing element's truncated value is stored";

    // With reals the failing element stores nothing, so all 8 bytes from the third float on remain
    // untouched, not just those past it.
    Bytes doubles = concat({B<double>(1.5), B<double>(-2.0), B<double>(1e39), B<double>(4.0)});
    Bytes floats(16, 0xCC);
    count = 4;
    EXPECT_EQ(dispatch(0xF6, 0xF4, floats.data(), doubles.data(), &count), 7);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(hex(floats), hex(concat({B<float>(1.5f), B<float>(-2.0f), untouched(8)})));

    // The source advances by 16 bytes and the destination by 8. A wrong step on either side would
    // spoil the second and third values.
    Bytes lds = concat({LD(1.0L), LD(-0.5L), LD(3e300L)});
    Bytes out(24, 0xCC);
    count = 3;
    EXPECT_EQ(dispatch(0xF8, 0xF6, out.data(), lds.data(), &count), 0);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(hex(out), hex(concat({B<double>(1.0), B<double>(-0.5), B<double>(3e300)})));

    // Each element is reversed within its own 8 bytes; the order of the elements stays.
    Bytes longs = concat({B<int64_t>(1), B<int64_t>(0x0102030405060708)});
    Bytes big(16, 0xCC);
    count = 2;
    EXPECT_EQ(dispatch(0xE6, 0xA6, big.data(), longs.data(), &count), 0);
    EXPECT_EQ(hex(big), hex({0, 0, 0, 0, 0, 0, 0, 1, 1, 2, 3, 4, 5, 6, 7, 8}));

    // A count of zero is a success that does nothing, but a missing count is refused with -1. Only
    // the size query and selector 0 are called without one here.
    count = 0;
    EXPECT_EQ(dispatch(0xE4, 0xE2, shorts.data(), ints.data(), &count), 0);
    EXPECT_EQ(dispatch(0xE4, 0xE2, shorts.data(), ints.data(), nullptr), -1);
}

TEST(MachineNumbers, RoundingAndByteOrderHelpers)
{
    // 4503599627370497 is 2^52 + 1, where a double has no fraction bits left. Such values must
    // come back exactly; rounding by adding a half could move them to a neighbour. The comparison
    // uses ==, so the sign of a zero result is not checked.
    struct {
        double x, r;
    } rounding[] = {{2.5, 2}, {3.5, 4}, {-2.5, -2}, {-3.5, -4}, {0.5, 0}, {1.5, 2}, {2.4999, 2},
                    {-0.4, 0}, {1e300, 1e300}, {4503599627370497.0, 4503599627370497.0}};
    for (auto &c : rounding)
        EXPECT_EQ(round_half_even(c.x), c.r) << c.x;
    EXPECT_TRUE(std::isnan(round_half_even(kNaN)));
    EXPECT_EQ(round_half_even(-kInf), -kInf);

    // These helpers follow the count rule of dispatch: 0.5, 1.5 and 2.5 become 0, 2 and 2, then
    // 300 does not fit a byte, so the result is 7 with a count of 3.
    double reals[] = {0.5, 1.5, 2.5, 300.0};
    uint8_t bytes[4] = {9, 9, 9, 9};
    int64_t count = 4;
    EXPECT_EQ(reals_to_integers8(bytes, reals, &count), 7);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(bytes[0], 0);
    EXPECT_EQ(bytes[1], 2);
    EXPECT_EQ(bytes[2], 2);
    int64_t wide[4];
    count = 3;
    EXPECT_EQ(reals_to_integers64(wide, reals, &count), 0);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(wide[2], 2);
    int16_t shorts[1];
    double big = 40000;
    count = 1;
    EXPECT_EQ(reals_to_integers16(shorts, &big, &count), 7);
    int32_t ints[1];
    // The count has to be set again, because the refused short conversion above has lowered it.
    // The same 40000 is too large for 16 bits but fits in 32.
    count = 1;
    EXPECT_EQ(reals_to_integers32(ints, &big, &count), 0);
    EXPECT_EQ(ints[0], 40000);

    unsigned char b[3] = {1, 2, 3};
    // Reverses in place, with the middle byte of an odd length staying put. A null pointer is
    // accepted below and does nothing.
    reverse_bytes(b, 3);
    EXPECT_EQ(b[0], 3);
    EXPECT_EQ(b[2], 1);
    reverse_bytes(nullptr, 3);
    int32_t v = 0x01020304, w = 0;
    int64_t size = 0;
    // Only size and byte order count, not the kind of number: equal sizes give 1, with the bytes
    // reversed when the orders differ and copied when they agree. 0xE4 to 0xA6 is refused because
    // 4 bytes cannot become 8, and a null source is refused as well.
    EXPECT_EQ(convert_byte_order(0xE4, &v, 0xA4, &w, &size), 1);
    EXPECT_EQ(size, 4);
    EXPECT_EQ(w, 0x04030201);
    EXPECT_EQ(convert_byte_order(0xE4, &v, 0xB4, &w, &size), 1) << "both sizes 4, one order each";
    EXPECT_EQ(convert_byte_order(0xE4, &v, 0xE4, &w, &size), 1);
    EXPECT_EQ(w, v);
    EXPECT_EQ(convert_byte_order(0xE4, &v, 0xA6, &w, &size), -1);
    EXPECT_EQ(convert_byte_order(0xE4, nullptr, 0xA4, &w, &size), -1);
}

// ---- Dispatch: text to machine numbers ----------------------------------------

struct TextCase {
    int s, d;
    // Passed with its length as the count, so the end of the text is set by the count and not by a
    // NUL.
    std::string text;
    int64_t result;
    Bytes expected; // the destination afterwards
    int64_t count;  // *count afterwards
};

// The count goes in as the length of the text and comes out as the characters used, so a number
// followed by other text reports where it ended. The 16-byte destination fits the widest code;
// only as many bytes as the case expects are compared, and none when the case gives no bytes.
void run_text_cases(const std::vector<TextCase> &cases)
{
    for (const TextCase &c : cases) {
        SCOPED_TRACE(testing::Message() << "'" << c.text << "' as " << static_cast<char>(c.s) << " into 0x"
                                        << std::hex << c.d);
        Bytes dst(16, 0xCC);
        int64_t count = static_cast<int64_t>(c.text.size());
        EXPECT_EQ(dispatch(c.s, c.d, dst.data(), c.text.data(), &count), c.result);
        EXPECT_EQ(count, c.count);
        if (!c.expected.empty()) {
            EXPECT_EQ(hex(Bytes(dst.begin(), dst.begin() + static_cast<long>(c.expected.size()))), hex(c.expected));
        }
    }
}

TEST(NumberText, IntegerTextIntoIntegers)
{
    // Digits are taken while the value still fits: 32768 into a short stops after four characters
    // with 3276 stored and gives 7. Text after the number ends it without error. Empty text reads
    // as 0 with success, but a lone sign, blanks or a letter give 2. A byte takes a minus sign and
    // wraps: -100 stores 256 - 100 = 156. For a code that cannot be read into, the count stays as
    // given.
    run_text_cases({
        {'+', 0xE2, "32767", 0, B<int16_t>(32767), 5},
        {'+', 0xE2, "32768", 7, B<int16_t>(3276), 4},
        {'+', 0xE2, "-32768", 0, B<int16_t>(-32768), 6},
        {'+', 0xE2, "-32769", 7, B<int16_t>(-3276), 5},
        {'+', 0xE2, "  +12", 0, B<int16_t>(12), 5},
        {'I', 0xE2, "12x", 0, B<int16_t>(12), 2},
        {'+', 0xE2, "x12", 2, B<int16_t>(0), 0},
        {'+', 0xE2, "", 0, B<int16_t>(0), 0},
        {'+', 0xE2, "-", 2, B<int16_t>(0), 0},
        {'+', 0xE2, "   ", 2, B<int16_t>(0), 0},
        {'+', 0xA1, "200", 0, B<uint8_t>(200), 3},
        {'+', 0xA1, "-100", 0, B<uint8_t>(156), 4},
        {'+', 0xA1, "300", 7, B<uint8_t>(30), 2},
        {'+', 0xA1, "-9", 0, B<uint8_t>(247), 2},
        {'+', 0xE4, "2147483647", 0, B<int32_t>(INT32_MAX), 10},
        {'+', 0xE4, "-2147483648", 0, B<int32_t>(INT32_MIN), 11},
        {'+', 0xE4, "2147483648", 7, B<int32_t>(214748364), 9},
        {'+', 0xE4, "12345678901", 7, B<int32_t>(1234567890), 10},
        {'+', 0xE6, "9223372036854775807", 0, B<int64_t>(std::numeric_limits<int64_t>::max()), 19},
        {'+', 0xE6, "-9223372036854775808", 0, B<int64_t>(std::numeric_limits<int64_t>::min()), 20},
        {'+', 0xE6, "9223372036854775808", 7, B<int64_t>(922337203685477580LL), 18},
        {'+', 0xE6, "12345678901", 0, B<int64_t>(12345678901LL), 11},
        {'+', 0xA2, "12", -1, {}, 2},
    });
}

TEST(NumberText, RealTextIntoIntegers)
{
    // The text is read as a real and then rounded to even, so 2.5 gives 2 and 255.5 is too large
    // for a byte. The mark *^ is an exponent: 1.5*^3 is 1500. A number out of range still reports
    // its length, and abc leaves the count at 3.
    run_text_cases({
        {'*', 0xE4, "2.5", 0, B<int32_t>(2), 3},
        {'*', 0xE4, "3.5", 0, B<int32_t>(4), 3},
        {'R', 0xE4, "-2.5", 0, B<int32_t>(-2), 4},
        {'*', 0xE4, "1e10", 7, {}, 4},
        {'*', 0xA1, "255.5", 7, {}, 5},
        {'*', 0xA1, "254.5", 0, B<uint8_t>(254), 5},
        {'*', 0xE2, "1.5*^3", 0, B<int16_t>(1500), 6},
        {'*', 0xE6, "-4.5e15", 0, B<int64_t>(-4500000000000000LL), 7},
        {'*', 0xE4, "inf", 7, {}, 3},
        {'*', 0xE4, "abc", 2, {}, 3},
        {'*', 0xE4, "7 apples", 0, B<int32_t>(7), 1},
    });
}

TEST(NumberText, RealTextIntoReals)
{
    const long double kLdInf = std::numeric_limits<long double>::infinity();
    auto u64 = [](uint64_t v) { return B<uint64_t>(v); };
    auto u32 = [](uint32_t v) { return B<uint32_t>(v); };
    // The quiet NaN in its 16-byte slot: mantissa, then 0x7FFF as sign and exponent, then zeros.
    // Text with a minus sign gives these same bytes for a long double, whereas for double and
    // float the minus sets the sign bit.
    Bytes ld_nan = concat({B<uint64_t>(0xC000000000000000ull), B<uint32_t>(0x7FFF), B<uint32_t>(0)});
    // An infinite long double has the top mantissa bit set, unlike a double, whose mantissa is all
    // zero. The minus form differs only in the sign bit, which turns 0x7FFF into 0xFFFF.
    Bytes ld_inf = concat({B<uint64_t>(0x8000000000000000ull), B<uint16_t>(0x7FFF), Bytes(6, 0)});
    Bytes ld_minus_inf = concat({B<uint64_t>(0x8000000000000000ull), B<uint16_t>(0xFFFF), Bytes(6, 0)});
    // Any case of inf and nan is taken, but of +Infinity only the first 4 characters. A backquote
    // and the digits after it are skipped, so 1.5`20*^3 is 1500. Overflow gives 7 and stores
    // nothing; underflow gives zero and success. The limit is that of the target: 1e999 fails for
    // a double and passes for a long double. 3.4028235e38 is accepted as a float here, although
    // the double of that value is refused in RealsToReals, so text must not be narrowed by that
    // conversion.
    run_text_cases({
        {'*', 0xF6, "1.5*^3", 0, B<double>(1500.0), 6},
        {'*', 0xF6, "1.5`20*^3", 0, B<double>(1500.0), 9},
        {'*', 0xF6, "2*^-3", 0, B<double>(0.002), 5},
        {'*', 0xF6, "INF", 0, u64(0x7FF0000000000000ull), 3},
        {'*', 0xF6, "-iNf", 0, u64(0xFFF0000000000000ull), 4},
        {'*', 0xF6, "+Infinity", 0, u64(0x7FF0000000000000ull), 4},
        {'*', 0xF6, "nan", 0, u64(0x7FF8000000000000ull), 3},
        {'*', 0xF6, "-NaN", 0, u64(0xFFF8000000000000ull), 4},
        {'*', 0xF6, "in", 2, untouched(8), 0},
        {'*', 0xF6, "-xyz", 2, untouched(8), 0},
        {'*', 0xF6, "1e999", 7, untouched(8), 5},
        {'*', 0xF6, "-1e999", 7, untouched(8), 6},
        {'*', 0xF6, "1e-999", 0, B<double>(0.0), 6},
        {'*', 0xF6, "12abc", 0, B<double>(12.0), 2},
        {'*', 0xF6, "", 0, B<double>(0.0), 0},
        {'*', 0xF6, "0.1", 0, B<double>(0.1), 3},
        {'*', 0xF6, "E5", 2, untouched(8), 2},
        {'*', 0xF4, "1e39", 7, untouched(4), 4},
        {'*', 0xF4, "3.4028235e38", 0, B<float>(FLT_MAX), 12},
        {'*', 0xF4, "0.1", 0, B<float>(0.1f), 3},
        {'*', 0xF4, "1e-50", 0, B<float>(0.0f), 5},
        {'*', 0xF4, "Inf", 0, u32(0x7F800000u), 3},
        {'*', 0xF4, "-inf", 0, u32(0xFF800000u), 4},
        {'*', 0xF4, "NAN", 0, u32(0x7FC00000u), 3},
        {'*', 0xF4, "-nan", 0, u32(0xFFC00000u), 4},
        {'*', 0xF8, "", 0, LD(0.0L), 0},
        {'*', 0xF8, "0.1", 0, LD(0.1L), 3},
        {'*', 0xF8, "1e999", 0, LD(1e999L), 5},
        {'*', 0xF8, "1e5000", 7, untouched(16), 6},
        {'*', 0xF8, "-1e5000", 7, untouched(16), 7},
        {'*', 0xF8, "1.5*^3", 0, LD(1500.0L), 6},
        {'*', 0xF8, "12abc", 0, LD(12.0L), 2},
        {'*', 0xF8, "inf", 0, ld_inf, 3},
        {'*', 0xF8, "-INF", 0, ld_minus_inf, 4},
        {'*', 0xF8, "nan", 0, ld_nan, 3},
        {'*', 0xF8, "-nan", 0, ld_nan, 4},
        {'*', 0xF8, "x", 2, untouched(16), 0},
        {'*', 0xB6, "1.0", -1, untouched(8), 3},
        {'*', 0xD8, "1.0", -1, untouched(16), 3},
    });
    // Checks the hand-written bytes against a real infinity, so that the cases above do not rest
    // on a mistyped pattern.
    EXPECT_EQ(LD(-kLdInf), ld_minus_inf);
}

TEST(NumberText, ExponentMarkRewrite)
{
    // The number runs up to the first blank or the given length. A backquote before the mark is
    // dropped with the digits after it, and *^ becomes E, so 1.5`20*^10 gives 1.5E10. A backquote
    // after the mark is kept. In the last case the length 4 must stop the reading before the X
    // characters, since the text goes on past it.
    struct {
        std::string text;
        int64_t length;
        const char *c_form;
    } cases[] = {
        {"2*^-3", 5, "2E-3"},
        {"1.5`20*^10", 10, "1.5E10"},
        {"3*^2 tail", 9, "3E2"},
        {"12 3*^4", 7, "12"},
        {"1*^", 3, "1E"},
        {"`5*^2", 5, "E2"},
        {"1*^2`3", 6, "1E2`3"},
        {"7", 1, "7"},
        {"5*^2XXXX", 4, "5E2"},
    };
    for (auto &c : cases) {
        char *r = ConvertZephrinBignumbToCForm(c.text.c_str(), c.length);
        ASSERT_NE(r, nullptr);
        EXPECT_STREQ(r, c.c_form) << c.text;
        // The result is a new string that the caller owns and must free with this function.
        qxstd_clib_deallocator(r);
    }
}

TEST(NumberText, TextHelpers)
{
    // At most the given number of characters count, so the tail of INFinity is ignored. With a
    // limit of 5 the comparison of ab and AB must stop at their common end instead of reading on.
    EXPECT_EQ(compare_nocase_n("INFinity", "inf", 3), 0);
    EXPECT_NE(compare_nocase_n("ab", "abc", 3), 0);
    EXPECT_EQ(compare_nocase_n("ab", "AB", 5), 0);
    EXPECT_NE(compare_nocase_n("nan", "NAX", 3), 0);
    // The largest value has 20 digits, so 21 bytes with the NUL are just enough. The function is
    // given the end of the buffer, writes backwards and returns the first digit, which here must
    // be the start of the buffer.
    char buffer[21];
    char *first = unsigned_to_decimal(UINT64_MAX, buffer + 21);
    EXPECT_EQ(first, buffer);
    EXPECT_STREQ(first, "18446744073709551615");
    EXPECT_STREQ(unsigned_to_decimal(0, buffer + 21), "0");

    // The length says 25 but the text has 23 characters: reading must stop at its end and set the
    // length to 23. The expected value is worked out in unsigned arithmetic, which wraps modulo
    // 2^64 in the same way.
    int64_t length = 25, err = -1;
    EXPECT_EQ(parse_integer_text("12345678901234567890123", &length, 0, 0, &err), static_cast<int64_t>(12345678901234567890ull * 1000 + 123))
        << "unchecked reading wraps instead of overflowing";
    EXPECT_EQ(length, 23);
    EXPECT_EQ(err, 0);
}

// ---- Dispatch: machine numbers as text ------------------------------------------

std::string int_text(int code, const Bytes &value, int64_t size, int64_t *count_out = nullptr, int64_t *offset_out = nullptr)
{
    // Eight spare bytes follow the size given to the call, so byte 0 can be read even when the
    // size is tiny.
    std::vector<char> buffer(static_cast<size_t>(size) + 8, '#');
    int64_t count = size;
    int64_t r = dispatch(code, '+', buffer.data(), value.data(), &count);
    // Handed out before the result is looked at, so that a test can check the count after a
    // refusal too.
    if (count_out)
        *count_out = count;
    // A failure comes back as its code in angle brackets, such as <-1>, which cannot be mistaken
    // for a number, so callers need just one string comparison.
    if (r != 0)
        return "<" + std::to_string(r) + ">";
    // Byte 0 holds the offset at which the digits begin, and the count is their length without the
    // NUL. Being one byte, the offset cannot exceed 255.
    int64_t offset = static_cast<unsigned char>(buffer[0]);
    if (offset_out)
        *offset_out = offset;
    EXPECT_EQ(buffer[static_cast<size_t>(offset + count)], '\0');
    return std::string(buffer.data() + offset, static_cast<size_t>(count));
}

// Like int_text, but real text is written from the front: byte 0 is 1 and the characters start
// right behind it. The buffer has no spare bytes, so its size is exactly what the call was told.
std::string real_text(int code, const Bytes &value, int64_t size = 128)
{
    std::vector<char> buffer(static_cast<size_t>(size), '#');
    int64_t count = size;
    int64_t r = dispatch(code, '*', buffer.data(), value.data(), &count);
    if (r != 0)
        return "<" + std::to_string(r) + ">";
    EXPECT_EQ(buffer[0], 1);
    EXPECT_EQ(buffer[static_cast<size_t>(count) + 1], '\0');
    return std::string(buffer.data() + 1, static_cast<size_t>(count));
}

TEST(NumberText, IntegersAsTextAreRightAligned)
{
    // The NUL goes in the last byte, 127, and the digits end just before it, so -5 takes bytes 125
    // and 126 and byte 0 says 125.
    std::vector<char> buffer(128, '#');
    int32_t minus_five = -5;
    int64_t count = 128;
    EXPECT_EQ(dispatch(0xE4, '+', buffer.data(), &minus_five, &count), 0);
    EXPECT_EQ(buffer[0], 125);
    EXPECT_EQ(buffer[125], '-');
    EXPECT_EQ(buffer[126], '5');
    EXPECT_EQ(buffer[127], '\0');
    EXPECT_EQ(count, 2);

    EXPECT_EQ(int_text(0xE6, B<int64_t>(std::numeric_limits<int64_t>::min()), 128), "-9223372036854775808");
    EXPECT_EQ(int_text(0xE6, B<int64_t>(std::numeric_limits<int64_t>::max()), 22), "9223372036854775807");
    // The longest case: the offset byte, 20 characters and the NUL fill all 22 bytes.
    EXPECT_EQ(int_text(0xE6, B<int64_t>(std::numeric_limits<int64_t>::min()), 22), "-9223372036854775808");
    EXPECT_EQ(int_text(0xA1, B<uint8_t>(255), 128), "255");
    EXPECT_EQ(int_text(0xE2, B<int16_t>(-32768), 128), "-32768");
    EXPECT_EQ(int_text(0xE4, B<int32_t>(0), 128), "0");
    int64_t offset = 0, n = 0;
    EXPECT_EQ(int_text(0xE4, B<int32_t>(42), 300, &n, &offset), "42");
    // Of the 300 bytes offered, the NUL goes to byte 254 and 42 to bytes 252 and 253. Without the
    // limit the offset would not fit in byte 0.
    EXPECT_EQ(offset, 252) << "at most 255 bytes are used";
    EXPECT_EQ(int_text(0xE4, B<int32_t>(-5), 4), "-5");
    // -5 needs four bytes: offset, two characters and NUL. With three the call refuses and sets
    // the count to 0.
    EXPECT_EQ(int_text(0xE4, B<int32_t>(-5), 3, &n), "<-1>");
    EXPECT_EQ(n, 0);
    EXPECT_EQ(int_text(0xA4, B<int32_t>(1), 128), "<-1>") << "only local codes are written as text";
}

TEST(NumberText, RealsAsText)
{
    // A double is written with up to 17 significant digits, a float with 9 and a long double with
    // 20, trailing zeros dropped, so 1.5 stays short while 1e300 shows its last digit. Infinity is
    // in capitals for float and double but in small letters for long double, and the sign of a NaN
    // is not written.
    struct {
        int code;
        Bytes value;
        const char *text;
    } cases[] = {
        {0xF6, B<double>(0.1), "0.10000000000000001"},
        {0xF4, B<float>(0.1f), "0.100000001"},
        {0xF6, B<double>(kInf), "INF"},
        {0xF6, B<double>(-kInf), "-INF"},
        {0xF6, B<double>(kNaN), "NAN"},
        {0xF6, B<double>(-kNaN), "NAN"},
        {0xF4, B<float>(-kInfF), "-INF"},
        {0xF4, B<float>(kNaNF), "NAN"},
        {0xF6, B<double>(1e300), "1.0000000000000001e+300"},
        {0xF6, B<double>(-0.0), "-0"},
        {0xF6, B<double>(1.5), "1.5"},
        {0xF4, B<float>(FLT_MAX), "3.40282347e+38"},
        {0xF8, LD(1.5L), "1.5"},
        {0xF8, LD(1.0L / 3.0L), "0.33333333333333333334"},
        {0xF8, LD(std::numeric_limits<long double>::infinity()), "inf"},
    };
    for (auto &c : cases)
        EXPECT_EQ(real_text(c.code, c.value), c.text) << c.text;
    EXPECT_EQ(real_text(0xF6, B<double>(0.1), 19), "<-1>") << "19 characters need 21 bytes";
    EXPECT_EQ(real_text(0xF6, B<double>(0.1), 21), "0.10000000000000001");
    // A size of 1 has room for the offset byte alone, so the call must refuse it before writing
    // any text.
    EXPECT_EQ(real_text(0xF6, B<double>(0.1), 1), "<-1>");
    EXPECT_EQ(real_text(0xB6, B<double>(0.1)), "<-1>");
}

// Every double written with 17 digits (and every float with 9) reads back
// to the same bits.
void expect_reals_round_trip()
{
    // Takes in the largest, smallest normal and smallest denormal values and both zeros. Bits are
    // compared, so a lost minus sign on zero fails.
    const double doubles[] = {0.1, 1.0 / 3.0, -2.5, DBL_MAX, -DBL_MAX, DBL_MIN, DBL_TRUE_MIN, -0.0, 0.0,
                              123456789.123456789, 1e-300, 9007199254740993.0, 6.02214076e23};
    for (double d : doubles) {
        std::string text = real_text(0xF6, B<double>(d));
        Bytes back(8, 0xCC);
        int64_t count = static_cast<int64_t>(text.size());
        EXPECT_EQ(dispatch('*', 0xF6, back.data(), text.data(), &count), 0) << text;
        // The reader must use up the whole text; stopping early could still give the right bits if
        // the digits left over did not matter.
        EXPECT_EQ(count, static_cast<int64_t>(text.size())) << text;
        EXPECT_EQ(hex(back), hex(B<double>(d))) << text;
    }
    const float floats[] = {0.1f, 1.0f / 3.0f, FLT_MAX, FLT_MIN, FLT_TRUE_MIN, -0.0f, 16777217.0f, 3.14159265f};
    for (float f : floats) {
        std::string text = real_text(0xF4, B<float>(f));
        Bytes back(4, 0xCC);
        int64_t count = static_cast<int64_t>(text.size());
        EXPECT_EQ(dispatch('*', 0xF4, back.data(), text.data(), &count), 0) << text;
        EXPECT_EQ(hex(back), hex(B<float>(f))) << text;
    }
    // Only values that 20 digits give exactly. A 64-bit mantissa can need 21 digits, so an
    // arbitrary long double, such as a third, might not come back to the same bits.
    const long double exact[] = {1.5L, -0.25L, 1e20L, 12345678901234567890.0L};
    for (long double v : exact) {
        std::string text = real_text(0xF8, LD(v));
        Bytes back(16, 0xCC);
        int64_t count = static_cast<int64_t>(text.size());
        EXPECT_EQ(dispatch('*', 0xF8, back.data(), text.data(), &count), 0) << text;
        EXPECT_EQ(hex(back), hex(LD(v))) << text;
    }
    // Integer text round trips too.
    const int64_t ints[] = {0, -1, 42, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()};
    // The smallest value matters most: its magnitude has no positive 64-bit form, so both printing
    // and reading have to deal with the sign separately.
    for (int64_t v : ints) {
        std::string text = int_text(0xE6, B<int64_t>(v), 128);
        Bytes back(8, 0xCC);
        int64_t count = static_cast<int64_t>(text.size());
        EXPECT_EQ(dispatch('+', 0xE6, back.data(), text.data(), &count), 0) << text;
        EXPECT_EQ(hex(back), hex(B<int64_t>(v))) << text;
    }
}

// The checks sit in a function of their own because the next test runs them again under another
// locale.
TEST(NumberText, RealsRoundTripThroughText) { expect_reals_round_trip(); }

TEST(NumberText, TextIgnoresACommaDecimalLocale)
{
    // The locale and the environment belong to the whole process, so they are changed in a child
    // and the other tests keep their own.
    auto result = testsupport::run_in_child(
        [] {
            // The process id keeps runs that happen at the same time out of each other's
            // directory.
            std::string dir = "/tmp/qx_locale_" + std::to_string(getpid());
            std::string command = "mkdir -p " + dir + " && localedef -i de_DE -f UTF-8 " + dir + "/de_DE.UTF-8 >/dev/null 2>&1";
            int made = std::system(command.c_str());
            // Has to come before setlocale, which looks for the freshly built locale in this
            // directory.
            setenv("LOCPATH", dir.c_str(), 1);
            const char *set = made == 0 ? std::setlocale(LC_ALL, "de_DE.UTF-8") : nullptr;
            // Covers both a failed localedef and a locale that would not load. The directory is
            // removed here too, and 77 tells the parent to skip, not to fail.
            if (!set) {
                std::system(("rm -rf " + dir).c_str());
                return 77; // no comma locale on this machine
            }
            char probe[16];
            // Proves that the C library now writes a comma. Without this the checks below could
            // pass simply because the locale had no effect.
            std::snprintf(probe, sizeof probe, "%g", 1.5);
            EXPECT_STREQ(probe, "1,5") << "the locale is in force";
            expect_reals_round_trip();
            EXPECT_EQ(real_text(0xF6, B<double>(1.5)), "1.5");
            EXPECT_EQ(real_text(0xF8, LD(2.25L)), "2.25");
            // Reading must take the point as the decimal mark, and the comma must not become one:
            // 1,5 stops after one character with the value 1.
            run_text_cases({
                {'*', 0xF6, "1.5", 0, B<double>(1.5), 3},
                {'*', 0xF4, "0.5", 0, B<float>(0.5f), 3},
                {'*', 0xF8, "2.25", 0, LD(2.25L), 4},
                {'*', 0xE4, "2.5", 0, B<int32_t>(2), 3},
                {'*', 0xF6, "1,5", 0, B<double>(1.0), 1},
            });
            std::system(("rm -rf " + dir).c_str());
            // Failed expectations are recorded only in the child's memory, so they have to be
            // passed on through the exit code.
            return ::testing::Test::HasFailure() ? 1 : 0;
        },
        120000);
    // Looked at before the general check, since 77 is not a success code and means only that this
    // machine could not build the locale.
    if (result.exited() && result.exit_code() == 77)
        GTEST_SKIP() << "no comma-decimal locale could be made";
    EXPECT_CHILD_OK(result);
}

} // namespace
