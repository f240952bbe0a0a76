#include "link/session/test_points.h"

#include "link/env/environment.h"
#include "link/session/link_record.h"
#include "link/tokens/token_reader.h"
#include "link/tokens/token_writer.h"

#include "text/encoding.h"

#include "support/alloc.h"
#include "support/devices_off.h"
#include "link/token_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using testsupport::alloc_stats;

// What the replaced alert function was shown.
std::vector<std::string> &shown()
{
    static std::vector<std::string> lines;
    return lines;
}

int capture_alert(environment_record *, const char *message)
{
    shown().push_back(message ? message : "<null>");
    return 1;
}

int permit(environment_record *, int) { return 1; }

// An environment with a permitting interaction function and a capturing
// alert in place of the terminal ones. While a test point runs, the
// environment's own allocation functions are the counting ones (both
// allocate with malloc, so a block may be released by either); the
// environment's threads keep theirs, so that only the test point's calls
// are counted and made to fail.
class TestPoints : public tokentest::TokenTest {
protected:
    void SetUp() override
    {
        TokenTest::SetUp();
        ASSERT_NE(env, nullptr);
        ASSERT_TRUE(QXSetDialogFunction(env, QXDIALOG_REQUEST_TO_INTERACT, QXRequestToInteractCast(permit)));
        ASSERT_TRUE(QXSetDialogFunction(env, QXDIALOG_ALERT, QXAlertCast(capture_alert)));
        shown().clear();
    }

    // QXTestPoint2 with counted allocations, the fail_at-th of them failing
    // (0: none). Answers the number of allocations; what was allocated must
    // be released by the time it returns.
    int64_t show(link_record *link, int64_t fail_at = 0)
    {
        testsupport::reset_alloc(fail_at);
        const auto allocate = env->allocate;
        const auto release = env->release;
        env->allocate = testsupport::test_allocate;
        env->release = testsupport::test_release;
        QXTestPoint2(link);
        env->allocate = allocate;
        env->release = release;
        EXPECT_EQ(alloc_stats().live, 0) << "nothing of the run is left allocated";
        return alloc_stats().calls;
    }

    static void put_text(link_record *link, int type, const std::string &text)
    {
        ASSERT_TRUE(QXPutType(link, type));
        ASSERT_EQ(QXPutCharacters_(link->write_stream, link->device, link->queues.bottom, 0, text.data(),
                                   text.data() + text.size(), static_cast<int64_t>(text.size()), QX_CALLER_BYTES),
                  0);
    }
    // f[x, "ab"]
    static void put_call(link_record *link)
    {
        ASSERT_TRUE(QXPutComposite(link, 2));
        put_text(link, 0x23, "f");
        put_text(link, 0x23, "x");
        put_text(link, 0x22, "ab");
    }
    static void put_raw(link_record *link)
    {
        const unsigned char x = 'x';
        ASSERT_TRUE(QXPutType(link, 0x31));
        ASSERT_TRUE(QXPutRawSize(link, 1));
        ASSERT_TRUE(QXPutRawData(link, &x, 1));
    }
};

TEST_F(TestPoints, OneLinePerExpressionWithEveryTokenAndItsText)
{
    const std::string long_text(300, 'q');
    struct Case {
        const char *name;
        void (*put)(link_record *link, const std::string &long_text);
        std::string line;
    };
    const Case cases[] = {
        {"the integer 7", [](link_record *l, const std::string &) { put_text(l, 0x2B, "7"); }, " <+1>7"},
        {"f[x, \"ab\"]", [](link_record *l, const std::string &) { put_call(l); }, " <F2> <#1>f <#1>x <\"2>ab"},
        {"a text over the first room", [](link_record *l, const std::string &t) { put_text(l, 0x22, t); },
         " <\"300>" + long_text},
        {"an empty string", [](link_record *l, const std::string &) { put_text(l, 0x22, ""); }, " <\"0>"},
        {"nested", [](link_record *l, const std::string &) {
             ASSERT_TRUE(QXPutComposite(l, 1));
             put_text(l, 0x23, "g");
             put_call(l);
         }, " <F1> <#1>g <F2> <#1>f <#1>x <\"2>ab"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        link_record *link = loopback();
        c.put(link, long_text);
        put_raw(link);
        shown().clear();
        show(link);
        EXPECT_EQ(shown(), std::vector<std::string>{c.line});
        EXPECT_EQ(QXGetNext(link), 0x31) << "exactly one expression was read";
        close(link);
    }
}

TEST_F(TestPoints, TokensOfOtherKindsAndFailedReadsShowNothing)
{
    link_record *link = loopback();
    // A function whose argument is a raw token: the read stops at it.
    ASSERT_TRUE(QXPutComposite(link, 1));
    put_text(link, 0x23, "f");
    put_raw(link);
    put_text(link, 0x22, "after");
    show(link);
    EXPECT_TRUE(shown().empty());
    EXPECT_EQ(QXGetNext(link), 0x22) << "what was read stays read: the raw token was the current one";

    link_record *empty = loopback();
    show(empty); // nothing to read
    QXTestPoint2(nullptr);
    EXPECT_TRUE(shown().empty());
}

TEST_F(TestPoints, AShortageOfMemoryAtAnyAllocationLeaksNothing)
{
    const std::string long_text(600, 'q');
    const std::string full = " <F2> <#1>f <#1>x <\"600>" + long_text;
    auto put = [&](link_record *link) {
        ASSERT_TRUE(QXPutComposite(link, 2));
        put_text(link, 0x23, "f");
        put_text(link, 0x23, "x");
        put_text(link, 0x22, long_text);
    };
    // The allocations of one whole run.
    link_record *link = loopback();
    put(link);
    const int64_t calls = show(link);
    ASSERT_EQ(shown(), std::vector<std::string>{full});
    ASSERT_GT(calls, 2) << "the line grows twice";
    close(link);

    int truncated = 0;
    for (int64_t k = 1; k <= calls; ++k) {
        SCOPED_TRACE("allocation " + std::to_string(k) + " of " + std::to_string(calls) + " fails");
        link_record *l = loopback();
        put(l);
        shown().clear();
        show(l, k);
        ASSERT_LE(shown().size(), 1u);
        if (!shown().empty()) {
            const std::string &s = shown()[0];
            // A failed append loses what came before it; a failure that a
            // retry absorbs loses nothing.
            EXPECT_EQ(full.compare(full.size() - s.size(), s.size(), s), 0) << s;
            truncated += s.size() < full.size();
        }
        close(l);
    }
    EXPECT_GT(truncated, 0) << "the line goes on in a new buffer after a failed append";
}

TEST(TestPoint1, IsTheNumberControl)
{
    QXParameters parameters;
    environment_record *env = testsupport::begin_devices_off(parameters);
    ASSERT_NE(env, nullptr);
    // One 32-bit integer from the local code to the big-endian one.
    const int32_t value = 0x01020304;
    unsigned char a[4] = {}, b[4] = {};
    int64_t word_a = 1, word_b = 1;
    const uint64_t selector = (uint64_t{0xA4} << 8) | 0xE4;
    const int64_t through_test_point = QXTestPoint1(env, selector, a, const_cast<int32_t *>(&value), &word_a);
    const int64_t direct = QXNumberControl0(env, selector, b, const_cast<int32_t *>(&value), &word_b);
    EXPECT_EQ(through_test_point, direct);
    EXPECT_EQ(word_a, word_b);
    EXPECT_EQ(std::memcmp(a, b, 4), 0);
    EXPECT_EQ(QXTestPoint1(nullptr, selector, a, b, nullptr), -1);
    QXEnd(env);
}

} // namespace
