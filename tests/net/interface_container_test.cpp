/*
 * Checks the behaviour that the platform-independent interface container gives its users:
 * searching, looking up, filling, listing, comparing, copying, printing, and failing when a part
 * is missing. Most tests build a container from literal interface data through fill(), run a table
 * of cases over member pointers or lambdas, and compare values or exact exception texts. Expected
 * orders are taken from the hash table itself or from a written-out copy of its hash, because
 * interfaces are kept in slot order and not in the order they were added. The test that replaces
 * the process-wide allocator runs in a child process, and a last, minimal container class shows
 * what the base class answers by itself.
 */
#include "interfaces.h"
#include "net/exceptions.h"
#include "runtime/QXHashTables/hash_functions.h"
#include "runtime/expect_thrown.h"
#include "support/child.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using nettest::addresses_of;
using nettest::fill;
using nettest::from_bytes;
using nettest::texts_of;
using QXNetwork::QXAddressNotFoundException;
using QXNetwork::QXInterface;
using QXNetwork::QXInterfaceNotFoundException;
using QXNetwork::QXIPAddress;
using QXNetwork::QXLinuxInterfaceContainer;
using runtimetest::expect_thrown;

namespace {

// A container filled by hand; the platform container is the concrete one,
// and nothing here asks it to load.
struct Filled : QXLinuxInterfaceContainer {
    // An entry is an interface name and its addresses, and an address may carry a domain name as
    // its second text. An empty address list still makes the interface.
    explicit Filled(const std::vector<nettest::InterfaceSetup> &interfaces) { fill(*this, interfaces); }
};

// The interface names in the interface table's slot order.
std::vector<std::string> table_order(const QXNetwork::QXInterfaceContainer &container)
{
    std::vector<std::string> names;
    // Walks the table directly, so the result depends on the names' hashes and the table's size.
    // Tests use it as the expected order instead of writing one out, and the table must exist when
    // this is called.
    for (auto it = container.Interfacetable->begin(); it != container.Interfacetable->end(); it++)
        names.push_back(it.GetKey());
    return names;
}

TEST(InterfaceContainerSearches, TheFirstInterfaceInTableOrderOfEachKindOrTheMessage)
{
    // Two of each kind, so that the answer must be the first in table order.
    Filled full({{"lo", {{"127.0.0.1"}, {"::1"}}},
                 {"lo0", {{"127.0.0.1"}}},
                 {"eth0", {{"fe80::1"}, {"10.0.0.5"}}},
                 {"eth1", {{"fe80::2"}, {"fec0::3"}, {"192.168.2.4"}}},
                 {"wlan0", {{"fec0::9"}, {"172.16.0.9"}}}});
    // None of these addresses is loopback, link-local, site-local or private, so the four searches
    // must fail here. lo1 has a name like a loopback interface but no address, and must not be
    // taken for one.
    Filled none({{"eth0", {{"192.0.2.1"}, {"2001:db8::1"}}}, {"lo1", {}}});
    // Pairs a container search with the test on a single interface that it stands for, so one loop
    // can check them together.
    const struct {
        QXInterface *(QXNetwork::QXInterfaceContainer::*search)() const;
        bool (QXInterface::*test)() const;
        const char *message;
    } cases[] = {
        {&Filled::GetLoopbackInterface, &QXInterface::LoopbackQ, "Unable to locate loopback interface."},
        {&Filled::GetInterfaceWithLinkLocalIPV6Address, &QXInterface::HasLinkLocalIPV6AddressQ,
         "Unable to locate link local IPV6 interface."},
        {&Filled::GetInterfaceWithSiteLocalIPV6Address, &QXInterface::HasSiteLocalIPV6AddressQ,
         "Unable to locate site local IPV6 interface."},
        {&Filled::GetInterfaceWithPrivateIPV4Address, &QXInterface::HasPrivateIPV4AddressQ,
         "Unable to locate private IPV4 interface."},
    };
    const std::vector<std::string> order = table_order(full);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        const QXInterface *found = (full.*c.search)();
        ASSERT_NE(found, nullptr);
        // Compares pointers, not contents: a search must hand out the interface the container
        // stores, and an equal copy would fail here.
        EXPECT_EQ(found, &full.GetInterface(found->GetName())) << "not the stored interface";
        // Every interface before it in table order fails the test.
        const auto at = std::find(order.begin(), order.end(), found->GetName());
        // Has no turns when the found interface is the first in the table. With two candidates,
        // such as eth0 and eth1 for link-local, this is what rejects an answer that skipped the
        // earlier one.
        for (auto before = order.begin(); before != at; ++before)
            EXPECT_FALSE((full.GetInterface(*before).*c.test)()) << *before;
        expect_thrown<QXInterfaceNotFoundException>(c.message, [&] { (none.*c.search)(); });
    }
}

TEST(InterfaceContainerPredicates, SomeInterfacePassesTheInterfacePredicate)
{
    const struct {
        bool (QXNetwork::QXInterfaceContainer::*predicate)() const;
        std::vector<nettest::Named> passes, fails; // the addresses of an interface that does / does not
    } cases[] = {
        {&Filled::HasInterfaceWithIPV6AddressQ, {{"::1"}}, {{"10.0.0.2"}}},
        {&Filled::HasInterfaceWithGlobalIPV6AddressQ, {{"2001:db8::2"}}, {{"fe80::2"}, {"192.0.2.2"}}},
        {&Filled::HasInterfaceWithGlobalIPV4AddressQ, {{"192.0.2.2"}}, {{"10.0.0.2"}, {"2001:db8::2"}}},
        {&Filled::HasInterfaceWithSiteLocalIPV6AddressQ, {{"fec0::1"}}, {{"fe80::2"}}},
        {&Filled::HasInterfaceWithSiteLocalIPV6AddressThatIsNotARouterAddressQ, {{"fec0::2"}}, {{"fec0::1"}}},
        {&Filled::HasInterfaceWithLinkLocalIPV6AddressQ, {{"fe80::1"}}, {{"169.254.0.2"}}},
        {&Filled::HasInterfaceWithLinkLocalIPV6AddressThatIsNotARouterAddressQ, {{"fe80::2"}},
         {{"fe80::1"}, {"fec0::2"}}},
        {&Filled::HasInterfaceWithPrivateIPV4AddressQ, {{"10.0.0.1"}}, {{"192.0.2.1"}}},
        {&Filled::HasInterfaceWithPrivateIPV4AddressThatIsNotARouterAddressQ, {{"192.168.1.20"}},
         {{"192.168.1.1"}, {"192.0.2.5"}}},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        const auto &c = cases[i];
        // One passing interface is enough, even beside one that fails.
        EXPECT_TRUE((Filled({{"eth0", c.fails}, {"eth1", c.passes}}).*c.predicate)());
        // The same failing addresses without the passing interface must give false. eth1 stays in
        // with no addresses, so an empty interface must not count as a pass either.
        EXPECT_FALSE((Filled({{"eth0", c.fails}, {"eth1", {}}}).*c.predicate)());
        // With no interfaces there is nothing to pass, so the answer is false and not an
        // exception.
        EXPECT_FALSE((Filled({}).*c.predicate)());
    }
}

// Runs a lookup in both of its forms, which must agree.
struct LookupCase {
    const char *what;
    // The lookups return a std::string, a C string or an address pointer. Reducing them to
    // std::string here lets cases of different return types share one array.
    std::function<std::string(const Filled &)> text_form, c_string_form;
    const char *answer;  // null: it throws
    const char *message; // QXAddressNotFoundException
};

// Builds the case from two member pointers and one key, so both forms are asked the same question
// and held to the same answer. Exactly one of answer and message is given by the callers; the
// other is null.
template <class Text, class CString>
LookupCase lookup(const char *what, const char *key, Text text, CString c_string, const char *answer,
                  const char *message)
{
    // A pointer other than a C string is taken as an address and shown by its presentation name;
    // the rest converts to std::string directly. The decay is needed because the parameter is a
    // const reference, so its declared type would match neither pointer test.
    const auto show = [](const auto &result) {
        if constexpr (std::is_pointer_v<std::decay_t<decltype(result)>> &&
                      !std::is_same_v<std::decay_t<decltype(result)>, const char *>)
            return result->GetPresentationName();
        else
            return std::string(result);
    };
    // Captures by value, since the closures outlive this call. The key is copied as a pointer
    // only, so it must outlive the case; the callers pass string literals.
    return {what, [=](const Filled &c) { return show((c.*text)(std::string(key))); },
            [=](const Filled &c) { return show((c.*c_string)(key)); }, answer, message};
}

TEST(InterfaceContainerLookups, ByInterfaceNameAndByHostTextWithTheirMessages)
{
    const Filled container({{"eth0", {{"fe80::1"}, {"2001:db8::5", "five.example"}, {"192.168.1.5"}}},
                            {"eth1", {{"fe80::7"}, {"fec0::8"}}},
                            {"lo", {{"::1"}, {"127.0.0.1", "localhost"}}},
                            {"wlan0", {{"10.0.0.3"}, {"10.0.0.4", "four.example"}}},
                            {"tun0", {}}});
    // A host entry whose interface the interface table lacks.
    const_cast<Filled &>(container).AddHostnameToTable("gone0", "orphan.example");

    using S = const std::string &;
    using C = const char *;
    using F = QXNetwork::QXInterfaceContainer;
    // These names are overloaded on std::string and C string, so a bare member pointer would be
    // ambiguous; the cast to an exact signature picks the form.
    const auto v6_host_s = static_cast<std::string (F::*)(S) const>(&F::GetIPV6HostnameFromInterface);
    const auto v6_host_c = static_cast<C (F::*)(C) const>(&F::GetIPV6HostnameFromInterface);
    const auto v4_host_s = static_cast<std::string (F::*)(S) const>(&F::GetIPV4HostnameFromInterface);
    const auto v4_host_c = static_cast<C (F::*)(C) const>(&F::GetIPV4HostnameFromInterface);
    const auto v6_if_s = static_cast<QXIPAddress *(F::*)(S) const>(&F::GetIPV6AddressFromInterface);
    const auto v6_if_c = static_cast<QXIPAddress *(F::*)(C) const>(&F::GetIPV6AddressFromInterface);
    const auto v4_if_s = static_cast<QXIPAddress *(F::*)(S) const>(&F::GetIPV4AddressFromInterface);
    const auto v4_if_c = static_cast<QXIPAddress *(F::*)(C) const>(&F::GetIPV4AddressFromInterface);
    const auto if_host_s = static_cast<std::string (F::*)(S) const>(&F::GetInterfaceFromHostname);
    const auto if_host_c = static_cast<C (F::*)(C) const>(&F::GetInterfaceFromHostname);
    const auto v6_host_addr_s = static_cast<QXIPAddress *(F::*)(S) const>(&F::GetIPV6AddressFromHostname);
    const auto v6_host_addr_c = static_cast<QXIPAddress *(F::*)(C) const>(&F::GetIPV6AddressFromHostname);
    const auto v4_host_addr_s = static_cast<QXIPAddress *(F::*)(S) const>(&F::GetIPV4AddressFromHostname);
    const auto v4_host_addr_c = static_cast<QXIPAddress *(F::*)(C) const>(&F::GetIPV4AddressFromHostname);

    const LookupCase cases[] = {
        lookup("IPv6 host name: global before link-local, its domain name", "eth0", v6_host_s, v6_host_c,
               "five.example", nullptr),
        lookup("IPv6 host name: site-local before link-local", "eth1", v6_host_s, v6_host_c, "fec0::8", nullptr),
        lookup("IPv6 host name: loopback only", "lo", v6_host_s, v6_host_c, nullptr,
               "Interface does not have a LinkLocal IPV6 address."),
        lookup("IPv6 host name: no IPv6", "wlan0", v6_host_s, v6_host_c, nullptr, "Interface wlan0 has no IPV6 address."),
        lookup("IPv6 host name: no interface", "eth7", v6_host_s, v6_host_c, nullptr, "Interface eth7 not found."),
        lookup("IPv4 host name: the first IPv4, its domain name", "wlan0", v4_host_s, v4_host_c, "four.example",
               nullptr),
        lookup("IPv4 host name: its presentation name", "eth0", v4_host_s, v4_host_c, "192.168.1.5", nullptr),
        lookup("IPv4 host name: no IPv4", "eth1", v4_host_s, v4_host_c, nullptr, "Interface eth1 has no IPV4 address."),
        lookup("IPv4 host name: no addresses at all", "tun0", v4_host_s, v4_host_c, nullptr,
               "Interface tun0 has no IPV4 address."),
        lookup("IPv4 host name: no interface", "eth7", v4_host_s, v4_host_c, nullptr, "Interface eth7 not found."),
        lookup("IPv6 address", "eth0", v6_if_s, v6_if_c, "2001:db8::5", nullptr),
        lookup("IPv6 address: no IPv6", "tun0", v6_if_s, v6_if_c, nullptr, "Interface tun0 has no IPV6 address."),
        lookup("IPv6 address: no interface", "eth7", v6_if_s, v6_if_c, nullptr, "Interface eth7 not found."),
        lookup("IPv4 address", "lo", v4_if_s, v4_if_c, "127.0.0.1", nullptr),
        lookup("IPv4 address: no IPv4", "eth1", v4_if_s, v4_if_c, nullptr,
               "Interface eth1 has no assigned IPV4 address."),
        lookup("IPv4 address: no interface", "eth7", v4_if_s, v4_if_c, nullptr, "Interface eth7 not found."),
        lookup("interface of a domain name", "five.example", if_host_s, if_host_c, "eth0", nullptr),
        lookup("interface of a presentation name", "fec0::8", if_host_s, if_host_c, "eth1", nullptr),
        lookup("interface of an unknown host", "nowhere", if_host_s, if_host_c, nullptr, "Hostname nowhere not found."),
        lookup("IPv6 address of a host", "192.168.1.5", v6_host_addr_s, v6_host_addr_c, "2001:db8::5", nullptr),
        lookup("IPv6 address of a host without one", "four.example", v6_host_addr_s, v6_host_addr_c, nullptr,
               "four.example has no IPV6 address."),
        lookup("IPv6 address of a host whose interface is gone", "orphan.example", v6_host_addr_s, v6_host_addr_c,
               nullptr, "orphan.example has no IPV6 address."),
        lookup("IPv6 address of an unknown host", "nowhere", v6_host_addr_s, v6_host_addr_c, nullptr,
               "Hostname nowhere not found."),
        lookup("IPv4 address of a host", "localhost", v4_host_addr_s, v4_host_addr_c, "127.0.0.1", nullptr),
        lookup("IPv4 address of a host without one", "fe80::7", v4_host_addr_s, v4_host_addr_c, nullptr,
               "fe80::7 has no IPV4 address."),
        lookup("IPv4 address of a host whose interface is gone", "orphan.example", v4_host_addr_s, v4_host_addr_c,
               nullptr, "orphan.example has no IPV4 address."),
        lookup("IPv4 address of an unknown host", "nowhere", v4_host_addr_s, v4_host_addr_c, nullptr,
               "Hostname nowhere not found."),
    };
    for (const LookupCase &c : cases) {
        SCOPED_TRACE(c.what);
        // Runs the std::string form and then the C-string form against the one expectation, so a
        // difference between them fails under the same trace.
        for (const auto &form : {c.text_form, c.c_string_form}) {
            if (c.answer)
                EXPECT_EQ(form(container), c.answer);
            else
                expect_thrown<QXAddressNotFoundException>(c.message, [&] { form(container); });
        }
    }

    // The C-string forms answer characters the container holds.
    EXPECT_EQ(container.GetIPV6HostnameFromInterface("eth0"),
              container.GetInterface("eth0").GetGlobalIPV6Address()->GetDomainName_c_str());
    // Pointer equality again: the address returned is the one stored in the interface, not a copy
    // that the caller would have to delete.
    EXPECT_EQ(container.GetIPV4AddressFromInterface("lo"), container.GetInterface("lo").GetIPV4Address());
}

TEST(InterfaceContainerLookups, ByAddressAndByName)
{
    const Filled container({{"eth0", {{"10.0.0.1"}}}, {"eth1", {{"fe80::1"}}}});
    // The address is built anew from bytes, so it must be matched by value and not by identity.
    EXPECT_EQ(container.GetInterfaceFromAddress(from_bytes("fe80::1")), "eth1");
    EXPECT_STREQ(container.GetInterfaceFromAddress_c_str(from_bytes("10.0.0.1")), "eth0");
    expect_thrown<QXAddressNotFoundException>("Address 10.0.0.2 not found.",
                                              [&] { container.GetInterfaceFromAddress(from_bytes("10.0.0.2")); });
    expect_thrown<QXAddressNotFoundException>(
        "Address ::2 not found.", [&] { container.GetInterfaceFromAddress_c_str(from_bytes("::2")); });
    expect_thrown<QXExceptions::QXObjectNotReadyException>("Presentation name does not exist for this address.", [&] {
        container.GetInterfaceFromAddress(nettest::unnamed("10.0.0.1"));
    });

    // The same name: an address lookup and an interface lookup differ in
    // the exception, not the text.
    expect_thrown<QXAddressNotFoundException>("Interface eth5 not found.",
                                              [&] { container.GetIPV4AddressFromInterface("eth5"); });
    expect_thrown<QXInterfaceNotFoundException>("Interface eth5 not found.", [&] { container.GetInterface("eth5"); });
    expect_thrown<QXInterfaceNotFoundException>("Interface eth5 not found.",
                                                [&] { container.GetInterface(std::string("eth5")); });
    // Asking whether an interface exists answers false for an unknown name, where fetching it
    // throws.
    EXPECT_TRUE(container.HasInterfaceQ("eth1"));
    EXPECT_FALSE(container.HasInterfaceQ(std::string("eth5")));
    EXPECT_EQ(addresses_of(container.GetInterface("eth0")), std::vector<std::string>{"10.0.0.1"});
}

TEST(InterfaceContainerFilling, AddsInterfacesOnceAndTableEntriesReplace)
{
    // Starts without interfaces, so what is found below comes from the calls made here.
    Filled container({});
    container.AddInterface("eth0");
    expect_thrown<QXNetwork::QXInterfaceAlreadyExistsException>(
        "Unable to create interface eth0, the interface already exists.", [&] { container.AddInterface("eth0"); });
    expect_thrown<QXNetwork::QXInterfaceAlreadyExistsException>(
        "Unable to create interface eth0, the interface already exists.",
        [&] { container.AddInterface(std::string("eth0")); });
    // An address for an absent interface adds it; twice the same address
    // stays one.
    container.AddAddressToInterface("eth1", from_bytes("10.0.0.1"));
    // The second call differs from the first only in the string form, so it also shows that both
    // forms reach the same interface.
    container.AddAddressToInterface(std::string("eth1"), from_bytes("10.0.0.1"));
    // eth0 was added above without addresses; adding to it must use the existing interface and not
    // throw as AddInterface does.
    container.AddAddressToInterface("eth0", from_bytes("::1"));
    EXPECT_EQ(addresses_of(container.GetInterface("eth1")), std::vector<std::string>{"10.0.0.1"});
    EXPECT_EQ(addresses_of(container.GetInterface("eth0")), std::vector<std::string>{"::1"});

    // The lookup tables keep one owner per key, the one given last: host.example goes from eth0 to
    // eth1 and back to eth0. This differs from AddInterface, where a repeated name is an error.
    container.AddHostnameToTable("eth0", std::string("host.example"));
    container.AddHostnameToTable("eth1", "host.example");
    EXPECT_STREQ(container.GetInterfaceFromHostname("host.example"), "eth1");
    container.AddHostnameToTable(std::string("eth0"), std::string("host.example"));
    EXPECT_STREQ(container.GetInterfaceFromHostname("host.example"), "eth0");
    container.AddAddressToTable("eth0", from_bytes("10.0.0.1"));
    container.AddAddressToTable(std::string("eth1"), from_bytes("10.0.0.1"));
    EXPECT_EQ(container.GetInterfaceFromAddress(from_bytes("10.0.0.1")), "eth1");
}

// The string hash of the container templates, written out: the slot an
// interface name takes first in a table of `size` slots.
uint64_t first_slot(const std::string &name, uint64_t size)
{
    // The size must be above 1, since size - 1 is a divisor, and a power of two for the final mask
    // to keep the value. For "lo0" and 8 slots the result goes 4, 3, 1 while the multiplier goes
    // from 31415 to 5 and then 3, so lo0 takes slot 1. The first character meets a result of 0, so
    // the starting multiplier first counts through its successors.
    uint64_t result = 0, multiplier = 31415;
    for (char c : name) {
        // Going through signed char fixes the sign on platforms where plain char is unsigned. A
        // byte above 127 is extended as a negative number, and the unsigned sum then wraps.
        result = (multiplier * result + static_cast<uint64_t>(static_cast<int64_t>(static_cast<signed char>(c)))) % size;
        multiplier = multiplier * 27813 % (size - 1);
    }
    return result & (size - 1);
}

TEST(InterfaceContainerNames, NamesInReverseTableOrderWithLengthAndSubscripts)
{
    // Four names whose first slots in the first table differ, so that the
    // table order is the order of their slots (added in another order).
    const std::vector<std::string> names{"eth0", "tun0", "lo0", "enp3s0"};
    std::vector<uint64_t> slots;
    for (const std::string &name : names)
        slots.push_back(first_slot(name, 8));
    // Guards the premise of this test: were two names to share a first slot, a collision would
    // decide their places and first_slot alone could not predict the order. Here enp3s0, lo0, eth0
    // and tun0 take slots 0, 1, 2 and 6.
    ASSERT_EQ(std::set<uint64_t>(slots.begin(), slots.end()).size(), 4u) << "pick names in distinct slots";
    std::vector<std::string> by_slot = names;
    std::sort(by_slot.begin(), by_slot.end(),
              [&](const std::string &a, const std::string &b) { return first_slot(a, 8) < first_slot(b, 8); });

    Filled container({{"eth0", {}}, {"tun0", {}}, {"lo0", {}}, {"enp3s0", {}}});
    // Holds while the table has 8 slots, the size given to first_slot. A different initial size,
    // or growth before the fourth name, would move the names and call for new slots here.
    EXPECT_EQ(table_order(container), by_slot);

    // Before the names are listed the list is empty.
    EXPECT_EQ(container.Length(), 0u);
    // The answer comes from the name list and not from the table, so with four interfaces but no
    // listing yet it is true.
    EXPECT_TRUE(container.HasOnlyLoopbackInterfaceQ());
    expect_thrown<QXExceptions::QXSubscriptException>("Subscript to large.", [&] { container[0]; });

    // Listing reverses the slot order: tun0, eth0, lo0, enp3s0.
    std::vector<std::string> reverse(by_slot.rbegin(), by_slot.rend());
    EXPECT_EQ(texts_of(container.GetInterfaceNames()), reverse);
    // A second listing must clear the first one's names, or the list would hold eight.
    EXPECT_EQ(texts_of(container.GetInterfaceNames()), reverse) << "rebuilt, not added to";
    EXPECT_EQ(container.Length(), 4u);
    EXPECT_FALSE(container.HasOnlyLoopbackInterfaceQ());
    // The subscript has a signed and an unsigned overload, and both must number the names alike
    // from 0.
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(container[i], reverse[static_cast<size_t>(i)]);
        EXPECT_EQ(container[static_cast<unsigned long>(i)], reverse[static_cast<size_t>(i)]);
    }
    // 4 is the first index past the end. Negative values must be refused with the same text and
    // not be counted from the end or wrapped into range.
    for (int bad : {4, 5, -1, INT32_MIN})
        expect_thrown<QXExceptions::QXSubscriptException>("Subscript to large.", [&] { container[bad]; });
    expect_thrown<QXExceptions::QXSubscriptException>("Subscript to large.", [&] { container[4ul]; });
    // The largest unsigned value would overflow a bounds check that adds to the index before
    // comparing.
    expect_thrown<QXExceptions::QXSubscriptException>("Subscript to large.", [&] { container[~0ul]; });

    // The list describes the last listing, not the table.
    container.AddInterface("eth1");
    // eth1 is in the table now, but Length counts the names of the last listing, so a caller must
    // list again to see it.
    EXPECT_EQ(container.Length(), 4u);
    Filled one({{"lo", {{"127.0.0.1"}}}});
    // Here the list is filled, so the true answer comes from a listed loopback interface and not
    // from an empty list as above.
    one.GetInterfaceNames();
    EXPECT_TRUE(one.HasOnlyLoopbackInterfaceQ());
}

TEST(InterfaceContainerNames, DomainAndPresentationNamesMergedSortedWithDuplicates)
{
    Filled container({{"eth0", {{"10.0.0.1", "b.example"}, {"10.0.0.2", "a.example"}}},
                      {"eth1", {{"fe80::1", "a.example"}, {"::1"}}},
                      {"eth2", {{"10.0.0.1"}}}});
    EXPECT_EQ(texts_of(container.GetDomainNames()), (std::vector<std::string>{"a.example", "a.example", "b.example"}));
    // The order is that of the characters, not of the address values: a colon sorts after the
    // digits and before letters, which puts ::1 between the IPv4 texts and fe80::1.
    EXPECT_EQ(texts_of(container.GetPresentationNames()),
              (std::vector<std::string>{"10.0.0.1", "10.0.0.1", "10.0.0.2", "::1", "fe80::1"}));
    // The call returns the container's own list, so a reference kept by a caller shows the
    // contents of a later rebuild.
    EXPECT_EQ(&container.GetDomainNames(), container.Domainnames.get());
    EXPECT_EQ(container.GetDomainNames().size(), 3) << "rebuilt, not added to";

    Filled unnamed({{"eth0", {{"10.0.0.1"}}}, {"eth1", {}}});
    EXPECT_TRUE(unnamed.GetDomainNames().empty());
    EXPECT_TRUE(Filled({}).GetPresentationNames().empty());
}

TEST(InterfaceContainerComparison, EqualInterfaceTablesOnly)
{
    const std::vector<nettest::InterfaceSetup> machine{{"lo", {{"127.0.0.1"}, {"::1"}}}, {"eth0", {{"10.0.0.5"}}}};
    // Two containers built separately from the same data share no objects, so equality must
    // compare contents.
    Filled a(machine), b(machine);
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a != b);
    // The other members take no part.
    b.AddHostnameToTable("eth0", "extra.example");
    // Leaves b with a listed name and a host entry that a lacks, which must not count.
    b.GetInterfaceNames();
    EXPECT_TRUE(a == b);

    // Both tables still have the same interface names here, so the comparison must reach into the
    // addresses of each interface.
    b.AddAddressToInterface("eth0", from_bytes("10.0.0.6"));
    EXPECT_FALSE(a == b);
    EXPECT_TRUE(a != b);
    Filled c(machine);
    // eth1 has no addresses, so its presence alone must make the difference.
    c.AddInterface("eth1");
    EXPECT_TRUE(a != c) << "an interface more";

    // Without its table a container equals nothing, not even itself, so a shortcut that compares
    // object addresses first would break this. The two mixed comparisons put the missing table on
    // either side, since both have to be checked before use.
    a.Interfacetable.reset();
    EXPECT_FALSE(a == a);
    EXPECT_TRUE(a != a);
    EXPECT_FALSE(a == b);
    EXPECT_FALSE(b == a);
}

TEST(InterfaceContainerCopies, CopiesAreWholeAndIndependent)
{
    Filled original({{"eth0", {{"10.0.0.1", "one.example"}}}, {"lo", {{"127.0.0.1"}}}});
    // Fills the name list before copying, so that the copy's length of 2 shows the list was copied
    // too.
    original.GetInterfaceNames();
    Filled copy(original);
    EXPECT_TRUE(copy == original);
    EXPECT_EQ(copy.Length(), 2u);
    EXPECT_STREQ(copy.GetInterfaceFromHostname("one.example"), "eth0");
    // Changes the copy and then looks at the original: shared interface objects would show the new
    // address in both.
    copy.AddAddressToInterface("eth0", from_bytes("10.0.0.2"));
    EXPECT_EQ(addresses_of(original.GetInterface("eth0")), std::vector<std::string>{"10.0.0.1"});

    Filled assigned({{"wlan0", {{"10.9.0.1"}}}});
    // The cast to the base calls the base class's own assignment on an object that already has
    // contents.
    static_cast<QXNetwork::QXInterfaceContainer &>(assigned) = original;
    EXPECT_TRUE(assigned == original);
    // Assignment replaces and does not merge, so the interface from before must be gone.
    EXPECT_FALSE(assigned.HasInterfaceQ("wlan0"));
    EXPECT_EQ(assigned.GetInterfaceFromAddress(from_bytes("127.0.0.1")), "lo");
    auto &self = static_cast<QXNetwork::QXInterfaceContainer &>(assigned);
    // Assigning through a reference to the same object must leave the contents whole; clearing the
    // target before reading the source would lose them.
    self = assigned;
    EXPECT_TRUE(assigned == original);

    // A container without members copies as one.
    original.Interfacetable.reset();
    // The original has lost its interface table but still has its name list. The copy must have
    // neither: one missing member makes the whole copy hollow and does not throw.
    Filled hollow(original);
    EXPECT_FALSE(hollow.Interfacetable);
    EXPECT_FALSE(hollow.Interfacenames);
}

TEST(InterfaceContainerPrinting, EveryInterfaceOnALineInTableOrder)
{
    const Filled container({{"eth0", {{"10.0.0.1"}}}, {"lo", {{"::1"}}}, {"wlan0", {}}});
    std::ostringstream expected;
    // wlan0 has no addresses but still gets its line. The interface's own output operator supplies
    // the text, so this fixes the order and the line ends, not the format of an interface.
    for (const std::string &name : table_order(container))
        expected << container.GetInterface(name) << "\n";
    std::ostringstream printed;
    // The comparison also does the printing, so the text is read after it. Returning the same
    // stream is what allows further output to be chained.
    EXPECT_EQ(&(printed << container), &printed);
    EXPECT_EQ(printed.str(), expected.str());
}

// Every operation that needs a missing member names it.
TEST(InterfaceContainerMembers, MissingMembersAreNamedByEveryOperationThatNeedsThem)
{
    const char *const interface_table = "Interfacetable hash table does not exist.";
    const char *const hostname_table = "Hostnametable hash table does not exist.";
    using Op = std::function<void(Filled &)>;
    // remove is a plain function pointer, which works because the lambdas given for it capture
    // nothing. It runs once per case, before the operations.
    const struct {
        const char *what;
        void (*remove)(Filled &);
        std::vector<std::pair<Op, const char *>> operations;
    } cases[] = {
        {"interface table", [](Filled &c) { c.Interfacetable.reset(); },
         {{[](Filled &c) { c.AddInterface("x"); }, interface_table},
          {[](Filled &c) { c.AddAddressToInterface("x", from_bytes("10.0.0.1")); }, interface_table},
          {[](Filled &c) { c.HasInterfaceQ("x"); }, interface_table},
          {[](Filled &c) { c.GetInterfaceNames(); }, interface_table},
          {[](Filled &c) { c.GetLoopbackInterface(); }, interface_table},
          {[](Filled &c) { c.HasInterfaceWithIPV6AddressQ(); }, interface_table},
          {[](Filled &c) { c.GetIPV4AddressFromInterface("x"); }, interface_table},
          {[](Filled &c) { c.GetDomainNames(); }, interface_table},
          {[](Filled &c) { c.LoadDomainNames(); }, interface_table},
          {[](Filled &c) { c.PrintInterfaceContainer(std::cout); }, interface_table}}},
        {"host table, checked before the interface table",
         [](Filled &c) {
             // Removing both tables makes the message show which one is checked first: an
             // operation that looked at the interface table first would name that one.
             c.Hostnametable.reset();
             c.Interfacetable.reset();
         },
         {{[](Filled &c) { c.GetIPV6AddressFromHostname("x"); }, hostname_table},
          {[](Filled &c) { c.GetInterfaceFromHostname("x"); }, hostname_table},
          {[](Filled &c) { c.AddHostnameToTable("x", "y"); }, hostname_table}}},
        {"address table", [](Filled &c) { c.Addresstable.reset(); },
         {{[](Filled &c) { c.AddAddressToTable("x", from_bytes("10.0.0.1")); }, "Addresstable hash table does not exist."},
          {[](Filled &c) { c.GetInterfaceFromAddress(from_bytes("10.0.0.1")); },
           "Addresstable hash table does not exist."}}},
        {"name lists, checked before the interface table",
         [](Filled &c) {
             // The interface table goes as well, so a list operation must report its list before
             // the table. The subscript must also check the list before the range: c[-1] reports
             // the missing list and not a bad subscript.
             c.Domainnames.reset();
             c.Presentationnames.reset();
             c.Interfacenames.reset();
             c.Interfacetable.reset();
         },
         {{[](Filled &c) { c.GetDomainNames(); }, "Domainnames list does not exist."},
          {[](Filled &c) { c.GetPresentationNames(); }, "Presentationnames list does not exist."},
          {[](Filled &c) { c.GetInterfaceNames(); }, "Interfacenames list does not exist."},
          {[](Filled &c) { c[0]; }, "Interfacenames list does not exist."},
          {[](Filled &c) { c[-1]; }, "Interfacenames list does not exist."}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Filled container({{"eth0", {{"10.0.0.1"}}}});
        c.remove(container);
        // The operations of a case share one container, so an operation that quietly made the
        // missing member again would cause the next one to fail.
        for (const auto &[operation, message] : c.operations)
            expect_thrown<QXExceptions::QXObjectNotReadyException>(message, [&] { operation(container); });
    }
    // What needs no member answers all the same, and a reload empties what
    // is left.
    Filled container({{"eth0", {{"10.0.0.1"}}}});
    // Lists the name first, so that the length of 0 below comes from the missing list and not from
    // a listing that was never made.
    container.GetInterfaceNames();
    container.Interfacenames.reset();
    EXPECT_EQ(container.Length(), 0u);
    EXPECT_TRUE(container.HasOnlyLoopbackInterfaceQ());
}

// The six members are made through the object hooks: when one of them
// cannot be made, none is kept. The hooks are process-wide, so this runs in
// a child.
int64_t hook_calls = 0, fail_from = 0;
void *failing_allocate(uint64_t size)
{
    // Fails from the given call onwards and not just once: with fail_from at 3, calls 1 and 2 get
    // memory and call 3 and later ones get null.
    return ++hook_calls >= fail_from ? nullptr : std::malloc(size);
}

TEST(InterfaceContainerMembers, MadeAllOrNone)
{
    EXPECT_CHILD_OK(testsupport::run_in_child_void([] {
        // Kept so that the platform of the test can be put back after each attempt.
        const auto default_allocate = QXMemoryAllocator::QXObject::GetAllocator();
        // Count what a whole container asks for, then fail each call in turn.
        hook_calls = 0;
        // A limit that is not reached, so this first round only counts.
        fail_from = INT64_MAX;
        QXMemoryAllocator::QXObject::SetAllocator(failing_allocate);
        delete new Filled({});
        const int64_t needed = hook_calls;
        // Six members and the container's own object make more than six requests. A smaller count
        // would mean that some of them bypass the hook, and the loop below would then miss those
        // failures.
        ASSERT_GT(needed, 6);
        // Starts at 2 so that the first request succeeds: the container itself must exist, as
        // asserted below, before its members can be looked at. The last turn fails just the final
        // request.
        for (int64_t failing = 2; failing <= needed; ++failing) {
            SCOPED_TRACE(failing);
            hook_calls = 0;
            fail_from = failing;
            QXMemoryAllocator::QXObject::SetAllocator(failing_allocate);
            Filled *container = new Filled({});
            // Put back before the checks, so that reporting, the exception and the deletion run
            // with a working allocator.
            QXMemoryAllocator::QXObject::SetAllocator(default_allocate);
            ASSERT_NE(container, nullptr);
            // Members made before the failing request must be released again. With a late failure
            // most of them already existed, which is where a partly built container would show.
            const bool none = !container->Interfacetable && !container->Hostnametable && !container->Addresstable &&
                              !container->Domainnames && !container->Presentationnames && !container->Interfacenames;
            EXPECT_TRUE(none);
            // Construction itself reports nothing; the failure appears at the first use that needs
            // a member.
            expect_thrown<QXExceptions::QXObjectNotReadyException>("Interfacetable hash table does not exist.",
                                                                   [&] { container->AddInterface("eth0"); });
            delete container;
        }
        QXMemoryAllocator::QXObject::SetAllocator(default_allocate);
    }));
}

} // namespace

namespace {

// The container's own answers, where the platform gives none.
#define NO_CHOICE(Name, predicate)                                                                 \
    QXInterface *Name() override { return nullptr; }
// The choices macro applies NO_CHOICE to each name it lists, giving it an override that returns
// null. The predicate argument is ignored, so this class has no preferences of its own and what
// the test sees is the base class's behaviour.
struct Bare : QXNetwork::QXInterfaceContainer {
    QXINTERFACECONTAINER_CHOICES(NO_CHOICE)
};

TEST(InterfaceContainerDefaults, NothingLoadedNothingPreferredNothingChanged)
{
    Bare container;
    fill(container, {{"eth0", {{"10.0.0.1", "one.example"}}}});
    // Fills the name list too, so that its length of 0 after the reload shows that it was emptied.
    container.GetInterfaceNames();
    // Reports success though nothing is loaded; the entries added by hand stay until a reload.
    EXPECT_TRUE(container.LoadInterfaces());
    EXPECT_EQ(container.GetPreferredInterface(), "");
    EXPECT_STREQ(container.GetPreferredInterface_c_str(), "");
    EXPECT_FALSE(container.InterfacesChangedQ());
    // A reload empties the tables and lists, then loads (nothing here).
    EXPECT_TRUE(container.ReloadInterfaces());
    EXPECT_FALSE(container.HasInterfaceQ("eth0"));
    EXPECT_EQ(container.Length(), 0u);
    // The host and address tables must be emptied along with the interface table, or these lookups
    // would still answer eth0.
    EXPECT_THROW(container.GetInterfaceFromHostname("one.example"), QXAddressNotFoundException);
    EXPECT_THROW(container.GetInterfaceFromAddress(from_bytes("10.0.0.1")), QXAddressNotFoundException);
    // A reload of a container without members loads all the same.
    container.Interfacetable.reset();
    // Takes away one table and one list, so the step that empties the members must pass over a
    // missing one of either kind.
    container.Domainnames.reset();
    EXPECT_TRUE(container.ReloadInterfaces());
}

} // namespace
