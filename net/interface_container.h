// The interfaces of this machine, indexed three ways, and the questions the
// TCP/IP device asks when it chooses a link's local host name and IP
// version. The container is abstract: the platform container
// (linux_interface_container.h) loads it and makes the ten choices.
//
//   Interfacetable     interface name -> interface (stored by value)
//   Hostnametable      host text (a domain or presentation name of one of
//                      an interface's addresses) -> interface name
//   Addresstable       address -> interface name
//   Domainnames        result lists of GetDomainNames,
//   Presentationnames  GetPresentationNames and GetInterfaceNames; Length,
//   Interfacenames     operator[] and HasOnlyLoopbackInterfaceQ describe the
//                      last GetInterfaceNames
//
// Ownership: the container owns the six members, its interface table owns
// the interfaces, an interface owns its addresses. The six are made all or
// none: when one cannot be made, every member is null and each operation
// that needs one throws QXObjectNotReadyException "<member> hash table does
// not exist." / "<member> list does not exist.". References and pointers
// that the lookups hand out point into the members and last until the
// container next changes (an add, a reload, an assignment) or ends.
//
// Table order is the interface table's slot order. A container is used by
// one thread at a time (the TCP/IP world serialises with its interface
// mutex, the address-list functions run in the caller's thread).
#ifndef VELOTRIX_NET_INTERFACE_CONTAINER_H
#define VELOTRIX_NET_INTERFACE_CONTAINER_H

#include "net/interface.h"
#include "runtime/QXHashTables/hashtable.h"

#include <memory>
#include <ostream>
#include <string>

namespace QXNetwork {

// Searches in table order: the first interface that passes the interface
// predicate; QXInterfaceNotFoundException with the message when none does.
#define QXINTERFACECONTAINER_SEARCHES(X)                                                           \
    X(GetLoopbackInterface, LoopbackQ, "Unable to locate loopback interface.")                      \
    X(GetInterfaceWithLinkLocalIPV6Address, HasLinkLocalIPV6AddressQ, "Unable to locate link local IPV6 interface.") \
    X(GetInterfaceWithSiteLocalIPV6Address, HasSiteLocalIPV6AddressQ, "Unable to locate site local IPV6 interface.") \
    X(GetInterfaceWithPrivateIPV4Address, HasPrivateIPV4AddressQ, "Unable to locate private IPV4 interface.")

// Predicates: some interface passes the interface predicate. (None asks
// for any IPv4 address.)
#define QXINTERFACECONTAINER_PREDICATES(X)                                                         \
    X(HasInterfaceWithIPV6AddressQ, HasIPV6AddressQ)                                               \
    X(HasInterfaceWithGlobalIPV6AddressQ, HasGlobalIPV6AddressQ)                                   \
    X(HasInterfaceWithGlobalIPV4AddressQ, HasGlobalIPV4AddressQ)                                   \
    X(HasInterfaceWithSiteLocalIPV6AddressQ, HasSiteLocalIPV6AddressQ)                             \
    X(HasInterfaceWithSiteLocalIPV6AddressThatIsNotARouterAddressQ, HasSiteLocalIPV6AddressThatIsNotARouterAddressQ) \
    X(HasInterfaceWithLinkLocalIPV6AddressQ, HasLinkLocalIPV6AddressQ)                             \
    X(HasInterfaceWithLinkLocalIPV6AddressThatIsNotARouterAddressQ, HasLinkLocalIPV6AddressThatIsNotARouterAddressQ) \
    X(HasInterfaceWithPrivateIPV4AddressQ, HasPrivateIPV4AddressQ)                                 \
    X(HasInterfaceWithPrivateIPV4AddressThatIsNotARouterAddressQ, HasPrivateIPV4AddressThatIsNotARouterAddressQ)

// The ten choices the platform container makes, each answering an
// interface stored in the interface table, with the interface predicate
// that the platform container's preferred-list search applies for it.
#define QXINTERFACECONTAINER_CHOICES(X)                                                            \
    X(GetPreferredInterfaceWithIPV6Address, HasIPV6AddressQ)                                       \
    X(GetPreferredInterfaceWithIPV4Address, HasIPV4AddressQ)                                       \
    X(GetPreferredInterfaceWithSiteLocalIPV6Address, HasSiteLocalIPV6AddressQ)                     \
    X(GetPreferredInterfaceWithSiteLocalIPV6AddressThatIsNotARouterAddress,                        \
      HasSiteLocalIPV6AddressThatIsNotARouterAddressQ)                                             \
    X(GetPreferredInterfaceWithLinkLocalIPV6Address, HasLinkLocalIPV6AddressQ)                     \
    X(GetPreferredInterfaceWithLinkLocalIPV6AddressThatIsNotARouterAddress,                        \
      HasLinkLocalIPV6AddressThatIsNotARouterAddressQ)                                             \
    X(GetPreferredInterfaceWithPrivateIPV4Address, HasPrivateIPV4AddressQ)                         \
    X(GetPreferredInterfaceWithPrivateIPV4AddressThatIsNotARouterAddress,                          \
      HasPrivateIPV4AddressThatIsNotARouterAddressQ)                                               \
    X(GetInterfaceWithGlobalIPV6Address, HasGlobalIPV6AddressQ)                                    \
    X(GetInterfaceWithGlobalIPV4Address, HasGlobalIPV4AddressQ)

#define QXINTERFACECONTAINER_DECLARE_SEARCH(Name, predicate, message) QXInterface *Name() const;
#define QXINTERFACECONTAINER_DECLARE_PREDICATE(Name, predicate) bool Name() const;
#define QXINTERFACECONTAINER_DECLARE_CHOICE(Name, predicate) virtual QXInterface *Name() = 0;

class QXInterfaceContainer : public QXMemoryAllocator::QXObject {
public:
    using InterfaceTable =
        QXHashTables::QXHashTable<std::string, QXInterface, QXHashTables::QXGenericHashFunction<std::string>>;
    using HostnameTable =
        QXHashTables::QXHashTable<std::string, std::string, QXHashTables::QXGenericHashFunction<std::string>>;
    using AddressTable = QXHashTables::QXHashTable<QXIPAddress, std::string, QXIPAddressHashFunction>;
    using Names = QXLists::QXList<std::string>;

    QXInterfaceContainer();
    QXInterfaceContainer(const QXInterfaceContainer &other);
    // Every member replaced by a copy of the other's (a missing one copied
    // as missing); when a copy cannot be made, all six end null.
    QXInterfaceContainer &operator=(const QXInterfaceContainer &other);
    ~QXInterfaceContainer() noexcept(false) override;

    // ---- what the platform container answers
    // Loads nothing here; true.
    virtual bool LoadInterfaces();
    QXINTERFACECONTAINER_CHOICES(QXINTERFACECONTAINER_DECLARE_CHOICE)
    // An interface name; empty here.
    virtual std::string GetPreferredInterface();
    // False here.
    virtual bool InterfacesChangedQ();
    // The characters of GetPreferredInterface()'s answer, as the interface
    // table holds them (valid until the container next changes).
    const char *GetPreferredInterface_c_str();

    // ---- filling
    // A new interface without addresses. An existing name throws
    // QXInterfaceAlreadyExistsException "Unable to create interface <name>,
    // the interface already exists.".
    void AddInterface(const std::string &name);
    void AddInterface(const char *name);
    // The interface is added first when it is absent.
    void AddAddressToInterface(const std::string &name, const QXIPAddress &address);
    void AddAddressToInterface(const char *name, const QXIPAddress &address);
    // The interface name under the host text / address; an earlier entry is
    // replaced.
    void AddHostnameToTable(const char *name, const std::string &host);
    void AddHostnameToTable(const char *name, const char *host);
    void AddHostnameToTable(const std::string &name, const std::string &host);
    void AddAddressToTable(const std::string &name, const QXIPAddress &address);
    void AddAddressToTable(const char *name, const QXIPAddress &address);

    // ---- interfaces by name
    bool HasInterfaceQ(const std::string &name) const;
    bool HasInterfaceQ(const char *name) const;
    // An absent name throws QXInterfaceNotFoundException "Interface <name>
    // not found.".
    QXInterface &GetInterface(const std::string &name) const;
    QXInterface &GetInterface(const char *name) const;
    // Rebuilt: every name in table order put at the front.
    Names &GetInterfaceNames();
    unsigned long Length() const;
    // Fewer than two names (or no list).
    bool HasOnlyLoopbackInterfaceQ() const;
    // The name at the position (0 first); a position outside the list,
    // negative ones included, throws QXSubscriptException "Subscript to
    // large.".
    std::string operator[](unsigned long position) const;
    std::string operator[](int position) const;

    QXINTERFACECONTAINER_SEARCHES(QXINTERFACECONTAINER_DECLARE_SEARCH)
    QXINTERFACECONTAINER_PREDICATES(QXINTERFACECONTAINER_DECLARE_PREDICATE)

    // ---- lookups; every failure is QXAddressNotFoundException
    //
    //   lookup (key)                       absent key                  no address of the family
    //   GetIPV6HostnameFromInterface (if)  "Interface <if> not found." "Interface <if> has no IPV6 address."
    //   GetIPV4HostnameFromInterface (if)  "Interface <if> not found." "Interface <if> has no IPV4 address."
    //   GetIPV6AddressFromInterface (if)   "Interface <if> not found." "Interface <if> has no IPV6 address."
    //   GetIPV4AddressFromInterface (if)   "Interface <if> not found." "Interface <if> has no assigned IPV4 address."
    //   GetInterfaceFromHostname (host)    "Hostname <host> not found."
    //   GetIPV6AddressFromHostname (host)  "Hostname <host> not found." "<host> has no IPV6 address."
    //   GetIPV4AddressFromHostname (host)  "Hostname <host> not found." "<host> has no IPV4 address."
    //   GetInterfaceFromAddress (address)  "Address <presentation name> not found."
    //
    // The chosen address of an interface: for IPv6 the first global one,
    // else the first site-local one, else the first link-local one (whose
    // getter throws its own message when there is none); for IPv4 the first
    // IPv4 address. A host name is the chosen address's domain name, else
    // its presentation name. A host text whose interface the interface table
    // lacks counts as an interface without addresses. The C-string forms
    // answer names as characters held by the container.
    std::string GetIPV6HostnameFromInterface(const std::string &name) const;
    const char *GetIPV6HostnameFromInterface(const char *name) const;
    std::string GetIPV4HostnameFromInterface(const std::string &name) const;
    const char *GetIPV4HostnameFromInterface(const char *name) const;
    QXIPAddress *GetIPV6AddressFromInterface(const std::string &name) const;
    QXIPAddress *GetIPV6AddressFromInterface(const char *name) const;
    QXIPAddress *GetIPV4AddressFromInterface(const std::string &name) const;
    QXIPAddress *GetIPV4AddressFromInterface(const char *name) const;
    std::string GetInterfaceFromHostname(const std::string &host) const;
    const char *GetInterfaceFromHostname(const char *host) const;
    QXIPAddress *GetIPV6AddressFromHostname(const std::string &host) const;
    QXIPAddress *GetIPV6AddressFromHostname(const char *host) const;
    QXIPAddress *GetIPV4AddressFromHostname(const std::string &host) const;
    QXIPAddress *GetIPV4AddressFromHostname(const char *host) const;
    std::string GetInterfaceFromAddress(const QXIPAddress &address) const;
    const char *GetInterfaceFromAddress_c_str(const QXIPAddress &address) const;

    // ---- names of every address
    // QXInterface::LoadDomainNames for every interface in table order; true.
    bool LoadDomainNames();
    // Rebuilt: every interface's list, in table order, merged in (put at the
    // front, then the whole list sorted): every name, sorted, duplicates
    // kept.
    Names &GetDomainNames();
    Names &GetPresentationNames();

    // Empties the three tables and three lists, then LoadInterfaces().
    bool ReloadInterfaces();

    // Both interface tables present, with the same names and equal
    // interfaces; a container without one is equal to none, itself
    // included. The other members take no part.
    bool operator==(const QXInterfaceContainer &other) const;
    bool operator!=(const QXInterfaceContainer &other) const;

    // Every interface in table order as QXInterface prints, each followed
    // by std::endl.
    std::ostream &PrintInterfaceContainer(std::ostream &stream) const;

    std::unique_ptr<InterfaceTable> Interfacetable;
    std::unique_ptr<HostnameTable> Hostnametable;
    std::unique_ptr<AddressTable> Addresstable;
    std::unique_ptr<Names> Domainnames;
    std::unique_ptr<Names> Presentationnames;
    std::unique_ptr<Names> Interfacenames;

private:
    // Makes the six members new (`from` null) or as copies.
    void take_members(const QXInterfaceContainer *from);
    InterfaceTable &interfaces() const;
    HostnameTable &hostnames() const;
    AddressTable &address_table() const;
    Names &list(const std::unique_ptr<Names> &names, const char *absent) const;
    // The chosen address of the named interface; `none` ends the message
    // when it has none of the family.
    QXIPAddress *address_of_interface(const std::string &name, bool ipv6, const char *none) const;
    // The lookups' answers as the container holds them.
    const std::string &hostname_from_interface(const std::string &name, bool ipv6) const;
    const std::string &interface_from_hostname(const std::string &host) const;
    const std::string &interface_from_address(const QXIPAddress &address) const;
    // The interface stored under the host text's name, or null.
    QXInterface *interface_of_host(const std::string &host) const;
    template <class Merge>
    Names &merge_names(const std::unique_ptr<Names> &names, const char *absent, Merge interface_names);
};

std::ostream &operator<<(std::ostream &stream, const QXInterfaceContainer &container);

// Makes the platform container.
class QXInterfaceContainerFactory : public QXMemoryAllocator::QXObject {
public:
    ~QXInterfaceContainerFactory() noexcept(false) override;
    // A new container, loaded, owned by the caller. A load that throws
    // destroys it and the exception passes on; no memory:
    // QXOutOfMemoryException "Unable to allocate space for new container.".
    QXInterfaceContainer *MakeContainer();
};

} // namespace QXNetwork

#endif
