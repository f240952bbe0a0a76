// Link core, environment (start-up and end, parameters, options, dialogs, signals).
//
// Small string helpers of the environment and the string-constant tables.
#include "link/env/environment_strings.h"

#include <cstring>

extern "C" {

char *copy_string(char *destination, const char *source)
{
    std::strcpy(destination, source);
    return destination;
}

char *copy_string_end(char *destination, const char *source)
{
    // The length is taken once, so the address of the copied NUL is known without a second scan
    // and calls can be chained to append.
    size_t n = std::strlen(source);
    std::memcpy(destination, source, n + 1);
    return destination + n;
}

void *copy_n_bytes(void *destination, const void *source, int64_t n)
{
    // Without this test a negative n would become a huge size_t. memmove lets the two ranges
    // overlap.
    if (n > 0)
        std::memmove(destination, source, static_cast<size_t>(n));
    return destination;
}

int64_t c_string_length(const char *text)
{
    return static_cast<int64_t>(std::strlen(text));
}

int64_t compare_n_nocase(const char *a, const char *b, int64_t n)
{
    // 'a' (97) folds to 65, so '_' (95) compares greater than any letter: "_" against "a" gives
    // 30.
    auto fold = [](unsigned char c) -> int { return (c >= 'a' && c <= 'z') ? c - ('a' - 'A') : c; };
    for (int64_t i = 0; i < n; ++i) {
        int x = fold(static_cast<unsigned char>(a[i]));
        int y = fold(static_cast<unsigned char>(b[i]));
        if (x != y)
            return x - y;
        // x equals y here, so both strings have ended and nothing past their NULs is read.
        if (x == 0)
            break;
    }
    return 0;
}

int64_t init_string_constants(void) { return 1; }

void free_string_constants(void) {}

const unsigned char *_get_pstring_constant(int64_t index, const unsigned char *table)
{
    if (!table)
        return nullptr;
    const unsigned char *entry = table;
    // An entry with length byte 2 takes 4 bytes. The table's end is not checked, so index must
    // name an existing entry.
    for (int64_t i = 0; i < index; ++i)
        entry += entry[0] + 2u; // length byte, text, NUL
    return entry;
}

const char *_get_string_constant(int64_t index, const unsigned char *table)
{
    const unsigned char *entry = _get_pstring_constant(index, table);
    return entry ? reinterpret_cast<const char *>(entry + 1) : nullptr;
}

} // extern "C"
