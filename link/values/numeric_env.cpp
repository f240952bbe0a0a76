// Link core, values (numbers, text, heads, symbols, arrays, lists, transfer).
//
// Numeric environments: the named descriptions of the C number types.
#include "link/values/numeric_env.h"

#include "base/bitset.h"
#include "link/values/number_text.h"

#include <cstring>

static_assert(sizeof(numeric_env_row) == 120, "a numeric environment row is 120 bytes");

namespace {

// Rows by pattern (short, int, long, 64-bit integer, float, double, long
// double); both columns equal except where a row says otherwise.
constexpr numeric_env_row big32(const char *name, int64_t long_double)
{
    return {name, {{0xA2, 0xA2}, {0xA4, 0xA4}, {0xA4, 0xA4}, {0xC5, 0xC5}, {0xB4, 0xB4}, {0xB6, 0xB6},
                   {long_double, long_double}}};
}

constexpr numeric_env_row big64(const char *name, int64_t long_double)
{
    return {name, {{0xA2, 0xA2}, {0xA4, 0xA4}, {0xA6, 0xA6}, {0xA6, 0xA6}, {0xB4, 0xB4}, {0xB6, 0xB6},
                   {long_double, long_double}}};
}

constexpr numeric_env_row little32(const char *name, int64_t long_double1, int64_t long_double2)
{
    return {name, {{0xE2, 0xE2}, {0xE4, 0xE4}, {0xE4, 0xE4}, {0xC4, 0xC4}, {0xF4, 0xF4}, {0xF6, 0xF6},
                   {long_double1, long_double2}}};
}

constexpr numeric_env_row little64(const char *name, int64_t long_double)
{
    return {name, {{0xE2, 0xE2}, {0xE4, 0xE4}, {0xE6, 0xE6}, {0xE6, 0xE6}, {0xF4, 0xF4}, {0xF6, 0xF6},
                   {long_double, long_double}}};
}

// Codes of this build, in the order the local set is described.
constexpr int kLocalCodes[] = {QXMN_BYTE, QXMN_INT16, QXMN_INT32, QXMN_INT64,
                               QXMN_FLOAT, QXMN_DOUBLE, QXMN_LONGDOUBLE};

int64_t describe_local(void *dst, void *src, int64_t *count)
{
    if (src) {
        auto *set = static_cast<uint64_t *>(src);
        set[0] = set[1] = 0;
        for (int code : kLocalCodes)
            QXBS__SET(code & 0x7F, set);
    }
    if (dst && count && *count > 0) {
        const int64_t name_length = sizeof QXNE_LOCAL_NAME - 1;
        auto *out = static_cast<char *>(dst);
        int64_t n = *count;
        int64_t copied = name_length < n ? name_length : n;
        std::memcpy(out, QXNE_LOCAL_NAME, static_cast<size_t>(copied));
        std::memset(out + copied, 0, static_cast<size_t>(n - copied));
        if (name_length < n)
            *count = name_length;
    }
    return QXERR_OK;
}

int64_t copy_elements(int64_t code, void *dst, const void *src, int64_t *count)
{
    if (!count || *count <= 0)
        return QXERR_OK;
    if (!dst || !src)
        return QXERR_UNKNOWN;
    int64_t n = *count;
    if (n > INT64_MAX / 16)
        return QXERR_UNKNOWN; // no array of that many elements exists
    auto *to = static_cast<unsigned char *>(dst);
    auto *from = static_cast<const unsigned char *>(src);
    if (code == QXMN_LONGDOUBLE) {
        // The x87 value and its first padding bytes; the rest of each
        // 16-byte slot is left as it is.
        for (int64_t i = 0; i < n; ++i)
            std::memmove(to + i * 16, from + i * 16, 12);
        return QXERR_OK;
    }
    int64_t size = machine_type_size(code);
    std::memmove(to, from, static_cast<size_t>(n * size));
    return QXERR_OK;
}

} // namespace

extern "C" {

const numeric_env_row numeric_env_table[QXNE_ROW_COUNT + 1] = {
    big32("mastiff", 0x9E),
    big64("japanesechin", 0x9E),
    big32("keeshond", 0xB6),
    big64("komondor", 0xB6),
    big32("borzoi", 0x9B),
    big64("briard", 0x9B),
    little32("norwegianelkhound", 0xDA, 0xDA),
    little64("norwichterrior", 0xF8),
    big32("saintbernarnd", 0xB8),
    big64("bernesemountaindog", 0xB8),
    little32("setter", 0xF6, 0xD8),
    little32("french_bulldog", 0xF6, 0xF6),
    {"bichon_frise", {{0xE2, 0xE2}, {0xE4, 0xE4}, {0xE4, 0xE4}, {0xE6, 0xE6}, {0xF4, 0xF4}, {0xF6, 0xF6}, {0xF6, 0xF6}}},
    little32("heron", 0xF6, 0xF6),
    big32("beagle", 0xB6),
    big32("bullterrier", 0xB8),
    big64("borderterrier", 0xB8),
    little32("basenji", 0xF8, 0xF8),
    little32("sharpei", 0xF8, 0xF8),
    little64("greatdane", 0xF8),
    little32("reddog", 0xDA, 0xDA),
    little64("australiancattledog", 0xF8),
    little64("boxer", 0xF8),
    little64("akitainu", 0xF6),
    little32("chihuahua", 0xDA, 0xDA),
    big32("rottweiler", 0xB6),
    big64("pharaohhound", 0xB8),
    big64("trout", 0xB6),
    big32("pug", 0xB8),
    big32("pointer", 0xB6),
    big64("samoyed", 0xB8),
    big32("siberianhusky", 0xB8),
    little64("shibainu", 0xF8),
    big32("newfoundland", 0xB8),
    big64("affenpinscher", 0xB8),
    {"Sep 13 1996, 13:46:34", {{0xC1, 0xC1}, {0xC2, 0xC2}, {0xC3, 0xC3}, {0xC4, 0xC4}, {0xD1, 0xD1}, {0xD2, 0xD2}, {0xD3, 0xD3}}},
    {nullptr, {}},
};

int64_t qxne__dispatch(uint64_t op, void *dst, void *src, int64_t *count)
{
    try {
        if (op == 0)
            return describe_local(dst, src, count);
        int64_t s = static_cast<int64_t>(op & 0xFF);
        int64_t d = static_cast<int64_t>((op >> 8) & 0xFF);
        if (s == d)
            return copy_elements(s, dst, src, count);
        bool s_machine = (s & 0x80) != 0, d_machine = (d & 0x80) != 0;
        if (!s_machine || !d_machine) {
            if (d == 0)
                return machine_type_size(s);
            if (d_machine)
                return qxne__text_to_machine(s, d, dst, static_cast<const char *>(src), count);
            if (s_machine)
                return qxne__machine_to_text(s, dst, src, count);
            return QXERR_UNKNOWN;
        }
        return qxne__convert_elements(s, d, dst, src, count);
    } catch (...) {
        return QXERR_UNKNOWN;
    }
}

/* The table of numeric environments: name (C-string key) -> a copy of the
 * row (120-byte byte-string value), rows 0 to 35 in order; made with the
 * given pair and the string hash. NULL when a function is missing or an
 * insertion fails (nothing is left allocated). */
qxhashtable *QXGenerateNumericEnvDescriptions(qxallocate_fn allocate, qxrelease_fn release)
{
    if (!allocate || !release)
        return nullptr;
    qxhashtable *table = qxhashtable_new(allocate, release, qxhashtable_string_hashfunc, nullptr);
    if (!table)
        return nullptr;
    for (int i = 0; i < QXNE_ROW_COUNT; ++i) {
        const numeric_env_row &row = numeric_env_table[i];
        int err = 0;
        qxhashtable_set(table, row.name, QX_TV_CSTRING, std::strlen(row.name), &row, QX_TV_BYTES, sizeof row, &err);
        if (err != 0) {
            qxhashtable_destroy(table);
            return nullptr;
        }
    }
    return table;
}

const numeric_env_row *qxne__find_row(qxhashtable *table, const char *name)
{
    if (!table || !name)
        return nullptr;
    int32_t code = 0;
    uint64_t length = 0;
    void *value = qxhashtable_get_with_type(table, name, QX_TV_CSTRING, std::strlen(name), &code, &length);
    if (!value || code != QX_TV_BYTES || length != sizeof(numeric_env_row))
        return nullptr;
    return static_cast<const numeric_env_row *>(value);
}

void qxne__destroy_descriptions(qxhashtable *table) { qxhashtable_destroy(table); }

/* The C-type index (tested in the order 1, 2, 4, 3, 5, 6, 7) whose entry in
 * the row's column equals code; 30 when none, for a NULL row or a column
 * other than 1 or 2. */
int64_t QXGetNumericDesc(int64_t code, const numeric_env_row *row, int64_t column)
{
    if (!row || (column != 1 && column != 2))
        return QXNE_NO_C_TYPE;
    static constexpr int64_t order[] = {1, 2, 4, 3, 5, 6, 7};
    for (int64_t index : order)
        if (row->codes[index - 1][column - 1] == code)
            return index;
    return QXNE_NO_C_TYPE;
}

/* The code of C-type index 1..7 in the row's column; 0 for a NULL row, a
 * column other than 1 or 2 or an index outside 1..7. */
int64_t QXGetNumericType(int64_t index, const numeric_env_row *row, int64_t column)
{
    if (!row || (column != 1 && column != 2) || index < 1 || index > 7)
        return 0;
    return row->codes[index - 1][column - 1];
}

} // extern "C"
