/*
 * Turns the base probe's integer into a bool, nonzero meaning alive.
 */
#include "runtime/QXProcesses/process_alive.h"

#include "base/process.h"

namespace QXProcesses {

bool QXProcessIsAliveQ(int pid) { return QXProcessIsAlive(pid) != 0; }

} // namespace QXProcesses
