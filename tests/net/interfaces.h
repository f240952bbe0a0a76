// Interfaces and containers filled by hand for the tests, from numeric
// address texts (no resolver, no netlink).
#ifndef VELOTRIX_TESTS_NET_INTERFACES_H
#define VELOTRIX_TESTS_NET_INTERFACES_H

#include "addresses.h"
#include "net/linux_interface_container.h"

#include <string>
#include <utility>
#include <vector>

namespace nettest {

// One address text, with the domain name a reverse lookup would have found
// ("" for none).
struct Named {
    const char *text;
    const char *domain = "";
};

inline QXNetwork::QXIPAddress address_of(const Named &named)
{
    QXNetwork::QXIPAddress address = from_bytes(named.text);
    if (*named.domain)
        address.domain_name = std::make_unique<std::string>(named.domain);
    return address;
}

// The addresses are added in the order given, so the interface lists them
// in reverse.
inline QXNetwork::QXInterface interface_of(const char *name, const std::vector<Named> &addresses)
{
    QXNetwork::QXInterface interface(name);
    for (const Named &named : addresses)
        interface.AddAddress(address_of(named));
    return interface;
}

using InterfaceSetup = std::pair<const char *, std::vector<Named>>;

// Filled as a load fills it: every address added to its interface, and its
// names and the address itself entered in the host and address tables. An
// interface given without addresses is added bare.
inline void fill(QXNetwork::QXInterfaceContainer &container, const std::vector<InterfaceSetup> &interfaces)
{
    for (const auto &[name, addresses] : interfaces) {
        if (addresses.empty())
            container.AddInterface(name);
        for (const Named &named : addresses) {
            const QXNetwork::QXIPAddress address = address_of(named);
            container.AddAddressToInterface(name, address);
            if (address.HasDomainNameQ())
                container.AddHostnameToTable(name, address.GetDomainName());
            container.AddHostnameToTable(name, address.GetPresentationName());
            container.AddAddressToTable(name, address);
        }
    }
}

// The names of a list, in list order.
inline std::vector<std::string> texts_of(const QXLists::QXList<std::string> &list)
{
    std::vector<std::string> texts;
    for (const QXLists::QXList<std::string>::Node *n = list.head; n && !n->is_end; n = n->next)
        texts.push_back(n->value);
    return texts;
}

// The presentation names of an interface's addresses, in list order.
inline std::vector<std::string> addresses_of(const QXNetwork::QXInterface &interface)
{
    std::vector<std::string> texts;
    if (interface.addresses)
        for (const auto *n = interface.addresses->head; n && !n->is_end; n = n->next)
            texts.push_back(n->value.GetPresentationName());
    return texts;
}

} // namespace nettest

#endif
