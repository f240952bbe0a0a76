// Link core, environment (start-up and end, parameters, options, dialogs, signals).
//
// Argument vectors and command-line strings.
#include "link/env/argv_strings.h"

#include <cstring>

namespace {

constexpr unsigned char kPilcrow = 0xB6; // escapes like a backslash

bool is_blank_or_control(unsigned char c) { return c == ' ' || (c >= 9 && c <= 13); }

bool is_escape(unsigned char c) { return c == '\\' || c == kPilcrow; }

// The five ways a word is written when joined.
enum class Quoting { Plain, Empty, Single, Double, Escaped };

// Picks the lightest form that scan_word can undo: a b becomes 'a b', it's becomes "it's", and a
// word with a single quote as well as a double quote or escape character gets backslashes.
Quoting classify(const unsigned char *word)
{
    if (*word == 0)
        return Quoting::Empty;
    bool quoting = false, single_quote = false, heavy = false;
    for (const unsigned char *p = word; *p; ++p) {
        unsigned char c = *p;
        if (c == '\'') {
            single_quote = true;
            quoting = true;
        } else if (c == '"' || is_escape(c)) {
            heavy = true;
            quoting = true;
        } else if (is_blank_or_control(c)) {
            quoting = true;
        }
    }
    if (!quoting)
        return Quoting::Plain;
    // Within single quotes scan_word takes everything literally, backslashes and double quotes
    // included, so the absence of a single quote is enough for this form.
    if (!single_quote)
        return Quoting::Single;
    // Within double quotes a double quote would close the part and an escape character would still
    // take the next character, so this form is ruled out once either occurs.
    if (!heavy)
        return Quoting::Double;
    return Quoting::Escaped;
}

// Covers the same characters that make classify ask for quoting. Both quoted_length and
// write_quoted use it, which keeps the measured and the written length equal.
bool needs_backslash(unsigned char c)
{
    return c == '\'' || c == '"' || is_escape(c) || is_blank_or_control(c);
}

// Length of the word as written, without the terminating NUL.
size_t quoted_length(const unsigned char *word, Quoting q)
{
    size_t n = std::strlen(reinterpret_cast<const char *>(word));
    switch (q) {
    case Quoting::Plain:
        return n;
    case Quoting::Empty:
        return 2;
    case Quoting::Single:
    case Quoting::Double:
        return n + 2;
    case Quoting::Escaped:
        // Each character that needs a backslash costs one more byte: a'"b has 4 characters, two of
        // them escaped, so 6 are written.
        for (const unsigned char *p = word; *p; ++p)
            n += needs_backslash(*p) ? 1 : 0;
        return n;
    }
    return n;
}

// Writes the quoted word and its NUL at out; answers the address of the NUL.
char *write_quoted(const unsigned char *word, Quoting q, char *out)
{
    // No bounds are checked here, so out needs quoted_length of the same word and form plus one
    // byte for the NUL. Plain words leave the switch and are copied below.
    switch (q) {
    case Quoting::Plain:
        break;
    case Quoting::Empty:
        *out++ = '\'';
        *out++ = '\'';
        *out = 0;
        return out;
    case Quoting::Single:
    case Quoting::Double: {
        char mark = q == Quoting::Single ? '\'' : '"';
        *out++ = mark;
        size_t n = std::strlen(reinterpret_cast<const char *>(word));
        std::memcpy(out, word, n);
        out += n;
        *out++ = mark;
        *out = 0;
        return out;
    }
    case Quoting::Escaped:
        for (const unsigned char *p = word; *p; ++p) {
            if (needs_backslash(*p))
                *out++ = '\\';
            *out++ = static_cast<char>(*p);
        }
        *out = 0;
        return out;
    }
    size_t n = std::strlen(reinterpret_cast<const char *>(word));
    std::memcpy(out, word, n);
    out[n] = 0;
    return out + n;
}

// A null word becomes the empty word, so the joiners write it as '' and compare_nocase finds it
// equal to an empty string. Bytes are unsigned so that 0xB6 compares as written.
const unsigned char *as_word(const char *word)
{
    return reinterpret_cast<const unsigned char *>(word ? word : "");
}

bool separates(unsigned char c, const char *separators)
{
    if (c == 0)
        return false; // the end of the text is handled by the scanner itself
    return is_separator(c, separators) != 0;
}

// Passes over a whole run of separators, so two in a row do not make an empty word. When nothing
// else follows it stops on the NUL, which callers take as the end of the text.
const char *skip_separators(const char *s, const char *separators)
{
    while (*s && separates(static_cast<unsigned char>(*s), separators))
        ++s;
    return s;
}

// Scans one word starting at s (not a separator, not the end). Its
// characters go to out when out is given (out may trail s in the same
// buffer: every byte written comes from at least one byte read). Answers the
// address of the separator or NUL that ended the word; *written receives the
// number of characters of the word.
const char *scan_word(const char *s, const char *separators, char *out, size_t *written)
{
    size_t n = 0;
    char quote = 0;
    // Counts even without an output buffer, so the same scan can measure a word that is not to be
    // copied.
    auto emit = [&](char c) {
        if (out)
            out[n] = c;
        ++n;
    };
    for (;;) {
        unsigned char c = static_cast<unsigned char>(*s);
        if (c == 0)
            break;
        // Inside single quotes the next single quote is the only special character; separators and
        // backslashes are ordinary text until then.
        if (quote == '\'') {
            if (c == '\'')
                quote = 0;
            else
                emit(static_cast<char>(c));
            ++s;
            continue;
        }
        // Tested before quotes and escapes, so a quote or backslash listed in the separator set
        // ends the word instead of having its usual effect.
        if (quote == 0 && separates(c, separators))
            break;
        // Matches only the closing double quote: c is not NUL here, so an unset quote of 0 never
        // matches, and single quotes were dealt with above.
        if (c == static_cast<unsigned char>(quote)) {
            quote = 0;
            ++s;
            continue;
        }
        // A quote may open in the middle of a word: a"b c"d gives the one word ab cd with 5
        // characters. Inside double quotes a single quote falls through and is kept as text.
        if (quote == 0 && (c == '\'' || c == '"')) {
            quote = static_cast<char>(c);
            ++s;
            continue;
        }
        // An escape character just before the NUL is kept as itself; taking the next character
        // there would step past the end of the text. An unclosed quote likewise simply ends at the
        // NUL.
        if (is_escape(c) && s[1] != 0) {
            emit(s[1]);
            s += 2;
            continue;
        }
        emit(static_cast<char>(c));
        ++s;
    }
    *written = n;
    return s;
}

} // namespace

extern "C" {

int is_separator(int c, const char *separators)
{
    unsigned char ch = static_cast<unsigned char>(c);
    if (!separators)
        return is_blank_or_control(ch) ? 1 : 0;
    // NUL counts as a member of a given set, but not of the default set above; the scanners test
    // for the end of the text themselves.
    if (ch == 0)
        return 1;
    return std::strchr(separators, ch) != nullptr ? 1 : 0;
}

int compare_nocase(const char *a, const char *b)
{
    const unsigned char *p = as_word(a), *q = as_word(b);
    for (;; ++p, ++q) {
        // Folds only the letters a-z, without regard to locale. Comparing abc with ABD gives C
        // minus D, -1; a shorter string sorts first because its NUL is compared with a letter.
        int x = *p, y = *q;
        if (x >= 'a' && x <= 'z')
            x -= 'a' - 'A';
        if (y >= 'a' && y <= 'z')
            y -= 'a' - 'A';
        if (x != y)
            return x - y;
        if (x == 0)
            return 0;
    }
}

int64_t qxas__arg_to_string_(const char *word, char **cursor, const char *end)
{
    if (!cursor || !*cursor)
        return 1;
    const unsigned char *w = as_word(word);
    Quoting q = classify(w);
    // The need includes the NUL: a b takes 3 + 2 + 1 = 6 bytes, so with room for 4 the answer is 2
    // missing.
    size_t need = quoted_length(w, q) + 1;
    if (end) {
        if (end < *cursor)
            return static_cast<int64_t>(need);
        size_t room = static_cast<size_t>(end - *cursor);
        if (need > room) {
            // An escaped word is cut back to the empty string.
            if (q == Quoting::Escaped && room > 0)
                **cursor = 0;
            return static_cast<int64_t>(need - room);
        }
    }
    *cursor = write_quoted(w, q, *cursor);
    return 0;
}

char *qxas__arg_to_string(const char *word, char *buffer)
{
    if (!buffer)
        return nullptr;
    char *cursor = buffer;
    // Without an end nothing is checked, so the caller must provide the room. For a word of n
    // bytes, 2n + 3 are enough: escapes add at most n, or quotes add 2, and the NUL takes 1.
    qxas__arg_to_string_(word, &cursor, nullptr);
    return cursor;
}

int64_t qxas__argv_to_string0_(char *buffer, char **end, char ***argv_cursor, char **argv_end,
                               int64_t *missing)
{
    if (missing)
        *missing = 0;
    if (!buffer || !end || !argv_cursor || !*argv_cursor)
        return 0;
    char **first = *argv_cursor;
    const char *limit = *end;
    // An end before the buffer is treated as no room at all, which also keeps the later pointer
    // differences from going negative.
    if (limit && limit < buffer)
        limit = buffer;
    char *cursor = buffer;
    bool room_for_nul = !limit || limit > buffer;
    if (room_for_nul)
        *cursor = 0;
    int64_t not_fitting = 0;
    int64_t lacking = room_for_nul ? 0 : 1;
    for (char **p = first; argv_end && p < argv_end; ++p) {
        const unsigned char *w = as_word(*p);
        Quoting q = classify(w);
        size_t separator = p != first ? 1 : 0;
        size_t length = quoted_length(w, q);
        // Once a word has failed, later ones are only measured, even if they are short enough, so
        // the line holds an unbroken run of words from the start.
        if (not_fitting == 0) {
            // The cursor rests on the previous NUL, which the blank overwrites. With ab written
            // into 6 bytes, 4 remain, and cd needs 1 + 2 + 1 = 4, an exact fit.
            size_t need = separator + length + 1;
            // An unbounded buffer reports just the room needed, so every word fits.
            size_t room = limit ? static_cast<size_t>(limit - cursor) : need;
            if (need <= room) {
                if (separator)
                    *cursor++ = ' ';
                cursor = write_quoted(w, q, cursor);
                continue;
            }
            not_fitting = 1;
            lacking += static_cast<int64_t>(need - room);
        } else {
            ++not_fitting;
            // No NUL is added here, because the need of the first word that failed already
            // included it. If that word needs 7 with room for 4, it lacks 3, and a following x
            // adds 2 for a total of 5.
            lacking += static_cast<int64_t>(separator + length);
        }
    }
    // Moves to the end even when words were left out. The first word not written is found by
    // counting the answer back from argv_end.
    if (argv_end && argv_end > first)
        *argv_cursor = argv_end;
    if (room_for_nul)
        *end = cursor;
    if (missing)
        *missing = lacking;
    return not_fitting;
}

int64_t qxas__argv_to_string_(char *buffer, char **end, char ***argv_cursor, char **argv_end)
{
    return qxas__argv_to_string0_(buffer, end, argv_cursor, argv_end, nullptr);
}

int64_t qxas__argv_to_string(char *buffer, int64_t size, int64_t argc, char **argv)
{
    if (!buffer || !argv || argc < 0)
        return 0;
    // A negative size is treated as 0. The end and the argument cursor are local, so the caller
    // learns only how many words did not fit.
    char *end = buffer + (size > 0 ? size : 0);
    char **cursor = argv;
    return qxas__argv_to_string_(buffer, &end, &cursor, argv + argc);
}

int64_t qxas__string_to_argv_sep_(const char **string_cursor, char **word_cursor, char **argv,
                                  char ***argv_end, const char *separators)
{
    if (!word_cursor || !*word_cursor || !argv || !argv_end || !*argv_end)
        return -1;
    char **limit = *argv_end < argv ? argv : *argv_end;
    char **slot = argv;
    // A missing text gives an empty vector: the NULL entry is stored if there is a slot, and the
    // end is set back to the start of argv.
    if (!string_cursor || !*string_cursor) {
        if (slot < limit)
            *slot = nullptr;
        *argv_end = slot;
        return 0;
    }
    const char *s = *string_cursor;
    char *out = *word_cursor;
    int64_t not_fitting = 0;
    for (;;) {
        s = skip_separators(s, separators);
        if (*s == 0)
            break;
        size_t n = 0;
        if (slot < limit) {
            const char *word_end = scan_word(s, separators, out, &n);
            // The separator that ended the word has been read, so the NUL
            // may take its place when the word buffer is the text itself.
            bool at_end = *word_end == 0;
            // When splitting in place, this NUL can overwrite the very separator that ended the
            // word, so at_end has to be read first; otherwise every word could look like the last
            // one.
            out[n] = 0;
            *slot++ = out;
            out += n + 1;
            if (at_end) {
                s = word_end;
                break;
            }
            // Steps past the separator, which may just have been overwritten. In a b, the NUL
            // replaces the blank at index 1 and scanning resumes at index 2.
            s = word_end + 1;
        } else {
            // Without a free slot the word is scanned but not written, so the text cursor still
            // reaches the end and the word cursor stays after the last stored word.
            s = scan_word(s, separators, nullptr, &n);
            ++not_fitting;
        }
    }
    // A vector filled to its limit gets no closing NULL, so callers must rely on the returned end.
    if (slot < limit)
        *slot = nullptr;
    *argv_end = slot;
    *string_cursor = s;
    *word_cursor = out;
    return not_fitting;
}

int64_t qxas__string_to_argv_sep(const char *string, char *word_buffer, char **argv, int64_t capacity,
                                 const char *separators)
{
    if (!argv || !word_buffer || capacity <= 0)
        return 0;
    const char *cursor = string;
    char *words = word_buffer;
    char **end = argv + capacity;
    // A null string is passed on as a missing cursor, which gives an empty vector and an answer of
    // 0 rather than an error.
    if (qxas__string_to_argv_sep_(string ? &cursor : nullptr, &words, argv, &end, separators) < 0)
        return 0;
    return end - argv;
}

int64_t qxas__string_to_argv(const char *string, char *word_buffer, char **argv, int64_t capacity)
{
    return qxas__string_to_argv_sep(string, word_buffer, argv, capacity, nullptr);
}

int64_t qxas__string_to_pargv_sep(const char *string, const char **starts, int64_t *lengths,
                                  int64_t capacity, const char *separators)
{
    if (!string)
        return 0;
    int64_t recorded = 0;
    const char *s = string;
    for (;;) {
        s = skip_separators(s, separators);
        if (*s == 0)
            break;
        size_t n = 0;
        const char *word_end = scan_word(s, separators, nullptr, &n);
        if (recorded < capacity) {
            if (starts)
                starts[recorded] = s;
            // The length is measured in the raw text, not by n, which leaves out quotes and
            // escapes: 'a b' is recorded with length 5 although the word has 3 characters.
            if (lengths)
                lengths[recorded] = word_end - s;
            ++recorded;
        }
        // Scanning goes on past capacity without recording, so the answer does not show whether
        // words were left out.
        s = word_end;
    }
    return recorded;
}

// The answer stops at capacity, so a full vector does not tell whether more words followed;
// QXScanString does report how many did not fit.
int64_t QXStringToArgv(const char *string, char *buffer, char **argv, int64_t capacity)
{
    return qxas__string_to_argv(string, buffer, argv, capacity);
}

int64_t QXScanString(char **argv, char ***argv_end, const char **string_cursor, char **word_cursor)
{
    return qxas__string_to_argv_sep_(string_cursor, word_cursor, argv, argv_end, nullptr);
}

int64_t QXPrintArgv(char *buffer, char **end, char ***argv_cursor, char **argv_end)
{
    return qxas__argv_to_string_(buffer, end, argv_cursor, argv_end);
}

} // extern "C"
