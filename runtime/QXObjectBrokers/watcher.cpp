// The watcher thread of a name broker: one pass over the list at once,
// then one every 50 s, until the core stops it.
#include "runtime/QXObjectBrokers/name_broker_core.h"
#include "runtime/QXObjectBrokers/name_list.h"
#include "runtime/QXObjectBrokers/unix_system_object_name_broker.h"
#include "runtime/QXThreads/mutex.h"

#include <fcntl.h>

namespace QXObjectBrokers {

namespace {

constexpr long kPassInterval = 50000000; // microseconds

bool StoppingQ(QXUnixSystemObjectNameBroker const &broker, QXUnixNameBrokerCore const &core)
{
    return broker.stopthread || core.stopping;
}

// Whether the record stays: its owner is alive. The object of a record
// whose owner is dead is destroyed (the result does not matter: the record
// goes all the same). A record that makes either test throw goes without
// more ado, so that no line of the shared list stops a pass.
bool KeepQ(QXUnixSystemObjectNameBroker &broker, std::string &record)
{
    try {
        if (broker.namevalidq(record))
            return true;
        broker.destroyname(record);
    } catch (...) {
    }
    return false;
}

// One pass under both locks. A stop request during the pass keeps the list
// as it was, records not yet looked at included.
void Pass(QXUnixSystemObjectNameBroker &broker, QXUnixNameBrokerCore &core)
{
    QXListProcessLock process;
    QXThreads::QXMutex locked(core.listlock);
    QXListFile list(core.listname, O_RDWR);
    if (!list.OpenQ())
        return;
    std::vector<std::string> kept;
    for (std::string &record : list.Read()) {
        if (StoppingQ(broker, core))
            return;
        if (KeepQ(broker, record))
            kept.push_back(record);
    }
    list.Rewrite(kept);
}

} // namespace

void *QXUnixSystemObjectNameBroker::Thread1()
{
    QXUnixNameBrokerCore &shared = *core;
    long timeout = 0;
    while (!StoppingQ(*this, shared)) {
        if (shared.wakecondition->Wait(timeout) || StoppingQ(*this, shared))
            break;
        try {
            Pass(*this, shared);
        } catch (...) {
            // A lock or file failure loses this pass only.
        }
        timeout = kPassInterval;
    }
    shared.finished = true;
    return nullptr;
}

} // namespace QXObjectBrokers
