// Link core, values (numbers, text, heads, symbols, arrays, lists, transfer).
//
// 64-bit integers through functions: arithmetic, comparison and conversion.
#include "link/values/int64.h"

#include <cstdint>
#include <limits>

// Wrapping arithmetic is done on the unsigned type, where overflow is
// defined, and brought back: unsigned-to-signed conversion is modular.
namespace {

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

inline uint64_t u(int64_t a) { return static_cast<uint64_t>(a); }
inline int64_t s(uint64_t a) { return static_cast<int64_t>(a); }

// Neither a zero divisor nor the one quotient that does not fit reaches the
// machine's divide instruction.
inline bool division_would_trap(int64_t a, int64_t b) { return b == 0 || (b == -1 && a == kMin); }

} // namespace

extern "C" {

/* Widths. */
int64_t QXInteger64_FromInteger16(int a) { return static_cast<int16_t>(static_cast<uint16_t>(a)); }

/* a, sign-extended */
int64_t QXInteger64_FromInteger32(int a) { return a; }

int QXInteger64_ToInteger16(int64_t a) { return static_cast<int16_t>(static_cast<uint16_t>(a)); }

int QXInteger64_ToInteger32(int64_t a) { return static_cast<int32_t>(static_cast<uint32_t>(a)); }

/* Signed comparisons: 1 true, 0 false. */
int QXInteger64_Equal(int64_t a, int64_t b) { return a == b; }
int QXInteger64_NotEqual(int64_t a, int64_t b) { return a != b; }
int QXInteger64_LessEqual(int64_t a, int64_t b) { return a <= b; }
int QXInteger64_Less(int64_t a, int64_t b) { return a < b; }
int QXInteger64_GreaterEqual(int64_t a, int64_t b) { return a >= b; }
int QXInteger64_Greater(int64_t a, int64_t b) { return a > b; }

/* a > 2147483647 */
int QXInteger64_GreaterThanLargestInteger32(int64_t a)
{
    return QXInteger64_Greater(a, QXInteger64_FromInteger32(2147483647));
}

/* Bits. */
int64_t QXInteger64_BitAnd(int64_t a, int64_t b) { return a & b; }
int64_t QXInteger64_BitOr(int64_t a, int64_t b) { return a | b; }
int64_t QXInteger64_BitXor(int64_t a, int64_t b) { return a ^ b; }
int64_t QXInteger64_BitNot(int64_t a) { return ~a; }

/* Wrapping arithmetic (modulo 2^64). */
int64_t QXInteger64_Neg(int64_t a) { return s(0 - u(a)); }
int64_t QXInteger64_Plus(int64_t a, int64_t b) { return s(u(a) + u(b)); }
int64_t QXInteger64_Increment(int64_t a, int64_t step) { return s(u(a) + u(step)); }
int64_t QXInteger64_Increment32(int64_t a, int step) { return s(u(a) + u(int64_t{step})); }
int64_t QXInteger64_Subtract(int64_t a, int64_t b) { return s(u(a) - u(b)); }
int64_t QXInteger64_Decrement(int64_t a, int64_t step) { return s(u(a) - u(step)); }
int64_t QXInteger64_Decrement32(int64_t a, int step) { return s(u(a) - u(int64_t{step})); }
/* low 64 bits of the product */
int64_t QXInteger64_Times(int64_t a, int64_t b) { return s(u(a) * u(b)); }

/* Signed division truncated toward zero, and the remainder with the sign
 * of a, so that a == Divide(a, b) * b + Mod(a, b) always holds (wrapping):
 * the smallest value divided by -1 gives itself and remainder 0; a
 * division by 0 gives 0 and remainder a. */
int64_t QXInteger64_Divide(int64_t a, int64_t b)
{
    if (division_would_trap(a, b))
        return b == 0 ? 0 : kMin;
    return a / b;
}

int64_t QXInteger64_Mod(int64_t a, int64_t b)
{
    if (division_would_trap(a, b))
        return b == 0 ? a : 0;
    return a % b;
}

/* long double of *p; 0 when p is NULL. Exact: long double holds 64 bits. */
long double QXINT64_TOLONGDOUBLE(const int64_t *p) { return p ? static_cast<long double>(*p) : 0.0L; }

/* *out = v truncated toward zero; a value outside the 64-bit range, an
 * infinity or a NaN gives 0x8000000000000000. Nothing when out is NULL. */
void QXINT64_FROMLONGDOUBLE(int64_t *out, long double v)
{
    if (!out)
        return;
    // Truncation is defined for every value strictly between -2^63 - 1 and
    // 2^63 (both exact in long double); the comparisons fail for a NaN.
    constexpr long double below = -9223372036854775809.0L;
    constexpr long double above = 9223372036854775808.0L;
    *out = (v > below && v < above) ? static_cast<int64_t>(v) : kMin;
}

/* *out = 9223372036854775807 unless NULL */
void QXINT64_MAXINT(int64_t *out)
{
    if (out)
        *out = kMax;
}

/* *out = -9223372036854775808 unless NULL */
void QXINT64_MININT(int64_t *out)
{
    if (out)
        *out = kMin;
}

/* *out = 0 unless NULL */
void QXINT64_ZERO(int64_t *out)
{
    if (out)
        *out = 0;
}

/* 9223372036854775807, exact */
long double QXINT64_MAXLDBL(void)
{
    int64_t v;
    QXINT64_MAXINT(&v);
    return QXINT64_TOLONGDOUBLE(&v);
}

/* -9223372036854775808 */
long double QXINT64_MINLDBL(void)
{
    int64_t v;
    QXINT64_MININT(&v);
    return QXINT64_TOLONGDOUBLE(&v);
}

/* With d the low 16 bits of divisor: *out = a / d and the answer is a % d
 * (unsigned). Answers 0xFFFF, which no remainder of a 16-bit divisor can
 * be, when out is NULL or d is 0; *out is then left alone. */
unsigned int QXINT64_USHORTDIVMOD(uint64_t *out, uint64_t a, unsigned int divisor)
{
    const uint64_t d = divisor & 0xFFFFu;
    if (!out || d == 0)
        return 0xFFFFu;
    *out = a / d;
    return static_cast<unsigned int>(a % d);
}

/* Kept for callers that name it: converts nothing, stores nothing and
 * answers 0 (failure). */
int QXINT64_FROMEXTENDED80(int64_t *, const void *) { return 0; }

/* Write a NUL at end[-1] and the decimal text of a before it, and answer
 * the address of its first character ("0" for 0, "-" first for a negative
 * a, the smallest value included). At most QXINT64_STRING_SIZE bytes
 * before end are written. NULL, with nothing written, when end is NULL. */
char *QXINT64_UTOSTRING(uint64_t a, char *end)
{
    if (!end)
        return nullptr;
    char *p = end - 1;
    *p = 0;
    do {
        uint64_t quotient = 0;
        unsigned int digit = QXINT64_USHORTDIVMOD(&quotient, a, 10);
        *--p = static_cast<char>('0' + digit);
        a = quotient;
    } while (a != 0);
    return p;
}

char *QXINT64_TOSTRING(int64_t a, char *end)
{
    if (a >= 0)
        return QXINT64_UTOSTRING(u(a), end);
    // The magnitude is taken unsigned, so the smallest value has one too.
    char *p = QXINT64_UTOSTRING(0 - u(a), end);
    if (!p)
        return nullptr;
    *--p = '-';
    return p;
}

} // extern "C"
