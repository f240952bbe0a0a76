// Link core, values (numbers, text, heads, symbols, arrays, lists, transfer).
//
// Kernel form and e-notation of a real's text, in place, over units of one
// width.
#include "link/values/real_text.h"

#include "text/escaped.h"

#include <cstring>
#include <numeric>
#include <utility>

namespace {

constexpr unsigned kBlank = 32;

template <class T> bool ends_word(T unit) { return static_cast<unsigned>(unit) <= kBlank; }

template <class T> void move_units(T *to, const T *from, int64_t n)
{
    if (n > 0)
        std::memmove(to, from, static_cast<size_t>(n) * sizeof(T));
}

template <class T> void rotate(T *run, int64_t n, int64_t amount)
{
    if (n <= 0)
        return;
    amount %= n;
    if (amount < 0)
        amount += n;
    if (amount == 0)
        return;
    const int64_t cycles = std::gcd(n, amount);
    for (int64_t start = 0; start < cycles; ++start) {
        // Carry each unit of the cycle on to the place amount further on.
        T carried = run[start];
        int64_t at = start;
        do {
            at = (at + amount) % n;
            std::swap(carried, run[at]);
        } while (at != start);
    }
}

template <class T> int e_notation(T *t, int64_t bound, int64_t *length)
{
    // The first word, and the first of e/E, ^ and ` in it.
    enum { plain, exponent, caret, grave } first = plain;
    int64_t at = -1;
    int64_t w = 0;
    for (;; ++w) {
        if (bound >= 0 && w >= bound)
            return 0;
        const T u = t[w];
        if (ends_word(u))
            break;
        if (first != plain)
            continue;
        if (u == 'e' || u == 'E') {
            first = exponent;
        } else if (u == '^') {
            first = caret;
            at = w;
        } else if (u == QXREAL_PRECISION_MARK) {
            first = grave;
            at = w;
        }
    }
    *length = w;
    if (first == caret) {
        // "*^" without a precision mark: "e", the exponent one place on,
        // the end unit, a zero unit.
        if (at == 0 || t[at - 1] != '*')
            return 1; // no kernel-form exponent: left as it is
        t[at - 1] = 'e';
        move_units(t + at, t + at + 1, w - at);
        t[w] = 0;
        *length = w - 1;
    } else if (first == grave) {
        int64_t star = -1;
        for (int64_t i = at + 1; i + 1 < w; ++i)
            if (t[i] == '*' && t[i + 1] == '^') {
                star = i;
                break;
            }
        const int64_t run = w - at + 1; // the mark up to the end unit
        if (star >= 0) {
            // Mantissa, then e and the exponent, the end unit, the mark and
            // the precision, a zero unit.
            t[star] = 0;
            t[star + 1] = 'e';
            rotate(t + at, run, run - (star + 1 - at));
        } else {
            // The end unit moves in front of the mark.
            rotate(t + at, run, 1);
            *length = w + 1;
        }
    }
    return 1;
}

template <class T> int64_t kernel_form(T *t, int64_t n)
{
    int64_t w = 0;
    int64_t mark = -1;
    bool kernel = false;
    for (; w < n && !ends_word(t[w]); ++w) {
        if (mark >= 0 || kernel)
            continue;
        if (t[w] == 'e' || t[w] == 'E')
            mark = w;
        else if (t[w] == '^' || t[w] == QXREAL_PRECISION_MARK)
            kernel = true;
    }
    int64_t length = w;
    if (!kernel) {
        // A precision part: the second word, one unit after the first.
        const int64_t s = w + 1;
        int64_t pe = s;
        if (s < n && t[s] == QXREAL_PRECISION_MARK)
            while (pe < n && !ends_word(t[pe]))
                ++pe;
        const int64_t precision = pe - s;
        if (mark < 0) {
            move_units(t + w, t + s, precision);
            length = w + precision;
        } else {
            const int64_t exponent = w - mark - 1;
            const int64_t base = mark + precision; // where "*^" goes
            if (precision > 0) {
                // [mark, pe) holds "e", the exponent, the end unit and the
                // precision: the precision comes first.
                rotate(t + mark, pe - mark, precision);
            }
            // "e", the exponent and one unit after it become "*^" and the
            // exponent.
            move_units(t + base + 2, t + base + 1, exponent);
            t[base] = '*';
            t[base + 1] = '^';
            length = w + precision + 1;
        }
    }
    t[length] = 0;
    t[length + 1] = 0;
    return length;
}

template <class T> int64_t trim(T *t, int64_t n, bool signed_bytes)
{
    int64_t i = 0;
    for (; i < n; ++i) {
        if (ends_word(t[i]))
            break;
        if (signed_bytes && static_cast<signed char>(t[i]) < 0)
            break;
    }
    t[i] = 0;
    t[i + 1] = 0;
    return i;
}

} // namespace

extern "C" {

int qxreal_e_notation(void *text, int64_t bound, int width, int64_t *length)
{
    int64_t ignored = 0;
    if (!length)
        length = &ignored;
    *length = 0;
    if (!text)
        return 0;
    switch (width) {
    case 1: return e_notation(static_cast<unsigned char *>(text), bound, length);
    case 2: return e_notation(static_cast<uint16_t *>(text), bound, length);
    case 4: return e_notation(static_cast<uint32_t *>(text), bound, length);
    default: return 0;
    }
}

int64_t qxreal_kernel_form(void *text, int64_t length, int width)
{
    if (!text || length < 0)
        return 0;
    switch (width) {
    case 1: return kernel_form(static_cast<unsigned char *>(text), length);
    case 2: return kernel_form(static_cast<uint16_t *>(text), length);
    case 4: return kernel_form(static_cast<uint32_t *>(text), length);
    default: return length;
    }
}

int64_t qxreal_trim_number(void *text, int64_t length, int width, int signed_bytes)
{
    if (!text || length < 0)
        return 0;
    switch (width) {
    case 1: return trim(static_cast<unsigned char *>(text), length, signed_bytes != 0);
    case 2: return trim(static_cast<uint16_t *>(text), length, false);
    case 4: return trim(static_cast<uint32_t *>(text), length, false);
    default: return length;
    }
}

int64_t qxreal_trim_escaped_number(char *text, int64_t length)
{
    if (!text || length < 0)
        return 0;
    const char *const end = text + length;
    const char *at = text;
    while (at < end) {
        const auto byte = static_cast<signed char>(*at);
        if (byte <= static_cast<signed char>(kBlank))
            break; // a blank, a control character or a byte above 127
        if (byte == '\\') {
            const char *next = at;
            const int64_t code = QXNextCharacter(&next, end);
            if (code >= 0 && code <= static_cast<int64_t>(kBlank))
                break;
            if (next > at) {
                at = next;
                continue;
            }
        }
        ++at;
    }
    const int64_t cut = at - text;
    text[cut] = 0;
    text[cut + 1] = 0;
    return cut;
}

void qxreal_rotate_units(void *run, int64_t n, int64_t amount, int width)
{
    if (!run)
        return;
    switch (width) {
    case 1: rotate(static_cast<unsigned char *>(run), n, amount); break;
    case 2: rotate(static_cast<uint16_t *>(run), n, amount); break;
    case 4: rotate(static_cast<uint32_t *>(run), n, amount); break;
    default: break;
    }
}

} // extern "C"
