// The class library's interface of a device kind's world. The TCP/IP world
// implements it; the glue (tcpip_main) reaches the world only through it.
// A world is made and deleted through the object hooks.
//
//   operation              answers                                      may block
//   MakeDevice(request)    a new device for the request, or throws       yes (binds, resolves)
//   GetSignalHandlers()    a new list of the handlers the world needs;   no
//                          the caller gives it back through
//   ReleaseSignalHandlers  which deletes it (null: nothing)              no
//   Modes()                the link mode bits the kind supports          no
//   ProtocolName()         the kind's protocol name                      no
//   StreamCapacity()       the kind's stream capacity                    no
//   Id()                   protocol, version and build stamp as text     no
//   GetCompileTime()       the build stamp                               no
//   GetVersion()           the kind's version                            no
//   PrintWorld(stream)     the world as tagged text; returns the stream  no
#ifndef VELOTRIX_DEVICES_TCPIP_DEVICE_WORLD_H
#define VELOTRIX_DEVICES_TCPIP_DEVICE_WORLD_H

#include "base/qxobject.h"
#include "runtime/QXLists/list.h"
#include "runtime/QXSignalHandlers/signal_handler.h"
#include "runtime/QXTypes/version.h"

#include <ostream>
#include <string>

namespace QXDevices {

class QXDevice;

class QXDeviceWorld : public QXMemoryAllocator::QXObject {
public:
    using SignalHandlerList = QXLists::QXList<QXSignalHandlers::QXSignalHandler>;

    ~QXDeviceWorld() noexcept(false) override {}

    virtual QXDevice *MakeDevice(char *request) = 0;
    virtual SignalHandlerList *GetSignalHandlers() = 0;
    virtual void ReleaseSignalHandlers(SignalHandlerList *handlers) = 0;
    virtual long Modes() = 0;
    virtual std::string &ProtocolName() = 0;
    virtual long StreamCapacity() = 0;
    virtual std::string Id() const = 0;
    virtual std::string GetCompileTime() const = 0;
    virtual QXTypes::QXVersion &GetVersion() = 0;
    virtual std::ostream &PrintWorld(std::ostream &stream) const = 0;
};

// The world's PrintWorld.
std::ostream &operator<<(std::ostream &stream, const QXDeviceWorld &world);

} // namespace QXDevices

#endif
