// Host texts to addresses and addresses to domain names, through the
// platform resolver (stream sockets, no service).
#include "net/addrinfo_errors.h"
#include "net/exceptions.h"
#include "net/ip_address.h"

#include <cstring>
#include <netdb.h>

namespace QXNetwork {

namespace {

// The resolver's results, released when the holder goes.
struct Results {
    addrinfo *list = nullptr;
    Results() = default;
    Results(const Results &) = delete;
    Results &operator=(const Results &) = delete;
    ~Results()
    {
        if (list)
            freeaddrinfo(list);
    }
};

// 0 with at least one result, or the resolver's error code (a lookup that
// answers no results at all counts as an unknown name).
int resolve(const std::string &host, int family, Results &results)
{
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    const int error = getaddrinfo(host.c_str(), nullptr, &hints, &results.list);
    return error ? error : results.list ? 0 : EAI_NONAME;
}

[[noreturn]] void throw_resolver_error(int error)
{
    const std::string message = "Getaddrinfo generated the following error: " + AddrInfoErrorText(error);
    throw QXNetworkAPIException(message.c_str(), static_cast<uint32_t>(error));
}

bool wanted_family(int family, _qxipprotocol protocol)
{
    return (family == AF_INET && protocol == QXIPV4Protocol) || (family == AF_INET6 && protocol == QXIPV6Protocol);
}

// A forward result confirms the address it was looked up for: the same
// address bytes, or, for IPv4, any address of 127.0.0.0/8.
bool confirms(const addrinfo &result, const sockaddr_storage &storage)
{
    if (result.ai_family == AF_INET) {
        const in_addr &found = reinterpret_cast<const sockaddr_in *>(result.ai_addr)->sin_addr;
        const in_addr &mine = reinterpret_cast<const sockaddr_in &>(storage).sin_addr;
        return std::memcmp(&found, &mine, sizeof found) == 0 ||
               reinterpret_cast<const unsigned char *>(&found)[0] == 127;
    }
    if (result.ai_family != AF_INET6)
        return false;
    const in6_addr &found = reinterpret_cast<const sockaddr_in6 *>(result.ai_addr)->sin6_addr;
    const in6_addr &mine = reinterpret_cast<const sockaddr_in6 &>(storage).sin6_addr;
    return std::memcmp(&found, &mine, sizeof found) == 0;
}

// A reverse name worth confirming: not a local host name and not one of
// the link's own ".local" names, and with a domain part.
bool acceptable_domain_name(const std::string &name)
{
    const size_t last_dot = name.rfind('.');
    return name.find("localhost") == std::string::npos && last_dot != std::string::npos &&
           name.compare(last_dot, std::string::npos, ".local") != 0;
}

} // namespace

void QXIPAddress::LoadIPFromString(const std::string &host)
{
    Results results;
    if (const int error = resolve(host, AF_UNSPEC, results))
        throw_resolver_error(error);
    if (results.list->ai_next) {
        const std::string message = "Argument " + host + " generated more than one binary IP address.";
        throw QXExceptions::QXBadArgumentException(message.c_str());
    }
    store(results.list->ai_addr, results.list->ai_addrlen);
}

void QXIPAddress::LoadIPFromString(const std::string &host, _qxipprotocol protocol)
{
    Results results;
    if (const int error = resolve(host, AF_UNSPEC, results))
        throw_resolver_error(error);
    // The only result is taken whatever it is; among several, the first
    // that is of the protocol's family and not a loopback address.
    const addrinfo *chosen = results.list->ai_next ? nullptr : results.list;
    for (const addrinfo *result = results.list; !chosen && result; result = result->ai_next)
        if (wanted_family(result->ai_family, protocol) && !QXIPAddress(result->ai_addr).LoopbackQ())
            chosen = result;
    if (!chosen) {
        const std::string message = "No IP address found for " + host + " using the specified protocol.";
        throw QXNetworkAPIException(message.c_str(), static_cast<uint32_t>(-1));
    }
    store(chosen->ai_addr, chosen->ai_addrlen);
}

void QXIPAddress::LoadDomainName(bool skip_local)
{
    if (skip_local ? (IPV4Q() && PrivateQ()) || (IPV6Q() && LinkLocalQ()) || LoopbackQ() : LinkLocalQ())
        return;
    domain_name.reset();

    char host[1025];
    char service[32];
    const socklen_t length = IPV4Q() ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    if (getnameinfo(GetBinaryAddress(), length, host, sizeof host, service, sizeof service, NI_NAMEREQD) != 0)
        return;
    const std::string name = host;
    if (!acceptable_domain_name(name))
        return;

    // The name must lead back to this address. A result of another family
    // ends the test at once, whatever follows it.
    Results results;
    if (resolve(name, AF_UNSPEC, results) != 0)
        return;
    bool confirmed = false;
    for (const addrinfo *result = results.list; !confirmed && result; result = result->ai_next) {
        if (result->ai_family != GetFamily())
            return;
        confirmed = confirms(*result, storage);
    }
    if (confirmed)
        take_domain_name(name);
}

bool CheckName(const std::string &host, _qxipprotocol protocol)
{
    const int family = protocol == QXIPV6Protocol ? AF_INET6 : AF_INET;
    Results results;
    if (resolve(host, family, results) != 0)
        return false;
    for (const addrinfo *result = results.list; result; result = result->ai_next)
        if (result->ai_family != family)
            return false;
    return true;
}

bool IsIPV4Q(const std::string &host) { return CheckName(host, QXIPV4Protocol); }
bool IsIPV4Q(const char *host) { return IsIPV4Q(std::string(host)); }
bool IsIPV6Q(const std::string &host) { return CheckName(host, QXIPV6Protocol); }
bool IsIPV6Q(const char *host) { return IsIPV6Q(std::string(host)); }
_qxipprotocol GetNameProtocol(const std::string &host) { return IsIPV6Q(host) ? QXIPV6Protocol : QXIPV4Protocol; }
_qxipprotocol GetNameProtocol(const char *host) { return GetNameProtocol(std::string(host)); }

} // namespace QXNetwork
