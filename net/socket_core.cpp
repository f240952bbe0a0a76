#include "net/socket_core.h"

#include <sys/socket.h>
#include <unistd.h>

namespace QXNetwork {

namespace {

// What the codes of a core are made from: a raw number and its code.
template <class Code>
struct Mapping {
    int raw;
    Code code;
};

const Mapping<_qxipprotocol> protocol_rows[] = {
    {AF_UNIX, QXUnixProtocol},
    {AF_INET, QXIPV4Protocol},
    {AF_NETLINK, QXNetlinkProtocol},
    // every other family, AF_INET6 among them: QXIPV6Protocol
};

const Mapping<_qxsockettype> type_rows[] = {
    {SOCK_STREAM, QXStreamSocket},
    {SOCK_DGRAM, QXDatagramSocket},
    // every other type, SOCK_RAW among them: QXRawSocket
};

template <class Code, size_t N>
Code mapped(const Mapping<Code> (&rows)[N], int raw, Code otherwise)
{
    for (const Mapping<Code> &row : rows)
        if (row.raw == raw)
            return row.code;
    return otherwise;
}

_qxipprotocol protocol_of(int raw_family) { return mapped(protocol_rows, raw_family, QXIPV6Protocol); }

// The flags a raw type may carry play no part.
_qxsockettype type_of(int raw_type)
{
    return mapped(type_rows, raw_type & ~(SOCK_NONBLOCK | SOCK_CLOEXEC), QXRawSocket);
}

// The raw protocol numbers 1 and 2 name the transport themselves; every
// other number leaves it to the socket type.
_qxtranportportocol transport_of(int raw_protocol, _qxsockettype type)
{
    if (raw_protocol == 1)
        return QXTCPTransport;
    if (raw_protocol == 2)
        return QXUDPTransport;
    if (type == QXStreamSocket)
        return QXTCPTransport;
    if (type == QXDatagramSocket)
        return QXUDPTransport;
    return QXOtherTransport;
}

} // namespace

QXSocketCore::QXSocketCore()
    : descriptor(-1), type(QXRawSocket), protocol(QXIPV6Protocol), transport(QXTCPTransport), raw_family(0),
      raw_protocol(0), closed(true), references(1)
{
}

QXSocketCore::QXSocketCore(int descriptor, _qxsockettype type, int raw_family, int raw_protocol)
    : descriptor(descriptor), type(type), protocol(protocol_of(raw_family)),
      transport(transport_of(raw_protocol, type)), raw_family(raw_family), raw_protocol(raw_protocol),
      closed(false), references(1)
{
}

QXSocketCore::QXSocketCore(int raw_family, int raw_type, int raw_protocol)
    : QXSocketCore(socket(raw_family, raw_type, raw_protocol), type_of(raw_type), raw_family, raw_protocol)
{
}

QXSocketCore::~QXSocketCore() noexcept(false) { CloseOnce(); }

bool QXSocketCore::CloseOnce()
{
    if (descriptor == -1 || closed.exchange(true))
        return false;
    close(descriptor);
    return true;
}

} // namespace QXNetwork
