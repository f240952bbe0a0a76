/*
 * Turns one rtnetlink link or address message into an object that owns its bytes. The parsing
 * constructor copies the message by its own length field, reads the fixed record behind the
 * header, has DecodeRtattr index the attributes that follow, and keeps the name or a second copy
 * of the address. Copying an object duplicates both buffers and release frees both. Equality looks
 * at the raw message bytes, not at the parsed fields.
 */
#include "net/netlink_message.h"

#include "runtime/QXExceptions/exceptions.h"

#include <cstring>

namespace QXNetwork {

namespace {

constexpr int header_size = 16;        // struct nlmsghdr
constexpr int link_record_size = 16;   // struct ifinfomsg
constexpr int address_record_size = 8; // struct ifaddrmsg
constexpr int attribute_header_size = 4;
constexpr int link_attribute_max = 11;
constexpr int address_attribute_max = 6;

// Goes through memcpy so that a field can be read at any offset, aligned or not. The caller must
// have checked that the bytes are there.
template <class T>
T read_at(const void *base, size_t offset)
{
    T value;
    std::memcpy(&value, static_cast<const unsigned char *>(base) + offset, sizeof value);
    return value;
}

uint32_t length_field(const void *message) { return read_at<uint32_t>(message, 0); }

// A copy of `size` bytes through the object hooks (at least one byte is
// asked for, so that an empty payload is not taken for a failure).
unsigned char *copy_bytes(const void *bytes, size_t size, const char *failure)
{
    auto *copy = static_cast<unsigned char *>(QXMemoryAllocator::QXObject::alloc(size ? size : 1));
    if (!copy)
        throw QXExceptions::QXOutOfMemoryException(failure);
    std::memcpy(copy, bytes, size);
    return copy;
}

uint16_t attribute_length(const rtattr *attribute) { return read_at<uint16_t>(attribute, 0); }

const unsigned char *payload(const rtattr *attribute)
{
    return reinterpret_cast<const unsigned char *>(attribute) + attribute_header_size;
}

} // namespace

// The table needs max + 1 entries. Its pointers lead into the caller's buffer and are good only as
// long as that buffer lives.
void DecodeRtattr(const rtattr **table, int max, const rtattr *first, int length)
{
    for (int i = 0; i <= max; ++i)
        table[i] = nullptr;
    const unsigned char *at = reinterpret_cast<const unsigned char *>(first);
    while (length >= attribute_header_size) {
        const uint16_t size = read_at<uint16_t>(at, 0);
        // Without the lower bound a size of 0 would give a step of 0, and the loop would never
        // end.
        if (size < attribute_header_size || size > length)
            break;
        const uint16_t type = read_at<uint16_t>(at, 2);
        if (type <= max)
            table[type] = reinterpret_cast<const rtattr *>(at);
        // Attributes start on multiples of 4, so a size of 7 steps (7 + 3) & ~3 = 8 bytes. The
        // last one must be padded too: with only 7 bytes left, length becomes -1 and the check
        // after the loop throws.
        const int step = (size + 3) & ~3;
        length -= step;
        at += step;
    }
    if (length != 0)
        throw QXExceptions::QXObjectSizeException("Rattr struct difference.");
}

NLMsgHdr::NLMsgHdr() {}

NLMsgHdr::NLMsgHdr(const nlmsghdr *source)
{
    if (!source)
        throw QXExceptions::QXBadArgumentException("Constructor argument cannot be NULL.");
    const uint32_t length = length_field(source);
    message = copy_bytes(source, length, "Unable to allocate space for nlmsghdr.");
    try {
        // A length field too short to hold the type is a message of no
        // known type, which the size checks below refuse.
        const uint16_t kind = length >= 6 ? read_at<uint16_t>(message, 4) : 0;
        if (kind == RTM_NEWLINK) {
            // Below 32 bytes the attributes would start outside the copy.
            if (length < header_size + link_record_size)
                throw QXExceptions::QXObjectSizeException("Header is smaller than struct ifinfomsg.");
            index = read_at<int32_t>(message, 20);
            const rtattr *attributes[link_attribute_max + 1];
            const int start = header_size + link_record_size;
            DecodeRtattr(attributes, link_attribute_max, reinterpret_cast<const rtattr *>(message + start),
                         static_cast<int>(length) - start);
            if (const rtattr *ifname = attributes[IFLA_IFNAME]) {
                // DecodeRtattr enters no attribute shorter than 4, so this cannot go below zero.
                // The name ends at its zero byte or at the end of the payload, whichever comes
                // first: an attribute length of 7 leaves room for 3 bytes, and "lo" with its zero
                // byte gives a name of 2 characters.
                const size_t room = attribute_length(ifname) - attribute_header_size;
                const char *text = reinterpret_cast<const char *>(payload(ifname));
                name.assign(text, strnlen(text, room));
            }
            type = LinkType;
        } else {
            // Every type other than RTM_NEWLINK comes here, including the 0 that stands for a
            // length below 6, which this 24-byte minimum then refuses.
            if (length < header_size + address_record_size)
                throw QXExceptions::QXObjectSizeException("Header is smaller than struct ifaddrmsg.");
            index = read_at<int32_t>(message, 20);
            family = message[header_size];
            const rtattr *attributes[address_attribute_max + 1];
            const int start = header_size + address_record_size;
            DecodeRtattr(attributes, address_attribute_max, reinterpret_cast<const rtattr *>(message + start),
                         static_cast<int>(length) - start);
            // On a point-to-point link IFA_ADDRESS is the peer's address and IFA_LOCAL the
            // interface's own, so the local one is preferred.
            const rtattr *chosen = attributes[IFA_LOCAL] ? attributes[IFA_LOCAL] : attributes[IFA_ADDRESS];
            if (chosen) {
                address_length = attribute_length(chosen) - attribute_header_size;
                address = copy_bytes(payload(chosen), static_cast<size_t>(address_length),
                                     "Unable to allocate space for address.");
            }
            type = AddressType;
        }
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so the buffers have
        // to be freed here.
        release();
        throw;
    }
}

NLMsgHdr::NLMsgHdr(const NLMsgHdr &other) : QXMemoryAllocator::QXObject() { copy_from(other); }

NLMsgHdr &NLMsgHdr::operator=(const NLMsgHdr &other)
{
    if (this != &other) {
        // The copy is made before anything is freed, so a failed allocation leaves this object as
        // it was. After release the swaps hand null pointers to the copy, whose destructor then
        // has no buffer left to free.
        NLMsgHdr copy(other);
        release();
        std::swap(message, copy.message);
        std::swap(address, copy.address);
        index = copy.index;
        name.swap(copy.name);
        family = copy.family;
        address_length = copy.address_length;
        type = copy.type;
    }
    return *this;
}

NLMsgHdr::~NLMsgHdr() noexcept(false) { release(); }

// Expects both pointers to be null, as in a newly constructed object, because it overwrites them
// without freeing.
void NLMsgHdr::copy_from(const NLMsgHdr &other)
{
    try {
        if (other.message)
            message = copy_bytes(other.message, length_field(other.message), "Unable to allocate space for header.");
        if (other.address)
            address = copy_bytes(other.address, static_cast<size_t>(other.address_length),
                                 "Unable to allocate space for address.");
        index = other.index;
        name = other.name;
        family = other.family;
        address_length = other.address_length;
        type = other.type;
    } catch (...) {
        release();
        throw;
    }
}

void NLMsgHdr::release()
{
    QXMemoryAllocator::QXObject::dealloc(message);
    QXMemoryAllocator::QXObject::dealloc(address);
    // Nulling both lets release run again without freeing a buffer twice.
    message = address = nullptr;
}

bool NLMsgHdr::operator==(const NLMsgHdr &other) const
{
    if (!message || !other.message)
        return !message && !other.message;
    const uint32_t length = length_field(message);
    // The lengths are compared first so that memcmp stays inside both buffers. The bytes include
    // the sequence number and port id of the header, so messages that differ only there are
    // unequal.
    return length == length_field(other.message) && std::memcmp(message, other.message, length) == 0;
}

// The bytes still belong to this object and last until it is assigned to or destroyed.
const unsigned char *NLMsgHdr::GetAddress(int32_t *length) const
{
    if (length)
        *length = address_length;
    return address;
}

} // namespace QXNetwork
