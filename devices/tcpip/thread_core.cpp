// The write thread's shared state. See thread_core.h.
#include "devices/tcpip/thread_core.h"

#include "devices/tcpip/quiet_delete.h"

namespace QXDevices {

using velotrix::tcpip::delete_quietly;

QXTCPIPDeviceThreadCore::~QXTCPIPDeviceThreadCore() noexcept(false)
{
    delete writethread;
    delete_quietly(streammh);
    delete_quietly(writec);
    delete_quietly(messagemh);
}

} // namespace QXDevices
