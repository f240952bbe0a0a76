// The read-side conversions: old-form number text, machine numbers read as
// characters (packed runs whole and in part), atoms read by byte count as
// escaped text, old strings, levels under marks and duplicates, spare frames,
// and flipped bits over the rewritten forms.
#include "link/token_fixture.h"

#include "link/tokens/marks.h"
#include "link/tokens/rewrite.h"
#include "link/tokens/token_format.h"
#include "link/values/numbers.h"
#include "support/alloc.h"
#include "support/devices_off.h"
#include "support/thread_alloc.h"
#include "text/coder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

using namespace tokentest;

namespace {

// Checks the conversions that happen when a token is read in a form other than the one it was sent
// in. A test feeds hand-built bytes to a link, opens a token with QXGetNextRaw or a typed get, and
// asks for characters, a byte count or a number. The rewritten bytes stand as a level above the
// link's bottom queue until they are read to their end, and depth watches that level come and go.
// Many feeds close with an empty 0x31 token: finding it next proves that the rewrite took its own
// token and separator and nothing more. The last groups repeat this under marks and duplicates,
// with allocations counted, and with flipped bits.
class Rewrite : public TokenTest {
protected:
    // A device link over a list's wire, its bytes arriving in reads of
    // `chunk`, read past the head and the first leaf, which is taken as a
    // string (and so rewritten into number text): the list's count and the
    // leaf's text.
    void past_first_leaf(const bytes &wire, int64_t chunk, link_record **link, int *count, std::string *first)
    {
        // device() keeps the device in the fixture, so it outlives the link made on it.
        ScriptedDevice &d = device();
        d.fake.input.assign(wire.begin(), wire.end());
        // With a chunk of 1 the next leaf has not arrived when the first is rewritten; with 4096 a
        // short wire is at hand as a whole. Callers compare the two.
        d.fake.read_chunk = chunk;
        *link = on_device(d);
        // The order is that of the wire: the function token, its count, its head, then the leaves.
        // The head's name is of no interest, but it has to be read before a leaf can be.
        ASSERT_EQ(QXGetNext(*link), QXTK_FUNCTION);
        ASSERT_TRUE(QXGetArgCount(*link, count));
        const char *text = nullptr;
        ASSERT_TRUE(QXGetSymbol(*link, &text));
        QXReleaseSymbol(*link, text);
        ASSERT_TRUE(QXGetString(*link, &text)) << "the first leaf as text";
        *first = text;
        // Released after the copy into first, because the text belongs to the link until then.
        QXReleaseString(*link, text);
    }

    // Every byte the top level of the link's stack holds, read on a fork.
    static bytes top_level(link_record *link) { return testsupport::queue_contents(qxqk__top(&link->queues)); }

    // The current token's characters in one caller encoding, read in pieces
    // of `piece` bytes; "!code" on failure.
    static std::string characters(link_record *link, unsigned mask = QX_CALLER_ESCAPED, size_t piece = 64)
    {
        std::string out;
        // A delivery that makes no progress ends as "!loop" instead of hanging.
        for (int round = 0; round < 1000; ++round) {
            std::vector<unsigned char> buffer(piece);
            unsigned char *cursor = buffer.data();
            int64_t left = 0;
            // A fresh copy for each call, since the mask is passed by address and may come back
            // changed.
            unsigned m = mask;
            const int64_t code = QXGetCharacters_(reader(link), link->device, &link->queues, &left, &cursor,
                                                  buffer.data() + piece, &m, '?');
            out.append(reinterpret_cast<char *>(buffer.data()), cursor - buffer.data());
            if (code != 0)
                return "!" + std::to_string(code);
            const token_state &t = reader(link)->token;
            // The end is read from the reader's state and not from left: back in QXRSTATE_DATA
            // with a negative bytes_left, the token has nothing more to give. An empty token gets
            // here in its first round and yields an empty string.
            if (t.state == QXRSTATE_DATA && t.bytes_left < 0)
                return out;
        }
        return "!loop";
    }

    // The bytes of the current atom as the text layer's byte count gives
    // them; "!code" on failure.
    static std::string bytes_of(link_record *link)
    {
        // Asking for the count is what rewrites the token; the data read afterwards is the
        // rewritten text.
        int n = -1;
        if (!QXBytesToGet(link, &n))
            return "!" + std::to_string(QXError(link));
        std::string out(static_cast<size_t>(n), '\0');
        int got = 0;
        // A count of 0 skips the read and gives an empty string. The result keeps the announced
        // length, so a shorter delivery would show up as zero bytes at its end.
        if (n > 0 && !QXGetData(link, reinterpret_cast<unsigned char *>(out.data()), n, &got))
            return "!" + std::to_string(QXError(link));
        return out;
    }

    // Copies the machine's own byte order, so on a little-endian host -2 becomes FE FF FF FF.
    static bytes le32(int32_t v)
    {
        bytes b(4);
        std::memcpy(b.data(), &v, 4);
        return b;
    }

    // The number of levels above the bottom queue; 0 means that nothing rewritten is left to read.
    static int64_t depth(link_record *link) { return dk__depth(&link->queues.stack); }
};

// A text token of the escaped encoding holding s (ASCII, below 60 bytes).
bytes escaped_token(int type, const std::string &s)
{
    // The outer length counts the A, the tilde, the inner length byte and the text. For -17 that
    // is 3 + 3, so the token is 2B 46, A, tilde, 43, the three characters and a newline. One such
    // byte reaches 0x7F, a length of 63, which is why s has to stay short.
    bytes b = {static_cast<uint8_t>(type), static_cast<uint8_t>(0x40 + s.size() + 3), 'A', '~',
               static_cast<uint8_t>(0x40 + s.size())};
    b.insert(b.end(), s.begin(), s.end());
    b.push_back('\n');
    return b;
}

// Old number text is rewritten at its head alone: the level pushed holds a new length and encoding
// header, while the digits stay in the queue below and are read from there. For 42 the header is
// 45, B, tilde, 42, where 0x45 stands for three header bytes and two digits.
TEST_F(Rewrite, OldNumberTextReadsAsATextTokenOfBytes)
{
    // Seventy digits go past what one length byte can hold. The expected header is then in
    // decimal, 73 for three bytes and 70 digits, with a space in the place of the inner length
    // byte.
    const std::string seventy(70, '7');
    // The old length comes either as decimal digits and a space or as one byte. The first two
    // cases differ in nothing else and have to push the same header. The last case ends in a
    // carriage return, which must be accepted as the separator too.
    struct Case {
        bytes old;            // the old token on the wire
        int type;             // what the reader reports
        bytes header;         // the pushed level
        std::string text;
    } cases[] = {
        {cat({{0x49}, B("2 42\n")}), 0x2B, {0x45, 'B', '~', 0x42}, "42"},
        {cat({{0x49, 0x42}, B("42\n")}), 0x2B, {0x45, 'B', '~', 0x42}, "42"},
        {cat({{0x52}, B("3 1.5\n")}), 0x2A, {0x46, 'B', '~', 0x43}, "1.5"},
        {cat({{0x49}, B("0 \n")}), 0x2B, {0x43, 'B', '~', 0x40}, ""},
        {cat({{0x52}, B("60 "), B(std::string(60, '9')), {'\n'}}), 0x2A, {0x7F, 'B', '~', 0x7C}, std::string(60, '9')},
        {cat({{0x49}, B("70 "), B(seventy), {'\r'}}), 0x2B, B("73 B~ "), seventy},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(hex(c.old));
        link_record *link = loopback();
        feed(link, cat({c.old, {0x31, 0x40, '\n'}}));
        ASSERT_EQ(QXGetNextRaw(link), c.type);
        // Looked at before the characters are read, while the level still stands.
        EXPECT_EQ(hex(top_level(link)), hex(c.header));
        EXPECT_EQ(characters(link), c.text);
        EXPECT_EQ(QXGetNextRaw(link), 0x31) << "the old token's payload and separator are read";
        EXPECT_EQ(depth(link), 0);
        close(link);
    }
}

TEST_F(Rewrite, OldNumberTextThroughTheNumberGets)
{
    link_record *link = loopback();
    // One value that fits, one that has to be rounded, and one beyond the range of a 32-bit int.
    feed(link, cat({{0x49}, B("2 42\n"), {0x52}, B("3 2.5\n"), {0x49}, B("11 12345678901\n")}));
    int i = 0;
    EXPECT_TRUE(QXGetInteger(link, &i));
    EXPECT_EQ(i, 42);
    EXPECT_TRUE(QXGetInteger(link, &i));
    EXPECT_EQ(i, 2) << "half to even";
    // The refused number is not used up: once the error is cleared, the same token is read again
    // as a 64-bit integer.
    EXPECT_FALSE(QXGetInteger(link, &i));
    EXPECT_EQ(QXError(link), 7);
    ASSERT_TRUE(QXClearError(link));
    int64_t l = 0;
    EXPECT_TRUE(QXGetLongInteger(link, &l));
    EXPECT_EQ(l, 12345678901);
}

TEST_F(Rewrite, AnOldLengthThatCannotBeReadFails)
{
    link_record *link = loopback();
    // The exclamation mark is neither a decimal digit nor a length byte of the 0x40 kind.
    feed(link, {0x49, '!', '4', '2', '\n'});
    EXPECT_EQ(QXGetNextRaw(link), 0);
    EXPECT_EQ(QXError(link), 2);
    EXPECT_EQ(depth(link), 0) << "nothing is pushed";
}

// Reads one number of each machine code as characters in three caller encodings. The text must not
// depend on the encoding, and the token's type must change from the machine code to integer or
// real text.
TEST_F(Rewrite, MachineNumbersAsCharacters)
{
    auto raw = [](const void *p, size_t n) {
        bytes b(n);
        std::memcpy(b.data(), p, n);
        return b;
    };
    const int16_t s = -32768;
    const int32_t i = -5;
    // The lowest values of their types have no positive counterpart, so a conversion that took the
    // sign off first would fail on them.
    const int64_t l = std::numeric_limits<int64_t>::min();
    const float f = 0.1f;
    const double d = 0.1, inf = INFINITY, nan = NAN;
    long double ld = 1.5L;
    uint8_t slot[16] = {};
    // The value itself fills 10 of the 16 bytes on the wire. Copying just those leaves the padding
    // zero instead of whatever the long double holds there.
    std::memcpy(slot, &ld, 10);
    struct Case {
        int code;
        bytes value;
        std::string text;
        int type;
    } cases[] = {
        {0xA1, {200}, "200", 0x2B},
        {0xE2, raw(&s, 2), "-32768", 0x2B},
        {0xE4, raw(&i, 4), "-5", 0x2B},
        {0xE6, raw(&l, 8), "-9223372036854775808", 0x2B},
        // Reals with the 21 digits that make the text read back as exactly
        // the value, even as a long double.
        {0xF4, raw(&f, 4), "0.100000001490116119385", 0x2A},
        {0xF6, raw(&d, 8), "0.100000000000000005551", 0x2A},
        {0xF6, raw(&inf, 8), "INF", 0x2A},
        {0xF6, raw(&nan, 8), "NAN", 0x2A},
        {0xF8, raw(slot, 16), "1.5", 0x2A},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        for (unsigned mask : {QX_CALLER_ESCAPED, QX_CALLER_UTF8, QX_CALLER_UCS2}) {
            link_record *link = loopback();
            feed(link, cat({{static_cast<uint8_t>(c.code)}, c.value, {'\n', 0x31, 0x40, '\n'}}));
            // The machine code is reported until the characters are asked for; that request is
            // what triggers the rewrite.
            ASSERT_EQ(QXGetNextRaw(link), c.code);
            std::string got = characters(link, mask);
            if (mask == QX_CALLER_UCS2) {
                // The digits are ASCII, so the first byte of each two-byte unit is the character
                // and the second is dropped.
                std::string narrow;
                for (size_t k = 0; k + 1 < got.size(); k += 2)
                    narrow += got[k];
                got = narrow;
            }
            EXPECT_EQ(got, c.text);
            EXPECT_EQ(reader(link)->token.type, c.type) << "the rewritten token's type";
            EXPECT_EQ(QXGetNextRaw(link), 0x31);
            close(link);
        }
    }
}

TEST_F(Rewrite, APackedRunReadAsCharacters)
{
    // Each atom asked for as characters becomes number text alone: the next
    // is a machine number again, though the whole run is at hand.
    link_record *link = loopback();
    // 0x50 opens the run, 0x44 says four atoms and 0xE4 is the code they share. The values follow
    // without separators, and one newline ends the whole run.
    feed(link, cat({{0x50, 0x44, 0xE4}, le32(1), le32(-2), le32(30), le32(400), {'\n', 0x31, 0x40, '\n'}}));
    for (const char *expected : {"1", "-2", "30", "400"}) {
        ASSERT_EQ(QXGetNextRaw(link), 0xE4);
        EXPECT_EQ(characters(link), expected);
    }
    // A rewrite announces the rest of the run anew. Were those atoms counted a second time,
    // something would still be owed here.
    int count = -1;
    ASSERT_TRUE(QXExpressionsToGet(link, &count));
    EXPECT_EQ(count, 0);
    EXPECT_EQ(QXGetNextRaw(link), 0x31);
}

// A real of a packed run reads back as the value sent, in every code a
// getter asks for, whether it was rewritten into number text with the atom
// before it (its bytes were at hand) or read as a machine number (they came
// later): the text carries every digit the widest code needs.
TEST_F(Rewrite, ARealReadsAsTheValueSentWhetherItsBytesCameWithTheAtomBefore)
{
    long double invalid = 0; // 80-bit exponent all ones, integer bit clear
    const uint8_t invalid_bytes[10] = {0, 0, 0, 0, 0, 0, 0, 0x40, 0xFF, 0x7F};
    std::memcpy(&invalid, invalid_bytes, sizeof invalid_bytes);
    // The values are hard on a text form: thirds have no finite binary expansion, 0x1p-149f is the
    // smallest float above zero, and -3.4e38f lies near the lowest. The doubles and long doubles
    // below are chosen in the same way.
    const float floats[] = {1.0f / 3, 0x1p41f, 2.0f / 3, 0.1f, 0x1p-149f, -3.4e38f};
    const double doubles[] = {1.0 / 3, 0x1.fffffffffffffp60, 0.1, 0x1p-1074, -1.7e308};
    const long double extended[] = {1.0L / 3, 0.1L, 0x1.fffffffffffffffep62L, -0x1p-16445L, invalid};
    struct Run {
        const char *name;
        std::function<void(link_record *)> put;
        // The values widened to long double, which holds a float or a double exactly, so one
        // comparison serves the three runs.
        std::vector<long double> sent;
    };
    const Run runs[] = {
        {"floats", [&](link_record *l) { ASSERT_TRUE(QXPutReal32List(l, floats, 6)); },
         {floats, floats + 6}},
        {"doubles", [&](link_record *l) { ASSERT_TRUE(QXPutReal64List(l, doubles, 5)); },
         {doubles, doubles + 5}},
        {"long doubles", [&](link_record *l) { ASSERT_TRUE(QXPutReal128List(l, extended, 5)); },
         {extended, extended + 5}},
    };
    // What a getter makes of a value: whether it succeeded, and the value.
    struct Got {
        // A get that fails before storing a value leaves 0 behind, so the results of two failures
        // look alike.
        int ok = 0;
        long double value = 0;
    };
    struct Getter {
        const char *name;
        // A plain function pointer and not a std::function, because the getter is later compared
        // with the first entry of the table.
        Got (*get)(link_record *);
    };
    const Getter getters[] = {
        {"long double", [](link_record *l) { Got g; g.ok = QXGetReal128(l, &g.value); return g; }},
        {"double", [](link_record *l) { Got g; double v = 0; g.ok = QXGetReal64(l, &v); g.value = v; return g; }},
        {"float", [](link_record *l) { Got g; float v = 0; g.ok = QXGetReal32(l, &v); g.value = v; return g; }},
        {"64-bit integer",
         [](link_record *l) { Got g; int64_t v = 0; g.ok = QXGetInteger64(l, &v); g.value = static_cast<long double>(v); return g; }},
    };
    for (const Run &run : runs) {
        link_record *source = loopback();
        run.put(source);
        // The library's own writer makes the wire. It is copied out before the source link is
        // closed.
        const bytes wire = unread(source);
        close(source);
        for (const Getter &getter : getters) {
            SCOPED_TRACE(std::string(run.name) + " read as " + getter.name);
            std::vector<std::vector<Got>> per_chunk;
            // The same wire is read twice, once with its bytes at hand and once byte by byte, and
            // the two lists of results are compared below.
            for (int64_t chunk : {int64_t{4096}, int64_t{1}}) {
                link_record *link = nullptr;
                int count = 0;
                std::string first;
                ASSERT_NO_FATAL_FAILURE(past_first_leaf(wire, chunk, &link, &count, &first));
                std::vector<Got> got;
                // Starts at 1 because past_first_leaf has already taken leaf 0 as text.
                for (int leaf = 1; leaf < count; ++leaf) {
                    got.push_back(getter.get(link));
                    // Cleared after a success as well as a failure, so that no error is carried
                    // into the next get.
                    QXClearError(link);
                }
                per_chunk.push_back(got);
                close(link);
            }
            ASSERT_EQ(per_chunk[0].size(), run.sent.size() - 1);
            for (size_t i = 0; i < per_chunk[0].size(); ++i) {
                SCOPED_TRACE("leaf " + std::to_string(i + 2));
                const Got &whole = per_chunk[0][i];
                const Got &bytewise = per_chunk[1][i];
                // How the bytes arrived must not decide whether a get succeeds.
                EXPECT_EQ(whole.ok, bytewise.ok);
                if (!whole.ok || !bytewise.ok)
                    continue;
                // A NaN is unequal to itself, so these results are compared by kind and by sign.
                if (std::isnan(whole.value) || std::isnan(bytewise.value)) {
                    EXPECT_TRUE(std::isnan(whole.value) && std::isnan(bytewise.value));
                    EXPECT_EQ(std::signbit(whole.value), std::signbit(bytewise.value)) << "one NaN";
                    continue;
                }
                EXPECT_EQ(whole.value, bytewise.value);
                // The narrower getters may round, so for them the two ways of arrival just have to
                // agree. The long double get must return the value as it was sent.
                if (getter.get == getters[0].get) {
                    // sent still includes the first leaf, hence the shift by one.
                    EXPECT_EQ(whole.value, run.sent[i + 1]) << "the value sent";
                }
            }
        }
    }
}

// An infinity of a packed run asked for in a narrower real code is refused
// as a machine number overflow (7), and stays for a get in its own code,
// however its bytes arrived: only the atom asked for as characters becomes
// number text, so the next atom is never the text "INF" that any real code
// would take.
TEST_F(Rewrite, AnInfinityAskedNarrowerIsRefusedHoweverItsBytesCame)
{
    // The leading 1 is there for past_first_leaf to take as text. That is the moment at which a
    // rewrite could wrongly turn the infinity behind it into text too.
    const long double extended[] = {1, INFINITY, -INFINITY};
    const double doubles[] = {1, INFINITY, -INFINITY};
    struct Row {
        const char *name;
        std::function<void(link_record *)> put;
        std::function<int(link_record *, long double *)> own; // the get in the sent code
        bool narrower_is_double;
    };
    const Row rows[] = {
        {"long doubles as floats", [&](link_record *l) { ASSERT_TRUE(QXPutReal128List(l, extended, 3)); },
         [](link_record *l, long double *v) { return QXGetReal128(l, v); }, false},
        {"long doubles as doubles", [&](link_record *l) { ASSERT_TRUE(QXPutReal128List(l, extended, 3)); },
         [](link_record *l, long double *v) { return QXGetReal128(l, v); }, true},
        {"doubles as floats", [&](link_record *l) { ASSERT_TRUE(QXPutReal64List(l, doubles, 3)); },
         [](link_record *l, long double *v) {
             double d = 0;
             const int ok = QXGetReal64(l, &d);
             *v = d;
             return ok;
         },
         false},
    };
    for (const Row &row : rows) {
        link_record *source = loopback();
        row.put(source);
        const bytes wire = unread(source);
        close(source);
        for (int64_t chunk : {int64_t{4096}, int64_t{1}}) {
            SCOPED_TRACE(std::string(row.name) + ", reads of " + std::to_string(chunk));
            link_record *link = nullptr;
            int count = 0;
            std::string first;
            ASSERT_NO_FATAL_FAILURE(past_first_leaf(wire, chunk, &link, &count, &first));
            EXPECT_EQ(first, "1");
            // In the order in which both lists hold them after the leading 1.
            for (long double sent : {static_cast<long double>(INFINITY), -static_cast<long double>(INFINITY)}) {
                float f = 0;
                double narrow_double = 0;
                // The narrower get comes first: it has to fail without using up the atom, which
                // the get in the sent code then reads.
                const int narrow = row.narrower_is_double ? QXGetReal64(link, &narrow_double) : QXGetReal32(link, &f);
                EXPECT_EQ(narrow, 0);
                EXPECT_EQ(QXError(link), QXERR_NUMBER_OVERFLOW);
                // The refusal leaves the error word set, so it is cleared before the second
                // attempt at the same atom.
                ASSERT_TRUE(QXClearError(link));
                long double v = 0;
                ASSERT_TRUE(row.own(link, &v)) << "the infinity stays for its own code";
                EXPECT_EQ(v, sent);
            }
            close(link);
        }
    }
}

// The run announces four atoms while just two are there. Rewriting the first must neither wait for
// the missing ones nor touch the second, and the rest must read normally once it arrives.
TEST_F(Rewrite, APackedRunOfWhichTwoAtomsHaveArrived)
{
    // Three bytes of header and two atoms of four bytes, 11 in all.
    const bytes head = cat({{0x50, 0x44, 0xE4}, le32(1), le32(2)});
    const bytes rest = cat({le32(3), le32(4), {'\n', 0x31, 0x40, '\n'}});
    auto check = [&](link_record *link, const std::function<void()> &deliver_rest) {
        ASSERT_EQ(QXGetNextRaw(link), 0xE4);
        EXPECT_EQ(characters(link), "1");
        // 0x43 is the count 3, the atoms left of the four. The level holds these three bytes and
        // no atom: the bytes of the 2 are still in the queue below.
        EXPECT_EQ(hex(top_level(link)), hex(cat({{0x50, 0x43, 0xE4}})))
            << "the rest announced anew, the atom at hand left as it came";
        // The rest is supplied after the level was inspected, so the rewrite cannot have seen it.
        deliver_rest();
        ASSERT_EQ(QXGetNextRaw(link), 0xE4);
        EXPECT_EQ(characters(link), "2");
        int v = 0;
        ASSERT_EQ(QXGetNextRaw(link), 0xE4) << "the rest is a run of raw atoms";
        EXPECT_TRUE(QXGetInteger(link, &v));
        EXPECT_EQ(v, 3);
        EXPECT_TRUE(QXGetInteger(link, &v));
        EXPECT_EQ(v, 4);
        EXPECT_EQ(QXGetNextRaw(link), 0x31);
    };
    {
        SCOPED_TRACE("loopback, the rest fed later");
        link_record *link = loopback();
        feed(link, head);
        check(link, [&] { feed(link, rest); });
    }
    {
        SCOPED_TRACE("a device delivering in parts");
        ScriptedDevice &d = device();
        const bytes all = cat({head, rest});
        d.fake.input.assign(all.begin(), all.end());
        // A first read of 11 bytes stops exactly behind the second atom.
        d.fake.read_chunk = static_cast<int64_t>(head.size());
        // The device denies having data waiting, so the reader cannot learn of the remaining atoms
        // while it rewrites the first.
        d.hide_waiting_data = true;
        // Nothing to deliver by hand: the device gives the remainder at the next read.
        check(on_device(d), [] {});
    }
}

// QXBytesToGet has to count the token's escaped text, whatever form it was sent in, and the data
// read after it has to be that text. The token's type afterwards is the text type, so an old 0x53
// string reports 0x22 and a machine integer 0x2B.
TEST_F(Rewrite, ByteCountsOfAtomsAreEscapedText)
{
    const bytes string_e9 = {0x22, 0x45, 'B', '~', 0x42, 'a', 0xE9, '\n'};
    const int32_t v = 42;
    bytes machine = {0xE4, 0, 0, 0, 0, '\n'};
    std::memcpy(machine.data() + 1, &v, 4);
    // Its wire length is 206: the A, the tilde, the four bytes of "200 " and the 200 characters.
    const std::string long_text(200, 'q');
    struct Case {
        const char *name;
        bytes wire;
        int type;
        std::string expected; // empty: the escaped characters of the token
    } cases[] = {
        {"symbol abc", {0x23, 0x46, 'A', '~', 0x43, 'a', 'b', 'c', '\n'}, 0x23, "abc"},
        {"string with e9", string_e9, 0x22, ""},
        {"empty string", {0x22, 0x43, 'A', '~', 0x40, '\n'}, 0x22, ""},
        {"machine integer", machine, 0x2B, "42"},
        {"integer text", escaped_token(0x2B, "-17"), 0x2B, "-17"},
        {"old string", cat({{0x53}, B("3 xyz\n")}), 0x22, "xyz"},
        {"long string", cat({B("\"206 A~200 "), B(long_text), {'\n'}}), 0x22, long_text},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string expected = c.expected;
        // A probe link reads the same token as escaped characters to supply the expected text. The
        // size test keeps the empty string out, whose wire is just 6 bytes and whose expected text
        // really is empty; the string with E9 has 8.
        if (expected.empty() && c.wire.size() > 6) {
            link_record *probe = loopback();
            feed(probe, c.wire);
            ASSERT_NE(QXGetNextRaw(probe), 0);
            expected = characters(probe, QX_CALLER_ESCAPED);
            close(probe);
        }
        link_record *link = loopback();
        feed(link, cat({c.wire, {0x31, 0x40, '\n'}}));
        ASSERT_NE(QXGetNextRaw(link), 0);
        // Where the probe was used, this compares the two ways of reading with each other: by byte
        // count and as characters.
        EXPECT_EQ(bytes_of(link), expected);
        EXPECT_EQ(reader(link)->token.type, c.type);
        EXPECT_EQ(QXGetNextRaw(link), 0x31) << "the separator was read";
        EXPECT_EQ(depth(link), 0);
        close(link);
    }
}

TEST_F(Rewrite, ByteCountsAcrossAPackedRun)
{
    link_record *link = loopback();
    // Three atoms in one run. A byte count rewrites the atom it is asked about, and the next one
    // has to come out right all the same.
    feed(link, cat({{0x50, 0x43, 0xE4}, le32(7), le32(-8), le32(9), {'\n', 0x31, 0x40, '\n'}}));
    ASSERT_EQ(QXGetNextRaw(link), 0xE4);
    EXPECT_EQ(bytes_of(link), "7");
    ASSERT_NE(QXGetNextRaw(link), 0);
    EXPECT_EQ(bytes_of(link), "-8");
    ASSERT_NE(QXGetNextRaw(link), 0);
    EXPECT_EQ(bytes_of(link), "9");
    EXPECT_EQ(QXGetNextRaw(link), 0x31);

    // A run of text tokens, read by byte count: the rest of the run follows.
    link = loopback();
    // A run of two integer texts, each with a length, encoding and count of its own: 0x44 covers
    // A, tilde, 0x41 and the digit 5. There is no separator between them, and one newline closes
    // the run.
    feed(link, cat({{0x50, 0x42, 0x2B, 0x44, 'A', '~', 0x41, '5', 0x45, 'A', '~', 0x42, '6', '6', '\n', 0x31, 0x40,
                     '\n'}}));
    ASSERT_EQ(QXGetNextRaw(link), 0x2B);
    EXPECT_EQ(bytes_of(link), "5");
    ASSERT_EQ(QXGetNextRaw(link), 0x2B);
    EXPECT_EQ(bytes_of(link), "66");
    EXPECT_EQ(QXGetNextRaw(link), 0x31);
}

TEST_F(Rewrite, MachineNumbersWithoutATextFormAreLeftWhole)
{
    // A foreign code the dispatch has no text for, and a code of size 0.
    struct Case {
        bytes wire;
        // The code expected as the failure of either way of asking.
        int64_t code;
    } cases[] = {
        {{0xA4, 0, 0, 0, 5, '\n'}, -1},
        {{0x9B, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, '\n'}, -1},
        {{0x88, '\n'}, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(hex(c.wire));
        // Way 0 asks for characters and way 1 for the byte count. Each gets a new link, so neither
        // sees what the other left behind.
        for (int way = 0; way < 2; ++way) {
            link_record *link = loopback();
            feed(link, cat({c.wire, {0x31, 0x40, '\n'}}));
            // The token itself is announced without an error; the failure comes when its text is
            // asked for.
            ASSERT_EQ(QXGetNextRaw(link), c.wire[0]);
            if (way == 0) {
                // QXGetCharacters_ returns its code directly, and the next token can be read
                // without clearing anything. The byte count below reports through the link's error
                // word, which has to be cleared first.
                EXPECT_EQ(characters(link), "!" + std::to_string(c.code));
            } else {
                EXPECT_EQ(bytes_of(link), "!" + std::to_string(c.code));
                ASSERT_TRUE(QXClearError(link));
            }
            // The refusal has to come before anything is pushed, or the leftover level would be
            // read as the next token.
            EXPECT_EQ(depth(link), 0) << "no level";
            EXPECT_EQ(QXGetNextRaw(link), 0x31) << "the token is passed over";
            close(link);
        }
    }
}

// Calls the conversion behind the byte count directly. The count it gives is that of the rewritten
// payload, header included, so it is 3 more than the four characters of -123.
TEST_F(Rewrite, TheTrapOfTheByteCountRewritesMachineNumbers)
{
    link_record *link = loopback();
    feed(link, cat({{0xE4}, le32(-123), {'\n'}}));
    ASSERT_EQ(QXGetNextRaw(link), 0xE4);
    int64_t count = -1;
    ASSERT_EQ(QXBytesToGetTrap_(reader(link), link->device, &link->queues, &count), 0);
    EXPECT_EQ(count, 7) << "B, ~, the count and -123";
    // The rewrite has left the token in a state from which its characters can still be read.
    EXPECT_EQ(characters(link), "-123");
}

TEST_F(Rewrite, AnOldStringAsEscapedText)
{
    // The two old types take the same payload: 0x53 turns into string text, 0x22, and 0x59 into
    // symbol text, 0x23.
    for (int old_type : {0x53, 0x59}) {
        link_record *link = loopback();
        // "a", the code 0 and the code 300, in the old-string payload.
        feed(link, cat({{static_cast<uint8_t>(old_type)}, B("5 "), {'a', 0xFF, 0xFB, 0x01, 0x2C, '\n', 0x31, 0x40,
                                                                      '\n'}}));
        ASSERT_EQ(QXGetNextRaw(link), old_type);
        read_stream *r = reader(link);
        // The conversion returns the new type without the reader relying on it yet. The caller
        // stores it in the token, as is done here, before reading the data.
        const int64_t type = convert_old_string(r, link->device, &link->queues, old_type);
        ASSERT_EQ(type, old_type == 0x53 ? 0x22 : 0x23);
        r->token.type = type;
        int n = -1;
        // The count is that of the escaped text, not of the five old payload bytes.
        ASSERT_TRUE(QXRawBytesToGet(link, &n));
        std::string got(static_cast<size_t>(n), '\0');
        int read = 0;
        ASSERT_TRUE(QXGetRawData(link, reinterpret_cast<unsigned char *>(got.data()), n, &read));
        char expected[32];
        char *at = expected;
        // The expected text comes from the library's own character writer, which moves the cursor
        // on by as much as it writes.
        for (uint64_t code : {97, 0, 300})
            QXConvertCharacter(code, &at);
        EXPECT_EQ(got, std::string(expected, at));
        EXPECT_EQ(QXGetNextRaw(link), 0x31) << "the old token's newline ended it";
        EXPECT_EQ(depth(link), 0);
        close(link);
    }
}

// A mark or a duplicate made while a rewritten level stands reads that
// level's bytes again later, even after further rewrites (which write a new
// queue instead of the spare one the mark's fork reads).
TEST_F(Rewrite, MarksAndDuplicatesOverARewrittenLevel)
{
    // Kind 0 is old number text, whose header has been pushed but not read. Kind 1 is a run whose
    // first atom was read as characters, so the level announces the second. Kind 2 is a run whose
    // first atom was rewritten by a byte count and not read yet.
    for (int kind = 0; kind < 3; ++kind) {
        SCOPED_TRACE(kind);
        link_record *link = loopback();
        bytes wire;
        if (kind == 0)
            wire = cat({{0x49}, B("3 -42\n")});
        else
            wire = cat({{0x50, 0x42, 0xE4}, le32(-42), le32(5), {'\n'}});
        feed(link, cat({wire, {0x31, 0x41, 'z', '\n'}}));
        ASSERT_NE(QXGetNextRaw(link), 0);
        if (kind == 1) {
            // Reads the first atom to its end, so what stands on the level is the announcement of
            // the one after it.
            ASSERT_EQ(characters(link), "-42");
        }
        if (kind == 2) {
            int n = -1;
            // Asks for the count and reads no data, so the mark falls between the rewrite and its
            // text.
            ASSERT_TRUE(QXBytesToGet(link, &n));
        }
        ASSERT_GT(depth(link), 0) << "a level is pushed";
        // The mark and the duplicate are made at the same place, so read_rest fits both.
        read_mark *mark = QXCreateMark(link);
        ASSERT_NE(mark, nullptr);
        int64_t error = -7;
        link_record *copy = QXDuplicateLink(link, "copy", &error);
        ASSERT_NE(copy, nullptr);
        links.push_back(copy);

        auto read_rest = [&](link_record *l) {
            if (kind == 2) {
                // The raw data of the first atom's text, then the second
                // atom, announced anew by the level.
                int n = 0;
                // Larger than needed: the text of the first atom is three characters long.
                std::string data(8, '\0');
                int got = 0;
                ASSERT_TRUE(QXRawBytesToGet(l, &n));
                ASSERT_TRUE(QXGetData(l, reinterpret_cast<unsigned char *>(data.data()), n, &got));
                EXPECT_EQ(data.substr(0, static_cast<size_t>(got)), "-42");
                ASSERT_EQ(QXGetNextRaw(l), 0xE4);
                // This starts a further rewrite while the mark and the copy still depend on the
                // earlier level; it must not write over their bytes.
                EXPECT_EQ(bytes_of(l), "5");
            } else if (kind == 1) {
                ASSERT_EQ(QXGetNextRaw(l), 0xE4) << "the second atom, announced anew by the level";
                EXPECT_EQ(characters(l), "5");
            } else {
                EXPECT_EQ(characters(l), "-42");
            }
            // The token behind the rewritten one lies in the bottom queue, so the way back from
            // the level to the queue is covered too.
            ASSERT_EQ(QXGetNextRaw(l), 0x31);
            int n = 0;
            unsigned char z = 0;
            ASSERT_TRUE(QXRawBytesToGet(l, &n));
            ASSERT_TRUE(QXGetRawData(l, &z, 1, &n));
            EXPECT_EQ(z, 'z');
        };
        read_rest(link);
        EXPECT_EQ(depth(link), 0) << "read to its end";
        ASSERT_EQ(QXSeekMark(link, mark, 0), mark);
        read_rest(link);
        // A second return to the same mark, after the rewrites of the first return had their
        // chance to spoil it.
        ASSERT_EQ(QXSeekMark(link, mark, 0), mark);
        read_rest(link);
        // The duplicate reads last, after the original has gone through the same tokens three
        // times.
        read_rest(copy);
        QXDestroyMark(link, mark);
        close(copy);
        close(link);
    }
}

// A fresh environment whose every allocation is counted.
struct CountedEnvironment {
    // Stays alive until the destructor's body has ended the environment that was begun with it.
    QXParameters parameters;
    environment_record *env = nullptr;
    CountedEnvironment()
    {
        // The counters start from zero before the environment is made, so its own allocations are
        // in them.
        testsupport::reset_alloc();
        env = testsupport::begin_devices_off(parameters, testsupport::test_allocate, testsupport::test_release);
    }
    ~CountedEnvironment()
    {
        // env is null when the environment could not be made, and there is nothing to end then.
        if (env)
            QXEnd(env);
    }
};

// Reads a thousand small tokens that each need a rewrite and compares the allocation calls. The
// queue of a popped level has to be kept and used again, or the number of calls would grow with
// the number of tokens.
TEST(RewriteFrames, RewritesOfOneKindReuseTheSpareFrame)
{
    constexpr int kRewrites = 1000;
    for (int kind = 0; kind < 2; ++kind) {
        SCOPED_TRACE(kind);
        // A new environment for each kind, so that the second kind cannot profit from what the
        // first has set up.
        CountedEnvironment counted;
        ASSERT_NE(counted.env, nullptr);
        int64_t error = 0;
        link_record *link = QXLoopbackOpen(counted.env, &error);
        ASSERT_NE(link, nullptr);
        bytes wire;
        for (int i = 0; i < kRewrites; ++i) {
            // Kind 0 sends old number text of one digit, and kind 1 the same digit as a machine
            // integer.
            if (kind == 0) {
                const std::string digits = std::to_string(i % 10);
                wire.push_back(0x49);
                wire.push_back(0x41);
                wire.push_back(static_cast<uint8_t>(digits[0]));
                wire.push_back('\n');
            } else {
                wire.insert(wire.end(), {0xE4, static_cast<uint8_t>(i % 10), 0, 0, 0, '\n'});
            }
        }
        // Written bytes still waiting go into the queue first, so that those put by hand come
        // after them.
        qxs__flush_(link->device, link->queues.bottom);
        qxqueue_putn(link->queues.bottom, wire.data(), static_cast<int64_t>(wire.size()));
        // The first rewrite makes the level's queue.
        auto one = [&](int i) {
            ASSERT_NE(QXGetNextRaw(link), 0);
            unsigned char text[16];
            unsigned char *cursor = text;
            int64_t left = 0;
            unsigned mask = QX_CALLER_ESCAPED;
            ASSERT_EQ(QXGetCharacters_(qxlink_read_stream(link), link->device, &link->queues, &left, &cursor,
                                       text + sizeof text, &mask, '?'),
                      0);
            ASSERT_EQ(std::string(reinterpret_cast<char *>(text), cursor - text), std::to_string(i % 10));
        };
        // Kept out of the count, since it is what makes the queue that the others use again.
        one(0);
        const int64_t calls = testsupport::alloc_stats().calls;
        for (int i = 1; i < kRewrites; ++i)
            one(i);
        // The bound leaves room for a few stray allocations. One for each of the 999 rewrites
        // would be far above it.
        EXPECT_LT(testsupport::alloc_stats().calls - calls, 20) << "no queue per rewrite";
        QXClose(link);
    }
}

// A link closed while a rewritten level is still pushed, its token read only
// in part, gives back every block of the level: for each kind of rewrite.
TEST(RewriteFrames, ALinkClosedInTheMiddleOfARewrittenTokenGivesItsLevelBack)
{
    const std::string seventy(70, '7');
    // Its text has 20 characters, so the four-byte buffer of some_characters cannot finish the
    // token.
    const int64_t big = std::numeric_limits<int64_t>::min();
    bytes machine = {0xE6};
    machine.resize(9);
    std::memcpy(machine.data() + 1, &big, 8);
    machine.push_back('\n');
    // Here the first atom is a single digit and is read in full, but the level stays up because it
    // announces the other two.
    const bytes run = {0x50, 0x43, 0xE4, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, '\n'};
    const std::string long_text(120, 'q');

    // Each way starts a rewrite on the link's current token and reads a piece.
    auto some_characters = [](link_record *link) {
        unsigned char text[4];
        unsigned char *cursor = text;
        int64_t left = 0;
        unsigned mask = QX_CALLER_ESCAPED;
        return QXGetCharacters_(qxlink_read_stream(link), link->device, &link->queues, &left, &cursor,
                                text + sizeof text, &mask, '?') == 0 &&
               cursor > text;
    };
    auto some_bytes = [](link_record *link) {
        int n = -1;
        unsigned char b[2];
        int got = 0;
        // Needs more than two bytes in the token and reads two, so part of the text is still
        // unread when the link closes.
        return QXBytesToGet(link, &n) && n > 2 && QXGetData(link, b, 2, &got) && got == 2;
    };
    auto some_of_an_old_string = [](link_record *link) {
        read_stream *r = qxlink_read_stream(link);
        const int64_t type = convert_old_string(r, link->device, &link->queues, r->token.type);
        // A result of 0 or below is no token type but a failure, and must not be stored as one.
        if (type <= 0)
            return false;
        r->token.type = type;
        int n = -1;
        unsigned char b[2];
        int got = 0;
        return QXRawBytesToGet(link, &n) && n > 2 && QXGetRawData(link, b, 2, &got) && got == 2;
    };
    // Old number text: its level holds only the new header, gone once read.
    auto header_only = [](link_record *) { return true; };
    struct Case {
        const char *name;
        bytes wire;
        // Brings the current token into the half-read state and reports whether that worked.
        std::function<bool(link_record *)> start;
    } cases[] = {
        {"old number text", cat({{0x49}, B("70 "), B(seventy), {'\n'}}), header_only},
        {"machine number as characters", machine, some_characters},
        {"packed run as characters", run, some_characters},
        {"string by byte count", cat({B("\"126 A~120 "), B(long_text), {'\n'}}), some_bytes},
        {"machine number by byte count", machine, some_bytes},
        {"old string", cat({{0x53}, B("120 "), B(long_text), {'\n'}}), some_of_an_old_string},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QXParameters parameters;
        // Comes before the environment is begun, so that the environment's blocks are in the count
        // that has to reach 0 at the end.
        testsupport::watch_this_thread();
        environment_record *env =
            testsupport::begin_devices_off(parameters, testsupport::watched_allocate, testsupport::watched_release);
        ASSERT_NE(env, nullptr);
        // A first link that reads the whole token sets up what the
        // environment keeps for its links.
        int64_t before = 0;
        // The round that reads everything comes first and gives the baseline; the second closes
        // its link halfway and has to come back to the same number.
        for (int whole = 1; whole >= 0; --whole) {
            int64_t error = 0;
            link_record *link = QXLoopbackOpen(env, &error);
            ASSERT_NE(link, nullptr);
            const bytes wire = cat({c.wire, {0x31, 0x40, '\n'}});
            qxs__flush_(link->device, link->queues.bottom);
            qxqueue_putn(link->queues.bottom, wire.data(), static_cast<int64_t>(wire.size()));
            ASSERT_NE(QXGetNextRaw(link), 0);
            EXPECT_TRUE(c.start(link)) << QXError(link);
            if (whole) {
                // Reads on to the closing 0x31 token, clearing errors on the way. Ten steps are
                // more than the longest case needs.
                for (int k = 0; k < 10 && QXGetNextRaw(link) != 0x31; ++k)
                    QXClearError(link);
                EXPECT_EQ(dk__depth(&link->queues.stack), 0);
                QXClose(link);
                // Taken with the first link closed, so what remains is what the environment itself
                // holds.
                before = testsupport::watched_live();
            } else {
                EXPECT_GT(dk__depth(&link->queues.stack), 0) << "a level is pushed when the link closes";
                QXClose(link);
                EXPECT_EQ(testsupport::watched_live(), before) << "the level's blocks are given back";
            }
        }
        QXEnd(env);
        // With the environment ended nothing may be left, neither from the links nor from what it
        // kept for them.
        EXPECT_EQ(testsupport::watched_live(), 0);
    }
}

// Every bit of a stream of old-form number text and machine numbers flipped
// in turn, the tokens read as characters, by byte count and as numbers: each
// read succeeds or fails with a code, and reading reaches the end.
TEST_F(Rewrite, EveryFlippedBitOfRewrittenFormsReadsOrFails)
{
    // The stream joins old integer and real text with both forms of length, a machine integer, an
    // eight-byte real, a run of three 16-bit integers, an old string and a symbol. A flipped bit
    // can therefore hit a type, a length, a count, a payload or a separator.
    const bytes valid = cat({{0x49}, B("2 42\n"), {0x52, 0x43}, B("1.5\n"), {0xE4}, le32(7), {'\n', 0xF6},
                             bytes(8, 0x40), {'\n', 0x50, 0x43, 0xE2, 1, 0, 2, 0, 3, 0, '\n', 0x53}, B("2 ab\n"),
                             {0x23, 0x44, 'A', '~', 0x41, 's', '\n'}});
    read_every_flipped_bit(valid, [](link_record *link, int, int operation) {
        bool ok = true;
        // The operation's number picks the way of reading, so neighbouring tokens go through
        // different conversions.
        switch (operation % 3) {
        case 0:
            // Pieces of 8 bytes make a longer text take several calls. Whether the read succeeds
            // is left open, since changed bytes may still form a valid token; what counts is that
            // it returns and that the fixture's loop ends below its bound.
            ok = characters(link, QX_CALLER_ALL, 8)[0] != '!' || true;
            break;
        case 1:
            ok = bytes_of(link)[0] != '!' || true;
            break;
        default: {
            double d = 0;
            ok = QXGetDouble(link, &d) != 0;
            break;
        }
        }
        (void)ok;
        // An error left standing could be met by the fixture's loop at its next token, where codes
        // 25 and 1 are taken for the end of the bytes and would cut the reading short.
        if (QXError(link) != 0)
            QXClearError(link);
    });
}

} // namespace
