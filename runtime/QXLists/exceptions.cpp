/*
 * Expands the defining macro for the exception QXList's front throws.
 */
#include "runtime/QXLists/exceptions.h"

namespace QXLists {
QX_DEFINE_EXCEPTION(QXListEmptyException)
} // namespace QXLists
