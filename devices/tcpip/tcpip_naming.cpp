// The TCP/IP device's names and end points: the link name's parts, the
// local host choice, the end points of a server and a client, and the name
// the link reports. See tcpip_device.h and name_and_ports.h.
//
//   member           host                               end points
//   OldCreateServer  the name's, else the local choice  data and message, listening
//   CreateServer     the name's, else the local choice  data, listening
//   OldCreateClient  the name's, else the local choice  data (message at connection)
//   CreateClient     the name's, else the local choice  data and message, both to the data port
//
// A server's host must resolve for the protocol asked, a client's too; a
// server without a host takes the local choice's protocol as well. Every
// listening end point gets option 0 (SO_REUSEADDR) and listens on its port,
// port 0 (the system's choice) when the name gives none.
#include "devices/device.h"
#include "devices/tcpip/tcpip_device.h"
#include "devices/tcpip/tcpip_world.h"
#include "net/exceptions.h"
#include "net/interface_container.h"
#include "runtime/QXExceptions/exceptions.h"
#include "runtime/QXLibExceptions/exceptions.h"
#include "runtime/QXThreads/mutex.h"

#include <string>

namespace QXDevices {

using QXLibExceptions::QXBadLinkNameException;

QXNameAndPorts QXTCPIPDevice::GetHostname() { return SplitLinkName(DeviceParameters.Name, DeviceParameters.Location); }

QXNetwork::_qxipprotocol QXTCPIPDevice::DetermineRequestedProtocol()
{
    return (DeviceParameters.Options & DEVICE_OPTION_USE_IPV6) ? QXNetwork::QXIPV6Protocol : QXNetwork::QXIPV4Protocol;
}

QXLocalHostChoice QXTCPIPDevice::DetermineLocalHostnameAndProtocol()
{
    QXTCPIPWorld &world = ExistingWorld();
    QXThreads::QXMutex lock(world.GetInterfaceThreadMutex());
    return ChooseLocalHost(*world.interfacecontainer, DetermineRequestedProtocol() == QXNetwork::QXIPV6Protocol);
}

QXNetwork::QXEndPoint QXTCPIPDevice::MakeEndPoint(QXNetwork::_qxipprotocol protocol, const std::string &port,
                                                  bool listen)
{
    QXNetwork::QXEndPoint end_point(protocol, QXNetwork::QXTCPTransport, NAP.Hostname,
                                    listen && port.empty() ? std::string("0") : port);
    if (listen) {
        end_point.SetOption(QXNetwork::QXReuseAddressOption);
        try {
            end_point.SetForListening();
        } catch (QXNetwork::QXAddressInUseException &in_use) {
            throw QXLibExceptions::QXNameTakenException(in_use.message.c_str());
        }
    }
    return end_point;
}

void QXTCPIPDevice::CreateServerEndPoints(bool two_ports)
{
    NAP = GetHostname();
    QXNetwork::_qxipprotocol protocol;
    if (!NAP.Hostname.empty()) {
        protocol = DetermineRequestedProtocol();
        if (!QXNetwork::CheckName(NAP.Hostname, protocol))
            throw QXBadLinkNameException("Given hostname does not map to any address for the requested protocol.");
    } else {
        const QXLocalHostChoice local = DetermineLocalHostnameAndProtocol();
        NAP.Hostname = local.host;
        protocol = local.ipv6 ? QXNetwork::QXIPV6Protocol : QXNetwork::QXIPV4Protocol;
    }
    Data = MakeEndPoint(protocol, NAP.DataPort, true);
    if (two_ports)
        Mesg = MakeEndPoint(protocol, NAP.MesgPort, true);
    LinkHostName = NAP.Hostname;
}

void QXTCPIPDevice::CreateClientEndPoints(bool message_end_point)
{
    NAP = GetHostname();
    if (NAP.Hostname.empty())
        NAP.Hostname = DetermineLocalHostnameAndProtocol().host;
    if (NAP.DataPort.empty())
        throw QXBadLinkNameException("Link name does not contain the data port number.");
    const QXNetwork::_qxipprotocol protocol = DetermineRequestedProtocol();
    if (!QXNetwork::CheckName(NAP.Hostname, protocol))
        throw QXBadLinkNameException("Link name does not map to an address for the requested protocol.");
    Data = MakeEndPoint(protocol, NAP.DataPort, false);
    if (message_end_point)
        Mesg = MakeEndPoint(protocol, NAP.DataPort, false);
    LinkHostName = NAP.Hostname;
}

void QXTCPIPDevice::OldCreateServer() { CreateServerEndPoints(true); }
void QXTCPIPDevice::CreateServer() { CreateServerEndPoints(false); }
void QXTCPIPDevice::OldCreateClient() { CreateClientEndPoints(false); }
void QXTCPIPDevice::CreateClient() { CreateClientEndPoints(true); }

// DataPort@host, and ",MesgPort@host" when there is a message port; the
// ports the system chose are filled in at the first call.
std::string &QXTCPIPDevice::Name()
{
    if (!LinkName.empty())
        return LinkName;
    if (NAP.DataPort.empty())
        NAP.DataPort = std::to_string(Data.GetPort());
    if (useoldconnection && NAP.MesgPort.empty()) {
        try {
            NAP.MesgPort = std::to_string(Mesg.GetPort());
        } catch (QXExceptions::QXObjectNotReadyException &) {
            // No message socket yet: a client learns its port at connection.
        }
    }
    LinkName = NAP.DataPort + "@" + LinkHostName;
    if (!NAP.MesgPort.empty())
        LinkName += "," + NAP.MesgPort + "@" + LinkHostName;
    return LinkName;
}

} // namespace QXDevices
