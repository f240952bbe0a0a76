// Failures of the TCP/IP device: its link names, modes, connection
// handshake and reads. Each member carries only its message (see
// runtime/QXExceptions/exceptions.h for the family's form).
#ifndef VELOTRIX_RUNTIME_QXLIBEXCEPTIONS_EXCEPTIONS_H
#define VELOTRIX_RUNTIME_QXLIBEXCEPTIONS_EXCEPTIONS_H

#include "runtime/QXExceptions/exceptions.h"

#define QXLIBEXCEPTIONS_EXCEPTIONS(X)                                                                  \
    X(QXAbortException)                       /* the yield function asked to abort a device read */       \
    X(QXBadLinkNameException)                 /* the link name gives no usable host address or port */   \
    X(QXDeadException)                        /* the peer sent nothing where the preamble was due */     \
    X(QXLinkClosedException)                  /* the connection was found closed during an operation */  \
    X(QXLocationUnreachableException)         /* an unreachable location; the device glue catches it */  \
    X(QXModeNotSupportedException)            /* the link mode is not one the device supports */         \
    X(QXNameTakenException)                   /* the port to listen on is already in use */              \
    X(QXNetworkProtocolUnavailableException)  /* no interface has an address of the IP version asked */  \
    X(QXOperationFailedException)             /* the old-style client handshake failed */                \
    X(QXProtocolUnavailableException)         /* the link asks for a protocol the device does not serve */ \
    X(QXUnknownException)                     /* the peer broke the message or handshake format */

namespace QXLibExceptions {
QXLIBEXCEPTIONS_EXCEPTIONS(QX_DECLARE_EXCEPTION)
} // namespace QXLibExceptions

#endif
