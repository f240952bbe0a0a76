// Whole-text UTF-8 checks that count the characters as they go. The fast
// form classifies each byte pair by
// three table lookups (the high nibble of the first byte, its low nibble,
// the high nibble of the second), whose AND leaves a bit for each fault the
// pair shows; the third and fourth bytes of a character are told by the
// lead two or three bytes back. Four blocks of ASCII together only check
// that no character was left open before them; in the others the
// continuation bytes are counted off the characters. The text's last
// blocks are copied into zero bytes (ASCII), so that nothing past the text
// is read.
#include "text/utf8_check.h"

#include "text/ascii_scan.h"
#include "text/utf_staging.h"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VELOTRIX_UTF8_SHUFFLES 1
#endif

namespace qxutf {

bool utf8_well_formed_bytewise(const unsigned char *p, int64_t n, int64_t *characters)
{
    const unsigned char *const end = p + n;
    int64_t count = 0;
    while (p < end) {
        if (*p < 0x80) {
            const int64_t k = ascii_span(p, end - p);
            p += k;
            count += k;
            continue;
        }
        uint32_t code;
        const int k = qxcoder::utf8_whole(p, end, &code);
        if (k <= 0)
            return false;
        p += k;
        ++count;
    }
    *characters = count;
    return true;
}

#if defined(VELOTRIX_UTF8_SHUFFLES)

namespace {

// The faults of a byte pair (first byte, second byte), one bit each.
constexpr uint8_t kTooShort = 1 << 0;   // a lead followed by a lead or ASCII
constexpr uint8_t kTooLong = 1 << 1;    // ASCII followed by a continuation
constexpr uint8_t kOverlong3 = 1 << 2;  // E0 80-9F
constexpr uint8_t kTooLarge = 1 << 3;   // F4 90-BF, or F5-FF 90-BF
constexpr uint8_t kSurrogate = 1 << 4;  // ED A0-BF
constexpr uint8_t kOverlong2 = 1 << 5;  // C0-C1 and a continuation
constexpr uint8_t kTooLarge1000 = 1 << 6; // F5-FF 80-8F
constexpr uint8_t kOverlong4 = 1 << 6;  // F0 80-8F
constexpr uint8_t kTwoConts = 1 << 7;   // two continuations: right only inside a character of three or four
constexpr uint8_t kCarry = kTooShort | kTooLong | kTwoConts;

#define QX_T(x) static_cast<char>(x)

#define QX_SHUFFLES __attribute__((target("ssse3"), always_inline)) inline

QX_SHUFFLES __m128i lookup(__m128i table, __m128i nibbles)
{
    return _mm_shuffle_epi8(table, nibbles);
}

QX_SHUFFLES __m128i high_nibbles(__m128i v)
{
    return _mm_and_si128(_mm_srli_epi16(v, 4), _mm_set1_epi8(0x0F));
}

// The fault bits of the block `in` after the block `prev` (zero where the
// pairs and characters are whole and well formed).
QX_SHUFFLES __m128i block_faults(__m128i in, __m128i prev)
{
    const __m128i first_high =
        _mm_setr_epi8(QX_T(kTooLong), QX_T(kTooLong), QX_T(kTooLong), QX_T(kTooLong), QX_T(kTooLong),
                      QX_T(kTooLong), QX_T(kTooLong), QX_T(kTooLong), QX_T(kTwoConts), QX_T(kTwoConts),
                      QX_T(kTwoConts), QX_T(kTwoConts), QX_T(kTooShort | kOverlong2), QX_T(kTooShort),
                      QX_T(kTooShort | kOverlong3 | kSurrogate),
                      QX_T(kTooShort | kTooLarge | kTooLarge1000 | kOverlong4));
    constexpr uint8_t kHigh = kCarry | kTooLarge | kTooLarge1000;
    const __m128i first_low = _mm_setr_epi8(
        QX_T(kCarry | kOverlong3 | kOverlong2 | kOverlong4), QX_T(kCarry | kOverlong2), QX_T(kCarry), QX_T(kCarry),
        QX_T(kCarry | kTooLarge), QX_T(kHigh), QX_T(kHigh), QX_T(kHigh), QX_T(kHigh), QX_T(kHigh), QX_T(kHigh),
        QX_T(kHigh), QX_T(kHigh), QX_T(kHigh | kSurrogate), QX_T(kHigh), QX_T(kHigh));
    constexpr uint8_t kCont80 = kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge1000 | kOverlong4;
    constexpr uint8_t kCont90 = kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge;
    constexpr uint8_t kContA0 = kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge;
    const __m128i second_high = _mm_setr_epi8(
        QX_T(kTooShort), QX_T(kTooShort), QX_T(kTooShort), QX_T(kTooShort), QX_T(kTooShort), QX_T(kTooShort),
        QX_T(kTooShort), QX_T(kTooShort), QX_T(kCont80), QX_T(kCont90), QX_T(kContA0), QX_T(kContA0),
        QX_T(kTooShort), QX_T(kTooShort), QX_T(kTooShort), QX_T(kTooShort));

    const __m128i prev1 = _mm_alignr_epi8(in, prev, 15);
    const __m128i pairs = _mm_and_si128(
        _mm_and_si128(lookup(first_high, high_nibbles(prev1)), lookup(first_low, _mm_and_si128(prev1, _mm_set1_epi8(0x0F)))),
        lookup(second_high, high_nibbles(in)));
    // A byte two after a lead of three or more, or three after a lead of
    // four, must be a continuation: its pair then shows two continuations.
    const __m128i prev2 = _mm_alignr_epi8(in, prev, 14);
    const __m128i prev3 = _mm_alignr_epi8(in, prev, 13);
    const __m128i third = _mm_subs_epu8(prev2, _mm_set1_epi8(QX_T(0xE0 - 0x80)));
    const __m128i fourth = _mm_subs_epu8(prev3, _mm_set1_epi8(QX_T(0xF0 - 0x80)));
    const __m128i must_continue = _mm_and_si128(_mm_or_si128(third, fourth), _mm_set1_epi8(QX_T(0x80)));
    return _mm_xor_si128(must_continue, pairs);
}

// Nonzero lanes where the block's last bytes open a character that the
// next block must finish.
QX_SHUFFLES __m128i open_at_end(__m128i in)
{
    const __m128i most = _mm_setr_epi8(QX_T(0xFF), QX_T(0xFF), QX_T(0xFF), QX_T(0xFF), QX_T(0xFF), QX_T(0xFF),
                                       QX_T(0xFF), QX_T(0xFF), QX_T(0xFF), QX_T(0xFF), QX_T(0xFF), QX_T(0xFF),
                                       QX_T(0xFF), QX_T(0xF0 - 1), QX_T(0xE0 - 1), QX_T(0xC0 - 1));
    return _mm_subs_epu8(in, most);
}

#undef QX_T

// The check's running state: the faults so far, the block before, whether
// it left a character open, and the continuation bytes counted.
struct shuffle_check {
    __m128i faults, prev, open, continuations;

    // One block that holds other than ASCII: its faults, and its
    // continuation bytes as -1 lanes.
    QX_SHUFFLES __m128i step(__m128i in)
    {
        faults = _mm_or_si128(faults, block_faults(in, prev));
        open = open_at_end(in);
        prev = in;
        // A continuation byte is, as a signed byte, below -64 (0xC0).
        return _mm_cmplt_epi8(in, _mm_set1_epi8(static_cast<char>(0xC0)));
    }
    // Adds -1 lanes (at most 255 per lane) to the count.
    QX_SHUFFLES void count(__m128i marks)
    {
        continuations = _mm_add_epi64(
            continuations, _mm_sad_epu8(_mm_sub_epi8(_mm_setzero_si128(), marks), _mm_setzero_si128()));
    }
    QX_SHUFFLES bool clean() const
    {
        return _mm_movemask_epi8(_mm_cmpeq_epi8(faults, _mm_setzero_si128())) == 0xFFFF;
    }
};

__attribute__((target("ssse3"))) bool well_formed_shuffles(const unsigned char *p, int64_t n, int64_t *characters)
{
    shuffle_check c{_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128()};
    int64_t i = 0;
    for (; n - i >= 64; i += 64) {
        const auto *q = reinterpret_cast<const __m128i *>(p + i);
        const __m128i a = _mm_loadu_si128(q), b = _mm_loadu_si128(q + 1), d2 = _mm_loadu_si128(q + 2),
                      d3 = _mm_loadu_si128(q + 3);
        if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(d2, d3))) == 0) {
            c.faults = _mm_or_si128(c.faults, c.open);
            c.prev = d3;
            continue;
        }
        // Each lane of the sum counts at most four continuations. The
        // blocks in their order: each step takes the one before.
        __m128i marks = c.step(a);
        marks = _mm_add_epi8(marks, c.step(b));
        marks = _mm_add_epi8(marks, c.step(d2));
        marks = _mm_add_epi8(marks, c.step(d3));
        c.count(marks);
        // Stop at the first bad stretch of a long text.
        if ((i & 4095) == 4032 && !c.clean())
            return false;
    }
    // The rest in blocks of zeros (ASCII), which show a character cut by
    // the end; after the last block nothing may be left open.
    alignas(16) unsigned char last[64] = {};
    if (n - i > 0)
        std::memcpy(last, p + i, static_cast<size_t>(n - i));
    __m128i marks = _mm_setzero_si128();
    for (int64_t k = 0; k < n - i; k += 16)
        marks = _mm_add_epi8(marks, c.step(_mm_load_si128(reinterpret_cast<const __m128i *>(last + k))));
    c.count(marks);
    c.faults = _mm_or_si128(c.faults, c.open);
    if (!c.clean())
        return false;
    *characters = n - (_mm_cvtsi128_si64(c.continuations) + _mm_cvtsi128_si64(_mm_srli_si128(c.continuations, 8)));
    return true;
}

#undef QX_SHUFFLES

bool has_shuffles()
{
    static const bool yes = __builtin_cpu_supports("ssse3");
    return yes;
}

} // namespace

#endif

bool utf8_well_formed(const unsigned char *p, int64_t n, int64_t *characters)
{
    if (n <= 0) {
        if (n == 0)
            *characters = 0;
        return n == 0;
    }
#if defined(VELOTRIX_UTF8_SHUFFLES)
    if (has_shuffles())
        return well_formed_shuffles(p, n, characters);
#endif
    return utf8_well_formed_bytewise(p, n, characters);
}

} // namespace qxutf
