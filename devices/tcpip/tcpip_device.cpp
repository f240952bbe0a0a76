// The TCP/IP device's construction, destruction and its answers before a
// connection. See tcpip_device.h; the naming members are in
// tcpip_naming.cpp.
#include "devices/tcpip/tcpip_device.h"

#include "devices/device.h"
#include "devices/tcpip/quiet_delete.h"
#include "devices/tcpip/tcpip_signal_table.h"
#include "devices/tcpip/tcpip_world.h"
#include "runtime/QXExceptions/exceptions.h"
#include "runtime/QXLibExceptions/exceptions.h"
#include "runtime/QXThreads/mutex.h"

#include <cctype>

namespace QXDevices {

namespace {

using QXExceptions::QXBadArgumentException;
using QXExceptions::QXObjectNotReadyException;

void require_arguments(const void *a, const void *b, const char *text)
{
    if (!a || !b)
        throw QXBadArgumentException(text);
}

} // namespace

// ---- lifetime

QXTCPIPDevice::QXTCPIPDevice()
{
    threadmember = nullptr;
    stopthread = false;
}

// Construction:
// 1. the request's six values, the protocol upper-cased; an empty one is
//    this device's; another throws QXProtocolUnavailableException;
// 2. mode 0 is Listen with a name and Connect without one; a mode without
//    either bit, and any authentication, throw QXModeNotSupportedException;
// 3. the world's interface thread starts, if it does not run yet;
// 4. the end points for the side and the connection kind.
QXTCPIPDevice::QXTCPIPDevice(char *request, QXTCPIPWorld *world) : World(world)
{
    threadmember = nullptr;
    stopthread = false;
    DeviceParameters = QXDeviceParameters(request);
    std::string &protocol = DeviceParameters.Protocol;
    if (protocol.empty())
        protocol = QXTCPIPWorld::protocol;
    for (char &c : protocol)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (protocol != QXTCPIPWorld::protocol)
        throw QXLibExceptions::QXProtocolUnavailableException("Device does not support named protocol");
    uint64_t &mode = DeviceParameters.Mode;
    if (mode == 0)
        mode = DeviceParameters.Name.empty() ? DEVICE_MODE_CONNECT : DEVICE_MODE_LISTEN;
    if (!(mode & (DEVICE_MODE_LISTEN | DEVICE_MODE_CONNECT)))
        throw QXLibExceptions::QXModeNotSupportedException("This device supports only Listen and Connect modes.");
    if (!DeviceParameters.Authentication.empty())
        throw QXLibExceptions::QXModeNotSupportedException("This device cannot authenticate its peer.");
    Closed = true;
    useoldconnection = !(DeviceParameters.Options & DEVICE_OPTION_NEW_TCPIP_CONNECTION);
    if (World && !World->InitializedInterfaceThread)
        World->StartInterfaceThread();
    if (mode & DEVICE_MODE_LISTEN) {
        useoldconnection ? OldCreateServer() : CreateServer();
        Side = 1;
    } else if (useoldconnection) {
        OldCreateClient();
        Side = 0;
    } else if (mode == DEVICE_MODE_CONNECT) {
        CreateClient();
        Side = 0;
    }
}

QXTCPIPDevice::QXTCPIPDevice(const QXTCPIPDevice &other) : QXDevice(other), QXThreads::QXThreadableObject()
{
    threadmember = nullptr;
    stopthread = false;
    CopyShared(other);
}

QXTCPIPDevice &QXTCPIPDevice::operator=(const QXTCPIPDevice &other)
{
    if (this != &other) {
        ReleaseThreadCore();
        CopyShared(other);
    }
    return *this;
}

void QXTCPIPDevice::CopyShared(const QXTCPIPDevice &other)
{
    World = other.World;
    Side = other.Side;
    Tcore = other.Tcore;
    if (Tcore)
        ++Tcore->refcount;
    Connected = other.Connected;
    Closed = other.Closed;
    SndMsgPort = other.SndMsgPort;
    UseAnyAddr = other.UseAnyAddr;
    writethreadstarted = other.writethreadstarted;
    BytesRead = other.BytesRead;
    BytesWrote = other.BytesWrote;
    YieldCookie = other.YieldCookie;
    YieldFunction = other.YieldFunction;
    MsgCookie = other.MsgCookie;
    MsgHandler = other.MsgHandler;
    useoldconnection = other.useoldconnection;
}

// Destruction: the message socket stops raising signals; the device leaves
// the signal handler's snapshot (waiting until no handler is inside it)
// and the world's list; a connected device lets its write thread send what
// the stream holds, then sends the close word; the thread core is dropped; the end points close
// their sockets with their last reference, never a second time after
// CloseEndPoints.
QXTCPIPDevice::~QXTCPIPDevice() noexcept(false)
{
    try {
        Mesg.SetOption(QXNetwork::QXDontReceiveSignalsOption);
    } catch (...) {
        // An end point without an open socket has no signals to stop.
    }
    velotrix::tcpip::unpublish_device(this);
    try {
        QXThreads::QXMutex lock(QXTCPIPWorld::devicelistmh);
        if (QXTCPIPWorld::devicelist)
            QXTCPIPWorld::devicelist->remove(this);
    } catch (...) {
    }
    if (Connected) {
        DrainStream();
        SendCloseWord();
    }
    ReleaseThreadCore();
}

void QXTCPIPDevice::ReleaseThreadCore() noexcept
{
    if (!Tcore)
        return;
    if (--Tcore->refcount == 0) {
        stopthread = true;
        try {
            if (Tcore->writec)
                Tcore->writec->Signal();
        } catch (...) {
        }
        velotrix::tcpip::delete_quietly(Tcore);
    }
    Tcore = nullptr;
}

// ---- state

void QXTCPIPDevice::CloseEndPoints()
{
    Closed = true;
    Connected = false;
    Data.Close();
    Mesg.Close();
}

bool QXTCPIPDevice::HasConnectionQ() { return Closed ? false : Connected || Side == 0; }

// A listening server asks its listener; a connected device its connection.
bool QXTCPIPDevice::ConnectReady()
{
    if (Connected || (Side == 1 && Closed))
        return Data.HasConnectionQ();
    return true;
}

bool QXTCPIPDevice::HasDataQ()
{
    if (Connected || (Side == 1 && Closed))
        return Data.HasDataToReadQ();
    return true;
}

void QXTCPIPDevice::RequireCore() const
{
    if (!Tcore)
        throw QXObjectNotReadyException("Tcore object does not exist.");
}

void QXTCPIPDevice::RequireConnected(const char *operation) const
{
    if (!Connected)
        throw QXLibExceptions::QXLinkClosedException(
            (std::string("::") + operation + " detected that the connection has closed.").c_str());
}

// ---- messages

bool QXTCPIPDevice::HasMessageQ()
{
    RequireConnected("HasMessageQ");
    return Mesg.HasDataToReadQ();
}

// ---- callback pairs

void QXTCPIPDevice::SetMessageHandler(MessageHandler handler, void *cookie)
{
    MsgHandler = handler;
    MsgCookie = cookie;
}

void QXTCPIPDevice::GetMessageHandler(MessageHandler *handler, void **cookie)
{
    require_arguments(handler, cookie, "Arguments cannot be NULL");
    *handler = MsgHandler;
    *cookie = MsgCookie;
}

void QXTCPIPDevice::SetYieldFunction(QXDevice::YieldFunction function, void *cookie)
{
    YieldFunction = function;
    YieldCookie = cookie;
}

void QXTCPIPDevice::GetYieldFunction(QXDevice::YieldFunction *function, void **cookie)
{
    require_arguments(function, cookie, "Arguments cannot be NULL");
    *function = YieldFunction;
    *cookie = YieldCookie;
}

// ---- information

int QXTCPIPDevice::Type() { return 12; }
unsigned long QXTCPIPDevice::NameSize() { return Name().size(); }
int QXTCPIPDevice::GetFD() { return Data.GetSocket().GetRawSocket(); }
int QXTCPIPDevice::GetRawDataSocket() { return GetFD(); }
QXTCPIPWorld *QXTCPIPDevice::GetWorld() { return World; }

QXTCPIPWorld &QXTCPIPDevice::ExistingWorld() const
{
    if (!World)
        throw QXObjectNotReadyException("World object does not exist.");
    return *World;
}

long QXTCPIPDevice::Modes() { return ExistingWorld().Modes(); }
std::string &QXTCPIPDevice::ProtocolName() { return ExistingWorld().ProtocolName(); }
long QXTCPIPDevice::StreamCapacity() { return ExistingWorld().StreamCapacity(); }
std::string QXTCPIPDevice::Id() const { return ExistingWorld().Id(); }
std::string QXTCPIPDevice::GetCompileTime() const { return ExistingWorld().GetCompileTime(); }
QXTypes::QXVersion &QXTCPIPDevice::GetVersion() { return ExistingWorld().GetVersion(); }

std::ostream &QXTCPIPDevice::PrintDevice(std::ostream &stream) const
{
    auto flag = [](bool set) { return set ? 1 : 0; };
    stream << "<QXTCPIPDevice><World>" << static_cast<const void *>(World) << "</World><DeviceParameters>"
           << DeviceParameters << "</DeviceParameters><LinkName>" << LinkName << "</LinkName><LinkHostName>"
           << LinkHostName << "</LinkHostName><NAP>" << NAP << "</NAP><Side>" << Side << "</Side><Data>" << Data
           << "</Data><Mesg>" << Mesg << "</Mesg><Connected>" << flag(Connected) << "</Connected><Closed>"
           << flag(Closed) << "</Closed><SndMsgPort>" << flag(SndMsgPort) << "</SndMsgPort><UseAnyAddr>"
           << flag(UseAnyAddr) << "</UseAnyAddr><Tcore>" << static_cast<const void *>(Tcore) << "</Tcore><BytesRead>"
           << BytesRead << "</BytesRead><BytesWrote>" << BytesWrote << "</BytesWrote><YieldCookie>" << YieldCookie
           << "</YieldCookie><YieldFunction>" << flag(YieldFunction != nullptr) << "</YieldFunction><MsgCookie>"
           << MsgCookie << "</MsgCookie><MsgHandler>" << flag(MsgHandler != nullptr) << "</MsgHandler>";
    return stream << "</QXTCPIPDevice>";
}

} // namespace QXDevices
