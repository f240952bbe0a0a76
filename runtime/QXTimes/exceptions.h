// The time values' own failure: a subtraction or decrement would go below
// zero. It carries only its message.
#ifndef VELOTRIX_RUNTIME_QXTIMES_EXCEPTIONS_H
#define VELOTRIX_RUNTIME_QXTIMES_EXCEPTIONS_H

#include "runtime/QXExceptions/exceptions.h"

namespace QXTimes {
QX_DECLARE_EXCEPTION(QXTimeException)
} // namespace QXTimes

#endif
