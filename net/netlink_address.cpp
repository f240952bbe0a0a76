/*
 * Keeps a kernel netlink address inside the generic address storage, which two file-local helpers
 * view as sockaddr_nl for reading and writing.
 */
#include "net/netlink_address.h"

#include <linux/netlink.h>

namespace QXNetwork {

namespace {

sockaddr_nl &netlink(sockaddr_storage &storage) { return reinterpret_cast<sockaddr_nl &>(storage); }
const sockaddr_nl &netlink(const sockaddr_storage &storage) { return reinterpret_cast<const sockaddr_nl &>(storage); }

} // namespace

static_assert(sizeof(sockaddr_nl) == 12, "the netlink address structure is 12 bytes");

QXNetlinkAddress::QXNetlinkAddress(uint32_t port_id, uint32_t groups)
{
    netlink(storage).nl_family = AF_NETLINK;
    netlink(storage).nl_pid = port_id;
    netlink(storage).nl_groups = groups;
}

QXNetlinkAddress::~QXNetlinkAddress() noexcept(false) {}

uint32_t QXNetlinkAddress::GetPid() const { return netlink(storage).nl_pid; }

// Calls such as bind and sendto take this length, so it is that of sockaddr_nl and not of the
// larger storage.
socklen_t QXNetlinkAddress::GetBinaryAddressLength() const { return sizeof(sockaddr_nl); }

std::ostream &QXNetlinkAddress::WriteAddress(std::ostream &stream)
{
    // std::dec is sticky, so the stream stays in decimal for later output.
    return stream << std::dec << "<QXNetlinkAddress><nl_pid>" << netlink(storage).nl_pid << "</nl_pid><nl_groups>"
                  << netlink(storage).nl_groups << "</nl_groups></QXNetlinkAddress>";
}

} // namespace QXNetwork
