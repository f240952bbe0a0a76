/*
 * Keeps typed elements in a singly linked chain: inserts go to the front and pops come off the far
 * end, so the two together work as a queue. Each element is built by node_new, which copies
 * strings and small values but keeps a bare pointer as it is, and data_of turns an element back
 * into the address callers see. Removal goes through remove_node, which repairs the chain, the
 * length and the shared cursor before the memory goes. The cursor starts out NULL and inserts
 * leave it alone, so a walk has to begin with qxlinklist_iterate_reset.
 */
#include "base/linklist.h"

#include <cstring>

static_assert(sizeof(qxlinklist_node) == 40 && alignof(qxlinklist_node) == 8);
// qxlinklist_initialize clears this many bytes of storage that the caller supplied, so a field
// that makes the record larger must fail here instead of overrunning that storage.
static_assert(sizeof(qxlinklist) == 48);

namespace {

void set_err(int *err, int value)
{
    if (err)
        *err = value;
}

bool holds_data(int16_t code)
{
    return code >= 0 && code <= QX_TV_LAST && code != QX_TV_NODATA8 && code != QX_TV_NODATA9;
}

// For strings and pointers this is the stored pointer; for other codes with data it is an address
// inside the node itself, which dies with the node.
void *data_of(qxlinklist_node *node)
{
    if (!holds_data(node->code))
        return nullptr;
    if (typed_value_is_string(node->code) || node->code == QX_TV_POINTER)
        return node->data.pointer;
    return &node->data;
}

// Unlinks `node` (whose predecessor is `previous`, NULL for the first) and
// releases it. A cursor resting on it moves to `cursor_after`.
void remove_node(qxlinklist *list, qxlinklist_node *previous, qxlinklist_node *node, qxlinklist_node *cursor_after)
{
    if (previous)
        previous->next = node->next;
    else
        list->first = node->next;
    list->length--;
    // Must come before the node is released, or the next iteration step would read freed memory.
    if (list->cursor == node)
        list->cursor = cursor_after;
    node_free(list->release, node);
}

void release_all(qxlinklist *list)
{
    qxlinklist_node *node = list->first;
    while (node) {
        // The successor is read first because the node is gone after node_free.
        qxlinklist_node *next = node->next;
        node_free(list->release, node);
        node = next;
    }
    list->first = nullptr;
    list->cursor = nullptr;
    list->length = 0;
}

} // namespace

extern "C" {

// Takes ownership of nothing: strings and in-place values are copied, while for a pointer element
// only the address is kept. Codes without data still need a non-NULL data argument and yield a
// zeroed payload.
qxlinklist_node *node_new(qxallocate_fn allocate, qxrelease_fn release, int32_t code, const void *data,
                          uint64_t length)
{
    if (!allocate || !release || !data)
        return nullptr;
    // Only the low 16 bits count: 65554 (65536 + 18) is stored as 18 and treated as a pointer
    // element.
    const auto code16 = static_cast<int16_t>(code);
    // Keeps length + 1 below from wrapping; with UINT64_MAX it would become 0 and the copy would
    // overrun the allocation.
    if (typed_value_is_string(code16) && length > UINT64_MAX / 2)
        return nullptr;
    auto *node = static_cast<qxlinklist_node *>(allocate(sizeof(qxlinklist_node)));
    if (!node)
        return nullptr;
    std::memset(node, 0, sizeof *node);
    node->code = code16;
    if (typed_value_is_string(code16)) {
        // One byte more than the string, a NUL: code 17 keeps its C string,
        // and an empty string still gets a real copy.
        auto *copy = static_cast<unsigned char *>(allocate(length + 1));
        if (!copy) {
            release(node);
            return nullptr;
        }
        std::memcpy(copy, data, length);
        copy[length] = 0;
        node->data.pointer = copy;
        node->length = length;
    } else if (code16 == QX_TV_POINTER) {
        node->data.pointer = const_cast<void *>(data);
    } else if (holds_data(code16)) {
        // The size comes from the code, not from the length argument, and node->length stays 0.
        std::memcpy(node->data.bytes, data, typed_value_inplace_size(code16));
    }
    return node;
}

void node_free(qxrelease_fn release, qxlinklist_node *node)
{
    if (!node || !release)
        return;
    // Only string copies belong to the node; the target of a pointer element is left to its owner.
    // The copy goes first because its address is stored in the node.
    if (typed_value_is_string(node->code))
        release(node->data.pointer);
    release(node);
}

void *node_get_data(qxlinklist_node *node, int16_t *code, uint64_t *length)
{
    if (!node) {
        if (code)
            *code = -1;
        if (length)
            *length = 0;
        return nullptr;
    }
    if (code)
        *code = node->code;
    if (length)
        *length = node->length;
    return data_of(node);
}

qxlinklist *qxlinklist_new(qxallocate_fn allocate, qxrelease_fn release)
{
    if (!allocate || !release)
        return nullptr;
    auto *list = static_cast<qxlinklist *>(allocate(sizeof(qxlinklist)));
    if (!list)
        return nullptr;
    std::memset(list, 0, sizeof *list);
    list->allocate = allocate;
    list->release = release;
    return list;
}

qxlinklist *qxlinklist_initialize(void *storage, qxallocate_fn allocate, qxrelease_fn release)
{
    if (!storage)
        return nullptr;
    auto *list = static_cast<qxlinklist *>(storage);
    std::memset(list, 0, sizeof *list);
    list->allocate = allocate;
    list->release = release;
    list->caller_memory = 1;
    return list;
}

void qxlinklist_destroy(qxlinklist *list)
{
    if (!list)
        return;
    // The allocator pair survives this step, so the record can still release itself, and a list in
    // caller storage is left empty and usable.
    release_all(list);
    if (!list->caller_memory)
        list->release(list);
}

void qxlinklist_clear(qxlinklist *list)
{
    if (list)
        release_all(list);
}

uint64_t qxlinklist_length(qxlinklist *list) { return list ? list->length : 0; }

void qxlinklist_insert(qxlinklist *list, int32_t code, const void *data, uint64_t length, int *err)
{
    if (!list) {
        set_err(err, 1);
        return;
    }
    qxlinklist_node *node = node_new(list->allocate, list->release, code, data, length);
    if (!node) {
        set_err(err, 2);
        return;
    }
    // The cursor is not moved, so a walk already under way does not meet the new element.
    node->next = list->first;
    list->first = node;
    list->length++;
    set_err(err, 0);
}

// The list takes the element over and later frees it with its own release function. Its next link
// is overwritten, so it must not be part of a list at this point.
void qxlinklist_node_insert(qxlinklist *list, qxlinklist_node *node, int *err)
{
    if (!list) {
        set_err(err, 1);
        return;
    }
    if (!node) {
        set_err(err, 2);
        return;
    }
    node->next = list->first;
    list->first = node;
    list->length++;
    set_err(err, 0);
}

void qxlinklist_delete(qxlinklist *list, int32_t code, const void *data_address)
{
    if (!list)
        return;
    const auto code16 = static_cast<int16_t>(code);
    qxlinklist_node *previous = nullptr;
    for (qxlinklist_node *node = list->first; node; previous = node, node = node->next) {
        // Compares addresses, not contents: a different string with equal text does not match. For
        // codes without data the address is NULL, so a NULL argument matches the first element of
        // that code.
        if (node->code == code16 && data_of(node) == data_address) {
            remove_node(list, previous, node, node->next);
            return;
        }
    }
}

void qxlinklist_node_delete(qxlinklist *list, qxlinklist_node *node)
{
    if (!list || !node)
        return;
    qxlinklist_node *previous = nullptr;
    for (qxlinklist_node *n = list->first; n; previous = n, n = n->next) {
        // The argument is only compared until it is found in the chain, so an element that is not
        // in this list is left untouched.
        if (n == node) {
            remove_node(list, previous, n, n->next);
            return;
        }
    }
}

void qxlinklist_iterate_reset(qxlinklist *list)
{
    if (list)
        list->cursor = list->first;
}

// An element without data also gives NULL, so the end has to be told by err 3 and not by the
// result.
void *qxlinklist_iterate(qxlinklist *list, int16_t *code, uint64_t *length, int *err)
{
    if (!list) {
        set_err(err, 1);
        return nullptr;
    }
    qxlinklist_node *node = list->cursor;
    if (!node) {
        set_err(err, 3);
        return nullptr;
    }
    // Moving on before returning lets the caller delete the element just received without
    // disturbing the walk.
    list->cursor = node->next;
    set_err(err, 0);
    return node_get_data(node, code, length);
}

qxlinklist_node *qxlinklist_node_iterate(qxlinklist *list, int *err)
{
    if (!list) {
        set_err(err, 1);
        return nullptr;
    }
    qxlinklist_node *node = list->cursor;
    if (!node) {
        set_err(err, 100);
        return nullptr;
    }
    list->cursor = node->next;
    return node;
}

void *qxlinklist_pop(qxlinklist *list, int *err)
{
    if (!list) {
        set_err(err, 1);
        return nullptr;
    }
    if (!list->first)
        return nullptr;
    qxlinklist_node *previous = nullptr;
    qxlinklist_node *last = list->first;
    while (last->next) {
        previous = last;
        last = last->next;
    }
    // Read before remove_node, which frees the node holding it.
    void *pointer = last->code == QX_TV_POINTER ? last->data.pointer : nullptr;
    // The cursor falls back to the predecessor because the last node has no successor. With A, B,
    // C and the cursor on C, popping C leaves it on B; with a single element it becomes NULL.
    remove_node(list, previous, last, previous);
    return pointer;
}

} // extern "C"
