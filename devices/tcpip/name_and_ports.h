// The parts of a TCP/IP link name, and how a name is split into them.
//
//   name form                     DataPort   Hostname   MesgPort
//   ""                            ""         ""         ""
//   D                             D          ""         ""
//   D@H                           D          H          ""
//   D,M                           D          ""         M
//   D@H,M                         D          H          M
//   D@H,M@H2                      D          H          M      (H2 not used)
//
// With c the first ",", a the first "@" and z the last "@": DataPort is the
// text before a (before c without an "@"), Hostname the text between a and
// c (after a without a ","), MesgPort the text after c when a is the only
// "@", else the text between c and z. A name whose first "@" comes after the
// "," is refused (QXBadLinkNameException): such a split would run
// backwards. A location that is not empty replaces the host of the name.
// The ports stay text; nothing is checked here.
#ifndef VELOTRIX_DEVICES_TCPIP_NAME_AND_PORTS_H
#define VELOTRIX_DEVICES_TCPIP_NAME_AND_PORTS_H

#include "base/qxobject.h"

#include <ostream>
#include <string>

namespace QXDevices {

class QXNameAndPorts : public QXMemoryAllocator::QXObject {
public:
    QXNameAndPorts() = default;
    QXNameAndPorts(const QXNameAndPorts &other) = default;
    QXNameAndPorts &operator=(const QXNameAndPorts &other) = default;
    ~QXNameAndPorts() noexcept(false) override;

    // "<QXNameAndPorts><Hostname>h</Hostname><DataPort>d</DataPort>
    // <MesgPort>m</MesgPort></QXNameAndPorts>" without separators.
    std::ostream &PrintNameAndPorts(std::ostream &stream) const;

    std::string Hostname;
    std::string DataPort;
    std::string MesgPort;
};

std::ostream &operator<<(std::ostream &stream, const QXNameAndPorts &parts);

// The split of the table above.
QXNameAndPorts SplitLinkName(const std::string &name, const std::string &location);

} // namespace QXDevices

#endif
