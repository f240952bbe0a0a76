/*
 * Builds containers from chosen names and addresses and checks which interface the searches pick.
 * A search walks a null-terminated list of preferred names first and then falls back to the
 * container's own interface names, taking the first interface that passes its predicate. When none
 * passes, the searches by address kind throw an exception with their own message. The plain
 * preferred name works differently: it passes over listed interfaces with a router address, and
 * falls back to the first name without any such condition.
 */
#include "interfaces.h"
#include "net/exceptions.h"
#include "runtime/expect_thrown.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using nettest::fill;
using nettest::texts_of;
using QXNetwork::QXInterface;
using QXNetwork::QXLinuxInterfaceContainer;
using runtimetest::expect_thrown;

namespace {

// Takes its interfaces from the list it is given, so a test needs neither a netlink load nor the
// machine's real interfaces.
struct Filled : QXLinuxInterfaceContainer {
    explicit Filled(const std::vector<nettest::InterfaceSetup> &interfaces) { fill(*this, interfaces); }
};

TEST(PreferredInterface, PreferenceListFirstWhateverTheTableOrder)
{
    // Both orders of filling: the preferred name wins either way.
    for (bool eth_first : {true, false}) {
        SCOPED_TRACE(eth_first);
        // Both addresses are private IPv4, so the predicate accepts either interface and the
        // preferred name alone decides.
        std::vector<nettest::InterfaceSetup> interfaces{{"eth1", {{"192.168.0.7"}}}, {"wlan0", {{"10.1.2.3"}}}};
        if (!eth_first)
            std::swap(interfaces[0], interfaces[1]);
        Filled container(interfaces);
        EXPECT_EQ(container.GetPreferredInterfaceWithPrivateIPV4Address()->GetName(), "eth1");
    }
}

// The addresses on eth0 are near misses, so a predicate that is too wide would pick eth0, which is
// tried first as a preferred name. In the row for site-local addresses that are not a router's,
// eth0 has fec0::1, which is site-local but a router address, and the search must go on to fec0::2
// on wlan0.
TEST(PreferredInterface, TheTenChoicesTakeTheirOwnPredicate)
{
    // wlan0 alone has the kind asked for, so each choice must fall back to
    // the interface names and find it; eth0 has everything else.
    const struct {
        // The methods are inherited, so &Filled::name has the type of a pointer to a member of the
        // base class and fits this field.
        QXInterface *(QXLinuxInterfaceContainer::*choice)();
        std::vector<nettest::Named> only_on_wlan0;
        std::vector<nettest::Named> on_eth0;
    } cases[] = {
        {&Filled::GetPreferredInterfaceWithIPV6Address, {{"fe80::2"}}, {{"10.0.0.2"}}},
        {&Filled::GetPreferredInterfaceWithIPV4Address, {{"10.0.0.2"}}, {{"fe80::2"}}},
        {&Filled::GetPreferredInterfaceWithSiteLocalIPV6Address, {{"fec0::1"}}, {{"fe80::2"}, {"2001:db8::2"}}},
        {&Filled::GetPreferredInterfaceWithSiteLocalIPV6AddressThatIsNotARouterAddress, {{"fec0::2"}}, {{"fec0::1"}}},
        {&Filled::GetPreferredInterfaceWithLinkLocalIPV6Address, {{"fe80::1"}}, {{"fec0::2"}, {"169.254.1.2"}}},
        {&Filled::GetPreferredInterfaceWithLinkLocalIPV6AddressThatIsNotARouterAddress, {{"fe80::2"}},
         {{"fe80::1"}, {"fec0::2"}}},
        {&Filled::GetPreferredInterfaceWithPrivateIPV4Address, {{"10.0.0.1"}}, {{"192.0.2.2"}, {"fe80::2"}}},
        {&Filled::GetPreferredInterfaceWithPrivateIPV4AddressThatIsNotARouterAddress, {{"10.0.0.2"}},
         {{"10.0.0.1"}, {"192.0.2.2"}}},
        {&Filled::GetInterfaceWithGlobalIPV6Address, {{"2001:db8::2"}}, {{"fec0::2"}, {"192.0.2.2"}}},
        {&Filled::GetInterfaceWithGlobalIPV4Address, {{"192.0.2.2"}}, {{"10.0.0.2"}, {"2001:db8::2"}}},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        // The rows have no text of their own, so a failure is traced by its index, counted from 0.
        SCOPED_TRACE(i);
        const auto choice = cases[i].choice;
        Filled container({{"eth0", cases[i].on_eth0}, {"wlan0", cases[i].only_on_wlan0}});
        EXPECT_EQ((container.*choice)()->GetName(), "wlan0");
        // The result must be the container's own object, not a copy, so changes through the
        // pointer reach the container.
        EXPECT_EQ((container.*choice)(), &container.GetInterface("wlan0"));
        // Without wlan0 no interface passes, which also proves that eth0 was passed over above for
        // its addresses and not by chance of order.
        Filled without({{"eth0", cases[i].on_eth0}});
        expect_thrown<QXExceptions::QXObjectNotFoundException>("Interface not found.", [&] { (without.*choice)(); });
    }
}

TEST(PreferredInterface, OutsideTheListTheFirstOfTheInterfaceNames)
{
    // Neither is preferred: the first of GetInterfaceNames (the last in
    // table order) that passes.
    Filled container({{"wlan0", {{"10.0.0.3"}}}, {"wlan1", {{"10.0.0.4"}}}, {"tun0", {}}});
    // The order of the names is taken from the container itself, so the test does not fix how the
    // table arranges them.
    const std::vector<std::string> names = texts_of(container.GetInterfaceNames());
    std::string expected;
    // The loop runs to its end, but the check for an empty string keeps the first match. "tun0"
    // has no address and so cannot become the expected name, wherever it stands.
    for (const std::string &name : names)
        if (expected.empty() && container.GetInterface(name).HasIPV4AddressQ())
            expected = name;
    EXPECT_EQ(QXNetwork::FindAnInterfaceUsingThePreferredList(QXLinuxInterfaceContainer::preferredlist, container,
                                                              QXNetwork::HasIPV4AddressQ)
                  ->GetName(),
              expected);
    // A list of its own is tried first, in its order.
    const char *const own[] = {"tun0", "wlan1", "wlan0", nullptr};
    // "tun0" is listed first but fails the predicate, and "wlan1" comes before "wlan0" in this
    // list, so "wlan1" wins.
    EXPECT_EQ(QXNetwork::FindAnInterfaceUsingThePreferredList(own, container, QXNetwork::HasIPV4AddressQ)->GetName(),
              "wlan1");
}

TEST(PreferredInterface, PreferredNameIsTheFirstListedWithoutARouterAddress)
{
    const struct {
        const char *what;
        std::vector<nettest::InterfaceSetup> interfaces;
        const char *expected; // null: the first of GetInterfaceNames
    } cases[] = {
        {"eth0 holds a router address", {{"eth0", {{"10.0.0.1"}}}, {"eth1", {{"10.0.0.5"}}}}, "eth1"},
        {"eth0 without addresses has none", {{"eth0", {}}, {"eth1", {{"10.0.0.5"}}}}, "eth0"},
        {"only routers: the first of the names", {{"eth0", {{"10.0.0.1"}}}, {"wlan0", {{"::1"}}}}, nullptr},
        {"none of the six", {{"wlan0", {{"10.0.0.2"}}}, {"lo", {{"127.0.0.1"}}}, {"eth6", {}}}, nullptr},
        {"eth5 is the last of them", {{"eth5", {{"10.0.0.2"}}}, {"eth6", {{"10.0.0.3"}}}}, "eth5"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Filled container(c.interfaces);
        const std::string first = texts_of(container.GetInterfaceNames()).front();
        // A null expectation cannot be written as a fixed name, because the fallback depends on
        // the order of the container's names.
        const std::string expected = c.expected ? c.expected : first;
        EXPECT_EQ(container.GetPreferredInterface(), expected);
        EXPECT_STREQ(container.GetPreferredInterface_c_str(), expected.c_str());
        // The free function must agree with both member forms when given the same list.
        EXPECT_EQ(QXNetwork::FindAnInterface(QXLinuxInterfaceContainer::preferredlist, container), expected);
    }
    // Six names and then the null that ends the walk; "eth6" is therefore no preferred name in the
    // rows above.
    EXPECT_STREQ(QXLinuxInterfaceContainer::preferredlist[5], "eth5");
    EXPECT_EQ(QXLinuxInterfaceContainer::preferredlist[6], nullptr);
}

TEST(PreferredInterface, AnEmptyContainerHasNoneOfAnyKind)
{
    Filled empty({});
    // With no names to fall back to, taking the first one dereferences an iterator that has no
    // element. The searches with a predicate end in their own "not found" exception instead.
    expect_thrown<QXExceptions::QXIteratorException>("Iterator not ready for *.",
                                                     [&] { empty.GetPreferredInterface(); });
    expect_thrown<QXExceptions::QXIteratorException>("Iterator not ready for *.",
                                                     [&] { empty.GetPreferredInterface_c_str(); });
    expect_thrown<QXExceptions::QXObjectNotFoundException>("Interface not found.",
                                                           [&] { empty.GetPreferredInterfaceWithIPV4Address(); });
}

TEST(PreferredInterface, TheFourSearchesOfTheirOwnMessage)
{
    const struct {
        QXInterface *(*search)(const char *const *, QXNetwork::QXInterfaceContainer &);
        const char *passing, *failing; // addresses that pass and that do not
        const char *message;
    } cases[] = {
        {QXNetwork::FindAGlobalIPV4AddressButUsePreferredList, "192.0.2.5", "10.0.0.9",
         "Interface with global IPV4 address not found."},
        {QXNetwork::FindAGlobalIPV6AddressButUsePreferredList, "2001:db8::5", "fe80::9",
         "Interface with global IPV6 address not found."},
        {QXNetwork::FindAnInterfaceWithIPV4Address, "10.0.0.5", "fe80::9", "Interface with IPV4 address not found."},
        {QXNetwork::FindAnInterfaceWithIPV6Address, "fe80::5", "10.0.0.9", "Interface with IPV6 address not found."},
    };
    const char *const *list = QXLinuxInterfaceContainer::preferredlist;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        // Both interfaces pass: the preferred one is chosen.
        Filled both({{"wlan0", {{c.passing}}}, {"eth3", {{c.passing}}}});
        EXPECT_EQ(c.search(list, both)->GetName(), "eth3");
        // The preferred eth3 now has the failing address, so its place in the list does not help
        // it and the search falls back to wlan0.
        Filled other({{"wlan0", {{c.passing}}}, {"eth3", {{c.failing}}}});
        EXPECT_EQ(c.search(list, other)->GetName(), "wlan0");
        Filled none({{"eth0", {{c.failing}}}});
        expect_thrown<QXExceptions::QXObjectNotFoundException>(c.message, [&] { c.search(list, none); });
    }
}

} // namespace
