// A signed integer of unbounded size, for counters that must not overflow:
// the object stream numbers its chunks with one, the TCP/IP device counts
// the bytes it has read and written.
//
// Representation. Sign and magnitude: `digits` holds `count` base-32768
// digits (15 bits each), least significant first, in an array from the
// global heap that the value owns; `sign` is +1 for zero and positive
// values, -1 for negative ones. The top digit of a non-zero value is never 0,
// and zero has one form only: one digit 0 with sign +1 (every constructor,
// the default one included, and every operation ends in that form).
//
// Every operation that gets a plain integer or a pointer makes a temporary
// big integer of it first and then applies the big-integer operation in the
// same operand order, so `5 - x` is the temporary from 5 minus x. The family
// of those overloads is generated from the operand list below.
//
// Failures are failed allocations, thrown as QXOutOfMemoryException; the
// value is unchanged when one is thrown.
#ifndef VELOTRIX_RUNTIME_QXNUMERICS_BIG_INTEGER_H
#define VELOTRIX_RUNTIME_QXNUMERICS_BIG_INTEGER_H

#include "base/qxobject.h"

#include <cstdint>
#include <ostream>

// The operand types and how each becomes a big integer:
//   unsigned long, unsigned int, unsigned short, unsigned char  zero-extended
//   long, int, short, char (char is signed)                     sign-extended
//   the nine pointer types                                       the address, unsigned
// Free subtraction exists for every operand type but unsigned short, which
// subtracts through -= only.
#define QXNUMERICS_SUBTRACTABLE_OPERANDS(X)                                                    \
    X(unsigned long) X(unsigned int) X(unsigned char)                                         \
    X(long) X(int) X(short) X(char)                                                           \
    X(void *) X(char *) X(unsigned char *) X(short *) X(unsigned short *) X(int *)            \
    X(unsigned int *) X(long *) X(unsigned long *)
#define QXNUMERICS_OPERANDS(X) QXNUMERICS_SUBTRACTABLE_OPERANDS(X) X(unsigned short)

// The integer types a value converts to, with the suffix of their getas and
// canfitin members; the pointer types convert through the address.
#define QXNUMERICS_INTEGER_TYPES(X)                                                            \
    X(char, char) X(unsigned char, unsignedchar) X(short, short)                               \
    X(unsigned short, unsignedshort) X(int, int) X(unsigned int, unsignedint)                 \
    X(long, long) X(unsigned long, unsignedlong)
#define QXNUMERICS_POINTER_TYPES(X)                                                            \
    X(void *) X(char *) X(unsigned char *) X(short *) X(unsigned short *) X(int *)            \
    X(unsigned int *) X(long *) X(unsigned long *)

// The six comparisons, each a test of compare's answer against 0.
#define QXNUMERICS_COMPARISONS(X, ...) \
    X(==, __VA_ARGS__) X(!=, __VA_ARGS__) X(<, __VA_ARGS__) X(<=, __VA_ARGS__) X(>, __VA_ARGS__) X(>=, __VA_ARGS__)

namespace QXNumerics {

class QXBigInteger : public QXMemoryAllocator::QXObject {
public:
    // Zero.
    QXBigInteger();
    QXBigInteger(const QXBigInteger &other);
    QXBigInteger &operator=(const QXBigInteger &other);
    ~QXBigInteger() noexcept(false) override;

    // The value becomes v: its 15-bit groups (one digit 0 for 0), sign +1;
    // for a long, the groups of its magnitude (the most negative long gives
    // 2^63 exactly) and sign -1 below 0.
    void create(unsigned long v);
    void create(long v);

    // -1, 0 or 1 as this value is below, equal to or above the other.
    int compare(const QXBigInteger &other) const;
    // Magnitude addition and subtraction; the sign stays. `sub` needs this
    // magnitude strictly above the other's.
    void add(const QXBigInteger &other);
    void sub(const QXBigInteger &other);

    QXBigInteger &operator+=(const QXBigInteger &other);
    QXBigInteger &operator-=(const QXBigInteger &other);
    // Both forms of each return the object itself, so a postfix increment
    // yields the new value.
    QXBigInteger &operator++();
    QXBigInteger &operator++(int);
    QXBigInteger &operator--();
    QXBigInteger &operator--(int);

#define QXNUMERICS_DECLARE_COMPARISON(op, T) bool operator op(T other) const;
    QXNUMERICS_COMPARISONS(QXNUMERICS_DECLARE_COMPARISON, const QXBigInteger &)

#define QXNUMERICS_DECLARE_OPERAND_MEMBERS(T)                  \
    QXBigInteger(T v);                                         \
    QXBigInteger &operator=(T v);                              \
    QXNUMERICS_COMPARISONS(QXNUMERICS_DECLARE_COMPARISON, T)   \
    QXBigInteger &operator+=(T v);                             \
    QXBigInteger &operator-=(T v);
    QXNUMERICS_OPERANDS(QXNUMERICS_DECLARE_OPERAND_MEMBERS)
#undef QXNUMERICS_DECLARE_OPERAND_MEMBERS
#undef QXNUMERICS_DECLARE_COMPARISON

    // Not zero.
    operator bool() const;

    // getas<type>: the magnitude modulo 2^w (w the type's width); for an
    // unsigned type that is the answer, the sign ignored. For a signed type,
    // when that remainder read as signed has the value's sign, it is the
    // answer, else its negation in w bits. Values in the type's range
    // convert exactly; others do not wrap modularly (200 gives 56 as a char).
    // canfitin<type>: the type's least and greatest values bound the value.
#define QXNUMERICS_DECLARE_INTEGER_CONVERSIONS(T, suffix) \
    T getas##suffix() const;                              \
    bool canfitin##suffix() const;                        \
    operator T() const;
    QXNUMERICS_INTEGER_TYPES(QXNUMERICS_DECLARE_INTEGER_CONVERSIONS)
#undef QXNUMERICS_DECLARE_INTEGER_CONVERSIONS

    // The address getasunsignedlong() gives.
#define QXNUMERICS_DECLARE_POINTER_CONVERSION(T) operator T() const;
    QXNUMERICS_POINTER_TYPES(QXNUMERICS_DECLARE_POINTER_CONVERSION)
#undef QXNUMERICS_DECLARE_POINTER_CONVERSION

    // One digit: sign x digit as a long with the stream's own formatting
    // (the stream writes it unsigned in hexadecimal and octal mode). Two or
    // more: always decimal, "-" in front of a negative value.
    void printcore(std::ostream &stream) const;

    uint16_t *digits; // count base-32768 digits, least significant first
    int64_t count;    // digits in use, at least 1
    int8_t sign;      // +1 zero and positive, -1 negative

private:
    template <class T>
    void assign_operand(T v);
    template <class T>
    T getas() const;
    template <class T>
    bool canfitin() const;
    // The magnitudes compared: -1, 0 or 1.
    int compare_magnitude(const QXBigInteger &other) const;
    // The value becomes |larger| + |smaller| or |larger| - |smaller| with the
    // given sign; the new digits are made before the old ones go.
    void set_sum(const QXBigInteger &larger, const QXBigInteger &smaller, int8_t result_sign);
    void set_difference(const QXBigInteger &larger, const QXBigInteger &smaller, int8_t result_sign);
    // Digits for a value of n digits: the array held when the value held
    // has at least n digits (the array holds at least `count`), else a new one.
    uint16_t *room_for(int64_t n);
    // The value becomes the n digits of `array` with the sign; an array
    // other than the one held replaces it.
    void take(uint16_t *array, int64_t n, int8_t new_sign);
    // The signed addition of the other's magnitude with `other_sign`.
    void add_signed(const QXBigInteger &other, int8_t other_sign);
    // Zero in the digits already held (no allocation).
    void set_zero();
    // Drops the top zero digits down to one and gives zero sign +1.
    void normalize_size();
};

QXBigInteger operator+(const QXBigInteger &a, const QXBigInteger &b);
QXBigInteger operator-(const QXBigInteger &a, const QXBigInteger &b);

#define QXNUMERICS_DECLARE_FREE_COMPARISON(op, T) bool operator op(T a, const QXBigInteger &b);
#define QXNUMERICS_DECLARE_FREE_OPERATORS(T)                    \
    QXNUMERICS_COMPARISONS(QXNUMERICS_DECLARE_FREE_COMPARISON, T) \
    QXBigInteger operator+(const QXBigInteger &a, T b);         \
    QXBigInteger operator+(T a, const QXBigInteger &b);
#define QXNUMERICS_DECLARE_FREE_SUBTRACTION(T)                  \
    QXBigInteger operator-(const QXBigInteger &a, T b);         \
    QXBigInteger operator-(T a, const QXBigInteger &b);
QXNUMERICS_OPERANDS(QXNUMERICS_DECLARE_FREE_OPERATORS)
QXNUMERICS_SUBTRACTABLE_OPERANDS(QXNUMERICS_DECLARE_FREE_SUBTRACTION)
#undef QXNUMERICS_DECLARE_FREE_SUBTRACTION
#undef QXNUMERICS_DECLARE_FREE_OPERATORS
#undef QXNUMERICS_DECLARE_FREE_COMPARISON

std::ostream &operator<<(std::ostream &stream, const QXBigInteger &value);

} // namespace QXNumerics

#endif
