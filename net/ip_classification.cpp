// What kind of address an IP address is. Each predicate is a match against
// address prefixes:
//
//   predicate          IPv4                          IPv6                          other
//   LoopbackQ          127.0.0.1 only                ::1                           false
//   LinkLocalQ         169.254.0.0/16                fe80::/10                     false
//   SiteLocalQ         false                         fec0::/10                     false
//   V4MappedQ          false                         ::ffff:0:0/96                 false
//   IsRouterAddressQ   last byte 1                   last byte 1                   false
//   GlobalQ            named, and none of            named, and none of            named
//                      not_global_ipv4               not_global_ipv6
//   PrivateQ           not GlobalQ, and unnamed or   not GlobalQ, and unnamed or   unnamed
//                      one of private_ipv4           one of private_ipv6
//   AutoconfiguredQ    neither global nor private,   named, and fe80::/10          false
//                      and "169.254" in the name
//
// ("named": the address has a presentation name.) So the rest of 127.0.0.0/8
// and 169.254.0.0/16 are neither global nor private, nor are ::1, multicast
// and IPv4-mapped IPv6 addresses. All but the last three predicates look at
// the binary address alone.
#include "net/ip_address.h"

#include <cstddef>

namespace QXNetwork {

namespace {

// An address prefix: the leading `bits` of `bytes`.
struct Prefix {
    unsigned char bytes[16];
    unsigned bits;
};

bool matches(const unsigned char *address, const Prefix &prefix)
{
    for (unsigned bit = 0; bit < prefix.bits; bit += 8) {
        const unsigned width = prefix.bits - bit < 8 ? prefix.bits - bit : 8;
        const unsigned mask = (0xffu << (8 - width)) & 0xffu;
        if ((address[bit / 8] & mask) != (prefix.bytes[bit / 8] & mask))
            return false;
    }
    return true;
}

template <size_t N>
bool matches_any(const unsigned char *address, const Prefix (&prefixes)[N])
{
    for (const Prefix &prefix : prefixes)
        if (matches(address, prefix))
            return true;
    return false;
}

constexpr Prefix ipv4_loopback{{127, 0, 0, 1}, 32};
constexpr Prefix ipv4_loopback_net{{127}, 8};
constexpr Prefix ipv4_link_local{{169, 254}, 16};
constexpr Prefix ipv4_10{{10}, 8};
constexpr Prefix ipv4_172_16{{172, 16}, 12};
constexpr Prefix ipv4_192_168{{192, 168}, 16};

constexpr Prefix ipv6_unspecified{{}, 128};
constexpr Prefix ipv6_loopback{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128};
constexpr Prefix ipv6_multicast{{0xff}, 8};
constexpr Prefix ipv6_link_local{{0xfe, 0x80}, 10};
constexpr Prefix ipv6_site_local{{0xfe, 0xc0}, 10};
constexpr Prefix ipv6_v4_mapped{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}, 96};

constexpr Prefix not_global_ipv4[]{ipv4_10, ipv4_loopback_net, ipv4_link_local, ipv4_172_16, ipv4_192_168};
constexpr Prefix private_ipv4[]{ipv4_10, ipv4_172_16, ipv4_192_168};
constexpr Prefix not_global_ipv6[]{ipv6_unspecified, ipv6_loopback,   ipv6_multicast,
                                   ipv6_link_local,  ipv6_site_local, ipv6_v4_mapped};
constexpr Prefix private_ipv6[]{ipv6_unspecified, ipv6_link_local, ipv6_site_local};

} // namespace

bool QXIPAddress::LoopbackQ() const
{
    return IPV4Q() ? matches(address_bytes(), ipv4_loopback) : IPV6Q() && matches(address_bytes(), ipv6_loopback);
}

bool QXIPAddress::LinkLocalQ() const
{
    return IPV4Q() ? matches(address_bytes(), ipv4_link_local) : IPV6Q() && matches(address_bytes(), ipv6_link_local);
}

bool QXIPAddress::SiteLocalQ() const { return IPV6Q() && matches(address_bytes(), ipv6_site_local); }

bool QXIPAddress::V4MappedQ() const { return IPV6Q() && matches(address_bytes(), ipv6_v4_mapped); }

bool QXIPAddress::IsRouterAddressQ() const
{
    return IPV4Q() ? address_bytes()[3] == 1 : IPV6Q() && address_bytes()[15] == 1;
}

bool QXIPAddress::GlobalQ() const
{
    if (!HasPresentationNameQ())
        return false;
    if (IPV4Q())
        return !matches_any(address_bytes(), not_global_ipv4);
    if (IPV6Q())
        return !matches_any(address_bytes(), not_global_ipv6);
    return true;
}

bool QXIPAddress::PrivateQ() const
{
    if (GlobalQ())
        return false;
    if (!HasPresentationNameQ())
        return true;
    if (IPV4Q())
        return matches_any(address_bytes(), private_ipv4);
    if (IPV6Q())
        return matches_any(address_bytes(), private_ipv6);
    return false;
}

bool QXIPAddress::AutoconfiguredQ() const
{
    if (IPV4Q())
        return !GlobalQ() && !PrivateQ() && GetPresentationName().find("169.254") != std::string::npos;
    return IPV6Q() && HasPresentationNameQ() && matches(address_bytes(), ipv6_link_local);
}

} // namespace QXNetwork
