// Function heads, the checks and QXNextPacket through the public calls: the
// count widths, escapes matching their characters, NULL names and heads,
// compound heads, replacement of heads and symbols (never strings), what a
// failed check leaves read, and every packet head.
#include "link/text_fixture.h"

#include "link/session/error_dictionary.h"
#include "link/values/heads.h"
#include "link/tokens/token_reader.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using texttest::cps;
using tokentest::bytes;

namespace {

// Adds no members; the derived name gives these tests their own suite while TextTest supplies the
// setup.
class Heads : public texttest::TextTest {};

// Token types as QXGetNext and QXGetType answer them. They are used to see which token is current
// after a check has failed.
constexpr int kString = 0x22;
constexpr int kSymbol = 0x23;
constexpr int kFunction = 0x46;

// The next token read as a string (symbols too, without replacement).
std::string next_text(link_record *link)
{
    const char *t = nullptr;
    // A failed read turns into a text that carries the error code, so the caller's EXPECT_EQ
    // prints the cause and a failed read's pointer is never used.
    if (!QXGetString(link, &t))
        return "<error " + std::to_string(QXError(link)) + ">";
    // Copied before the release, because the characters are only borrowed from the link until
    // QXReleaseString.
    std::string s = t;
    QXReleaseString(link, t);
    return s;
}

TEST_F(Heads, ACallWithThreeArgumentsIsCheckedAndReadOn)
{
    link_record *link = loopback();
    count_atoms();
    // Four identical calls are queued, one for each way of reading a head tried below:
    // QXCheckFunction, QXCheckFunctionWithArgCount, QXTestHead and QXGetFunction. Adding another
    // way of reading needs another round here.
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(QXPutFunction(link, "CallPacket", 3));
        for (const char *arg : {"x", "y", "z"})
            ASSERT_TRUE(QXPutString(link, arg));
    }
    // Starts at a wrong value, so that the 3 below can only have been written by the check.
    int64_t n = 99;
    ASSERT_TRUE(QXCheckFunction(link, "CallPacket", &n)) << QXError(link);
    EXPECT_EQ(n, 3);
    for (const char *arg : {"x", "y", "z"})
        EXPECT_EQ(next_text(link), arg);

    // With the count: -1 takes any, the right one passes.
    n = 3;
    // n goes in as the wanted count and comes back as the count found, so a caller that reuses it
    // has to set it again before each call.
    ASSERT_TRUE(QXCheckFunctionWithArgCount(link, "CallPacket", &n));
    EXPECT_EQ(n, 3);
    // The three arguments of this call are still unread. QXNewPacket skips them and stops before
    // the next call, even though no QXEndPacket was put between the four.
    ASSERT_TRUE(QXNewPacket(link));
    int m = 99;
    ASSERT_TRUE(QXTestHead(link, "CallPacket", &m));
    EXPECT_EQ(m, 3);
    ASSERT_TRUE(QXNewPacket(link));

    // QXGetFunction hands out the head, given back by either call.
    const char *head = reinterpret_cast<const char *>(1);
    // Both outputs start with values no successful call could leave: head is a non-null dummy
    // address and m is negative.
    m = -5;
    ASSERT_TRUE(QXGetFunction(link, &head, &m));
    EXPECT_STREQ(head, "CallPacket");
    EXPECT_EQ(m, 3);
    // The head is the one atom still held. It stays alive until the caller gives it back, which
    // the drop to 0 after QXReleaseSymbol confirms.
    EXPECT_EQ(live(), 1);
    QXReleaseSymbol(link, head);
    EXPECT_EQ(live(), 0);
    EXPECT_EQ(next_text(link), "x");
    ASSERT_TRUE(QXNewPacket(link));
    EXPECT_TRUE(unread(link).empty());

    // The head pointer is cleared first, also for a NULL link.
    head = reinterpret_cast<const char *>(1);
    // head holds the dummy address again, so finding it null shows that it was cleared although
    // there was no link to read from.
    EXPECT_FALSE(QXGetFunction(nullptr, &head, &m));
    EXPECT_EQ(head, nullptr);
    EXPECT_EQ(live(), 0);
}

// The count is compared before the head is read, so a wrong count stops the check halfway through
// the function. That halfway position is what a caller has to read on from.
TEST_F(Heads, ACountMismatchLeavesTheCountAndTheHeadUnread)
{
    link_record *link = loopback();
    ASSERT_TRUE(QXPutFunction(link, "CallPacket", 3));
    ASSERT_TRUE(QXPutString(link, "a"));
    // Asks for 2 where 3 were put. The check fails with error 3 and still overwrites n with the
    // real count, so the caller can learn what was there.
    int64_t n = 2;
    EXPECT_FALSE(QXCheckFunctionWithArgCount(link, "CallPacket", &n));
    EXPECT_EQ(QXError(link), 3);
    EXPECT_EQ(n, 3);
    // The error has to be cleared before reading on, since a link with an error set can refuse the
    // next call.
    ASSERT_TRUE(QXClearError(link));
    // The function token and its count are read; the head is next.
    EXPECT_EQ(QXGetNext(link), kSymbol);
    EXPECT_EQ(next_text(link), "CallPacket");
    EXPECT_EQ(next_text(link), "a");
}

TEST_F(Heads, AFailedCheckLeavesWhatItReadRead)
{
    link_record *link = loopback();
    ASSERT_TRUE(QXPutFunction(link, "Other", 1));
    ASSERT_TRUE(QXPutString(link, "arg"));
    ASSERT_TRUE(QXPutSymbol(link, "sym"));
    ASSERT_TRUE(QXPutString(link, "str"));
    ASSERT_TRUE(QXPutString(link, "last"));

    int64_t n = 0;
    // The count is taken before the names are compared, so n becomes 1 although the head is Other
    // and the check fails.
    EXPECT_FALSE(QXCheckFunction(link, "CallPacket", &n));
    EXPECT_EQ(QXError(link), 3);
    EXPECT_EQ(n, 1);
    ASSERT_TRUE(QXClearError(link));
    EXPECT_EQ(next_text(link), "arg") << "the head was read whole";

    // "sy" is only the beginning of "sym". The compare covers the whole length, so a prefix fails,
    // and the symbol is used up all the same.
    EXPECT_FALSE(QXCheckSymbol(link, "sy"));
    ASSERT_TRUE(QXClearError(link));
    // A check of the wrong type reads no further than the type.
    EXPECT_FALSE(QXCheckSymbol(link, "str"));
    EXPECT_EQ(QXError(link), 3);
    ASSERT_TRUE(QXClearError(link));
    // The string is still the current token after the failed symbol check, so it can be checked
    // again as a string without being put twice.
    EXPECT_EQ(QXGetType(link), kString);
    // Here the type fits and only the text differs, so the token is consumed. That is why the next
    // check already meets "last".
    EXPECT_FALSE(QXCheckString(link, "strx"));
    ASSERT_TRUE(QXClearError(link));
    EXPECT_TRUE(QXCheckString(link, "last"));
    EXPECT_TRUE(unread(link).empty());
}

TEST_F(Heads, EscapesMatchTheirCharactersEitherWay)
{
    // One comparison: the code points put on the link, the name handed to the checks with its
    // escapes still spelled out, and whether the two should match.
    struct Case {
        cps sent;
        const char *name;
        bool equal;
    };
    // Octal escapes are worked out by value: 141 is 97, the letter a, 351 is 0xE9 and 164 is the
    // letter t. A character above FFFF is named by its surrogate pair: 1F600 less 10000 is F600,
    // whose upper ten bits 3D and lower ten bits 200 give D83D and DE00.
    const Case cases[] = {
        {texttest::from_ascii("aab"), "aab", true},
        {texttest::from_ascii("aab"), "a\\141b", true},    // octal for a plain character
        {texttest::from_ascii("aab"), "\\:0061ab", true},  // colon escape
        {texttest::from_ascii("aab"), "a\\142b", false},
        {{'x', 0xE9}, "x\\351", true},                     // as the reader writes it
        {{'x', 0xE9}, "x\\:00E9", true},                   // another escape of the same character
        {{'x', 0x20AC, 'y'}, "x\\:20ACy", true},
        {{'x', 0x20AC, 'y'}, "x\\:20ADy", false},
        {{'x', 0x20AC}, "x\\:20ACy", false},
        {{'k', 0x1F600}, "k\\:D83D\\:DE00", true},
        {texttest::from_ascii("a\\b"), "a\\\\b", true},
        {texttest::from_ascii("a\\b"), "a\\b", false},     // an invalid escape matches nothing
        {texttest::from_ascii("ab"), "abc", false},
        {texttest::from_ascii("abc"), "ab", false},
        {{}, "", true},
        {{}, "a", false},
        {texttest::from_ascii("CallPacket"), "CallPacke\\164", true},
    };
    link_record *link = loopback();
    count_atoms();
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.equal ? " equal" : " differs"));
        // The same text goes out three times, as a symbol, as a string and as the head of a
        // function without arguments, in the order the three checks below read it. QXPutComposite
        // opens the function because its head follows as UTF-32 text and not as a C string.
        ASSERT_TRUE(texttest::put_text(link, QX_CALLER_UTF32, c.sent, true));
        ASSERT_TRUE(texttest::put_text(link, QX_CALLER_UTF32, c.sent, false));
        ASSERT_TRUE(QXPutComposite(link, 0));
        ASSERT_TRUE(texttest::put_text(link, QX_CALLER_UTF32, c.sent, true));
        EXPECT_EQ(QXCheckSymbol(link, c.name), c.equal ? 1 : 0);
        EXPECT_EQ(QXError(link), c.equal ? 0 : 3);
        // Needed after each check, because the rows that are meant to differ leave error 3 behind
        // and would spoil the next check.
        ASSERT_TRUE(QXClearError(link));
        EXPECT_EQ(QXCheckString(link, c.name), c.equal ? 1 : 0);
        ASSERT_TRUE(QXClearError(link));
        // The count must come back as 0 even in the rows whose name differs, since it is read
        // ahead of the head.
        int64_t n = -1;
        EXPECT_EQ(QXCheckFunction(link, c.name, &n), c.equal ? 1 : 0);
        EXPECT_EQ(n, 0);
        ASSERT_TRUE(QXClearError(link));
        EXPECT_TRUE(unread(link).empty()) << "each check read its token whole";
    }
    EXPECT_EQ(live(), 0);

    // The compare itself, where a backslash may stand anywhere.
    char text[16] = "a\\\\b\0\0";
    // Octal 134 is the backslash, so these six characters and the four in text both spell a,
    // backslash, b: one side by number, the other by a doubled backslash. The lengths given, 4 and
    // name + 6, leave out the terminators.
    const char *name = "a\\134b";
    EXPECT_EQ(qxhead_text_equals(text, 4, name, name + 6), 1);
    EXPECT_STREQ(text, "a\\\\b") << "the text is restored";
}

// Runs through the odd inputs on one link in sequence, so each part has to leave the queue empty
// for the next one to start at its own token.
TEST_F(Heads, NamesAndHeadsThatAreMissingOrCompound)
{
    link_record *link = loopback();
    // A NULL head is List.
    ASSERT_TRUE(QXPutFunction(link, nullptr, 2));
    const char *head = nullptr;
    int n = 0;
    ASSERT_TRUE(QXGetFunction(link, &head, &n));
    EXPECT_STREQ(head, "List");
    EXPECT_EQ(n, 2);
    QXDisownSymbol(link, head);
    // Two arguments were announced but none has been put yet, so nothing follows the head.
    EXPECT_EQ(unread(link), (bytes{}));

    // A NULL name in the exported checks: 3, and nothing is read.
    ASSERT_TRUE(QXPutFunction(link, "f", 1));
    ASSERT_TRUE(QXPutString(link, "s"));
    // A snapshot of the unread bytes. Comparing it after all five refused calls shows that none of
    // them moved the read position.
    const bytes before = unread(link);
    int64_t count = 7;
    EXPECT_FALSE(QXCheckFunction(link, nullptr, &count));
    EXPECT_EQ(QXError(link), 3);
    // The refused check still writes its count, replacing the 7 with -1, so a caller cannot
    // mistake an old value for a real one.
    EXPECT_EQ(count, -1);
    ASSERT_TRUE(QXClearError(link));
    count = -1;
    EXPECT_FALSE(QXCheckFunctionWithArgCount(link, nullptr, &count));
    ASSERT_TRUE(QXClearError(link));
    n = 7;
    EXPECT_FALSE(QXTestHead(link, nullptr, &n));
    ASSERT_TRUE(QXClearError(link));
    EXPECT_FALSE(QXCheckSymbol(link, nullptr));
    ASSERT_TRUE(QXClearError(link));
    EXPECT_FALSE(QXCheckString(link, nullptr));
    EXPECT_EQ(QXError(link), 3);
    ASSERT_TRUE(QXClearError(link));
    EXPECT_EQ(unread(link), before) << "nothing read";

    // The stream form with no name takes any symbol head and reads past it.
    int64_t got = 0;
    // This form returns an error code, so 0 means success, where the public calls return 1. The
    // two null pointers stand for the start and end of the name.
    ASSERT_EQ(QXCheckFunction_(&env->core->pool, reader(link), link->device, &link->queues, nullptr, nullptr, &got,
                               link->symbols),
              0);
    EXPECT_EQ(got, 1);
    EXPECT_EQ(next_text(link), "s");

    // A head that is itself a function: QXGetFunction reads the outer count
    // and stops at the inner function.
    ASSERT_TRUE(QXPutComposite(link, 1));
    // The composite just opened takes one argument and gets its head from the next expression, so
    // g[] becomes the head and the whole reads g[]["arg"].
    ASSERT_TRUE(QXPutFunction(link, "g", 0));
    ASSERT_TRUE(QXPutString(link, "arg"));
    head = reinterpret_cast<const char *>(1);
    n = 0;
    EXPECT_FALSE(QXGetFunction(link, &head, &n));
    EXPECT_EQ(QXError(link), 3);
    EXPECT_EQ(head, nullptr);
    // The outer count was read before the head turned out not to be a symbol, so n holds it even
    // though the call failed.
    EXPECT_EQ(n, 1);
    ASSERT_TRUE(QXClearError(link));
    EXPECT_EQ(QXGetType(link), kFunction) << "the inner function is the current token";
    int inner = -1;
    // Reading goes on from the inner function token: its count, then its head g, and then the
    // argument of the outer function.
    ASSERT_TRUE(QXGetArgCount(link, &inner));
    EXPECT_EQ(inner, 0);
    EXPECT_EQ(next_text(link), "g");
    EXPECT_EQ(next_text(link), "arg");

    // QXTestHead on a string: 3, and the count -1.
    ASSERT_TRUE(QXPutString(link, "CallPacket"));
    n = 5;
    EXPECT_FALSE(QXTestHead(link, "CallPacket", &n));
    EXPECT_EQ(QXError(link), 3);
    EXPECT_EQ(n, -1);
    ASSERT_TRUE(QXClearError(link));
    // ...but a refused entry leaves the count alone.
    ASSERT_TRUE(QXPutFunction(link, "CallPacket", 1));
    // An error that is already set makes QXTestHead return before it touches its outputs, so n
    // keeps the 5 and the link keeps 25. The string case above got past the entry and so had its
    // count overwritten.
    QXSetError(link, 25);
    n = 5;
    EXPECT_FALSE(QXTestHead(link, "CallPacket", &n));
    EXPECT_EQ(n, 5);
    EXPECT_EQ(QXError(link), 25);
}

// Follows one replacement pair in both directions. Local names become wire names when put, and
// wire names become local ones before they are compared or handed out.
TEST_F(Heads, HeadsAndSymbolsAreReplacedStringsAreNot)
{
    link_record *link = loopback();
    // The lengths 3 and 4 are passed along with the names Loc and Wire.
    ASSERT_EQ(QXSetSymbolReplacement(link, "Loc", 3, "Wire", 4), 0);
    count_atoms();
    // Put: the head goes out as the wire name.
    ASSERT_TRUE(QXPutFunction(link, "Loc`f", 1));
    ASSERT_TRUE(QXPutString(link, "Loc`s"));
    // Building the wire name must leave no atom behind once the put has returned.
    EXPECT_EQ(live(), 0);
    stop_counting();
    // The expected bytes come from puts that already use the wire name for the head, while the
    // string keeps its Loc prefix on both sides.
    const bytes want = wire_of([](link_record *l) {
        QXPutFunction(l, "Wire`f", 1);
        QXPutString(l, "Loc`s");
    });
    EXPECT_EQ(unread(link), want);
    count_atoms();

    // Get and check: the wire name comes back as the local one.
    const char *head = nullptr;
    ASSERT_TRUE(QXGetFunction(link, &head, nullptr));
    EXPECT_STREQ(head, "Loc`f");
    QXReleaseSymbol(link, head);
    EXPECT_TRUE(QXCheckString(link, "Loc`s"));

    // Both directions at once: the local name is put and checked, and the caller never meets the
    // wire name.
    ASSERT_TRUE(QXPutFunction(link, "Loc`f", 0));
    int64_t n = -1;
    EXPECT_TRUE(QXCheckFunction(link, "Loc`f", &n)) << QXError(link);
    // Written as the wire name by a peer without the pair.
    feed(link, want);
    n = 1;
    EXPECT_TRUE(QXCheckFunctionWithArgCount(link, "Loc`f", &n));
    EXPECT_TRUE(QXCheckString(link, "Loc`s"));
    // Three equal texts, one for each check below: a symbol that is replaced, a string that is
    // not, and a symbol compared with the wire name.
    feed(link, wire_of([](link_record *l) {
        QXPutSymbol(l, "Wire`x");
        QXPutString(l, "Wire`x");
        QXPutSymbol(l, "Wire`x");
    }));
    EXPECT_TRUE(QXCheckSymbol(link, "Loc`x"));
    EXPECT_FALSE(QXCheckString(link, "Loc`x")) << "strings are never replaced";
    ASSERT_TRUE(QXClearError(link));
    // The symbol has already become Loc`x when it is compared, so the very name that was sent no
    // longer matches.
    EXPECT_FALSE(QXCheckSymbol(link, "Wire`x")) << "the wire name is not the local one";
    EXPECT_EQ(live(), 0);
}

// Calls the functions with a stream, a device and queues in place of a link, as code below the
// public calls would. Each returns 0 for success and an error code otherwise.
TEST_F(Heads, TheStreamFormsWorkOnTheirOwn)
{
    link_record *link = loopback();
    ASSERT_EQ(QXSetSymbolReplacement(link, "Loc", 3, "Wire", 4), 0);
    ASSERT_EQ(QXPutFunction_(writer(link), link->device, link->queues.bottom, "Loc`h", 2, link->symbols), 0);
    // A null name is sent as List here too, and the null last argument means that no replacement
    // table is applied.
    ASSERT_EQ(QXPutFunction_(writer(link), link->device, link->queues.bottom, nullptr, 0, nullptr), 0);
    const char *head = nullptr;
    int64_t n = 0;
    ASSERT_EQ(QXGetFunction_(&env->core->pool, reader(link), link->device, &link->queues, &head, &n, link,
                             link->symbols),
              0);
    EXPECT_STREQ(head, "Loc`h");
    EXPECT_EQ(n, 2);
    QXDisownSymbol(link, head);
    // The name is passed as a start and an end pointer; name + 4 is just past the last letter of
    // List.
    const char *name = "List";
    EXPECT_EQ(QXCheckFunction_(&env->core->pool, reader(link), link->device, &link->queues, name, name + 4, &n,
                               nullptr),
              0);
    EXPECT_EQ(n, 0);
    // No stream: an error code, the outputs cleared.
    head = reinterpret_cast<const char *>(1);
    // Set to a wrong value so that the -1 further down must have been written by a call that had
    // no stream to read.
    n = 9;
    EXPECT_NE(QXGetFunction_(&env->core->pool, nullptr, link->device, &link->queues, &head, &n, link, nullptr), 0);
    EXPECT_EQ(head, nullptr);
    EXPECT_NE(QXCheckFunction_(&env->core->pool, nullptr, link->device, &link->queues, name, name + 4, &n, nullptr),
              0);
    EXPECT_EQ(n, -1);
    EXPECT_NE(QXPutFunction_(nullptr, link->device, link->queues.bottom, "f", 0, nullptr), 0);
}

TEST_F(Heads, NoMemoryForAHeadHandsNothingOut)
{
    // Long enough that the head needs more than one allocation. The wire form has 62 characters
    // and the local form 72, because LongerLocal takes the place of W.
    const std::string long_head = "W`" + std::string(60, 'h');
    int failures = 0;
    // Each round makes a later allocation fail. Once fail_at passes the number the call needs, the
    // call succeeds, and both outcomes are checked by the same body.
    for (int64_t fail_at = 1; fail_at <= 6; ++fail_at) {
        SCOPED_TRACE(fail_at);
        // A fresh link for each round, so the error and the half-read head of a failed round
        // cannot reach the next one.
        link_record *link = loopback();
        ASSERT_TRUE(QXPutFunction(link, long_head.c_str(), 0));
        ASSERT_EQ(QXSetSymbolReplacement(link, "LongerLocal", 11, "W", 1), 0);
        count_atoms();
        testsupport::reset_alloc(fail_at, true);
        const char *head = reinterpret_cast<const char *>(1);
        const int ok = QXGetFunction(link, &head, nullptr);
        // Failing is switched off before the checks, whose own strings need memory as well.
        testsupport::alloc_stats().fail_at = 0; // the counts stay
        if (ok) {
            EXPECT_EQ(std::string(head), "LongerLocal`" + std::string(60, 'h'));
            QXReleaseSymbol(link, head);
        } else {
            EXPECT_EQ(QXError(link), 8);
            EXPECT_EQ(head, nullptr);
            ++failures;
        }
        // Holds on both paths: after success the head was released just above, and after a failure
        // the call itself must have given back what it took.
        EXPECT_EQ(live(), 0);
        stop_counting();
        close(link);
    }
    EXPECT_GE(failures, 2) << "the first atom and its regrowth both failed in turn";
}

TEST_F(Heads, TheErrorWordGatesHeadsAsItGatesTexts)
{
    const bytes call = wire_of([](link_record *l) {
        QXPutFunction(l, "CallPacket", 1);
        QXPutString(l, "a");
        QXEndPacket(l);
    });
    // 11: the peer closed, what is buffered is still checked and read.
    tokentest::ScriptedDevice &closed = device();
    // Two whole packets are buffered, one for the separate checks and one for QXNextPacket.
    const bytes two = tokentest::cat({call, call});
    closed.fake.input.assign(two.begin(), two.end());
    link_record *gone = on_device(closed);
    // Set directly on the record to put the link in the closed state without having the device act
    // it out.
    gone->error = 11;
    int64_t n = 0;
    ASSERT_TRUE(QXCheckFunction(gone, "CallPacket", &n));
    EXPECT_EQ(n, 1);
    EXPECT_TRUE(QXCheckString(gone, "a"));
    ASSERT_TRUE(QXNewPacket(gone));
    EXPECT_EQ(QXNextPacket(gone), 7);
    // The code is still 11 after the successful reads, so they neither cleared it nor replaced it.
    EXPECT_EQ(QXError(gone), 11);

    // 10: a put of a head connects first; a device that refuses keeps 10.
    tokentest::ScriptedDevice &d = device();
    link_record *link = unconnected(d);
    ASSERT_NE(link, nullptr);
    // Two refusals are queued because two calls try to connect: the put and then the symbol check.
    // The count of 2 below confirms that each made one attempt.
    d.fake.answer(QXDEVICE_CONNECT, 41);
    d.fake.answer(QXDEVICE_CONNECT, 41);
    EXPECT_FALSE(QXPutFunction(link, "f", 0));
    EXPECT_EQ(QXError(link), 10);
    EXPECT_FALSE(QXCheckSymbol(link, "f"));
    EXPECT_EQ(d.fake.count(QXDEVICE_CONNECT), 2);
    // The input now holds the greeting that completes the connection, followed by one packet, so
    // the same put succeeds and the packet can be read right after it.
    d.fake.input = texttest::own_greeting(env) + std::string(call.begin(), call.end());
    ASSERT_TRUE(QXPutFunction(link, "f", 0)) << QXError(link);
    EXPECT_EQ(QXNextPacket(link), 7);
    EXPECT_TRUE(QXCheckString(link, "a"));
}

// ---- QXNextPacket -----------------------------------------------------------------------------

TEST_F(Heads, NextPacketGivesTheCodeOfEveryHead)
{
    link_record *link = loopback();
    count_atoms();
    // The table ends at a row whose name is null.
    for (const dict_row *row = packet_table; row->name; ++row) {
        SCOPED_TRACE(row->name);
        ASSERT_TRUE(QXPutFunction(link, row->name, 1));
        ASSERT_TRUE(QXPutString(link, "argument"));
        ASSERT_TRUE(QXEndPacket(link));
        EXPECT_EQ(QXNextPacket(link), row->code) << QXError(link);
        EXPECT_EQ(QXError(link), 0);
        EXPECT_EQ(next_text(link), "argument") << "the arguments are left to the caller";
        ASSERT_TRUE(QXNewPacket(link));
    }
    EXPECT_EQ(live(), 0) << "every head was given back";

    struct Row {
        const char *head;
        int code;
    };
    // These codes are written out by hand. The loop above takes its expectations from the table
    // and would follow a wrong code there, while these rows would not. They also show two names
    // sharing one code, as Enter and EnterTextPacket share 14.
    for (const Row &r : {Row{"Enter", 14}, Row{"EnterTextPacket", 14}, Row{"SyntaxPacket", 10},
                         Row{"ErrorPacket", 10}, Row{"CallPacket", 7}}) {
        ASSERT_TRUE(QXPutFunction(link, r.head, 0));
        ASSERT_TRUE(QXEndPacket(link));
        EXPECT_EQ(QXNextPacket(link), r.code) << r.head;
        ASSERT_TRUE(QXNewPacket(link));
    }
}

TEST_F(Heads, NextPacketRefusesUnknownHeadsAndUnreadData)
{
    // Near misses of a known head: different case, one letter too many, and only the first part.
    // Heads are matched exactly and in full.
    for (const char *head : {"callpacket", "CallPacketX", "Call", "Unknown", ""}) {
        SCOPED_TRACE(head);
        // Every head gets its own link, because a refused one leaves error 23 set.
        link_record *link = loopback();
        count_atoms();
        ASSERT_TRUE(QXPutFunction(link, head, 0));
        ASSERT_TRUE(QXEndPacket(link));
        EXPECT_EQ(QXNextPacket(link), 0);
        EXPECT_EQ(QXError(link), 23);
        EXPECT_EQ(live(), 0);
        stop_counting();
        close(link);
    }

    // Part of a packet read: 22, and what is left stays to be read.
    link_record *link = loopback();
    ASSERT_TRUE(QXPutFunction(link, "CallPacket", 2));
    ASSERT_TRUE(QXPutString(link, "one"));
    ASSERT_TRUE(QXPutString(link, "two"));
    ASSERT_TRUE(QXEndPacket(link));
    ASSERT_EQ(QXNextPacket(link), 7);
    EXPECT_EQ(next_text(link), "one");
    // "two" is still unread, so QXNextPacket refuses with 22 instead of skipping it. QXNewPacket
    // is the call that drops the rest.
    EXPECT_EQ(QXNextPacket(link), 0);
    EXPECT_EQ(QXError(link), 22);
    ASSERT_TRUE(QXClearError(link));
    EXPECT_EQ(next_text(link), "two");

    // Not a function: QXGetFunction's 3; a NULL link: 0.
    link_record *other = loopback();
    // A bare string with the text of a packet name is no packet, because a packet has to be a
    // function.
    ASSERT_TRUE(QXPutString(other, "CallPacket"));
    ASSERT_TRUE(QXEndPacket(other));
    EXPECT_EQ(QXNextPacket(other), 0);
    EXPECT_EQ(QXError(other), 3);
    EXPECT_EQ(QXNextPacket(nullptr), 0);
}

} // namespace
