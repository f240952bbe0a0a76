// The class library's interface of one link's device. The TCP/IP device
// implements it; the glue (tcpip_main) drives a device only through it.
// A device is made by its world's MakeDevice and deleted through the object
// hooks; every operation may throw a member of the exception family, which
// the glue turns into a link error code.
//
//   operation                   answers                                     may block
//   ConnectReady()              whether Connect would not wait              no
//   Connect()                   brings the connection up                    yes
//   Write(start, count)         commits count bytes of the write window     no
//   WriteWindow(start, size)    where the next bytes may be written         yes (a writer)
//   Read(buffer, count)         received bytes, or count 0                  yes (bounded)
//   ReadComplete(buffer, count) gives a Read buffer back                    no
//   HasDataQ()                  whether Read would find bytes               no
//   WriteMessage(code, param)   sends an out-of-band message                yes
//   ReadMessage(code, param)    reads one out-of-band message               yes
//   HasMessageQ()               whether a message waits                     no
//   Set/GetMessageHandler       the link's message handler and cookie       no
//   Set/GetYieldFunction        the link's yield function and cookie        no
//   Type()                      the device kind's type number               no
//   Name(), NameSize()          the link name and its length                no
//   GetFD()                     the data connection's descriptor            no
//   HasConnectionQ()            whether the connection is up                no
//   Modes() ... GetVersion()    the world's answers                         no
//   PrintDevice(stream)         the device as tagged text; returns stream   no
#ifndef VELOTRIX_DEVICES_TCPIP_DEVICE_INTERFACE_H
#define VELOTRIX_DEVICES_TCPIP_DEVICE_INTERFACE_H

#include "base/qxobject.h"
#include "runtime/QXTypes/version.h"

#include <ostream>
#include <string>

namespace QXDevices {

class QXDevice : public QXMemoryAllocator::QXObject {
public:
    using MessageHandler = void (*)(void *, int, int);
    using YieldFunction = int (*)(void *, void *);

    ~QXDevice() noexcept(false) override {}

    virtual bool ConnectReady() = 0;
    virtual void Connect() = 0;
    virtual void Write(char *start, unsigned long count) = 0;
    virtual void WriteWindow(char **start, unsigned long *size) = 0;
    virtual void Read(char **buffer, unsigned long *count) = 0;
    virtual void ReadComplete(char *buffer, unsigned long count) = 0;
    virtual bool HasDataQ() = 0;
    virtual void WriteMessage(unsigned long code, unsigned long parameter) = 0;
    virtual void ReadMessage(unsigned long *code, unsigned long *parameter) = 0;
    virtual bool HasMessageQ() = 0;
    virtual void SetMessageHandler(MessageHandler handler, void *cookie) = 0;
    virtual void GetMessageHandler(MessageHandler *handler, void **cookie) = 0;
    virtual void SetYieldFunction(YieldFunction function, void *cookie) = 0;
    virtual void GetYieldFunction(YieldFunction *function, void **cookie) = 0;
    virtual int Type() = 0;
    virtual std::string &Name() = 0;
    virtual unsigned long NameSize() = 0;
    virtual int GetFD() = 0;
    virtual bool HasConnectionQ() = 0;
    virtual long Modes() = 0;
    virtual std::string &ProtocolName() = 0;
    virtual long StreamCapacity() = 0;
    virtual std::string Id() const = 0;
    virtual std::string GetCompileTime() const = 0;
    virtual QXTypes::QXVersion &GetVersion() = 0;
    virtual std::ostream &PrintDevice(std::ostream &stream) const = 0;
};

// The device's PrintDevice.
std::ostream &operator<<(std::ostream &stream, const QXDevice &device);

} // namespace QXDevices

#endif
