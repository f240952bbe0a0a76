/*
 * Feeds prepared netlink datagrams to the interface container through a fake kernel's socket, then
 * checks the table it parses, the exceptions it raises and the requests it sends. Replies are
 * queued before the call that reads them, so they must already carry the sequence number that the
 * container will expect. Tests that call GetResponse directly use the container's starting number.
 * Tests of LoadAddresses number their replies from one above it, because sending a request raises
 * the number first and one load sends two requests, for links and then for addresses.
 */
#include "interfaces.h"
#include "netlink_fixtures.h"
#include "net/exceptions.h"
#include "runtime/expect_thrown.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

using nettest::Bytes;
using nettest::done;
using nettest::FakeKernel;
using nettest::join;
using nettest::kernel_address;
using nettest::named_link;
using QXNetwork::QXLinuxInterfaceContainer;
using runtimetest::expect_thrown;

namespace {

// Replies must carry this port to be counted; port + 1 stands for a message meant for another
// socket.
constexpr uint32_t port = FakeKernel::port_id;
constexpr uint32_t sequence = 1000;

using Response = std::unique_ptr<QXLinuxInterfaceContainer::ResponseTable>;

// Starts from a known sequence number, so that matching replies can be built before any request is
// made.
struct Container : QXLinuxInterfaceContainer {
    Container() { netlink_sequence = sequence; }
};

// Index -> the names (links) or addresses of its messages, in order.
std::map<int, std::vector<std::string>> contents(const QXLinuxInterfaceContainer::ResponseTable &table)
{
    // An entry appears only when a message is stored under its index, so an index whose list holds
    // no messages is absent from the result.
    std::map<int, std::vector<std::string>> found;
    for (auto it = table.begin(); it != table.end(); it++)
        for (const auto *n = it.GetValue().head; n && !n->is_end; n = n->next) {
            // GetAddress reports the byte count here: 4 selects IPv4 text, another count is
            // printed as IPv6.
            int32_t length = 0;
            const unsigned char *bytes = n->value.GetAddress(&length);
            // An IPv6 text needs at most 46 bytes with its terminator, so 64 is enough. Without
            // address bytes the text stays empty.
            char text[64] = "";
            if (bytes)
                inet_ntop(length == 4 ? AF_INET : AF_INET6, bytes, text, sizeof text);
            found[it.GetKey()].push_back(n->value.GetType() == QXNetwork::NLMsgHdr::LinkType ? n->value.GetName()
                                                                                             : text);
        }
    return found;
}

// Of the eight messages in two datagrams, three are kept. Sequence 999 and 1001 and the foreign
// port are skipped without ending the read, which goes on into the second datagram until the
// matching done message. The link "late0" has the right numbers but comes after done, so it is
// left out.
TEST(NetlinkResponse, OnlyTheKernelsRepliesToThisRequestCount)
{
    Container container;
    FakeKernel kernel;
    kernel.reply(join({named_link(sequence - 1, port, 1, "old0"), named_link(sequence, port + 1, 2, "other0"),
                       named_link(sequence, port, 3, "eth0"), kernel_address(sequence, port, 3, "10.0.0.1"),
                       kernel_address(sequence, port, 3, "10.0.0.2")}));
    kernel.reply(join({kernel_address(sequence + 1, port, 4, "10.0.0.4"), done(sequence, port),
                       named_link(sequence, port, 5, "late0")}));
    const Response response(container.GetResponse(kernel.socket));
    const std::map<int, std::vector<std::string>> expected{{3, {"eth0", "10.0.0.1", "10.0.0.2"}}};
    EXPECT_EQ(contents(*response), expected);
    EXPECT_TRUE(kernel.request().empty()) << "nothing sent";
}

// A header of 16 bytes and an nlmsgerr of 20 make 36. At 36 and 40 the negated error comes back as
// a positive code, so -EACCES gives EACCES; at 35 and 20 the message is too short and the code is
// EPROTO, whatever error it carries.
TEST(NetlinkResponse, ErrorRepliesRaiseTheKernelsErrorNumber)
{
    const struct {
        int32_t error;
        size_t length;
        uint32_t code;
    } cases[] = {{-1, 36, 1}, {-EACCES, 36, EACCES}, {-EBUSY, 40, EBUSY}, {-1, 35, EPROTO}, {-1, 20, EPROTO}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.length);
        Container container;
        FakeKernel kernel;
        // A valid link comes first, which shows that an error ends the call with an exception and
        // not with the part already parsed.
        kernel.reply(join({named_link(sequence, port, 1, "eth0"), nettest::error_reply(sequence, port, c.error, c.length)}));
        try {
            container.GetResponse(kernel.socket);
            ADD_FAILURE() << "nothing thrown";
        } catch (const QXExceptions::QXOSAPIException &e) {
            EXPECT_EQ(e.message, "Linux kernel netlink NLMSG_ERROR.");
            EXPECT_EQ(e.code, c.code);
            EXPECT_EQ(errno, static_cast<int>(c.code));
        }
    }
    // Another request's error is not this one's.
    Container container;
    FakeKernel kernel;
    kernel.reply(join({nettest::error_reply(sequence + 5, port, -1), done(sequence, port)}));
    // The temporary Response owns the table until the end of the full expression, so the table is
    // still alive while contents copies from it.
    EXPECT_TRUE(contents(*Response(container.GetResponse(kernel.socket))).empty());
}

TEST(NetlinkResponse, ADatagramLargerThanTheBufferIsReadWhole)
{
    Container container;
    FakeKernel kernel;
    Bytes large;
    constexpr int links = 800;
    for (int index = 1; index <= links; ++index) {
        const Bytes one = named_link(sequence, port, index, ("if" + std::to_string(index)).c_str());
        large.insert(large.end(), one.begin(), one.end());
    }
    // Guards the premise of the test: 800 links must exceed 32768 bytes, which takes an average of
    // at least 41 bytes a message.
    ASSERT_GT(large.size(), 16384u * 2);
    kernel.reply(large);
    kernel.reply(done(sequence, port));
    const auto found = contents(*Response(container.GetResponse(kernel.socket)));
    EXPECT_EQ(found.size(), static_cast<size_t>(links));
    // The last link proves that the end of the datagram was parsed. Using at() makes a missing
    // index throw instead of creating an empty entry.
    EXPECT_EQ(found.at(links), std::vector<std::string>{"if800"});
}

TEST(NetlinkResponse, BytesThatFormNoMessageAreRefused)
{
    Bytes tail = named_link(sequence, port, 1, "eth0");
    // Twelve bytes are fewer than the 16 of a message header, so they cannot be read as another
    // message.
    tail.resize(tail.size() + 12, 0);
    Bytes long_claim = named_link(sequence, port, 1, "eth0");
    // Byte 0 is the low byte of the message length on a little-endian machine. The claim is 4
    // bytes more than the datagram holds, and fits this byte only while the sum stays below 256.
    long_claim[0] = static_cast<unsigned char>(long_claim.size() + 4);
    Bytes short_claim = named_link(sequence, port, 1, "eth0");
    // One less than the 16 bytes of the header itself.
    short_claim[0] = 15;
    const struct {
        const char *what;
        Bytes datagram;
    } cases[] = {{"12 bytes after the last message", tail},
                 {"a length past the datagram", long_claim},
                 {"a length below the header", short_claim}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Container container;
        FakeKernel kernel;
        kernel.reply(c.datagram);
        expect_thrown<QXExceptions::QXObjectSizeException>("Msg set from Kernel contains extra bytes.",
                                                           [&] { container.GetResponse(kernel.socket); });
    }
    Container container;
    FakeKernel kernel;
    // A datagram of no bytes makes the read return 0, which is reported as the end of the file and
    // not as a malformed message.
    kernel.reply(Bytes{});
    expect_thrown<QXExceptions::QXEndOfFileException>("Read EOF while getting Kernel response.",
                                                      [&] { container.GetResponse(kernel.socket); });
}

// The four replies of a load of both versions, to requests sequence + 1 to
// sequence + 4: index 1 "lo", 2 "eth0" with two IPv4 and one IPv6 address,
// 3 "eth1" without addresses, and addresses of an index 9 without a link.
void reply_to_a_load(const FakeKernel &kernel)
{
    kernel.reply(join({named_link(sequence + 1, port, 1, "lo"), named_link(sequence + 1, port, 2, "eth0"),
                       named_link(sequence + 1, port, 3, "eth1"), done(sequence + 1, port)}));
    kernel.reply(join({kernel_address(sequence + 2, port, 1, "127.0.0.1"),
                       kernel_address(sequence + 2, port, 2, "192.168.1.5"),
                       kernel_address(sequence + 2, port, 2, "192.168.1.6"),
                       kernel_address(sequence + 2, port, 9, "10.9.9.9"), done(sequence + 2, port)}));
    kernel.reply(join({named_link(sequence + 3, port, 1, "lo"), named_link(sequence + 3, port, 2, "eth0"),
                       done(sequence + 3, port)}));
    kernel.reply(join({kernel_address(sequence + 4, port, 1, "::1"), kernel_address(sequence + 4, port, 2, "fe80::5"),
                       done(sequence + 4, port)}));
}

// Replies to both loads are queued at once; each dump stops at its own done message and leaves the
// next datagram for the following request. Addresses are matched to links by index, so "eth1"
// without addresses and the addresses of index 9 without a link both stay out of the container.
TEST(NetlinkLoad, TwoDumpsPerVersionFillTheContainer)
{
    Container container;
    FakeKernel kernel;
    reply_to_a_load(kernel);
    EXPECT_TRUE(container.LoadAddresses(kernel.socket, AF_INET));
    EXPECT_TRUE(container.LoadAddresses(kernel.socket, AF_INET6));
    EXPECT_EQ(container.netlink_sequence, sequence + 4);

    // The requests, byte for byte.
    for (uint32_t request = 1; request <= 4; ++request) {
        SCOPED_TRACE(request);
        // Fields follow the order of nlmsghdr: length, type, flags, sequence and port, 16 bytes in
        // all. The family byte makes 17, and three zero bytes fill the message up to the 20 it
        // claims.
        Bytes expected;
        nettest::put<uint32_t>(expected, 20);
        // Odd requests ask for links and even ones for addresses; requests 1 and 2 belong to the
        // IPv4 load, 3 and 4 to the IPv6 load.
        nettest::put<uint16_t>(expected, request % 2 ? RTM_GETLINK : RTM_GETADDR);
        nettest::put<uint16_t>(expected, 0x301);
        nettest::put<uint32_t>(expected, sequence + request);
        nettest::put<uint32_t>(expected, 0);
        expected.push_back(request <= 2 ? AF_INET : AF_INET6);
        expected.resize(20, 0);
        EXPECT_EQ(kernel.request(), expected);
    }
    EXPECT_TRUE(kernel.request().empty());

    EXPECT_EQ(nettest::texts_of(container.GetInterfaceNames()).size(), 2u) << "eth1 has no address";
    // Addresses come back in the reverse of their arrival: .5 and .6 from the first load, then
    // fe80::5 from the second, which ends up in front.
    EXPECT_EQ(nettest::addresses_of(container.GetInterface("eth0")),
              (std::vector<std::string>{"fe80::5", "192.168.1.6", "192.168.1.5"}));
    EXPECT_EQ(nettest::addresses_of(container.GetInterface("lo")), (std::vector<std::string>{"::1", "127.0.0.1"}));
    EXPECT_STREQ(container.GetInterfaceFromHostname("192.168.1.6"), "eth0");
    EXPECT_EQ(container.GetInterfaceFromAddress(nettest::from_bytes("::1")), "lo");
    EXPECT_FALSE(container.HasInterfaceQ("eth1"));
}

TEST(NetlinkResponse, ARequestThatCannotBeSentFailsInsteadOfWaiting)
{
    Container container;
    FakeKernel kernel;
    close(kernel.kernel);
    // With -1 in place of the closed number, a later close of this member cannot hit a descriptor
    // that has reused it.
    kernel.kernel = -1;
    try {
        container.SendRequest(kernel.socket, AF_INET, RTM_GETLINK);
        ADD_FAILURE() << "nothing thrown";
    } catch (const QXNetwork::QXNetworkAPIException &e) {
        EXPECT_EQ(e.message, "Sendmsg error.");
        EXPECT_NE(e.code, 0u);
    }
    // The number is used up even though sending failed, so a later request gets a new one.
    EXPECT_EQ(container.netlink_sequence, sequence + 1);
}

TEST(NetlinkLoad, ALinkListedTwiceEndsTheLoad)
{
    Container container;
    FakeKernel kernel;
    kernel.reply(join({named_link(sequence + 1, port, 2, "eth0"), named_link(sequence + 1, port, 2, "eth0"),
                       done(sequence + 1, port)}));
    // With the address reply queued as well, the exception comes from the repeated index 2 and not
    // from a reply that is absent.
    kernel.reply(join({kernel_address(sequence + 2, port, 2, "10.0.0.2"), done(sequence + 2, port)}));
    expect_thrown<QXNetwork::QXInterfaceNotFoundException>("NLMsgHdr list did not contain any interfaces.",
                                                           [&] { container.LoadAddresses(kernel.socket, AF_INET); });
}

// Every bit of a valid address dump flipped, and every truncation of it:
// each load ends with a result or one of the parser's exceptions, and
// never reads past the datagram (the sanitizer build checks).
TEST(NetlinkLoad, FlippedAndTruncatedRepliesEndInAResultOrAnException)
{
    const Bytes links = join({named_link(sequence + 1, port, 1, "lo"), named_link(sequence + 1, port, 2, "eth0"),
                              done(sequence + 1, port)});
    const Bytes addresses = join({kernel_address(sequence + 2, port, 1, "127.0.0.1"),
                                  kernel_address(sequence + 2, port, 2, "fe80::5"), done(sequence + 2, port)});
    int results = 0, exceptions = 0;
    // A new container and kernel for each load restart the numbering at 1000 and keep unread
    // datagrams from reaching the next load.
    const auto load = [&](const Bytes &link_reply, const Bytes &address_reply) {
        Container container;
        FakeKernel kernel;
        kernel.reply(link_reply);
        kernel.reply(done(sequence + 1, port)); // ends a walk the damage kept going
        kernel.reply(address_reply);
        kernel.reply(done(sequence + 2, port));
        try {
            container.LoadAddresses(kernel.socket, AF_INET);
            ++results;
        } catch (const QXExceptions::QXException &) {
            ++exceptions;
        }
    };
    for (const Bytes *target : {&links, &addresses}) {
        for (size_t bit = 0; bit < target->size() * 8; ++bit) {
            Bytes flipped = *target;
            // Bit 13, for example, is in byte 1 under the mask 32.
            flipped[bit / 8] ^= static_cast<unsigned char>(1u << (bit % 8));
            load(target == &links ? flipped : links, target == &addresses ? flipped : addresses);
        }
        // Lengths 0 and the full size are left out: the first is an empty datagram, the second no
        // truncation.
        for (size_t length = 1; length < target->size(); ++length) {
            const Bytes cut(target->begin(), target->begin() + static_cast<long>(length));
            load(target == &links ? cut : links, target == &addresses ? cut : addresses);
        }
    }
    // Both outcomes must occur, or the loops could pass with each load ending in the same way.
    EXPECT_GT(results, 0);
    EXPECT_GT(exceptions, 0);
}

} // namespace
