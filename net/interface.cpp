// Names, addresses, name lists, comparison and printing of an interface.
#include "net/interface.h"

#include "net/exceptions.h"
#include "runtime/QXLists/list_members.h"
#include "runtime/QXMemoryAllocator/make_object.h"

namespace QXNetwork {

namespace {

using AddressList = QXLists::QXList<QXIPAddress>;

std::unique_ptr<std::string> copy_name(const std::unique_ptr<std::string> &name)
{
    // Null stays null, so the copy of an unnamed interface is unnamed too instead of carrying an
    // empty name.
    return name ? std::make_unique<std::string>(*name) : nullptr;
}

std::unique_ptr<AddressList> copy_addresses(const std::unique_ptr<AddressList> &addresses)
{
    if (!addresses)
        return nullptr;
    return std::unique_ptr<AddressList>(
        QXMemoryAllocator::MakeObject<AddressList>("Unable to allocate address list.", *addresses));
}

} // namespace

QXInterface::QXInterface() {}

QXInterface::QXInterface(const char *text) : name(std::make_unique<std::string>(text)) {}

QXInterface::QXInterface(const std::string &text) : name(std::make_unique<std::string>(text)) {}

// The QXObject base is default constructed, not copied from the other object, and the two result
// lists are left to their default constructors.
QXInterface::QXInterface(const QXInterface &other)
    : QXMemoryAllocator::QXObject(), name(copy_name(other.name)), addresses(copy_addresses(other.addresses))
{
}

// Both copies are made before anything is replaced, so a failed copy
// leaves the interface as it was.
QXInterface &QXInterface::operator=(const QXInterface &other)
{
    // Self-assignment would come out right anyway, because the copies are made first; the test
    // saves two deep copies.
    if (this == &other)
        return *this;
    std::unique_ptr<std::string> new_name = copy_name(other.name);
    std::unique_ptr<AddressList> new_addresses = copy_addresses(other.addresses);
    // Moving a unique_ptr cannot throw, so nothing fails from here on. The old address list is
    // destroyed by these moves, and every address pointer a getter handed out earlier ends with
    // it.
    name = std::move(new_name);
    addresses = std::move(new_addresses);
    return *this;
}

QXInterface::~QXInterface() noexcept(false) {}

const std::string &QXInterface::GetName() const
{
    if (!name)
        throw QXExceptions::QXNameNotFoundException("Interface name not found.");
    return *name;
}

const char *QXInterface::GetName_c_str() const { return GetName().c_str(); }

// An unnamed interface answers false here, whereas GetName throws for it.
bool QXInterface::LoopbackQ() const { return name && (*name == "lo" || *name == "lo0"); }

void QXInterface::AddAddress(const QXIPAddress &address)
{
    if (!addresses)
        addresses.reset(QXMemoryAllocator::MakeObject<AddressList>("Unable to allocate address list."));
    // A duplicate changes nothing: the listed address keeps its place and its stored names. Adding
    // A, B, A gives the list B, A. As the getters take the first match, a newly added address wins
    // over older ones of its kind.
    if (addresses->count(address) == 0)
        addresses->push_front(address);
}

void QXInterface::AddAddress(const QXIPAddress *address) { AddAddress(*address); }

// The walk stops at a null node or at the end marker, whose value is not an address to test. The
// method is const yet answers a changeable address, because constness of a unique_ptr does not
// extend to what it points to.
template <class Test>
QXIPAddress *QXInterface::first_address(Test test) const
{
    if (!addresses)
        return nullptr;
    for (AddressList::Node *n = addresses->head; n && !n->is_end; n = n->next)
        if (test(n->value))
            return &n->value;
    return nullptr;
}

#define QXINTERFACE_DEFINE_GETTER(Name, test, message)                                             \
    QXIPAddress *QXInterface::Name() const                                                         \
    {                                                                                              \
        if (QXIPAddress *found = first_address([](const QXIPAddress &a) { return test; }))          \
            return found;                                                                          \
        throw QXAddressNotFoundException(message);                                                 \
    }
QXINTERFACE_ADDRESS_GETTERS(QXINTERFACE_DEFINE_GETTER)

#define QXINTERFACE_DEFINE_PREDICATE(Name, test)                                                   \
    bool QXInterface::Name() const { return first_address([](const QXIPAddress &a) { return test; }) != nullptr; } \
    bool Name(QXInterface &interface) { return interface.Name(); }
QXINTERFACE_ADDRESS_PREDICATES(QXINTERFACE_DEFINE_PREDICATE)

bool QXInterface::HasRouterAddressQ() const
{
    return first_address([](const QXIPAddress &a) { return a.IsRouterAddressQ(); }) != nullptr;
}

bool NotHasRouterAddressQ(QXInterface &interface) { return !interface.HasRouterAddressQ(); }

void QXInterface::LoadDomainNames()
{
    if (!addresses)
        return;
    for (AddressList::Node *n = addresses->head; n && !n->is_end; n = n->next)
        n->value.LoadDomainName(false);
}

// New addresses go to the front of their list and names are pushed to the front again, so the two
// reversals cancel: names come out in the order the addresses were added. The caller gets the
// member itself, which the next call empties and refills.
QXLists::QXList<std::string> &QXInterface::GetDomainNames()
{
    domain_names.clear();
    if (addresses)
        for (const AddressList::Node *n = addresses->head; n && !n->is_end; n = n->next)
            if (n->value.HasDomainNameQ())
                domain_names.push_front(n->value.GetDomainName());
    return domain_names;
}

QXLists::QXList<std::string> &QXInterface::GetPresentationNames()
{
    // No test precedes the getter here, so a throw midway leaves the names gathered so far in the
    // member.
    presentation_names.clear();
    if (addresses)
        for (const AddressList::Node *n = addresses->head; n && !n->is_end; n = n->next)
            presentation_names.push_front(n->value.GetPresentationName());
    return presentation_names;
}

bool QXInterface::operator==(const QXInterface &other) const
{
    // The four null tests must come before the dereferences that follow them.
    return name && other.name && addresses && other.addresses && *name == *other.name &&
           *addresses == *other.addresses;
}

// The cast selects the const overload. Without it the non-const argument would match this very
// operator again and the call would never end.
bool QXInterface::operator==(QXInterface &other) const { return *this == static_cast<const QXInterface &>(other); }

bool QXInterface::operator!=(const QXInterface &other) const { return !(*this == other); }

bool QXInterface::operator!=(QXInterface &other) const { return !(*this == other); }

std::ostream &operator<<(std::ostream &stream, const QXInterface &interface)
{
    if (interface.name)
        stream << *interface.name << ": ";
    else
        stream << "Unnamed interface object " << static_cast<const void *>(&interface) << ": ";
    if (interface.addresses)
        for (const QXLists::QXList<QXIPAddress>::Node *n = interface.addresses->head; n && !n->is_end; n = n->next)
            stream << n->value << " ";
    return stream;
}

} // namespace QXNetwork
