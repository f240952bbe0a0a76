// The local host choice. See local_host.h.
#include "devices/tcpip/local_host.h"

#include "net/interface_container.h"
#include "runtime/QXLibExceptions/exceptions.h"

namespace QXDevices {

namespace {

using QXNetwork::QXInterface;
using QXNetwork::QXInterfaceContainer;
using QXNetwork::QXIPAddress;

// One step of the choice: whether some interface qualifies, which one is
// taken, and which of its addresses.
struct choice_step {
    // The three members of a row must speak of the same kind of address: choose dereferences what
    // pick and address return, so both must find something whenever applies answers true.
    bool (QXInterfaceContainer::*applies)() const;
    QXInterface *(QXInterfaceContainer::*pick)();
    QXIPAddress *(QXInterface::*address)() const;
};

// Rows are tried from the top, so each row that excludes router addresses must stand before its
// wider twin, which would otherwise decide first. The exclusion steers only the choice of
// interface; both twins read the address with the same getter.
constexpr choice_step kIPV6Steps[] = {
    {&QXInterfaceContainer::HasInterfaceWithGlobalIPV6AddressQ,
     &QXInterfaceContainer::GetInterfaceWithGlobalIPV6Address, &QXInterface::GetGlobalIPV6Address},
    {&QXInterfaceContainer::HasInterfaceWithSiteLocalIPV6AddressThatIsNotARouterAddressQ,
     &QXInterfaceContainer::GetPreferredInterfaceWithSiteLocalIPV6AddressThatIsNotARouterAddress,
     &QXInterface::GetSiteLocalIPV6Address},
    {&QXInterfaceContainer::HasInterfaceWithSiteLocalIPV6AddressQ,
     &QXInterfaceContainer::GetPreferredInterfaceWithSiteLocalIPV6Address, &QXInterface::GetSiteLocalIPV6Address},
    {&QXInterfaceContainer::HasInterfaceWithLinkLocalIPV6AddressThatIsNotARouterAddressQ,
     &QXInterfaceContainer::GetPreferredInterfaceWithLinkLocalIPV6AddressThatIsNotARouterAddress,
     &QXInterface::GetLinkLocalIPV6Address},
    {&QXInterfaceContainer::HasInterfaceWithLinkLocalIPV6AddressQ,
     &QXInterfaceContainer::GetPreferredInterfaceWithLinkLocalIPV6Address, &QXInterface::GetLinkLocalIPV6Address},
};

// There is no link-local row here; when none of these applies, choose goes on to the loopback
// interface.
constexpr choice_step kIPV4Steps[] = {
    {&QXInterfaceContainer::HasInterfaceWithGlobalIPV4AddressQ,
     &QXInterfaceContainer::GetInterfaceWithGlobalIPV4Address, &QXInterface::GetGlobalIPV4Address},
    {&QXInterfaceContainer::HasInterfaceWithPrivateIPV4AddressThatIsNotARouterAddressQ,
     &QXInterfaceContainer::GetPreferredInterfaceWithPrivateIPV4AddressThatIsNotARouterAddress,
     &QXInterface::GetPrivateIPV4Address},
    {&QXInterfaceContainer::HasInterfaceWithPrivateIPV4AddressQ,
     &QXInterfaceContainer::GetPreferredInterfaceWithPrivateIPV4Address, &QXInterface::GetPrivateIPV4Address},
};

std::string host_text(const QXInterface &chosen, const QXIPAddress &address)
{
    // A domain name could resolve to the other IP version, while the numeric form pins the version
    // chosen. The test looks at this interface alone, not at the whole machine.
    if (chosen.HasIPV6AddressQ() && chosen.HasIPV4AddressQ())
        return address.GetPresentationName();
    // The lookup changes the object it runs on, so it works on a copy and leaves the interface's
    // own address as it was.
    QXIPAddress named(address);
    named.LoadDomainName(true);
    return named.HasDomainNameQ() ? named.GetDomainName() : named.GetPresentationName();
}

template <size_t N>
QXLocalHostChoice choose(QXInterfaceContainer &container, const choice_step (&steps)[N], bool ipv6,
                         const char *no_loopback)
{
    for (const choice_step &step : steps)
        if ((container.*step.applies)()) {
            // The test and the pick are separate calls; the mutex held by the caller keeps the
            // interfaces the same between them.
            QXInterface *chosen = (container.*step.pick)();
            return {host_text(*chosen, *(chosen->*step.address)()), ipv6};
        }
    QXInterface *loopback = nullptr;
    QXIPAddress *address = nullptr;
    // Only the loopback search is translated into the caller's message. Exceptions from the steps
    // above or from host_text, which runs after this block, pass through unchanged.
    try {
        loopback = container.GetLoopbackInterface();
        address = ipv6 ? loopback->GetIPV6LoopbackAddress() : loopback->GetIPV4LoopbackAddress();
    } catch (QXExceptions::QXException &) {
        throw QXLibExceptions::QXNetworkProtocolUnavailableException(no_loopback);
    }
    return {host_text(*loopback, *address), ipv6};
}

} // namespace

QXLocalHostChoice ChooseLocalHost(QXInterfaceContainer &container, bool ipv6)
{
    if (!ipv6)
        return choose(container, kIPV4Steps, false,
                      "No network interfaces have a Global, Private, or Loopback configured IPV4 address.");
    // Without this test a machine lacking IPv6 would go through all the rows and fail at the
    // loopback with the less exact message below.
    if (!container.HasInterfaceWithIPV6AddressQ())
        throw QXLibExceptions::QXNetworkProtocolUnavailableException(
            "No network interfaces have a configured IPV6 address.");
    return choose(container, kIPV6Steps, true,
                  "No network interfaces have a Global, Site-Local, Link-Local, or Loopback configured IPV6 address.");
}

} // namespace QXDevices
