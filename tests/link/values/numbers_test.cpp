// Numbers through loopback links: the wire form each put takes for peers
// that accept or refuse the machine codes, with little- and big-endian rows
// and without a row (text); every value read back in every width, reals
// rounded half to even, values out of range refused with 7 and read again
// another way; text announced with QXPutNext; the error word.
#include "link/token_fixture.h"

#include "link/values/machine_numbers.h"
#include "link/values/numbers.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <algorithm>
#include <string>
#include <vector>

using namespace tokentest;

namespace {

// Peers of the loopback links. The environment's own features accept every
// local code; the others accept none (or only those listed) and map the C
// types through their numeric row.
const char *const kNative = "";
const char *const kTextOnly = "VeloTrix 4 -decoders 65536";
const char *const kBigEndian = "VeloTrix 4 -numericsid samoyed -decoders 65536";
const char *const kDoubleRow = "VeloTrix 4 -numericsid bichon_frise -decoders 65536"; // long double as double

enum Width { kShort, kInt, kInt64, kFloat, kDouble, kLongDouble, kWidths };
const char *const kWidthNames[kWidths] = {"short", "int", "int64", "float", "double", "long double"};

// A get of one width: 1 and the value widened to a long double, or 0.
int get_as(link_record *link, Width w, long double *out)
{
    int ok = 0;
    switch (w) {
    case kShort: {
        short v = 0;
        ok = QXGetShortInteger(link, &v);
        *out = v;
        break;
    }
    case kInt: {
        int v = 0;
        ok = QXGetInteger(link, &v);
        *out = v;
        break;
    }
    case kInt64: {
        int64_t v = 0;
        ok = QXGetLongInteger(link, &v);
        *out = static_cast<long double>(v);
        break;
    }
    case kFloat: {
        float v = 0;
        ok = QXGetFloat(link, &v);
        *out = v;
        break;
    }
    case kDouble: {
        double v = 0;
        ok = QXGetDouble(link, &v);
        *out = v;
        break;
    }
    default: {
        long double v = 0;
        ok = QXGetLongDouble(link, &v);
        *out = v;
        break;
    }
    }
    return ok;
}

bool same(long double a, long double b)
{
    if (std::isnan(a) || std::isnan(b))
        return std::isnan(a) && std::isnan(b);
    return a == b && std::signbit(a) == std::signbit(b);
}

using Put = std::function<int(link_record *)>;

class Numbers : public TokenTest {};

// The wire form of each put, by peer.
TEST_F(Numbers, EachPutTakesTheFormItsPeerReads)
{
    const std::string native = kNative, text = kTextOnly, big = kBigEndian;
    const std::string only_int = "VeloTrix 4 -numericsid samoyed -tokens 100 -decoders 65536";
    const std::string c5_row = "VeloTrix 4 -numericsid pointer -decoders 65536";       // 64-bit integer 0xC5
    const std::string b6_row = "VeloTrix 4 -numericsid trout -decoders 65536";         // long double 0xB6
    const std::string f6_row = "VeloTrix 4 -numericsid bichon_frise -decoders 65536";  // long double 0xF6
    const uint8_t byte = 200;
    struct Case {
        const char *name;
        std::string features;
        Put put;
        std::string wire;
    } cases[] = {
        {"short as int", native, [](link_record *l) { return QXPutShortInteger(l, 5); }, "E4 05 00 00 00 0A "},
        {"float as double", native, [](link_record *l) { return QXPutFloat(l, 0.5); },
         "F6 00 00 00 00 00 00 E0 3F 0A "},
        {"long double", native, [](link_record *l) { return QXPutLongDouble(l, 1.5L); },
         "F8 00 00 00 00 00 00 00 C0 FF 3F 00 00 00 00 00 00 0A "},
        {"byte", native, [&](link_record *l) { return QXPutBinaryNumber(l, &byte, 0xA1); }, "A1 C8 0A "},
        {"int, big-endian row", big, [](link_record *l) { return QXPutInteger(l, -42); }, "A4 FF FF FF D6 0A "},
        {"short, big-endian row", big, [](link_record *l) { return QXPutInteger16(l, 258); }, "A4 00 00 01 02 0A "},
        {"int64, big-endian row", big, [](link_record *l) { return QXPutInteger64(l, 12345678901); },
         "A6 00 00 00 02 DF DC 1C 35 0A "},
        {"float, big-endian row", big, [](link_record *l) { return QXPutReal32(l, 0.5); },
         "B6 3F E0 00 00 00 00 00 00 0A "},
        {"double, big-endian row", big, [](link_record *l) { return QXPutReal(l, 1.0); },
         "B6 3F F0 00 00 00 00 00 00 0A "},
        {"long double, big-endian row", big, [](link_record *l) { return QXPutReal128(l, 1.5L); },
         "B8 00 00 00 00 00 00 3F FF C0 00 00 00 00 00 00 00 0A "},
        {"accepted int, mapped int64", only_int, [](link_record *l) { return QXPutInteger32(l, 1) && QXPutLongInteger(l, 1); },
         "E4 01 00 00 00 0A A6 00 00 00 00 00 00 00 01 0A "},
        {"int64 to a 0xC5 row", c5_row, [](link_record *l) { return QXPutLongInteger(l, -12345678901); },
         hex(B("+OA~L-12345678901\n"))},
        {"long double to a 0xB6 row", b6_row, [](link_record *l) { return QXPutLongDouble(l, 1.5L); },
         hex(B("*FA~C1.5\n"))},
        {"long double to a double row", f6_row, [](link_record *l) { return QXPutLongDouble(l, 1.5L); },
         "F6 00 00 00 00 00 00 F8 3F 0A "},
        {"long double beyond double", f6_row, [](link_record *l) { return QXPutLongDouble(l, 1e4000L); },
         hex(B("*JA~G1e+4000\n"))},
        {"int as text", text, [](link_record *l) { return QXPutInteger(l, -42); }, hex(B("+FA~C-42\n"))},
        {"byte as text", text, [&](link_record *l) { return QXPutBinaryNumber(l, &byte, 0xA1); },
         hex(B("+FA~C200\n"))},
        {"infinity", text, [](link_record *l) { return QXPutReal(l, INFINITY); }, hex(B("*FA~CINF\n"))},
        {"minus infinity", text, [](link_record *l) { return QXPutDouble(l, -INFINITY); }, hex(B("*GA~D-INF\n"))},
        {"not a number", text, [](link_record *l) { return QXPutReal64(l, NAN); }, hex(B("*FA~CNAN\n"))},
        {"double, 17 digits", text, [](link_record *l) { return QXPutReal(l, 0.1); },
         hex(B("*VA~S0.10000000000000001\n"))},
        {"float code, 9 digits", text,
         [](link_record *l) {
             const float f = 0.1f;
             return QXPutBinaryNumber(l, &f, 0xF4);
         },
         hex(B("*NA~K0.100000001\n"))},
        {"long double, 20 digits", text, [](link_record *l) { return QXPutLongDouble(l, 0.1L); },
         hex(B("*FA~C0.1\n"))},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        link_record *link = loopback(c.features);
        ASSERT_EQ(c.put(link), 1) << QXError(link);
        EXPECT_EQ(hex(unread(link)), c.wire);
        EXPECT_EQ(QXError(link), 0);
        close(link);
    }

    // A peer that accepts every local code but one: that one goes out in
    // the big-endian code of its row, the others as they are.
    struct Refusal {
        int code, big;
    } refusals[] = {{0xE4, 0xA4}, {0xE6, 0xA6}, {0xF6, 0xB6}, {0xF8, 0xB8}};
    for (const Refusal &r : refusals) {
        SCOPED_TRACE(r.code);
        std::string list;
        for (int code : {0xA1, 0xE2, 0xE4, 0xE6, 0xF4, 0xF6, 0xF8})
            if (code != r.code)
                list += (list.empty() ? "" : ",") + std::to_string(code & 0x7F);
        link_record *link = loopback("VeloTrix 4 -numericsid samoyed -tokens " + list + " -decoders 65536");
        ASSERT_TRUE(QXPutInteger(link, 1) && QXPutInteger64(link, 2) && QXPutReal(link, 3) && QXPutLongDouble(link, 4));
        const bytes wire = unread(link);
        std::vector<int> codes;
        for (size_t at = 0; at < wire.size(); at += machine_type_size(wire[at]) + 2)
            codes.push_back(wire[at]);
        std::vector<int> expected = {0xE4, 0xE6, 0xF6, 0xF8};
        for (int &code : expected)
            if (code == r.code)
                code = r.big;
        EXPECT_EQ(codes, expected) << hex(wire);
        close(link);
    }

    // A code with neither a peer form nor a text form is refused with -1,
    // and nothing is written.
    link_record *link = loopback(kTextOnly);
    const int32_t foreign = 5;
    EXPECT_EQ(QXPutBinaryNumber(link, &foreign, 0xA4), 0);
    EXPECT_EQ(QXError(link), -1);
    EXPECT_EQ(hex(unread(link)), "");
}

// A long double's slot has six bytes of padding after the value: whatever
// the caller's slot holds there, zeros go out.
TEST_F(Numbers, LongDoublePaddingGoesOutAsZeros)
{
    uint8_t slot[16];
    std::memset(slot, 0xAA, sizeof slot);
    const long double v = -2.25L;
    std::memcpy(slot, &v, 10);
    for (const char *features : {kNative, kBigEndian}) {
        SCOPED_TRACE(features);
        link_record *link = loopback(features);
        ASSERT_TRUE(QXPutBinaryNumber(link, slot, 0xF8));
        const bytes wire = unread(link);
        ASSERT_EQ(wire.size(), 18u);
        bytes value(wire.begin() + 1, wire.end() - 1);
        if (wire[0] == 0xB8)
            std::reverse(value.begin(), value.end());
        EXPECT_EQ(std::memcmp(value.data(), slot, 10), 0);
        EXPECT_EQ(hex(bytes(value.begin() + 10, value.end())), "00 00 00 00 00 00 ");
        if (wire[0] == 0xF8) {
            long double back = 0;
            ASSERT_TRUE(QXGetLongDouble(link, &back)) << QXError(link);
            EXPECT_EQ(back, v);
        }
        close(link);
    }
}

// Every value read back in every width through each peer whose form this
// build reads (its own codes, a row whose long double is a double, text):
// the same result whatever form it crossed in, except that a machine
// infinity does not narrow to a float while the text "INF" does. A width
// refused with 7 leaves the number on the link for a get of the widest
// width of its kind. To a big-endian row each token is the local one with
// the peer's code and its bytes reversed.
TEST_F(Numbers, EveryValueReadsBackInEveryWidthThroughEveryPeer)
{
    constexpr unsigned S = 1u << kShort, I = 1u << kInt, L = 1u << kInt64, F = 1u << kFloat, D = 1u << kDouble,
                       Ints = S | I | L;
    const long double nan = std::numeric_limits<long double>::quiet_NaN();
    const long double inf = std::numeric_limits<long double>::infinity();
    const int64_t min64 = std::numeric_limits<int64_t>::min(), max64 = std::numeric_limits<int64_t>::max();
    struct Case {
        const char *name;
        Put put;
        long double sent;      // the value on the wire, widened
        long double rounded;   // what the integer widths read
        unsigned refused;      // widths that fail with 7
        unsigned machine_refused = 0; // and those only when a machine number arrives
    } cases[] = {
        {"short max", [](link_record *l) { return QXPutShortInteger(l, 32767); }, 32767, 32767, 0},
        {"short min", [](link_record *l) { return QXPutInteger16(l, -32768); }, -32768, -32768, 0},
        {"70000", [](link_record *l) { return QXPutInteger(l, 70000); }, 70000, 70000, S},
        {"int min", [](link_record *l) { return QXPutInteger(l, INT32_MIN); }, INT32_MIN, INT32_MIN, S},
        {"int max", [](link_record *l) { return QXPutInteger32(l, INT32_MAX); }, INT32_MAX, INT32_MAX, S},
        {"12345678901", [](link_record *l) { return QXPutLongInteger(l, 12345678901); }, 12345678901.0L, 12345678901.0L,
         S | I},
        {"int64 min", [&](link_record *l) { return QXPutInteger64(l, min64); }, static_cast<long double>(min64),
         static_cast<long double>(min64), S | I},
        {"int64 max", [&](link_record *l) { return QXPutInteger64(l, max64); }, static_cast<long double>(max64),
         static_cast<long double>(max64), S | I},
        {"2.5", [](link_record *l) { return QXPutReal(l, 2.5); }, 2.5, 2, 0},
        {"3.5", [](link_record *l) { return QXPutDouble(l, 3.5); }, 3.5, 4, 0},
        {"-2.5", [](link_record *l) { return QXPutReal64(l, -2.5); }, -2.5, -2, 0},
        {"0.5", [](link_record *l) { return QXPutReal(l, 0.5); }, 0.5, 0, 0},
        {"32767.5", [](link_record *l) { return QXPutReal(l, 32767.5); }, 32767.5, 32768, S},
        {"negative zero", [](link_record *l) { return QXPutReal(l, -0.0); }, -0.0L, 0, 0},
        {"0.1", [](link_record *l) { return QXPutReal(l, 0.1); }, 0.1, 0, 0},
        {"float 0.1", [](link_record *l) { return QXPutFloat(l, 0.1f); }, 0.1f, 0, 0},
        {"float max", [](link_record *l) { return QXPutReal32(l, FLT_MAX); }, FLT_MAX, 0, Ints},
        {"1e10", [](link_record *l) { return QXPutReal(l, 1e10); }, 1e10, 1e10L, S | I},
        {"1e19", [](link_record *l) { return QXPutReal(l, 1e19); }, 1e19, 0, Ints},
        {"double max", [](link_record *l) { return QXPutReal(l, DBL_MAX); }, DBL_MAX, 0, Ints | F},
        {"double min", [](link_record *l) { return QXPutReal(l, -DBL_MAX); }, -DBL_MAX, 0, Ints | F},
        {"denormal", [](link_record *l) { return QXPutReal(l, 4.9406564584124654e-324); }, 4.9406564584124654e-324,
         0, 0},
        {"infinity", [](link_record *l) { return QXPutReal(l, INFINITY); }, inf, 0, Ints, F},
        {"minus infinity", [](link_record *l) { return QXPutReal(l, -INFINITY); }, -inf, 0, Ints, F},
        {"not a number", [](link_record *l) { return QXPutReal(l, NAN); }, nan, 0, Ints},
        {"long double 1.5", [](link_record *l) { return QXPutLongDouble(l, 1.5L); }, 1.5L, 2, 0},
        {"long double 0.1", [](link_record *l) { return QXPutReal128(l, 0.1L); }, 0.1L, 0, 0},
        {"long double 1e4000", [](link_record *l) { return QXPutLongDouble(l, 1e4000L); }, 1e4000L, 0, Ints | F | D},
    };
    for (const char *features : {kNative, kDoubleRow, kTextOnly}) {
        for (const Case &c : cases) {
            for (int w = 0; w < kWidths; ++w) {
                const Width width = static_cast<Width>(w);
                SCOPED_TRACE(std::string(c.name) + " as " + kWidthNames[w] + " through '" + features + "'");
                link_record *link = loopback(features);
                ASSERT_EQ(c.put(link), 1);
                const bytes wire = unread(link);
                const bool machine = wire[0] >= 0x80;
                // A long double bound for a row whose long double is a
                // double crosses as a double; the 17 digits of a double's
                // text read into a long double give that double back only to
                // double precision.
                long double sent = c.sent;
                if (wire[0] == 0xF6)
                    sent = static_cast<double>(c.sent);
                auto matches = [&](long double got, long double want) {
                    if (!machine && static_cast<long double>(static_cast<double>(want)) == want)
                        return same(static_cast<double>(got), static_cast<double>(want));
                    return same(got, want);
                };
                long double got = 0;
                const bool integer = w <= kInt64;
                if ((c.refused | (machine ? c.machine_refused : 0)) & (1u << w)) {
                    EXPECT_EQ(get_as(link, width, &got), 0);
                    EXPECT_EQ(QXError(link), 7);
                    ASSERT_TRUE(QXClearError(link));
                    // The same number, read another way.
                    ASSERT_EQ(get_as(link, integer && std::isfinite(sent) && sent == c.rounded ? kInt64 : kLongDouble,
                                     &got),
                              1)
                        << QXError(link);
                    EXPECT_TRUE(matches(got, sent)) << static_cast<double>(got);
                } else {
                    ASSERT_EQ(get_as(link, width, &got), 1) << QXError(link);
                    long double want = sent;
                    if (integer)
                        want = c.rounded;
                    else if (width == kFloat)
                        want = static_cast<float>(sent);
                    else if (width == kDouble)
                        want = static_cast<double>(sent);
                    EXPECT_TRUE(matches(got, want)) << static_cast<double>(got) << " wanted " << static_cast<double>(want);
                }
                EXPECT_EQ(QXGetNextRaw(link), 0) << "the token was read whole";
                close(link);
            }
        }
    }

    const std::map<uint8_t, uint8_t> big_codes = {{0xE4, 0xA4}, {0xE6, 0xA6}, {0xF6, 0xB6}, {0xF8, 0xB8}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " to a big-endian row");
        link_record *native = loopback(kNative);
        link_record *big = loopback(kBigEndian);
        ASSERT_EQ(c.put(native), 1);
        ASSERT_EQ(c.put(big), 1);
        bytes local = unread(native), wire = unread(big);
        ASSERT_EQ(local.size(), wire.size());
        EXPECT_EQ(wire[0], big_codes.at(local[0]));
        std::reverse(local.begin() + 1, local.end() - 1);
        EXPECT_EQ(hex(bytes(wire.begin() + 1, wire.end())), hex(bytes(local.begin() + 1, local.end())));
        close(native);
        close(big);
    }
}

// Text that does not fit the width asked for gives 7, and the same number
// then reads with a wider width; text with no number gives 2; a token that
// is no number gives 3.
TEST_F(Numbers, NumberTextOutOfRangeAndNotANumber)
{
    struct Case {
        bytes wire;
        Width first;
        int64_t code;
        Width then; // after QXClearError
        long double value;
    } cases[] = {
        {B("+NA~K12345678901\n"), kInt, 7, kInt64, 12345678901.0L},
        {B("+HA~E70000\n"), kShort, 7, kInt, 70000},
        {B("+WA~T99999999999999999999\n"), kInt64, 7, kDouble, 1e20L},
        {B("*HA~E1e300\n"), kFloat, 7, kDouble, 1e300},
        {B("*JA~G1e+4000\n"), kDouble, 7, kLongDouble, 1e4000L},
        {B("*FA~C2.5\n"), kInt, 0, kInt, 2},
        {B("*FA~CNAN\n"), kInt64, 7, kDouble, std::numeric_limits<long double>::quiet_NaN()},
        {cat({{0x49}, B("2 -7\n")}), kShort, 0, kShort, -7},
        {B("*NA~K0.100000001\n"), kFloat, 0, kFloat, 0.1f},
        {B("*FA~CINF\n"), kFloat, 0, kFloat, std::numeric_limits<long double>::infinity()},
        {B("*EA~B-0\n"), kDouble, 0, kDouble, -0.0L},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(hex(c.wire));
        link_record *link = loopback();
        feed(link, cat({c.wire, {0x31, 0x40, '\n'}}));
        long double got = 0;
        if (c.code != 0) {
            EXPECT_EQ(get_as(link, c.first, &got), 0);
            EXPECT_EQ(QXError(link), c.code);
            ASSERT_TRUE(QXClearError(link));
        }
        ASSERT_EQ(get_as(link, c.then, &got), 1) << QXError(link);
        EXPECT_TRUE(same(got, c.value)) << static_cast<double>(got);
        EXPECT_EQ(QXGetNextRaw(link), 0x31);
        close(link);
    }

    struct Refused {
        bytes wire;
        int64_t code;
    } refused[] = {
        {B("+EA~Babc\n"), 2},
        {B("*EA~Bxy\n"), 2},
        {B("\"EA~B12\n"), 3},
        {{0x31, 0x40, '\n'}, 3},
    };
    for (const Refused &r : refused) {
        SCOPED_TRACE(hex(r.wire));
        link_record *link = loopback();
        feed(link, r.wire);
        int v = 0;
        EXPECT_EQ(QXGetInteger(link, &v), 0);
        EXPECT_EQ(QXError(link), r.code);
        close(link);
    }
}

// A number refused inside a packed run goes back with the rest of the run
// announced behind it: the run reads on after the number is read again.
TEST_F(Numbers, ARefusedNumberInAPackedRunLeavesTheRestOfTheRun)
{
    auto le64 = [](int64_t v) {
        bytes b(8);
        std::memcpy(b.data(), &v, 8);
        return b;
    };
    link_record *link = loopback();
    feed(link, cat({{0x50, 0x43, 0xE6}, le64(1), le64(70000), le64(-3), {'\n', 0x31, 0x40, '\n'}}));
    short s = 0;
    ASSERT_TRUE(QXGetShortInteger(link, &s));
    EXPECT_EQ(s, 1);
    EXPECT_FALSE(QXGetShortInteger(link, &s));
    EXPECT_EQ(QXError(link), 7);
    ASSERT_TRUE(QXClearError(link));
    EXPECT_FALSE(QXGetShortInteger(link, &s)) << "still the same number";
    ASSERT_TRUE(QXClearError(link));
    int i = 0;
    ASSERT_TRUE(QXGetInteger(link, &i));
    EXPECT_EQ(i, 70000);
    ASSERT_TRUE(QXGetShortInteger(link, &s));
    EXPECT_EQ(s, -3);
    EXPECT_EQ(QXGetNextRaw(link), 0x31);
}

// After QXPutNext with integer or real text, the value becomes the text of
// that token, even for a peer that reads the machine code. The text goes
// out from UTF-8: as UTF-8 ("D") to a peer that reads it, else escaped
// ("A").
TEST_F(Numbers, AnAnnouncedTextTokenTakesTheValue)
{
    struct Case {
        int announced;
        Put put;
        std::string wire; // '?' for the encoding letter; empty: refused with 5
    } cases[] = {
        {0x2B, [](link_record *l) { return QXPutInteger(l, -7); }, "+E?~B-7\n"},
        {0x2B, [](link_record *l) { return QXPutLongInteger(l, 12345678901); }, "+N?~K12345678901\n"},
        {0x2A, [](link_record *l) { return QXPutReal(l, 2.5); }, "*F?~C2.5\n"},
        {0x2A, [](link_record *l) { return QXPutLongDouble(l, 0.5L); }, "*F?~C0.5\n"},
        {0x2A, [](link_record *l) { return QXPutInteger(l, 1); }, ""},
        {0x2B, [](link_record *l) { return QXPutReal(l, 1.0); }, ""},
    };
    for (const char *features : {kNative, kBigEndian}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(features) + " " + c.wire);
            link_record *link = loopback(features);
            ASSERT_TRUE(QXPutNext(link, c.announced));
            if (c.wire.empty()) {
                EXPECT_EQ(c.put(link), 0);
                EXPECT_EQ(QXError(link), 5);
            } else {
                ASSERT_EQ(c.put(link), 1) << QXError(link);
                std::string wire = c.wire;
                wire[2] = features == kNative ? 'D' : 'A';
                EXPECT_EQ(hex(unread(link)), hex(B(wire)));
                ASSERT_TRUE(QXPutInteger(link, 3)) << "nothing is left pending";
            }
            close(link);
        }
    }
}

// Each twin reads and writes as the function it stands beside, and the
// BinaryNumber forms take the code and the value's bytes.
TEST_F(Numbers, TwinsAndBinaryNumbersAgreeWithTheirPrimaries)
{
    link_record *link = loopback();
    const int32_t i = -9;
    const long double ld = 0.75L;
    ASSERT_TRUE(QXPutShortInteger(link, -1) && QXPutInteger16(link, -2) && QXPutInteger32(link, -3) &&
                QXPutInteger64(link, -4) && QXPutReal32(link, 0.5) && QXPutReal64(link, 0.25) && QXPutReal(link, 0.125) &&
                QXPutReal128(link, 0.0625L) && QXPutBinaryNumber(link, &i, 0xE4) && QXPutBinaryNumber(link, &ld, 0xF8));
    short s = 0;
    int n = 0;
    int64_t l = 0;
    float f = 0;
    double d = 0;
    long double x = 0;
    EXPECT_TRUE(QXGetInteger16(link, &s) && s == -1);
    EXPECT_TRUE(QXGetInteger32(link, &n) && n == -2);
    EXPECT_TRUE(QXGetInteger64(link, &l) && l == -3);
    EXPECT_TRUE(QXGetBinaryNumber(link, &s, 0xE2) && s == -4);
    EXPECT_TRUE(QXGetReal32(link, &f) && f == 0.5f);
    EXPECT_TRUE(QXGetReal64(link, &d) && d == 0.25);
    EXPECT_TRUE(QXGetReal(link, &d) && d == 0.125);
    EXPECT_TRUE(QXGetReal128(link, &x) && x == 0.0625L);
    uint8_t slot[16];
    EXPECT_TRUE(QXGetBinaryNumber(link, slot, 0xF6));
    std::memcpy(&d, slot, 8);
    EXPECT_EQ(d, -9.0);
    EXPECT_TRUE(QXGetBinaryNumber(link, slot, 0xF8));
    std::memcpy(&x, slot, 10);
    EXPECT_EQ(x, 0.75L);
    EXPECT_EQ(QXError(link), 0);
}

// The error word: a get goes on at 11, a put refuses it; a failed get keeps
// its code in the word; a successful put clears nothing it had to refuse.
TEST_F(Numbers, TheErrorWordGatesGetsAndPuts)
{
    EXPECT_EQ(QXPutInteger(nullptr, 1), 0);
    int v = 0;
    EXPECT_EQ(QXGetInteger(nullptr, &v), 0);

    link_record *link = loopback();
    ASSERT_TRUE(QXPutInteger(link, 9));
    link->error = 11;
    EXPECT_EQ(QXPutInteger(link, 10), 0);
    EXPECT_EQ(QXError(link), 11) << "the refused put leaves the word";
    ASSERT_TRUE(QXGetInteger(link, &v));
    EXPECT_EQ(v, 9);
    EXPECT_EQ(QXError(link), 11) << "a get that succeeds leaves the word as it was";
    link->error = 0;
    EXPECT_EQ(hex(unread(link)), "") << "the refused put wrote nothing";
}

} // namespace
