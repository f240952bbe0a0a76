// The network layer's start and its interface container, as the link core
// sees them. The address module has nothing to initialise yet, and nothing
// makes an interface container yet, so both are trivial for now.
#include "net/network_module.h"

extern "C" {

int QXInitializeNetworkModule(void) { return 1; }

void qxipinterfacecontainer_destroy(void *) {}

} // extern "C"
