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
#include "net/end_point.h"
#include "runtime/QXTypes/version.h"

#include <cstdint>
#include <ostream>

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

    // A payload above this fails ReadHeader: devices send none.
    static constexpr int32_t kPayloadLimit = 64 * 1024;

    // The four elements, then the payload when its size is positive, each
    // moved whole with the yield function; a socket failure throws the
    // socket's exception.
    void WriteHeader(QXNetwork::QXEndPoint &end_point) const;
    // The same read: a peer that closes midway, QXDeadException; a payload
    // above the limit, QXOperationFailedException.
    void ReadHeader(QXNetwork::QXEndPoint &end_point);
    void WriteHeaderElement(QXNetwork::QXEndPoint &end_point, const char *bytes, unsigned long count) const;
    void ReadHeaderElement(QXNetwork::QXEndPoint &end_point, char *bytes, unsigned long count) const;
    // <QXTCPIPDeviceHeader><Version>v</Version><Payload size="n">address</Payload></QXTCPIPDeviceHeader>
    std::ostream &WriteHeaderToOstream(std::ostream &stream) const;

    QXTypes::QXVersion Version;
    void *YieldCookie = nullptr;
    YieldFn YieldFunction = nullptr;
    int32_t PayloadSize = 0;
    char *Payload = nullptr; // owned; null without a payload
};

std::ostream &operator<<(std::ostream &stream, const QXTCPIPDeviceHeader &header);
QXNetwork::QXEndPoint &operator<<(QXNetwork::QXEndPoint &end_point, const QXTCPIPDeviceHeader &header);
QXNetwork::QXEndPoint &operator>>(QXNetwork::QXEndPoint &end_point, QXTCPIPDeviceHeader &header);

} // namespace QXDevices

#endif
