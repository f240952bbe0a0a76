// The header that the two sides of a TCP/IP link exchange on the data
// connection when they use the one-port connection: the version and the
// size of a payload that follows.
//
//   offset  width  field          encoding
//   0       4      major version  signed 32-bit, host byte order
//   4       4      minor version  signed 32-bit, host byte order
//   8       4      revision       signed 32-bit, host byte order
//   12      4      payload size   signed 32-bit, host byte order
//   16      size   payload        raw bytes; absent when the size is 0 or less
//
// A device sends its world's version and no payload. The header owns the
// payload it read.
#ifndef VELOTRIX_DEVICES_TCPIP_DEVICE_HEADER_H
#define VELOTRIX_DEVICES_TCPIP_DEVICE_HEADER_H

#include "base/qxobject.h"
#include "runtime/QXTypes/version.h"

#include <cstdint>

namespace QXDevices {

class QXTCPIPDeviceHeader : public QXMemoryAllocator::QXObject {
public:
    using YieldFn = int (*)(void *, void *);

    QXTCPIPDeviceHeader() = default;
    QXTCPIPDeviceHeader(const QXTypes::QXVersion &version, void *cookie, YieldFn function);
    QXTCPIPDeviceHeader(const QXTCPIPDeviceHeader &) = delete;
    QXTCPIPDeviceHeader &operator=(const QXTCPIPDeviceHeader &) = delete;
    // Frees the payload.
    ~QXTCPIPDeviceHeader() noexcept(false) override;

    QXTypes::QXVersion Version;
    void *YieldCookie = nullptr;
    YieldFn YieldFunction = nullptr;
    int32_t PayloadSize = 0;
    char *Payload = nullptr; // owned; null without a payload
};

} // namespace QXDevices

#endif
