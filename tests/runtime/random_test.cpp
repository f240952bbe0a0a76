/*
 * Checks that the random strings and integers are a fixed function of the C library's rand(). The
 * tests seed with srand, note what rand() gives, seed again with the same value and compare what
 * the class draws from the identical sequence, so no generator's own numbers are written down. The
 * rest covers refused and failed allocations, the bounds of a range and the seeding flag.
 */
#include "runtime/QXRandom/random_integer_factory.h"
#include "runtime/QXRandom/random_object.h"
#include "runtime/QXRandom/random_string.h"

#include "failing_runs.h"
#include "support/child.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>

namespace {

using QXRandom::QXRandomString;

// The characters in order of r = rand() & 31.
const std::string Alphabet = "23456789abcdefghijkmnpqrstuvwxyz";

TEST(RandomString, TheAlphabetLeavesOutLookalikes)
{
    ASSERT_EQ(Alphabet.size(), 32u);
    const std::pair<int, char> marks[] = {{0, '2'}, {8, 'a'}, {19, 'm'}, {20, 'n'}, {21, 'p'}, {31, 'z'}};
    for (auto [r, c] : marks)
        EXPECT_EQ(Alphabet[r], c) << r;
    for (char c : std::string("01lo"))
        EXPECT_EQ(Alphabet.find(c), std::string::npos) << c;
}

// Each character is the mapping of one rand() & 31 from the same seed.
TEST(RandomString, CharactersFollowRandFromTheSameSeed)
{
    for (unsigned seed : {1u, 42u, 2011u, 0xdeadbeefu}) {
        for (unsigned long length : {0ul, 1ul, 6ul, 56ul}) {
            SCOPED_TRACE("seed " + std::to_string(seed) + ", length " + std::to_string(length));
            srand(seed);
            std::string expected;
            for (unsigned long i = 0; i < length; ++i)
                expected += Alphabet[rand() & 31];
            // The value that follows the last character's. Comparing it after the constructor has
            // run shows a draw too many or too few, which would shift the sequence.
            const int next = rand();
            srand(seed);
            const QXRandomString name(length);
            ASSERT_NE(name.string(), nullptr);
            EXPECT_EQ(*name.string(), expected);
            EXPECT_EQ(std::string(name.c_str()), expected);
            // Compares pointers, not text: c_str() must hand out the string's own buffer and not a
            // copy.
            EXPECT_EQ(name.c_str(), name.string()->c_str());
            EXPECT_EQ(rand(), next); // one call per character, no more
        }
    }
}

TEST(RandomString, EveryCharacterOccurs)
{
    // With 4000 draws over 32 characters, a given one is missed with a chance of about
    // (31/32)^4000, which is next to nothing, and the fixed seed makes the result repeat.
    srand(7);
    const QXRandomString name(4000);
    EXPECT_EQ(std::set<char>(name.string()->begin(), name.string()->end()),
              std::set<char>(Alphabet.begin(), Alphabet.end()));
}

TEST(RandomString, FailedBuffersGiveTheirMessages)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void([] {
        std::set<std::string> seen;
        const int64_t failures = runtimetest::failing_runs(
            runtimetest::arm_global_new, [] { QXRandomString name(56); },
            [&](const std::string &message) {
                EXPECT_TRUE(message == "Unable to allocate memory for working string." ||
                            message == "Unable to allocate new string.");
                seen.insert(message);
            });
        EXPECT_GE(failures, 2);
        // Two different messages prove that both allocations were made to fail in turn.
        EXPECT_EQ(seen.size(), 2u);
    }));
}

TEST(RandomString, ALengthWithoutRoomForItsTerminatorIsRefused)
{
    try {
        QXRandomString name(~0ul);
        ADD_FAILURE() << "made a name of 2^64 - 1 characters";
    } catch (const QXExceptions::QXOutOfMemoryException &e) {
        EXPECT_EQ(e.message, "Unable to allocate memory for working string.");
    }
}

TEST(RandomIntegers, DrawFromRand)
{
    QXRandom::QXRandomIntegerFactory factory;
    srand(99);
    // Declarators are initialised from left to right, so first is surely the earlier draw.
    const int first = rand(), second = rand();
    srand(99);
    EXPECT_EQ(factory.GetInteger(), first);
    // a + (b - a) x (rand() / 2147483647.0), truncated toward zero.
    EXPECT_EQ(factory.GetIntegerInRange(-1000, 1000),
              static_cast<long>(-1000 + 2000 * (second / 2147483647.0)));
}

TEST(RandomIntegers, RangeStaysWithinItsBounds)
{
    QXRandom::QXRandomIntegerFactory factory;
    srand(5);
    std::set<long> drawn;
    // Truncation cuts the range into ten steps, 10 to 19: a quotient of 0.57 gives 15.7 and so 15.
    for (int i = 0; i < 20000; ++i) {
        const long v = factory.GetIntegerInRange(10, 20);
        ASSERT_GE(v, 10);
        ASSERT_LE(v, 20);
        drawn.insert(v);
    }
    EXPECT_EQ(drawn.size(), 10u); // 20 only for rand()'s maximum
    for (int i = 0; i < 1000; ++i) {
        const long v = factory.GetIntegerInRange(-5, 5);
        ASSERT_GE(v, -5);
        ASSERT_LE(v, 5);
    }
    // The width is 0 here, so the draw has no influence.
    EXPECT_EQ(factory.GetIntegerInRange(3, 3), 3);
}

TEST(RandomObject, SeededAtLoad)
{
    EXPECT_TRUE(QXRandom::QXRandomObject::initialized);
    EXPECT_TRUE(QXRandom::QXRandomObject::Initialize());
}

} // namespace
