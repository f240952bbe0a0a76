// Link core, session (link records, greeting, features, opening, select, yield, tables).
//
// Feature lists, the decoding of feature lines and the feature string.
#include "link/session/features.h"

#include "base/bitset.h"
#include "link/env/argv_strings.h"
#include "link/env/environment.h"
#include "link/session/link_record.h"
#include "link/env/option_tables.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace {

// Every set here is two 64-bit words, so bit numbers run 0..127. The limit bounds the loops over a
// set and the argument indexes recorded in the two-word recognised array.
constexpr int kSetBits = 128;

bool is_list_separator(char c) { return c == ',' || c == ' ' || c == '\t'; }

// A word of decimal digits only, its value saturating; false otherwise.
bool decimal_word(const char *word, size_t length, uint64_t *value)
{
    if (length == 0)
        return false;
    uint64_t v = 0;
    for (size_t i = 0; i < length; ++i) {
        char c = word[i];
        if (c < '0' || c > '9')
            return false;
        uint64_t digit = static_cast<uint64_t>(c - '0');
        // The bound is checked before multiplying, so the product cannot wrap. Once v is
        // UINT64_MAX each further digit keeps it there, and a very long number still fails the
        // caller's comparison with kSetBits instead of wrapping round to a small one.
        v = v > (UINT64_MAX - digit) / 10 ? UINT64_MAX : v * 10 + digit;
    }
    *value = v;
    return true;
}

// The feature table's row names, the destinations a decode binds by name.
struct Binding {
    const char *name;
    void *destination;
};

// True when an argument equal to name was taken together with its value.
bool value_taken(int64_t argc, char **argv, const uint64_t *recognised, const char *name)
{
    for (int64_t i = 0; i + 1 < argc && i + 1 < kSetBits; ++i)
        if (compare_nocase(argv[i], name) == 0 && QXBS__ISSET(static_cast<int32_t>(i), recognised) &&
            QXBS__ISSET(static_cast<int32_t>(i + 1), recognised))
            return true;
    return false;
}

// Null for a missing environment or an empty table; the decoder and the writer both turn that into
// their failure answer.
const option_entry *feature_table(environment_record *env)
{
    if (!env || env->options.feature_row_count == 0)
        return nullptr;
    return static_cast<const option_entry *>(env->options.features.table);
}

} // namespace

extern "C" {

// 0x20 is bit 5, so 32..63 and 96..127 pass among the numbers a set can hold: 33 passes, 64 does
// not.
int is_fixed_format_code(int64_t number) { return number >= 0 && (number & 0x20) != 0; }

int is_known_format(int64_t number) { return number >= 0 && number < 8; }

int64_t bitset_to_list(const uint64_t *set, char *buffer, int64_t size)
{
    char list[QXFEATURE_LIST_SIZE];
    size_t length = 0;
    for (int n = 0; set && n < kSetBits; ++n) {
        if (!QXBS__ISSET(n, set))
            continue;
        // The comma goes in front of every number but the first, told by length being 0. The bits
        // {1, 7, 33} give "1,7,33", length 6. Even all 128 numbers need 274 digits and 127 commas,
        // 401 characters, which fits the local array.
        int written = std::snprintf(list + length, sizeof list - length, length ? ",%d" : "%d", n);
        length += static_cast<size_t>(written);
    }
    list[length] = '\0';
    // The copy is all or nothing: with length 6 a size of 7 is enough, while 6 leaves the buffer
    // untouched. A null set gives the empty list.
    if (buffer && size > static_cast<int64_t>(length))
        std::memcpy(buffer, list, length + 1);
    return static_cast<int64_t>(length);
}

int64_t list_to_bitset(const char *list, uint64_t *set, int accept_all, feature_number_filter filter)
{
    if (!list || !set)
        return 0;
    int64_t words = 0, added = 0;
    const char *p = list;
    while (*p && words < QXFEATURE_LIST_WORDS) {
        while (*p && is_list_separator(*p))
            ++p;
        if (!*p)
            break;
        const char *start = p;
        while (*p && !is_list_separator(*p))
            ++p;
        // Words that are skipped below count towards the limit too, so the loop ends after
        // QXFEATURE_LIST_WORDS words whatever they hold.
        ++words;
        uint64_t value = 0;
        if (!decimal_word(start, static_cast<size_t>(p - start), &value) || value >= kSetBits)
            continue;
        auto n = static_cast<int64_t>(value);
        // Bits are only added, never cleared, so the caller decides what the set starts from. A
        // null filter without accept_all lets nothing in.
        if (accept_all || (filter && filter(n))) {
            QXBS__SET(static_cast<int32_t>(n), set);
            ++added;
        }
    }
    return added;
}

int64_t decimal_value(const char *text, int64_t length)
{
    int64_t value = 0;
    for (int64_t i = 0; text && i < length; ++i) {
        // The digit can be negative for characters below '0': "-5" gives -3, then -30 + 5 = -25.
        // That is why overflow is handled towards both limits, by the sign of the value so far.
        int64_t digit = static_cast<unsigned char>(text[i]) - '0';
        int64_t next;
        if (__builtin_mul_overflow(value, 10, &next) || __builtin_add_overflow(next, digit, &next))
            return value < 0 ? INT64_MIN : INT64_MAX;
        value = next;
    }
    return value;
}

int decode_version3_info(environment_record *env, char *line, features_record *features)
{
    const option_entry *table = feature_table(env);
    if (!table || !line || !features)
        return 0;
    int64_t version = 0, decoders = 0;
    // These defaults stand for options the line leaves out. Without "-formats" the list is "1",
    // which is_known_format accepts, so encoding 1 is set; an explicitly empty list takes the
    // other branch below.
    const char *numerics_id = QXFEATURE_UNIQUE_ID, *text_id = QXFEATURE_UNIQUE_ID;
    const char *tokens = "", *formats = "1";

    char *argv[QXFEATURE_LINE_WORDS + 1] = {};
    int64_t argc = qxas__string_to_argv(line, line, argv, QXFEATURE_LINE_WORDS);

    // The parser stores through the destinations in the rows, so a private copy is bound to this
    // call's locals and the environment's table stays unchanged. Rows without a matching binding
    // get a null destination.
    option_entry bound[QXOPT_FEATURE_OPTION_COUNT + 1];
    if (option_table_copy(bound, QXOPT_FEATURE_OPTION_COUNT + 1, table) < 0)
        return 0;
    const Binding bindings[] = {
        {"VeloTrix", &version}, {"-numericsid", &numerics_id}, {"-tokens", &tokens},
        {"-textid", &text_id},  {"-formats", &formats},        {"-decoders", &decoders},
    };
    for (option_entry *row = bound; row->name; ++row) {
        row->destination = nullptr;
        for (const Binding &b : bindings)
            if (std::strcmp(row->name, b.name) == 0)
                row->destination = b.destination;
    }
    uint64_t recognised[2] = {0, 0};
    int64_t count = -1;
    _parse_argv(argc, argv, bound, &count, recognised);

    // The numerics id goes into a fixed field: one that does not fit is
    // refused before anything changes.
    if (std::strlen(numerics_id) >= QXFEATURE_NUMERICS_ID_SIZE)
        return 0;

    if (value_taken(argc, argv, recognised, "VeloTrix")) {
        // A negative version is stored as the largest one. Without a version on the line, features
        // keeps the version the caller put there.
        int64_t v = version < 0 ? INT64_MAX : version;
        features->version[0] = features->version[1] = v;
    }
    // A peer with the same numerics id as this end may use any type code, so the whole list is
    // accepted; otherwise only the fixed-format codes pass. The placeholder id never counts as
    // equal, since it names nobody.
    bool same_numerics = std::strcmp(numerics_id, QXFEATURE_UNIQUE_ID) != 0 &&
                         std::strcmp(numerics_id, env->local_numerics_id) == 0;
    list_to_bitset(tokens, features->machine_types, same_numerics, is_fixed_format_code);

    // Clearing the whole field first supplies the NUL padding, and the length check above leaves
    // room for at least one NUL.
    std::memset(features->numerics_id, 0, sizeof features->numerics_id);
    std::memcpy(features->numerics_id, numerics_id, std::strlen(numerics_id));

    if (*formats) {
        bool same_coder =
            std::strcmp(text_id, QXFEATURE_UNIQUE_ID) != 0 && std::strcmp(text_id, env->text_id) == 0;
        list_to_bitset(formats, features->encodings, same_coder, is_known_format);
    } else {
        // An explicitly empty list replaces whatever was set before with the old string encoding
        // alone, so the set is not left empty.
        features->encodings[0] = features->encodings[1] = 0;
        QXBS__SET(QXFEATURE_OLD_STRING, features->encodings);
    }

    features->feature_word = value_taken(argc, argv, recognised, "-decoders") ? static_cast<uint64_t>(decoders)
                                                                               : QXFEATURE_PEER_DEFAULT_WORD;
    return 1;
}

int decode_version4_info(link_record *link, char *line, features_record *)
{
    if (!link || !line)
        return 0;
    char *argv[QXFEATURE_LINE_WORDS + 1] = {};
    int64_t argc = qxas__string_to_argv(line, line, argv, QXFEATURE_LINE_WORDS);
    // Cleared before any check, so a line without a second word or with an id that is too long
    // leaves no earlier id behind. The zeros also end the id copied in below.
    std::memset(link->peer_env_id, 0, sizeof link->peer_env_id);
    if (argc < 2)
        return 1;
    size_t n = std::strlen(argv[1]);
    if (n >= sizeof link->peer_env_id)
        return 0;
    std::memcpy(link->peer_env_id, argv[1], n);
    return 1;
}

int64_t put_feature_string(environment_record *env, const features_record *features, char *buffer,
                           int64_t size)
{
    const option_entry *table = feature_table(env);
    // Rows up to index 5 are read below for the option names, which is why at least six are
    // required.
    if (!table || !features || !buffer || size < 0 || env->options.feature_row_count < 6)
        return -1;
    char version[24], word[24], tokens[QXFEATURE_LIST_SIZE], formats[QXFEATURE_LIST_SIZE];
    std::snprintf(version, sizeof version, "%" PRId64, features->version[0]);
    std::snprintf(word, sizeof word, "%" PRIu64, features->feature_word);
    bitset_to_list(features->machine_types, tokens, sizeof tokens);
    bitset_to_list(features->encodings, formats, sizeof formats);
    // Names come from rows 0, 2, 4 and 5 of the table, each followed by its value, eight words in
    // all. The order of the rows is therefore part of what this function relies on.
    char *words[] = {
        const_cast<char *>(table[0].name), version, const_cast<char *>(table[2].name), tokens,
        const_cast<char *>(table[4].name), formats, const_cast<char *>(table[5].name), word,
    };
    char *end = buffer + size;
    char **cursor = words;
    int64_t missing = 0;
    // The end pointer and the word cursor are passed by address, and what did not fit is reported
    // through missing, which becomes the answer.
    qxas__argv_to_string0_(buffer, &end, &cursor, words + 8, &missing);
    return missing;
}

} // extern "C"
