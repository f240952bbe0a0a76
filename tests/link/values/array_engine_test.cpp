// The array engine reading arrays off a link in both forms: packed runs
// copied and converted, the heads checked where sub-arrays begin, heads kept
// on a second link, and what a hostile peer can send.
#include "link/array_fixture.h"

#include "link/values/numbers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace arraytest;

// ---- Reading from a link ----------------------------------------------------------------------

class ArrayEngineTest : public ArrayTest {};

// Writes one function head with the symbol List per dimension, outermost first, and no leaves. For
// {2, 3} that is F(2) List F(3) List, the heads a reader meets before the first leaf.
bytes nested_heads(const std::vector<int> &dims)
{
    bytes out;
    for (int d : dims)
        out = cat({out, F(d), kList});
    return out;
}

// The count is passed apart from the heads so that a test can make the two disagree. The heads and
// their closing '.' go into the 'D' token; leaves are not included, and a caller that wants some
// appends them.
bytes array_form(int64_t count, const bytes &heads)
{
    return cat({{'A'}, length_field(static_cast<size_t>(count)), D(cat({heads, {'.'}}))});
}

TEST_F(ArrayEngineTest, ARaggedNestedArrayFailsAtTheRowThatDiffers)
{
    link_record *link = loopback();
    feed(link, cat({F(2), kList, F(2), kList, number(0xE4, 1), number(0xE4, 2), F(3), kList, number(0xE4, 3),
                    number(0xE4, 4), number(0xE4, 5)}));
    // Portions of one leaf let the first row arrive before the second row's head is looked at.
    // That head says 3 where the first row set 2, which is code 3.
    const ReadArray back = read_array(link, 0xE4, 1);
    EXPECT_EQ(back.code, 3);
    EXPECT_EQ(values_of<int>(back.data), (std::vector<int>{1, 2}));
    // The first row's heads promise 2 * 2 = 4 leaves, and 2 were delivered.
    EXPECT_EQ(back.not_read, 2);
}

TEST_F(ArrayEngineTest, RowHeadsThatAreNoFunctionFailWithThree)
{
    link_record *link = loopback();
    // The heads give the dimensions {2, 1}, so after the leaf 1 a second F(1) List is due. The
    // bare number 2 stands in its place.
    feed(link, cat({F(2), kList, F(1), kList, number(0xE4, 1), number(0xE4, 2)}));
    EXPECT_EQ(read_array(link, 0xE4).code, 3);
}

TEST_F(ArrayEngineTest, AMatrixReadAsAListFailsWithThree)
{
    const int dims[] = {2, 2};
    const int data[] = {1, 2, 3, 4};
    for (const std::string &features : {kNestedRuns, kArraysRuns}) {
        SCOPED_TRACE(features);
        link_record *link = loopback(features);
        ASSERT_EQ(QXPutInteger32Array(link, data, dims, nullptr, 2), 1);
        // The last argument limits the depth to 1. The inner level is then part of the leaf, and a
        // row is not a number, so the data is refused in both forms.
        const ReadArray back = read_array(link, 0xE4, 0, 1);
        EXPECT_EQ(back.depth, 1);
        EXPECT_EQ(back.code, 3);
        close(link);
    }
}

TEST_F(ArrayEngineTest, HeadsBeyondTheDepthLimitCountApartAndRefuseData)
{
    link_record *link = loopback();
    // No leaves follow the heads: the refusal must come without the reader asking for data.
    feed(link, array_form(6, nested_heads({2, 3})));
    read_stream *stream = reader(link);
    GetState get(link, 1);
    int64_t type = 0;
    ASSERT_EQ(QXGetRawArrayType_(nullptr, nullptr, nullptr, stream, link->device, &link->queues, &get.state, &type), 0);
    EXPECT_EQ(get.state.depth, 1);
    // With one level kept, the 2 rows are the leaves, and the level beyond the limit goes into
    // extra_count as 3 instead of multiplying leaves_left to 6.
    EXPECT_EQ(get.state.leaves_left, 2);
    EXPECT_EQ(get.state.extra_count, 3);
    // Has to come after the type call, which finds the depth, and before the dimensions are read
    // into the arrays it sets up.
    get.arrange();
    ASSERT_EQ(QXGetArrayDimensions_(stream, &get.state), 0);
    EXPECT_EQ(get.dims[0], 2);
    double out[6];
    // Asking twice shows that the refusal takes nothing: n, the leaves not delivered, is still 1
    // and the code is 3 again.
    for (int i = 0; i < 2; ++i) {
        int64_t n = 1;
        EXPECT_EQ(QXGetBinaryNumberArrayData_(stream, link->device, &link->queues, &get.state, out, 0xF6, &n), 3);
        EXPECT_EQ(n, 1);
    }
}

TEST_F(ArrayEngineTest, TheCountCoversTheHeadsBeyondTheLimitToo)
{
    // Code 2 means that the count and the heads contradict each other, code 3 that the array is
    // sound but deeper than asked for. With limit 1 and dimensions {2, 3} a count of 2 matches the
    // kept level but not the product 6, so it is 2. For {2, 0, 5} the product is 0 and the count
    // agrees, which leaves 3.
    struct Case {
        const char *name;
        bytes wire;
        int64_t code;
    } cases[] = {
        {"the first levels' product only", array_form(2, nested_heads({2, 3})), 2},
        {"all levels' product", array_form(6, nested_heads({2, 3})), 3},
        {"heads after an empty level", array_form(0, nested_heads({2, 0, 5})), 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        link_record *link = loopback();
        feed(link, c.wire);
        EXPECT_EQ(read_array(link, 0xF6, 0, 1).code, c.code);
        close(link);
    }
}

TEST_F(ArrayEngineTest, RunsOfTheWantedCodeAreCopiedAndOthersConverted)
{
    std::vector<int> ints(1000);
    for (size_t i = 0; i < ints.size(); ++i)
        ints[i] = static_cast<int>(i * 7) - 3000;
    link_record *link = loopback(kArraysRuns);
    // The list is sent twice because reading consumes it: the first copy is read in its own code,
    // the second is converted to double.
    ASSERT_EQ(QXPutInteger32List(link, ints.data(), static_cast<int>(ints.size())), 1);
    ASSERT_EQ(QXPutInteger32List(link, ints.data(), static_cast<int>(ints.size())), 1);
    // In portions that end inside the conversion blocks and the run.
    const ReadArray same = read_array(link, 0xE4, 333);
    ASSERT_EQ(same.code, 0);
    EXPECT_EQ(values_of<int>(same.data), ints);
    const ReadArray wider = read_array(link, 0xF6, 77);
    ASSERT_EQ(wider.code, 0);
    const std::vector<double> got = values_of<double>(wider.data);
    ASSERT_EQ(got.size(), ints.size());
    for (size_t i = 0; i < ints.size(); ++i)
        ASSERT_EQ(got[i], ints[i]) << i;
    EXPECT_TRUE(wire(link).empty());
}

TEST_F(ArrayEngineTest, ConversionsRoundHalfToEvenAndStopBeforeAnAtomThatDoesNotFit)
{
    for (const std::string &features : {kArraysRuns, kArrays, kNested}) {
        SCOPED_TRACE(features);
        link_record *link = loopback(features);
        // The halves tell rounding to even from rounding away from zero: 0.5 gives 0, 1.5 and 2.5
        // both give 2, and -1.5 gives -2. 1e10 is beyond a 32-bit integer and stands before the
        // end, so that a leaf is left behind it.
        const std::vector<double> values = {0.5, 1.5, 2.5, -0.5, -1.5, 1e10, 4};
        ASSERT_EQ(QXPutReal64List(link, values.data(), static_cast<int>(values.size())), 1);
        read_stream *stream = reader(link);
        GetState get(link);
        int64_t type = 0;
        ASSERT_EQ(QXGetRawArrayType_(nullptr, nullptr, nullptr, stream, link->device, &link->queues, &get.state,
                                     &type),
                  0);
        get.arrange();
        ASSERT_EQ(QXGetArrayDimensions_(stream, &get.state), 0);
        int out[8] = {};
        int64_t n = 7;
        EXPECT_EQ(QXGetBinaryNumberArrayData_(stream, link->device, &link->queues, &get.state, out, 0xE4, &n), 7);
        // The two leaves not delivered are the one that did not fit and the 4 after it. Slots of
        // `out` from the failing leaf on are not checked.
        EXPECT_EQ(n, 2);
        EXPECT_EQ(std::vector<int>(out, out + 5), (std::vector<int>{0, 2, 2, 0, -2}));
        EXPECT_EQ(get.state.leaves_left, 2);
        // The atom that did not fit is read again as a double.
        ASSERT_EQ(QXClearError(link), 1);
        // The code sits in two places, the link's error word and the read stream, and both are
        // cleared before reading goes on.
        rs__set_error(stream, 0);
        double big[2] = {};
        n = 2;
        ASSERT_EQ(QXGetBinaryNumberArrayData_(stream, link->device, &link->queues, &get.state, big, 0xF6, &n), 0);
        EXPECT_EQ(n, 0);
        EXPECT_EQ(big[0], 1e10);
        EXPECT_EQ(big[1], 4);
        EXPECT_TRUE(wire(link).empty());
        close(link);
    }
}

TEST_F(ArrayEngineTest, ConversionAcrossQueueBlocksSetsBackToTheFailingAtom)
{
    // 5000 doubles take 40000 bytes, so the run is spread over several blocks and the step back
    // has to find the right place among them.
    std::vector<double> values(5000);
    for (size_t i = 0; i < values.size(); ++i)
        values[i] = static_cast<double>(i) + 0.5;
    const size_t bad = 3001;
    values[bad] = 1e300; // no float holds it
    link_record *link = loopback(kArraysRuns);
    ASSERT_EQ(QXPutReal64List(link, values.data(), static_cast<int>(values.size())), 1);
    read_stream *stream = reader(link);
    GetState get(link);
    int64_t type = 0;
    ASSERT_EQ(QXGetRawArrayType_(nullptr, nullptr, nullptr, stream, link->device, &link->queues, &get.state, &type),
              0);
    get.arrange();
    ASSERT_EQ(QXGetArrayDimensions_(stream, &get.state), 0);
    std::vector<float> floats(values.size());
    int64_t n = static_cast<int64_t>(values.size());
    EXPECT_EQ(QXGetBinaryNumberArrayData_(stream, link->device, &link->queues, &get.state, floats.data(), 0xF4, &n), 7);
    // 5000 - 3001 = 1999: the failing leaf itself counts as not delivered.
    EXPECT_EQ(n, static_cast<int64_t>(values.size() - bad));
    for (size_t i = 0; i < bad; ++i)
        ASSERT_EQ(floats[i], static_cast<float>(values[i])) << i;
    ASSERT_EQ(QXClearError(link), 1);
    rs__set_error(stream, 0);
    std::vector<double> rest(values.size() - bad);
    // n is not set again: it still holds the 1999 of the failed call, which is exactly the size of
    // `rest`.
    ASSERT_EQ(QXGetBinaryNumberArrayData_(stream, link->device, &link->queues, &get.state, rest.data(), 0xF6, &n), 0);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(rest, std::vector<double>(values.begin() + bad, values.end()));
    EXPECT_TRUE(wire(link).empty());
}

TEST_F(ArrayEngineTest, DataWithoutAStateReadsSingleNumbersAndRuns)
{
    // Without a state there are no dimensions to keep to, so one call gathers its five numbers
    // from a single integer, a run of three and a real that is converted.
    link_record *link = loopback();
    feed(link, cat({number(0xE4, 5), run(0xE4, std::vector<int>{6, 7, 8}), number(0xF6, 9.0)}));
    read_stream *stream = reader(link);
    int out[5] = {};
    int64_t n = 5;
    ASSERT_EQ(QXGetBinaryNumberArrayData_(stream, link->device, &link->queues, nullptr, out, 0xE4, &n), 0);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(std::vector<int>(out, out + 5), (std::vector<int>{5, 6, 7, 8, 9}));
}

TEST_F(ArrayEngineTest, HostilePeersGetTwoAndTheReaderIsSetBack)
{
    const bytes heads23 = nested_heads({2, 3});
    const bytes heads_big = cat({F(0) /* replaced below */});
    // Dimensions whose product overflows 64 bits.
    const bytes huge = cat({{'F'}, B("4294967296 "), kList, {'F'}, B("4294967296 "), kList});
    // The cases break different rules. Dimensions {2, 3} need a count of 6, not 5; a 'D' length of
    // 5 ends before the heads do; and a byte after the closing '.' is as wrong as a missing one.
    struct Case {
        const char *name;
        bytes wire;
    } cases[] = {
        {"a count that disagrees with the dimensions", array_form(5, heads23)},
        {"no 'D' after 'A'", cat({{'A', 0x46}, heads23})},
        {"heads that run past the 'D' bytes",
         cat({{'A', 0x46, 'D', 0x45}, heads23, {'.', '\n'}})},
        {"bytes after the heads' end", cat({{'A', 0x46}, D(cat({heads23, {'.', '#'}}))})},
        {"a token among the heads that is no head", cat({{'A', 0x46}, D(cat({F(2), kList, number(0xE4, 1), {'.'}}))})},
        {"an overflowing product, nested", cat({huge, number(0xF6, 1.0)})},
        {"an overflowing product, array form", array_form(0, huge)},
        {"a run of a code without a size", cat({F(2), kList, {'P', 0x42, 0xE8, '\n'}})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        link_record *link = loopback();
        feed(link, c.wire);
        const ReadArray back = read_array(link, 0xF6);
        EXPECT_EQ(back.code, 2);
        // Checked for the array form where no type was reported. The next raw type must be the 'A'
        // again, so a caller can still take the data some other way.
        if (c.wire[0] == 'A' && back.type == 0) {
            // Set back to where the array began.
            int64_t type = 0;
            rs__set_error(reader(link), 0);
            EXPECT_EQ(QXGetRawType_(reader(link), link->device, &link->queues, &type), 0);
            EXPECT_EQ(type, 'A');
        }
        close(link);
    }
}

TEST_F(ArrayEngineTest, ALeafCodeWithoutASizeIsRefused)
{
    link_record *link = loopback();
    feed(link, cat({F(1), kList, number(0xE4, 1)}));
    // The wire holds a sound list here; it is the code asked for that has no leaf size, and the
    // answer is the same 2.
    const ReadArray back = read_array(link, 0xE8);
    EXPECT_EQ(back.code, 2);
}

TEST_F(ArrayEngineTest, ArraysAsHeadsAreLeftToTheRewritingReader)
{
    // An 'A' met where a nested array's heads go on: the reader gives it as
    // its function tokens, and the heads go on through them.
    link_record *link = loopback();
    feed(link, cat({F(1), kList, array_form(1, nested_heads({1})), number(0xF6, 1.0)}));
    const ReadArray back = read_array(link, 0xF6);
    EXPECT_EQ(back.code, 0);
    // The first 1 comes from the nested head and the second from the heads inside the 'A', joined
    // into one array of depth 2.
    EXPECT_EQ(back.dims, (std::vector<int64_t>{1, 1}));
    EXPECT_EQ(values_of<double>(back.data), (std::vector<double>{1.0}));
}

TEST_F(ArrayEngineTest, LongHeadsPassThroughTheSmallReader)
{
    // Longer than a block of the heads queue.
    const std::string name(6000, 'h');
    const char *heads[] = {name.c_str()};
    const int dims[] = {2};
    const int data[] = {1, 2};
    for (const std::string &features : {kNestedRuns, kArraysRuns}) {
        SCOPED_TRACE(features);
        link_record *link = loopback(features);
        ASSERT_EQ(QXPutInteger32Array(link, data, dims, heads, 1), 1);
        // The name itself is not compared. The leaves coming out right shows that the reader found
        // the end of the long head.
        const ReadArray back = read_array(link, 0xE4);
        EXPECT_EQ(back.code, 0);
        EXPECT_EQ(values_of<int>(back.data), (std::vector<int>{1, 2}));
        close(link);
    }
}

TEST_F(ArrayEngineTest, RoundTripOverCodesDepthsAndForms)
{
    // The shapes include a bare number (no dimensions), empty arrays with the 0 at the only and at
    // the inner level, levels of length 1, and a list of 130.
    struct Shape {
        std::vector<int64_t> dims;
    } shapes[] = {{{}}, {{5}}, {{2, 3}}, {{3, 0}}, {{0}}, {{2, 1, 3}}, {{1, 2, 2, 2}}, {{2, 2, 1, 2, 3}}, {{130}}};
    const int codes[] = {0xA1, 0xE2, 0xE4, 0xE6, 0xF4, 0xF6, 0xF8};
    // One entry per level, enough for the deepest shape of five. A null entry stands for List.
    const char *heads_of[] = {"Row`x", nullptr, "Col`y", nullptr, nullptr};
    for (const std::string &features : {kNested, kNestedRuns, kArrays, kArraysRuns}) {
        link_record *link = loopback(features);
        for (const Shape &shape : shapes) {
            for (int code : codes) {
                SCOPED_TRACE(features + " code " + std::to_string(code) + " depth " +
                             std::to_string(shape.dims.size()));
                const int64_t size = array_leaf_size(qxne__dispatch, code);
                // The product starts at 1, so a shape without dimensions has one leaf, and a 0 in
                // any place gives none.
                int64_t leaves = 1;
                for (int64_t d : shape.dims)
                    leaves *= d;
                bytes data(static_cast<size_t>(leaves * size));
                for (int64_t i = 0; i < leaves; ++i) {
                    uint8_t *at = data.data() + i * size;
                    // 37 and 100 share no factor, so 100 leaves in a row all have different values
                    // and one that is lost or swapped shows.
                    const int64_t v = (i * 37) % 100;
                    switch (code) {
                    case 0xA1: *at = static_cast<uint8_t>(v); break;
                    case 0xE2: { const short s = static_cast<short>(v - 50); std::memcpy(at, &s, 2); break; }
                    case 0xE4: { const int s = static_cast<int>(v * 1000 - 7); std::memcpy(at, &s, 4); break; }
                    // The shift by 40 puts the value above the low 32 bits, where a cut to four
                    // bytes would lose it.
                    case 0xE6: { const int64_t s = v << 40; std::memcpy(at, &s, 8); break; }
                    case 0xF4: { const float s = static_cast<float>(v) / 8; std::memcpy(at, &s, 4); break; }
                    case 0xF6: { const double s = static_cast<double>(v) / 3; std::memcpy(at, &s, 8); break; }
                    // The value fills 10 bytes of a 16-byte slot. The rest is zeroed first,
                    // because the arrays are compared byte by byte and padding would otherwise be
                    // indeterminate.
                    default: { long double s = static_cast<long double>(v) / 5; std::memset(at, 0, 16); std::memcpy(at, &s, 10); }
                    }
                }
                ASSERT_EQ(QXPutBinaryNumberArray(link, data.data(), shape.dims.data(),
                                                 shape.dims.size() > 1 ? heads_of : nullptr,
                                                 static_cast<int64_t>(shape.dims.size()), code),
                          1);
                const ReadArray back = read_array(link, code, 2);
                ASSERT_EQ(back.code, 0);
                EXPECT_EQ(back.depth, static_cast<int64_t>(shape.dims.size()));
                EXPECT_EQ(back.dims, shape.dims);
                EXPECT_EQ(hex(back.data), hex(data));
                // The same link carries every shape and code of this form, so a leftover byte
                // would spoil the next round.
                ASSERT_TRUE(wire(link).empty());
            }
        }
        close(link);
    }
}

TEST_F(ArrayEngineTest, FlippedBitsGiveACodeOrAnArrayNeverACrash)
{
    const int dims[] = {2, 3};
    const double data[] = {1, 2, 3, 4, 5, 6};
    for (const std::string &features : {kNestedRuns, kArraysRuns}) {
        link_record *source = loopback(features);
        ASSERT_EQ(QXPutReal64Array(source, data, dims, nullptr, 2), 1);
        const bytes good = wire(source);
        close(source);
        // One bit is flipped at a time over the whole encoding: type bytes, lengths, heads and
        // leaves.
        for (size_t bit = 0; bit < good.size() * 8; ++bit) {
            bytes bad = good;
            bad[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
            link_record *link = loopback();
            // The packet end gives a reader whose damaged length or count asks for more something
            // definite to run into.
            feed(link, cat({bad, {']'}}));
            // Odd bits are read as the double that was sent and even ones as an integer, so the
            // copying and the converting paths both meet damaged input.
            const ReadArray back = read_array(link, bit % 2 ? 0xF6 : 0xE4, 4);
            // A flip inside a leaf can still give a valid array, so success is allowed. What is
            // checked then is that a damaged count did not produce more than 1 MiB of data.
            if (back.code == 0) {
                EXPECT_LE(back.data.size(), static_cast<size_t>(1) << 20);
            }
            close(link);
        }
    }
}

} // namespace

namespace {

using namespace arraytest;

class ArrayEngineHeadsLinkTest : public ArrayTest {};

// The step-by-step gets keep the heads on a second link, where the caller
// can read them; the dimensions are read there and the link set back.
TEST_F(ArrayEngineHeadsLinkTest, HeadsWrittenOntoAHeadsLinkStayReadableThere)
{
    for (const std::string &features : {kNestedRuns, kArraysRuns}) {
        SCOPED_TRACE(features);
        link_record *link = loopback(features);
        link_record *heads = loopback();
        const int dims[] = {2, 3};
        const double data[] = {1, 2, 3, 4, 5, 6};
        const char *names[] = {"Outer`a", nullptr};
        ASSERT_EQ(QXPutReal64Array(link, data, dims, names, 2), 1);
        array_state state;
        std::memset(&state, 0, sizeof state);
        // Asks the type call to find the depth itself; it is 2 afterwards.
        state.depth = QXARRAY_DEPTH_UNKNOWN;
        qxqk__top(&heads->queues);
        state.heads_queue = qxqk__top(&heads->queues);
        int64_t type = 0;
        // The first three arguments say where the heads are written, here the second link. The
        // other tests pass null for them.
        ASSERT_EQ(QXGetRawArrayType_(heads->write_stream, heads->device, heads->queues.bottom, reader(link),
                                     link->device, &link->queues, &state, &type),
                  0);
        ASSERT_EQ(state.depth, 2);
        int64_t level_dims[2] = {}, odometer[2] = {};
        // These arrays need one entry per level, so they are attached once the depth is known and
        // before the dimensions are read. level_marks points into `state` itself, so the state
        // must not be copied or moved while in use.
        state.dims = level_dims;
        state.odometer = odometer;
        state.level_marks = state.inline_marks;
        // The dimensions come from the heads link, so its reader, device and queues are passed
        // here, while the leaves below are read from `link`.
        ASSERT_EQ(QXGetArrayDimensions0_(reader(heads), heads->device, &heads->queues, &state), 0);
        EXPECT_EQ(level_dims[0], 2);
        EXPECT_EQ(level_dims[1], 3);
        EXPECT_EQ(state.leaves_left, 6);
        double out[6] = {};
        int64_t n = 4;
        ASSERT_EQ(QXGetBinaryNumberArrayData_(reader(link), link->device, &link->queues, &state, out, 0xF6, &n), 0);
        EXPECT_EQ(n, 0);
        // Asks for 4 where 2 are left and `out + 4` has room for 2. The call stops at the end of
        // the array, answers 0 and reports the other 2 in n.
        n = 4;
        ASSERT_EQ(QXGetBinaryNumberArrayData_(reader(link), link->device, &link->queues, &state, out + 4, 0xF6, &n), 0);
        EXPECT_EQ(n, 2);
        EXPECT_EQ(std::vector<double>(out, out + 6), std::vector<double>(data, data + 6));
        // The heads are still there to read.
        const char *head = nullptr;
        int count = 0;
        ASSERT_EQ(QXGetFunction(heads, &head, &count), 1);
        EXPECT_STREQ(head, "Outer`a");
        EXPECT_EQ(count, 2);
        // A symbol goes back to the link that handed it out, after its last use.
        QXReleaseSymbol(heads, head);
        ASSERT_EQ(QXGetFunction(heads, &head, &count), 1);
        // The level whose name was null was written with the head List.
        EXPECT_STREQ(head, "List");
        EXPECT_EQ(count, 3);
        QXReleaseSymbol(heads, head);
        // The state refers to the heads link's queue, so it is released before that link is
        // closed.
        QXReleaseArrayState0_(&state);
        close(heads);
        close(link);
    }
}

} // namespace
