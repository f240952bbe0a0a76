// One network interface of this machine: its name as the kernel reports it
// ("eth0", "lo") and the IP addresses configured on it.
//
//   name                owned; null for an unnamed interface
//   addresses           owned list, most recently added first, no two equal
//                       (QXIPAddress ==); null until the first address
//   domain names        result lists of GetDomainNames and
//   presentation names  GetPresentationNames, rebuilt on every call
//
// An interface is a value: the interface container stores it by value in
// its interface table, and copies (construction and assignment) copy the
// name and the addresses deeply. The two result lists are not copied: a
// copy starts them empty, an assignment leaves its own as they were.
// Interfaces take no locks.
#ifndef VELOTRIX_NET_INTERFACE_H
#define VELOTRIX_NET_INTERFACE_H

#include "net/ip_address.h"
#include "runtime/QXLists/list.h"

#include <memory>
#include <ostream>
#include <string>

namespace QXNetwork {

// The address getters: each answers the first listed address, in list
// order, that passes the test, and throws QXAddressNotFoundException with
// the message when none does or there is no address list.
#define QXINTERFACE_ADDRESS_GETTERS(X)                                                                       \
    X(GetIPV6LoopbackAddress, a.LoopbackQ() && a.IPV6Q(), "Interface does not have an IPV6 Loopback address.") \
    X(GetIPV4LoopbackAddress, a.LoopbackQ() && a.IPV4Q(), "Interface does not have an IPV4 Loopback address.") \
    X(GetLoopbackAddress, a.LoopbackQ(), "Interface does not have a Loopback address.")                       \
    X(GetLinkLocalIPV6Address, a.IPV6Q() && a.LinkLocalQ(), "Interface does not have a LinkLocal IPV6 address.") \
    X(GetSiteLocalIPV6Address, a.IPV6Q() && a.SiteLocalQ(), "Interface does not have a SiteLocal IPV6 address.") \
    X(GetGlobalIPV6Address, a.IPV6Q() && a.GlobalQ(), "Interface does not have a Global IPV6 address.")        \
    X(GetPrivateIPV4Address, a.IPV4Q() && a.PrivateQ(), "Interface does not have an IPv4 address.")            \
    X(GetGlobalIPV4Address, a.IPV4Q() && a.GlobalQ(), "Interface does not have an IPv4 address.")              \
    X(GetIPV4Address, a.IPV4Q(), "Interface does not have an IPv4 address.")

// The address predicates: true when at least one listed address passes the
// test (one and the same address passes all its parts), false without an
// address list. Each also has a free form over QXInterface& (the
// predicates the preferred-interface searches take).
#define QXINTERFACE_ADDRESS_PREDICATES(X)                                                          \
    X(HasIPV4AddressQ, a.IPV4Q())                                                                  \
    X(HasIPV6AddressQ, a.IPV6Q())                                                                  \
    X(HasGlobalIPV4AddressQ, a.IPV4Q() && a.GlobalQ())                                             \
    X(HasGlobalIPV6AddressQ, a.IPV6Q() && a.GlobalQ())                                             \
    X(HasPrivateIPV4AddressQ, a.IPV4Q() && a.PrivateQ())                                           \
    X(HasPrivateIPV4AddressThatIsNotARouterAddressQ, a.IPV4Q() && a.PrivateQ() && !a.IsRouterAddressQ()) \
    X(HasLinkLocalIPV6AddressQ, a.IPV6Q() && a.LinkLocalQ())                                       \
    X(HasLinkLocalIPV6AddressThatIsNotARouterAddressQ, a.IPV6Q() && a.LinkLocalQ() && !a.IsRouterAddressQ()) \
    X(HasSiteLocalIPV6AddressQ, a.IPV6Q() && a.SiteLocalQ())                                       \
    X(HasSiteLocalIPV6AddressThatIsNotARouterAddressQ, a.IPV6Q() && a.SiteLocalQ() && !a.IsRouterAddressQ())

#define QXINTERFACE_DECLARE_GETTER(Name, test, message) QXIPAddress *Name() const;
#define QXINTERFACE_DECLARE_PREDICATE(Name, test) bool Name() const;

class QXInterface : public QXMemoryAllocator::QXObject {
public:
    QXInterface();
    explicit QXInterface(const char *name);
    explicit QXInterface(const std::string &name);
    QXInterface(const QXInterface &other);
    QXInterface &operator=(const QXInterface &other);
    ~QXInterface() noexcept(false) override;

    // Unnamed: QXNameNotFoundException "Interface name not found.".
    const std::string &GetName() const;
    const char *GetName_c_str() const;
    // The name is exactly "lo" or "lo0".
    bool LoopbackQ() const;

    // A copy of the address (with both its names) goes first, unless an
    // equal address is listed already.
    void AddAddress(const QXIPAddress &address);
    void AddAddress(const QXIPAddress *address);

    QXINTERFACE_ADDRESS_GETTERS(QXINTERFACE_DECLARE_GETTER)
    QXINTERFACE_ADDRESS_PREDICATES(QXINTERFACE_DECLARE_PREDICATE)
    // An address whose last byte is 1.
    bool HasRouterAddressQ() const;

    // The reverse lookup (QXIPAddress::LoadDomainName(false)) of every
    // listed address, in list order.
    void LoadDomainNames();
    // Rebuilt: each listed address's domain name (those that have one) /
    // presentation name, in list order, put at the front; so the lists end
    // in reverse address order. An address without a presentation name
    // throws as its getter does.
    QXLists::QXList<std::string> &GetDomainNames();
    QXLists::QXList<std::string> &GetPresentationNames();

    // Equal: both named, both with address lists, equal names and address
    // lists equal element by element. Two unnamed interfaces, or two
    // without addresses, are never equal.
    bool operator==(QXInterface &other) const;
    bool operator==(const QXInterface &other) const;
    bool operator!=(QXInterface &other) const;
    bool operator!=(const QXInterface &other) const;

    std::unique_ptr<std::string> name;
    std::unique_ptr<QXLists::QXList<QXIPAddress>> addresses;
    QXLists::QXList<std::string> domain_names;
    QXLists::QXList<std::string> presentation_names;

private:
    template <class Test>
    QXIPAddress *first_address(Test test) const;
};

// The name and ": " ("Unnamed interface object ", the object's address and
// ": " without a name), then every address as QXIPAddress prints, each
// followed by " "; no line end.
std::ostream &operator<<(std::ostream &stream, const QXInterface &interface);

#define QXINTERFACE_DECLARE_FREE_PREDICATE(Name, test) bool Name(QXInterface &interface);
QXINTERFACE_ADDRESS_PREDICATES(QXINTERFACE_DECLARE_FREE_PREDICATE)
// The negation of HasRouterAddressQ.
bool NotHasRouterAddressQ(QXInterface &interface);

} // namespace QXNetwork

#endif
