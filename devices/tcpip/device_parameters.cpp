/*
 * Turns a device request string into texts and two numbers when the object is constructed, and
 * later writes those values as tagged text.
 */
#include "devices/tcpip/device_parameters.h"

#include "devices/device.h"

#include <locale>
#include <sstream>
#include <string>

namespace QXDevices {

namespace {

uint64_t ReadNumber(const char *text)
{
    std::istringstream in(text);
    // The classic locale has no digit grouping, so "1,234" reads as 1 whatever the global locale
    // is; a value too large for unsigned long becomes its maximum.
    in.imbue(std::locale::classic());
    unsigned long value = 0;
    in >> value; // 0 when the field holds no number
    return value;
}

} // namespace

QXDeviceParameters::QXDeviceParameters(const char *request)
{
    device_request_fields fields;
    device_request_split(request, &fields);
    Protocol = fields.protocol;
    Mode = ReadNumber(fields.mode);
    Name = fields.name;
    Location = fields.host;
    Authentication = fields.authentication;
    Options = ReadNumber(fields.options);
}

QXDeviceParameters::~QXDeviceParameters() noexcept(false) {}

std::ostream &QXDeviceParameters::PrintParameters(std::ostream &stream) const
{
    // std::to_string keeps both numbers decimal even when the stream is set to hexadecimal.
    return stream << "<QXDeviceParameters>"
                  << "<Protocol>" << Protocol << "</Protocol>"
                  << "<Name>" << Name << "</Name>"
                  << "<Location>" << Location << "</Location>"
                  << "<Authentication>" << Authentication << "</Authentication>"
                  << "<Mode>" << std::to_string(Mode) << "</Mode>"
                  << "<Options>" << std::to_string(Options) << "</Options>"
                  << "</QXDeviceParameters>";
}

} // namespace QXDevices
