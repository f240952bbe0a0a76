// Construction, assignment, comparison, ports and names of an IP address.
#include "net/ip_address.h"

#include "runtime/QXExceptions/exceptions.h"

#include <arpa/inet.h>
#include <cstring>
#include <new>

namespace QXNetwork {

namespace {

const char *const hostname_failure = "Unable to allocate new hostname string.";

// A name owned by an address, made of the pieces; an allocation that fails
// leaves as QXOutOfMemoryException with the caller's message.
template <class... Pieces>
std::unique_ptr<std::string> make_name(const char *failure, const Pieces &...pieces)
{
    try {
        // The pieces are appended inside the try so that a failure while the text grows is
        // translated as well, not just one in creating the string. The unfinished string is freed
        // by its unique_ptr on the way out.
        auto name = std::make_unique<std::string>();
        (name->append(pieces), ...);
        return name;
    } catch (const std::bad_alloc &) {
        throw QXExceptions::QXOutOfMemoryException(failure);
    }
}

std::unique_ptr<std::string> copy_name(const std::unique_ptr<std::string> &name)
{
    // A missing name is copied as a missing name, so HasDomainNameQ and HasPresentationNameQ
    // answer the same for the copy. A present one gets its own string, as two addresses cannot
    // share a unique_ptr.
    return name ? make_name(hostname_failure, *name) : nullptr;
}

const std::string &present_name(const std::unique_ptr<std::string> &name, const char *absent)
{
    if (!name)
        throw QXExceptions::QXObjectNotReadyException(absent);
    // The reference, and any c_str pointer taken from it, ends when the name is replaced, which
    // assignment, LoadDecimalName and AddInterfaceQualifier can do.
    return *name;
}

const char *const no_domain_name = "Domain name does not exist for this address.";
const char *const no_presentation_name = "Presentation name does not exist for this address.";

// These views only reinterpret the shared storage and check nothing. Callers test the family, or
// have just set it, before they pick one.
sockaddr_in &ipv4(sockaddr_storage &storage) { return reinterpret_cast<sockaddr_in &>(storage); }
const sockaddr_in &ipv4(const sockaddr_storage &storage) { return reinterpret_cast<const sockaddr_in &>(storage); }
sockaddr_in6 &ipv6(sockaddr_storage &storage) { return reinterpret_cast<sockaddr_in6 &>(storage); }
const sockaddr_in6 &ipv6(const sockaddr_storage &storage)
{
    return reinterpret_cast<const sockaddr_in6 &>(storage);
}

} // namespace

// ---- constructors from binary addresses

QXIPAddress::QXIPAddress() {}

QXIPAddress::QXIPAddress(const QXIPAddress &other)
    : QXAddress(other), domain_name(copy_name(other.domain_name)),
      presentation_name(copy_name(other.presentation_name))
{
}

QXIPAddress::QXIPAddress(int length, const void *bytes)
{
    // Tested before the length, so null bytes are reported as such whatever length comes with
    // them.
    if (!bytes)
        throw QXExceptions::QXBadArgumentException("QXIPAddress constructor cannot have a NULL address argument.");
    // The int is converted to an unsigned size for the comparison, so a negative length becomes a
    // huge value, matches neither size and ends in the exception below.
    if (length == sizeof(in_addr)) {
        storage.ss_family = AF_INET;
        std::memcpy(&ipv4(storage).sin_addr, bytes, sizeof(in_addr));
    } else if (length == sizeof(in6_addr)) {
        storage.ss_family = AF_INET6;
        std::memcpy(&ipv6(storage).sin6_addr, bytes, sizeof(in6_addr));
    } else {
        throw QXExceptions::QXBadArgumentException(
            "QXIPAddress must have either a sizeof(struct sockaddr_in) byte or sizeof(struct sockaddr_in6) byte "
            "address length.");
    }
    // Needs the family set above, because address_bytes chooses the field to read by it.
    LoadDecimalName();
}

// The null test comes first because the length constructor throws on null bytes, while here null
// must give the empty address.
QXIPAddress::QXIPAddress(const in_addr *address)
    : QXIPAddress(address ? QXIPAddress(sizeof *address, address) : QXIPAddress())
{
}

QXIPAddress::QXIPAddress(const in6_addr *address)
    : QXIPAddress(address ? QXIPAddress(sizeof *address, address) : QXIPAddress())
{
}

QXIPAddress::QXIPAddress(const sockaddr_in *address)
{
    // The whole socket address is copied, so the port comes along, unlike the in_addr and in6_addr
    // forms, which carry address bytes alone.
    if (address)
        copy_binary(address, sizeof *address);
}

QXIPAddress::QXIPAddress(const sockaddr_in6 *address)
{
    if (address)
        copy_binary(address, sizeof *address);
}

QXIPAddress::QXIPAddress(const sockaddr *address)
{
    if (!address)
        return;
    // The family decides how many bytes are read from the caller's pointer, 16 or 28, so at least
    // that many must lie behind it. A fixed larger size would read past a plain sockaddr_in.
    if (address->sa_family == AF_INET)
        copy_binary(address, sizeof(sockaddr_in));
    else if (address->sa_family == AF_INET6)
        copy_binary(address, sizeof(sockaddr_in6));
}

void QXIPAddress::copy_binary(const void *address, size_t length)
{
    std::memcpy(&storage, address, length);
    LoadDecimalName();
}

// ---- constructors from host texts: the C-string forms are the text forms

QXIPAddress::QXIPAddress(const char *host) : QXIPAddress(std::string(host)) {}
// The C-string forms build a std::string before anything else, so host, and port where it is text,
// must not be null. Null is an empty address only in the forms that take a binary address.
QXIPAddress::QXIPAddress(const char *host, unsigned short port) : QXIPAddress(std::string(host), port) {}
QXIPAddress::QXIPAddress(const char *host, const char *port) : QXIPAddress(std::string(host), std::string(port)) {}
QXIPAddress::QXIPAddress(const char *host, _qxipprotocol protocol) : QXIPAddress(std::string(host), protocol) {}
QXIPAddress::QXIPAddress(const char *host, unsigned short port, _qxipprotocol protocol)
    : QXIPAddress(std::string(host), port, protocol)
{
}
QXIPAddress::QXIPAddress(const char *host, const char *port, _qxipprotocol protocol)
    : QXIPAddress(std::string(host), std::string(port), protocol)
{
}

QXIPAddress::QXIPAddress(const std::string &host)
{
    // The lookup comes first; if it throws, no address is made. The name then stays exactly as the
    // caller wrote it, so "localhost" is kept and not its numeric text, until LoadDecimalName
    // replaces it.
    LoadIPFromString(host);
    take_host_text(host);
}

// The port goes in after the host is resolved, since AddPort finds the field by family and does
// nothing while there is none.
QXIPAddress::QXIPAddress(const std::string &host, unsigned short port) : QXIPAddress(host) { AddPort(port); }

QXIPAddress::QXIPAddress(const std::string &host, const std::string &port) : QXIPAddress(host) { AddPort(port); }

QXIPAddress::QXIPAddress(const std::string &host, _qxipprotocol protocol)
{
    LoadIPFromString(host, protocol);
    take_host_text(host);
}

QXIPAddress::QXIPAddress(const std::string &host, unsigned short port, _qxipprotocol protocol)
    : QXIPAddress(host, protocol)
{
    AddPort(port);
}

QXIPAddress::QXIPAddress(const std::string &host, const std::string &port, _qxipprotocol protocol)
    : QXIPAddress(host, protocol)
{
    AddPort(port);
}

void QXIPAddress::take_host_text(const std::string &host) { presentation_name = make_name(hostname_failure, host); }

void QXIPAddress::take_domain_name(const std::string &name) { domain_name = make_name(hostname_failure, name); }

QXIPAddress::~QXIPAddress() noexcept(false) {}

// ---- assignment and comparison

QXIPAddress &QXIPAddress::operator=(const QXIPAddress &other)
{
    if (this == &other)
        return *this;
    // Both copies are made before anything changes.
    std::unique_ptr<std::string> domain = copy_name(other.domain_name);
    std::unique_ptr<std::string> presentation = copy_name(other.presentation_name);
    // An allocation failure in either copy has already left the function, so the address keeps its
    // old storage with its old names and not a mix. The two moves below just hand over pointers.
    QXAddress::operator=(other);
    domain_name = std::move(domain);
    presentation_name = std::move(presentation);
    return *this;
}

bool QXIPAddress::operator==(const QXIPAddress &other) const
{
    if (storage.ss_family != other.storage.ss_family)
        return false;
    const unsigned char *mine = address_bytes();
    // The families are equal here, so if one side has no address bytes, neither has the other. Two
    // empty addresses therefore compare equal, and memcmp is not reached with null.
    return !mine || std::memcmp(mine, other.address_bytes(), GetFamily() == AF_INET ? 4 : 16) == 0;
}

bool QXIPAddress::operator<(const QXIPAddress &other) const
{
    if (*this == other)
        return false;
    // The words are compared as stored, in network order, which on a little-endian machine is not
    // the numeric order of the addresses: bytes 2,0,0,1 read as 0x01000002 and sort before
    // 1,0,0,2, read as 0x02000001.
    if (IPV4Q() && other.IPV4Q())
        return ipv4(storage).sin_addr.s_addr < ipv4(other.storage).sin_addr.s_addr;
    if (IPV6Q() && other.IPV6Q()) {
        const unsigned char *mine = address_bytes(), *theirs = other.address_bytes();
        size_t i = 0;
        // Stopping at 15 keeps the index inside the 16 bytes. Equality was ruled out above, so if
        // the first 15 bytes match, the last one must differ. Taken as signed, a first byte of
        // 0xfe is -2 and sorts before 0x20, which is 32.
        while (i < 15 && mine[i] == theirs[i])
            ++i;
        return static_cast<signed char>(mine[i]) < static_cast<signed char>(theirs[i]);
    }
    return IPV4Q() && other.IPV6Q();
}

// The cast to const selects the comparing overload; without it the call would choose this same
// function again and recurse without end.
bool QXIPAddress::operator==(QXIPAddress &other) const { return *this == static_cast<const QXIPAddress &>(other); }
bool QXIPAddress::operator!=(QXIPAddress &other) const { return !(*this == other); }
bool QXIPAddress::operator!=(const QXIPAddress &other) const { return !(*this == other); }
bool QXIPAddress::operator<(QXIPAddress &other) const { return *this < static_cast<const QXIPAddress &>(other); }
// Making the left side const rules out this free function, which needs two non-const operands, so
// the member operator is called instead of this one again.
bool operator==(QXIPAddress &a, QXIPAddress &b) { return static_cast<const QXIPAddress &>(a) == b; }
bool operator!=(QXIPAddress &a, QXIPAddress &b) { return !(a == b); }

// The temporary is complete before the assignment starts, so a source that fails to resolve leaves
// the target unchanged. Comparing with a text costs a lookup each time; build one address first
// when comparing repeatedly.
#define QXIPADDRESS_DEFINE_FROM_SOURCE(Source)                                                     \
    QXIPAddress &QXIPAddress::operator=(Source source) { return *this = QXIPAddress(source); }     \
    bool QXIPAddress::operator==(Source source) const { return *this == QXIPAddress(source); }     \
    bool QXIPAddress::operator!=(Source source) const { return !(*this == QXIPAddress(source)); }
QXIPADDRESS_SOURCES(QXIPADDRESS_DEFINE_FROM_SOURCE)

// ---- binary address and port

const unsigned char *QXIPAddress::address_bytes() const
{
    if (IPV4Q())
        return reinterpret_cast<const unsigned char *>(&ipv4(storage).sin_addr);
    if (IPV6Q())
        return ipv6(storage).sin6_addr.s6_addr;
    // Null is how operator== and LoadDecimalName recognise a family without address bytes, so new
    // callers must test for it too.
    return nullptr;
}

void QXIPAddress::store(const sockaddr *address, socklen_t length)
{
    // Cleared first so that a 16-byte IPv4 result stored over a 28-byte IPv6 one leaves no old
    // bytes behind it.
    std::memset(&storage, 0, sizeof storage);
    // The copy is capped at the size of the storage, so an overlong length cannot write past it.
    std::memcpy(&storage, address, length < sizeof storage ? length : sizeof storage);
}

const sockaddr *QXIPAddress::GetBinaryAddress() const { return QXAddress::GetBinaryAddress(); }

socklen_t QXIPAddress::GetBinaryAddressLength() const
{
    return IPV4Q() ? sizeof(sockaddr_in) : IPV6Q() ? sizeof(sockaddr_in6) : 0;
}

int QXIPAddress::GetFamily() const { return storage.ss_family; }
bool QXIPAddress::IPV4Q() const { return storage.ss_family == AF_INET; }
bool QXIPAddress::IPV6Q() const { return storage.ss_family == AF_INET6; }

unsigned short QXIPAddress::GetPort() const
{
    // Port 8080 is 0x1F90 and is stored as the bytes 1F 90; ntohs gives 8080 back on either byte
    // order.
    return IPV4Q() ? ntohs(ipv4(storage).sin_port) : IPV6Q() ? ntohs(ipv6(storage).sin6_port) : 0;
}

// Port 0 stands for no port, so an address given port 0 cannot be told from one that was given
// none.
bool QXIPAddress::HasPortQ() const { return GetPort() != 0; }

void QXIPAddress::AddPort(unsigned short port)
{
    if (IPV4Q())
        ipv4(storage).sin_port = htons(port);
    else if (IPV6Q())
        ipv6(storage).sin6_port = htons(port);
}

void QXIPAddress::AddPort(const std::string &port)
{
    // An empty or all-blank text gives npos, which is not below the size, so the loop does not run
    // and the test for a number fails.
    size_t i = port.find_first_not_of(" \t\n\v\f\r");
    unsigned long value = 0;
    const size_t first_digit = i;
    // The limit is checked before each digit, so value can reach at most 65535 * 10 + 9 = 655359
    // and cannot overflow, however long the text is. "70000" stops at 70000 and is refused below.
    for (; i < port.size() && port[i] >= '0' && port[i] <= '9' && value <= 65535; ++i)
        value = value * 10 + static_cast<unsigned long>(port[i] - '0');
    // At least one digit must have been read: " 80/tcp" gives 80, while "http" and "-1" stop at
    // their first character and give port 0.
    const bool number = first_digit != std::string::npos && i > first_digit && value <= 65535;
    AddPort(static_cast<unsigned short>(number ? value : 0));
}

// ---- names

bool QXIPAddress::HasDomainNameQ() const { return domain_name != nullptr; }
bool QXIPAddress::HasPresentationNameQ() const { return presentation_name != nullptr; }
const std::string &QXIPAddress::GetDomainName() const { return present_name(domain_name, no_domain_name); }
const std::string &QXIPAddress::GetPresentationName() const
{
    return present_name(presentation_name, no_presentation_name);
}
const char *QXIPAddress::GetDomainName_c_str() const { return GetDomainName().c_str(); }
const char *QXIPAddress::GetPresentationName_c_str() const { return GetPresentationName().c_str(); }
// Both tests look for a single character and do not parse, so a host name with a dot passes this
// one, and a mapped address written with colons and dots passes both.
bool QXIPAddress::IPV4NameQ(const std::string &text) { return text.find('.') != std::string::npos; }
bool QXIPAddress::IPV6NameQ(const std::string &text) { return text.find(':') != std::string::npos; }

bool QXIPAddress::LoadDecimalName()
{
    // The longest IPv6 text of inet_ntop needs 46 bytes with its terminator, so the buffer cannot
    // be too small.
    char text[1025];
    const unsigned char *bytes = address_bytes();
    if (!bytes || !inet_ntop(GetFamily(), bytes, text, sizeof text))
        return false;
    // Replaces whatever name was there, a host text or a qualified name included. The text covers
    // the address alone, without port or scope.
    presentation_name = make_name(hostname_failure, text);
    return true;
}

void QXIPAddress::AddInterfaceQualifier(const std::string &qualifier)
{
    // Fetched before the family is tested, so an address without a name throws here even if it
    // would be left alone. The new name is built completely before the old string, to which this
    // refers, is freed. A second call appends again: a name ending in "%eth0" would end in
    // "%eth0%eth1".
    const std::string &name = GetPresentationName();
    if (IPV6Q() && LinkLocalQ())
        presentation_name =
            make_name("Unable to allocate space for the new presentation name.", name, "%", qualifier);
}

void QXIPAddress::AddInterfaceQualifier(const char *qualifier) { AddInterfaceQualifier(std::string(qualifier)); }

std::ostream &QXIPAddress::WriteAddress(std::ostream &stream) const
{
    stream << "<QXIPAddress>";
    // The members are tested directly because the getters throw for an absent name, and an empty
    // address must still be writable.
    if (domain_name)
        stream << "<DNS>" << *domain_name << "</DNS>";
    if (presentation_name)
        stream << "<Pre>" << *presentation_name << "</Pre>";
    return stream << "</QXIPAddress>";
}

std::ostream &operator<<(std::ostream &stream, const QXIPAddress &address) { return address.WriteAddress(stream); }

} // namespace QXNetwork
