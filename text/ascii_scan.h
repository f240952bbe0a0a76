// Scans of byte texts sixteen bytes at a time (an SSE2 register where the
// machine has one, two 64-bit words elsewhere): the length of a run of
// ASCII bytes and the number of bytes that start a UTF-8 character. The
// counters, validators and converters of text call them on whole texts, so
// a text of ASCII costs a compare per sixteen bytes. C++ only; nothing here
// is exported. Neither scan reads a byte outside [p, p + n).
#ifndef VELOTRIX_TEXT_ASCII_SCAN_H
#define VELOTRIX_TEXT_ASCII_SCAN_H

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qxutf {

// The length of the run of ASCII bytes (below 0x80) at p, at most n.
inline int64_t ascii_span(const unsigned char *p, int64_t n)
{
    int64_t i = 0;
#if defined(__SSE2__)
    while (n - i >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i));
        const int high = _mm_movemask_epi8(v);
        if (high != 0)
            return i + __builtin_ctz(static_cast<unsigned>(high));
        i += 16;
    }
#endif
    while (n - i >= 8) {
        uint64_t v;
        std::memcpy(&v, p + i, 8);
        const uint64_t high = v & 0x8080808080808080ull;
        if (high != 0)
            return i + __builtin_ctzll(high) / 8; // the first byte in memory order on little-endian
        i += 8;
    }
    while (i < n && p[i] < 0x80)
        ++i;
    return i;
}

// The length of the run at p, at most n, of bytes that escaped text writes
// as themselves: printable ASCII (20-7E) other than the backslash.
inline int64_t plain_span(const unsigned char *p, int64_t n)
{
    int64_t i = 0;
#if defined(__SSE2__)
    // As signed bytes, 80-FF are negative: one compare keeps 20-7E.
    const __m128i below = _mm_set1_epi8(0x1F), above = _mm_set1_epi8(0x7F), slash = _mm_set1_epi8('\\');
    while (n - i >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i));
        const __m128i plain = _mm_andnot_si128(_mm_cmpeq_epi8(v, slash),
                                               _mm_and_si128(_mm_cmpgt_epi8(v, below), _mm_cmplt_epi8(v, above)));
        const unsigned other = ~static_cast<unsigned>(_mm_movemask_epi8(plain)) & 0xFFFFu;
        if (other != 0)
            return i + __builtin_ctz(other);
        i += 16;
    }
#endif
    while (i < n && p[i] >= 0x20 && p[i] <= 0x7E && p[i] != '\\')
        ++i;
    return i;
}

// The number of bytes in [p, p + n) that are no UTF-8 continuation byte
// (80-BF): the code points of a UTF-8 text counted without validating it.
inline int64_t count_utf8_leads(const unsigned char *p, int64_t n)
{
    int64_t continuations = 0;
    int64_t i = 0;
#if defined(__SSE2__)
    // A continuation byte is, as a signed byte, below -64 (0xC0). Each
    // block of compares adds at most 255 to each of the sixteen byte lanes
    // before they are summed.
    const __m128i limit = _mm_set1_epi8(static_cast<char>(0xC0));
    while (n - i >= 16) {
        int64_t blocks = (n - i) / 16;
        if (blocks > 255)
            blocks = 255;
        __m128i lanes = _mm_setzero_si128();
        for (int64_t b = 0; b < blocks; ++b, i += 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i));
            lanes = _mm_sub_epi8(lanes, _mm_cmplt_epi8(v, limit));
        }
        const __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
        continuations += _mm_cvtsi128_si32(sums) + _mm_cvtsi128_si32(_mm_srli_si128(sums, 8));
    }
#endif
    while (n - i >= 8) {
        uint64_t v;
        std::memcpy(&v, p + i, 8);
        // Bit 7 of each byte set where bit 7 is 1 and bit 6 is 0.
        const uint64_t marks = v & ~(v << 1) & 0x8080808080808080ull;
        continuations += __builtin_popcountll(marks);
        i += 8;
    }
    for (; i < n; ++i)
        continuations += (p[i] & 0xC0) == 0x80;
    return n - continuations;
}

} // namespace qxutf

#endif
