// Array and list puts: the exact bytes of both wire forms, the list forms by
// length, leaves in their own codes, the step-by-step calls, and the checks
// made before anything is written.
#include "link/array_fixture.h"

#include "link/values/array_put.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using namespace arraytest;

// Exercises array and list puts by comparing the exact bytes left on a loopback link with bytes
// assembled by hand, then reading them back. The feature string given to loopback selects the wire
// form: kNestedRuns gives heads with leaves between them, while kArraysRuns gives an 'A' count, a
// 'D' block of heads and then the leaves. Order matters within a test, since wire() shows the
// pending bytes without taking them and read_array consumes them. The step-by-step tests keep an
// array_state and a second link holding the heads from QXPutArrayType0 until the release call.
class ArrayPutTest : public ArrayTest {};

// Compared as doubles, -0.0 equals 0.0, so the check after reading back cannot tell whether its
// sign survived. The hex comparison of the wire can.
const std::vector<double> kSix = {1.5, -2.25, 3, 4e10, -0.0, 6.125};

TEST_F(ArrayPutTest, TwoByThreeDoublesNestedRepeatsTheRowHead)
{
    link_record *link = loopback(kNestedRuns);
    const int dims[] = {2, 3};
    ASSERT_EQ(QXPutReal64Array(link, kSix.data(), dims, nullptr, 2), 1);
    bytes expected = cat({F(2), kList, F(3), kList});
    // Leaves 0 to 2 form the first row. The head F(3) then goes out again before leaves 3 to 5,
    // because the nested form has no other mark for the end of a row.
    for (int i = 0; i < 3; ++i)
        expected = cat({expected, number(0xF6, kSix[i])});
    expected = cat({expected, F(3), kList});
    for (int i = 3; i < 6; ++i)
        expected = cat({expected, number(0xF6, kSix[i])});
    EXPECT_EQ(hex(wire(link)), hex(expected));
    const ReadArray back = read_array(link, 0xF6);
    ASSERT_EQ(back.code, 0);
    EXPECT_EQ(back.depth, 2);
    EXPECT_EQ(back.dims, (std::vector<int64_t>{2, 3}));
    EXPECT_EQ(values_of<double>(back.data), kSix);
}

TEST_F(ArrayPutTest, TwoByThreeDoublesInTheArrayFormWithOneRun)
{
    link_record *link = loopback(kArraysRuns);
    const int64_t dims[] = {2, 3};
    ASSERT_EQ(QXPutDoubleArray(link, kSix.data(), dims, nullptr, 2), 1);
    const bytes heads = cat({F(2), kList, F(3), kList, {'.'}});
    // The count byte is 0x40 | 6 for the 2 x 3 leaves, and the byte after 'D' is built the same
    // way from the length of the heads. Each head appears just once here, however many rows there
    // are, and '.' closes them.
    const bytes expected = cat({{'A', 0x46, 'D', static_cast<uint8_t>(0x40 | heads.size())}, heads, {'\n'},
                                run(0xF6, kSix)});
    EXPECT_EQ(hex(wire(link)), hex(expected));
    const ReadArray back = read_array(link, 0xF6);
    ASSERT_EQ(back.code, 0);
    EXPECT_EQ(back.type, '.');
    EXPECT_EQ(back.dims, (std::vector<int64_t>{2, 3}));
    EXPECT_EQ(values_of<double>(back.data), kSix);
}

} // namespace

namespace {

// Encodes each value as a number with its own code byte and joins them with no shared count, which
// is what a peer without runs gets.
bytes singles(int code, const std::vector<double> &values)
{
    bytes out;
    for (double v : values)
        out = cat({out, number(code, v)});
    return out;
}

// Spells a count as decimal digits ended by a space, so type 'A' with 200 gives "A200 ". The tests
// expect this for 200, while small counts in the array form are a single byte such as 0x46.
bytes decimal_count(char type, int count)
{
    return cat({{static_cast<uint8_t>(type)}, B(std::to_string(count) + " ")});
}

TEST_F(ArrayPutTest, Integer16ArrayNestedSendsEachLeafAsE2)
{
    link_record *link = loopback(kNestedRuns);
    const short data[] = {1, -2, 300, -32768};
    const int dims[] = {2, 2};
    ASSERT_EQ(QXPutInteger16Array(link, data, dims, nullptr, 2), 1);
    // The row head falls between data[1] and data[2], since the last dimension is 2. The value
    // -32768 is the lowest a short can hold, so a leaf that lost its width or sign would change
    // these bytes.
    const bytes expected = cat({F(2), kList, F(2), kList, number(0xE2, data[0]), number(0xE2, data[1]), F(2), kList,
                                number(0xE2, data[2]), number(0xE2, data[3])});
    EXPECT_EQ(hex(wire(link)), hex(expected));
}

// Length and features together decide the form. Three elements keep the function head even when
// the peer takes arrays, and 200 elements switch to the array form only if it does. Runs change
// just the leaves: kArrays and kArraysRuns share the same heads. With kNestedRuns the leaves are
// still expected one by one.
TEST_F(ArrayPutTest, ListsByLengthAndPeer)
{
    std::vector<double> three = {0.5, 1.5, 2.5};
    std::vector<double> many(200);
    for (size_t i = 0; i < many.size(); ++i)
        many[i] = static_cast<double>(i) / 4;
    const bytes many_heads = cat({decimal_count('F', 200), kList, {'.'}});
    struct Case {
        const char *name;
        std::string features;
        // Points at the vectors above, which must stay alive and unchanged while the cases run.
        const std::vector<double> *values;
        bytes expected;
    } cases[] = {
        {"3 with runs: one run", kArraysRuns, &three, cat({F(3), kList, run(0xF6, three)})},
        {"3 without runs: singles", kArrays, &three, cat({F(3), kList, singles(0xF6, three)})},
        {"200 with arrays and runs", kArraysRuns, &many,
         cat({decimal_count('A', 200), {'D', static_cast<uint8_t>(0x40 | many_heads.size())}, many_heads, {'\n'},
              run(0xF6, many)})},
        {"200 with arrays, no runs", kArrays, &many,
         cat({decimal_count('A', 200), {'D', static_cast<uint8_t>(0x40 | many_heads.size())}, many_heads, {'\n'},
              singles(0xF6, many)})},
        {"200 without arrays", kNestedRuns, &many, cat({decimal_count('F', 200), kList, singles(0xF6, many)})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        link_record *link = loopback(c.features);
        ASSERT_EQ(QXPutReal64List(link, c.values->data(), static_cast<int>(c.values->size())), 1);
        EXPECT_EQ(hex(wire(link)), hex(c.expected));
        const ReadArray back = read_array(link, 0xF6, 0, 1);
        ASSERT_EQ(back.code, 0);
        EXPECT_EQ(back.depth, 1);
        EXPECT_EQ(values_of<double>(back.data), *c.values);
        close(link);
    }
}

TEST_F(ArrayPutTest, LeavesKeepTheirOwnCode)
{
    link_record *link = loopback(kNestedRuns);
    const float floats[] = {0.25f, -8.5f};
    const int64_t dims[] = {2};
    ASSERT_EQ(QXPutFloatArray(link, floats, dims, nullptr, 1), 1);
    EXPECT_EQ(hex(wire(link)), hex(cat({F(2), kList, number(0xF4, floats[0]), number(0xF4, floats[1])})));
    const ReadArray back = read_array(link, 0xF4);
    ASSERT_EQ(back.code, 0);
    EXPECT_EQ(values_of<float>(back.data), (std::vector<float>{0.25f, -8.5f}));
    // A single float goes out as a double.
    ASSERT_EQ(QXPutFloat(link, 0.25), 1);
    // Only the new number is on the wire, because read_array has already taken the whole array.
    // The same 0.25 went out as 0xF4 when it was an array leaf.
    EXPECT_EQ(hex(wire(link)), hex(number(0xF6, 0.25)));
}

TEST_F(ArrayPutTest, LongDoubleRunsGoOutWithZeroPadding)
{
    link_record *link = loopback(kArraysRuns);
    long double values[3];
    std::memset(values, 0xAB, sizeof values); // padding the caller left dirty
    values[0] = 1.5L;
    values[1] = -3.0L;
    values[2] = 1e300L;
    // Dirties the padding again after the assignments, which may have rewritten those bytes. The
    // value takes the first 10 of the 16 bytes, so offsets 10 to 15 can be overwritten without
    // changing it.
    for (long double &v : values)
        std::memset(reinterpret_cast<uint8_t *>(&v) + 10, 0xCD, 6);
    ASSERT_EQ(QXPutReal128List(link, values, 3), 1);
    bytes clean;
    for (long double v : values) {
        // Starts from 16 zero bytes and copies just the 10 that carry the value, so any 0xCD or
        // 0xAB that reached the wire shows up as a mismatch. The three values make 48 bytes, with
        // 0x43 being 0x40 | 3.
        bytes b(16, 0);
        std::memcpy(b.data(), &v, 10);
        clean.insert(clean.end(), b.begin(), b.end());
    }
    const bytes expected = cat({F(3), kList, {'P', 0x43, 0xF8}, clean, {'\n'}});
    EXPECT_EQ(hex(wire(link)), hex(expected));
}

TEST_F(ArrayPutTest, AnEmptyRowStillSendsItsHead)
{
    const int64_t dims[] = {2, 0};
    {
        link_record *link = loopback(kNestedRuns);
        // Null data is accepted here because 2 x 0 leaves nothing to read from it. With dimensions
        // that do hold leaves, a null pointer is refused.
        ASSERT_EQ(QXPutRealArray(link, nullptr, dims, nullptr, 2), 1);
        EXPECT_EQ(hex(wire(link)), hex(cat({F(2), kList, F(0), kList, F(0), kList})));
        const ReadArray back = read_array(link, 0xF6);
        ASSERT_EQ(back.code, 0);
        EXPECT_EQ(back.depth, 2);
        EXPECT_EQ(back.dims, (std::vector<int64_t>{2, 0}));
        EXPECT_TRUE(back.data.empty());
        EXPECT_TRUE(wire(link).empty()); // the second row's head was taken
    }
    {
        link_record *link = loopback(kArraysRuns);
        ASSERT_EQ(QXPutRealArray(link, nullptr, dims, nullptr, 2), 1);
        const bytes heads = cat({F(2), kList, F(0), kList, {'.'}});
        // The count byte is 0x40 | 0 and nothing follows the 'D' block: with no leaves there is
        // not even an empty run.
        EXPECT_EQ(hex(wire(link)), hex(cat({{'A', 0x40, 'D', static_cast<uint8_t>(0x40 | heads.size())}, heads, {'\n'}})));
        const ReadArray back = read_array(link, 0xF6);
        ASSERT_EQ(back.code, 0);
        EXPECT_EQ(back.dims, (std::vector<int64_t>{2, 0}));
    }
}

// With depth 0 the dimensions may be null, and the product over no dimensions is 1, so exactly one
// leaf is written and no head at all.
TEST_F(ArrayPutTest, RankZeroWritesOnlyItsLeaf)
{
    const double value = 7.25;
    for (const std::string &features : {kNestedRuns, kArraysRuns}) {
        link_record *link = loopback(features);
        ASSERT_EQ(QXPutDoubleArray(link, &value, nullptr, nullptr, 0), 1);
        const bytes w = wire(link);
        // The single leaf is a run of one when runs are on, else a number.
        EXPECT_TRUE(w == run(0xF6, std::vector<double>{value}) || w == number(0xF6, value)) << hex(w);
        const ReadArray back = read_array(link, 0xF6);
        ASSERT_EQ(back.code, 0);
        EXPECT_EQ(back.depth, 0);
        EXPECT_EQ(values_of<double>(back.data), std::vector<double>{value});
        close(link);
    }
}

TEST_F(ArrayPutTest, ThirteenLevelsHoldAMarkEach)
{
    // Twelve levels of 1 and a last one of 2 give two leaves under thirteen heads. No row repeats,
    // so each head is sent once in the nested form too.
    std::vector<int64_t> dims(13, 1);
    dims[12] = 2;
    const double leaves[] = {1, 2};
    bytes heads;
    for (int64_t d : dims)
        heads = cat({heads, F(static_cast<int>(d)), kList});
    {
        link_record *link = loopback(kNestedRuns);
        ASSERT_EQ(QXPutDoubleArray(link, leaves, dims.data(), nullptr, 13), 1);
        EXPECT_EQ(hex(wire(link)), hex(cat({heads, number(0xF6, 1.0), number(0xF6, 2.0)})));
        const ReadArray back = read_array(link, 0xF6);
        ASSERT_EQ(back.code, 0);
        EXPECT_EQ(back.dims, dims);
    }
    {
        link_record *link = loopback(kArraysRuns);
        link_record *head_link = loopback();
        for (int64_t d : dims)
            ASSERT_EQ(QXPutFunction(head_link, nullptr, static_cast<int>(d)), 1);
        // The same array through the separate calls, so that the state can be looked at between
        // them. At this depth marks_allocated is set, and each of the 13 levels must hold a mark
        // of its own.
        array_state *state = nullptr;
        ASSERT_EQ(QXPutArrayType0(link, head_link, 13, &state), 1);
        ASSERT_NE(state, nullptr);
        EXPECT_EQ(state->marks_allocated, 1);
        for (int i = 0; i < 13; ++i)
            EXPECT_NE(state->level_marks[i], nullptr) << i;
        ASSERT_EQ(QXPutBinaryNumberArrayData0(link, head_link, state, leaves, 2, 0xF6), 1);
        EXPECT_EQ(QXReleasePutArrayState0(link, head_link, state), 1);
        EXPECT_EQ(hex(wire(link)), hex(cat({{'A', 0x42}, D(cat({heads, {'.'}})), run(0xF6, std::vector<double>{1, 2})})));
    }
}

// Row is put on head_link once but goes out for both rows. The second copy is written inside the
// first leaf call, right after the third leaf, and does not wait for the next call. A caller that
// sends leaves in pieces therefore never writes row heads itself.
TEST_F(ArrayPutTest, StepByStepWritesTheSecondRowHeadBetweenCalls)
{
    link_record *link = loopback(kNestedRuns);
    link_record *head_link = loopback();
    ASSERT_EQ(QXPutFunction(head_link, nullptr, 2), 1);
    ASSERT_EQ(QXPutFunction(head_link, "Row", 3), 1);
    array_state *state = nullptr;
    ASSERT_EQ(QXPutArrayType0(link, head_link, 2, &state), 1);
    EXPECT_EQ(hex(wire(link)), hex(cat({F(2), kList, F(3), sym("Row")})));
    ASSERT_EQ(QXPutBinaryNumberArrayData0(link, head_link, state, kSix.data(), 3, 0xF6), 1);
    EXPECT_EQ(hex(wire(link)), hex(cat({F(2), kList, F(3), sym("Row"), singles(0xF6, {kSix[0], kSix[1], kSix[2]}),
                                        F(3), sym("Row")})));
    ASSERT_EQ(QXPutBinaryNumberArrayData0(link, head_link, state, kSix.data() + 3, 3, 0xF6), 1);
    EXPECT_EQ(state->leaves_left, 0);
    // Beyond the array's leaves nothing more is written.
    EXPECT_EQ(QXPutBinaryNumberArrayData0(link, head_link, state, kSix.data(), 1, 0xF6), 0);
    EXPECT_EQ(QXError(link), 6);
    // The refused leaf left code 6 on the link, so it is cleared before the state is released and
    // the array is read back.
    QXClearError(link);
    EXPECT_EQ(QXReleasePutArrayState0(link, head_link, state), 1);
    const ReadArray back = read_array(link, 0xF6);
    ASSERT_EQ(back.code, 0);
    EXPECT_EQ(values_of<double>(back.data), kSix);
}

// Four integers are copied in pieces of 3 and 1. With rows of 2, the first piece crosses a row
// boundary, so the nested form has to place the second head in the middle of a single call.
TEST_F(ArrayPutTest, LeavesCopiedFromAnotherLink)
{
    for (const std::string &features : {kNestedRuns, kArraysRuns}) {
        SCOPED_TRACE(features);
        link_record *link = loopback(features);
        link_record *head_link = loopback();
        link_record *source = loopback();
        ASSERT_EQ(QXPutFunction(head_link, nullptr, 2), 1);
        ASSERT_EQ(QXPutFunction(head_link, nullptr, 2), 1);
        for (int i = 0; i < 4; ++i)
            ASSERT_EQ(QXPutInteger32(source, 10 + i), 1);
        array_state *state = nullptr;
        ASSERT_EQ(QXPutArrayType0(link, head_link, 2, &state), 1);
        ASSERT_EQ(QXPutArrayLeaves0(link, head_link, state, source, 3), 1);
        ASSERT_EQ(QXPutArrayLeaves0(link, head_link, state, source, 1), 1);
        EXPECT_EQ(state->leaves_left, 0);
        EXPECT_EQ(QXReleasePutArrayState0(link, head_link, state), 1);
        const ReadArray back = read_array(link, 0xE4);
        ASSERT_EQ(back.code, 0);
        EXPECT_EQ(values_of<int>(back.data), (std::vector<int>{10, 11, 12, 13}));
        close(source);
        close(head_link);
        close(link);
    }
}

// A copy has two links that can fail, and each code must land on the side that caused it. An empty
// source gets the reader's code and leaves_left stays at 2, so the copy can be tried again once
// the source is cleared and filled.
TEST_F(ArrayPutTest, AFailedLeafCopyPlacesEachSideItsCode)
{
    link_record *link = loopback(kNestedRuns);
    link_record *head_link = loopback();
    link_record *source = loopback(); // holds nothing to copy
    ASSERT_EQ(QXPutFunction(head_link, nullptr, 2), 1);
    array_state *state = nullptr;
    ASSERT_EQ(QXPutArrayType0(link, head_link, 1, &state), 1);
    EXPECT_EQ(QXPutArrayLeaves0(link, head_link, state, source, 2), 0);
    EXPECT_NE(QXError(source), 0); // the reader's code on the source
    EXPECT_EQ(QXError(link), 0);   // the writer had none
    EXPECT_EQ(state->leaves_left, 2);
    ASSERT_EQ(QXClearError(source), 1);
    ASSERT_EQ(QXPutInteger32(source, 1), 1);
    ASSERT_EQ(QXPutInteger32(source, 2), 1);
    // Asks for three leaves when the array has room for two. The two that fit are moved, bringing
    // leaves_left to 0, and the call still returns 0 with the code on the writing link.
    EXPECT_EQ(QXPutArrayLeaves0(link, head_link, state, source, 3), 0);
    EXPECT_EQ(QXError(link), 6); // beyond the array's leaves
    EXPECT_EQ(QXError(source), 0);
    EXPECT_EQ(state->leaves_left, 0);
    // The release succeeds although code 6 is still set on the link, and the next line shows that
    // a null state is accepted as well.
    EXPECT_EQ(QXReleasePutArrayState0(link, head_link, state), 1);
    EXPECT_EQ(QXReleasePutArrayState0(link, head_link, nullptr), 1);
}

TEST_F(ArrayPutTest, BadShapesAreRefusedBeforeAnythingIsWritten)
{
    const double data[4] = {};
    const int64_t negative[] = {2, -1};
    // The leaf count itself fits: 2^31 x 2^31 is 2^62. Only multiplying by the 8 bytes of a 0xF6
    // leaf, giving 2^65, overflows 64 bits, so the check has to include the leaf size.
    const int64_t huge[] = {INT64_C(1) << 31, INT64_C(1) << 31};
    const int64_t fine[] = {2, 2};
    struct Case {
        const char *name;
        const void *data;
        const int64_t *dims;
        int64_t depth;
        int code;
    } cases[] = {
        {"negative depth", data, fine, -1, 0xF6},
        {"negative dimension", data, negative, 2, 0xF6},
        {"leaves times size overflow", data, huge, 2, 0xF6},
        {"no dimensions", data, nullptr, 2, 0xF6},
        {"no data", nullptr, fine, 2, 0xF6},
        {"a code without a size", data, fine, 2, 0x2B},
    };
    // One link serves all the cases, so each must clear its code and leave the wire empty, or the
    // next case would be judged on leftovers.
    link_record *link = loopback(kArraysRuns);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(QXPutBinaryNumberArray(link, c.data, c.dims, nullptr, c.depth, c.code), 0);
        EXPECT_EQ(QXError(link), 5);
        QXClearError(link);
        EXPECT_TRUE(wire(link).empty());
    }
    // The int form needs its own case: -3 must still be negative once it reaches the shape check,
    // and the list call likewise refuses a length of -1.
    const int negative_int[] = {-3};
    EXPECT_EQ(QXPutReal64Array(link, data, negative_int, nullptr, 1), 0);
    EXPECT_EQ(QXError(link), 5);
    QXClearError(link);
    EXPECT_EQ(QXPutReal64List(link, data, -1), 0);
    EXPECT_EQ(QXError(link), 5);
    QXClearError(link);
    EXPECT_TRUE(wire(link).empty());
    // Without a link there is nowhere to store a code, so the return value of 0 is all the caller
    // gets.
    EXPECT_EQ(QXPutBinaryNumberArray(nullptr, data, fine, nullptr, 2, 0xF6), 0);
    EXPECT_EQ(QXPutArray(link, nullptr), 0);
}

TEST_F(ArrayPutTest, HeadsOtherThanListPassThroughReplacement)
{
    link_record *link = loopback(kArraysRuns);
    // The replacement covers only the part before the backquote: Mine`x becomes Theirs`x, with x
    // kept. The null second head still goes out as the plain list head.
    ASSERT_GE(QXSetSymbolReplacement(link, "Mine", 4, "Theirs", 6), 0);
    const char *heads[] = {"Mine`x", nullptr};
    const int dims[] = {1, 2};
    const int data[] = {4, 5};
    ASSERT_EQ(QXPutInteger32Array(link, data, dims, heads, 2), 1);
    const bytes d = cat({F(1), sym("Theirs`x"), F(2), kList, {'.'}});
    EXPECT_EQ(hex(wire(link)), hex(cat({{'A', 0x42}, D(d), run(0xE4, std::vector<int>{4, 5})})));
}

} // namespace

#include "support/alloc.h"

namespace {

using namespace arraytest;

// Adds memory failures to the fixture. Both allocator pairs reached through the link's core are
// replaced, the pool and the queue memory, so a failure can strike in either.
class ArrayPutMemoryTest : public ArrayTest {
protected:
    // The link layer's allocators swapped for the counting one that fails
    // from the given call on, for the length of one call.
    template <typename F> int with_failing_memory(link_record *link, int64_t fail_at, F call)
    {
        core_link_env *core = link->core;
        // Both structures are saved whole, by value, so that everything in them comes back after
        // the call and not just the two pointers replaced below.
        const mempool pool = core->pool;
        const qxqueue_memstruct queues = *core->queue_memory;
        // Resetting before the swap makes call 1 the first allocation inside call(), not one made
        // while the link was opened.
        testsupport::reset_alloc(fail_at, true);
        core->pool.allocate = testsupport::test_allocate;
        core->pool.release = testsupport::test_release;
        core->queue_memory->allocate = testsupport::test_allocate;
        core->queue_memory->release = testsupport::test_release;
        // Whatever call() allocates should be released before it returns, because afterwards the
        // original release functions are back in place. It must also return normally for the
        // restore below to run.
        const int result = call();
        core->pool = pool;
        *core->queue_memory = queues;
        return result;
    }
};

TEST_F(ArrayPutMemoryTest, EveryAllocationMayFailWithoutALeak)
{
    const int dims[] = {2, 3};
    const double data[6] = {1, 2, 3, 4, 5, 6};
    // Fourteen dimensions of 1 hold a single leaf, so only data[0] is used. The depth is what
    // counts: it is beyond the 13 levels at which the state is seen to allocate its marks.
    std::vector<int64_t> deep(14, 1);
    for (const std::string &features : {kNestedRuns, kArraysRuns}) {
        // Moves the failure one allocation further each time, over 39 positions. Once fail_at is
        // past the last allocation the puts need, all of them succeed and only the leak check
        // applies.
        for (int64_t fail_at = 1; fail_at < 40; ++fail_at) {
            SCOPED_TRACE(features + " failing from call " + std::to_string(fail_at));
            link_record *link = loopback(features);
            // The && chain stops at the first put that fails, so the code read below belongs to
            // that put and no later one runs on a link in error.
            const int ok = with_failing_memory(link, fail_at, [&] {
                return QXPutReal64Array(link, data, dims, nullptr, 2) &&
                       QXPutBinaryNumberArray(link, data, deep.data(), nullptr, 14, 0xF6) &&
                       QXPutReal64List(link, data, 6);
            });
            // Checked before the link is closed and whether or not the puts succeeded, so memory
            // that only closing would release also counts as a leak.
            EXPECT_EQ(testsupport::alloc_stats().live.load(), 0);
            if (!ok) {
                const int64_t code = QXError(link);
                EXPECT_TRUE(code == 8 || code == -1) << code;
            }
            close(link);
        }
    }
}

} // namespace
