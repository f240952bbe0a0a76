// One TCP/IP link's device: a data and a message connection to the peer,
// built from the link name by the constructor.
//
//   mode     Side  after construction
//   Listen   1     the data end point listens (and the message end point,
//                  with the two-port connection) on the ports named, or on
//                  ports the system chose, which Name() then reports
//   Connect  0     the end points are made, not connected
//
// Mode 0 means Listen when the request names a link and Connect when it
// does not; other modes are refused, and so is a request with an
// authentication, which neither connection can check. The option word
// QXUseNewTCPIPConnection (0x100000) picks the one-port connection; without
// it the link uses two ports. Connecting comes later; no device connects
// yet, so every data and message operation reports the closed link.
//
// Threads. The link's caller drives the device; the process's signal
// handler may close its sockets at any time (CloseEndPoints), which is why
// `Connected` and `Closed` are atomic. The device is in its world's device
// list, and in the snapshot the signal handler walks, from MakeDevice to its
// destructor, which leaves both first.
//
// Ownership. The world makes the device through the object hooks; the
// glue deletes it (selector 21). The device owns its end points; copies of
// the device share `Tcore`.
#ifndef VELOTRIX_DEVICES_TCPIP_TCPIP_DEVICE_H
#define VELOTRIX_DEVICES_TCPIP_TCPIP_DEVICE_H

#include "devices/tcpip/device_header.h"
#include "devices/tcpip/device_interface.h"
#include "devices/tcpip/device_parameters.h"
#include "devices/tcpip/local_host.h"
#include "devices/tcpip/name_and_ports.h"
#include "devices/tcpip/thread_core.h"
#include "net/end_point.h"
#include "runtime/QXNumerics/big_integer.h"
#include "runtime/QXThreads/threadable_object.h"

#include <atomic>
#include <ostream>
#include <string>

namespace QXDevices {

class QXTCPIPWorld;

class QXTCPIPDevice : public QXDevice, public QXThreads::QXThreadableObject {
public:
    static constexpr int kReadBufferSize = 64 * 1024;

    // Everything empty, `Closed` set, the two-port connection.
    QXTCPIPDevice();
    // Builds the device for the request (construction steps in the .cpp).
    // QXProtocolUnavailableException for another protocol,
    // QXModeNotSupportedException for another mode or an authentication,
    // and the naming failures of GetHostname and the Create members.
    QXTCPIPDevice(char *request, QXTCPIPWorld *world);
    // Share `Tcore`; copy the flags, counters and callback pairs, not the
    // parameters, names or end points.
    QXTCPIPDevice(const QXTCPIPDevice &other);
    QXTCPIPDevice &operator=(const QXTCPIPDevice &other);
    // Leaves the world's list and the signal snapshot, tells a connected
    // peer, drops `Tcore`.
    ~QXTCPIPDevice() noexcept(false) override;

    // ---- the device's door (device_interface.h)
    bool ConnectReady() override;
    void Connect() override;
    void Write(char *start, unsigned long count) override;
    void WriteWindow(char **start, unsigned long *size) override;
    void Read(char **buffer, unsigned long *count) override;
    void ReadComplete(char *buffer, unsigned long count) override;
    bool HasDataQ() override;
    void WriteMessage(unsigned long code, unsigned long parameter) override;
    void ReadMessage(unsigned long *code, unsigned long *parameter) override;
    bool HasMessageQ() override;
    void SetMessageHandler(MessageHandler handler, void *cookie) override;
    void GetMessageHandler(MessageHandler *handler, void **cookie) override;
    void SetYieldFunction(QXDevice::YieldFunction function, void *cookie) override;
    void GetYieldFunction(QXDevice::YieldFunction *function, void **cookie) override;
    int Type() override; // 12
    std::string &Name() override;
    unsigned long NameSize() override;
    int GetFD() override;
    bool HasConnectionQ() override;
    // The world's answers; QXObjectNotReadyException without a world.
    long Modes() override;
    std::string &ProtocolName() override;
    long StreamCapacity() override;
    std::string Id() const override;
    std::string GetCompileTime() const override;
    QXTypes::QXVersion &GetVersion() override;
    std::ostream &PrintDevice(std::ostream &stream) const override;

    // `Closed` set, `Connected` cleared, both sockets closed (each once,
    // whoever comes first). Safe in signal context.
    void CloseEndPoints();
    int GetRawDataSocket();
    // Every complete message waiting goes to the handler; the close word,
    // or the message connection's end, clears `Connected`. The signal
    // thread's sweep calls it, and Read at the data connection's end, so
    // that a message sent before a close is handled before the close shows.
    void DeliverMessages();
    QXTCPIPWorld *GetWorld();

    // ---- naming (tcpip_naming.cpp)
    // The link name's parts, the location applied.
    QXNameAndPorts GetHostname();
    // IPv6 when the options hold QXUseIPV6 (0x10000), else IPv4.
    QXNetwork::_qxipprotocol DetermineRequestedProtocol();
    // The local host choice on the world's interfaces, under its mutex.
    QXLocalHostChoice DetermineLocalHostnameAndProtocol();
    // The end points: servers listen (a port in use:
    // QXNameTakenException with the caught text); clients resolve.
    void OldCreateServer();
    void CreateServer();
    void OldCreateClient();
    void CreateClient();
    // ---- connecting (tcpip_connect.cpp): the two-port and the one-port
    // connections, server and client. Waiting for the first connection is
    // as long as the yield function allows; every later wait of the
    // handshake is bounded by handshake_bound_microseconds, past which the
    // connect fails with QXDeadException.
    void OldConnectServer();
    void OldConnectClient();
    void ConnectServer();
    void ConnectClient();

    // ---- the write thread (tcpip_transfer.cpp)
    void CreateThreadCore();
    // Starts the write thread and waits for its start signal.
    void StartWriteThread();
    // Sends what the stream holds, until `stopthread`; a failed write clears
    // `Connected` and ends the thread.
    void *Thread1() override;

    // The link's yield function as the end points' wait callback: asks
    // QXCallYieldFunction and answers whether it asked to stop. `data` is
    // the device.
    static bool LinkYield(void *data, void *unused);
    // LinkYield when the link has a yield function, else null (an end point
    // without one waits in its own intervals).
    QXNetwork::QXYieldFunction LinkYielder() const;

    // The bound of each handshake wait after the first connection, and of
    // the wait for a message's parameter; tests shorten it.
    static std::atomic<long> handshake_bound_microseconds;

    // ---- fields, in order after the two bases
    QXTCPIPWorld *World = nullptr;
    QXDeviceParameters DeviceParameters; // the request; Protocol upper-cased
    std::string LinkName;                // computed once by Name()
    std::string LinkHostName;            // the host the end points use
    QXNameAndPorts NAP;
    int32_t Side = 0;                    // 1 server, 0 client
    QXNetwork::QXEndPoint Data{QXNetwork::QXSocket(), QXNetwork::QXIPAddress()}; // a listener until a server connects
    QXNetwork::QXEndPoint Mesg{QXNetwork::QXSocket(), QXNetwork::QXIPAddress()};
    QXTCPIPDeviceHeader peerheader;
    QXThreads::QXAtomicFlag Connected;
    QXThreads::QXAtomicFlag Closed{true};
    bool SndMsgPort = false;
    bool UseAnyAddr = false;             // always false; printed only
    QXTCPIPDeviceThreadCore *Tcore = nullptr;
    QXThreads::QXAtomicFlag writethreadstarted;
    char readbuffer[kReadBufferSize] = {};
    QXNumerics::QXBigInteger BytesRead;
    QXNumerics::QXBigInteger BytesWrote;
    void *YieldCookie = nullptr;
    QXDevice::YieldFunction YieldFunction = nullptr;
    void *MsgCookie = nullptr;
    MessageHandler MsgHandler = nullptr;
    bool useoldconnection = true;

private:
    // Drops this device's share of `Tcore`; the last holder stops the write
    // thread and deletes the core.
    void ReleaseThreadCore() noexcept;
    // Copies what copies share.
    void CopyShared(const QXTCPIPDevice &other);
    // Lets the write thread send what the stream holds: until it is empty,
    // the thread has ended, the yield function asks, or the thread makes no
    // progress for a few seconds.
    void DrainStream() noexcept;
    // The close word on the message connection; failures are ignored.
    void SendCloseWord() noexcept;
    // The data connection's end was read (after the peer's close `Read`
    // goes on until it).
    QXThreads::QXAtomicFlag dataended;
    // The checks of Read and ReadComplete: 11 only when the device is not
    // connected and its data connection ended or was closed.
    void RequireReadable(const char *operation) const;
    // Writes all of the bytes on an end point, waiting with `yield`; false
    // when a write failed.
    static bool WriteAll(QXNetwork::QXEndPoint &end_point, const char *bytes, unsigned long count,
                         QXNetwork::QXYieldFunction yield, void *data);
    // The checks of the data and message operations.
    void RequireCore() const;
    void RequireConnected(const char *operation) const;
    // The end points' construction for a server or client; `old` makes the
    // message end point of the two-port connection too (a server's now, a
    // client's at connection).
    void CreateServerEndPoints(bool two_ports);
    void CreateClientEndPoints(bool message_end_point);
    // An end point of the link's protocol on the host and port, or, with
    // `listen`, one given option 0 and set for listening.
    QXNetwork::QXEndPoint MakeEndPoint(QXNetwork::_qxipprotocol protocol, const std::string &port, bool listen);
    QXTCPIPWorld &ExistingWorld() const;
};

} // namespace QXDevices

#endif
