// The parts of a TCP/IP link name. See name_and_ports.h.
#include "devices/tcpip/name_and_ports.h"

#include "runtime/QXLibExceptions/exceptions.h"

namespace QXDevices {

QXNameAndPorts::~QXNameAndPorts() noexcept(false) {}

std::ostream &QXNameAndPorts::PrintNameAndPorts(std::ostream &stream) const
{
    return stream << "<QXNameAndPorts><Hostname>" << Hostname << "</Hostname><DataPort>" << DataPort
                  << "</DataPort><MesgPort>" << MesgPort << "</MesgPort></QXNameAndPorts>";
}

std::ostream &operator<<(std::ostream &stream, const QXNameAndPorts &parts) { return parts.PrintNameAndPorts(stream); }

QXNameAndPorts SplitLinkName(const std::string &name, const std::string &location)
{
    QXNameAndPorts parts;
    const size_t c = name.find(',');
    const size_t a = name.find('@');
    const size_t z = name.rfind('@');
    const bool comma = c != std::string::npos;
    const bool at = a != std::string::npos;
    // Past this test a comma always lies after the first "@", so the length c - a - 1 below cannot
    // wrap around.
    if (comma && at && a > c)
        throw QXLibExceptions::QXBadLinkNameException("Link name gives a host only after the message port.");
    if (!comma && !at) {
        parts.DataPort = name;
    } else if (!comma) {
        // Only the first "@" splits: "D@H@X" gives the host "H@X".
        parts.DataPort = name.substr(0, a);
        parts.Hostname = name.substr(a + 1);
    } else if (!at) {
        parts.DataPort = name.substr(0, c);
        parts.MesgPort = name.substr(c + 1);
    } else {
        parts.DataPort = name.substr(0, a);
        parts.Hostname = name.substr(a + 1, c - a - 1);
        // For "5000@h,5001@x", a is 4, c is 6 and z is 11, so four characters from index 7 give
        // "5001". When both "@" precede the comma, as in "D@h@x,M", the unsigned length wraps to a
        // huge value and substr stops at the end of the name, giving "M".
        parts.MesgPort = a == z ? name.substr(c + 1) : name.substr(c + 1, z - c - 1);
    }
    if (!location.empty())
        parts.Hostname = location;
    return parts;
}

} // namespace QXDevices
