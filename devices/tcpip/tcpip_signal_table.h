// What QXTCPIPSignalHandler reads in signal context, and the operations
// that ordinary threads change it with. Internal to the TCP/IP device.
//
//   live devices  a snapshot of the world's device list that signal
//                 handlers walk without a lock (devices/handler_table.h):
//                 a device is published by MakeDevice once it is built and
//                 leaves before its destruction goes on
//   wake pipe     the write end of the signal thread's condition, or -1
//                 while no signal thread runs; a handler writes one byte to
//                 it, and the signal thread's end waits until no handler is
//                 inside that write before the pipe is closed
//
// The records are allocated and freed by the writers, never in signal
// context.
#ifndef VELOTRIX_DEVICES_TCPIP_TCPIP_SIGNAL_TABLE_H
#define VELOTRIX_DEVICES_TCPIP_TCPIP_SIGNAL_TABLE_H

namespace QXDevices {
class QXTCPIPDevice;
}

namespace velotrix::tcpip {

// Adds the device to the snapshot; false when no record could be made (the
// device is then left out of what the signal handler closes).
bool publish_device(QXDevices::QXTCPIPDevice *device);
// Takes the device out of the snapshot and returns once no handler can
// still reach it (or after a bounded wait for a handler that never left).
void unpublish_device(QXDevices::QXTCPIPDevice *device);

// Closes the sockets of every device in the snapshot. Signal context.
void close_published_devices();

// The signal thread's pipe: set when the thread has started, cleared before
// the pipe goes (clear returns once no handler is writing to it).
void set_wake_pipe(int write_end);
void clear_wake_pipe();
// Writes one byte to the pipe; false when no signal thread runs. Signal
// context; errno is left as it was.
bool wake_from_signal();

} // namespace velotrix::tcpip

#endif
