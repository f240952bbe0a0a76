// The TCP/IP world: the process's device list and signal thread, and each
// world's interface thread. See tcpip_world.h.
#include "devices/tcpip/tcpip_world.h"

#include "devices/tcpip/tcpip_device.h"
#include "devices/tcpip/quiet_delete.h"
#include "devices/tcpip/tcpip_signal_table.h"
#include "link/velotrix.h"
#include "net/interface_container.h"
#include "runtime/QXExceptions/exceptions.h"
#include "runtime/QXLists/list_members.h"
#include "runtime/QXMemoryAllocator/make_object.h"
#include "runtime/QXThreads/mutex.h"
#include "runtime/QXThreads/pthread_mutex.h"
#include "runtime/QXThreads/threads_factory.h"
#include "runtime/QXTimes/micro_sleep.h"

#include <csignal>
#include <mutex>
#include <pthread.h>
#include <sstream>

// Explicit instantiation puts the code of the device list's members, and of its iterator on the
// next line, into this translation unit.
template class QXLists::QXList<QXDevices::QXTCPIPDevice *>;
template class QXLists::QXListNode_Iterator<QXDevices::QXTCPIPDevice *>;

namespace QXDevices {

using velotrix::tcpip::delete_quietly;

namespace {

// The build stamp: a literal, the same on every build.
constexpr const char *kCompileTime = "Feb 23 2011:18:22:32";

// The signals the world hands over, in the order of its list.
constexpr int kHandledSignals[] = {SIGIO, SIGURG, SIGSEGV, SIGBUS, SIGHUP};

// The pass of the interface thread between two checks for changes.
constexpr long kInterfaceCheckMicroseconds = 5000000;
// The signal thread's start handshake repeats its signal this often.
constexpr unsigned long kHandshakeMicroseconds = 5000;

// The device-list mutex lives for the whole process, over a mutex of its own.
pthread_mutex_t devicelist_mutex = PTHREAD_MUTEX_INITIALIZER;
// The pthread mutex is constant-initialized, so it is ready before this runs in the dynamic
// initialization of `devicelistmh`.
QXThreads::QXMutexHandle *make_devicelist_mutex() { return new QXThreads::QXPthreadMutexHandle(&devicelist_mutex); }

// Orders the first world's start of the signal thread and the last world's
// end of it. Not `devicelistmh`: the signal thread's sweep takes that, so
// joining the thread while holding it could wait for ever.
constinit std::mutex signal_thread_lifecycle;

// The write end of a pipe condition.
int write_end_of(QXThreads::QXCondition *condition) { return static_cast<int *>(condition->GetRawObject())[1]; }

} // namespace

// Made by the first world and deleted with the last one, under `devicelistmh`. It holds plain
// pointers, so deleting the list does not delete devices.
QXTCPIPWorld::DeviceList *QXTCPIPWorld::devicelist = nullptr;
QXThreads::QXMutexHandle *QXTCPIPWorld::devicelistmh = make_devicelist_mutex();
// Changed only under `devicelistmh`, with `signal_thread_lifecycle` held as well, so a count going
// 0 to 1 or 1 to 0 cannot overlap another world's start or end of the signal thread.
int64_t QXTCPIPWorld::numberofworlds = 0;
// The gate QXTCPIPSignalHandler tests before it records a signal: opened last in the thread's
// start and closed first in its end.
std::atomic<bool> QXTCPIPWorld::initializedsignalthread{false};
std::atomic<bool> QXTCPIPWorld::signalthreadcanproceed{false};
QXThreads::QXThread *QXTCPIPWorld::signalthread = nullptr;
QXThreads::QXCondition *QXTCPIPWorld::signalc = nullptr;
// A single slot, where a later signal overwrites an earlier one. Nothing is lost by that, since
// SIGURG and SIGIO both lead to the same full sweep.
std::atomic<int32_t> QXTCPIPWorld::signumber{0};
std::atomic<bool> QXTCPIPWorld::signalthreadstop{false};
std::string QXTCPIPWorld::protocol = "TCPIP";
QXTypes::QXVersion QXTCPIPWorld::version(3, 0, 0);

// ---- lifetime

QXTCPIPWorld::QXTCPIPWorld()
{
    threadmember = nullptr;
    stopthread = false;
    // Held until the constructor returns, so a second world built at the same time waits here and
    // then finds the signal thread either running or rolled back.
    std::lock_guard<std::mutex> lifecycle(signal_thread_lifecycle);
    {
        QXThreads::QXMutex lock(devicelistmh);
        if (!devicelist) {
            devicelist = new DeviceList;
            if (!devicelist)
                throw QXExceptions::QXOutOfMemoryException("Unable to allocate startup object.");
        }
        ++numberofworlds;
    }
    if (initializedsignalthread.load())
        return;
    try {
        StartSignalThread();
    } catch (...) {
        // The destructor does not run for a constructor that throws, so the count is taken back
        // here. For a first world it goes 0 to 1 and back to 0, and the list goes too.
        QXThreads::QXMutex lock(devicelistmh);
        if (--numberofworlds == 0)
            delete_quietly(devicelist);
        throw;
    }
}

QXTCPIPWorld::~QXTCPIPWorld() noexcept(false)
{
    // Set before the interface thread is woken, so that the thread finds the stop request
    // whichever check it reaches next.
    stopthread = true;
    EndInterfaceThread();
    try {
        std::lock_guard<std::mutex> lifecycle(signal_thread_lifecycle);
        bool last;
        {
            QXThreads::QXMutex lock(devicelistmh);
            last = --numberofworlds == 0;
        }
        // With two worlds, the first to end takes the count from 2 to 1 and stops here; the second
        // takes it to 0 and ends the shared thread and list.
        if (!last)
            return;
        EndSignalThread();
        QXThreads::QXMutex lock(devicelistmh);
        // The list goes only after the signal thread has ended, because Sweep walks it.
        delete_quietly(devicelist);
    } catch (...) {
        // A world's end is never stopped: the lock of a process mutex
        // cannot fail short of a broken process.
    }
}

// ---- the signal thread

void QXTCPIPWorld::StartSignalThread()
{
    if (signalthread)
        return;
    QXThreads::QXThreadsFactory factory;
    // It must be a pipe condition: `write_end_of` reads its raw object as a descriptor pair, and a
    // signal handler may call write() but not signal a pthread condition.
    signalc = factory.CreateUnnamedCondition(QXThreads::QXAUTORESET, QXThreads::QXPIPECONDITION);
    if (!signalc)
        throw QXExceptions::QXOutOfMemoryException("Unable to allocate signal thread condition object.");
    // Thread4 reads these flags as soon as it runs, so they are reset before the thread is
    // created.
    signalthreadstop = false;
    signalthreadcanproceed = false;
    signumber = 0;
    try {
        threadmember = &QXThreads::QXThreadableObject::Thread4;
        signalthread = factory.CreateThread(static_cast<QXThreads::QXThreadableObject *>(this));
        if (!signalthread)
            throw QXExceptions::QXOutOfMemoryException("Unable to allocate signal handler thread.");
        // Returns at Thread4's first signal. Thread4 may signal again before it is let go; such a
        // leftover only ends one later wait early, with `signumber` 0 and no sweep.
        signalc->Wait(-1);
        set_wake_pipe_for(signalc);
    } catch (...) {
        // Thread4 is still in its handshake loop here and leaves it only through this flag. The
        // thread goes before the condition it signals, and the flag is then cleared so that a
        // later world can try again.
        signalthreadstop = true;
        delete_quietly(signalthread);
        delete_quietly(signalc);
        signalthreadstop = false;
        throw;
    }
    // By now `signalthread` is assigned, so Thread4 may use it to set its name. The handler's gate
    // opens last, when the pipe is already set.
    signalthreadcanproceed = true;
    initializedsignalthread = true;
}

void QXTCPIPWorld::set_wake_pipe_for(QXThreads::QXCondition *condition)
{
    velotrix::tcpip::set_wake_pipe(write_end_of(condition));
}

void QXTCPIPWorld::EndSignalThread()
{
    if (!signalthread)
        return;
    // The order matters: no new signal is recorded, then the pipe is withdrawn and handlers inside
    // the write are waited for, and only then is the thread stopped and the condition with its
    // pipe deleted.
    initializedsignalthread = false;
    velotrix::tcpip::clear_wake_pipe();
    signalthreadstop = true;
    try {
        signalc->Signal();
    } catch (...) {
    }
    delete_quietly(signalthread);
    delete_quietly(signalc);
    // Back to the starting state, so that a world made after the last one ended can start a new
    // thread.
    signumber = 0;
    signalthreadcanproceed = false;
    signalthreadstop = false;
}

void *QXTCPIPWorld::Thread4()
{
    // Only static state from here on: the world that started the thread may
    // end while the thread serves the others.
    try {
        while (!signalthreadcanproceed) {
            if (signalthreadstop)
                return nullptr;
            signalc->Signal();
            QXTimes::QXMicroSleep(kHandshakeMicroseconds);
        }
        signalthread->SetName("TCPIP-SignalHandler");
        while (!signalthreadstop) {
            // The handler stores the number before it writes its byte, so a signal that arrives
            // during the sweep leaves a byte that ends the next wait at once.
            const int32_t signal = signumber.exchange(0);
            if (signal == SIGURG || signal == SIGIO)
                Sweep();
            signalc->Wait(-1);
        }
    } catch (...) {
        signalthreadstop = true;
    }
    return nullptr;
}

// Every complete message waiting on a connected device goes to its handler
// (one signal may stand for several words, since standard signals do not
// queue). The close word, or the message connection's end, clears
// `Connected`; nothing is sent back.
void QXTCPIPWorld::Sweep()
{
    // Held for the whole walk, so MakeDevice cannot change the list meanwhile. The message
    // handlers that DeliverMessages calls therefore run on the signal thread with this mutex held.
    QXThreads::QXMutex lock(devicelistmh);
    if (!devicelist)
        return;
    for (auto it = devicelist->begin(); it != devicelist->end(); it++) {
        (*it)->DeliverMessages();
    }
}

// ---- the interface thread

void QXTCPIPWorld::StartInterfaceThread()
{
    // A quick test without a lock. Two callers may both pass it; the later one then finds the
    // thread running in the overload below and its container replaces the first.
    if (InitializedInterfaceThread)
        return;
    QXNetwork::QXInterfaceContainer *container = nullptr;
    try {
        QXNetwork::QXInterfaceContainerFactory factory;
        container = factory.MakeContainer();
    } catch (QXExceptions::QXOutOfMemoryException &) {
        throw QXExceptions::QXOutOfMemoryException("Unable to allocate interface thread threading object.");
    }
    StartInterfaceThread(container);
}

// Takes ownership of the container: it is stored, or deleted when the start fails.
void QXTCPIPWorld::StartInterfaceThread(QXNetwork::QXInterfaceContainer *container)
{
    std::lock_guard<std::mutex> start(interfacestart);
    if (interfacethread) {
        // Thread1 uses the container under this mutex, so the old one cannot be deleted in the
        // middle of a check or reload.
        QXThreads::QXMutex lock(interfacemh);
        delete_quietly(interfacecontainer);
        interfacecontainer = container;
        return;
    }
    constexpr const char *kNoMemory = "Unable to allocate interface thread threading object.";
    QXThreads::QXThreadsFactory factory;
    try {
        interfacemh = factory.CreateUnnamedHandle(QXThreads::QXPTHREADMUTEX);
        if (interfacemh)
            interfacec = factory.CreateUnnamedCondition(QXThreads::QXAUTORESET, QXThreads::QXPIPECONDITION);
    } catch (QXExceptions::QXOutOfMemoryException &) {
    }
    // A failed allocation may show as an exception or as a null result; both end in this one test,
    // which frees whatever was made.
    if (!container || !interfacemh || !interfacec) {
        delete_quietly(interfacec);
        delete_quietly(interfacemh);
        delete_quietly(container);
        throw QXExceptions::QXOutOfMemoryException(kNoMemory);
    }
    interfacecontainer = container;
    threadmember = &QXThreads::QXThreadableObject::Thread1;
    try {
        // Thread1 signals before it takes this mutex, so the wait below can finish while the lock
        // is held, and Thread1 cannot read `interfacethread` before it is assigned. On a throw,
        // the lock is released before the handler deletes the mutex.
        QXThreads::QXMutex lock(interfacemh);
        interfacethread = factory.CreateThread(static_cast<QXThreads::QXThreadableObject *>(this));
        if (!interfacethread)
            throw QXExceptions::QXOutOfMemoryException(kNoMemory);
        // This wait also uses up the start signal, which Thread1's own wait would otherwise take
        // for a request to end.
        interfacec->Wait(-1);
        InitializedInterfaceThread = true;
    } catch (...) {
        EndInterfaceThread();
        throw;
    }
}

// Also cleans up after a partial start. The thread goes first, since it uses the condition, the
// mutex and the container.
void QXTCPIPWorld::EndInterfaceThread()
{
    if (interfacethread) {
        try {
            interfacec->Signal();
        } catch (...) {
        }
        delete_quietly(interfacethread);
    }
    delete_quietly(interfacec);
    delete_quietly(interfacemh);
    delete_quietly(interfacecontainer);
    InitializedInterfaceThread = false;
}

void *QXTCPIPWorld::Thread1()
{
    try {
        interfacec->Signal();
        if (stopthread)
            return nullptr;
        bool named = false;
        for (;;) {
            {
                QXThreads::QXMutex lock(interfacemh);
                if (!named && interfacethread) {
                    interfacethread->SetName("TCPIP-IPInterfaceThread");
                    named = true;
                }
                if (interfacecontainer->InterfacesChangedQ())
                    interfacecontainer->ReloadInterfaces();
            }
            // A signal means the end; a timeout means another pass. An interface change is thus
            // picked up at the next check, about 5 seconds later at most when the mutex is free.
            if (interfacec->Wait(kInterfaceCheckMicroseconds) || stopthread)
                break;
        }
    } catch (...) {
    }
    return nullptr;
}

// Starts the thread on demand, so a caller that asks for the mutex first, as
// DetermineLocalHostnameAndProtocol does, finds the container in place too.
QXThreads::QXMutexHandle *QXTCPIPWorld::GetInterfaceThreadMutex()
{
    StartInterfaceThread();
    return interfacemh;
}

// The world keeps ownership, and the mutex is not held on return: a caller takes it from
// GetInterfaceThreadMutex to keep reloads out.
QXNetwork::QXInterfaceContainer *QXTCPIPWorld::GetInterfaceContainer()
{
    StartInterfaceThread();
    return interfacecontainer;
}

QXNetwork::QXInterface QXTCPIPWorld::GetInterface()
{
    StartInterfaceThread();
    // One lock covers both calls, so a reload cannot come between choosing the preferred interface
    // and fetching it.
    QXThreads::QXMutex lock(interfacemh);
    return interfacecontainer->GetInterface(interfacecontainer->GetPreferredInterface());
}

// ---- the world's door

QXDevice *QXTCPIPWorld::MakeDevice(char *request)
{
    constexpr const char *kNoMemory = "Unable to allocate new TCPIP device";
    auto *device = QXMemoryAllocator::MakeObject<QXTCPIPDevice>(kNoMemory, request, this);
    // The device's destructor takes it out of whichever it joined.
    try {
        if (!velotrix::tcpip::publish_device(device))
            throw QXExceptions::QXOutOfMemoryException(kNoMemory);
        // The lock's scope is the try block, so it is released before the handler below deletes
        // the device.
        QXThreads::QXMutex lock(devicelistmh);
        devicelist->push_back(device);
    } catch (...) {
        delete device;
        throw;
    }
    return device;
}

// The caller gets ownership of the list and gives it back through ReleaseSignalHandlers. Each
// entry names the same function, which tells the signals apart itself.
QXDeviceWorld::SignalHandlerList *QXTCPIPWorld::GetSignalHandlers()
{
    auto *handlers = new SignalHandlerList;
    if (!handlers)
        throw QXExceptions::QXOutOfMemoryException("Unable to allocate new signal handler list.");
    try {
        for (int signal : kHandledSignals)
            handlers->push_back(QXSignalHandlers::QXSignalHandler(signal, QXTCPIPSignalHandler, false, false));
    } catch (...) {
        delete handlers;
        throw;
    }
    return handlers;
}

void QXTCPIPWorld::ReleaseSignalHandlers(SignalHandlerList *handlers) { delete handlers; }

long QXTCPIPWorld::Modes() { return 6; }
std::string &QXTCPIPWorld::ProtocolName() { return protocol; }
long QXTCPIPWorld::StreamCapacity() { return 0; }
std::string QXTCPIPWorld::GetCompileTime() const { return kCompileTime; }
QXTypes::QXVersion &QXTCPIPWorld::GetVersion() { return version; }

std::string QXTCPIPWorld::Id() const
{
    std::ostringstream text;
    text << protocol << " Device: version(" << version << ") built(" << GetCompileTime() << ")";
    return text.str();
}

std::ostream &QXTCPIPWorld::PrintWorld(std::ostream &stream) const
{
    // The flag is turned into 1 or 0 by hand, so the text does not depend on the stream's
    // boolalpha setting.
    return stream << "<QXTCPIPWorld><Id>" << Id() << "</Id><InitializedInterfaceThread>"
                  << (InitializedInterfaceThread ? 1 : 0) << "</InitializedInterfaceThread></QXTCPIPWorld>";
}

} // namespace QXDevices
