/*
 * Defines the time exception's members through the shared macro.
 */
#include "runtime/QXTimes/exceptions.h"

namespace QXTimes {
QX_DEFINE_EXCEPTION(QXTimeException)
} // namespace QXTimes
