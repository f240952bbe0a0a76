// Byte tables and inline tests behind the UTF functions, for use inside the
// library (C++ only, not exported): the converters and writers call them
// once per byte, so they are lookups rather than calls.
#ifndef VELOTRIX_TEXT_UTF_TABLES_H
#define VELOTRIX_TEXT_UTF_TABLES_H

#include <array>
#include <cstdint>

namespace qxutf {

struct ByteClass {
    int8_t pattern_length;   // by bit pattern: 1, 2, 3, 4, or 0 for 80-BF, F8-FF
    int8_t wellformed_length; // by the well-formed ranges: 1-4, or -1
    uint8_t second_low;       // range of the byte after this lead byte in a
    uint8_t second_high;      // well-formed sequence; low > high: none
};

constexpr std::array<ByteClass, 256> make_byte_classes()
{
    std::array<ByteClass, 256> t{};
    for (int b = 0; b < 256; ++b) {
        ByteClass &c = t[static_cast<size_t>(b)];
        c.pattern_length = b < 0x80 ? 1 : b < 0xC0 ? 0 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : b < 0xF8 ? 4 : 0;
        c.wellformed_length = b < 0x80 ? 1 : b < 0xC2 ? -1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : b < 0xF5 ? 4 : -1;
        c.second_low = 1;
        c.second_high = 0;
        if ((b >= 0xC2 && b <= 0xDF) || (b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF ||
            (b >= 0xF1 && b <= 0xF3)) {
            c.second_low = 0x80;
            c.second_high = 0xBF;
        } else if (b == 0xE0) {
            c.second_low = 0xA0;
            c.second_high = 0xBF;
        } else if (b == 0xED) {
            c.second_low = 0x80;
            c.second_high = 0x9F;
        } else if (b == 0xF0) {
            c.second_low = 0x90;
            c.second_high = 0xBF;
        } else if (b == 0xF4) {
            c.second_low = 0x80;
            c.second_high = 0x8F;
        }
    }
    return t;
}

inline constexpr std::array<ByteClass, 256> kByteClasses = make_byte_classes();

inline int pattern_length(unsigned char b) { return kByteClasses[b].pattern_length; }
inline int wellformed_length(unsigned char b) { return kByteClasses[b].wellformed_length; }
inline bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }
inline bool is_trail_surrogate(uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }
inline bool is_surrogate(uint32_t u) { return u >= 0xD800 && u <= 0xDFFF; }

// Decodes length 1-4 bytes by bit pattern, continuation bytes untested.
inline uint32_t decode_utf8(const unsigned char *p, int length)
{
    static constexpr unsigned kLeadMask[5] = {0, 0xFF, 0x1F, 0x0F, 0x07};
    uint32_t value = p[0] & kLeadMask[length];
    for (int i = 1; i < length; ++i)
        value = (value << 6) | (p[i] & 0x3Fu);
    return value;
}

} // namespace qxutf

#endif
