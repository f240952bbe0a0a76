// The TCP/IP device's link names: the split of a name into host and ports,
// the printed parts, and the local host choice on interface containers
// filled by hand (no load, so nothing depends on this machine's interfaces;
// every chosen address is one whose text needs no name lookup).
#include "devices/tcpip/local_host.h"
#include "devices/tcpip/name_and_ports.h"
#include "net/ip_address.h"
#include "net/linux_interface_container.h"
#include "runtime/QXLibExceptions/exceptions.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using QXDevices::ChooseLocalHost;
using QXDevices::QXNameAndPorts;
using QXDevices::SplitLinkName;

// The cases pin where the cuts fall. In "5000@hostA,5001@hostB@x" the first "@" ends the data
// port, the "," ends the host, and only the last "@" is dropped with what follows it, so the
// message port keeps "5001@hostB".
TEST(TCPIPLinkName, SplitsEveryNameFormAndAppliesTheLocation)
{
    struct Case {
        const char *name, *location;
        const char *data, *host, *mesg;
    } cases[] = {
        {"", "", "", "", ""},
        {"5000", "", "5000", "", ""},                          // a port alone: the host is chosen later
        {"5000@hostA", "", "5000", "hostA", ""},
        {"5000,5001", "", "5000", "", "5001"},
        {"5000@hostA,5001", "", "5000", "hostA", "5001"},
        {"5000@hostA,5001@hostB", "", "5000", "hostA", "5001"}, // the second host is not used
        {"5000@hostA,5001@hostB@x", "", "5000", "hostA", "5001@hostB"}, // up to the last "@"
        {"5000@a@b", "", "5000", "a@b", ""},                   // no ",": all after the first "@"
        {"@hostA", "", "", "hostA", ""},
        {",5001", "", "", "", "5001"},
        {"5000@hostA,5001@hostB", "hostC", "5000", "hostC", "5001"}, // the location replaces the host
        {"5000", "hostC", "5000", "hostC", ""},
        {"", "hostC", "", "hostC", ""},
    };
    for (const Case &c : cases) {
        // An empty location leaves the host taken from the name, and a non-empty one changes the
        // host alone: "5000" with "hostC" still gives data port "5000" and an empty message port.
        const QXNameAndPorts parts = SplitLinkName(c.name, c.location);
        EXPECT_EQ(parts.DataPort, c.data) << c.name;
        EXPECT_EQ(parts.Hostname, c.host) << c.name;
        EXPECT_EQ(parts.MesgPort, c.mesg) << c.name;
    }
}

// In each of these names the first "@" stands after the ",", so no host belongs to the data port.
// ",@h" is refused with both ports empty, which shows that the place of the separators decides,
// not the text between them.
TEST(TCPIPLinkName, RefusesAHostGivenOnlyAfterTheMessagePort)
{
    for (const char *name : {"5000,5001@hostB", ",@h", "5000,5001@a@b"})
        EXPECT_THROW(SplitLinkName(name, ""), QXLibExceptions::QXBadLinkNameException) << name;
    // A location would replace the host anyway, so this checks that the form of the name is still
    // judged when its own host would not be used.
    EXPECT_THROW(SplitLinkName("5000,5001@hostB", "hostC"), QXLibExceptions::QXBadLinkNameException)
        << "a location does not make the name well formed";
}

TEST(TCPIPLinkName, PrintsItsParts)
{
    std::ostringstream text;
    text << SplitLinkName("5000@h,5001", "");
    // The host is printed first, although the name "5000@h,5001" gives the data port before it.
    EXPECT_EQ(text.str(), "<QXNameAndPorts><Hostname>h</Hostname><DataPort>5000</DataPort><MesgPort>5001</MesgPort>"
                          "</QXNameAndPorts>");
}

// A container with interfaces and their addresses, as the kernel would
// report them.
using Interfaces = std::vector<std::pair<const char *, std::vector<const char *>>>;

// Each interface is added before its addresses, which are then attached by the interface's name.
// One list may mix IPv4 and IPv6 texts, so a case can offer addresses of the version that was not
// asked for.
void fill(QXNetwork::QXInterfaceContainer &container, const Interfaces &interfaces)
{
    for (const auto &[name, addresses] : interfaces) {
        container.AddInterface(name);
        for (const char *address : addresses)
            container.AddAddressToInterface(name, QXNetwork::QXIPAddress(address));
    }
}

TEST(TCPIPLocalHost, ChoosesByTheOrderOfEachVersion)
{
    struct Case {
        const char *what;
        bool ipv6;
        Interfaces interfaces;
        const char *host;
    } cases[] = {
        {"a global IPv4 address first", false,
         {{"eth0", {"10.0.0.5"}}, {"eth3", {"198.51.100.7", "2001:db8::7"}}}, "198.51.100.7"},
        {"a private address that is no router's", false, {{"eth0", {"10.0.0.1"}}, {"eth1", {"192.168.5.9"}}},
         "192.168.5.9"},
        {"a router's private address", false, {{"eth0", {"10.0.0.1"}}, {"lo", {"127.0.0.1"}}}, "10.0.0.1"},
        {"the IPv4 loopback", false, {{"eth0", {"169.254.3.4"}}, {"lo", {"127.0.0.1", "::1"}}}, "127.0.0.1"},
        {"the IPv4 loopback alone", false, {{"lo", {"127.0.0.1"}}}, "127.0.0.1"},
        {"a global IPv6 address first", true,
         {{"eth0", {"fec0::5", "10.0.0.5"}}, {"eth3", {"2001:db8::9", "10.0.0.9"}}}, "2001:db8::9"},
        {"a site-local address that is no router's", true,
         {{"eth0", {"fec0::1", "10.0.0.5"}}, {"eth1", {"fec0::7", "10.0.0.7"}}}, "fec0::7"},
        {"a router's site-local address before link-local", true, {{"eth0", {"fec0::1", "fe80::7", "10.0.0.5"}}},
         "fec0::1"},
        {"a link-local address that is no router's", true,
         {{"eth0", {"fe80::1", "10.0.0.5"}}, {"eth1", {"fe80::8", "10.0.0.8"}}}, "fe80::8"},
        {"a router's link-local address", true, {{"eth0", {"fe80::1"}}}, "fe80::1"},
        {"the IPv6 loopback", true, {{"eth0", {"10.0.0.5"}}, {"lo", {"::1", "127.0.0.1"}}}, "::1"},
    };
    for (const Case &c : cases) {
        QXNetwork::QXLinuxInterfaceContainer container;
        fill(container, c.interfaces);
        const QXDevices::QXLocalHostChoice choice = ChooseLocalHost(container, c.ipv6);
        EXPECT_EQ(choice.host, c.host) << c.what;
        // The choice must report the version that was asked for, so an answer from the other
        // version would fail here as well.
        EXPECT_EQ(choice.ipv6, c.ipv6) << c.what;
    }
}

TEST(TCPIPLocalHost, RefusesAVersionWithoutAUsableAddress)
{
    struct Case {
        bool ipv6;
        Interfaces interfaces;
        std::string message;
    } cases[] = {
        {true, {{"eth0", {"10.0.0.5"}}, {"lo", {"127.0.0.1"}}}, "No network interfaces have a configured IPV6 address."},
        {true, {{"eth0", {"::ffff:10.0.0.5"}}, {"lo", {"127.0.0.1"}}},
         "No network interfaces have a Global, Site-Local, Link-Local, or Loopback configured IPV6 address."},
        {false, {{"eth0", {"169.254.3.4"}}},
         "No network interfaces have a Global, Private, or Loopback configured IPV4 address."},
        {false, {{"eth0", {"169.254.3.4"}}, {"lo", {"::1"}}},
         "No network interfaces have a Global, Private, or Loopback configured IPV4 address."},
    };
    for (const Case &c : cases) {
        QXNetwork::QXLinuxInterfaceContainer container;
        fill(container, c.interfaces);
        // The exception is caught by hand because its message is compared too; the type alone is
        // the same for every case. A missing refusal is recorded without ending the test, so the
        // remaining cases still run.
        try {
            ChooseLocalHost(container, c.ipv6);
            ADD_FAILURE() << "no refusal: " << c.message;
        } catch (QXLibExceptions::QXNetworkProtocolUnavailableException &refused) {
            EXPECT_EQ(refused.message, c.message);
        }
    }
}

} // namespace
