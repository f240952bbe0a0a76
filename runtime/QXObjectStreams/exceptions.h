// Failures of the object stream. Each member carries only its message (see
// runtime/QXExceptions/exceptions.h for the family's form).
#ifndef VELOTRIX_RUNTIME_QXOBJECTSTREAMS_EXCEPTIONS_H
#define VELOTRIX_RUNTIME_QXOBJECTSTREAMS_EXCEPTIONS_H

#include "runtime/QXExceptions/exceptions.h"

#define QXOBJECTSTREAMS_EXCEPTIONS(X)                                                        \
    X(QXObjectStreamException)           /* no chunk could be added for the writer */       \
    X(QXObjectStreamEndOfQueueException) /* the reader asked for bytes past the last one */

namespace QXObjectStreams {
QXOBJECTSTREAMS_EXCEPTIONS(QX_DECLARE_EXCEPTION)
} // namespace QXObjectStreams

#endif
