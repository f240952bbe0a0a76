// The record of the C layer over the interface container. Made by
// qxipinterfacecontainer_new with malloc and freed with free by
// qxipinterfacecontainer_destroy (never with the allocator pair it holds,
// which is the environment's and makes only the name lists). The record
// owns the container. The environment that holds it is used by one thread
// at a time, and so is the record.
#ifndef VELOTRIX_NET_INTERFACE_CONTAINER_RECORD_H
#define VELOTRIX_NET_INTERFACE_CONTAINER_RECORD_H

#include "net/network_module.h"

namespace QXNetwork {
class QXInterfaceContainer;
}

struct qxipinterfacecontainer {
    qxallocate_fn allocate;                 // the name lists' allocator pair
    qxrelease_fn release;
    QXNetwork::QXInterfaceContainer *container; // loaded, owned
};

#endif
