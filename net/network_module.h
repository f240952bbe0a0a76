/* What the link core calls in the network layer besides its start
 * (QXInitializeNetworkModule, in link/velotrix.h): the end of the interface
 * container that the address-list functions keep in an environment. */
#ifndef VELOTRIX_NET_NETWORK_MODULE_H
#define VELOTRIX_NET_NETWORK_MODULE_H

#ifdef __cplusplus
extern "C" {
#endif

/* Deletes the interface container held by the wrapper and frees the
 * wrapper; NULL is ignored. */
void qxipinterfacecontainer_destroy(void *container);

#ifdef __cplusplus
}
#endif

#endif
