/* qxlinklist: a singly linked list of typed elements (the codes of
 * base/typedvalue.h, kept in 16 bits), inserted at the front and walked
 * with one cursor. An iteration from qxlinklist_iterate_reset sees the
 * elements from the newest to the oldest.
 *
 * Error out-arguments (all optional): 0 success, 1 NULL list, 2 the element
 * cannot be made, 3 (qxlinklist_iterate) or 100 (qxlinklist_node_iterate)
 * at the end. */
#ifndef VELOTRIX_BASE_LINKLIST_H
#define VELOTRIX_BASE_LINKLIST_H

#include <stdint.h>
#include <stddef.h>

#include "base/alloc.h"
#include "base/typedvalue.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One element, made by node_new and released by node_free with
 * the list's release function; the list owns the elements it holds. Codes
 * 8, 9, negative codes and codes above 20 are accepted and hold no data. */
typedef struct qxlinklist_node {
    struct qxlinklist_node *next;
    uint64_t length; /* string length for codes 15 to 17, else 0 */
    int16_t code;
    typed_value_payload data;
} qxlinklist_node;

/* Made by qxlinklist_new (and released by qxlinklist_destroy) or laid into
 * the caller's 48 bytes by qxlinklist_initialize (the caller keeps the
 * storage; destroy releases only the elements). */
typedef struct qxlinklist {
    qxallocate_fn allocate;
    qxrelease_fn release;
    uint64_t length;
    int32_t caller_memory;   /* 1 when the record lies in the caller's storage */
    qxlinklist_node *first;  /* newest element */
    qxlinklist_node *cursor; /* what the next iteration step returns */
} qxlinklist;

qxlinklist *qxlinklist_new(qxallocate_fn allocate, qxrelease_fn release);
qxlinklist *qxlinklist_initialize(void *storage, qxallocate_fn allocate, qxrelease_fn release);
void qxlinklist_destroy(qxlinklist *list);
void qxlinklist_clear(qxlinklist *list);
uint64_t qxlinklist_length(qxlinklist *list);

/* Makes an element holding the data (code taken as 16 bits) and puts it
 * first; the cursor stays. For code 18 the data argument is the pointer. */
void qxlinklist_insert(qxlinklist *list, int32_t code, const void *data, uint64_t length, int *err);
/* Puts a ready element first (err 2 for a NULL element). */
void qxlinklist_node_insert(qxlinklist *list, qxlinklist_node *node, int *err);

/* Removes and releases the first element, from the front, whose code and
 * data address match: for code 18 the stored pointer, else an address that
 * iteration returned. */
void qxlinklist_delete(qxlinklist *list, int32_t code, const void *data_address);
/* Removes and releases the element when it is in the list. */
void qxlinklist_node_delete(qxlinklist *list, qxlinklist_node *node);

void qxlinklist_iterate_reset(qxlinklist *list);
/* The data address of the element under the cursor, with its code and
 * length; the cursor moves on. */
void *qxlinklist_iterate(qxlinklist *list, int16_t *code, uint64_t *length, int *err);
qxlinklist_node *qxlinklist_node_iterate(qxlinklist *list, int *err);

/* Removes the oldest element and answers its pointer when it is a code-18
 * element, NULL for any other code (its data went with it) and for an
 * empty list. A cursor on that element moves to the new oldest one. */
void *qxlinklist_pop(qxlinklist *list, int *err);

/* Element functions. node_new answers NULL when allocate, release or data
 * is NULL or memory runs out. */
qxlinklist_node *node_new(qxallocate_fn allocate, qxrelease_fn release, int32_t code, const void *data,
                          uint64_t length);
void node_free(qxrelease_fn release, qxlinklist_node *node);
/* The data address; a NULL element gives NULL, code -1 and length 0. */
void *node_get_data(qxlinklist_node *node, int16_t *code, uint64_t *length);

#ifdef __cplusplus
}
#endif

#endif
