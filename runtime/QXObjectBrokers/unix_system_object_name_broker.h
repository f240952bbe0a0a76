// The broker that keeps the list file. Its first record operation starts
// the core: the lock on "sysname", the wake condition and the watcher
// thread, which runs Thread1 on this broker.
//
// List operations run under two locks, in this order: a mutex of the
// process (every broker of the process shares it), so that one thread's
// append never falls into another thread's rewrite, and the fcntl lock on
// "sysname", which excludes other processes. The list file is opened
// without following a symlink, must be a regular file, and is rewritten in
// place, never removed.
//
// Copies share the core and count it; the last one to go stops the watcher
// and deletes the core. The watcher runs on the copy that started it, so
// that copy must be the last to go. Copies are made and destroyed by one
// thread at a time.
#ifndef VELOTRIX_RUNTIME_QXOBJECTBROKERS_UNIX_SYSTEM_OBJECT_NAME_BROKER_H
#define VELOTRIX_RUNTIME_QXOBJECTBROKERS_UNIX_SYSTEM_OBJECT_NAME_BROKER_H

#include "runtime/QXObjectBrokers/system_object_name_broker.h"

namespace QXObjectBrokers {

class QXUnixNameBrokerCore;

class QXUnixSystemObjectNameBroker : public QXSystemObjectNameBroker {
public:
    QXUnixSystemObjectNameBroker(QXRecordFunction valid, QXRecordFunction destroy, std::string const &list);
    QXUnixSystemObjectNameBroker(QXUnixSystemObjectNameBroker const &other);
    QXUnixSystemObjectNameBroker &operator=(QXUnixSystemObjectNameBroker const &other);
    ~QXUnixSystemObjectNameBroker() noexcept(false) override;

    // The watcher: a pass at once, then one every 50 s, until stopped. A
    // pass destroys the objects of records whose owner is dead and drops
    // those records; a stop request during the reading keeps the list.
    void *Thread1() override;

    // 0 when the list file cannot be opened (GetNames null); the list is
    // then unchanged. Each may block on the two locks.
    int RecordName(std::string &record) override;
    int RecordName(char const *record) override;
    int DeleteRecord(std::string &record) override;
    int DeleteRecord(char const *record) override;
    int DeleteRecords() override;
    QXLists::QXList<std::string> *GetNames() override;

    void IncrementRefcount();
    void DecrementRefcount();
    // Makes the core and starts the watcher; the record operations call it
    // while `core` is null.
    void StartNameBrokerCore();

    QXUnixNameBrokerCore *core = nullptr; // shared by the copies, counted
};

} // namespace QXObjectBrokers

#endif
