/*
 * Checks the eight yes/no questions that can be asked of a QXIPAddress against a table of expected
 * answers. A row carries a function that builds its address; one loop calls it and puts all eight
 * questions to the result, so a new case needs only a new row. The answers depend on the
 * presentation name as well as on the stored bytes, which is why some addresses stand in the table
 * both with and without a name. A second test changes nothing but the name of an address and shows
 * the autoconfigured answer following it.
 */
#include "addresses.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

using nettest::from_bytes;
using nettest::unnamed;
using QXNetwork::QXIPAddress;

namespace {

// Rows are filled by position, so the flags here, the column heading above the table and the
// values in each row must keep the same order. Swapping two of these bools would still compile and
// silently exchange their expectations.
struct Row {
    const char *label;
    // A function and not a finished address, so that construction happens inside the loop, under
    // the trace that names the row, and not during static initialisation.
    std::function<QXIPAddress()> make;
    // Loopback, link-local, site-local, v4-mapped, router, global, private, autoconfigured.
    bool loop, link, site, mapped, router, global, priv, autoconf;
};

// Gives an address whose family is neither IPv4 nor IPv6. The rows for it show the name alone
// deciding: with one it counts as global, without one as private.
QXIPAddress other_family(bool named)
{
    QXIPAddress address;
    address.storage.ss_family = AF_UNIX;
    if (named)
        address.presentation_name = std::make_unique<std::string>("socket");
    return address;
}

#define BYTES(text) #text, [] { return from_bytes(#text); }
#define UNNAMED(text) #text " unnamed", [] { return unnamed(#text); }

// clang-format off
const Row rows[] = {
    //                                     loop   link   site   mapped router global priv   auto
    {BYTES(127.0.0.1),                     true,  false, false, false, true,  false, false, false},
    // The rest of 127.0.0.0/8 is no loopback address, and neither global nor private.
    {BYTES(127.0.0.2),                     false, false, false, false, false, false, false, false},
    {BYTES(127.255.255.1),                 false, false, false, false, true,  false, false, false},
    // 127.0.0.1 with its bytes the other way round is a global address.
    {BYTES(1.0.0.127),                     false, false, false, false, false, true,  false, false},
    {BYTES(10.1.2.1),                      false, false, false, false, true,  false, true,  false},
    {BYTES(10.255.255.255),                false, false, false, false, false, false, true,  false},
    {BYTES(9.255.255.255),                 false, false, false, false, false, true,  false, false},
    {BYTES(11.0.0.1),                      false, false, false, false, true,  true,  false, false},
    {BYTES(169.254.3.4),                   false, true,  false, false, false, false, false, true},
    {BYTES(169.253.3.4),                   false, false, false, false, false, true,  false, false},
    {BYTES(169.255.3.4),                   false, false, false, false, false, true,  false, false},
    {BYTES(172.15.255.255),                false, false, false, false, false, true,  false, false},
    {BYTES(172.16.0.1),                    false, false, false, false, true,  false, true,  false},
    {BYTES(172.31.255.254),                false, false, false, false, false, false, true,  false},
    {BYTES(172.32.0.1),                    false, false, false, false, true,  true,  false, false},
    {BYTES(192.168.0.5),                   false, false, false, false, false, false, true,  false},
    {BYTES(192.167.255.1),                 false, false, false, false, true,  true,  false, false},
    {BYTES(192.169.0.1),                   false, false, false, false, true,  true,  false, false},
    {BYTES(0.0.0.0),                       false, false, false, false, false, true,  false, false},
    {BYTES(224.0.0.1),                     false, false, false, false, true,  true,  false, false},
    {BYTES(255.255.255.255),               false, false, false, false, false, true,  false, false},
    {BYTES(192.0.2.7),                     false, false, false, false, false, true,  false, false},
    {BYTES(::),                            false, false, false, false, false, false, true,  false},
    {BYTES(::1),                           true,  false, false, false, true,  false, false, false},
    {BYTES(::2),                           false, false, false, false, false, true,  false, false},
    {BYTES(fe80::1),                       false, true,  false, false, true,  false, true,  true},
    {BYTES(febf:ffff::2),                  false, true,  false, false, false, false, true,  true},
    {BYTES(fe7f::1),                       false, false, false, false, true,  true,  false, false},
    {BYTES(fec0::1),                       false, false, true,  false, true,  false, true,  false},
    {BYTES(feff::3),                       false, false, true,  false, false, false, true,  false},
    {BYTES(ff02::1),                       false, false, false, false, true,  false, false, false},
    {BYTES(::ffff:10.1.2.1),               false, false, false, true,  true,  false, false, false},
    {BYTES(::fffe:10.1.2.1),               false, false, false, false, true,  true,  false, false},
    {BYTES(2001:db8::5),                   false, false, false, false, false, true,  false, false},
    // Without a presentation name nothing is global, everything private.
    {UNNAMED(169.254.3.4),                 false, true,  false, false, false, false, true,  false},
    {UNNAMED(192.0.2.1),                   false, false, false, false, true,  false, true,  false},
    {UNNAMED(127.0.0.1),                   true,  false, false, false, true,  false, true,  false},
    {UNNAMED(fe80::1),                     false, true,  false, false, true,  false, true,  false},
    {UNNAMED(2001:db8::5),                 false, false, false, false, false, false, true,  false},
    {"default", [] { return QXIPAddress(); },
                                           false, false, false, false, false, false, true,  false},
    {"AF_UNIX named", [] { return other_family(true); },
                                           false, false, false, false, false, true,  false, false},
    {"AF_UNIX unnamed", [] { return other_family(false); },
                                           false, false, false, false, false, false, true,  false},
};
// clang-format on

TEST(IPAddressClassification, EveryPredicateOfEveryRow)
{
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        // The address is const, so the predicates must stay const members for this to compile.
        const QXIPAddress address = row.make();
        // EXPECT and not ASSERT: a wrong answer to one question still lets the remaining ones be
        // checked and reported for the same row.
        EXPECT_EQ(address.LoopbackQ(), row.loop);
        EXPECT_EQ(address.LinkLocalQ(), row.link);
        EXPECT_EQ(address.SiteLocalQ(), row.site);
        EXPECT_EQ(address.V4MappedQ(), row.mapped);
        EXPECT_EQ(address.IsRouterAddressQ(), row.router);
        EXPECT_EQ(address.GlobalQ(), row.global);
        EXPECT_EQ(address.PrivateQ(), row.priv);
        EXPECT_EQ(address.AutoconfiguredQ(), row.autoconf);
    }
}

TEST(IPAddressClassification, AutoconfiguredIPv4ReadsThePresentationName)
{
    // A neither-global-nor-private address whose name says 169.254 counts.
    QXIPAddress address = from_bytes("127.0.0.5");
    EXPECT_FALSE(address.AutoconfiguredQ());
    address.presentation_name = std::make_unique<std::string>("host-169.254");
    EXPECT_TRUE(address.AutoconfiguredQ());
}

} // namespace
