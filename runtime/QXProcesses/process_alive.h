// Whether a process exists.
#ifndef VELOTRIX_RUNTIME_QXPROCESSES_PROCESS_ALIVE_H
#define VELOTRIX_RUNTIME_QXPROCESSES_PROCESS_ALIVE_H

namespace QXProcesses {

// False for pid 0 or below; otherwise a signal-0 probe: true when it
// succeeds or fails for lack of permission.
bool QXProcessIsAliveQ(int pid);

} // namespace QXProcesses

#endif
