/* Link core, values (numbers, text, heads, symbols, arrays, lists, transfer).
 *
 * The number types of the typed get and put families: one row per name
 * stem, from which the single-number gets and puts (QXGet<stem>,
 * QXPut<stem>), the whole-array gets and puts (QXGet<stem>Array,
 * QXPut<stem>Array), the data calls on an array state (QXGet<stem>ArrayData,
 * QXPut<stem>ArrayData), the list gets and puts (QXGet<stem>List,
 * QXPut<stem>List) and their Release and Disown functions are generated.
 * Every typed member calls the one body of its family with the row's code;
 * the body itself takes any code (the BinaryNumber forms).
 *
 * Columns:
 *   stem     the part of the public names that names the type
 *   type     the C type of one value (the caller's data is an array of it)
 *   code     the machine-number code of that type (link/values/machine_numbers.h)
 *   dims     the type of the dimensions and depth of the whole-array calls,
 *            and of the count of the list calls
 *   count    the type of the count of the data calls on an array state
 *   then one flag per family the stem belongs to (1 yes, 0 no):
 *   number   QXGet<stem> and QXPut<stem>
 *   data     QXGet<stem>ArrayData and QXPut<stem>ArrayData
 *   list     QXGet<stem>List and QXPut<stem>List
 *   release  QXRelease<stem>Array, and QXRelease<stem>List with list
 *   disown   QXDisown<stem>Array, and QXDisown<stem>List with list
 * Every stem has QXGet<stem>Array and QXPut<stem>Array.
 *
 * A single-number put takes its value as C passes it to a function without
 * a prototype (short as int, float as double) and sends it in the code of
 * that type: QXPutShortInteger sends 0xE4, QXPutFloat 0xF6, while the array
 * and list puts send every leaf in the row's own code.
 *
 * A family is made by defining X with the row's columns and expanding
 * QX_NUMBER_TYPES(X); QXNT_WHEN(flag, text) keeps text for a flag of 1. */
#ifndef VELOTRIX_LINK_VALUES_NUMBER_TYPES_H
#define VELOTRIX_LINK_VALUES_NUMBER_TYPES_H

#include "link/values/machine_numbers.h"

#include <stdint.h>

/* clang-format off */
#define QX_NUMBER_TYPES(X)                                                                                             \
    /* stem          type           code             dims     count    number data list release disown */              \
    X(Byte,          unsigned char, QXMN_BYTE,       int,     int64_t, 0,     1,   0,   1,      1)                     \
    X(ShortInteger,  short,         QXMN_INT16,      int64_t, int64_t, 1,     1,   0,   0,      1)                     \
    X(Integer16,     short,         QXMN_INT16,      int,     int,     1,     1,   1,   1,      0)                     \
    X(Integer,       int,           QXMN_INT32,      int64_t, int64_t, 1,     1,   1,   0,      1)                     \
    X(Integer32,     int,           QXMN_INT32,      int,     int,     1,     1,   1,   1,      0)                     \
    X(LongInteger,   int64_t,       QXMN_INT64,      int64_t, int64_t, 1,     1,   0,   0,      1)                     \
    X(Integer64,     int64_t,       QXMN_INT64,      int,     int,     1,     1,   1,   1,      0)                     \
    X(Float,         float,         QXMN_FLOAT,      int64_t, int64_t, 1,     1,   0,   0,      1)                     \
    X(Real32,        float,         QXMN_FLOAT,      int,     int,     1,     1,   1,   1,      0)                     \
    X(Double,        double,        QXMN_DOUBLE,     int64_t, int64_t, 1,     1,   0,   0,      1)                     \
    X(Real,          double,        QXMN_DOUBLE,     int64_t, int64_t, 1,     0,   1,   0,      1)                     \
    X(Real64,        double,        QXMN_DOUBLE,     int,     int,     1,     1,   1,   1,      0)                     \
    X(LongDouble,    long double,   QXMN_LONGDOUBLE, int64_t, int64_t, 1,     1,   0,   0,      1)                     \
    X(Real128,       long double,   QXMN_LONGDOUBLE, int,     int,     1,     1,   1,   1,      0)
/* clang-format on */

#define QXNT_WHEN(flag, ...) QXNT_WHEN_##flag(__VA_ARGS__)
#define QXNT_WHEN_0(...)
#define QXNT_WHEN_1(...) __VA_ARGS__

#ifdef __cplusplus
#include <type_traits>

namespace qxnumber {

// The type a value of T is passed as to a function without a prototype.
template <class T>
using promoted_t =
    std::conditional_t<std::is_same_v<T, float>, double, std::conditional_t<std::is_same_v<T, short>, int, T>>;

// The machine-number code of a C type of the table.
template <class T> constexpr int64_t code_of()
{
#define QXNT_CODE_OF(stem, type, code, ...)                                                                            \
    if constexpr (std::is_same_v<T, type>)                                                                             \
        return code;                                                                                                   \
    else
    QX_NUMBER_TYPES(QXNT_CODE_OF)
#undef QXNT_CODE_OF
    static_assert(!std::is_same_v<T, T>, "not a number type of the table");
}

} // namespace qxnumber
#endif

#endif
