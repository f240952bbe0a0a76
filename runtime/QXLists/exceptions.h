// The list's own failure: the front of an empty list was asked for. It
// carries only its message.
#ifndef VELOTRIX_RUNTIME_QXLISTS_EXCEPTIONS_H
#define VELOTRIX_RUNTIME_QXLISTS_EXCEPTIONS_H

#include "runtime/QXExceptions/exceptions.h"

namespace QXLists {
QX_DECLARE_EXCEPTION(QXListEmptyException)
} // namespace QXLists

#endif
