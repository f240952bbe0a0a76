/*
 * Drives the growable text buffer and the backwards decimal formatter against a counting allocator
 * that can be told to fail. The buffer tests share one environment record, which the fixture fills
 * with the test allocate and release pair before resetting the counters. Each append answers the
 * buffer to go on with, so callers must replace their pointer every time and stop at NULL. After
 * each test the fixture demands that no allocation is left.
 */
#include "link/values/text_buffer.h"

#include "link/env/environment.h"

#include "support/alloc.h"
#include "support/exact_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using testsupport::alloc_stats;

// Only the allocator pair of an environment is used.
struct BufferTest : ::testing::Test {
    void SetUp() override
    {
        env.allocate = testsupport::test_allocate;
        env.release = testsupport::test_release;
        testsupport::reset_alloc();
    }
    void TearDown() override { EXPECT_EQ(alloc_stats().live, 0); }
    static std::string text_of(text_buffer *buffer) { return std::string(text_buffer_terminate(buffer), buffer->used); }
    environment_record env{};
};

TEST(FormatDecimal, DigitsBackwardsBeforeTheEnd)
{
    struct Case {
        uint64_t value;
        const char *text;
    };
    const Case cases[] = {
        {0, "0"}, {7, "7"}, {10, "10"}, {1234567890, "1234567890"}, {UINT64_MAX, "18446744073709551615"},
    };
    for (const Case &c : cases) {
        // Exactly the room it may use: a byte before it would be an overrun.
        testsupport::ExactBuffer<char> room(QXDECIMAL_ROOM);
        std::memset(room.data(), '#', room.size());
        const char *first = format_decimal(c.value, room.end());
        EXPECT_STREQ(first, c.text);
        // The last byte of the room holds the zero, so the length is measured from there: for 10
        // the text starts at end() - 3, and the distance is 2.
        EXPECT_EQ(room.end() - 1 - first, static_cast<long>(std::strlen(c.text)));
        EXPECT_EQ(room.end()[-1], '\0');
    }
}

TEST_F(BufferTest, GrowsByDoublingAndKeepsEveryByte)
{
    text_buffer *buffer = text_buffer_append(&env, nullptr, "<");
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(buffer->capacity, 256u);
    EXPECT_EQ(alloc_stats().calls, 1);
    std::string expected = "<";
    const std::string long_text(300, 'x');
    buffer = text_buffer_append(&env, buffer, long_text.c_str());
    expected += long_text;
    ASSERT_NE(buffer, nullptr);
    // 1 + 300 bytes do not fit in 256, and one doubling is enough.
    EXPECT_EQ(buffer->capacity, 512u);
    EXPECT_EQ(alloc_stats().live, 1) << "the old buffer went";
    buffer = text_buffer_append_decimal(&env, buffer, 18446744073709551615u);
    expected += "18446744073709551615";
    // 301 + 20 + 1200 makes 1521 bytes, so 512 has to double twice.
    buffer = text_buffer_append(&env, buffer, std::string(1200, 'y').c_str()); // twice: 1024, then 2048
    expected += std::string(1200, 'y');
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(buffer->capacity, 2048u);
    buffer = text_buffer_append(&env, buffer, "");
    buffer = text_buffer_append(&env, buffer, nullptr);
    EXPECT_EQ(text_of(buffer), expected);
    EXPECT_EQ(buffer->used, expected.size());
    text_buffer_release(&env, buffer);

    // Exactly full: no growth.
    buffer = text_buffer_append(&env, nullptr, std::string(256, 'z').c_str());
    EXPECT_EQ(buffer->capacity, 256u);
    EXPECT_EQ(text_of(buffer), std::string(256, 'z')) << "the byte after the room holds the zero";
    text_buffer_release(&env, buffer);
    text_buffer_release(&env, nullptr);
}

TEST_F(BufferTest, AFailedAllocationReleasesWhatWasGathered)
{
    // The first allocation, the first growth, the second growth fail: the
    // append that meets it answers NULL and nothing stays allocated.
    for (int64_t n = 1; n <= 3; ++n) {
        SCOPED_TRACE(n);
        testsupport::reset_alloc(n);
        text_buffer *buffer = text_buffer_append_decimal(&env, nullptr, 42);
        // 42 takes two bytes of the first 256. Adding 400 makes 402 and needs 512, adding 400 more
        // makes 802 and needs 1024: one allocation each, so n picks the step that fails.
        EXPECT_EQ(buffer == nullptr, n == 1);
        if (buffer) {
            buffer = text_buffer_append(&env, buffer, std::string(400, 'a').c_str());
            EXPECT_EQ(buffer == nullptr, n == 2);
        }
        if (buffer) {
            buffer = text_buffer_append(&env, buffer, std::string(400, 'b').c_str());
            EXPECT_EQ(buffer, nullptr);
        }
        EXPECT_EQ(alloc_stats().live, 0);
        // The next append starts afresh.
        buffer = text_buffer_append(&env, nullptr, "again");
        ASSERT_NE(buffer, nullptr);
        EXPECT_EQ(text_of(buffer), "again");
        text_buffer_release(&env, buffer);
    }
    // Neither an environment without an allocator pair nor a NULL one can start a buffer.
    environment_record none{};
    EXPECT_EQ(text_buffer_append(&none, nullptr, "x"), nullptr);
    EXPECT_EQ(text_buffer_append(nullptr, nullptr, "x"), nullptr);
}

} // namespace
