#include "base/process.h"

#include <cerrno>
#include <csignal>

extern "C" {

/* 1 when the process exists (a signal-0 probe succeeds or fails only for lack
 * of permission); 0 otherwise, and 0 for pid 0 or below without a probe. */
int QXProcessIsAlive(int pid)
{
    if (pid <= 0)
        return 0;
    if (kill(pid, 0) == 0)
        return 1;
    return errno == EPERM ? 1 : 0;
}

} // extern "C"
