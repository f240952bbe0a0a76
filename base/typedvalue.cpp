/*
 * Turns a caller's datum and its code into a record, compares that record with fresh caller data,
 * and releases it. Making a record copies strings into memory of their own, copies numbers and
 * characters into the record, and keeps a QX_TV_POINTER as the bare pointer. Comparing and
 * releasing branch on the stored code, so it must not change once the record is made. The release
 * function has to match the allocator that made the record, since no record remembers either of
 * them.
 */
#include "base/typedvalue.h"

#include <cstring>

static_assert(sizeof(typed_value_payload) == 16);
static_assert(sizeof(typed_value) == 40 && alignof(typed_value) == 8);

namespace {

// Every string copy is at least this long, zero beyond its length, so that
// any of the table's hash functions may read a whole 64-bit word from it.
constexpr uint64_t kMinStringCopy = 8;

bool valid_code(int32_t code)
{
    return code >= 0 && code <= QX_TV_LAST && code != QX_TV_NODATA8 && code != QX_TV_NODATA9;
}

// Copying lets the source sit at any alignment. The cap matters where long double takes 16 bytes:
// reading them all could run past a caller's datum of 12.
template <typename T> T load(const void *data)
{
    T v{};
    std::memcpy(&v, data, sizeof v < 12 ? sizeof v : 12);
    return v;
}

template <typename T> int order(T stored, T given) { return stored < given ? -1 : (stored == given ? 0 : 1); }

// A NaN on either side fails both tests and falls through to -1, so a stored NaN does not equal
// even itself; order would give 1 there.
template <typename T> int order_floating(T stored, T given)
{
    if (stored == given)
        return 0;
    return stored > given ? 1 : -1;
}

} // namespace

extern "C" {

int typed_value_is_string(int32_t code)
{
    return code == QX_TV_BYTES || code == QX_TV_UBYTES || code == QX_TV_CSTRING;
}

// make_typed_value copies this many bytes from the caller, so a size too large would read past the
// datum.
size_t typed_value_inplace_size(int32_t code)
{
    switch (code) {
    case QX_TV_INT16:
    case QX_TV_UINT16:
        return 2;
    case QX_TV_INT32:
    case QX_TV_UINT32:
    case QX_TV_FLOAT:
        return 4;
    case QX_TV_INT64:
    case QX_TV_UINT64:
    case QX_TV_LONG:
    case QX_TV_SIZE:
    case QX_TV_DOUBLE:
    case QX_TV_LONGLONG:
    case QX_TV_ULONGLONG:
        return 8;
    case QX_TV_LONG_DOUBLE:
        return 12;
    case QX_TV_CHAR:
    case QX_TV_UCHAR:
        return 1;
    default:
        return 0;
    }
}

void *typed_value_data(const typed_value *value)
{
    if (!value || !valid_code(value->code))
        return nullptr;
    if (typed_value_is_string(value->code) || value->code == QX_TV_POINTER)
        return value->data.pointer;
    // This address lies inside the record and is good only as long as the record itself.
    return const_cast<typed_value_payload *>(&value->data);
}

typed_value *make_typed_value(qxallocate_fn allocate, qxrelease_fn release, typed_value *storage,
                              int32_t code, const void *data, uint64_t length)
{
    if (!allocate || !release || !data)
        return nullptr;
    if (!valid_code(code))
        return nullptr;
    // Keeps length + 1 from wrapping: at UINT64_MAX the sum would be 0, the buffer 8 bytes, and
    // the copy would overrun it.
    if (typed_value_is_string(code) && length > UINT64_MAX / 2)
        return nullptr;
    typed_value *value = storage;
    if (!value) {
        value = static_cast<typed_value *>(allocate(sizeof(typed_value)));
        if (!value)
            return nullptr;
    }
    // Earlier contents of storage are overwritten, not released, so a string record must be freed
    // before its storage is reused. Zeroing also leaves length 0 for codes that set none.
    std::memset(value, 0, sizeof *value);
    value->heap = storage ? 0 : 1;
    value->code = code;
    if (typed_value_is_string(code)) {
        // Length 3 needs 4 bytes and is raised to 8, leaving five zeros; length 10 gives 11 and
        // one zero.
        uint64_t size = length + 1 < kMinStringCopy ? kMinStringCopy : length + 1;
        auto *copy = static_cast<unsigned char *>(allocate(size));
        if (!copy) {
            // Only a record allocated above is given back; the caller's storage stays the
            // caller's.
            if (!storage)
                release(value);
            return nullptr;
        }
        std::memcpy(copy, data, length);
        std::memset(copy + length, 0, size - length);
        value->data.pointer = copy;
        value->length = length;
    } else if (code == QX_TV_POINTER) {
        value->data.pointer = const_cast<void *>(data);
    } else {
        std::memcpy(value->data.bytes, data, typed_value_inplace_size(code));
    }
    return value;
}

void free_typed_value(qxrelease_fn release, typed_value *value)
{
    if (!value || !release)
        return;
    // The string goes first, because its address is read from the record that may be released
    // next.
    if (typed_value_is_string(value->code))
        release(value->data.pointer);
    if (value->heap)
        release(value);
}

int compare_typed_values(const typed_value *stored, const void *data, int32_t code, uint64_t length)
{
    // Codes must match exactly, not just in width: QX_TV_INT64 against QX_TV_LONG gives -2
    // although both are signed 8-byte numbers.
    if (!stored || !data || stored->code != code)
        return -2;
    const void *mine = &stored->data;
    switch (code) {
    case QX_TV_INT16:
        return order(load<int16_t>(mine), load<int16_t>(data));
    case QX_TV_UINT16:
        return order(load<uint16_t>(mine), load<uint16_t>(data));
    case QX_TV_INT32:
        return order(load<int32_t>(mine), load<int32_t>(data));
    case QX_TV_UINT32:
        return order(load<uint32_t>(mine), load<uint32_t>(data));
    case QX_TV_INT64:
    case QX_TV_LONG:
    case QX_TV_LONGLONG:
        return order(load<int64_t>(mine), load<int64_t>(data));
    case QX_TV_UINT64:
    case QX_TV_SIZE:
    case QX_TV_ULONGLONG:
        return order(load<uint64_t>(mine), load<uint64_t>(data));
    case QX_TV_CHAR:
        return order(load<int8_t>(mine), load<int8_t>(data));
    case QX_TV_UCHAR:
        return order(load<uint8_t>(mine), load<uint8_t>(data));
    case QX_TV_FLOAT:
        return order_floating(load<float>(mine), load<float>(data));
    case QX_TV_DOUBLE:
        return order_floating(load<double>(mine), load<double>(data));
    case QX_TV_LONG_DOUBLE:
        // 12 bytes are kept; the rest of the local copy stays zero.
        return order_floating(load<long double>(mine), load<long double>(data));
    case QX_TV_BYTES:
    case QX_TV_UBYTES:
    case QX_TV_CSTRING:
        // Checking lengths first keeps memcmp within both strings; -3 means different, with no
        // order implied.
        if (stored->length != length)
            return -3;
        return length == 0 || std::memcmp(stored->data.pointer, data, length) == 0 ? 0 : -3;
    case QX_TV_POINTER:
        return stored->data.pointer == data ? 0 : -3;
    default:
        return -3;
    }
}

} // extern "C"
