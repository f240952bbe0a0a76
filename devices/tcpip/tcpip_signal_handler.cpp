// The TCP/IP device's signal handler and the state it reads. See
// tcpip_signal_table.h.
#include "devices/handler_table.h"
#include "devices/tcpip/tcpip_device.h"
#include "devices/tcpip/tcpip_signal_table.h"
#include "devices/tcpip/tcpip_world.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <new>
#include <poll.h>
#include <sched.h>
#include <unistd.h>

namespace velotrix::tcpip {

namespace {

struct device_record {
    QXDevices::QXTCPIPDevice *device;
    device_record *next;
    device_record *retired_next;
};

using device_snapshot = devices::signal_safe_list<device_record>;
constinit device_snapshot live_devices;

constinit std::atomic<int> wake_pipe{-1};
constinit std::atomic<int64_t> wakers{0}; // handlers inside wake_from_signal

// How long a writer waits for handlers to leave. A handler that never
// returns (one that jumps out of its signal) would hold them for good; its
// record is then left unfreed rather than freed under it.
constexpr auto kHandlerPatience = std::chrono::seconds(2);

void release_record(device_record *record) { delete record; }

template <class Done>
void wait_for_handlers(Done done)
{
    const auto give_up = std::chrono::steady_clock::now() + kHandlerPatience;
    while (!done() && std::chrono::steady_clock::now() < give_up)
        sched_yield();
}

} // namespace

bool publish_device(QXDevices::QXTCPIPDevice *device)
{
    auto *record = new (std::nothrow) device_record{device, nullptr, nullptr};
    if (!record)
        return false;
    device_snapshot::writer w(live_devices, release_record);
    w.push_front(record);
    return true;
}

void unpublish_device(QXDevices::QXTCPIPDevice *device)
{
    {
        device_snapshot::writer w(live_devices, release_record);
        if (device_record *record = w.find([device](const device_record &r) { return r.device == device; }))
            w.remove(record);
    }
    wait_for_handlers([] { return live_devices.reclaim(release_record); });
}

void close_published_devices()
{
    device_snapshot::walk walk(live_devices);
    for (device_record *r = walk.first(); r; r = device_snapshot::walk::next(r))
        r->device->CloseEndPoints();
}

void set_wake_pipe(int write_end) { wake_pipe.store(write_end, std::memory_order_seq_cst); }

void clear_wake_pipe()
{
    wake_pipe.store(-1, std::memory_order_seq_cst);
    wait_for_handlers([] { return wakers.load(std::memory_order_seq_cst) == 0; });
}

bool wake_from_signal()
{
    const int saved = errno;
    wakers.fetch_add(1, std::memory_order_seq_cst);
    const int fd = wake_pipe.load(std::memory_order_seq_cst);
    if (fd >= 0) {
        // The condition's own signal: one byte, dropped when the pipe is full.
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, 0) == 1 && (p.revents & POLLOUT)) {
            ssize_t written = write(fd, "1", 1);
            (void)written;
        }
    }
    wakers.fetch_sub(1, std::memory_order_seq_cst);
    errno = saved;
    return fd >= 0;
}

} // namespace velotrix::tcpip

namespace QXDevices {

void QXTCPIPSignalHandler(int signal)
{
    switch (signal) {
    case SIGHUP:
    case SIGBUS:
    case SIGSEGV:
        velotrix::tcpip::close_published_devices();
        break;
    case SIGURG:
    case SIGIO:
        // Recorded only while a signal thread is there to read it.
        if (QXTCPIPWorld::initializedsignalthread.load()) {
            QXTCPIPWorld::signumber.store(signal);
            velotrix::tcpip::wake_from_signal();
        }
        break;
    default:
        break;
    }
}

} // namespace QXDevices
