// What the copies of one QXUnixSystemObjectNameBroker share: the list
// path, the lock on "sysname", the watcher thread and the condition that
// wakes it. Made by StartNameBrokerCore; deleted by the broker copy that
// lowers `refcount` to 0.
#ifndef VELOTRIX_RUNTIME_QXOBJECTBROKERS_NAME_BROKER_CORE_H
#define VELOTRIX_RUNTIME_QXOBJECTBROKERS_NAME_BROKER_CORE_H

#include "base/qxobject.h"
#include "runtime/QXThreads/condition.h"
#include "runtime/QXThreads/mutex_handle.h"
#include "runtime/QXThreads/thread.h"

#include <atomic>
#include <string>

namespace QXObjectBrokers {

class QXUnixNameBrokerCore : public QXMemoryAllocator::QXObject {
public:
    // Opens (or first creates) "sysname" and makes the wake condition and
    // the lock; the watcher is started by StartNameBrokerCore.
    explicit QXUnixNameBrokerCore(std::string const &listname);
    // Stops the watcher: repeats the wake signal every few milliseconds
    // until the body has returned, then joins it; then releases the
    // condition, the lock and the descriptor. Exceptions of the lock's
    // release are swallowed.
    ~QXUnixNameBrokerCore() noexcept(false) override;

    std::string listpath;                          // "/tmp/VeloTrix/" + list name
    QXThreads::QXCondition *wakecondition = nullptr; // thread kind, owned
    QXThreads::QXMutexHandle *listlock = nullptr;    // lock file over `lockfd`, owned
    QXThreads::QXThread *watcher = nullptr;          // owned; null until started
    long refcount = 1;

    std::string listname;             // the list file's name in the directory
    int lockfd = -1;                  // "sysname", owned
    int watcherprocess = 0;           // the process the watcher runs in
    std::atomic<bool> stopping{false};  // set first by the destructor
    std::atomic<bool> finished{false};  // set by the watcher as it returns
};

} // namespace QXObjectBrokers

#endif
