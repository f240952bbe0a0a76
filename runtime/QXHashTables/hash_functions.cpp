/*
 * Turns a key into the 64-bit hash that a table masks to pick its first slot. The two text
 * functors share one byte loop whose result depends on the table size; the integer and pointer
 * functors ignore the size.
 */
#include "runtime/QXHashTables/hash_functions.h"

#include <cstring>

namespace QXHashTables {

namespace {

// The string hash over the bytes [text, end), stopping early at a NUL.
uint64_t string_hash(const char *text, const char *end, unsigned long size)
{
    uint64_t result = 0;
    uint64_t multiplier = 31415;
    for (; text != end && *text != '\0'; ++text) {
        const uint64_t c = static_cast<uint64_t>(static_cast<int64_t>(static_cast<signed char>(*text)));
        // At size 8, "ab" gives 97 mod 8 = 1, the multiplier becomes 5, and 5 * 1 + 98 = 103 gives
        // 7.
        result = (multiplier * result + c) % size;
        multiplier = (multiplier * 27813) % (size - 1);
    }
    return result;
}

} // namespace

uint64_t QXGenericHashFunction<std::string>::operator()(const std::string &key, unsigned long size) const
{
    return string_hash(key.data(), key.data() + key.size(), size);
}

uint64_t QXGenericHashFunction<char *>::operator()(const char *key, unsigned long size) const
{
    return string_hash(key, key + std::strlen(key), size);
}

uint64_t QXGenericHashFunction<int>::operator()(const int &key, unsigned long) const
{
    return static_cast<uint64_t>(static_cast<int64_t>(key));
}

uint64_t QXGenericHashFunction<void *>::operator()(void *const &key, unsigned long) const
{
    return reinterpret_cast<uintptr_t>(key);
}

uint64_t QXGenericHashFunction<unsigned long>::operator()(const unsigned long &key, unsigned long) const
{
    return key;
}

} // namespace QXHashTables
