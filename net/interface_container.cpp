// Members, filling, searches, lookups, name lists, comparison and printing
// of the interface container.
#include "net/interface_container.h"

#include "net/exceptions.h"
#include "runtime/QXHashTables/hashtable_members.h"
#include "runtime/QXLists/list_members.h"

namespace QXNetwork {

namespace {

const char *const no_interface_table = "Interfacetable hash table does not exist.";
const char *const no_hostname_table = "Hostnametable hash table does not exist.";
const char *const no_address_table = "Addresstable hash table does not exist.";
const char *const no_domain_names = "Domainnames list does not exist.";
const char *const no_presentation_names = "Presentationnames list does not exist.";
const char *const no_interface_names = "Interfacenames list does not exist.";

// One member, new (`from` null) or a copy of another container's; false
// when it cannot be made, also when the other container lacks it.
template <class T>
bool make_member(std::unique_ptr<T> &member, const std::unique_ptr<T> *from)
{
    // Any exception, a failed allocation included, becomes false, so the constructors and the
    // assignment do not report it. It surfaces later, when an operation asks for the null member.
    try {
        if (from && !*from)
            return false;
        member.reset(from ? new T(**from) : new T());
    } catch (...) {
        member.reset();
    }
    return member != nullptr;
}

// Being noreturn, this may stand as the last statement of a function that returns a value. The
// parts are simply joined: "Interface ", "eth0" and " not found." give "Interface eth0 not
// found.".
[[noreturn]] void address_not_found(const std::string &first, const std::string &key, const char *last)
{
    throw QXAddressNotFoundException((first + key + last).c_str());
}

// The IPv6 address a lookup answers for an interface, or null when it has
// none.
QXIPAddress *chosen_ipv6(const QXInterface *interface)
{
    // Null counts as an interface without addresses, which lets the host name lookups pass on the
    // result of interface_of_host untested.
    if (!interface || !interface->HasIPV6AddressQ())
        return nullptr;
    if (interface->HasGlobalIPV6AddressQ())
        return interface->GetGlobalIPV6Address();
    if (interface->HasSiteLocalIPV6AddressQ())
        return interface->GetSiteLocalIPV6Address();
    // Reached when the interface has IPv6 addresses but no global or site-local one. If none is
    // link-local either, the getter's exception leaves this function instead of a null result.
    return interface->GetLinkLocalIPV6Address();
}

// The first listed IPv4 address is the one added last, whether global or private; unlike the IPv6
// choice, there is no ranking by scope.
QXIPAddress *chosen_ipv4(const QXInterface *interface)
{
    if (!interface || !interface->HasIPV4AddressQ())
        return nullptr;
    return interface->GetIPV4Address();
}

const std::string &host_name(const QXIPAddress &address)
{
    return address.HasDomainNameQ() ? address.GetDomainName() : address.GetPresentationName();
}

} // namespace

// ---- members

QXInterfaceContainer::QXInterfaceContainer() { take_members(nullptr); }

// Copying goes through take_members rather than member initialisers, so that the all-or-none rule
// holds for copies too.
QXInterfaceContainer::QXInterfaceContainer(const QXInterfaceContainer &other) : QXMemoryAllocator::QXObject()
{
    take_members(&other);
}

QXInterfaceContainer &QXInterfaceContainer::operator=(const QXInterfaceContainer &other)
{
    // A failed copy is not reported to the assigning caller: the former contents are gone, and the
    // next operation that needs a member throws.
    if (this != &other)
        take_members(&other);
    return *this;
}

QXInterfaceContainer::~QXInterfaceContainer() noexcept(false) {}

// The six are made (or copied) in field order before any is replaced; when
// one cannot be made, all six end null.
void QXInterfaceContainer::take_members(const QXInterfaceContainer *from)
{
    // The new members are built in locals, so the container keeps its present ones until the
    // outcome is known.
    std::unique_ptr<InterfaceTable> interface_table;
    std::unique_ptr<HostnameTable> hostname_table;
    std::unique_ptr<AddressTable> address_table;
    std::unique_ptr<Names> domain_names, presentation_names, interface_names;
    // The chain stops at the first failure and leaves the later locals null. Copying from a
    // container whose members are null fails at the first step and so yields six nulls.
    const bool made = make_member(interface_table, from ? &from->Interfacetable : nullptr) &&
                      make_member(hostname_table, from ? &from->Hostnametable : nullptr) &&
                      make_member(address_table, from ? &from->Addresstable : nullptr) &&
                      make_member(domain_names, from ? &from->Domainnames : nullptr) &&
                      make_member(presentation_names, from ? &from->Presentationnames : nullptr) &&
                      make_member(interface_names, from ? &from->Interfacenames : nullptr);
    // Members made before the failure are dropped as well. If the third cannot be made, the first
    // two exist and would otherwise be installed beside four nulls.
    if (!made) {
        interface_table.reset();
        hostname_table.reset();
        address_table.reset();
        domain_names.reset();
        presentation_names.reset();
        interface_names.reset();
    }
    // These moves cannot throw, so the exchange is complete once begun. The old tables and lists
    // are destroyed here, along with everything that earlier lookups pointed to.
    Interfacetable = std::move(interface_table);
    Hostnametable = std::move(hostname_table);
    Addresstable = std::move(address_table);
    Domainnames = std::move(domain_names);
    Presentationnames = std::move(presentation_names);
    Interfacenames = std::move(interface_names);
}

// The accessors turn a null member into an exception, so their callers can use the reference
// without a test. They are const but return changeable tables, which is how const lookups can hand
// out interfaces that the caller may modify.
QXInterfaceContainer::InterfaceTable &QXInterfaceContainer::interfaces() const
{
    if (!Interfacetable)
        throw QXExceptions::QXObjectNotReadyException(no_interface_table);
    return *Interfacetable;
}

QXInterfaceContainer::HostnameTable &QXInterfaceContainer::hostnames() const
{
    if (!Hostnametable)
        throw QXExceptions::QXObjectNotReadyException(no_hostname_table);
    return *Hostnametable;
}

QXInterfaceContainer::AddressTable &QXInterfaceContainer::address_table() const
{
    if (!Addresstable)
        throw QXExceptions::QXObjectNotReadyException(no_address_table);
    return *Addresstable;
}

// The three lists share one type, so the caller supplies both the member and the message that
// names it.
QXInterfaceContainer::Names &QXInterfaceContainer::list(const std::unique_ptr<Names> &names, const char *absent) const
{
    if (!names)
        throw QXExceptions::QXObjectNotReadyException(absent);
    return *names;
}

// ---- what the platform container answers

bool QXInterfaceContainer::LoadInterfaces() { return true; }

std::string QXInterfaceContainer::GetPreferredInterface() { return std::string(); }

bool QXInterfaceContainer::InterfacesChangedQ() { return false; }

const char *QXInterfaceContainer::GetPreferredInterface_c_str()
{
    // The local string ends with this function, so its characters cannot be returned. The equal
    // key inside the table is answered instead; a missing table or an unlisted name gives a
    // literal, which lasts for the whole program.
    const std::string name = GetPreferredInterface();
    if (Interfacetable)
        if (const InterfaceTable::Entry *entry = Interfacetable->get(name))
            return entry->key.c_str();
    return "";
}

// ---- filling

void QXInterfaceContainer::AddInterface(const std::string &name)
{
    InterfaceTable &table = interfaces();
    // Insertion replaces an earlier entry, as the host name and address tables rely on. Without
    // this test, adding a name twice would swap the stored interface for an empty one and lose its
    // addresses.
    if (table.has_key(name))
        throw QXInterfaceAlreadyExistsException(
            ("Unable to create interface " + name + ", the interface already exists.").c_str());
    std::unique_ptr<QXInterface> interface(new QXInterface(name));
    if (!interface)
        throw QXExceptions::QXOutOfMemoryException("Unable to allocate new interface object.");
    // The table keeps its own copy, and the local object is destroyed on return. Later changes
    // must therefore go through the entry in the table, as AddAddressToInterface does.
    table.insert(name, *interface);
}

void QXInterfaceContainer::AddInterface(const char *name) { AddInterface(std::string(name)); }

void QXInterfaceContainer::AddAddressToInterface(const std::string &name, const QXIPAddress &address)
{
    if (!HasInterfaceQ(name))
        AddInterface(name);
    // The entry exists by now, found or just added, so the result of get needs no null test. Only
    // the interface gains the address: lookups by address or host text need AddAddressToTable and
    // AddHostnameToTable as well.
    interfaces().get(name)->value.AddAddress(address);
}

void QXInterfaceContainer::AddAddressToInterface(const char *name, const QXIPAddress &address)
{
    AddAddressToInterface(std::string(name), address);
}

void QXInterfaceContainer::AddHostnameToTable(const std::string &name, const std::string &host)
{
    // The arguments change places: the host text is the key and the interface name the value.
    // After a call with ("eth0", "alpha"), looking up "alpha" yields "eth0". Whether such an
    // interface exists is not checked, so entries can be added in either order.
    hostnames().insert(host, name);
}

void QXInterfaceContainer::AddHostnameToTable(const char *name, const std::string &host)
{
    AddHostnameToTable(std::string(name), host);
}

void QXInterfaceContainer::AddHostnameToTable(const char *name, const char *host)
{
    AddHostnameToTable(std::string(name), std::string(host));
}

void QXInterfaceContainer::AddAddressToTable(const std::string &name, const QXIPAddress &address)
{
    // Here too the second parameter becomes the key, and an interface name unknown to the
    // interface table is accepted.
    address_table().insert(address, name);
}

void QXInterfaceContainer::AddAddressToTable(const char *name, const QXIPAddress &address)
{
    AddAddressToTable(std::string(name), address);
}

// ---- interfaces by name

bool QXInterfaceContainer::HasInterfaceQ(const std::string &name) const { return interfaces().has_key(name); }

bool QXInterfaceContainer::HasInterfaceQ(const char *name) const { return HasInterfaceQ(std::string(name)); }

// The result is the stored interface itself, not a copy, so changes made through it are seen by
// every later search and lookup.
QXInterface &QXInterfaceContainer::GetInterface(const std::string &name) const
{
    InterfaceTable::Entry *entry = interfaces().get(name);
    if (!entry)
        throw QXInterfaceNotFoundException(("Interface " + name + " not found.").c_str());
    return entry->value;
}

QXInterface &QXInterfaceContainer::GetInterface(const char *name) const { return GetInterface(std::string(name)); }

QXInterfaceContainer::Names &QXInterfaceContainer::GetInterfaceNames()
{
    // The list and the table are both obtained before the list is cleared, so a missing table
    // throws without touching the earlier names. A table walked as eth0, lo gives the list lo,
    // eth0, and position 0 is then lo.
    Names &names = list(Interfacenames, no_interface_names);
    InterfaceTable &table = interfaces();
    names.clear();
    for (InterfaceTable::Iterator it = table.begin(); it != table.end(); it++)
        names.push_front(it.GetKey());
    return names;
}

unsigned long QXInterfaceContainer::Length() const
{
    // The count comes from the name list, not the table. After adding three interfaces to a new
    // container it is still 0 until GetInterfaceNames is called.
    return Interfacenames ? static_cast<unsigned long>(Interfacenames->size()) : 0;
}

// Only the count decides; no name is looked at. Call GetInterfaceNames first, since an unfilled
// list also gives true.
bool QXInterfaceContainer::HasOnlyLoopbackInterfaceQ() const { return Length() < 2; }

std::string QXInterfaceContainer::operator[](unsigned long position) const
{
    const Names &names = list(Interfacenames, no_interface_names);
    if (position >= static_cast<unsigned long>(names.size()))
        throw QXExceptions::QXSubscriptException("Subscript to large.");
    // The range test above keeps this walk inside the list: with three names, position 2 takes two
    // steps and ends on the last one. The cost grows with the position, so a loop over all
    // positions takes quadratic time.
    const Names::Node *n = names.head;
    for (; position > 0; --position)
        n = n->next;
    return n->value;
}

std::string QXInterfaceContainer::operator[](int position) const
{
    if (position < 0) {
        // Called only for its test: a missing list is reported ahead of the bad position, in the
        // same order as in the unsigned overload.
        list(Interfacenames, no_interface_names);
        throw QXExceptions::QXSubscriptException("Subscript to large.");
    }
    return (*this)[static_cast<unsigned long>(position)];
}

// GetValue refers to the interface inside the table, so the pointer stays usable after the
// iterator is gone. Both macros call the predicate as a member of QXInterface, so each name in the
// lists must be a method there.
#define QXINTERFACECONTAINER_DEFINE_SEARCH(Name, predicate, message)                               \
    QXInterface *QXInterfaceContainer::Name() const                                                \
    {                                                                                              \
        InterfaceTable &table = interfaces();                                                      \
        for (InterfaceTable::Iterator it = table.begin(); it != table.end(); it++)                 \
            if (it.GetValue().predicate())                                                         \
                return &it.GetValue();                                                             \
        throw QXInterfaceNotFoundException(message);                                               \
    }
QXINTERFACECONTAINER_SEARCHES(QXINTERFACECONTAINER_DEFINE_SEARCH)

#define QXINTERFACECONTAINER_DEFINE_PREDICATE(Name, predicate)                                     \
    bool QXInterfaceContainer::Name() const                                                        \
    {                                                                                              \
        InterfaceTable &table = interfaces();                                                      \
        for (InterfaceTable::Iterator it = table.begin(); it != table.end(); it++)                 \
            if (it.GetValue().predicate())                                                         \
                return true;                                                                       \
        return false;                                                                              \
    }
QXINTERFACECONTAINER_PREDICATES(QXINTERFACECONTAINER_DEFINE_PREDICATE)

// ---- lookups

QXIPAddress *QXInterfaceContainer::address_of_interface(const std::string &name, bool ipv6, const char *none) const
{
    const InterfaceTable::Entry *entry = interfaces().get(name);
    // The call does not return, so entry is not null below.
    if (!entry)
        address_not_found("Interface ", name, " not found.");
    // The flag only picks the family. A null from either chooser leads to the message that ends
    // with `none`, while an exception from the link-local getter passes through unchanged.
    if (QXIPAddress *address = ipv6 ? chosen_ipv6(&entry->value) : chosen_ipv4(&entry->value))
        return address;
    address_not_found("Interface ", name, none);
}

QXIPAddress *QXInterfaceContainer::GetIPV6AddressFromInterface(const std::string &name) const
{
    return address_of_interface(name, true, " has no IPV6 address.");
}

QXIPAddress *QXInterfaceContainer::GetIPV6AddressFromInterface(const char *name) const
{
    return GetIPV6AddressFromInterface(std::string(name));
}

QXIPAddress *QXInterfaceContainer::GetIPV4AddressFromInterface(const std::string &name) const
{
    return address_of_interface(name, false, " has no assigned IPV4 address.");
}

QXIPAddress *QXInterfaceContainer::GetIPV4AddressFromInterface(const char *name) const
{
    return GetIPV4AddressFromInterface(std::string(name));
}

const std::string &QXInterfaceContainer::hostname_from_interface(const std::string &name, bool ipv6) const
{
    // The dereference needs no test, because address_of_interface either answers an address or
    // throws.
    return host_name(*address_of_interface(name, ipv6, ipv6 ? " has no IPV6 address." : " has no IPV4 address."));
}

std::string QXInterfaceContainer::GetIPV6HostnameFromInterface(const std::string &name) const
{
    return hostname_from_interface(name, true);
}

const char *QXInterfaceContainer::GetIPV6HostnameFromInterface(const char *name) const
{
    // The characters are taken from the reference to the stored name. Calling the std::string
    // overload instead would return a pointer into a temporary that ends with the statement.
    return hostname_from_interface(name, true).c_str();
}

std::string QXInterfaceContainer::GetIPV4HostnameFromInterface(const std::string &name) const
{
    return hostname_from_interface(name, false);
}

const char *QXInterfaceContainer::GetIPV4HostnameFromInterface(const char *name) const
{
    return hostname_from_interface(name, false).c_str();
}

// There are two kinds of miss: an unknown host text throws in interface_from_hostname, while a
// known one whose interface is absent from the interface table gives null.
QXInterface *QXInterfaceContainer::interface_of_host(const std::string &host) const
{
    const std::string &name = interface_from_hostname(host);
    InterfaceTable::Entry *interface = interfaces().get(name);
    return interface ? &interface->value : nullptr;
}

const std::string &QXInterfaceContainer::interface_from_hostname(const std::string &host) const
{
    const HostnameTable::Entry *entry = hostnames().get(host);
    if (!entry)
        address_not_found("Hostname ", host, " not found.");
    return entry->value;
}

std::string QXInterfaceContainer::GetInterfaceFromHostname(const std::string &host) const
{
    return interface_from_hostname(host);
}

const char *QXInterfaceContainer::GetInterfaceFromHostname(const char *host) const
{
    // The temporary string built from `host` serves only as the key. The answer points into the
    // table entry, so it outlives that temporary.
    return interface_from_hostname(host).c_str();
}

QXIPAddress *QXInterfaceContainer::GetIPV6AddressFromHostname(const std::string &host) const
{
    // The host text leads to an interface, and the address is then chosen from that interface as a
    // whole. If "alpha" was registered for a link-local address of eth0 and eth0 also has a global
    // one, the global address is answered.
    if (QXIPAddress *address = chosen_ipv6(interface_of_host(host)))
        return address;
    address_not_found("", host, " has no IPV6 address.");
}

QXIPAddress *QXInterfaceContainer::GetIPV6AddressFromHostname(const char *host) const
{
    return GetIPV6AddressFromHostname(std::string(host));
}

QXIPAddress *QXInterfaceContainer::GetIPV4AddressFromHostname(const std::string &host) const
{
    // The same two steps with the IPv4 choice: a name registered for one address can yield a
    // different, more recently added address of its interface.
    if (QXIPAddress *address = chosen_ipv4(interface_of_host(host)))
        return address;
    address_not_found("", host, " has no IPV4 address.");
}

QXIPAddress *QXInterfaceContainer::GetIPV4AddressFromHostname(const char *host) const
{
    return GetIPV4AddressFromHostname(std::string(host));
}

const std::string &QXInterfaceContainer::interface_from_address(const QXIPAddress &address) const
{
    const AddressTable::Entry *entry = address_table().get(address);
    if (!entry)
        address_not_found("Address ", address.GetPresentationName(), " not found.");
    return entry->value;
}

std::string QXInterfaceContainer::GetInterfaceFromAddress(const QXIPAddress &address) const
{
    return interface_from_address(address);
}

// The key type is the same in both forms, and functions cannot be overloaded on return type alone,
// hence the separate name.
const char *QXInterfaceContainer::GetInterfaceFromAddress_c_str(const QXIPAddress &address) const
{
    return interface_from_address(address).c_str();
}

// ---- names of every address

bool QXInterfaceContainer::LoadDomainNames()
{
    // The names are stored in the interfaces' addresses only. Domainnames stays as it was until
    // GetDomainNames is called, and Hostnametable gains no entries.
    InterfaceTable &table = interfaces();
    for (InterfaceTable::Iterator it = table.begin(); it != table.end(); it++)
        it.GetValue().LoadDomainNames();
    return true;
}

// The callable chooses which of an interface's lists is merged, and calling it rebuilds that list
// as well. With b, a from one interface and c from another, the result is a, b, c.
template <class Merge>
QXInterfaceContainer::Names &QXInterfaceContainer::merge_names(const std::unique_ptr<Names> &names,
                                                               const char *absent, Merge interface_names)
{
    // The list and the table are fetched before clearing, so a missing member leaves the previous
    // result in place. An exception from an interface's list later on leaves a partial one.
    Names &merged = list(names, absent);
    InterfaceTable &table = interfaces();
    merged.clear();
    for (InterfaceTable::Iterator it = table.begin(); it != table.end(); it++)
        merged.merge(interface_names(it.GetValue()));
    return merged;
}

QXInterfaceContainer::Names &QXInterfaceContainer::GetDomainNames()
{
    // The explicit reference return type matters: with a deduced one the lambda would return a
    // copy of each interface's list.
    return merge_names(Domainnames, no_domain_names, [](QXInterface &i) -> Names & { return i.GetDomainNames(); });
}

QXInterfaceContainer::Names &QXInterfaceContainer::GetPresentationNames()
{
    return merge_names(Presentationnames, no_presentation_names,
                       [](QXInterface &i) -> Names & { return i.GetPresentationNames(); });
}

bool QXInterfaceContainer::ReloadInterfaces()
{
    // Emptying comes before loading because AddInterface refuses a name that is already present.
    // The null tests let a container whose members could not be made pass through here without an
    // exception.
    if (Interfacetable)
        Interfacetable->clear();
    if (Hostnametable)
        Hostnametable->clear();
    if (Addresstable)
        Addresstable->clear();
    for (Names *names : {Domainnames.get(), Presentationnames.get(), Interfacenames.get()})
        if (names)
            names->clear();
    // The call is virtual, so a derived container's loader fills the emptied tables, and its
    // result is the answer.
    return LoadInterfaces();
}

// ---- comparison and printing

bool QXInterfaceContainer::operator==(const QXInterfaceContainer &other) const
{
    // Both tables must exist before they are compared. Since an interface without an address list
    // equals nothing, a container holding one can differ from its own exact copy.
    return Interfacetable && other.Interfacetable && *Interfacetable == *other.Interfacetable;
}

bool QXInterfaceContainer::operator!=(const QXInterfaceContainer &other) const { return !(*this == other); }

std::ostream &QXInterfaceContainer::PrintInterfaceContainer(std::ostream &stream) const
{
    // A missing table throws before anything is written to the stream.
    const InterfaceTable &table = interfaces();
    for (InterfaceTable::Iterator it = table.begin(); it != table.end(); it++)
        stream << it.GetValue() << std::endl;
    return stream;
}

std::ostream &operator<<(std::ostream &stream, const QXInterfaceContainer &container)
{
    return container.PrintInterfaceContainer(stream);
}

QXInterfaceContainerFactory::~QXInterfaceContainerFactory() noexcept(false) {}

} // namespace QXNetwork
