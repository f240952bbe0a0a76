/*
 * Tests turning host names into addresses and addresses back into confirmed domain names. One
 * group uses whatever the machine's hosts file offers and skips itself if nothing suits; the
 * others put a FakeResolver in place with fixed answers, including failures. Without a wanted
 * protocol a name must have exactly one result, while with one the first non-loopback result of
 * that family is taken. The reverse direction asks for a name, filters it by its form and accepts
 * it only if looking that name up leads back to the address. The error texts depend on the module
 * having been started, so that test runs in a child process.
 */
#include "addresses.h"
#include "fake_resolver.h"
#include "hosts_file.h"
#include "net/addrinfo_errors.h"
#include "net/exceptions.h"
#include "runtime/expect_thrown.h"
#include "support/child.h"
#include "velotrix.h"

#include <gtest/gtest.h>

#include <netdb.h>
#include <string>

using nettest::FakeName;
using nettest::FakeResolver;
using nettest::FakeReverse;
using nettest::from_bytes;
using nettest::hosts_file;
using QXNetwork::_qxipprotocol;
using QXNetwork::QXIPAddress;
using QXNetwork::QXIPV4Protocol;
using QXNetwork::QXIPV6Protocol;
using QXNetwork::QXNetlinkProtocol;
using QXNetwork::QXNetworkAPIException;
using QXNetwork::QXUnixProtocol;
using runtimetest::expect_thrown;

namespace {

// Raised when no protocol was given and the name has several results. It comes as a bad-argument
// exception, unlike the network exception for a protocol that matches nothing.
const std::string several_message(const std::string &host)
{
    return "Argument " + host + " generated more than one binary IP address.";
}

// Expects the failure for a host without a non-loopback address of the
// wanted family.
void expect_no_address(const std::string &host, _qxipprotocol protocol)
{
    try {
        QXIPAddress address(host, protocol);
        // Reached only if construction did not throw; the message then shows which address was
        // wrongly chosen.
        ADD_FAILURE() << "resolved to " << address;
    } catch (const QXNetworkAPIException &e) {
        EXPECT_EQ(e.message, "No IP address found for " + host + " using the specified protocol.");
        // The code field is compared as an unsigned 32-bit value, so -1 appears with all bits set.
        EXPECT_EQ(e.code, 0xFFFFFFFFu); // -1
    }
}

// ---- names from this machine's hosts file

TEST(IPAddressHostsFile, NameWithOneResult)
{
    // Kept in a variable because the expected address is looked up in it again after the search.
    const auto hosts = hosts_file();
    std::string name;
    // The first name with one address is taken, but "localhost" replaces it if it qualifies too,
    // and nothing replaces "localhost" afterwards.
    for (const auto &[candidate, addresses] : hosts)
        if (addresses.size() == 1 && (name.empty() || candidate == "localhost"))
            name = candidate;
    if (name.empty())
        GTEST_SKIP() << "the hosts file has no name with one address";
    SCOPED_TRACE(name);
    const QXIPAddress address(name);
    EXPECT_EQ(address.GetPresentationName(), name);
    EXPECT_TRUE(address == from_bytes(hosts.at(name)[0].c_str()));
    EXPECT_EQ(address.GetPort(), 0);
    // The wanted protocol does not matter for a single result.
    const QXIPAddress other_family(name, address.IPV4Q() ? QXIPV6Protocol : QXIPV4Protocol);
    EXPECT_TRUE(other_family == address);
}

TEST(IPAddressHostsFile, NameWithSeveralResults)
{
    std::string name;
    // Any name with several addresses will do, so the last one found is simply kept.
    for (const auto &[candidate, addresses] : hosts_file())
        if (addresses.size() > 1)
            name = candidate;
    if (name.empty())
        GTEST_SKIP() << "the hosts file has no name with several addresses";
    expect_thrown<QXExceptions::QXBadArgumentException>(several_message(name).c_str(),
                                                        [&] { QXIPAddress address(name); });
}

// Each family has just one address here, but both are loopback and are passed over, so either wish
// ends in the failure. The list must match exactly, as one further ordinary address could be
// chosen and break the expectation.
TEST(IPAddressHostsFile, LoopbackNameOfBothFamiliesHasNoWantedAddress)
{
    std::string name;
    for (const auto &[candidate, addresses] : hosts_file())
        if (addresses == std::vector<std::string>{"127.0.0.1", "::1"} ||
            addresses == std::vector<std::string>{"::1", "127.0.0.1"})
            name = candidate;
    if (name.empty())
        GTEST_SKIP() << "the hosts file has no name for exactly 127.0.0.1 and ::1";
    expect_no_address(name, QXIPV4Protocol);
    expect_no_address(name, QXIPV6Protocol);
}

TEST(IPAddressHostsFile, NameProtocolOfAnIPv4OnlyName)
{
    std::string name;
    for (const auto &[candidate, addresses] : hosts_file())
        if (addresses == std::vector<std::string>{"127.0.0.1"})
            name = candidate;
    if (name.empty())
        GTEST_SKIP() << "the hosts file has no name for 127.0.0.1 alone";
    // IPv4 is also the answer for names that do not resolve at all, so the next line is needed to
    // prove that an IPv4 address was really found.
    EXPECT_EQ(QXNetwork::GetNameProtocol(name), QXIPV4Protocol);
    EXPECT_TRUE(QXNetwork::IsIPV4Q(name));
    EXPECT_FALSE(QXNetwork::IsIPV6Q(name.c_str()));
    EXPECT_TRUE(QXIPAddress(name, QXIPV4Protocol).LoopbackQ());
}

// ---- names the fake resolver gives

const std::vector<FakeName> fake_names{
    {"multi.test", {"127.0.0.1", "::1", "192.0.2.9", "2001:db8::9", "192.0.2.10"}},
    {"loopbacks.test", {"127.0.0.1", "::1"}},
    {"only-six.test", {"::1"}},
    {"reversed-loopback.test", {"1.0.0.127", "192.0.2.1"}},
    {"other-loopbacks.test", {"127.0.0.2", "192.0.2.2"}},
    {"missing.test", {}, EAI_NONAME},
    {"again.test", {}, EAI_AGAIN},
    {"no-data.test", {}, EAI_NODATA},
};

TEST(IPAddressResolution, OneArgumentFormRequiresOneResult)
{
    // A named local, so that it lives until the end of the test and covers every lookup below.
    FakeResolver resolver(fake_names);
    expect_thrown<QXExceptions::QXBadArgumentException>(several_message("multi.test").c_str(),
                                                        [] { QXIPAddress address("multi.test"); });
    // Both results are loopback addresses, but without a wanted protocol only their number counts,
    // so the error is the one for several results.
    expect_thrown<QXExceptions::QXBadArgumentException>(several_message("loopbacks.test").c_str(),
                                                        [] { QXIPAddress address(std::string("loopbacks.test")); });
    const QXIPAddress one("only-six.test", static_cast<unsigned short>(7));
    // The single result is accepted although it is a loopback address; the name stays the host
    // text and does not become "::1".
    EXPECT_TRUE(one == from_bytes("::1"));
    EXPECT_EQ(one.GetPresentationName(), "only-six.test");
    EXPECT_EQ(one.GetPort(), 7);
}

TEST(IPAddressResolution, WantedProtocolTakesTheFirstNonLoopbackOfItsFamily)
{
    FakeResolver resolver(fake_names);
    const struct {
        const char *host;
        _qxipprotocol protocol;
        const char *chosen; // null: no address of the wanted family
    } rows[] = {
        {"multi.test", QXIPV4Protocol, "192.0.2.9"},
        {"multi.test", QXIPV6Protocol, "2001:db8::9"},
        {"multi.test", QXUnixProtocol, nullptr},
        {"multi.test", QXNetlinkProtocol, nullptr},
        {"loopbacks.test", QXIPV4Protocol, nullptr},
        {"loopbacks.test", QXIPV6Protocol, nullptr},
        // A single result is taken whatever its family.
        {"only-six.test", QXIPV4Protocol, "::1"},
        {"only-six.test", QXUnixProtocol, "::1"},
        // 127.0.0.1 with its bytes reversed is no loopback address; the
        // rest of 127.0.0.0/8 is not either.
        {"reversed-loopback.test", QXIPV4Protocol, "1.0.0.127"},
        {"other-loopbacks.test", QXIPV4Protocol, "127.0.0.2"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(std::string(row.host) + " protocol " + std::to_string(row.protocol));
        if (!row.chosen) {
            expect_no_address(row.host, row.protocol);
            continue;
        }
        const QXIPAddress address(row.host, static_cast<unsigned short>(80), row.protocol);
        EXPECT_TRUE(address == from_bytes(row.chosen)) << address;
        EXPECT_EQ(address.GetPresentationName(), row.host);
        EXPECT_EQ(address.GetPort(), 80);
        // Loading into an existing object makes the same choice as the constructor but sets no
        // presentation name.
        QXIPAddress loaded;
        loaded.LoadIPFromString(row.host, row.protocol);
        EXPECT_TRUE(loaded == from_bytes(row.chosen));
        EXPECT_FALSE(loaded.HasPresentationNameQ());
    }
}

TEST(IPAddressResolution, LoadingKeepsTheNamesAndTheStorageIsReplaced)
{
    FakeResolver resolver(fake_names);
    // Starts with an IPv6 address and a port so that the IPv4 address loaded next has something
    // longer to overwrite.
    QXIPAddress address("2001:db8::1", static_cast<unsigned short>(99));
    address.domain_name = std::make_unique<std::string>("kept.example.test");
    address.LoadIPFromString("192.0.2.9");
    EXPECT_TRUE(address == from_bytes("192.0.2.9"));
    // The port belongs to the storage and goes with it, while both names are separate members and
    // survive. The presentation name therefore still describes the old address.
    EXPECT_EQ(address.GetPort(), 0);
    EXPECT_EQ(address.GetPresentationName(), "2001:db8::1");
    EXPECT_EQ(address.GetDomainName(), "kept.example.test");
    const auto *bytes = reinterpret_cast<const unsigned char *>(&address.storage);
    // An IPv4 socket address fills the first 16 bytes. The old IPv6 address reached beyond them,
    // so a copy without clearing would leave its tail behind.
    for (size_t i = 16; i < 128; ++i)
        EXPECT_EQ(bytes[i], 0) << i;
}

TEST(IPAddressResolution, ResolverFailuresCarryTheirTextAndCode)
{
    // The texts are filled by the module's start, which changes the process.
    EXPECT_CHILD_OK(testsupport::run_in_child_void([] {
        // Created inside the child, where the lookups take place.
        FakeResolver resolver(fake_names);
        // Before the start, the messages carry no text.
        try {
            QXIPAddress address("missing.test");
            ADD_FAILURE() << "resolved";
        } catch (const QXNetworkAPIException &e) {
            EXPECT_EQ(e.message, "Getaddrinfo generated the following error: ");
        }
        // Must come after the check above, which relies on the texts still being empty. If it
        // fails, ASSERT_EQ leaves the lambda, since the rows below need the texts.
        ASSERT_EQ(QXInitializeNetworkModule(), 1);
        // A code without a stored text still has to arrive in the exception; only the message ends
        // after the colon.
        const struct {
            const char *host;
            int code;
            bool described;
        } rows[] = {{"missing.test", EAI_NONAME, true}, {"again.test", EAI_AGAIN, true}, {"no-data.test", EAI_NODATA, false}};
        for (const auto &row : rows) {
            SCOPED_TRACE(row.host);
            // The three forms are host alone, host with protocol, and host with the port as text
            // and a protocol. A failed lookup has to look the same from each of them.
            for (int form = 0; form < 3; ++form) {
                try {
                    if (form == 0)
                        QXIPAddress address(row.host);
                    else if (form == 1)
                        QXIPAddress address(row.host, QXIPV4Protocol);
                    else
                        QXIPAddress address(std::string(row.host), std::string("80"), QXIPV6Protocol);
                    ADD_FAILURE() << "resolved";
                } catch (const QXNetworkAPIException &e) {
                    const std::string text = row.described ? gai_strerror(row.code) : "";
                    EXPECT_EQ(e.message, "Getaddrinfo generated the following error: " + text);
                    // The resolver's codes are negative in glibc and are compared after conversion
                    // to unsigned, so -2 would be expected as 0xFFFFFFFE.
                    EXPECT_EQ(e.code, static_cast<uint32_t>(row.code));
                }
            }
        }
        // Comparison with a text resolves it, and fails the same way.
        QXIPAddress four = from_bytes("192.0.2.1");
        // Comparing with a string is therefore not a harmless operation: it can do a lookup and
        // throw.
        EXPECT_THROW((void)(four == "missing.test"), QXNetworkAPIException);
    }));
}

TEST(IPAddressResolution, CheckNameAndTheNameProtocol)
{
    FakeResolver resolver(fake_names);
    // CheckName asks whether a name has an address of the given family. Unlike the constructors it
    // answers false for a failed lookup, and several results or loopback addresses are no
    // obstacle.
    const struct {
        const char *host;
        _qxipprotocol protocol;
        bool holds;
    } rows[] = {
        {"127.0.0.1", QXIPV4Protocol, true},
        {"127.0.0.1", QXIPV6Protocol, false},
        {"::1", QXIPV4Protocol, false},
        {"::1", QXIPV6Protocol, true},
        // Protocols other than IPv6 look for IPv4.
        {"127.0.0.1", QXUnixProtocol, true},
        {"127.0.0.1", QXNetlinkProtocol, true},
        {"::1", QXUnixProtocol, false},
        {"multi.test", QXIPV4Protocol, true},
        {"multi.test", QXIPV6Protocol, true},
        {"only-six.test", QXIPV4Protocol, false},
        {"missing.test", QXIPV4Protocol, false},
        {"missing.test", QXIPV6Protocol, false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(std::string(row.host) + " protocol " + std::to_string(row.protocol));
        EXPECT_EQ(QXNetwork::CheckName(row.host, row.protocol), row.holds);
    }
    EXPECT_TRUE(QXNetwork::IsIPV4Q("10.0.0.1"));
    EXPECT_TRUE(QXNetwork::IsIPV4Q(std::string("10.0.0.1")));
    EXPECT_FALSE(QXNetwork::IsIPV4Q("fe80::1"));
    EXPECT_TRUE(QXNetwork::IsIPV6Q("fe80::1"));
    EXPECT_TRUE(QXNetwork::IsIPV6Q(std::string("fe80::1")));
    EXPECT_FALSE(QXNetwork::IsIPV6Q("missing.test"));
    EXPECT_EQ(QXNetwork::GetNameProtocol("fe80::1"), QXIPV6Protocol);
    EXPECT_EQ(QXNetwork::GetNameProtocol(std::string("10.0.0.1")), QXIPV4Protocol);
    // With addresses of both families IPv6 wins, and IPv4 is the fallback when nothing is found.
    // The result is thus no proof that the name exists.
    EXPECT_EQ(QXNetwork::GetNameProtocol("multi.test"), QXIPV6Protocol);
    EXPECT_EQ(QXNetwork::GetNameProtocol("missing.test"), QXIPV4Protocol);
}

// ---- the confirmed reverse lookup

const std::vector<FakeName> forward_names{
    {"host.example.test", {"192.0.2.20"}},
    {"printer.local", {"192.0.2.21"}},
    {"my.localhost.test", {"192.0.2.22"}},
    {"other.example.test", {"192.0.2.99"}},
    {"mixed.example.test", {"2001:db8::25", "192.0.2.25"}},
    {"later.example.test", {"192.0.2.98", "192.0.2.27"}},
    {"lo.example.test", {"127.0.1.1"}},
    {"six.example.test", {"2001:db8::30"}},
    {"six-lo.example.test", {"::1"}},
    {"ten.example.test", {"10.0.0.5"}},
    {"loop.example.test", {"127.0.0.1"}},
    {"link.example.test", {"fe80::1"}},
    {"link4.example.test", {"169.254.1.1"}},
    {"gone.example.test", {}, EAI_NONAME},
    {"local.example.test.local.x", {"192.0.2.28"}},
};

const std::vector<FakeReverse> reverse_names{
    {"192.0.2.20", "host.example.test"},   {"192.0.2.21", "printer.local"},
    {"192.0.2.22", "my.localhost.test"},   {"192.0.2.23", "plainname"},
    {"192.0.2.24", "other.example.test"},  {"192.0.2.25", "mixed.example.test"},
    {"192.0.2.26", "lo.example.test"},     {"192.0.2.27", "later.example.test"},
    {"2001:db8::30", "six.example.test"},  {"2001:db8::31", "six-lo.example.test"},
    {"10.0.0.5", "ten.example.test"},      {"127.0.0.1", "loop.example.test"},
    {"fe80::1", "link.example.test"},      {"169.254.1.1", "link4.example.test"},
    {"192.0.2.29", "gone.example.test"},   {"192.0.2.28", "local.example.test.local.x"},
};

// A name passes three hurdles: it must exist, have an acceptable form, and lead back to the
// address. The forward table resolves printer.local and my.localhost.test to the right addresses,
// so those rows can fail only because of the form of the name.
TEST(IPAddressDomainName, ReverseNameConfirmedByTheForwardLookup)
{
    FakeResolver resolver(forward_names, reverse_names);
    const struct {
        const char *address;
        bool skip_local;
        const char *domain; // null: none
    } rows[] = {
        {"192.0.2.20", false, "host.example.test"},
        {"192.0.2.20", true, "host.example.test"},
        // Rejected names.
        {"192.0.2.21", false, nullptr}, // ends in ".local"
        {"192.0.2.28", false, "local.example.test.local.x"},
        {"192.0.2.22", false, nullptr}, // holds "localhost"
        {"192.0.2.23", false, nullptr}, // no dot
        // Forward lookups that do not confirm.
        {"192.0.2.24", false, nullptr}, // another address
        {"192.0.2.25", false, nullptr}, // another family first ends the test
        {"192.0.2.29", false, nullptr}, // the name does not resolve
        {"192.0.2.30", false, nullptr}, // no reverse name
        // A later result confirms; so does any 127.0.0.0/8 result.
        {"192.0.2.27", false, "later.example.test"},
        {"192.0.2.26", false, "lo.example.test"},
        {"2001:db8::30", false, "six.example.test"},
        {"2001:db8::31", false, nullptr}, // only IPv4 results may be loopback
        // What the flag passes over without a lookup.
        {"10.0.0.5", true, nullptr},
        {"10.0.0.5", false, "ten.example.test"},
        {"127.0.0.1", true, nullptr},
        {"127.0.0.1", false, "loop.example.test"},
        {"fe80::1", true, nullptr},
        {"fe80::1", false, nullptr},
        {"169.254.1.1", false, nullptr},
        // With the flag a link-local IPv4 address is looked up: it is not
        // private.
        {"169.254.1.1", true, "link4.example.test"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(std::string(row.address) + (row.skip_local ? " skipping local" : ""));
        QXIPAddress address = from_bytes(row.address);
        address.LoadDomainName(row.skip_local);
        EXPECT_EQ(address.HasDomainNameQ(), row.domain != nullptr);
        // The second condition keeps a failed row from calling a getter that throws on an absent
        // name, which would end the test before the remaining rows.
        if (row.domain && address.HasDomainNameQ()) {
            EXPECT_EQ(address.GetDomainName(), row.domain);
        }
        // The lookup touches only the domain name, whatever its outcome.
        EXPECT_EQ(address.GetPresentationName(), row.address);
    }
}

TEST(IPAddressDomainName, ALookupClearsTheOldNameAndASkipKeepsIt)
{
    FakeResolver resolver(forward_names, reverse_names);
    // The reverse name of this address is not confirmed, so the old name must go and nothing takes
    // its place.
    QXIPAddress looked_up = from_bytes("192.0.2.24");
    looked_up.domain_name = std::make_unique<std::string>("old.example.test");
    looked_up.LoadDomainName(false);
    EXPECT_FALSE(looked_up.HasDomainNameQ());

    QXIPAddress skipped = from_bytes("10.0.0.5");
    skipped.domain_name = std::make_unique<std::string>("old.example.test");
    // A private address with the flag set is left before anything is changed. A domain name found
    // on an object afterwards may therefore be older than the last call.
    skipped.LoadDomainName(true);
    EXPECT_EQ(skipped.GetDomainName(), "old.example.test");

    // The empty address has no reverse name.
    QXIPAddress empty;
    empty.LoadDomainName(false);
    EXPECT_FALSE(empty.HasDomainNameQ());

    // A copy keeps the domain name; every other constructor starts without.
    QXIPAddress confirmed = from_bytes("192.0.2.20");
    confirmed.LoadDomainName(false);
    // The names are held by unique_ptr, so the copy needs a string of its own. The reference into
    // this temporary stays valid until the comparison has finished.
    EXPECT_EQ(QXIPAddress(confirmed).GetDomainName(), "host.example.test");
}

} // namespace
