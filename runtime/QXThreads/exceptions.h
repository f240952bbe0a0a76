// The conditions' own failure: an auto-reset wait of a FIFO or pipe
// condition read nothing or failed. It carries only its message.
#ifndef VELOTRIX_RUNTIME_QXTHREADS_EXCEPTIONS_H
#define VELOTRIX_RUNTIME_QXTHREADS_EXCEPTIONS_H

#include "runtime/QXExceptions/exceptions.h"

namespace QXThreads {
QX_DECLARE_EXCEPTION(QXConditionWaitException)
} // namespace QXThreads

#endif
