// Arrays and lists written by the puts and read back by the gets: every
// typed pair and every leaf code, in every wire form, depths 0 to 5, zero
// dimensions and heads of other names; leaves read as other codes.
#include "link/array_get_fixture.h"

#include <cfenv>
#include <cmath>
#include <functional>

using namespace arraygettest;

namespace {

// The leaf codes the generic calls are tried with: LeavesReadAsEveryOtherCode crosses them, 7 x 7
// = 49 put and get combinations for each form, and list_pairs adds one generic pair per code. A
// code added here must also suit leaf_size, real_code, value_at and store; the last two treat a
// code they do not list as a long double.
const int kCodes[] = {0xA1, 0xE2, 0xE4, 0xE6, 0xF4, 0xF6, 0xF8};

// Bytes per leaf. For the E and F codes bits 1 and 2 hold the power of two: 0xE6 >> 1 is 0x73, & 3
// gives 3, so 8 bytes; 0xE2 gives 1, so 2 bytes. 0xF8 would come out as 1 by that rule, hence its
// own branch. The 16 assumes a platform whose long double takes 16 bytes.
int64_t leaf_size(int code) { return code == 0xF8 ? 16 : code == 0xA1 ? 1 : 1 << ((code >> 1) & 3); }
// Bit 0x10 is set in 0xF4, 0xF6 and 0xF8 and clear in 0xA1, 0xE2, 0xE4 and 0xE6. expect_leaves
// uses this to decide on rounding, and leaves to choose between halves and whole numbers.
bool real_code(int code) { return (code & 0x10) != 0; }

// The value of a leaf of code at p, and a leaf of code made from v.
long double value_at(int code, const void *p)
{
    // Each value is widened to long double so that leaves of different codes can be compared with
    // one ==. The small numbers made by leaves survive that widening exactly. p must point at a
    // whole leaf of code, aligned for its type.
    switch (code) {
    case 0xA1: return *static_cast<const uint8_t *>(p);
    case 0xE2: return *static_cast<const int16_t *>(p);
    case 0xE4: return *static_cast<const int32_t *>(p);
    case 0xE6: return static_cast<long double>(*static_cast<const int64_t *>(p));
    case 0xF4: return *static_cast<const float *>(p);
    case 0xF6: return *static_cast<const double *>(p);
    default: return *static_cast<const long double *>(p);
    }
}
void store(int code, void *p, long double v)
{
    // The inverse of value_at. v must fit the target type, since converting an out-of-range
    // floating value to an integer is undefined; leaves stays within 0 to 100 for this reason.
    switch (code) {
    case 0xA1: *static_cast<uint8_t *>(p) = static_cast<uint8_t>(v); break;
    case 0xE2: *static_cast<int16_t *>(p) = static_cast<int16_t>(v); break;
    case 0xE4: *static_cast<int32_t *>(p) = static_cast<int32_t>(v); break;
    case 0xE6: *static_cast<int64_t *>(p) = static_cast<int64_t>(v); break;
    case 0xF4: *static_cast<float *>(p) = static_cast<float>(v); break;
    case 0xF6: *static_cast<double *>(p) = static_cast<double>(v); break;
    // A long double may have fewer value bytes than the 16 it occupies, as on x86 with its 10.
    // Clearing the leaf first gives the padding bytes a fixed content.
    default: std::memset(p, 0, 16); *static_cast<long double *>(p) = v;
    }
}

// n leaves of code: small values every code holds (halves for reals, so
// that reading them as integers rounds half to even).
std::vector<uint8_t> leaves(int code, int64_t n)
{
    // The extra byte keeps the vector non-empty when n is 0, so data() is a real pointer even for
    // shapes such as {2, 0}. Because of it the vector's size is not the size of the leaves;
    // callers compute that from n and leaf_size.
    std::vector<uint8_t> out(static_cast<size_t>(n * leaf_size(code)) + 1);
    // Reals run 0, 0.5, 1 up to 11 and repeat after 23 leaves; integers step by 7 modulo 101, so
    // leaf 14 is 98 and leaf 15 is 105 - 101 = 4. Neighbours differ, so leaves shifted by one
    // place show up as mismatches, and the largest value, 100, still fits a byte.
    for (int64_t i = 0; i < n; ++i)
        store(code, out.data() + i * leaf_size(code), real_code(code) ? (i % 23) * 0.5L : (i * 7) % 101);
    return out;
}

long double round_half_even(long double v)
{
    // nearbyint follows the current rounding mode, so the mode is set first: 0.5 becomes 0, 1.5
    // and 2.5 both become 2. The mode is not put back, so the calling thread stays on round to
    // nearest afterwards.
    std::fesetround(FE_TONEAREST);
    return std::nearbyint(v);
}

// What a typed pair reads back.
struct Got {
    // Holds the get's own return value, which the tests compare with 1. When it is 0 the other
    // fields stay empty.
    int ok = 0;
    // Raw bytes of the leaves, leaf_size(code) for each. These fields are copies, so a Got stays
    // valid after the link's memory has been released and the link closed.
    std::vector<uint8_t> data;
    // Widened to int64_t whatever count type the call used, so long and int forms are checked
    // against the same expected vector. A list stores its count here as a single dimension.
    std::vector<int64_t> dims;
    std::vector<std::string> heads;
};

using ArrayPut = std::function<int(link_record *, const void *, const std::vector<int64_t> &, const char **)>;
using ArrayGetFn = std::function<Got(link_record *)>;

// Erases the C types of one put and get so that a test can loop over them all. The put takes
// leaves as raw bytes of code, with heads null for default heads; the get does the matching
// release itself and hands back copies.
struct ArrayPair {
    const char *name;
    int code;
    ArrayPut put;
    ArrayGetFn get;
};

template <class T, class D>
Got copy_out(int ok, T *data, D *dims, char **heads, int64_t depth, int code)
{
    // Runs between the get and its release, while data, dims and heads still belong to the link.
    // On failure it returns before touching them, as the macro then skips the release too.
    Got g;
    g.ok = ok;
    if (!ok)
        return g;
    // The leaf count is the product of the dimensions read. Depth 0 leaves it at 1, which is right
    // for a lone number: one leaf is copied and dims and heads are not looked at. One zero
    // dimension makes it 0, and then the get must have left data null.
    int64_t n = 1;
    for (int64_t i = 0; i < depth; ++i) {
        g.dims.push_back(dims[i]);
        n *= dims[i];
        g.heads.push_back(heads[i]);
    }
    if (n > 0) {
        const auto *p = reinterpret_cast<const uint8_t *>(data);
        g.data.assign(p, p + n * leaf_size(code));
    } else
        EXPECT_EQ(data, nullptr);
    return g;
}

// One typed pair whose dimensions and depth are of type Count: int64_t for
// the long forms, int for the others.
#define ARRAY_PAIR(put_fn, get_fn, release_fn, T, Count, code)                                                \
    ArrayPair                                                                                                \
    {                                                                                                        \
        #put_fn " / " #get_fn, code,                                                                         \
            [](link_record *link, const void *data, const std::vector<int64_t> &dims, const char **heads) {   \
                std::vector<Count> counts(dims.begin(), dims.end());                                         \
                counts.push_back(0); /* never an empty vector's NULL */                                      \
                return put_fn(link, static_cast<const T *>(data), counts.data(), heads,                      \
                              static_cast<Count>(dims.size()));                                              \
            },                                                                                               \
            [](link_record *link) {                                                                          \
                T *data = nullptr;                                                                           \
                Count *dims = nullptr;                                                                       \
                char **heads = nullptr;                                                                      \
                Count depth = 0;                                                                             \
                const int ok = get_fn(link, &data, &dims, &heads, &depth);                                   \
                Got g = copy_out(ok, data, dims, heads, depth, code);                                        \
                if (ok)                                                                                      \
                    release_fn(link, data, dims, heads, depth);                                              \
                return g;                                                                                    \
            }                                                                                                \
    }
// Count is also the element type of the dimension array, so the get receives int64_t ** here and
// int ** under INT_PAIR. The choice must follow the signatures of the three functions; only the
// element type T and the code are free of it.
#define LONG_PAIR(put_fn, get_fn, release_fn, T, code) ARRAY_PAIR(put_fn, get_fn, release_fn, T, int64_t, code)
#define INT_PAIR(put_fn, get_fn, release_fn, T, code) ARRAY_PAIR(put_fn, get_fn, release_fn, T, int, code)

const std::vector<ArrayPair> &array_pairs()
{
    // Built on the first call and kept for the whole run, so references and pointers into it stay
    // valid. Order matters: the large-leaf tests pick entries 2 and 11 by index, so new pairs
    // belong at the end. T must have the size leaf_size gives for the code, since copy_out
    // measures the leaves by code and not by T.
    static const std::vector<ArrayPair> pairs = {
        INT_PAIR(QXPutByteArray, QXGetByteArray, QXReleaseByteArray, unsigned char, 0xA1),
        LONG_PAIR(QXPutShortIntegerArray, QXGetShortIntegerArray, QXDisownShortIntegerArray, short, 0xE2),
        INT_PAIR(QXPutInteger16Array, QXGetInteger16Array, QXReleaseInteger16Array, short, 0xE2),
        LONG_PAIR(QXPutIntegerArray, QXGetIntegerArray, QXDisownIntegerArray, int, 0xE4),
        INT_PAIR(QXPutInteger32Array, QXGetInteger32Array, QXReleaseInteger32Array, int, 0xE4),
        LONG_PAIR(QXPutLongIntegerArray, QXGetLongIntegerArray, QXDisownLongIntegerArray, int64_t, 0xE6),
        INT_PAIR(QXPutInteger64Array, QXGetInteger64Array, QXReleaseInteger64Array, int64_t, 0xE6),
        LONG_PAIR(QXPutFloatArray, QXGetFloatArray, QXDisownFloatArray, float, 0xF4),
        INT_PAIR(QXPutReal32Array, QXGetReal32Array, QXReleaseReal32Array, float, 0xF4),
        LONG_PAIR(QXPutDoubleArray, QXGetDoubleArray, QXDisownDoubleArray, double, 0xF6),
        LONG_PAIR(QXPutRealArray, QXGetRealArray, QXDisownRealArray, double, 0xF6),
        INT_PAIR(QXPutReal64Array, QXGetReal64Array, QXReleaseReal64Array, double, 0xF6),
        LONG_PAIR(QXPutLongDoubleArray, QXGetLongDoubleArray, QXDisownLongDoubleArray, long double, 0xF8),
        INT_PAIR(QXPutReal128Array, QXGetReal128Array, QXReleaseReal128Array, long double, 0xF8),
    };
    return pairs;
}

// named_heads set means the first dims.size() entries of kNames are sent as heads; clear means a
// null heads pointer, which the reader sees as \"List\" at each level.
struct Shape {
    std::vector<int64_t> dims;
    bool named_heads;
};

const std::vector<Shape> &shapes()
{
    // The empty dims stand for depth 0, a single leaf. Zeros appear at the first, middle and last
    // level, since the place of the zero decides how many heads reach the reader. No shape may be
    // deeper than kNames is long.
    static const std::vector<Shape> s = {
        {{}, false},           {{5}, false},          {{4}, true},           {{0}, false},
        {{2, 3}, true},        {{2, 0}, false},       {{0, 3}, true},        {{3, 1, 2}, false},
        {{2, 0, 4}, true},     {{1, 2, 2, 3}, true},  {{2, 2, 2, 2, 2}, false}, {{1, 3, 1, 2, 2}, true},
        {{2, 3, 0, 1, 1}, false},
    };
    return s;
}

// The dimensions that reach the reader: a writer sends the heads up to the
// first zero dimension, below which no sub-array exists.
std::vector<int64_t> wire_dims(const std::vector<int64_t> &dims)
{
    std::vector<int64_t> out;
    // The zero itself is kept and what follows is dropped: {2, 0, 4} becomes {2, 0}, {0, 3}
    // becomes {0}, and {3, 1, 2} or an empty list come back unchanged.
    for (int64_t d : dims) {
        out.push_back(d);
        if (d == 0)
            break;
    }
    return out;
}

int64_t leaf_count(const std::vector<int64_t> &dims)
{
    // Starting from 1 gives an array of depth 0 its single leaf. {1, 2, 2, 3} gives 12, and a zero
    // at any level gives 0, the same count copy_out arrives at from the shortened dimensions.
    int64_t n = 1;
    for (int64_t d : dims)
        n *= d;
    return n;
}

// One name per level, outermost first. The array test builds its heads from the first dims.size()
// entries, so there must be at least as many names as the deepest shape has levels, which is 5.
const char *kNames[] = {"Outer", "Middle", "Inner", "Deep", "Deeper"};

std::string shape_text(const Shape &s)
{
    // Text for the failure trace: {2, 3} with names prints as \"{2 3 } named\".
    std::string t = "{";
    for (int64_t d : s.dims)
        t += std::to_string(d) + " ";
    return t + (s.named_heads ? "} named" : "}");
}

class ArrayRoundTrip : public ArrayTest {
protected:
    // The leaves of got compared with the leaves put, value by value.
    static void expect_leaves(const std::vector<uint8_t> &put, int put_code, const std::vector<uint8_t> &got,
                              int got_code, int64_t n)
    {
        // The sizes are checked before the loop because it indexes got up to n leaves. A failed
        // ASSERT returns from this helper and not from the test, so the caller goes on after it
        // with the failure recorded.
        ASSERT_EQ(static_cast<int64_t>(got.size()), n * leaf_size(got_code));
        for (int64_t i = 0; i < n; ++i) {
            long double want = value_at(put_code, put.data() + i * leaf_size(put_code));
            // Rounding applies just when a real was put and an integer was read: 2.5 is then
            // expected back as 2 and 3.5 as 4. In the other directions the value must come back
            // exactly, which halves and small integers can do in each of the codes.
            if (real_code(put_code) && !real_code(got_code))
                want = round_half_even(want);
            EXPECT_EQ(value_at(got_code, got.data() + i * leaf_size(got_code)), want) << "leaf " << i;
        }
    }
};

TEST_F(ArrayRoundTrip, EveryTypedPairInEveryFormAndShape)
{
    // The second pass finds anything the environment keeps warm: what is
    // live after it is what was live before it.
    int64_t before = 0;
    // before is taken anew at the start of each pass, so the check at the end measures the second
    // pass alone. Memory first set up in pass one and kept for reuse is already counted by then
    // and does not read as a leak.
    for (int pass = 0; pass < 2; ++pass) {
        before = live();
        for (const Form &form : all_forms()) {
            // One link serves all pairs and shapes of a form. Each get therefore has to consume
            // exactly what its put wrote; a token too many or too few would upset the next shape
            // as well.
            link_record *link = form_link(form);
            for (const ArrayPair &pair : array_pairs())
                for (const Shape &shape : shapes()) {
                    SCOPED_TRACE(std::string(form.name) + ", " + pair.name + ", " + shape_text(shape));
                    const int64_t n = leaf_count(shape.dims);
                    const std::vector<uint8_t> data = leaves(pair.code, n);
                    // Pointers to the first dims.size() names, one per level. The vector is built
                    // even for shapes without names, where a null pointer is passed in its place.
                    std::vector<const char *> heads(kNames, kNames + shape.dims.size());
                    ASSERT_EQ(pair.put(link, data.data(), shape.dims, shape.named_heads ? heads.data() : nullptr), 1)
                        << link->error;
                    const Got got = pair.get(link);
                    ASSERT_EQ(got.ok, 1) << link->error;
                    // The get reports the dimensions that were on the wire, not those given to the
                    // put: for {2, 3, 0, 1, 1} it returns {2, 3, 0}.
                    EXPECT_EQ(got.dims, wire_dims(shape.dims));
                    // The loop runs over the heads actually read, so {2, 0, 4} with names checks
                    // Outer and Middle and has no Inner to look for. got.heads holds strings, so
                    // the comparison is by text and not by pointer.
                    for (size_t i = 0; i < got.heads.size(); ++i)
                        EXPECT_EQ(got.heads[i], shape.named_heads ? kNames[i] : "List") << i;
                    expect_leaves(data, pair.code, got.data, pair.code, n);
                }
            close(link);
        }
    }
    // Taken after the links of the pass are closed, so memory that a get handed out and its
    // release failed to return shows up here as a difference.
    EXPECT_EQ(live(), before);
}

TEST_F(ArrayRoundTrip, LeavesReadAsEveryOtherCode)
{
    // 12 leaves: reals run from 0 to 5.5 and integers from 0 to 77, so each value fits each target
    // code and no read can fail on range. Out-of-range leaves have their own test below.
    const std::vector<int64_t> dims = {3, 4};
    for (const Form &form : all_forms()) {
        link_record *link = form_link(form);
        for (int put_code : kCodes)
            for (int get_code : kCodes) {
                // The codes appear in decimal in the trace: 0xE4 shows as 228 and 0xF6 as 246.
                SCOPED_TRACE(std::string(form.name) + ", put " + std::to_string(put_code) + " got " +
                             std::to_string(get_code));
                const std::vector<uint8_t> data = leaves(put_code, 12);
                ASSERT_EQ(QXPutBinaryNumberArray(link, data.data(), dims.data(), nullptr, 2, put_code), 1)
                    << link->error;
                void *got = nullptr;
                int64_t *got_dims = nullptr;
                int64_t depth = 0;
                // A null heads argument asks for no heads, and the release is given the same null.
                // The dimensions come back as int64_t here while the release takes the depth as
                // int, hence the cast.
                ASSERT_EQ(QXGetBinaryNumberArray(link, &got, &got_dims, nullptr, &depth, get_code), 1)
                    << link->error;
                const auto *p = static_cast<const uint8_t *>(got);
                // The leaves are copied by the size of the code that was read, not the one put.
                // The copy has to come before the release, after which got must not be used.
                expect_leaves(data, put_code, std::vector<uint8_t>(p, p + 12 * leaf_size(get_code)), get_code, 12);
                QXReleaseBinaryNumberArray(link, got, got_dims, nullptr, static_cast<int>(depth));
            }
        close(link);
    }
}

TEST_F(ArrayRoundTrip, ALeafOutOfRangeStopsWith7AndStaysReadable)
{
    // The third value exceeds 32767, the largest short, and 255, the largest byte, while its
    // neighbours fit both. So each narrow get below accepts two leaves before it meets the one it
    // must refuse.
    const std::vector<int> values = {1, 2, 70000, 4, 5};
    for (const Form &form : all_forms()) {
        SCOPED_TRACE(form.name);
        link_record *link = form_link(form);
        ASSERT_EQ(QXPutInteger32List(link, values.data(), 5), 1) << link->error;
        short *data = nullptr;
        int count = 0;
        EXPECT_EQ(QXGetInteger16List(link, &data, &count), 0);
        EXPECT_EQ(link->error, 7);
        // A failed get hands out nothing, so there is no release on this path.
        EXPECT_EQ(data, nullptr);
        // The error is cleared first, then reading goes on at the refused leaf: 1 and 2 are gone,
        // 70000 comes back through a wider type, and 4 and 5 follow as single integers.
        ASSERT_EQ(QXClearError(link), 1);
        int big = 0;
        ASSERT_EQ(QXGetInteger32(link, &big), 1) << link->error;
        EXPECT_EQ(big, 70000);
        int rest[2] = {};
        ASSERT_EQ(QXGetInteger32(link, &rest[0]), 1);
        ASSERT_EQ(QXGetInteger32(link, &rest[1]), 1);
        // A 5 here shows that the reader neither skipped nor repeated a leaf after the failure,
        // and that the list is used up before the next put on this link.
        EXPECT_EQ(rest[1], 5);

        // The same inside an array read by the all-in-one get.
        const int64_t dims[] = {5};
        // Here the leaves are put as 32-bit integers and read as bytes. After the failure the
        // stream stands at 70000 again; the 4 and 5 behind it are left unread, as the link is
        // closed next.
        ASSERT_EQ(QXPutBinaryNumberArray(link, values.data(), dims, nullptr, 1, 0xE4), 1);
        unsigned char *bytes_out = nullptr;
        int *int_dims = nullptr;
        int depth = 0;
        EXPECT_EQ(QXGetByteArray(link, &bytes_out, &int_dims, nullptr, &depth), 0);
        EXPECT_EQ(link->error, 7);
        ASSERT_EQ(QXClearError(link), 1);
        ASSERT_EQ(QXGetInteger32(link, &big), 1) << link->error;
        EXPECT_EQ(big, 70000);
        close(link);
    }
}

// Lists: every typed pair, and the generic pair for every code, on both
// sides of 128 leaves.
struct ListPair {
    const char *name;
    int code;
    // The count is passed as int64_t and narrowed by LIST_PAIR to the count type of the function,
    // so n must fit an int for the int forms.
    std::function<int(link_record *, const void *, int64_t)> put;
    // As with ArrayPair, the leaves are copied into the Got before the matching release. The typed
    // gets also check that an empty list comes back with a null data pointer.
    std::function<Got(link_record *)> get;
};

#define LIST_PAIR(put_fn, get_fn, release_fn, T, N, code)                                                     \
    ListPair                                                                                                 \
    {                                                                                                        \
        #put_fn " / " #get_fn, code,                                                                         \
            [](link_record *link, const void *data, int64_t n) {                                             \
                return put_fn(link, static_cast<const T *>(data), static_cast<N>(n));                         \
            },                                                                                               \
            [](link_record *link) {                                                                          \
                T *data = nullptr;                                                                           \
                N count = 0;                                                                                 \
                Got g;                                                                                       \
                g.ok = get_fn(link, &data, &count);                                                          \
                if (g.ok) {                                                                                  \
                    g.dims.push_back(count);                                                                 \
                    const auto *p = reinterpret_cast<const uint8_t *>(data);                                 \
                    if (count > 0)                                                                           \
                        g.data.assign(p, p + count * leaf_size(code));                                       \
                    else                                                                                     \
                        EXPECT_EQ(data, nullptr);                                                            \
                    release_fn(link, data, count);                                                           \
                }                                                                                            \
                return g;                                                                                    \
            }                                                                                                \
    }

const std::vector<ListPair> &list_pairs()
{
    // The typed pairs can be listed as constants, but the generic ones need a loop over kCodes, so
    // the vector is filled by a lambda that runs once on the first call. The result is 8 typed and
    // 7 generic pairs.
    static std::vector<ListPair> pairs = [] {
        std::vector<ListPair> p = {
            LIST_PAIR(QXPutIntegerList, QXGetIntegerList, QXDisownIntegerList, int, int64_t, 0xE4),
            LIST_PAIR(QXPutRealList, QXGetRealList, QXDisownRealList, double, int64_t, 0xF6),
            LIST_PAIR(QXPutInteger16List, QXGetInteger16List, QXReleaseInteger16List, short, int, 0xE2),
            LIST_PAIR(QXPutInteger32List, QXGetInteger32List, QXReleaseInteger32List, int, int, 0xE4),
            LIST_PAIR(QXPutInteger64List, QXGetInteger64List, QXReleaseInteger64List, int64_t, int, 0xE6),
            LIST_PAIR(QXPutReal32List, QXGetReal32List, QXReleaseReal32List, float, int, 0xF4),
            LIST_PAIR(QXPutReal64List, QXGetReal64List, QXReleaseReal64List, double, int, 0xF6),
            LIST_PAIR(QXPutReal128List, QXGetReal128List, QXReleaseReal128List, long double, int, 0xF8),
        };
        // code is captured by value because the stored functions outlive the loop variable. The
        // seven entries share one name, which is why the list test adds the code to its trace.
        for (int code : kCodes)
            p.push_back(ListPair{
                "QXPutBinaryNumberList / QXGetBinaryNumberList", code,
                [code](link_record *link, const void *data, int64_t n) {
                    return QXPutBinaryNumberList(link, data, n, code);
                },
                [code](link_record *link) {
                    void *data = nullptr;
                    int64_t count = 0;
                    Got g;
                    g.ok = QXGetBinaryNumberList(link, &data, &count, code);
                    if (g.ok) {
                        g.dims.push_back(count);
                        const auto *b = static_cast<const uint8_t *>(data);
                        // Unlike LIST_PAIR, this makes no demand on the pointer for an empty list;
                        // it just avoids doing arithmetic on one that may be null.
                        if (count > 0)
                            g.data.assign(b, b + count * leaf_size(code));
                        // Frees through the Disown call with an int64_t count; the large-leaf test
                        // below frees the same kind of list through QXReleaseBinaryNumberList, so
                        // both ways are exercised. It runs for a count of 0 too.
                        QXDisownBinaryNumberList(link, data, count);
                    }
                    return g;
                }});
        return p;
    }();
    return pairs;
}

TEST_F(ArrayRoundTrip, EveryListPairOnBothSidesOf128)
{
    // The second pass finds anything the environment keeps warm: what is
    // live after it is what was live before it.
    int64_t before = 0;
    for (int pass = 0; pass < 2; ++pass) {
        before = live();
        for (const Form &form : all_forms()) {
            link_record *link = form_link(form);
            // The inner loop takes 0 for the empty list, 127 and 128 for the two sides of the
            // limit, and 200 to run well past it. At 200 the repeating patterns of leaves have
            // wrapped, after 23 reals or 101 integers.
            for (const ListPair &pair : list_pairs())
                for (int64_t n : {0, 1, 3, 127, 128, 200}) {
                    SCOPED_TRACE(std::string(form.name) + ", " + pair.name + " " + std::to_string(pair.code) + ", " +
                                 std::to_string(n));
                    const std::vector<uint8_t> data = leaves(pair.code, n);
                    ASSERT_EQ(pair.put(link, data.data(), n), 1) << link->error;
                    const Got got = pair.get(link);
                    ASSERT_EQ(got.ok, 1) << link->error;
                    // The braces make a vector with the one element n, not n zeros; it matches the
                    // single count the get stored as a dimension.
                    EXPECT_EQ(got.dims, std::vector<int64_t>{n});
                    expect_leaves(data, pair.code, got.data, pair.code, n);
                }
            close(link);
        }
    }
    EXPECT_EQ(live(), before);
}

// Arrays whose leaves end on both sides of the link's window, of a queue
// block, of the first leaf block of a get and of its doublings, after
// nothing or a token that leaves bytes pending in the window, got back
// whole as arrays and as lists three times in a row (the later rounds on
// the blocks and leaf memory the earlier ones gave back), and read in
// pieces by the engine.
TEST_F(ArrayRoundTrip, LargeLeavesAcrossWindowsBlocksAndGrowth)
{
    const int64_t window = QXLINK_OWN_BUFFER_SIZE;
    // Sizes are in bytes and shared by both pairs. The memcmp checks further down cover size bytes
    // while the data has size / leaf_size leaves, so each size must be a multiple of 8, the larger
    // leaf. The offsets of 8 therefore move a size by one double or four shorts.
    const int64_t bytes[] = {
        window - 8,      window,          window + 8,           2 * QXQUEUE_DEFAULT_BLOCK_SIZE,
        QXQUEUE_DEFAULT_BLOCK_SIZE + 8,   QXARRAY_FIRST_LEAF_BYTES - 8, QXARRAY_FIRST_LEAF_BYTES,
        QXARRAY_FIRST_LEAF_BYTES + 8,     3 * QXARRAY_FIRST_LEAF_BYTES + 24, 1 << 20,
    };
    const ArrayPair &reals = array_pairs()[11];  // QXPutReal64Array / QXGetReal64Array
    const ArrayPair &shorts = array_pairs()[2]; // QXPutInteger16Array / QXGetInteger16Array
    for (const Form &form : all_forms()) {
        if (!form.machine_numbers)
            continue; // one number per leaf: the sizes mean nothing there
        link_record *link = form_link(form);
        for (const ArrayPair *pair : {&reals, &shorts})
            for (const int64_t size : bytes)
                for (const bool pending : {false, true})
                    for (int round = 0; round < 3; ++round) {
                        SCOPED_TRACE(std::string(form.name) + ", " + pair->name + ", " + std::to_string(size) +
                                     " bytes" + (pending ? " after an integer" : "") + ", round " +
                                     std::to_string(round));
                        const int64_t n = size / leaf_size(pair->code);
                        const std::vector<uint8_t> data = leaves(pair->code, n);
                        // The integer goes ahead of the array on the same link, so it also has to
                        // be read back first, before the array's get.
                        if (pending) {
                            ASSERT_EQ(QXPutInteger(link, 5), 1);
                        }
                        ASSERT_EQ(pair->put(link, data.data(), {n}, nullptr), 1) << link->error;
                        if (pending) {
                            int five = 0;
                            ASSERT_EQ(QXGetInteger(link, &five), 1);
                            EXPECT_EQ(five, 5);
                        }
                        const Got got = pair->get(link);
                        ASSERT_EQ(got.ok, 1) << link->error;
                        EXPECT_EQ(got.dims, std::vector<int64_t>{n});
                        expect_leaves(data, pair->code, got.data, pair->code, n);
                        // The extra reads happen in the last round alone, once the earlier gets
                        // have used and returned their memory. Each of them needs its own put,
                        // because a get consumes the array.
                        if (round != 2)
                            continue;
                        // The same leaves as a list, then read by the engine
                        // in pieces of 1000 leaves.
                        ASSERT_EQ(pair->put(link, data.data(), {n}, nullptr), 1) << link->error;
                        void *list = nullptr;
                        int64_t count = 0;
                        // An array of depth 1 with default heads can be read as a list, so the
                        // same put serves both gets. The count is asserted before the comparison,
                        // which would otherwise run past a shorter list.
                        ASSERT_EQ(QXGetBinaryNumberList(link, &list, &count, pair->code), 1) << link->error;
                        ASSERT_EQ(count, n);
                        // Put and get use the same code, so the bytes themselves must agree and no
                        // value-by-value conversion is needed.
                        EXPECT_EQ(std::memcmp(list, data.data(), static_cast<size_t>(size)), 0);
                        QXReleaseBinaryNumberList(link, list, count);
                        ASSERT_EQ(pair->put(link, data.data(), {n}, nullptr), 1) << link->error;
                        // A second link that takes the array's heads, apart from the leaves, which
                        // stay on link. The state ties the two together, so the data calls and the
                        // release are given both, and the link is closed after the state is
                        // released.
                        link_record *heads_link = loopback();
                        array_state *state = nullptr;
                        int64_t depth = 0;
                        ASSERT_EQ(QXGetArrayType0(link, heads_link, &state, &depth, nullptr), 1) << link->error;
                        std::vector<uint8_t> pieces(static_cast<size_t>(size));
                        // k goes in as the number of leaves wanted and must be 0 after the call,
                        // meaning none of them is still owed. At 1 << 20 bytes there are 131072
                        // doubles: 131 full pieces and a last one of 72, which the min sets so
                        // that the read does not run past pieces.
                        for (int64_t at = 0; at < n; at += 1000) {
                            int64_t k = std::min<int64_t>(1000, n - at);
                            ASSERT_EQ(QXGetBinaryNumberArrayData0(link, heads_link, state,
                                                                  pieces.data() + at * leaf_size(pair->code), &k,
                                                                  pair->code),
                                      1)
                                << link->error;
                            ASSERT_EQ(k, 0);
                        }
                        QXReleaseGetArrayState0(link, heads_link, state);
                        close(heads_link);
                        EXPECT_EQ(std::memcmp(pieces.data(), data.data(), static_cast<size_t>(size)), 0);
                    }
        close(link);
    }
}

// Leaves that come from a device in pieces: the block they are read into
// grows as they come, on both sides of the first block and its doublings.
TEST_F(ArrayRoundTrip, LeavesArrivingInPiecesGrowTheirBlock)
{
    const ArrayPair &reals = array_pairs()[11]; // QXPutReal64Array / QXGetReal64Array
    const int64_t first = QXARRAY_FIRST_LEAF_BYTES;
    // The sizes are multiples of 8 as long as the first block is, since n is size / 8 doubles. 3 *
    // first + 24 lies beyond the first doubling, and 1 << 20 gives 131072 leaves.
    const int64_t sizes[] = {first - 8, first + 8, 3 * first + 24, int64_t{1} << 20};
    // The small pieces spread a block over many reads; pieces as large as the first leaf block may
    // bring nearly all of a small array at once.
    const int64_t chunks[] = {1000, first};
    for (const int64_t size : sizes)
        for (const int64_t chunk : chunks)
            for (int round = 0; round < 2; ++round) {
                SCOPED_TRACE(testing::Message() << size << " bytes in pieces of " << chunk << ", round " << round);
                const int64_t n = size / 8;
                const std::vector<uint8_t> data = leaves(reals.code, n);
                // The array is first written to a loopback link to get its wire bytes, which then
                // become the input of a scripted device. That way the reader meets the same bytes
                // as in the other tests, but with their arrival under the test's control.
                link_record *writer_link = loopback();
                ASSERT_EQ(reals.put(writer_link, data.data(), {n}, nullptr), 1) << writer_link->error;
                const bytes wire = unread(writer_link);
                tokentest::ScriptedDevice &d = device();
                // Input and piece size are set before on_device makes the reading link, so its
                // first read already sees them. Each round has its own device and links.
                d.fake.input.assign(wire.begin(), wire.end());
                d.fake.read_chunk = chunk;
                link_record *link = on_device(d);
                ASSERT_NE(link, nullptr);
                const Got got = reals.get(link);
                ASSERT_EQ(got.ok, 1) << link->error;
                EXPECT_EQ(got.dims, std::vector<int64_t>{n});
                expect_leaves(data, reals.code, got.data, reals.code, n);
            }
}

// The state-level typed data pairs: a put state from QXPutArrayType0 and a
// get state from QXGetArrayType0, leaves moved in portions of 2.
struct DataPair {
    const char *name;
    int code;
    // The last argument counts leaves, not bytes, and may be 0; the test uses that for arrays with
    // a zero dimension.
    std::function<int(link_record *, array_state *, const void *, int64_t)> put;
    std::function<int(link_record *, array_state *, void *, int64_t)> get;
};

#define DATA_PAIR(put_fn, get_fn, T, N, code)                                                                 \
    DataPair                                                                                                 \
    {                                                                                                        \
        #put_fn " / " #get_fn, code,                                                                         \
            [](link_record *link, array_state *state, const void *data, int64_t n) {                         \
                return put_fn(link, state, static_cast<const T *>(data), static_cast<N>(n));                  \
            },                                                                                               \
            [](link_record *link, array_state *state, void *data, int64_t n) {                               \
                return get_fn(link, state, static_cast<T *>(data), static_cast<N>(n));                        \
            }                                                                                                \
    }

TEST_F(ArrayRoundTrip, StepByStepDataPairsInPortions)
{
    const std::vector<DataPair> pairs = {
        DATA_PAIR(QXPutByteArrayData, QXGetByteArrayData, unsigned char, int64_t, 0xA1),
        DATA_PAIR(QXPutShortIntegerArrayData, QXGetShortIntegerArrayData, short, int64_t, 0xE2),
        DATA_PAIR(QXPutInteger16ArrayData, QXGetInteger16ArrayData, short, int, 0xE2),
        DATA_PAIR(QXPutIntegerArrayData, QXGetIntegerArrayData, int, int64_t, 0xE4),
        DATA_PAIR(QXPutInteger32ArrayData, QXGetInteger32ArrayData, int, int, 0xE4),
        DATA_PAIR(QXPutLongIntegerArrayData, QXGetLongIntegerArrayData, int64_t, int64_t, 0xE6),
        DATA_PAIR(QXPutInteger64ArrayData, QXGetInteger64ArrayData, int64_t, int, 0xE6),
        DATA_PAIR(QXPutFloatArrayData, QXGetFloatArrayData, float, int64_t, 0xF4),
        DATA_PAIR(QXPutReal32ArrayData, QXGetReal32ArrayData, float, int, 0xF4),
        DATA_PAIR(QXPutDoubleArrayData, QXGetDoubleArrayData, double, int64_t, 0xF6),
        DATA_PAIR(QXPutReal64ArrayData, QXGetReal64ArrayData, double, int, 0xF6),
        DATA_PAIR(QXPutLongDoubleArrayData, QXGetLongDoubleArrayData, long double, int64_t, 0xF8),
        DATA_PAIR(QXPutReal128ArrayData, QXGetReal128ArrayData, long double, int, 0xF8),
    };
    // The portions of 2 do not line up with the rows: {5} goes as 2, 2, 1, and in {2, 3} the
    // second portion takes the last leaf of row one and the first of row two. {2, 0, 3} has no
    // leaves at all, and {3, 1, 3} crosses rows at depth 3.
    const std::vector<std::vector<int64_t>> dim_sets = {{5}, {2, 3}, {2, 0, 3}, {3, 1, 3}};
    for (const Form &form : all_forms()) {
        link_record *link = form_link(form);
        for (const DataPair &pair : pairs)
            for (const auto &dims : dim_sets) {
                SCOPED_TRACE(std::string(form.name) + ", " + pair.name + ", depth " + std::to_string(dims.size()));
                link_record *put_heads = loopback();
                link_record *get_heads = loopback();
                const std::vector<int64_t> read_dims = wire_dims(dims);
                const int64_t n = leaf_count(dims);
                const std::vector<uint8_t> data = leaves(pair.code, n);
                // One head per level, outermost first, with its dimension. Odd levels get a name
                // and even ones null, so {3, 1, 3} sends null, Middle, null. All levels are
                // written, even those below a zero, and QXPutArrayType0 is then told how many
                // there are.
                for (size_t i = 0; i < dims.size(); ++i)
                    ASSERT_EQ(QXPutFunction(put_heads, i % 2 ? kNames[i] : nullptr, static_cast<int>(dims[i])), 1);
                array_state *put_state = nullptr;
                ASSERT_EQ(QXPutArrayType0(link, put_heads, static_cast<int64_t>(dims.size()), &put_state), 1)
                    << link->error;
                // The min cuts the last portion of an odd count to 1, so the put does not read
                // past the data. With n at 0 the loop does not run.
                for (int64_t at = 0; at < n; at += 2)
                    ASSERT_EQ(pair.put(link, put_state, data.data() + at * leaf_size(pair.code), std::min<int64_t>(2, n - at)),
                              1)
                        << link->error;
                // A zero dimension: the heads of the empty sub-arrays go out
                // with a call that moves no leaf.
                if (n == 0) {
                    ASSERT_EQ(pair.put(link, put_state, data.data(), 0), 1) << link->error;
                }
                // The put state is finished with before reading starts on the same link. The
                // return value is checked, so a release that reports a problem fails the test.
                EXPECT_EQ(QXReleasePutArrayState0(link, put_heads, put_state), 1);

                array_state *get_state = nullptr;
                int64_t depth = 0;
                ASSERT_EQ(QXGetArrayType0(link, get_heads, &get_state, &depth, nullptr), 1) << link->error;
                EXPECT_EQ(depth, static_cast<int64_t>(read_dims.size()));
                // Exactly n leaves and no spare byte, because expect_leaves compares the size of
                // this vector with n * leaf_size. The portions land one after another at offset at
                // * leaf_size.
                std::vector<uint8_t> got(static_cast<size_t>(n * leaf_size(pair.code)));
                for (int64_t at = 0; at < n; at += 2)
                    ASSERT_EQ(pair.get(link, get_state, got.data() + at * leaf_size(pair.code), std::min<int64_t>(2, n - at)),
                              1)
                        << link->error;
                // And they come in with a call that moves no leaf.
                if (n == 0) {
                    ASSERT_EQ(pair.get(link, get_state, nullptr, 0), 1) << link->error;
                }
                // The state's own counter must agree that all leaves were delivered. It has to be
                // looked at before the release, which ends the state's life.
                EXPECT_EQ(get_state->leaves_left, 0);
                QXReleaseGetArrayState0(link, get_heads, get_state);
                expect_leaves(data, pair.code, got, pair.code, n);
                // The heads the get left on its heads link: level by level.
                for (size_t i = 0; i < read_dims.size(); ++i) {
                    const char *name = nullptr;
                    // Starts at -1 so that a call that leaves it unset cannot pass for the real
                    // dimension 0 of {2, 0, 3}.
                    int dimension = -1;
                    ASSERT_EQ(QXGetFunction(get_heads, &name, &dimension), 1) << get_heads->error;
                    // Where null was put, List is read back; at odd levels the given name returns.
                    // The text is compared before QXReleaseSymbol, after which name must not be
                    // used.
                    EXPECT_STREQ(name, i % 2 ? kNames[i] : "List");
                    EXPECT_EQ(dimension, read_dims[i]);
                    QXReleaseSymbol(get_heads, name);
                }
                // Nothing of this array is left: the next number reads.
                ASSERT_EQ(QXPutInteger(link, 99), 1);
                int next = 0;
                ASSERT_EQ(QXGetInteger(link, &next), 1) << link->error;
                EXPECT_EQ(next, 99);
                // The two head links belong to one combination of pair and dimensions, so they are
                // closed inside the loop, after both states are gone; link lives on until the form
                // is done.
                close(get_heads);
                close(put_heads);
            }
        close(link);
    }
}

} // namespace
