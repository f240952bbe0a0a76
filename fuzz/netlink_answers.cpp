// Netlink answers: the kernel's replies to a link dump and an address dump,
// as the interface container receives and parses them, on a datagram pair
// that stands in for the kernel.
//
// Input: one byte choosing the IP version of the load (bit 0), then
// datagrams, each two bytes of its length (little-endian) and its bytes.
// The container's requests carry the sequence numbers 1 (links) and 2
// (addresses); the library's end has port id 0. When the datagrams run
// out, a receive fails at once (the end is non-blocking), so every load
// ends. Properties:
//   - a load either answers true or raises an exception of the library's
//     family (nothing else, no crash);
//   - two loads of the same datagrams give equal containers, and a copy of
//     a loaded container is equal to it;
//   - every interface loaded has a name a link message gave it and at
//     least one address;
//   - no allocation beyond the bound.
#include "peer.h"

#include "net/linux_interface_container.h"
#include "runtime/QXExceptions/exceptions.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

using QXNetwork::QXLinuxInterfaceContainer;

struct Load {
    std::unique_ptr<QXLinuxInterfaceContainer> container;
    bool loaded = false;
    std::string raised; // the exception's message
};

Load load(const std::vector<std::string> &datagrams, int family)
{
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, ends) != 0)
        fuzzpeer::violated("no socket pair");
    const int size = 1 << 20;
    setsockopt(ends[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    fcntl(ends[0], F_SETFL, fcntl(ends[0], F_GETFL) | O_NONBLOCK);
    for (const std::string &d : datagrams)
        if (send(ends[1], d.data(), d.size(), 0) != static_cast<ssize_t>(d.size()))
            fuzzpeer::violated("the pair did not take a datagram");
    Load result;
    result.container.reset(new QXLinuxInterfaceContainer());
    result.container->netlink_sequence = 0;
    try {
        QXNetwork::QXSocket socket(ends[0], AF_UNIX, QXNetwork::QXDatagramSocket, 0);
        result.loaded = result.container->LoadAddresses(socket, family);
        if (!result.loaded)
            fuzzpeer::violated("a load that answers false");
    } catch (const QXExceptions::QXException &e) {
        result.raised = e.message;
    } catch (...) {
        fuzzpeer::violated("a load raised an exception outside the library's family");
    }
    close(ends[1]);
    return result;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    fuzzpeer::AllocationBound bound(size);
    const int family = data[0] & 1 ? AF_INET6 : AF_INET;
    std::vector<std::string> datagrams;
    for (size_t at = 1; at + 2 <= size && datagrams.size() < 64;) {
        size_t n = data[at] | size_t{data[at + 1]} << 8;
        at += 2;
        n = std::min(n, size - at);
        datagrams.emplace_back(reinterpret_cast<const char *>(data + at), n);
        at += n;
    }
    const Load first = load(datagrams, family);
    const Load second = load(datagrams, family);
    if (first.loaded != second.loaded || first.raised != second.raised)
        fuzzpeer::violated("two loads of the same datagrams end differently", first.raised + "\n" + second.raised);
    if (*first.container != *second.container)
        fuzzpeer::violated("two loads of the same datagrams give different containers");
    try {
        const QXLinuxInterfaceContainer copy(*first.container);
        if (copy != *first.container)
            fuzzpeer::violated("a copy of a container that is not equal to it");
        QXNetwork::QXInterfaceContainer::Names &names = first.container->GetInterfaceNames();
        const std::string input(reinterpret_cast<const char *>(data), size);
        for (auto *n = names.head; n && !n->is_end; n = n->next) {
            if (input.find(n->value) == std::string::npos)
                fuzzpeer::violated("an interface name that no message gave", n->value);
            const QXNetwork::QXInterface &interface = first.container->GetInterface(n->value);
            if (!interface.addresses || interface.addresses->empty())
                fuzzpeer::violated("an interface without addresses", n->value);
        }
    } catch (const QXExceptions::QXException &e) {
        fuzzpeer::violated("a loaded container that cannot be read back", e.message);
    }
    return 0;
}
