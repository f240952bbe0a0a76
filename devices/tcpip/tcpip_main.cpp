// The TCP/IP device's entry function. Until the device itself is here, it
// declines every make request as "protocol unavailable" and knows no other
// selector, so its world is never registered.
#include "devices/device.h"

extern "C" int64_t tcpip_main(void *, device_selector selector, void *, void *)
{
    return selector == QXDEVICE_WORLD_MAKE ? QXERR_PROTOCOL_UNAVAILABLE : QXERR_UNKNOWN;
}
