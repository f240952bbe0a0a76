// Link core, environment (start-up and end, parameters, options, dialogs, signals).
//
// Option tables and the table-driven parser of argument vectors.
#include "link/env/option_tables.h"

#include "base/bitset.h"
#include "link/env/argv_strings.h"
#include "link/values/number_text.h"

#include <cstring>

namespace {

constexpr int kMaxOptionWords = 32;
// Two 64-bit words: the size of the set that _parse_argv clears before it marks anything.
constexpr int kRecognisedBits = 128;

// Bit i of the recognised set; arguments past the set's end are parsed but
// not recorded.
void mark(uint64_t *set, int64_t i, bool taken)
{
    if (i < 0 || i >= kRecognisedBits)
        return;
    if (taken)
        QXBS__SET(static_cast<int32_t>(i), set);
    else
        QXBS__CLR(static_cast<int32_t>(i), set);
}

// The digit must also fit the base: 'f' is 15 in base 16 but -1 in base 10, and '2' is -1 in base
// 2.
int digit_value(char c, int base)
{
    int v;
    if (c >= '0' && c <= '9')
        v = c - '0';
    else if (c >= 'a' && c <= 'f')
        v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
        v = c - 'A' + 10;
    else
        return -1;
    return v < base ? v : -1;
}

// A number in decimal, in hexadecimal after 0x or 0X, or in base 2 after 0b
// or 0B, spanning exactly [s, end). Values too large saturate.
bool parse_number(const char *s, const char *end, uint64_t *out)
{
    int base = 10;
    // The length test comes first because end may be a vertical bar inside the word, not a NUL. A
    // lone "0" stays decimal.
    if (end - s >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s += 2;
    } else if (end - s >= 2 && s[0] == '0' && (s[1] == 'b' || s[1] == 'B')) {
        base = 2;
        s += 2;
    }
    // Refuses a prefix with no digits after it, such as "0x", and an empty side of a bar, as in
    // "5|".
    if (s == end)
        return false;
    uint64_t v = 0;
    for (; s < end; ++s) {
        int d = digit_value(*s, base);
        if (d < 0)
            return false;
        // Tested before multiplying, since the product itself could wrap. In base 10 with v =
        // 1844674407370955161, a digit 5 gives exactly UINT64_MAX, while a digit 6 saturates. Once
        // saturated, v stays there, but the loop runs on so that a later bad character is still
        // refused.
        if (v > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base))
            v = UINT64_MAX;
        else
            v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    }
    *out = v;
    return true;
}

// Applies one option word to the value; false when the word is none of an
// option-word row, a number, or a number, a vertical bar and a number.
bool apply_word(const char *word, const option_word_row *rows, uint64_t *value)
{
    // Names are tried before numbers, and a row changes only the bits of its mask:
    // "QXLocallyVisible" applied to 0x12 gives (0x12 & ~0x3) | 0x1 = 0x11. With rows NULL only
    // numbers are left.
    for (const option_word_row *row = rows; row && row->name; ++row)
        if (compare_nocase(word, row->name) == 0) {
            *value = (*value & ~row->mask) | row->value;
            return true;
        }
    size_t length = std::strlen(word);
    // Handled before parse_number, which would refuse a word without digits; an empty word resets
    // the value to 0.
    if (length == 0) {
        *value = 0;
        return true;
    }
    const char *end = word + length;
    const char *bar = static_cast<const char *>(std::memchr(word, '|', length));
    // Without a bar m stays 0, so a plain number replaces the whole value. With one, the second
    // number selects the old bits to keep: "0x1|0x10" applied to 0x12 gives 0x1 | (0x10 & 0x12) =
    // 0x11.
    uint64_t n = 0, m = 0;
    if (!parse_number(word, bar ? bar : end, &n))
        return false;
    if (bar && !parse_number(bar + 1, end, &m))
        return false;
    *value = n | (m & *value);
    return true;
}

// The value of an option-word option: split at commas, blanks and tabs
// into at most 32 words applied in turn. A bad word leaves the value as it
// was and the argument not taken.
bool take_option_words(const option_entry *option, const char *argument)
{
    // With no destination bound the words are still checked, so a bad one is refused just the
    // same; only the result is dropped.
    int64_t scratch = 0;
    auto *destination = static_cast<int64_t *>(option->destination ? option->destination : &scratch);
    // Words are never longer than their source, so the argument's length
    // plus one always holds them.
    size_t length = std::strlen(argument);
    char small[256];
    // Arguments up to 255 characters fit on the stack with their NUL; longer ones use the heap.
    char *buffer = length < sizeof small ? small : static_cast<char *>(qxstd_clib_allocator(length + 1));
    if (!buffer)
        return false;
    char *words[kMaxOptionWords + 1];
    int64_t n = qxas__string_to_argv_sep(argument, buffer, words, kMaxOptionWords, ", \t");
    // The words work on a local value and each sees the effect of those before it: from 0,
    // "QXLocallyVisible,QXBlocking" gives 0x1, then 0x21. The destination is written only after
    // every word has succeeded.
    uint64_t value = static_cast<uint64_t>(*destination);
    bool ok = true;
    for (int64_t i = 0; i < n && ok; ++i)
        ok = apply_word(words[i], static_cast<const option_word_row *>(option->sub_table), &value);
    // Released before the outcome is looked at, so a refused word does not leak the buffer.
    if (buffer != small)
        qxstd_clib_deallocator(buffer);
    if (ok)
        *destination = static_cast<int64_t>(value);
    return ok;
}

// The answer tells _parse_argv whether the argument was used up as a value; a refused one is not
// marked and does not change the parse result.
bool take_value(const option_entry *option, const char *argument)
{
    switch (option->kind) {
    case QXOPT_STRING:
        // The stored pointer is valid only as long as the argument string itself, so the caller
        // must keep that string while using the result.
        if (option->destination)
            *static_cast<const char **>(option->destination) = argument;
        return true;
    case QXOPT_ENUM:
        for (auto *row = static_cast<const option_enum_row *>(option->sub_table); row && row->name; ++row)
            if (compare_nocase(argument, row->name) == 0) {
                // A matching name with -1 ends the search with a refusal; later rows of the same
                // name are not tried.
                if (row->value == -1)
                    return false;
                if (option->destination)
                    *static_cast<int64_t *>(option->destination) = row->value;
                return true;
            }
        return false;
    case QXOPT_WORDS:
        return take_option_words(option, argument);
    // Flags do not come here, because _parse_argv counts them itself and never lets them wait for
    // a value.
    default:
        return false;
    }
}

// The first matching row wins, so a later row with the same name would never be reached.
const option_entry *find_option(const option_entry *table, const char *argument)
{
    for (const option_entry *row = table; row && row->name; ++row)
        if (compare_nocase(argument, row->name) == 0)
            return row;
    return nullptr;
}

} // namespace

extern "C" {

const option_enum_row link_mode_table[9] = {
    {"Loopback", QXMODE_LOOPBACK}, {"Launch", QXMODE_LAUNCH}, {"ParentConnect", QXMODE_PARENTCONNECT},
    {"Listen", QXMODE_LISTEN},     {"Connect", QXMODE_CONNECT}, {"Read", QXMODE_READ},
    {"Write", QXMODE_WRITE},       {"Server", QXMODE_SERVER},   {nullptr, 0},
};

// The three visibility words share mask 0x3, so the last one given replaces the others. Rows such
// as "QXForceYield" have no counterpart that clears their bit; only a number can do that.
// "QXUseIPV6" and "QXUseIPV4" use separate bits and can both be set.
const option_word_row link_option_word_table[14] = {
    {"QXNetworkVisible", 0x3, 0x0},
    {"QXLocallyVisible", 0x3, 0x1},
    {"QXInternetVisible", 0x3, 0x2},
    {"QXBrowse", 0x10, 0x0},
    {"QXDontBrowse", 0x10, 0x10},
    {"QXNonBlocking", 0x20, 0x0},
    {"QXBlocking", 0x20, 0x20},
    {"QXInteract", 0x100, 0x0},
    {"QXDontInteract", 0x100, 0x100},
    {"QXForceYield", 0x200, 0x200},
    {"QXUseIPV6", 0x10000, 0x10000},
    {"QXUseIPV4", 0x20000, 0x20000},
    {"QXUseNewTCPIPConnection", 0x100000, 0x100000},
    {nullptr, 0, 0},
};

// The sub-tables are bound here once and for all; destinations are bound by
// each parse in its own copy.
const option_entry link_option_table[QXOPT_LINK_OPTION_COUNT + 1] = {
    {"-velotrix", QXOPT_FLAG, 1, nullptr, nullptr},
    {"-linkname", QXOPT_STRING, 1, nullptr, nullptr},
    {"-linkprotocol", QXOPT_STRING, 1, nullptr, nullptr},
    {"-linkmode", QXOPT_ENUM, 1, link_mode_table, nullptr},
    {"-linkhost", QXOPT_STRING, 1, nullptr, nullptr},
    {"-linkoptions", QXOPT_WORDS, 0, link_option_word_table, nullptr},
    {"-linklaunch", QXOPT_FLAG, 1, nullptr, nullptr},
    {"-linkcreate", QXOPT_FLAG, 1, nullptr, nullptr},
    {"-linkconnect", QXOPT_FLAG, 1, nullptr, nullptr},
    {"-linkauthentication", QXOPT_STRING, 1, nullptr, nullptr},
    {"-linkdevice", QXOPT_STRING, 1, nullptr, nullptr},
    {nullptr, 0, 0, nullptr, nullptr},
};

// The QXOPT_WORDS rows have no sub-table, so apply_word accepts only numbers for them.
const option_entry feature_option_table[QXOPT_FEATURE_OPTION_COUNT + 1] = {
    {"VeloTrix", QXOPT_WORDS, 1, nullptr, nullptr},
    {"-numericsid", QXOPT_STRING, 1, nullptr, nullptr},
    {"-tokens", QXOPT_STRING, 1, nullptr, nullptr},
    {"-textid", QXOPT_STRING, 1, nullptr, nullptr},
    {"-formats", QXOPT_STRING, 1, nullptr, nullptr},
    {"-decoders", QXOPT_WORDS, 1, nullptr, nullptr},
    {nullptr, 0, 0, nullptr, nullptr},
};

int64_t init_argdicts(qxallocate_fn allocate, qxrelease_fn release, option_dictionary *options,
                      option_dictionary *modes, option_dictionary *words)
{
    // Paired by index with the records below, so both arrays must keep the same order.
    const void *tables[] = {link_option_table, link_mode_table, link_option_word_table};
    option_dictionary *records[] = {options, modes, words};
    for (int i = 0; i < 3; ++i)
        if (records[i])
            *records[i] = option_dictionary{0, tables[i], allocate, release};
    // Also serves as the bound mark: option_tables_begin stores it, and parse_link_arguments does
    // nothing while the stored count is 0.
    return QXOPT_LINK_OPTION_COUNT;
}

void deinit_argdicts(option_dictionary *, option_dictionary *, option_dictionary *) {}

int64_t get_argv_from_env(int64_t *, char ***) { return 0; }

int64_t option_tables_begin(option_tables *tables, qxallocate_fn allocate, qxrelease_fn release)
{
    if (!tables)
        return 0;
    tables->link_option_count = init_argdicts(allocate, release, &tables->options, &tables->modes, &tables->words);
    tables->features = option_dictionary{0, feature_option_table, allocate, release};
    tables->feature_row_count = QXOPT_FEATURE_OPTION_COUNT;
    return tables->link_option_count;
}

void option_tables_end(option_tables *tables)
{
    if (!tables)
        return;
    if (tables->link_option_count != 0)
        deinit_argdicts(&tables->options, &tables->modes, &tables->words);
    // Zeroing also resets link_option_count, so a second call skips deinit_argdicts and later link
    // parses answer 0.
    std::memset(tables, 0, sizeof *tables);
}

int64_t option_table_copy(option_entry *copy, int64_t capacity, const option_entry *table)
{
    if (!copy || !table)
        return -1;
    int64_t rows = 0;
    while (table[rows].name)
        ++rows;
    // The terminator needs a row too: the 11 link options need a capacity of 12. Nothing is
    // written when they do not fit.
    if (rows + 1 > capacity)
        return -1;
    std::memcpy(copy, table, static_cast<size_t>(rows + 1) * sizeof *table);
    return rows;
}

int64_t _parse_argv(int64_t argc, char **argv, const option_entry *table, int64_t *count, uint64_t *recognised)
{
    uint64_t own[2];
    uint64_t *set = recognised ? recognised : own;
    // Cleared before the early return, so that the caller gets an empty set even when there is
    // nothing to parse.
    set[0] = set[1] = 0;
    // Decided from the incoming count, which is overwritten with the number of kept arguments at
    // the end.
    bool compact = count && *count >= 0;
    if (!argv || !table || argc <= 0) {
        if (compact)
            *count = 0;
        return 0;
    }
    int64_t result = 0, kept = 0, i = 0;
    // The option whose value the next argument will be. If argv ends first, the option's name is
    // still marked as taken, but nothing is stored and its count does not reach the result: a
    // final "-linkname" alone gives 0.
    const option_entry *waiting = nullptr;
    for (; i < argc && argv[i]; ++i) {
        char *argument = argv[i];
        bool taken;
        if (waiting) {
            const option_entry *option = waiting;
            waiting = nullptr;
            // The argument after a waiting option is never looked up as an option, so in
            // "-linkname -linkmode" the second word becomes the name. If the value is refused, it
            // stays in argv although the option's own name is removed.
            taken = take_value(option, argument);
            if (taken && option->count != 0)
                result = option->count;
        } else if (const option_entry *option = find_option(table, argument)) {
            taken = true;
            if (option->kind == QXOPT_FLAG) {
                if (option->destination)
                    ++*static_cast<int64_t *>(option->destination);
                // A zero count keeps the earlier result, so "-linkoptions" alone parses its words
                // but answers 0.
                if (option->count != 0)
                    result = option->count;
            } else {
                waiting = option;
            }
        } else {
            taken = false;
        }
        // Uses the position in the original argv, which compaction does not shift.
        mark(set, i, taken);
        // Compaction in the same pass: the write position never passes the
        // read position.
        if (compact && !taken)
            argv[kept++] = argument;
    }
    if (compact) {
        // When nothing was removed, argv[kept] would lie just past the arguments read, possibly
        // outside the array, so NULL is written only into a freed slot.
        if (kept < i)
            argv[kept] = nullptr;
        *count = kept;
    }
    return result;
}

int64_t parse_argv(int64_t argc, char **argv, const option_entry *table)
{
    int64_t count = -1;
    return _parse_argv(argc, argv, table, &count, nullptr);
}

int64_t parse_link_arguments(const option_tables *tables, int64_t argc, char **argv, const char **protocol,
                             int64_t *mode, const char **name, const char **host, const char **authentication,
                             const char **device, int64_t *option_words, uint64_t *recognised)
{
    // Needed here as well, since the return below happens before _parse_argv can clear the set.
    if (recognised)
        recognised[0] = recognised[1] = 0;
    if (!tables || tables->link_option_count == 0 || !tables->options.table)
        return 0;
    // Out-arguments the caller left out still need a variable to bind.
    const char *unused_protocol, *unused_name, *unused_host, *unused_authentication = "", *unused_device = "";
    // unused_words starts at 0 because take_option_words reads its destination before changing it;
    // the mode is set below.
    int64_t unused_mode, unused_words = 0;
    if (!protocol)
        protocol = &unused_protocol;
    if (!mode)
        mode = &unused_mode;
    if (!name)
        name = &unused_name;
    if (!host)
        host = &unused_host;
    if (!authentication)
        authentication = &unused_authentication;
    if (!device)
        device = &unused_device;
    if (!option_words)
        option_words = &unused_words;
    *protocol = "";
    *name = "";
    *host = "";
    *mode = 0;
    int64_t launch = 0, create = 0, connect = 0;

    option_entry table[QXOPT_LINK_OPTION_COUNT + 1];
    if (option_table_copy(table, QXOPT_LINK_OPTION_COUNT + 1,
                          static_cast<const option_entry *>(tables->options.table)) < 0)
        return 0;
    // Bound by name, so the order of the table's rows does not matter here.
    struct Binding {
        const char *name;
        void *destination;
    } const bindings[] = {
        {"-linkname", name},          {"-linkprotocol", protocol}, {"-linkmode", mode},
        {"-linkhost", host},          {"-linkoptions", option_words}, {"-linklaunch", &launch},
        {"-linkcreate", &create},     {"-linkconnect", &connect},  {"-linkauthentication", authentication},
        {"-linkdevice", device},
    };
    for (option_entry *row = table; row->name; ++row) {
        row->destination = nullptr; // "-velotrix" and unknown rows store nothing
        for (const Binding &b : bindings)
            if (std::strcmp(row->name, b.name) == 0)
                row->destination = b.destination;
    }

    // A negative count turns compaction off, leaving the caller's argv unchanged.
    int64_t count = -1;
    int64_t result = _parse_argv(argc, argv, table, &count, recognised);
    // Only the pointer moves: "debug:TCPIP" becomes "TCPIP" inside the same argument string.
    if (result != 0 && *protocol && compare_nocase_n(*protocol, "debug:", 6) == 0)
        *protocol += 6;
    // Decided after the parse, so the position of the flags does not matter: "-linkcreate
    // -linkmode Connect" still ends as Listen (2).
    if (launch)
        *mode = QXMODE_LAUNCH;
    else if (create)
        *mode = QXMODE_LISTEN;
    else if (connect)
        *mode = QXMODE_CONNECT;
    return result;
}

} // extern "C"
