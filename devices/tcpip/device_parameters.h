// The six values of a device request, as the TCP/IP device reads them.
//
//   field  taken from              read as
//   1      Protocol                the text, exactly as written
//   2      Mode                    an unsigned decimal number
//   3      Name                    the text
//   4      Location                the text (the host)
//   5      Authentication          the text
//   6      Options                 an unsigned decimal number
//
// A number is read as a stream extracts an unsigned long in the C locale:
// leading white space skipped, digits up to the first other character; a
// field without a number reads as 0. Nothing is validated here; the device
// decides what it accepts. The object owns copies of the texts and keeps no
// pointer into the request, which may be freed as soon as it is parsed.
#ifndef VELOTRIX_DEVICES_TCPIP_DEVICE_PARAMETERS_H
#define VELOTRIX_DEVICES_TCPIP_DEVICE_PARAMETERS_H

#include "base/qxobject.h"

#include <cstdint>
#include <ostream>
#include <string>

namespace QXDevices {

class QXDeviceParameters : public QXMemoryAllocator::QXObject {
public:
    // Every text empty, both numbers 0.
    QXDeviceParameters() = default;
    // A null request reads as six empty fields.
    explicit QXDeviceParameters(const char *request);
    QXDeviceParameters(const QXDeviceParameters &other) = default;
    QXDeviceParameters &operator=(const QXDeviceParameters &other) = default;
    ~QXDeviceParameters() noexcept(false) override;

    // "<QXDeviceParameters><Protocol>...</Protocol><Name>...</Name>
    // <Location>...</Location><Authentication>...</Authentication>
    // <Mode>2</Mode><Options>0</Options></QXDeviceParameters>" on one line,
    // the numbers in decimal.
    std::ostream &PrintParameters(std::ostream &stream) const;

    std::string Protocol;
    std::string Name;
    std::string Location;
    std::string Authentication;
    uint64_t Mode = 0;
    uint64_t Options = 0;
};

std::ostream &operator<<(std::ostream &stream, const QXDeviceParameters &parameters);

} // namespace QXDevices

#endif
