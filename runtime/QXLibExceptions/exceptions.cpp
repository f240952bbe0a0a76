/*
 * Expands the module's exception list with the shared defining macro.
 */
#include "runtime/QXLibExceptions/exceptions.h"

namespace QXLibExceptions {
QXLIBEXCEPTIONS_EXCEPTIONS(QX_DEFINE_EXCEPTION)
} // namespace QXLibExceptions
