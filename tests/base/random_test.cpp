/*
 * Runs the qxrandom generator through its C functions: making it with an allocate and release
 * pair, drawing integers, and drawing strings. The tests that only draw hold the generator in a
 * guard which destroys it at the end of the scope, while the memory tests pass the counting
 * allocator and expect its live count to be back at zero. Strings are handed back to the generator
 * that made them before it is destroyed.
 */
#include "base/random.h"
#include "support/alloc.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

namespace {

// Eight digits and 24 letters, 32 characters in all; 0, 1, l and o are left out. One draw is
// therefore a digit with chance 8/32.
const std::string kAlphabet = "23456789abcdefghijkmnpqrstuvwxyz";

struct Generator {
    qxrandom *g = qxrandom_new(qxstd_clib_allocator, qxstd_clib_deallocator);
    ~Generator() { qxrandom_destroy(g); }
};

TEST(RandomGenerator, NewRefusesMissingFunctions)
{
    EXPECT_EQ(qxrandom_new(nullptr, qxstd_clib_deallocator), nullptr);
    EXPECT_EQ(qxrandom_new(qxstd_clib_allocator, nullptr), nullptr);
    // Makes the first allocation after the reset fail, so the constructor gets no memory for its
    // record. The plain reset below lifts this again for later tests.
    testsupport::reset_alloc(1);
    EXPECT_EQ(qxrandom_new(testsupport::test_allocate, testsupport::test_release), nullptr);
    testsupport::reset_alloc();
}

TEST(RandomGenerator, CallerStorageIsNotReleased)
{
    testsupport::reset_alloc();
    // A char array has no alignment of its own, so alignas is needed before a qxrandom may live in
    // it.
    alignas(qxrandom) unsigned char storage[sizeof(qxrandom)];
    qxrandom *g = qxrandom_initialize(storage, testsupport::test_allocate, testsupport::test_release);
    ASSERT_EQ(static_cast<void *>(g), static_cast<void *>(storage));
    EXPECT_EQ(g->caller_memory, 1);
    qxrandom_destroy(g);
    EXPECT_EQ(testsupport::alloc_stats().live, 0);
    EXPECT_EQ(qxrandom_initialize(nullptr, qxstd_clib_allocator, qxstd_clib_deallocator), nullptr);
    EXPECT_EQ(qxrandom_initialize(storage, nullptr, qxstd_clib_deallocator), nullptr);
}

TEST(RandomGenerator, NullGeneratorAnswersMinusOne)
{
    EXPECT_EQ(qxrandom_integer(nullptr), -1);
    EXPECT_EQ(qxrandom_integer_range(nullptr, 0, 10), -1);
    EXPECT_EQ(qxrandom_ascii_string(nullptr, 5), nullptr);
    qxrandom_destroy(nullptr);
    qxrandom_destroy_ascii_string(nullptr, nullptr);
}

TEST(RandomGenerator, RangeStaysWithinBounds)
{
    Generator gen;
    EXPECT_EQ(qxrandom_integer_range(gen.g, 5, 5), 5);
    for (int i = 0; i < 2000; i++) {
        int v = qxrandom_integer_range(gen.g, 0, 10);
        ASSERT_GE(v, 0);
        ASSERT_LE(v, 10);
        // The bounds may come in either order: 10, 0 means the same closed interval as 0, 10.
        int r = qxrandom_integer_range(gen.g, 10, 0);
        ASSERT_GE(r, 0);
        ASSERT_LE(r, 10);
        ASSERT_GE(qxrandom_integer(gen.g), 0);
    }
}

TEST(RandomNames, OnlyAlphabetCharacters)
{
    Generator gen;
    char *text = qxrandom_ascii_string(gen.g, 1000);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::strlen(text), 1000u);
    std::set<char> seen;
    for (int i = 0; i < 1000; i++) {
        ASSERT_NE(kAlphabet.find(text[i]), std::string::npos) << "character " << text[i];
        seen.insert(text[i]);
    }
    // 1000 draws from 32 characters miss one only with negligible chance.
    EXPECT_EQ(seen.size(), kAlphabet.size());
    qxrandom_destroy_ascii_string(gen.g, text);
}

TEST(RandomNames, NoDigitOnlyNamesAndNoRepeats)
{
    // Single characters come out as digits a quarter of the time: the
    // generator must redraw those, or a name would read as a process id.
    Generator gen;
    std::set<std::string> names;
    for (int i = 0; i < 400; i++) {
        char *one = qxrandom_ascii_string(gen.g, 1);
        ASSERT_NE(one, nullptr);
        EXPECT_FALSE(one[0] >= '2' && one[0] <= '9') << one;
        qxrandom_destroy_ascii_string(gen.g, one);
        // Six characters give about 32^6, or 1.07 thousand million, names. Among 400 of them there
        // are 79800 pairs, so a chance repeat is expected in fewer than one run in ten thousand.
        char *six = qxrandom_ascii_string(gen.g, 6);
        names.insert(six);
        qxrandom_destroy_ascii_string(gen.g, six);
    }
    EXPECT_EQ(names.size(), 400u);
}

TEST(RandomNames, NamesDoNotFollowTheSeed)
{
    // Names are not drawn from rand(): the same seed gives different names.
    Generator gen;
    std::srand(42);
    char *first = qxrandom_ascii_string(gen.g, 11);
    std::srand(42);
    char *second = qxrandom_ascii_string(gen.g, 11);
    EXPECT_STRNE(first, second);
    qxrandom_destroy_ascii_string(gen.g, first);
    qxrandom_destroy_ascii_string(gen.g, second);
}

TEST(RandomNames, EmptyNegativeAndNoMemory)
{
    testsupport::reset_alloc();
    qxrandom *g = qxrandom_new(testsupport::test_allocate, testsupport::test_release);
    char *empty = qxrandom_ascii_string(g, 0);
    ASSERT_NE(empty, nullptr);
    EXPECT_STREQ(empty, "");
    qxrandom_destroy_ascii_string(g, empty);
    EXPECT_EQ(qxrandom_ascii_string(g, -1), nullptr);
    // Counting from the calls made so far aims the failure at the very next allocation, whatever
    // the generator has used before.
    testsupport::alloc_stats().fail_at = testsupport::alloc_stats().calls + 1;
    EXPECT_EQ(qxrandom_ascii_string(g, 8), nullptr);
    testsupport::alloc_stats().fail_at = 0;
    qxrandom_destroy(g);
    EXPECT_EQ(testsupport::alloc_stats().live, 0);
}

} // namespace
