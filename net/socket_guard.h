// The checks every guarded socket operation makes before its call, and the
// two ways its failure leaves. Internal to the socket sources.
#ifndef VELOTRIX_NET_SOCKET_GUARD_H
#define VELOTRIX_NET_SOCKET_GUARD_H

#include "net/exceptions.h"
#include "net/socket_core.h"
#include "runtime/QXThreads/os_failure.h"

#include <cerrno>
#include <cstdint>

namespace netsocket {

// What an operation asks of the socket type.
struct TypeRule {
    enum Kind { any, stream_only, not_stream } kind;
    const char *refusal; // the QXSocketWrongTypeException message
};

inline constexpr TypeRule any_type{TypeRule::any, nullptr};
inline constexpr TypeRule read_needs_stream{TypeRule::stream_only,
                                            "Socket is not a stream socket, address required for Read()."};
inline constexpr TypeRule write_needs_stream{TypeRule::stream_only,
                                             "Socket is not a stream socket, address required for Write()."};
// The two refusals of the message forms differ by a blank.
inline constexpr TypeRule read_message_refuses_stream{TypeRule::not_stream,
                                                      "Socket is a stream socket. Message writing not supported."};
inline constexpr TypeRule write_message_refuses_stream{
    TypeRule::not_stream, "Socket is a stream socket.  Message writing not supported."};

inline constexpr const char *no_core = "Socket core does not exist.";
inline constexpr const char *closed_core = "Socket is closed.";

// The core, or "Socket core does not exist.".
inline QXNetwork::QXSocketCore &existing(QXNetwork::QXSocketCore *core)
{
    if (!core)
        throw QXExceptions::QXObjectNotReadyException(no_core);
    return *core;
}

// The descriptor of an existing core that passes the type rule and is open.
inline int guarded(QXNetwork::QXSocketCore *core, const TypeRule &rule = any_type)
{
    const QXNetwork::QXSocketCore &c = existing(core);
    const bool stream = c.type == QXNetwork::QXStreamSocket;
    if ((rule.kind == TypeRule::stream_only && !stream) || (rule.kind == TypeRule::not_stream && stream))
        throw QXNetwork::QXSocketWrongTypeException(rule.refusal);
    if (c.closed.load())
        throw QXExceptions::QXObjectNotReadyException(closed_core);
    return c.descriptor;
}

// The descriptor of an existing core, or -1 once it is closed: a closed
// core's number may belong to another file by now, and is never polled or
// duplicated.
inline int live_descriptor(QXNetwork::QXSocketCore *core)
{
    const QXNetwork::QXSocketCore &c = existing(core);
    return c.closed.load() ? -1 : c.descriptor;
}

// A socket call failed: errno as the code.
[[noreturn]] inline void ThrowNetworkErrno(const char *message)
{
    throw QXNetwork::QXNetworkAPIException(message, static_cast<uint32_t>(errno));
}

using QXThreads::ThrowErrno;

} // namespace netsocket

#endif
