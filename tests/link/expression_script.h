// One scripted sequence of every kind of expression a link carries, put
// through the public calls and got back with the matching ones, and the
// kinds of link it runs over. Shared by the end-to-end and the damaged-input
// tests.
//
// Every item of the script is exactly one top-level expression, so that a
// transfer copies an item with one QXTransferExpression. An item that
// carries text says which characters it needs the wire to hold; a link
// whose wire encodings cannot hold them refuses its put with 48.
#ifndef VELOTRIX_TESTS_LINK_EXPRESSION_SCRIPT_H
#define VELOTRIX_TESTS_LINK_EXPRESSION_SCRIPT_H

#include "array_fixture.h"
#include "token_fixture.h"

#include "link/session/error_dictionary.h"
#include "link/velotrix.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace scripttest {

using tokentest::bytes;

// ---- What a wire encoding set can hold -------------------------------------------------

// The callers' encodings (the put calls' families).
enum Caller { kEscaped, kBytes, kUCS2, kUTF8, kUTF16, kUTF32 };

// What an item's text needs of the wire: the caller encoding it is put
// from, its largest code point, whether it holds surrogate units as
// characters (UCS-2 text) and whether it names a character by name.
struct TextNeed {
    bool text = false; // false: nothing a wire encoding may refuse
    Caller caller = kEscaped;
    uint32_t max_code = 0x7F;
    bool surrogate_units = false;
    bool named = false;
};

inline TextNeed text_need(Caller caller, uint32_t max_code = 0x7F, bool named = false)
{
    TextNeed n;
    n.text = true;
    n.caller = caller;
    n.max_code = max_code;
    n.named = named;
    return n;
}

// Wire encodings by the coder's numbers 1..7 as a bit set (bit k).
constexpr unsigned kAllFormats = 0xFE;

// The wire encodings a put tries for each caller, in order; the old string
// (7) ends every row and is taken when nothing before it is allowed.
inline std::vector<int> wire_order(Caller c)
{
    switch (c) {
    case kEscaped: return {1, 3, 4, 5, 6, 2, 7};
    case kBytes: return {2, 1, 3, 4, 5, 6, 7};
    case kUCS2: return {3, 4, 5, 6, 1, 7};
    case kUTF8: return {4, 5, 6, 3, 2, 1, 7};
    case kUTF16: return {5, 4, 6, 3, 2, 1, 7};
    case kUTF32: return {6, 3, 4, 5, 2, 1, 7};
    }
    return {};
}

// The wire encoding a put of the caller's text takes on a link whose peer
// allows formats: the first allowed one of the caller's row.
inline int first_wire(unsigned formats, Caller caller)
{
    for (int k : wire_order(caller))
        if (k == 7 || (formats & (1u << k)))
            return k;
    return 7;
}

// 0 when a put of the text goes out on a link whose peer allows the wire
// encodings formats, else the code the put fails with: 48 when the chosen
// encoding cannot hold a character, -1 for a surrogate unit that UTF-8 has
// no form for. Escaped text is converted escape by escape, so a pair escape
// goes to UCS-2 as its two units and a name without a code becomes U+FFFD;
// the UTF callers cannot put bytes at all.
inline int refusal(unsigned formats, const TextNeed &need)
{
    if (!need.text)
        return 0;
    const bool ok = [&] {
        switch (first_wire(formats, need.caller)) {
        case 1: return true;
        case 2:
            return need.caller != kUTF8 && need.caller != kUTF16 && need.caller != kUTF32 && need.max_code <= 0xFF &&
                   !need.named;
        case 3: return need.caller == kEscaped || need.max_code <= 0xFFFF;
        case 4: return !need.surrogate_units;
        case 5:
        case 6: return true;
        default: return need.max_code <= 0xFFFF;
        }
    }();
    if (ok)
        return 0;
    return need.surrogate_units && first_wire(formats, need.caller) == 4 ? -1 : 48;
}

// True when text of this kind may fail to cross a transfer between links
// whose peers allow the wire encodings from and to, or may arrive in
// another form (a character above 255 as '?' for bytes, one above 0xFFFF
// as surrogate units for UCS-2, surrogate units that another encoding
// cannot read back): text that is not plain ASCII, where one of the two
// lacks an encoding, and surrogate units anywhere.
inline bool transfer_may_alter(unsigned from, unsigned to, const TextNeed &need)
{
    return need.text &&
           (need.surrogate_units || ((need.max_code > 0x7F || need.named) && (from != kAllFormats || to != kAllFormats)));
}

// ---- Items -----------------------------------------------------------------------------

struct Item {
    std::string name;
    TextNeed need;
    std::function<int(link_record *)> put; // 1 or 0 as the put calls answer
    std::function<void(link_record *)> get; // reads the item back, EXPECTing its values
    // In place of get when what comes back depends on the link's wire
    // encodings (formats as in refusal).
    std::function<void(link_record *, unsigned)> get_on = nullptr;
};

inline std::string text_of(const unsigned char *t, int n) { return std::string(reinterpret_cast<const char *>(t), n); }

// ---- Numbers ----

template <typename T> Item machine_item(const std::string &name, int code, T value)
{
    Item item;
    item.name = name;
    item.put = [code, value](link_record *l) { return QXPutBinaryNumber(l, &value, code); };
    item.get = [code, value, name](link_record *l) {
        const int type = QXGetNext(l);
        EXPECT_EQ(type, (code & 0x10) ? 0x2A : 0x2B) << name;
        T got{};
        ASSERT_EQ(QXGetBinaryNumber(l, &got, code), 1) << name << " error " << QXError(l);
        if constexpr (std::is_floating_point_v<T>) {
            if (std::isnan(value))
                EXPECT_TRUE(std::isnan(got)) << name;
            else
                EXPECT_EQ(std::memcmp(&got, &value, sizeof(T) > 10 ? 10 : sizeof(T)), 0)
                    << name << ": " << static_cast<long double>(got) << " for " << static_cast<long double>(value);
        } else {
            EXPECT_EQ(got, value) << name;
        }
    };
    return item;
}

inline void add_numbers(std::vector<Item> &s)
{
    const unsigned char bytes_[] = {0, 1, 127, 128, 255};
    for (unsigned char b : bytes_)
        s.push_back(machine_item<unsigned char>("A1 " + std::to_string(b), 0xA1, b));
    for (int16_t v : {int16_t(SHRT_MIN), int16_t(-1), int16_t(0), int16_t(SHRT_MAX)})
        s.push_back(machine_item<int16_t>("E2 " + std::to_string(v), 0xE2, v));
    for (int32_t v : {INT32_MIN, -7, INT32_MAX})
        s.push_back(machine_item<int32_t>("E4 " + std::to_string(v), 0xE4, v));
    for (int64_t v : {INT64_MIN, int64_t(-1) << 40, INT64_MAX})
        s.push_back(machine_item<int64_t>("E6 " + std::to_string(v), 0xE6, v));
    for (float v : {FLT_MAX, -FLT_MAX, FLT_MIN, FLT_TRUE_MIN, 0.0f, 1.5f})
        s.push_back(machine_item<float>("F4 " + std::to_string(v), 0xF4, v));
    for (double v : {DBL_MAX, -DBL_MAX, DBL_MIN, DBL_TRUE_MIN, 0.1, -2.5e-300})
        s.push_back(machine_item<double>("F6 " + std::to_string(v), 0xF6, v));
    for (long double v : {LDBL_MAX, -LDBL_MAX, LDBL_MIN, 0.1L, 1e4000L})
        s.push_back(machine_item<long double>("F8 " + std::to_string(static_cast<double>(v)), 0xF8, v));

    // The typed calls: the get of another width reads what the put sent.
    s.push_back({"typed integers", {},
                 [](link_record *l) {
                     return QXPutFunction(l, "Ints", 4) && QXPutInteger16(l, -32768) && QXPutInteger32(l, 2147483647) &&
                            QXPutInteger64(l, INT64_MIN) && QXPutShortInteger(l, 12);
                 },
                 [](link_record *l) {
                     const char *head = nullptr;
                     int count = -1;
                     ASSERT_EQ(QXGetFunction(l, &head, &count), 1);
                     EXPECT_STREQ(head, "Ints");
                     EXPECT_EQ(count, 4);
                     QXReleaseSymbol(l, head);
                     short s16 = 0;
                     int s32 = 0;
                     int64_t s64 = 0;
                     EXPECT_EQ(QXGetInteger16(l, &s16), 1);
                     EXPECT_EQ(s16, -32768);
                     EXPECT_EQ(QXGetInteger(l, &s32), 1);
                     EXPECT_EQ(s32, 2147483647);
                     EXPECT_EQ(QXGetLongInteger(l, &s64), 1);
                     EXPECT_EQ(s64, INT64_MIN);
                     EXPECT_EQ(QXGetInteger64(l, &s64), 1);
                     EXPECT_EQ(s64, 12);
                 }});
    s.push_back({"typed reals", {},
                 [](link_record *l) {
                     return QXPutFunction(l, "Reals", 3) && QXPutReal32(l, 0.25) && QXPutReal64(l, -1e-310) &&
                            QXPutReal128(l, -LDBL_MIN);
                 },
                 [](link_record *l) {
                     const char *head = nullptr;
                     int count = -1;
                     ASSERT_EQ(QXGetFunction(l, &head, &count), 1);
                     EXPECT_STREQ(head, "Reals");
                     QXReleaseSymbol(l, head);
                     float f = 0;
                     double d = 0;
                     long double ld = 0;
                     EXPECT_EQ(QXGetFloat(l, &f), 1);
                     EXPECT_EQ(f, 0.25f);
                     EXPECT_EQ(QXGetDouble(l, &d), 1);
                     EXPECT_EQ(d, -1e-310);
                     EXPECT_EQ(QXGetReal128(l, &ld), 1);
                     EXPECT_EQ(ld, -LDBL_MIN);
                 }});

    // Number text tokens announced with QXPutNext, and a real in the kernel form.
    s.push_back({"integer text", text_need(kUTF8),
                 [](link_record *l) { return QXPutNext(l, 43) && QXPutLongInteger(l, -123456789012345678); },
                 [](link_record *l) {
                     EXPECT_EQ(QXGetNext(l), 43);
                     int64_t v = 0;
                     EXPECT_EQ(QXGetLongInteger(l, &v), 1);
                     EXPECT_EQ(v, -123456789012345678);
                 }});
    s.push_back({"real text", text_need(kUTF8),
                 [](link_record *l) { return QXPutNext(l, 42) && QXPutDouble(l, 6.02214076e23); },
                 [](link_record *l) {
                     EXPECT_EQ(QXGetNext(l), 42);
                     double v = 0;
                     EXPECT_EQ(QXGetDouble(l, &v), 1);
                     EXPECT_EQ(v, 6.02214076e23);
                 }});
    s.push_back({"real in the kernel form", text_need(kBytes),
                 [](link_record *l) {
                     unsigned char text[] = "-1.5*^-10 ";
                     return QXPutRealByteString0(l, text);
                 },
                 [](link_record *l) {
                     EXPECT_EQ(QXGetNext(l), 42);
                     const char *t = nullptr;
                     ASSERT_EQ(QXGetString(l, &t), 1);
                     EXPECT_STREQ(t, "-1.5e-10");
                     QXReleaseString(l, t);
                 }});
}

// ---- Text ----

// Puts units of a caller encoding as a string or symbol.
inline int put_text(link_record *l, Caller caller, bool symbol, const std::string &b, const std::vector<uint16_t> &u16,
                    const std::vector<uint32_t> &u32)
{
    const auto *ub = reinterpret_cast<const unsigned char *>(b.data());
    const int nb = static_cast<int>(b.size());
    switch (caller) {
    case kEscaped: return symbol ? QXPutSymbol(l, b.c_str()) : QXPutString(l, b.c_str());
    case kBytes: return symbol ? QXPutByteSymbol(l, ub, nb) : QXPutByteString(l, ub, nb);
    case kUCS2:
        return symbol ? QXPutUCS2Symbol(l, u16.data(), int(u16.size())) : QXPutUCS2String(l, u16.data(), int(u16.size()));
    case kUTF8: return symbol ? QXPutUTF8Symbol(l, ub, nb) : QXPutUTF8String(l, ub, nb);
    case kUTF16:
        return symbol ? QXPutUTF16Symbol(l, u16.data(), int(u16.size()))
                      : QXPutUTF16String(l, u16.data(), int(u16.size()));
    case kUTF32:
        return symbol ? QXPutUTF32Symbol(l, u32.data(), int(u32.size()))
                      : QXPutUTF32String(l, u32.data(), int(u32.size()));
    }
    return 0;
}

// A string (or symbol) item: put in one caller encoding, got back in
// another, compared with the expected units of the get side.
struct TextCase {
    std::string name;
    TextNeed need;
    Caller put_as;
    std::string put8;                // escaped, bytes or UTF-8 source
    std::vector<uint16_t> put16;     // UCS-2 or UTF-16 source
    std::vector<uint32_t> put32;     // UTF-32 source
    Caller get_as;
    std::string want8 = {};          // escaped, bytes or UTF-8 result
    std::vector<uint16_t> want16 = {};
    std::vector<uint32_t> want32 = {};
    bool symbol = false;
};

inline void get_text_and_compare(link_record *l, const TextCase &c)
{
    EXPECT_EQ(QXGetNext(l), c.symbol ? 35 : 34) << c.name;
    switch (c.get_as) {
    case kEscaped: {
        const char *t = nullptr;
        ASSERT_EQ(c.symbol ? QXGetSymbol(l, &t) : QXGetString(l, &t), 1) << c.name << " error " << QXError(l);
        EXPECT_EQ(std::string(t), c.want8) << c.name;
        c.symbol ? QXReleaseSymbol(l, t) : QXReleaseString(l, t);
        break;
    }
    case kBytes: {
        const unsigned char *t = nullptr;
        int n = -1;
        ASSERT_EQ(c.symbol ? QXGetByteSymbol(l, &t, &n, '?') : QXGetByteString(l, &t, &n, '?'), 1) << c.name;
        EXPECT_EQ(text_of(t, n), c.want8) << c.name;
        QXReleaseByteString(l, t, n);
        break;
    }
    case kUTF8: {
        const unsigned char *t = nullptr;
        int n = -1, chars = -1;
        ASSERT_EQ(c.symbol ? QXGetUTF8Symbol(l, &t, &n, &chars) : QXGetUTF8String(l, &t, &n, &chars), 1)
            << c.name << " error " << QXError(l);
        EXPECT_EQ(text_of(t, n), c.want8) << c.name;
        QXReleaseUTF8String(l, t, n);
        break;
    }
    case kUCS2: {
        const uint16_t *t = nullptr;
        int n = -1;
        ASSERT_EQ(c.symbol ? QXGetUCS2Symbol(l, &t, &n) : QXGetUCS2String(l, &t, &n), 1) << c.name;
        EXPECT_EQ(std::vector<uint16_t>(t, t + n), c.want16) << c.name;
        QXReleaseUCS2String(l, t, n);
        break;
    }
    case kUTF16: {
        const uint16_t *t = nullptr;
        int n = -1, chars = -1;
        ASSERT_EQ(c.symbol ? QXGetUTF16Symbol(l, &t, &n, &chars) : QXGetUTF16String(l, &t, &n, &chars), 1) << c.name;
        EXPECT_EQ(std::vector<uint16_t>(t, t + n), c.want16) << c.name;
        QXReleaseUTF16String(l, t, n);
        break;
    }
    case kUTF32: {
        const uint32_t *t = nullptr;
        int n = -1;
        ASSERT_EQ(c.symbol ? QXGetUTF32Symbol(l, &t, &n) : QXGetUTF32String(l, &t, &n), 1) << c.name;
        EXPECT_EQ(std::vector<uint32_t>(t, t + n), c.want32) << c.name;
        QXReleaseUTF32String(l, t, n);
        break;
    }
    }
}

inline Item text_item(TextCase c)
{
    c.need.text = true;
    c.need.caller = c.put_as;
    return {c.name, c.need, [c](link_record *l) { return put_text(l, c.put_as, c.symbol, c.put8, c.put16, c.put32); },
            [c](link_record *l) { get_text_and_compare(l, c); }};
}

inline void add_texts(std::vector<Item> &s)
{
    // U+1F600 and U+10FFFF outside the BMP, é, the euro sign.
    const std::string u8 = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z\xF4\x8F\xBF\xBF";
    const std::vector<uint16_t> u16 = {'a', 0xE9, 0x20AC, 0xD83D, 0xDE00, 'z', 0xDBFF, 0xDFFF};
    const std::vector<uint32_t> u32 = {'a', 0xE9, 0x20AC, 0x1F600, 'z', 0x10FFFF};
    TextNeed astral;
    astral.max_code = 0x10FFFF;
    TextNeed latin;
    latin.max_code = 0xFF;
    TextNeed ascii;
    TextNeed euro;
    euro.max_code = 0x20AC;

    std::string all256;
    for (int i = 0; i < 256; ++i)
        all256 += static_cast<char>(i);

    std::vector<TextCase> cases = {
        {"escaped text with pair escapes", astral, kEscaped, "x\\:D83D\\:DE00 \\\\ \\:20ac\\t\\\"q\\\"", {}, {},
         kUTF16, "", {'x', 0xD83D, 0xDE00, ' ', '\\', ' ', 0x20AC, '\t', '"', 'q', '"'}},
        {"escaped text read as escaped text", astral, kEscaped, "x\\:D83D\\:DE00\\\\\\:20AC\\011", {}, {}, kEscaped,
         "x\\:D83D\\:DE00\\\\\\:20AC\\011"},
        {"all 256 bytes", latin, kBytes, all256, {}, {}, kBytes, all256},
        {"all 256 bytes read as UTF-32", latin, kBytes, all256, {}, {}, kUTF32, "", {},
         [&] {
             std::vector<uint32_t> v;
             for (unsigned char c : all256)
                 v.push_back(c);
             return v;
         }()},
        {"UTF-8", astral, kUTF8, u8, {}, {}, kUTF8, u8},
        {"UTF-8 with a mark", astral, kUTF8, "\xEF\xBB\xBF" + u8, {}, {}, kUTF16, "", u16},
        {"UTF-16", astral, kUTF16, "", u16, {}, kUTF8, u8},
        {"UTF-16 with a mark", astral, kUTF16, "", [&] {
             std::vector<uint16_t> v = {0xFEFF};
             v.insert(v.end(), u16.begin(), u16.end());
             return v;
         }(), {}, kUTF16, "", u16},
        {"UTF-16 big-endian with a mark", astral, kUTF16, "", [&] {
             std::vector<uint16_t> v = {0xFFFE};
             for (uint16_t c : u16)
                 v.push_back(static_cast<uint16_t>((c >> 8) | (c << 8)));
             return v;
         }(), {}, kUTF32, "", {}, u32},
        {"UTF-32", astral, kUTF32, "", {}, u32, kUTF32, "", {}, u32},
        {"UTF-32 with a mark", astral, kUTF32, "", {}, [&] {
             std::vector<uint32_t> v = {0xFEFF};
             v.insert(v.end(), u32.begin(), u32.end());
             return v;
         }(), kUTF8, u8},
        {"UTF-32 big-endian with a mark", astral, kUTF32, "", {}, [&] {
             std::vector<uint32_t> v = {0xFFFE0000u};
             for (uint32_t c : u32)
                 v.push_back(__builtin_bswap32(c));
             return v;
         }(), kUTF32, "", {}, u32},
        {"empty string", ascii, kUTF8, "", {}, {}, kEscaped, ""},
        {"a long string", ascii, kEscaped, std::string(3000, 'w') + "end", {}, {}, kUTF8,
         std::string(3000, 'w') + "end"},
    };
    // Symbols, one through the replacement pair "localName" <-> "wireName".
    TextCase sym{"symbol", euro, kUTF8, "sym\xE2\x82\xAC", {}, {}, kUCS2, "", {'s', 'y', 'm', 0x20AC}};
    sym.symbol = true;
    cases.push_back(sym);
    TextCase replaced{"replaced symbol", ascii, kEscaped, "localName", {}, {}, kUTF8, "localName"};
    replaced.symbol = true;
    cases.push_back(replaced);
    for (const TextCase &c : cases)
        s.push_back(text_item(c));

    // UCS-2 units pass unchanged, surrogates among them, into UCS-2, UTF-16
    // and UTF-32; UTF-8 has no form for them, and a surrogate code in UTF-32
    // cannot be read back.
    {
        TextNeed units;
        units.text = true;
        units.caller = kUCS2;
        units.max_code = 0xFFFF;
        units.surrogate_units = true;
        const std::vector<uint16_t> u = {'u', 0xD83D, 0xDE00, 0xDC00, 0xFFFF, 0x100};
        Item item{"UCS-2 with surrogate units", units, [u](link_record *l) { return QXPutUCS2String(l, u.data(), 6); },
                  nullptr};
        item.get_on = [u](link_record *l, unsigned formats) {
            const uint16_t *t = nullptr;
            int n = -1, chars = -1;
            switch (first_wire(formats, kUCS2)) {
            case 5:
                ASSERT_EQ(QXGetUTF16String(l, &t, &n, &chars), 1) << QXError(l);
                break;
            case 6:
                EXPECT_EQ(QXGetUCS2String(l, &t, &n), 0);
                EXPECT_TRUE(QXError(l) == -1 || QXError(l) == 49) << QXError(l);
                QXClearError(l);
                ASSERT_EQ(QXNewPacket(l), 1) << QXError(l);
                return;
            default:
                ASSERT_EQ(QXGetUCS2String(l, &t, &n), 1) << QXError(l);
                break;
            }
            EXPECT_EQ(std::vector<uint16_t>(t, t + n), u);
            QXReleaseUCS2String(l, t, n);
        };
        s.push_back(item);
    }

    // A named character: without a table of names it stays as it was on
    // an escaped wire and becomes the replacement character elsewhere.
    s.push_back({"a named character", text_need(kEscaped, 0x7F, true), [](link_record *l) { return QXPutString(l, "\\[Alpha]b"); },
                 [](link_record *l) {
                     const char *t = nullptr;
                     ASSERT_EQ(QXGetString(l, &t), 1);
                     const std::string got = t;
                     EXPECT_TRUE(got == "\\[Alpha]b" || got == "\\:FFFDb") << got;
                     QXReleaseString(l, t);
                 }});

    // The replacement pair shows on the wire: a string is not replaced.
    s.push_back({"replacement leaves strings alone", text_need(kEscaped), [](link_record *l) { return QXPutString(l, "localName"); },
                 [](link_record *l) {
                     const char *t = nullptr;
                     ASSERT_EQ(QXGetString(l, &t), 1);
                     EXPECT_STREQ(t, "localName");
                     QXReleaseString(l, t);
                 }});

    // Texts put in Characters pieces.
    s.push_back({"UTF-8 characters in pieces", text_need(kUTF8, 0x10FFFF),
                 [u8](link_record *l) {
                     const auto *p = reinterpret_cast<const unsigned char *>(u8.data());
                     // a, é and the euro sign, then U+1F600, then the last two: "still"
                     // counts the characters after each piece.
                     return QXPutType(l, 34) && QXPutUTF8Characters(l, 3, p, 6) && QXPutUTF8Characters(l, 2, p + 6, 4) &&
                            QXPutUTF8Characters(l, 0, p + 10, int(u8.size()) - 10);
                 },
                 [u8](link_record *l) {
                     const unsigned char *t = nullptr;
                     int n = -1, chars = -1;
                     ASSERT_EQ(QXGetUTF8String(l, &t, &n, &chars), 1) << QXError(l);
                     EXPECT_EQ(text_of(t, n), u8);
                     EXPECT_EQ(chars, 6);
                     QXReleaseUTF8String(l, t, n);
                 }});
    s.push_back({"escaped characters counted first", text_need(kEscaped),
                 [](link_record *l) {
                     return QXPutType(l, 35) && QXPut7BitCount(l, 8, 9) && QXPutData(l, "ab\\\\c", 5) && QXPutData(l, "defg", 4);
                 },
                 [](link_record *l) {
                     const unsigned char *t = nullptr;
                     int n = -1, chars = -1;
                     ASSERT_EQ(QXGetUTF8Symbol(l, &t, &n, &chars), 1) << QXError(l);
                     EXPECT_EQ(text_of(t, n), "ab\\cdefg");
                     QXReleaseUTF8Symbol(l, t, n);
                 }});
    s.push_back({"UTF-32 characters in pieces", text_need(kUTF32, 0x10FFFF),
                 [u32](link_record *l) {
                     return QXPutType(l, 34) && QXPutUTF32Characters(l, 3, u32.data(), 3) &&
                            QXPutUTF32Characters(l, 0, u32.data() + 3, 3);
                 },
                 [u32](link_record *l) {
                     const uint32_t *t = nullptr;
                     int n = -1;
                     ASSERT_EQ(QXGetUTF32String(l, &t, &n), 1) << QXError(l);
                     EXPECT_EQ(std::vector<uint32_t>(t, t + n), u32);
                     QXReleaseUTF32String(l, t, n);
                 }});
}

// ---- Functions, user types, packets ----

// Reads a function head, EXPECTing the name and count.
inline void expect_head(link_record *l, const char *name, int count)
{
    const char *head = nullptr;
    int n = -1;
    ASSERT_EQ(QXGetFunction(l, &head, &n), 1) << name << " error " << QXError(l);
    EXPECT_STREQ(head, name);
    EXPECT_EQ(n, count) << name;
    QXReleaseSymbol(l, head);
}

inline void expect_symbol(link_record *l, const char *name)
{
    const char *t = nullptr;
    ASSERT_EQ(QXGetSymbol(l, &t), 1) << name;
    EXPECT_STREQ(t, name);
    QXReleaseSymbol(l, t);
}

inline void expect_int(link_record *l, int64_t want)
{
    int64_t v = 0;
    ASSERT_EQ(QXGetInteger64(l, &v), 1) << want << " error " << QXError(l);
    EXPECT_EQ(v, want);
}

inline void add_structure(std::vector<Item> &s)
{
    // f[g[1, "s"], localName, h[], k[k[k[k[k[2.5]]]]]]: nested heads, an
    // empty function, and the symbol under replacement as an argument.
    s.push_back({"nested functions", {},
                 [](link_record *l) {
                     int ok = QXPutFunction(l, "f", 4) && QXPutFunction(l, "g", 2) && QXPutInteger(l, 1) &&
                              QXPutString(l, "s") && QXPutSymbol(l, "localName") && QXPutFunction(l, "h", 0);
                     for (int i = 0; i < 5 && ok; ++i)
                         ok = QXPutFunction(l, "k", 1);
                     return ok && QXPutDouble(l, 2.5);
                 },
                 [](link_record *l) {
                     expect_head(l, "f", 4);
                     expect_head(l, "g", 2);
                     expect_int(l, 1);
                     const char *t = nullptr;
                     ASSERT_EQ(QXGetString(l, &t), 1);
                     EXPECT_STREQ(t, "s");
                     QXReleaseString(l, t);
                     expect_symbol(l, "localName");
                     expect_head(l, "h", 0);
                     for (int i = 0; i < 5; ++i)
                         expect_head(l, "k", 1);
                     double d = 0;
                     EXPECT_EQ(QXGetReal(l, &d), 1);
                     EXPECT_EQ(d, 2.5);
                 }});
    // A head that is itself a function: (Derivative[1])[x], written with
    // QXPutComposite.
    s.push_back({"a compound head", {},
                 [](link_record *l) {
                     return QXPutType(l, 70) && QXPutArgCount(l, 1) && QXPutFunction(l, "Derivative", 1) &&
                            QXPutInteger(l, 1) && QXPutSymbol(l, "x");
                 },
                 [](link_record *l) {
                     EXPECT_EQ(QXGetNext(l), 70);
                     int n = -1;
                     ASSERT_EQ(QXGetArgCount(l, &n), 1);
                     EXPECT_EQ(n, 1);
                     expect_head(l, "Derivative", 1);
                     expect_int(l, 1);
                     expect_symbol(l, "x");
                 }});

    // Raw user-type tokens '0' .. '?', one of them empty.
    for (int type = '0'; type <= '?'; type += 5) {
        std::string data;
        for (int i = 0; i < (type - '0') * 37; ++i)
            data += static_cast<char>(i * 7 + type);
        s.push_back({std::string("user type ") + char(type), {},
                     [type, data](link_record *l) {
                         return QXPutType(l, type) && QXPutRawSize(l, int(data.size())) &&
                                (data.empty() ||
                                 QXPutRawData(l, reinterpret_cast<const unsigned char *>(data.data()), int(data.size())));
                     },
                     [type, data](link_record *l) {
                         EXPECT_EQ(QXGetNextRaw(l), type);
                         int n = -1;
                         ASSERT_EQ(QXRawBytesToGet(l, &n), 1);
                         ASSERT_EQ(n, int(data.size()));
                         std::string got(data.size(), '\0');
                         int count = 0;
                         if (n > 0)
                             ASSERT_EQ(QXGetRawData(l, reinterpret_cast<unsigned char *>(got.data()), n, &count), 1);
                         else
                             ASSERT_EQ(QXGetRawData(l, nullptr, 0, &count), 1);
                         EXPECT_EQ(count, n);
                         EXPECT_EQ(got, data);
                     }});
    }

    // Packets of every head of the dictionary: even ones read in full, odd
    // ones skipped with QXNewPacket after their head.
    int index = 0;
    for (const dict_row *row = packet_table; row->name; ++row, ++index) {
        const std::string name = row->name;
        const int64_t code = row->code;
        const bool skip = index % 2;
        s.push_back({"packet " + name, {},
                     [name, index](link_record *l) {
                         return QXPutFunction(l, name.c_str(), 2) && QXPutInteger(l, index) &&
                                QXPutFunction(l, "Hold", 1) && QXPutString(l, name.c_str()) && QXEndPacket(l);
                     },
                     [name, code, skip, index](link_record *l) {
                         ASSERT_EQ(QXNextPacket(l), code) << name << " error " << QXError(l);
                         if (skip) {
                             ASSERT_EQ(QXNewPacket(l), 1) << name << " error " << QXError(l);
                             return;
                         }
                         expect_int(l, index);
                         expect_head(l, "Hold", 1);
                         const char *t = nullptr;
                         ASSERT_EQ(QXGetString(l, &t), 1);
                         EXPECT_EQ(std::string(t), name);
                         QXReleaseString(l, t);
                         ASSERT_EQ(QXNewPacket(l), 1) << "the packet end " << QXError(l);
                     }});
    }
}

// ---- Arrays and lists ----

// Leaf bytes of each code, at the size a caller holds them (a long double
// in a 16-byte slot whose padding is zero).
inline int64_t leaf_size(int code) { return code == 0xA1 ? 1 : code == 0xE2 ? 2 : code == 0xE4 || code == 0xF4 ? 4 : code == 0xF8 ? 16 : 8; }

// n leaves of the code: extremes first, then small varied values.
inline std::vector<uint8_t> leaves_of(int code, int64_t n)
{
    std::vector<uint8_t> out(static_cast<size_t>(n * leaf_size(code)), 0);
    for (int64_t i = 0; i < n; ++i) {
        uint8_t *at = out.data() + i * leaf_size(code);
        const int64_t k = i % 4 == 0 ? 0 : i % 4 == 1 ? 1 : (i * 37) % 201 - 100;
        switch (code) {
        case 0xA1: *at = static_cast<uint8_t>(k == 0 ? 255 : k == 1 ? 0 : k + 100); break;
        case 0xE2: { int16_t v = k == 0 ? INT16_MIN : k == 1 ? INT16_MAX : static_cast<int16_t>(k * 300); std::memcpy(at, &v, 2); break; }
        case 0xE4: { int32_t v = k == 0 ? INT32_MIN : k == 1 ? INT32_MAX : static_cast<int32_t>(k * 70000); std::memcpy(at, &v, 4); break; }
        case 0xE6: { int64_t v = k == 0 ? INT64_MIN : k == 1 ? INT64_MAX : k * 5000000000LL; std::memcpy(at, &v, 8); break; }
        case 0xF4: { float v = k == 0 ? -FLT_MAX : k == 1 ? FLT_MIN : static_cast<float>(k) * 0.25f; std::memcpy(at, &v, 4); break; }
        case 0xF6: { double v = k == 0 ? DBL_MAX : k == 1 ? -DBL_MIN : static_cast<double>(k) / 3; std::memcpy(at, &v, 8); break; }
        default: { long double v = k == 0 ? 1e300L : k == 1 ? -0.5L : static_cast<long double>(k) * 0.125L; std::memcpy(at, &v, 10); break; }
        }
    }
    return out;
}

inline int64_t leaves_in(const std::vector<int64_t> &dims)
{
    int64_t n = 1;
    for (int64_t d : dims)
        n *= d;
    return n;
}

inline Item array_item(int code, const std::vector<int64_t> &dims, const std::vector<const char *> &heads = {})
{
    std::string name = "array " + std::to_string(code) + " of";
    for (int64_t d : dims)
        name += " " + std::to_string(d);
    const std::vector<uint8_t> data = leaves_of(code, leaves_in(dims));
    Item item;
    item.name = name;
    item.put = [=](link_record *l) {
        return QXPutBinaryNumberArray(l, data.empty() ? nullptr : data.data(), dims.data(),
                                      heads.empty() ? nullptr : const_cast<const char **>(heads.data()),
                                      static_cast<int64_t>(dims.size()), code);
    };
    item.get = [=](link_record *l) {
        const arraytest::ReadArray got = arraytest::read_array(l, code);
        ASSERT_EQ(got.code, 0) << name << " error " << QXError(l);
        // The levels end at the first zero dimension.
        std::vector<int64_t> levels;
        for (int64_t d : dims) {
            levels.push_back(d);
            if (d == 0)
                break;
        }
        EXPECT_EQ(got.dims, levels) << name;
        const int64_t size = leaf_size(code);
        ASSERT_EQ(static_cast<int64_t>(got.data.size()), leaves_in(dims) * size) << name;
        for (int64_t i = 0; i < leaves_in(dims); ++i)
            EXPECT_EQ(std::memcmp(got.data.data() + i * size, data.data() + i * size,
                                  static_cast<size_t>(code == 0xF8 ? 10 : size)),
                      0)
                << name << " leaf " << i;
    };
    return item;
}

inline void add_arrays(std::vector<Item> &s)
{
    for (int code : {0xA1, 0xE2, 0xE4, 0xE6, 0xF4, 0xF6, 0xF8}) {
        s.push_back(array_item(code, {5}));
        s.push_back(array_item(code, {2, 3}, {"Matrix", "Row"}));
    }
    s.push_back(array_item(0xF6, {200}));
    s.push_back(array_item(0xE4, {2, 0}));
    s.push_back(array_item(0xE6, {0}));
    s.push_back(array_item(0xF4, {2, 3, 2}));
    s.push_back(array_item(0xE2, {3, 1, 2, 2}, {"A", "B", "C", "D"}));
    s.push_back(array_item(0xF6, {1, 2, 0, 4}));
    // A rank-0 array has no heads: its one leaf goes out alone.
    s.push_back({"a rank-0 array", {},
                 [](link_record *l) {
                     const double one = 7.5;
                     return QXPutBinaryNumberArray(l, &one, nullptr, nullptr, 0, 0xF6);
                 },
                 [](link_record *l) {
                     double d = 0;
                     ASSERT_EQ(QXGetDouble(l, &d), 1) << QXError(l);
                     EXPECT_EQ(d, 7.5);
                 }});
    // Lists: a short one as a function of one packed run, a long one in the
    // array form where the peer takes it.
    for (int n : {3, 150}) {
        std::vector<int> values(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i)
            values[static_cast<size_t>(i)] = i * i - 50;
        s.push_back({"list of " + std::to_string(n), {},
                     [values](link_record *l) { return QXPutInteger32List(l, values.data(), int(values.size())); },
                     [values](link_record *l) {
                         const arraytest::ReadArray got = arraytest::read_array(l, 0xE4);
                         ASSERT_EQ(got.code, 0) << QXError(l);
                         EXPECT_EQ(got.dims, (std::vector<int64_t>{int64_t(values.size())}));
                         EXPECT_EQ(arraytest::values_of<int>(got.data), values);
                     }});
    }
}

// The whole script (arrays come with the array items).
inline std::vector<Item> script()
{
    std::vector<Item> s;
    add_numbers(s);
    add_texts(s);
    add_structure(s);
    add_arrays(s);
    return s;
}

// The symbol replacement every link of the script carries.
inline void add_replacement(link_record *l) { QXSetSymbolReplacement(l, "localName", 9, "wireName", 8); }

// ---- The kinds of link -----------------------------------------------------------------

// The machine types this build knows, as the "-tokens" list names them.
inline const char *kAllTokens = "33,98,100,102,116,118,120";
inline std::string features_string(const std::string &formats, uint64_t word, bool tokens = true)
{
    return std::string("VeloTrix 4 ") + (tokens ? std::string("-tokens ") + kAllTokens + " " : "") +
           "-textid 'Feb 23 2011, 18:22:53' -formats " + formats + " -decoders " + std::to_string(word);
}

enum class Made { loopback, self_greeted, feature_string, device };

struct LinkKind {
    std::string name;
    Made made;
    std::string features; // for feature_string
    unsigned formats;     // wire encodings, bit k for the coder's number k
};

inline std::vector<LinkKind> link_kinds()
{
    std::vector<LinkKind> k = {
        {"loopback", Made::loopback, "", kAllFormats},
        {"self_greeted", Made::self_greeted, "", kAllFormats},
        {"decimal_lengths", Made::feature_string, features_string("1,2,3,4,5,6,7", 0), kAllFormats},
        {"nested_arrays", Made::feature_string, features_string("1,2,3,4,5,6,7", 0x10000), kAllFormats},
        {"no_machine_numbers", Made::feature_string, features_string("1,2,3,4,5,6,7", 0xF0000, false), kAllFormats},
        {"device", Made::device, "", kAllFormats},
    };
    for (int f = 1; f <= 7; ++f)
        k.push_back({"formats_" + std::to_string(f), Made::feature_string, features_string(std::to_string(f), 0xF0000),
                     1u << f});
    return k;
}

inline std::string kind_name(const ::testing::TestParamInfo<LinkKind> &info) { return info.param.name; }
// How a kind shows in test listings and failures: its name.
inline void PrintTo(const LinkKind &kind, std::ostream *os) { *os << kind.name; }

} // namespace scripttest

#endif
