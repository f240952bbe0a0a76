/*
 * Builds interfaces by hand from numeric address texts and checks how they find, classify, list,
 * copy, compare and print their addresses. The getters and predicates are table-driven: a row
 * holds a member pointer with its input or expected answer, and one loop calls it through that
 * pointer. The other tests build small interfaces and look straight at the public name, address
 * list and name lists. A new address goes to the front, so expected address lists read backwards
 * from the order in the setup.
 */
#include "interfaces.h"
#include "net/exceptions.h"
#include "runtime/expect_thrown.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

using nettest::addresses_of;
using nettest::from_bytes;
using nettest::interface_of;
using nettest::Named;
using nettest::texts_of;
using QXNetwork::QXInterface;
using QXNetwork::QXIPAddress;
using runtimetest::expect_thrown;

namespace {

// One address of every kind; the interface lists them in reverse:
// 10.0.0.7, 127.0.0.1, ::1, fec0::7, 2001:db8::5, fe80::5, 10.0.0.1, 192.0.2.9.
const std::vector<Named> every_kind{{"192.0.2.9"}, {"10.0.0.1"}, {"fe80::5"},   {"2001:db8::5"},
                                    {"fec0::7"},   {"::1"},      {"127.0.0.1"}, {"10.0.0.7"}};

// One row for a getter that takes nothing and returns an address pointer. A getter with another
// signature does not fit the member pointer and needs a test of its own.
struct GetterCase {
    const char *name;
    QXIPAddress *(QXInterface::*getter)() const;
    const char *first_of_every_kind; // the first listed address that passes
    // The private, global and any-IPv4 getters share one text, so the message alone cannot tell
    // them apart; the traced row name does.
    const char *message;             // when none does
};

const GetterCase getters[] = {
    {"IPv6 loopback", &QXInterface::GetIPV6LoopbackAddress, "::1",
     "Interface does not have an IPV6 Loopback address."},
    {"IPv4 loopback", &QXInterface::GetIPV4LoopbackAddress, "127.0.0.1",
     "Interface does not have an IPV4 Loopback address."},
    {"any loopback: the first listed", &QXInterface::GetLoopbackAddress, "127.0.0.1",
     "Interface does not have a Loopback address."},
    {"link-local IPv6", &QXInterface::GetLinkLocalIPV6Address, "fe80::5",
     "Interface does not have a LinkLocal IPV6 address."},
    {"site-local IPv6", &QXInterface::GetSiteLocalIPV6Address, "fec0::7",
     "Interface does not have a SiteLocal IPV6 address."},
    {"global IPv6", &QXInterface::GetGlobalIPV6Address, "2001:db8::5",
     "Interface does not have a Global IPV6 address."},
    {"private IPv4: the most recent", &QXInterface::GetPrivateIPV4Address, "10.0.0.7",
     "Interface does not have an IPv4 address."},
    {"global IPv4", &QXInterface::GetGlobalIPV4Address, "192.0.2.9", "Interface does not have an IPv4 address."},
    {"any IPv4: loopback does not come first", &QXInterface::GetIPV4Address, "10.0.0.7",
     "Interface does not have an IPv4 address."},
};

// Each getter runs against three interfaces: one with a match, one whose address list is null and
// one whose list holds no match. The last two must fail with the same exception and text.
TEST(InterfaceAddresses, EachGetterAnswersTheFirstListedAddressOfItsKindOrThrows)
{
    const QXInterface mixed = interface_of("eth0", every_kind);
    // Without an address list, and with addresses none of which passes.
    const QXInterface bare("eth1");
    // ff02::1 is IPv6 multicast, which none of the getters accepts, so each must walk a non-empty
    // list to its end before it throws.
    const QXInterface multicast_only = interface_of("eth2", {{"ff02::1"}});
    for (const GetterCase &c : getters) {
        SCOPED_TRACE(c.name);
        const QXIPAddress *found = (mixed.*c.getter)();
        // Stops the test here on null, because the next line dereferences the pointer.
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(found->GetPresentationName(), c.first_of_every_kind);
        // The answer points into the interface's own list.
        bool listed = false;
        // The end of a list is a node marked is_end, not a null pointer, and its value is no
        // address of the interface. Comparing node addresses instead of values makes a returned
        // copy fail even when it is equal.
        for (const auto *n = mixed.addresses->head; n && !n->is_end; n = n->next)
            listed |= &n->value == found;
        EXPECT_TRUE(listed);
        expect_thrown<QXNetwork::QXAddressNotFoundException>(c.message, [&] { (bare.*c.getter)(); });
        expect_thrown<QXNetwork::QXAddressNotFoundException>(c.message, [&] { (multicast_only.*c.getter)(); });
    }
}

// One row for a yes/no question that exists both as a member and as a free function. The free form
// takes a non-const reference, so the interface under test cannot be const.
struct PredicateCase {
    const char *name;
    bool (QXInterface::*member)() const;
    bool (*free)(QXInterface &);
    std::vector<Named> addresses;
    // The answer of the member form; the loop derives that of the free form from it.
    bool expected;
};

const PredicateCase predicates[] = {
    {"IPv4", &QXInterface::HasIPV4AddressQ, QXNetwork::HasIPV4AddressQ, {{"127.0.0.1"}}, true},
    {"IPv4 on IPv6 only", &QXInterface::HasIPV4AddressQ, QXNetwork::HasIPV4AddressQ, {{"::1"}}, false},
    {"IPv6", &QXInterface::HasIPV6AddressQ, QXNetwork::HasIPV6AddressQ, {{"fe80::1"}}, true},
    {"IPv6 on IPv4 only", &QXInterface::HasIPV6AddressQ, QXNetwork::HasIPV6AddressQ, {{"10.0.0.1"}}, false},
    {"global IPv4", &QXInterface::HasGlobalIPV4AddressQ, QXNetwork::HasGlobalIPV4AddressQ, {{"192.0.2.1"}}, true},
    {"global IPv4: a global IPv6 is not one", &QXInterface::HasGlobalIPV4AddressQ, QXNetwork::HasGlobalIPV4AddressQ,
     {{"2001:db8::1"}, {"10.0.0.2"}}, false},
    {"global IPv6", &QXInterface::HasGlobalIPV6AddressQ, QXNetwork::HasGlobalIPV6AddressQ, {{"2001:db8::1"}}, true},
    {"global IPv6: site-local is not", &QXInterface::HasGlobalIPV6AddressQ, QXNetwork::HasGlobalIPV6AddressQ,
     {{"fec0::1"}}, false},
    {"private IPv4", &QXInterface::HasPrivateIPV4AddressQ, QXNetwork::HasPrivateIPV4AddressQ, {{"172.16.4.1"}}, true},
    {"private IPv4: link-local IPv6 is private but not IPv4", &QXInterface::HasPrivateIPV4AddressQ,
     QXNetwork::HasPrivateIPV4AddressQ, {{"fe80::9"}}, false},
    {"private IPv4, no router: only 192.168.1.1", &QXInterface::HasPrivateIPV4AddressThatIsNotARouterAddressQ,
     QXNetwork::HasPrivateIPV4AddressThatIsNotARouterAddressQ, {{"192.168.1.1"}}, false},
    {"private IPv4, no router: and 192.168.1.20", &QXInterface::HasPrivateIPV4AddressThatIsNotARouterAddressQ,
     QXNetwork::HasPrivateIPV4AddressThatIsNotARouterAddressQ, {{"192.168.1.1"}, {"192.168.1.20"}}, true},
    {"private IPv4, no router: the non-router one is global", &QXInterface::HasPrivateIPV4AddressThatIsNotARouterAddressQ,
     QXNetwork::HasPrivateIPV4AddressThatIsNotARouterAddressQ, {{"10.0.0.1"}, {"192.0.2.8"}}, false},
    {"link-local IPv6", &QXInterface::HasLinkLocalIPV6AddressQ, QXNetwork::HasLinkLocalIPV6AddressQ, {{"fe80::1"}}, true},
    {"link-local IPv6: 169.254 is IPv4", &QXInterface::HasLinkLocalIPV6AddressQ, QXNetwork::HasLinkLocalIPV6AddressQ,
     {{"169.254.3.4"}}, false},
    {"link-local IPv6, no router: the non-router one is site-local",
     &QXInterface::HasLinkLocalIPV6AddressThatIsNotARouterAddressQ,
     QXNetwork::HasLinkLocalIPV6AddressThatIsNotARouterAddressQ, {{"fe80::1"}, {"fec0::5"}}, false},
    {"link-local IPv6, no router", &QXInterface::HasLinkLocalIPV6AddressThatIsNotARouterAddressQ,
     QXNetwork::HasLinkLocalIPV6AddressThatIsNotARouterAddressQ, {{"fe80::1"}, {"fe80::2"}}, true},
    {"site-local IPv6", &QXInterface::HasSiteLocalIPV6AddressQ, QXNetwork::HasSiteLocalIPV6AddressQ, {{"fec0::1"}}, true},
    {"site-local IPv6, no router: only a router", &QXInterface::HasSiteLocalIPV6AddressThatIsNotARouterAddressQ,
     QXNetwork::HasSiteLocalIPV6AddressThatIsNotARouterAddressQ, {{"fec0::1"}}, false},
    {"site-local IPv6, no router", &QXInterface::HasSiteLocalIPV6AddressThatIsNotARouterAddressQ,
     QXNetwork::HasSiteLocalIPV6AddressThatIsNotARouterAddressQ, {{"fec0::1"}, {"fec0::a"}}, true},
    {"router: IPv6 last byte 1", &QXInterface::HasRouterAddressQ, QXNetwork::NotHasRouterAddressQ, {{"2001:db8::101"}}, true},
    {"router: none", &QXInterface::HasRouterAddressQ, QXNetwork::NotHasRouterAddressQ, {{"10.0.1.2"}, {"::2"}}, false},
};

TEST(InterfacePredicates, MemberAndFreeFormsAnswerWhetherOneAddressPasses)
{
    for (const PredicateCase &c : predicates) {
        SCOPED_TRACE(c.name);
        QXInterface interface = interface_of("eth0", c.addresses);
        EXPECT_EQ((interface.*c.member)(), c.expected);
        // The free form of HasRouterAddressQ is its negation.
        const bool negated = c.free == QXNetwork::NotHasRouterAddressQ;
        // The inequality of two bools flips the expected answer just when negated is true. For
        // 2001:db8::101 the member says true, so the negated free form must say false; for the
        // other functions expected passes through unchanged.
        EXPECT_EQ(c.free(interface), c.expected != negated);
        // Without an address list every predicate is false.
        QXInterface bare("eth0");
        EXPECT_FALSE((bare.*c.member)());
    }
}

// The loopback test is an exact, case-sensitive comparison with two names: a prefix match would
// let "lo1" through, and trimming would let "lo " through.
TEST(InterfaceNames, LoopbackIsExactlyLoOrLo0AndAnUnnamedOneHasNoName)
{
    const struct {
        const char *name;
        bool loopback;
    } cases[] = {{"lo", true}, {"lo0", true}, {"lo1", false}, {"Lo", false}, {"lo ", false}, {"", false}, {"eth0", false}};
    for (const auto &c : cases)
        EXPECT_EQ(QXInterface(c.name).LoopbackQ(), c.loopback) << '"' << c.name << '"';

    // A default-constructed interface has a null name. LoopbackQ has to answer false for it
    // without reading the name, whereas both name accessors throw.
    const QXInterface unnamed;
    EXPECT_FALSE(unnamed.LoopbackQ());
    expect_thrown<QXExceptions::QXNameNotFoundException>("Interface name not found.", [&] { unnamed.GetName(); });
    expect_thrown<QXExceptions::QXNameNotFoundException>("Interface name not found.", [&] { unnamed.GetName_c_str(); });
    // Covers construction from std::string. The temporary interface lives until the comparison is
    // done, so a pointer into its name is still valid there.
    EXPECT_STREQ(QXInterface(std::string("wlan0")).GetName_c_str(), "wlan0");
}

TEST(InterfaceAddresses, NewestFirstAndAnEqualAddressIsNotAddedAgain)
{
    QXInterface interface("eth0");
    // The list is created by the first AddAddress, so code that reads addresses directly has to
    // check for null first.
    EXPECT_EQ(interface.addresses, nullptr);
    interface.AddAddress(from_bytes("10.0.0.1"));
    const QXIPAddress second = from_bytes("10.0.0.2");
    // The pointer form has to copy as well: second is a local variable, and an interface that took
    // ownership would later delete a stack object.
    interface.AddAddress(&second);
    EXPECT_EQ(addresses_of(interface), (std::vector<std::string>{"10.0.0.2", "10.0.0.1"}));

    // Equal by address: another port and another text change nothing, and
    // the first copy stays with its names.
    QXIPAddress again = from_bytes("10.0.0.1");
    // If the port or the text took part in equality, the list would grow to three entries with
    // "ten" in front.
    again.AddPort(80);
    again.presentation_name = std::make_unique<std::string>("ten");
    interface.AddAddress(again);
    EXPECT_EQ(addresses_of(interface), (std::vector<std::string>{"10.0.0.2", "10.0.0.1"}));

    // The copy carries both names.
    QXIPAddress named = from_bytes("fe80::7");
    named.domain_name = std::make_unique<std::string>("seven.example");
    interface.AddAddress(named);
    // The new address is in front, and its domain name must have been duplicated, since a
    // unique_ptr cannot be shared between the two objects.
    EXPECT_EQ(interface.addresses->front().GetDomainName(), "seven.example");
    EXPECT_EQ(interface.addresses->size(), 3);
}

// Both name lists run oldest first, against the newest-first addresses. Calling a getter again
// must empty its list before refilling it, or the names would pile up.
TEST(InterfaceNames, NameListsAreRebuiltInReverseAddressOrder)
{
    QXInterface interface =
        interface_of("eth0", {{"10.0.0.1", "one.example"}, {"10.0.0.2"}, {"fe80::3", "three.example"}});
    // Addresses: fe80::3, 10.0.0.2, 10.0.0.1.
    EXPECT_EQ(texts_of(interface.GetPresentationNames()),
              (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "fe80::3"}));
    EXPECT_EQ(texts_of(interface.GetDomainNames()), (std::vector<std::string>{"one.example", "three.example"}));
    // Rebuilt, not added to.
    EXPECT_EQ(interface.GetDomainNames().size(), 2);
    // The getter returns a reference to the member, so a reference kept by a caller changes with
    // the next call.
    EXPECT_EQ(&interface.GetDomainNames(), &interface.domain_names);

    QXInterface bare("eth1");
    // A null address list gives empty name lists, not an exception.
    EXPECT_TRUE(bare.GetDomainNames().empty());
    EXPECT_TRUE(bare.GetPresentationNames().empty());

    // Unlike a missing domain name, which is skipped, a missing presentation name makes the
    // rebuild throw.
    bare.AddAddress(nettest::unnamed("10.9.9.9"));
    expect_thrown<QXExceptions::QXObjectNotReadyException>("Presentation name does not exist for this address.",
                                                           [&] { bare.GetPresentationNames(); });
}

TEST(InterfaceCopies, CopiesAreDeepAndLeaveTheNameListsAlone)
{
    QXInterface original = interface_of("eth0", {{"10.0.0.1", "one.example"}});
    // Fills the name list of the original first; otherwise the empty list in the copy would prove
    // nothing.
    original.GetDomainNames();
    QXInterface copy(original);
    // This holds although the domain name lists differ at this point, so comparison ignores them.
    EXPECT_TRUE(copy == original);
    EXPECT_TRUE(copy.domain_names.empty());
    copy.AddAddress(from_bytes("10.0.0.2"));
    *copy.name = "eth9";
    EXPECT_EQ(addresses_of(original), std::vector<std::string>{"10.0.0.1"});
    EXPECT_EQ(original.GetName(), "eth0");

    QXInterface assigned("wlan0");
    assigned.AddAddress(from_bytes("fe80::1"));
    // Leaves fe80::1 in the presentation names. Assignment replaces name and addresses but not
    // this list, which stays out of date until the getter is called again.
    assigned.GetPresentationNames();
    assigned = original;
    EXPECT_TRUE(assigned == original);
    EXPECT_EQ(texts_of(assigned.presentation_names), std::vector<std::string>{"fe80::1"});
    // Self-assignment must not release the name and addresses before copying them from the same
    // object.
    assigned = assigned;
    EXPECT_TRUE(assigned == original);
    // An unnamed interface without addresses copies as one.
    assigned = QXInterface();
    // Both old objects have to be dropped, leaving null. The pointers are read directly because
    // two unnamed, empty interfaces compare unequal, so == could not confirm this.
    EXPECT_EQ(assigned.name, nullptr);
    EXPECT_EQ(assigned.addresses, nullptr);
}

// Equality needs a name and an address list on both sides. Two separately built interfaces named
// "eth0" without addresses are unequal, so == cannot be used to find a bare interface by its name.
TEST(InterfaceComparison, NamedWithEqualAddressListsInOrder)
{
    const struct {
        const char *what;
        QXInterface a, b;
        bool equal;
    } cases[] = {
        {"same name and addresses", interface_of("eth0", {{"10.0.0.1"}, {"::1"}}),
         interface_of("eth0", {{"10.0.0.1"}, {"::1"}}), true},
        {"another order", interface_of("eth0", {{"10.0.0.1"}, {"::1"}}), interface_of("eth0", {{"::1"}, {"10.0.0.1"}}),
         false},
        {"one address more", interface_of("eth0", {{"10.0.0.1"}}), interface_of("eth0", {{"10.0.0.1"}, {"::2"}}), false},
        {"another name", interface_of("eth0", {{"10.0.0.1"}}), interface_of("eth1", {{"10.0.0.1"}}), false},
        {"both without addresses", QXInterface("eth0"), QXInterface("eth0"), false},
        {"both unnamed", QXInterface(), QXInterface(), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // c.b is const in this loop. A non-const right operand may select another overload of the
        // operators, and both must give the same answer.
        QXInterface mutable_b = c.b;
        EXPECT_EQ(c.a == c.b, c.equal);
        EXPECT_EQ(c.a == mutable_b, c.equal);
        EXPECT_EQ(c.a != c.b, !c.equal);
        EXPECT_EQ(c.a != mutable_b, !c.equal);
    }
}

TEST(InterfacePrinting, NameThenEveryAddressEachFollowedByABlank)
{
    const QXInterface interface = interface_of("eth0", {{"10.0.0.1"}, {"fe80::1", "one.example"}});
    std::ostringstream expected;
    // The address text comes from the address's own output operator, so this comparison covers
    // only what the interface adds: name, colon, order and blanks. The head is fe80::1, the
    // address added last.
    expected << "eth0: " << interface.addresses->head->value << " " << interface.addresses->head->next->value << " ";
    std::ostringstream printed;
    printed << interface;
    EXPECT_EQ(printed.str(), expected.str());
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test. It pins the literal form of the first address, which the comparison above takes as
    // given.
    EXPECT_EQ(printed.str().rfind("eth0: <QXIPAddress><DNS>one.example</DNS><Pre>fe80::1</Pre></QXIPAddress> ", 0), 0u);

    const QXInterface unnamed;
    std::ostringstream pointer;
    // The text contains the object's own address, so it has to be built from this very object; a
    // copy would print another one. Nothing follows the last blank, as there are no addresses.
    pointer << "Unnamed interface object " << static_cast<const void *>(&unnamed) << ": ";
    printed.str("");
    printed << unnamed;
    EXPECT_EQ(printed.str(), pointer.str());
}

} // namespace
