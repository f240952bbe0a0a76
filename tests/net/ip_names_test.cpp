/*
 * Tests the two optional strings of an address, its presentation name and its domain name, and the
 * operations that build on them: writing to a stream, hashing and adding an interface qualifier.
 * It also fixes how the base class stores, orders, prints and copies its 128 bytes, and which of
 * those behaviours the IP address replaces. Name and bytes are separate state: equality and
 * ordering look at the bytes, the hash looks at the presentation name, and a base-class assignment
 * moves the bytes only. Several expectations hold only for particular byte values or a
 * little-endian machine, so the numbers in them matter.
 */
#include "addresses.h"
#include "runtime/QXHashTables/hash_functions.h"
#include "runtime/expect_thrown.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>

using nettest::from_bytes;
using nettest::unnamed;
using QXNetwork::QXIPAddress;
using runtimetest::expect_thrown;

namespace {

// The exact texts of the exceptions, handed to expect_thrown together with the expected type;
// changing a message in the library means changing it here.
const char *const no_presentation = "Presentation name does not exist for this address.";
const char *const no_domain = "Domain name does not exist for this address.";

// Callers have to ask the HasNameQ questions first, because an absent name is an exception and not
// an empty string. Hashing and qualifying an address need the presentation name too and fail in
// the same way.
TEST(IPAddressNames, AbsentNamesThrowFromEveryGetter)
{
    const QXIPAddress address;
    EXPECT_FALSE(address.HasPresentationNameQ());
    EXPECT_FALSE(address.HasDomainNameQ());
    using QXExceptions::QXObjectNotReadyException;
    expect_thrown<QXObjectNotReadyException>(no_presentation, [&] { address.GetPresentationName(); });
    expect_thrown<QXObjectNotReadyException>(no_presentation, [&] { address.GetPresentationName_c_str(); });
    expect_thrown<QXObjectNotReadyException>(no_domain, [&] { address.GetDomainName(); });
    expect_thrown<QXObjectNotReadyException>(no_domain, [&] { address.GetDomainName_c_str(); });
    expect_thrown<QXObjectNotReadyException>(no_presentation, [&] { QXNetwork::QXIPAddressHashFunction()(address, 8); });
    // A link-local IPv6 address is needed here, since that is the kind a qualifier is really
    // appended to; the name is then the only thing missing.
    QXIPAddress unnamed_six = unnamed("fe80::1");
    expect_thrown<QXObjectNotReadyException>(no_presentation, [&] { unnamed_six.AddInterfaceQualifier("eth0"); });
}

TEST(IPAddressNames, GettersGiveTheHeldStrings)
{
    QXIPAddress address = from_bytes("192.0.2.4");
    address.domain_name = std::make_unique<std::string>("four.example.test");
    // Comparing addresses, not contents, shows that the getters return a reference to the string
    // the object owns. Such a reference ends with that string, for instance when the name is
    // replaced.
    EXPECT_EQ(&address.GetDomainName(), address.domain_name.get());
    EXPECT_EQ(&address.GetPresentationName(), address.presentation_name.get());
    EXPECT_STREQ(address.GetDomainName_c_str(), "four.example.test");
    EXPECT_STREQ(address.GetPresentationName_c_str(), "192.0.2.4");
}

TEST(IPAddressNames, DecimalNameIsTheNumericTextOfTheAddressAlone)
{
    // Port and scope are set to non-zero values so that the expected text proves both are left
    // out: neither "%2" nor 80 may show up after "fe80::a:b".
    sockaddr_in6 scoped{};
    scoped.sin6_family = AF_INET6;
    scoped.sin6_port = htons(80);
    scoped.sin6_scope_id = 2;
    ASSERT_EQ(inet_pton(AF_INET6, "fe80::a:b", &scoped.sin6_addr), 1);
    QXIPAddress address(&scoped);
    EXPECT_EQ(address.GetPresentationName(), "fe80::a:b");

    // The host text is replaced by the numeric text.
    QXIPAddress text("0x7f.1");
    EXPECT_EQ(text.GetPresentationName(), "0x7f.1");
    EXPECT_TRUE(text.LoadDecimalName());
    EXPECT_EQ(text.GetPresentationName(), "127.0.0.1");

    // For a family that is not IP the call reports false and leaves the name as it was: still
    // absent here, still "kept" below.
    QXIPAddress empty;
    EXPECT_FALSE(empty.LoadDecimalName());
    EXPECT_FALSE(empty.HasPresentationNameQ());
    QXIPAddress named_unix;
    named_unix.storage.ss_family = AF_UNIX;
    named_unix.presentation_name = std::make_unique<std::string>("kept");
    EXPECT_FALSE(named_unix.LoadDecimalName());
    EXPECT_EQ(named_unix.GetPresentationName(), "kept");
}

// These questions look at the form of a text and do not validate it: "host.example" passes as an
// IPv4 name. The mapped form has both dots and colons and must count as IPv6.
TEST(IPAddressNames, NameKindsByTheirSeparators)
{
    EXPECT_TRUE(QXIPAddress::IPV4NameQ("10.0.0.1"));
    EXPECT_TRUE(QXIPAddress::IPV4NameQ("host.example"));
    EXPECT_FALSE(QXIPAddress::IPV4NameQ("fe80::1"));
    EXPECT_TRUE(QXIPAddress::IPV6NameQ("fe80::1"));
    EXPECT_TRUE(QXIPAddress::IPV6NameQ("::ffff:10.0.0.1"));
    EXPECT_FALSE(QXIPAddress::IPV6NameQ("localhost"));
}

// The link-local range fe80::/10 runs from fe80 to febf, so febf::2 is qualified and fec0::1 is
// not. For the other addresses the call changes nothing and does not throw; IPv4 link-local is
// among them.
TEST(IPAddressNames, InterfaceQualifierOnLinkLocalIPv6Only)
{
    const struct {
        const char *address;
        const char *after; // the presentation name after adding "eth0"
    } rows[] = {
        {"fe80::1", "fe80::1%eth0"},
        {"febf::2", "febf::2%eth0"},
        {"fec0::1", "fec0::1"},
        {"::1", "::1"},
        {"2001:db8::1", "2001:db8::1"},
        {"10.0.0.1", "10.0.0.1"},
        {"169.254.1.1", "169.254.1.1"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.address);
        // The call modifies the name, so the C string and std::string overloads each start from a
        // fresh address.
        QXIPAddress c_string = from_bytes(row.address);
        c_string.AddInterfaceQualifier("eth0");
        EXPECT_EQ(c_string.GetPresentationName(), row.after);
        QXIPAddress text = from_bytes(row.address);
        text.AddInterfaceQualifier(std::string("eth0"));
        EXPECT_EQ(text.GetPresentationName(), row.after);
    }
    // A second qualifier goes after the first.
    QXIPAddress twice = from_bytes("fe80::1");
    twice.AddInterfaceQualifier("eth0");
    twice.AddInterfaceQualifier("1");
    EXPECT_EQ(twice.GetPresentationName(), "fe80::1%eth0%1");
}

// Takes the base class by reference, so the IP address output seen in the tests below depends on
// virtual dispatch.
std::string written(const QXNetwork::QXAddress &address)
{
    std::ostringstream stream;
    stream << address;
    return stream.str();
}

TEST(IPAddressWrite, TagsForTheNamesPresent)
{
    EXPECT_EQ(written(QXIPAddress()), "<QXIPAddress></QXIPAddress>");
    QXIPAddress address = from_bytes("192.0.2.4");
    EXPECT_EQ(written(address), "<QXIPAddress><Pre>192.0.2.4</Pre></QXIPAddress>");
    address.domain_name = std::make_unique<std::string>("four.example.test");
    EXPECT_EQ(written(address), "<QXIPAddress><DNS>four.example.test</DNS><Pre>192.0.2.4</Pre></QXIPAddress>");
    address.presentation_name.reset();
    EXPECT_EQ(written(address), "<QXIPAddress><DNS>four.example.test</DNS></QXIPAddress>");
    std::ostringstream direct;
    // The same stream must come back from both forms, or chained output such as the one in the
    // storage test would not work.
    EXPECT_EQ(&address.WriteAddress(direct), &direct);
    EXPECT_EQ(&(direct << address), &direct);
}

TEST(Address, StorageOrderAndText)
{
    QXNetwork::QXAddress a, b;
    EXPECT_EQ(a.GetBinaryAddressLength(), 128u);
    EXPECT_EQ(a.GetBinaryAddress(), reinterpret_cast<const sockaddr *>(&a.storage));
    const auto *bytes = reinterpret_cast<const unsigned char *>(&a.storage);
    for (size_t i = 0; i < 128; ++i)
        EXPECT_EQ(bytes[i], 0) << i;

    // The first byte decides, taken as signed.
    auto *a_bytes = reinterpret_cast<unsigned char *>(&a.storage);
    auto *b_bytes = reinterpret_cast<unsigned char *>(&b.storage);
    // As a signed byte 0x80 is -128 and sorts before 1; an unsigned comparison would reverse both
    // answers.
    a_bytes[0] = 0x80;
    b_bytes[0] = 0x01;
    b_bytes[1] = 0xff;
    EXPECT_TRUE(a < b);
    EXPECT_FALSE(b < a);
    const QXNetwork::QXAddress &const_b = b;
    // Repeated with a const right-hand side, because comparison has to accept both kinds of
    // argument.
    EXPECT_TRUE(a < const_b);
    // Now the first bytes are equal and the second ones differ, 0 against 0xff, yet neither side
    // is less: a tie in the first byte is not broken by later ones.
    a_bytes[0] = 0x01;
    EXPECT_FALSE(a < b);
    EXPECT_FALSE(b < a);

    // The storage as hexadecimal numbers without separators, then decimal
    // again.
    QXNetwork::QXAddress text;
    auto *text_bytes = reinterpret_cast<unsigned char *>(&text.storage);
    // Bytes print without leading zeros: 0x02 gives "2", 0xab gives "ab", the 125 zero bytes at
    // positions 2 to 126 give one "0" each, and the last gives "10". Writing 255 afterwards shows
    // that the stream is no longer in hexadecimal mode.
    text_bytes[0] = 0x02;
    text_bytes[1] = 0xab;
    text_bytes[127] = 0x10;
    std::ostringstream stream;
    text.WriteAddress(stream) << 255;
    EXPECT_EQ(stream.str(), "<QXAddress>2ab" + std::string(125, '0') + "10</QXAddress>255");

    // Assignment and copies take the 128 bytes.
    QXNetwork::QXAddress copy(text), assigned;
    assigned = text;
    EXPECT_EQ(std::memcmp(&copy.storage, &text.storage, 128), 0);
    EXPECT_EQ(std::memcmp(&assigned.storage, &text.storage, 128), 0);

    // The socket-address constructor does not read its argument.
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(1);
    QXNetwork::QXAddress from_socket(reinterpret_cast<const sockaddr *>(&v4));
    EXPECT_EQ(from_socket.storage.ss_family, 0);
}

TEST(Address, TheVirtualSlotsReachTheIPAddress)
{
    QXIPAddress four = from_bytes("192.0.2.4");
    const QXNetwork::QXAddress &as_address = four;
    // The length follows the family here, 16 bytes for an IPv4 socket address, where the base
    // class answers 128.
    EXPECT_EQ(as_address.GetBinaryAddressLength(), 16u);
    EXPECT_EQ(written(as_address), "<QXIPAddress><Pre>192.0.2.4</Pre></QXIPAddress>");
    // The inherited assignment copies the storage alone.
    QXIPAddress target = from_bytes("::1");
    // The target now equals an IPv4 address while still carrying the name "::1", so code that
    // assigns through the base has to refresh the names itself.
    static_cast<QXNetwork::QXAddress &>(target) = as_address;
    EXPECT_TRUE(target == four);
    EXPECT_EQ(target.GetPresentationName(), "::1");
}

// The string hash, written out once more.
uint64_t string_hash(const std::string &text, uint64_t size)
{
    // Size must be at least 2, because the multiplier is reduced modulo size - 1. With "10" at
    // size 8: '1' is 49 and leaves 1, the multiplier becomes 5, then '0' is 48 and 5 * 1 + 48 = 53
    // leaves 5.
    uint64_t result = 0, multiplier = 31415;
    for (char c : text) {
        // The cast through signed char makes bytes from 0x80 up negative whatever the platform's
        // plain char is. The sum may then wrap at 2^64, which does not disturb the remainder for
        // the power-of-two sizes used below.
        result = (multiplier * result + static_cast<uint64_t>(static_cast<int64_t>(static_cast<signed char>(c)))) % size;
        multiplier = multiplier * 27813 % (size - 1);
    }
    return result;
}

TEST(IPAddressHash, TheStringHashOfThePresentationName)
{
    const QXNetwork::QXIPAddressHashFunction hash;
    for (const char *text : {"10.0.0.1", "fe80::1", "2001:db8::1234:5678"}) {
        for (unsigned long size : {8ul, 16ul, 512ul, 1ul << 20}) {
            SCOPED_TRACE(std::string(text) + " at " + std::to_string(size));
            const QXIPAddress address = from_bytes(text);
            EXPECT_EQ(hash(address, size), string_hash(text, size));
            EXPECT_EQ(hash(address, size), QXHashTables::QXGenericHashFunction<std::string>()(text, size));
        }
    }
    // The name decides, not the address: a host text hashes as written.
    QXIPAddress with_byte = from_bytes("10.0.0.1");
    with_byte.presentation_name = std::make_unique<std::string>("\xe9");
    // The byte 0xe9 is -23 when signed, which leaves 1 modulo 8 and 489 modulo 512. Read as
    // unsigned 233 it would also leave 1 modulo 8, so only the second size tells the two readings
    // apart.
    EXPECT_EQ(hash(with_byte, 8), 1u);
    EXPECT_EQ(hash(with_byte, 512), 489u);
    QXIPAddress qualified = from_bytes("fe80::1");
    // Adding a qualifier changes the name and with it the hash, so an address should be qualified
    // before it is used as a key.
    qualified.AddInterfaceQualifier("eth0");
    EXPECT_EQ(hash(qualified, 64), string_hash("fe80::1%eth0", 64));
}

TEST(IPAddressOrder, OrderingRules)
{
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the IPv4 rows below are for a little-endian machine");
    const struct {
        const char *a;
        const char *b;
        bool less; // a < b
    } rows[] = {
        // IPv4: the address word in machine order, so the fourth octet
        // weighs most here.
        {"10.0.0.1", "10.0.0.2", true},
        {"10.0.0.2", "10.0.0.1", false},
        {"11.0.0.1", "10.0.0.2", true},
        {"10.0.0.2", "11.0.0.1", false},
        {"1.2.3.4", "4.3.2.1", false},
        {"4.3.2.1", "1.2.3.4", true},
        {"255.0.0.1", "0.0.0.2", true},
        {"10.0.0.1", "10.0.0.1", false},
        // IPv6: the first differing byte, signed.
        {"2001:db8::1", "2001:db8::2", true},
        {"2001:db8::2", "2001:db8::1", false},
        {"ff02::1", "::1", true},
        {"::1", "ff02::1", false},
        {"::7f", "::80", false},
        {"::80", "::7f", true},
        {"fe80::1", "fe80::1", false},
        // IPv4 before IPv6.
        {"255.255.255.255", "::", true},
        {"::", "0.0.0.0", false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(std::string(row.a) + " < " + row.b);
        QXIPAddress a = from_bytes(row.a), b = from_bytes(row.b);
        const QXIPAddress &const_b = b;
        EXPECT_EQ(a < b, row.less);
        EXPECT_EQ(a < const_b, row.less);
    }
    // Equal addresses with different ports are not ordered; other families
    // never are.
    QXIPAddress port_1("10.0.0.1", static_cast<unsigned short>(1)), port_2("10.0.0.1", static_cast<unsigned short>(2));
    EXPECT_FALSE(port_1 < port_2);
    EXPECT_FALSE(port_2 < port_1);
    QXIPAddress empty, four = from_bytes("10.0.0.1"), six = from_bytes("::1");
    EXPECT_FALSE(empty < four);
    EXPECT_FALSE(four < empty);
    EXPECT_FALSE(empty < six);
    EXPECT_FALSE(six < empty);
}

} // namespace
