// The TCP/IP device's entry function and its handlers. See tcpip_glue.h.
//
// Objects: selectors 16 and 29 get the address of the registry's world
// slot, which holds a QXDeviceWorld pointer; 17 and 18 the world itself; 30
// none; the device selectors and the information selectors the QXDevice
// pointer that 18 made.
//
// Text answers (get_name, world_get_protocol_name, world_get_world_id):
// when the buffer's size, read as a signed 64-bit number, is at least the
// text's length, the whole buffer is zeroed and the text's characters are
// copied without a terminator (so a buffer exactly as long gets none) and
// the answer is 0; a smaller size, negative ones included, answers 8 and
// leaves the buffer untouched.
#include "devices/tcpip/tcpip_glue.h"

#include "devices/device.h"
#include "devices/signal_list.h"
#include "devices/tcpip/device_interface.h"
#include "devices/tcpip/device_world.h"
#include "devices/tcpip/tcpip_world.h"
#include "runtime/QXExceptions/exceptions.h"
#include "runtime/QXLibExceptions/exceptions.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

using QXDevices::QXDevice;
using QXDevices::QXDeviceWorld;
using QXExceptions::QXException;
using QXExceptions::QXOutOfMemoryException;

constexpr int64_t kFailed = QXERR_UNKNOWN;

QXDevice *device_of(void *object) { return static_cast<QXDevice *>(object); }
QXDeviceWorld *world_of(void *object) { return static_cast<QXDeviceWorld *>(object); }
// The world in a registry slot, or null.
QXDeviceWorld *world_in_slot(void *slot) { return slot ? world_of(*static_cast<void **>(slot)) : nullptr; }

// Runs a call whose only failure is the family's: 0, or -1.
template <class Call>
int64_t plainly(Call call)
{
    try {
        call();
        return QXERR_OK;
    } catch (QXException &) {
        return kFailed;
    }
}

template <class T>
int64_t answer_value(void *a, T value)
{
    std::memcpy(a, &value, sizeof value);
    return QXERR_OK;
}

int64_t answer_text(void *a, void *b, const std::string &text)
{
    const int64_t size = *static_cast<int64_t *>(b);
    if (size < static_cast<int64_t>(text.size()))
        return QXERR_NO_MEMORY;
    std::memset(a, 0, static_cast<size_t>(size));
    std::memcpy(a, text.data(), text.size());
    return QXERR_OK;
}

// A device's text answer under the rule above.
template <class Text>
int64_t device_text(void *object, void *a, void *b, Text text)
{
    if (!object || !a || !b)
        return kFailed;
    try {
        return answer_text(a, b, text(*device_of(object)));
    } catch (QXException &) {
        return kFailed;
    }
}

// A device's integer answer into a.
template <class T, class Value>
int64_t device_value(void *object, void *a, Value value)
{
    if (!object || !a)
        return kFailed;
    try {
        return answer_value<T>(a, static_cast<T>(value(*device_of(object))));
    } catch (QXException &) {
        return kFailed;
    }
}

// A callback pair: the function in a (required, never null: a set one is
// never removed) and its cookie in b.
template <class Function, void (QXDevice::*Set)(Function, void *)>
int64_t set_pair(void *device, void *a, void *b)
{
    if (!device || !a)
        return kFailed;
    return plainly([device, a, b] { (device_of(device)->*Set)(reinterpret_cast<Function>(a), b); });
}

// The pair back: the function into a (required), the cookie into b when given.
template <class Function, void (QXDevice::*Get)(Function *, void **)>
int64_t get_pair(void *device, void *a, void *b)
{
    if (!device || !a)
        return kFailed;
    return plainly([device, a, b] {
        void *cookie = nullptr;
        (device_of(device)->*Get)(static_cast<Function *>(a), &cookie);
        if (b)
            *static_cast<void **>(b) = cookie;
    });
}

int64_t write_acknowledged(void *, void *, void *) { return QXERR_OK; }

// Runs a call of the connection or its data path: the closed link 11, a
// yield function's backout 52, the lost connection 1; any other failure
// (a yield function's abort of a read among them) -1.
template <class Call>
int64_t connected(Call call)
{
    try {
        call();
        return QXERR_OK;
    } catch (QXLibExceptions::QXLinkClosedException &) {
        return QXERR_PEER_CLOSED;
    } catch (QXExceptions::QXBackoutException &) {
        return QXERR_YIELD_TERMINATED;
    } catch (QXLibExceptions::QXDeadException &) {
        return QXERR_LOST;
    } catch (QXException &) {
        return kFailed;
    }
}

// The door: each selector's handler. Selectors that are not in it answer -1.
struct door_entry {
    uint64_t selector;
    int64_t (*handler)(void *object, void *a, void *b);
};

constexpr door_entry kDoor[] = {
    {QXDEVICE_WRITE_WINDOW, tcpip_write_window},                         // the stream's free room; may block while the write thread sends
    {QXDEVICE_WRITE, tcpip_write},                                       // commits the bytes for the write thread, then the next window; may block likewise
    {QXDEVICE_HAS_DATA, tcpip_has_data},                                 // whether the data connection is readable; never blocks
    {QXDEVICE_READ, tcpip_read},                                         // up to 4096 bytes; waits 50 ms, then asks the yield function
    {QXDEVICE_READ_COMPLETE, tcpip_read_complete},                       // checks only: the buffer is reused; never blocks
    {QXDEVICE_WRITE_ACKNOWLEDGED, write_acknowledged},                   // 0: nothing is held for acknowledgement; never blocks
    {QXDEVICE_WORLD_INIT, tcpip_world_init},                             // a new world; blocks for the signal thread's start
    {QXDEVICE_WORLD_DESTROY, tcpip_world_destroy},                       // deletes the world; joins its threads
    {QXDEVICE_WORLD_MAKE, tcpip_world_make},                             // a device for the request; may block (binds, resolves, loads interfaces)
    {QXDEVICE_CONNECT_READY, tcpip_connect_ready},                       // whether a peer waits or no wait is due; never blocks
    {QXDEVICE_CONNECT, tcpip_connect},                                   // the connection's handshake, then the write thread; blocks
    {QXDEVICE_DEVICE_DESTROY, tcpip_device_destroy},                     // sends what is queued and the close word, deletes the device; may block a few seconds
    {QXDEVICE_SET_YIELDER, tcpip_set_yielder},                           // a yield function is never removed; never blocks
    {QXDEVICE_GET_YIELDER, tcpip_get_yielder},                           // never blocks
    {QXDEVICE_WRITE_MESSAGE, tcpip_write_message},                       // one message word; may block (one write)
    {QXDEVICE_HAS_MESSAGE, tcpip_has_message},                           // whether a message word waits; never blocks
    {QXDEVICE_READ_MESSAGE, tcpip_read_message},                         // one message word; blocks until it comes
    {QXDEVICE_SET_HANDLER, tcpip_set_handler},                           // a message handler is never removed; never blocks
    {QXDEVICE_GET_HANDLER, tcpip_get_handler},                           // never blocks
    {QXDEVICE_WORLD_GET_SIGNAL_HANDLERS, tcpip_world_get_signal_handlers}, // records for SIGHUP, SIGBUS, SIGSEGV, SIGURG, SIGIO; never blocks
    {QXDEVICE_WORLD_RELEASE_SIGNAL_HANDLERS, tcpip_world_release_signal_handlers}, // frees them; never blocks
    {QXDEVICE_INFO_GET_TYPE, tcpip_get_type},                            // 12; never blocks
    {QXDEVICE_INFO_GET_NAME, tcpip_get_name},                            // the link name; never blocks
    {QXDEVICE_INFO_GET_NAME_SIZE, tcpip_get_name_size},                  // its length plus 1; never blocks
    {QXDEVICE_INFO_GET_DEVICE_ID, tcpip_get_fd},                         // the data socket's descriptor; never blocks
    {QXDEVICE_INFO_GET_FD, tcpip_get_fd},                                // the same; never blocks
    {QXDEVICE_INFO_WORLD_GET_MODES, tcpip_world_get_modes},              // 6; never blocks
    {QXDEVICE_INFO_WORLD_GET_PROTOCOL_NAME, tcpip_world_get_protocol_name}, // "TCPIP"; never blocks
    {QXDEVICE_INFO_WORLD_GET_STREAM_CAPACITY, tcpip_world_get_stream_capacity}, // 0; never blocks
    {QXDEVICE_INFO_WORLD_GET_WORLD_ID, tcpip_world_get_world_id},        // the world's Id text; never blocks
};

} // namespace

extern "C" {

int64_t tcpip_world_init(void *slot, void *, void *)
{
    if (!slot)
        return kFailed;
    try {
        auto *world = new QXDevices::QXTCPIPWorld;
        if (!world)
            return QXERR_NO_MEMORY;
        *static_cast<void **>(slot) = static_cast<QXDeviceWorld *>(world);
        return QXERR_OK;
    } catch (QXOutOfMemoryException &) {
        return QXERR_NO_MEMORY;
    } catch (QXException &) {
        return kFailed;
    }
}

int64_t tcpip_world_destroy(void *world, void *, void *)
{
    if (!world)
        return kFailed;
    return plainly([world] { delete world_of(world); });
}

int64_t tcpip_world_make(void *world, void *a, void *b)
{
    if (!world || !a || !b)
        return kFailed;
    auto *made = static_cast<void **>(a);
    *made = nullptr;
    try {
        *made = world_of(world)->MakeDevice(static_cast<char *>(b));
        return QXERR_OK;
    } catch (QXOutOfMemoryException &) {
        return QXERR_NO_MEMORY;
    } catch (QXLibExceptions::QXModeNotSupportedException &) {
        return QXERR_MODE_UNAVAILABLE;
    } catch (QXLibExceptions::QXNetworkProtocolUnavailableException &) {
        return QXERR_PROTOCOL_UNAVAILABLE;
    } catch (QXLibExceptions::QXProtocolUnavailableException &) {
        return QXERR_PROTOCOL_UNAVAILABLE;
    } catch (QXLibExceptions::QXBadLinkNameException &) {
        return QXERR_NAME_MALFORMED;
    } catch (QXLibExceptions::QXLocationUnreachableException &) {
        return QXERR_UNREACHABLE;
    } catch (QXLibExceptions::QXNameTakenException &) {
        return QXERR_NAME_IN_USE;
    } catch (QXException &) {
        return kFailed;
    }
}

int64_t tcpip_connect_ready(void *device, void *, void *b)
{
    if (!device || !b)
        return kFailed;
    return plainly([device, b] { *static_cast<int64_t *>(b) = device_of(device)->ConnectReady() ? 1 : 0; });
}

int64_t tcpip_write_window(void *device, void *a, void *b)
{
    if (!device || !a || !b)
        return kFailed;
    return connected([=] { device_of(device)->WriteWindow(static_cast<char **>(a), static_cast<unsigned long *>(b)); });
}

int64_t tcpip_write(void *device, void *a, void *b)
{
    if (!device || !a || !b)
        return kFailed;
    return connected([=] {
        auto **start = static_cast<char **>(a);
        auto *count = static_cast<unsigned long *>(b);
        device_of(device)->Write(*start, *count);
        device_of(device)->WriteWindow(start, count);
    });
}

int64_t tcpip_has_data(void *device, void *, void *b)
{
    if (!device || !b)
        return kFailed;
    return plainly([device, b] { *static_cast<int64_t *>(b) = device_of(device)->HasDataQ() ? 1 : 0; });
}

int64_t tcpip_read(void *device, void *a, void *b)
{
    if (!device || !a || !b)
        return kFailed;
    return connected([=] { device_of(device)->Read(static_cast<char **>(a), static_cast<unsigned long *>(b)); });
}

int64_t tcpip_read_complete(void *device, void *a, void *b)
{
    if (!device || !b)
        return kFailed;
    return connected([=] { device_of(device)->ReadComplete(static_cast<char *>(a), *static_cast<unsigned long *>(b)); });
}

int64_t tcpip_connect(void *device, void *, void *)
{
    if (!device)
        return kFailed;
    return connected([device] { device_of(device)->Connect(); });
}

int64_t tcpip_write_message(void *device, void *a, void *b)
{
    if (!device || !a || !b)
        return kFailed;
    return connected([=] {
        device_of(device)->WriteMessage(*static_cast<unsigned long *>(a), *static_cast<unsigned long *>(b));
    });
}

int64_t tcpip_has_message(void *device, void *a, void *b)
{
    if (!device || !a || !b)
        return kFailed;
    return connected([=] {
        const int64_t waiting = device_of(device)->HasMessageQ() ? 1 : 0;
        *static_cast<int64_t *>(a) = waiting;
        *static_cast<int64_t *>(b) = waiting;
    });
}

int64_t tcpip_read_message(void *device, void *a, void *b)
{
    if (!device || !a || !b)
        return kFailed;
    return connected(
        [=] { device_of(device)->ReadMessage(static_cast<unsigned long *>(a), static_cast<unsigned long *>(b)); });
}

int64_t tcpip_device_destroy(void *device, void *, void *)
{
    if (!device)
        return kFailed;
    return plainly([device] { delete device_of(device); });
}

int64_t tcpip_set_yielder(void *device, void *a, void *b)
{
    return set_pair<QXDevice::YieldFunction, &QXDevice::SetYieldFunction>(device, a, b);
}

int64_t tcpip_get_yielder(void *device, void *a, void *b)
{
    return get_pair<QXDevice::YieldFunction, &QXDevice::GetYieldFunction>(device, a, b);
}

int64_t tcpip_set_handler(void *device, void *a, void *b)
{
    return set_pair<QXDevice::MessageHandler, &QXDevice::SetMessageHandler>(device, a, b);
}

int64_t tcpip_get_handler(void *device, void *a, void *b)
{
    return get_pair<QXDevice::MessageHandler, &QXDevice::GetMessageHandler>(device, a, b);
}

// The world's handlers become base-services records allocated through the
// object hooks; inserted at the front one by one, they end in the order
// SIGHUP, SIGBUS, SIGSEGV, SIGURG, SIGIO.
int64_t tcpip_world_get_signal_handlers(void *slot, void *a, void *b)
{
    QXDeviceWorld *world = world_in_slot(slot);
    if (!world || !a || !b)
        return kFailed;
    QXDeviceWorld::SignalHandlerList *handlers = nullptr;
    try {
        handlers = world->GetSignalHandlers();
    } catch (QXOutOfMemoryException &) {
        return QXERR_NO_MEMORY;
    } catch (QXException &) {
        return kFailed;
    }
    int64_t result = QXERR_NO_MEMORY;
    try {
        std::vector<device_signal_entry> table;
        for (auto it = handlers->begin(); it != handlers->end(); it++)
            table.push_back({(*it).GetNumber(), (*it).GetSigactionStruct()->sa_handler});
        if (device_signal_list_make(QXMemoryAllocator::QXObject::GetAllocator(),
                                    QXMemoryAllocator::QXObject::GetDeallocator(), table.data(),
                                    static_cast<int64_t>(table.size()), static_cast<qxlinklist **>(a),
                                    static_cast<int64_t *>(b)) == QXERR_OK)
            result = QXERR_OK;
    } catch (...) {
        // No room for the table: out of memory, as a record would be.
    }
    try {
        world->ReleaseSignalHandlers(handlers);
    } catch (QXException &) {
    }
    return result;
}

int64_t tcpip_world_release_signal_handlers(void *, void *a, void *)
{
    if (!a)
        return kFailed;
    return device_signal_list_release(*static_cast<qxlinklist **>(a));
}

int64_t tcpip_get_type(void *device, void *a, void *)
{
    return device_value<uint64_t>(device, a, [](QXDevice &d) { return d.Type(); });
}

int64_t tcpip_get_name(void *device, void *a, void *b)
{
    return device_text(device, a, b, [](QXDevice &d) { return d.Name(); });
}

int64_t tcpip_get_name_size(void *device, void *a, void *)
{
    return device_value<int64_t>(device, a, [](QXDevice &d) { return d.NameSize() + 1; });
}

int64_t tcpip_get_fd(void *device, void *a, void *)
{
    return device_value<int32_t>(device, a, [](QXDevice &d) { return d.GetFD(); });
}

int64_t tcpip_world_get_modes(void *device, void *a, void *)
{
    return device_value<int64_t>(device, a, [](QXDevice &d) { return d.Modes(); });
}

int64_t tcpip_world_get_protocol_name(void *device, void *a, void *b)
{
    return device_text(device, a, b, [](QXDevice &d) { return d.ProtocolName(); });
}

int64_t tcpip_world_get_stream_capacity(void *device, void *a, void *b)
{
    const int64_t result = device_value<uint64_t>(device, a, [](QXDevice &d) { return d.StreamCapacity(); });
    if (result == QXERR_OK && b)
        *static_cast<int64_t *>(b) = sizeof(uint64_t);
    return result;
}

int64_t tcpip_world_get_world_id(void *device, void *a, void *b)
{
    return device_text(device, a, b, [](QXDevice &d) { return d.Id(); });
}

int64_t tcpip_main(void *object, device_selector selector, void *a, void *b)
{
    try {
        for (const door_entry &entry : kDoor)
            if (entry.selector == selector)
                return entry.handler(object, a, b);
        return kFailed;
    } catch (...) {
        return kFailed;
    }
}

} // extern "C"
