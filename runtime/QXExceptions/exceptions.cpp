/*
 * Defines the constructors and destructors of the two exceptions written out in the header and
 * expands the list for the message-only ones.
 */
#include "runtime/QXExceptions/exceptions.h"

namespace QXExceptions {

QXException::QXException(const char *text) : message(text) {}
QXException::~QXException() noexcept(false) {}

QXOSAPIException::QXOSAPIException(const char *text, uint32_t error_code)
    : QXException(text), code(error_code)
{
}
QXOSAPIException::~QXOSAPIException() noexcept(false) {}

QXEXCEPTIONS_EXCEPTIONS(QX_DEFINE_EXCEPTION)

} // namespace QXExceptions
