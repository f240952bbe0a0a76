/*
 * Checks how QXIPAddress keeps an address: the 128 bytes of its storage, comparisons, assignments,
 * constructors, ports and ownership of its names. storage_of reads the object's raw bytes and
 * socket_address_bytes writes the expected ones by hand, so that the two can be compared byte for
 * byte. BinarySources gives an IPv4 and an IPv6 address as bare bytes and as socket addresses, for
 * the tests that go through the overloads. Every test builds its own addresses, so their order
 * doesn't matter.
 */
#include "addresses.h"
#include "runtime/expect_thrown.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

using nettest::from_bytes;
using QXNetwork::QXIPAddress;
using QXNetwork::QXIPV4Protocol;
using QXNetwork::QXIPV6Protocol;
using runtimetest::expect_thrown;

namespace {

// Takes the whole storage, with the bytes behind the address too. Vector equality includes the
// size, so a match with a 128-byte vector also fixes the size of the storage.
std::vector<unsigned char> storage_of(const QXIPAddress &address)
{
    const auto *bytes = reinterpret_cast<const unsigned char *>(&address.storage);
    return {bytes, bytes + sizeof address.storage};
}

// The 128 bytes an address with a port holds, written out: the family in
// host order, the port in network order, the address bytes (IPv4 right
// after the port, IPv6 after 4 bytes of flow information), zero elsewhere.
std::vector<unsigned char> socket_address_bytes(uint16_t family, uint16_t port, const char *text)
{
    std::vector<unsigned char> bytes(128, 0);
    std::memcpy(&bytes[0], &family, 2);
    // Port 8080 is 0x1f90, so byte 2 becomes 0x1f and byte 3 becomes 0x90 whatever the byte order
    // of the host.
    bytes[2] = port >> 8;
    bytes[3] = port & 0xff;
    // EXPECT_EQ reports a bad text and goes on; ASSERT_EQ returns without a value and wouldn't
    // compile in a function that returns one.
    EXPECT_EQ(inet_pton(family, text, &bytes[family == AF_INET ? 4 : 8]), 1);
    return bytes;
}

// An IPv4 and an IPv6 address in each binary form; the socket addresses
// with the ports given.
struct BinarySources {
    BinarySources(const char *four, uint16_t four_port, const char *six, uint16_t six_port)
    {
        // The bare addresses must be filled first, since the socket addresses below copy them. A
        // bad text is reported here and the building goes on.
        EXPECT_EQ(inet_pton(AF_INET, four, &v4), 1);
        EXPECT_EQ(inet_pton(AF_INET6, six, &v6), 1);
        v4_socket.sin_family = AF_INET;
        v4_socket.sin_addr = v4;
        v4_socket.sin_port = htons(four_port);
        v6_socket.sin6_family = AF_INET6;
        v6_socket.sin6_addr = v6;
        v6_socket.sin6_port = htons(six_port);
    }
    // The tests unpack these members with structured bindings, which go by declaration order and
    // name each member, so adding or moving one means changing the bindings too. The empty braces
    // zero what the constructor doesn't set, such as the flow information.
    in_addr v4{};
    in6_addr v6{};
    sockaddr_in v4_socket{};
    sockaddr_in6 v6_socket{};
};

TEST(IPAddressStorage, SocketAddressesWithPortsThenZeros)
{
    const struct {
        const char *text;
        uint16_t family;
        uint16_t port;
        // 16 and 28 are the sizes of sockaddr_in and sockaddr_in6, the length a socket call needs,
        // not the 128 bytes of the storage.
        socklen_t length;
    } rows[] = {
        {"192.0.2.7", AF_INET, 8080, 16},
        {"255.255.255.255", AF_INET, 65535, 16},
        {"2001:db8::5", AF_INET6, 443, 28},
        {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", AF_INET6, 1, 28},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.text);
        const QXIPAddress address(row.text, row.port);
        // The rows with all address bits set show a field that is cut short or misplaced, and the
        // zeros after the address show bytes that were never cleared.
        EXPECT_EQ(storage_of(address), socket_address_bytes(row.family, row.port, row.text));
        EXPECT_EQ(address.GetBinaryAddressLength(), row.length);
        EXPECT_EQ(address.GetBinaryAddress(), reinterpret_cast<const sockaddr *>(&address.storage));
        EXPECT_EQ(address.GetFamily(), row.family);
        EXPECT_EQ(address.GetPort(), row.port);
        EXPECT_TRUE(address.HasPortQ());
    }
}

TEST(IPAddressStorage, EmptyAddressIsAllZeroWithoutLength)
{
    const QXIPAddress address;
    EXPECT_EQ(storage_of(address), std::vector<unsigned char>(128, 0));
    EXPECT_EQ(address.GetBinaryAddressLength(), 0u);
    EXPECT_EQ(address.GetPort(), 0);
    EXPECT_FALSE(address.HasPortQ());
    EXPECT_FALSE(address.IPV4Q());
    EXPECT_FALSE(address.IPV6Q());
}

TEST(IPAddressStorage, EqualityIgnoresPortFlowScopeAndNames)
{
    sockaddr_in6 plain{};
    plain.sin6_family = AF_INET6;
    ASSERT_EQ(inet_pton(AF_INET6, "fe80::1", &plain.sin6_addr), 1);
    sockaddr_in6 decorated = plain;
    decorated.sin6_port = htons(99);
    decorated.sin6_flowinfo = htonl(0x12345);
    decorated.sin6_scope_id = 3;
    QXIPAddress a(&plain), b(&decorated);
    b.AddInterfaceQualifier("eth0");
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a != b);
    // The port was kept, so the equality above passes over it rather than losing it.
    EXPECT_EQ(b.GetPort(), 99);

    QXIPAddress four("10.0.0.1", static_cast<unsigned short>(1)), other_port("10.0.0.1", static_cast<unsigned short>(2));
    EXPECT_TRUE(four == other_port);
    EXPECT_TRUE(QXIPAddress() == QXIPAddress());
    EXPECT_FALSE(from_bytes("10.0.0.1") == from_bytes("10.0.0.2"));
    // The address bytes of :: are all zero like those of an empty address, so only the family,
    // AF_INET6 against 0, tells the two apart. The next line does the same for two real families.
    EXPECT_FALSE(from_bytes("::") == QXIPAddress());
    EXPECT_FALSE(from_bytes("0.0.0.0") == from_bytes("::"));
    // Other families compare by family alone.
    QXIPAddress unix_a, unix_b;
    unix_a.storage.ss_family = unix_b.storage.ss_family = AF_UNIX;
    // Byte 5 lies behind the 2-byte family, so the two storages really differ while the comparison
    // still holds.
    reinterpret_cast<unsigned char *>(&unix_b.storage)[5] = 7;
    EXPECT_TRUE(unix_a == unix_b);
}

TEST(IPAddressStorage, EveryComparisonAndAssignmentForm)
{
    const BinarySources sources("10.1.2.3", 5, "2001:db8::7", 0);
    const auto &[v4, v6, v4_socket, v6_socket] = sources;
    const std::string v4_text = "10.1.2.3";

    QXIPAddress four = from_bytes("10.1.2.3"), six = from_bytes("2001:db8::7");
    const QXIPAddress &const_four = four;
    EXPECT_TRUE(four == &v4);
    EXPECT_TRUE(six == &v6);
    EXPECT_TRUE(four == &v4_socket);
    EXPECT_TRUE(six == &v6_socket);
    EXPECT_TRUE(four == "10.1.2.3");
    EXPECT_TRUE(four == v4_text);
    EXPECT_FALSE(four != &v4);
    EXPECT_TRUE(four != &v6);
    EXPECT_TRUE(six != &v4_socket);
    EXPECT_TRUE(four != "10.1.2.4");
    EXPECT_FALSE(four != v4_text);
    EXPECT_TRUE(const_four == four);
    EXPECT_TRUE(four == const_four);
    // The qualified call finds operators declared in the namespace, not members, so these two must
    // exist there as free functions.
    EXPECT_TRUE(QXNetwork::operator==(four, four));
    EXPECT_TRUE(QXNetwork::operator!=(four, six));

    QXIPAddress target;
    target = &v6;
    EXPECT_TRUE(target == six);
    // A bare in6_addr has no text, so the presentation name has to be made from its bytes.
    EXPECT_EQ(target.GetPresentationName(), "2001:db8::7");
    target = &v4_socket;
    EXPECT_TRUE(target == four);
    EXPECT_EQ(target.GetPort(), 5);
    target = &v6_socket;
    EXPECT_TRUE(target == six);
    target = &v4;
    EXPECT_TRUE(target == four);
    EXPECT_EQ(target.GetPort(), 0);
    target = "::1";
    EXPECT_EQ(target.GetPresentationName(), "::1");
    target = v4_text;
    EXPECT_TRUE(target == four);
    EXPECT_EQ(target.GetPresentationName(), v4_text);
}

// One row of the constructor table: the address made, and what it holds.
struct ConstructorRow {
    const char *label;
    // Called inside the loop, so the constructor runs under the row's trace. Most lambdas in the
    // table capture locals of the test by reference and must not outlive it.
    std::function<QXIPAddress()> make;
    int family;
    const char *presentation; // null: none
    unsigned short port;
};

TEST(IPAddressConstruction, EveryRowInBothTextForms)
{
    const BinarySources sources("10.1.2.1", 21, "fe80::1", 22);
    const auto &[v4, v6, v4_socket, v6_socket] = sources;
    // A family other than IPv4 and IPv6 is expected to leave the address empty, with family 0 and
    // not AF_UNIX.
    sockaddr unix_socket{};
    unix_socket.sa_family = AF_UNIX;
    const std::string host = "192.0.2.1", six_host = "::1", port = "80";

    // A null pointer to a typed address gives an empty address, unlike the constructor with a
    // length, which throws. The casts on nullptr pick one overload, since a bare nullptr would fit
    // several.
    const ConstructorRow rows[] = {
        {"none", [] { return QXIPAddress(); }, 0, nullptr, 0},
        {"4 bytes", [&] { return QXIPAddress(4, &v4); }, AF_INET, "10.1.2.1", 0},
        {"16 bytes", [&] { return QXIPAddress(16, &v6); }, AF_INET6, "fe80::1", 0},
        {"in_addr", [&] { return QXIPAddress(&v4); }, AF_INET, "10.1.2.1", 0},
        {"null in_addr", [] { return QXIPAddress(static_cast<const in_addr *>(nullptr)); }, 0, nullptr, 0},
        {"in6_addr", [&] { return QXIPAddress(&v6); }, AF_INET6, "fe80::1", 0},
        {"null in6_addr", [] { return QXIPAddress(static_cast<const in6_addr *>(nullptr)); }, 0, nullptr, 0},
        {"sockaddr_in", [&] { return QXIPAddress(&v4_socket); }, AF_INET, "10.1.2.1", 21},
        {"null sockaddr_in", [] { return QXIPAddress(static_cast<const sockaddr_in *>(nullptr)); }, 0, nullptr, 0},
        {"sockaddr_in6", [&] { return QXIPAddress(&v6_socket); }, AF_INET6, "fe80::1", 22},
        {"null sockaddr_in6", [] { return QXIPAddress(static_cast<const sockaddr_in6 *>(nullptr)); }, 0, nullptr, 0},
        {"sockaddr of IPv4", [&] { return QXIPAddress(reinterpret_cast<const sockaddr *>(&v4_socket)); }, AF_INET,
         "10.1.2.1", 21},
        {"sockaddr of IPv6", [&] { return QXIPAddress(reinterpret_cast<const sockaddr *>(&v6_socket)); }, AF_INET6,
         "fe80::1", 22},
        {"sockaddr of AF_UNIX", [&] { return QXIPAddress(&unix_socket); }, 0, nullptr, 0},
        {"null sockaddr", [] { return QXIPAddress(static_cast<const sockaddr *>(nullptr)); }, 0, nullptr, 0},
        {"host C string", [] { return QXIPAddress("192.0.2.1"); }, AF_INET, "192.0.2.1", 0},
        {"host string", [&] { return QXIPAddress(host); }, AF_INET, "192.0.2.1", 0},
        {"host C string, port", [] { return QXIPAddress("192.0.2.1", static_cast<unsigned short>(7)); }, AF_INET,
         "192.0.2.1", 7},
        {"host string, port", [&] { return QXIPAddress(host, static_cast<unsigned short>(7)); }, AF_INET, "192.0.2.1",
         7},
        {"host C string, port text", [] { return QXIPAddress("192.0.2.1", "80"); }, AF_INET, "192.0.2.1", 80},
        {"host string, port text", [&] { return QXIPAddress(host, port); }, AF_INET, "192.0.2.1", 80},
        {"host C string, protocol", [] { return QXIPAddress("::1", QXIPV6Protocol); }, AF_INET6, "::1", 0},
        {"host string, protocol", [&] { return QXIPAddress(six_host, QXIPV6Protocol); }, AF_INET6, "::1", 0},
        {"host C string, port, protocol",
         [] { return QXIPAddress("::1", static_cast<unsigned short>(9), QXIPV6Protocol); }, AF_INET6, "::1", 9},
        {"host string, port, protocol",
         [&] { return QXIPAddress(six_host, static_cast<unsigned short>(9), QXIPV6Protocol); }, AF_INET6, "::1", 9},
        {"host C string, port text, protocol", [] { return QXIPAddress("192.0.2.1", "81", QXIPV4Protocol); },
         AF_INET, "192.0.2.1", 81},
        {"host string, port text, protocol", [&] { return QXIPAddress(host, port, QXIPV4Protocol); }, AF_INET,
         "192.0.2.1", 80},
        // A host text stays as the caller wrote it.
        {"host text kept as written", [] { return QXIPAddress("0x7f.1"); }, AF_INET, "0x7f.1", 0},
    };
    for (const ConstructorRow &row : rows) {
        SCOPED_TRACE(row.label);
        const QXIPAddress address = row.make();
        EXPECT_EQ(address.GetFamily(), row.family);
        EXPECT_EQ(address.HasPresentationNameQ(), row.presentation != nullptr);
        if (row.presentation && address.HasPresentationNameQ()) {
            EXPECT_EQ(address.GetPresentationName(), row.presentation);
        }
        EXPECT_EQ(address.GetPort(), row.port);
        EXPECT_FALSE(address.HasDomainNameQ());
    }
}

TEST(IPAddressConstruction, BytesWithoutPointerOrWithAWrongLengthAreRefused)
{
    const unsigned char bytes[16] = {};
    const char *null_message = "QXIPAddress constructor cannot have a NULL address argument.";
    const char *length_message = "QXIPAddress must have either a sizeof(struct sockaddr_in) byte or "
                                 "sizeof(struct sockaddr_in6) byte address length.";
    // The pointer is checked first, whatever the length.
    expect_thrown<QXExceptions::QXBadArgumentException>(null_message, [] { QXIPAddress(4, nullptr); });
    expect_thrown<QXExceptions::QXBadArgumentException>(null_message, [] { QXIPAddress(5, nullptr); });
    // 3, 5, 15 and 17 stand right beside the accepted lengths 4 and 16. 17 and 128 are longer than
    // the array, so the length must be refused before any byte is read.
    for (int length : {-1, 0, 3, 5, 15, 17, 128}) {
        SCOPED_TRACE(length);
        expect_thrown<QXExceptions::QXBadArgumentException>(length_message, [&] { QXIPAddress(length, bytes); });
    }
}

TEST(IPAddressPort, TextPortsTakeTheLeadingDecimalNumber)
{
    // Blanks may come before the number, a sign may not. The leading zero of 065535 makes it
    // neither octal nor too long. 99999999999999999999 is more than 64 bits hold, so an overflow
    // must end in 0 and not wrap round to some port.
    const struct {
        const char *text;
        unsigned short port;
    } rows[] = {
        {"80", 80},        {"  443", 443},  {"\t\n7", 7},   {"8080 and more", 8080}, {"12ab", 12},
        {"0", 0},          {"65535", 65535}, {"065535", 65535},
        // No decimal number from 0 to 65535 at the start: port 0.
        {"65536", 0},      {"99999999999999999999", 0}, {"-1", 0}, {"+5", 0}, {"abc", 0}, {"", 0}, {"   ", 0},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(std::string("\"") + row.text + "\"");
        // Starting from port 1234 shows that a refused text sets the port to 0 and doesn't leave
        // the old one.
        QXIPAddress address("192.0.2.1", static_cast<unsigned short>(1234));
        address.AddPort(std::string(row.text));
        EXPECT_EQ(address.GetPort(), row.port);
        // Port 0 counts as no port, so the text 0 and a refused text end alike.
        EXPECT_EQ(address.HasPortQ(), row.port != 0);
        QXIPAddress six = from_bytes("::1");
        six.AddPort(std::string(row.text));
        EXPECT_EQ(six.GetPort(), row.port);
    }
}

TEST(IPAddressPort, OtherFamiliesHaveNoPort)
{
    QXIPAddress address;
    address.AddPort(static_cast<unsigned short>(80));
    address.AddPort(std::string("81"));
    EXPECT_EQ(address.GetPort(), 0);
    EXPECT_FALSE(address.HasPortQ());
    EXPECT_EQ(storage_of(address), std::vector<unsigned char>(128, 0));
}

TEST(IPAddressCopies, CopiesOwnTheirNames)
{
    QXIPAddress original("192.0.2.1", static_cast<unsigned short>(53));
    original.domain_name = std::make_unique<std::string>("host.example.test");
    QXIPAddress copy(original);
    EXPECT_TRUE(copy == original);
    EXPECT_EQ(copy.GetPort(), 53);
    EXPECT_EQ(copy.GetDomainName(), "host.example.test");
    EXPECT_EQ(copy.GetPresentationName(), "192.0.2.1");
    EXPECT_NE(copy.domain_name.get(), original.domain_name.get());
    EXPECT_NE(copy.presentation_name.get(), original.presentation_name.get());

    // The target starts as IPv6, whose address reaches to byte 23, while an IPv4 address ends at
    // byte 7. If assignment copied just the IPv4 part, the 1 that ends fe80::1 would stay in byte
    // 23 and the storage comparison would fail.
    QXIPAddress assigned = from_bytes("fe80::1");
    assigned = original;
    EXPECT_EQ(assigned.GetDomainName(), "host.example.test");
    EXPECT_EQ(storage_of(assigned), storage_of(original));
    original.domain_name.reset();
    original.presentation_name.reset();
    EXPECT_EQ(assigned.GetDomainName(), "host.example.test");
    EXPECT_EQ(assigned.GetPresentationName(), "192.0.2.1");

    // An address without names makes the target's names go.
    assigned = QXIPAddress();
    EXPECT_FALSE(assigned.HasDomainNameQ());
    EXPECT_FALSE(assigned.HasPresentationNameQ());
}

TEST(IPAddressCopies, SelfAssignmentKeepsEverything)
{
    QXIPAddress address("192.0.2.1", static_cast<unsigned short>(53));
    address.domain_name = std::make_unique<std::string>("host.example.test");
    const std::vector<unsigned char> before = storage_of(address);
    QXIPAddress &same = address;
    // Both sides are one object here. An assignment that released its own names before copying the
    // source's would have nothing left to copy.
    address = same;
    EXPECT_EQ(storage_of(address), before);
    EXPECT_EQ(address.GetDomainName(), "host.example.test");
    EXPECT_EQ(address.GetPresentationName(), "192.0.2.1");
}

} // namespace
