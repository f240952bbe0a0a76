// The network layer's start and its interface container, as the link core
// sees them. Nothing makes an interface container yet, so its end is
// trivial for now.
#include "link/velotrix.h"
#include "net/addrinfo_errors.h"
#include "net/network_module.h"

#include <atomic>
#include <mutex>

namespace {

// Set once the address module is initialised; it never goes back. The
// mutex serialises first calls, which would otherwise fill the shared
// error-text table together; it is constant-initialised and never
// destroyed, so a late caller cannot meet it gone.
std::atomic<bool> module_initialised{false};
constinit std::mutex module_mutex;

} // namespace

extern "C" {

int QXInitializeNetworkModule(void)
{
    if (module_initialised.load(std::memory_order_acquire))
        return 1;
    try {
        std::lock_guard<std::mutex> lock(module_mutex);
        if (!module_initialised.load(std::memory_order_relaxed)) {
            if (!QXNetwork::QXInitializeIPAddressModule())
                return 0;
            module_initialised.store(true, std::memory_order_release);
        }
        return 1;
    } catch (...) {
        // An error-text row that could not be stored: a later call tries
        // again.
        return 0;
    }
}

void qxipinterfacecontainer_destroy(void *) {}

} // extern "C"
