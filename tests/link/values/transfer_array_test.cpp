// Arrays copied by QXTransferExpression: between links of every pair of
// wire forms, a long packed run as one run, empty sub-arrays, arrays among
// the leaves of arrays, and the bound on nesting.
#include "link/array_fixture.h"
#include "link/token_fixture.h"

#include "link/values/transfer_array.h"
#include "link/velotrix.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using tokentest::bytes;
using tokentest::TokenTest;

// Wire forms of a link: nested (no array tokens, no packed runs), the
// array form without and with packed runs, and decimal lengths.
std::string form(uint64_t word)
{
    return "VeloTrix 4 -tokens 33,98,100,102,116,118,120 -textid 'Feb 23 2011, 18:22:53' -formats 1,2,3,4,5,6,7 "
           "-decoders " +
           std::to_string(word);
}
const char *const kFormNames[] = {"nested", "array", "array with runs", "decimal nested"};
const uint64_t kFormWords[] = {0x10000, 0x50000, 0x70000, 0};

// One array of the form 'A' 1, 'D' {F 1 List .}: the heads of a level
// whose one leaf follows.
const bytes kOneLevel = {0x41, 0x41, 0x44, 0x4D, 0x46, 0x41, 0x23, 0x47, 0x41, 0x7E,
                         0x44, 'L',  'i',  's',  't',  0x0A, 0x2E, 0x0A};
// A packed run of one double 2.5.
const bytes kLeaf = {0x50, 0x41, 0xF6, 0, 0, 0, 0, 0, 0, 0x04, 0x40, 0x0A};

class TransferArray : public TokenTest {
protected:
    // Puts the arrays of the test on a link.
    static void put_arrays(link_record *l, const std::vector<double> &six, const std::vector<int> &big)
    {
        const int d23[] = {2, 3};
        ASSERT_EQ(QXPutReal64Array(l, six.data(), d23, nullptr, 2), 1) << QXError(l);
        const int d20[] = {2, 0};
        ASSERT_EQ(QXPutInteger32Array(l, nullptr, d20, nullptr, 2), 1) << QXError(l);
        const char *heads[] = {"Outer", "Row", "Cell"};
        const int d223[] = {2, 2, 3};
        std::vector<int> twelve(12);
        for (int i = 0; i < 12; ++i)
            twelve[i] = i * 1000 - 5;
        ASSERT_EQ(QXPutInteger32Array(l, twelve.data(), d223, heads, 3), 1) << QXError(l);
        ASSERT_EQ(QXPutInteger32List(l, big.data(), static_cast<int>(big.size())), 1) << QXError(l);
        ASSERT_EQ(QXPutInteger(l, 77), 1);
    }

    static void get_arrays(link_record *l, const std::vector<double> &six, const std::vector<int> &big)
    {
        // The head names travel in the wire bytes of either form.
        const std::string wire = [&] {
            const bytes b = unread(l);
            return std::string(b.begin(), b.end());
        }();
        for (const char *head : {"Outer", "Row", "Cell"})
            EXPECT_NE(wire.find(head), std::string::npos) << head;

        arraytest::ReadArray a = arraytest::read_array(l, 0xF6);
        ASSERT_EQ(a.code, 0);
        EXPECT_EQ(a.dims, (std::vector<int64_t>{2, 3}));
        EXPECT_EQ(arraytest::values_of<double>(a.data), six);

        a = arraytest::read_array(l, 0xE4);
        ASSERT_EQ(a.code, 0);
        EXPECT_EQ(a.dims, (std::vector<int64_t>{2, 0}));
        EXPECT_TRUE(a.data.empty());

        a = arraytest::read_array(l, 0xE4);
        ASSERT_EQ(a.code, 0);
        EXPECT_EQ(a.dims, (std::vector<int64_t>{2, 2, 3}));
        const std::vector<int> twelve = arraytest::values_of<int>(a.data);
        ASSERT_EQ(twelve.size(), 12u);
        for (int i = 0; i < 12; ++i)
            EXPECT_EQ(twelve[static_cast<size_t>(i)], i * 1000 - 5);

        a = arraytest::read_array(l, 0xE4);
        ASSERT_EQ(a.code, 0);
        EXPECT_EQ(arraytest::values_of<int>(a.data), big);
        int last = 0;
        ASSERT_EQ(QXGetInteger(l, &last), 1);
        EXPECT_EQ(last, 77);
        EXPECT_EQ(QXReady(l), 0);
    }
};

TEST_F(TransferArray, ArraysCrossBetweenEveryPairOfForms)
{
    const std::vector<double> six = {1.5, -2, 3e100, 0, 5, -6.25};
    std::vector<int> big(300);
    for (int i = 0; i < 300; ++i)
        big[i] = i * i - 7;
    for (int from = 0; from < 4; ++from) {
        for (int to = 0; to < 4; ++to) {
            SCOPED_TRACE(std::string(kFormNames[from]) + " to " + kFormNames[to]);
            link_record *source = loopback(form(kFormWords[from]));
            link_record *destination = loopback(form(kFormWords[to]));
            put_arrays(source, six, big);
            for (int i = 0; i < 5; ++i)
                ASSERT_EQ(QXTransferExpression(destination, source), 1)
                    << "expression " << i << ": source " << QXError(source) << ", destination "
                    << QXError(destination);
            EXPECT_EQ(QXReady(source), 0);
            get_arrays(destination, six, big);
            EXPECT_EQ(qxarray_nesting_depth(), 0);
            close(source);
            close(destination);
        }
    }
}

TEST_F(TransferArray, ALongPackedRunIsCopiedAsOneRun)
{
    std::vector<double> values(10000);
    for (size_t i = 0; i < values.size(); ++i)
        values[i] = static_cast<double>(i) * 0.5 - 1;
    link_record *source = loopback();
    link_record *destination = loopback();
    ASSERT_EQ(QXPutReal64List(source, values.data(), 10000), 1);
    ASSERT_EQ(QXTransferExpression(destination, source), 1) << QXError(source) << " " << QXError(destination);
    const bytes wire = unread(destination);
    // 'A' 10000, 'D' with one head, then one 'P' run of 10000 doubles.
    ASSERT_GT(wire.size(), 80000u);
    EXPECT_EQ(wire[0], 'A');
    size_t runs = 0, at = 0;
    for (size_t i = 0; i + 1 < wire.size(); ++i)
        if (wire[i] == 'P' && (i == 0 || wire[i - 1] == '\n')) {
            ++runs;
            at = i;
        }
    EXPECT_EQ(runs, 1u);
    // 'P', the count field, the code, the atoms and the newline end the wire.
    ASSERT_GT(wire.size(), at + 80002);
    EXPECT_EQ(wire.back(), '\n');
    EXPECT_EQ(wire[wire.size() - 80002], 0xF6);
    EXPECT_LT(wire.size() - 80002 - at, 12u) << "the count field lies between 'P' and the code";
    const arraytest::ReadArray back = arraytest::read_array(destination, 0xF6);
    ASSERT_EQ(back.code, 0);
    EXPECT_EQ(arraytest::values_of<double>(back.data), values);
}

TEST_F(TransferArray, ArraysAmongTheLeavesNestUpToTheBound)
{
    // An array whose one leaf is an array, and so on: up to the bound it
    // is copied whole; beyond it the copy stops with 2, without recursing
    // on.
    struct Case {
        int levels;
        bool copies;
    };
    for (const Case c : {Case{1, true}, Case{QXARRAY_NESTING_LIMIT, true}, Case{QXARRAY_NESTING_LIMIT + 1, false},
                         Case{5000, false}}) {
        SCOPED_TRACE(c.levels);
        link_record *source = loopback();
        link_record *destination = loopback(form(0x10000));
        bytes stream;
        for (int i = 0; i < c.levels; ++i)
            stream.insert(stream.end(), kOneLevel.begin(), kOneLevel.end());
        stream.insert(stream.end(), kLeaf.begin(), kLeaf.end());
        feed(source, stream);
        EXPECT_EQ(QXTransferExpression(destination, source), c.copies ? 1 : 0);
        EXPECT_EQ(qxarray_nesting_depth(), 0) << "every level counted is let go";
        if (c.copies) {
            // The nested form: a function of one argument per level, then 2.5.
            for (int i = 0; i < c.levels; ++i) {
                int count = -1;
                ASSERT_EQ(QXGetNext(destination), 70);
                ASSERT_EQ(QXGetArgCount(destination, &count), 1);
                ASSERT_EQ(count, 1);
                const char *head = nullptr;
                ASSERT_EQ(QXGetSymbol(destination, &head), 1);
                EXPECT_STREQ(head, "List");
                QXReleaseSymbol(destination, head);
            }
            double leaf = 0;
            ASSERT_EQ(QXGetDouble(destination, &leaf), 1);
            EXPECT_EQ(leaf, 2.5);
        } else {
            EXPECT_EQ(QXError(source), 2);
        }
        close(source);
        close(destination);
    }
}

} // namespace
