// The base of every mutex and condition helper, and the process state the
// helpers share: the process id text of their name records and the holder
// of the process's name broker.
//
// Set when the library is loaded: `pid` (getpid then), `pids` (it in
// decimal) and an empty `SONBHelper`. The first helper built makes
// "/tmp/VeloTrix" and the broker; at process exit SONBHelper deletes the
// broker, which stops its watcher thread.
#ifndef VELOTRIX_RUNTIME_QXTHREADS_UNIX_SYNC_OBJECT_H
#define VELOTRIX_RUNTIME_QXTHREADS_UNIX_SYNC_OBJECT_H

#include "base/qxobject.h"

#include <string>

namespace QXObjectBrokers {
class QXSystemObjectNameBroker;
} // namespace QXObjectBrokers

namespace QXThreads {

// Owns the process's name broker (null until the first helper is built).
class QXUnixSyncObjectHelper : public QXMemoryAllocator::QXObject {
public:
    constexpr QXUnixSyncObjectHelper() = default;
    ~QXUnixSyncObjectHelper() noexcept(false) override;

    QXObjectBrokers::QXSystemObjectNameBroker *broker = nullptr;
};

class QXUnixSyncObject : public QXMemoryAllocator::QXObject {
public:
    // Makes sure "/tmp/VeloTrix" and the process broker exist:
    // QXOSAPIException "Mkdir error." when the directory cannot be made or
    // is not a real directory of root or of this user, and
    // QXOutOfMemoryException "Unable to allocate space for new name broker.".
    QXUnixSyncObject();
    ~QXUnixSyncObject() noexcept(false) override {}

    static std::string InitializePidString();

    static int pid;
    static std::string pids;
    static constinit QXUnixSyncObjectHelper SONBHelper;

protected:
    // The name record of an object of kind ("sm", "sc", "fm" or "fc"):
    // `pids` "-" kind "-" name.
    static std::string MakeRecordName(char const *kind, std::string const &name);
    // Append and delete a record with the process broker; nothing when
    // there is none (after exit has deleted it).
    static void RecordName(std::string &record);
    static void DeleteRecord(std::string &record);

    bool marked = false;
};

} // namespace QXThreads

#endif
