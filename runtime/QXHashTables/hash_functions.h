// The hash functors of the hash table. A functor is called with the key and
// the table size (a power of two, at least 8) and answers an unsigned 64-bit
// hash; the table masks it for the first probe and feeds the rest of it in
// through the probe's perturbation. The hashes are fixed: a table's slot
// order, which other modules print and choose by, follows from them.
//
//   key type        hash
//   std::string     the string hash of the bytes up to the first NUL (or the end)
//   char*           the string hash of the NUL-terminated text
//   int             the key sign-extended to 64 bits (-7 gives 2^64 - 7)
//   void*           the pointer value
//   unsigned long   the key itself
//
// The string hash depends on the size, so a table hashes every key again
// when it is rebuilt: result = (multiplier * result + c) mod size over the
// bytes c taken as signed 8-bit values, with the multiplier starting at 31415
// and becoming multiplier * 27813 mod (size - 1) after each byte.
#ifndef VELOTRIX_RUNTIME_QXHASHTABLES_HASH_FUNCTIONS_H
#define VELOTRIX_RUNTIME_QXHASHTABLES_HASH_FUNCTIONS_H

#include "base/qxobject.h"

#include <cstdint>
#include <string>

namespace QXHashTables {

template <class K>
class QXGenericHashFunction;

template <>
class QXGenericHashFunction<std::string> : public QXMemoryAllocator::QXObject {
public:
    uint64_t operator()(const std::string &key, unsigned long size) const;
};

template <>
class QXGenericHashFunction<char *> : public QXMemoryAllocator::QXObject {
public:
    uint64_t operator()(const char *key, unsigned long size) const;
};

template <>
class QXGenericHashFunction<int> : public QXMemoryAllocator::QXObject {
public:
    uint64_t operator()(const int &key, unsigned long size) const;
};

template <>
class QXGenericHashFunction<void *> : public QXMemoryAllocator::QXObject {
public:
    uint64_t operator()(void *const &key, unsigned long size) const;
};

template <>
class QXGenericHashFunction<unsigned long> : public QXMemoryAllocator::QXObject {
public:
    uint64_t operator()(const unsigned long &key, unsigned long size) const;
};

} // namespace QXHashTables

#endif
