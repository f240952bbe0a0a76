// The hash table's own failure: one of its consistency checks failed, which
// none does while the table's invariants hold. It carries only its message.
#ifndef VELOTRIX_RUNTIME_QXHASHTABLES_EXCEPTIONS_H
#define VELOTRIX_RUNTIME_QXHASHTABLES_EXCEPTIONS_H

#include "runtime/QXExceptions/exceptions.h"

namespace QXHashTables {
QX_DECLARE_EXCEPTION(QXHashTableException)
} // namespace QXHashTables

#endif
