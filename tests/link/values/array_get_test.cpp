// Array and list gets over hand-written wire bytes: both forms, the
// step-by-step and state gets, refusals, hostile input, allocation failures
// and flipped bits.
#include "link/array_get_fixture.h"

#include <climits>
#include <cmath>
#include <functional>

using namespace arraygettest;

namespace {

// The last two values are chosen for the checks: 1e300 is finite as a double but exceeds the float
// range, and -0.0 compares equal to 0.0 with ==, so only a bytewise comparison notices a lost
// sign.
const std::vector<double> kSix = {1.5, -2.25, 3.0, 4.0, 1e300, -0.0};

// The 2 x 3 matrix kSix in the wire shapes a reader meets.
struct Shape {
    const char *name;
    std::function<bytes(ArrayTest &)> make;
};

// Encodes one matrix and flat lists in several ways, so that a test can loop over the encodings
// and demand the same result from each. The builders return plain bytes; a test passes them to
// fed() for a new link or to feed() for a link it already has.
class ArrayGet : public ArrayTest {
protected:
    // Shapes 0 and 1 repeat the inner head before each row. The other shapes state both heads
    // once, up front, and then send the leaves in row order without any mark between rows. The
    // head names can be changed so that a test can tell the levels apart.
    bytes matrix(int shape, const char *outer = "List", const char *inner = "List")
    {
        const std::vector<double> row1(kSix.begin(), kSix.begin() + 3), row2(kSix.begin() + 3, kSix.end());
        bytes b;
        switch (shape) {
        case 0: // nested, single numbers
        case 1: // nested, a packed run per row
            append(b, head(2, outer));
            append(b, head(3, inner));
            append(b, shape == 0 ? dbls(row1) : dbl_run(row1));
            append(b, head(3, inner));
            append(b, shape == 0 ? dbls(row2) : dbl_run(row2));
            break;
        default: { // array form, single numbers, one run, or two runs
            bytes h = head(2, outer);
            append(h, head(3, inner));
            h.push_back('.');
            // The array form announces the total number of leaves, 2 * 3 = 6, ahead of the header
            // data. It must equal the product of the dimensions in h, or the gets refuse the
            // array.
            append(b, A(6));
            append(b, D(h));
            if (shape == 2)
                append(b, dbls(kSix));
            else if (shape == 3)
                append(b, dbl_run(kSix));
            else {
                // The leaves arrive as two runs of three, so a reader that takes the first run for
                // the whole array would stop halfway.
                append(b, dbl_run(row1));
                append(b, dbl_run(row2));
            }
        }
        }
        return b;
    }
    // Must agree with the switch in matrix() and with the table in shape_name(), which is indexed
    // without a range check. A number past the known shapes would fall into the default branch and
    // be encoded as two runs.
    static constexpr int kShapes = 5;
    static const char *shape_name(int shape)
    {
        static const char *names[] = {"nested", "nested runs", "array form singles", "array form run",
                                      "array form two runs"};
        return names[shape];
    }

    // Builds a one-level list. array_form selects the count and header data in front of the
    // leaves, packed selects one run instead of single numbers. The two are independent, which
    // gives four encodings of the same list.
    bytes list_bytes(const std::vector<double> &v, bool array_form, bool packed)
    {
        bytes b;
        if (array_form) {
            bytes h = head(v.size());
            h.push_back('.');
            append(b, A(v.size()));
            append(b, D(h));
        } else
            append(b, head(v.size()));
        // An empty list ends after its head or header; no run of zero leaves is written.
        if (!v.empty())
            append(b, packed ? dbl_run(v) : dbls(v));
        return b;
    }
};

TEST_F(ArrayGet, MatrixInEveryShapeComesBackWholeAndLeavesNothingBehind)
{
    for (int shape = 0; shape < kShapes; ++shape) {
        SCOPED_TRACE(shape_name(shape));
        // Sampled before the link exists and compared after it is closed, so the balance covers
        // the link's own memory as well as the array's.
        const int64_t before = live();
        link_record *link = fed(matrix(shape, "Matrix", "Row"));
        double *data = nullptr;
        int *dims = nullptr;
        char **heads = nullptr;
        int depth = -1;
        ASSERT_EQ(QXGetReal64Array(link, &data, &dims, &heads, &depth), 1) << link->error;
        ASSERT_EQ(depth, 2);
        EXPECT_EQ(dims[0], 2);
        EXPECT_EQ(dims[1], 3);
        EXPECT_STREQ(heads[0], "Matrix");
        EXPECT_STREQ(heads[1], "Row");
        // Compares bytes, because == would accept 0.0 where -0.0 was sent.
        for (int i = 0; i < 6; ++i)
            EXPECT_EQ(std::memcmp(&data[i], &kSix[i], 8), 0) << i;
        // The release takes back the same four values the get handed out, depth included, so they
        // must not be changed in between.
        QXReleaseReal64Array(link, data, dims, heads, depth);
        // The link reads on after the array.
        EXPECT_EQ(QXPutInteger(link, 77), 1);
        int after = 0;
        EXPECT_EQ(QXGetInteger(link, &after), 1);
        EXPECT_EQ(after, 77);
        close(link);
        EXPECT_EQ(live(), before);
    }
}

// Covers the variants with 64-bit dimensions and depth. With code 0 the caller gets the leaves in
// the type they have on the wire and learns it through leaf_type; here that is 0xF6, read as
// doubles.
TEST_F(ArrayGet, LongMembersAndTheLeafTypeOfTheFirstLeaf)
{
    for (int shape = 0; shape < kShapes; ++shape) {
        SCOPED_TRACE(shape_name(shape));
        link_record *link = fed(matrix(shape));
        void *data = nullptr;
        int64_t *dims = nullptr;
        int64_t depth = 0;
        int leaf_type = 0;
        // Code 0: the leaves' own code, found after the '.' of the array form.
        ASSERT_EQ(QXGetBinaryNumberArray0(link, &data, &dims, nullptr, &depth, 0, &leaf_type), 1) << link->error;
        EXPECT_EQ(leaf_type, 0xF6);
        EXPECT_EQ(depth, 2);
        EXPECT_EQ(dims[0] * dims[1], 6);
        // 48 is six leaves of 8 bytes each.
        EXPECT_EQ(std::memcmp(data, kSix.data(), 48), 0);
        QXDisownBinaryNumberArray(link, data, dims, nullptr, depth);

        // As floats the leaf 1e300 does not fit: 7, and nothing handed out.
        feed(link, matrix(shape));
        // The address of depth is only a non-null filler that is never read through. It lets the
        // null check below prove that the failing get wrote the slot.
        float *floats = reinterpret_cast<float *>(&depth);
        EXPECT_EQ(QXGetFloatArray(link, &floats, &dims, nullptr, &depth), 0);
        EXPECT_EQ(link->error, 7);
        EXPECT_EQ(floats, nullptr);
        // Until this call dims still held the pointer given back above, so null here means the
        // failure path cleared it.
        EXPECT_EQ(dims, nullptr);
        close(link);
    }
}

TEST_F(ArrayGet, LeavesReadAsIntegersRoundHalfToEvenOrStopWith7)
{
    // The halves separate the rounding rules: 2.5 must give 2, where rounding away from zero gives
    // 3, and 1.5 must give 2, where truncation gives 1. -2.5 checks that the sign makes no
    // difference.
    const std::vector<double> halves = {0.5, 1.5, 2.5, -2.5, 3.5, -0.5};
    const std::vector<int> rounded = {0, 2, 2, -2, 4, 0};
    for (bool array_form : {false, true})
        for (bool packed : {false, true}) {
            SCOPED_TRACE(std::string(array_form ? "array form" : "nested") + (packed ? ", run" : ""));
            link_record *link = fed(list_bytes(halves, array_form, packed));
            int *data = nullptr;
            int count = 0;
            ASSERT_EQ(QXGetInteger32List(link, &data, &count), 1) << link->error;
            ASSERT_EQ(count, 6);
            EXPECT_EQ(std::vector<int>(data, data + 6), rounded);
            QXReleaseInteger32List(link, data, count);

            // A third leaf beyond the int range: 7, nothing handed back, and
            // that leaf still readable afterwards.
            feed(link, list_bytes({1.0, 2.0, 1e10, 4.0}, array_form, packed));
            // Both outputs start with values a failing get must overwrite: a non-null filler
            // pointer and a count of 9.
            data = reinterpret_cast<int *>(&count);
            count = 9;
            EXPECT_EQ(QXGetInteger32List(link, &data, &count), 0);
            EXPECT_EQ(link->error, 7);
            EXPECT_EQ(data, nullptr);
            EXPECT_EQ(count, 0);
            // The error stays on the link until it is cleared; the reads below need a clean error
            // word.
            ASSERT_EQ(QXClearError(link), 1);
            double wide = 0;
            // Leaves 1.0 and 2.0 were consumed by the failed list get, but 1e10 was not, so a
            // plain number get picks it up next. This must hold inside a packed run too, where the
            // reader stops between two elements of one run.
            EXPECT_EQ(QXGetReal64(link, &wide), 1) << link->error;
            EXPECT_EQ(wide, 1e10);
            EXPECT_EQ(QXGetReal64(link, &wide), 1);
            EXPECT_EQ(wide, 4.0);
            close(link);
        }
}

TEST_F(ArrayGet, Lists)
{
    for (bool array_form : {false, true})
        for (bool packed : {false, true}) {
            SCOPED_TRACE(std::string(array_form ? "array form" : "nested") + (packed ? ", run" : ""));
            const std::vector<double> five = {1, 2, 3, 4, 5};
            link_record *link = fed(list_bytes(five, array_form, packed));
            double *data = nullptr;
            int64_t count = 0;
            ASSERT_EQ(QXGetRealList(link, &data, &count), 1) << link->error;
            ASSERT_EQ(count, 5);
            EXPECT_EQ(std::vector<double>(data, data + 5), five);
            QXDisownRealList(link, data, count);

            // No count slot: the list is read all the same.
            feed(link, list_bytes(five, array_form, packed));
            // Without a count slot the caller has to know the length by other means, since the
            // give-back call below still needs it.
            ASSERT_EQ(QXGetRealList(link, &data, nullptr), 1) << link->error;
            EXPECT_EQ(data[4], 5.0);
            QXDisownRealList(link, data, 5);

            // An empty list: no memory, count 0, success.
            feed(link, list_bytes({}, array_form, packed));
            // Filler values again: a null pointer and a zero count afterwards show that the
            // successful call wrote both, rather than leaving them alone because there was nothing
            // to read.
            data = reinterpret_cast<double *>(&count);
            count = 3;
            ASSERT_EQ(QXGetRealList(link, &data, &count), 1) << link->error;
            EXPECT_EQ(data, nullptr);
            EXPECT_EQ(count, 0);
            close(link);
        }
}

// The wire leaves are doubles throughout; the element type asked for decides the conversion. Each
// of the four gets uses a different encoding of the list, so widths and encodings are both covered
// without running all the combinations.
TEST_F(ArrayGet, TypedListsReadEveryWidth)
{
    const std::vector<double> v = {1, -2, 3};
    link_record *link = fed(list_bytes(v, false, true));
    short *s = nullptr;
    int n = 0;
    ASSERT_EQ(QXGetInteger16List(link, &s, &n), 1) << link->error;
    EXPECT_EQ(n, 3);
    EXPECT_EQ(s[1], -2);
    QXReleaseInteger16List(link, s, n);
    feed(link, list_bytes(v, true, true));
    int64_t *l = nullptr;
    ASSERT_EQ(QXGetInteger64List(link, &l, &n), 1) << link->error;
    EXPECT_EQ(l[2], 3);
    QXReleaseInteger64List(link, l, n);
    feed(link, list_bytes(v, true, false));
    long double *ld = nullptr;
    ASSERT_EQ(QXGetReal128List(link, &ld, &n), 1) << link->error;
    EXPECT_EQ(ld[1], -2.0L);
    QXReleaseReal128List(link, ld, n);
    feed(link, list_bytes(v, false, false));
    void *any = nullptr;
    int64_t wide = 0;
    // The generic get returns untyped memory whose element type follows from the code passed in;
    // 0xF4 yields floats, which is why the cast below is to float.
    ASSERT_EQ(QXGetBinaryNumberList(link, &any, &wide, 0xF4), 1) << link->error;
    EXPECT_EQ(static_cast<float *>(any)[0], 1.0f);
    QXReleaseBinaryNumberList(link, any, wide);
}

TEST_F(ArrayGet, WhatIsNotAListOrArrayOfNumbersIsRefusedWith3)
{
    // as_list chooses the call to make: the list get with the fixed code 0xF6, or the array get
    // with code 0, which takes the type from the leaves themselves.
    struct Case {
        const char *name;
        std::function<bytes()> make;
        bool as_list;
    };
    const std::vector<Case> cases = {
        {"nested matrix as a list", [&] { return matrix(0); }, true},
        {"nested matrix with runs as a list", [&] { return matrix(1); }, true},
        {"array form matrix as a list", [&] { return matrix(3); }, true},
        {"a single number as a list", [&] { return dbl(2.0); }, true},
        {"a symbol as a list", [&] { return symbol("x"); }, true},
        {"strings as leaves of their own code",
         [&] {
             // The string leaves are produced by the link code itself: two strings are put on a
             // scratch loopback link and their unread bytes are taken as they stand. Code 0 then
             // meets leaves whose own type is not a number.
             bytes b = head(2);
             link_record *scratch = loopback();
             QXPutString(scratch, "a");
             QXPutString(scratch, "b");
             append(b, unread(scratch));
             close(scratch);
             return b;
         },
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        link_record *link = fed(c.make());
        // The variable's own address makes it non-null without any allocation, and dims below
        // points at count for the same reason. A refusal has to replace these fillers.
        void *data = &data;
        int64_t count = 5;
        int64_t *dims = &count;
        int ok = c.as_list ? QXGetBinaryNumberList(link, &data, &count, 0xF6)
                           : QXGetBinaryNumberArray(link, &data, &dims, nullptr, &count, 0);
        EXPECT_EQ(ok, 0);
        EXPECT_EQ(link->error, 3);
        EXPECT_EQ(data, nullptr);
        EXPECT_EQ(count, 0);
        // dims is passed only to the array get; in the list cases it still points at count, so
        // checking it there would fail.
        if (!c.as_list) {
            EXPECT_EQ(dims, nullptr);
        }
        close(link);
    }
}

// The same bytes are read twice. A head is handed out as a C string, which only a symbol can
// supply, so the get that asks for heads must fail while the one that passes null for them
// succeeds.
TEST_F(ArrayGet, HeadsThatAreNoSymbolsAreReadOnlyWhenNotHandedOut)
{
    // Level 0's head is the expression f[x].
    link_record *scratch = loopback();
    ASSERT_EQ(QXPutFunction(scratch, "f", 1), 1);
    ASSERT_EQ(QXPutSymbol(scratch, "x"), 1);
    bytes compound = unread(scratch);
    close(scratch);
    // F(2) announces two arguments, the head expression follows, and then the arguments, which
    // makes the whole f[x][1, 2]: one level with two leaves.
    bytes wire = F(2);
    append(wire, compound);
    append(wire, dbls({1, 2}));

    link_record *link = fed(wire);
    double *data = nullptr;
    int64_t *dims = nullptr;
    char **heads = nullptr;
    int64_t depth = 0;
    EXPECT_EQ(QXGetDoubleArray(link, &data, &dims, &heads, &depth), 0);
    EXPECT_EQ(link->error, 3);
    EXPECT_EQ(heads, nullptr);
    close(link);

    // Starts over on a new link, because the refused get left the first one with an error set.
    link = fed(wire);
    ASSERT_EQ(QXGetDoubleArray(link, &data, &dims, nullptr, &depth), 1) << link->error;
    EXPECT_EQ(depth, 1);
    EXPECT_EQ(data[1], 2.0);
    QXDisownDoubleArray(link, data, dims, nullptr, depth);
}

// Rows of 3 and 2 leaves cannot form a rectangular array. The all-in-one get must discard the row
// it has already read, while the step-by-step get has delivered leaves before the mismatch shows.
TEST_F(ArrayGet, RaggedNestedArrayFailsAtTheRowThatDiffers)
{
    bytes ragged = head(2);
    append(ragged, head(3));
    append(ragged, dbls({1, 2, 3}));
    append(ragged, head(2));
    append(ragged, dbls({4, 5}));

    link_record *link = fed(ragged);
    double *data = nullptr;
    int64_t *dims = nullptr;
    char **heads = nullptr;
    int64_t depth = 9;
    EXPECT_EQ(QXGetDoubleArray(link, &data, &dims, &heads, &depth), 0);
    EXPECT_EQ(link->error, 3);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(dims, nullptr);
    EXPECT_EQ(heads, nullptr);
    EXPECT_EQ(depth, 0);
    close(link);

    // Step by step: the second row's head is checked right after the first
    // row's last leaf, and refused there.
    link = fed(ragged);
    link_record *heads_link = loopback();
    array_state *state = nullptr;
    // Succeeds although the array is ragged: the shape is taken from the first row, and the second
    // row has not been reached yet.
    ASSERT_EQ(QXGetArrayType0(link, heads_link, &state, &depth, nullptr), 1) << link->error;
    double row[3] = {};
    int64_t count = 2;
    EXPECT_EQ(QXGetBinaryNumberArrayData0(link, heads_link, state, row, &count, 0xF6), 1) << link->error;
    // On return count holds the number of leaves still missing, so 0 means the request was filled
    // in full.
    EXPECT_EQ(count, 0);
    count = 2;
    // Two leaves are wanted but the first row has one left. It is stored in row[0], then the
    // second row announces 2 where 3 is required and the call fails. Leaves stored before a
    // failure stay in the caller's buffer.
    EXPECT_EQ(QXGetBinaryNumberArrayData0(link, heads_link, state, row, &count, 0xF6), 0);
    EXPECT_EQ(link->error, 3);
    EXPECT_EQ(row[0], 3.0);
    // The state belongs to the caller once the type call has succeeded, so it is released even
    // though reading the data failed.
    QXReleaseGetArrayState0(link, heads_link, state);
}

TEST_F(ArrayGet, IntMembersRefuseValuesAboveTheLargestInt)
{
    // A 3000000000 x 0 array in the array form: no leaves at all.
    bytes h = head(3000000000u);
    append(h, head(0));
    h.push_back('.');
    bytes wide = A(0);
    append(wide, D(h));

    link_record *link = fed(wide);
    // Both pointers get the address of h merely to be non-null before the call.
    int *data = reinterpret_cast<int *>(&h);
    int *dims = data;
    char **heads = nullptr;
    int depth = 5;
    EXPECT_EQ(QXGetInteger32Array(link, &data, &dims, &heads, &depth), 0);
    EXPECT_EQ(link->error, 7);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(dims, nullptr);
    EXPECT_EQ(heads, nullptr);
    EXPECT_EQ(depth, 0);
    close(link);

    link = fed(wide);
    int *ints = nullptr;
    int64_t *long_dims = nullptr;
    int64_t long_depth = 0;
    ASSERT_EQ(QXGetIntegerArray(link, &ints, &long_dims, nullptr, &long_depth), 1) << link->error;
    EXPECT_EQ(long_depth, 2);
    EXPECT_EQ(long_dims[0], 3000000000);
    EXPECT_EQ(long_dims[1], 0);
    // A successful get of an array without leaves gives a null data pointer, so success has to be
    // judged by the return value and not by the pointer.
    EXPECT_EQ(ints, nullptr);
    QXDisownIntegerArray(link, ints, long_dims, nullptr, long_depth);
    close(link);

    // A list announced with more leaves than an int counts is refused
    // before anything is allocated for it.
    bytes lh = head(3000000000u);
    lh.push_back('.');
    // Header and count agree on 3000000000 and no leaves follow, so the refusal has to come from
    // the announced count alone.
    bytes long_list = A(3000000000u);
    append(long_list, D(lh));
    link = fed(long_list);
    // Taken after the link has its input, so the comparison below isolates the list get itself.
    const int64_t before = live();
    int count = 4;
    EXPECT_EQ(QXGetInteger32List(link, &ints, &count), 0);
    EXPECT_EQ(link->error, 7);
    EXPECT_EQ(ints, nullptr);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(live(), before);
}

// Drives the three-stage protocol: the type call opens a state and parses down to the leaves, data
// calls draw leaves in pieces, and the release ends it. The heads are not returned by any of these
// calls but left on a second link for the caller to read.
TEST_F(ArrayGet, StepByStepLeavesTheHeadsOnTheHeadsLink)
{
    for (int shape = 0; shape < kShapes; ++shape) {
        SCOPED_TRACE(shape_name(shape));
        const int64_t before = live();
        link_record *link = fed(matrix(shape));
        link_record *heads_link = loopback();
        array_state *state = nullptr;
        int64_t depth = 0;
        int leaf_type = 0;
        ASSERT_EQ(QXGetArrayType0(link, heads_link, &state, &depth, &leaf_type), 1) << link->error;
        ASSERT_NE(state, nullptr);
        EXPECT_EQ(depth, 2);
        // This call reports the array form as '.' and does not look behind it for the leaves'
        // code, unlike the all-in-one get with code 0.
        EXPECT_EQ(leaf_type, shape >= 2 ? '.' : 0xF6);

        double got[6] = {};
        // Four leaves cross the boundary between the rows of three, so in the nested shapes the
        // second row's head has to be consumed in the middle of a request.
        int64_t count = 4;
        ASSERT_EQ(QXGetBinaryNumberArrayData0(link, heads_link, state, got, &count, 0xF6), 1) << link->error;
        EXPECT_EQ(count, 0);
        count = 4;
        // Asks for four where two remain. got + 4 has room for exactly two, so the call must stop
        // at the end of the array; it still succeeds and reports the 2 it could not fill in count.
        ASSERT_EQ(QXGetBinaryNumberArrayData0(link, heads_link, state, got + 4, &count, 0xF6), 1) << link->error;
        EXPECT_EQ(count, 2);
        EXPECT_EQ(std::memcmp(got, kSix.data(), sizeof got), 0);
        // A NULL count reads nothing.
        EXPECT_EQ(QXGetBinaryNumberArrayData0(link, heads_link, state, got, nullptr, 0xF6), 1);

        // The heads wait on the heads link.
        const char *name = nullptr;
        int dimension = 0;
        ASSERT_EQ(QXGetFunction(heads_link, &name, &dimension), 1) << heads_link->error;
        EXPECT_STREQ(name, "List");
        EXPECT_EQ(dimension, 2);
        QXReleaseSymbol(heads_link, name);
        // The inner head comes right after the outer one, with the dimension that all rows share.
        ASSERT_EQ(QXGetFunction(heads_link, &name, &dimension), 1) << heads_link->error;
        EXPECT_EQ(dimension, 3);
        QXReleaseSymbol(heads_link, name);

        QXReleaseGetArrayState0(link, heads_link, state);
        // A null state is accepted, so cleanup code need not know whether the type call succeeded.
        QXReleaseGetArrayState0(link, heads_link, nullptr);
        close(heads_link);
        close(link);
        EXPECT_EQ(live(), before);
    }
}

// The state has room for QXARRAY_INLINE_MARKS marks and allocates beyond that. The depths run from
// 5 to 20 to exercise growing storage, and the balance of live() at the end shows that the extra
// memory goes with the state.
TEST_F(ArrayGet, DeepArraysKeepTheirMarksAndOdometerOutsideTheState)
{
    for (int depth_wanted : {5, 7, 13, 20}) {
        SCOPED_TRACE(depth_wanted);
        const int64_t before = live();
        // Every level of dimension 1 but the last, of dimension 2.
        bytes nested, h;
        // For depth 5 the dimensions are 1, 1, 1, 1, 2. The product stays 2 at any depth, so the
        // same two leaves and the count A(2) serve throughout.
        for (int i = 0; i < depth_wanted; ++i) {
            append(nested, head(i + 1 == depth_wanted ? 2 : 1));
            append(h, head(i + 1 == depth_wanted ? 2 : 1));
        }
        append(nested, dbls({7, 8}));
        h.push_back('.');
        bytes array_form = A(2);
        append(array_form, D(h));
        append(array_form, dbl_run({7, 8}));

        for (const bytes &b : {nested, array_form}) {
            link_record *link = fed(b);
            link_record *heads_link = loopback();
            array_state *state = nullptr;
            int64_t depth = 0;
            ASSERT_EQ(QXGetArrayType0(link, heads_link, &state, &depth, nullptr), 1) << link->error;
            EXPECT_EQ(depth, depth_wanted);
            // Ties the flag to the limit in both directions: no allocation while the marks fit,
            // and one as soon as they do not.
            EXPECT_EQ(state->marks_allocated != 0, depth_wanted > QXARRAY_INLINE_MARKS);
            double got[2] = {};
            int64_t count = 2;
            ASSERT_EQ(QXGetBinaryNumberArrayData0(link, heads_link, state, got, &count, 0xF6), 1) << link->error;
            EXPECT_EQ(got[1], 8.0);
            QXReleaseGetArrayState0(link, heads_link, state);

            feed(link, b);
            double *data = nullptr;
            int *dims = nullptr;
            char **heads = nullptr;
            int d = 0;
            ASSERT_EQ(QXGetReal64Array(link, &data, &dims, &heads, &d), 1) << link->error;
            EXPECT_EQ(d, depth_wanted);
            EXPECT_EQ(dims[d - 1], 2);
            EXPECT_STREQ(heads[d - 1], "List");
            QXReleaseReal64Array(link, data, dims, heads, d);
            close(heads_link);
            close(link);
        }
        EXPECT_EQ(live(), before);
    }
}

TEST_F(ArrayGet, StateGetsOnACallersState)
{
    for (int shape = 0; shape < kShapes; ++shape) {
        SCOPED_TRACE(shape_name(shape));
        link_record *link = fed(matrix(shape));
        {
            // The inner scope makes the prepared state go away before the link is closed.
            PreparedState prepared(link, 2);
            const int type = QXGetArrayType(link, &prepared.state);
            // The array form's heads end with '.'; in the nested form the
            // first leaf is a real as callers see types.
            EXPECT_EQ(type, shape >= 2 ? '.' : 0x2A) << link->error;
            // The dimensions go into storage that the state refers to, so they are read from
            // prepared.dims and nothing has to be released for them.
            ASSERT_EQ(QXGetArrayDimensions(link, &prepared.state), 1) << link->error;
            EXPECT_EQ(prepared.dims[0], 2);
            EXPECT_EQ(prepared.dims[1], 3);
            double got[6] = {};
            // Two leaves, then four: the second call starts inside the first row and runs over
            // into the next. The position lives in the state, so differently named gets can
            // continue one another.
            ASSERT_EQ(QXGetReal64ArrayData(link, &prepared.state, got, 2), 1) << link->error;
            ASSERT_EQ(QXGetDoubleArrayData(link, &prepared.state, got + 2, 4), 1) << link->error;
            EXPECT_EQ(std::memcmp(got, kSix.data(), sizeof got), 0);
            EXPECT_EQ(prepared.state.leaves_left, 0);
        }
        close(link);
    }
}

// A null link makes the gets return 0, and the releases must tolerate it too. With an error
// already set, the get gives up before reading and leaves that error as it was.
TEST_F(ArrayGet, EveryGetRefusesANullLinkAndAnErrorWordItCannotClear)
{
    void *data = nullptr;
    int64_t count = 0;
    int64_t *dims = nullptr;
    EXPECT_EQ(QXGetBinaryNumberArray(nullptr, &data, &dims, nullptr, &count, 0xF6), 0);
    EXPECT_EQ(QXGetBinaryNumberList(nullptr, &data, &count, 0xF6), 0);
    EXPECT_EQ(QXGetArrayType0(nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(QXGetArrayType(nullptr, nullptr), 0);
    QXReleaseBinaryNumberArray(nullptr, nullptr, nullptr, nullptr, 0);
    QXReleaseBinaryNumberList(nullptr, nullptr, 0);

    link_record *link = fed(matrix(0));
    ASSERT_EQ(QXSetError(link, 5), 1);
    EXPECT_EQ(QXGetBinaryNumberArray(link, &data, &dims, nullptr, &count, 0xF6), 0);
    EXPECT_EQ(link->error, 5);
    EXPECT_EQ(data, nullptr);
    // 11: the peer has closed, what has arrived is still read.
    ASSERT_EQ(QXClearError(link), 1);
    ASSERT_EQ(QXSetError(link, 11), 1);
    // The whole matrix is still there, which also shows that the refused get above consumed
    // nothing.
    ASSERT_EQ(QXGetBinaryNumberArray(link, &data, &dims, nullptr, &count, 0xF6), 1) << link->error;
    QXReleaseBinaryNumberArray(link, data, dims, nullptr, static_cast<int>(count));
}

// Each case is sent through four ways of reading, and each must end in an error with nothing
// handed out. Error 2 is the normal answer; the two exceptions are sorted out at the end of the
// loop.
TEST_F(ArrayGet, HostileInputGivesBadData)
{
    bytes h23 = head(2);
    append(h23, head(3));
    h23.push_back('.');
    // 2^33 * 2^33 is 2^66, whose low 64 bits are all zero. An unchecked product would come out as
    // 0 and agree with the count A(0) used below.
    const uint64_t big = UINT64_C(1) << 33;
    bytes hbig = head(big);
    append(hbig, head(big));
    hbig.push_back('.');
    std::vector<uint8_t> zero_size_atoms(3 * 8, 0x11);

    struct Case {
        const char *name;
        bytes wire;
        bool no_conversion_too = false; // -1 also: no conversion from the peer's code
    };
    std::vector<Case> cases;
    auto add = [&](const char *name, std::initializer_list<bytes> parts) {
        cases.push_back({name, tokentest::cat(parts)});
    };
    // Five leaves are announced, but the header says 2 x 3 = 6.
    add("a count that disagrees with the dimensions", {A(5), D(h23), dbl_run(kSix)});
    // Here the seven announced leaves are really sent, six in a run and one single, so only the
    // dimensions contradict the count.
    add("a count above the dimensions", {A(7), D(h23), dbl_run(kSix), dbl(1)});
    add("no header data after the array token", {A(6), head(2), head(3), dbl_run(kSix)});
    add("dimensions whose product overflows", {A(0), D(hbig)});
    add("dimensions whose product overflows, count matching the low bits", {A(0), D(hbig), dbl(1)});
    {
        // Drops the '.' and the bytes before it, so the inner head is cut short while the 'D'
        // block itself is well formed.
        bytes cut(h23.begin(), h23.end() - 4); // the heads run past the 'D' bytes
        add("heads that do not end inside the header data", {A(6), D(cut), dbl_run(kSix)});
    }
    add("a run of a size-0 code", {head(3), run(0x88, zero_size_atoms.data(), 0, 3)});
    add("a run of a size-0 code in the array form", {A(3), D(tokentest::cat({head(3), bytes{'.'}})),
                                                       run(0xA8, zero_size_atoms.data(), 0, 3)});
    add("a single leaf of a size-0 code", {head(1), bytes{0x88, '\n'}});
    // Applies to the case added last, so it has to stay directly behind that add().
    cases.back().no_conversion_too = true;

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (int call = 0; call < 4; ++call) {
            SCOPED_TRACE(call);
            link_record *link = fed(c.wire);
            link_record *heads_link = loopback();
            int ok = 0;
            void *data = nullptr;
            int64_t *dims = nullptr;
            int64_t depth = 0;
            if (call == 0)
                ok = QXGetBinaryNumberArray(link, &data, &dims, nullptr, &depth, 0);
            else if (call == 1)
                ok = QXGetBinaryNumberArray(link, &data, &dims, nullptr, &depth, 0xF6);
            else if (call == 2)
                ok = QXGetBinaryNumberList(link, &data, &depth, 0xF6);
            else {
                array_state *state = nullptr;
                ok = QXGetArrayType0(link, heads_link, &state, &depth, nullptr);
                if (ok) {
                    // Eight is more than the longest case sends, so one request reaches whatever
                    // is wrong behind the header. The type call may well succeed first.
                    double leaves[8];
                    int64_t count = 8;
                    ok = QXGetBinaryNumberArrayData0(link, heads_link, state, leaves, &count, 0xF6);
                    QXReleaseGetArrayState0(link, heads_link, state);
                }
            }
            EXPECT_EQ(ok, 0);
            EXPECT_EQ(data, nullptr);
            // A list of a matrix is refused for its depth before its numbers.
            if (call == 2 && link->error == 3) {
                // Error 3 is let through only for the overflow cases, which are two levels deep.
                // From any other case it would mean the bad data was mistaken for a valid array of
                // the wrong depth.
                EXPECT_NE(std::string(c.name).find("overflow"), std::string::npos) << link->error;
            } else if (c.no_conversion_too && link->error == -1) {
                EXPECT_NE(call, 0); // a leaf code taken from the wire is checked for its size
            } else {
                EXPECT_EQ(link->error, 2);
            }
            close(heads_link);
            close(link);
        }
    }
}

// Repeats each call with the allocation failure starting one allocation later each time, until the
// call completes without meeting it. If a call makes five watched allocations, k = 1 to 5 must
// fail cleanly and k = 6 succeeds and ends the loop.
TEST_F(ArrayGet, AllocationFailuresHandNothingBackAndLeakNothing)
{
    // run makes one get, gives back what it received on success, and sets handed if an output was
    // left non-zero. The lambdas start depth or count at 7, so an output that a failure forgets to
    // clear is noticed.
    struct Call {
        const char *name;
        std::function<int(link_record *, link_record *heads_link, bool &handed)> run;
    };
    const std::vector<Call> calls = {
        {"all-in-one with heads",
         [](link_record *link, link_record *, bool &handed) {
             double *data = nullptr;
             int64_t *dims = nullptr;
             char **heads = nullptr;
             int64_t depth = 7;
             const int ok = QXGetDoubleArray(link, &data, &dims, &heads, &depth);
             handed = data || dims || heads || depth;
             if (ok)
                 QXDisownDoubleArray(link, data, dims, heads, depth);
             return ok;
         }},
        {"int all-in-one",
         [](link_record *link, link_record *, bool &handed) {
             int *data = nullptr;
             int *dims = nullptr;
             char **heads = nullptr;
             int depth = 7;
             const int ok = QXGetInteger32Array(link, &data, &dims, &heads, &depth);
             handed = data || dims || heads || depth;
             if (ok)
                 QXReleaseInteger32Array(link, data, dims, heads, depth);
             return ok;
         }},
        {"list",
         [](link_record *link, link_record *, bool &handed) {
             double *data = nullptr;
             int64_t count = 7;
             const int ok = QXGetRealList(link, &data, &count);
             handed = data || count;
             if (ok)
                 QXDisownRealList(link, data, count);
             return ok;
         }},
        {"int list",
         [](link_record *link, link_record *, bool &handed) {
             short *data = nullptr;
             int count = 7;
             const int ok = QXGetInteger16List(link, &data, &count);
             handed = data || count;
             if (ok)
                 QXReleaseInteger16List(link, data, count);
             return ok;
         }},
        {"step by step",
         [](link_record *link, link_record *heads_link, bool &handed) {
             array_state *state = nullptr;
             int ok = QXGetArrayType0(link, heads_link, &state, nullptr, nullptr);
             // Only a failing type call counts here. Once it has succeeded the state is the
             // caller's and is released below, whether or not the data call works.
             handed = !ok && state;
             if (ok) {
                 double leaves[6];
                 int64_t count = 6;
                 ok = QXGetBinaryNumberArrayData0(link, heads_link, state, leaves, &count, 0xF6);
                 QXReleaseGetArrayState0(link, heads_link, state);
             }
             return ok;
         }},
    };
    for (const Call &call : calls)
        for (int shape : {0, 3}) {
            SCOPED_TRACE(std::string(call.name) + ", " + shape_name(shape));
            // The wire is picked from the call's name: an 'l' at index 0 ("list") or index 4 ("int
            // list") means a flat list, anything else the matrix. Renaming an entry can silently
            // switch its input.
            const bytes wire = call.name[0] == 'l' || call.name[4] == 'l' ? list_bytes(kSix, shape == 3, shape == 3)
                                                                          : matrix(shape);
            bool done = false;
            int failures = 0;
            for (int64_t k = 1; !done && k < 200; ++k) {
                const int64_t before = live();
                link_record *link = fed(wire);
                link_record *heads_link = loopback();
                // Counted after both links are set up, so the failures strike only the call under
                // test.
                const int64_t fail_from = testsupport::watched_calls() + k;
                testsupport::fail_watched_from(fail_from);
                bool handed = false;
                const int ok = call.run(link, heads_link, handed);
                // True when the call ended before the k-th allocation. It must be read before the
                // links are closed and the failures are switched off.
                done = testsupport::watched_calls() < fail_from;
                // Turns the failures off again, so that closing the links and building the next
                // round's links work normally.
                testsupport::fail_watched_from(0);
                if (!ok) {
                    ++failures;
                    EXPECT_FALSE(handed) << k;
                    EXPECT_NE(link->error, 0) << k;
                } else
                    EXPECT_TRUE(done) << "succeeded through a failed allocation at " << k;
                close(heads_link);
                close(link);
                EXPECT_EQ(live(), before) << k;
            }
            EXPECT_TRUE(done);
            // Guards against a test that passes for nothing: at least three different failure
            // points must really have been hit.
            EXPECT_GT(failures, 2);
        }
}

// Tries each single-bit change of each wire with three ways of reading. Whatever the flip does, a
// get must either succeed or set an error and leave its outputs empty.
TEST_F(ArrayGet, FlippedBitsGiveACodeOrAnArrayNeverACrash)
{
    std::vector<bytes> wires;
    for (int shape : {0, 1, 3, 4})
        wires.push_back(matrix(shape));
    wires.push_back(list_bytes({1, 2, 3}, true, true));
    int got = 0, refused = 0;
    for (const bytes &wire : wires)
        for (size_t at = 0; at < wire.size(); ++at)
            for (int bit = 0; bit < 8; ++bit) {
                // Flips start from a fresh copy, so the input differs from the valid wire in
                // exactly one bit.
                bytes flipped = wire;
                flipped[at] ^= static_cast<uint8_t>(1u << bit);
                for (int call = 0; call < 3; ++call) {
                    link_record *link = fed(flipped);
                    int ok = 0;
                    if (call == 0) {
                        void *data = nullptr;
                        int64_t *dims = nullptr;
                        char **heads = nullptr;
                        int64_t depth = 0;
                        ok = QXGetBinaryNumberArray0(link, &data, &dims, &heads, &depth, 0, nullptr);
                        if (ok)
                            QXReleaseBinaryNumberArray(link, data, dims, heads, static_cast<int>(depth));
                        else
                            EXPECT_TRUE(!data && !dims && !heads && !depth);
                    } else if (call == 1) {
                        double *data = nullptr;
                        int64_t count = 0;
                        ok = QXGetRealList(link, &data, &count);
                        if (ok)
                            QXDisownRealList(link, data, count);
                        else
                            EXPECT_TRUE(!data && !count);
                    } else {
                        link_record *heads_link = loopback();
                        array_state *state = nullptr;
                        ok = QXGetArrayType0(link, heads_link, &state, nullptr, nullptr);
                        if (ok) {
                            long double leaves[4];
                            // A flip may raise the number of leaves, so the loop is capped at 64
                            // rounds of four instead of trusting leaves_left to reach zero.
                            for (int guard = 0; ok && state->leaves_left > 0 && guard < 64; ++guard) {
                                int64_t count = 4;
                                ok = QXGetBinaryNumberArrayData0(link, heads_link, state, leaves, &count, 0xF8);
                                // Nothing was filled in this round, so another one would make no
                                // progress.
                                if (count == 4)
                                    break;
                            }
                            // Reached after a failed data get as well, since the state was handed
                            // over by the type call.
                            QXReleaseGetArrayState0(link, heads_link, state);
                        }
                        close(heads_link);
                    }
                    if (!ok) {
                        EXPECT_NE(link->error, 0) << at << ":" << bit << " call " << call;
                    }
                    (ok ? got : refused)++;
                    close(link);
                }
            }
    // Flips in leaves give other numbers; flips in tokens, refusals.
    EXPECT_GT(got, 100);
    // Both lower bounds together make sure the flips reach the two outcomes often, and that the
    // loop does not pass by refusing or accepting everything.
    EXPECT_GT(refused, 100);
}

} // namespace
