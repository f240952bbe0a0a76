/*
 * Does signed integer arithmetic of arbitrary length on base-32768 digits, stored least
 * significant first, with the sign kept apart as 1 or -1. An operation writes its result into an
 * array from room_for or a new one and hands it to take, which frees the old array; a failed
 * allocation therefore throws before the value changes. Built-in operands are first turned into a
 * QXBigInteger and then follow the same compare and add_signed paths. The comparisons depend on
 * the form normalize_size restores: no leading zero digits, and zero as a single digit with sign
 * 1.
 */
#include "runtime/QXNumerics/big_integer.h"

#include "runtime/QXExceptions/exceptions.h"

#include <limits>
#include <memory>
#include <new>
#include <type_traits>

namespace QXNumerics {

namespace {

// Base has to stay 1 << DigitBits, since create cuts digits with shift and mask while set_sum uses
// division and remainder.
constexpr unsigned Base = 32768;
constexpr unsigned DigitBits = 15;

// A digit array from the global heap; null when there is no memory.
uint16_t *new_digits(int64_t n)
{
    return new (std::nothrow) uint16_t[n];
}

uint16_t *new_digits_or_throw(int64_t n, const char *failure)
{
    uint16_t *digits = new_digits(n);
    if (!digits)
        throw QXExceptions::QXOutOfMemoryException(failure);
    return digits;
}

} // namespace

// ---- core

QXBigInteger::QXBigInteger() : digits(nullptr), count(0), sign(1)
{
    // Zero still gets an array of one digit, so a constructed object has a digit to read and
    // set_zero can write without allocating.
    create(0ul);
}

// With a null array and a count of 0 the assignment has to allocate. If that throws, no destructor
// runs, and there is nothing to free.
QXBigInteger::QXBigInteger(const QXBigInteger &other) : digits(nullptr), count(0), sign(1)
{
    *this = other;
}

QXBigInteger &QXBigInteger::operator=(const QXBigInteger &other)
{
    if (this == &other)
        return *this;
    uint16_t *target = room_for(other.count);
    std::copy(other.digits, other.digits + other.count, target);
    take(target, other.count, other.sign);
    return *this;
}

QXBigInteger::~QXBigInteger() noexcept(false)
{
    delete[] digits;
}

// Gives the current array when it is long enough, otherwise a new one that the caller must pass to
// take. The array's real length is not stored, so count serves as the known capacity, and a number
// that has shrunk may allocate again although its array would do.
uint16_t *QXBigInteger::room_for(int64_t n)
{
    return count >= n ? digits : new_digits_or_throw(n, "Unable to allocate new data node.");
}

// Takes ownership of the array. Being given the current array back is normal after room_for, and
// then nothing is freed.
void QXBigInteger::take(uint16_t *array, int64_t n, int8_t new_sign)
{
    if (array != digits) {
        delete[] digits;
        digits = array;
    }
    count = n;
    sign = new_sign;
}

// Counts the 15-bit groups first, then stores them from the lowest up: 100000 becomes the digits
// {1696, 3}, as 3 * 32768 + 1696 = 100000. Zero still counts as one group.
void QXBigInteger::create(unsigned long v)
{
    int64_t n = 1;
    for (unsigned long rest = v >> DigitBits; rest; rest >>= DigitBits)
        ++n;
    uint16_t *groups = room_for(n);
    for (int64_t i = 0; i < n; ++i, v >>= DigitBits)
        groups[i] = static_cast<uint16_t>(v & (Base - 1));
    take(groups, n, 1);
}

void QXBigInteger::create(long v)
{
    // Negating in unsigned arithmetic also works for the smallest long, whose magnitude does not
    // fit in a long.
    create(v < 0 ? 0ul - static_cast<unsigned long>(v) : static_cast<unsigned long>(v));
    sign = v < 0 ? -1 : 1;
}

// Comparing the counts first is valid only because leading zero digits have been removed. With
// equal counts, the highest digit that differs decides.
int QXBigInteger::compare_magnitude(const QXBigInteger &other) const
{
    if (count != other.count)
        return count > other.count ? 1 : -1;
    for (int64_t i = count - 1; i >= 0; --i)
        if (digits[i] != other.digits[i])
            return digits[i] > other.digits[i] ? 1 : -1;
    return 0;
}

int QXBigInteger::compare(const QXBigInteger &other) const
{
    if (sign != other.sign)
        return sign > other.sign ? 1 : -1;
    const int magnitude = compare_magnitude(other);
    // Among negative numbers the larger magnitude is the smaller value: for -7 and -5 the
    // magnitudes compare as 1 and the result is -1.
    return sign > 0 ? magnitude : -magnitude;
}

void QXBigInteger::normalize_size()
{
    while (count > 1 && digits[count - 1] == 0)
        --count;
    // Zero has to carry sign 1, because compare looks at the signs first and would otherwise tell
    // two zeros apart.
    if (count == 1 && digits[0] == 0)
        sign = 1;
}

void QXBigInteger::set_zero()
{
    digits[0] = 0;
    count = 1;
    sign = 1;
}

// From the least significant digit up: the digit sum plus the carry over the
// shorter length, then the longer operand's digits and the carry; the final
// carry is the top digit.
void QXBigInteger::set_sum(const QXBigInteger &larger, const QXBigInteger &smaller, int8_t result_sign)
{
    const QXBigInteger &a = larger.count >= smaller.count ? larger : smaller;
    const QXBigInteger &b = larger.count >= smaller.count ? smaller : larger;
    uint16_t *words = new_digits_or_throw(a.count + 1, "Unable to allocate new words.");
    unsigned carry = 0;
    for (int64_t i = 0; i < a.count; ++i) {
        // The sum is at most 32767 + 32767 + 1 = 65535, so the carry is 0 or 1. Adding 1 to
        // {32767} gives {0, 1}.
        const unsigned s = a.digits[i] + (i < b.count ? b.digits[i] : 0u) + carry;
        words[i] = static_cast<uint16_t>(s % Base);
        carry = s / Base;
    }
    words[a.count] = static_cast<uint16_t>(carry);
    // The old array is freed only now, after the loop has read it, so either operand may be this
    // object.
    take(words, a.count + 1, result_sign);
    normalize_size();
}

// From the least significant digit up: d = digit of the larger - digit of
// the smaller + borrow (0 or -1); a negative d takes 32768 and borrows.
void QXBigInteger::set_difference(const QXBigInteger &larger, const QXBigInteger &smaller, int8_t result_sign)
{
    uint16_t *words = new_digits_or_throw(larger.count, "Unable to allocate new words.");
    int borrow = 0;
    for (int64_t i = 0; i < larger.count; ++i) {
        // For 32768 - 1, the digits {0, 1} minus {1}, the first step gives -1, stored as 32767
        // with a borrow, and the second gives 1 - 0 - 1 = 0. normalize_size then drops that
        // leading zero.
        int d = larger.digits[i] - (i < smaller.count ? smaller.digits[i] : 0) + borrow;
        borrow = d < 0 ? -1 : 0;
        if (d < 0)
            d += Base;
        words[i] = static_cast<uint16_t>(d);
    }
    take(words, larger.count, result_sign);
    normalize_size();
}

// Adds magnitudes only: the other's sign is ignored and this object's sign is kept.
void QXBigInteger::add(const QXBigInteger &other)
{
    set_sum(*this, other, sign);
}

// Subtracts magnitudes and keeps this object's sign. The other's magnitude must not be the larger
// one, because a borrow left after the top digit is dropped.
void QXBigInteger::sub(const QXBigInteger &other)
{
    set_difference(*this, other, sign);
}

// Adds the other's magnitude with the given sign. Like signs add the
// magnitudes; mixed signs subtract the smaller magnitude from the larger,
// and the result takes the sign that goes with the larger; equal magnitudes
// give zero.
void QXBigInteger::add_signed(const QXBigInteger &other, int8_t other_sign)
{
    if (sign == other_sign) {
        set_sum(*this, other, sign);
        return;
    }
    const int c = compare_magnitude(other);
    if (c > 0)
        set_difference(*this, other, sign);
    else if (c < 0)
        set_difference(other, *this, other_sign);
    else
        set_zero();
}

QXBigInteger &QXBigInteger::operator+=(const QXBigInteger &other)
{
    add_signed(other, other.sign);
    return *this;
}

QXBigInteger &QXBigInteger::operator-=(const QXBigInteger &other)
{
    // Subtracting is adding with the other's sign turned round. For x -= x the signs then differ
    // and the magnitudes match, so the result is zero.
    add_signed(other, static_cast<int8_t>(-other.sign));
    return *this;
}

QXBigInteger &QXBigInteger::operator++()
{
    return *this += QXBigInteger(1);
}

// Returns the object after the step, as the prefix form does, not a copy of the old value.
QXBigInteger &QXBigInteger::operator++(int)
{
    return ++*this;
}

QXBigInteger &QXBigInteger::operator--()
{
    return *this -= QXBigInteger(1);
}

QXBigInteger &QXBigInteger::operator--(int)
{
    return --*this;
}

QXBigInteger operator+(const QXBigInteger &a, const QXBigInteger &b)
{
    QXBigInteger result(a);
    result += b;
    return result;
}

QXBigInteger operator-(const QXBigInteger &a, const QXBigInteger &b)
{
    QXBigInteger result(a);
    result -= b;
    return result;
}

#define QXNUMERICS_DEFINE_COMPARISON(op, T) \
    bool QXBigInteger::operator op(T other) const { return compare(other) op 0; }
QXNUMERICS_COMPARISONS(QXNUMERICS_DEFINE_COMPARISON, const QXBigInteger &)
#undef QXNUMERICS_DEFINE_COMPARISON

QXBigInteger::operator bool() const
{
    // The test covers one form of zero, which is enough because results are normalized.
    return !(count == 1 && digits[0] == 0);
}

// ---- the operand family

template <class T>
void QXBigInteger::assign_operand(T v)
{
    // A pointer counts as its unsigned address. Signed types widen through long, which keeps their
    // sign, and the rest through unsigned long.
    if constexpr (std::is_pointer_v<T>)
        create(static_cast<unsigned long>(reinterpret_cast<uintptr_t>(v)));
    else if constexpr (std::is_signed_v<T>)
        create(static_cast<long>(v));
    else
        create(static_cast<unsigned long>(v));
}

// Each comparison with a built-in operand builds a temporary big integer, so it allocates and can
// throw QXOutOfMemoryException.
#define QXNUMERICS_DEFINE_OPERAND_COMPARISON(op, T) \
    bool QXBigInteger::operator op(T other) const { return compare(QXBigInteger(other)) op 0; }
#define QXNUMERICS_DEFINE_FREE_COMPARISON(op, T) \
    bool operator op(T a, const QXBigInteger &b) { return QXBigInteger(a).compare(b) op 0; }
#define QXNUMERICS_DEFINE_OPERAND(T)                                                      \
    QXBigInteger::QXBigInteger(T v) : digits(nullptr), count(0), sign(1) { assign_operand(v); } \
    QXBigInteger &QXBigInteger::operator=(T v)                                            \
    {                                                                                     \
        assign_operand(v);                                                                \
        return *this;                                                                     \
    }                                                                                     \
    QXNUMERICS_COMPARISONS(QXNUMERICS_DEFINE_OPERAND_COMPARISON, T)                       \
    QXBigInteger &QXBigInteger::operator+=(T v) { return *this += QXBigInteger(v); }      \
    QXBigInteger &QXBigInteger::operator-=(T v) { return *this -= QXBigInteger(v); }      \
    QXNUMERICS_COMPARISONS(QXNUMERICS_DEFINE_FREE_COMPARISON, T)                          \
    QXBigInteger operator+(const QXBigInteger &a, T b) { return a + QXBigInteger(b); }    \
    QXBigInteger operator+(T a, const QXBigInteger &b) { return QXBigInteger(a) + b; }
#define QXNUMERICS_DEFINE_FREE_SUBTRACTION(T)                                             \
    QXBigInteger operator-(const QXBigInteger &a, T b) { return a - QXBigInteger(b); }    \
    QXBigInteger operator-(T a, const QXBigInteger &b) { return QXBigInteger(a) - b; }
// The helper macros are expanded at this point and not where they are defined, so they have to
// stay defined until after these lines.
QXNUMERICS_OPERANDS(QXNUMERICS_DEFINE_OPERAND)
QXNUMERICS_SUBTRACTABLE_OPERANDS(QXNUMERICS_DEFINE_FREE_SUBTRACTION)
#undef QXNUMERICS_DEFINE_FREE_SUBTRACTION
#undef QXNUMERICS_DEFINE_OPERAND
#undef QXNUMERICS_DEFINE_FREE_COMPARISON
#undef QXNUMERICS_DEFINE_OPERAND_COMPARISON

// ---- conversions

template <class T>
T QXBigInteger::getas() const
{
    using U = std::make_unsigned_t<T>;
    uint64_t m = 0; // modulo 2^64, so modulo 2^w once cut to U
    for (int64_t i = count - 1; i >= 0; --i)
        m = (m << DigitBits) + digits[i];
    const U magnitude = static_cast<U>(m);
    // An unsigned result is the low bits of the magnitude; the sign plays no part, so -5 gives 5.
    if constexpr (std::is_unsigned_v<T>) {
        return magnitude;
    } else {
        const T read = static_cast<T>(magnitude);
        const U negated = static_cast<U>(U(0) - magnitude);
        // The bits are kept when their sign already agrees with the number's, and negated
        // otherwise. For an 8-bit type, -5 reads as 5 and is negated to -5, while -128 has
        // magnitude 128, which already reads as -128 and is kept.
        return (read >= 0) == (sign > 0) ? read : static_cast<T>(negated);
    }
}

// getas cuts a value that is too large without any notice, so a caller that needs the exact value
// has to ask here first.
template <class T>
bool QXBigInteger::canfitin() const
{
    return *this >= std::numeric_limits<T>::min() && *this <= std::numeric_limits<T>::max();
}

#define QXNUMERICS_DEFINE_INTEGER_CONVERSIONS(T, suffix)                       \
    T QXBigInteger::getas##suffix() const { return getas<T>(); }               \
    bool QXBigInteger::canfitin##suffix() const { return canfitin<T>(); }      \
    QXBigInteger::operator T() const { return getas##suffix(); }
QXNUMERICS_INTEGER_TYPES(QXNUMERICS_DEFINE_INTEGER_CONVERSIONS)
#undef QXNUMERICS_DEFINE_INTEGER_CONVERSIONS

#define QXNUMERICS_DEFINE_POINTER_CONVERSION(T) \
    QXBigInteger::operator T() const { return reinterpret_cast<T>(static_cast<uintptr_t>(getasunsignedlong())); }
QXNUMERICS_POINTER_TYPES(QXNUMERICS_DEFINE_POINTER_CONVERSION)
#undef QXNUMERICS_DEFINE_POINTER_CONVERSION

// ---- text form

// Two or more digits: a working copy is divided by 10000 from the most
// significant digit down until it is used up; each remainder gives four
// decimal characters, written right to left, the last one without leading
// zeros. A digit carries at most log10(32768) < 4.52 decimal digits, so
// 5 characters a digit hold the groups, the sign and the terminator.
void QXBigInteger::printcore(std::ostream &stream) const
{
    if (count == 1) {
        // One digit with its sign fits in a long, so the stream formats it without a buffer.
        stream << static_cast<long>(sign) * static_cast<long>(digits[0]);
        return;
    }
    const int64_t size = 5 * count + 6;
    std::unique_ptr<char[]> text(new (std::nothrow) char[size]);
    if (!text)
        throw QXExceptions::QXOutOfMemoryException("Unable to allocate new character array.");
    std::unique_ptr<uint16_t[]> words(new_digits(count));
    if (!words)
        throw QXExceptions::QXOutOfMemoryException("Unable allocate new word array.");
    // The division overwrites its digits, so it works on a copy and the number itself stays
    // unchanged.
    std::copy(digits, digits + count, words.get());

    char *p = text.get() + size - 1;
    *p = '\0';
    for (int64_t left = count; left > 0;) {
        uint32_t r = 0;
        for (int64_t i = left - 1; i >= 0; --i) {
            // r is below 10000 here, so the sum is at most 9999 * 32768 + 32767 = 327679999. That
            // fits 32 bits, and its quotient by 10000 is at most 32767, a valid digit.
            r = r * Base + words[i];
            words[i] = static_cast<uint16_t>(r / 10000);
            r %= 10000;
        }
        // Dropping the digits that became zero shortens the next round, and reaching 0 marks the
        // last group.
        while (left > 0 && words[left - 1] == 0)
            --left;
        // The last remainder is what was left of a non-zero value: it has
        // no leading zeros to skip.
        if (left > 0) {
            // Inner groups need all four characters, zeros included. For 100000 the first
            // remainder is 0 and writes 0000, the second is 10 and writes 10 in front, giving
            // 100000.
            for (int k = 0; k < 4; ++k, r /= 10)
                *--p = static_cast<char>('0' + r % 10);
        } else {
            do
                *--p = static_cast<char>('0' + r % 10);
            while (r /= 10);
        }
    }
    if (sign < 0)
        *--p = '-';
    stream << p;
}

std::ostream &operator<<(std::ostream &stream, const QXBigInteger &value)
{
    value.printcore(stream);
    return stream;
}

} // namespace QXNumerics
