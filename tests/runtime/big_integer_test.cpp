/*
 * Holds QXBigInteger against plain __int128 arithmetic. value_of turns a big integer into a Wide
 * and checks its representation on the way, while decimal, rule_getas and fits work out from a
 * Wide what printing, conversions and fit tests must give. Tables of edge values come first, then
 * a pool of numbers changed at random beside a model of their values. The last test makes
 * allocations fail and expects the old value to survive each failure.
 */
#include "runtime/QXNumerics/big_integer.h"

#include "failing_runs.h"
#include "support/child.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <set>
#include <sstream>
#include <streambuf>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

using QXNumerics::QXBigInteger;
using Wide = __int128;
using UWide = unsigned __int128;

// Gives the expected text for printed values without using the class under test, since standard
// streams have no operator for __int128.
std::string decimal(Wide v)
{
    // The digit loop below yields nothing for zero, so zero gets its text here.
    if (v == 0)
        return "0";
    // The negation is done unsigned, so even the most negative Wide has a magnitude. For -5 the
    // cast gives 2^128 - 5, and negating that modulo 2^128 gives 5.
    UWide m = v < 0 ? -static_cast<UWide>(v) : static_cast<UWide>(v);
    std::string text;
    // The remainders come lowest digit first, so each goes in at the front: 120 adds "0", then
    // "2", then "1".
    for (; m; m /= 10)
        text.insert(text.begin(), static_cast<char>('0' + static_cast<int>(m % 10)));
    return v < 0 ? "-" + text : text;
}

std::string printed(const QXBigInteger &x, std::ios_base &(*base)(std::ios_base &) = std::dec)
{
    // A new stream for each call keeps the base set here from reaching later output.
    std::ostringstream out;
    out << base << x;
    return out.str();
}

std::vector<uint16_t> digits_of(const QXBigInteger &x)
{
    // The lowest digit comes first, so 32768 reads as {0, 1}.
    return std::vector<uint16_t>(x.digits, x.digits + x.count);
}

// The value, after checking the representation: digits below 32768, no top
// zero digit but in zero, zero with sign +1. Values of up to 8 digits.
Wide value_of(const QXBigInteger &x)
{
    // These are EXPECT and not ASSERT checks because a fatal assertion needs a function that
    // returns void.
    EXPECT_GE(x.count, 1);
    EXPECT_LE(x.count, 8);
    EXPECT_TRUE(x.sign == 1 || x.sign == -1);
    // Eight digits of 15 bits make at most 120 bits, so the magnitude also fits the signed Wide
    // returned below.
    UWide m = 0;
    // Works from the top digit down: {4464, 2} gives 2, then 2 * 32768 + 4464 = 70000.
    for (int64_t i = x.count - 1; i >= 0; --i) {
        EXPECT_LT(x.digits[i], 32768);
        m = m * 32768 + x.digits[i];
    }
    // A single digit may be zero, as that is how zero itself is held; with more digits the top one
    // must count.
    if (x.count > 1) {
        EXPECT_NE(x.digits[x.count - 1], 0) << "untrimmed";
    }
    if (m == 0) {
        EXPECT_EQ(x.sign, 1) << "negative zero";
    }
    return x.sign < 0 ? -static_cast<Wide>(m) : static_cast<Wide>(m);
}

// An operand's value as the family takes it: signed types sign-extended,
// unsigned ones zero-extended, pointers as their address.
template <class T>
Wide operand_value(T t)
{
    // A pointer goes through uintptr_t, so an address with its top bit set stays positive in the
    // model.
    if constexpr (std::is_pointer_v<T>)
        return static_cast<Wide>(reinterpret_cast<uintptr_t>(t));
    else
        return static_cast<Wide>(t);
}

// getas<T> as the conversion rule reads: the magnitude modulo 2^w; unsigned
// types take it as it is; signed ones take it as read when that has the
// value's sign, else its negation in w bits.
template <class T>
T rule_getas(Wide v)
{
    using U = std::make_unsigned_t<T>;
    // The rule starts from the magnitude and brings the sign in afterwards, which is why it
    // differs from a plain cast outside the range.
    const UWide magnitude = v < 0 ? -static_cast<UWide>(v) : static_cast<UWide>(v);
    // Both casts drop high bits only, which leaves the magnitude modulo 2^w. For 200 as an 8-bit
    // type m stays 200, and for 300 it is 44.
    const U m = static_cast<U>(static_cast<uint64_t>(magnitude));
    if constexpr (std::is_unsigned_v<T>) {
        return m;
    } else {
        // The same bits read as signed: with 8 bits, 200 reads as -56 and 5 reads as 5.
        const T read = static_cast<T>(m);
        const bool negative = v < 0;
        // For -5 the read value is 5, which lacks the sign, so the negation 251 is taken and reads
        // as -5.
        if (read >= 0)
            return negative ? static_cast<T>(static_cast<U>(-m)) : read;
        // For 200 as a signed char the read value -56 has the wrong sign and becomes 56; for -200
        // it already has the right one and stays -56.
        return negative ? read : static_cast<T>(static_cast<U>(-m));
    }
}

template <class T>
bool fits(Wide v)
{
    // The comparison is made in Wide, so the limits of every integer type convert exactly and a
    // negative value never fits an unsigned type.
    return v >= std::numeric_limits<T>::min() && v <= std::numeric_limits<T>::max();
}

// Every conversion and fit test of a value against the rule and the ranges.
void expect_conversions(const QXBigInteger &x, Wide v)
{
// The suffix is passed apart from the type because type names such as unsigned char contain a
// space and cannot be pasted into a member name. The last check ties the rule to the plain value
// wherever that is in range.
#define CHECK_CONVERSION(T, suffix)                                            \
    EXPECT_EQ(x.getas##suffix(), rule_getas<T>(v)) << #T;                      \
    EXPECT_EQ(static_cast<T>(x), x.getas##suffix()) << #T;                     \
    EXPECT_EQ(x.canfitin##suffix(), fits<T>(v)) << #T;                         \
    if (fits<T>(v)) {                                                          \
        EXPECT_EQ(x.getas##suffix(), static_cast<T>(v)) << #T " in range";     \
    }
    CHECK_CONVERSION(char, char)
    CHECK_CONVERSION(unsigned char, unsignedchar)
    CHECK_CONVERSION(short, short)
    CHECK_CONVERSION(unsigned short, unsignedshort)
    CHECK_CONVERSION(int, int)
    CHECK_CONVERSION(unsigned int, unsignedint)
    CHECK_CONVERSION(long, long)
    CHECK_CONVERSION(unsigned long, unsignedlong)
#undef CHECK_CONVERSION
}

// ---- representation and edge values

TEST(BigInteger, EdgeValues)
{
    // The expected digits are written lowest first in base 32768. LONG_MIN has the magnitude 2^63,
    // which is 8 * 2^60, so four zero digits stand below an 8; ULONG_MAX fills four digits and
    // leaves 15 on top.
    struct Case {
        QXBigInteger x;
        std::vector<uint16_t> digits;
        int sign;
        Wide value;
    } cases[] = {
        {QXBigInteger(0), {0}, 1, 0},
        {QXBigInteger(), {0}, 1, 0},
        {QXBigInteger(32767), {32767}, 1, 32767},
        {QXBigInteger(-32767), {32767}, -1, -32767},
        {QXBigInteger(32768), {0, 1}, 1, 32768},
        {QXBigInteger(-32768), {0, 1}, -1, -32768},
        {QXBigInteger(1073741823), {32767, 32767}, 1, 1073741823},
        {QXBigInteger(1073741824), {0, 0, 1}, 1, 1073741824},
        {QXBigInteger(LONG_MIN), {0, 0, 0, 0, 8}, -1, static_cast<Wide>(LONG_MIN)},
        {QXBigInteger(LONG_MAX), {32767, 32767, 32767, 32767, 7}, 1, LONG_MAX},
        {QXBigInteger(ULONG_MAX), {32767, 32767, 32767, 32767, 15}, 1, static_cast<Wide>(ULONG_MAX)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(decimal(c.value));
        EXPECT_EQ(digits_of(c.x), c.digits);
        EXPECT_EQ(c.x.sign, c.sign);
        EXPECT_EQ(value_of(c.x), c.value);
        EXPECT_EQ(printed(c.x), decimal(c.value));
        expect_conversions(c.x, c.value);
    }
    // The magnitude 2^63 is one more than LONG_MAX, so a fit test that compared magnitudes with
    // LONG_MAX alone would refuse this value.
    const QXBigInteger most_negative(LONG_MIN);
    EXPECT_EQ(most_negative.getaslong(), LONG_MIN);
    EXPECT_TRUE(most_negative.canfitinlong());
    // Its magnitude would fit an unsigned long, but the sign rules it out.
    EXPECT_FALSE(most_negative.canfitinunsignedlong());
}

TEST(BigInteger, CreateReplacesTheValue)
{
    // The start value is negative and one digit long, so the next call must both clear the sign
    // and take a second digit.
    QXBigInteger x(-5);
    x.create(70000ul);
    EXPECT_EQ(value_of(x), 70000);
    x.create(-70000l);
    EXPECT_EQ(value_of(x), -70000);
    // Zero after a negative value must drop the sign as well as the upper digit.
    x.create(0l);
    EXPECT_EQ(digits_of(x), std::vector<uint16_t>{0});
    EXPECT_EQ(x.sign, 1);
}

TEST(BigInteger, CopiesAreDeep)
{
    QXBigInteger a(ULONG_MAX);
    QXBigInteger b(a);
    // Separate arrays are needed, since a later change to one number would otherwise show in the
    // other.
    EXPECT_NE(a.digits, b.digits);
    EXPECT_EQ(digits_of(a), digits_of(b));
    // This target holds one digit and the source five, so the assignment cannot make do with the
    // array it has.
    QXBigInteger c(-3);
    c = a;
    EXPECT_NE(c.digits, a.digits);
    EXPECT_EQ(value_of(c), static_cast<Wide>(ULONG_MAX));
    // Self-assignment goes through a reference. An operator that dropped its own digits before
    // reading the source would lose the value here.
    QXBigInteger &self = c;
    c = self;
    EXPECT_EQ(value_of(c), static_cast<Wide>(ULONG_MAX));
}

// A value of no more digits than the one held takes over its array.
TEST(BigInteger, AssignmentReusesTheDigitsWhenTheyHaveRoom)
{
    QXBigInteger x(ULONG_MAX);
    // The address is kept for comparison only and is not read through, so it would do no harm if
    // the array were replaced.
    const uint16_t *held = x.digits;
    // Both ULONG_MAX and LONG_MIN take five digits, so the array is exactly long enough.
    x = LONG_MIN;
    EXPECT_EQ(x.digits, held);
    EXPECT_EQ(value_of(x), static_cast<Wide>(LONG_MIN));
    // The source is a temporary, yet x must keep its own array and not take over the other's.
    x = QXBigInteger(-70000);
    EXPECT_EQ(x.digits, held);
    EXPECT_EQ(value_of(x), -70000);
    x = 5;
    EXPECT_EQ(x.digits, held);
    EXPECT_EQ(value_of(x), 5);
    // 2^64 is 16 * 2^60 and still has five digits. Only the value is checked here, not which array
    // holds it.
    x = QXBigInteger(ULONG_MAX) + 1;
    EXPECT_EQ(value_of(x), static_cast<Wide>(ULONG_MAX) + 1);
}

// Every zero is the one form, whichever way it was made, so comparison and
// operator bool treat them alike.
TEST(BigInteger, EveryZeroIsTheSame)
{
    std::vector<QXBigInteger> zeros;
    zeros.emplace_back();
    zeros.emplace_back(0);
    // The differences and sums below cancel numbers of one, two and five digits, so the upper
    // digits must be trimmed and a negative sign cleared.
    zeros.push_back(QXBigInteger(5) - 5);
    zeros.push_back(QXBigInteger(-2) + 2);
    zeros.push_back(QXBigInteger(-40000) + 40000);
    zeros.push_back(QXBigInteger(ULONG_MAX) - ULONG_MAX);
    QXBigInteger x(-1);
    zeros.push_back(++x);
    for (const QXBigInteger &z : zeros) {
        EXPECT_EQ(digits_of(z), std::vector<uint16_t>{0});
        EXPECT_EQ(z.sign, 1);
        EXPECT_FALSE(static_cast<bool>(z));
        EXPECT_TRUE(z == zeros[0]);
        EXPECT_EQ(z.compare(zeros[1]), 0);
        EXPECT_EQ(printed(z), "0");
    }
    EXPECT_TRUE(static_cast<bool>(QXBigInteger(-1)));
    // 32768 is {0, 1}: a test of the lowest digit alone would call it zero.
    EXPECT_TRUE(static_cast<bool>(QXBigInteger(32768)));
}

TEST(BigInteger, EdgeCasesOfArithmeticAndComparison)
{
    // The smaller number minus the larger must turn the sign, whichever side the built-in operand
    // stands on.
    EXPECT_EQ(value_of(QXBigInteger(5) - 7), -2);
    EXPECT_EQ(value_of(5 - QXBigInteger(7)), -2);
    EXPECT_EQ(value_of(QXBigInteger(5) - QXBigInteger(7)), -2);
    EXPECT_TRUE(QXBigInteger(-3) < -2);
    // Among negative numbers the longer one is the smaller, so the result of comparing digit
    // counts has to be turned round.
    EXPECT_TRUE(QXBigInteger(-40000) < -3);
    EXPECT_FALSE(QXBigInteger(-3) < -40000);
    EXPECT_TRUE(-3 > QXBigInteger(-40000));
    EXPECT_EQ(printed(QXBigInteger(65536) + 1), "65537");
    // One more than the largest unsigned long carries through all digits, and its low 64 bits are
    // zero, as the conversion below shows.
    const QXBigInteger two_to_64 = QXBigInteger(ULONG_MAX) + 1;
    EXPECT_EQ(printed(two_to_64), "18446744073709551616");
    EXPECT_EQ(printed(QXBigInteger(0) - two_to_64), "-18446744073709551616");
    EXPECT_EQ(two_to_64.getasunsignedlong(), 0u);
    EXPECT_FALSE(two_to_64.canfitinunsignedlong());
    EXPECT_TRUE(QXBigInteger(-128).canfitinchar());
    EXPECT_TRUE(QXBigInteger(127).canfitinchar());
    EXPECT_FALSE(QXBigInteger(128).canfitinchar());
    // Outside the range the rule does not wrap modularly.
    EXPECT_EQ(QXBigInteger(200).getaschar(), 56);
    EXPECT_EQ(QXBigInteger(-200).getaschar(), -56);
    // An unsigned type takes the magnitude as it is, so the result is 5 and not 2^32 - 5.
    EXPECT_EQ(QXBigInteger(-5).getasunsignedint(), 5u);
}

TEST(BigInteger, IncrementsReturnTheObjectWithItsNewValue)
{
    QXBigInteger x(1);
    // The postfix form returns a reference to the object and no copy of the old value, so x++ on 2
    // yields 3 below.
    QXBigInteger &first = x++;
    EXPECT_EQ(&first, &x);
    EXPECT_EQ(value_of(x), 2);
    EXPECT_EQ(value_of(x++), 3);
    EXPECT_EQ(value_of(++x), 4);
    EXPECT_EQ(&x--, &x);
    EXPECT_EQ(value_of(x), 3);
    EXPECT_EQ(value_of(--x), 2);
    QXBigInteger y(32767);
    // 32767 is the largest digit, so adding one carries into a new digit, and the decrement after
    // it must trim that digit again.
    EXPECT_EQ(digits_of(++y), (std::vector<uint16_t>{0, 1}));
    EXPECT_EQ(digits_of(--y), std::vector<uint16_t>{32767});
    QXBigInteger z(0);
    EXPECT_EQ(value_of(z--), -1);
}

TEST(BigInteger, OneDigitUsesTheStreamsFormatOthersAreDecimal)
{
    // 32767 and 32768 mark the border: the first is one digit and follows the stream's base, the
    // second has two digits and prints in decimal whatever the base.
    struct Case {
        QXBigInteger x;
        std::ios_base &(*base)(std::ios_base &);
        const char *text;
    } cases[] = {
        {QXBigInteger(255), std::hex, "ff"},
        {QXBigInteger(32767), std::hex, "7fff"},
        {QXBigInteger(8), std::oct, "10"},
        {QXBigInteger(-5), std::hex, "fffffffffffffffb"}, // the stream writes a long unsigned
        {QXBigInteger(-5), std::dec, "-5"},
        {QXBigInteger(32768), std::hex, "32768"},
        {QXBigInteger(-65537), std::hex, "-65537"},
        {QXBigInteger(100000000), std::oct, "100000000"},
        {QXBigInteger(1000000000000l), std::dec, "1000000000000"}, // groups with inner zeros
        {QXBigInteger(10000), std::dec, "10000"},
        {QXBigInteger(40000), std::dec, "40000"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(printed(c.x, c.base), c.text);
    std::ostringstream direct;
    QXBigInteger(-40000).printcore(direct);
    EXPECT_EQ(direct.str(), "-40000");
}

TEST(BigInteger, PointersRoundTrip)
{
    int i = 0;
    long l = 0;
    char c = 0;
    const QXBigInteger from_int(&i), from_long(&l), from_char(&c);
    EXPECT_EQ(static_cast<int *>(from_int), &i);
    EXPECT_EQ(static_cast<void *>(from_int), static_cast<void *>(&i));
    EXPECT_EQ(static_cast<long *>(from_long), &l);
    EXPECT_EQ(static_cast<char *>(from_char), &c);
    EXPECT_EQ(static_cast<unsigned long *>(QXBigInteger(static_cast<unsigned long *>(nullptr))), nullptr);
    EXPECT_TRUE(from_int == &i);
    EXPECT_TRUE(&i == from_int);
    // The big integer adds 4 as a number, not as four elements, so taking the address away again
    // leaves 4.
    EXPECT_EQ(value_of(from_int + 4 - &i), 4);
}

// ---- the operand family

// The six comparisons of a and b agree with those of their values.
template <class A, class B>
void expect_comparisons(const A &a, const B &b, Wide va, Wide vb)
{
    // The operands keep their order here. Callers pass each mixed pair both ways round, which
    // reaches the overloads with the built-in type on the left.
    EXPECT_EQ(a == b, va == vb);
    EXPECT_EQ(a != b, va != vb);
    EXPECT_EQ(a < b, va < vb);
    EXPECT_EQ(a <= b, va <= vb);
    EXPECT_EQ(a > b, va > vb);
    EXPECT_EQ(a >= b, va >= vb);
}

// Casting the overload set to an exact function type succeeds only if that very signature is
// declared. Implicit conversions do not count, and a missing overload gives false instead of a
// build error.
template <class T>
constexpr bool has_free_subtraction = requires {
    static_cast<QXBigInteger (*)(const QXBigInteger &, T)>(&QXNumerics::operator-);
    static_cast<QXBigInteger (*)(T, const QXBigInteger &)>(&QXNumerics::operator-);
};
static_assert(!has_free_subtraction<unsigned short>);
// These types show that the probe can also answer true, so the false above means something.
static_assert(has_free_subtraction<short> && has_free_subtraction<unsigned char> && has_free_subtraction<void *>);

using Operands = std::tuple<unsigned long, unsigned int, unsigned short, unsigned char, long, int, short, char, void *,
                            char *, unsigned char *, short *, unsigned short *, int *, unsigned int *, long *,
                            unsigned long *>;
static_assert(std::tuple_size_v<Operands> == 17);

// Every operation of the family with one operand of type T, against the
// model; each compiles without ambiguity or the test does not build.
template <class T>
void exercise(QXBigInteger &x, Wide &model, T t)
{
    const Wide v = operand_value(t);
    const QXBigInteger made(t);
    EXPECT_EQ(value_of(made), v);
    // Starting from 7 shows that the assignment replaces a value and does not merely fill an empty
    // object.
    QXBigInteger assigned(7);
    assigned = t;
    EXPECT_EQ(value_of(assigned), v);

    expect_comparisons(x, t, model, v);
    expect_comparisons(t, x, v, model);

    EXPECT_EQ(value_of(x + t), model + v);
    EXPECT_EQ(value_of(t + x), v + model);
    // The assertions above show that unsigned short lacks the pair of free subtractions, so these
    // lines are not built for it; operator -= below is still used with it.
    if constexpr (!std::is_same_v<T, unsigned short>) {
        EXPECT_EQ(value_of(x - t), model - v);
        EXPECT_EQ(value_of(t - x), v - model);
    }
    // The parity of the operand chooses between += and -=, so both get used over many draws. A
    // negative odd value leaves -1, which also counts as true.
    if (v % 2) {
        QXBigInteger &r = x += t;
        EXPECT_EQ(&r, &x);
        model += v;
    } else {
        QXBigInteger &r = x -= t;
        EXPECT_EQ(&r, &x);
        model -= v;
    }
    EXPECT_EQ(value_of(x), model);
    // The round trip starts from made, which holds t exactly, and not from x, which may be far
    // outside the range of T.
    EXPECT_EQ(static_cast<T>(made), t);
}

// Operands of every kind: the edges of the type, small values, and any bits.
template <class T>
T draw(std::mt19937_64 &random)
{
    // Two numbers are drawn, one for the bits and one for the kind of operand, so the kind does
    // not depend on the bits.
    uint64_t bits = random();
    switch (random() % 4) {
    case 0:
        bits %= 70000;
        break;
    case 1:
        // Gives 32767, 32768 or 32769 or their negations, the values around the step from one
        // digit to two. Subtracting from 0 in uint64_t wraps, and the cast to a signed type brings
        // the negative value back.
        bits = (random() % 2) ? 32767 + bits % 3 : 0 - (32767 + bits % 3);
        break;
    case 2:
        // Pointers have no numeric limits, so for them this case keeps the random bits.
        if constexpr (!std::is_pointer_v<T>)
            return (random() % 2) ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
        break;
    default:
        break;
    }
    if constexpr (std::is_pointer_v<T>)
        return reinterpret_cast<T>(static_cast<uintptr_t>(bits));
    else
        return static_cast<T>(bits);
}

// A pool of big integers beside their values, changed by random operations
// of every form, and checked after each against __int128 arithmetic:
// values, comparisons, conversions, fit tests and decimal text.
TEST(BigInteger, RandomisedAgainstInt128)
{
    // A fixed seed, used with remainders instead of library distributions, gives the same run on
    // every platform.
    std::mt19937_64 random(20110223);
    constexpr size_t PoolSize = 12;
    std::vector<QXBigInteger> pool(PoolSize);
    std::vector<Wide> model(PoolSize, 0);
    // Values are replaced once they pass 2^100, so one more addition stays far below the 2^120
    // that value_of can read.
    const Wide limit = static_cast<Wide>(1) << 100;

    using Step = void (*)(QXBigInteger &, Wide &, std::mt19937_64 &);
    // Expands to one function pointer for each type in Operands, so an operand type can be chosen
    // by a random index at run time.
    const auto steps = []<size_t... I>(std::index_sequence<I...>) {
        return std::array<Step, sizeof...(I)>{[](QXBigInteger &x, Wide &m, std::mt19937_64 &r) {
            exercise(x, m, draw<std::tuple_element_t<I, Operands>>(r));
        }...};
    }(std::make_index_sequence<std::tuple_size_v<Operands>>());

    for (int round = 0; round < 4000; ++round) {
        // The two indices may be equal, so a number is also added to itself and subtracted from
        // itself, which doubles it or makes it zero.
        const size_t i = random() % PoolSize, j = random() % PoolSize;
        // The text is made before the operation, so a failure reports the operands as they were.
        SCOPED_TRACE("round " + std::to_string(round) + ": " + decimal(model[i]) + ", " + decimal(model[j]));
        switch (random() % 4) {
        case 0:
            pool[i] += pool[j];
            model[i] += model[j];
            break;
        case 1:
            pool[i] -= pool[j];
            model[i] -= model[j];
            break;
        case 2: {
            // This case must leave both operands alone; the checks after the switch would show a
            // change to pool[i].
            const QXBigInteger sum = pool[i] + pool[j], difference = pool[i] - pool[j];
            EXPECT_EQ(value_of(sum), model[i] + model[j]);
            EXPECT_EQ(value_of(difference), model[i] - model[j]);
            break;
        }
        default:
            steps[random() % steps.size()](pool[i], model[i], random);
            break;
        }
        // Fatal, because once a number and its model differ every later round using them would
        // fail too.
        ASSERT_EQ(value_of(pool[i]), model[i]);
        EXPECT_EQ(pool[i].compare(pool[j]), model[i] < model[j] ? -1 : model[i] > model[j] ? 1 : 0);
        expect_comparisons(pool[i], pool[j], model[i], model[j]);
        EXPECT_EQ(static_cast<bool>(pool[i]), model[i] != 0);
        EXPECT_EQ(printed(pool[i]), decimal(model[i]));
        expect_conversions(pool[i], model[i]);
        if (model[i] > limit || model[i] < -limit) {
            const long fresh = static_cast<long>(random());
            pool[i] = fresh;
            model[i] = fresh;
        }
    }
}

// ---- failed allocations

// A stream buffer over a fixed array, so that writing allocates nothing.
struct FixedText : std::streambuf {
    // The text written in the test is 12 characters long, well within the array; the default
    // overflow of streambuf would refuse more than 256.
    char data[256];
    FixedText() { setp(data, data + sizeof data); }
    std::string str() const { return std::string(pbase(), pptr()); }
};

TEST(BigIntegerAllocation, FailuresGiveTheirMessagesAndLeaveTheValue)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void([] {
        // The operand has five digits and is built before allocations start to fail.
        const QXBigInteger big = QXBigInteger(ULONG_MAX) + ULONG_MAX;
        const std::string big_text = printed(big);
        // Lists every message an operation may fail with; the checks below demand that each is
        // seen and no other.
        struct Case {
            const char *what;
            std::function<void(QXBigInteger &)> operation;
            std::vector<std::string> messages;
        } cases[] = {
            {"copy", [](QXBigInteger &x) { QXBigInteger copy(x); }, {"Unable to allocate new data node."}},
            {"assignment", [&](QXBigInteger &x) { x = big; }, {"Unable to allocate new data node."}},
            {"assignment of a long", [](QXBigInteger &x) { x = LONG_MIN; }, {"Unable to allocate new data node."}},
            {"create", [](QXBigInteger &x) { x.create(ULONG_MAX); }, {"Unable to allocate new data node."}},
            {"+=", [&](QXBigInteger &x) { x += big; }, {"Unable to allocate new words."}},
            {"-=", [&](QXBigInteger &x) { x -= big; }, {"Unable to allocate new words."}},
            {"+= an int", [](QXBigInteger &x) { x += 3; },
             {"Unable to allocate new data node.", "Unable to allocate new words."}},
            {"postfix ++", [](QXBigInteger &x) { x++; },
             {"Unable to allocate new data node.", "Unable to allocate new words."}},
            {"a sum", [&](QXBigInteger &x) { QXBigInteger sum = x + big; },
             {"Unable to allocate new data node.", "Unable to allocate new words."}},
            {"text", [](QXBigInteger &x) {
                 FixedText text;
                 std::ostream out(&text);
                 out << x;
             },
             {"Unable to allocate new character array.", "Unable allocate new word array."}},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.what);
            // This value has three digits while big, LONG_MIN and ULONG_MAX have five, so the
            // assignments and create must allocate and cannot reuse the array.
            QXBigInteger x = QXBigInteger(-99999999999l);
            std::set<std::string> seen;
            const int64_t failures = runtimetest::failing_runs(
                runtimetest::arm_global_new, [&] { c.operation(x); },
                [&](const std::string &message) {
                    EXPECT_NE(std::find(c.messages.begin(), c.messages.end(), message), c.messages.end());
                    seen.insert(message);
                    // The value must still be whole after each failure, whichever allocation it
                    // was.
                    EXPECT_EQ(printed(x), "-99999999999");
                });
            // Without at least one failure the checks in the callback would never have run.
            EXPECT_GE(failures, 1);
            // Seen messages are all from the list, so equal counts mean that every listed one
            // occurred.
            EXPECT_EQ(seen.size(), c.messages.size());
        }
        EXPECT_EQ(printed(big), big_text);
    }));
}

} // namespace
