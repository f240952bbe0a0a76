// The network layer's start, and the C layer over the interface container
// that the address-list functions keep in an environment.
#include "link/velotrix.h"
#include "net/addrinfo_errors.h"
#include "net/interface_container_record.h"
#include "net/linux_interface_container.h"
#include "net/network_module.h"
#include "runtime/QXHashTables/hashtable_members.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

namespace {

// Set once the address module is initialised; it never goes back. The
// mutex serialises first calls, which would otherwise fill the shared
// error-text table together; it is constant-initialised and never
// destroyed, so a late caller cannot meet it gone.
std::atomic<bool> module_initialised{false};
constinit std::mutex module_mutex;

using Names = QXLists::QXList<std::string>;
using Seen = QXHashTables::QXHashTable<std::string, bool, QXHashTables::QXGenericHashFunction<std::string>>;

// Puts the text at the front of the list; false, with the list destroyed,
// when the element cannot be made.
bool insert_name(qxlinklist *list, const std::string &text)
{
    int error = 0;
    qxlinklist_insert(list, QX_TV_CSTRING, text.data(), text.size(), &error);
    if (error == 0)
        return true;
    qxlinklist_destroy(list);
    return false;
}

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

qxipinterfacecontainer *qxipinterfacecontainer_new(qxallocate_fn allocate, qxrelease_fn release)
{
    auto *record = static_cast<qxipinterfacecontainer *>(std::malloc(sizeof(qxipinterfacecontainer)));
    if (!record)
        return nullptr;
    try {
        record->allocate = allocate;
        record->release = release;
        record->container = QXNetwork::QXInterfaceContainerFactory().MakeContainer();
        return record;
    } catch (...) {
        std::free(record);
        return nullptr;
    }
}

void qxipinterfacecontainer_destroy(qxipinterfacecontainer *record)
{
    if (!record)
        return;
    try {
        delete record->container;
    } catch (...) {
        // A container's members that could not be taken down: the record
        // goes all the same.
    }
    std::free(record);
}

int qxipinterfacecontainer_interfaces_changed(qxipinterfacecontainer *record)
{
    if (!record || !record->container)
        return 0;
    try {
        return record->container->InterfacesChangedQ() ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

qxlinklist *qxipinterfacecontainer_get_decimal_names(qxipinterfacecontainer *record)
{
    if (!record || !record->container)
        return nullptr;
    try {
        const Names names(record->container->GetPresentationNames());
        qxlinklist *list = qxlinklist_new(record->allocate, record->release);
        if (!list)
            return nullptr;
        for (const Names::Node *n = names.head; n && !n->is_end; n = n->next)
            if (!insert_name(list, n->value))
                return nullptr;
        return list;
    } catch (...) {
        return nullptr;
    }
}

qxlinklist *qxipinterfacecontainer_get_domain_names(qxipinterfacecontainer *record)
{
    if (!record || !record->container)
        return nullptr;
    try {
        record->container->LoadDomainNames();
        const Names names(record->container->GetDomainNames());
        Seen domains;
        for (const Names::Node *n = names.head; n && !n->is_end; n = n->next) {
            const std::string &name = n->value;
            const size_t dot = name.find('.');
            if (dot == std::string::npos)
                continue;
            const std::string domain = name.substr(dot + 1);
            if (!domain.empty() && !domains.has_key(domain))
                domains.insert(domain, true);
        }
        qxlinklist *list = qxlinklist_new(record->allocate, record->release);
        if (!list)
            return nullptr;
        for (Seen::Iterator it = domains.begin(); it != domains.end(); it++)
            if (!insert_name(list, it.GetKey()))
                return nullptr;
        return list;
    } catch (...) {
        return nullptr;
    }
}

} // extern "C"
