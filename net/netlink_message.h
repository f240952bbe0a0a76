// One kernel message of a link or address dump, parsed, and the index of a
// run of route attributes. The layouts are the kernel's rtnetlink ones:
//
//   offset  link message (RTM_NEWLINK, 16)   address message (RTM_NEWADDR, 20)
//   0       netlink header, 16 bytes: length (32), type (16), flags (16),
//           sequence number (32), port id (32)
//   16      ifinfomsg, 16 bytes:             ifaddrmsg, 8 bytes:
//           family, pad, type (16),          family (8), prefix length (8),
//           index at 20 (32), flags (32),    flags (8), scope (8), index at 20 (32)
//           change mask (32)
//   32/24   route attributes to the end: length (16, header included),
//           type (16), payload; each padded to a multiple of 4
//
// A link message gives the index and the name (attribute IFLA_IFNAME, 3);
// an address message the index, the family and the address (IFA_LOCAL, 2,
// or else IFA_ADDRESS, 1). Every read stays inside the message's length.
#ifndef VELOTRIX_NET_NETLINK_MESSAGE_H
#define VELOTRIX_NET_NETLINK_MESSAGE_H

#include "base/qxobject.h"

#include <cstdint>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <string>

namespace QXNetwork {

class NLMsgHdr : public QXMemoryAllocator::QXObject {
public:
    static constexpr int32_t EmptyType = 0;
    static constexpr int32_t LinkType = 1;
    static constexpr int32_t AddressType = 2;

    // The empty header: no message, index -1.
    NLMsgHdr();
    // Parses the message, as long as its length field says. Failures:
    // QXBadArgumentException "Constructor argument cannot be NULL.";
    // QXObjectSizeException "Header is smaller than struct ifinfomsg." /
    // "Header is smaller than struct ifaddrmsg." / "Rattr struct
    // difference."; QXOutOfMemoryException "Unable to allocate space for
    // nlmsghdr." / "Unable to allocate space for address.".
    explicit NLMsgHdr(const nlmsghdr *message);
    NLMsgHdr(const NLMsgHdr &other);
    NLMsgHdr &operator=(const NLMsgHdr &other);
    ~NLMsgHdr() noexcept(false) override;

    // Neither has a message, or both have and their messages' bytes (as
    // long as the first's length field) are equal.
    bool operator==(const NLMsgHdr &other) const;

    const nlmsghdr *GetHeader() const { return reinterpret_cast<const nlmsghdr *>(message); }
    int32_t GetIndex() const { return index; }
    const char *GetName() const { return name.c_str(); }
    int32_t GetFamily() const { return family; }
    int32_t GetType() const { return type; }
    // The address bytes (null when none) and their count.
    const unsigned char *GetAddress(int32_t *length) const;

private:
    void copy_from(const NLMsgHdr &other);
    void release();

    unsigned char *message = nullptr; // owned copy, through the object hooks
    int32_t index = -1;
    std::string name;                 // link messages
    int32_t family = 0;               // address messages
    unsigned char *address = nullptr; // owned copy of the address payload
    int32_t address_length = 0;
    int32_t type = EmptyType;
};

// Indexes the attributes that start at `first` and fill `length` bytes:
// entries 0 to `max` of the table are set to null, then each attribute of a
// type up to `max` is entered under its type (a later one replaces an
// earlier). The walk stops at an attribute whose length field is below 4 or
// runs past the bytes left; bytes left then, or a header that does not fit,
// throw QXObjectSizeException "Rattr struct difference.".
void DecodeRtattr(const rtattr **table, int max, const rtattr *first, int length);

} // namespace QXNetwork

#endif
