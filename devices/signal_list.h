/* The signal-handler list a device world hands the environment (device
 * selector 29) and takes back (30): one base-services handler record
 * (qxsighandler, base/signals.h) per (signal, handler) pair of the world's
 * table, in the table's order, all sharing one handler environment.
 *
 * The list and its records belong to the caller of selector 29 until it hands
 * the list back with selector 30, which frees the records, the environment
 * and the list. Internal to the devices: not exported from the library. */
#ifndef VELOTRIX_DEVICES_SIGNAL_LIST_H
#define VELOTRIX_DEVICES_SIGNAL_LIST_H

#include "base/linklist.h"
#include "link/velotrix.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One signal a world handles, and the function that handles it. */
typedef struct device_signal_entry {
    int signal;
    void (*handler)(int signal);
} device_signal_entry;

/* Builds the list for count entries of table into *list and *count: 0, or
 * QXERR_NOT_SET for a missing argument or when memory runs out (nothing is
 * left allocated then). */
__attribute__((visibility("hidden"))) int64_t device_signal_list_make(
    qxallocate_fn allocate, qxrelease_fn release, const device_signal_entry *table, int64_t count,
    qxlinklist **list, int64_t *list_count);
/* Frees a list that device_signal_list_make built; NULL is ignored. 0. */
__attribute__((visibility("hidden"))) int64_t device_signal_list_release(qxlinklist *list);

#ifdef __cplusplus
}
#endif

#endif
