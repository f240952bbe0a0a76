#include "base/process.h"

#include <cerrno>
#include <csignal>

extern "C" {

int QXProcessIsAlive(int pid)
{
    if (pid <= 0)
        return 0;
    if (kill(pid, 0) == 0)
        return 1;
    return errno == EPERM ? 1 : 0;
}

} // extern "C"
