// Failures of the network layer. QXNetworkAPIException is the operating-
// system failure of a socket or resolver call and carries its error number;
// every other member carries only its message (see
// runtime/QXExceptions/exceptions.h for the family's form).
#ifndef VELOTRIX_NET_EXCEPTIONS_H
#define VELOTRIX_NET_EXCEPTIONS_H

#include "runtime/QXExceptions/exceptions.h"

namespace QXNetwork {

// A socket or resolver call failed: `code` is errno right after the call,
// or the resolver's own error number.
class QXNetworkAPIException : public QXExceptions::QXOSAPIException {
public:
    QXNetworkAPIException(const char *text, uint32_t error_code);
    ~QXNetworkAPIException() noexcept(false) override;
};

} // namespace QXNetwork

#define QXNETWORK_EXCEPTIONS(X)                                                                       \
    X(QXAddressInUseException)           /* bind failed: the address is in use */                     \
    X(QXAddressNotFoundException)        /* an interface or host has no address of the kind */        \
    X(QXInterfaceAlreadyExistsException) /* an interface of that name is already in the container */  \
    X(QXInterfaceNotFoundException)      /* no interface of the kind or name asked for */             \
    X(QXSocketException)                 /* poll reported an error condition on the socket */         \
    X(QXSocketWrongTypeException)        /* the operation does not fit the socket type */

namespace QXNetwork {
QXNETWORK_EXCEPTIONS(QX_DECLARE_EXCEPTION)
} // namespace QXNetwork

#endif
