/*
 * Gives the base handles answers that mean failure, so a QXMutex built on a handle that does not
 * override Lock throws instead of running its scope unlocked.
 */
#include "runtime/QXThreads/mutex_handle.h"

#include "runtime/QXThreads/sync_names.h"

namespace QXThreads {

QXMutexHandle &QXMutexHandle::operator=(QXMutexHandle const &) { return *this; }
bool QXMutexHandle::Lock() { return false; }
bool QXMutexHandle::Unlock() { return false; }
bool QXMutexHandle::OkQ() { return false; }

bool QXUnixMutexHandle::OkQ() { return false; }

QXUnixMutexHandle &QXUnixMutexHandle::operator=(QXUnixMutexHandle const &other)
{
    ipcname = other.ipcname;
    return *this;
}

std::string QXUnixMutexHandle::GetIPCName() { return ipcname; }

std::string QXUnixMutexHandle::GetIPCName(std::string const &name)
{
    // The first name given stays: after a call with "a", a call with "b" still answers the name
    // made from "a".
    if (ipcname.empty())
        ipcname = makeIPCName(name);
    return ipcname;
}

std::string QXUnixMutexHandle::GetIPCName(char const *name) { return GetIPCName(std::string(name ? name : "")); }

} // namespace QXThreads
