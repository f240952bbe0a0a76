// The exported lists of this machine's addresses and domain names. Both
// keep the environment's interface container: made on the first call,
// made again when a call finds the interfaces changed, freed by QXEnd. No
// lock guards it: calls for one environment come from one thread at a
// time.
#include "link/env/environment.h"
#include "link/velotrix.h"
#include "net/network_module.h"

#include <cstring>

namespace {

enum NameKind { AddressNames = 1, DomainNames = 2 };

// The names of the kind as an array for the caller, each text and the
// array allocated with the environment's allocator; NULL when there are
// none or anything fails. The count is written as soon as the list is
// known, also when NULL follows.
char **get_interface_names(environment_record *env, unsigned long *count, int kind)
{
    if (!env || !count)
        return nullptr;
    allocator_pair allocator;
    qxipinterfacecontainer **slot = qxenv_interface_container(env, &allocator);
    if (!*slot) {
        *slot = qxipinterfacecontainer_new(allocator.allocate, allocator.release);
        if (!*slot)
            return nullptr;
    } else if (qxipinterfacecontainer_interfaces_changed(*slot) == 1) {
        qxipinterfacecontainer_destroy(*slot);
        *slot = qxipinterfacecontainer_new(allocator.allocate, allocator.release);
        if (!*slot)
            return nullptr;
    }

    qxlinklist *list = kind == AddressNames  ? qxipinterfacecontainer_get_decimal_names(*slot)
                       : kind == DomainNames ? qxipinterfacecontainer_get_domain_names(*slot)
                                             : nullptr;
    if (!list)
        return nullptr;
    const uint64_t length = qxlinklist_length(list);
    *count = length;
    auto **names = length ? static_cast<char **>(allocator.allocate(length * sizeof(char *))) : nullptr;
    if (!names) {
        qxlinklist_destroy(list);
        return nullptr;
    }

    qxlinklist_iterate_reset(list);
    for (uint64_t made = 0; made < length; ++made) {
        int error = 0;
        uint64_t size = 0;
        const void *text = qxlinklist_iterate(list, nullptr, &size, &error);
        char *copy = error == 0 ? static_cast<char *>(allocator.allocate(size + 1)) : nullptr;
        if (!copy) {
            while (made > 0)
                allocator.release(names[--made]);
            allocator.release(names);
            qxlinklist_destroy(list);
            return nullptr;
        }
        std::memcpy(copy, text, size);
        copy[size] = '\0';
        names[made] = copy;
    }
    qxlinklist_destroy(list);
    return names;
}

void free_interface_names(environment_record *env, char **names, unsigned long count)
{
    if (!env || !names)
        return;
    allocator_pair allocator;
    qxenv_interface_container(env, &allocator);
    for (unsigned long i = 0; i < count; ++i)
        if (names[i])
            allocator.release(names[i]);
    allocator.release(names);
}

} // namespace

extern "C" {

char **QXGetNetworkAddressList(environment_record *env, unsigned long *count)
{
    return get_interface_names(env, count, AddressNames);
}

char **QXGetDomainNameList(environment_record *env, unsigned long *count)
{
    return get_interface_names(env, count, DomainNames);
}

void QXReleaseNetworkAddressList(environment_record *env, char **list, unsigned long count)
{
    free_interface_names(env, list, count);
}

void QXDisownNetworkAddressList(environment_record *env, char **list, unsigned long count)
{
    free_interface_names(env, list, count);
}

void QXReleaseDomainNameList(environment_record *env, char **list, unsigned long count)
{
    free_interface_names(env, list, count);
}

void QXDisownDomainNameList(environment_record *env, char **list, unsigned long count)
{
    free_interface_names(env, list, count);
}

} // extern "C"
