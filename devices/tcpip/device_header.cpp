// The connection header's lifetime, transfer and text. See device_header.h.
#include "devices/tcpip/device_header.h"

#include "runtime/QXLibExceptions/exceptions.h"

#include <cerrno>

namespace QXDevices {

namespace {

// The header's yield function as the end point's wait callback.
bool header_yield(void *data, void *)
{
    const auto *header = static_cast<const QXTCPIPDeviceHeader *>(data);
    // A header without a yield function answers false. The function gets the header's own cookie
    // and no yield data.
    return header->YieldFunction && header->YieldFunction(header->YieldCookie, nullptr) != 0;
}

// errno means something only after a negative result, and must be tested before another call can
// change it. A result of 0 is not an interruption, so the loops below treat it as a closed peer.
bool interrupted(int result) { return result < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK); }

} // namespace

// The payload members keep their defaults of 0 and null, so a header made this way is written as
// 16 bytes.
QXTCPIPDeviceHeader::QXTCPIPDeviceHeader(const QXTypes::QXVersion &version, void *cookie, YieldFn function)
    : Version(version), YieldCookie(cookie), YieldFunction(function)
{
}

QXTCPIPDeviceHeader::~QXTCPIPDeviceHeader() noexcept(false) { delete[] Payload; }

void QXTCPIPDeviceHeader::WriteHeaderElement(QXNetwork::QXEndPoint &end_point, const char *bytes,
                                             unsigned long count) const
{
    // The callback's data pointer is not const, so const is cast away here; header_yield puts it
    // back and does not change the header.
    auto *self = const_cast<QXTCPIPDeviceHeader *>(this);
    while (count > 0) {
        const int written = end_point.WriteAndHandleBlock(bytes, count, header_yield, self);
        // Nothing was moved, so the same bytes are tried again with the same count.
        if (interrupted(written))
            continue;
        if (written <= 0)
            throw QXLibExceptions::QXDeadException("The peer closed while the TCPIP header was written.");
        // A short write moves on by what was taken: if 3 of an element's 4 bytes go out, the next
        // turn sends the last one.
        bytes += written;
        count -= static_cast<unsigned long>(written);
    }
}

void QXTCPIPDeviceHeader::ReadHeaderElement(QXNetwork::QXEndPoint &end_point, char *bytes,
                                            unsigned long count) const
{
    auto *self = const_cast<QXTCPIPDeviceHeader *>(this);
    while (count > 0) {
        const int got = end_point.ReadAndHandleBlock(bytes, count, header_yield, self);
        if (interrupted(got))
            continue;
        if (got <= 0)
            throw QXLibExceptions::QXDeadException("The peer closed while the TCPIP header was read.");
        bytes += got;
        count -= static_cast<unsigned long>(got);
    }
}

void QXTCPIPDeviceHeader::WriteHeader(QXNetwork::QXEndPoint &end_point) const
{
    // The order here is the order on the wire, and ReadHeader picks its elements by the same
    // positions.
    const int32_t elements[] = {Version.major_version, Version.minor_version, Version.revision, PayloadSize};
    for (const int32_t &element : elements)
        WriteHeaderElement(end_point, reinterpret_cast<const char *>(&element), sizeof element);
    if (PayloadSize > 0 && Payload)
        WriteHeaderElement(end_point, Payload, static_cast<unsigned long>(PayloadSize));
}

void QXTCPIPDeviceHeader::ReadHeader(QXNetwork::QXEndPoint &end_point)
{
    // The elements go into a local array first, so a peer that closes early or a refused size
    // leaves the header's fields as they were.
    int32_t elements[4] = {};
    for (int32_t &element : elements)
        ReadHeaderElement(end_point, reinterpret_cast<char *>(&element), sizeof element);
    // The size is checked before it is used to allocate: 65536 passes, 65537 throws. A negative
    // size passes and means no payload.
    if (elements[3] > kPayloadLimit)
        throw QXLibExceptions::QXOperationFailedException("The TCPIP header announces a payload that is too large.");
    Version.major_version = elements[0];
    Version.minor_version = elements[1];
    Version.revision = elements[2];
    PayloadSize = elements[3];
    if (PayloadSize > 0) {
        delete[] Payload;
        // The pointer is cleared because the allocation below may throw, and the destructor would
        // then free the old payload a second time.
        Payload = nullptr;
        Payload = new char[static_cast<size_t>(PayloadSize)];
        // The header already owns the buffer here, so if this read throws, the destructor still
        // frees it.
        ReadHeaderElement(end_point, Payload, static_cast<unsigned long>(PayloadSize));
    }
}

std::ostream &QXTCPIPDeviceHeader::WriteHeaderToOstream(std::ostream &stream) const
{
    // The cast prints the payload's address; as a char pointer it would be printed as text, and
    // the raw bytes have no terminator.
    return stream << "<QXTCPIPDeviceHeader><Version>" << Version << "</Version><Payload size=\"" << PayloadSize
                  << "\">" << static_cast<const void *>(Payload) << "</Payload></QXTCPIPDeviceHeader>";
}

std::ostream &operator<<(std::ostream &stream, const QXTCPIPDeviceHeader &header)
{
    return header.WriteHeaderToOstream(stream);
}

QXNetwork::QXEndPoint &operator<<(QXNetwork::QXEndPoint &end_point, const QXTCPIPDeviceHeader &header)
{
    header.WriteHeader(end_point);
    return end_point;
}

QXNetwork::QXEndPoint &operator>>(QXNetwork::QXEndPoint &end_point, QXTCPIPDeviceHeader &header)
{
    header.ReadHeader(end_point);
    return end_point;
}

} // namespace QXDevices
