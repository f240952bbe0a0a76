// The stream insertions of the device classes: each hands the stream to
// the object's own printing and answers what that answers.
#include "devices/tcpip/device_interface.h"
#include "devices/tcpip/device_parameters.h"
#include "devices/tcpip/device_world.h"

namespace QXDevices {

std::ostream &operator<<(std::ostream &stream, const QXDeviceParameters &parameters)
{
    return parameters.PrintParameters(stream);
}

std::ostream &operator<<(std::ostream &stream, const QXDeviceWorld &world) { return world.PrintWorld(stream); }

std::ostream &operator<<(std::ostream &stream, const QXDevice &device) { return device.PrintDevice(stream); }

} // namespace QXDevices
