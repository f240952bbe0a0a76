// The wait callback of a bounded exchange with the peer: the TCP/IP
// connection's handshake after its first connection, and a message word's
// second half. The link's yield function may stop it
// (QXBackoutException); so does the bound, which `expired` then tells apart
// and Bounded turns into QXDeadException. Each tick sleeps a little, which
// paces the waits that poll without a timeout of their own.
#ifndef VELOTRIX_DEVICES_TCPIP_HANDSHAKE_CLOCK_H
#define VELOTRIX_DEVICES_TCPIP_HANDSHAKE_CLOCK_H

#include "devices/tcpip/tcpip_device.h"
#include "runtime/QXExceptions/exceptions.h"
#include "runtime/QXLibExceptions/exceptions.h"
#include "runtime/QXTimes/micro_sleep.h"

#include <chrono>

namespace velotrix::tcpip {

using QXDevices::QXTCPIPDevice;
using Clock = std::chrono::steady_clock;

constexpr long kHandshakePaceMicroseconds = 1000;

struct HandshakeClock {
    explicit HandshakeClock(QXTCPIPDevice *device)
        : device(device), deadline(Clock::now() + std::chrono::microseconds(
                                                      QXTCPIPDevice::handshake_bound_microseconds.load()))
    {
    }

    // The end points' wait callback; `data` is the clock.
    static bool Tick(void *data, void *)
    {
        auto *clock = static_cast<HandshakeClock *>(data);
        if (QXTCPIPDevice::LinkYield(clock->device, nullptr))
            return true;
        if (Clock::now() >= clock->deadline) {
            clock->expired = true;
            return true;
        }
        QXTimes::QXMicroSleep(kHandshakePaceMicroseconds);
        return false;
    }

    // Runs one step of the handshake; the bound running out becomes the
    // lost connection.
    template <class Step>
    auto Bounded(Step step)
    {
        try {
            return step();
        } catch (QXExceptions::QXBackoutException &) {
            if (expired)
                throw QXLibExceptions::QXDeadException("The peer stalled while the TCPIP connection was set up.");
            throw;
        }
    }

    QXTCPIPDevice *device;
    Clock::time_point deadline;
    bool expired = false;
};

} // namespace velotrix::tcpip

#endif
