/*
 * Defines the exception thrown when an auto-reset wait's read fails.
 */
#include "runtime/QXThreads/exceptions.h"

namespace QXThreads {
QX_DEFINE_EXCEPTION(QXConditionWaitException)
} // namespace QXThreads
