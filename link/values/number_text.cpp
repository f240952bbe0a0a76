// Link core, values (numbers, text, heads, symbols, arrays, lists, transfer).
//
// Number text: machine numbers read from text and written as text.
#include "link/values/number_text.h"

#include "base/alloc.h"
#include "link/values/machine_numbers.h"

#include <cerrno>
#include <cfloat>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <locale.h>

namespace {

// Switches the calling thread to the C locale for the life of the object,
// so that number text never depends on LC_NUMERIC.
class CLocaleScope {
public:
    // The static makes one C locale object on first use and shares it among all threads; it is
    // never freed. uselocale affects the calling thread alone, so other threads keep their own
    // locale.
    CLocaleScope()
    {
        static locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
        if (c_locale)
            previous_ = uselocale(c_locale);
    }
    ~CLocaleScope()
    {
        // A null previous_ means the switch did not happen, so there is nothing to restore.
        if (previous_)
            uselocale(previous_);
    }
    // A copy would restore the locale a second time, possibly after a later switch.
    CLocaleScope(const CLocaleScope &) = delete;
    CLocaleScope &operator=(const CLocaleScope &) = delete;

private:
    locale_t previous_ = static_cast<locale_t>(0);
};

// A NUL-terminated copy of a counted text: in place when short, else on
// the heap.
class TextCopy {
public:
    // The text need not end in a NUL, but strtod and strtold need one. Up to 127 characters fit in
    // small_ with their NUL; 128 go to the heap in 129 bytes. If that allocation fails, data_
    // stays null, so callers test get() before use.
    TextCopy(const char *text, int64_t length)
    {
        size_t n = static_cast<size_t>(length);
        data_ = n < sizeof small_ ? small_ : static_cast<char *>(qxstd_clib_allocator(n + 1));
        if (!data_)
            return;
        std::memcpy(data_, text, n);
        data_[n] = 0;
    }
    ~TextCopy()
    {
        if (data_ && data_ != small_)
            qxstd_clib_deallocator(data_);
    }
    // A copied data_ could point into the other object's small_, or free the same heap block
    // twice.
    TextCopy(const TextCopy &) = delete;
    TextCopy &operator=(const TextCopy &) = delete;
    char *get() const { return data_; }

private:
    char small_[128];
    char *data_ = nullptr;
};

// Owns a buffer from qxstd_clib_allocator.
struct ClibBuffer {
    char *p = nullptr;
    // Frees the rewritten text on every return path of the parsers, the error returns included.
    ~ClibBuffer()
    {
        if (p)
            qxstd_clib_deallocator(p);
    }
};

// Looks for the "*^" that stands before a decimal exponent, which strtod would stop at. Testing i
// + 1 < length keeps the second character inside the text and also covers length 0.
bool has_exponent_mark(const char *text, size_t length)
{
    for (size_t i = 0; i + 1 < length; ++i)
        if (text[i] == '*' && text[i + 1] == '^')
            return true;
    return false;
}

// memcpy lets the caller's pointer have any alignment, where a cast and assignment would not.
template <typename T> void store(void *p, T v) { std::memcpy(p, &v, sizeof v); }
template <typename T> T load(const void *p)
{
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Writes the 10 value bytes and zeros the other 6 of the slot, so dst must have room for 16 bytes.
void store_long_double(void *p, long double v)
{
    std::memset(p, 0, 16);
    std::memcpy(p, &v, 10);
}

// The x87 infinities and NaN, written byte by byte: a 64-bit significand, then
// the sign and exponent word, then zero padding to the 16-byte slot.
void store_extended(void *p, uint64_t significand, uint16_t sign_exponent)
{
    unsigned char bytes[16] = {};
    std::memcpy(bytes, &significand, 8);
    std::memcpy(bytes + 8, &sign_exponent, 2);
    std::memcpy(p, bytes, 16);
}

// The text is a number unless it starts with a letter past 'E' (or is a
// sign followed by one): those are the words inf and nan.
bool looks_numeric(const char *text, int64_t length)
{
    // Empty text counts as numeric and is answered before text is read, since text may be NULL
    // then. The number path turns it into zero.
    if (length <= 0)
        return true;
    auto c0 = static_cast<unsigned char>(text[0]);
    if (c0 >= '0' && c0 <= '9')
        return true;
    if (c0 > 'E')
        return false;
    // Here the first character is a sign, point, blank or the like, and the second decides: "-5"
    // is a number, "-inf" a word. A lone character is left for the number parser to refuse or
    // accept.
    return length == 1 || static_cast<unsigned char>(text[1]) <= 'E';
}

// inf and nan, with an optional sign, into a real code.
int64_t infinity_or_nan_word(int64_t d, void *dst, const char *text, int64_t *count)
{
    // On success *count becomes the characters used, sign included: "-INFINITY" stores minus
    // infinity and answers 4, leaving the rest to the caller. On failure *count is 0 and dst is
    // untouched.
    int64_t length = *count;
    int64_t i = 0;
    bool negative = false;
    if (length > 0 && (text[0] == '-' || text[0] == '+')) {
        negative = text[0] == '-';
        i = 1;
    }
    if (length - i < 3) {
        *count = 0;
        return QXERR_BAD_DATA;
    }
    // The length test above guarantees three readable characters here, which matters because the
    // text is counted and may lack a NUL.
    bool infinity = compare_nocase_n(text + i, "inf", 3) == 0;
    if (!infinity && compare_nocase_n(text + i, "nan", 3) != 0) {
        *count = 0;
        return QXERR_BAD_DATA;
    }
    *count = 3 + i;
    switch (d) {
    case QXMN_DOUBLE:
        store<uint64_t>(dst, infinity ? (negative ? 0xFFF0000000000000u : 0x7FF0000000000000u)
                                      : (negative ? 0xFFF8000000000000u : 0x7FF8000000000000u));
        break;
    case QXMN_FLOAT:
        store<uint32_t>(dst, infinity ? (negative ? 0xFF800000u : 0x7F800000u)
                                      : (negative ? 0xFFC00000u : 0x7FC00000u));
        break;
    default: // QXMN_LONGDOUBLE; a NaN is always written with the sign clear
        if (infinity)
            store_extended(dst, 0x8000000000000000u, negative ? 0xFFFF : 0x7FFF);
        else
            store_extended(dst, 0xC000000000000000u, 0x7FFF);
        break;
    }
    return QXERR_OK;
}

// Smallest double magnitude that rounds to an infinite float: FLT_MAX plus
// half of its unit in the last place.
constexpr double kFloatOverflow = static_cast<double>(FLT_MAX) + 0x1p103;

// The long double twin of parse_real_text: copy, rewrite a "*^" exponent if there is one, then
// strtold under the C locale. It does not go through a double, which would lose the low bits of
// the 64-bit significand.
int64_t text_to_long_double(void *dst, const char *text, int64_t *count)
{
    int64_t length = *count;
    if (length == 0) {
        store_long_double(dst, 0.0L);
        return QXERR_OK;
    }
    TextCopy copy(text, length);
    if (!copy.get())
        return QXERR_NO_MEMORY;
    ClibBuffer rewritten;
    const char *work = copy.get();
    size_t work_length = static_cast<size_t>(length);
    if (has_exponent_mark(work, work_length)) {
        rewritten.p = ConvertZephrinBignumbToCForm(work, length);
        if (!rewritten.p)
            return QXERR_NO_MEMORY;
        work = rewritten.p;
        work_length = std::strlen(work);
    }
    char *stop = nullptr;
    long double v;
    {
        CLocaleScope c_locale;
        errno = 0;
        v = std::strtold(work, &stop);
    }
    int range_error = errno == ERANGE;
    size_t read = static_cast<size_t>(stop - work);
    // Nothing was read, so the original text gets a last chance as inf or nan; that call sets
    // *count itself.
    if (read == 0)
        return infinity_or_nan_word(QXMN_LONGDOUBLE, dst, text, count);
    if (read < work_length)
        *count = static_cast<int64_t>(read);
    // ERANGE is also reported for values too small to represent. Testing the magnitude refuses
    // overflow alone, while an underflowed result, a tiny value or zero, is stored.
    if (range_error && std::fabs(v) > LDBL_MAX)
        return QXERR_NUMBER_OVERFLOW;
    store_long_double(dst, v);
    return QXERR_OK;
}

// Keeps the low bytes of v without a range check, which is the caller's job. For a byte, -1 is
// stored as 255, which is why the byte bounds below can start at -128.
int64_t store_low_bytes(int64_t d, void *dst, int64_t v)
{
    switch (d) {
    case QXMN_BYTE:
        store<uint8_t>(dst, static_cast<uint8_t>(v));
        break;
    case QXMN_INT16:
        store<int16_t>(dst, static_cast<int16_t>(v));
        break;
    case QXMN_INT32:
        store<int32_t>(dst, static_cast<int32_t>(v));
        break;
    default:
        store<int64_t>(dst, v);
        break;
    }
    return 0;
}

// A text shorter than checked_from_length cannot leave the range whatever its digits: two
// characters give a byte at most 99, four give a 16-bit integer at most 9999.
struct IntegerBounds {
    int64_t code, min, max, checked_from_length;
};

// Bounds of integer text per destination, and the text length from which
// the text could leave the range (shorter texts are read unchecked).
constexpr IntegerBounds kIntegerBounds[] = {
    {QXMN_BYTE, -128, 255, 3},
    {QXMN_INT16, -32768, 32767, 5},
    {QXMN_INT32, -2147483648LL, 2147483647LL, 5},
    {QXMN_INT64, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), 10},
};

// s is the type letter of the text and d the wanted integer code. Integer text is parsed digit by
// digit, so 64-bit values stay exact; other text is read as a double and rounded half to even, so
// "2.5" gives 2.
int64_t text_to_integer(int64_t s, int64_t d, void *dst, const char *text, int64_t *count)
{
    const IntegerBounds *bounds = nullptr;
    for (const IntegerBounds &b : kIntegerBounds)
        if (b.code == d)
            bounds = &b;
    // Codes without a row in the table, the big-endian integers among them, have no conversion
    // from text.
    if (!bounds)
        return QXERR_UNKNOWN;
    if (s == '+' || s == 'I') {
        bool checked = *count >= bounds->checked_from_length;
        int64_t err = 0;
        // Passing 0 for both bounds turns the range check off in parse_integer_text. The value is
        // stored even on an error: after an overflow, dst holds the low bytes of the digits read
        // before it.
        int64_t v = parse_integer_text(text, count, checked ? bounds->min : 0, checked ? bounds->max : 0, &err);
        store_low_bytes(d, dst, v);
        return err;
    }
    double real = 0;
    int64_t r = parse_real_text(&real, text, count);
    if (r != 0)
        return r;
    // The rounding functions overwrite their count on failure. A separate variable keeps *count as
    // the number of characters read.
    int64_t one = 1;
    switch (d) {
    case QXMN_BYTE:
        return reals_to_integers8(dst, &real, &one);
    case QXMN_INT16:
        return reals_to_integers16(dst, &real, &one);
    case QXMN_INT32:
        return reals_to_integers32(dst, &real, &one);
    default:
        return reals_to_integers64(dst, &real, &one);
    }
}

// dst starts with an offset byte, so the text goes from byte 1 on and the stored offset is 1.
// *count is the buffer size on entry and the text length on return. Infinities and NaNs are
// spelled out here in capitals, a NaN without its sign.
int64_t write_text(void *dst, int64_t *count, const char *format, int precision, double v)
{
    char *out = static_cast<char *>(dst) + 1;
    size_t room = static_cast<size_t>(*count - 1);
    int n;
    if (std::isinf(v))
        n = std::snprintf(out, room, "%s", v < 0 ? "-INF" : "INF");
    else if (std::isnan(v))
        n = std::snprintf(out, room, "%s", "NAN");
    else {
        CLocaleScope c_locale;
        n = std::snprintf(out, room, format, precision, v);
    }
    // snprintf answers the length it wanted. A result equal to room already means the last
    // character was lost to the NUL, so the cut text is refused.
    if (n < 0 || static_cast<size_t>(n) >= room) {
        *count = 0;
        return QXERR_UNKNOWN;
    }
    static_cast<unsigned char *>(dst)[0] = 1;
    *count = n;
    return QXERR_OK;
}

// A real's text that reads back as exactly the value in every real and
// integer code a getter may ask for: 21 significant digits of the value as
// a long double (enough for its 64-bit significand, and so for every float
// and double too); the infinities and NaNs as words with their sign. An
// 80-bit encoding that the arithmetic refuses counts as a NaN, signed as
// converting it to a double signs it.
int64_t write_exact_text(void *dst, int64_t *count, long double v)
{
    // Uses the same buffer layout as write_text: offset byte, text, NUL.
    char *out = static_cast<char *>(dst) + 1;
    size_t room = static_cast<size_t>(*count - 1);
    int n;
    if (std::isnan(v))
        n = std::snprintf(out, room, "%s", std::signbit(static_cast<double>(v)) ? "-NAN" : "NAN");
    else if (std::isinf(v))
        n = std::snprintf(out, room, "%s", v < 0 ? "-INF" : "INF");
    else {
        CLocaleScope c_locale;
        n = std::snprintf(out, room, "%.*Lg", 21, v);
    }
    if (n < 0 || static_cast<size_t>(n) >= room) {
        *count = 0;
        return QXERR_UNKNOWN;
    }
    static_cast<unsigned char *>(dst)[0] = 1;
    *count = n;
    return QXERR_OK;
}

} // namespace

extern "C" {

// Compares at most n characters, ignoring case for ASCII letters alone and independent of the
// locale. Answers 0 when equal, otherwise the difference of the first unequal pair. Two NULL
// pointers are equal; one NULL is not.
int compare_nocase_n(const char *text, const char *word, int64_t n)
{
    if (!text || !word)
        return text == word ? 0 : 1;
    for (int64_t i = 0; i < n; ++i) {
        int a = static_cast<unsigned char>(text[i]), b = static_cast<unsigned char>(word[i]);
        if (a >= 'a' && a <= 'z')
            a -= 'a' - 'A';
        if (b >= 'a' && b <= 'z')
            b -= 'a' - 'A';
        if (a != b)
            return a - b;
        // The characters are equal here, so a NUL ends both texts and nothing beyond it is read.
        if (a == 0)
            return 0;
    }
    return 0;
}

// Writes backwards from end, which points one past the buffer, and returns the first digit. A
// 64-bit value needs up to 21 bytes, its NUL included. The do loop makes 0 come out as "0".
char *unsigned_to_decimal(uint64_t value, char *end)
{
    *--end = 0;
    do {
        *--end = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    return end;
}

// Reads blanks, an optional sign and digits. *length shrinks to the characters used when something
// is left over: "12abc" gives 12, length 2 and no error. Empty text gives 0 without an error. A
// max of 0 means no range check. Both length and err may be NULL.
int64_t parse_integer_text(const char *text, int64_t *length, int64_t min, int64_t max, int64_t *err)
{
    int64_t e = 0, value = 0;
    int64_t n = length ? *length : 0;
    if (!text || n < 0) {
        if (err)
            *err = QXERR_BAD_DATA;
        if (length)
            *length = 0;
        return 0;
    }
    int64_t i = 0;
    while (i < n && (text[i] == ' ' || text[i] == '\t'))
        ++i;
    bool negative = false;
    if (i < n && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    int64_t digits = 0;
    if (max != 0) {
        int64_t limit = negative ? min : max;
        // The limit is split into all but its last digit (q) and that digit (d), so the test comes
        // before the multiplication and value never overflows. With max 255, q is 25 and d is 5:
        // "255" passes, while "256" stops at the 6 with value 25 and length 2.
        int64_t q = limit / 10;
        int64_t r = limit - 10 * q;
        int64_t d = r < 0 ? -r : r;
        for (; i < n && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
            int64_t digit = text[i] - '0';
            if (negative ? (value < q || (value == q && digit > d)) : (value > q || (value == q && digit > d))) {
                e = QXERR_NUMBER_OVERFLOW;
                break;
            }
            // Negative numbers are built downwards from zero, since the lowest 64-bit integer has
            // no positive counterpart to negate.
            value = negative ? value * 10 - digit : value * 10 + digit;
        }
    } else {
        // Unchecked: only texts too short to leave the range come here;
        // unsigned arithmetic keeps longer ones defined.
        uint64_t magnitude = 0;
        for (; i < n && text[i] >= '0' && text[i] <= '9'; ++i, ++digits)
            magnitude = magnitude * 10 + static_cast<uint64_t>(text[i] - '0');
        value = static_cast<int64_t>(negative ? 0 - magnitude : magnitude);
    }
    if (digits == 0 && n > 0) {
        // Blanks or a sign alone hold no number.
        e = QXERR_BAD_DATA;
        i = 0;
    }
    if (i < n) {
        *length = i;
        if (i == 0)
            e = QXERR_BAD_DATA;
    }
    if (err)
        *err = e;
    return value;
}

// On success *out holds the value and *length the characters read; text after the number is no
// error. *out is left alone on failure. Empty text is 0.0, even with a NULL pointer.
int64_t parse_real_text(double *out, const char *text, int64_t *length)
{
    if (!out || !length)
        return QXERR_UNKNOWN;
    int64_t n = *length;
    if (n == 0) {
        *out = 0.0;
        return QXERR_OK;
    }
    if (!text || n < 0)
        return QXERR_BAD_DATA;
    TextCopy copy(text, n);
    if (!copy.get())
        return QXERR_NO_MEMORY;
    ClibBuffer rewritten;
    const char *work = copy.get();
    size_t work_length = static_cast<size_t>(n);
    if (has_exponent_mark(work, work_length)) {
        rewritten.p = ConvertZephrinBignumbToCForm(work, n);
        if (!rewritten.p)
            return QXERR_NO_MEMORY;
        work = rewritten.p;
        work_length = std::strlen(work);
    }
    char *stop = nullptr;
    double v;
    {
        CLocaleScope c_locale;
        errno = 0;
        v = std::strtod(work, &stop);
    }
    int range_error = errno == ERANGE;
    // Measured in the text given to strtod, which is the rewritten form if a "*^" was replaced.
    size_t read = static_cast<size_t>(stop - work);
    if (read == 0) {
        size_t i = work[0] == '-' ? 1 : 0;
        if (work_length - i < 3)
            return QXERR_BAD_DATA;
        double magnitude;
        if (compare_nocase_n(work + i, "inf", 3) == 0)
            magnitude = std::numeric_limits<double>::infinity();
        else if (compare_nocase_n(work + i, "nan", 3) == 0)
            magnitude = std::numeric_limits<double>::quiet_NaN();
        else
            return QXERR_BAD_DATA;
        *out = i ? -magnitude : magnitude;
        *length = static_cast<int64_t>(3 + i);
        return QXERR_OK;
    }
    if (read < work_length)
        *length = static_cast<int64_t>(read);
    // Refuses overflow but lets underflow through: "1e400" is an error, "1e-400" gives zero
    // although strtod reports ERANGE for both.
    if (range_error && std::fabs(v) > DBL_MAX)
        return QXERR_NUMBER_OVERFLOW;
    *out = v;
    return QXERR_OK;
}

// Turns "1.5`20*^3" into "1.5E3": the part from the backquote to the "*^" is dropped and the mark
// becomes 'E'. Anything after the first blank is cut. The caller owns the result and frees it with
// qxstd_clib_deallocator; NULL means bad arguments or no memory.
char *ConvertZephrinBignumbToCForm(const char *text, int64_t length)
{
    if (!text || length < 0)
        return nullptr;
    size_t n = strnlen(text, static_cast<size_t>(length));
    const char *blank = static_cast<const char *>(std::memchr(text, ' ', n));
    size_t part = blank ? static_cast<size_t>(blank - text) : n;
    auto *result = static_cast<char *>(qxstd_clib_allocator(static_cast<uint64_t>(length) + 1));
    if (!result)
        return nullptr;
    // mark equal to part stands for no mark found; a real mark is at most part - 2, which keeps
    // the exponent length below from going negative.
    size_t mark = part;
    for (size_t i = 0; i + 1 < part; ++i)
        if (text[i] == '*' && text[i + 1] == '^') {
            mark = i;
            break;
        }
    if (mark == part) {
        // No exponent mark before the first blank: the part unchanged.
        std::memcpy(result, text, part);
        result[part] = 0;
        return result;
    }
    // The search ends at the mark, so a backquote in the exponent is not taken for the end of the
    // mantissa. The result needs no more than length + 1 bytes, because one 'E' replaces at least
    // two characters.
    const char *precision = static_cast<const char *>(std::memchr(text, '`', mark));
    size_t mantissa = precision ? static_cast<size_t>(precision - text) : mark;
    size_t exponent = part - mark - 2;
    std::memcpy(result, text, mantissa);
    result[mantissa] = 'E';
    std::memcpy(result + mantissa + 1, text + mark + 2, exponent);
    result[mantissa + 1 + exponent] = 0;
    return result;
}

// Entry point for text of type s into machine code d. *count is the text length on entry and may
// shrink to the characters used. Codes with bit 0x10 are reals and take the path below; the others
// go to text_to_integer.
int64_t qxne__text_to_machine(int64_t s, int64_t d, void *dst, const char *text, int64_t *count)
{
    if (!dst || !count || (!text && *count != 0) || *count < 0)
        return QXERR_BAD_DATA;
    if ((d & 0x10) == 0)
        return text_to_integer(s, d, dst, text, count);
    // Of the real codes, just the three local formats can be written; the big-endian ones are
    // refused.
    if (d != QXMN_FLOAT && d != QXMN_DOUBLE && d != QXMN_LONGDOUBLE)
        return QXERR_UNKNOWN;
    if (!looks_numeric(text, *count))
        return infinity_or_nan_word(d, dst, text, count);
    if (d == QXMN_LONGDOUBLE)
        return text_to_long_double(dst, text, count);
    double v = 0;
    int64_t r = parse_real_text(&v, text, count);
    if (r != 0)
        return r;
    if (d == QXMN_DOUBLE) {
        store<double>(dst, v);
        return QXERR_OK;
    }
    // An infinity read from the text is a valid float. It must be handled before the magnitude
    // test, which would report it as an overflow.
    if (std::isinf(v)) {
        store<float>(dst, v < 0 ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity());
        return QXERR_OK;
    }
    // The limit lies half a unit above FLT_MAX: 3.4028235e38 is below it and rounds to FLT_MAX,
    // while 3.5e38, fine as a double, is refused.
    if (std::fabs(v) >= kFloatOverflow)
        return QXERR_NUMBER_OVERFLOW; // nothing stored
    store<float>(dst, static_cast<float>(v));
    return QXERR_OK;
}

// *count is the size of dst on entry and the text length on return. The first byte of dst tells
// where the text starts: 1 for reals, further in for integers, which are written from the end of
// the buffer backwards.
int64_t qxne__machine_to_text(int64_t s, void *dst, const void *src, int64_t *count)
{
    if (!dst || !src || !count)
        return QXERR_UNKNOWN;
    switch (s) {
    case QXMN_BYTE:
    case QXMN_INT16:
    case QXMN_INT32:
    case QXMN_INT64: {
        int64_t v = s == QXMN_BYTE    ? load<uint8_t>(src)
                    : s == QXMN_INT16 ? load<int16_t>(src)
                    : s == QXMN_INT32 ? load<int32_t>(src)
                                      : load<int64_t>(src);
        // The offset has to fit in one byte, so at most 255 bytes of the buffer are used.
        int64_t n = *count < 255 ? *count : 255;
        bool negative = v < 0;
        // Negating as unsigned is defined for the lowest 64-bit integer too, where -v would
        // overflow.
        uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
        int64_t digits = 1;
        for (uint64_t m = magnitude; m >= 10; m /= 10)
            ++digits;
        // The offset byte, the sign, the digits and the NUL.
        if (n < digits + (negative ? 1 : 0) + 2) {
            *count = 0;
            return QXERR_UNKNOWN;
        }
        auto *buffer = static_cast<char *>(dst);
        // For -42 in a 32-byte buffer the NUL lands at 31, the digits at 29 and 30 and the sign at
        // 28, so the offset is 28 and the length 32 - 28 - 1 = 3.
        char *first = unsigned_to_decimal(magnitude, buffer + n);
        if (negative)
            *--first = '-';
        int64_t offset = first - buffer;
        buffer[0] = static_cast<char>(offset);
        *count = n - offset - 1;
        return QXERR_OK;
    }
    case QXMN_FLOAT:
    case QXMN_DOUBLE:
    case QXMN_LONGDOUBLE:
        break;
    default:
        return QXERR_UNKNOWN;
    }
    // With fewer than two bytes there is no room for the offset byte and a NUL, and *count - 1
    // could turn into a huge size_t.
    if (*count < 2) {
        *count = 0;
        return QXERR_UNKNOWN;
    }
    // 17 significant digits identify any double and 9 any float when read back in the same format.
    if (s == QXMN_DOUBLE)
        return write_text(dst, count, "%.*g", 17, load<double>(src));
    if (s == QXMN_FLOAT)
        return write_text(dst, count, "%.*g", 9, static_cast<double>(load<float>(src)));
    long double v;
    std::memset(&v, 0, sizeof v);
    // Takes the 10 value bytes alone, so the padding of the caller's slot is never read.
    std::memcpy(&v, src, 10);
    char *out = static_cast<char *>(dst) + 1;
    size_t room = static_cast<size_t>(*count - 1);
    int n;
    {
        CLocaleScope c_locale;
        n = std::snprintf(out, room, "%.*Lg", 20, v);
    }
    if (n < 0 || static_cast<size_t>(n) >= room) {
        *count = 0;
        return QXERR_UNKNOWN;
    }
    static_cast<unsigned char *>(dst)[0] = 1;
    *count = n;
    return QXERR_OK;
}

// Integers, whose text is already exact, and unknown codes go to qxne__machine_to_text. Reals get
// 21 digits because the reader may want a wider format: 0.1f comes out of the shorter form as
// 0.100000001, which read as a double is a different value.
int64_t qxne__machine_to_exact_text(int64_t s, void *dst, const void *src, int64_t *count)
{
    if (s != QXMN_FLOAT && s != QXMN_DOUBLE && s != QXMN_LONGDOUBLE)
        return qxne__machine_to_text(s, dst, src, count);
    if (!dst || !src || !count)
        return QXERR_UNKNOWN;
    if (*count < 2) {
        *count = 0;
        return QXERR_UNKNOWN;
    }
    // Widening a float or double to long double is exact, so one writer serves all three formats.
    if (s == QXMN_FLOAT)
        return write_exact_text(dst, count, load<float>(src));
    if (s == QXMN_DOUBLE)
        return write_exact_text(dst, count, load<double>(src));
    long double v;
    std::memset(&v, 0, sizeof v);
    std::memcpy(&v, src, 10);
    return write_exact_text(dst, count, v);
}

} // extern "C"
