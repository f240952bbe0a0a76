// The TCP/IP device kind's world. Each environment that starts with devices
// on makes one (device selector 16); a process holds as many as it has live
// environments. Beside its own interface thread, the class keeps state for
// the whole process in static members.
//
//   per world    interface thread ("TCPIP-IPInterfaceThread"), started at the
//                first device made through the world or the first interface
//                question: every 5 s it reloads the interface container when
//                the machine's interfaces changed, under `interfacemh`
//   per process  the list of live devices with its mutex, the count of live
//                worlds, and the signal thread ("TCPIP-SignalHandler"), which
//                the first world starts and the last world's end stops
//
// Ownership. The glue makes a world through the object hooks and deletes it.
// A world owns its interface thread, condition, mutex and container. The
// first world makes the device list and the signal thread with its
// condition; the last one to go deletes them, so that a later first world
// starts from scratch. The devices in the list are the link core's: it
// destroys them (selector 21) before their world, and each device leaves the
// list in its destructor. `devicelistmh` is made at load and lives for the
// whole process, since one thread's first world may start while another
// thread's last world ends.
//
// The signal thread runs on the world that started it but reads only static
// state (its stop request among it), so it goes on serving the other worlds
// when that world ends first.
//
// Lock order: `devicelistmh`, then a device's own mutexes; `interfacemh`
// is never held together with `devicelistmh`.
//
// Signal context. QXTCPIPSignalHandler takes no lock and allocates nothing:
// for SIGIO and SIGURG it records the number and writes one byte to the
// signal thread's pipe; for SIGHUP, SIGBUS and SIGSEGV it closes the sockets
// of every device in a snapshot of the device list that signal handlers may
// walk (devices/handler_table.h). A device leaves that snapshot before its
// destruction goes on and waits until no handler is inside the walk. A
// signal that arrives while no world exists changes nothing.
#ifndef VELOTRIX_DEVICES_TCPIP_TCPIP_WORLD_H
#define VELOTRIX_DEVICES_TCPIP_TCPIP_WORLD_H

#include "devices/tcpip/device_world.h"
#include "runtime/QXLists/list.h"
#include "runtime/QXThreads/condition.h"
#include "runtime/QXThreads/mutex_handle.h"
#include "runtime/QXThreads/thread.h"
#include "runtime/QXThreads/threadable_object.h"
#include "runtime/QXTypes/version.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>

namespace QXNetwork {
class QXInterface;
class QXInterfaceContainer;
} // namespace QXNetwork

namespace QXDevices {

class QXTCPIPDevice;

class QXTCPIPWorld : public QXDeviceWorld, public QXThreads::QXThreadableObject {
public:
    using DeviceList = QXLists::QXList<QXTCPIPDevice *>;

    // Counts the world in; the first world makes the device list and starts
    // the signal thread. QXOutOfMemoryException when one cannot be made.
    QXTCPIPWorld();
    QXTCPIPWorld(const QXTCPIPWorld &) = delete;
    QXTCPIPWorld &operator=(const QXTCPIPWorld &) = delete;
    // Stops the interface thread; the last world also stops the signal
    // thread and deletes the device list.
    ~QXTCPIPWorld() noexcept(false) override;

    // ---- the world's door (device_world.h)
    // A new device for the request, appended to the device list; the
    // device's exceptions pass through. May block (binds, resolves).
    QXDevice *MakeDevice(char *request) override;
    // Five handlers of QXTCPIPSignalHandler, for 29, 23, 11, 7 and 1.
    SignalHandlerList *GetSignalHandlers() override;
    void ReleaseSignalHandlers(SignalHandlerList *handlers) override;
    long Modes() override;                  // 6: Listen and Connect
    std::string &ProtocolName() override;   // "TCPIP"
    long StreamCapacity() override;         // 0
    // "TCPIP Device: version(3.0.0) built(Feb 23 2011:18:22:32)"
    std::string Id() const override;
    std::string GetCompileTime() const override;
    QXTypes::QXVersion &GetVersion() override;
    // "<QXTCPIPWorld><Id>...</Id><InitializedInterfaceThread>0
    // </InitializedInterfaceThread></QXTCPIPWorld>" without separators.
    std::ostream &PrintWorld(std::ostream &stream) const override;

    // ---- thread bodies
    void *Thread1() override; // the interface thread
    void *Thread4() override; // the signal thread

    // Starts the process's signal thread unless one runs; returns once it
    // runs. QXOutOfMemoryException when its objects cannot be made.
    void StartSignalThread();
    // Starts this world's interface thread unless it runs, loading the
    // container first; returns once the thread runs. QXOutOfMemoryException
    // "Unable to allocate interface thread threading object." when the
    // container, mutex or condition cannot be made.
    void StartInterfaceThread();
    // The same with a container the caller made, which the world owns from
    // then on (deleted when the start fails); when the thread runs already,
    // it replaces the container under `interfacemh`. Tests hand the world a
    // container filled by hand this way.
    void StartInterfaceThread(QXNetwork::QXInterfaceContainer *container);

    // Each starts the interface thread first when it does not run yet.
    QXThreads::QXMutexHandle *GetInterfaceThreadMutex();
    QXNetwork::QXInterfaceContainer *GetInterfaceContainer();
    // A copy of the container's preferred interface, read under
    // `interfacemh`.
    QXNetwork::QXInterface GetInterface();

    // ---- per world, after the two bases; all null and false until the
    // interface thread starts
    std::atomic<bool> InitializedInterfaceThread{false};
    QXNetwork::QXInterfaceContainer *interfacecontainer = nullptr; // guarded by interfacemh
    QXThreads::QXMutexHandle *interfacemh = nullptr;
    QXThreads::QXCondition *interfacec = nullptr; // start handshake and the 5 s wait
    QXThreads::QXThread *interfacethread = nullptr;

    // ---- per process
    static DeviceList *devicelist;                      // live devices, in creation order
    static QXThreads::QXMutexHandle *devicelistmh;      // guards devicelist and numberofworlds
    static int64_t numberofworlds;                      // live worlds
    static std::atomic<bool> initializedsignalthread;   // the signal thread was started
    static std::atomic<bool> signalthreadcanproceed;    // ends its start handshake
    static QXThreads::QXThread *signalthread;
    static QXThreads::QXCondition *signalc;             // wakes the signal thread (a pipe)
    static std::atomic<int32_t> signumber;              // 23 or 29 recorded, 0 once handled
    static std::atomic<bool> signalthreadstop;          // the signal thread's stop request
    static std::string protocol;                        // "TCPIP"
    static QXTypes::QXVersion version;                  // 3.0.0

private:
    // Deletes the interface thread's objects (the thread joined first).
    void EndInterfaceThread();
    // Signals and joins the signal thread and deletes its objects.
    static void EndSignalThread();
    // The signal thread's pass over the devices after SIGIO or SIGURG.
    static void Sweep();
    // Hands the signal handler the write end of the condition's pipe.
    static void set_wake_pipe_for(QXThreads::QXCondition *condition);

    std::mutex interfacestart; // orders the interface thread's starts
};

// The handler that GetSignalHandlers registers. Safe in signal context.
void QXTCPIPSignalHandler(int signal);

} // namespace QXDevices

#endif
