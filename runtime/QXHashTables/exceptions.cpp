/*
 * Defines the hash table exception's constructor and destructor through the shared macro.
 */
#include "runtime/QXHashTables/exceptions.h"

namespace QXHashTables {
QX_DEFINE_EXCEPTION(QXHashTableException)
} // namespace QXHashTables
