// A netlink socket address in the address storage: family AF_NETLINK, the
// port id ("nl_pid") and the multicast group mask ("nl_groups"); the kernel
// is port id 0.
#ifndef VELOTRIX_NET_NETLINK_ADDRESS_H
#define VELOTRIX_NET_NETLINK_ADDRESS_H

#include "net/address.h"

#include <cstdint>
#include <ostream>

namespace QXNetwork {

class QXNetlinkAddress : public QXAddress {
public:
    QXNetlinkAddress(uint32_t port_id, uint32_t groups);
    ~QXNetlinkAddress() noexcept(false) override;

    uint32_t GetPid() const;
    // The 12 bytes of the netlink address structure.
    socklen_t GetBinaryAddressLength() const override;

    // The virtual form prints the storage as every address does; this one
    // "<QXNetlinkAddress><nl_pid>", the port id, "</nl_pid><nl_groups>", the
    // group mask, "</nl_groups></QXNetlinkAddress>", in decimal.
    using QXAddress::WriteAddress;
    std::ostream &WriteAddress(std::ostream &stream);
};

} // namespace QXNetwork

#endif
