/*
 * Gives the condition base classes their inert defaults, plus what the Unix kinds share: an IPC
 * name made on first request and a pending test built on the virtual Wait and Signal. That test
 * reports nothing pending until a derived class overrides Wait.
 */
#include "runtime/QXThreads/condition.h"

#include "runtime/QXExceptions/exceptions.h"
#include "runtime/QXThreads/exceptions.h"
#include "runtime/QXThreads/sync_names.h"

namespace QXThreads {

QXCondition &QXCondition::operator=(QXCondition const &) { return *this; }
void QXCondition::Signal() {}
bool QXCondition::Wait(long) { return false; }
void QXCondition::Reset() {}
void *QXCondition::GetRawObject() { return nullptr; }
_qxcondition QXCondition::GetType() { return static_cast<_qxcondition>(0); }
_qxcondreset QXCondition::GetReset() { return QXAUTORESET; }
bool QXCondition::OkQ() { return false; }
bool QXCondition::PendingQ() { return false; }

void QXUnixCondition::Signal() {}
bool QXUnixCondition::Wait(long) { return false; }
void QXUnixCondition::Reset() {}
void *QXUnixCondition::GetRawObject() { return nullptr; }
bool QXUnixCondition::OkQ() { return false; }
bool QXUnixCondition::PendingQ() { return false; }

QXUnixCondition &QXUnixCondition::operator=(QXUnixCondition &other)
{
    ipcname = other.ipcname;
    return *this;
}

QXUnixCondition &QXUnixCondition::operator=(QXUnixCondition const &other)
{
    ipcname = other.ipcname;
    return *this;
}

std::string QXUnixCondition::GetIPCName() { return ipcname; }

std::string QXUnixCondition::GetIPCName(std::string const &name)
{
    // The first name sticks: after GetIPCName("a") has filled the empty field, GetIPCName("b")
    // still answers the name made from "a".
    if (ipcname.empty())
        ipcname = makeIPCName(name);
    return ipcname;
}

std::string QXUnixCondition::GetIPCName(char const *name) { return GetIPCName(std::string(name ? name : "")); }

bool QXUnixCondition::TakeAndGiveBackQ()
{
    try {
        if (!Wait(0))
            return false;
    } catch (QXExceptions::QXObjectNotReadyException &) {
        return false;
    } catch (QXExceptions::QXOSAPIException &) {
        return false;
    } catch (QXConditionWaitException &) {
        return false;
    }
    // Wait(0) has consumed the signal, so it must be put back for the real waiter. This stands
    // outside the try, so an exception from Signal reaches the caller.
    Signal();
    return true;
}

} // namespace QXThreads
