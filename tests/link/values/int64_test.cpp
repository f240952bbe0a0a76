/*
 * Checks 64-bit integer arithmetic, conversions and decimal text against results worked out a
 * second way. Sums, differences and products are recomputed in 128 bits, where two int64_t
 * operands cannot overflow, and then wrapped to 64. One list of awkward values and a random source
 * with fixed seeds feed the arithmetic, long double and text checks alike. Fixed tables cover the
 * answers that are a matter of definition, such as division by zero, narrowing and out-of-range
 * input.
 */
#include "link/values/int64.h"
#include "link/velotrix.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using i128 = __int128;
using u128 = unsigned __int128;

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// An exact 128-bit result brought into 64 bits modulo 2^64.
int64_t wrap(i128 v) { return static_cast<int64_t>(static_cast<uint64_t>(static_cast<u128>(v))); }

// Decimal text of a 128-bit value, built without the library or printf.
std::string decimal(i128 v)
{
    bool negative = v < 0;
    // The sign is removed in unsigned arithmetic, since the smallest 128-bit value has no positive
    // counterpart and negating it as signed would overflow.
    u128 m = negative ? static_cast<u128>(0) - static_cast<u128>(v) : static_cast<u128>(v);
    std::string digits;
    // Runs at least once, so that 0 gives "0" and not an empty text.
    do {
        // Digits come out lowest first and are put in front: 305 yields 5, then 0, then 3.
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(m % 10)));
        m /= 10;
    } while (m != 0);
    return negative ? "-" + digits : digits;
}

// Values where 64-bit arithmetic tends to go wrong, plus a few plain ones.
const std::vector<int64_t> &edge_values()
{
    // The list gathers the borders of 16, 32 and 64 bits. 3037000499 is the largest number whose
    // square fits in an int64_t, and the square of 3037000500 already wraps.
    static const std::vector<int64_t> values = {
        0, 1, -1, 2, -2, 7, -7, 10, -10,
        32767, -32768, 65535, 65536, 2147483647, -2147483647 - 1, 2147483648LL, 4294967295LL,
        4294967296LL, -4294967296LL, 3037000499LL, 3037000500LL, -3037000500LL,
        999999999999999999LL, 1000000000000000000LL, -1000000000000000000LL,
        kMax, kMax - 1, kMin, kMin + 1,
    };
    return values;
}

// Random pairs drawn mostly from the whole range, sometimes small, sometimes
// close to the ends, so that carries, sign changes and wraps all occur.
class PairSource {
public:
    // The seed fixes the whole sequence, so a failing run can be repeated.
    explicit PairSource(uint64_t seed) : rng_(seed) {}
    int64_t next()
    {
        switch (rng_() % 4) {
        case 0: return static_cast<int64_t>(rng_());
        // Gives -1000 to 1000; the two cases below stay within 999 of the largest and the smallest
        // value.
        case 1: return static_cast<int64_t>(rng_() % 2001) - 1000;
        case 2: return kMax - static_cast<int64_t>(rng_() % 1000);
        default: return kMin + static_cast<int64_t>(rng_() % 1000);
        }
    }
    // An arbitrary 64-bit pattern of 1 to 64 significant bits, for text.
    uint64_t bits() { return rng_() >> (rng_() % 64); }

private:
    // Both methods draw from this one generator, so adding or moving a call changes every value
    // after it.
    std::mt19937_64 rng_;
};

// Compares every two-argument function with its 128-bit reference.
void check_pair(int64_t a, int64_t b)
{
    SCOPED_TRACE(decimal(a) + " , " + decimal(b));
    // Widened before any arithmetic, so the operations below run in 128 bits. Even the largest
    // product, 2^126, fits.
    const i128 A = a, B = b;
    EXPECT_EQ(QXInteger64_Plus(a, b), wrap(A + B));
    EXPECT_EQ(QXInteger64_Increment(a, b), wrap(A + B));
    EXPECT_EQ(QXInteger64_Subtract(a, b), wrap(A - B));
    EXPECT_EQ(QXInteger64_Decrement(a, b), wrap(A - B));
    EXPECT_EQ(QXInteger64_Times(a, b), wrap(A * B));
    EXPECT_EQ(QXInteger64_Neg(a), wrap(-A));
    // The reference itself cannot divide by zero; a separate test covers that divisor. The
    // smallest value divided by -1 stays in, as 2^63 fits in 128 bits and wraps back to kMin.
    if (b != 0) {
        EXPECT_EQ(QXInteger64_Divide(a, b), wrap(A / B));
        EXPECT_EQ(QXInteger64_Mod(a, b), wrap(A % B));
    }
    EXPECT_EQ(QXInteger64_Equal(a, b), A == B ? 1 : 0);
    EXPECT_EQ(QXInteger64_NotEqual(a, b), A != B ? 1 : 0);
    EXPECT_EQ(QXInteger64_Less(a, b), A < B ? 1 : 0);
    EXPECT_EQ(QXInteger64_LessEqual(a, b), A <= B ? 1 : 0);
    EXPECT_EQ(QXInteger64_Greater(a, b), A > B ? 1 : 0);
    EXPECT_EQ(QXInteger64_GreaterEqual(a, b), A >= B ? 1 : 0);
    EXPECT_EQ(QXInteger64_BitAnd(a, b), a & b);
    EXPECT_EQ(QXInteger64_BitOr(a, b), a | b);
    EXPECT_EQ(QXInteger64_BitXor(a, b), a ^ b);
    // In two's complement the inverted bits of a equal -a - 1, so 7 gives -8 and kMin gives kMax.
    EXPECT_EQ(QXInteger64_BitNot(a), wrap(-A - 1));
    EXPECT_EQ(QXInteger64_GreaterThanLargestInteger32(a), A > 2147483647 ? 1 : 0);
}

TEST(Int64Arithmetic, EveryPairOfEdgeValuesMatchesWideReference)
{
    // The two loops run over the same list, so each pair is tried in both orders and each value
    // also meets itself.
    for (int64_t a : edge_values())
        for (int64_t b : edge_values())
            check_pair(a, b);
}

TEST(Int64Arithmetic, RandomPairsMatchWideReference)
{
    PairSource source(0x5eed1234abcdULL);
    // Stops at the first failing pair, which keeps one broken function from filling the log with
    // thousands of lines.
    for (int i = 0; i < 200000 && !HasFailure(); ++i)
        check_pair(source.next(), source.next());
}

TEST(Int64Arithmetic, DivisionTruncatesTowardZeroAndModKeepsTheSignOfTheDividend)
{
    struct Row { int64_t a, b, quotient, remainder; };
    // Rounding toward zero makes -7 / 2 equal -3 with remainder -1, where rounding down would give
    // -4 and 1. For kMin / 3 the quotient times 3 ends in 806, two short of 808, so the remainder
    // is -2.
    const Row rows[] = {
        {-7, 2, -3, -1}, {7, -2, -3, 1}, {-7, -2, 3, -1}, {7, 2, 3, 1},
        {kMin, 2, kMin / 2, 0}, {kMin, 3, -3074457345618258602LL, -2},
        {kMax, -1, -kMax, 0}, {kMin + 1, -1, kMax, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(decimal(r.a) + " / " + decimal(r.b));
        EXPECT_EQ(QXInteger64_Divide(r.a, r.b), r.quotient);
        EXPECT_EQ(QXInteger64_Mod(r.a, r.b), r.remainder);
    }
}

// The two divisions the machine cannot do give defined answers that keep
// a == Divide(a, b) * b + Mod(a, b) (wrapping) instead of trapping.
TEST(Int64Arithmetic, DivisionByZeroAndSmallestByMinusOneAreDefined)
{
    // The true quotient, 2^63, is one more than kMax and wraps to kMin.
    EXPECT_EQ(QXInteger64_Divide(kMin, -1), kMin);
    EXPECT_EQ(QXInteger64_Mod(kMin, -1), 0);
    for (int64_t a : edge_values()) {
        SCOPED_TRACE(decimal(a));
        // With quotient 0, the remainder has to be a itself for the identity checked below to
        // hold.
        EXPECT_EQ(QXInteger64_Divide(a, 0), 0);
        EXPECT_EQ(QXInteger64_Mod(a, 0), a);
    }
    for (int64_t a : edge_values())
        for (int64_t b : {int64_t{0}, int64_t{-1}}) {
            int64_t q = QXInteger64_Divide(a, b), r = QXInteger64_Mod(a, b);
            // For kMin and -1, q is kMin, q times -1 wraps to kMin again, and adding the remainder
            // 0 gives back a.
            EXPECT_EQ(QXInteger64_Plus(QXInteger64_Times(q, b), r), a) << decimal(a) << " / " << b;
        }
}

TEST(Int64Arithmetic, ThirtyTwoBitStepsAreSignExtended)
{
    struct Row { int64_t a; int step; int64_t up, down; };
    // The step has to be widened with its sign: adding -1 to 4294967296 gives 4294967295, whereas
    // a zero-extended step would add 4294967295. Taking the smallest int away from 0 gives
    // 2147483648, which a negation in 32 bits could not hold.
    const Row rows[] = {
        {0, -1, -1, 1},
        {10, 5, 15, 5},
        {kMax, 1, kMin, kMax - 1},
        {kMin, -1, kMax, kMin + 1},
        {0, -2147483647 - 1, -2147483648LL, 2147483648LL},
        {4294967296LL, -1, 4294967295LL, 4294967297LL},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(decimal(r.a) + " step " + std::to_string(r.step));
        EXPECT_EQ(QXInteger64_Increment32(r.a, r.step), r.up);
        EXPECT_EQ(QXInteger64_Decrement32(r.a, r.step), r.down);
    }
}

TEST(Int64Widths, ConversionsKeepTheLowBitsWithTheirSign)
{
    struct Row { int64_t a; int low16, low32; };
    // 70000 is 65536 + 4464, so its low 16 bits read 4464. 40000 has bit 15 set and reads as 40000
    // - 65536 = -25536. 4294967301 is 2^32 + 5 and keeps 5 in both widths.
    const Row rows[] = {
        {70000, 4464, 70000},
        {40000, -25536, 40000},
        {-1, -1, -1},
        {32767, 32767, 32767},
        {32768, -32768, 32768},
        {65536, 0, 65536},
        {2147483648LL, 0, -2147483647 - 1},
        {4294967301LL, 5, 5},
        {kMin, 0, 0},
        {kMax, -1, -1},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(decimal(r.a));
        EXPECT_EQ(QXInteger64_ToInteger16(r.a), r.low16);
        EXPECT_EQ(QXInteger64_ToInteger32(r.a), r.low32);
    }

    // The 16-bit conversion takes a whole int but uses only its low half, so 2147483647, whose low
    // 16 bits are all ones, becomes -1.
    struct FromRow { int a; int64_t from16, from32; };
    const FromRow from[] = {
        {70000, 4464, 70000}, {40000, -25536, 40000}, {-1, -1, -1},
        {-32768, -32768, -32768}, {-2147483647 - 1, 0, -2147483648LL}, {2147483647, -1, 2147483647},
    };
    for (const FromRow &r : from) {
        SCOPED_TRACE(std::to_string(r.a));
        EXPECT_EQ(QXInteger64_FromInteger16(r.a), r.from16);
        EXPECT_EQ(QXInteger64_FromInteger32(r.a), r.from32);
    }

    EXPECT_EQ(QXInteger64_GreaterThanLargestInteger32(2147483648LL), 1);
    EXPECT_EQ(QXInteger64_GreaterThanLargestInteger32(2147483647LL), 0);
    // The comparison is signed and looks at the upper end only, so a value far below the 32-bit
    // range still answers 0.
    EXPECT_EQ(QXInteger64_GreaterThanLargestInteger32(kMin), 0);
}

// ---- Long double ----------------------------------------------------------

TEST(Int64LongDouble, ValuesTravelBothWaysExactly)
{
    PairSource source(77);
    std::vector<int64_t> values = edge_values();
    for (int i = 0; i < 20000; ++i)
        values.push_back(source.next());
    for (int64_t v : values) {
        long double ld = QXINT64_TOLONGDOUBLE(&v);
        EXPECT_EQ(ld, static_cast<long double>(static_cast<i128>(v))) << decimal(v);
        // A starting value that differs from v in nearly every round, so a call that writes
        // nothing is noticed.
        int64_t back = 12345;
        QXINT64_FROMLONGDOUBLE(&back, ld);
        EXPECT_EQ(back, v) << decimal(v);
    }
    EXPECT_EQ(QXINT64_MAXLDBL(), 9223372036854775807.0L);
    // The two constants are one apart, and they differ only where long double keeps all 64 bits.
    EXPECT_NE(QXINT64_MAXLDBL(), 9223372036854775808.0L);
    EXPECT_EQ(QXINT64_MINLDBL(), -9223372036854775808.0L);
}

TEST(Int64LongDouble, FromLongDoubleTruncatesAndMarksOutOfRange)
{
    struct Row { long double v; int64_t expected; };
    // Out-of-range input, infinities and NaN all give kMin, which is also the right answer for
    // -2^63. A result of kMin alone therefore does not tell a caller that the input was out of
    // range.
    const Row rows[] = {
        {-2.9L, -2},
        {2.9L, 2},
        {-0.5L, 0},
        {0.999L, 0},
        {1e18L, 1000000000000000000LL},
        {9223372036854775807.5L, kMax},           // just below 2^63
        {-9223372036854775807.5L, kMin + 1},
        {-9223372036854775808.0L, kMin},          // the smallest value itself
        {9223372036854775808.0L, kMin},           // 2^63: out of range
        {-9223372036854775809.0L, kMin},          // -2^63 - 1: out of range
        {1e30L, kMin},
        {-1e30L, kMin},
        {std::numeric_limits<long double>::infinity(), kMin},
        {-std::numeric_limits<long double>::infinity(), kMin},
        {std::numeric_limits<long double>::quiet_NaN(), kMin},
    };
    for (const Row &r : rows) {
        int64_t out = 42;
        QXINT64_FROMLONGDOUBLE(&out, r.v);
        EXPECT_EQ(out, r.expected) << static_cast<double>(r.v);
    }
}

TEST(Int64Pointers, ConstantsAndNullPointers)
{
    int64_t v = 5;
    QXINT64_MAXINT(&v);
    EXPECT_EQ(v, kMax);
    QXINT64_MININT(&v);
    EXPECT_EQ(v, kMin);
    QXINT64_ZERO(&v);
    EXPECT_EQ(v, 0);

    // A NULL pointer is answered, never followed.
    QXINT64_MAXINT(nullptr);
    QXINT64_MININT(nullptr);
    QXINT64_ZERO(nullptr);
    QXINT64_FROMLONGDOUBLE(nullptr, 3.0L);
    EXPECT_EQ(QXINT64_TOLONGDOUBLE(nullptr), 0.0L);
    // 0xFFFF is also the answer for a refused divisor, so both kinds of refusal look the same to
    // the caller.
    EXPECT_EQ(QXINT64_USHORTDIVMOD(nullptr, 100, 10), 0xFFFFu);
    EXPECT_EQ(QXINT64_TOSTRING(-5, nullptr), nullptr);
    EXPECT_EQ(QXINT64_UTOSTRING(5, nullptr), nullptr);

    // Set beforehand to show that a conversion answering 0 leaves its output as it was.
    v = 99;
    unsigned char raw[16] = {0x3f};
    EXPECT_EQ(QXINT64_FROMEXTENDED80(&v, raw), 0);
    EXPECT_EQ(v, 99);
}

TEST(Int64Pointers, ShortDivModUsesTheLowSixteenBitsOfTheDivisor)
{
    struct Row { uint64_t a; unsigned divisor; uint64_t quotient; unsigned remainder; };
    // 65546 is 65536 + 10, so it divides by 10. 0xFFFFFFFF keeps 0xFFFF and must agree with the
    // row before it, where 2^64 - 1 divides by 65535 without a remainder.
    const Row rows[] = {
        {12345, 10, 1234, 5},
        {12345, 65546, 1234, 5}, // 0x1000A: divides by 10
        {std::numeric_limits<uint64_t>::max(), 10, 1844674407370955161ULL, 5},
        {std::numeric_limits<uint64_t>::max(), 0xFFFF, 281479271743489ULL, 0},
        {std::numeric_limits<uint64_t>::max(), 0xFFFFFFFFu, 281479271743489ULL, 0},
        {9, 10, 0, 9},
        {0, 7, 0, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(decimal(static_cast<i128>(r.a)) + " by " + std::to_string(r.divisor));
        uint64_t q = 1;
        EXPECT_EQ(QXINT64_USHORTDIVMOD(&q, r.a, r.divisor), r.remainder);
        EXPECT_EQ(q, r.quotient);
    }

    // A divisor whose low 16 bits are 0 is refused without a trap.
    for (unsigned divisor : {0u, 0x10000u, 0xFFFF0000u}) {
        uint64_t q = 77;
        // 0xFFFF cannot be a real remainder: the largest divisor is 0xFFFF, so remainders end at
        // 0xFFFE. The caller can rely on it as the mark of a refusal, and q stays untouched.
        EXPECT_EQ(QXINT64_USHORTDIVMOD(&q, 1000, divisor), 0xFFFFu) << divisor;
        EXPECT_EQ(q, 77u);
    }
}

// ---- Decimal text ---------------------------------------------------------

// Writes a value into the middle of a guarded buffer and checks the text,
// the answered address and that nothing outside the 21 bytes before end
// changed.
template <typename T> void check_text(T value, char *(*writer)(T, char *))
{
    // The room is as large as the longest text needs: 20 characters, for kMin with its sign or for
    // the largest unsigned value, and the terminator.
    constexpr size_t kGuard = 32, kRoom = QXINT64_STRING_SIZE;
    unsigned char buffer[kGuard + kRoom + kGuard];
    // The fill byte is neither a digit, a minus sign nor a terminator, so any stray write by the
    // functions shows up.
    std::memset(buffer, 0xA5, sizeof buffer);
    // Points one past the room. The text is placed against this end and not at the start of the
    // buffer.
    char *end = reinterpret_cast<char *>(buffer + kGuard + kRoom);

    const std::string expected = decimal(static_cast<i128>(value));
    SCOPED_TRACE(expected);
    char *first = writer(value, end);
    ASSERT_NE(first, nullptr);
    // The start depends on the length: "-10" has three characters, so it begins at end - 4 and its
    // terminator sits at end - 1.
    EXPECT_EQ(first, end - 1 - static_cast<ptrdiff_t>(expected.size()));
    EXPECT_EQ(end[-1], '\0');
    EXPECT_EQ(std::string(first), expected);
    // Only the two guards are compared. Bytes inside the room but before the text are left
    // unchecked, so a writer may use them.
    for (size_t i = 0; i < kGuard; ++i) {
        EXPECT_EQ(buffer[i], 0xA5) << "before the room, byte " << i;
        EXPECT_EQ(buffer[kGuard + kRoom + i], 0xA5) << "at or after end, byte " << i;
    }
}

TEST(Int64Text, EdgeValuesAsDecimalText)
{
    for (int64_t v : edge_values())
        check_text<int64_t>(v, QXINT64_TOSTRING);
    // The values from 2^63 upward would come out negative if the unsigned writer treated its
    // argument as signed.
    const uint64_t unsigned_values[] = {0, 1, 9, 10, 99, 100, 18446744073709551615ULL,
                                        9223372036854775808ULL, 10000000000000000000ULL};
    for (uint64_t v : unsigned_values)
        check_text<uint64_t>(v, QXINT64_UTOSTRING);

    // Exactly the documented size with nothing to spare; kMin fills it completely. The buffer is
    // reused, so each text has to be compared before the next call overwrites it.
    char buffer[QXINT64_STRING_SIZE];
    EXPECT_STREQ(QXINT64_TOSTRING(kMin, buffer + sizeof buffer), "-9223372036854775808");
    EXPECT_STREQ(QXINT64_TOSTRING(0, buffer + sizeof buffer), "0");
    EXPECT_STREQ(QXINT64_UTOSTRING(18446744073709551615ULL, buffer + sizeof buffer),
                 "18446744073709551615");
}

TEST(Int64Text, RandomValuesAsDecimalText)
{
    PairSource source(0xdec1a1);
    for (int i = 0; i < 20000 && !HasFailure(); ++i) {
        // One bit pattern is written both as unsigned and as signed, so a pattern with its top bit
        // set tests a large positive and a negative text. The random shift varies the length of
        // the digits.
        uint64_t bits = source.bits();
        check_text<uint64_t>(bits, QXINT64_UTOSTRING);
        check_text<int64_t>(static_cast<int64_t>(bits), QXINT64_TOSTRING);
        check_text<int64_t>(source.next(), QXINT64_TOSTRING);
    }
}

} // namespace
