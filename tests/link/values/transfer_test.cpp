/*
 * Exercises moving tokens between links: one expression at a time, all that a loopback link holds,
 * aligning a duplicate with its original, and dropping received input. A typical test puts tokens
 * on a source link, runs the transfer, and then reads the destination back as strings or compares
 * its raw bytes. The features given to loopback() decide which token forms a destination accepts,
 * so one source can arrive in different forms that must still read back alike. Reading back
 * consumes the tokens while looking at the raw bytes does not, so a test needing both takes the
 * raw bytes first. Source and destination carry separate error codes, and failure tests check
 * both.
 */
#include "link/values/transfer.h"

#include "link/env/environment.h"
#include "link/session/link_record.h"
#include "link/tokens/token_reader.h"
#include "link/tokens/token_writer.h"

#include "text/coder.h"
#include "text/encoding.h"

#include "link/token_fixture.h"
#include "tests/link/values/transfer_features.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using tokentest::bytes;
using tokentest::hex;

using namespace transfertest;

// A caller's text in one encoding: its units as bytes and its characters.
struct CallerText {
    // One of the QX_CALLER_ values; it tells QXPutCharacters_ how to read the units.
    unsigned bit;
    std::string units;
    // Counted in characters, not bytes: "ab\xc3\xa9" is 4 bytes but 3 characters.
    int64_t characters;
};

std::string units16(const std::u16string &s) { return std::string(reinterpret_cast<const char *>(s.data()), s.size() * 2); }
std::string units32(const std::u32string &s) { return std::string(reinterpret_cast<const char *>(s.data()), s.size() * 4); }

// The put helpers return void so that they can use ASSERT macros. A failed ASSERT leaves just the
// helper, and the test body that called it goes on.
class Transfer : public tokentest::TokenTest {
protected:
    // A text token put in pieces of the caller's encoding.
    static void put_text(link_record *link, int type, const CallerText &text)
    {
        // The type has to be announced before any characters; a return of 0 from QXPutCharacters_
        // means success, while QXPutType returns true.
        ASSERT_TRUE(QXPutType(link, type));
        ASSERT_EQ(QXPutCharacters_(writer(link), link->device, link->queues.bottom, 0, text.units.data(),
                                   text.units.data() + text.units.size(), text.characters, text.bit),
                  0);
    }
    static void put_utf8(link_record *link, int type, const std::string &text)
    {
        // The put needs the number of code points, which differs from the size as soon as the text
        // leaves ASCII, so it is counted here rather than taken from size().
        int64_t points = 0;
        QXCountUnicodePointsInUTF8String(reinterpret_cast<const unsigned char *>(text.data()),
                                         static_cast<int64_t>(text.size()), &points);
        put_text(link, type, {QX_CALLER_UTF8, text, points});
    }
    static void put_raw(link_record *link, int type, const std::string &data)
    {
        ASSERT_TRUE(QXPutType(link, type));
        // The size is announced before the data and must match it. For empty data the announced
        // size of 0 already completes the token, so no data call follows.
        ASSERT_TRUE(QXPutRawSize(link, static_cast<int>(data.size())));
        if (!data.empty()) {
            ASSERT_TRUE(QXPutRawData(link, reinterpret_cast<const unsigned char *>(data.data()),
                                     static_cast<int>(data.size())));
        }
    }
    // f[1, "a", g[2.5]], the numbers as number text.
    static void put_example(link_record *link)
    {
        // The count covers the arguments but not the head: 3 is followed by four expressions,
        // namely f, 1, "a" and g[2.5]. Likewise the 1 for g is followed by its head and one
        // number.
        ASSERT_TRUE(QXPutComposite(link, 3));
        put_utf8(link, 0x23, "f");
        put_utf8(link, 0x2B, "1");
        put_utf8(link, 0x22, "a");
        ASSERT_TRUE(QXPutComposite(link, 1));
        put_utf8(link, 0x23, "g");
        put_utf8(link, 0x2A, "2.5");
    }
    static const std::vector<std::string> &example()
    {
        // What tokens() gives for put_example: the first character is the type itself, such as
        // 0x46 for F or 0x2B for +, and the rest is the count or text. Keep the two in step.
        static const std::vector<std::string> tokens = {"F3", "#f", "+1", "\"a", "F1", "#g", "*2.5"};
        return tokens;
    }

    // The rest of the current text token as UTF-8.
    static std::string text_of(link_record *link)
    {
        std::string out;
        // The bound turns a getter that never reports the end into a failed comparison instead of
        // a hanging test.
        for (int rounds = 0; rounds < 100000; ++rounds) {
            unsigned char buffer[200];
            unsigned char *cursor = buffer;
            // The position, the amount left and the mask are passed by address, so every round
            // starts them afresh.
            int64_t left = 0;
            unsigned mask = QX_CALLER_UTF8;
            const int64_t code = QXGetCharacters_(reader(link), link->device, &link->queues, &left, &cursor,
                                                  buffer + sizeof buffer, &mask, '?');
            // The code goes into the returned text, so that a failure shows up in the caller's
            // comparison together with what was read before it.
            if (code != 0)
                return out + "<error " + std::to_string(code) + ">";
            out.append(reinterpret_cast<char *>(buffer), static_cast<size_t>(cursor - buffer));
            // Nothing left means the token is complete. A text of 3000 bytes needs at least 15
            // rounds through the 200-byte buffer.
            if (left == 0)
                return out;
        }
        return out + "<no end>";
    }

    // Every token the link holds, as the reader sees them: the filtered
    // type, then the argument count, the text as UTF-8 or the raw data.
    static std::vector<std::string> tokens(link_record *link)
    {
        std::vector<std::string> out;
        // Stops when no further token is ready, which keeps a read on an empty link from being
        // tried.
        while (QXReady(link) == 1) {
            const int type = QXGetNext(link);
            if (type == 0) {
                out.push_back("<error " + std::to_string(QXError(link)) + ">");
                // Without leaving here a link that stays in error but still reports ready would
                // loop for ever.
                break;
            }
            std::string token(1, static_cast<char>(type));
            if (type == 0x46) {
                // A count that cannot be read shows as "F-1", which no expected list contains.
                int n = -1;
                if (!QXGetArgCount(link, &n))
                    n = -1;
                token += std::to_string(n);
            } else if (type == 0x22 || type == 0x23 || type == 0x2A || type == 0x2B) {
                token += text_of(link);
            } else {
                // The size is asked for first, as it fixes how large the receiving string must be.
                int n = 0;
                QXRawBytesToGet(link, &n);
                std::string data(static_cast<size_t>(n), '\0');
                int got = 0;
                if (n > 0)
                    QXGetRawData(link, reinterpret_cast<unsigned char *>(data.data()), n, &got);
                else
                    QXBytesToGet(link, &got);
                // Cut to the bytes really delivered, so a short read appears as a shorter token
                // and not as padding zeros. An empty token is left as its type character alone,
                // such as "?".
                token += data.substr(0, static_cast<size_t>(got));
            }
            out.push_back(token);
        }
        return out;
    }

    // What a link has written, flushed into its own queue, with nothing
    // consumed.
    static std::string wire(link_record *link)
    {
        // Built from iterators and not from a C string, so zero bytes within the tokens are kept.
        const bytes b = unread(link);
        return std::string(b.begin(), b.end());
    }
};

TEST_F(Transfer, NestedFunctionReadsBackTokenForTokenBetweenFeatures)
{
    const std::string destinations[] = {"", kAll, kAllDecimal, kEscapedOnly, kUtf16Only, kBytesAndEscaped};
    for (const std::string &features : destinations) {
        SCOPED_TRACE(features);
        link_record *source = loopback();
        // The source is opened the same way in every round; just the destination's features
        // change, and the tokens read back must not.
        link_record *destination = loopback(features);
        put_example(source);
        put_utf8(source, 0x23, "next"); // a second expression stays behind
        ASSERT_TRUE(QXTransferExpression(destination, source)) << QXError(source) << " " << QXError(destination);
        EXPECT_EQ(QXError(source), 0);
        EXPECT_EQ(QXError(destination), 0);
        EXPECT_EQ(tokens(destination), example());
        EXPECT_EQ(tokens(source), std::vector<std::string>{"#next"});
        close(source);
        close(destination);
    }
}

TEST_F(Transfer, TheEngineCopiesExactlyTheExpressionsAskedFor)
{
    // The count of what is left goes 1, 4 after f's token, and 0 after 2.5:
    // the engine stops there, before the next expression.
    link_record *source = loopback();
    link_record *destination = loopback(kAllDecimal);
    put_example(source);
    put_raw(source, 0x31, "x");
    put_raw(source, 0x32, "yz");
    // The engine is called directly below, so the puts are flushed into the source's queue by
    // hand. Other tests call QXTransferExpression on puts that were not flushed.
    ASSERT_TRUE(QXFlush(source));
    read_stream *r = reader(source);
    // The last argument is the number of expressions to copy. Each token takes one off the count
    // and a function adds its arguments plus its head: 1 becomes 1 - 1 + 4 = 4 at F3, then f, 1
    // and "a" bring it to 1, F1 makes it 2, and g and 2.5 bring it to 0.
    EXPECT_EQ(QXTransferExpression_(writer(destination), destination->device, destination->queues.bottom, r,
                                    source->device, &source->queues, 1),
              0);
    EXPECT_EQ(r->expressions_left, 0);
    EXPECT_EQ(tokens(destination), example());
    // Two expressions in one call: the count starts at 2 and each raw token takes one off.
    EXPECT_EQ(QXTransferExpression_(writer(destination), destination->device, destination->queues.bottom, r,
                                    source->device, &source->queues, 2),
              0);
    EXPECT_EQ(tokens(destination), (std::vector<std::string>{"1x", "2yz"}));
    // The source is empty by now, so a call that tried to read in spite of the 0 would have
    // nothing to find.
    EXPECT_EQ(QXTransferExpression_(writer(destination), destination->device, destination->queues.bottom, r,
                                    source->device, &source->queues, 0),
              0)
        << "nothing asked, nothing read";
}

TEST_F(Transfer, AStringLongerThanTheTextBufferArrivesAsOneToken)
{
    std::string text;
    // Each run of seven characters is one é and six letters, 8 bytes in all, so the loop ends at
    // exactly 3000 bytes and 2625 characters. Mixed widths keep byte and character counts apart
    // and let a piece boundary fall inside a character.
    for (int i = 0; text.size() < 3000; ++i)
        text += (i % 7 == 0) ? "\xc3\xa9" : std::string(1, static_cast<char>('a' + i % 26)); // é among letters
    struct Case {
        std::string source, destination;
        unsigned caller;
    };
    const Case cases[] = {
        {"", "", QX_CALLER_UTF8},              // UTF-8 pieces
        {"", kEscapedOnly, QX_CALLER_UTF8},    // gathered escapes
        {"", kUtf16Only, QX_CALLER_UTF8},      // UTF-16 pieces
        {kEscapedOnly, kAll, QX_CALLER_UTF8},  // escaped text announced, then copied in pieces
        {kEscapedOnly, kEscapedOnly, QX_CALLER_UTF8},
        {"", kOldOnly, QX_CALLER_UTF8},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.source + " -> " + c.destination);
        link_record *source = loopback(c.source);
        link_record *destination = loopback(c.destination);
        put_utf8(source, 0x22, text);
        ASSERT_TRUE(QXTransferExpression(destination, source)) << QXError(source) << " " << QXError(destination);
        // One token: the same bytes as the same string put on the
        // destination's kind of link directly.
        link_record *direct = loopback(c.destination);
        // Serves as the reference: comparing raw bytes catches a wrong length or a token split in
        // two, which reading the text back might hide.
        put_utf8(direct, 0x22, text);
        const std::string sent = wire(destination);
        EXPECT_EQ(sent, wire(direct));
        // The newline ends the text token; it has to come after the last piece.
        EXPECT_EQ(sent.back(), '\n');
        EXPECT_EQ(tokens(destination), std::vector<std::string>{"\"" + text});
        close(source);
        close(destination);
        close(direct);
    }
}

TEST_F(Transfer, UnicodeTextReachesAnEscapedOnlyDestinationAsEscapedText)
{
    // Characters of 1, 2, 3, 4 and 1 bytes in UTF-8, 5 characters in 11 bytes. The fourth lies
    // beyond 16 bits, so its escape differs from that of the others.
    const std::string text = "x\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80y"; // x é € 😀 y
    link_record *source = loopback();
    link_record *destination = loopback(kEscapedOnly);
    put_utf8(source, 0x22, text);
    ASSERT_TRUE(QXTransferExpression(destination, source)) << QXError(source) << " " << QXError(destination);
    const std::string sent = wire(destination);
    // Guards the fixed indexes below, which look at the first three bytes.
    ASSERT_GE(sent.size(), 4u);
    EXPECT_EQ(sent[0], '"');
    // After the length: the letter of escaped text.
    const size_t letter = (static_cast<unsigned char>(sent[1]) & 0x40) ? 2 : sent.find(' ') + 1;
    EXPECT_EQ(sent[letter], 'A') << hex(bytes(sent.begin(), sent.end()));
    for (char ch : sent)
        EXPECT_LT(static_cast<unsigned char>(ch), 0x80) << "7-bit text only";
    link_record *direct = loopback(kEscapedOnly);
    put_utf8(direct, 0x22, text);
    EXPECT_EQ(hex(bytes(sent.begin(), sent.end())), hex(unread(direct)));
    EXPECT_EQ(tokens(destination), std::vector<std::string>{"\"" + text});
}

// The gathering of escaped text grows through the reader's memory stack;
// when that fails the transfer fails with 8 on the source, leaking nothing.
void *no_memory(void *, uint64_t, int64_t) { return nullptr; }

TEST_F(Transfer, EscapesThatCannotBeGatheredFailWithNoMemory)
{
    std::string text;
    // 1000 characters, whose escapes outgrow the engine's own buffer and force an allocation;
    // "short" below needs none.
    while (text.size() < 2000)
        text += "\xc3\xa9"; // é: several escape bytes each
    link_record *source = loopback();
    link_record *destination = loopback(kEscapedOnly);
    put_utf8(source, 0x22, text);
    put_utf8(source, 0x22, "short"); // fits the engine's own buffer
    auto *r = reader(source);
    // A copy of the whole structure, put back before the second transfer. Just allocate is
    // replaced, so the other members keep working during the failure.
    const stream_memory_stack memory = r->memory;
    r->memory.allocate = no_memory;
    EXPECT_FALSE(QXTransferExpression(destination, source));
    // The memory belongs to the reader, so the code lands on the source and the destination stays
    // without error.
    EXPECT_EQ(QXError(source), QXERR_NO_MEMORY);
    EXPECT_EQ(QXError(destination), 0);
    // The rest of that token is passed over; the next one is copied.
    r->memory = memory;
    QXClearError(source);
    // Moves from the failed token to the next one and announces it. The transfer that follows must
    // therefore copy a token whose type has already been read, and copy it whole.
    ASSERT_EQ(QXGetNextRaw(source), 0x22);
    EXPECT_TRUE(QXTransferExpression(destination, source)) << QXError(source) << " " << QXError(destination);
    EXPECT_EQ(tokens(destination), std::vector<std::string>{"\"short"});
}

TEST_F(Transfer, EveryCallerEncodingReachesADestinationOfOldStringsOnly)
{
    // The same three characters in each encoding, except that the escaped case is plain "abc". The
    // bytes differ widely, 3 for QX_CALLER_BYTES against 12 for UTF-32, while the character count
    // stays 3.
    const CallerText texts[] = {
        {QX_CALLER_ESCAPED, "abc", 3},
        {QX_CALLER_BYTES, "ab\xe9", 3},
        {QX_CALLER_UCS2, units16(u"ab\u00e9"), 3},
        {QX_CALLER_UTF8, "ab\xc3\xa9", 3},
        {QX_CALLER_UTF16, units16(u"ab\u00e9"), 3},
        {QX_CALLER_UTF32, units32(U"ab\u00e9"), 3},
    };
    const std::string expected = (std::string)"\"" + "ab\xc3\xa9";
    for (const std::string &destination_features : {kOldOnly, tokentest::with_formats("")}) {
        for (const CallerText &t : texts) {
            SCOPED_TRACE(std::to_string(t.bit) + " to '" + destination_features + "'");
            link_record *source = loopback();
            link_record *destination = loopback(destination_features);
            put_text(source, 0x22, t);
            ASSERT_TRUE(QXTransferExpression(destination, source)) << QXError(source) << " " << QXError(destination);
            const std::string sent = wire(destination);
            ASSERT_FALSE(sent.empty());
            // Checked on the raw bytes, because tokens() reports the old and the new form alike
            // with a quote.
            EXPECT_EQ(sent[0], 'S') << "the old form";
            const std::string text = t.bit == QX_CALLER_ESCAPED ? "\"abc" : expected;
            EXPECT_EQ(tokens(destination), std::vector<std::string>{text});
            close(source);
            close(destination);
        }
    }
}

TEST_F(Transfer, OldStringTokensAreCopiedAsTheyAreOrAsNewText)
{
    for (const std::string &destination_features : {kOldOnly, kAll, kEscapedOnly}) {
        SCOPED_TRACE(destination_features);
        link_record *source = loopback(kOldOnly);
        link_record *destination = loopback(destination_features);
        put_utf8(source, 0x22, "old \xc3\xa9");
        put_utf8(source, 0x23, "sym");
        // Taken before the transfers, which consume the source's tokens.
        const std::string on_source = wire(source);
        ASSERT_EQ(on_source[0], 'S');
        ASSERT_TRUE(QXTransferExpression(destination, source));
        ASSERT_TRUE(QXTransferExpression(destination, source));
        const std::string sent = wire(destination);
        // A destination of the same kind must receive identical bytes. The others get a rewritten
        // token, so just its first byte is checked here and the text is left to the comparison
        // below.
        if (destination_features == kOldOnly)
            EXPECT_EQ(hex(bytes(sent.begin(), sent.end())), hex(bytes(on_source.begin(), on_source.end())))
                << "copied raw";
        else
            EXPECT_EQ(sent[0], '"') << "a new-form string";
        EXPECT_EQ(tokens(destination), (std::vector<std::string>{"\"old \xc3\xa9", "#sym"}));
        close(source);
        close(destination);
    }
}

TEST_F(Transfer, EmptyTextAndRawTokensAreCompleteOnBothSides)
{
    link_record *source = loopback();
    link_record *destination = loopback(kAllDecimal);
    // One argument, so h[""] is the first expression; the two raw tokens after it are expressions
    // of their own. That makes three transfers for five tokens.
    ASSERT_TRUE(QXPutComposite(source, 1));
    put_utf8(source, 0x23, "h");
    put_utf8(source, 0x22, "");
    put_raw(source, 0x3F, "");
    // Long enough to test raw data moved in bulk, next to the empty raw token before it.
    put_raw(source, 0x30, std::string(2500, 'r'));
    ASSERT_TRUE(QXTransferExpression(destination, source)) << QXError(source) << " " << QXError(destination);
    ASSERT_TRUE(QXTransferExpression(destination, source)) << QXError(source) << " " << QXError(destination);
    ASSERT_TRUE(QXTransferExpression(destination, source)) << QXError(source) << " " << QXError(destination);
    EXPECT_EQ(tokens(destination), (std::vector<std::string>{"F1", "#h", "\"", "?", "0" + std::string(2500, 'r')}));
    EXPECT_EQ(QXReady(source), 0);
    // The writer is between tokens: a new token goes on.
    put_raw(destination, 0x31, "z");
    EXPECT_EQ(tokens(destination), std::vector<std::string>{"1z"});
}

TEST_F(Transfer, MachineNumbersReachTheDestinationInAFormItAccepts)
{
    const int32_t i = 42;
    const double d = 2.5;
    struct Case {
        const char *name;
        int code;
        std::string value;  // the value's bytes in the source's code
        std::string features;
        bool as_is;         // the destination takes the code itself
        std::string text;   // otherwise the token it reads
    };
    // The bytes as this machine stores them, 4 for the integer and 8 for the double; the source's
    // code promises exactly that layout.
    const std::string i_bytes(reinterpret_cast<const char *>(&i), 4);
    const std::string d_bytes(reinterpret_cast<const char *>(&d), 8);
    // With these features the destination takes codes 0xE4 and 0xF6 unchanged. With kAll the same
    // numbers have to be turned into number text, "+42" and "*2.5".
    const std::string machines = std::string("VeloTrix 4 -textid 'Feb 23 2011, 18:22:53' -formats 1 2 3 4 5 6 7") +
                                 " -tokens 100,118 -decoders 65536";
    const Case cases[] = {
        {"int, accepted", 0xE4, i_bytes, machines, true, ""},
        {"double, accepted", 0xF6, d_bytes, machines, true, ""},
        {"int, as text", 0xE4, i_bytes, kAll, false, "+42"},
        {"double, as text", 0xF6, d_bytes, kAll, false, "*2.5"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        link_record *source = loopback();
        link_record *destination = loopback(c.features);
        write_stream *w = writer(source);
        // The calls ending in an underscore work on the write stream itself and return 0 for
        // success, the reverse of the link calls that return true.
        ASSERT_EQ(QXPutType_(w, c.code), 0);
        ASSERT_EQ(QXPutRawSize_(w, static_cast<int64_t>(c.value.size())), 0);
        ASSERT_EQ(QXPutRawData_(w, source->device, source->queues.bottom, c.value.data(),
                                static_cast<int64_t>(c.value.size())),
                  0);
        put_raw(source, 0x31, "next");
        ASSERT_TRUE(QXTransferExpression(destination, source)) << QXError(source) << " " << QXError(destination);
        const std::string sent = wire(destination);
        if (c.as_is) {
            // The value follows the code byte directly, without a length between them, so one byte
            // more than the value is the least that can be compared.
            ASSERT_GE(sent.size(), c.value.size() + 1);
            EXPECT_EQ(static_cast<unsigned char>(sent[0]), c.code);
            EXPECT_EQ(sent.substr(1, c.value.size()), c.value);
        } else {
            EXPECT_EQ(tokens(destination), std::vector<std::string>{c.text});
        }
        EXPECT_EQ(tokens(source), std::vector<std::string>{"1next"}) << "exactly the number was read";
        close(source);
        close(destination);
    }
}

TEST_F(Transfer, ANullDestinationPassesOverOneExpression)
{
    link_record *source = loopback();
    put_example(source);
    put_raw(source, 0x31, "kept");
    // Without a destination the call still succeeds and reads all seven tokens of the example,
    // leaving the raw token behind it.
    EXPECT_TRUE(QXTransferExpression(nullptr, source));
    EXPECT_EQ(tokens(source), std::vector<std::string>{"1kept"});
    EXPECT_FALSE(QXTransferExpression(nullptr, source)) << "nothing left";
    // An empty source ends the call with an error instead of waiting for input.
    EXPECT_EQ(QXError(source), QXERR_ABORTED);
    EXPECT_FALSE(QXTransferExpression(nullptr, nullptr));
}

TEST_F(Transfer, ALoopbackLinkCopiesAnExpressionOntoItself)
{
    link_record *link = loopback();
    put_example(link);
    // The expression must be in the queue before the copy is written behind it. The transfer stops
    // by counting expressions, not by emptying the source, or it would go on to read its own
    // output.
    ASSERT_TRUE(QXFlush(link));
    ASSERT_TRUE(QXTransferExpression(link, link)) << QXError(link);
    EXPECT_EQ(tokens(link), example()) << "read once, written once more";
}

TEST_F(Transfer, ErrorsArePlacedOnTheLinkWhoseSideFailed)
{
    struct Case {
        const char *name;
        // Tokens spelled out byte by byte: {'1', 0x41, 'x', '\n'} is type 1, a length of 1 in the
        // one-byte form, the data and the closing newline.
        bytes source_bytes;             // fed to the source's reader
        int announce;                   // a type left announced on the destination, or 0
        int64_t source_error, destination_error;
    };
    const Case cases[] = {
        {"array token without its heads", {'A', 0x42, 0x41, 0x42}, 0, QXERR_BAD_DATA, 0},
        {"array data token", {'D', 0x41, 'x', '\n'}, 0, QXERR_INTERNAL, 0},
        {"bad length", {'1', '9', '!'}, 0, QXERR_BAD_DATA, 0},
        {"nothing there", {}, 0, QXERR_ABORTED, 0},
        {"writer out of sequence", {'1', 0x41, 'x', '\n'}, 0x32, 0, QXERR_PUT_SEQUENCE},
        // A peer's argument count that the reader saturates at the largest
        // 64-bit value: no room among the expressions still to copy.
        {"argument count beyond counting", tokentest::cat({tokentest::B("F99999999999999999999 "),
                                                           tokentest::B("#DA~Ax\n#DA~Ay\n")}),
         0, QXERR_BAD_DATA, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        link_record *source = loopback();
        link_record *destination = loopback();
        feed(source, c.source_bytes);
        // Announcing a type and nothing more leaves the writer inside a token, so it refuses the
        // one the transfer wants to begin.
        if (c.announce) {
            ASSERT_TRUE(QXPutType(destination, c.announce));
        }
        EXPECT_FALSE(QXTransferExpression(destination, source));
        // In each case one side carries the code and the other must stay at 0, which shows that
        // the failure was not copied across.
        EXPECT_EQ(QXError(source), c.source_error);
        EXPECT_EQ(QXError(destination), c.destination_error);
        close(source);
        close(destination);
    }

    // Onto itself: the reader's code when there is one, else the writer's.
    link_record *self = loopback();
    feed(self, {'D', 0x41, 'x', '\n'});
    EXPECT_FALSE(QXTransferExpression(self, self));
    EXPECT_EQ(QXError(self), QXERR_INTERNAL);
    QXClearError(self);
    transfer_errors(self, self); // nothing new: nothing changes
    EXPECT_EQ(QXError(self), QXERR_INTERNAL) << "the stream's code stays until the next transfer";

    // A source the read side refuses is left as it was.
    link_record *lost = loopback();
    link_record *destination = loopback();
    // A good token is waiting, so the refusal comes from the error set below and not from a lack
    // of input.
    put_raw(lost, 0x31, "x");
    lost->error = QXERR_LOST;
    EXPECT_FALSE(QXTransferExpression(destination, lost));
    EXPECT_EQ(QXError(lost), QXERR_LOST);
    EXPECT_EQ(QXError(destination), 0);
}

TEST_F(Transfer, TransferToTheEndMovesThreePutsAndCounts)
{
    for (const std::string &features : {std::string(""), kAllDecimal, kEscapedOnly}) {
        SCOPED_TRACE(features);
        link_record *source = loopback();
        link_record *destination = loopback(features);
        put_example(source);
        put_raw(source, 0x31, "two");
        put_utf8(source, 0x22, "three");
        ASSERT_TRUE(QXEndPacket(source));
        // A global counter that other tests also raise, so just the difference from here on is
        // meaningful.
        const uint64_t before = tecounter;
        EXPECT_TRUE(QXTransferToEndOfLoopbackLink(destination, source)) << QXError(destination);
        EXPECT_EQ(tecounter, before + 1);
        EXPECT_EQ(QXReady(source), 0) << "nothing left on the source";
        // A copy of the shared example, since the list behind example() must not change between
        // rounds.
        std::vector<std::string> expected = example();
        expected.push_back("1two");
        expected.push_back("\"three");
        EXPECT_EQ(tokens(destination), expected);
        // Both go on from there.
        put_raw(source, 0x31, "again");
        // With one token waiting this moves it as the longer-named call does and also counts once.
        EXPECT_TRUE(QXTransfer0(destination, source));
        EXPECT_EQ(tecounter, before + 2);
        EXPECT_EQ(tokens(destination), std::vector<std::string>{"1again"});
        close(source);
        close(destination);
    }
}

TEST_F(Transfer, TransferToTheEndFromTheMiddleOfAToken)
{
    // The destination stands in the same token as the source's reader: the
    // rest of the token and what follows it are moved.
    link_record *source = loopback();
    link_record *destination = loopback();
    put_raw(source, 0x31, "abcdef");
    put_raw(source, 0x32, "next");
    ASSERT_EQ(QXGetNextRaw(source), 0x31);
    int n = 0;
    ASSERT_TRUE(QXRawBytesToGet(source, &n));
    ASSERT_EQ(n, 6);
    unsigned char two[2];
    // Two of the six bytes are read, so the reader now stands before "cdef".
    ASSERT_TRUE(QXGetRawData(source, two, 2, &n));
    // Brings the writer to the very same place: same type, same size of 6, same two bytes already
    // put. The transfer then supplies the last four and goes on with the next token.
    ASSERT_TRUE(QXPutType(destination, 0x31));
    ASSERT_TRUE(QXPutRawSize(destination, 6));
    ASSERT_TRUE(QXPutRawData(destination, two, 2));
    EXPECT_TRUE(QXTransferToEndOfLoopbackLink(destination, source)) << QXError(destination);
    EXPECT_EQ(tokens(destination), (std::vector<std::string>{"1abcdef", "2next"}));

    // A destination in another token does not agree: 5, nothing moved.
    link_record *other = loopback();
    put_raw(source, 0x31, "abc");
    ASSERT_EQ(QXGetNextRaw(source), 0x31);
    ASSERT_TRUE(QXRawBytesToGet(source, &n));
    // The source is inside a token of type 0x31 and this destination inside one of type 0x33, so
    // the remaining bytes have no place to go.
    ASSERT_TRUE(QXPutType(other, 0x33));
    EXPECT_FALSE(QXTransferToEndOfLoopbackLink(other, source));
    EXPECT_EQ(QXError(other), QXERR_PUT_SEQUENCE);
    EXPECT_EQ(QXError(source), 0);
    unsigned char rest[3];
    EXPECT_TRUE(QXGetRawData(source, rest, 3, &n)) << "the source reads on";
    EXPECT_EQ(std::string(reinterpret_cast<char *>(rest), 3), "abc");
}

TEST_F(Transfer, TransferToTheEndOntoADeviceAndWithoutDestination)
{
    tokentest::ScriptedDevice &d = device();
    link_record *destination = on_device(d);
    link_record *source = loopback();
    put_raw(source, 0x31, "dev");
    // The bytes as they stand on the source; the device must end up with the same ones.
    const std::string expected = wire(source);
    EXPECT_TRUE(QXTransferToEndOfLoopbackLink(destination, source));
    QXFlush(destination);
    EXPECT_EQ(d.fake.written, expected);

    // Read after the first transfer, so the difference of 2 below covers the call without a
    // destination and the failing one without a source.
    const uint64_t before = tecounter;
    put_raw(source, 0x31, "dropped");
    ASSERT_TRUE(QXFlush(source)); // received: in the link's queue
    EXPECT_TRUE(QXTransferToEndOfLoopbackLink(nullptr, source));
    EXPECT_EQ(QXReady(source), 0);
    EXPECT_FALSE(QXTransferToEndOfLoopbackLink(destination, nullptr));
    EXPECT_EQ(tecounter, before + 2) << "every call counts";
}

TEST_F(Transfer, AlignMovesADuplicateToWhereTheOtherReads)
{
    link_record *link = loopback();
    put_raw(link, 0x31, "one");
    put_raw(link, 0x32, "two");
    put_raw(link, 0x33, "three");
    // The tokens must be received before the link is duplicated, so that both links hold the same
    // three.
    ASSERT_TRUE(QXFlush(link));
    int64_t error = -1;
    link_record *copy = QXDuplicateLink(link, nullptr, &error);
    ASSERT_NE(copy, nullptr);
    // QXDuplicateLink made this one, not loopback(), so it is added to the fixture's list by hand.
    links.push_back(copy);
    ASSERT_EQ(QXGetNextRaw(link), 0x31);
    int n = 0;
    ASSERT_TRUE(QXRawBytesToGet(link, &n));
    unsigned char part[1];
    ASSERT_TRUE(QXGetRawData(link, part, 1, &n)); // in the middle of "one"

    // Not copies of one link, or a word set: 0 and nothing moves.
    link_record *stranger = loopback();
    put_raw(stranger, 0x39, "s");
    EXPECT_FALSE(QXAlign(copy, stranger));
    EXPECT_FALSE(QXAlign(stranger, link));
    EXPECT_FALSE(QXAlign(nullptr, link));
    EXPECT_FALSE(QXAlign(copy, nullptr));
    // Set and cleared directly on the record; otherwise the two links would qualify, so the error
    // alone causes the refusal.
    link->error = 11;
    EXPECT_FALSE(QXAlign(copy, link));
    link->error = 0;
    // The refused calls consumed nothing: the stranger's token is still whole.
    EXPECT_EQ(tokens(stranger), std::vector<std::string>{"9s"});

    // The copy has read nothing so far, so it has to skip the "o" and land inside the first token,
    // ready to deliver "ne".
    EXPECT_TRUE(QXAlign(copy, link));
    unsigned char rest[2];
    ASSERT_TRUE(QXGetRawData(copy, rest, 2, &n));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(rest), 2), "ne");
    EXPECT_EQ(tokens(copy), (std::vector<std::string>{"2two", "3three"}));
    // Reading the copy to its end must not move the original, as each link keeps its own position.
    EXPECT_TRUE(QXGetRawData(link, rest, 2, &n)) << "the other reads on where it was";
    EXPECT_EQ(std::string(reinterpret_cast<char *>(rest), 2), "ne");
}

TEST_F(Transfer, ResetToEndDropsWhatWasReceived)
{
    link_record *link = loopback();
    put_example(link);
    // The read also brings the unflushed puts into the queue; otherwise they would outlast the
    // reset, as "late" does below.
    ASSERT_EQ(QXGetNext(link), 0x46); // the reader in the middle of an expression
    EXPECT_TRUE(QXResetToEnd(link));
    EXPECT_EQ(QXReady(link), 0);
    EXPECT_EQ(QXError(link), 0);
    // Shows that the reset also ended the expression left open: the new token is read as a fresh
    // start and not as part of f.
    put_raw(link, 0x31, "fresh");
    EXPECT_EQ(tokens(link), std::vector<std::string>{"1fresh"});
    put_raw(link, 0x31, "more");
    // Without the flush "more" would still be waiting as output and would not be dropped.
    ASSERT_TRUE(QXFlush(link));
    EXPECT_TRUE(QXForwardReset(link));
    EXPECT_EQ(QXReady(link), 0);
    // Output still in the window has not been received: it comes after.
    put_raw(link, 0x31, "late");
    EXPECT_TRUE(QXResetToEnd(link));
    EXPECT_EQ(tokens(link), std::vector<std::string>{"1late"});
    EXPECT_FALSE(QXResetToEnd(nullptr));
    link->error = QXERR_LOST;
    // Just the error word is checked here: the reset must not clear it.
    QXResetToEnd(link);
    EXPECT_EQ(QXError(link), QXERR_LOST) << "a lost link stays lost";
}

} // namespace
