/* What the link core calls in the network layer: its start once per
 * process, and the end of the interface container that the address-list
 * functions keep in an environment. */
#ifndef VELOTRIX_NET_NETWORK_MODULE_H
#define VELOTRIX_NET_NETWORK_MODULE_H

#ifdef __cplusplus
extern "C" {
#endif

/* Initialises the address module once per process (later calls answer 1 at
 * once): 1, or 0 when it cannot be initialised (a later call tries again). */
int QXInitializeNetworkModule(void);

/* Deletes the interface container held by the wrapper and frees the
 * wrapper; NULL is ignored. */
void qxipinterfacecontainer_destroy(void *container);

#ifdef __cplusplus
}
#endif

#endif
