// The token reader: round trips of every raw token form, hand-made byte
// sequences (separators, length fields, packet ends, packed runs), the
// expression count, passing over, readiness, and a bit-flip sweep.
#include "link/token_fixture.h"

#include "link/tokens/token_format.h"
#include "text/coder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace tokentest;

namespace {

class TokenReader : public TokenTest {};

// A type of 0 means no token could be read. Empty data can mean an empty token or a failed size or
// data read, so a test that must tell them apart checks QXError.
struct Atom {
    int type = 0;
    bytes data;
};

// The next token read raw: its type and all its data.
Atom get_atom(link_record *link)
{
    // Each step runs only if the one before it succeeded. A failure returns what was read so far
    // and leaves the link's error word set for the caller to inspect.
    Atom a;
    a.type = QXGetNextRaw(link);
    int n = -1;
    if (!a.type || !QXRawBytesToGet(link, &n))
        return a;
    // One byte more than the data keeps the pointer non-null when n is 0. A null buffer would ask
    // the reader to pass over the data instead of delivering it.
    std::vector<unsigned char> buffer(static_cast<size_t>(n) + 1);
    int got = -1;
    if (QXGetRawData(link, buffer.data(), n, &got)) // reads the separator too
        a.data.assign(buffer.begin(), buffer.begin() + got);
    return a;
}

// Type, size and data have to go out in this order, and the first failure stops the rest. An empty
// atom ends after its size, with no data call.
bool put_atom(link_record *link, int type, const bytes &data)
{
    return QXPutType(link, type) && QXPutRawSize(link, static_cast<int>(data.size())) &&
           (data.empty() || QXPutRawData(link, data.data(), static_cast<int>(data.size())));
}

// The bytes step by 7 modulo 256, so filled(3, 5) is 5, 12, 19. As 7 is odd, no value recurs
// within 256 bytes, and a dropped or doubled byte shows up in a comparison.
bytes filled(size_t n, uint8_t seed)
{
    bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(seed + i * 7);
    return b;
}

TEST_F(TokenReader, EveryRawFormRoundTripsInBothLengthForms)
{
    struct Item {
        int type;
        bytes data;
    };
    // The lengths 63 and 64 straddle the limit of the one-byte length field. Such a byte holds the
    // length in its low six bits (0x45 is 5), so 63 is the largest it can state. The types from
    // 0xA1 on are machine numbers, whose data must have the width of the type: 0xE4 takes 4 bytes,
    // 0xF8 takes 16.
    const std::vector<Item> atoms = {
        {0x30, {}},
        {0x31, B("a")},
        {0x3F, filled(63, 1)},
        {0x32, filled(64, 2)},
        {0x33, filled(300, 3)},
        {0x34, filled(5000, 4)}, // longer than the link's window and a queue block
        {0x44, filled(9, 5)},
        {0x22, B("CA~Cabc")},
        {0x23, B("raw")},
        {0x2A, B("1.5")},
        {0x2B, B("42")},
        {0xA1, {7}},
        {0xE2, {1, 2}},
        {0xE4, {1, 2, 3, 4}},
        {0xE6, filled(8, 6)},
        {0xF4, filled(4, 7)},
        {0xF6, filled(8, 8)},
        {0xF8, filled(16, 9)},
    };
    // The same stream is written and read on a link without features and on one with kDecimal, and
    // the reader has to return identical atoms for both.
    for (const char *features : {"", kDecimal}) {
        SCOPED_TRACE(features);
        link_record *link = loopback(features);
        // A packet: a function of two arguments whose head is a symbol, the
        // arguments a function of every atom and one atom; then the atoms
        // again as packets of their own.
        ASSERT_TRUE(QXPutComposite(link, 2));
        ASSERT_TRUE(put_atom(link, 0x23, B("f")));
        // The inner function is the first argument of the outer one. Nothing marks its end on the
        // wire: it is complete once its head and atoms.size() arguments have been put.
        ASSERT_TRUE(QXPutComposite(link, static_cast<int>(atoms.size())));
        ASSERT_TRUE(put_atom(link, 0x23, B("g")));
        for (const Item &a : atoms)
            ASSERT_TRUE(put_atom(link, a.type, a.data)) << a.type;
        ASSERT_TRUE(put_atom(link, 0x2B, B("7")));
        ASSERT_TRUE(QXEndPacket(link));
        for (const Item &a : atoms) {
            ASSERT_TRUE(put_atom(link, a.type, a.data));
            ASSERT_TRUE(QXEndPacket(link));
        }

        int count = -1;
        EXPECT_EQ(QXGetNextRaw(link), 0x46);
        EXPECT_TRUE(QXGetArgCount(link, &count));
        EXPECT_EQ(count, 2);
        // The argument count leaves out the head, but the expressions still to get include it: 1 +
        // 2 = 3 here, as nothing after the function token has been read.
        EXPECT_TRUE(QXExpressionsToGet(link, &count));
        EXPECT_EQ(count, 3) << "the head and two arguments";
        Atom head = get_atom(link);
        EXPECT_EQ(head.type, 0x23);
        EXPECT_EQ(head.data, B("f"));
        EXPECT_EQ(QXGetNext(link), 0x46);
        EXPECT_TRUE(QXGetRawArgCount(link, &count));
        EXPECT_EQ(count, static_cast<int>(atoms.size()));
        EXPECT_EQ(get_atom(link).data, B("g"));
        for (const Item &a : atoms) {
            Atom got = get_atom(link);
            EXPECT_EQ(got.type, a.type);
            EXPECT_EQ(got.data, a.data) << a.type;
        }
        // With the last atom of the inner function read, the count is that of the outer function
        // again. Its head and first argument are done, which leaves 1 of the 3.
        EXPECT_TRUE(QXExpressionsToGet(link, &count));
        EXPECT_EQ(count, 1);
        EXPECT_EQ(get_atom(link).data, B("7"));
        EXPECT_TRUE(QXExpressionsToGet(link, &count));
        EXPECT_EQ(count, 0) << "the packet is complete";
        // No get comes before QXGetType here: with no current token, asking for the type reads the
        // next one, and the size and data calls then work on it.
        for (const Item &a : atoms) {
            // Machine numbers are shown by kind, chosen by bit 0x10: 0xF6 has it set and is seen
            // as 0x2A, 0xE4 has it clear and is seen as 0x2B. 0x44 is refused and gives 0; the
            // other types pass unchanged.
            EXPECT_EQ(QXGetType(link), a.type >= 0x80 ? ((a.type & 0x10) ? 0x2A : 0x2B) : (a.type == 0x44 ? 0 : a.type));
            // The refusal resets the token's type to 0, although its size and data are still
            // unread on the wire. Putting 0x44 back by hand lets the reads below consume them, so
            // that the loop stays in step with the stream.
            if (a.type == 0x44) {
                EXPECT_EQ(QXError(link), 2) << "header data is no type callers see";
                ASSERT_TRUE(QXClearError(link));
                EXPECT_EQ(reader(link)->token.type, 0);
                reader(link)->token.type = 0x44;
            }
            int n = -1;
            ASSERT_TRUE(QXRawBytesToGet(link, &n));
            bytes data(a.data.size());
            int got = -1;
            ASSERT_TRUE(QXGetRawData(link, data.data(), n, &got));
            EXPECT_EQ(data, a.data);
        }
        // A get reports failure as type 0, and the reason is in the error word.
        EXPECT_EQ(QXGetNextRaw(link), 0);
        EXPECT_EQ(QXError(link), 25) << "nothing left";
    }
}

// All tokens are written before the first is read, so the stream has to be held whole and then
// read across many refills. Each value is its own index, so the first lost, doubled or shifted
// token stops the test at its number.
TEST_F(TokenReader, ManySmallTokensCrossEveryWindow)
{
    link_record *link = loopback();
    constexpr int kTokens = 20000;
    for (int i = 0; i < kTokens; ++i) {
        ASSERT_TRUE(QXPutType(link, 0xE4) && QXPutRawSize(link, 4));
        ASSERT_TRUE(QXPutRawData(link, reinterpret_cast<const unsigned char *>(&i), 4));
    }
    for (int i = 0; i < kTokens; ++i) {
        ASSERT_EQ(QXGetNextRaw(link), 0xE4) << i;
        int value = -1;
        int got = 0;
        ASSERT_TRUE(QXRawBytesToGet(link, &got));
        // The int travels as its bytes in memory order and comes back on the same machine, so the
        // comparison holds for either byte order.
        ASSERT_TRUE(QXGetRawData(link, reinterpret_cast<unsigned char *>(&value), 4, &got));
        ASSERT_EQ(got, 4);
        ASSERT_EQ(value, i);
    }
}

// Every data length up to past the short-copy limit, written whole into the
// window and read whole out of it, and again written in two pieces: each
// length copies its bytes by its own moves, which must neither drop nor
// repeat one.
TEST_F(TokenReader, EveryShortLengthRoundTripsWholeAndInPieces)
{
    link_record *link = loopback();
    constexpr size_t kLongest = 24;
    // The seed changes with the length, so neighbouring tokens carry different bytes and data
    // taken from the wrong token cannot compare equal.
    for (size_t n = 0; n <= kLongest; ++n)
        ASSERT_TRUE(put_atom(link, 0x23, filled(n, static_cast<uint8_t>(n)))) << n;
    // Two pieces that both hold a byte need a length of at least 2. The size is announced once for
    // the whole token, and the pieces of 1 and n - 1 bytes must add up to it.
    for (size_t n = 2; n <= kLongest; ++n) {
        // Adding 100 to the seed gives each length other bytes than in the first round. The
        // largest seed, 124, still fits a byte.
        const bytes data = filled(n, static_cast<uint8_t>(n + 100));
        ASSERT_TRUE(QXPutType(link, 0x23) && QXPutRawSize(link, static_cast<int>(n)));
        ASSERT_TRUE(QXPutRawData(link, data.data(), 1));
        ASSERT_TRUE(QXPutRawData(link, data.data() + 1, static_cast<int>(n - 1))) << n;
    }
    for (size_t n = 0; n <= kLongest; ++n) {
        const Atom a = get_atom(link);
        EXPECT_EQ(a.type, 0x23) << n;
        EXPECT_EQ(a.data, filled(n, static_cast<uint8_t>(n))) << n;
    }
    // The tokens come back in the order written, so all the whole ones have to be read before the
    // split ones.
    for (size_t n = 2; n <= kLongest; ++n)
        EXPECT_EQ(get_atom(link).data, filled(n, static_cast<uint8_t>(n + 100))) << n;
    EXPECT_EQ(QXError(link), 0);
}

// Separators after a token's data, and what comes between tokens.
TEST_F(TokenReader, SeparatorsAndPacketEnds)
{
    struct Case {
        const char *name;
        bytes wire;
        int code; // of reading the first atom's data
    };
    // Each wire starts with a token of type 0x31 and length 1 (0x41). Only the byte after its 'a'
    // varies; where it is accepted, an empty token of type 0x32 must follow intact.
    const Case cases[] = {
        {"newline", {0x31, 0x41, 'a', '\n', 0x32, 0x40, '\n'}, 0},
        {"carriage return", {0x31, 0x41, 'a', '\r', 0x32, 0x40, '\n'}, 0},
        {"comma", {0x31, 0x41, 'a', ',', 0x32, 0x40, '\n'}, 0},
        {"blank", {0x31, 0x41, 'a', ' ', 0x32, 0x40, '\n'}, 2},
        {"nothing", {0x31, 0x41, 'a'}, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        link_record *link = loopback();
        feed(link, c.wire);
        ASSERT_EQ(QXGetNextRaw(link), 0x31);
        unsigned char buffer[4];
        int got = 0;
        ASSERT_TRUE(QXRawBytesToGet(link, &got));
        // The maximum of 4 exceeds the one byte of data, so the call completes the token and goes
        // on to its separator. With a bad or absent separator it fails, yet got is 1, because the
        // data was delivered first.
        EXPECT_EQ(QXGetRawData(link, buffer, 4, &got), c.code == 0 ? 1 : 0);
        EXPECT_EQ(got, 1);
        EXPECT_EQ(QXError(link), c.code);
        if (c.code == 0) {
            EXPECT_EQ(QXGetNextRaw(link), 0x32);
        }
    }

    // Between packets any number of newlines, packet ends and continuations
    // are passed over.
    link_record *link = loopback();
    feed(link, {'\n', 0x5D, '\n', 0x5D, 0x5C, 0x5D, 0x31, 0x40, '\n', 0x5D, 0x5D, 0x32, 0x40, '\n'});
    EXPECT_EQ(get_atom(link).type, 0x31);
    EXPECT_EQ(get_atom(link).type, 0x32);

    // Inside an expression a packet end ends it early.
    link = loopback();
    // The function announces two arguments (0x42), and the newline after 'f' is only the separator
    // of the head. The packet end comes with both arguments outstanding, hence the count of 2
    // before the cut.
    feed(link, {0x46, 0x42, 0x23, 0x41, 'f', '\n', 0x5D, 0x31, 0x40, '\n'});
    EXPECT_EQ(QXGetNextRaw(link), 0x46);
    EXPECT_EQ(get_atom(link).data, B("f"));
    int left = -1;
    EXPECT_TRUE(QXExpressionsToGet(link, &left));
    EXPECT_EQ(left, 2);
    EXPECT_EQ(QXGetNextRaw(link), 0);
    EXPECT_EQ(QXError(link), 24);
    // The cut abandons the open function: its two outstanding arguments are no longer counted, and
    // the reader is between packets again.
    EXPECT_TRUE(QXExpressionsToGet(link, &left));
    EXPECT_EQ(left, 0);
    // The word has to be cleared first, since a pending 24 refuses further gets.
    ASSERT_TRUE(QXClearError(link));
    EXPECT_EQ(get_atom(link).type, 0x31) << "reading goes on after the cut";

    // So does a newline.
    link = loopback();
    // The first newline belongs to the head as its separator. The second stands where the one
    // argument should begin, and that is what cuts the expression.
    feed(link, {0x46, 0x41, 0x23, 0x41, 'f', '\n', '\n'});
    QXGetNextRaw(link);
    get_atom(link);
    EXPECT_EQ(QXGetNextRaw(link), 0);
    EXPECT_EQ(QXError(link), 24);
}

TEST_F(TokenReader, LengthFields)
{
    struct Case {
        const char *name;
        bytes wire;
        int code;
        int64_t size;
    };
    // A decimal length ends at a blank. A compact byte after digits also ends the field, and its
    // own value replaces them: "12" then 0x45 gives 5, not 12 or 125. Any other byte after digits
    // is bad data (2), while running out of bytes gives 1.
    const Case cases[] = {
        {"compact", {0x31, 0x45}, 0, 5},
        {"decimal", cat({{0x31}, B("123 ")}), 0, 123},
        {"digits then a compact byte", cat({{0x31}, B("12"), {0x45}}), 0, 5},
        {"digits then 0xC7", cat({{0x31}, B("12"), {0xC7}}), 0, 7},
        {"digits then a newline", cat({{0x31}, B("12\n")}), 2, -1},
        {"digits then a letter", cat({{0x31}, B("12"), {0x21}}), 2, -1},
        {"a lone blank", {0x31, ' '}, 0, 0},
        {"digits then nothing", cat({{0x31}, B("12")}), 1, -1},
        {"saturating", cat({{0x31}, B("99999999999999999999999999 ")}), 0, INT64_MAX},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        link_record *link = loopback();
        feed(link, c.wire);
        ASSERT_EQ(QXGetNextRaw(link), 0x31);
        int n = -1;
        EXPECT_EQ(QXRawBytesToGet(link, &n), c.code == 0 ? 1 : 0);
        EXPECT_EQ(QXError(link), c.code);
        if (c.code == 0) {
            // The token keeps the size in 64 bits, while the caller's int is capped: INT64_MAX in
            // the token is reported as INT32_MAX.
            EXPECT_EQ(reader(link)->token.bytes_left, c.size);
            EXPECT_EQ(n, c.size > INT32_MAX ? INT32_MAX : c.size);
        }
    }

    // A huge announced size reads what there is and then fails cleanly.
    link_record *link = loopback();
    // Twenty nines exceed the 64-bit range, so the size saturates and the data counts as
    // unfinished whatever arrives.
    feed(link, cat({{0x31}, B("99999999999999999999 abc")}));
    ASSERT_EQ(QXGetNextRaw(link), 0x31);
    unsigned char buffer[16];
    int got = -1;
    ASSERT_TRUE(QXRawBytesToGet(link, &got));
    // The call asks for 16 bytes and finds 3. It fails, but those 3 are delivered and counted, so
    // got has to be looked at even after a failure.
    EXPECT_FALSE(QXGetRawData(link, buffer, 16, &got));
    EXPECT_EQ(got, 3);
    EXPECT_EQ(QXError(link), 25);
}

TEST_F(TokenReader, PackedRuns)
{
    link_record *link = loopback();
    // A run is 0x50, a count (0x43 is 3) and one type byte shared by its atoms. Three 4-byte
    // values follow with no separators between them, then a single newline for the whole run.
    feed(link, cat({{0x50, 0x43, 0xE4}, filled(12, 1), {'\n', 0x31, 0x40, '\n'}}));
    const bytes all = filled(12, 1);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        // The field holds the atoms of the run still to come. It is 0 before the run is met, then
        // 2 after the first atom and 1 after the second.
        EXPECT_EQ(reader(link)->packed_count, i == 0 ? 0 : 3 - i);
        Atom a = get_atom(link);
        EXPECT_EQ(a.type, 0xE4);
        EXPECT_EQ(a.data, bytes(all.begin() + 4 * i, all.begin() + 4 * i + 4));
        // The run's newline is read only after the third atom.
        EXPECT_EQ(unread(link).size(), i == 0 ? 12u : (i == 1 ? 8u : 3u));
    }
    EXPECT_EQ(get_atom(link).type, 0x31);

    // Length-framed atoms, and a run passed over inside a function.
    link = loopback();
    // Atoms of a text type carry their own length bytes inside the run: "a", "bc" and an empty
    // one. They count singly as the three arguments that 0x43 announces. The literals are split
    // because a hex escape takes in every hex digit after it, so "\x41a" would be one escape.
    feed(link, cat({{0x46, 0x43, 0x23, 0x41, 'f', '\n', 0x50, 0x43, 0x31}, B("\x41" "a" "\x42" "bc" "\x40"),
                    {'\n', 0x2B, 0x41, '9', '\n'}}));
    EXPECT_EQ(QXGetNextRaw(link), 0x46);
    EXPECT_TRUE(QXNewPacket(link));
    EXPECT_EQ(get_atom(link).data, B("9"));

    // Runs that would never end, and a run of no atoms.
    struct Case {
        const char *name;
        bytes wire;
        int code;
    };
    // A run of no atoms still has its type byte and needs its newline. The reader then goes
    // straight on to the next token, so the get returns 0x31.
    const Case cases[] = {
        {"atoms of no bytes", {0x50, 0x4A, 0x88, '\n'}, 2},
        {"a run of functions", {0x50, 0x42, 0x46, 0x40, 0x40}, 2},
        {"a run of runs", {0x50, 0x42, 0x50, 0x40, 0x40}, 2},
        {"a run of arrays", {0x50, 0x42, 0x41, 0x40, 0x40}, 2},
        {"no atoms", {0x50, 0x40, 0xE4, '\n', 0x31, 0x40, '\n'}, 0},
        {"no atoms, no newline", {0x50, 0x40, 0xE4, 0x31, 0x40, '\n'}, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        link = loopback();
        feed(link, c.wire);
        const int type = QXGetNextRaw(link);
        EXPECT_EQ(QXError(link), c.code);
        EXPECT_EQ(type, c.code == 0 ? 0x31 : 0);
    }
}

TEST_F(TokenReader, TypesAsCallersSeeThem)
{
    struct Case {
        int raw;
        int seen;
        int code;
    };
    // Machine numbers and the old number types become 0x2A or 0x2B, an array (0x41) is seen as a
    // function (0x46), and 0x53 and 0x59 become 0x22 and 0x23. A type with no such form gives 0
    // and error 2.
    const Case cases[] = {
        {0xF6, 0x2A, 0}, {0xF4, 0x2A, 0}, {0xE4, 0x2B, 0}, {0xA1, 0x2B, 0}, {0x41, 0x46, 0},
        {0x46, 0x46, 0}, {0x22, 0x22, 0}, {0x23, 0x23, 0}, {0x2A, 0x2A, 0}, {0x2B, 0x2B, 0},
        {0x30, 0x30, 0}, {0x3F, 0x3F, 0}, {0x2E, 0x2E, 0}, {0x53, 0x22, 0}, {0x59, 0x23, 0},
        {0x44, 0, 2},    {0x21, 0, 2},    {0x47, 0, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.raw);
        link_record *link = loopback();
        feed(link, {static_cast<uint8_t>(c.raw), 0x40, '\n'});
        // Asking for the raw type reads the token, and the second question is about that same
        // token. Refusing the caller's view does not undo the successful raw answer.
        EXPECT_EQ(QXGetRawType(link), c.raw);
        EXPECT_EQ(QXGetType(link), c.seen);
        EXPECT_EQ(QXError(link), c.code);
    }
    // filter_tok rewrites the type through the pointer and returns a code. It is called directly
    // on a zeroed stream to check type 0, which gives 999, and two old number types.
    read_stream probe{};
    int64_t type = 0;
    EXPECT_EQ(filter_tok(&probe, &type), 999);
    type = 0x52;
    EXPECT_EQ(filter_tok(&probe, &type), 0);
    EXPECT_EQ(type, 0x2A);
    type = 0x49;
    EXPECT_EQ(filter_tok(&probe, &type), 0);
    EXPECT_EQ(type, 0x2B);
}

TEST_F(TokenReader, DataInPiecesAndOutOfSequence)
{
    link_record *link = loopback();
    // A five-byte atom is followed by a function of one argument whose head is an empty atom. The
    // refused calls below must consume nothing, or the later gets would miss these tokens.
    feed(link, {0x31, 0x45, 'a', 'b', 'c', 'd', 'e', '\n', 0x46, 0x41, 0x32, 0x40, '\n'});
    int n = -1;
    unsigned char buffer[8] = {};
    EXPECT_FALSE(QXGetRawData(link, buffer, 3, &n)) << "no token yet";
    EXPECT_EQ(QXError(link), 3);
    ASSERT_TRUE(QXClearError(link));
    ASSERT_EQ(QXGetNextRaw(link), 0x31);
    ASSERT_TRUE(QXRawBytesToGet(link, &n));
    EXPECT_EQ(n, 5);
    EXPECT_TRUE(QXGetRawData(link, buffer, 3, &n));
    EXPECT_EQ(n, 3);
    EXPECT_TRUE(QXRawBytesToGet(link, &n));
    EXPECT_EQ(n, 2);
    // Three bytes are asked for and two remain, so the call succeeds with 2. Reaching the end of
    // the data also makes it read the separator.
    EXPECT_TRUE(QXGetRawData(link, buffer + 3, 3, &n));
    EXPECT_EQ(n, 2);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buffer), 5), "abcde");
    // A value of -1 means that the data and its separator are both done. Further reads then
    // succeed with 0 bytes and do not touch the next token.
    EXPECT_EQ(reader(link)->token.bytes_left, -1) << "the separator is read";
    EXPECT_TRUE(QXGetRawData(link, buffer, 3, &n));
    EXPECT_EQ(n, 0);
    EXPECT_FALSE(QXGetRawData(link, buffer, -1, &n)) << "a negative maximum";
    EXPECT_EQ(QXError(link), 3);
    ASSERT_TRUE(QXClearError(link));
    EXPECT_FALSE(QXGetRawArgCount(link, &n)) << "an atom has no arguments";
    EXPECT_EQ(QXError(link), 3);
    ASSERT_TRUE(QXClearError(link));

    ASSERT_EQ(QXGetNextRaw(link), 0x46);
    EXPECT_FALSE(QXGetRawData(link, buffer, 3, &n)) << "a function has no data";
    EXPECT_EQ(QXError(link), 3);
    ASSERT_TRUE(QXClearError(link));
    EXPECT_FALSE(QXTakeLast(link, -1));
    EXPECT_EQ(QXError(link), 3);
    ASSERT_TRUE(QXClearError(link));
    EXPECT_EQ(get_atom(link).type, 0x32);

    // Passing over data without a buffer, and the empty token that a byte
    // count of 0 completes.
    link = loopback();
    feed(link, {0x31, 0x44, 'w', 'x', 'y', 'z', '\n', 0x32, 0x40, '\n', 0x33, 0x40, '\n'});
    ASSERT_EQ(QXGetNextRaw(link), 0x31);
    ASSERT_TRUE(QXRawBytesToGet(link, &n));
    // A null buffer skips up to the maximum: 3 of the 4 bytes go by and the next read delivers the
    // 'z'.
    EXPECT_TRUE(QXGetRawData(link, nullptr, 3, &n));
    EXPECT_EQ(n, 3);
    EXPECT_TRUE(QXGetRawData(link, buffer, 3, &n));
    EXPECT_EQ(n, 1);
    EXPECT_EQ(buffer[0], 'z');
    ASSERT_EQ(QXGetNextRaw(link), 0x32);
    ASSERT_TRUE(QXRawBytesToGet(link, &n));
    read_stream *r = reader(link);
    // The state is set by hand to stand for a byte count of 0 that has been taken while the
    // separator is still unread. A read with a maximum of 0 must complete the token even so, or
    // the next get would start at the newline.
    r->token.state = QXRSTATE_TEXT_BYTES; // as the text layer's count leaves it
    EXPECT_TRUE(QXGetRawData(link, nullptr, 0, &n));
    EXPECT_EQ(r->token.bytes_left, -1);
    EXPECT_EQ(QXGetNextRaw(link), 0x33);
}

// Data passed over without a buffer before its bytes have all arrived: the
// reader fills from the device as a buffered read does.
TEST_F(TokenReader, PassingOverDataThatArrivesInPieces)
{
    link_record *writer_link = loopback();
    const std::string payload(10000, 'p');
    ASSERT_TRUE(QXPutType(writer_link, 0x31) && QXPutRawSize(writer_link, static_cast<int>(payload.size())));
    ASSERT_TRUE(QXPutRawData(writer_link, reinterpret_cast<const unsigned char *>(payload.data()),
                             static_cast<int>(payload.size())));
    ASSERT_TRUE(QXPutType(writer_link, 0x32) && QXPutRawSize(writer_link, 1));
    ASSERT_TRUE(QXPutRawData(writer_link, reinterpret_cast<const unsigned char *>("7"), 1));
    ASSERT_TRUE(QXEndPacket(writer_link));
    // The writer link serves only to produce the wire bytes, which are then played back through a
    // scripted device to a second link.
    const bytes wire = unread(writer_link);

    ScriptedDevice &d = device();
    d.fake.input.assign(wire.begin(), wire.end());
    // In pieces of 700 bytes the 10000 of the payload need at least 15 reads, so passing over 9000
    // has to refill many times and stops in the middle of a piece.
    d.fake.read_chunk = 700;
    link_record *link = on_device(d);
    ASSERT_NE(link, nullptr);
    ASSERT_EQ(QXGetNextRaw(link), 0x31);
    int n = -1;
    ASSERT_TRUE(QXRawBytesToGet(link, &n));
    EXPECT_EQ(n, 10000);
    ASSERT_TRUE(QXGetRawData(link, nullptr, 9000, &n)) << QXError(link);
    EXPECT_EQ(n, 9000);
    unsigned char rest[2000];
    // The buffer has room for 2000 but 1000 remain after the skip. Getting exactly 1000 shows that
    // the skipped bytes were counted once each across the refills.
    ASSERT_TRUE(QXGetRawData(link, rest, sizeof rest, &n));
    EXPECT_EQ(n, 1000);
    EXPECT_EQ(rest[999], 'p');
    // Finding the next token shows that the separator after the long data was read as well.
    ASSERT_EQ(QXGetNextRaw(link), 0x32);
    ASSERT_TRUE(QXRawBytesToGet(link, &n));
    ASSERT_TRUE(QXGetRawData(link, rest, 1, &n));
    EXPECT_EQ(rest[0], '7');
}

TEST_F(TokenReader, PassingOverExpressions)
{
    // Three packets: f[1, g[2, 3], 4], 5, h[6].
    link_record *link = loopback();
    // An ASSERT inside a lambda returns from the lambda alone, so after a failed put the test body
    // goes on with its next statement, although the failure is recorded.
    auto atom = [&](const char *t) { ASSERT_TRUE(put_atom(link, 0x2B, B(t))); };
    // This opens a function and puts its head symbol. The next n expressions put on the link
    // become its arguments, so the nesting follows from the counts alone.
    auto head = [&](const char *h, int n) {
        ASSERT_TRUE(QXPutComposite(link, n));
        ASSERT_TRUE(put_atom(link, 0x23, B(h)));
    };
    head("f", 3);
    atom("1");
    head("g", 2);
    atom("2");
    atom("3");
    atom("4");
    ASSERT_TRUE(QXEndPacket(link));
    atom("5");
    ASSERT_TRUE(QXEndPacket(link));
    head("h", 1);
    atom("6");
    ASSERT_TRUE(QXEndPacket(link));

    EXPECT_TRUE(QXNewPacket(link)) << "between packets: nothing to pass over";
    ASSERT_EQ(QXGetNextRaw(link), 0x46);
    EXPECT_EQ(get_atom(link).data, B("f"));
    EXPECT_EQ(get_atom(link).data, B("1"));
    // One call takes a whole argument whatever its depth: the function token, the head g and both
    // atoms go by.
    EXPECT_TRUE(QXNewExpression(link)) << "passes over g[2, 3]";
    EXPECT_EQ(get_atom(link).data, B("4"));
    // The packet end between 4 and 5 needs no call of its own; the get passes over it.
    EXPECT_EQ(get_atom(link).data, B("5"));
    ASSERT_EQ(QXGetNextRaw(link), 0x46);
    EXPECT_TRUE(QXNewPacket(link)) << "passes over the head and the argument";
    int left = -1;
    EXPECT_TRUE(QXExpressionsToGet(link, &left));
    EXPECT_EQ(left, 0);

    // TakeLast leaves n expressions of the current one.
    link = loopback();
    head("k", 4);
    atom("1");
    atom("2");
    head("m", 1);
    atom("3");
    atom("4");
    ASSERT_EQ(QXGetNextRaw(link), 0x46);
    // k has five expressions to get, the head and four arguments. Leaving the last 2 passes over
    // the head, 1 and 2, so that m[3] comes next.
    EXPECT_TRUE(QXTakeLast(link, 2));
    EXPECT_TRUE(QXExpressionsToGet(link, &left));
    EXPECT_EQ(left, 2);
    EXPECT_TRUE(QXNewExpression(link)) << "m[3] as a whole";
    EXPECT_EQ(get_atom(link).data, B("4"));

    // Between packets NewExpression passes over whole expressions.
    link = loopback();
    head("p", 1);
    atom("1");
    atom("2");
    // The function token of p has not been read, so the expression passed over is all of p[1], not
    // just its head.
    ASSERT_TRUE(QXNewExpression(link));
    EXPECT_EQ(get_atom(link).data, B("2"));
}

TEST_F(TokenReader, Readiness)
{
    link_record *link = loopback();
    EXPECT_EQ(QXReady(link), 0) << "an empty link without device";
    EXPECT_EQ(QXError(link), 0);
    // The answer means that a token can be got, not merely that bytes are there: separators and
    // packet ends alone do not count.
    feed(link, {'\n', 0x5D, '\n'});
    EXPECT_EQ(QXReady(link), 0) << "only what lies between packets";
    EXPECT_EQ(QXError(link), 0);
    feed(link, {0x31, 0x40, '\n', 0x5D});
    EXPECT_EQ(QXReady(link), 1);
    EXPECT_EQ(get_atom(link).type, 0x31);
    EXPECT_EQ(QXReady(link), 0);

    // Inside an expression a packet end is ready: the next get reports it.
    feed(link, {0x46, 0x41, 0x23, 0x41, 'f', '\n', 0x5D});
    ASSERT_EQ(QXGetNextRaw(link), 0x46);
    get_atom(link);
    EXPECT_EQ(QXReady(link), 1);
    EXPECT_EQ(QXError(link), 24);
    EXPECT_FALSE(QXGetNextRaw(link)) << "the word refuses the next get";

    // A lost link, an unconnected one, and NULL.
    link_record *lost = loopback();
    // Setting the word by hand stands in for a lost link, which QXReady answers with -1, apart
    // from the 0 for "nothing yet".
    lost->error = 1;
    EXPECT_EQ(QXReady(lost), -1);
    EXPECT_EQ(QXReady(nullptr), 0);
    int64_t error = 0;
    link_record *unconnected = QXCreate0(env, nullptr, nullptr, &error);
    links.push_back(unconnected);
    EXPECT_EQ(QXReady(unconnected), 1) << "no device: ready to connect";
    ScriptedDevice &d = device();
    // For a link that is not yet connected the question goes to the device, exactly once, and its
    // answer is passed on.
    d.fake.connect_ready = 0;
    link_record *waiting = QXCreate0(env, &d, &ScriptedDevice::main, &error);
    links.push_back(waiting);
    EXPECT_EQ(QXReady(waiting), 0) << "the device's answer";
    EXPECT_EQ(d.fake.count(QXDEVICE_CONNECT_READY), 1);
}

TEST_F(TokenReader, TheErrorWordGatesTheGets)
{
    link_record *link = loopback();
    feed(link, {0x31, 0x40, '\n', 0x32, 0x40, '\n'});
    link->error = 11;
    EXPECT_EQ(QXGetNextRaw(link), 0x31) << "the peer closed: data may still be there";
    EXPECT_EQ(QXError(link), 11) << "success leaves the word";
    // The word is set to 25 while the second token is still unread. The get refuses because of the
    // word alone, as the 0x32 read further down shows once the word is 0.
    link->error = 25;
    EXPECT_EQ(QXGetNextRaw(link), 0);
    EXPECT_EQ(QXError(link), 25);
    EXPECT_FALSE(QXFill(link));
    link->error = 11;
    EXPECT_FALSE(QXFill(link)) << "filling refuses 11";
    link->error = 0;
    EXPECT_EQ(QXGetNextRaw(link), 0x32);

    // An unconnected link connects on its first get.
    int64_t error = 0;
    link_record *fresh = QXCreate0(env, nullptr, nullptr, &error);
    links.push_back(fresh);
    int left = -1;
    // The count answers 0 and succeeds, although the link is unconnected and the word stays at 10.
    // Only the get connects, which replaces the 10 with 25.
    EXPECT_TRUE(QXExpressionsToGet(fresh, &left));
    EXPECT_EQ(left, 0);
    EXPECT_EQ(QXError(fresh), 10) << "the count does not connect";
    EXPECT_EQ(QXGetNextRaw(fresh), 0);
    EXPECT_EQ(QXError(fresh), 25) << "connected, nothing there";
    EXPECT_EQ(QXGetNextRaw(nullptr), 0);
}

TEST_F(TokenReader, TokensInAnotherFormThanAsked)
{
    // Old-form number text reads as a text token of its kind.
    link_record *link = loopback();
    // The old number type 0x49 comes with a decimal length: "2 " and then the two characters 42.
    feed(link, cat({{0x49}, B("2 42\n"), {0x31, 0x40, '\n'}}));
    EXPECT_EQ(QXGetNext(link), 0x2B);
    EXPECT_EQ(QXGetNext(link), 0x31) << "passed over whole";

    // The text layer's byte count of a fresh atom and the characters of a
    // machine number are rewritten; the function form of an array is not
    // yet, and refuses.
    link = loopback();
    // The raw size of the first atom is 4, but its text counts as one byte, so QXBytesToGet has to
    // rewrite the token rather than return the raw size.
    feed(link, {0x2B, 0x44, 'B', '~', 0x41, '7', '\n', 0xE4, 1, 0, 0, 0, '\n', 0x41, 0x42, 0x31, 0x40, '\n'});
    int n = -1;
    ASSERT_EQ(QXGetNextRaw(link), 0x2B);
    EXPECT_TRUE(QXBytesToGet(link, &n));
    EXPECT_EQ(n, 1);
    ASSERT_EQ(QXGetNextRaw(link), 0xE4);
    int64_t left = -1;
    unsigned mask = QX_CALLER_ESCAPED;
    unsigned char text[8];
    unsigned char *cursor = text;
    // The call moves the cursor past what it wrote, so cursor - text is the length. The four bytes
    // 1, 0, 0, 0 of the machine integer come out as the text "1".
    EXPECT_EQ(QXGetCharacters_(reader(link), link->device, &link->queues, &left, &cursor, text + 8, &mask, '?'), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(text), cursor - text), "1");
    ASSERT_EQ(QXGetNextRaw(link), 0x41);
    EXPECT_FALSE(QXGetArgCount(link, &n));
    EXPECT_EQ(QXError(link), QXERR_BAD_DATA);
    ASSERT_TRUE(QXClearError(link));
    EXPECT_TRUE(QXGetRawArgCount(link, &n)) << "the raw count still reads";
    EXPECT_EQ(n, 2);
    // The earlier refusal depended on the size being unread. The raw count has just read it, so
    // the same call now succeeds.
    EXPECT_TRUE(QXGetArgCount(link, &n)) << "once its size is read";

    // A byte count once the size is read needs no rewriting.
    link = loopback();
    feed(link, {0x2B, 0x42, '1', '2', '\n'});
    // Reading the raw size first fixes it at 2. The text count then returns that number and only
    // moves the token to the text state.
    ASSERT_EQ(QXGetNextRaw(link), 0x2B);
    ASSERT_TRUE(QXRawBytesToGet(link, &n));
    EXPECT_TRUE(QXBytesToGet(link, &n));
    EXPECT_EQ(n, 2);
    EXPECT_EQ(reader(link)->token.state, QXRSTATE_TEXT_BYTES);
}

TEST_F(TokenReader, WholeDataAndViews)
{
    link_record *link = loopback();
    const bytes big = filled(5000, 9);
    feed(link, cat({{0x31, 0x43}, B("abc"), {'\n', 0x32}, B("5000 "), big, {'\n', 0x33, 0x42}, B("xy\n"),
                    {0x34, 0x41}, B("q\n")}));
    // These inner functions take the stream, device and queues separately and return an error
    // code, so 0 is success here, the reverse of the link calls used above.
    read_stream *r = reader(link);
    device_record *d = link->device;
    queue_stack *qs = &link->queues;
    int64_t type = 0;
    ASSERT_EQ(QXGetNextRawType_(r, d, qs, &type), 0);
    const void *view = nullptr;
    int64_t n = -1;
    ASSERT_EQ(QXViewData_(r, d, qs, &view, &n), 0);
    EXPECT_EQ(n, 3);
    EXPECT_EQ(std::memcmp(view, "abc", 3), 0);
    // Data that lies whole in the window is shown in place. Each view here is closed before the
    // next token is got.
    EXPECT_EQ(r->view_copy, 0) << "shown in the window";
    EXPECT_EQ(QXCloseView_(r, view), 0);

    ASSERT_EQ(QXGetNextRawType_(r, d, qs, &type), 0);
    ASSERT_EQ(QXViewData_(r, d, qs, &view, &n), 0);
    EXPECT_EQ(n, 5000);
    EXPECT_EQ(std::memcmp(view, big.data(), big.size()), 0);
    EXPECT_EQ(r->view_copy, 1) << "longer than the window: a copy";
    // Closing a copied view also resets view_copy, so the next view starts without a copy.
    EXPECT_EQ(QXCloseView_(r, view), 0);
    EXPECT_EQ(r->view_copy, 0);

    ASSERT_EQ(QXGetNextRawType_(r, d, qs, &type), 0);
    unsigned char buffer[4] = {};
    // This call reads the size field itself and reports it through n. QXGetAllTheData_ further
    // down does not, so read_token_size has to come before it.
    ASSERT_EQ(QXNoteSizeGetAllTheData_(r, d, qs, buffer, &n), 0);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buffer), 2), "xy");
    EXPECT_EQ(r->token.state, 0);

    ASSERT_EQ(QXGetNextRawType_(r, d, qs, &type), 0);
    ASSERT_EQ(read_token_size(r, d, qs), 0);
    ASSERT_EQ(QXGetAllTheData_(r, d, qs, buffer), 0);
    EXPECT_EQ(buffer[0], 'q');
    EXPECT_EQ(r->token.bytes_left, -1);
    // Asking again once the token is complete succeeds without data and does not run into the end
    // of the stream, which only the next get reports.
    EXPECT_EQ(QXGetAllTheData_(r, d, qs, buffer), 0) << "nothing more";
    EXPECT_EQ(QXGetNextRawType_(r, d, qs, &type), 25);
}

// Every byte of a valid stream flipped, bit by bit: each read succeeds or
// fails with a code, and reading goes on to the end of the bytes.
TEST_F(TokenReader, EveryFlippedBitReadsOrFails)
{
    // The stream mixes nested functions, machine numbers, text and a 70-byte atom, which is too
    // long for a one-byte length, so flipped bits hit many kinds of field.
    link_record *source = loopback();
    ASSERT_TRUE(QXPutComposite(source, 3));
    ASSERT_TRUE(put_atom(source, 0x23, B("List")));
    ASSERT_TRUE(put_atom(source, 0xE4, {1, 0, 0, 0}));
    ASSERT_TRUE(put_atom(source, 0x31, filled(70, 3)));
    ASSERT_TRUE(QXPutComposite(source, 1));
    ASSERT_TRUE(put_atom(source, 0x23, B("g")));
    ASSERT_TRUE(put_atom(source, 0xF6, filled(8, 4)));
    ASSERT_TRUE(QXEndPacket(source));
    ASSERT_TRUE(put_atom(source, 0x22, B("A~Cabc")));
    // A packed run of two 2-byte atoms and a number with a decimal length are appended by hand.
    const bytes valid = cat({unread(source), {0x50, 0x42, 0xE2, 1, 2, 3, 4, '\n', 0x2B}, B("2 42\n")});

    read_every_flipped_bit(valid, [](link_record *link, int type, int operation) {
        // Text types take the character path on odd operations and the raw path on even ones, so
        // both ways of reading meet the damaged bytes.
        if (qxtk_is_text_type(type) && (operation & 1)) {
            unsigned char text[16];
            unsigned char *cursor = text;
            int64_t left = 0;
            unsigned mask = QX_CALLER_ALL;
            QXGetCharacters_(reader(link), link->device, &link->queues, &left, &cursor, text + 16, &mask, '?');
            return;
        }
        int n = 0;
        unsigned char data[32];
        // The buffer holds 32 bytes, so a longer token such as the 70-byte one is left partly read
        // and the next get has to pass over the rest. Clearing the error after a failed read keeps
        // the word from refusing the gets that follow.
        if (!QXRawBytesToGet(link, &n) || !QXGetRawData(link, data, sizeof data, &n))
            QXClearError(link);
    });
}

} // namespace
