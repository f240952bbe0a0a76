// Loading the platform container over netlink, its choices, its change
// test, and the factory that makes it.
#include "net/linux_interface_container.h"

#include "net/exceptions.h"
#include "net/netlink_address.h"
#include "runtime/QXHashTables/hashtable_members.h"
#include "runtime/QXLists/list_members.h"

#include <cerrno>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

namespace QXNetwork {

namespace {

using Messages = QXLists::QXList<NLMsgHdr>;

// Only a starting size: receive_whole enlarges the buffer when a datagram needs more, and the
// larger size then stays for the rest of that GetResponse call.
constexpr size_t receive_buffer_size = 16384;
constexpr int socket_buffer_size = 32768;
constexpr uint32_t header_size = 16;       // struct nlmsghdr
constexpr uint32_t error_reply_size = 36;  // header, error number, the request's header
// ROOT and MATCH together ask for a dump, which the kernel ends with NLMSG_DONE, the message
// GetResponse waits for. The value is 0x1 + 0x100 + 0x200 = 0x301.
constexpr uint16_t dump_request_flags = NLM_F_REQUEST | NLM_F_ROOT | NLM_F_MATCH;

// Copies the bytes out instead of casting the pointer, so the offset needs no alignment. The
// caller must already know that offset + sizeof(T) bytes are there.
template <class T>
T read_at(const unsigned char *bytes, size_t offset)
{
    T value;
    std::memcpy(&value, bytes + offset, sizeof value);
    return value;
}

template <class T>
void write_at(unsigned char *bytes, size_t offset, T value)
{
    std::memcpy(bytes + offset, &value, sizeof value);
}

// Two passes: first the listed names in their order, then every name the container has.
// HasInterfaceQ comes before GetInterface in the first pass, since a preferred name need not exist
// on this machine. The result points at the container's own interface, so the caller must not
// delete it.
QXInterface *preferred_search(const char *const *names, QXInterfaceContainer &container,
                              QXInterfacePredicate predicate, const char *message)
{
    for (; *names; ++names)
        if (container.HasInterfaceQ(*names) && predicate(container.GetInterface(*names)))
            return &container.GetInterface(*names);
    QXLists::QXList<std::string> &all = container.GetInterfaceNames();
    // The walk stops at a null node or at the end marker, whose value is not a name to look up.
    for (QXLists::QXList<std::string>::Node *n = all.head; n && !n->is_end; n = n->next)
        if (predicate(container.GetInterface(n->value)))
            return &container.GetInterface(n->value);
    throw QXExceptions::QXObjectNotFoundException(message);
}

// The port id the kernel assigned the socket (0 for a socket of another
// family, such as a pair standing in for the kernel).
uint32_t bound_port_id(QXSocket &socket)
{
    // GetResponse compares this id with the one in each reply header, so the socket must be bound
    // before this is called.
    sockaddr_nl bound{};
    socklen_t length = sizeof bound;
    if (getsockname(socket.GetRawSocket(), reinterpret_cast<sockaddr *>(&bound), &length) != 0)
        throw QXNetworkAPIException("Getsockname error.", static_cast<uint32_t>(errno));
    return bound.nl_pid;
}

// The next datagram, whole: its size is peeked first and the buffer grown
// to it. Answers its length; `sender` gets the source's port id.
size_t receive_whole(QXSocket &socket, std::vector<unsigned char> &buffer, uint32_t *sender)
{
    sockaddr_nl source{};
    iovec piece{buffer.data(), buffer.size()};
    msghdr message{};
    message.msg_name = &source;
    message.msg_namelen = sizeof source;
    message.msg_iov = &piece;
    message.msg_iovlen = 1;
    // MSG_PEEK leaves the datagram queued, and MSG_TRUNC makes the call report its real length
    // even beyond the buffer. A 20000-byte datagram against 16384 bytes answers 20000, and the
    // buffer grows to that before the real read.
    const long size = socket.Read(&message, MSG_PEEK | MSG_TRUNC);
    if (static_cast<size_t>(size) > buffer.size())
        buffer.resize(static_cast<size_t>(size));

    // The peek filled in the source, its length and the flags, and a resize may have moved the
    // buffer's storage. All of them are set afresh, or the second read could write through a stale
    // pointer.
    source = sockaddr_nl{};
    piece = iovec{buffer.data(), buffer.size()};
    message.msg_namelen = sizeof source;
    message.msg_flags = 0;
    const long received = socket.Read(&message, 0);
    if (received == 0)
        throw QXExceptions::QXEndOfFileException("Read EOF while getting Kernel response.");
    *sender = source.nl_pid;
    return static_cast<size_t>(received);
}

} // namespace

// The closing null is what ends the searches over this list, so it must stay last.
const char *const QXLinuxInterfaceContainer::preferredlist[] = {"eth0", "eth1", "eth2", "eth3",
                                                                 "eth4", "eth5", nullptr};

QXLinuxInterfaceContainer::QXLinuxInterfaceContainer() {}

QXLinuxInterfaceContainer::~QXLinuxInterfaceContainer() noexcept(false) {}

bool QXLinuxInterfaceContainer::LoadInterfaces() { return LoadAddresses(AF_INET) && LoadAddresses(AF_INET6); }

#define QXLINUXINTERFACECONTAINER_DEFINE_CHOICE(Name, predicate)                                    \
    QXInterface *QXLinuxInterfaceContainer::Name()                                                 \
    {                                                                                              \
        return FindAnInterfaceUsingThePreferredList(preferredlist, *this, predicate);              \
    }
QXINTERFACECONTAINER_CHOICES(QXLINUXINTERFACECONTAINER_DEFINE_CHOICE)

std::string QXLinuxInterfaceContainer::GetPreferredInterface() { return FindAnInterface(preferredlist, *this); }

bool QXLinuxInterfaceContainer::InterfacesChangedQ()
{
    // Making the container runs a complete load, two dumps for each IP version. If that load
    // fails, the exception passes to the caller instead of an answer.
    std::unique_ptr<QXInterfaceContainer> fresh(QXInterfaceContainerFactory().MakeContainer());
    return *this != *fresh;
}

QXSocket QXLinuxInterfaceContainer::MakeNetlinkSocket()
{
    QXSocket socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
    socket.SetOption(SOL_SOCKET, SO_SNDBUF, &socket_buffer_size, sizeof socket_buffer_size);
    socket.SetOption(SOL_SOCKET, SO_RCVBUF, &socket_buffer_size, sizeof socket_buffer_size);
    // One address serves both calls: as the local address, port id 0 lets the kernel choose an id;
    // as the peer, port id 0 is the kernel itself.
    QXNetlinkAddress kernel(0, 0);
    socket.Bind(kernel);
    socket.Connect(kernel);
    return socket;
}

void QXLinuxInterfaceContainer::SendRequest(QXSocket &socket, int family, int type)
{
    // Raised before the request is built, so that late replies to an earlier request no longer
    // match in GetResponse.
    ++netlink_sequence;
    // 16 header bytes, one family byte and three bytes of padding that stay zero.
    unsigned char request[20] = {};
    write_at<uint32_t>(request, 0, sizeof request);
    write_at<uint16_t>(request, 4, static_cast<uint16_t>(type));
    write_at<uint16_t>(request, 6, dump_request_flags);
    write_at<uint32_t>(request, 8, netlink_sequence);
    write_at<uint32_t>(request, 12, 0);
    request[16] = static_cast<unsigned char>(family);
    iovec piece{request, sizeof request};
    msghdr message{};
    message.msg_iov = &piece;
    message.msg_iovlen = 1;
    const long sent = socket.Write(&message, 0);
    if (sent != static_cast<long>(sizeof request)) {
        // A short send is no system error and leaves errno unset, so a definite code is supplied
        // for the exception.
        if (sent >= 0)
            errno = EMSGSIZE;
        throw QXNetworkAPIException("Sendmsg error.", static_cast<uint32_t>(errno));
    }
}

// Each datagram is received whole, however large, so no reply is lost.
QXLinuxInterfaceContainer::ResponseTable *QXLinuxInterfaceContainer::GetResponse(QXSocket &socket)
{
    // The holder frees a half-filled table when anything below throws; release() at NLMSG_DONE
    // hands the table to the caller.
    std::unique_ptr<ResponseTable> table(new ResponseTable());
    if (!table)
        throw QXExceptions::QXOutOfMemoryException("Unable to allocate memory for new msg header table.");
    const uint32_t port_id = bound_port_id(socket);
    std::vector<unsigned char> buffer(receive_buffer_size);
    for (;;) {
        uint32_t sender = 0;
        size_t left = receive_whole(socket, buffer, &sender);
        const unsigned char *at = buffer.data();
        while (left >= header_size) {
            const uint32_t length = read_at<uint32_t>(at, 0);
            // A length below 16 would not even cover the header, and one above what is left would
            // run past the datagram. Leaving the loop here keeps `left` above zero, so the size
            // exception below follows.
            if (length < header_size || length > left)
                break;
            const uint16_t type = read_at<uint16_t>(at, 4);
            if (sender == 0 && read_at<uint32_t>(at, 12) == port_id &&
                read_at<uint32_t>(at, 8) == netlink_sequence) {
                if (type == NLMSG_DONE)
                    return table.release();
                if (type == NLMSG_ERROR) {
                    // The kernel sends the error number negated after the header: -13 becomes
                    // errno 13. Widening to 64 bits first keeps the negation of the smallest
                    // 32-bit value from overflowing.
                    errno = length >= error_reply_size ? static_cast<int>(-int64_t{read_at<int32_t>(at, 16)})
                                                       : EPROTO;
                    throw QXExceptions::QXOSAPIException("Linux kernel netlink NLMSG_ERROR.",
                                                         static_cast<uint32_t>(errno));
                }
                const NLMsgHdr message(reinterpret_cast<const nlmsghdr *>(at));
                (*table)[message.GetIndex()].push_back(message);
            }
            // Messages start on 4-byte boundaries, so a length of 37 advances 40. The last message
            // may lack its padding: with 37 bytes left, the step is cut to 37, since subtracting
            // 40 would wrap the unsigned count.
            const size_t step = (length + 3u) & ~size_t{3};
            const size_t taken = step < left ? step : left;
            left -= taken;
            at += taken;
        }
        // Reached with bytes over after a bad length, or when fewer than 16 trail the last
        // message. Otherwise the outer loop goes on to the next datagram, as a dump can span
        // several.
        if (left != 0)
            throw QXExceptions::QXObjectSizeException("Msg set from Kernel contains extra bytes.");
    }
}

bool QXLinuxInterfaceContainer::LoadAddresses(int family)
{
    QXSocket socket = MakeNetlinkSocket();
    return LoadAddresses(socket, family);
}

bool QXLinuxInterfaceContainer::LoadAddresses(QXSocket &socket, int family)
{
    // The link dump is read up to its NLMSG_DONE before the address dump is asked for, because
    // each request changes the sequence number that replies must carry.
    SendRequest(socket, family, RTM_GETLINK);
    const std::unique_ptr<ResponseTable> links(GetResponse(socket));
    SendRequest(socket, family, RTM_GETADDR);
    const std::unique_ptr<ResponseTable> addresses(GetResponse(socket));

    for (ResponseTable::Iterator it = links->begin(); it != links->end(); it++) {
        // A lookup that can answer null, so a link with no addresses is simply skipped.
        const ResponseTable::Entry *entry = addresses->get(it.GetKey());
        if (!entry)
            continue;
        Messages &link = it.GetValue();
        // Each interface index must have exactly one link message, because its name is used for
        // all the addresses below.
        if (link.size() != 1)
            throw QXInterfaceNotFoundException("NLMsgHdr list did not contain any interfaces.");
        if (entry->value.empty())
            throw QXInterfaceNotFoundException("NLMsgHdr list did not contain any interfacess with addresses.");
        const std::string name = link.front().GetName();
        for (const Messages::Node *n = entry->value.head; n && !n->is_end; n = n->next) {
            int32_t length = 0;
            const unsigned char *bytes = n->value.GetAddress(&length);
            const std::unique_ptr<QXIPAddress> address(new QXIPAddress(length, bytes));
            if (!address)
                throw QXExceptions::QXOutOfMemoryException("Error allocating IP address.");
            // An address without a printable form is left out entirely, as that text is also its
            // key in the host name table.
            if (!address->HasPresentationNameQ())
                continue;
            AddAddressToInterface(name, *address);
            if (address->HasDomainNameQ())
                AddHostnameToTable(name, address->GetDomainName());
            AddHostnameToTable(name, address->GetPresentationName());
            AddAddressToTable(name, *address);
        }
    }
    return true;
}

QXInterface *FindAnInterfaceUsingThePreferredList(const char *const *names, QXInterfaceContainer &container,
                                                   QXInterfacePredicate predicate)
{
    return preferred_search(names, container, predicate, "Interface not found.");
}

#define QXINTERFACE_DEFINE_PREFERRED_SEARCH(Name, predicate, message)                              \
    QXInterface *Name(const char *const *names, QXInterfaceContainer &container)                   \
    {                                                                                              \
        return preferred_search(names, container, predicate, message);                             \
    }
// The header's list drives both the declarations and these definitions, so a search added there
// appears in both.
QXINTERFACE_PREFERRED_SEARCHES(QXINTERFACE_DEFINE_PREFERRED_SEARCH)

std::string FindAnInterface(const char *const *names, QXInterfaceContainer &container)
{
    for (; *names; ++names)
        if (container.HasInterfaceQ(*names) && !container.GetInterface(*names).HasRouterAddressQ())
            return *names;
    // The fallback takes the first name without the router address test, so an interface that
    // failed above can still be the answer.
    return *container.GetInterfaceNames().begin();
}

QXInterfaceContainer *QXInterfaceContainerFactory::MakeContainer()
{
    QXLinuxInterfaceContainer *container = new QXLinuxInterfaceContainer();
    if (!container)
        throw QXExceptions::QXOutOfMemoryException("Unable to allocate space for new container.");
    // Must come before the load, whose first request already increments and sends this number.
    container->netlink_sequence = static_cast<uint32_t>(std::time(nullptr));
    try {
        container->LoadInterfaces();
    } catch (...) {
        // A failed load may have added some interfaces already; the partial container is dropped
        // and the caller gets the original exception. On success the caller owns the container.
        delete container;
        throw;
    }
    return container;
}

} // namespace QXNetwork
