/*
 * Checks the argument-string functions and the link option parser through their results, using
 * exact strings, positions, counts and bit masks. The helpers join and split wrap the two
 * directions of quoting, so one test can feed what join writes straight back into split. The
 * parser tests go through bound_tables, which must be paired with option_tables_end, and mostly
 * through parse_link, which gathers the outputs in a LinkArgs. Tests that need their own
 * destinations copy a shared option table into a local array and bind rows there, leaving the
 * shared table unbound. Many buffers and outputs start from odd fill values, so that a write that
 * is missing or goes too far shows up.
 */
#include "link/env/argv_strings.h"
#include "link/env/option_tables.h"
#include "link/velotrix.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// Owns a vector of C strings built from std::strings, NULL-terminated.
struct Argv {
    // The pointers aim into these strings, so storage must not change after construction, and a
    // copied Argv would still point at the strings of the one it came from.
    std::vector<std::string> storage;
    std::vector<char *> pointers;
    explicit Argv(std::vector<std::string> words) : storage(std::move(words))
    {
        for (auto &w : storage)
            pointers.push_back(w.data());
        // The NULL is not part of argc(), which counts storage; a test that overwrites an entry of
        // pointers therefore leaves argc() as it was.
        pointers.push_back(nullptr);
    }
    int64_t argc() const { return static_cast<int64_t>(storage.size()); }
    char **argv() { return pointers.data(); }
};

// Writes the words as one line through QXPrintArgv and returns the text up to the end it reports.
// The value returned by the call goes to not_fitting when the caller asks for it; zero means
// everything fitted.
std::string join(std::vector<std::string> words, int64_t size = 4096, int64_t *not_fitting = nullptr)
{
    Argv a(std::move(words));
    // Filled with a byte that is not NUL, so the check on *end passes only if the call itself
    // wrote the terminator.
    std::string buffer(static_cast<size_t>(size), '\x7f');
    // Goes in as the limit, one past the last byte, and comes back pointing at the terminating
    // NUL.
    char *end = buffer.data() + size;
    char **cursor = a.argv();
    int64_t r = QXPrintArgv(buffer.data(), &end, &cursor, a.argv() + a.argc());
    if (not_fitting)
        *not_fitting = r;
    // The cursor has to pass all the words, which also holds for an empty list, where it starts at
    // the end.
    EXPECT_EQ(cursor, a.argv() + a.argc());
    EXPECT_EQ(*end, '\0');
    return std::string(buffer.data(), end);
}

// Splits with the default separators and copies the words into std::string, so the result outlives
// the local buffers. Words beyond capacity are missing from the result.
std::vector<std::string> split(const std::string &text, int64_t capacity = 64)
{
    // Removing quotes and escapes never lengthens the text, and each separator leaves room for a
    // word's NUL, so the text's length plus one is enough.
    std::vector<char> buffer(text.size() + 1);
    std::vector<char *> argv(static_cast<size_t>(capacity) + 1, nullptr);
    int64_t n = QXStringToArgv(text.c_str(), buffer.data(), argv.data(), capacity);
    std::vector<std::string> words;
    for (int64_t i = 0; i < n; ++i)
        words.emplace_back(argv[static_cast<size_t>(i)]);
    return words;
}

// ---- Joining and splitting ------------------------------------------------

TEST(ArgvStrings, EachWordIsQuotedByTheCharactersItHolds)
{
    // A word without special characters stays bare. A blank, backslash, double quote or \xB6
    // brings single quotes, as does the empty word, which would otherwise vanish. A single quote
    // brings double quotes instead, but when a double quote, backslash, \xB6 or newline stands
    // beside it, each special character gets a backslash.
    struct Case {
        std::string word, written;
    } cases[] = {
        {"plain", "plain"},
        {"", "''"},
        {"a b", "'a b'"},
        {"tab\there", "'tab\there'"},
        {"back\\slash", "'back\\slash'"},
        {"say \"hi\"", "'say \"hi\"'"},
        {"\xB6x", "'\xB6x'"},
        {"it's", "\"it's\""},
        {"it's a\tword", "\"it's a\tword\""},
        {"a'b\"c", "a\\'b\\\"c"},
        {"a' \\", "a\\'\\ \\\\"},
        {"'\xB6\n", "\\'\\\xB6\\\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.word);
        EXPECT_EQ(join({c.word}), c.written);
        // The written form must also read back as exactly one word, which ties the quoting rules
        // to those of the splitter.
        std::vector<std::string> back = split(c.written);
        ASSERT_EQ(back.size(), 1u);
        EXPECT_EQ(back[0], c.word);
    }
}

TEST(ArgvStrings, JoinSeparatesWordsWithSingleBlanks)
{
    EXPECT_EQ(join({"plain", "", "it's", "a'b\"c", "x y"}), "plain '' \"it's\" a\\'b\\\"c 'x y'");
    EXPECT_EQ(join({}), "");
    char buffer[32];
    // The returned pointer is at the NUL: 'a b' with its quotes takes five characters.
    EXPECT_EQ(qxas__arg_to_string("a b", buffer), buffer + 5);
    EXPECT_STREQ(buffer, "'a b'");
}

TEST(ArgvStrings, SplitDropsQuotesAndEscapes)
{
    // Quotes may open and close inside a word, so a'b c'd is the one word "ab cd". A backslash is
    // literal within single quotes but escapes a double quote within double quotes. Outside
    // quotes, backslash and \xB6 both escape the next character. A backslash at the very end
    // stays, and an unclosed quote runs to the end of the text.
    struct Case {
        std::string text;
        std::vector<std::string> words;
    } cases[] = {
        {"a 'b c' x\\y", {"a", "b c", "xy"}},
        {"  \t lead\n\rtrail \v\f", {"lead", "trail"}},
        {"a'b c'd", {"ab cd"}},
        {"\"it's\" 'say \"x\"'", {"it's", "say \"x\""}},
        {"\"a\\\"b\" 'c\\d'", {"a\"b", "c\\d"}},
        {"\xB6 x \xB6\xB6", {" x", "\xB6"}},
        {"end\\", {"end\\"}},
        {"'' \"\" x", {"", "", "x"}},
        {"'open quote", {"open quote"}},
        {"a\\ b", {"a b"}},
        {"", {}},
        {" \t ", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(split(c.text), c.words);
    }
}

TEST(ArgvStrings, SplitInPlaceAndWithOwnSeparators)
{
    // One array serves as source and destination, which works because the output never gets ahead
    // of the input. The run ",," acts as a single separator, so it yields no empty word.
    char text[] = "one,'two three',,four\\,five";
    char *argv[8];
    int64_t n = qxas__string_to_argv_sep(text, text, argv, 8, ",");
    ASSERT_EQ(n, 3);
    EXPECT_STREQ(argv[0], "one");
    EXPECT_STREQ(argv[1], "two three");
    EXPECT_STREQ(argv[2], "four,five");
    // With room left in the vector, a NULL follows the last word.
    EXPECT_EQ(argv[3], nullptr);

    char blanks[] = "a   b";
    n = qxas__string_to_argv(blanks, blanks, argv, 8);
    ASSERT_EQ(n, 2);
    EXPECT_STREQ(argv[0], "a");
    EXPECT_STREQ(argv[1], "b");

    // A null separator set selects the default blanks; a given set replaces them, so the blank no
    // longer separates when the set is ",".
    EXPECT_TRUE(is_separator(' ', nullptr));
    EXPECT_TRUE(is_separator('\r', nullptr));
    EXPECT_FALSE(is_separator(',', nullptr));
    EXPECT_TRUE(is_separator(',', ","));
    EXPECT_TRUE(is_separator('\0', ","));
    EXPECT_FALSE(is_separator(' ', ","));
}

TEST(ArgvStrings, WordsBeyondTheVectorAreCountedNotStored)
{
    std::string text;
    for (int i = 0; i < 40; ++i)
        text += "w" + std::to_string(i) + " ";
    std::vector<char> words(text.size() + 1, '\x7f');
    char *argv[33];
    char sentinel[] = "sentinel";
    // Marks the slot just past the 32 offered, to show whether the call writes there.
    argv[32] = sentinel;
    EXPECT_EQ(QXStringToArgv(text.c_str(), words.data(), argv, 32), 32);
    EXPECT_STREQ(argv[31], "w31");
    EXPECT_EQ(argv[32], sentinel) << "no NULL after a full vector";

    const char *cursor = text.c_str();
    char *word_cursor = words.data();
    char **end = argv + 32;
    // The return value is the number of words that found no slot, here 40 - 32 = 8, while the text
    // cursor still moves to the end of the text.
    EXPECT_EQ(QXScanString(argv, &end, &cursor, &word_cursor), 8);
    EXPECT_EQ(end, argv + 32);
    EXPECT_EQ(*cursor, '\0');
    // The words not stored were not copied either.
    EXPECT_EQ(word_cursor, argv[31] + 4);
    EXPECT_EQ(*word_cursor, '\x7f');
}

TEST(ArgvStrings, ScanStringReportsBadArguments)
{
    char words[16];
    char *word_cursor = words;
    char *argv[4];
    char **end = argv + 4;
    const char *text = "a b";
    // A null vector or a null word buffer is an error, -1, whereas a null text counts as an empty
    // one and gives zero words.
    EXPECT_EQ(QXScanString(nullptr, &end, &text, &word_cursor), -1);
    char *no_buffer = nullptr;
    EXPECT_EQ(QXScanString(argv, &end, &text, &no_buffer), -1);
    const char *no_text = nullptr;
    // Set to something other than NULL, so that the check below proves the call stored the
    // terminator itself.
    argv[0] = words;
    EXPECT_EQ(QXScanString(argv, &end, &no_text, &word_cursor), 0);
    EXPECT_EQ(end, argv);
    EXPECT_EQ(argv[0], nullptr);
    EXPECT_EQ(QXStringToArgv(nullptr, words, argv, 4), 0);
    EXPECT_EQ(QXStringToArgv("x", words, argv, 0), 0);
}

TEST(ArgvStrings, JoinIntoATooSmallBuffer)
{
    // "abc 'd e' fgh" needs 14 bytes with its NUL.
    int64_t left_out = 0;
    // 3 + 1 + 5 + 1 + 3 characters and the NUL make 14, so this size fits exactly.
    EXPECT_EQ(join({"abc", "d e", "fgh"}, 14, &left_out), "abc 'd e' fgh");
    EXPECT_EQ(left_out, 0);

    Argv a({"abc", "d e", "fgh"});
    char buffer[9];
    std::memset(buffer, '#', sizeof buffer);
    char *end = buffer + sizeof buffer;
    char **cursor = a.argv();
    int64_t missing = -1;
    // Returns the number of words left out. After "abc", the blank and 'd e' would bring the text
    // to 9 characters and need a tenth byte for the NUL, so both remaining words are dropped, yet
    // the cursor still passes them.
    EXPECT_EQ(qxas__argv_to_string0_(buffer, &end, &cursor, a.argv() + 3, &missing), 2);
    EXPECT_STREQ(buffer, "abc");
    EXPECT_EQ(end, buffer + 3);
    EXPECT_EQ(cursor, a.argv() + 3);
    // The last argument receives how many more bytes the full line would have needed: 14 - 9 = 5.
    EXPECT_EQ(missing, 14 - 9);
    // Nothing was written after the first word that did not fit.
    EXPECT_EQ(buffer[4], '#');

    // A later word that would fit is still left out.
    Argv b({"abcdefgh", "x"});
    end = buffer + sizeof buffer;
    cursor = b.argv();
    // "abcdefgh" and its NUL fill the nine bytes exactly; the blank and "x" would take two more,
    // hence missing is 2.
    EXPECT_EQ(qxas__argv_to_string0_(buffer, &end, &cursor, b.argv() + 2, &missing), 1);
    EXPECT_STREQ(buffer, "abcdefgh");
    EXPECT_EQ(missing, 2);

    // Even the first word needs four bytes, so all three are left out and the buffer holds an
    // empty string.
    EXPECT_EQ(qxas__argv_to_string(buffer, 3, 3, a.argv()), 3);
    EXPECT_STREQ(buffer, "");
}

TEST(ArgvStrings, OneWordIntoATooSmallBuffer)
{
    char buffer[8];
    std::memset(buffer, '#', sizeof buffer);
    char *cursor = buffer;
    // The result is the shortfall in bytes: seven characters, two quotes and a NUL need 10, and 8
    // are there. On failure the cursor stays put, which lets the following calls reuse it.
    EXPECT_EQ(qxas__arg_to_string_("a b c d", &cursor, buffer + 8), 2); // needs 10
    EXPECT_EQ(cursor, buffer);
    EXPECT_EQ(buffer[0], '#');
    // An escaped word is cut back to the empty string.
    EXPECT_EQ(qxas__arg_to_string_("a'b\"cdef", &cursor, buffer + 8), 3); // needs 11
    EXPECT_EQ(buffer[0], '\0');
    // Seven characters and the NUL fit exactly; zero means success, and the cursor moves to the
    // NUL so that more text could follow.
    EXPECT_EQ(qxas__arg_to_string_("abcdefg", &cursor, buffer + 8), 0);
    EXPECT_EQ(cursor, buffer + 7);
}

TEST(ArgvStrings, WordPositionsWithoutCopying)
{
    const char *text = " a 'b c'd  \"e\"";
    const char *starts[2];
    int64_t lengths[2];
    // Positions refer to the raw text, so lengths include the quotes: 'b c'd spans offsets 3 to 8,
    // six characters. The third word is neither stored nor counted, since the limit is 2.
    EXPECT_EQ(qxas__string_to_pargv_sep(text, starts, lengths, 2, nullptr), 2);
    EXPECT_EQ(starts[0], text + 1);
    EXPECT_EQ(lengths[0], 1);
    EXPECT_EQ(starts[1], text + 3);
    EXPECT_EQ(lengths[1], 6);
    EXPECT_EQ(qxas__string_to_pargv_sep(nullptr, starts, lengths, 2, nullptr), 0);
}

TEST(ArgvStrings, RandomWordsSurviveAJoinAndASplit)
{
    // Holds the default separators, both quotes and both escape characters, so short random words
    // mix the quoting styles. The fixed seed makes a failure repeatable.
    const std::string alphabet = "ab '\"\\\xB6\t\n\r\v\f,x";
    std::mt19937 random(12345);
    for (int round = 0; round < 500; ++round) {
        std::vector<std::string> words(1 + random() % 5);
        // Lengths run from 0 to 5, so empty words are covered too.
        for (auto &w : words)
            for (unsigned n = random() % 6; n > 0; --n)
                w += alphabet[random() % alphabet.size()];
        std::string line = join(words);
        SCOPED_TRACE(line);
        EXPECT_EQ(split(line), words);
    }
}

TEST(ArgvStrings, CompareIgnoresCaseOfLettersOnly)
{
    EXPECT_EQ(compare_nocase("-LinkMode", "-linkmode"), 0);
    EXPECT_NE(compare_nocase("-linkmode", "-linkmod"), 0);
    // The two differ only in bit 0x20, the bit that separates upper from lower case in ASCII, so
    // folding by that bit alone would make them equal.
    EXPECT_NE(compare_nocase("[", "{"), 0); // 0x5B and 0x7B are not letters
    // Order is judged after folding; by plain ASCII codes "a" (0x61) would sort after "B" (0x42).
    EXPECT_LT(compare_nocase("a", "B"), 0);
}

// ---- Option tables and the parser -------------------------------------------

struct LinkArgs {
    const char *protocol = nullptr, *name = nullptr, *host = nullptr;
    const char *authentication = "initial-auth", *device = "initial-device";
    int64_t mode = -7, words = 0;
    // All bits start set, so a test for an exact mask also proves that the parser clears the rest.
    uint64_t recognised[2] = {~0ull, ~0ull};
    int64_t result = 0;
    // Shared, so copies of a LinkArgs keep the same strings alive at the same address; moving an
    // Argv itself could relocate short strings that live inside their std::string objects.
    std::shared_ptr<Argv> args; // the strings the results point into
};

option_tables bound_tables()
{
    option_tables t{};
    // Returns the number of link options, the same 11 that option_table_copy reports for
    // link_option_table. EXPECT is used because a gtest ASSERT cannot be used in a function that
    // returns a value.
    EXPECT_EQ(option_tables_begin(&t, qxstd_clib_allocator, qxstd_clib_deallocator), 11);
    return t;
}

// Parses with freshly bound tables, and ends them before the caller looks at the results. The
// option words are input as well as output: the parser modifies initial_words.
LinkArgs parse_link(std::vector<std::string> words, int64_t initial_words = 0)
{
    option_tables tables = bound_tables();
    LinkArgs r;
    r.args = std::make_shared<Argv>(std::move(words));
    Argv &a = *r.args;
    r.words = initial_words;
    r.result = parse_link_arguments(&tables, a.argc(), a.argv(), &r.protocol, &r.mode, &r.name, &r.host,
                                    &r.authentication, &r.device, &r.words, r.recognised);
    option_tables_end(&tables);
    return r;
}

TEST(LinkOptions, NamesModesAndWordsIgnoreCase)
{
    LinkArgs r = parse_link({"-LINKMODE", "connect", "-LinkName", "x"});
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.mode, QXMODE_CONNECT);
    EXPECT_STREQ(r.name, "x");
    EXPECT_STREQ(r.protocol, "");
    EXPECT_STREQ(r.host, "");
    EXPECT_STREQ(r.authentication, "initial-auth");
    EXPECT_STREQ(r.device, "initial-device");
    // One bit for each argument, lowest first: two options and their two values give 0xF.
    EXPECT_EQ(r.recognised[0], 0xFu);

    const char *modes[] = {"Loopback", "Launch", "ParentConnect", "Listen", "Connect", "Read", "Write", "server"};
    int64_t values[] = {1, 8, 16, 2, 4, 32, 64, 128};
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(parse_link({"-linkmode", modes[i]}).mode, values[i]) << modes[i];
}

TEST(LinkOptions, OptionWordsAndNumbers)
{
    // A number replaces the words, and in "value|mask" the mask names the old bits to keep:
    // 0x100|0x3 turns 0x2 into 0x102 but 0x30 into 0x100. Words apply from left to right, so 7
    // overrides the QXForceYield before it. One bad word refuses the whole value: with
    // "QXLocallyVisible,bogus" the initial 0x40 stays untouched.
    struct Case {
        std::string value;
        int64_t initial, expected;
        bool taken;
    } cases[] = {
        {"0x100|0x3", 0x2, 0x102, true},
        {"0x100|0x3", 0x30, 0x100, true},
        {"QXLocallyVisible,QXDontInteract", 0, 0x101, true},
        {"qxinternetvisible qxdontbrowse\tQXUseIPV4", 0x1, 0x20012, true},
        {"QXBlocking,QXNonBlocking", 0, 0, true},
        {"12", 0xFF, 12, true},
        {"0XfF", 0, 255, true},
        {"0b101|0B10", 0x2, 0x7, true},
        {"QXForceYield,7", 0, 7, true},
        {"''", 0x55, 0, true},
        {"QXLocallyVisible,bogus", 0x40, 0x40, false},
        {"12x", 3, 3, false},
        {"0x", 3, 3, false},
        {"1|2|3", 3, 3, false},
        {"0b102", 3, 3, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        LinkArgs r = parse_link({"-linkoptions", c.value}, c.initial);
        EXPECT_EQ(r.words, c.expected);
        EXPECT_EQ(r.result, 0) << "option words alone count as no link option";
        // Bit 0 is the option and bit 1 its value, so a refused value leaves only 0x1.
        EXPECT_EQ(r.recognised[0], c.taken ? 0x3u : 0x1u);
    }
}

TEST(LinkOptions, RefusedValueIsNotTaken)
{
    LinkArgs r = parse_link({"-linkmode", "Sideways", "-linkname", "n"});
    EXPECT_EQ(r.mode, 0);
    // 0xD is binary 1101: only argument 1, "Sideways", is missing.
    EXPECT_EQ(r.recognised[0], 0xDu) << "the option stays recognised, its value does not";
    EXPECT_EQ(r.result, 1);

    // An option waiting for its value at the end is taken but sets nothing.
    r = parse_link({"-linkname"});
    EXPECT_EQ(r.result, 0);
    EXPECT_STREQ(r.name, "");
    EXPECT_EQ(r.recognised[0], 0x1u);
}

TEST(LinkOptions, ModeFlagsAndDebugProtocol)
{
    // Among the mode flags the last one wins, and a flag beats -linkmode wherever it stands:
    // "-linkconnect -linkmode Read" still connects. A "debug:" prefix is dropped from the protocol
    // in either case of letters, but only with its colon. A repeated -linkprotocol takes the last
    // value.
    struct Case {
        std::vector<std::string> args;
        int64_t mode;
        const char *protocol;
    } cases[] = {
        {{"-linkmode", "Listen", "-linklaunch"}, QXMODE_LAUNCH, ""},
        {{"-linkconnect", "-linkcreate"}, QXMODE_LISTEN, ""},
        {{"-linkconnect", "-linkmode", "Read"}, QXMODE_CONNECT, ""},
        {{"-linkprotocol", "Debug:TCPIP"}, 0, "TCPIP"},
        {{"-linkprotocol", "DEBUG:"}, 0, ""},
        {{"-linkprotocol", "debugTCPIP"}, 0, "debugTCPIP"},
        {{"-linkprotocol", "Pipes", "-linkprotocol", "SharedMemory"}, 0, "SharedMemory"},
    };
    for (const Case &c : cases) {
        LinkArgs r = parse_link(c.args);
        EXPECT_EQ(r.mode, c.mode) << c.args[0];
        EXPECT_STREQ(r.protocol, c.protocol) << c.args[1];
    }
    LinkArgs r = parse_link({"-velotrix", "-linkhost", "h", "-linkauthentication", "a", "-linkdevice", "d"});
    EXPECT_EQ(r.result, 1);
    EXPECT_STREQ(r.host, "h");
    EXPECT_STREQ(r.authentication, "a");
    EXPECT_STREQ(r.device, "d");
    EXPECT_EQ(parse_link({"-velotrix"}).result, 1);
}

TEST(LinkOptions, UnboundTablesParseNothing)
{
    option_tables tables = bound_tables();
    option_tables_end(&tables);
    // Ending the tables resets the count and the pointers, so a later parse finds no options and
    // returns 0 instead of using stale rows.
    EXPECT_EQ(tables.link_option_count, 0);
    EXPECT_EQ(tables.options.table, nullptr);
    Argv a({"-linkname", "x"});
    const char *name = "kept";
    EXPECT_EQ(parse_link_arguments(&tables, a.argc(), a.argv(), nullptr, nullptr, &name, nullptr, nullptr,
                                   nullptr, nullptr, nullptr),
              0);
    EXPECT_EQ(parse_link_arguments(nullptr, a.argc(), a.argv(), nullptr, nullptr, nullptr, nullptr, nullptr,
                                   nullptr, nullptr, nullptr),
              0);
    option_tables_end(nullptr);
}

TEST(LinkOptions, TablesAreBoundForStartUp)
{
    option_tables t = bound_tables();
    // Pointer comparisons: the bound structure refers to the shared tables themselves, not to
    // copies.
    EXPECT_EQ(t.options.table, link_option_table);
    EXPECT_EQ(t.modes.table, link_mode_table);
    EXPECT_EQ(t.words.table, link_option_word_table);
    EXPECT_EQ(t.features.table, feature_option_table);
    EXPECT_EQ(t.feature_row_count, 6);
    EXPECT_EQ(t.options.allocate, qxstd_clib_allocator);
    EXPECT_EQ(link_option_table[3].sub_table, link_mode_table);
    EXPECT_EQ(link_option_table[5].sub_table, link_option_word_table);
    EXPECT_EQ(link_option_table[5].count, 0);
    // The shared row carries no destination, so a parse has to bind its results elsewhere.
    EXPECT_EQ(link_option_table[0].destination, nullptr);
    int64_t argc = 5;
    EXPECT_EQ(get_argv_from_env(&argc, nullptr), 0);
    option_tables_end(&t);
}

TEST(ParseArgv, UntakenArgumentsMoveToTheFront)
{
    option_tables t = bound_tables();
    // Eleven rows plus one more entry; the copy into 11 entries at the end of this test fails with
    // -1.
    option_entry table[12];
    ASSERT_EQ(option_table_copy(table, 12, link_option_table), 11);
    const char *name = nullptr;
    table[1].destination = &name;
    Argv a({"prog", "-linkname", "x", "-v", "-linkmode", "bogus", "tail"});
    int64_t count = 0;
    uint64_t recognised[2];
    // A count that is not negative on entry asks for the untaken arguments to be moved to the
    // front, in order and followed by NULL, and receives their number.
    EXPECT_EQ(_parse_argv(a.argc(), a.argv(), table, &count, recognised), 1);
    EXPECT_EQ(count, 4);
    EXPECT_STREQ(a.argv()[0], "prog");
    EXPECT_STREQ(a.argv()[1], "-v");
    EXPECT_STREQ(a.argv()[2], "bogus");
    EXPECT_STREQ(a.argv()[3], "tail");
    EXPECT_EQ(a.argv()[4], nullptr);
    EXPECT_STREQ(name, "x");
    // Arguments 1, 2 and 4 were taken: 0x2 + 0x4 + 0x10 = 0x16. The refused "bogus" has no bit and
    // stays in the vector.
    EXPECT_EQ(recognised[0], 0x16u);

    // A negative count leaves the vector alone; a NULL argument ends it.
    Argv b({"-linkname", "y", "z"});
    // argc() still says 3, so only the NULL can stop the parse before the third entry.
    b.pointers[2] = nullptr;
    count = -1;
    EXPECT_EQ(_parse_argv(b.argc(), b.argv(), table, &count, nullptr), 1);
    EXPECT_EQ(count, -1);
    EXPECT_STREQ(b.argv()[0], "-linkname");
    EXPECT_STREQ(name, "y");
    EXPECT_EQ(option_table_copy(table, 11, link_option_table), -1);
    option_tables_end(&t);
}

TEST(ParseArgv, ArgumentsPastTheRecognisedSet)
{
    option_entry table[12];
    ASSERT_EQ(option_table_copy(table, 12, link_option_table), 11);
    const char *name = nullptr, *host = nullptr;
    table[1].destination = &name;
    table[4].destination = &host;
    std::vector<std::string> words;
    for (int i = 0; i < 200; ++i)
        words.push_back("arg" + std::to_string(i));
    // Indexes 126 and 127 are the last two that the 128-bit set can record; 150 and 151 lie beyond
    // it but must still be parsed.
    words[126] = "-linkname";
    words[127] = "in";
    words[150] = "-linkhost";
    words[151] = "beyond";
    Argv a(words);
    uint64_t recognised[3] = {0, 0, 0x5A5A5A5A5A5A5A5Aull};
    int64_t count = 0;
    EXPECT_EQ(_parse_argv(a.argc(), a.argv(), table, &count, recognised), 1);
    EXPECT_EQ(recognised[0], 0u);
    // Arguments 126 and 127 are bits 62 and 63 of the second word.
    EXPECT_EQ(recognised[1], 0xC000000000000000ull);
    EXPECT_EQ(recognised[2], 0x5A5A5A5A5A5A5A5Aull) << "nothing written past 128 bits";
    EXPECT_STREQ(name, "in");
    EXPECT_STREQ(host, "beyond");
    EXPECT_EQ(count, 196);
    // Two arguments were removed before this one, so 149 moves to 147; after the second pair the
    // shift is four, so 152 moves to 148.
    EXPECT_STREQ(a.argv()[147], "arg149");
    EXPECT_STREQ(a.argv()[148], "arg152") << "untaken arguments past 128 are compacted too";
}

TEST(ParseArgv, LongOptionWordValues)
{
    // More than the 32 words a value is split into, and far more than any
    // fixed buffer of words: only the first 32 words apply.
    std::string value;
    for (int i = 0; i < 30; ++i)
        value += "0x0000000000000000000000000000000000000000000000000000000000000000|0xFFFFFFFF,";
    value += "QXDontInteract,QXUseIPV6,QXUseIPV4";
    LinkArgs r = parse_link({"-linkoptions", value}, 0x3);
    EXPECT_EQ(r.words, 0x10103);
    EXPECT_EQ(r.recognised[0], 0x3u);

    std::string huge(5000, '1');
    r = parse_link({"-linkoptions", huge});
    // Saturation sets all 64 bits, which reads as -1 in the signed result.
    EXPECT_EQ(r.words, -1) << "a number too large for 64 bits saturates";
}

TEST(ParseArgv, FeatureLinesBindTheirOwnCopy)
{
    option_entry table[QXOPT_FEATURE_OPTION_COUNT + 1];
    ASSERT_EQ(option_table_copy(table, QXOPT_FEATURE_OPTION_COUNT + 1, feature_option_table), 6);
    int64_t version = 0, decoders = 0;
    const char *numerics = nullptr, *tokens = nullptr, *textid = nullptr, *formats = nullptr;
    // The order must match the rows of feature_option_table, and the types too: the first and last
    // rows store 64-bit integers, the others string pointers, and void * hides a mismatch from the
    // compiler.
    void *destinations[] = {&version, &numerics, &tokens, &textid, &formats, &decoders};
    for (int i = 0; i < 6; ++i)
        table[i].destination = destinations[i];
    char line[] = "VeloTrix 4 -numericsid boxer -tokens 33,98,100 -unknown x -textid '' -formats 1,2 "
                  "-decoders 983040";
    char *words[24];
    // Split in place, so the words, and the strings the parse hands out, point into line, which
    // has to outlive them. Commas are not default separators, so "33,98,100" stays one word.
    int64_t n = qxas__string_to_argv(line, line, words, 24);
    EXPECT_EQ(parse_argv(n, words, table), 1);
    EXPECT_EQ(version, 4);
    EXPECT_EQ(decoders, 0xF0000);
    EXPECT_STREQ(numerics, "boxer");
    EXPECT_STREQ(tokens, "33,98,100");
    EXPECT_STREQ(textid, "");
    EXPECT_STREQ(formats, "1,2");
    EXPECT_EQ(feature_option_table[0].destination, nullptr) << "the shared table stays unbound";
}

TEST(ParseArgv, ParsesInSeveralThreadsAtOnce)
{
    option_tables tables = bound_tables();
    // All threads share one option_tables but pass their own destinations, so a parse that stored
    // destinations in the shared rows would mix up results between threads.
    auto worker = [&tables](int id, bool *ok) {
        std::string name = "link" + std::to_string(id);
        std::string words = std::to_string(id);
        for (int i = 0; i < 2000 && *ok; ++i) {
            Argv a({"-linkname", name, "-linkoptions", words, "-linkmode", id % 2 ? "Listen" : "Connect"});
            const char *got = nullptr;
            int64_t mode = 0, option_words = 0;
            parse_link_arguments(&tables, a.argc(), a.argv(), nullptr, &mode, &got, nullptr, nullptr, nullptr,
                                 &option_words, nullptr);
            *ok = got && name == got && option_words == id && mode == (id % 2 ? 2 : 4);
        }
    };
    bool ok[4] = {true, true, true, true};
    std::vector<std::thread> threads;
    for (int id = 0; id < 4; ++id)
        threads.emplace_back(worker, id + 1, &ok[id]);
    // Joining first makes the flags safe to read and ensures that no parse is running when the
    // tables are ended.
    for (auto &t : threads)
        t.join();
    for (bool b : ok)
        EXPECT_TRUE(b);
    option_tables_end(&tables);
}

} // namespace
