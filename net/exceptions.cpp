/*
 * Defines the network exceptions: a hand-written one that forwards an error number, and
 * macro-generated ones.
 */
#include "net/exceptions.h"

namespace QXNetwork {

QXNetworkAPIException::QXNetworkAPIException(const char *text, uint32_t error_code)
    : QXOSAPIException(text, error_code)
{
}
QXNetworkAPIException::~QXNetworkAPIException() noexcept(false) {}

QXNETWORK_EXCEPTIONS(QX_DEFINE_EXCEPTION)

} // namespace QXNetwork
