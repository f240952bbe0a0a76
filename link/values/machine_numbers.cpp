// Link core, values (numbers, text, heads, symbols, arrays, lists, transfer).
//
// Machine-number type codes and the conversions between them.
#include "link/values/machine_numbers.h"

#include <cfloat>
#include <cmath>
#include <cstring>

namespace {

static_assert(sizeof(long double) == 16 && LDBL_MANT_DIG == 64,
              "0xF8 is the x87 80-bit value in a 16-byte slot");

constexpr int kLongDoubleBytes = 10; // significant bytes of the x87 value

// Element access through byte pointers; nothing is assumed about alignment.
template <typename T> T load(const unsigned char *p)
{
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <typename T> void store(unsigned char *p, T v) { std::memcpy(p, &v, sizeof v); }

long double load_long_double(const unsigned char *p)
{
    long double v;
    std::memset(&v, 0, sizeof v);
    std::memcpy(&v, p, kLongDoubleBytes);
    return v;
}

// The 16-byte slot receives the value and zero padding, so that no byte of
// it is left undefined.
void store_long_double(unsigned char *p, long double v)
{
    std::memset(p, 0, 16);
    std::memcpy(p, &v, kLongDoubleBytes);
}

bool is_integer_code(int64_t code)
{
    return code == QXMN_BYTE || code == QXMN_INT16 || code == QXMN_INT32 || code == QXMN_INT64;
}

bool is_real_code(int64_t code) { return code == QXMN_FLOAT || code == QXMN_DOUBLE || code == QXMN_LONGDOUBLE; }

int64_t load_integer(int64_t code, const unsigned char *p)
{
    switch (code) {
    case QXMN_BYTE:
        return *p;
    case QXMN_INT16:
        return load<int16_t>(p);
    case QXMN_INT32:
        return load<int32_t>(p);
    default:
        return load<int64_t>(p);
    }
}

// Stores the low bytes of v at the width of code; answers whether v was
// within the code's range.
bool store_integer(int64_t code, unsigned char *p, int64_t v)
{
    switch (code) {
    case QXMN_BYTE:
        *p = static_cast<unsigned char>(v);
        return v >= 0 && v <= 255;
    case QXMN_INT16:
        store<int16_t>(p, static_cast<int16_t>(v));
        return v >= INT16_MIN && v <= INT16_MAX;
    case QXMN_INT32:
        store<int32_t>(p, static_cast<int32_t>(v));
        return v >= INT32_MIN && v <= INT32_MAX;
    default:
        store<int64_t>(p, v);
        return true;
    }
}

constexpr double kTwoTo63 = 9223372036854775808.0;

// The integer a real converts to, without undefined behaviour: values
// outside the 64-bit range (and NaN) give the x86 "integer indefinite".
int64_t truncate_real(double r)
{
    if (r >= -kTwoTo63 && r < kTwoTo63)
        return static_cast<int64_t>(r);
    return INT64_MIN;
}

bool real_fits(int64_t code, double r)
{
    if (std::isnan(r))
        return false;
    switch (code) {
    case QXMN_BYTE:
        return r >= 0.0 && r <= 255.0;
    case QXMN_INT16:
        return r >= INT16_MIN && r <= INT16_MAX;
    case QXMN_INT32:
        return r >= INT32_MIN && r <= INT32_MAX;
    default:
        return r >= -kTwoTo63 && r < kTwoTo63;
    }
}

// One real, rounded half to even, into an integer code; false when the
// stored value does not hold the rounded value.
bool real_to_integer(int64_t code, unsigned char *p, double d)
{
    double r = round_half_even(d);
    store_integer(code, p, truncate_real(r));
    return real_fits(code, r);
}

int64_t reals_to(int64_t code, void *destination, const void *doubles, int64_t *count)
{
    if (!count || *count <= 0)
        return QXERR_OK;
    if (!destination || !doubles)
        return QXERR_UNKNOWN;
    auto *dst = static_cast<unsigned char *>(destination);
    auto *src = static_cast<const unsigned char *>(doubles);
    int64_t width = machine_type_size(code);
    for (int64_t i = 0; i < *count; ++i) {
        if (!real_to_integer(code, dst + i * width, load<double>(src + i * 8))) {
            *count = i;
            return QXERR_NUMBER_OVERFLOW;
        }
    }
    return QXERR_OK;
}

// Thresholds of the narrowing real conversions.
constexpr double kFloatMax = 3.4028234663852886e38;           // FLT_MAX
constexpr long double kDoubleMax = static_cast<long double>(DBL_MAX);
// Smallest long double magnitude that rounds to an infinite double:
// DBL_MAX plus half of its unit in the last place.
constexpr long double kDoubleOverflow = kDoubleMax + 0x1p970L;

enum class Pair { Unsupported, Integer, Real, Reverse };

// What the table allows from a local code S to another code D.
Pair classify_pair(int64_t s, int64_t d)
{
    switch (s) {
    case QXMN_BYTE:
        if (d == QXMN_INT16 || d == QXMN_INT32 || d == QXMN_INT64 || is_real_code(d))
            return Pair::Integer;
        return Pair::Unsupported;
    case QXMN_INT16:
        if (d == QXMN_INT16_BE)
            return Pair::Reverse;
        return is_integer_code(d) || is_real_code(d) ? Pair::Integer : Pair::Unsupported;
    case QXMN_INT32:
        if (d == QXMN_INT32_BE)
            return Pair::Reverse;
        return is_integer_code(d) || is_real_code(d) ? Pair::Integer : Pair::Unsupported;
    case QXMN_INT64:
        if (d == QXMN_INT64_BE)
            return Pair::Reverse;
        return is_integer_code(d) || is_real_code(d) ? Pair::Integer : Pair::Unsupported;
    case QXMN_FLOAT:
        if (d == QXMN_FLOAT_BE)
            return Pair::Reverse;
        return is_integer_code(d) || is_real_code(d) ? Pair::Real : Pair::Unsupported;
    case QXMN_DOUBLE:
        if (d == QXMN_DOUBLE_BE)
            return Pair::Reverse;
        return is_integer_code(d) || is_real_code(d) ? Pair::Real : Pair::Unsupported;
    case QXMN_LONGDOUBLE:
        if (d == QXMN_LONGDOUBLE_BE)
            return Pair::Reverse;
        return is_integer_code(d) || is_real_code(d) ? Pair::Real : Pair::Unsupported;
    default:
        return Pair::Unsupported;
    }
}

// One element from an integer code. False: the element did not survive.
bool convert_integer(int64_t s, int64_t d, unsigned char *dst, const unsigned char *src)
{
    int64_t v = load_integer(s, src);
    switch (d) {
    case QXMN_FLOAT:
        store<float>(dst, static_cast<float>(v));
        return true;
    case QXMN_DOUBLE:
        store<double>(dst, static_cast<double>(v));
        return true;
    case QXMN_LONGDOUBLE:
        store_long_double(dst, static_cast<long double>(v));
        return true;
    default:
        return store_integer(d, dst, v);
    }
}

// One element from a real code. False: the element did not survive.
bool convert_real(int64_t s, int64_t d, unsigned char *dst, const unsigned char *src)
{
    if (s == QXMN_FLOAT || s == QXMN_DOUBLE) {
        double v = s == QXMN_FLOAT ? static_cast<double>(load<float>(src)) : load<double>(src);
        switch (d) {
        case QXMN_FLOAT:
            if (std::fabs(v) > kFloatMax)
                return false; // before anything is stored
            store<float>(dst, static_cast<float>(v));
            return true;
        case QXMN_DOUBLE:
            store<double>(dst, v);
            return true;
        case QXMN_LONGDOUBLE:
            store_long_double(dst, static_cast<long double>(v));
            return true;
        default:
            return real_to_integer(d, dst, v);
        }
    }
    long double v = load_long_double(src);
    switch (d) {
    case QXMN_FLOAT:
        if (std::fabs(v) > static_cast<long double>(kFloatMax))
            return false;
        store<float>(dst, static_cast<float>(v));
        return true;
    case QXMN_DOUBLE:
        if (std::fabs(v) >= kDoubleOverflow)
            return false; // would round to an infinite double
        store<double>(dst, static_cast<double>(v));
        return true;
    default:
        if (std::fabs(v) > kDoubleMax)
            return false;
        return real_to_integer(d, dst, static_cast<double>(v));
    }
}

// One byte-swap loop over the array; reversing never fails.
void reverse_elements(int64_t s, unsigned char *dst, const unsigned char *src, int64_t n)
{
    switch (machine_type_size(s)) {
    case 2:
        for (int64_t i = 0; i < n; ++i)
            store<uint16_t>(dst + 2 * i, __builtin_bswap16(load<uint16_t>(src + 2 * i)));
        break;
    case 4:
        for (int64_t i = 0; i < n; ++i)
            store<uint32_t>(dst + 4 * i, __builtin_bswap32(load<uint32_t>(src + 4 * i)));
        break;
    case 8:
        for (int64_t i = 0; i < n; ++i)
            store<uint64_t>(dst + 8 * i, __builtin_bswap64(load<uint64_t>(src + 8 * i)));
        break;
    default:
        // The long double: only its 10 value bytes are taken; the padding of
        // the slot goes out as zeros, never as whatever the caller's slot
        // held.
        for (int64_t i = 0; i < n; ++i) {
            unsigned char slot[16] = {};
            std::memcpy(slot, src + 16 * i, kLongDoubleBytes);
            for (int b = 0; b < 16; ++b)
                dst[16 * i + b] = slot[15 - b];
        }
        break;
    }
}

} // namespace

extern "C" {

int64_t machine_type_size(int64_t code)
{
    switch (code) {
    case 0xA1:
        return 1;
    case 0xA2:
    case 0xE2:
        return 2;
    case 0xA4:
    case 0xB4:
    case 0xE4:
    case 0xF4:
        return 4;
    case 0xA6:
    case 0xB6:
    case 0xC4:
    case 0xC5:
    case 0xE6:
    case 0xF6:
        return 8;
    case 0xB8:
    case 0xF8:
        return 16;
    default:
        return 0;
    }
}

int machine_type_is_big_endian(int64_t code)
{
    return (code >= 0xA0 && code <= 0xA7) || code == 0xB4 || code == 0xB6 || code == 0xB8 || code == 0xC5;
}

int64_t machine_number_wire_size(int64_t code)
{
    // Machine-dependent codes with bit 6 set are sized by the numeric
    // dispatch, whose size query answers machine_type_size.
    if ((code & 0x60) == 0x40)
        return machine_type_size(code);
    if ((code & 0x08) == 0)
        return int64_t{1} << ((code >> 1) & 3);
    return (code & 0x10) ? 16 : 0;
}

void reverse_bytes(void *buffer, int64_t n)
{
    if (!buffer || n <= 1)
        return;
    auto *p = static_cast<unsigned char *>(buffer);
    for (int64_t i = 0, j = n - 1; i < j; ++i, --j) {
        unsigned char t = p[i];
        p[i] = p[j];
        p[j] = t;
    }
}

int64_t convert_byte_order(int64_t from, const void *src, int64_t to, void *dst, int64_t *size_out)
{
    if (!src || !dst || !size_out)
        return -1;
    int64_t size = machine_type_size(from);
    if (size != machine_type_size(to))
        return -1;
    std::memmove(dst, src, static_cast<size_t>(size));
    if (machine_type_is_big_endian(from) != machine_type_is_big_endian(to))
        reverse_bytes(dst, size);
    *size_out = size;
    return 1;
}

double round_half_even(double x)
{
    double c = std::ceil(x);
    double gap = c - x;
    if (gap < 0.5)
        return c;
    if (gap > 0.5)
        return c - 1.0;
    // A tie: c when it is even (exact for every integral double).
    return c - 2.0 * std::floor(c * 0.5) == 0.0 ? c : c - 1.0;
}

int64_t reals_to_integers8(void *destination, const void *doubles, int64_t *count)
{
    return reals_to(QXMN_BYTE, destination, doubles, count);
}

int64_t reals_to_integers16(void *destination, const void *doubles, int64_t *count)
{
    return reals_to(QXMN_INT16, destination, doubles, count);
}

int64_t reals_to_integers32(void *destination, const void *doubles, int64_t *count)
{
    return reals_to(QXMN_INT32, destination, doubles, count);
}

int64_t reals_to_integers64(void *destination, const void *doubles, int64_t *count)
{
    return reals_to(QXMN_INT64, destination, doubles, count);
}

int64_t qxne__convert_elements(int64_t s, int64_t d, void *destination, const void *source, int64_t *count)
{
    Pair pair = classify_pair(s, d);
    if (pair == Pair::Unsupported || !destination || !source || !count)
        return QXERR_UNKNOWN;
    auto *dst = static_cast<unsigned char *>(destination);
    auto *src = static_cast<const unsigned char *>(source);
    int64_t n = *count;
    if (n <= 0)
        return QXERR_OK;
    if (n > INT64_MAX / 16)
        return QXERR_UNKNOWN; // no array of that many elements exists
    int64_t src_size = machine_type_size(s), dst_size = machine_type_size(d);
    if (pair == Pair::Reverse) {
        reverse_elements(s, dst, src, n);
        return QXERR_OK;
    }
    for (int64_t i = 0; i < n; ++i) {
        const unsigned char *from = src + i * src_size;
        unsigned char *to = dst + i * dst_size;
        bool ok = true;
        switch (pair) {
        case Pair::Integer:
            ok = convert_integer(s, d, to, from);
            break;
        case Pair::Real:
            ok = convert_real(s, d, to, from);
            break;
        case Pair::Reverse:
        case Pair::Unsupported:
            return QXERR_UNKNOWN;
        }
        if (!ok) {
            *count = i;
            return QXERR_NUMBER_OVERFLOW;
        }
    }
    return QXERR_OK;
}

} // extern "C"
