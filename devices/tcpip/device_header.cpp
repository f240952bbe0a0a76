// The connection header's lifetime. See device_header.h.
#include "devices/tcpip/device_header.h"

namespace QXDevices {

QXTCPIPDeviceHeader::QXTCPIPDeviceHeader(const QXTypes::QXVersion &version, void *cookie, YieldFn function)
    : Version(version), YieldCookie(cookie), YieldFunction(function)
{
}

QXTCPIPDeviceHeader::~QXTCPIPDeviceHeader() noexcept(false) { delete[] Payload; }

} // namespace QXDevices
