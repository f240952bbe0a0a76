// The platform interface container: it learns this machine's interfaces
// and their IPv4 and IPv6 addresses from the kernel over a netlink route
// socket, and makes the container's choices by a fixed preference list of
// interface names.
//
// A load, per IP version (IPv4, then IPv6), on one socket of its own:
//
//   request (20 bytes, machine byte order)    reply
//   length 20, type RTM_GETLINK (18),         RTM_NEWLINK per link ... NLMSG_DONE
//   flags 0x301 (a dump), sequence number,
//   port id 0, family, 3 zero bytes
//   the same with RTM_GETADDR (22)            RTM_NEWADDR per address ... NLMSG_DONE
//
// The socket is bound with port id 0, so that the kernel assigns it a port
// id of its own (any number of loads can run in one process at once: the
// TCP/IP world's change test, the address-list functions, other threads),
// and connected to the kernel, to which the requests go. Each request
// carries the sequence number after an increment; a reply counts when it
// comes from the kernel (source port id 0), is addressed to the socket's
// port id and carries the current sequence number; others are passed
// over. Each reply datagram is received whole, however large. An NLMSG_ERROR reply ends the load with the kernel's error
// number. The links and addresses are then paired by interface index:
// every address of a link is added to the interface of the link's name, in
// the kernel's order, so each interface lists its IPv6 addresses first and
// each version in reverse order. A link without addresses is left out.
//
// The sequence number starts at the clock's seconds (set by the maker) and
// only grows (modulo 2^32). Loads raise every failure to their caller; a
// load that raises leaves what it added so far.
#ifndef VELOTRIX_NET_LINUX_INTERFACE_CONTAINER_H
#define VELOTRIX_NET_LINUX_INTERFACE_CONTAINER_H

#include "net/interface_container.h"
#include "net/netlink_message.h"
#include "net/socket.h"

#include <cstdint>

namespace QXNetwork {

#define QXLINUXINTERFACECONTAINER_DECLARE_CHOICE(Name, predicate) QXInterface *Name() override;

class QXLinuxInterfaceContainer : public QXInterfaceContainer {
public:
    // Parsed replies by interface index, each index's messages in arrival
    // order; owned by the caller of GetResponse.
    using ResponseTable =
        QXHashTables::QXHashTable<int, QXLists::QXList<NLMsgHdr>, QXHashTables::QXGenericHashFunction<int>>;

    QXLinuxInterfaceContainer();
    ~QXLinuxInterfaceContainer() noexcept(false) override;

    // LoadAddresses for IPv4, then (when that answered true) for IPv6.
    bool LoadInterfaces() override;
    // Each the preferred-list search over the preference list with its
    // interface predicate.
    QXINTERFACECONTAINER_CHOICES(QXLINUXINTERFACECONTAINER_DECLARE_CHOICE)
    // FindAnInterface over the preference list.
    std::string GetPreferredInterface() override;
    // Loads a fresh container and compares: true when the interfaces or
    // their addresses differ. This container is not changed.
    bool InterfacesChangedQ() override;

    // A raw AF_NETLINK route socket with 32768-byte send and receive
    // buffers, bound and connected as above.
    QXSocket MakeNetlinkSocket();
    // One dump request: family AF_INET or AF_INET6, type RTM_GETLINK or
    // RTM_GETADDR. A request not sent whole throws QXNetworkAPIException
    // "Sendmsg error." (the load would otherwise wait for a reply that
    // never comes).
    void SendRequest(QXSocket &socket, int family, int type);
    // The replies to the last request, up to NLMSG_DONE. Failures:
    // QXOSAPIException "Linux kernel netlink NLMSG_ERROR." with the kernel's
    // error number (EPROTO when the reply is too short to hold it);
    // QXObjectSizeException "Msg set from Kernel contains extra bytes.";
    // QXEndOfFileException "Read EOF while getting Kernel response." for an
    // empty datagram; the socket's and the parser's exceptions.
    ResponseTable *GetResponse(QXSocket &socket);
    // Adds the interfaces and addresses of one IP version; true, or throws.
    // The first form makes its own socket for the two dumps, the second
    // asks on the socket given.
    bool LoadAddresses(int family);
    bool LoadAddresses(QXSocket &socket, int family);

    // "eth0" to "eth5", then null.
    static const char *const preferredlist[];

    uint32_t netlink_sequence = 0;
};

// The predicate the searches below take.
using QXInterfacePredicate = bool (*)(QXInterface &);

// The first interface of the name list, in order, that the container holds
// and that passes; else the first of the container's GetInterfaceNames()
// that passes; else QXObjectNotFoundException "Interface not found.".
QXInterface *FindAnInterfaceUsingThePreferredList(const char *const *names, QXInterfaceContainer &container,
                                                   QXInterfacePredicate predicate);
// The first name of the list that the container holds without a router
// address; else the first name of GetInterfaceNames() (an empty container:
// QXIteratorException "Iterator not ready for *.").
std::string FindAnInterface(const char *const *names, QXInterfaceContainer &container);

// The preferred-list search with a fixed test and message (each
// QXObjectNotFoundException).
#define QXINTERFACE_PREFERRED_SEARCHES(X)                                                          \
    X(FindAGlobalIPV4AddressButUsePreferredList, HasGlobalIPV4AddressQ, "Interface with global IPV4 address not found.") \
    X(FindAGlobalIPV6AddressButUsePreferredList, HasGlobalIPV6AddressQ, "Interface with global IPV6 address not found.") \
    X(FindAnInterfaceWithIPV4Address, HasIPV4AddressQ, "Interface with IPV4 address not found.")    \
    X(FindAnInterfaceWithIPV6Address, HasIPV6AddressQ, "Interface with IPV6 address not found.")

#define QXINTERFACE_DECLARE_PREFERRED_SEARCH(Name, predicate, message)                             \
    QXInterface *Name(const char *const *names, QXInterfaceContainer &container);
QXINTERFACE_PREFERRED_SEARCHES(QXINTERFACE_DECLARE_PREFERRED_SEARCH)

} // namespace QXNetwork

#endif
