/*
 * Checks how a kernel message becomes an NLMsgHdr: which type, index, name and address come out,
 * which malformed lengths are refused, and how copies behave. The nettest helpers build the
 * messages byte by byte, parse hands over a pointer to the first byte, and address_of turns the
 * address found into text to compare. No socket is opened. The last test covers the layout and
 * printing of QXNetlinkAddress.
 */
#include "netlink_fixtures.h"
#include "net/netlink_address.h"
#include "net/netlink_message.h"
#include "runtime/expect_thrown.h"

#include <gtest/gtest.h>

#include <sstream>

using nettest::attribute;
using nettest::Bytes;
using nettest::ip;
using nettest::join;
using nettest::text;
using QXNetwork::NLMsgHdr;
using runtimetest::expect_thrown;

namespace {

// Only the pointer goes over, so the end of the message is known from the length in its own
// header. The vector must hold at least that many bytes.
NLMsgHdr parse(const Bytes &bytes) { return NLMsgHdr(reinterpret_cast<const nlmsghdr *>(bytes.data())); }

std::string address_of(const NLMsgHdr &header)
{
    // -1 shows whether GetAddress sets the length even when it returns null: the tests expect
    // none/0, and an untouched length would give none/-1.
    int32_t length = -1;
    const unsigned char *bytes = header.GetAddress(&length);
    if (!bytes)
        return "none/" + std::to_string(length);
    char text[64];
    inet_ntop(length == 4 ? AF_INET : AF_INET6, bytes, text, sizeof text);
    return text;
}

TEST(NetlinkMessage, LinkMessageGivesIndexAndName)
{
    const Bytes bytes = nettest::named_link(7, 99, 3, "eth0");
    const NLMsgHdr header = parse(bytes);
    EXPECT_EQ(header.GetType(), NLMsgHdr::LinkType);
    EXPECT_EQ(header.GetIndex(), 3);
    EXPECT_STREQ(header.GetName(), "eth0");
    EXPECT_EQ(header.GetFamily(), 0);
    EXPECT_EQ(address_of(header), "none/0");
    ASSERT_NE(header.GetHeader(), nullptr);
    EXPECT_EQ(std::memcmp(header.GetHeader(), bytes.data(), bytes.size()), 0);
    EXPECT_NE(static_cast<const void *>(header.GetHeader()), bytes.data()) << "a copy";

    // eth0 without its NUL fills an attribute of 8 bytes with no padding, and the next attribute's
    // length byte follows at once. Reading up to a NUL would run into it, so the attribute length
    // has to end the name.
    const struct {
        const char *what;
        Bytes attributes;
        const char *name;
    } names[] = {
        {"no name attribute", attribute(IFLA_MTU, {0, 5, 0, 0}), ""},
        {"a name without NUL ends with its attribute",
         join({attribute(IFLA_IFNAME, text("eth0", false)), attribute(IFLA_QDISC, text("noqueue"))}), "eth0"},
        {"a name of odd length without NUL", join({attribute(IFLA_IFNAME, text("wlan0", false)), attribute(1, {})}),
         "wlan0"},
        {"an empty name attribute", attribute(IFLA_IFNAME, {}), ""},
        {"the later name attribute", join({attribute(IFLA_IFNAME, text("a0")), attribute(IFLA_IFNAME, text("b1"))}),
         "b1"},
        {"a type past the indexed ones is passed over", join({attribute(40, text("x")), attribute(IFLA_IFNAME, text("lo"))}),
         "lo"},
    };
    for (const auto &c : names) {
        SCOPED_TRACE(c.what);
        EXPECT_STREQ(parse(nettest::link_message(1, 1, 9, c.attributes)).GetName(), c.name);
    }
}

TEST(NetlinkMessage, AddressMessagePrefersTheLocalAddress)
{
    const struct {
        const char *what;
        uint8_t family;
        Bytes attributes;
        const char *address;
    } cases[] = {
        {"local and address: local", AF_INET,
         join({attribute(IFA_ADDRESS, ip("10.0.0.9")), attribute(IFA_LOCAL, ip("10.0.0.1"))}), "10.0.0.1"},
        {"local first", AF_INET, join({attribute(IFA_LOCAL, ip("10.0.0.1")), attribute(IFA_ADDRESS, ip("10.0.0.9"))}),
         "10.0.0.1"},
        {"address only", AF_INET6, join({attribute(IFA_ADDRESS, ip("fe80::1")), attribute(IFA_FLAGS, {0x80, 0, 0, 0})}),
         "fe80::1"},
        {"neither", AF_INET6, attribute(IFA_LABEL, text("eth0")), "none/0"},
        {"no attributes", AF_INET, {}, "none/0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The message bytes are a temporary that is gone after this line, so the getters below
        // rely on the header's own copy.
        const NLMsgHdr header = parse(nettest::address_message(1, 1, c.family, 4, c.attributes));
        EXPECT_EQ(header.GetType(), NLMsgHdr::AddressType);
        EXPECT_EQ(header.GetIndex(), 4);
        EXPECT_EQ(header.GetFamily(), c.family);
        // IFA_LABEL and IFLA_IFNAME are both type 3, yet the label in one of the rows must not
        // come out as a link name.
        EXPECT_STREQ(header.GetName(), "");
        EXPECT_EQ(address_of(header), c.address);
    }
    // Any type but a link's is read as an address message.
    const NLMsgHdr other = parse(nettest::message(RTM_NEWROUTE, 1, 1, Bytes(8, 0)));
    EXPECT_EQ(other.GetType(), NLMsgHdr::AddressType);
}

TEST(NetlinkMessage, SizesThatDisagreeWithTheHeaderAreRefused)
{
    // The length fields are what the walk hands over; the bytes behind them
    // belong to the message.
    Bytes short_link = nettest::link_message(1, 1, 2, {});
    // A link message without attributes has 32 bytes, 16 of header and 16 of ifinfomsg. Byte 0,
    // the low byte of the length on a little-endian host, has to be set to match the cut.
    short_link.resize(28);
    short_link[0] = 28;
    Bytes short_address = nettest::address_message(1, 1, AF_INET, 2, {});
    short_address.resize(23);
    short_address[0] = 23;
    Bytes three = nettest::address_message(1, 1, AF_INET, 2, attribute(IFA_ADDRESS, ip("10.0.0.1")));
    // Offset 24 is the attribute's length field, behind 16 bytes of header and 8 of ifaddrmsg. 3
    // is less than the 4 bytes of the attribute's own header.
    three[24] = 3;
    Bytes past_end = nettest::link_message(1, 1, 2, attribute(IFLA_IFNAME, text("eth0")));
    past_end[32] = 13; // the attribute claims 13 of the 12 bytes left
    Bytes unaligned = nettest::address_message(1, 1, AF_INET, 2, attribute(IFA_ADDRESS, ip("10.0.0.1")));
    unaligned[24] = 5;
    unaligned[0] = 24 + 6; // a 5-byte attribute padded to 8 in 6 bytes
    Bytes leftover = nettest::link_message(1, 1, 2, attribute(IFLA_IFNAME, text("eth0")));
    leftover.resize(leftover.size() + 2, 0);
    leftover[0] = static_cast<unsigned char>(leftover.size()); // 2 bytes that cannot hold an attribute header

    const struct {
        const char *what;
        const Bytes &bytes;
        const char *message;
    } cases[] = {
        {"link message of 28 bytes", short_link, "Header is smaller than struct ifinfomsg."},
        {"address message of 23 bytes", short_address, "Header is smaller than struct ifaddrmsg."},
        {"attribute length 3", three, "Rattr struct difference."},
        {"attribute past the end", past_end, "Rattr struct difference."},
        {"padding past the end", unaligned, "Rattr struct difference."},
        {"bytes too few for an attribute", leftover, "Rattr struct difference."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        expect_thrown<QXExceptions::QXObjectSizeException>(c.message, [&] { parse(c.bytes); });
    }
    expect_thrown<QXExceptions::QXBadArgumentException>("Constructor argument cannot be NULL.",
                                                        [] { NLMsgHdr header(nullptr); });
}

TEST(NetlinkMessage, AttributeIndexKeepsTheLastOfEachIndexedType)
{
    // The attributes take 8 bytes each with padding, so they start at 0, 8, 16 and 24; the later
    // one of type 1 is at 16.
    const Bytes run = join({attribute(1, {1}), attribute(3, {3, 3}), attribute(1, {9}), attribute(7, {7})});
    const rtattr *table[7];
    // Every entry starts as a non-null pointer, so the nulls expected below must have been written
    // by DecodeRtattr.
    for (auto &entry : table)
        entry = reinterpret_cast<const rtattr *>(&run);
    // 6 is the highest index, which needs a table of 7 entries. The attribute of type 7 would land
    // behind the table and must be passed over.
    QXNetwork::DecodeRtattr(table, 6, reinterpret_cast<const rtattr *>(run.data()), static_cast<int>(run.size()));
    EXPECT_EQ(table[0], nullptr);
    EXPECT_EQ(reinterpret_cast<const unsigned char *>(table[1]), run.data() + 16);
    EXPECT_EQ(reinterpret_cast<const unsigned char *>(table[3]), run.data() + 8);
    for (int type : {2, 4, 5, 6})
        EXPECT_EQ(table[type], nullptr) << type;
    // A zero length is an empty run.
    QXNetwork::DecodeRtattr(table, 6, nullptr, 0);
    // The first call left a pointer here, so an empty run still clears the table.
    EXPECT_EQ(table[1], nullptr);
}

TEST(NetlinkMessage, CopiesAreDeepAndEqualByTheirBytes)
{
    const NLMsgHdr empty;
    EXPECT_EQ(empty.GetIndex(), -1);
    EXPECT_EQ(empty.GetType(), NLMsgHdr::EmptyType);
    EXPECT_EQ(empty.GetHeader(), nullptr);
    EXPECT_TRUE(empty == NLMsgHdr());

    const Bytes bytes = nettest::kernel_address(5, 6, 2, "192.168.1.5");
    const NLMsgHdr header = parse(bytes);
    NLMsgHdr copy(header);
    EXPECT_TRUE(copy == header);
    EXPECT_NE(copy.GetHeader(), header.GetHeader());
    EXPECT_EQ(address_of(copy), "192.168.1.5");
    EXPECT_FALSE(copy == empty);
    EXPECT_FALSE(empty == copy);

    // The target starts with a name and index 9, so either of them kept from the old message would
    // show below.
    NLMsgHdr assigned = parse(nettest::named_link(1, 1, 9, "eth9"));
    assigned = header;
    EXPECT_TRUE(assigned == header);
    EXPECT_EQ(assigned.GetIndex(), 2);
    EXPECT_EQ(assigned.GetFamily(), AF_INET);
    EXPECT_STREQ(assigned.GetName(), "");
    assigned = assigned;
    EXPECT_EQ(address_of(assigned), "192.168.1.5");
    assigned = empty;
    EXPECT_TRUE(assigned == empty);
    EXPECT_EQ(address_of(assigned), "none/0");

    Bytes other = bytes;
    // The last byte belongs to IFA_CACHEINFO, which no getter used here reports, so equality must
    // go by the bytes and not by the parsed values.
    other.back() ^= 1;
    EXPECT_FALSE(parse(other) == header);
}

TEST(NetlinkAddress, PortIdAndGroupsInTheNetlinkLayout)
{
    QXNetwork::QXNetlinkAddress address(4242, 5);
    EXPECT_EQ(address.GetPid(), 4242u);
    EXPECT_EQ(address.GetBinaryAddressLength(), 12u);
    const auto *raw = reinterpret_cast<const sockaddr_nl *>(address.GetBinaryAddress());
    EXPECT_EQ(raw->nl_family, AF_NETLINK);
    EXPECT_EQ(raw->nl_pid, 4242u);
    EXPECT_EQ(raw->nl_groups, 5u);
    std::ostringstream printed;
    address.WriteAddress(printed);
    EXPECT_EQ(printed.str(), "<QXNetlinkAddress><nl_pid>4242</nl_pid><nl_groups>5</nl_groups></QXNetlinkAddress>");
    // As an address it prints its storage.
    std::ostringstream as_address;
    as_address << static_cast<const QXNetwork::QXAddress &>(address);
    // rfind from position 0 can match only at the very start, so the rest of the printed text is
    // left open.
    EXPECT_EQ(as_address.str().rfind("<QXAddress>100", 0), 0u);
}

} // namespace
