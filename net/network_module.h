/* What the link core and the address-list functions call in the network
 * layer besides its start (QXInitializeNetworkModule, in link/velotrix.h):
 * the interface-container record that the address-list functions keep in an
 * environment (made on the first list, replaced when the interfaces change,
 * freed by QXEnd), and its name lists.
 *
 * None of these lets a failure out: each answers NULL or 0 instead. The
 * name lists are qxlinklists of C strings (QX_TV_CSTRING) made with the
 * record's allocator pair; the caller destroys them with
 * qxlinklist_destroy. */
#ifndef VELOTRIX_NET_NETWORK_MODULE_H
#define VELOTRIX_NET_NETWORK_MODULE_H

#include "base/alloc.h"
#include "base/linklist.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A loaded interface container with the allocator pair of its lists
 * (net/interface_container_record.h). */
typedef struct qxipinterfacecontainer qxipinterfacecontainer;

/* A record holding a newly made and loaded container, or NULL (nothing is
 * left allocated). The record itself is made with malloc. */
qxipinterfacecontainer *qxipinterfacecontainer_new(qxallocate_fn allocate, qxrelease_fn release);
/* Deletes the container and frees the record; NULL is ignored. */
void qxipinterfacecontainer_destroy(qxipinterfacecontainer *record);
/* 1 when a fresh load differs from the container; 0 when not, for NULL and
 * when the test fails. */
int qxipinterfacecontainer_interfaces_changed(qxipinterfacecontainer *record);
/* Every address's presentation name, in descending order, duplicates kept;
 * NULL for NULL or on failure. */
qxlinklist *qxipinterfacecontainer_get_decimal_names(qxipinterfacecontainer *record);
/* The distinct domains (the text after the first "." of each reverse name
 * of an address), after a reverse lookup of every address; NULL for NULL or
 * on failure. */
qxlinklist *qxipinterfacecontainer_get_domain_names(qxipinterfacecontainer *record);

#ifdef __cplusplus
}
#endif

#endif
