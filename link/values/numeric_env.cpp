// Link core, values (numbers, text, heads, symbols, arrays, lists, transfer).
//
// Numeric environments: the named descriptions of the C number types.
#include "link/values/numeric_env.h"

#include "base/bitset.h"
#include "link/values/number_text.h"

#include <cstring>

static_assert(sizeof(numeric_env_row) == 120, "a numeric environment row is 120 bytes");

namespace {

// A row whose two columns agree, but for the long double (column 1, then
// column 2), in the order short, int, long, 64-bit integer, float, double.
constexpr numeric_env_row row(const char *name, int64_t short_code, int64_t int_code, int64_t long_code,
                              int64_t int64_code, int64_t float_code, int64_t double_code, int64_t long_double1,
                              int64_t long_double2)
{
    return {name,
            {{short_code, short_code},
             {int_code, int_code},
             {long_code, long_code},
             {int64_code, int64_code},
             {float_code, float_code},
             {double_code, double_code},
             {long_double1, long_double2}}};
}

// The rows by pattern: byte order and the width of long.
constexpr numeric_env_row big32(const char *name, int64_t long_double)
{
    return row(name, QXMN_INT16_BE, QXMN_INT32_BE, QXMN_INT32_BE, QXMN_LONG64_BE, QXMN_FLOAT_BE, QXMN_DOUBLE_BE,
               long_double, long_double);
}

constexpr numeric_env_row big64(const char *name, int64_t long_double)
{
    return row(name, QXMN_INT16_BE, QXMN_INT32_BE, QXMN_INT64_BE, QXMN_INT64_BE, QXMN_FLOAT_BE, QXMN_DOUBLE_BE,
               long_double, long_double);
}

constexpr numeric_env_row little32(const char *name, int64_t long_double1, int64_t long_double2)
{
    return row(name, QXMN_INT16, QXMN_INT32, QXMN_INT32, QXMN_LONG64_LE, QXMN_FLOAT, QXMN_DOUBLE, long_double1,
               long_double2);
}

constexpr numeric_env_row little64(const char *name, int64_t long_double)
{
    return row(name, QXMN_INT16, QXMN_INT32, QXMN_INT64, QXMN_INT64, QXMN_FLOAT, QXMN_DOUBLE, long_double,
               long_double);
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
    big32("mastiff", QXMN_LONGDOUBLE_9E),
    big64("japanesechin", QXMN_LONGDOUBLE_9E),
    big32("keeshond", QXMN_DOUBLE_BE),
    big64("komondor", QXMN_DOUBLE_BE),
    big32("borzoi", QXMN_LONGDOUBLE_9B),
    big64("briard", QXMN_LONGDOUBLE_9B),
    little32("norwegianelkhound", QXMN_LONGDOUBLE_DA, QXMN_LONGDOUBLE_DA),
    little64("norwichterrior", QXMN_LONGDOUBLE),
    big32("saintbernarnd", QXMN_LONGDOUBLE_BE),
    big64("bernesemountaindog", QXMN_LONGDOUBLE_BE),
    little32("setter", QXMN_DOUBLE, QXMN_LONGDOUBLE_D8),
    little32("french_bulldog", QXMN_DOUBLE, QXMN_DOUBLE),
    row("bichon_frise", QXMN_INT16, QXMN_INT32, QXMN_INT32, QXMN_INT64, QXMN_FLOAT, QXMN_DOUBLE, QXMN_DOUBLE,
        QXMN_DOUBLE),
    little32("heron", QXMN_DOUBLE, QXMN_DOUBLE),
    big32("beagle", QXMN_DOUBLE_BE),
    big32("bullterrier", QXMN_LONGDOUBLE_BE),
    big64("borderterrier", QXMN_LONGDOUBLE_BE),
    little32("basenji", QXMN_LONGDOUBLE, QXMN_LONGDOUBLE),
    little32("sharpei", QXMN_LONGDOUBLE, QXMN_LONGDOUBLE),
    little64("greatdane", QXMN_LONGDOUBLE),
    little32("reddog", QXMN_LONGDOUBLE_DA, QXMN_LONGDOUBLE_DA),
    little64("australiancattledog", QXMN_LONGDOUBLE),
    little64("boxer", QXMN_LONGDOUBLE),
    little64("akitainu", QXMN_DOUBLE),
    little32("chihuahua", QXMN_LONGDOUBLE_DA, QXMN_LONGDOUBLE_DA),
    big32("rottweiler", QXMN_DOUBLE_BE),
    big64("pharaohhound", QXMN_LONGDOUBLE_BE),
    big64("trout", QXMN_DOUBLE_BE),
    big32("pug", QXMN_LONGDOUBLE_BE),
    big32("pointer", QXMN_DOUBLE_BE),
    big64("samoyed", QXMN_LONGDOUBLE_BE),
    big32("siberianhusky", QXMN_LONGDOUBLE_BE),
    little64("shibainu", QXMN_LONGDOUBLE),
    big32("newfoundland", QXMN_LONGDOUBLE_BE),
    big64("affenpinscher", QXMN_LONGDOUBLE_BE),
    row("Sep 13 1996, 13:46:34", QXMN_DATED_SHORT, QXMN_DATED_INT, QXMN_DATED_LONG, QXMN_LONG64_LE,
        QXMN_DATED_FLOAT, QXMN_DATED_DOUBLE, QXMN_DATED_LONGDOUBLE, QXMN_DATED_LONGDOUBLE),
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
