// The IPv4/IPv6 address that the sockets, end points, interface container
// and TCP/IP device pass around. An address is three things:
//
//   binary address     the socket address in the storage: IPv4 in the first
//                      16 bytes (family, port in network order, address, 8
//                      zero bytes), IPv6 in the first 28 (family, port in
//                      network order, flow information, address, scope);
//                      family AF_INET, AF_INET6 or 0 (empty)
//   presentation name  the numeric text of the address, or the host text as
//                      the caller gave it; set by every constructor that is
//                      given an address, absent only after the default
//                      constructor, a null argument or an unknown family
//   domain name        set only by a reverse lookup that a forward lookup
//                      confirms (LoadDomainName)
//
// The address owns both names; copies and assignments copy them. Addresses
// are values owned by one user at a time and take no locks.
//
// Resolution goes through the platform resolver (family as asked, stream
// sockets, no service). Its failures leave as QXNetworkAPIException whose
// code is the resolver's negative error code, with the text that
// AddrInfoErrStrings (addrinfo_errors.h) holds for it.
#ifndef VELOTRIX_NET_IP_ADDRESS_H
#define VELOTRIX_NET_IP_ADDRESS_H

#include "net/address.h"

#include <cstdint>
#include <memory>
#include <netinet/in.h>
#include <ostream>
#include <string>

namespace QXNetwork {

// The IP protocol codes of the network layer. The type is an int, so that
// any other number a caller passes is a value the operations can refuse.
enum _qxipprotocol : int {
    QXIPV4Protocol = 0,   // AF_INET
    QXIPV6Protocol = 1,   // AF_INET6
    QXUnixProtocol = 2,   // AF_UNIX
    QXNetlinkProtocol = 3 // AF_NETLINK
};

// What assignment and comparison also take: each is first made into a
// temporary address by the one-argument constructor of its kind (the texts
// resolve, and can throw as the one-argument LoadIPFromString does).
#define QXIPADDRESS_SOURCES(X)                                                                     \
    X(const in_addr *)                                                                             \
    X(const in6_addr *)                                                                            \
    X(const sockaddr_in *)                                                                         \
    X(const sockaddr_in6 *)                                                                        \
    X(const char *)                                                                                \
    X(const std::string &)

#define QXIPADDRESS_DECLARE_FROM_SOURCE(Source)                                                    \
    QXIPAddress &operator=(Source source);                                                         \
    bool operator==(Source source) const;                                                          \
    bool operator!=(Source source) const;

class QXIPAddress : public QXAddress {
public:
    // ---- constructors: binary addresses (numeric text as presentation name)
    QXIPAddress();
    QXIPAddress(const QXIPAddress &other);
    // 4 bytes: IPv4, 16 bytes: IPv6; any other length, or null bytes, throws.
    QXIPAddress(int length, const void *bytes);
    // Null: the empty address without a presentation name.
    QXIPAddress(const in_addr *address);
    QXIPAddress(const in6_addr *address);
    QXIPAddress(const sockaddr_in *address);
    QXIPAddress(const sockaddr_in6 *address);
    // By its family; another family gives the empty address.
    QXIPAddress(const sockaddr *address);

    // ---- constructors: host texts (the host text as presentation name)
    // One result of any family is required.
    QXIPAddress(const char *host);
    QXIPAddress(const std::string &host);
    QXIPAddress(const char *host, unsigned short port);
    QXIPAddress(const std::string &host, unsigned short port);
    QXIPAddress(const char *host, const char *port);
    QXIPAddress(const std::string &host, const std::string &port);
    // The first result that is not a loopback address of the protocol's
    // family, or the only result whatever it is.
    QXIPAddress(const char *host, _qxipprotocol protocol);
    QXIPAddress(const std::string &host, _qxipprotocol protocol);
    QXIPAddress(const char *host, unsigned short port, _qxipprotocol protocol);
    QXIPAddress(const std::string &host, unsigned short port, _qxipprotocol protocol);
    QXIPAddress(const char *host, const char *port, _qxipprotocol protocol);
    QXIPAddress(const std::string &host, const std::string &port, _qxipprotocol protocol);

    ~QXIPAddress() noexcept(false) override;

    // ---- assignment and comparison
    // Storage and both names; an address assigned to itself stays as it is.
    QXIPAddress &operator=(const QXIPAddress &other);
    // Equal families and, for IPv4 and IPv6, equal address bytes; ports,
    // flow information, scope and names play no part.
    bool operator==(QXIPAddress &other) const;
    bool operator==(const QXIPAddress &other) const;
    bool operator!=(QXIPAddress &other) const;
    bool operator!=(const QXIPAddress &other) const;
    // Not less when equal; IPv4 before IPv6; two IPv4 addresses by their
    // address word as an unsigned number in machine byte order; two IPv6
    // addresses by the first differing byte taken as signed; other
    // families never less.
    bool operator<(QXIPAddress &other) const;
    bool operator<(const QXIPAddress &other) const;
    QXIPADDRESS_SOURCES(QXIPADDRESS_DECLARE_FROM_SOURCE)

    // ---- binary address
    const sockaddr *GetBinaryAddress() const override;
    // 16 for IPv4, 28 for IPv6, 0 otherwise.
    socklen_t GetBinaryAddressLength() const override;
    int GetFamily() const;
    bool IPV4Q() const;
    bool IPV6Q() const;
    // The port in host order; 0 for other families.
    unsigned short GetPort() const;
    bool HasPortQ() const;
    // Nothing for other families.
    void AddPort(unsigned short port);
    // The decimal number at the start of the text (white space first
    // skipped, the rest ignored); a text that does not begin with a number
    // from 0 to 65535 gives port 0.
    void AddPort(const std::string &port);

    // ---- classification
    bool LoopbackQ() const;
    bool LinkLocalQ() const;
    bool SiteLocalQ() const;
    bool V4MappedQ() const;
    bool IsRouterAddressQ() const;
    bool GlobalQ() const;
    bool PrivateQ() const;
    bool AutoconfiguredQ() const;

    // ---- names; the getters throw QXObjectNotReadyException when absent
    bool HasDomainNameQ() const;
    bool HasPresentationNameQ() const;
    const std::string &GetDomainName() const;
    const std::string &GetPresentationName() const;
    const char *GetDomainName_c_str() const;
    const char *GetPresentationName_c_str() const;
    // The text contains "." / ":".
    static bool IPV4NameQ(const std::string &text);
    static bool IPV6NameQ(const std::string &text);

    // ---- resolution (the names are left as they are)
    void LoadIPFromString(const std::string &host);
    void LoadIPFromString(const std::string &host, _qxipprotocol protocol);
    // The presentation name becomes the numeric text of the address; false,
    // and no change, for an empty address or an unknown family.
    bool LoadDecimalName();
    // The confirmed reverse lookup: the domain name is set, or none. With
    // `skip_local` no lookup is made for a private IPv4, a link-local IPv6
    // or a loopback address; without it none for a link-local address.
    void LoadDomainName(bool skip_local);
    // A link-local IPv6 address's presentation name gets "%" and the
    // qualifier appended; other addresses are left as they are.
    void AddInterfaceQualifier(const std::string &qualifier);
    void AddInterfaceQualifier(const char *qualifier);

    // "<QXIPAddress>", "<DNS>" name "</DNS>" and "<Pre>" name "</Pre>" for
    // the names present, "</QXIPAddress>".
    std::ostream &WriteAddress(std::ostream &stream) const override;

    std::unique_ptr<std::string> domain_name;       // null: none
    std::unique_ptr<std::string> presentation_name; // null: none

private:
    // The address bytes (4 or 16), or null for other families.
    const unsigned char *address_bytes() const;
    // The result's socket address into the zeroed storage.
    void store(const sockaddr *address, socklen_t length);
    void copy_binary(const void *address, size_t length);
    void take_host_text(const std::string &host);
    void take_domain_name(const std::string &name);
};

std::ostream &operator<<(std::ostream &stream, const QXIPAddress &address);
bool operator==(QXIPAddress &a, QXIPAddress &b);
bool operator!=(QXIPAddress &a, QXIPAddress &b);

// The hash functor of the tables keyed by address: the string hash of the
// container templates over the presentation name (an address without one
// throws as GetPresentationName does).
class QXIPAddressHashFunction : public QXMemoryAllocator::QXObject {
public:
    unsigned long operator()(const QXIPAddress &address, unsigned long size) const;
};

// What a host text resolves to. CheckName: the lookup with family AF_INET6
// for QXIPV6Protocol and AF_INET for every other value succeeds and every
// result has that family. None of these throws for a resolver failure.
bool CheckName(const std::string &host, _qxipprotocol protocol);
bool IsIPV4Q(const std::string &host);
bool IsIPV4Q(const char *host);
bool IsIPV6Q(const std::string &host);
bool IsIPV6Q(const char *host);
// QXIPV6Protocol when IsIPV6Q holds, else QXIPV4Protocol.
_qxipprotocol GetNameProtocol(const std::string &host);
_qxipprotocol GetNameProtocol(const char *host);

} // namespace QXNetwork

#endif
