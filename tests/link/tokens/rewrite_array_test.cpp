// An array token asked for its argument count reads as nested function
// tokens: the heads, the repeated heads of each sub-array and the leaves.
#include "link/token_fixture.h"

#include "link/tokens/rewrite_array.h"
#include "link/tokens/token_format.h"
#include "link/values/transfer_array.h"
#include "link/velotrix.h"
#include "support/alloc.h"
#include "support/devices_off.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using tokentest::bytes;

class RewriteArray : public tokentest::TokenTest {
protected:
    void SetUp() override
    {
        testsupport::reset_alloc();
        env = testsupport::begin_devices_off(parameters, testsupport::test_allocate, testsupport::test_release);
        ASSERT_NE(env, nullptr);
    }
    void TearDown() override
    {
        TokenTest::TearDown();
        EXPECT_EQ(testsupport::alloc_stats().live.load(), 0) << "everything is given back";
    }

    static void expect_head(link_record *l, int count, const char *head = "List")
    {
        ASSERT_EQ(QXGetNext(l), 70);
        int n = -1;
        ASSERT_EQ(QXGetArgCount(l, &n), 1) << QXError(l);
        EXPECT_EQ(n, count);
        const char *name = nullptr;
        ASSERT_EQ(QXGetSymbol(l, &name), 1) << QXError(l);
        EXPECT_STREQ(name, head);
        QXReleaseSymbol(l, name);
    }
    static void expect_leaf(link_record *l, double want)
    {
        double v = 0;
        ASSERT_EQ(QXGetDouble(l, &v), 1) << QXError(l);
        EXPECT_EQ(v, want);
    }
    // Reads a 2 x 3 array of 1..6 from its second row on (the first row's
    // head and its leaves before are read by the caller).
    static void expect_rest(link_record *l, int from)
    {
        for (int i = from; i <= 6; ++i) {
            if (i == 4)
                expect_head(l, 3);
            expect_leaf(l, i);
        }
        int last = 0;
        ASSERT_EQ(QXGetInteger(l, &last), 1) << QXError(l);
        EXPECT_EQ(last, 99);
        EXPECT_EQ(QXReady(l), 0);
    }
};

const double kSix[] = {1, 2, 3, 4, 5, 6};

TEST_F(RewriteArray, ATwoByThreeArrayReadsAsAHeadAndTwoRows)
{
    for (const char *form : {"packed runs", "single leaves"}) {
        SCOPED_TRACE(form);
        link_record *link = loopback(std::string(form) == "packed runs" ? "" : "VeloTrix 4 -tokens 118 -decoders 327680");
        const int dims[] = {2, 3};
        const char *heads[] = {"Matrix", "Row"};
        ASSERT_EQ(QXPutReal64Array(link, kSix, dims, heads, 2), 1);
        ASSERT_EQ(QXPutInteger(link, 99), 1);
        ASSERT_EQ(unread(link)[0], 'A');
        expect_head(link, 2, "Matrix");
        expect_head(link, 3, "Row");
        for (int i = 1; i <= 3; ++i)
            expect_leaf(link, i);
        ASSERT_EQ(QXGetNext(link), 70);
        int n = -1;
        ASSERT_EQ(QXGetArgCount(link, &n), 1);
        EXPECT_EQ(n, 3);
        const char *name = nullptr;
        ASSERT_EQ(QXGetSymbol(link, &name), 1);
        EXPECT_STREQ(name, "Row");
        QXReleaseSymbol(link, name);
        for (int i = 4; i <= 6; ++i)
            expect_leaf(link, i);
        int last = 0;
        ASSERT_EQ(QXGetInteger(link, &last), 1) << QXError(link);
        EXPECT_EQ(last, 99);
        EXPECT_EQ(QXReady(link), 0);
        close(link);
    }
}

TEST_F(RewriteArray, AMarkAndADuplicateInTheMiddleReadTheSame)
{
    // Two rounds on one link: the first makes what the environment keeps
    // (the mark pool among it); after the second no more is live than after
    // the first, so the context and its queues went with their last frame.
    link_record *link = loopback();
    int64_t after_first = -1;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const int dims[] = {2, 3};
        ASSERT_EQ(QXPutReal64Array(link, kSix, dims, nullptr, 2), 1);
        ASSERT_EQ(QXPutInteger(link, 99), 1);
        expect_head(link, 2);
        expect_head(link, 3);
        expect_leaf(link, 1);
        read_mark *mark = QXCreateMark(link);
        ASSERT_NE(mark, nullptr);
        int64_t error = -7;
        link_record *copy = QXDuplicateLink(link, "copy", &error);
        ASSERT_NE(copy, nullptr) << error;
        links.push_back(copy);

        expect_leaf(link, 2);
        expect_rest(link, 3);
        expect_rest(copy, 2);
        ASSERT_NE(QXSeekMark(link, mark, 0), nullptr);
        expect_rest(link, 2);
        ASSERT_NE(QXSeekMark(link, mark, 2), nullptr) << "passing over two leaves";
        expect_rest(link, 4);
        close(copy);
        QXDestroyMark(link, mark);
        if (round == 0)
            after_first = testsupport::alloc_stats().live;
        else
            // A context left behind would hold five blocks and more (itself,
            // its area, dimensions, heads and queue); the environment's own
            // thread may hold a block or two at the moment of counting.
            EXPECT_LE(testsupport::alloc_stats().live, after_first + 2);
    }
}

TEST_F(RewriteArray, ArraysAmongTheHeadsNestUpToTheBound)
{
    // An array form whose one head is itself such an array, and so on: each
    // 'D' holds 'F' 1, a head, and '.'.
    auto field = [](uint64_t n) {
        uint8_t buffer[24];
        uint8_t *first = qxtk_encode_length(n, 1, buffer + sizeof buffer);
        return bytes(first, buffer + sizeof buffer);
    };
    auto nest = [&](int levels) {
        bytes head = {0x23, 0x47, 0x41, 0x7E, 0x44, 'L', 'i', 's', 't', 0x0A}; // the symbol List
        for (int i = 0; i < levels; ++i) {
            bytes heads = {0x46, 0x41};
            heads.insert(heads.end(), head.begin(), head.end());
            heads.push_back(0x2E);
            bytes array = {0x41, 0x41, 0x44};
            const bytes length = field(heads.size());
            array.insert(array.end(), length.begin(), length.end());
            array.insert(array.end(), heads.begin(), heads.end());
            array.push_back(0x0A);
            // The one leaf: the integer 7 as a packed run of one.
            const bytes leaf = {0x50, 0x41, 0xE4, 7, 0, 0, 0, 0x0A};
            array.insert(array.end(), leaf.begin(), leaf.end());
            head = array;
        }
        return head;
    };
    struct Case {
        int levels;
        bool reads;
    };
    for (const Case c : {Case{3, true}, Case{QXARRAY_NESTING_LIMIT + 1, false}, Case{2000, false}}) {
        SCOPED_TRACE(c.levels);
        link_record *link = loopback();
        feed(link, nest(c.levels));
        ASSERT_EQ(QXGetNext(link), 70);
        int n = -1;
        EXPECT_EQ(QXGetArgCount(link, &n), c.reads ? 1 : 0);
        if (c.reads) {
            EXPECT_EQ(n, 1);
        } else {
            EXPECT_EQ(QXError(link), 2);
        }
        EXPECT_EQ(qxarray_nesting_depth(), 0);
        close(link);
    }
}

} // namespace
