// The local host name a TCP/IP link uses when its name gives none, chosen
// from the machine's interfaces. The first step that applies decides:
//
//   IPv6                                          IPv4
//   an interface with a global address            an interface with a global address
//   preferred, site-local, not a router address   preferred, private, not a router address
//   preferred, site-local                         preferred, private
//   preferred, link-local, not a router address   the loopback interface's IPv4 loopback
//   preferred, link-local
//   the loopback interface's IPv6 loopback
//
// IPv6 is refused at once when no interface has an IPv6 address, and either
// version when its last step finds no loopback address of it
// (QXNetworkProtocolUnavailableException). The host text is the address's
// numeric form when the chosen interface has addresses of both versions;
// otherwise its domain name when the confirmed reverse lookup finds one
// (none is made for private, link-local and loopback addresses), else the
// numeric form. The caller holds the container's mutex.
#ifndef VELOTRIX_DEVICES_TCPIP_LOCAL_HOST_H
#define VELOTRIX_DEVICES_TCPIP_LOCAL_HOST_H

#include <string>

namespace QXNetwork {
class QXInterfaceContainer;
}

namespace QXDevices {

struct QXLocalHostChoice {
    std::string host;
    bool ipv6 = false;
};

QXLocalHostChoice ChooseLocalHost(QXNetwork::QXInterfaceContainer &container, bool ipv6);

} // namespace QXDevices

#endif
